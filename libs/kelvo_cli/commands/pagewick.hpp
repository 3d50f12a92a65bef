// `kelvo pagewick` and its argument readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvo_cli/commands/common.hpp"

namespace kelvo::pagewick {

// The refusal of a missing or unknown action.
extern const std::string_view kPagewickUsage;

struct SetupOptions {
  std::optional<std::string> browser;
  std::optional<std::string> python;
  bool dry_run = false;
  bool browser_word = false;  // a plain word named the browser
};

// "--browser B", "--python P", "--dry-run" and at most one plain browser
// word ("--" makes every later word one). Throws "--x requires a value",
// "kelvo pagewick setup accepts at most one browser" and "unknown kelvo
// pagewick setup option -x".
SetupOptions parse_setup_options(const commands::Words& words);

struct TaskOptions {
  std::string task;  // the task words joined by single blanks
  std::optional<std::string> start_url;
  std::optional<std::string> browser;
  std::optional<bool> headless;
};

// The words after a task action ("run", "craft", "prepare"): "--browser B"
// and "--start-url U" (the last wins; a blank value is refused),
// "--headed"/"--headless", "--" before task words that begin with "-".
// Throws "--x requires a value" and "unknown kelvo pagewick <action> option -x".
TaskOptions parse_task_options(const commands::Words& words, std::string_view action);

// Reads the task every 25 ms until it has ended, then prints its logs, a
// line feed and "<task id>\t<executor id>\t<state>".
kelvo_base::Task<void> wait_for_task(commands::Command& command, kelvo_app_client::AppClient& client,
                                     std::string task_id);

kelvo_base::Task<void> run_pagewick_cli(commands::Command command, commands::Words words);

}  // namespace kelvo::pagewick
