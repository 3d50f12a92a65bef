/*
 * Runs the command tools through the fixture's call() and compares what each answer says twice: as
 * JSON data and as text for the model. Most tests start real processes, so they wait on a status
 * rather than on a fixed time. A session opened by exec_command or unified_exec is followed
 * through write_stdin, which looks it up by id and by the calling thread, until its status is no
 * longer "running". The answer that reports the end also removes the session, so a test has to
 * keep that answer. Streaming goes through a sink that records pieces, and the truncation and
 * formatting helpers are called directly.
 */
#include <signal.h>

#include <fstream>

#include "kelvo_api/tool_call_mode.hpp"
#include "kelvo_tools/exec/remote.hpp"
#include "kelvo_tools/exec/session.hpp"
#include "kelvo_tools/live_output.hpp"
#include "tool_fixture.hpp"

namespace kelvo_tools::testing {
namespace {

using kelvo_base::Json;

class ExecToolsTest : public ToolFixture {
 protected:
  // Polls a session until it has ended (or a generous number of polls has
  // passed, on a loaded machine); the output of every poll, joined.
  // A poll that finds the command ended with nothing new says "(no output)": not part of what it printed.
  static std::string fresh_output(const Json& data) {
    // The placeholder is dropped for an ended command only. A running session with nothing new
    // answers with an empty string, so the same text from a running command is something it
    // printed.
    const std::string& text = data.at("aggregated_output").get_string();
    return data.at("status") != Json("running") && text == "(no output)" ? std::string() : text;
  }

  // Each round is an empty write_stdin that waits about 20 ms, and the loop gives up after 200
  // rounds. `last` gets the data of the latest poll that found the session, and stays as the
  // caller set it when the first poll finds none. Answers come without their final newline, so
  // output split over two polls is joined with no line break there; callers compare output of a
  // single line.
  std::string poll_until_ended(std::uint64_t id, Json* last = nullptr, std::uint64_t max_tokens = 6000) {
    std::string seen;
    std::string poll = R"({"session_id":)" + std::to_string(id) + R"(,"yield_time_ms":20,"max_output_tokens":)" +
                       std::to_string(max_tokens) + "}";
    for (int i = 0; i < 200; ++i) {
      Outcome out = call("write_stdin", poll);
      // Leaves before `last` is written, so a not_found answer cannot replace the final status
      // seen by an earlier poll.
      if (out.failed() || out.result.data.at("status") == Json("not_found")) break;
      seen += fresh_output(out.result.data);
      if (last != nullptr) *last = out.result.data;
      // The first status other than "running" has to end the loop: that poll also removed the
      // session, and another one would get not_found.
      if (out.result.data.at("status") != Json("running")) break;
    }
    return seen;
  }
};

TEST_F(ExecToolsTest, ShellRunsOneCommandAndAggregatesItsOutput) {
  fs::create_directories(root_ / "sub");
  // Neither printf ends its line, so the newline in "a\nb" is put in where standard output and
  // standard error are joined. The blanks around the command are gone from the reported one.
  Outcome out = call("shell", R"({"command":"  printf a; printf b >&2  ","workdir":"sub"})");
  ASSERT_FALSE(out.failed()) << out.error;
  const Json& meta = out.result.data;
  EXPECT_EQ(meta.at("command"), Json("printf a; printf b >&2"));
  EXPECT_EQ(meta.at("cwd"), Json("sub"));
  EXPECT_EQ(meta.at("shell"), Json("sh"));
  EXPECT_EQ(meta.at("aggregated_output"), Json("a\nb"));
  EXPECT_EQ(meta.at("exit_code"), Json(0));
  EXPECT_EQ(meta.at("status"), Json("completed"));
  EXPECT_EQ(meta.at("requested_timeout_seconds"), Json(120));
  EXPECT_FALSE(out.result.is_error);
  // The measured wall time sits in the middle of the text and differs from run to run, so the
  // fixed first 24 and last 11 characters are compared instead of the whole.
  EXPECT_EQ(out.result.output.substr(0, 24), "Exit code: 0\nWall time: ");
  EXPECT_EQ(out.result.output.substr(out.result.output.size() - 11), "Output:\na\nb");

  // A command that ran and exited with a code other than zero is still an answered call: is_error
  // is set in its result. A blank command is refused before anything runs and shows up in `error`
  // instead.
  Outcome quiet = call("shell", R"({"command":"exit 3"})");
  EXPECT_TRUE(quiet.result.is_error);
  EXPECT_EQ(quiet.result.data.at("aggregated_output"), Json("(no output)"));
  EXPECT_EQ(quiet.result.data.at("status"), Json("failed"));
  // `$$` is the shell itself, so it dies by a signal and has no exit code to report; -1 stands for
  // that.
  EXPECT_EQ(call("shell", R"({"command":"kill -9 $$"})").result.data.at("exit_code"), Json(-1));
  EXPECT_EQ(call("shell", R"({"command":"   "})").error, "command is required");
}

// A shell line that only reads runs beside the shared calls; any other (and
// one in a shell whose grammar is not read) runs alone, as the tool does.
TEST_F(ExecToolsTest, OnlyAReadingShellLineRunsInTheSharedMode) {
  const auto shell = registry_.get("shell");
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->execution_mode(), kExclusiveMode);
  // Asks for the mode of one particular call. The tool's own execution_mode() stays exclusive, and
  // call_execution_mode can relax it after looking at the arguments and the context's shell.
  const auto mode = [&](const std::string& arguments, const kelvo_api::tools::ToolExecutionContext& ctx) {
    kelvo_api::tools::ToolCall c;
    c.name = "shell";
    c.arguments = kelvo_base::parse_json(arguments);
    return kelvo_api::tools::call_execution_mode(*shell, c, ctx);
  };
  EXPECT_EQ(mode(R"({"command":"  cat README.md | head -n 3 "})", context()), kSharedMode);
  EXPECT_EQ(mode(R"({"command":"echo x > README.md"})", context()), kExclusiveMode);
  // Arguments that hold no readable command, a number here and nothing at all below, fall back to
  // the exclusive mode instead of raising an error.
  EXPECT_EQ(mode(R"({"command":7})", context()), kExclusiveMode);
  EXPECT_EQ(mode(R"({})", context()), kExclusiveMode);
  auto fish = context();
  fish.command_shell = "fish";
  EXPECT_EQ(mode(R"({"command":"cat README.md"})", fish), kExclusiveMode);
}

// Keeps the pieces a call streams.
class RecordingSink final : public kelvo_api::tools::ToolOutputSink {
 public:
  // Appends under the lock and returns without suspending, so the mutex is not held across a wait.
  // The tests read `pieces` without the lock, after call() has returned.
  kelvo_base::Task<void> output_delta(std::string call_id, std::string delta) override {
    std::lock_guard lock(mutex);
    pieces.emplace_back(std::move(call_id), std::move(delta));
    co_return;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> pieces;
};

TEST_F(ExecToolsTest, ShellStreamsWhatARunningCommandPrintsToTheSink) {
  auto sink = std::make_shared<RecordingSink>();
  auto ctx = context();
  ctx.output_sink = sink;
  // The first line is out long before the command ends; the character cut
  // between two writes arrives whole; standard error is streamed too.
  const std::string command =
      R"(echo one; printf 'caf\\303'; sleep 0.4; printf '\\251\\n'; sleep 0.4; echo oops >&2; sleep 0.4)";
  // The command is pasted into JSON as it stands, which is why its backslashes are doubled:
  // `\\303` reaches printf as `\303`. The octal bytes 303 and 251 are C3 A9, the two halves of
  // "é", written 0.4 seconds apart.
  Outcome out = call("shell", R"({"command":")" + command + R"("})", ctx);
  ASSERT_FALSE(out.failed()) << out.error;
  EXPECT_EQ(out.result.data.at("aggregated_output"), Json("one\ncaf\xc3\xa9\noops"));
  std::string streamed;
  for (const auto& [id, piece] : sink->pieces) {
    EXPECT_EQ(id, "call-1");
    streamed += piece;
  }
  // One piece holding everything would also pass the joined comparison below. At least two pieces,
  // with no "oops" in the first, show that output went out while the command was still running.
  ASSERT_GE(sink->pieces.size(), 2u);
  EXPECT_TRUE(sink->pieces.front().second.starts_with("one\n")) << sink->pieces.front().second;
  EXPECT_EQ(sink->pieces.front().second.find("oops"), std::string::npos);
  // The stream keeps the last newline, which the aggregated output above has lost.
  EXPECT_EQ(streamed, "one\ncaf\xc3\xa9\noops\n");  // no U+FFFD where the character was cut

  // A command that prints a great deal at once goes out in a few pieces of
  // its last lines, not a piece per read.
  sink->pieces.clear();
  Outcome loud = call("shell", R"({"command":"seq 1 200000; sleep 0.4"})", ctx);
  ASSERT_FALSE(loud.failed()) << loud.error;
  ASSERT_FALSE(sink->pieces.empty());
  // The numbers 1 to 200000 with their newlines come to 1288895 bytes. Fewer than ten pieces of
  // bounded size, the last ending in 200000, means that older lines may be dropped but the newest
  // must arrive.
  EXPECT_LT(sink->pieces.size(), 10u);
  for (const auto& [id, piece] : sink->pieces) EXPECT_LE(piece.size(), LiveOutput::kMaxPieceBytes);
  EXPECT_TRUE(sink->pieces.back().second.ends_with("199999\n200000\n"));
}

TEST(LiveOutputTest, TakesWholeCharactersAndOnlyTheLastLinesOfAFlood) {
  using kelvo_base::OutputStream;
  // take() hands over what has gathered since the previous take() and empties it. The unfinished
  // end of a character is held back for its own stream, so the second take() below is empty
  // although two bytes are waiting.
  LiveOutput live;
  live.append(OutputStream::Stdout, "a\xe2\x82");  // "a€" cut inside the euro sign
  EXPECT_EQ(live.take(), "a");
  EXPECT_EQ(live.take(), "");
  // Standard error in between does not land inside the character.
  live.append(OutputStream::Stderr, "err\n");
  // The first byte completes E2 82 AC, the euro sign begun before the standard error text. FF
  // cannot occur in UTF-8, so waiting for more bytes would not help and it is replaced at once.
  live.append(OutputStream::Stdout, "\xac\xff\n");
  EXPECT_EQ(live.take(), "err\n\xe2\x82\xac\xef\xbf\xbd\n");  // the stray byte becomes U+FFFD

  std::string flood;
  // Adds up to 98890 bytes: 10 lines of 7, 90 of 8, 900 of 9 and 9000 of 10. The piece must start
  // with "line ", so the cut falls at the start of a line and not inside one.
  for (int i = 0; i < 10000; ++i) flood += "line " + std::to_string(i) + "\n";
  live.append(OutputStream::Stdout, flood);
  const std::string piece = live.take();
  EXPECT_LE(piece.size(), LiveOutput::kMaxPieceBytes);
  EXPECT_TRUE(piece.starts_with("line ")) << piece.substr(0, 20);
  EXPECT_TRUE(piece.ends_with("line 9998\nline 9999\n"));

  // After stop() appended text is discarded, not kept for a later take().
  live.stop();
  live.append(OutputStream::Stdout, "after");
  EXPECT_EQ(live.take(), "");
}

TEST_F(ExecToolsTest, ShellTimeOutsFollowTheDeadline) {
  auto ctx = context();
  ctx.deadline_seconds = 31;  // leaves a one-second bound
  // The requested 601 seconds are cut to the maximum of 600, and the deadline then lowers the
  // effective time-out to 31 - 30 = 1. Both figures are reported. The background sleep inherits
  // the output pipes, so ending the shell alone would leave a writer on them.
  Outcome out = call("shell", R"({"command":"sleep 30 & sleep 30","timeout_seconds":601})", ctx);
  EXPECT_EQ(out.result.data.at("requested_timeout_seconds"), Json(600));
  EXPECT_EQ(out.result.data.at("effective_timeout_seconds"), Json(1));
  EXPECT_EQ(out.result.data.at("status"), Json("timed_out"));
  EXPECT_EQ(out.result.data.at("aggregated_output"), Json("command timed out after 1 seconds"));
}

TEST_F(ExecToolsTest, CommandsGetTheEnvironmentLessCredentials) {
  ::setenv("ANTHROPIC_API_KEY", "sk-secret", 1);
  ::setenv("KELVO_TOOLS_TEST_PLAIN", "kept", 1);
  // `${NAME-unset}` prints "unset" for a variable that is missing, but nothing for one set to an
  // empty value, so the test tells removal from blanking.
  const std::string probe = R"(printf '%s|%s' "${ANTHROPIC_API_KEY-unset}" "${KELVO_TOOLS_TEST_PLAIN-unset}")";
  Outcome shell = call("shell", kelvo_base::to_json_string(Json{{"command", probe}}));
  // The long yield time lets exec_command answer with the finished output, so no polling is
  // needed. The probe holds double quotes, hence the JSON writer instead of a pasted literal.
  Outcome exec = call("exec_command", kelvo_base::to_json_string(Json{{"cmd", probe}, {"yield_time_ms", 30000}}));
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("KELVO_TOOLS_TEST_PLAIN");
  // The variables belong to the whole test process. They are unset before the first ASSERT, which
  // would leave the function on failure and let them leak into later tests.
  ASSERT_FALSE(shell.failed()) << shell.error;
  ASSERT_FALSE(exec.failed()) << exec.error;
  EXPECT_EQ(shell.result.data.at("aggregated_output"), Json("unset|kept"));
  EXPECT_EQ(exec.result.data.at("aggregated_output"), Json("unset|kept"));
}

TEST_F(ExecToolsTest, ExecCommandFinishesWithinTheYield) {
  Outcome out = call("exec_command", R"({"cmd":" echo hi; exit 2 ","yield_time_ms":30000})");
  ASSERT_FALSE(out.failed()) << out.error;
  const Json& data = out.result.data;
  // The call answers when the command ends, not when the yield time is up.
  EXPECT_LT(data.at("duration_ms").get_uint(), 30000u);
  EXPECT_EQ(data.at("command"), Json("echo hi; exit 2"));
  EXPECT_EQ(data.at("cwd"), Json(""));
  EXPECT_EQ(data.at("status"), Json("failed"));
  EXPECT_EQ(data.at("exit_code"), Json(2));
  EXPECT_EQ(data.at("aggregated_output"), Json("hi"));
  EXPECT_TRUE(out.result.is_error);
  // An ended session offers no id in its text, since there is nothing left to poll. The data still
  // carries it, and the test uses it to show that the id no longer resolves.
  EXPECT_EQ(out.result.output.find("Session id"), std::string::npos);
  // The ended session is gone.
  std::string poll = R"({"session_id":)" + std::to_string(data.at("session_id").get_uint()) + "}";
  Outcome gone = call("write_stdin", poll);
  EXPECT_EQ(gone.result.output, "exec session " + std::to_string(data.at("session_id").get_uint()) + " not found");
  EXPECT_EQ(gone.result.data.at("status"), Json("not_found"));
  EXPECT_EQ(call("exec_command", R"({"cmd":"  "})").error, "cmd is required");
}

TEST_F(ExecToolsTest, SessionsTakeInputAndBelongToTheirThread) {
  // With a yield time of 0 the call still allows a short grace, 250 ms in the settle tests. `read`
  // waits for input, so the answer has to be "running".
  Outcome started = call("exec_command", R"({"cmd":"read line; echo got $line","yield_time_ms":0})");
  ASSERT_FALSE(started.failed()) << started.error;
  EXPECT_EQ(started.result.data.at("status"), Json("running"));
  std::uint64_t id = started.result.data.at("session_id").get_uint();
  EXPECT_NE(started.result.output.find("Session id: " + std::to_string(id)), std::string::npos);

  // Another thread does not see the session.
  std::string poll = R"({"session_id":)" + std::to_string(id) + R"(,"yield_time_ms":0})";
  // A foreign thread gets the same not_found as for an unknown id, so the answer does not reveal
  // that the session exists.
  EXPECT_EQ(call("write_stdin", poll, context("thread-2")).result.data.at("status"), Json("not_found"));

  std::string send = R"({"session_id":)" + std::to_string(id) + R"(,"chars":"abc\n","yield_time_ms":0})";
  Outcome answered = call("write_stdin", send);
  ASSERT_FALSE(answered.failed()) << answered.error;
  std::string seen = fresh_output(answered.result.data);
  Json last = answered.result.data;
  // The call that sent the line may already have reported the end. The session is then gone, and
  // its answer is the final one, so polling is left out.
  if (last.at("status") == Json("running")) seen += poll_until_ended(id, &last);
  EXPECT_EQ(seen, "got abc");
  EXPECT_EQ(last.at("status"), Json("completed"));
}

TEST_F(ExecToolsTest, OutputStillInThePipeAtExitIsNotLost) {
  // More than a pipe holds: the command blocks on its last writes, so much of
  // its output is still unread when it exits.
  Outcome started = call("exec_command",
                         R"({"cmd":"head -c 300000 /dev/zero | tr '\\0' x","yield_time_ms":0,)"
                         R"("max_output_tokens":1000000})");
  // The default token budget would cut the answer to 24000 bytes, so the first call and the polls
  // each ask for a million tokens. The output has no newline that could be trimmed, which makes
  // 300000 an exact count.
  ASSERT_FALSE(started.failed()) << started.error;
  std::string seen = fresh_output(started.result.data);
  Json last = started.result.data;
  if (last.at("status") == Json("running")) seen += poll_until_ended(last.at("session_id").get_uint(), &last, 1000000);
  EXPECT_EQ(last.at("status"), Json("completed"));
  EXPECT_EQ(seen.size(), 300000u);
  EXPECT_EQ(seen.find_first_not_of('x'), std::string::npos);

  // A background job that keeps the output open does not keep the session
  // running once the command itself has ended.
  Outcome bg = call("exec_command", R"({"cmd":"sleep 60 & echo $! > bg.pid; echo hi","yield_time_ms":0})");
  ASSERT_FALSE(bg.failed()) << bg.error;
  seen = fresh_output(bg.result.data);
  last = bg.result.data;
  if (last.at("status") == Json("running")) seen += poll_until_ended(last.at("session_id").get_uint(), &last);
  // The sleep outlives its session, so it is killed by the pid the command wrote down. The check
  // for a positive pid matters: kill() with 0 or a negative number signals whole process groups.
  std::ifstream pid_file(root_ / "bg.pid");
  int pid = 0;
  if (pid_file >> pid && pid > 0) ::kill(pid, SIGKILL);
  EXPECT_EQ(last.at("status"), Json("completed"));
  EXPECT_EQ(seen, "hi");
}

TEST_F(ExecToolsTest, UnifiedExecNamesSessionsAsText) {
  // Without a session_id `input` is the command to start; with one, as in the next call, it is
  // text for the running command's standard input.
  Outcome started = call("unified_exec", R"({"input":"cat","timeout_ms":1})");
  ASSERT_FALSE(started.failed()) << started.error;
  const Json& sid = started.result.data.at("session_id");
  ASSERT_TRUE(sid.is_string());
  // The id goes back as a string with blanks around it, which must be accepted. The write_stdin
  // poll below pastes the same digits as a plain integer: both tools share one store.
  Outcome echoed = call("unified_exec", R"({"input":"ping\n","session_id":" +)" + sid.get_string() +
                                            R"( ","timeout_ms":1})");
  ASSERT_FALSE(echoed.failed()) << echoed.error;
  std::string seen = echoed.result.data.at("aggregated_output").get_string();
  // cat keeps running; poll (through the shared store) until the echo shows.
  std::string poll = R"({"session_id":)" + sid.get_string() + R"(,"yield_time_ms":20})";
  for (int i = 0; i < 200 && seen.find("ping") == std::string::npos; ++i) {
    seen += call("write_stdin", poll).result.data.at("aggregated_output").get_string();
  }
  EXPECT_EQ(seen, "ping");
  // `id` is raw JSON, so the quotes of "1x" are part of the value, and the message repeats it in
  // that form. These mistakes come back as a result with its own status, not as a failed call, and
  // differ from a well-formed id that no session has.
  struct Case {
    const char* id;
    const char* message;
  } invalid[] = {
      {"-3", "session_id must be a non-negative integer, got -3"},
      {"1.5", "session_id must be a non-negative integer, got 1.5"},
      {"\"1x\"", "session_id must be numeric, got \"1x\""},
      {"true", "session_id must be a string or integer, got true"},
  };
  for (const auto& c : invalid) {
    Outcome out = call("unified_exec", std::string(R"({"input":"x","session_id":)") + c.id + "}");
    EXPECT_EQ(out.result.output, c.message) << c.id;
    EXPECT_EQ(out.result.data, (Json{{"status", "invalid_session_id"}})) << c.id;
  }
  EXPECT_EQ(call("unified_exec", R"({"input":"x","session_id":"999"})").result.output,
            "unified exec session 999 not found");
  EXPECT_EQ(call("unified_exec", R"({"input":"\n"})").error, "input is required");
}

TEST_F(ExecToolsTest, SessionTimeOutKillsTheGroup) {
  Outcome out = call("exec_command", R"({"cmd":"sleep 30 & sleep 30","timeout_ms":100,"yield_time_ms":200})");
  ASSERT_FALSE(out.failed()) << out.error;
  // The time-out of 100 ms normally falls inside the yield time, but a loaded machine may answer
  // "running" first. The final poll then replaces the data, so the same checks serve both paths.
  if (out.result.data.at("status") == Json("running")) {
    Json last;
    poll_until_ended(out.result.data.at("session_id").get_uint(), &last);
    out.result.data = last;
  }
  EXPECT_EQ(out.result.data.at("status"), Json("timed_out"));
  EXPECT_EQ(out.result.data.at("exit_code"), Json(-1));
  EXPECT_EQ(out.result.data.at("timed_out"), Json(true));
  EXPECT_EQ(out.result.data.at("effective_timeout_ms"), Json(100));

  // A time-out too large for the clock is a very long one, not none at all.
  Outcome huge = call("exec_command", R"({"cmd":"sleep 0.2; echo ok","timeout_ms":18446744073709551615})");
  // The value is the largest 64-bit number of milliseconds. Added to the present time without a
  // bound it would wrap into the past and end the command at once.
  ASSERT_FALSE(huge.failed()) << huge.error;
  EXPECT_EQ(huge.result.data.at("status"), Json("completed"));
  EXPECT_EQ(huge.result.data.at("aggregated_output"), Json("ok"));
}

TEST_F(ExecToolsTest, UnloadingAThreadKillsItsSessions) {
  Outcome started = call("exec_command", R"({"cmd":"sleep 30","yield_time_ms":0})");
  ASSERT_EQ(started.result.data.at("status"), Json("running"));
  std::uint64_t id = started.result.data.at("session_id").get_uint();
  // Ending another thread's sessions must leave this one running; the poll below would otherwise
  // find nothing.
  contributor_->kill_thread_sessions("thread-2");
  std::string poll = R"({"session_id":)" + std::to_string(id) + R"(,"yield_time_ms":0})";
  EXPECT_EQ(call("write_stdin", poll).result.data.at("status"), Json("running"));
  // The runtime reaches it through the contributor interface when the thread
  // is unloaded.
  const kelvo_api::tools::ToolContributor& as_registered = *contributor_;
  as_registered.thread_unloaded("thread-1");
  // Unloading also takes the session out of the store: a poll gets not_found, not the status of a
  // killed command.
  EXPECT_EQ(call("write_stdin", poll).result.data.at("status"), Json("not_found"));
}

TEST(ExecOutputTest, TruncationAndFormatting) {
  std::string big(30000, 'x');
  // The default budget comes to 24000 bytes, so 30000 - 24000 = 6000 are left out and counted in
  // the note.
  std::string cut = truncate_output(big, std::nullopt, kDefaultOutputTokens);
  EXPECT_EQ(cut, "[6000 bytes omitted]\n" + std::string(24000, 'x'));
  // A budget of 0 is a real limit, unlike nullopt, which means the default. The note counts all 6
  // bytes, trailing blanks and newline included.
  EXPECT_EQ(truncate_output("abc  \n", 0, kDefaultOutputTokens), "[6 bytes omitted]\n");
  EXPECT_EQ(truncate_output("ok\n\n", std::nullopt, kDefaultOutputTokens), "ok");
  EXPECT_EQ(format_exec_output(std::nullopt, "running", 1500, 4, ""),
            "Exit code: still running\nStatus: running\nWall time: 1.500 seconds\nSession id: 4\nOutput:\n");
  // The cap is the deadline less 30 seconds, but at least one: 100 gives 70000 ms, while 20 would
  // fall below zero and gives 1000. No deadline means no cap.
  EXPECT_EQ(deadline_timeout_cap_ms(20), std::optional<std::uint64_t>(1000));
  EXPECT_EQ(deadline_timeout_cap_ms(100), std::optional<std::uint64_t>(70000));
  EXPECT_EQ(deadline_timeout_cap_ms(std::nullopt), std::nullopt);
  // The first part already ends its line, so no second newline goes in between.
  EXPECT_EQ(aggregate_output("a\n", "b"), "a\nb");
  EXPECT_EQ(aggregate_output("", ""), "(no output)");
}

}  // namespace
}  // namespace kelvo_tools::testing
