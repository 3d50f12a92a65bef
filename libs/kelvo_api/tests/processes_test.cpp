/*
 * Checks the process records of the API at three levels: hiding secrets in command lines, the
 * exact JSON text of the records, and the in-memory registry that uses both. Most tests walk a
 * table of cases and compare whole strings, so a change in wording, quoting or field order shows
 * at once. The registry tests share a fixture whose manual clock makes each timestamp predictable
 * and whose runtime drives the registry's tasks to completion on the calling thread. They register
 * a process, report output or an ending, and then compare the stored descriptor with the published
 * events.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/processes.hpp"
#include "kelvo_api/processes_in_memory.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::processes {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// Each argument is judged on its own here. When a secret sits behind a plain `name=`, the name
// stays readable and the rest is replaced; otherwise the whole argument goes. An argument that is
// not secret comes back unchanged, or quoted and escaped if it holds white space.
TEST(CommandRedaction, OneArgument) {
  struct Case {
    const char* argument;
    const char* shown;
  };
  // "tokenizer" and "secretary" are hidden although they are ordinary words: a secret word matches
  // as part of a longer one, which hides too much rather than too little. "a=b" shows that an
  // equals sign alone hides nothing.
  const Case cases[] = {
      {"", ""},
      {"--password=hunter2", "--password=<redacted>"},
      {"API_KEY=sk-123", "API_KEY=<redacted>"},
      {"--header=X: Authorization Bearer abc", "--header=<redacted>"},
      {"Bearer", "<redacted>"},
      {"tokenizer", "<redacted>"},
      {"secretary", "<redacted>"},
      {"token value", "<redacted>"},
      {"a=b", "a=b"},
      {"hello world", "\"hello world\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"say \"hi\" now", "\"say \\\"hi\\\" now\""},
      {"x\u00a0y", "\"x\\u{a0}y\""},
      // Beyond the listed words: hyphenated and header forms, NAME_KEY=, URL
      // credentials.
      {"--api-key", "<redacted>"},
      {"X-Api-Key: abc123", "<redacted>"},
      {"X-Auth-Key:abc123", "<redacted>"},
      {"--key=abc", "--key=<redacted>"},
      {"SIGNING_KEY=abc", "SIGNING_KEY=<redacted>"},
      {"https://user:pw@example.com/repo.git", "https://<redacted>@example.com/repo.git"},
      {"https://ghp_abc@github.com/o/r", "https://<redacted>@github.com/o/r"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      // The name before "=" is kept only when it is a plain name: here the
      // text before "=" is itself secret.
      {"Authorization: Basic dXNlcjpwYXNz==", "<redacted>"},
      {"--password-file=/run/s", "--password-file=<redacted>"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_command_part(c.argument), c.shown) << c.argument;
  // A user name without a password before the "@" is enough to make a URL count as secret.
  EXPECT_TRUE(is_secret_like("ssh://git@host/r"));
  EXPECT_FALSE(is_secret_like("--verbose"));
  // Long arguments are not cut.
  const std::string long_arg(10000, 'x');
  EXPECT_EQ(redact_command_part(long_arg), long_arg);
}

// Here one argument can decide about the next. `--password` and `X-Api-Key:` carry no value
// themselves, so the argument after them is hidden too, while `--token=abc` or `Authorization:
// Bearer abc` already holds its value and leaves its neighbour alone.
TEST(CommandRedaction, WholeCommand) {
  struct Case {
    std::vector<std::string> command;
    // The arguments as redact_command returns them, without quotes: "add notes" stays bare here
    // and gets its quotes only in the summary, where the arguments are joined by spaces.
    std::vector<std::string> kept;
    const char* summary;
  };
  const Case cases[] = {
      {{}, {}, ""},
      {{""}, {""}, ""},
      {{"git", "commit", "-m", "add notes"}, {"git", "commit", "-m", "add notes"}, "git commit -m \"add notes\""},
      {{"mysql", "--password", "hunter2", "db"}, {"mysql", "<redacted>", "<redacted>", "db"},
       "mysql <redacted> <redacted> db"},
      {{"curl", "-H", "X-Api-Key:", "abc 123", "https://x"}, {"curl", "-H", "<redacted>", "<redacted>", "https://x"},
       "curl -H <redacted> <redacted> https://x"},
      {{"curl", "-H", "Authorization: Bearer abc", "u"}, {"curl", "-H", "<redacted>", "u"}, "curl -H <redacted> u"},
      {{"http", "Bearer", "abc"}, {"http", "<redacted>", "<redacted>"}, "http <redacted> <redacted>"},
      // A flag after a secret flag is another flag, not its value.
      {{"docker", "login", "--password-stdin", "--username", "me"},
       {"docker", "login", "<redacted>", "--username", "me"}, "docker login <redacted> --username me"},
      {{"tool", "--token=abc", "next"}, {"tool", "--token=<redacted>", "next"}, "tool --token=<redacted> next"},
      {{"run", "--token"}, {"run", "<redacted>"}, "run <redacted>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_command(c.command), c.kept) << c.summary;
    EXPECT_EQ(command_summary(c.command), c.summary);
    // Redacting again changes nothing.
    EXPECT_EQ(redact_command(redact_command(c.command)), c.kept) << c.summary;
  }
}

// Compact text with the fields in the order the writer uses, because the round trip below compares
// it character by character. The optional fields are left out, which also shows that the writer
// omits them when they are unset.
constexpr std::string_view kDescriptor =
    R"({"processId":"p1","origin":"shell_tool","state":"running","command":["ls","-la"],"commandSummary":"ls -la",)"
    R"("stoppable":true,"startedAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})";

// Reading is more lenient than writing: a state may arrive in more than one shape but leaves in a
// single one. That is why the table holds both the text read and the text written.
TEST(ProcessRecords, Forms) {
  const ProcessDescriptor d = from_json_text<ProcessDescriptor>(kDescriptor);
  EXPECT_EQ(to_json_string(d), kDescriptor);

  struct Case {
    const char* text;
    ProcessState state;
    const char* written;
  };
  // A state without a payload is accepted as an object holding null and written back as a bare
  // string. `{"exited":{}}` reads as an exit without a code and is written with an explicit null,
  // unlike the optional fields of the records further down, which vanish when unset.
  const Case cases[] = {
      {R"("starting")", Starting{}, R"("starting")"},
      {R"({"stopping":null})", Stopping{}, R"("stopping")"},
      {R"({"exited":{}})", Exited{}, R"({"exited":{"exitCode":null}})"},
      {R"({"exited":{"exitCode":-15}})", Exited{-15}, R"({"exited":{"exitCode":-15}})"},
      {R"({"failed":{"error":"spawn failed"}})", Failed{"spawn failed"}, R"({"failed":{"error":"spawn failed"}})"},
      {R"("stopped")", Stopped{}, R"("stopped")"},
  };
  for (const Case& c : cases) {
    const ProcessState s = from_json_text<ProcessState>(c.text);
    EXPECT_EQ(s, c.state) << c.text;
    EXPECT_EQ(to_json_string(s), c.written) << c.text;
  }

  // The text has no droppedBytes, so the field takes its default of 0, and the writer then states
  // that 0 instead of leaving it out.
  const ProcessOutput out = from_json_text<ProcessOutput>(
      R"({"processId":"p1","stream":"stderr","chunk":"x","timestamp":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(to_json_string(out),
            R"({"processId":"p1","stream":"stderr","chunk":"x","droppedBytes":0,"timestamp":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(to_json_string(ProcessStopResult{"gone", false, std::nullopt}), R"({"processId":"gone","stopped":false})");
  const ProcessExited exited{d, std::nullopt, kelvo_base::DateTime::from_unix(0)};
  EXPECT_EQ(to_json_string(exited), R"({"process":)" + std::string(kDescriptor) + R"(,"timestamp":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(to_json_string(ProcessStopping{"p1", std::nullopt, kelvo_base::DateTime::from_unix(0)}),
            R"({"processId":"p1","timestamp":"1970-01-01T00:00:00Z"})");
}

// The messages are compared in full, so the wording of a refusal is part of what callers can rely
// on. Since read_error is a template, its instances for different record types share one signature
// and fit into one column of function pointers.
TEST(ProcessRecords, Refusals) {
  struct Case {
    const char* name;
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"exited as a bare string", &read_error<ProcessState>, R"("exited")",
       "invalid type: unit variant, expected struct variant"},
      {"failed without error", &read_error<ProcessState>, R"({"failed":{}})", "missing field `error`"},
      {"failed holding text", &read_error<ProcessState>, R"({"failed":"boom"})",
       "invalid type: string \"boom\", expected struct variant ProcessState::Failed"},
      {"unknown state", &read_error<ProcessState>, R"("paused")",
       "unknown variant `paused`, expected one of `starting`, `running`, `stopping`, `exited`, `failed`, `stopped`"},
      {"unknown origin", &read_error<ProcessOrigin>, R"("shell")",
       "unknown variant `shell`, expected one of `command_exec`, `background_task`, `shell_tool`, `remote_runner`"},
      {"unknown stream", &read_error<TaskOutputStream>, R"("STDOUT")",
       "unknown variant `STDOUT`, expected one of `stdout`, `stderr`, `log`"},
      {"descriptor without stoppable", &read_error<ProcessDescriptor>,
       R"({"processId":"p","origin":"shell_tool","state":"running","command":[],"commandSummary":"","startedAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})",
       "missing field `stoppable`"},
      {"descriptor as text", &read_error<ProcessDescriptor>, R"("p")",
       "invalid type: string \"p\", expected struct ProcessDescriptor"},
      {"failed payload without error", &read_error<ProcessFailed>, R"({"timestamp":"2024-01-01T00:00:00Z"})",
       "missing field `process`"},
      {"stop result as number", &read_error<ProcessStopResult>, "1",
       "invalid type: integer `1`, expected struct ProcessStopResult"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
}

// ---------------------------------------------------------------------------
// The in-memory registry

class ScriptedStopper final : public ProcessStopper {
 public:
  explicit ScriptedStopper(bool fail) : fail_(fail) {}
  // The reason is recorded before the throw, so a failing stopper still shows that it was asked; a
  // missing reason is noted as "-". The `co_return` makes this a coroutine, which sends the error
  // through the task to whoever waits for it instead of out of the call itself.
  kelvo_base::Task<void> stop(std::optional<std::string> reason) override {
    reasons.push_back(reason.value_or("-"));
    if (fail_) throw kelvo_base::Error("owner gone");
    co_return;
  }
  std::vector<std::string> reasons;

 private:
  bool fail_;
};

class RegistryTest : public ::testing::Test {
 protected:
  // The clock starts at second 1000. The limits are small enough to overflow with a few writes: 2
  // output chunks kept per process and 8 bytes per tail.
  RegistryTest()
      : clock_(std::make_shared<kelvo_base::ManualClock>(kelvo_base::DateTime::from_unix(1000))),
        registry_(InMemoryProcessRegistryOptions{clock_, 2, 8}) {}
  // Runs before the members are destroyed, so the runtime is stopped while the registry and its
  // clock still exist.
  ~RegistryTest() override { runtime_.stop(); }

  // Blocks the test until the task has finished. An error raised inside the task comes out of this
  // call, which error_of and the failing-stop test depend on.
  template <class T>
  T run(kelvo_base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Builds a running, stoppable process whose summary and start time are values the registry must
  // not keep: the summary is not derived from the command, and second 5000 lies after the clock's
  // 1000.
  ProcessDescriptor process(std::string id, std::vector<std::string> command = {"sleep", "1"}) {
    ProcessDescriptor d;
    d.process_id = std::move(id);
    d.origin = ProcessOrigin::BackgroundTask;
    d.state = Running{};
    d.command = std::move(command);
    d.command_summary = "as the owner wrote it";
    d.stoppable = true;
    d.started_at = kelvo_base::DateTime::from_unix(5000);  // in the future
    return d;
  }

  // Gives the message of the task's error, or an empty string when the task succeeds, so a missing
  // failure shows up as a plain mismatch. Exceptions of other types pass through and fail the
  // test.
  std::string error_of(kelvo_base::Task<void> task) {
    try {
      run(std::move(task));
      return "";
    } catch (const kelvo_base::Error& e) {
      return e.what();
    }
  }

  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  // Must stay declared before registry_: members are initialised in declaration order, and the
  // registry's options take this pointer.
  std::shared_ptr<kelvo_base::ManualClock> clock_;
  InMemoryProcessRegistry registry_;
};

// The caller's descriptor is corrected on the way in: "hunter2" is hidden because it follows
// `--password`, and the summary is built anew from the redacted command. The returned, stored and
// published descriptors must be the same.
TEST_F(RegistryTest, RegisterRedactsAndStamps) {
  const ProcessDescriptor stored =
      run(registry_.register_process(process("p1", {"psql", "--password", "hunter2", "PGPASSWORD=x"}), nullptr));
  EXPECT_EQ(stored.command, (std::vector<std::string>{"psql", "<redacted>", "<redacted>", "PGPASSWORD=<redacted>"}));
  EXPECT_EQ(stored.command_summary, "psql <redacted> <redacted> PGPASSWORD=<redacted>");
  EXPECT_EQ(stored.updated_at.unix_seconds(), 1000);
  // The start was given as 5000, but the clock reads 1000, so a start in the future is brought
  // back to the present.
  EXPECT_EQ(stored.started_at.unix_seconds(), 1000);
  EXPECT_EQ(registry_.get("p1"), stored);
  const std::vector<ProcessEvent> events = registry_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ProcessStarted>(events[0]).process, stored);
  // The event log never sees the secret.
  EXPECT_EQ(to_json_string(std::get<ProcessStarted>(events[0])).find("hunter2"), std::string::npos);
}

TEST_F(RegistryTest, UnknownIdsFailAndChangeNothing) {
  EXPECT_EQ(error_of(registry_.mark_process_exited("nope", 0)), "unknown process \"nope\"");
  EXPECT_EQ(error_of(registry_.mark_process_failed("nope", "x")), "unknown process \"nope\"");
  EXPECT_EQ(error_of(registry_.mark_process_stopped("nope", std::nullopt)), "unknown process \"nope\"");
  ProcessOutput chunk;
  chunk.process_id = "nope";
  EXPECT_EQ(error_of(registry_.append_process_output(chunk)), "unknown process \"nope\"");
  EXPECT_TRUE(registry_.events().empty());
  // Unlike the reports above, stopping an unknown id is not an error: it answers that nothing was
  // stopped and names no process.
  EXPECT_EQ(run(registry_.stop("nope", std::nullopt)), (ProcessStopResult{"nope", false, std::nullopt}));
}

TEST_F(RegistryTest, TerminalStatesAreFinal) {
  auto stopper = std::make_shared<ScriptedStopper>(false);
  run(registry_.register_process(process("p1"), stopper));
  // Moves the clock away from the time of registration, so that 1005 can only come from the exit
  // report.
  clock_->advance(std::chrono::seconds(5));
  run(registry_.mark_process_exited("p1", 3));
  ProcessDescriptor after = *registry_.get("p1");
  EXPECT_EQ(after.state, ProcessState(Exited{3}));
  EXPECT_FALSE(after.stoppable);
  EXPECT_EQ(after.updated_at.unix_seconds(), 1005);
  // Later reports keep the first ending and publish nothing.
  run(registry_.mark_process_failed("p1", "late"));
  run(registry_.mark_process_stopped("p1", "late"));
  EXPECT_EQ(registry_.get("p1")->state, ProcessState(Exited{3}));
  const std::vector<ProcessEvent> events = registry_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ProcessExited>(events[1]).exit_code, 3);
  EXPECT_EQ(std::get<ProcessExited>(events[1]).process, after);
  // An ended process is not asked to stop.
  EXPECT_EQ(run(registry_.stop("p1", "now")), (ProcessStopResult{"p1", false, after}));
  EXPECT_TRUE(stopper->reasons.empty());
}

// A successful stop leaves the process in Stopping, not Stopped: the stopper merely passes the
// request on, and the owner reports the actual end later through mark_process_stopped. The log
// therefore holds three events: started, stopping, stopped.
TEST_F(RegistryTest, StopGoesThroughStoppingToTheOwner) {
  auto stopper = std::make_shared<ScriptedStopper>(false);
  run(registry_.register_process(process("p1"), stopper));
  const ProcessStopResult result = run(registry_.stop("p1", "user asked"));
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.process->state, ProcessState(Stopping{}));
  EXPECT_EQ(stopper->reasons, std::vector<std::string>{"user asked"});
  run(registry_.mark_process_stopped("p1", "user asked"));
  const std::vector<ProcessEvent> events = registry_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ProcessStopping>(events[1]).reason, "user asked");
  const ProcessStopped& stopped = std::get<ProcessStopped>(events[2]);
  EXPECT_EQ(stopped.process.state, ProcessState(Stopped{}));
  EXPECT_FALSE(stopped.process.stoppable);
}

TEST_F(RegistryTest, FailedStopReturnsToRunning) {
  run(registry_.register_process(process("p1"), std::make_shared<ScriptedStopper>(true)));
  clock_->advance(std::chrono::seconds(1));
  try {
    run(registry_.stop("p1", std::nullopt));
    // Reached only if no error came. ADD_FAILURE records the failure without leaving the test, so
    // the checks below still run.
    ADD_FAILURE() << "stop did not fail";
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "owner gone");
  }
  const ProcessDescriptor after = *registry_.get("p1");
  EXPECT_EQ(after.state, ProcessState(Running{}));
  EXPECT_TRUE(after.stoppable);
  EXPECT_EQ(after.updated_at.unix_seconds(), 1001);
  // Not stoppable, or no stopper: the owner is not asked.
  ProcessDescriptor fixed = process("p2");
  // p2 has a stopper but is not stoppable, while p3 is stoppable but has no stopper; both
  // conditions are needed before a stop is attempted.
  fixed.stoppable = false;
  run(registry_.register_process(fixed, std::make_shared<ScriptedStopper>(false)));
  run(registry_.register_process(process("p3"), nullptr));
  EXPECT_FALSE(run(registry_.stop("p2", std::nullopt)).stopped);
  EXPECT_FALSE(run(registry_.stop("p3", std::nullopt)).stopped);
}

TEST_F(RegistryTest, OutputIsBoundedAndRenewsTails) {
  run(registry_.register_process(process("p1"), nullptr));
  auto write = [&](TaskOutputStream stream, std::string chunk) {
    ProcessOutput o;
    o.process_id = "p1";
    o.stream = stream;
    o.chunk = std::move(chunk);
    run(registry_.append_process_output(o));
  };
  write(TaskOutputStream::Stdout, "hello ");
  write(TaskOutputStream::Log, "note");
  // The text written next is 10 bytes long and "hello " is 6. The last 8 of these 16 bytes begin
  // with \xB6, the second byte of the character, so that byte is dropped too and 7 bytes remain:
  // "rld!abc".
  clock_->advance(std::chrono::seconds(2));
  // 16 bytes in all: the last 8 would start inside the two-byte character.
  write(TaskOutputStream::Stdout, "w\xC3\xB6rld!abc");
  write(TaskOutputStream::Stderr, "e");
  const ProcessDescriptor d = *registry_.get("p1");
  EXPECT_EQ(d.stdout_tail, "rld!abc");
  EXPECT_EQ(d.stderr_tail, "e");
  EXPECT_EQ(d.updated_at.unix_seconds(), 1002);
  const std::vector<ProcessOutput> kept = registry_.output("p1");
  // The limit of 2 counts chunks of all streams together: of the four written, "hello " and "note"
  // are gone. The event log is not cut with them and keeps the start and all four outputs, 5 in
  // all.
  ASSERT_EQ(kept.size(), 2u);  // the oldest chunks went first
  EXPECT_EQ(kept[0].chunk, "w\xC3\xB6rld!abc");
  EXPECT_EQ(registry_.events().size(), 5u);
}

}  // namespace
}  // namespace kelvo_api::processes
