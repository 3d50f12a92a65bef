// Enter in the provider popup: what each row stands for. Also the submenus
// the rows open (models, providers, reasoning, marketplaces, resume,
// settings, spinner, web search, shell, themes, agent backend) and the
// provider choice with its sign-in.
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/settings.hpp"
#include "kelvo_protocol/speech.hpp"
#include "kelvo_protocol/teams.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/palette/sources.hpp"
#include "kelvo_tui/app/pickers/menu_items.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface/history.hpp"
#include "kelvo_tui/app/tui_config.hpp"
#include "kelvo_tui/theme/discovery.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_api::policy_mode::PolicyMode;
using pickers::ProviderMenu;
using pickers::ProviderMenuItem;
namespace mi = pickers::menu_item;

// Gives the name that is saved to the configuration and kept in spinner_name. Dots leaves the
// switch and shares the final return, so a value outside the enum also becomes "dots".
std::string_view spinner_key(WorkingSpinner style) {
  switch (style) {
    case WorkingSpinner::Line: return "line";
    case WorkingSpinner::Arc: return "arc";
    case WorkingSpinner::Pulse: return "pulse";
    case WorkingSpinner::Dots: break;
  }
  return "dots";
}

// Sends one request and decodes its result as T. An exception from sending or decoding passes
// through the co_await to the caller, and both callers turn it into a recorded error. The client
// is held by reference only, so it must outlive the returned task, while method and params live in
// the coroutine frame.
template <typename T>
kelvo_base::Task<T> call(kelvo_app_client::AppClient& client, std::string method,
                         kelvo_base::Json params) {
  auto sending = client.send_request(make_request(std::move(method), std::move(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<T>(std::move(response));
}

// An absent key gives nullopt and leaves its meaning to the caller: the sign-in poll counts it as
// not signed in, while the dynamic context switch reports a missing field.
std::optional<bool> enabled_field(const kelvo_base::Json& result, std::string_view key) {
  const kelvo_base::Json* value = result.find(key);
  if (value == nullptr) return std::nullopt;
  return value->as_bool();
}

// Runs as a spawned task that outlives the select_provider call, so it takes the client as a
// shared_ptr by value: the coroutine frame keeps the client alive until the response is in. The
// response is returned undecoded, and poll_provider_sign_in reads it after the join.
kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_sign_in(std::shared_ptr<kelvo_app_client::AppClient> client,
                                                               kelvo_protocol::JsonRpcRequest request) {
  auto sending = client->send_request(std::move(request));
  co_return co_await std::move(sending);
}

}  // namespace

// ---- submenus -----------------------------------------------------------------

void Session::open_models_submenu() {
  provider_menu = ProviderMenu::Models;
  provider_query.clear();
  std::vector<AgentBackendChoice> switchable = agent_backend_choices;
  provider_menu_items =
      pickers::models_menu_items(provider_options, provider_choices, provider_id, agent_backend, switchable);
  std::optional<std::size_t> at;
  // Prefers the row of the model in use, matched on provider and model together because two
  // providers may offer the same model id. Without such a row the selection goes to the first one
  // that can be chosen.
  for (std::size_t i = 0; i < provider_menu_items.size(); ++i) {
    const auto* row = std::get_if<mi::Model>(&provider_menu_items[i]);
    if (row != nullptr && row->option.provider_id == provider_id && row->option.model_id == model_id) {
      at = i;
      break;
    }
  }
  if (!at) at = pickers::first_selectable_provider_menu_index(provider_menu_items);
  provider_list_state.select(at);
  provider_list_state.offset = 0;
}

void Session::open_providers_submenu() {
  provider_menu = ProviderMenu::Providers;
  provider_query.clear();
  provider_menu_items = pickers::providers_menu_items(provider_choices);
  // The index is found in provider_choices but used as a row number, so the rows from
  // providers_menu_items must start with the choices in the same order. An unknown provider_id
  // leaves row 0 selected.
  std::size_t at = 0;
  for (std::size_t i = 0; i < provider_choices.size(); ++i) {
    if (provider_choices[i].id == provider_id) {
      at = i;
      break;
    }
  }
  provider_list_state.select(at);
  provider_list_state.offset = 0;
}

void Session::open_reasoning_submenu(pickers::ProviderOption option) {
  // Second step of choosing a model that has effort levels. Nothing is sent to the server here;
  // each row carries the provider and model ids, so that Enter on it can build the whole request
  // without the option.
  provider_query.clear();
  provider_menu = ProviderMenu::Reasoning;
  provider_menu_items.clear();
  for (const auto& effort : option.reasoning_efforts) {
    provider_menu_items.emplace_back(mi::Reasoning{option.provider_id, option.model_id, effort.effort,
                                                   effort.description});
  }
  provider_menu_items.emplace_back(mi::Back{});
  const auto find = [&](std::string_view wanted) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < option.reasoning_efforts.size(); ++i) {
      if (option.reasoning_efforts[i].effort == wanted) return i;
    }
    return std::nullopt;
  };
  // The session's effort wins, then the option's own default, then row 0. With the efforts low,
  // medium and high, a session at "high" selects row 2; if the session's effort is not listed and
  // the option's default is "medium", row 1 is selected. The index fits because the rows were
  // added in the order of the efforts.
  std::optional<std::size_t> at = find(reasoning_effort);
  if (!at && option.reasoning) at = find(*option.reasoning);
  provider_list_state.select(at.value_or(0));
  provider_list_state.offset = 0;
  provider_menu_open = true;
}

void Session::open_marketplaces_submenu() {
  provider_menu = ProviderMenu::Marketplaces;
  provider_query.clear();
  provider_menu_items = pickers::marketplace_menu_items();
  provider_list_state.selected = pickers::first_selectable_provider_menu_index(provider_menu_items);
}

kelvo_base::Task<void> Session::open_resume_submenu() {
  provider_menu = ProviderMenu::ResumeThread;
  provider_query.clear();
  std::optional<std::string> folder;
  // Only a project with a local directory gives threads_list a folder; otherwise it receives
  // nullopt.
  if (const auto dir = project_root.local_dir()) folder = dir->string();
  try {
    auto listing = history::threads_list(client, folder);
    std::vector<kelvo_protocol::Thread> threads = co_await std::move(listing);
    provider_menu_items.clear();
    std::size_t at = 0;
    for (auto& thread : threads) {
      // The id has to be compared before the thread is moved into its row. The current size is the
      // index that row is about to get. If no thread matches, row 0 stays selected, which is the
      // Back row when the list is empty.
      if (thread.id == thread_id) at = provider_menu_items.size();
      provider_menu_items.emplace_back(mi::Thread{std::make_shared<const kelvo_protocol::Thread>(std::move(thread))});
    }
    provider_menu_items.emplace_back(mi::Back{});
    provider_list_state.selected = at;
  } catch (const std::exception& error) {
    // The single Back row leaves a way out of the submenu after a failure, and the selection still
    // points at an existing row.
    provider_menu_items = {mi::Back{}};
    provider_list_state.selected = 0;
    record_error(std::string("thread/list failed: ") + error.what());
  }
  provider_menu_open = true;
}

void Session::open_settings_submenu() {
  provider_menu = ProviderMenu::Settings;
  provider_query.clear();
  provider_menu_items =
      pickers::settings_menu_items(timeline.message_folding(), instant_regex_search, shell, file_backed_dynamic_context);
  // Goes in before the last row, which therefore stays last. The list from settings_menu_items
  // must not be empty, since end() - 1 would then be invalid.
  provider_menu_items.insert(provider_menu_items.end() - 1, mi::ContextWindow{context_settings.configured_window});
  provider_list_state.select(0);
  provider_list_state.offset = 0;
}

void Session::open_agent_backend_submenu() {
  provider_menu = ProviderMenu::AgentBackend;
  provider_query.clear();
  provider_menu_items.clear();
  std::size_t at = 0;
  for (AgentBackendChoice choice : agent_backend_choices) {
    // Read before the append, so the size is the index of the row about to be added. If the
    // current backend is not among the choices, the first row is selected.
    if (choice == agent_backend) at = provider_menu_items.size();
    provider_menu_items.emplace_back(mi::Backend{choice == agent_backend, choice});
  }
  provider_menu_items.emplace_back(mi::Back{});
  provider_list_state.select(at);
  provider_list_state.offset = 0;
}

void Session::open_spinner_submenu() {
  provider_query.clear();
  provider_menu = ProviderMenu::Spinners;
  provider_menu_items = {mi::Spinner{WorkingSpinner::Dots}, mi::Spinner{WorkingSpinner::Line},
                         mi::Spinner{WorkingSpinner::Arc}, mi::Spinner{WorkingSpinner::Pulse}, mi::Back{}};
  // The enum value serves directly as the row number, so the rows above must stay in the order of
  // the WorkingSpinner enumerators, with Back after them.
  provider_list_state.select(static_cast<std::size_t>(working_spinner_from_config(spinner_name)));
  provider_list_state.offset = 0;
}

void Session::open_web_search_submenu() {
  provider_query.clear();
  provider_menu = ProviderMenu::WebSearch;
  provider_menu_items = {mi::WebSearchMode{pickers::HostedWebSearchMode::Disabled},
                         mi::WebSearchMode{pickers::HostedWebSearchMode::Cached},
                         mi::WebSearchMode{pickers::HostedWebSearchMode::Live}};
  std::size_t at = 0;
  if (settings) {
    // The mode's enum value is used as the row number, so the three mode rows must follow the
    // order of HostedWebSearchMode. Without loaded settings there are no provider rows and row 0
    // is selected.
    at = static_cast<std::size_t>(settings->web_search.mode);
    for (const auto& status : settings->web_search.providers) {
      // An active external provider takes the selection over from the mode. The three modes fill
      // rows 0 to 2, so the first provider is row 3. If several were active, the last would win.
      if (status.active) at = provider_menu_items.size();
      provider_menu_items.emplace_back(mi::WebSearchProvider{status});
    }
  }
  provider_menu_items.emplace_back(mi::Back{});
  provider_list_state.select(at);
  provider_list_state.offset = 0;
}

void Session::open_shell_submenu() {
  provider_query.clear();
  provider_menu = ProviderMenu::Shell;
  provider_menu_items.clear();
  std::size_t at = 0;
  for (const std::string& option : shell_options) {
    // Only places the highlight: a current shell that is not among the options leaves row 0
    // selected, and shell itself does not change.
    if (option == shell) at = provider_menu_items.size();
    provider_menu_items.emplace_back(mi::ShellChoice{option});
  }
  provider_menu_items.emplace_back(mi::Back{});
  provider_list_state.select(at);
  provider_list_state.offset = 0;
}

void Session::open_themes_submenu() {
  // The origin is saved only when coming from another menu. If the submenu is opened again while
  // it is showing, theme may already be a preview, and saving that would lose the theme to return
  // to.
  if (provider_menu != ProviderMenu::Themes) {
    palette_theme_preview = PaletteThemePreview{theme, active_theme_id, {}};
  }
  provider_menu = ProviderMenu::Themes;
  provider_query.clear();
  const auto folders = theme::theme_folders(project_root.local_dir(), theme_env);
  provider_menu_items.clear();
  std::size_t at = 0;
  for (const auto& entry : theme::discover_themes(folders)) {
    if (active_theme_id && *active_theme_id == entry.id && at == 0) at = provider_menu_items.size();
    provider_menu_items.emplace_back(mi::ThemeChoice{entry.id});
  }
  provider_menu_items.emplace_back(mi::Back{});
  provider_list_state.selected = at;
  // The highlight may not be on the active theme, for instance when no row matches active_theme_id
  // and row 0 is taken. Previewing at once keeps the colours in step with the highlight.
  preview_highlighted_theme();
}

void Session::preview_highlighted_theme() {
  if (provider_menu != ProviderMenu::Themes || !provider_list_state.selected) return;
  const auto rows = filtered_provider_menu_items();
  // The selection counts rows of the filtered list, not of provider_menu_items. A filter can
  // shorten that list below the old selection, and then the theme stays as it is.
  if (*provider_list_state.selected >= rows.size()) return;
  if (const auto* row = std::get_if<mi::ThemeChoice>(&rows[*provider_list_state.selected])) {
    // load_session_theme changes nothing for a theme that does not parse.
    load_session_theme(row->theme_id);
  } else if (palette_theme_preview) {
    // A row that is not a theme, such as Back, shows the saved origin again. The snapshot is kept,
    // because the highlight may move back to a theme and a later cancel still needs it.
    theme = palette_theme_preview->theme;
    active_theme_id = palette_theme_preview->active_theme_id;
  }
}

void Session::cancel_theme_preview() {
  // Clearing the snapshot at the end makes a second call do nothing, so a later cancel cannot undo
  // a theme that was applied in between.
  if (!palette_theme_preview) return;
  theme = palette_theme_preview->theme;
  active_theme_id = palette_theme_preview->active_theme_id;
  palette_theme_preview.reset();
}

// ---- provider choice and sign-in ------------------------------------------------

kelvo_base::Task<void> Session::select_provider(pickers::ProviderChoice choice) {
  // Missing credentials come first: a provider that needs an API key goes to the key prompt, one
  // that needs OAuth starts a sign-in, and in both cases the selection is not sent from here. Only
  // an authenticated provider, or one with another auth type, reaches the request at the end.
  if (choice.auth_type == pickers::ProviderAuthType::ApiKey && !choice.authenticated) {
    open_provider_api_key_prompt(std::move(choice));
    co_return;
  }
  if (choice.auth_type == pickers::ProviderAuthType::OAuth && !choice.authenticated) {
    const pickers::SignInRow* row = pickers::find_sign_in_row(choice.id);
    if (row == nullptr) {
      record_error("provider " + palette::display_text(choice.id) + " requires OAuth; no login flow is available");
      provider_menu_open = false;
      co_return;
    }
    const std::string name(row->display_name);
    // One sign-in at a time: pending_sign_in holds a single task, and a second would take its
    // place, so the first answer would never be collected. The error names the provider already
    // under way, not the one just chosen, and the popup stays open.
    if (pending_sign_in) {
      record_error("sign-in for " + pending_sign_in->display_name + " is still running on the server");
      co_return;
    }
    timeline.push_notice("opening browser for " + name + " sign-in.");
    // The server's flow can take as long as the user takes in the browser:
    // keys and events go on meanwhile, and the loop collects the answer.
    PendingSignIn pending{choice, name, std::string(row->sign_in_method), std::string(row->sign_out_method), {}};
    pending.task =
        kelvo_base::spawn(send_sign_in(client, make_request(pending.sign_in_method, kelvo_base::Json::object())));
    pending_sign_in = std::move(pending);
    // Nothing is selected yet. Once the server reports success, poll_provider_sign_in sends the
    // selection from the choice stored in pending.
    co_return;
  }
  kelvo_protocol::ProviderSelectParams params;
  params.provider = choice.id;
  params.backend = std::string(agent_backend_id(agent_backend));
  params.model = choice.default_model;
  params.thread_id = focused_thread_id();
  auto selecting = select_provider_model_params(std::move(params));
  co_await std::move(selecting);
}

kelvo_base::Task<bool> Session::poll_provider_sign_in() {
  // Meant to be called again and again: it returns false at once while no sign-in is running or
  // its task is unfinished, so the join below never has to wait for the user.
  if (!pending_sign_in || !pending_sign_in->task.is_finished()) co_return false;
  // Taken out of the session before the first co_await. While this coroutine is suspended, another
  // poll then finds nothing to join a second time, and a new sign-in can be started.
  PendingSignIn pending = std::move(*pending_sign_in);
  pending_sign_in.reset();
  pickers::ProviderAuthResult result;
  try {
    auto joining = pending.task.join();
    kelvo_protocol::JsonRpcResponse response = co_await std::move(joining);
    const kelvo_base::Json answer = take_result(std::move(response));
    result.signed_in = enabled_field(answer, "signed_in").value_or(false);
    if (const kelvo_base::Json* account = answer.find("account_id"); account != nullptr && account->is_string()) {
      result.account_id = palette::display_text(account->get_string());
    }
  } catch (const std::exception& error) {
    record_error(pending.display_name + " auth failed: " + error.what());
    provider_menu_open = false;
    // True says that an answer was dealt with, not that it was good, so failures return it too.
    co_return true;
  }
  std::string message =
      pickers::provider_auth_message(pending.display_name, pending.sign_out_method, pending.sign_in_method, result);
  // Removes every "system: " from the message, eight characters each time; the search restarts
  // after each removal and ends because the text keeps shrinking.
  for (std::size_t at; (at = message.find("system: ")) != std::string::npos;) message.erase(at, 8);
  timeline.push_notice(message);
  push_event(pending.display_name + " auth: " + (result.signed_in ? "signed in" : "signed out"));
  // A sign-in the server reports as not done selects nothing: the user
  // stays on the providers to try again or pick another.
  if (!result.signed_in) co_return true;
  kelvo_protocol::ProviderSelectParams params;
  params.provider = pending.choice.id;
  // The provider and model come from the choice made before the sign-in, but the backend and the
  // focused thread are read now, so a change to either during the browser step is respected.
  params.backend = std::string(agent_backend_id(agent_backend));
  params.model = pending.choice.default_model;
  params.thread_id = focused_thread_id();
  auto selecting = select_provider_model_params(std::move(params));
  co_await std::move(selecting);
  co_return true;
}

kelvo_base::Task<void> Session::select_provider_model(pickers::ProviderOption option) {
  // Checked first, so an option with a route goes out as an automatic choice even if it also lists
  // reasoning efforts.
  if (option.route_id) {
    kelvo_protocol::ModelSelectParams params{kelvo_protocol::model_select_choice::Auto{*option.route_id},
                                             focused_thread_id()};
    auto selecting = select_model_params(std::move(params), true);
    co_await std::move(selecting);
    co_return;
  }
  // Choosing the model is not final here: the popup moves on to the effort rows, and the request
  // is sent by Enter on one of them. An option without efforts goes straight to the request below
  // with its own reasoning value.
  if (!option.reasoning_efforts.empty()) {
    open_reasoning_submenu(std::move(option));
    co_return;
  }
  kelvo_protocol::ProviderSelectParams params;
  params.provider = option.provider_id;
  params.backend = std::string(agent_backend_id(agent_backend));
  params.model = option.model_id;
  params.reasoning = option.reasoning;
  params.thread_id = focused_thread_id();
  auto selecting = select_provider_model_params(std::move(params));
  co_await std::move(selecting);
}

// ---- Enter ----------------------------------------------------------------------

kelvo_base::Task<void> Session::select_current_provider_menu_item() {
  if (!provider_list_state.selected) {
    provider_menu_open = false;
    co_return;
  }
  ProviderMenuItem item;
  {
    const auto rows = filtered_provider_menu_items();
    if (*provider_list_state.selected >= rows.size()) {
      provider_menu_open = false;
      co_return;
    }
    // The row is copied out because the branches below replace provider_menu_items and suspend at
    // co_await. The pointers that get_if returns point into this local copy, so they stay valid
    // until the coroutine ends.
    item = rows[*provider_list_state.selected];
  }
  // The branches test one row type after another, and a row type that has no branch does nothing
  // on Enter. Each branch decides for itself whether the popup closes, stays or shows another
  // menu.
  if (auto* plan = std::get_if<mi::PlanMode>(&item)) {
    const PolicyMode target = plan->on ? PolicyMode::Default : PolicyMode::Plan;
    if (policy_mode != target) {
      auto setting = set_policy_mode(target, "provider menu plan toggle");
      co_await std::move(setting);
    }
    // Rebuilt from policy_mode as it stands after the call, not from target, so the row shows the
    // mode really in force even when the change did not take effect.
    provider_menu_items = pickers::main_provider_menu_items(policy_mode == PolicyMode::Plan);
    clamp_provider_menu_selection();
  } else if (std::holds_alternative<mi::Models>(item)) {
    open_models_submenu();
  } else if (std::holds_alternative<mi::Providers>(item)) {
    open_providers_submenu();
  } else if (std::holds_alternative<mi::AgentBackends>(item)) {
    open_agent_backend_submenu();
  } else if (auto* backend = std::get_if<mi::Backend>(&item)) {
    request_agent_backend_switch_with_model(backend->choice, std::nullopt);
  } else if (auto* other = std::get_if<mi::SwitchBackend>(&item)) {
    request_agent_backend_switch_with_model(other->choice, std::nullopt);
  } else if (std::holds_alternative<mi::Settings>(item)) {
    open_settings_submenu();
  } else if (std::holds_alternative<mi::Roadmaps>(item)) {
    provider_menu_open = false;
    enter_roadmap_mode(std::nullopt);
  } else if (std::holds_alternative<mi::Runners>(item)) {
    provider_menu = ProviderMenu::Runners;
    provider_query.clear();
    try {
      auto listing = call<kelvo_protocol::RunnersListResult>(*client, "runners/list", kelvo_base::Json::object());
      provider_menu_items = pickers::runner_menu_items(co_await std::move(listing));
    } catch (const std::exception& error) {
      // On failure the old rows must not remain under the new menu kind, so they give way to a
      // single Back row, which the selection of row 0 below then fits.
      provider_menu_items = {mi::Back{}};
      record_error(std::string("runners/list failed: ") + error.what());
    }
    provider_list_state.select(0);
    provider_list_state.offset = 0;
    provider_menu_open = true;
  } else if (std::holds_alternative<mi::Spinners>(item)) {
    open_spinner_submenu();
  } else if (std::holds_alternative<mi::WebSearch>(item)) {
    open_web_search_submenu();
  } else if (std::holds_alternative<mi::VoiceModel>(item)) {
    provider_menu = ProviderMenu::VoiceModels;
    provider_query.clear();
    try {
      auto listing =
          call<kelvo_protocol::SpeechProvidersListResult>(*client, "speech/providers/list", kelvo_base::Json::object());
      provider_menu_items = pickers::voice_model_menu_items(co_await std::move(listing));
      // Selects the first row that can be chosen, not simply row 0; the failure path uses 0
      // because Back is then the only row.
      provider_list_state.select(pickers::first_selectable_provider_menu_index(provider_menu_items));
    } catch (const std::exception& error) {
      provider_menu_items = {mi::Back{}};
      provider_list_state.select(0);
      record_error(std::string("speech/providers/list failed: ") + error.what());
    }
    provider_menu_open = true;
  } else if (std::holds_alternative<mi::Shell>(item)) {
    open_shell_submenu();
  } else if (std::holds_alternative<mi::ContextWindow>(item)) {
    context_settings.begin_edit();
    provider_menu = ProviderMenu::ContextWindow;
  } else if (auto* index = std::get_if<mi::SearchIndex>(&item)) {
    // Asks for the opposite of the state the row showed: a row with on = true requests false.
    auto setting = set_search_index_enabled(!index->on);
    co_await std::move(setting);
  } else if (auto* dynamic = std::get_if<mi::DynamicContext>(&item)) {
    try {
      kelvo_base::JsonObject params;
      params.insert_or_assign("enabled", kelvo_base::Json(!dynamic->on));
      auto sending = client->send_request(
          make_request("settings/set_file_backed_dynamic_context", kelvo_base::Json(std::move(params))));
      kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
      const kelvo_base::Json answer = take_result(std::move(response));
      const std::optional<bool> enabled = enabled_field(answer, "enabled");
      // The session takes over the value the server confirms, not the one requested. Without that
      // field the throw lands in the catch below, and file_backed_dynamic_context keeps its old
      // value.
      if (!enabled) throw kelvo_base::Error("missing field `enabled`");
      file_backed_dynamic_context = *enabled;
      const std::string word = *enabled ? "enabled" : "disabled";
      timeline.push_notice("file-backed dynamic context " + word + ".");
      push_event("file-backed dynamic context " + word);
    } catch (const std::exception& error) {
      record_error(std::string("failed to set file-backed dynamic context: ") + error.what());
    }
    provider_menu_open = false;
  } else if (auto* fold = std::get_if<mi::FoldMessages>(&item)) {
    const bool enabled = !fold->on;
    timeline.set_settings(enabled);
    // The team members' timelines hold their own copy of the setting and would otherwise keep
    // folding differently from the main one.
    for (auto& [id, member] : team_timelines) member.set_settings(enabled);
    // Remembered because open_settings_submenu rebuilds the rows and jumps to row 0, while a
    // toggle should leave the highlight in place. The min keeps it inside the new list: a
    // selection of 9 in a list of 8 rows becomes 7. The list is never empty here, since the
    // context window row has just been added.
    const std::optional<std::size_t> selected = provider_list_state.selected;
    open_settings_submenu();
    provider_list_state.selected =
        selected ? std::optional<std::size_t>(std::min(*selected, provider_menu_items.size() - 1)) : std::nullopt;
    try {
      // Saved after the timelines have changed, so a failed write is reported but the new folding
      // still holds for this session.
      save_tui_message_folding(enabled, theme_env);
      push_event(std::string("message folding saved: ") + (enabled ? "true" : "false"));
      timeline.push_notice(std::string("long message folding ") + (enabled ? "enabled" : "disabled") + ".");
    } catch (const std::exception& error) {
      record_error(std::string("failed to save long message folding setting: ") + error.what());
    }
  } else if (std::holds_alternative<mi::Themes>(item)) {
    open_themes_submenu();
  } else if (std::holds_alternative<mi::PluginMarketplaces>(item)) {
    open_marketplaces_submenu();
  } else if (std::holds_alternative<mi::BrowsePlugins>(item)) {
    provider_menu_open = false;
    auto opening = plugins::open_plugin_browser(*this);
    co_await std::move(opening);
  } else if (std::holds_alternative<mi::ResumeThread>(item)) {
    auto opening = open_resume_submenu();
    co_await std::move(opening);
  } else if (auto* mode = std::get_if<mi::DefaultMode>(&item)) {
    try {
      kelvo_base::JsonObject params;
      params.insert_or_assign("mode", kelvo_base::Json(std::string(pickers::policy_mode_wire(mode->mode))));
      auto sending = client->send_request(make_request("settings/set_default_mode", kelvo_base::Json(std::move(params))));
      kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
      const kelvo_base::Json answer = take_result(std::move(response));
      const kelvo_base::Json* value = answer.find("default_mode");
      if (value == nullptr) throw kelvo_base::Error("missing field `default_mode`");
      try {
        policy_mode = kelvo_base::from_json<PolicyMode>(*value);
      } catch (const kelvo_base::JsonError& bad) {
        // Rethrown as a plain Error with the same text, so that the outer catch reports an
        // unreadable mode like a missing one. In both cases policy_mode is not assigned.
        throw kelvo_base::Error(bad.what());
      }
      const std::string name(pickers::policy_mode_wire(policy_mode));
      timeline.push_notice("default mode set to " + name + ".");
      push_event("default mode selected: " + name);
    } catch (const std::exception& error) {
      record_error(std::string("failed to set default mode: ") + error.what());
    }
    provider_menu_open = false;
  } else if (auto* spinner = std::get_if<mi::Spinner>(&item)) {
    const std::string key(spinner_key(spinner->style));
    // Takes effect before the save: if writing the configuration fails, the session still uses the
    // new spinner.
    spinner_name = key;
    try {
      save_tui_spinner(key, theme_env);
      push_event("working spinner saved: " + key);
      timeline.push_notice("working spinner set to " + std::string(pickers::spinner_label(spinner->style)) + ".");
    } catch (const std::exception& error) {
      record_error(std::string("failed to save working spinner: ") + error.what());
    }
    provider_menu_open = false;
  } else if (auto* web = std::get_if<mi::WebSearchMode>(&item)) {
    auto setting = set_web_search_mode(web->mode);
    co_await std::move(setting);
  } else if (auto* external = std::get_if<mi::WebSearchProvider>(&item)) {
    auto setting = set_web_search_external_provider(external->status.id);
    co_await std::move(setting);
  } else if (auto* voice_model = std::get_if<mi::VoiceModelChoice>(&item)) {
    provider_menu_open = false;
    set_voice_model(voice_model->provider_id, voice_model->model_id);
  } else if (auto* chosen_shell = std::get_if<mi::ShellChoice>(&item)) {
    auto setting = set_command_shell(chosen_shell->shell);
    co_await std::move(setting);
  } else if (auto* provider = std::get_if<mi::Provider>(&item)) {
    auto selecting = select_provider(provider->choice);
    co_await std::move(selecting);
  } else if (auto* model = std::get_if<mi::Model>(&item)) {
    auto selecting = select_provider_model(model->option);
    co_await std::move(selecting);
  } else if (auto* reasoning = std::get_if<mi::Reasoning>(&item)) {
    kelvo_protocol::ProviderSelectParams params;
    // Provider and model come from the row that open_reasoning_submenu filled, because the session
    // still holds the previous model at this point.
    params.provider = reasoning->provider_id;
    params.backend = std::string(agent_backend_id(agent_backend));
    params.model = reasoning->model_id;
    params.reasoning = reasoning->effort;
    params.thread_id = focused_thread_id();
    auto selecting = select_provider_model_params(std::move(params));
    co_await std::move(selecting);
  } else if (auto* runner = std::get_if<mi::Runner>(&item)) {
    provider_menu_open = false;
    auto selecting = select_runner(runner->provider_id, runner->destination_id);
    co_await std::move(selecting);
  } else if (auto* thread = std::get_if<mi::Thread>(&item)) {
    provider_menu_open = false;
    // A row without a thread only closes the popup. The copied item shares ownership of the
    // thread, which keeps it alive while it loads.
    if (thread->thread) {
      auto loading = load_thread(thread->thread->id);
      co_await std::move(loading);
    }
  } else if (auto* chosen_theme = std::get_if<mi::ThemeChoice>(&item)) {
    const std::string id = chosen_theme->theme_id;
    // The origin goes first so that the applied theme is not undone.
    cancel_theme_preview();
    // Only a theme that loads is written as the active one. If it fails to load, the origin
    // restored just above stays in place; if only the write fails, the new theme stays for this
    // session and the error says that it was not persisted.
    if (load_session_theme(id)) {
      try {
        theme::write_active_theme(id, theme_env);
        timeline.push_notice("theme set to " + id + ".");
        push_event("theme applied: " + id);
      } catch (const std::exception& error) {
        record_error("failed to apply theme " + id + ": could not persist active theme: " + error.what());
      }
    } else {
      record_error("failed to apply theme " + id + ": theme " + id + " not found or failed to parse");
    }
    provider_menu_open = false;
  } else if (auto* info = std::get_if<mi::MarketplaceInfo>(&item)) {
    provider_menu_open = false;
    // The row does not refresh anything itself: it passes a command line to
    // replace_composer_from_palette, after the popup has been closed. The install row below works
    // in the same way.
    replace_composer_from_palette("/marketplace refresh " + std::string(info->name));
  } else if (auto* install = std::get_if<mi::InstallMarketplace>(&item)) {
    provider_menu_open = false;
    replace_composer_from_palette("/marketplace install-default " + std::string(install->target));
  } else if (std::holds_alternative<mi::Back>(item)) {
    close_or_back_provider_popup();
  }
}

}  // namespace kelvo_tui::app
