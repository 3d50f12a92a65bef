/*
 * Fills the command palette in two passes, both driven by populate_palette at the end. First the
 * fetch steps run one at a time and leave their answers in a PopulationData, or in the session
 * itself for the command catalogue. Then the source slots turn those answers and the session's
 * state into sources, which are collected into palette_entries. During the first pass the
 * session's client is replaced by one that limits the time of each request, so steps must send
 * through app.client to be bounded. A missing answer usually means that its source is left out,
 * not that the palette fails.
 */
#include "kelvo_tui/app/palette/population.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_tui/app/palette/sources.hpp"
#include "kelvo_tui/app/surface/history.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/theme/discovery.hpp"

namespace kelvo_tui::app::palette {

namespace {

// The client a population asks through: every request gets the population
// limit, and one given up fails with "timed out" and is remembered, so that
// the palette says which source is missing even where a step is silent.
class PopulationClient final : public kelvo_app_client::AppClient {
 public:
  // The clock is held by reference and must outlive this client. The inner client is shared, so it
  // stays alive as long as this one does.
  PopulationClient(std::shared_ptr<kelvo_app_client::AppClient> inner, const TuiClock& clock)
      : inner_(std::move(inner)), clock_(clock) {}

  // The deadline is set afresh for each request, so the limit doesn't cover the population as a
  // whole: two silent requests in a row can take 10 s.
  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    // The name is copied first because the request is moved away on the next line, and a timeout
    // still needs it.
    std::string method = request.method;
    auto asking = request_before(inner_, std::move(request), clock_, clock_.now() + kPopulationRequestLimit);
    std::optional<kelvo_protocol::JsonRpcResponse> response = co_await std::move(asking);
    // No response means the deadline passed. The throw lets the step treat it like any other
    // failure, and the recorded name covers a step that swallows the error.
    if (!response) {
      timed_out_.push_back(std::move(method));
      throw kelvo_base::Error("timed out");
    }
    co_return std::move(*response);
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override {
    return inner_->subscribe_events();
  }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override {
    return inner_->subscribe_notifications();
  }

  // Taking the names also empties the list, so a timeout is handed out once, right after the step
  // in which it happened.
  std::vector<std::string> take_timed_out() { return std::exchange(timed_out_, {}); }

 private:
  std::shared_ptr<kelvo_app_client::AppClient> inner_;
  const TuiClock& clock_;
  std::vector<std::string> timed_out_;
};

// Puts the app's own client back on every way out of a population.
class ClientSwap {
 public:
  // The slot is held by reference and must outlive this object. The exchange stores the old client
  // and installs the new one in one go.
  ClientSwap(std::shared_ptr<kelvo_app_client::AppClient>& slot, std::shared_ptr<kelvo_app_client::AppClient> with)
      : slot_(slot), saved_(std::exchange(slot, std::move(with))) {}
  // A copy would put the old client back a second time, at the end of its own life.
  ClientSwap(const ClientSwap&) = delete;
  ClientSwap& operator=(const ClientSwap&) = delete;
  ~ClientSwap() { slot_ = std::move(saved_); }

 private:
  std::shared_ptr<kelvo_app_client::AppClient>& slot_;
  std::shared_ptr<kelvo_app_client::AppClient> saved_;
};

// The slash-command catalogue with the built-in rows; a failure keeps the
// previous one, silently.
kelvo_base::Task<void> refresh_command_catalog(Session& app, PopulationData& data) {
  (void)data;
  // The result stays with the session, not in data: build_commands reads app.command_catalog.
  auto refreshing = app.refresh_command_catalog();
  co_await std::move(refreshing);
}

// One status line per failed request, "<method> unavailable: <error>": a
// source missing from the palette is then never a silent mystery.
void say_unavailable(Session& app, std::string_view method, std::string_view error) {
  // The wording must stay the same as the timeout line in populate_palette, which compares the two
  // texts to avoid saying the same thing twice.
  app.push_event(std::string(method) + " unavailable: " + std::string(error));
}

// A list request without params, its failure said.
template <typename T>
kelvo_base::Task<std::optional<T>> fetch_listing(Session& app, std::string_view method) {
  // An answer that can't be decoded is caught as well as a failed request; both give a status line
  // and no value, so the caller never sees an exception derived from std::exception.
  try {
    auto sending = app.client->send_request(make_request(std::string(method), kelvo_base::Json::object()));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    co_return decode_response<T>(std::move(response));
  } catch (const std::exception& error) {
    say_unavailable(app, method, error.what());
  }
  co_return std::nullopt;
}

// On failure data.skills stays absent, and build_skills then leaves the source out.
kelvo_base::Task<void> fetch_skills(Session& app, PopulationData& data) {
  try {
    auto listing = app.skills_list();
    data.skills = co_await std::move(listing);
  } catch (const std::exception& error) {
    say_unavailable(app, "skills/list", error.what());
  }
}

kelvo_base::Task<void> fetch_threads(Session& app, PopulationData& data) {
  std::optional<std::string> folder;
  // A project without a local folder passes no folder at all to the listing.
  if (std::optional<std::filesystem::path> dir = app.project_root.local_dir()) folder = dir->string();
  try {
    auto listing = history::threads_list(app.client, std::move(folder));
    data.threads = co_await std::move(listing);
  } catch (const std::exception& error) {
    say_unavailable(app, "thread/list", error.what());
    data.threads.emplace();  // the source stays, empty
  }
}

kelvo_base::Task<void> fetch_agents(Session& app, PopulationData& data) {
  auto listing = fetch_listing<kelvo_protocol::AgentsListResult>(app, "agents/list");
  auto listed = co_await std::move(listing);
  // As with threads, a failure becomes an empty list and not an absent one, so build_agents still
  // offers its source.
  data.agents = listed ? std::move(listed->agents) : std::vector<kelvo_protocol::AgentDescriptor>();
}

kelvo_base::Task<void> fetch_settings(Session& app, PopulationData& data) {
  auto listing = fetch_listing<kelvo_protocol::SettingsGetResult>(app, "settings/get");
  data.settings = co_await std::move(listing);
}

kelvo_base::Task<void> fetch_runners(Session& app, PopulationData& data) {
  auto listing = fetch_listing<kelvo_protocol::RunnersListResult>(app, "runners/list");
  data.runners = co_await std::move(listing);
}

kelvo_base::Task<void> fetch_providers(Session& app, PopulationData& data) {
  auto listing = fetch_listing<kelvo_protocol::ProvidersListResult>(app, "providers/list");
  data.providers = co_await std::move(listing);
  // The session keeps a copy that outlasts this population. A failed request leaves the earlier
  // provider list in place.
  if (data.providers) app.provider_list = data.providers;
}

// Asked only for a source that is built: the voice rows of "settings".
kelvo_base::Task<void> fetch_speech(Session& app, PopulationData& data) {
  // Leaving early sends no request and leaves data.speech absent, which build_settings accepts.
  if (!is_palette_source_enabled(app.enabled_palette_sources, "settings")) co_return;
  auto listing = fetch_listing<kelvo_protocol::SpeechProvidersListResult>(app, "speech/providers/list");
  data.speech = co_await std::move(listing);
}

kelvo_base::Task<void> fetch_marketplaces(Session& app, PopulationData& data) {
  auto listing = fetch_listing<kelvo_protocol::MarketplacesListResult>(app, "marketplaces/list");
  data.marketplaces = co_await std::move(listing);
}

kelvo_base::Task<void> fetch_packages(Session& app, PopulationData& data) {
  // Without the source enabled its builder is never called, so the request would be wasted.
  if (!is_palette_source_enabled(app.enabled_palette_sources, "packages")) co_return;
  auto listing = fetch_listing<kelvo_protocol::PackagesListResult>(app, "packages/list");
  data.packages = co_await std::move(listing);
}

kelvo_base::Task<void> fetch_processes(Session& app, PopulationData& data) {
  // Finished processes too: the palette lists what ran as well.
  kelvo_protocol::ProcessesListParams params;
  params.include_completed = true;
  // This request has params, which fetch_listing can't send, so the same handling of failures is
  // written out here.
  try {
    auto sending = app.client->send_request(make_request("processes/list", kelvo_base::to_json(params)));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    data.processes = decode_response<kelvo_protocol::ProcessesListResult>(std::move(response));
  } catch (const std::exception& error) {
    say_unavailable(app, "processes/list", error.what());
  }
}

// The builders that depend on a fetched answer share this form: the optional is tested before it
// is read, and giving none drops the source from this population.
std::optional<StaticPaletteSource> build_marketplaces(const Session&, const PopulationData& data) {
  if (!data.marketplaces) return std::nullopt;
  return marketplace_source(data.marketplaces->marketplaces);
}

std::optional<StaticPaletteSource> build_packages(const Session&, const PopulationData& data) {
  if (!data.packages) return std::nullopt;
  return packages_source(data.packages->packages, data.packages->diagnostics);
}

std::optional<StaticPaletteSource> build_processes(const Session&, const PopulationData& data) {
  if (!data.processes) return std::nullopt;
  return process_source(data.processes->processes);
}

// Two requests feed this source, but only the settings are required. The speech answer is handed
// on as an optional, so a failed speech request doesn't cost the user the other settings rows.
std::optional<StaticPaletteSource> build_settings(const Session& app, const PopulationData& data) {
  if (!data.settings) return std::nullopt;
  return settings_source(data.settings->web_search, data.settings->search_index, data.settings->shell, data.speech,
                         app.voice.provider, app.voice.model);
}

// Adapts a source function without parameters to the signature of a slot. The function is a
// template argument, so each instantiation is a plain function whose address fits the build
// pointer.
template <StaticPaletteSource (*Fixed)()>
std::optional<StaticPaletteSource> build_fixed(const Session&, const PopulationData&) {
  return Fixed();
}

std::optional<StaticPaletteSource> build_threads(const Session&, const PopulationData& data) {
  if (!data.threads) return std::nullopt;
  // The current time is read once here, as whole seconds since the epoch, so all thread rows are
  // built against the same moment.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return thread_source(*data.threads, static_cast<std::int64_t>(now));
}

std::optional<StaticPaletteSource> build_agents(const Session&, const PopulationData& data) {
  if (!data.agents) return std::nullopt;
  return agent_source(*data.agents);
}

std::optional<StaticPaletteSource> build_files(const Session& app, const PopulationData&) {
  // A remote project has no local folder to list.
  if (app.project_root.is_remote()) return std::nullopt;
  // Not being remote is no proof of a local folder, so the optional is tested too before it is
  // read.
  std::optional<std::filesystem::path> dir = app.project_root.local_dir();
  if (!dir) return std::nullopt;
  return file_source(*dir);
}

std::optional<StaticPaletteSource> build_runners(const Session&, const PopulationData& data) {
  if (!data.runners) return std::nullopt;
  return runner_source(*data.runners);
}

std::optional<StaticPaletteSource> build_models(const Session&, const PopulationData& data) {
  if (!data.providers) return std::nullopt;
  return model_source(*data.providers);
}

std::optional<StaticPaletteSource> build_commands(const Session& app, const PopulationData&) {
  return command_source(app.command_catalog);
}

std::optional<StaticPaletteSource> build_modes(const Session& app, const PopulationData&) {
  return mode_source(app.policy_mode);
}

std::optional<StaticPaletteSource> build_themes(const Session& app, const PopulationData&) {
  // The theme folders are searched again at every population, so a theme added while the program
  // runs can turn up the next time.
  const std::vector<theme::ThemeEntry> themes =
      theme::discover_themes(theme::theme_folders(app.project_root.local_dir(), app.theme_env));
  std::optional<std::string> active = app.active_theme_id;
  if (!active) {
    // Nothing applied in this run yet: the theme chosen at start-up.
    if (const theme::ThemeEntry* entry =
            theme::active_theme(themes, theme::configured_active_theme(app.theme_env), app.theme_env)) {
      active = entry->id;
    }
  }
  return theme_source(themes, active);
}

std::optional<StaticPaletteSource> build_skills(const Session&, const PopulationData& data) {
  if (!data.skills) return std::nullopt;
  return skill_source(*data.skills);
}

}  // namespace

const std::vector<PaletteFetchStep>& palette_fetch_steps() {
  // Built on the first call and shared afterwards. The steps run in this order and each is awaited
  // before the next starts.
  static const std::vector<PaletteFetchStep> steps = {
      {"commands/list", &refresh_command_catalog},
      {"thread/list", &fetch_threads},
      {"agents/list", &fetch_agents},
      {"providers/list", &fetch_providers},
      {"speech/providers/list", &fetch_speech},
      {"settings/get", &fetch_settings},
      {"runners/list", &fetch_runners},
      {"marketplaces/list", &fetch_marketplaces},
      {"packages/list", &fetch_packages},
      {"skills/list", &fetch_skills},
      {"processes/list", &fetch_processes},
  };
  return steps;
}

const std::vector<PaletteSourceSlot>& palette_source_slots() {
  // The order here is the order in which sources reach collect_entries. The ids are what
  // enabled_palette_sources is matched against; "settings" and "packages" are also written out in
  // fetch_speech and fetch_packages, so a renamed id must change there too.
  static const std::vector<PaletteSourceSlot> slots = {
      {"commands", &build_commands},
      {"threads", &build_threads},
      {"agents", &build_agents},
      {"files", &build_files},
      {"modes", &build_modes},
      {"settings", &build_settings},
      {"runners", &build_runners},
      {"models", &build_models},
      {"themes", &build_themes},
      {"workflow-imports", &build_fixed<&workflow_import_source>},
      {"marketplaces", &build_marketplaces},
      {"packages", &build_packages},
      {"skills", &build_skills},
      {"media", &build_fixed<&media_source>},
      {"memories", &build_fixed<&memories_source>},
      {"knowledge", &build_fixed<&knowledge_source>},
      {"processes", &build_processes},
      {"remote", &build_fixed<&remote_source>},
      {"chrome", &build_fixed<&chrome_source>},
      {"roadmaps", &build_fixed<&roadmap_source>},
  };
  return slots;
}

bool is_palette_source_enabled(const std::set<std::string>& enabled, std::string_view id) {
  // With {"models"} only that source is enabled, while {} enables them all. The id is made into a
  // string because this set can't be searched with a string_view.
  return enabled.empty() || enabled.find(std::string(id)) != enabled.end();
}

}  // namespace kelvo_tui::app::palette

namespace kelvo_tui::app {

// Runs both passes and opens the palette only at the end, after the last await, so palette_open is
// not set while requests are still running.
kelvo_base::Task<void> Session::populate_palette() {
  // Leaves any picker page, since the entries built below are those of the whole palette.
  native_picker.reset();
  palette::PopulationData data;
  {
    // The bounded client takes the real client before the swap on the next line; the other way
    // round it would wrap itself. The block ends before any builder runs, so the session has its
    // own client back by then, also when a step throws.
    auto bounded = std::make_shared<palette::PopulationClient>(client, *clock);
    palette::ClientSwap swap(client, bounded);
    for (const palette::PaletteFetchStep& step : palette::palette_fetch_steps()) {
      auto fetching = step.run(*this, data);
      co_await std::move(fetching);
      // Said once per request, whether or not the step reports its failures.
      for (const std::string& method : bounded->take_timed_out()) {
        std::string line = method + " unavailable: timed out";
        // Only the newest event is compared. If fetch_threads has just said "thread/list
        // unavailable: timed out", the same line is not added again; a step that kept silent gets
        // its line here.
        if (recent_events.empty() || recent_events.back() != line) push_event(std::move(line));
      }
    }
  }
  std::vector<palette::StaticPaletteSource> sources;
  for (const palette::PaletteSourceSlot& slot : palette::palette_source_slots()) {
    // A slot without a builder is passed over before its pointer could be called.
    if (slot.build == nullptr || !palette::is_palette_source_enabled(enabled_palette_sources, slot.id)) continue;
    if (std::optional<palette::StaticPaletteSource> source = slot.build(*this, data)) {
      sources.push_back(std::move(*source));
    }
  }
  // Entries change only here, so a reader never sees a half-built list.
  palette_entries = palette::collect_entries(std::move(sources));
  // An old selection could point past the end of the new list, so it is set again: the first row,
  // or none when there are no entries.
  if (palette_entries.empty()) {
    palette_list_state.select(std::nullopt);
  } else {
    palette_list_state.selected = 0;
  }
  palette_open = true;
}

}  // namespace kelvo_tui::app
