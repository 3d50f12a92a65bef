// The server settings the palette and the provider popup change: command
// shell, hosted and external web search, instant regex search. Each setter
// sends one request and takes the value the server answered.
#include "kelvo_protocol/settings.hpp"
#include "kelvo_tui/app/palette/sources.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_api::inference_request::HostedWebSearchMode;

// The answer's record under `key`; throws kelvo_base::Error like decode_response.
template <typename T>
T result_part(kelvo_protocol::JsonRpcResponse response, std::string_view key) {
  // `part` points into `result`, so this local has to outlive the decoding below.
  kelvo_base::Json result = take_result(std::move(response));
  const kelvo_base::Json* part = result.find(key);
  if (part == nullptr) throw kelvo_base::Error("missing " + std::string(key));
  try {
    return kelvo_base::from_json<T>(*part);
  } catch (const kelvo_base::JsonError& error) {
    // Rethrown as the type the missing key uses, so a caller sees one kind of error whether the
    // record is absent or has the wrong shape.
    throw kelvo_base::Error(error.what());
  }
}

// The wording equals that of pickers::web_search_mode_label, so the notice and the popup row name
// a mode alike; change both together.
std::string_view mode_label(HostedWebSearchMode mode) {
  switch (mode) {
    case HostedWebSearchMode::Disabled: return "Disabled";
    case HostedWebSearchMode::Cached: return "Cached hosted";
    case HostedWebSearchMode::Live: return "Live hosted";
  }
  // Reached only by a value outside the three enumerators.
  return "Disabled";
}

}  // namespace

// Creates the settings record when none has been loaded yet, its other parts then holding their
// defaults. The shell and search index setters differ: they update the record only when it already
// exists.
void Session::apply_web_search_settings(kelvo_protocol::WebSearchSettings web_search) {
  if (!settings) settings.emplace();
  settings->web_search = std::move(web_search);
}

// The name is taken by value because the coroutine can suspend at the request, and its frame must
// own what it uses. Nothing in the session's shell state changes before the answer has been
// decoded, so a failed request leaves the old shell, options and settings in place and only
// records the error and closes the menu.
kelvo_base::Task<void> Session::set_command_shell(std::string shell_name) {
  kelvo_protocol::SettingsSetShellParams params{std::move(shell_name)};
  kelvo_protocol::ShellSettings answer;
  try {
    auto sending = client->send_request(make_request("settings/set_shell", kelvo_base::to_json(params)));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    answer = result_part<kelvo_protocol::ShellSettings>(std::move(response), "shell");
  } catch (const std::exception& error) {
    record_error(std::string("failed to set shell command shell: ") + error.what());
    provider_menu_open = false;
    co_return;
  }
  // Taken from the answer, not from the requested name, so the session and the notice show what
  // the server settled on.
  shell = answer.shell;
  shell_options = answer.options;
  // `shell` and `shell_options` are set even without a loaded settings record; the record's copy
  // is kept equal to them when there is one.
  if (settings) settings->shell = answer;
  const std::string shown = palette::display_text(shell);
  timeline.push_system("shell command shell set to " + shown + ".");
  push_event("shell command shell selected: " + shown);
  provider_menu_open = false;
}

kelvo_base::Task<void> Session::set_web_search_mode(HostedWebSearchMode mode) {
  // The second field names an external provider; nullopt sends the mode alone.
  kelvo_protocol::SettingsSetWebSearchParams params{mode, std::nullopt};
  kelvo_protocol::WebSearchSettings answer;
  try {
    auto sending = client->send_request(make_request("settings/set_web_search", kelvo_base::to_json(params)));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    answer = result_part<kelvo_protocol::WebSearchSettings>(std::move(response), "web_search");
  } catch (const std::exception& error) {
    record_error(std::string("failed to set web search provider: ") + error.what());
    provider_menu_open = false;
    co_return;
  }
  // The label must be read before the next line moves `answer` away.
  const std::string label(mode_label(answer.mode));
  apply_web_search_settings(std::move(answer));
  timeline.push_system("web search provider set to " + label + ".");
  push_event("web search provider selected: " + label);
  provider_menu_open = false;
}

kelvo_base::Task<void> Session::set_web_search_external_provider(std::string provider) {
  // The request carries a mode along with the provider, so the current one is sent back to keep
  // it. Without loaded settings the mode sent is Cached.
  const HostedWebSearchMode current = settings ? settings->web_search.mode : HostedWebSearchMode::Cached;
  // `provider` is copied, not moved, because the notice after the answer still needs it.
  kelvo_protocol::SettingsSetWebSearchParams params{current, provider};
  kelvo_protocol::WebSearchSettings answer;
  try {
    auto sending = client->send_request(make_request("settings/set_web_search", kelvo_base::to_json(params)));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    answer = result_part<kelvo_protocol::WebSearchSettings>(std::move(response), "web_search");
  } catch (const std::exception& error) {
    record_error(std::string("failed to set web search provider: ") + error.what());
    provider_menu_open = false;
    co_return;
  }
  apply_web_search_settings(std::move(answer));
  const std::string shown = palette::display_text(provider);
  timeline.push_system("web search provider set to " + shown + " (external). Restart Kelvo to apply.");
  push_event("web search provider selected: " + shown + " (external)");
  provider_menu_open = false;
}

// Unlike the other setters, this one leaves provider_menu_open alone on success as well as on
// failure, so the toggle does not close the popup.
kelvo_base::Task<void> Session::set_search_index_enabled(bool enabled) {
  kelvo_protocol::SettingsSetSearchIndexParams params{enabled};
  kelvo_protocol::SearchIndexSettings answer;
  try {
    auto sending = client->send_request(make_request("settings/set_search_index", kelvo_base::to_json(params)));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    answer = result_part<kelvo_protocol::SearchIndexSettings>(std::move(response), "search_index");
  } catch (const std::exception& error) {
    // The popup stays where it was: the row still shows the old value.
    record_error(std::string("failed to set instant regex search: ") + error.what());
    co_return;
  }
  // The answer decides the state and the word announced: if the server replies false to a request
  // for true, the notice says "disabled".
  instant_regex_search = answer.enabled;
  if (settings) settings->search_index = answer;
  const std::string_view word = instant_regex_search ? "enabled" : "disabled";
  timeline.push_system("instant regex search " + std::string(word) + ".");
  push_event("instant regex search: " + std::string(word));
}

}  // namespace kelvo_tui::app
