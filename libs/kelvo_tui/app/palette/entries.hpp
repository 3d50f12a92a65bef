// The command palette's records: the rows that palette sources build, the
// action each row carries, the flat entry list the palette searches, and
// the search that ranks entries against the typed query.
//
// Everything here is a plain value or a pure function; the palette state
// in TuiApp owns the entries and recomputes matches on every use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/skills.hpp"

namespace kelvo_tui::app::palette {

// What accepting a palette row asks for; one struct per variant, in the
// variant order that the desktop and the sources rely on.
namespace palette_action {
struct RunCommand {
  std::string name;
};
struct OpenThread {
  std::string thread_id;
};
struct BranchPiThread {
  std::string entry_id;
  std::optional<std::string> mode;
};
struct SelectRoutingOption {
  std::string option_id;
};
struct SelectModel {
  std::string provider_id;
  std::string model_id;
  std::optional<std::string> effort;
};
struct SetPolicyMode {
  kelvo_api::policy_mode::PolicyMode mode = kelvo_api::policy_mode::PolicyMode::Default;
};
struct SetWebSearchMode {
  kelvo_api::inference_request::HostedWebSearchMode mode = kelvo_api::inference_request::HostedWebSearchMode::Disabled;
};
struct SetWebSearchProvider {
  std::string provider_id;
};
struct SetSearchIndex {
  bool enabled = false;
};
struct SetCommandShell {
  std::string shell;
};
struct SetVoiceModel {
  std::string provider_id;
  std::string model_id;
};
struct SetSkillEnabled {
  kelvo_api::skills::SkillSelector selector;
  bool enabled = false;
};
struct SetSkillExposure {
  kelvo_api::skills::SkillSelector selector;
  kelvo_api::skills::SkillExposure exposure = kelvo_api::skills::SkillExposure::Global;
};
struct SelectRunner {
  std::string destination_id;
  std::string provider_id;
};
struct InsertText {
  std::string text;
};
struct OpenPluginBrowser {};
struct OpenChromePanel {};
struct PairChrome {};
struct ShowSkills {};
struct EnterRoadmapMode {};
struct ShowAutomationsStatus {};
struct ShowProcesses {};
struct ShowProcess {
  std::string process_id;
};
struct StopProcess {
  std::string process_id;
};
struct ApplyTheme {
  std::string theme_id;
};
}  // namespace palette_action

using PaletteAction =
    std::variant<palette_action::RunCommand, palette_action::OpenThread, palette_action::BranchPiThread,
                 palette_action::SelectRoutingOption, palette_action::SelectModel, palette_action::SetPolicyMode,
                 palette_action::SetWebSearchMode, palette_action::SetWebSearchProvider,
                 palette_action::SetSearchIndex, palette_action::SetCommandShell, palette_action::SetVoiceModel,
                 palette_action::SetSkillEnabled, palette_action::SetSkillExposure, palette_action::SelectRunner,
                 palette_action::InsertText, palette_action::OpenPluginBrowser, palette_action::OpenChromePanel,
                 palette_action::PairChrome, palette_action::ShowSkills, palette_action::EnterRoadmapMode,
                 palette_action::ShowAutomationsStatus, palette_action::ShowProcesses, palette_action::ShowProcess,
                 palette_action::StopProcess, palette_action::ApplyTheme>;

// One row as a source builds it.
struct PaletteItem {
  std::string id;  // the row's key within its source; never searched or drawn
  std::string title;
  std::vector<std::string> keywords;  // searched, never drawn
  std::optional<std::string> detail;  // the second text of the row
  std::optional<char32_t> icon;
};

// One source's rows, in the source's own order.
struct StaticPaletteSource {
  std::string id;
  std::string title;
  std::vector<std::pair<PaletteItem, PaletteAction>> items;
};

// One row of the palette's flat list, stamped with its source.
struct PaletteEntry {
  std::string source;
  std::string source_title;
  PaletteItem item;
  PaletteAction action;
};

// One search hit; points into the entry list it was computed from and is
// valid only until that list changes.
struct PaletteMatch {
  const PaletteEntry* entry = nullptr;
  std::int32_t score = 0;
};

// The source's rows as entries, in row order.
std::vector<PaletteEntry> source_entries(const StaticPaletteSource& source);
// Source by source in list order, each source's rows in their order.
std::vector<PaletteEntry> collect_entries(const std::vector<StaticPaletteSource>& sources);
// The same, moving the rows out of sources that are dropped afterwards.
std::vector<PaletteEntry> collect_entries(std::vector<StaticPaletteSource>&& sources);

// The source filter after `current`: the distinct source ids of `entries`
// in byte order, the first one when there is no filter, and no filter
// after the last one or when `current` names a source without entries.
std::optional<std::string> cycle_source_filter(const std::optional<std::string>& current,
                                               const std::vector<PaletteEntry>& entries);

// How well `query` matches `text` (ASCII case folded): none when it does
// not. Exact 300, prefix 240 less the text's length, substring 180 less its
// offset, subsequence 90 less capped gap penalties; scores may be negative.
std::optional<std::int32_t> score_text(std::string_view text, std::string_view query);

// The ranked hits of the query among the entries (restricted to `source`
// when given): best score first, then source title, then item title, ties
// in entry order. A blank query makes every entry a hit with score 0.
std::vector<PaletteMatch> search(const std::vector<PaletteEntry>& entries, std::string_view query,
                                 const std::optional<std::string>& source);

// Every entry of `source`, in entry order, each with score 0.
std::vector<PaletteMatch> unranked(const std::vector<PaletteEntry>& entries, const std::optional<std::string>& source);

}  // namespace kelvo_tui::app::palette
