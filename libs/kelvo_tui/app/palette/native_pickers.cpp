// The desktop's picker pages: the palette turned into a page of models,
// reasoning efforts or permission modes; the model list, kept for 30 s so
// that reopening a picker sends nothing; the entries regrouped and relabelled
// for the desktop; and the model details its model control shows.
#include <set>
#include <utility>

#include "kelvo_api/catalog.hpp"
#include "kelvo_tui/app/palette/sources.hpp"
#include "kelvo_tui/app/pickers/menu_items.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app {

namespace {

namespace pa = palette::palette_action;
using kelvo_api::policy_mode::PolicyMode;

// The comparison is strict: a list stored at second 100 still serves a picker opened at second
// 129, and one opened at second 130 asks again. The age counts from when the answer was taken in,
// not from when it was asked for.
constexpr auto kModelListFresh = std::chrono::seconds(30);

bool showing_page(const std::optional<std::string>& picker, std::string_view page) {
  return picker && *picker == page;
}

// The model's own row (not a routing option) of a provider and model.
const pickers::ProviderOption* own_model_row(const std::vector<pickers::ProviderOption>& options,
                                             std::string_view provider, std::string_view model) {
  // The pointer returned points into the vector passed in, so it holds only until that vector is
  // changed. Rows with a route_id are skipped even when provider and model match, since they stand
  // for a routing option.
  for (const pickers::ProviderOption& option : options) {
    if (!option.route_id && option.provider_id == provider && option.model_id == model) return &option;
  }
  return nullptr;
}

// Taking the client by value keeps it alive while the coroutine is suspended. Nothing is caught
// here: a failed request or an answer that can't be decoded comes out of the join in
// poll_native_model_list.
kelvo_base::Task<kelvo_protocol::ProvidersListResult> fetch_model_list(
    std::shared_ptr<kelvo_app_client::AppClient> client) {
  auto sending = client->send_request(make_request("providers/list", kelvo_base::Json::object()));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<kelvo_protocol::ProvidersListResult>(std::move(response));
}

// The name a model is shown by: its own label when that says more than the
// id, else the catalogue's name, else the id.
std::string native_option_name(const pickers::ProviderOption& option) {
  if (!option.label.empty() && option.label != option.model_id) return option.label;
  if (const auto* entry = kelvo_api::catalog::lookup_provider_model(option.provider_id, option.model_id)) {
    return std::string(entry->display_name);
  }
  return option.model_id;
}

}  // namespace

// Common start of the three pages: it drops whatever the palette showed before and leaves the page
// empty with nothing selected, so the caller must fill the entries afterwards. The page name also
// becomes the source filter, which is why the effort entries carry "effort" as their source. It is
// copied into native_picker first because the later line moves it away.
void Session::start_picker(std::string page) {
  palette_open = true;
  provider_menu_open = false;
  native_picker = page;
  native_effort_option.reset();
  model_list_failed = false;
  palette_query.clear();
  palette_source_filter = std::move(page);
  palette_entries.clear();
  palette_list_state.select(std::nullopt);
}

void Session::open_native_model_picker(std::string page) {
  start_picker(std::move(page));
  if (model_list_cache && clock->now() - model_list_cache->first < kModelListFresh) {
    // This holds its own reference to the list, so the list stays alive while the entries are
    // built, whatever happens to the cache.
    const std::shared_ptr<const kelvo_protocol::ProvidersListResult> list = model_list_cache->second;
    set_native_model_entries(*list);
    return;
  }
  // One fetch at a time: the page fills when the running one ends.
  if (model_list_task) return;
  model_list_task = kelvo_base::spawn(fetch_model_list(client));
  model_list_loading = true;
}

// Reached with a cached list when a picker opens, and from poll_native_model_list when a fetch
// ends. It reads native_picker to decide what to build, so start_picker must have run. The options
// are refreshed first because group_native_options and own_model_row look models up in them.
void Session::set_native_model_entries(const kelvo_protocol::ProvidersListResult& list) {
  provider_options = pickers::provider_options_from_list(list);
  provider_choices = pickers::provider_choices_from_list(list);
  // The effort page needs the row of the active model. While a route is active, or when the list
  // lacks that model, no effort rows are built.
  if (showing_page(native_picker, "effort")) {
    if (model_route) return;
    if (const pickers::ProviderOption* row = own_model_row(provider_options, provider_id, model_id)) {
      show_native_efforts(*row);
    }
    return;
  }
  palette_entries = palette::source_entries(palette::model_source(list));
  group_native_options();
  focus_current_option();
}

// The option is taken by value because start_picker resets native_effort_option and callers pass a
// row of provider_options. The row selected at first is the effort in use if this is the active
// model, else the option's own default, else the first. With low, medium and high, the active
// model running at high selects 2, and another model whose default is medium selects 1. A model
// without efforts gets no rows and no selection.
void Session::show_native_efforts(pickers::ProviderOption option) {
  start_picker("effort");
  const auto& efforts = option.reasoning_efforts;
  std::optional<std::size_t> chosen;
  if (!efforts.empty()) {
    const auto index_of = [&](std::string_view effort) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < efforts.size(); ++i) {
        if (efforts[i].effort == effort) return i;
      }
      return std::nullopt;
    };
    // An effort in use that this model doesn't list gives no index, and the choice falls through
    // to the default below.
    if (!model_route && option.provider_id == provider_id && option.model_id == model_id) {
      chosen = index_of(reasoning_effort);
    }
    if (!chosen && option.reasoning) chosen = index_of(*option.reasoning);
    if (!chosen) chosen = 0;
  }
  // The entries follow the order of the efforts, so the index found above is also the index of the
  // entry.
  for (const auto& effort : efforts) {
    palette::PaletteEntry entry;
    entry.source = "effort";
    entry.source_title = "Reasoning";
    entry.item.id = effort.effort;
    entry.item.title = effort.effort;
    entry.item.detail = effort.description;
    entry.action = pa::SelectModel{option.provider_id, option.model_id, effort.effort};
    palette_entries.push_back(std::move(entry));
  }
  // The option may be moved only now, as efforts refers into it and the loop above reads both.
  // native_model_details uses the kept copy.
  native_effort_option = std::move(option);
  palette_list_state.select(chosen);
}

// The modes come from the session's own state, so the page is complete at once, with no request
// and no loading state.
void Session::open_native_permissions() {
  start_picker("modes");
  palette_entries = palette::source_entries(palette::mode_source(policy_mode));
  group_native_options();
  focus_current_option();
}

// Each entry is either moved into the new list or dropped, and the order is kept. Entries with
// other actions, such as routing options, pass through unchanged.
void Session::group_native_options() {
  std::vector<palette::PaletteEntry> kept;
  kept.reserve(palette_entries.size());
  std::set<std::pair<std::string, std::string>> seen_models;
  for (palette::PaletteEntry& entry : palette_entries) {
    if (const auto* mode = std::get_if<pa::SetPolicyMode>(&entry.action)) {
      entry.source_title = "Permissions";
      entry.item.title = std::string(pickers::policy_mode_label(mode->mode));
      entry.item.keywords.emplace_back("permissions");
      if (mode->mode == PolicyMode::Bypass) entry.item.detail = "Skip checks and approval prompts for tools";
    } else if (const auto* model = std::get_if<pa::SelectModel>(&entry.action)) {
      // Efforts are chosen on their own page; each model is listed once.
      if (model->effort) continue;
      // The first entry of a provider and model pair wins. The provider is part of the key, so the
      // same model id from two providers gives two rows.
      if (!seen_models.emplace(model->provider_id, model->model_id).second) continue;
      if (const pickers::ProviderOption* row = own_model_row(provider_options, model->provider_id, model->model_id)) {
        entry.item.title = native_option_name(*row);
        std::string detail = row->provider_name.empty() ? model->provider_id : row->provider_name;
        // The id is added only when the title hides it: a model big-1 titled "Big One" from a
        // provider named Local reads "Local · big-1", while one titled big-1 reads just "Local".
        if (entry.item.title != model->model_id) detail += " · " + model->model_id;
        entry.item.detail = std::move(detail);
        // The effort rows were dropped above, so their names live on as keywords of the model's
        // row.
        for (const auto& effort : row->reasoning_efforts) entry.item.keywords.push_back(effort.effort);
      }
    }
    kept.push_back(std::move(entry));
  }
  palette_entries = std::move(kept);
}

// A route and a plain model are never active together: while model_route is set, no model entry
// counts as active, even if provider and model match. An entry without an effort matches whatever
// effort is in use.
bool Session::native_entry_active(const palette::PaletteAction& action) const {
  if (const auto* open = std::get_if<pa::OpenThread>(&action)) return open->thread_id == thread_id;
  if (const auto* route = std::get_if<pa::SelectRoutingOption>(&action)) {
    return model_route && model_route->first == route->option_id;
  }
  if (const auto* model = std::get_if<pa::SelectModel>(&action)) {
    return !model_route && model->provider_id == provider_id && model->model_id == model_id &&
           (!model->effort || *model->effort == reasoning_effort);
  }
  if (const auto* mode = std::get_if<pa::SetPolicyMode>(&action)) return mode->mode == policy_mode;
  return false;
}

// The selection counts rows of the filtered matches, not of palette_entries, so the query and
// source filter must be set before this runs. The first active match is selected, or row 0 if none
// is active.
void Session::focus_current_option() {
  const std::vector<palette::PaletteMatch> matches = palette_matches();
  if (matches.empty()) {
    palette_list_state.select(std::nullopt);
    return;
  }
  std::size_t index = 0;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (native_entry_active(matches[i].entry->action)) {
      index = i;
      break;
    }
  }
  palette_list_state.selected = index;
}

NativeModelDetails Session::native_model_details() const {
  NativeModelDetails details;
  details.effort = reasoning_effort;
  // On the effort page the details describe the model being chosen, which need not be the active
  // one, and follow the highlighted row. Elsewhere they describe the active model and the list of
  // efforts stays empty.
  if (showing_page(native_picker, "effort") && native_effort_option) {
    const pickers::ProviderOption& option = *native_effort_option;
    details.model = native_option_name(option);
    const auto& selected = palette_list_state.selected;
    // With no selection, or one past the end, the effort in use set above stands.
    if (selected && *selected < option.reasoning_efforts.size()) {
      details.effort = option.reasoning_efforts[*selected].effort;
    }
    for (const auto& effort : option.reasoning_efforts) details.efforts.push_back(effort.effort);
    return details;
  }
  if (model_route) {
    details.model = model_route->second;
  } else if (const pickers::ProviderOption* row = own_model_row(provider_options, provider_id, model_id)) {
    details.model = native_option_name(*row);
  } else if (const auto* entry = kelvo_api::catalog::lookup_provider_model(provider_id, model_id)) {
    details.model = std::string(entry->display_name);
  } else {
    details.model = model_id;
  }
  return details;
}

// Returns true when an open models or effort page was affected, by a new list or by a failure, and
// false while the fetch still runs.
kelvo_base::Task<bool> Session::poll_native_model_list() {
  if (!model_list_task || !model_list_task->is_finished()) co_return false;
  // The handle is taken out and the slot emptied before the await, so the same task can't be
  // joined twice and a new fetch can start.
  kelvo_base::JoinHandle<kelvo_protocol::ProvidersListResult> task = std::move(*model_list_task);
  model_list_task.reset();
  model_list_loading = false;
  const bool for_picker =
      palette_open && (showing_page(native_picker, "models") || showing_page(native_picker, "effort"));
  try {
    auto joining = task.join();
    auto list = std::make_shared<const kelvo_protocol::ProvidersListResult>(co_await std::move(joining));
    if (for_picker) set_native_model_entries(*list);
    // The list is cached even when no picker is open any more, so the next one can use it. The
    // move comes last because the line above still reads the list.
    model_list_cache = std::make_pair(clock->now(), std::move(list));
  } catch (const std::exception& error) {
    // A failure nobody is waiting for is dropped without a message, and an earlier cached list
    // stays.
    if (!for_picker) co_return false;
    model_list_failed = true;
    record_error(std::string("Could not load models: ") + error.what());
  }
  co_return for_picker;
}

}  // namespace kelvo_tui::app
