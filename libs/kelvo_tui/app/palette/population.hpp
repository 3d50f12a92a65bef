// How the palette is filled: the fetch steps that refresh what the sources
// need from the app server, awaited one after another, and the sources in
// the palette's fixed order. A feature that adds a source (threads, models,
// files, ...) adds its data to PopulationData, its request to the fetch
// steps and its builder to its slot; the order of both lists is part of the
// palette's behaviour.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/skills.hpp"
#include "kelvo_protocol/extensions.hpp"
#include "kelvo_protocol/marketplaces.hpp"
#include "kelvo_protocol/models.hpp"
#include "kelvo_protocol/processes.hpp"
#include "kelvo_protocol/settings.hpp"
#include "kelvo_protocol/speech.hpp"
#include "kelvo_protocol/teams.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/palette/entries.hpp"

namespace kelvo_tui::app {
class Session;
class TuiApp;
}

namespace kelvo_tui::app::palette {

// What one population fetched, held only while it runs. Absent means the
// request failed (or was not sent): the sources built on it are left out.
struct PopulationData {
  std::optional<std::vector<kelvo_api::skills::SkillDescriptor>> skills;
  std::optional<std::vector<kelvo_protocol::Thread>> threads;
  std::optional<std::vector<kelvo_protocol::AgentDescriptor>> agents;
  std::optional<kelvo_protocol::ProvidersListResult> providers;
  std::optional<kelvo_protocol::RunnersListResult> runners;
  std::optional<kelvo_protocol::SpeechProvidersListResult> speech;
  std::optional<kelvo_protocol::SettingsGetResult> settings;
  std::optional<kelvo_protocol::MarketplacesListResult> marketplaces;
  std::optional<kelvo_protocol::PackagesListResult> packages;
  std::optional<kelvo_protocol::ProcessesListResult> processes;
};

// One refresh, run at every population in list order. A failure is
// reported by the step ("<method> unavailable: <error>") and never stops
// the population.
struct PaletteFetchStep {
  std::string_view name;
  kelvo_base::Task<void> (*run)(Session& app, PopulationData& data);
};

// One source of the palette. `build` gives none to leave the source out
// (its data is missing); a slot without a builder is a source this build
// does not offer yet.
struct PaletteSourceSlot {
  std::string_view id;
  std::optional<StaticPaletteSource> (*build)(const Session& app, const PopulationData& data) = nullptr;
};

// How long each request of a population may take. One that does not answer
// in time is given up ("<method> unavailable: timed out") and the palette
// opens with what the others gave: population runs inside the key handler.
inline constexpr std::chrono::nanoseconds kPopulationRequestLimit = std::chrono::seconds(5);

const std::vector<PaletteFetchStep>& palette_fetch_steps();
const std::vector<PaletteSourceSlot>& palette_source_slots();

// An empty set enables every source.
bool is_palette_source_enabled(const std::set<std::string>& enabled, std::string_view id);

}  // namespace kelvo_tui::app::palette
