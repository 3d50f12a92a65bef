// The hook bridge: the exact settings text, the spool commands run by a
// real /bin/sh, the drain's order and filters, replies and questions.
#include "kelvo_ext_claude_code_backend/hooks.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "kelvo_base/process.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_ext_claude_code_backend::hooks {
namespace {

namespace fs = std::filesystem;
using kelvo_base::Json;

// The temporary stream closes at the end of the statement, so the file is complete, and its time
// stamped, before the caller goes on.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

void set_mtime(const fs::path& path, int seconds_ago) {
  // The time is counted back from the file clock's now, so a larger number means an older file.
  // Writing the file again would reset it.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// Runs `command` as Claude Code would: /bin/sh -c, the hook input on stdin.
kelvo_base::ProcessOutput run_hook(const std::string& command, const fs::path& state, const std::string& input) {
  // Each call has a runtime of its own and blocks until the shell is done, so the function can
  // also run on a second thread.
  kelvo_base::Runtime runtime;
  kelvo_base::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", command};
  options.env = {{"KELVO_CLAUDE_TERMINAL_STATE", state.string()}};
  // The commands read the input with cat, which ends only at end of file, so it has to come
  // through a pipe that gets closed.
  options.pipe_stdin = true;
  // The 20 seconds bound a waiting command, which would otherwise loop for as long as its state
  // folder exists.
  return runtime.block_on(kelvo_base::run_process(options, std::chrono::seconds(20), input));
}

TEST(HookSettings, IsTheExactCompactText) {
  const Json parsed = kelvo_base::parse_json(settings());
  // Parsing and writing the text again must give the same bytes, so the settings hold no spare
  // whitespace and the key order survives.
  EXPECT_EQ(kelvo_base::to_json_string(parsed), settings());
  const Json& hooks = parsed.at("hooks");
  std::vector<std::string> names;
  for (const auto& member : hooks.get_object()) names.push_back(member.first);
  EXPECT_EQ(names, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "MessageDisplay", "PreToolUse",
                                             "PermissionRequest", "PostToolUse", "PostToolUseFailure", "Stop",
                                             "StopFailure"}));
  // The input goes to a name ending in the shell's process id and is then renamed, so a reader
  // never finds a half-written session.json.
  EXPECT_EQ(kelvo_base::to_json_string(hooks.at("SessionStart")),
            R"([{"hooks":[{"type":"command","command":"state=\"$KELVO_CLAUDE_TERMINAL_STATE\"; test -d \"$state\" && )"
            R"(cat > \"$state/session.json.$$\" && mv \"$state/session.json.$$\" \"$state/session.json\"","timeout":5}]}])");
  // The first group has no matcher and fits every tool. A question therefore runs both groups: one
  // spools a plain event, the other waits for the answer.
  const Json& pre = hooks.at("PreToolUse");
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre.at(0).find("matcher"), nullptr);
  EXPECT_EQ(pre.at(1).at("matcher"), Json("AskUserQuestion"));
  EXPECT_EQ(pre.at(1).at("hooks").at(0).at("timeout"), Json(120));
  EXPECT_EQ(hooks.at("PermissionRequest").at(0).at("hooks").at(0).at("timeout"), Json(120));
  // mktemp turns the twelve X's into a random token and "##*." keeps what follows the last dot:
  // pending.Ab3dEf6hIj9k becomes event.Ab3dEf6hIj9k. The rename publishes the file only once cat
  // has finished.
  EXPECT_EQ(pre.at(0).at("hooks").at(0).at("command"),
            Json("state=\"$KELVO_CLAUDE_TERMINAL_STATE\"\n"
                 "test -d \"$state\" || exit 0\n"
                 "pending=$(mktemp \"$state/pending.XXXXXXXXXXXX\") || exit 0\n"
                 "token=${pending##*.}\n"
                 "cat > \"$pending\" || exit 0\n"
                 "mv \"$pending\" \"$state/event.$token\""));
  // The waiting form shares its token between request and reply, and looks for the reply every 0.1
  // s. The loop also ends when the state folder disappears, so a hook does not wait on after its
  // session. The closing ":" keeps the exit status at 0.
  EXPECT_EQ(pre.at(1).at("hooks").at(0).at("command"),
            Json("state=\"$KELVO_CLAUDE_TERMINAL_STATE\"\n"
                 "test -d \"$state\" || exit 0\n"
                 "pending=$(mktemp \"$state/pending.XXXXXXXXXXXX\") || exit 0\n"
                 "token=${pending##*.}\n"
                 "cat > \"$pending\" || exit 0\n"
                 "\n"
                 "mv \"$pending\" \"$state/request.$token\" || exit 0\n"
                 "reply=\"$state/reply.$token\"\n"
                 "while test -d \"$state\" && ! test -f \"$reply\"; do sleep 0.1; done\n"
                 "test -f \"$reply\" && cat \"$reply\"\n"
                 "unlink \"$reply\" 2>/dev/null || :\n"));
}

TEST(HookCommands, SpoolEventsAndWaitForReplies) {
  kelvo_base::testing::TempDir state;
  const Json hooks = kelvo_base::parse_json(settings()).at("hooks");
  // Picks the first command of a matcher group. For PreToolUse, group 0 would be the plain spool
  // and group 1 the waiting one.
  const auto command = [&](const char* event, std::size_t group) {
    return hooks.at(event).at(group).at("hooks").at(0).at("command").get_string();
  };
  auto stored = run_hook(command("SessionStart", 0), state.path(), R"({"session_id":"s"})");
  EXPECT_EQ(stored.status.code, 0);
  EXPECT_EQ(kelvo_base::read_file(state.path() / "session.json"), R"({"session_id":"s"})");

  const std::string stop = R"({"hook_event_name":"Stop","last_assistant_message":"done"})";
  EXPECT_EQ(run_hook(command("Stop", 0), state.path(), stop).status.code, 0);
  auto drained = drain(state.path());
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(std::get<event::Stop>(drained[0].event).last_assistant_message, "done");
  // Only files named "request." carry a reply path; a Stop is spooled as "event." and nobody waits
  // for it.
  EXPECT_FALSE(drained[0].reply);

  // A waiting command: the reply written by the backend is what it prints.
  kelvo_base::ProcessOutput waited;
  // run_hook does not return before the reply exists, so it needs its own thread while this one
  // plays the backend.
  std::thread hook([&] {
    waited = run_hook(command("PermissionRequest", 0), state.path(),
                      R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{}})");
  });
  std::vector<Observation> requests;
  // Polls for about 4 s. A drain deletes what it returns, so the loop must stop at the first
  // result and keep it.
  for (int i = 0; i < 200 && requests.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    requests = drain(state.path());
  }
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].reply);
  EXPECT_EQ(requests[0].reply->parent_path(), state.path());
  reply(*requests[0].reply, Json{{"ok", true}});
  // The other thread writes `waited`, so it may be read only after the join.
  hook.join();
  EXPECT_EQ(waited.status.code, 0);
  EXPECT_EQ(waited.stdout_bytes, R"({"ok":true})");
  // The command removes the reply itself after printing it.
  EXPECT_FALSE(fs::exists(*requests[0].reply));

  // Without the state folder a spool does nothing and succeeds.
  EXPECT_EQ(run_hook(command("Stop", 0), state.path() / "gone", stop).status.code, 0);
}

TEST(HookDrain, TakesCompleteFilesOldestFirstAndDeletesThem) {
  kelvo_base::testing::TempDir state;
  const fs::path dir = state.path();
  // The message text names the file it came from, which lets the drained order be read off the
  // events.
  const auto stop = [](const char* text) {
    return std::string(R"({"hook_event_name":"Stop","last_assistant_message":")") + text + "\"}";
  };
  // The later name is written first, so the order of creation cannot produce the expected result
  // by chance.
  write(dir / "event.bbbbbbbbbbbb", stop("second-tie"));
  write(dir / "event.aaaaaaaaaaaa", stop("first-tie"));
  // A Stop under a "request." name shows that the file name, not the event, decides whether there
  // is a reply path.
  write(dir / "request.cccccccccccc", stop("oldest"));
  write(dir / "pending.dddddddddddd", stop("pending"));
  write(dir / "event.short12345", stop("11 chars"));
  write(dir / "event.toolong1234567", stop("13 chars"));
  write(dir / "event.bad-char12345", stop("dash"));
  // The name is well formed but the event is unknown: drain drops it without an error and still
  // deletes the file.
  write(dir / "event.eeeeeeeeeeee", R"({"hook_event_name":"Nope"})");
  write(dir / "session.json", "{}");
  // The times are set after all the writes, because a write would stamp the file anew.
  set_mtime(dir / "request.cccccccccccc", 30);
  set_mtime(dir / "pending.dddddddddddd", 60);
  set_mtime(dir / "event.eeeeeeeeeeee", 20);
  // Both files get this one time point. Two readings of the clock would differ and there would be
  // no tie to break by name.
  const auto tie = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  fs::last_write_time(dir / "event.aaaaaaaaaaaa", tie);
  fs::last_write_time(dir / "event.bbbbbbbbbbbb", tie);

  auto drained = drain(dir);
  std::vector<std::string> order;
  for (const auto& o : drained) order.push_back(*std::get<event::Stop>(o.event).last_assistant_message);
  // Ages of 30, 10 and 10 seconds give this order; the unknown event, aged 20, leaves no gap or
  // placeholder.
  EXPECT_EQ(order, (std::vector<std::string>{"oldest", "first-tie", "second-tie"}));
  EXPECT_EQ(drained[0].reply, dir / "reply.cccccccccccc");
  for (const char* gone : {"event.aaaaaaaaaaaa", "event.bbbbbbbbbbbb", "request.cccccccccccc", "event.eeeeeeeeeeee"}) {
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  }
  // The pending file is the oldest of all and still stays, since its command may not have finished
  // writing it.
  for (const char* kept : {"pending.dddddddddddd", "event.short12345", "event.toolong1234567", "event.bad-char12345",
                           "session.json"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
  // A missing folder is an error, not an empty result, so a caller can tell it from a quiet
  // session.
  EXPECT_THROW(drain(dir / "missing"), kelvo_base::Error);
}

TEST(HookEvents, ReadTheirKeys) {
  const auto parsed = [](const char* text) { return parse_event(kelvo_base::parse_json(text)); };
  // The extra key "x" is ignored, so added fields do not break the parser.
  const auto shown = std::get<event::MessageDisplay>(
      parsed(R"({"hook_event_name":"MessageDisplay","message_id":"m","index":2,"delta":"hi","x":1})"));
  EXPECT_EQ(shown.index, 2u);
  EXPECT_EQ(shown.delta, "hi");
  const auto failed = std::get<event::StopFailure>(parsed(R"({"hook_event_name":"StopFailure"})"));
  EXPECT_FALSE(failed.error);
  // In order: no index, a negative index, no tool_use_id, an unknown event, no event name, and a
  // value that is not an object.
  for (const char* bad : {R"({"hook_event_name":"MessageDisplay","message_id":"m","delta":"hi"})",
                          R"({"hook_event_name":"MessageDisplay","message_id":"m","index":-1,"delta":"hi"})",
                          R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{}})",
                          R"({"hook_event_name":"Other"})", R"({"tool_name":"x"})", "[]"}) {
    EXPECT_THROW(parsed(bad), kelvo_base::Error) << bad;
  }
}

TEST(HookQuestions, OnlySingleChoiceQuestionsWithLabels) {
  const auto questions_of = [](const char* text) { return questions(kelvo_base::parse_json(text)); };
  auto asked = questions_of(
      R"({"questions":[{"question":"A?","options":[{"label":"x"},{"label":"y"}]},)"
      R"({"question":"B?","multiSelect":false,"options":[]}]})");
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->size(), 2u);
  // The ids are positions counted from 1, written as text; answers refer to questions by them.
  EXPECT_EQ((*asked)[0].id, "1");
  EXPECT_EQ((*asked)[0].options, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ((*asked)[1].id, "2");
  EXPECT_FALSE((*asked)[1].text_input);
  // One unsuitable question refuses the whole set: the first case pairs a valid question with a
  // multiple choice. The others lack the text, a label or any question, or have the wrong type.
  for (const char* none : {R"({"questions":[{"question":"A?","options":[]},{"question":"B?","multiSelect":true,"options":[]}]})",
                           R"({"questions":[{"options":[]}]})", R"({"questions":[{"question":"A?","options":[{}]}]})",
                           R"({"questions":[]})", R"({"questions":{}})", "{}"}) {
    EXPECT_FALSE(questions_of(none)) << none;
  }
}

}  // namespace
}  // namespace kelvo_ext_claude_code_backend::hooks
