// The provider popup: opening it on a fresh provider list, its titles,
// moving and clamping the highlight, Esc, clearing keys and signing out, the
// paste-API-key prompt, its keys and its drawing.
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/settings.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_term/widgets/list.hpp"
#include "kelvo_tui/app/clipboard.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/frame/palette.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/key_layer.hpp"
#include "kelvo_tui/app/panels/browser_launcher.hpp"
#include "kelvo_tui/app/palette/sources.hpp"
#include "kelvo_tui/app/pickers/menu_items.hpp"
#include "kelvo_tui/app/pickers/selection.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::KeyCode;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Span;
using kelvo_term::Style;
using Kind = KeyCode::Kind;
using pickers::ProviderMenu;
namespace mi = pickers::menu_item;

// Size in terminal cells at full size. The border takes one cell on each side, leaving 82 by 18,
// and drawing gives 17 of those rows to the list and the last one to the input line.
constexpr std::uint16_t kPopupWidth = 84;
constexpr std::uint16_t kPopupHeight = 20;

// Gates adopt_listed_selection: for a backend not named here, the active fields of
// "providers/list" are ignored and the session keeps its own provider, model and effort.
bool native_backend(AgentBackendChoice backend) {
  return backend == AgentBackendChoice::BuiltIn || backend == AgentBackendChoice::Codex ||
         backend == AgentBackendChoice::Antigravity;
}

// Catches nothing itself, so a failed send or a reply that won't decode reaches the caller. Both
// callers await it inside a try block and close the popup on failure.
kelvo_base::Task<kelvo_protocol::ProvidersListResult> request_provider_list(kelvo_app_client::AppClient& client) {
  auto sending = client.send_request(make_request("providers/list", kelvo_base::Json::object()));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<kelvo_protocol::ProvidersListResult>(std::move(response));
}

}  // namespace

// The list's "active" fields are the server's default selection. A thread
// that runs a model of its own (chosen at start, resumed with one, or
// selected for it) keeps it: the footer and the pickers show what the thread
// runs, not what a new thread would.
void Session::adopt_listed_selection(const kelvo_protocol::ProvidersListResult& list) {
  if (!native_backend(agent_backend)) return;
  // Both halves must be set to count as a model of its own. With a provider but a blank model, the
  // pair is incomplete, so provider, model and effort are all taken from the list together.
  const bool own_model = !kelvo_base::trim(provider_id).empty() && !kelvo_base::trim(model_id).empty();
  if (!own_model) {
    provider_id = list.active_provider;
    model_id = list.active_model;
    // An effort belongs to one model, so the listed one fills a blank only when the list's active
    // provider and model are the very pair the thread runs. An effort already set is left as it
    // is.
    reasoning_effort = list.active_reasoning;
  } else if (kelvo_base::trim(reasoning_effort).empty() && list.active_provider == provider_id &&
             list.active_model == model_id) {
    reasoning_effort = list.active_reasoning;
  }
}

// ---- opening and the main menu ------------------------------------------------

kelvo_base::Task<void> Session::open_provider_popup() {
  // Declared outside the try so the reply outlives it. Nothing from the list is stored until the
  // request has succeeded, so a failure leaves the old choices and selection in place and only
  // closes the popup and records the error.
  kelvo_protocol::ProvidersListResult list;
  try {
    auto listing = request_provider_list(*client);
    list = co_await std::move(listing);
  } catch (const std::exception& error) {
    provider_menu_open = false;
    record_error(std::string("providers/list failed: ") + error.what());
    co_return;
  }
  // Has to come before the context window lookup below, which uses the provider_id and model_id
  // that this call may replace.
  adopt_listed_selection(list);
  provider_choices = pickers::provider_choices_from_list(list);
  provider_options = pickers::provider_options_from_list(list);
  // The move comes after the choices and options are built, since both read the local list. The
  // lookup on the next line reads the stored copy.
  provider_list = std::move(list);
  model_context_window = pickers::context_window_from_list(provider_list, provider_id, model_id);
  // The list wins when it gives a window for the model. Otherwise the catalog is asked, and the
  // field stays empty if that has no figure either.
  if (!model_context_window) model_context_window = pickers::context_window_for_provider_model(provider_id, model_id);
  // Forgets the provider of an earlier key prompt, so a later Ctrl-O or submit can't act on it.
  api_key_provider.reset();
  provider_menu_items = pickers::main_provider_menu_items(policy_mode == kelvo_api::policy_mode::PolicyMode::Plan);
  provider_menu = ProviderMenu::Main;
  // The query doubles as the list filter and the typed API key. Text left from an earlier menu
  // would hide rows of the main menu.
  provider_query.clear();
  provider_list_state.select(provider_menu_items.empty() ? std::nullopt : std::optional<std::size_t>(0));
  provider_list_state.offset = 0;
  // Set after the reply has arrived and the rows are built, so a closed popup stays closed while
  // the request is under way.
  provider_menu_open = true;
}

// Goes back to the top level from the data already held, without a new request. The rows are
// rebuilt rather than kept because the submenus share provider_menu_items, and the plan mode flag
// may have changed meanwhile.
void Session::open_main_provider_menu() {
  provider_menu = ProviderMenu::Main;
  provider_menu_items = pickers::main_provider_menu_items(policy_mode == kelvo_api::policy_mode::PolicyMode::Plan);
  provider_list_state.select(0);
  provider_list_state.offset = 0;
}

// The highlight is an index into this filtered list, not into provider_menu_items. Code that turns
// provider_list_state.selected into a row has to go through here, or a typed filter would make it
// pick a different row.
std::vector<pickers::ProviderMenuItem> Session::filtered_provider_menu_items() const {
  return pickers::filter_provider_menu_items(provider_menu_items, provider_query);
}

// For the provider list the title depends on the highlighted row, so it is worked out at each
// drawing. With no filter and a signed-in OAuth row it reads " Providers (Enter select, Delete
// sign out, Esc back) ".
std::string Session::provider_popup_title() const {
  switch (provider_menu) {
    case ProviderMenu::Main: return " Menu (Enter select, Esc close) ";
    case ProviderMenu::Providers: {
      std::string action = "reset";
      if (provider_list_state.selected) {
        const auto rows = filtered_provider_menu_items();
        // The rows are computed afresh here while the index is stored state, so the index is
        // checked against the current length before use.
        if (*provider_list_state.selected < rows.size()) {
          if (const auto* row = std::get_if<mi::Provider>(&rows[*provider_list_state.selected]);
              row != nullptr && row->choice.authenticated) {
            action = row->choice.auth_type == pickers::ProviderAuthType::OAuth ? "sign out" : "clear";
          }
        }
      }
      // Names one key of those that claim_provider_popup_key accepts for this action: Delete while
      // the filter is empty, Ctrl-R once something is typed.
      return std::string(" Providers (Enter select, ") + (provider_query.empty() ? "Delete " : "Ctrl-R ") + action +
             ", Esc back) ";
    }
    case ProviderMenu::AgentBackend: return " Agent backend (Enter restarts Kelvo, Esc back) ";
    case ProviderMenu::ApiKey: return " Paste API key (Enter save, Esc back) ";
    case ProviderMenu::Models:
      return pickers::model_picker_hides_unconfigured(provider_options, provider_id)
                 ? " Configured models (Enter select, Esc back) "
                 : " Models by provider (Enter select, Esc back) ";
    case ProviderMenu::Reasoning: return " Reasoning effort (Enter select, Esc back) ";
    case ProviderMenu::Settings: return " Settings (Enter select, Esc back) ";
    case ProviderMenu::ContextWindow: return " GPT/Codex context window ";
    case ProviderMenu::Runners: return " Runners (Enter select, Esc back) ";
    case ProviderMenu::Spinners: return " Working spinner (Enter select, Esc back) ";
    case ProviderMenu::WebSearch: return " Web search provider (Enter select, Esc back) ";
    case ProviderMenu::VoiceModels: return " Voice model (Enter select, Esc back) ";
    case ProviderMenu::Shell: return " Shell command shell (Enter select, Esc back) ";
    case ProviderMenu::ResumeThread: return " Resume thread (Enter select, Esc back) ";
    case ProviderMenu::Themes: return " Themes (Enter select, Esc back) ";
    case ProviderMenu::Marketplaces: return " Plugin marketplaces (Enter select, Esc back) ";
  }
  // The switch has no default, which lets a compiler warn when a new menu lacks a title. This line
  // answers for a value outside the enumerators.
  return " Menu (Enter select, Esc close) ";
}

// ---- the highlight -------------------------------------------------------------

void Session::select_provider_menu_item_delta(int step) {
  const auto rows = filtered_provider_menu_items();
  const std::size_t n = rows.size();
  if (n == 0) {
    provider_list_state.select(std::nullopt);
    return;
  }
  // With nothing highlighted, the first key press in either direction lands on the first
  // selectable row instead of stepping from an assumed position.
  if (!provider_list_state.selected) {
    provider_list_state.select(pickers::first_selectable_provider_menu_index(rows));
    preview_highlighted_theme();
    return;
  }
  // A filter may have shortened the list since the index was stored, so it is pulled back to the
  // last row before stepping.
  std::size_t i = std::min(*provider_list_state.selected, n - 1);
  // At most n steps, and the nth comes back to the start. A lone selectable row therefore selects
  // itself again, and a list made only of headings ends the loop and clears the highlight.
  for (std::size_t tries = 0; tries < n; ++tries) {
    i = step < 0 ? (i == 0 ? n - 1 : i - 1) : (i + 1 == n ? 0 : i + 1);
    if (!pickers::is_heading(rows[i])) {
      provider_list_state.selected = i;
      preview_highlighted_theme();
      return;
    }
  }
  provider_list_state.select(std::nullopt);
}

// Makes the highlight valid again after the rows have changed. It doesn't touch the theme preview,
// so callers that need the preview to follow call preview_highlighted_theme afterwards.
void Session::clamp_provider_menu_selection() {
  const auto rows = filtered_provider_menu_items();
  if (rows.empty()) {
    provider_list_state.select(std::nullopt);
    return;
  }
  // No highlight counts as row 0. Callers that clear the selection first therefore land on the top
  // row, or on the first selectable one if the top row is a heading. A stale index of 7 in a list
  // of 3 becomes 2.
  const std::size_t i = std::min(provider_list_state.selected.value_or(0), rows.size() - 1);
  if (pickers::is_heading(rows[i])) {
    provider_list_state.select(pickers::first_selectable_provider_menu_index(rows));
  } else {
    provider_list_state.selected = i;
  }
}

// ---- Esc -----------------------------------------------------------------------

void Session::close_or_back_provider_popup() {
  // The first Esc only empties the filter or the half-typed key, and a second one leaves the menu.
  // The context window editor is left out because its text lives in context_settings.input, not in
  // the query.
  if (provider_menu != ProviderMenu::ContextWindow && !provider_query.empty()) {
    provider_query.clear();
    clamp_provider_menu_selection();
    preview_highlighted_theme();
    return;
  }
  switch (provider_menu) {
    case ProviderMenu::Main: provider_menu_open = false; return;
    case ProviderMenu::ApiKey:
      // The prompt's provider is dropped on the way out, so it doesn't outlast the prompt it was
      // set for.
      api_key_provider.reset();
      open_providers_submenu();
      return;
    // Effort is chosen one level below the model list, so Esc goes up one level here rather than
    // to the main menu.
    case ProviderMenu::Reasoning: open_models_submenu(); return;
    case ProviderMenu::ContextWindow:
    case ProviderMenu::Shell: open_settings_submenu(); return;
    case ProviderMenu::VoiceModels: {
      open_settings_submenu();
      // Puts the highlight on the Settings row that leads to the voice models, so Esc returns to
      // where the user came from. Row 0 is the fallback if no such row is present.
      std::size_t at = 0;
      for (std::size_t i = 0; i < provider_menu_items.size(); ++i) {
        if (std::holds_alternative<mi::VoiceModel>(provider_menu_items[i])) {
          at = i;
          break;
        }
      }
      provider_list_state.selected = at;
      return;
    }
    case ProviderMenu::Themes:
      // Moving through the themes previews them, so leaving without a choice has to undo the
      // preview before the main menu is shown.
      cancel_theme_preview();
      open_main_provider_menu();
      return;
    default: open_main_provider_menu(); return;
  }
}

// ---- clearing a key, signing out -------------------------------------------------

kelvo_base::Task<void> Session::clear_or_logout_provider(pickers::ProviderChoice choice) {
  const std::string shown = palette::display_text(choice.name);
  if (choice.auth_type == pickers::ProviderAuthType::ApiKey) {
    try {
      kelvo_protocol::ProviderClearParams params{choice.id};
      auto sending = client->send_request(make_request("providers/clear", kelvo_base::to_json(params)));
      kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
      take_result(std::move(response));
      timeline.push_notice("Cleared API key for " + shown + ".");
      push_event("provider cleared: " + palette::display_text(choice.id));
    } catch (const std::exception& error) {
      record_error(std::string("providers/clear failed: ") + error.what());
    }
  } else if (choice.auth_type == pickers::ProviderAuthType::OAuth) {
    // The table row supplies both the request method and the name to show. Without one there is
    // nothing to send, so an error is recorded and control goes on to the refresh below.
    const pickers::SignInRow* row = pickers::find_sign_in_row(choice.id);
    if (row == nullptr) {
      record_error("provider " + palette::display_text(choice.id) + " requires OAuth; no logout flow is available");
    } else {
      try {
        auto sending =
            client->send_request(make_request(std::string(row->sign_out_method), kelvo_base::Json::object()));
        kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
        take_result(std::move(response));
        timeline.push_notice("Logged out of " + std::string(row->display_name) + ".");
        push_event("logged out of: " + choice.id);
      } catch (const std::exception& error) {
        record_error(std::string("Logout failed: ") + error.what());
      }
    }
  }
  // Reached whether the request above worked, failed or wasn't sent, so the sign-in marks come
  // from the server's current answer and not from an assumption about what the request did.
  kelvo_protocol::ProvidersListResult list;
  try {
    auto listing = request_provider_list(*client);
    list = co_await std::move(listing);
  } catch (const std::exception& error) {
    record_error(std::string("Failed to refresh providers: ") + error.what());
    provider_menu_open = false;
    co_return;
  }
  // From here the same order as in open_provider_popup applies: selection first, then choices and
  // options, then the move, then the context window. The difference is that the provider menu
  // stays in front and keeps its highlight.
  adopt_listed_selection(list);
  provider_choices = pickers::provider_choices_from_list(list);
  provider_options = pickers::provider_options_from_list(list);
  provider_list = std::move(list);
  model_context_window = pickers::context_window_from_list(provider_list, provider_id, model_id);
  if (!model_context_window) model_context_window = pickers::context_window_for_provider_model(provider_id, model_id);
  provider_menu_items = pickers::providers_menu_items(provider_choices);
  // Keeps the highlight near its old place if the new list is shorter: index 5 in a list that now
  // has 4 rows becomes 3.
  if (provider_list_state.selected) {
    if (provider_menu_items.empty()) {
      provider_list_state.select(std::nullopt);
    } else if (*provider_list_state.selected >= provider_menu_items.size()) {
      provider_list_state.selected = provider_menu_items.size() - 1;
    }
  }
}

// ---- the paste-API-key prompt -----------------------------------------------------

void Session::open_provider_api_key_prompt(pickers::ProviderChoice choice) {
  // Switches the popup from a list to a text prompt. The query must be emptied because from now on
  // it holds the typed key, and the rows are cleared because this menu has none to choose from.
  provider_menu = ProviderMenu::ApiKey;
  provider_query.clear();
  provider_menu_items.clear();
  // Must come before the move into api_key_provider below, since it still reads the id and name
  // from choice.
  timeline.push_notice("open " + std::string(pickers::api_key_page(choice.id)) + " and copy an API key for " +
                       palette::display_text(choice.name) + ".");
  api_key_provider = std::move(choice);
  provider_list_state.select(std::nullopt);
}

kelvo_base::Task<void> Session::submit_provider_api_key() {
  // The typed key leaves the query on every path out of the prompt.
  std::string key(kelvo_base::trim(provider_query));
  provider_query.clear();
  // An empty or all-blank entry leaves the prompt open with its provider kept, so the user can
  // paste again straight away.
  if (key.empty()) {
    record_error("API key is required.");
    co_return;
  }
  if (!api_key_provider) {
    // With no provider to attach the key to, this steps back. The query is already empty here, so
    // the call leaves the prompt instead of merely clearing the text.
    close_or_back_provider_popup();
    co_return;
  }
  // A copy, because the coroutine suspends below and the member may be reset meanwhile. The
  // notices after the reply still need the name and id.
  const pickers::ProviderChoice choice = *api_key_provider;
  try {
    kelvo_protocol::ProviderConfigureParams params{choice.id, std::move(key)};
    auto sending = client->send_request(make_request("providers/configure", kelvo_base::to_json(params)));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    take_result(std::move(response));
  } catch (const std::exception& error) {
    api_key_provider.reset();
    record_error(std::string("providers/configure failed: ") + error.what());
    // A rejected key closes the whole popup. To try again the user reopens it and picks the
    // provider once more.
    provider_menu_open = false;
    co_return;
  }
  timeline.push_notice("configured API key for " + palette::display_text(choice.name) + ".");
  push_event("provider configured: " + palette::display_text(choice.id));
  api_key_provider.reset();
  // Reopening fetches the list again, so the provider shows up as configured. It also lands the
  // user on the main menu, not on the provider list.
  auto opening = open_provider_popup();
  co_await std::move(opening);
}

// ---- keys ------------------------------------------------------------------------

bool Session::provider_list_in_front() const {
  return key_layer(*this) == KeyLayer::ProviderPopup && provider_menu == ProviderMenu::Providers;
}

kelvo_base::Task<void> Session::toggle_provider_popup() {
  // Closing this way skips the step-by-step path of Esc, so it has to do that path's cleanup
  // itself: undo a theme preview and drop the filter or half-typed key.
  if (provider_menu_open) {
    cancel_theme_preview();
    provider_menu_open = false;
    provider_query.clear();
    co_return;
  }
  auto opening = open_provider_popup();
  co_await std::move(opening);
}

// Returns whether the popup consumed the key. False comes back only when the popup is closed and
// the key isn't Ctrl-P. While it is open, even keys it has no use for are swallowed and don't
// reach what lies beneath.
kelvo_base::Task<bool> Session::claim_provider_popup_key(kelvo_term::KeyEvent key) {
  const bool control = (key.modifiers & kelvo_term::kControl) != 0;
  const auto is_ctrl = [&](char32_t c) { return control && key.code.kind == Kind::Char && key.code.ch == c; };
  // Tested before the open check, since this key both opens and closes the popup.
  if (is_ctrl('p')) {
    auto toggling = toggle_provider_popup();
    co_await std::move(toggling);
    co_return true;
  }
  if (!provider_menu_open) co_return false;
  // The editor has its own text and keys, so it takes every key other than Ctrl-P before the list
  // handling below can read it as filter input.
  if (provider_menu == ProviderMenu::ContextWindow) {
    auto editing = handle_context_window_key(key);
    co_await std::move(editing);
    co_return true;
  }
  const bool api_key = provider_menu == ProviderMenu::ApiKey;
  bool edited = false;
  switch (key.code.kind) {
    case Kind::Esc: provider_popup_close(); co_return true;
    case Kind::Up: provider_popup_move(PanelMove::Up); co_return true;
    case Kind::Down: provider_popup_move(PanelMove::Down); co_return true;
    case Kind::Enter: {
      auto accepting = provider_popup_accept();
      co_await std::move(accepting);
      co_return true;
    }
    case Kind::Backspace:
      if (!provider_query.empty()) {
        std::size_t cut = provider_query.size() - 1;
        while (cut > 0 && !kelvo_base::is_char_boundary(provider_query, cut)) --cut;
        provider_query.erase(cut);
      }
      // Set even if the query was already empty, so Backspace in a list menu returns the highlight
      // to the first selectable row in that case too.
      edited = true;
      break;
    // Leaves the switch for the shared deletion check below, which Ctrl-D and Ctrl-R reach through
    // the break in the Char case.
    case Kind::Delete: break;
    case Kind::Char:
      if (is_ctrl('k')) {
        select_provider_menu_item_delta(-1);
        co_return true;
      }
      if (is_ctrl('j')) {
        select_provider_menu_item_delta(1);
        co_return true;
      }
      // Works only in the key prompt. In other menus Ctrl-O falls through to the modifier test
      // below and is swallowed without effect.
      if (api_key && is_ctrl('o')) {
        // Built outside the try so the error message in the handler can name the page that failed
        // to open.
        const std::string page(pickers::api_key_page(api_key_provider ? api_key_provider->id : std::string()));
        try {
          // An opener set on the session takes precedence. Without one, the launch needs the
          // current runtime's executor, and a missing runtime is thrown so that it ends in the
          // same handler as a failed launch.
          if (url_opener) {
            url_opener(page);
          } else {
            kelvo_base::Runtime* runtime = kelvo_base::Runtime::current();
            if (runtime == nullptr) throw kelvo_base::Error("no runtime");
            browser::open_url_detached(page, runtime->executor());
          }
          push_event("opened " + palette::display_text(api_key_provider ? api_key_provider->name : "provider") +
                     " API keys");
        } catch (const std::exception& error) {
          record_error("failed to open " + page + ": " + error.what());
        }
        co_return true;
      }
      // Keeps control and Alt combinations from being typed into the query. The shortcuts above
      // must be tested first, or they would end here as well.
      if (control || (key.modifiers & kelvo_term::kAlt) != 0) break;
      provider_popup_type(key.code.ch);
      co_return true;
    default: co_return true;
  }
  const bool deleting = key.code.kind == Kind::Delete || is_ctrl('d') || is_ctrl('r');
  if (deleting) {
    // Only a provider row in the provider list can be cleared. In other menus, or on another kind
    // of row, the key is consumed and nothing happens.
    if (provider_menu == ProviderMenu::Providers && provider_list_state.selected) {
      const auto rows = filtered_provider_menu_items();
      if (*provider_list_state.selected < rows.size()) {
        if (const auto* row = std::get_if<mi::Provider>(&rows[*provider_list_state.selected])) {
          auto clearing = clear_or_logout_provider(row->choice);
          co_await std::move(clearing);
        }
      }
    }
    co_return true;
  }
  if (edited) {
    // The key prompt has no rows, so editing its text has no highlight to repair.
    if (!api_key) {
      provider_list_state.select(std::nullopt);
      clamp_provider_menu_selection();
      preview_highlighted_theme();
    }
  }
  co_return true;
}

// Entry point for moves that may not come from a key press, so it checks for itself that the popup
// is open. The context window editor is a text field and has nothing to move through.
void Session::provider_popup_move(PanelMove direction) {
  if (!provider_menu_open || provider_menu == ProviderMenu::ContextWindow) return;
  if (direction == PanelMove::Up) select_provider_menu_item_delta(-1);
  if (direction == PanelMove::Down) select_provider_menu_item_delta(1);
}

// Carries out Enter for whichever menu is in front. The two text prompts are dealt with first
// because they submit what was typed, while the other menus act on the highlighted row.
kelvo_base::Task<void> Session::provider_popup_accept() {
  if (!provider_menu_open) co_return;
  if (provider_menu == ProviderMenu::ContextWindow) {
    auto saving = save_context_window_input();
    co_await std::move(saving);
    co_return;
  }
  if (provider_menu == ProviderMenu::ApiKey) {
    auto submitting = submit_provider_api_key();
    co_await std::move(submitting);
    co_return;
  }
  if (on_model_switch && provider_menu == ProviderMenu::Reasoning && provider_list_state.selected) {
    // The chosen effort applies now: a surface may show the switch meanwhile.
    const auto rows = filtered_provider_menu_items();
    // The callback must fire only for a real effort. Other rows in this menu, such as one that
    // leads back, would otherwise announce a switch that isn't taking place.
    if (*provider_list_state.selected < rows.size() &&
        std::holds_alternative<mi::Reasoning>(rows[*provider_list_state.selected])) {
      on_model_switch();
    }
  }
  auto selecting = select_current_provider_menu_item();
  co_await std::move(selecting);
}

void Session::provider_popup_close() {
  if (!provider_menu_open) return;
  if (provider_menu == ProviderMenu::ContextWindow) {
    open_settings_submenu();
    return;
  }
  // Tested before the usual way back, so with a sign-in under way Esc closes the popup at once
  // from any menu but the context window editor, even if a filter is typed.
  if (pending_sign_in) {
    // The flow goes on on the server; the popup need not wait for it.
    push_event("sign-in for " + pending_sign_in->display_name + " is still running on the server");
    provider_menu_open = false;
    return;
  }
  close_or_back_provider_popup();
}

void Session::provider_popup_type(char32_t character) {
  if (!provider_menu_open) return;
  if (provider_menu == ProviderMenu::ContextWindow) {
    kelvo_base::append_utf8(context_settings.input, character);
    // The old error referred to the text before this character, so it goes as soon as the input
    // changes.
    context_settings.error.reset();
    return;
  }
  kelvo_base::append_utf8(provider_query, character);
  // A filter typed into selects afresh among the rows it leaves.
  if (provider_menu != ProviderMenu::ApiKey) {
    // Clearing first matters: clamping alone would keep the old index, which may now point at an
    // unrelated row. After the reset it starts from the top of the filtered rows.
    provider_list_state.select(std::nullopt);
    clamp_provider_menu_selection();
    preview_highlighted_theme();
  }
}

// ---- drawing ---------------------------------------------------------------------

void TuiApp::render_provider_popup(kelvo_term::Buffer& buf, kelvo_term::Rect area) {
  const kelvo_term::Rect box = frame::centred_rect(area, kPopupWidth, kPopupHeight).intersection(buf.area());
  // Four is the smallest size that works: the border takes two cells each way, leaving one row for
  // the list and one for the input line. It also keeps the unsigned subtractions below from
  // wrapping.
  if (box.width < 4 || box.height < 4) return;
  // Resets the cells first, so text and styles of the view underneath don't show through where the
  // popup draws nothing.
  for (std::uint16_t y = box.y; y < box.bottom(); ++y) {
    for (std::uint16_t x = box.x; x < box.right(); ++x) buf.at(x, y).reset();
  }
  Style body = Style{}.with_fg(theme.text);
  // A theme may have no background colour. The body style then sets only the text colour.
  if (theme.background) body = body.with_bg(*theme.background);
  kelvo_term::Block block;
  block.borders(kelvo_term::borders::kAll)
      .border_type(kelvo_term::BorderType::Rounded)
      .border_style(Style{}.with_fg(theme.dialog))
      .style(body)
      .title(Line(Span(provider_popup_title(), Style{}.with_fg(theme.accent).add(Modifier::Bold))));
  const kelvo_term::Rect inner{static_cast<std::uint16_t>(box.x + 1), static_cast<std::uint16_t>(box.y + 1),
                               static_cast<std::uint16_t>(box.width - 2), static_cast<std::uint16_t>(box.height - 2)};
  block.render(box, buf);
  const kelvo_term::Rect list_area{inner.x, inner.y, inner.width, static_cast<std::uint16_t>(inner.height - 1)};
  const kelvo_term::Rect line_area{inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), inner.width, 1};
  if (provider_menu == ProviderMenu::ContextWindow) {
    render_context_window_editor(buf, inner);
    return;
  }
  if (provider_menu == ProviderMenu::ApiKey) {
    std::vector<kelvo_term::Text> rows;
    for (Line& line : pickers::provider_api_key_items(api_key_provider, provider_query, theme)) {
      // Runs the text through display_safe before it becomes a row, as is done for the list rows
      // and the search line further down.
      for (Span& span : line.spans) span.content = frame::display_safe(span.content);
      rows.emplace_back(std::move(line));
    }
    kelvo_term::List list(std::move(rows));
    list.style(body);
    // An empty state, so the help rows have no highlight and the stored list state isn't touched.
    kelvo_term::ListState none;
    list.render(list_area, buf, none);
    kelvo_term::detail::draw_line(pickers::provider_api_key_input_line(provider_query, theme), line_area,
                                  kelvo_term::Alignment::Left, buf);
    return;
  }
  // Drawn from the same filtered list that the key handling indexes, so the highlighted row is the
  // one Enter acts on.
  const auto items = filtered_provider_menu_items();
  std::vector<kelvo_term::Text> rows;
  rows.reserve(items.size());
  const Style muted = Style{}.with_fg(theme.muted);
  const Style text = Style{}.with_fg(theme.text);
  const Style subtle = Style{}.with_fg(theme.subtle);
  const std::string open_thread = thread_id;
  for (const auto& item : items) {
    // A tick marks the row that is on, current or signed in, and a bullet marks the others. Both
    // strings end in a space and are two columns wide, so the labels line up.
    const auto check = [](bool on) { return std::string(on ? "\u2713 " : "\u2022 "); };
    std::string marker = "\u203a ";
    Style marker_style = muted;
    Style text_style = text;
    // Chooses the marker and colours by row type at compile time. A type not named in the chain
    // keeps the defaults set above: the angle marker, muted, with plain text.
    std::visit(
        [&](const auto& row) {
          using R = std::decay_t<decltype(row)>;
          if constexpr (std::is_same_v<R, mi::Heading>) {
            marker = "  ";
            text_style = Style{}.with_fg(theme.accent).add(Modifier::Bold);
          } else if constexpr (std::is_same_v<R, mi::PlanMode> || std::is_same_v<R, mi::DynamicContext> ||
                               std::is_same_v<R, mi::FoldMessages>) {
            marker = check(row.on);
          } else if constexpr (std::is_same_v<R, mi::DefaultMode>) {
            marker = check(row.mode == policy_mode);
          } else if constexpr (std::is_same_v<R, mi::Spinner>) {
            marker = check(row.style == working_spinner_from_config(spinner_name));
          } else if constexpr (std::is_same_v<R, mi::WebSearchMode>) {
            // A mode is ticked only if no external provider is set, since an external provider
            // takes the place of the built-in modes. Without loaded settings nothing is ticked.
            const bool current = settings && settings->web_search.mode == row.mode &&
                                 !settings->web_search.external_provider;
            marker = check(current);
          } else if constexpr (std::is_same_v<R, mi::WebSearchProvider>) {
            marker = check(row.status.active);
          } else if constexpr (std::is_same_v<R, mi::ShellChoice>) {
            marker = check(row.shell == shell);
          } else if constexpr (std::is_same_v<R, mi::Provider>) {
            marker = check(row.choice.authenticated);
            // A provider that needs credentials and has none is drawn subtle, marker and text
            // alike, but stays in the list so it can be chosen and set up.
            if (row.choice.auth_type != pickers::ProviderAuthType::None && !row.choice.authenticated) {
              marker_style = text_style = subtle;
            }
          } else if constexpr (std::is_same_v<R, mi::Model>) {
            // The angle marker shows that the model offers reasoning efforts to choose from, and
            // the bullet that it has none.
            marker = row.option.reasoning_efforts.empty() ? "\u2022 " : "\u203a ";
            if (row.option.auth_type != pickers::ProviderAuthType::None && !row.option.authenticated) {
              marker_style = text_style = subtle;
            }
          } else if constexpr (std::is_same_v<R, mi::Thread>) {
            marker = check(row.thread && row.thread->id == open_thread);
          } else if constexpr (std::is_same_v<R, mi::ThemeChoice>) {
            marker = check(active_theme_id && *active_theme_id == row.theme_id);
          } else if constexpr (std::is_same_v<R, mi::Back>) {
            marker = "\u2039 ";
          } else if constexpr (std::is_same_v<R, mi::Backend> || std::is_same_v<R, mi::Roadmaps> ||
                               std::is_same_v<R, mi::SearchIndex> || std::is_same_v<R, mi::Runner> ||
                               std::is_same_v<R, mi::MarketplaceInfo> ||
                               std::is_same_v<R, mi::InstallMarketplace> || std::is_same_v<R, mi::VoiceModelChoice>) {
            marker = "\u2022 ";
          }
        },
        item);
    // Row texts come from the server and from files: no control may reach
    // the terminal.
    rows.emplace_back(Line(std::vector<Span>{
        Span(marker, marker_style),
        Span(frame::display_safe(pickers::provider_menu_item_render_label(item)), text_style)}));
  }
  kelvo_term::List list(std::move(rows));
  list.style(body)
      .highlight_style(Style{}.with_fg(theme.selection_fg).with_bg(theme.selection_bg))
      .highlight_symbol("\u203a ");
  // Takes the stored state, whose selected index refers to the filtered rows just built.
  list.render(list_area, buf, provider_list_state);
  Line search = pickers::provider_search_line(provider_query, theme);
  for (Span& span : search.spans) span.content = frame::display_safe(span.content);
  kelvo_term::detail::draw_line(search, line_area, kelvo_term::Alignment::Left, buf);
}

}  // namespace kelvo_tui::app
