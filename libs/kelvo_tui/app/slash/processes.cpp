// /ps: list, show, stop one or stop every Kelvo-owned process.
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/processes.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::slash {

namespace {

namespace processes = kelvo_api::processes;

// Answers /ps: run_ps splits the arguments into words and picks the listing, one process's detail,
// a stop or a stop of all. Each of these awaits its server call inside its own try block and turns
// a failure into a recorded error, so run_ps returns Done even then, and Usage is left for
// arguments it cannot place. The table below is indexed by the state's index(), so it must keep
// the order and number of ProcessState's alternatives; a new state without a name here would read
// past its end.
std::string_view state_name(const processes::ProcessState& state) {
  static constexpr std::string_view kNames[] = {"starting", "running", "stopping", "exited", "failed", "stopped"};
  return kNames[state.index()];
}

std::string_view origin_name(processes::ProcessOrigin origin) {
  switch (origin) {
    case processes::ProcessOrigin::CommandExec: return "CommandExec";
    case processes::ProcessOrigin::BackgroundTask: return "BackgroundTask";
    case processes::ProcessOrigin::ShellTool: return "ShellTool";
    case processes::ProcessOrigin::RemoteRunner: return "RemoteRunner";
  }
  // Reached when the value matches none of the enumerators above. The switch has no default label,
  // which lets a compiler warn when a new origin is not handled.
  return "CommandExec";
}

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  return frame::pad_cells(std::move(out), width);
}

// For the list rows, where ids are shortened to save width; process_detail uses whole_or_dash to
// show them in full.
std::string short_or_dash(const std::optional<std::string>& id) {
  return id ? plain_text(short_id(*id), false) : std::string("-");
}

std::string whole_or_dash(const std::optional<std::string>& value) {
  return value ? plain_text(*value, false) : std::string("-");
}

}  // namespace

// Builds one line of the listing. The state column is 8 wide, which fits the longest names,
// "starting" and "stopping". Working directory and command are cleaned before they are cut to 28
// and 72, so the limits apply to the text that is shown.
std::string process_row(const processes::ProcessDescriptor& process) {
  return plain_text(short_id(process.process_id), false) + " " + padded(state_name(process.state), 8) + " " +
         padded(origin_name(process.origin), 13) + " task:" + short_or_dash(process.task_id) +
         " thread:" + short_or_dash(process.thread_id) +
         " cwd:" + (process.cwd ? frame::truncate(plain_text(*process.cwd, false), 28) : std::string("-")) + " " +
         frame::truncate(plain_text(process.command_summary, false), 72);
}

// Shows ids uncut, so the full process id can be copied into "/ps stop". Missing values read "-",
// and a process with neither runner id ends in "runner: -/-".
std::string process_detail(const processes::ProcessDescriptor& process) {
  return "Process " + plain_text(process.process_id, false) + "\nstate: " + std::string(state_name(process.state)) +
         "\norigin: " + std::string(origin_name(process.origin)) +
         "\ncommand: " + plain_text(process.command_summary, false) + "\ncwd: " + whole_or_dash(process.cwd) +
         "\ntask: " + whole_or_dash(process.task_id) + "\nthread: " + whole_or_dash(process.thread_id) +
         "\nturn: " + whole_or_dash(process.turn_id) + "\nrunner: " + whole_or_dash(process.runner_destination_id) +
         "/" + whole_or_dash(process.runner_session_id);
}

namespace {

// An empty list gets its own message, so the heading does not appear without rows. The event is
// pushed after the answer has come, which means a failed call leaves an error and no event.
kelvo_base::Task<void> show_processes(Session& app, bool include_completed) {
  try {
    kelvo_protocol::ProcessesListParams params{include_completed};
    auto listing = call<kelvo_protocol::ProcessesListResult>(app.client, "processes/list", kelvo_base::to_json(params));
    kelvo_protocol::ProcessesListResult listed = co_await std::move(listing);
    if (listed.processes.empty()) {
      app.timeline.push_system("No Kelvo-owned processes.");
      app.push_event(include_completed ? "slash command: /ps all" : "slash command: /ps");
      co_return;
    }
    std::string text = "Kelvo processes:";
    for (const auto& process : listed.processes) text += "\n" + process_row(process);
    app.timeline.push_system(std::move(text));
    app.push_event(include_completed ? "slash command: /ps all" : "slash command: /ps");
  } catch (const std::exception& error) {
    app.record_error(std::string("processes/list failed: ") + error.what());
  }
}

kelvo_base::Task<void> show_process_detail(Session& app, std::string id) {
  try {
    kelvo_protocol::ProcessesGetParams params{id, 4096};
    auto getting = call<kelvo_protocol::ProcessesGetResult>(app.client, "processes/get", kelvo_base::to_json(params));
    kelvo_protocol::ProcessesGetResult got = co_await std::move(getting);
    // An unknown id is a normal answer without a process, not an exception, so it is reported on
    // the timeline and not as an error.
    if (!got.process) {
      app.timeline.push_system("Process not found: " + plain_text(id, false));
      co_return;
    }
    std::string output;
    for (const auto& chunk : got.output) output += chunk.chunk;
    // The chunks are joined before cleaning, so a character or control sequence split between two
    // chunks is seen whole. Trimming comes before the cut, so leading blank lines do not use up
    // the 1200. Output of nothing but blanks becomes empty and reads "No retained output."
    output = frame::truncate(kelvo_base::trim(plain_text(output)), 1200);
    app.timeline.push_system(process_detail(*got.process) + "\nOutput:\n" +
                             (output.empty() ? std::string("No retained output.") : output));
    app.push_event("slash command: /ps " + plain_text(short_id(id), false));
  } catch (const std::exception& error) {
    app.record_error(std::string("processes/get failed: ") + error.what());
  }
}

// The timeline line shows the id and the result the server returned, while the event repeats the
// id as typed. A process that was not stopped is printed as "false" and is not treated as an
// error.
kelvo_base::Task<void> stop_process(Session& app, std::string id) {
  try {
    kelvo_protocol::ProcessesStopParams params{id, std::string("slash /ps stop")};
    auto stopping = call<processes::ProcessStopResult>(app.client, "processes/stop", kelvo_base::to_json(params));
    processes::ProcessStopResult result = co_await std::move(stopping);
    app.timeline.push_system("process " + plain_text(short_id(result.process_id), false) +
                             " stop requested: " + (result.stopped ? "true" : "false"));
    app.push_event("slash command: /ps stop " + plain_text(short_id(id), false));
  } catch (const std::exception& error) {
    app.record_error(std::string("processes/stop failed: ") + error.what());
  }
}

kelvo_base::Task<void> stop_all(Session& app) {
  try {
    kelvo_protocol::ProcessesStopAllParams params{std::string("slash /ps stop-all")};
    auto stopping =
        call<kelvo_protocol::ProcessesStopAllResult>(app.client, "processes/stopAll", kelvo_base::to_json(params));
    kelvo_protocol::ProcessesStopAllResult result = co_await std::move(stopping);
    std::size_t stopped = 0;
    // Counts the processes reported as stopped, not those asked: three results with one false
    // print "2 stopped".
    for (const auto& one : result.results) stopped += one.stopped ? 1 : 0;
    app.timeline.push_system("processes stop-all requested: " + std::to_string(stopped) + " stopped");
    app.push_event("slash command: /ps stop-all --confirm");
  } catch (const std::exception& error) {
    app.record_error(std::string("processes/stopAll failed: ") + error.what());
  }
}

}  // namespace

// The order of the tests matters: "all" and "stop-all" must come before the plain one-word case,
// which takes any other word as a process id. "/ps all" lists, "/ps p12" shows the detail of p12,
// and "/ps stop p12" stops it.
kelvo_base::Task<Outcome> run_ps(Session& app, std::string args) {
  const std::vector<std::string> w = words(args);
  if (w.empty() || (w.size() == 1 && w[0] == "all")) {
    // In this branch the words are either none or the single word "all", so not being empty means
    // that completed processes are wanted too.
    auto showing = show_processes(app, !w.empty());
    co_await std::move(showing);
  } else if (w.size() == 1 && w[0] == "stop-all") {
    // Without the second word nothing is sent to the server; this hint is the whole effect, so a
    // mistyped or half-typed command stops no process.
    app.timeline.push_system("Use /ps stop-all --confirm to stop all Kelvo-owned processes.");
    app.push_event("slash command: /ps stop-all");
  } else if (w.size() == 1) {
    auto showing = show_process_detail(app, w[0]);
    co_await std::move(showing);
  } else if (w.size() == 2 && w[0] == "stop-all" && w[1] == "--confirm") {
    auto stopping = stop_all(app);
    co_await std::move(stopping);
  } else if (w.size() == 2 && w[0] == "stop") {
    auto stopping = stop_process(app, w[1]);
    co_await std::move(stopping);
  } else {
    app.timeline.push_system("Usage: /ps [all|<process-id>|stop <process-id>|stop-all --confirm]");
    app.push_event("slash command: /ps");
    co_return Outcome::Usage;
  }
  co_return Outcome::Done;
}

}  // namespace kelvo_tui::app::slash
