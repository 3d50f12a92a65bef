/*
 * Runs command bodies in-process against a fake app client and checks what a user and a server
 * would see: the printed text, the warnings, the error text and the exact JSON of the requests. A
 * test queues replies or errors by method name in a harness, passes the body and its words to the
 * runner, then reads the harness. The runner turns a thrown error into its text, so an empty
 * string means success. Replies must be queued before the run, and a harness counts how often the
 * client was built, which shows whether a command refused its words before or after reaching for
 * the server. A few tests call plain helper functions directly instead, or work on a scratch
 * folder and changed environment variables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/forks.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/processes.hpp"
#include "kelvo_api_transcript/writer.hpp"
#include "kelvo_api/tasks.hpp"
#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/commands/agent_node.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_cli/commands/pagewick.hpp"
#include "support.hpp"

namespace {

using kelvo::commands::Command;
using kelvo::commands::Words;
using kelvo_base::Json;
using kelvo_protocol::JsonRpcRequest;
using kelvo_protocol::JsonRpcResponse;
using kelvo_cli_testing::FakeAppClient;

// Holds what one command run can touch and what the test reads afterwards. The closures made by
// command() keep a pointer to this object, so it must stay in place until the run has ended.
struct Harness {
  // Shared with the command, so the requests it sends are recorded in the same object the test
  // inspects after the run.
  std::shared_ptr<FakeAppClient> client = std::make_shared<FakeAppClient>();
  std::string out;
  std::string err;
  // Counts how often a command asked for its client. A test compares it with 0 or 1 to tell
  // whether the words were refused before or after that step.
  int builds = 0;
  // Set before the run to make the client factory throw, as an unreadable configuration would.
  bool broken_config = false;

  // Builds a command whose client, output and working folder all lead back to this harness. It can
  // be called again for another run; output, counters and recorded requests then add up, which is
  // why the tests use a new harness for each run.
  Command command() {
    Command c;
    // This lambda is a coroutine, and its captured pointer lives in the lambda object, not in the
    // coroutine's frame. The Command that holds the lambda must therefore live until the returned
    // task has finished.
    c.client = [this]() -> kelvo_base::Task<std::shared_ptr<kelvo_app_client::AppClient>> {
      // Counted before the configuration check, so an attempt that fails on a broken configuration
      // counts as a build too.
      ++builds;
      // The error leaves through the task when the body awaits it, and run() hands its text to the
      // test.
      if (broken_config) throw kelvo_base::Error("config.toml: broken");
      co_return client;
    };
    // Pieces are appended, so the tests compare the whole text and do not depend on how many
    // writes produced it.
    c.io.out = [this](std::string_view t) { out += t; };
    c.io.err = [this](std::string_view t) { err += t; };
    // A fixed folder that need not exist. It shows up in requests that fall back to the working
    // folder, such as "sourceWorkspace" in the forks/list check below.
    c.io.cwd = [] { return std::string("/work/project"); };
    return c;
  }
  // Queues a result for a method. Several replies for one method are used up in the order they
  // were queued, which lets a test show a task first as Running and then as Completed.
  void reply(const std::string& method, Json result) { client->reply(method, std::move(result)); }
};

using Body = kelvo_base::Task<void> (*)(Command, Words);

// Shared by the two rows of the table below that expect the whole screen: no words at all, and the
// unknown action "submit". The adjacent literals join into one line without a break.
constexpr std::string_view kPagewickUsageText =
    "usage: kelvo pagewick <setup [--browser firefox|chromium|webkit] [--python PYTHON] [--dry-run]|run [--browser "
    "BROWSER] TASK|craft [--browser BROWSER] TASK|prepare [--browser BROWSER] TASK|inspect WORKSPACE|verify "
    "WORKSPACE|visual-judge WORKSPACE|rerun WORKSPACE|export WORKSPACE OUTPUT_DIR>";

// Runs the body; "" on success, else the error's text.
std::string run(Harness& h, Body body, Words words) {
  // Each call has its own runtime, so two runs within one test share nothing but what their
  // harnesses hold.
  kelvo_base::Runtime runtime({.worker_threads = 1});
  try {
    // Blocks until the body has finished, so the harness can be read as soon as run() returns.
    runtime.block_on(body(h.command(), std::move(words)));
  } catch (const kelvo_base::Error& error) {
    // Only this error type becomes text. Another exception passes through and fails the test, so a
    // stray standard library error cannot pass for a refusal the command meant to give.
    return error.what();
  }
  return "";
}

// A table of words that each command must refuse. Every row gets a new harness and must end in the
// given error without sending a request or printing to the output. The rows also pin edge cases:
// "--count 4294967296" is 2^32, one more than an unsigned 32-bit number holds, so it is "too
// large", while "abc" and a lone "+" are invalid digits.
TEST(OneShotCommands, UsageAndArgumentErrors) {
  struct Case {
    Body body;
    // The words after the command's own name. A flag does not stand in for an operand: pagewick's
    // {"run", "--headless"} still lacks its task, and a browser value of two blanks counts as
    // missing.
    Words words;
    // The exact text expected, except for "syntax error", which is a marker handled in the loop.
    // Where several values are missing, the row fixes which is reported: automations create with
    // only --prompt names --name first.
    std::string error;
    bool builds;  // whether the server is built before the refusal
  } cases[] = {
      {kelvo::commands::run_tasks_cli, {}, "usage: kelvo tasks <submit EXECUTOR JSON|list|show ID|cancel ID>", true},
      {kelvo::commands::run_tasks_cli, {"submit"}, "kelvo tasks submit requires an executor id", true},
      {kelvo::commands::run_tasks_cli, {"show"}, "kelvo tasks show requires a task id", true},
      {kelvo::commands::run_tasks_cli, {"cancel"}, "kelvo tasks cancel requires a task id", true},
      {kelvo::commands::run_tasks_cli, {"submit", "ex", "{bad"}, "syntax error", true},
      {kelvo::commands::run_ps_cli, {"stop-all"}, "usage: kelvo ps stop-all --confirm", true},
      {kelvo::commands::run_ps_cli, {"stop"}, "usage: kelvo ps stop PROCESS_ID", true},
      {kelvo::commands::run_ps_cli, {"show"}, "usage: kelvo ps show PROCESS_ID", true},
      {kelvo::commands::run_skills_cli, {"enable"}, "usage: kelvo skills enable|disable <name-or-path>", true},
      {kelvo::commands::run_skills_cli, {"exposure", "x"}, "usage: kelvo skills exposure <name-or-path> <global|direct-only>", true},
      {kelvo::commands::run_skills_cli, {"exposure", "x", "wide"}, "invalid exposure \"wide\"; expected global or direct-only", true},
      {kelvo::commands::run_skills_cli, {"remove"}, "usage: kelvo skills [list|enable <name-or-path>|disable <name-or-path>|exposure <name-or-path> <global|direct-only>]", true},
      {kelvo::commands::run_automations_cli, {}, "usage: kelvo automations <status|list|create|enable|disable|run-now|runs|delete|cancel-run>", true},
      {kelvo::commands::run_automations_cli, {"disable"}, "automations disable requires an automation id", true},
      {kelvo::commands::run_automations_cli, {"cancel-run"}, "automations cancel-run requires a run id", true},
      {kelvo::commands::run_automations_cli, {"create", "--name", "n", "--cwd", "/p", "--prompt", "go"}, "--interval-seconds requires a value", true},
      {kelvo::commands::run_automations_cli, {"create", "--prompt", "go"}, "--name requires a value", true},
      {kelvo::commands::run_automations_cli, {"runs", "a1", "--state", "done"}, "unknown variant `done`, expected one of `scheduled`, `queued`, `leased`, `running`, `completed`, `failed`, `cancelled`, `skipped`", true},
      {kelvo::commands::run_memory_cli, {}, "usage: kelvo memory <list|query|save|read|update|delete|providers list|providers set|reembed>", true},
      {kelvo::commands::run_memory_cli, {"providers"}, "usage: kelvo memory <list|query|save|read|update|delete|providers list|providers set|reembed>", true},
      {kelvo::commands::run_memory_cli, {"providers", "set", "p"}, "usage: kelvo memory providers set PROVIDER --model MODEL", true},
      {kelvo::commands::run_memory_cli, {"update", "id"}, "usage: kelvo memory update ID TEXT", true},
      {kelvo::commands::run_media_cli, {"list"}, "usage: kelvo media providers [--json]\n       kelvo media models [--provider <id>] [--json]\n       kelvo media generate <prompt> [--provider <id>] [--model <id>] [--count <n>] [--size <WxH>] [--aspect-ratio <w:h>] [--image-size <1K|2K|4K>] [--output-format <png|jpeg|webp>] [--json]", false},
      {kelvo::commands::run_media_cli, {"generate", "--json"}, "usage: kelvo media providers [--json]\n       kelvo media models [--provider <id>] [--json]\n       kelvo media generate <prompt> [--provider <id>] [--model <id>] [--count <n>] [--size <WxH>] [--aspect-ratio <w:h>] [--image-size <1K|2K|4K>] [--output-format <png|jpeg|webp>] [--json]", false},
      {kelvo::commands::run_media_cli, {"generate", "cat", "--count", "abc"}, "invalid digit found in string", false},
      {kelvo::commands::run_media_cli, {"generate", "cat", "--count", "4294967296"}, "number too large to fit in target type", false},
      {kelvo::commands::run_media_cli, {"generate", "cat", "--count", "+"}, "invalid digit found in string", false},
      {kelvo::commands::run_thread_cli, {"fork", "-t"}, "usage: kelvo thread fork <thread-id> --name <name>", false},
      {kelvo::commands::run_thread_cli, {"fork", "t1"}, "--name is required", false},
      {kelvo::commands::run_thread_cli, {"remove-fork", "t1", "--confirm-path"}, "--confirm-path is required: removal is destructive and must name the exact fork workspace path (see `kelvo thread fork-status`)", false},
      {kelvo::commands::run_thread_cli, {"lifecycle"}, "usage: kelvo thread lifecycle <thread-id> [--json]", false},
      {kelvo::commands::run_forks_cli, {"remove", "-f"}, "usage: kelvo forks remove <fork-id> --confirm-workspace <path>", false},
      {kelvo::commands::run_forks_cli, {"remove", "f1"}, "usage: kelvo forks remove <fork-id> --confirm-workspace <path>", false},
      {kelvo::commands::run_forks_cli, {"create", "--source", "/p"}, "--name is required", false},
      {kelvo::commands::run_runners_cli, {"pause", "--sandbox", "x"}, "usage: kelvo runners pause <thread-id>", false},
      {kelvo::commands::run_chrome_cli, {"open"}, "unknown chrome subcommand \"open\"; usage: kelvo chrome <status|enable [--mode observe|assist|control]|disable|reconnect|install-host|uninstall-host>", false},
      {kelvo::commands::run_marketplace_cli, {"add"}, "usage: kelvo marketplace add ID [--kind auto|claude|cursor|codex|kelvo|custom] (--path PATH|--github OWNER/REPO|--git URL|--http-json URL) [--name NAME] [--ref REF] [--catalog-path PATH] [--plugin-root PATH]", true},
      {kelvo::commands::run_marketplace_cli, {"add", "m", "--path", "/p", "--kind", "npm"}, "unknown marketplace kind npm", true},
      {kelvo::commands::run_marketplace_cli, {"add", "m"}, "kelvo marketplace add requires --path PATH, --github OWNER/REPO, --git URL, or --http-json URL", true},
      {kelvo::commands::run_marketplace_cli, {"show", "m"}, "expected MARKETPLACE_ID PLUGIN_ID", true},
      {kelvo::commands::run_marketplace_cli, {"refresh"}, "usage: kelvo marketplace refresh MARKETPLACE_ID", true},
      {kelvo::commands::run_plugin_cli, {"install", "m"}, "expected MARKETPLACE_ID PLUGIN_ID", true},
      {kelvo::commands::run_plugin_cli, {"disable"}, "usage: kelvo plugin disable VARIANT_KEY", true},
      {kelvo::commands::run_plugin_cli, {}, "usage: kelvo plugin <preview|install [--all-variants]|install-all|list|disable|uninstall>", true},
      {kelvo::commands::run_setup_cli, {"antigravity"}, "antigravity is not built into this Kelvo distribution", false},
      {kelvo::commands::run_setup_cli, {}, "usage: kelvo setup antigravity | kelvo setup marketplaces [--defaults all|anthropic|cursor|codex|none]", false},
      {kelvo::commands::run_workflow_cli, {"import"}, "usage: kelvo workflow import ITEM_ID [--approve-side-effects]", true},
      {kelvo::commands::run_workflow_cli, {}, "usage: kelvo workflow <scan|preview [ITEM_ID]|import ITEM_ID>", true},
      {kelvo::commands::run_workflows_cli, {}, "usage: kelvo workflows <plan|run|list|get|pause|resume|stop|restart-agent|save|scripts>", true},
      {kelvo::commands::run_workflows_cli, {"aprove", "r1"}, "usage: kelvo workflows <plan|run|list|get|pause|resume|stop|restart-agent|save|scripts>", true},
      {kelvo::commands::run_workflows_cli, {"get"}, "usage: kelvo workflows get RUN_ID", true},
      {kelvo::commands::run_workflows_cli, {"approve"}, "usage: kelvo workflows approve RUN_ID [--deny]", true},
      {kelvo::commands::run_workflows_cli, {"pause"}, "usage: kelvo workflows pause RUN_ID", true},
      {kelvo::commands::run_workflows_cli, {"resume"}, "usage: kelvo workflows resume RUN_ID", true},
      {kelvo::commands::run_workflows_cli, {"stop"}, "usage: kelvo workflows stop RUN_ID", true},
      {kelvo::commands::run_workflows_cli, {"restart-agent", "r1"}, "usage: kelvo workflows restart-agent RUN_ID AGENT_ID", true},
      {kelvo::commands::run_workflows_cli, {"save", "r1"}, "usage: kelvo workflows save RUN_ID NAME [--scope user|workspace] [--overwrite]", true},
      {kelvo::commands::run_workflows_cli, {"save", "r1", "n", "--scope"}, "--scope requires user or workspace", true},
      {kelvo::commands::run_workflows_cli, {"save", "r1", "n", "--scope", "global"}, "--scope requires user or workspace", true},
      {kelvo::commands::run_workflows_cli, {"run"}, "usage: kelvo workflows run --script PATH", true},
      {kelvo::commands::run_workflows_cli, {"plan", "go", "--script"}, "--script requires a path", true},
      {kelvo::commands::run_workflows_cli, {"scripts"}, "usage: kelvo workflows scripts <list|read NAME|delete SCRIPT_ID>", true},
      {kelvo::commands::run_workflows_cli, {"scripts", "read"}, "usage: kelvo workflows scripts read NAME", true},
      {kelvo::commands::run_workflows_cli, {"scripts", "delete"}, "usage: kelvo workflows scripts delete SCRIPT_ID --delete-file", true},
      {kelvo::pagewick::run_pagewick_cli, {}, std::string(kPagewickUsageText), true},
      {kelvo::pagewick::run_pagewick_cli, {"submit", "x"}, std::string(kPagewickUsageText), true},
      {kelvo::pagewick::run_pagewick_cli, {"run", "--headless"}, "kelvo pagewick run requires a task", true},
      {kelvo::pagewick::run_pagewick_cli, {"prepare"}, "kelvo pagewick prepare requires a task", true},
      {kelvo::pagewick::run_pagewick_cli, {"run", "open", "--browser"}, "--browser requires a value", true},
      {kelvo::pagewick::run_pagewick_cli, {"run", "--browser", "  ", "open"}, "--browser requires a value", true},
      {kelvo::pagewick::run_pagewick_cli, {"craft", "--fast", "page"}, "unknown kelvo pagewick craft option --fast", true},
      {kelvo::pagewick::run_pagewick_cli, {"setup", "firefox", "webkit"}, "kelvo pagewick setup accepts at most one browser", true},
      {kelvo::pagewick::run_pagewick_cli, {"setup", "--", "a", "b"}, "kelvo pagewick setup accepts at most one browser", true},
      {kelvo::pagewick::run_pagewick_cli, {"setup", "--quiet"}, "unknown kelvo pagewick setup option --quiet", true},
      {kelvo::pagewick::run_pagewick_cli, {"setup", "--python"}, "--python requires a value", true},
      {kelvo::pagewick::run_pagewick_cli, {"inspect"}, "kelvo pagewick inspect requires a workspace path", true},
      {kelvo::pagewick::run_pagewick_cli, {"verify"}, "kelvo pagewick verify requires a workspace path", true},
      {kelvo::pagewick::run_pagewick_cli, {"visual-judge"}, "kelvo pagewick visual-judge requires a workspace path", true},
      {kelvo::pagewick::run_pagewick_cli, {"rerun"}, "kelvo pagewick rerun requires a workspace path", true},
      {kelvo::pagewick::run_pagewick_cli, {"export"}, "kelvo pagewick export requires a workspace path", true},
      {kelvo::pagewick::run_pagewick_cli, {"export", "ws"}, "kelvo pagewick export requires an output directory", true},
      {kelvo::agent_node::run_agent_node_cli, {"connect-check", "--fingerprint", "ab"}, "--address <host:port> is required", false},
      {kelvo::agent_node::run_agent_node_cli, {"connect-check"}, "--address <host:port> is required", false},
      {kelvo::agent_node::run_agent_node_cli, {"connect-check", "--address=127.0.0.1:1"}, "--fingerprint <node sha256> is required", false},
      {kelvo::agent_node::run_agent_node_cli, {"connect", "--model", "m"}, "usage: kelvo agent-node connect <profile> (see `kelvo agent-node profiles`)", false},
      {kelvo::agent_node::run_agent_node_cli, {"connect"}, "usage: kelvo agent-node connect <profile> (see `kelvo agent-node profiles`)", false},
      {kelvo::commands::run_team_cli, {}, "usage: kelvo team attach --team <team-id> --member <member-id>", false},
      {kelvo::commands::run_team_cli, {"attach"}, "kelvo team attach requires --team <team-id>", false},
      {kelvo::commands::run_team_cli, {"attach", "--team", "t", "--member"}, "kelvo team attach requires --member <member-id>", false},
      {kelvo::commands::run_replay_cli, {}, "usage: kelvo replay <path> [--headless] [--update-frames] [--speed real|fast|step] [--live]", false},
      {kelvo::commands::run_replay_cli, {"/nonexistent", "--speed", "slow"}, "--speed must be real, fast, or step", false},
      {kelvo::commands::run_eval_cli, {}, "usage: kelvo eval run FIXTURE_DIR --offline [--speed-policy off|on|both] [--profiles off|all] | kelvo eval list | kelvo eval report [REPORT_ID] [--compare-baseline PATH]", false},
  };
  // Rows are independent, since each builds its own harness, so they may be added or moved freely.
  // The first word labels a failure.
  for (const Case& c : cases) {
    Harness h;
    std::string error = run(h, c.body, c.words);
    // The marker stands for malformed JSON input such as "{bad". The parser words that error, so
    // only its presence is checked, not its text. Reading words[0] needs a non-empty row, which
    // this one is.
    if (c.error == "syntax error") {
      EXPECT_NE(error, "") << c.words[0];
    } else {
      // Rows without words are allowed here, hence the test for empty before the first word is
      // used as a label.
      EXPECT_EQ(error, c.error) << (c.words.empty() ? "" : c.words[0]);
    }
    // Fixes the order of the two steps. With true, the client is built once and the words are
    // refused afterwards; with false, the refusal comes from the words alone, so it works without
    // a usable configuration.
    EXPECT_EQ(h.builds, c.builds ? 1 : 0) << c.error;
    // A refusal must come before the first request, or a mistyped command could already have
    // changed something on the server.
    EXPECT_TRUE(h.client->sent.empty()) << c.error;
    // The usage text of a refusal travels in the error and must not appear in the output as well.
    EXPECT_EQ(h.out, "") << c.error;
  }
}

// Shows what the build order means to the user. The four commands in the loop build the client
// first, so a broken configuration is reported instead of their usage, even for a word they do not
// know. Moving their word checks earlier would change the message and fail here.
TEST(OneShotCommands, ABrokenConfigurationHidesTheUsageTextWhereTheServerComesFirst) {
  for (Body body : {kelvo::commands::run_memory_cli, kelvo::commands::run_skills_cli,
                    kelvo::commands::run_automations_cli, kelvo::commands::run_tasks_cli}) {
    Harness h;
    h.broken_config = true;
    EXPECT_EQ(run(h, body, {"bogus-word"}), "config.toml: broken");
  }
  // Setup refuses its own words before loading anything.
  Harness h;
  // If setup built the client first, this flag would turn the result into the configuration error.
  // Getting setup's own refusal proves that it looked at its words before that.
  h.broken_config = true;
  EXPECT_EQ(run(h, kelvo::commands::run_setup_cli, {"antigravity"}),
            "antigravity is not built into this Kelvo distribution");
}

// The opposite of the refusals above: these words print a screen, end in success and never build
// the client.
TEST(OneShotCommands, UsageScreensPrintAndSucceed) {
  Harness h;
  // An unknown thread action prints the help and succeeds, whereas an unknown action of skills or
  // tasks is an error.
  EXPECT_EQ(run(h, kelvo::commands::run_thread_cli, {"bogus"}), "");
  // The size in bytes pins the whole screen without repeating it here. Any edit of the help text,
  // even one space, changes the number and must be matched here; the next check pins how it
  // begins.
  EXPECT_EQ(h.out.size(), 589u);
  EXPECT_EQ(h.out.rfind("Usage:\n  kelvo thread fork", 0), 0u);
  Harness f;
  EXPECT_EQ(run(f, kelvo::commands::run_forks_cli, {}), "");
  EXPECT_EQ(f.out.size(), 362u);
  Harness r;
  EXPECT_EQ(run(r, kelvo::commands::run_runners_cli, {"stop"}), "");
  EXPECT_EQ(r.out.size(), 658u);  // with the kept containers' two actions
  Harness s;
  // The capital S matters to this case: the word as written brings up the screen and asks the
  // server for nothing.
  EXPECT_EQ(run(s, kelvo::commands::run_usage_stats_cli, {"Summary"}), "");
  EXPECT_EQ(s.out.size(), 540u);
  Harness c;
  EXPECT_EQ(run(c, kelvo::commands::run_chrome_cli, {"install-host"}), "");
  EXPECT_EQ(c.out.rfind("native messaging host install is not yet available;", 0), 0u);
  // Help must be available even when no client can be built, so the count has to stay 0 for all
  // five runs.
  for (Harness* each : {&h, &f, &r, &s, &c}) EXPECT_EQ(each->builds, 0);
}

// Serializes the real task type, so the reply has the shape the command decodes. The executor and
// the kind are both "process", which is why that word stands twice in the expected lines such as
// "t1, process, Queued, process".
Json task_json(const std::string& id, kelvo_api::tasks::TaskState state) {
  kelvo_api::tasks::TaskHandle task;
  task.task_id = id;
  task.executor_id = "process";
  task.spec.kind = "process";
  task.state = state;
  return kelvo_base::to_json(task);
}

// Submitting does not end with the server's first answer. The command prints the queued task, asks
// tasks/get until the state is final, then prints the log text and a closing line with the final
// state.
TEST(OneShotCommands, TasksSubmitWaitsForTheFinalStateAndPrintsLogsThenTheHeader) {
  using kelvo_api::tasks::TaskState;
  Harness h;
  h.reply("tasks/submit", Json{{"task", task_json("t1", TaskState::Queued)}});
  // Two chunks, the second without a line break. The expected output has one after "tail", so the
  // closing task line starts on a line of its own.
  Json logs = Json::array({Json{{"stream", "stdout"}, {"chunk", "line one\n"}}, Json{{"stream", "stdout"}, {"chunk", "tail"}}});
  // Running is not final, so this reply makes the command ask again. It prints nothing for this
  // one.
  h.reply("tasks/get", Json{{"task", task_json("t1", TaskState::Running)}, {"logs", Json::array()}, {"dropped_bytes", 0}});
  h.reply("tasks/get", Json{{"task", task_json("t1", TaskState::Completed)}, {"logs", logs}, {"dropped_bytes", 0}});
  EXPECT_EQ(run(h, kelvo::commands::run_tasks_cli, {"submit", "process"}), "");
  EXPECT_EQ(h.out, "t1\tprocess\tQueued\tprocess\nline one\ntail\nt1\tprocess\tCompleted\n");
  // With no JSON word after the executor the input is an empty object, and the optional fields are
  // sent as null rather than left out.
  EXPECT_EQ(h.client->params(0), R"({"executor_id":"process","input":{},"thread_id":null,"turn_id":null,"workspace":null})");
  // The request id is the method's name here. Other commands number theirs: the automations and
  // media tests below expect 1.
  EXPECT_EQ(h.client->sent.at(0).id, Json("tasks/submit"));
  // One submit and two gets, which shows that polling stopped at the Completed reply. The size is
  // asserted before the third request is read.
  ASSERT_EQ(h.client->sent.size(), 3u);
  EXPECT_EQ(h.client->params(2), R"({"task_id":"t1"})");

  Harness l;
  l.reply("tasks/list", Json{{"tasks", Json::array({task_json("a", TaskState::Failed), task_json("b", TaskState::Cancelled)})}});
  EXPECT_EQ(run(l, kelvo::commands::run_tasks_cli, {"list"}), "");
  EXPECT_EQ(l.out, "a\tprocess\tFailed\tprocess\nb\tprocess\tCancelled\tprocess\n");
  // The fallback would print as "null", so "{}" proves that the request carried params and that
  // they were an empty object.
  EXPECT_EQ(kelvo_base::to_json_string(l.client->sent.at(0).params.value_or(kelvo_base::Json())), "{}");

  Harness c;
  c.reply("tasks/cancel", Json{{"cancelled", false}});
  // A server that answers false has still answered: the command prints the value and succeeds.
  EXPECT_EQ(run(c, kelvo::commands::run_tasks_cli, {"cancel", "t9"}), "");
  EXPECT_EQ(c.out, "cancelled: false\n");
  // The reason is a fixed text of the command, not something the user typed.
  EXPECT_EQ(c.client->params(0), R"({"task_id":"t9","reason":"cli cancel"})");
}

// The state is a variant, so callers pass a value such as Running{} or Exited{0}. Without a task
// id the list shows "-" in that column.
Json process_json(const std::string& id, kelvo_api::processes::ProcessState state, std::optional<std::string> task) {
  kelvo_api::processes::ProcessDescriptor process;
  process.process_id = id;
  process.origin = kelvo_api::processes::ProcessOrigin::ShellTool;
  process.state = state;
  process.command = {"sleep", "5"};
  // The line break and the blanks are there on purpose: the list must fold them to "sleep 5", or
  // one process would spread over two lines.
  process.command_summary = "sleep\n  5";
  process.task_id = std::move(task);
  return kelvo_base::to_json(process);
}

TEST(OneShotCommands, PsListsShowsAndStops) {
  namespace p = kelvo_api::processes;
  struct Case {
    Words words;
    const char* params;
  } lists[] = {{{}, R"({"includeCompleted":false})"}, {{"all"}, R"({"includeCompleted":true})"}, {{"--all"}, R"({"includeCompleted":true})"}};
  // No word asks for running processes only; "all" and "--all" mean the same and ask for completed
  // ones too.
  for (const Case& c : lists) {
    Harness h;
    // The fake answers with both processes whatever was asked. The exited one is printed even in
    // the first case, so selecting is left to the server and the command prints what it gets.
    h.reply("processes/list", Json{{"processes", Json::array({process_json("p1", p::Running{}, std::nullopt),
                                                               process_json("p2", p::Exited{0}, "t1")})}});
    EXPECT_EQ(run(h, kelvo::commands::run_ps_cli, c.words), "");
    EXPECT_EQ(h.out, "p1\trunning\tShellTool\t-\tsleep 5\np2\texited\tShellTool\tt1\tsleep 5\n");
    EXPECT_EQ(h.client->params(0), c.params);
  }
  // Any other word is a process id: one that names no process is most often
  // a mistyped action and gets the usage; "show" of an unknown id prints nothing.
  Harness g;
  g.reply("processes/get", Json{{"output", Json::array()}});
  EXPECT_EQ(run(g, kelvo::commands::run_ps_cli, {"p7"}),
            "kelvo ps: no process or action \"p7\"\nusage: kelvo ps [all|--all|show PROCESS_ID|stop PROCESS_ID|"
            "stop-all --confirm|PROCESS_ID]\n");
  EXPECT_EQ(g.out, "");
  // The bare id is still sent as a request, with a fixed limit of 4096 bytes of output. Only the
  // empty answer turns the word into a suspected typing error.
  EXPECT_EQ(g.client->params(0), R"({"processId":"p7","outputBytes":4096})");
  Harness shown;
  shown.reply("processes/get", Json{{"output", Json::array()}});
  EXPECT_EQ(run(shown, kelvo::commands::run_ps_cli, {"show", "p7"}), "");
  EXPECT_EQ(shown.out, "");
  Harness s;
  s.reply("processes/stopAll", Json{{"results", Json::array({Json{{"processId", "a"}, {"stopped", true}},
                                                              Json{{"processId", "b"}, {"stopped", false}}})}});
  // The flag is found wherever it stands, and the stray word "now" is ignored. Without the flag
  // this action is refused, as the table above shows.
  EXPECT_EQ(run(s, kelvo::commands::run_ps_cli, {"stop-all", "now", "--confirm"}), "");
  // Counts the processes that were stopped, not the results: two results, one of them true, give
  // 1.
  EXPECT_EQ(s.out, "stopped: 1\n");
  // A server refusal is the decoder's text and nothing is printed.
  Harness e;
  // An error set for a method is answered in place of a result, which lets the test play a server
  // that refuses.
  e.client->errors["processes/stop"] = kelvo_protocol::JsonRpcError{-32602, "unknown process", std::nullopt};
  // The message comes first and the code follows in brackets. The automations command puts them
  // the other way round.
  EXPECT_EQ(run(e, kelvo::commands::run_ps_cli, {"stop", "zz"}), "unknown process (-32602)");
  EXPECT_EQ(e.out, "");
}

// The workspace path is derived from the id, so "f1" is expected as "/forks/f1" in the output. A
// fork without a branch must print no branch line.
Json fork_json(const std::string& id, std::optional<std::string> branch) {
  kelvo_api::forks::WorkspaceFork fork;
  fork.id = id;
  fork.provider_id = "git-worktree";
  fork.source_workspace = "/work/project";
  fork.workspace = "/forks/" + id;
  fork.provenance.branch = std::move(branch);
  return kelvo_base::to_json(fork);
}

TEST(OneShotCommands, ThreadAndForksTalkToTheForkMethods) {
  Harness h;
  h.reply("thread/fork", Json{{"thread", Json{{"id", "child"}}}, {"fork", fork_json("f1", "kelvo/child")},
                              {"warnings", Json::array({"dirty tree"})}});
  // Mixes both ways of giving a value, "--name=child" and "--from-turn u3"; each must reach the
  // request.
  EXPECT_EQ(run(h, kelvo::commands::run_thread_cli, {"fork", "t1", "--name=child", "--from-turn", "u3"}), "");
  EXPECT_EQ(h.client->params(0), R"({"threadId":"t1","name":"child","fromTurnId":"u3"})");
  EXPECT_EQ(h.out, "thread\tchild\nprovider\tgit-worktree\nworkspace\t/forks/f1\nbranch\tkelvo/child\n");
  // Warnings go to the error stream, so a script that reads the tab-separated output does not meet
  // them.
  EXPECT_EQ(h.err, "warning: dirty tree\n");

  Harness s;
  s.reply("thread/fork_status", Json{{"fork", fork_json("f1", std::nullopt)}, {"parentThreadId", "t0"}, {"workspaceMissing", true}});
  // The word after the action is the thread id even when it looks like a flag, so "-x" is sent as
  // it stands.
  EXPECT_EQ(run(s, kelvo::commands::run_thread_cli, {"fork-status", "-x"}), "");
  EXPECT_EQ(s.client->params(0), R"({"threadId":"-x"})");
  // The helper sets no state, so Active is what an untouched fork reports. The parent line comes
  // from the reply beside the fork, not from the fork itself.
  EXPECT_EQ(s.out, "fork\tf1\nprovider\tgit-worktree\nstatus\tActive\nworkspace\t/forks/f1\nparent\tt0\n");
  // A missing workspace is a warning, not a failure. The hint repeats the id and the path, so the
  // user can copy the command with the exact path that removal demands.
  EXPECT_EQ(s.err, "warning: the fork workspace is missing; restore it or run `kelvo thread remove-fork -x --confirm-path /forks/f1`\n");

  Harness n;
  n.reply("thread/fork_status", Json{{"fork", Json()}, {"workspaceMissing", false}});
  // A null fork is a normal answer, printed as a sentence with success. In the next case a null
  // thread is an error, because there the thread itself was not found.
  EXPECT_EQ(run(n, kelvo::commands::run_thread_cli, {"fork-status", "t2"}), "");
  EXPECT_EQ(n.out, "thread t2 is not a workspace fork\n");

  Harness m;
  m.reply("thread/read", Json{{"thread", Json()}});
  EXPECT_EQ(run(m, kelvo::commands::run_thread_cli, {"lifecycle", "gone"}), "thread \"gone\" was not found");

  Harness list;
  list.reply("forks/list", Json{{"forks", Json::array()}});
  EXPECT_EQ(run(list, kelvo::commands::run_forks_cli, {"list", "--provider", "vorn"}), "");
  EXPECT_EQ(list.out, "no forks\n");
  // Without --source the request names the harness's working folder. The create case below shows
  // --source replacing it.
  EXPECT_EQ(list.client->params(0), R"({"sourceWorkspace":"/work/project","provider":"vorn"})");

  Harness create;
  create.reply("forks/create", Json{{"fork", fork_json("f2", std::nullopt)}});
  EXPECT_EQ(run(create, kelvo::commands::run_forks_cli, {"create", "--source=/src", "--name", "try"}), "");
  EXPECT_EQ(create.client->params(0), R"({"sourceWorkspace":"/src","name":"try"})");
  EXPECT_EQ(create.out, "fork\tf2\nworkspace\t/forks/f2\n");

  Harness providers;
  providers.reply("forks/providers/list",
                  Json{{"providers", Json::array({Json{{"id", "a-very-long-provider-id"}, {"displayName", "Long"},
                                                       {"capabilities", Json{{"create", true}, {"list", true}, {"remove", true}, {"resume", false},
                                                                             {"diffSummary", false}, {"mergeBack", false}, {"copyOnWrite", true},
                                                                             {"remoteCompute", false}}}}})}});
  EXPECT_EQ(run(providers, kelvo::commands::run_forks_cli, {"providers"}), "");
  // The id is padded to 14 characters and the name to 18, each followed by a blank. The
  // 23-character id is not cut but pushes its row to the right. Of the four capabilities set to
  // true, only create and copy-on-write are shown, as "create,cow".
  EXPECT_EQ(providers.out, "id             name               capabilities\na-very-long-provider-id Long               create,cow\n");
}

// Checks both forms of the lifecycle report: the table with its count of corrupt records, and the
// JSON form for an empty history.
TEST(OneShotCommands, ThreadLifecycleTextAndJson) {
  kelvo_api::lifecycle::TurnLifecycleSnapshot snapshot;
  snapshot.corrupt_record_count = 2;
  // Cleanup and ownership are left unset, so "not_requested" and "runtime_task_only" in the
  // expected row are the type's defaults. Changing those defaults changes this row.
  kelvo_api::lifecycle::TurnLifecycleRecord record;
  record.thread_id = "t1";
  record.turn_id = "u1";
  record.state = kelvo_api::lifecycle::TurnLifecycleState::Interrupted;
  record.reason = kelvo_api::lifecycle::TurnLifecycleReason::UserInterrupt;
  record.timestamp = kelvo_base::from_json<kelvo_base::DateTime>(Json("2026-01-02T03:04:05Z"));
  snapshot.records.push_back(record);
  Harness h;
  h.reply("thread/read", Json{{"thread", Json{{"id", "t1"}}}, {"lifecycle", kelvo_base::to_json(snapshot)}});
  EXPECT_EQ(run(h, kelvo::commands::run_thread_cli, {"lifecycle", "t1"}), "");
  // The timestamp's text is taken from the same conversion the record went through, so the test
  // does not depend on how fractions or the zone are written.
  EXPECT_EQ(h.out,
            "corrupt_lifecycle_records\t2\nturn\tstate\tcleanup\townership\treason\ttimestamp\n"
            "u1\tinterrupted\tnot_requested\truntime_task_only\tuser_interrupt\t" +
                *kelvo_base::to_json(record.timestamp).if_string() + "\n");
  // The turns themselves are not needed for the report, so the request asks the server to leave
  // them out.
  EXPECT_EQ(h.client->params(0), R"({"threadId":"t1","includeTurns":false})");
  Harness j;
  j.reply("thread/read", Json{{"thread", Json{{"id", "t1"}}}, {"lifecycle", kelvo_base::to_json(kelvo_api::lifecycle::TurnLifecycleSnapshot{})}});
  EXPECT_EQ(run(j, kelvo::commands::run_thread_cli, {"lifecycle", "t1", "--json"}), "");
  // Pins the JSON for scripts that read it: the key order, an indent of two, the thread id beside
  // the lifecycle, and an empty record list kept rather than dropped.
  EXPECT_EQ(j.out, "{\n  \"threadId\": \"t1\",\n  \"lifecycle\": {\n    \"records\": [],\n    \"corruptRecordCount\": 0\n  }\n}\n");
}

TEST(OneShotCommands, RunnersAndChrome) {
  Harness h;
  h.reply("runners/list",
          Json{{"active", Json()},
               {"providers", Json::array({Json{{"provider_id", "docker"}, {"setup_hint", "install docker"},
                                               {"capabilities", Json{{"command_exec", true}, {"file_read", true}, {"file_write", true}}}},
                                          Json{{"provider_id", "bare"}, {"capabilities", Json::object()}}})}});
  EXPECT_EQ(run(h, kelvo::commands::run_runners_cli, {"list"}), "");
  // Command execution is shown as "exec" and the two file abilities together as "files". The setup
  // hint gets its own line, indented by the 15 characters of the first column. A provider without
  // abilities or hint keeps its padding, so its row ends in blanks.
  EXPECT_EQ(h.out, "provider       capabilities\ndocker         exec, files\n               setup: install docker\nbare           \n");

  Harness p;
  p.reply("runners/pause", Json{{"action", "pause"}, {"provider_id", "docker"}, {"paused", true}, {"detached", false}});
  EXPECT_EQ(run(p, kelvo::commands::run_runners_cli, {"pause", "t1", "--sandbox", "box"}), "");
  // This method uses snake_case keys, unlike the camelCase of the thread and fork methods, so the
  // names cannot be made uniform here alone.
  EXPECT_EQ(p.client->params(0), R"({"thread_id":"t1","sandbox":"box"})");
  EXPECT_EQ(p.client->sent.at(0).id, Json("runners/pause"));
  EXPECT_EQ(p.out, "action\tpause\nprovider\tdocker\npaused\ttrue\ndetached\tfalse\n");

  Json status{{"connected", true}, {"enabled", true}, {"mode", "assist"}, {"clientCount", 2},
              {"capabilities", Json::array()}, {"lastError", "lost"}};
  Harness c;
  c.reply("chrome/enable", status);
  // A --mode without a value is treated as if no mode had been given, where other commands refuse
  // a flag without its value.
  EXPECT_EQ(run(c, kelvo::commands::run_chrome_cli, {"enable", "--mode"}), "");
  // The server requires params: without a mode they are an empty object.
  EXPECT_EQ(c.client->params(0), "{}");
  // An empty list of capabilities is shown as "-", so the column is never blank, and the last
  // error gets a line of its own.
  EXPECT_EQ(c.out, "chrome tools enabled\nconnected\ttrue\nenabled\ttrue\nmode\tassist\nclientCount\t2\ncapabilities\t-\nlastError\tlost\n");
  Harness m;
  m.reply("chrome/enable", status);
  EXPECT_EQ(run(m, kelvo::commands::run_chrome_cli, {"enable", "--mode", "control"}), "");
  EXPECT_EQ(m.client->params(0), R"({"mode":"control"})");
  // A status of the wrong shape prints nothing, not even the header.
  Harness bad;
  bad.reply("chrome/disable", Json{{"connected", true}});
  // The reply lacks most status fields, so decoding fails. The whole status must be decoded before
  // the first line is printed, or the user would read "disabled" and then an error.
  EXPECT_NE(run(bad, kelvo::commands::run_chrome_cli, {"disable"}), "");
  EXPECT_EQ(bad.out, "");
}

// The table pins how scope words are read. No scope, or --scope without a value, is sent as null;
// "global" becomes "Global"; another word is a project. "project:" in front is dropped even when
// doubled, so "project:project:alpha" and a plain "alpha" would name the same project. "providers
// set" takes its provider by place, so even "--model" is accepted as one.
TEST(OneShotCommands, MemoryScopesOutputsAndReembed) {
  struct Case {
    Words words;
    const char* method;
    const char* params;
  } cases[] = {
      {{"list"}, "memory/list", R"({"scope":null,"limit":50})"},
      {{"list", "--scope", "global"}, "memory/list", R"({"scope":"Global","limit":50})"},
      {{"query", "tea", "--scope"}, "memory/query", R"({"scope":null,"text":"tea","limit":10,"includeGlobal":false})"},
      {{"query", "tea", "--include-global", "--scope", "project:project:alpha"}, "memory/query",
       R"({"scope":{"Project":"alpha"},"text":"tea","limit":10,"includeGlobal":true})"},
      {{"save", "note", "--scope", "beta"}, "memory/save", R"({"scope":{"Project":"beta"},"text":"note","metadata":{}})"},
      {{"providers", "set", "--model", "m"}, "memory/provider/set", R"({"providerId":"--model","model":"m"})"},
  };
  for (const Case& c : cases) {
    Harness h;
    // One reply holds the fields that the different methods need, so the same line serves every
    // row.
    h.reply(c.method, Json{{"memories", Json::array()}, {"results", Json::array()}, {"memoryId", "m1"}});
    EXPECT_EQ(run(h, kelvo::commands::run_memory_cli, c.words), "") << c.params;
    // Checked before the first request is read, since indexing an empty list would end the test
    // program instead of failing one test.
    ASSERT_EQ(h.client->sent.size(), 1u);
    EXPECT_EQ(h.client->sent[0].method, c.method);
    EXPECT_EQ(h.client->params(0), c.params);
    EXPECT_EQ(h.client->sent[0].id, Json(c.method));
  }
  Harness l;
  l.reply("memory/list", Json{{"memories", Json::array({Json{{"scope", Json{{"Project", "alpha"}}}, {"text", "two\n  lines  here"}},
                                                        Json{{"id", "m2"}, {"scope", "Global"}, {"text", "g"}}})}});
  EXPECT_EQ(run(l, kelvo::commands::run_memory_cli, {"list"}), "");
  // The first memory has no id, so its line starts with an empty column and the later columns keep
  // their places. Line breaks and runs of blanks inside a text are folded to one blank to keep one
  // memory per line.
  EXPECT_EQ(l.out, "\tproject:alpha\ttwo lines here\nm2\tglobal\tg\n");
  Harness q;
  q.reply("memory/query", Json{{"results", Json::array({Json{{"score", 0.87654f}, {"memory", Json{{"id", "m1"}, {"scope", "Global"}, {"text", "a  b"}}}}})}});
  EXPECT_EQ(run(q, kelvo::commands::run_memory_cli, {"query", "a"}), "");
  // The score is rounded to three decimals: 0.87654 becomes 0.877.
  EXPECT_EQ(q.out, "0.877\tm1\ta b\n");
  Harness r;
  r.reply("memory/read", Json{{"memory", Json{{"id", "m1"}, {"scope", "Global"}, {"text", "kept\n  as is"}}}});
  EXPECT_EQ(run(r, kelvo::commands::run_memory_cli, {"read", "m1"}), "");
  // Reading a single memory prints its text unfolded, with its line break and indent, and adds one
  // line break at the end.
  EXPECT_EQ(r.out, "kept\n  as is\n");
  Harness none;
  // An unknown id is answered with null. The command then prints nothing and still succeeds.
  none.reply("memory/read", Json{{"memory", Json()}});
  EXPECT_EQ(run(none, kelvo::commands::run_memory_cli, {"read", "zz"}), "");
  EXPECT_EQ(none.out, "");
  Harness re;
  EXPECT_EQ(run(re, kelvo::commands::run_memory_cli, {"reembed"}), "");
  EXPECT_EQ(re.out, "queued reembed\topenai\ttext-embedding-3-large\n");
  EXPECT_EQ(re.builds, 1);
  EXPECT_TRUE(re.client->sent.empty());
  Harness pl;
  pl.reply("memory/provider/list", Json{{"selected", Json{{"providerId", "openai"}, {"model", "m"}}},
                                        {"providers", Json::array({Json{{"id", "openai"}, {"name", "OpenAI"}, {"defaultModel", "d"}}})}});
  EXPECT_EQ(run(pl, kelvo::commands::run_memory_cli, {"providers", "list"}), "");
  // The display name in the reply is not printed: a provider line has the id and the default
  // model.
  EXPECT_EQ(pl.out, "selected\topenai\tm\nprovider\topenai\td\n");
  EXPECT_EQ(kelvo_base::to_json_string(pl.client->sent.at(0).params.value_or(kelvo_base::Json())), "{}");
}

// The source is passed as JSON because it comes in two shapes: a plain word such as "builtIn", or
// an object that names a plugin. The description holds a line break that the list must fold.
Json skill_json(const std::string& name, Json source, const char* activation, const char* exposure,
                Json diagnostics = Json::array()) {
  return Json{{"id", "x:" + name}, {"name", name}, {"canonicalPath", "/skills/" + name + "/SKILL.md"},
              {"source", std::move(source)}, {"exposure", exposure}, {"activation", activation},
              {"description", "does\n  things"}, {"experimental", false}, {"diagnostics", std::move(diagnostics)}};
}

TEST(OneShotCommands, SkillsListAndUpdates) {
  Harness h;
  h.reply("skills/list",
          Json{{"skills", Json::array({skill_json("review", Json{{"plugin", Json{{"plugin_id", "gh"}}}}, "enabled", "global",
                                                  Json::array({"one", "two"})),
                                       skill_json("lint", "builtIn", "experimental", "direct_only")})},
               {"diagnostics", Json::array({"bad  file"})}});
  EXPECT_EQ(run(h, kelvo::commands::run_skills_cli, {}), "");
  // A skill's own diagnostics follow its line, under its name. Those of the whole list come last
  // under "registry". Wire names change for reading: "builtIn" to "built-in", "direct_only" to
  // "direct-only", and a plugin source to "plugin:gh".
  EXPECT_EQ(h.out,
            "review\tplugin:gh\tenabled\tglobal\t/skills/review/SKILL.md\tdoes things\n"
            "diagnostic\treview\tone\ndiagnostic\treview\ttwo\n"
            "lint\tbuilt-in\texperimental\tdirect-only\t/skills/lint/SKILL.md\tdoes things\n"
            "diagnostic\tregistry\tbad file\n");
  // The server answers an update with the full list of skills, not just the changed one, so the
  // command has to choose what to show.
  Json updated{{"skills", Json::array({skill_json("review", "workspace", "disabled", "global"),
                                       skill_json("lint", "user", "enabled", "global")})},
               {"diagnostics", Json::array()}};
  Harness d;
  d.reply("skills/setEnabled", updated);
  EXPECT_EQ(run(d, kelvo::commands::run_skills_cli, {"disable", "review"}), "");
  EXPECT_EQ(d.client->params(0), R"({"selector":{"name":{"name":"review"}},"enabled":false})");
  // The selector was a name, and only the skill of that name is printed although the reply holds
  // two.
  EXPECT_EQ(d.out, "review\tdisabled\tglobal\n");
  Harness all;
  all.reply("skills/setExposure", updated);
  EXPECT_EQ(run(all, kelvo::commands::run_skills_cli, {"exposure", "/x/SKILL.md", "direct-only"}), "");
  EXPECT_EQ(all.client->params(0), R"({"selector":{"path":{"path":"/x/SKILL.md"}},"exposure":"direct_only"})");
  // The word was sent as a path, and no skill in the reply has it as its path. With nothing to
  // pick out, the command prints all of them rather than nothing.
  EXPECT_EQ(all.out, "review\tdisabled\tglobal\nlint\tenabled\tglobal\n");
}

TEST(OneShotCommands, AutomationsPrintTheRawResult) {
  Harness h;
  h.reply("automations/create", Json{{"automation", Json{{"id", "a1"}}}});
  EXPECT_EQ(run(h, kelvo::commands::run_automations_cli,
                {"create", "--name", "n", "--cwd", "/p", "--prompt", "go", "--interval-seconds", "60"}),
            "");
  // Pins the defaults of a new automation: enabled, catching up on the latest run only, and
  // allowing runs to overlap. The seconds are sent as a number inside the interval, not as the
  // word that was typed.
  EXPECT_EQ(h.client->params(0),
            R"({"name":"n","project":{"cwd":"/p"},"schedule":{"interval":{"seconds":60}},"prompt":"go","enabled":true,"catchUp":"runLatestOnly","concurrency":"allow"})");
  EXPECT_EQ(h.out, "{\n  \"automation\": {\n    \"id\": \"a1\"\n  }\n}\n");
  Harness r;
  r.reply("automations/runs", Json{{"runs", Json::array()}});
  EXPECT_EQ(run(r, kelvo::commands::run_automations_cli, {"runs", "a1", "--state"}), "");
  // A --state without a value is dropped and no filter is sent, while an unknown state such as
  // "done" is refused in the table above.
  EXPECT_EQ(r.client->params(0), R"({"automationId":"a1"})");
  Harness s;
  s.reply("automations/status", Json{{"running", true}});
  EXPECT_EQ(run(s, kelvo::commands::run_automations_cli, {"status"}), "");
  EXPECT_EQ(kelvo_base::to_json_string(s.client->sent.at(0).params.value_or(kelvo_base::Json())), "{}");
  Harness e;
  e.client->errors["automations/delete"] = kelvo_protocol::JsonRpcError{-32002, "automation not found", std::nullopt};
  // Here the code comes before the message, unlike the bracketed form that ps and replay use.
  EXPECT_EQ(run(e, kelvo::commands::run_automations_cli, {"delete", "zz"}), "-32002: automation not found");
  EXPECT_EQ(e.client->sent.at(0).id, Json(1));
}

TEST(OneShotCommands, MediaProvidersModelsAndGenerate) {
  // The second provider's id differs from the first in its capitals and its last digit. Its model
  // leaves out the flags for default and edit, so they have to count as false.
  Json providers{{"defaultProvider", "openai"},
                 {"providers", Json::array({Json{{"id", "openai"}, {"displayName", "OpenAI"}, {"configured", true}, {"supportsImages", true},
                                                 {"imageModels", Json::array({Json{{"id", "img-1"}, {"displayName", "Image 1"}, {"provider", "openai"},
                                                                                   {"isDefault", true}, {"supportsEdit", true}}})}},
                                            Json{{"id", "OpenAI2"}, {"displayName", "Other"}, {"configured", false}, {"supportsImages", false},
                                                 {"imageModels", Json::array({Json{{"id", "m"}, {"displayName", "M"}, {"provider", "OpenAI2"}}})}}})}};
  Harness h;
  h.reply("media/image/providers/list", providers);
  EXPECT_EQ(run(h, kelvo::commands::run_media_cli, {"providers"}), "");
  EXPECT_EQ(h.out, "openai (default)\tOpenAI\tconfigured=true\timages=true\nOpenAI2\tOther\tconfigured=false\timages=false\n");
  Harness m;
  m.reply("media/image/providers/list", providers);
  EXPECT_EQ(run(m, kelvo::commands::run_media_cli, {"models"}), "");
  // The flags are joined with a comma. A model without any keeps its last column, empty, so the
  // line ends in a tab.
  EXPECT_EQ(m.out, "openai/img-1\tImage 1\tdefault,edit\nOpenAI2/m\tM\t\n");
  Harness none;
  none.reply("media/image/providers/list", providers);
  EXPECT_EQ(run(none, kelvo::commands::run_media_cli, {"models", "--provider", "nobody"}), "");
  // The full list came back, yet nothing is printed: the command filters by provider itself, and a
  // provider that matches nothing is not an error.
  EXPECT_EQ(none.out, "");
  Harness g;
  g.reply("media/image/generate",
          Json{{"response", Json{{"outputs", Json::array({Json{{"artifact", Json{{"id", "art1"}, {"mimeType", "image/png"}, {"byteSize", 1234},
                                                                              {"storePath", "/store/art1.png"}}}}})},
                                 {"revisedPrompt", "a cat, drawn"}}}});
  EXPECT_EQ(run(g, kelvo::commands::run_media_cli, {"generate", "cat", "--count", "2", "--size", "1024x1024", "--model", "m"}), "");
  // The count is sent as a number and the keys follow the request type, not the order typed. The
  // provider was not given and is left out instead of sent as null.
  EXPECT_EQ(g.client->params(0), R"({"prompt":"cat","model":"m","size":"1024x1024","count":2})");
  EXPECT_EQ(g.client->sent.at(0).id, Json(std::uint64_t{1}));
  EXPECT_EQ(g.out, "art1\timage/png\t1234 bytes\t/store/art1.png\nrevised prompt: a cat, drawn\n");
}

TEST(OneShotCommands, MarketplacePluginAndSetup) {
  // A built-in entry that is not enabled. The wire words "claude" and "bakedIn" are printed as
  // "Claude" and "BakedIn".
  Json descriptor{{"id", "claude"}, {"kind", "claude"}, {"displayName", "Claude plugins"}, {"state", "bakedIn"}, {"enabled", false}};
  Harness l;
  l.reply("marketplaces/list", Json{{"marketplaces", Json::array({descriptor})}});
  EXPECT_EQ(run(l, kelvo::commands::run_marketplace_cli, {"list"}), "");
  EXPECT_EQ(l.out, "claude\tClaude\tBakedIn\tdisabled\tClaude plugins\n");
  EXPECT_EQ(kelvo_base::to_json_string(l.client->sent.at(0).params.value_or(kelvo_base::Json())), "{}");
  Harness a;
  a.reply("marketplaces/add", Json{{"marketplace", descriptor}});
  EXPECT_EQ(run(a, kelvo::commands::run_marketplace_cli, {"add", "mine", "--kind", "anthropic", "--github", "o/r", "--ref", "main"}), "");
  // "anthropic" is another word for the kind "claude". Without --name the id also serves as the
  // display name.
  EXPECT_EQ(a.client->params(0), R"({"id":"mine","displayName":"mine","kind":"claude","source":{"kind":"github","repo":"o/r","refName":"main"}})");
  // The line describes the marketplace the server returned, hence "claude" here although "mine"
  // was asked for.
  EXPECT_EQ(a.out, "added\tclaude\tClaude\tClaude plugins\n");
  Harness show;
  show.reply("marketplaces/plugin", Json{{"plugin", Json()}});
  EXPECT_EQ(run(show, kelvo::commands::run_marketplace_cli, {"show", "m", "p"}), "");
  EXPECT_EQ(show.out, "null\n");
  Harness bad;
  // The message only has to name the rejected word; its other wording is left open. The next check
  // shows that the word was refused before a request went out.
  EXPECT_EQ(run(bad, kelvo::commands::run_marketplace_cli, {"install-default", "npm"}).find("npm") != std::string::npos, true);
  EXPECT_TRUE(bad.client->sent.empty());

  Json record{{"marketplaceId", "m"}, {"pluginId", "p"}, {"variantKey", "m/p"}, {"installPath", "/plugins/m/p"}, {"state", "installed"}};
  Harness all;
  // The same record twice gives two lines, so the command prints the list as it came and does not
  // merge equal entries.
  all.reply("plugins/install_all_variants", Json{{"plugins", Json::array({record, record})}});
  EXPECT_EQ(run(all, kelvo::commands::run_plugin_cli, {"install", "m", "p", "--all-variants"}), "");
  // The flag selects another method rather than adding a field to the normal install request.
  EXPECT_EQ(all.client->sent.at(0).method, "plugins/install_all_variants");
  EXPECT_EQ(all.out, "installed\tm/p\t/plugins/m/p\ninstalled\tm/p\t/plugins/m/p\n");
  Harness dis;
  dis.reply("plugins/disable", Json{{"plugin", Json()}});
  EXPECT_EQ(run(dis, kelvo::commands::run_plugin_cli, {"disable", "m/p"}), "");
  EXPECT_EQ(dis.out, "disabled\tfalse\n");

  Harness setup;
  setup.reply("marketplaces/install_default", Json{{"marketplaces", Json::array({descriptor})}});
  EXPECT_EQ(run(setup, kelvo::commands::run_setup_cli, {"marketplaces", "--defaults", " Claude "}), "");
  // The selection is trimmed and read without regard to case, and "claude" is sent under the name
  // "anthropic". So " Claude " with blanks and a capital still works.
  EXPECT_EQ(setup.client->params(0), R"({"selection":"anthropic"})");
  EXPECT_EQ(setup.out, "claude\tBakedIn\tClaude plugins\n");
}

TEST(OneShotCommands, WorkflowScanPrintsItemsAndErrorsApart) {
  Harness h;
  h.reply("workflow/scan",
          Json{{"scan", Json{{"items", Json::array({Json{{"id", "i1"}, {"title", "Guide"}, {"approvalRequired", true},
                                                         {"source", Json{{"sourceType", "mcpServer"}, {"path", "/p/.mcp.json"}}}}})},
                             {"errors", Json::array({Json{{"path", "/p/x"}, {"message", "unreadable"}}})}}}});
  EXPECT_EQ(run(h, kelvo::commands::run_workflow_cli, {"scan", "--workspace", "/p"}), "");
  EXPECT_EQ(h.client->params(0), R"({"workspace":"/p","includeUser":true})");
  EXPECT_EQ(h.out, "i1\tMcpServer\tapproval\tGuide\t/p/.mcp.json\n");
  // What could not be scanned goes to the error stream, and the command still succeeds with the
  // items it found.
  EXPECT_EQ(h.err, "error\t/p/x\tunreadable\n");
  Harness e;
  e.reply("workflow/enable", Json{{"item", Json{{"id", "i1"}, {"title", "Guide"}}}, {"decision", Json{{"sourceHash", "abc"}}}});
  // The action must be the first word. With the flag in front the usage comes back, although a
  // reply stands ready and the id is present.
  EXPECT_EQ(run(e, kelvo::commands::run_workflow_cli, {"--approve-side-effects", "i1"}), "usage: kelvo workflow <scan|preview [ITEM_ID]|import ITEM_ID>");
  Harness ok;
  ok.reply("workflow/enable", Json{{"item", Json{{"id", "i1"}, {"title", "Guide"}}}, {"decision", Json{{"sourceHash", "abc"}}}});
  EXPECT_EQ(run(ok, kelvo::commands::run_workflow_cli, {"enable", "i1", "--approve-side-effects"}), "");
  EXPECT_EQ(ok.client->params(0), R"({"itemId":"i1","approveSideEffects":true})");
  EXPECT_EQ(ok.out, "enabled\ti1\tGuide\tabc\n");
}

// Writes a small transcript of three request and response pairs, then replays it twice: once
// against a server that fails on the second request, and once with success throughout.
TEST(OneShotCommands, LiveReplaySendsTheRecordedRequestsAndStopsAtTheFirstError) {
  namespace t = kelvo_api_transcript;
  kelvo_base::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "replay.jsonl";
  std::string text;
  t::ApiTranscriptHeader header;
  header.kelvo_version = "0.7.21";
  t::write_jsonl_record(text, header);
  // Requests and responses share one sequence, so the three pairs take the numbers 1 to 6.
  std::uint64_t seq = 1;
  for (const char* method : {"thread/list", "thread/read", "thread/state"}) {
    t::ApiRequest request;
    request.seq = seq++;
    request.client = "exec";
    request.request = Json{{"jsonrpc", "2.0"}, {"id", method}, {"method", method}, {"params", Json::object()}};
    t::write_jsonl_record(text, request);
    t::ApiResponse response;
    response.seq = seq++;
    response.response = Json{{"jsonrpc", "2.0"}, {"id", method}, {"result", Json::object()}};
    t::write_jsonl_record(text, response);
  }
  // The unnamed stream is closed at the end of this statement, so the file is complete before a
  // replay opens it.
  std::ofstream(path) << text;
  {
    // Lives only inside this block, so its change to the variable is undone before the next one
    // sets it to 1. It also shields the check from a value in the tester's own environment.
    kelvo_base::testing::ScopedEnv unset("KELVO_LIVE_REPLAY", std::nullopt);
    Harness guarded;
    // The file does not exist, yet the error is about the variable. The permission is checked
    // before the transcript is opened.
    EXPECT_EQ(run(guarded, kelvo::commands::run_replay_cli, {"/does/not/exist", "--live"}),
              "live replay requires KELVO_LIVE_REPLAY=1");
  }
  kelvo_base::testing::ScopedEnv live("KELVO_LIVE_REPLAY", "1");
  Harness h;
  // This answer differs from the recorded empty object, and the replay still goes on to the next
  // request. What stops a replay is an error, not a different result.
  h.reply("thread/list", Json{{"data", Json::array()}});
  h.client->errors["thread/read"] = kelvo_protocol::JsonRpcError{-32602, "invalid saved thread id", std::nullopt};
  EXPECT_EQ(run(h, kelvo::commands::run_replay_cli, {path.string(), "--live", "--speed=step"}),
            "live replay request failed: invalid saved thread id (-32602)");
  // The third request must not be sent: after a failure the rest of the recording may build on a
  // step that did not happen.
  EXPECT_EQ(h.client->sent.size(), 2u);
  Harness ok;
  ok.reply("thread/list", Json::object());
  ok.reply("thread/read", Json::object());
  ok.reply("thread/state", Json::object());
  EXPECT_EQ(run(ok, kelvo::commands::run_replay_cli, {path.string(), "--live"}), "");
  // Counts the requests sent, 3, not the seven records in the file.
  EXPECT_EQ(ok.out, "Live replay OK: " + path.string() + " (3 requests)\n");
}

// An editor is offered the Codex sign-in when the provider or the model's prefix names Codex, or
// when nothing is named but a sign-in is stored. A stored sign-in does not matter once another
// provider is named: "openai" gives no method even though the user is signed in.
TEST(OneShotCommands, AcpChoosesCodexSignInOnlyForTheCodexProvider) {
  struct Case {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    bool signed_in;
    bool codex;
  } cases[] = {
      {std::nullopt, std::nullopt, true, true},     // nothing named, a sign-in stored: the editor default
      {std::nullopt, std::nullopt, false, false},   // nothing named, no sign-in: nothing to sign in to
      {"codex", std::nullopt, false, true},
      {"openai", std::nullopt, true, false},
      {std::nullopt, "kelvo/openai/gpt-5", true, false},
      {std::nullopt, "kelvo/codex/gpt-5", false, true},
  };
  for (const Case& c : cases) {
    kelvo_config::Config config;
    config.provider = c.provider;
    config.model = c.model;
    // Two steps as in the program: the first fills in the provider where the configuration leaves
    // it open, the second derives the offered methods from that result.
    kelvo::commands::AcpAgentSetup setup =
        kelvo::commands::acp_agent_setup(kelvo::commands::acp_config(config, c.signed_in));
    EXPECT_EQ(setup.name, "kelvo");
    EXPECT_EQ(setup.version, "0.7.21");
    EXPECT_EQ(setup.title, "Kelvo");
    // Stays empty in the cases without Codex, so a setup that offers any method there fails the
    // comparison.
    std::vector<kelvo::commands::AcpAuthMethod> expected;
    if (c.codex) {
      expected.push_back({"codex-login", "Sign in with Codex", "Sign in to your ChatGPT account in a browser."});
    }
    EXPECT_EQ(setup.auth_methods, expected) << c.provider.value_or("-") << " " << c.model.value_or("-");
  }
  // A named model keeps the provider unset.
  kelvo_config::Config named;
  named.model = "gpt-5";
  EXPECT_FALSE(kelvo::commands::acp_config(named, true).provider);
}

// Switching to another agent starts the program again with the user's words and environment, minus
// whatever chose the old agent. A leftover choice could overrule the new one.
TEST(OneShotCommands, RelaunchArgumentsDropTheOldChoice) {
  using kelvo::commands::relaunch_args;
  Words line{"resume", "t1", "--backend", "codex", "--record-api-transcript", "/tmp/t.jsonl", "--config-dir", "/c", "--yolo"};
  // "resume t1", the old backend and the transcript path are dropped with their values, while
  // --config-dir and --yolo stay. The new choice is added at the end.
  EXPECT_EQ(relaunch_args(line, "pi", std::nullopt), (Words{"--config-dir", "/c", "--yolo", "--backend", "pi"}));
  // "kelvo" adds no --backend word. "resume" has no id here, and the flag after it must survive
  // instead of being taken for one. A value joined with "=" is dropped together with its flag.
  EXPECT_EQ(relaunch_args({"resume", "--chrome", "--model=x/y/z"}, "kelvo", std::nullopt), (Words{"--chrome"}));
  // When a model is given it is the only choice written. No --backend is added, although "codex"
  // was passed.
  EXPECT_EQ(relaunch_args({"--model", "a/b/c"}, "codex", kelvo_api::model_ref::ModelRef::parse("kelvo/mock/mock")),
            (Words{"--model", "kelvo/mock/mock"}));
  // Writable arrays are needed because an environment is an array of pointers to non-const
  // characters. KELVO_MODELS begins like KELVO_MODEL and must be kept, so names have to match up
  // to the "=", not just at the start.
  char a[] = "HOME=/h", b[] = "KELVO_MODEL=x/y/z", c[] = "KELVO_BACKEND=pi", d[] = "KELVO_PROVIDER=p",
       e[] = "KELVO_MODELS=kept";
  // Ends with a null pointer, as the system's own environment does; the function gets no length.
  char* environment[] = {a, b, c, d, e, nullptr};
  EXPECT_EQ(kelvo::commands::relaunch_environment(environment), (std::vector<std::string>{"HOME=/h", "KELVO_MODELS=kept"}));
}

// A source without a flag is sorted by its look and by what is on disk. "local/market" and
// "acme/plugins" have the same form, but the first exists as a folder and is taken as a path,
// while the second becomes a GitHub repository. A word without a slash is a path, a URL ending in
// .git is a git source, and an explicit --github wins over the positional word.
TEST(OneShotCommands, MarketplaceAddTakesAPositionalSourceByItsLook) {
  kelvo_cli_testing::ScratchWorkspace ws;  // the working folder is <root>/ws
  // Writing this file creates the folder "local/market" below the working folder. Without it the
  // first row would look like an owner and a repository.
  ws.write("ws/local/market/.keep", "");
  struct Case {
    Words words;
    std::string source;
  } cases[] = {
      {{"add", "m", "local/market"}, R"({"kind":"localPath","path":"local/market"})"},
      {{"add", "m", "acme/plugins", "--ref", "v1"}, R"({"kind":"github","repo":"acme/plugins","refName":"v1"})"},
      {{"add", "m", "nowhere"}, R"({"kind":"localPath","path":"nowhere"})"},
      {{"add", "m", "https://example.com/catalog.json"}, R"({"kind":"httpJson","url":"https://example.com/catalog.json"})"},
      {{"add", "m", "https://example.com/m.git", "--catalog-path", "c.json"},
       R"({"kind":"git","url":"https://example.com/m.git","catalogPath":"c.json"})"},
      {{"add", "m", "x/y", "--github", "o/r"}, R"({"kind":"github","repo":"o/r"})"},
  };
  Json descriptor{{"id", "m"}, {"kind", "custom"}, {"displayName", "m"}, {"state", "installed"}, {"enabled", true}};
  for (const Case& c : cases) {
    Harness h;
    h.reply("marketplaces/add", Json{{"marketplace", descriptor}});
    EXPECT_EQ(run(h, kelvo::commands::run_marketplace_cli, c.words), "") << c.words[2];
    ASSERT_EQ(h.client->sent.size(), 1u);
    // Compares the source object alone, so the rows need not repeat the id and the display name.
    EXPECT_EQ(kelvo_base::to_json_string(h.client->sent[0].params->at("source")), c.source) << c.words[2];
    // Without --kind the field is left out altogether, so the server can tell "not given" from a
    // kind the user chose.
    EXPECT_EQ(h.client->sent[0].params->find("kind"), nullptr);
  }
}

// Builds a reply from the real run type. Only the id and the status vary, so every line that
// prints the title shows "Count files".
Json workflow_run_json(const std::string& id, kelvo_api::dynamic_workflows::WorkflowRunStatus status) {
  kelvo_api::dynamic_workflows::WorkflowRun run;
  run.run_id = id;
  run.status = status;
  run.script.script_id = "s1";
  run.script.name = "Count files";
  return kelvo_base::to_json(run);
}

TEST(OneShotCommands, WorkflowsSendTheirRequestsAndPrintTheirLines) {
  using S = kelvo_api::dynamic_workflows::WorkflowRunStatus;
  kelvo_base::testing::TempDir scratch;
  const std::string script = (scratch.path() / "flow.js").string();
  std::ofstream(script) << "export default 1;\n";

  Harness plan;
  plan.reply("workflows/plan", Json{{"run", workflow_run_json("r1", S::AwaitingApproval)}, {"approvalRequired", true}});
  EXPECT_EQ(run(plan, kelvo::commands::run_workflows_cli, {"plan", "count", "files", "--script", script, "extra"}), "");
  EXPECT_EQ(plan.out, "planned\tr1\tCount files\tAwaitingApproval\n");
  // The prompt is made of the words before the first flag, so "extra" after the script is not part
  // of it. The script is sent as the file's content, with its line break, because the request
  // carries no path.
  EXPECT_EQ(plan.client->params(0), R"({"prompt":"count files","arguments":{},"script":"export default 1;\n"})");
  Harness bare;
  bare.reply("workflows/plan", Json{{"run", workflow_run_json("r0", S::Drafted)}, {"approvalRequired", false}});
  EXPECT_EQ(run(bare, kelvo::commands::run_workflows_cli, {"plan"}), "");
  // Planning without words is allowed: the prompt is empty and the script key is missing rather
  // than null.
  EXPECT_EQ(bare.client->params(0), R"({"prompt":"","arguments":{}})");

  // run approves even a plan that needs no approval.
  Harness go;
  go.reply("workflows/plan", Json{{"run", workflow_run_json("r2", S::Queued)}, {"approvalRequired", false}});
  go.reply("workflows/approve", Json{{"run", workflow_run_json("r2", S::Running)}, {"approval", Json::object()}});
  EXPECT_EQ(run(go, kelvo::commands::run_workflows_cli, {"run", "--script", script}), "");
  EXPECT_EQ(go.out, "running\tr2\tRunning\n");
  // A plan and then an approval. The order matters, since the approval needs the run id that the
  // plan returned.
  ASSERT_EQ(go.client->sent.size(), 2u);
  // The run action takes no prompt words here, so a fixed text fills that field.
  EXPECT_EQ(go.client->params(0),
            R"({"prompt":"run saved workflow script","arguments":{},"script":"export default 1;\n"})");
  EXPECT_EQ(go.client->params(1), R"({"runId":"r2","decision":"runOnce"})");
  Harness missing;
  EXPECT_NE(run(missing, kelvo::commands::run_workflows_cli, {"run", "--script"}), "") << "reads a file named --script";
  // The file is read before the first request, so an unreadable script leaves no planned run
  // behind.
  EXPECT_TRUE(missing.client->sent.empty());

  Harness deny;
  deny.reply("workflows/approve", Json{{"run", workflow_run_json("r3", S::Stopped)}, {"approval", Json::object()}});
  EXPECT_EQ(run(deny, kelvo::commands::run_workflows_cli, {"approve", "r3", "--deny"}), "");
  EXPECT_EQ(deny.out, "approved\tr3\tStopped\n");
  // The --deny flag changes the decision; the method stays the same as for an approval.
  EXPECT_EQ(deny.client->params(0), R"({"runId":"r3","decision":"deny"})");

  Harness list;
  kelvo_api::dynamic_workflows::WorkflowRunSummary summary;
  summary.run_id = "r4";
  summary.status = S::ApprovalWait;
  summary.title = "Lint";
  list.reply("workflows/list", Json{{"runs", Json::array({kelvo_base::to_json(summary)})}});
  EXPECT_EQ(run(list, kelvo::commands::run_workflows_cli, {"list"}), "");
  EXPECT_EQ(list.out, "r4\tApprovalWait\tLint\n");
  // Without a further word, runs that have already ended are not asked for.
  EXPECT_EQ(list.client->params(0), R"({"includeTerminal":false})");

  // Operands go by place: a flag before the id is taken as the id, and counts.
  Harness get;
  get.reply("workflows/get", Json{{"run", workflow_run_json("r5", S::Completed)}});
  EXPECT_EQ(run(get, kelvo::commands::run_workflows_cli, {"get", "--include-script-body", "r5"}), "");
  EXPECT_EQ(get.client->params(0), R"({"runId":"--include-script-body","includeScriptBody":true,"includeAgents":true})");
  // This action prints the run itself as indented JSON, unlike its neighbours with their single
  // tab-separated line.
  EXPECT_EQ(get.out, kelvo_base::to_json_pretty(workflow_run_json("r5", S::Completed)) + "\n");

  Harness pause;
  pause.reply("workflows/pause", Json{{"run", workflow_run_json("r6", S::Paused)}});
  EXPECT_EQ(run(pause, kelvo::commands::run_workflows_cli, {"pause", "r6"}), "");
  EXPECT_EQ(pause.out, "paused\tr6\tPaused\n");
  // Agents that are already at work are left to finish unless the user asks otherwise.
  EXPECT_EQ(pause.client->params(0), R"({"runId":"r6","cancelRunningAgents":false})");

  Harness restart;
  restart.reply("workflows/restartAgent",
                Json{{"run", workflow_run_json("r7", S::Running)}, {"agent", Json{{"agentId", "a2"}}}});
  EXPECT_EQ(run(restart, kelvo::commands::run_workflows_cli, {"restart-agent", "r7", "a2"}), "");
  EXPECT_EQ(restart.out, "restarted\tr7\ta2\n");

  Harness save;
  save.reply("workflows/save", Json{{"script", Json{{"name", "lint"}, {"source", Json{{"kind", "user"}}}}}});
  EXPECT_EQ(run(save, kelvo::commands::run_workflows_cli, {"save", "r7", "lint"}), "");
  // The saved script's source has no path in the reply, and the missing value is shown as "-".
  EXPECT_EQ(save.out, "saved\tlint\t-\n");
  // The scope falls back to the workspace and overwriting to false, so a plain save does not ask
  // to replace a script of that name.
  EXPECT_EQ(save.client->params(0), R"({"runId":"r7","name":"lint","scope":"workspace","overwrite":false})");

  Harness scripts;
  scripts.reply("workflows/scripts/list",
                Json{{"scripts", Json::array({Json{{"scriptId", "b1"}, {"name", "Review"}, {"source", Json{{"kind", "builtIn"}}}}})}});
  EXPECT_EQ(run(scripts, kelvo::commands::run_workflows_cli, {"scripts", "list"}), "");
  EXPECT_EQ(scripts.out, "b1\tBuiltIn\tReview\n");
  EXPECT_EQ(scripts.client->params(0), R"({"includeUser":true,"includeBuiltin":true})");
  Harness del;
  del.reply("workflows/scripts/delete", Json{{"scriptId", "b1"}, {"deleted", true}});
  EXPECT_EQ(run(del, kelvo::commands::run_workflows_cli, {"scripts", "delete", "b1"}), "");
  EXPECT_EQ(del.out, "deleted\tb1\ttrue\n");
  // Without the flag for it, the request asks to keep the file on disk.
  EXPECT_EQ(del.client->params(0), R"({"scriptId":"b1","deleteFile":false})");
}

TEST(OneShotCommands, PagewickSubmitsFollowsTheTaskAndLabelsReruns) {
  using kelvo_api::tasks::TaskState;
  Harness h;
  h.reply("pagewick/submit", Json{{"task", task_json("p1", TaskState::Queued)}});
  // This reply has no "dropped_bytes", unlike those in the tasks test, so the field has to be
  // optional when decoded.
  h.reply("tasks/get", Json{{"task", task_json("p1", TaskState::Running)}, {"logs", Json::array()}});
  h.reply("tasks/get", Json{{"task", task_json("p1", TaskState::Failed)},
                            {"logs", Json::array({Json{{"stream", "stdout"}, {"chunk", "boom"}}})}});
  // Task words are collected around the flags: "open", "the" and "page" become one sentence.
  // --browser is given twice and the last value wins, so "a" is replaced by "firefox".
  EXPECT_EQ(run(h, kelvo::pagewick::run_pagewick_cli, {"run", "--headed", "open", "the", "--browser", "a", "--browser",
                                                     "firefox", "page"}),
            "")
      << "a failed task is not a failed command";
  // The failure shows in the last line's state, not in the command's result. A line break is added
  // after "boom", as for the tasks command.
  EXPECT_EQ(h.out, "p1\tprocess\tQueued\tprocess\nboom\np1\tprocess\tFailed\n");
  // --headed is sent as headless false. Without either flag the field is null, as in the prepare
  // case below, so the server can tell "not given" from a choice.
  EXPECT_EQ(h.client->params(0),
            R"({"task":"open the page","mode":"run","startUrl":null,"taskId":null,"browser":"firefox","headless":false,)"
            R"("outputDir":null,"timeoutSeconds":null,"threadId":null,"turnId":null,"workspace":null})");

  Harness dash;
  dash.reply("pagewick/prepare", Json{{"taskId", "t"}, {"workspace", Json{{"root", "/w"}}}});
  // "--" ends the flags, so "-x" is taken as the task instead of being refused as an unknown
  // option.
  EXPECT_EQ(run(dash, kelvo::pagewick::run_pagewick_cli, {"prepare", "--", "-x"}), "");
  EXPECT_EQ(dash.out, "{\n  \"root\": \"/w\"\n}\n");
  EXPECT_EQ(dash.client->params(0), R"({"task":"-x","mode":"run","startUrl":null,"taskId":null,"browser":null,)"
                                    R"("headless":null,"outputDir":null,"workspace":null})");

  // The run number is padded with zeros to three digits and never cut: 7 gives "run_007", 1234
  // gives "run_1234".
  for (const auto& [id, label] : std::vector<std::pair<std::uint64_t, std::string>>{{7, "run_007"}, {1234, "run_1234"}}) {
    Harness r;
    r.reply("pagewick/rerun", Json{{"task", task_json("p2", TaskState::Queued)}, {"runId", id}, {"runDir", "/w/runs/x"}});
    r.reply("tasks/get", Json{{"task", task_json("p2", TaskState::Completed)}, {"logs", Json::array()}});
    EXPECT_EQ(run(r, kelvo::pagewick::run_pagewick_cli, {"rerun", "/w"}), "");
    // The label and the run's folder take the place of the kind in the first line. With no log
    // text, a blank line stands before the closing one.
    EXPECT_EQ(r.out, "p2\tprocess\tQueued\t" + label + "\t/w/runs/x\n\np2\tprocess\tCompleted\n");
  }

  Harness setup;
  setup.reply("pagewick/setup", Json{{"installed", true}});
  EXPECT_EQ(run(setup, kelvo::pagewick::run_pagewick_cli, {"setup", "webkit", "--dry-run"}), "");
  // The browser can be given as a plain word, without --browser. The table above limits it to one.
  EXPECT_EQ(setup.client->params(0), R"({"python":null,"browser":"webkit","dryRun":true})");
  Harness judge;
  judge.reply("pagewick/visualJudge", Json{{"visualJudge", Json{{"ok", true}}}});
  EXPECT_EQ(run(judge, kelvo::pagewick::run_pagewick_cli, {"visual-judge", "/w"}), "");
  EXPECT_EQ(judge.client->params(0), R"({"workspace":"/w","workspaceRoot":null,"runId":null,"enabled":true})");
}

TEST(OneShotCommands, AgentNodeProfilesTrustAndUsage) {
  // Gives the test its own configuration folder, so profiles and keys come from there and not from
  // the tester's home. It has to live until the end of the test, since the later checks read files
  // below it.
  kelvo_cli_testing::ScratchWorkspace ws;
  Harness usage;
  EXPECT_EQ(run(usage, kelvo::agent_node::run_agent_node_cli, {"help"}), "");
  // Line breaks are counted, so adding a line to the help means changing this number.
  EXPECT_EQ(std::count(usage.out.begin(), usage.out.end(), '\n'), 13);
  EXPECT_EQ(usage.out.rfind("Usage:\n  kelvo agent-node serve", 0), 0u);

  Harness none;
  EXPECT_EQ(run(none, kelvo::agent_node::run_agent_node_cli, {"profiles"}), "");
  // Having no profile is not an error: the command succeeds and prints an example entry for
  // config.toml.
  EXPECT_EQ(none.out.rfind("no [[agent_nodes]] profiles configured; add one to config.toml:\n\n[[agent_nodes]]\n", 0), 0u);
  EXPECT_EQ(std::count(none.out.begin(), none.out.end(), '\n'), 7);

  ws.write("config/config.toml",
           "[[agent_nodes]]\nname = \"a-very-long-studio-name\"\naddress = \"studio:7878\"\nfingerprint = \"ab\"\n"
           "token_env = \"STUDIO_TOKEN\"\n\n[[agent_nodes]]\nname = \"lab\"\naddress = \"10.0.0.2:7878\"\n"
           "fingerprint = \"cd\"\n");
  Harness listed;
  EXPECT_EQ(run(listed, kelvo::agent_node::run_agent_node_cli, {"profiles"}), "");
  // Names are padded to 14 characters and addresses to 24, and a longer name pushes its row to the
  // right without being cut. For the token, the name of the environment variable is printed, not
  // its value.
  EXPECT_EQ(listed.out,
            "name           address                  fingerprint\n"
            "a-very-long-studio-name studio:7878              ab  (token env STUDIO_TOKEN)\n"
            "lab            10.0.0.2:7878            cd\n");
  // A profile is found by its full name: "studio" does not match the longer one that contains it.
  // The error lists the known names in the order of the file.
  EXPECT_EQ(kelvo_cli_testing::error_of([] { kelvo::agent_node::profile_named("studio"); }),
            "agent-node profile \"studio\" is not configured (known: a-very-long-studio-name, lab)");

  Harness trust;
  EXPECT_EQ(run(trust, kelvo::agent_node::run_agent_node_cli, {"trust"}), "");
  EXPECT_EQ(trust.out, "usage: kelvo agent-node trust list | revoke <controller-fingerprint>\n");
  // The folder exists after this run although only the usage was printed.
  EXPECT_TRUE(std::filesystem::is_directory(ws.config() / "agent-node"));
  Harness empty;
  EXPECT_EQ(run(empty, kelvo::agent_node::run_agent_node_cli, {"trust", "list"}), "");
  EXPECT_EQ(empty.out, "no enrolled controllers\n");
  Harness revoke;
  // An action without its operand is an error, while a bare "trust" prints its usage and succeeds.
  EXPECT_EQ(run(revoke, kelvo::agent_node::run_agent_node_cli, {"trust", "revoke"}),
            "usage: kelvo agent-node trust revoke <controller-fingerprint>");

  using kelvo::agent_node::value_of;
  // A flag at the end has nothing after it, which counts as not given rather than as an empty
  // value.
  EXPECT_EQ(value_of({"--listen"}, "--listen"), std::nullopt);
  // The first occurrence wins in either spelling, as the reversed case below confirms. Pagewick's
  // --browser works the other way, with the last one winning.
  EXPECT_EQ(value_of({"--listen=0.0.0.0:1", "--listen", "x"}, "--listen"), "0.0.0.0:1");
  EXPECT_EQ(value_of({"--listen", "a", "--listen=b"}, "--listen"), "a");

  // Two calls must yield the same identity. Nodes enroll a controller by its fingerprint, so a new
  // key on each call would make it a stranger every time.
  const auto first = kelvo::agent_node::controller_identity();
  const auto again = kelvo::agent_node::controller_identity();
  EXPECT_EQ(first.fingerprint, again.fingerprint);
  // 64 characters is the length of a SHA-256 digest written in hexadecimal.
  EXPECT_EQ(first.fingerprint.size(), 64u);
  const auto key = ws.config() / "agent-node" / "controller" / "controller-key.pem";
  // Read and write for the owner and nothing for group or others, that is 0600. The mask leaves
  // just the nine permission bits to compare, and equality means that one extra bit already fails.
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
