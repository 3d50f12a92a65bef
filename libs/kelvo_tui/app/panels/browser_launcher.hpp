// Opening a URL in the user's browser through the system's opener program
// (xdg-open; under WSL wslview, then explorer.exe, then xdg-open; open on
// macOS). Only http, https and mailto links are ever handed over, so a link
// from a model or a tool cannot start a program or pass an option.
//
//   co_await open_url("https://example.com/keys");   // throws kelvo_base::Error
//   open_url_detached(url, executor);                // returns once one opener started
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_tui::app::browser {

struct BrowserProgram {
  std::string label;              // the program, as messages name it
  std::vector<std::string> args;  // before the URL
  friend bool operator==(const BrowserProgram&, const BrowserProgram&) = default;
};

std::vector<BrowserProgram> browser_programs(const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// Throws kelvo_base::Error "refusing to open <scheme> link" unless `url`
// parses as an http, https or mailto URL that does not start with "-".
void check_openable(std::string_view url);

// Tries each opener until one exits with status 0. Throws kelvo_base::Error
// "failed to open browser: <label> failed: ...; <label> exited with ...".
kelvo_base::Task<void> open_url(std::string url, kelvo_config::EnvLookup env = kelvo_config::process_env());
// Starts the first opener that can be started and lets it run; it is reaped
// in the background. Throws kelvo_base::Error as open_url does.
void open_url_detached(std::string_view url, const kelvo_base::Executor& executor,
                       const kelvo_config::EnvLookup& env = kelvo_config::process_env());
// open_url_detached with every failure ignored.
void open_url_in_browser(std::string_view url, const kelvo_base::Executor& executor);

}  // namespace kelvo_tui::app::browser
