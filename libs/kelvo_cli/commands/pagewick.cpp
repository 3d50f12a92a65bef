// `kelvo pagewick`: the command-line front of the pagewick browser-task
// runner. Each action sends one "pagewick/" request to the in-process server
// and prints its answer; the task-starting ones then follow the background
// task until it ends and print its logs.
#include "kelvo_cli/commands/pagewick.hpp"

#include <chrono>
#include <cstdio>

#include "kelvo_api/tasks.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/commands/task_state.hpp"

namespace kelvo::pagewick {

using commands::Command;
using commands::Words;
using commands::task_state_display;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_api::tasks::TaskHandle;

const std::string_view kPagewickUsage =
    "usage: kelvo pagewick <setup [--browser firefox|chromium|webkit] [--python PYTHON] [--dry-run]|run [--browser "
    "BROWSER] TASK|craft [--browser BROWSER] TASK|prepare [--browser BROWSER] TASK|inspect WORKSPACE|verify "
    "WORKSPACE|visual-judge WORKSPACE|rerun WORKSPACE|export WORKSPACE OUTPUT_DIR>";

namespace {

std::string value_after(const Words& words, std::size_t& i) {
  const std::string& option = words[i];
  if (i + 1 >= words.size() || kelvo_base::trim(words[i + 1]).empty()) throw Error(option + " requires a value");
  return words[++i];
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }
Json optional_bool(const std::optional<bool>& value) { return value ? Json(*value) : Json(); }

kelvo_base::Task<Json> pagewick_call(kelvo_app_client::AppClient& client, std::string method, Json params) {
  auto sending = commands::call(client, std::move(method), std::move(params));
  co_return co_await std::move(sending);
}

std::string pretty(const Json& value) { return kelvo_base::to_json_pretty(value) + "\n"; }

// The workspace word of an action that needs one.
const std::string& workspace_arg(const Words& words, std::string_view action) {
  const std::string* workspace = commands::word(words, 1);
  if (workspace == nullptr) throw Error("kelvo pagewick " + std::string(action) + " requires a workspace path");
  return *workspace;
}

Json workspace_params(const std::string& workspace) {
  Json params = Json::object();
  params["workspace"] = workspace;
  params["workspaceRoot"] = Json();
  return params;
}

// "run_" and the run id with at least three digits.
std::string run_label(std::uint64_t id) {
  std::string digits = std::to_string(id);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "run_" + digits;
}

}  // namespace

SetupOptions parse_setup_options(const Words& words) {
  SetupOptions options;
  bool positional_only = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!positional_only && w == "--") {
      positional_only = true;
    } else if (!positional_only && w == "--browser") {
      options.browser = value_after(words, i);
    } else if (!positional_only && w == "--python") {
      options.python = value_after(words, i);
    } else if (!positional_only && w == "--dry-run") {
      options.dry_run = true;
    } else if (!positional_only && w.starts_with("-")) {
      throw Error("unknown kelvo pagewick setup option " + w);
    } else {
      if (options.browser_word) throw Error("kelvo pagewick setup accepts at most one browser");
      options.browser_word = true;
      options.browser = w;
    }
  }
  return options;
}

TaskOptions parse_task_options(const Words& words, std::string_view action) {
  TaskOptions options;
  Words task;
  bool positional_only = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (positional_only) {
      task.push_back(w);
    } else if (w == "--") {
      positional_only = true;
    } else if (w == "--browser") {
      options.browser = value_after(words, i);
    } else if (w == "--start-url") {
      options.start_url = value_after(words, i);
    } else if (w == "--headed") {
      options.headless = false;
    } else if (w == "--headless") {
      options.headless = true;
    } else if (w.starts_with("-")) {
      throw Error("unknown kelvo pagewick " + std::string(action) + " option " + w);
    } else {
      task.push_back(w);
    }
  }
  for (const std::string& w : task) {
    if (!options.task.empty()) options.task += ' ';
    options.task += w;
  }
  return options;
}

kelvo_base::Task<void> wait_for_task(Command& command, kelvo_app_client::AppClient& client, std::string task_id) {
  Json params{{"task_id", task_id}};
  Json current = co_await pagewick_call(client, "tasks/get", params);
  // Polled without a limit: the task ends, fails or is cancelled.
  while (!kelvo_api::tasks::is_final(commands::decode<TaskHandle>(commands::field(current, "task")).state)) {
    co_await kelvo_base::sleep(std::chrono::milliseconds(25));
    current = co_await pagewick_call(client, "tasks/get", params);
  }
  std::string out;
  for (const Json& entry : commands::array_field(current, "logs")) out += commands::text_field(entry, "chunk");
  const TaskHandle task = commands::decode<TaskHandle>(commands::field(current, "task"));
  out += "\n" + task.task_id + "\t" + task.executor_id + "\t" + std::string(task_state_display(task.state)) + "\n";
  command.io.out(out);
}

kelvo_base::Task<void> run_pagewick_cli(Command command, Words words) {
  // The server comes first, so even a usage error has built the runtime.
  auto client = co_await command.client();
  const std::string action = words.empty() ? std::string() : words[0];
  const Words rest = commands::tail(words);
  if (action == "run" || action == "craft" || action == "prepare") {
    TaskOptions options = parse_task_options(rest, action);
    if (kelvo_base::trim(options.task).empty()) throw Error("kelvo pagewick " + action + " requires a task");
    const bool prepare = action == "prepare";
    Json params = Json::object();
    params["task"] = options.task;
    params["mode"] = prepare ? std::string("run") : action;
    params["startUrl"] = optional_text(options.start_url);
    params["taskId"] = Json();
    params["browser"] = optional_text(options.browser);
    params["headless"] = optional_bool(options.headless);
    params["outputDir"] = Json();
    if (prepare) {
      params["workspace"] = Json();
      Json result = co_await pagewick_call(*client, "pagewick/prepare", std::move(params));
      command.io.out(pretty(commands::field(result, "workspace")));
      co_return;
    }
    params["timeoutSeconds"] = Json();
    params["threadId"] = Json();
    params["turnId"] = Json();
    params["workspace"] = Json();
    Json result = co_await pagewick_call(*client, "pagewick/submit", std::move(params));
    const TaskHandle task = commands::decode<TaskHandle>(commands::field(result, "task"));
    command.io.out(task.task_id + "\t" + task.executor_id + "\t" + std::string(task_state_display(task.state)) + "\t" +
                   task.spec.kind + "\n");
    co_await wait_for_task(command, *client, task.task_id);
  } else if (action == "setup") {
    SetupOptions options = parse_setup_options(rest);
    Json params = Json::object();
    params["python"] = optional_text(options.python);
    params["browser"] = optional_text(options.browser);
    params["dryRun"] = options.dry_run;
    Json result = co_await pagewick_call(*client, "pagewick/setup", std::move(params));
    command.io.out(pretty(result));
  } else if (action == "inspect") {
    Json result = co_await pagewick_call(*client, "pagewick/artifacts", workspace_params(workspace_arg(words, action)));
    command.io.out(pretty(commands::field(result, "workspace")));
  } else if (action == "verify") {
    Json result = co_await pagewick_call(*client, "pagewick/verify", workspace_params(workspace_arg(words, action)));
    command.io.out(pretty(commands::field(result, "verification")));
  } else if (action == "visual-judge") {
    Json params = workspace_params(workspace_arg(words, action));
    params["runId"] = Json();
    params["enabled"] = true;
    Json result = co_await pagewick_call(*client, "pagewick/visualJudge", std::move(params));
    command.io.out(pretty(commands::field(result, "visualJudge")));
  } else if (action == "rerun") {
    Json params = workspace_params(workspace_arg(words, action));
    params["python"] = Json();
    params["threadId"] = Json();
    params["turnId"] = Json();
    Json result = co_await pagewick_call(*client, "pagewick/rerun", std::move(params));
    const TaskHandle task = commands::decode<TaskHandle>(commands::field(result, "task"));
    command.io.out(task.task_id + "\t" + task.executor_id + "\t" + std::string(task_state_display(task.state)) + "\t" +
                   run_label(commands::u64_field(result, "runId")) + "\t" + commands::text_field(result, "runDir") +
                   "\n");
    co_await wait_for_task(command, *client, task.task_id);
  } else if (action == "export") {
    const std::string& workspace = workspace_arg(words, action);
    const std::string* output = commands::word(words, 2);
    if (output == nullptr) throw Error("kelvo pagewick export requires an output directory");
    Json params = workspace_params(workspace);
    params["outputDir"] = *output;
    Json result = co_await pagewick_call(*client, "pagewick/export", std::move(params));
    command.io.out(pretty(result));
  } else {
    throw Error(std::string(kPagewickUsage));
  }
}

}  // namespace kelvo::pagewick
