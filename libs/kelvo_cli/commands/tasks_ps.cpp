// `kelvo tasks` and `kelvo ps`: background tasks and registered processes,
// printed as tab-separated lines for scripts.
#include <chrono>

#include "kelvo_api/processes.hpp"
#include "kelvo_api/tasks.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_cli/commands/task_state.hpp"
#include "kelvo_cli/help.hpp"

namespace kelvo::commands {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_api::tasks::TaskHandle;

// Both commands are coroutines that take an action from the first word, send requests to the
// server by method name through the client, and write the decoded replies to io.out. The params
// helpers build the request bodies, and the line, header and row helpers turn decoded handles into
// text. Bad usage leaves as an exception, not as printed text. run_tasks_cli obtains its client
// before it looks at the action, while run_ps_cli first turns away options it does not know.
const std::string_view kTasksUsage = "usage: kelvo tasks <submit EXECUTOR JSON|list|show ID|cancel ID>";

namespace {

// Ends with its own newline, unlike process_cli_row, so a list is built by plain concatenation.
std::string task_line(const TaskHandle& task) {
  return task.task_id + "\t" + task.executor_id + "\t" + std::string(task_state_display(task.state)) + "\t" +
         task.spec.kind + "\n";
}
std::string task_header(const TaskHandle& task) {
  return task.task_id + "\t" + task.executor_id + "\t" + std::string(task_state_display(task.state)) + "\n";
}
// Joins the chunks in reply order with nothing between them, so the line breaks are those the
// chunks carry themselves.
std::string task_logs(const Json& result) {
  std::string out;
  for (const Json& entry : array_field(result, "logs")) out += text_field(entry, "chunk");
  return out;
}

// thread_id, turn_id and workspace are sent with a default Json value, so a task submitted from
// here names no thread, turn or workspace.
Json submit_params(const std::string& executor, Json input) {
  return Json{{"executor_id", executor}, {"input", std::move(input)}, {"thread_id", Json()}, {"turn_id", Json()},
              {"workspace", Json()}};
}
// The task methods use snake_case keys such as task_id, while the process helpers below use
// camelCase such as processId; keep each spelling with its method.
Json task_id_params(const std::string& id) { return Json{{"task_id", id}}; }
Json cancel_params(const std::string& id) { return Json{{"task_id", id}, {"reason", "cli cancel"}}; }
Json list_params(bool all) { return Json{{"includeCompleted", all}}; }
// outputBytes is fixed at 4096 here; no word on the command line changes it.
Json get_params(const std::string& id) { return Json{{"processId", id}, {"outputBytes", std::uint64_t{4096}}}; }
Json stop_params(const std::string& id) { return Json{{"processId", id}, {"reason", "cli ps stop"}}; }
Json stop_all_params() { return Json{{"reason", "cli ps stop-all"}}; }

std::string_view origin_display(kelvo_api::processes::ProcessOrigin origin) {
  using O = kelvo_api::processes::ProcessOrigin;
  switch (origin) {
    case O::CommandExec:
      return "CommandExec";
    case O::BackgroundTask:
      return "BackgroundTask";
    case O::ShellTool:
      return "ShellTool";
    case O::RemoteRunner:
      break;
  }
  return "RemoteRunner";
}

// The words are picked by position, so their order must follow the alternatives of ProcessState:
// index 3 gives "exited". A new alternative needs a word at the same place in the array.
std::string_view process_state_word(const kelvo_api::processes::ProcessState& state) {
  constexpr std::string_view kWords[] = {"starting", "running", "stopping", "exited", "failed", "stopped"};
  return kWords[state.index()];
}

// A process without a task prints "-", which keeps the later columns in place. No newline is
// added, so callers append one.
std::string process_cli_row(const kelvo_api::processes::ProcessDescriptor& process) {
  return process.process_id + "\t" + std::string(process_state_word(process.state)) + "\t" +
         std::string(origin_display(process.origin)) + "\t" + process.task_id.value_or("-") + "\t" +
         one_line(process.command_summary);
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them; words must outlive
// every co_await, because the action and id pointers are still used after suspension.
kelvo_base::Task<void> run_tasks_cli(Command command, Words words) {
  std::shared_ptr<kelvo_app_client::AppClient> client = co_await command.client();
  const std::string* action = word(words, 0);
  auto& out = command.io.out;
  if (action != nullptr && *action == "submit") {
    const std::string* executor = word(words, 1);
    if (executor == nullptr) throw Error("kelvo tasks submit requires an executor id");
    // Without a third word the executor receives an empty object. The JSON has to arrive as one
    // word, since nothing after index 2 is read.
    Json input = Json::object();
    if (const std::string* text = word(words, 2)) {
      try {
        input = kelvo_base::parse_json(*text);
      } catch (const kelvo_base::JsonError& error) {
        // Rethrown as Error with the parser's message, so bad JSON is reported like the other
        // argument failures, before anything is submitted.
        throw Error(error.what());
      }
    }
    Json submitted = co_await call(*client, "tasks/submit", submit_params(*executor, std::move(input)));
    TaskHandle task = decode<TaskHandle>(field(submitted, "task"));
    // Written before the polling starts, so the task id is on screen while the task runs and can
    // be given to show or cancel.
    out(task_line(task));
    // Polled until final: the server offers no wait of its own here, and an
    // interrupt is the way out of a task that never ends.
    Json current = co_await call(*client, "tasks/get", task_id_params(task.task_id));
    // The first reply is tested before any sleep, so a task that is already final is printed at
    // once. The final state is only printed: whichever one ends the loop, the command returns
    // normally.
    while (!kelvo_api::tasks::is_final(decode<TaskHandle>(field(current, "task")).state)) {
      // The pause bounds the load on the server: a task that runs for one second is asked about
      // roughly 40 times at most.
      co_await kelvo_base::sleep(std::chrono::milliseconds(25));
      current = co_await call(*client, "tasks/get", task_id_params(task.task_id));
    }
    out(task_logs(current));
    // The leading newline sets the closing header apart from logs that may not end in a line
    // break.
    out("\n" + task_header(decode<TaskHandle>(field(current, "task"))));
    co_return;
  }
  if (action != nullptr && *action == "list") {
    Json listed = co_await call(*client, "tasks/list", kelvo_base::Json::object());
    std::string text;
    for (const Json& task : array_field(listed, "tasks")) text += task_line(decode<TaskHandle>(task));
    out(text);
    co_return;
  }
  if (action != nullptr && *action == "show") {
    const std::string* id = word(words, 1);
    if (id == nullptr) throw Error("kelvo tasks show requires a task id");
    Json got = co_await call(*client, "tasks/get", task_id_params(*id));
    TaskHandle task = decode<TaskHandle>(field(got, "task"));
    out(task_header(task) + task_logs(got));
    co_return;
  }
  if (action != nullptr && *action == "cancel") {
    const std::string* id = word(words, 1);
    if (id == nullptr) throw Error("kelvo tasks cancel requires a task id");
    Json cancelled = co_await call(*client, "tasks/cancel", cancel_params(*id));
    // A reply of false is printed as the answer and does not raise an error.
    out("cancelled: " + bool_text(bool_field(cancelled, "cancelled")) + "\n");
    co_return;
  }
  // Reached with no action or an unknown one.
  throw Error(std::string(kTasksUsage));
}

// A first word that matches no action is taken as a process id, so `kelvo ps list` asks for a
// process called "list".
kelvo_base::Task<void> run_ps_cli(Command command, Words words) {
  const std::string* action = word(words, 0);
  // An option ps does not know is no process id: refused before anything is built.
  if (action != nullptr && action->starts_with("-") && *action != "--all") {
    throw help::UsageError("ps", "kelvo ps: unknown option " + kelvo_base::debug_quote(*action));
  }
  std::shared_ptr<kelvo_app_client::AppClient> client = co_await command.client();
  auto& out = command.io.out;
  if (action == nullptr || *action == "--all" || *action == "all") {
    // Inside this branch a non-null action can only be "--all" or "all", so a bare `kelvo ps` asks
    // for the list without completed processes.
    Json listed = co_await call(*client, "processes/list", list_params(action != nullptr));
    std::string text;
    for (const Json& process : array_field(listed, "processes")) {
      text += process_cli_row(decode<kelvo_api::processes::ProcessDescriptor>(process)) + "\n";
    }
    out(text);
    co_return;
  }
  if (*action == "stop-all") {
    if (!has_word(words, "--confirm")) throw Error("usage: kelvo ps stop-all --confirm");
    Json stopped = co_await call(*client, "processes/stopAll", stop_all_params());
    std::size_t count = 0;
    // Counts the results that report stopped, not all results: three results with one false print
    // "stopped: 2".
    for (const Json& result : array_field(stopped, "results")) count += bool_field(result, "stopped") ? 1 : 0;
    out("stopped: " + std::to_string(count) + "\n");
    co_return;
  }
  if (*action == "stop") {
    const std::string* id = word(words, 1);
    if (id == nullptr) throw Error("usage: kelvo ps stop PROCESS_ID");
    Json stopped = co_await call(*client, "processes/stop", stop_params(*id));
    const Json& result = field(stopped, "result");
    out(text_field(result, "processId") + "\tstopped: " + bool_text(bool_field(result, "stopped")) + "\n");
    co_return;
  }
  std::string id;
  // Remembered because the two forms differ when the process is absent: show ends with no output,
  // while a bare word raises a usage error.
  const bool shown = *action == "show";
  if (shown) {
    if (word(words, 1) == nullptr) throw Error("usage: kelvo ps show PROCESS_ID");
    id = words[1];
  } else {
    id = *action;  // any other word is a process id
  }
  Json got = co_await call(*client, "processes/get", get_params(id));
  const Json* process = opt_value(got, "process");
  if (process == nullptr) {
    // A bare word that names no process is most often a mistyped action.
    if (!shown) throw help::UsageError("ps", "kelvo ps: no process or action " + kelvo_base::debug_quote(id));
    co_return;
  }
  std::string text = process_cli_row(decode<kelvo_api::processes::ProcessDescriptor>(*process)) + "\n";
  for (const Json& chunk : array_field(got, "output")) text += text_field(chunk, "chunk");
  out(text);
}

}  // namespace kelvo::commands
