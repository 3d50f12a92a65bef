/*
 * Checks the remote runner records, the default behaviour of the session and provider base
 * classes, and the running of a tool under a workspace execution lease. Records are compared as
 * exact JSON text. Behaviour is tested with small fakes: a minimal session and provider override a
 * basic set of operations, and a leasing session built on top hands out leases that follow a
 * script. The fakes report what happened through a log owned by the test, and a runtime with one
 * worker thread drives each coroutine to its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::remote_runner {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::Task;
using kelvo_base::to_json_string;
using namespace std::chrono_literals;

using kelvo_base::testing::read_error;

TEST(RunnerRecords, DefaultsOfMissingKeysAreWrittenInFull) {
  // The text gives no config, manifest or read roots. They are filled in on reading and then
  // written explicitly, config as null and the lists as empty arrays, so a record that is read and
  // saved grows to its full form.
  ThreadRunnerBinding binding =
      from_json_text<ThreadRunnerBinding>(R"({"destination":{"id":"d1","provider_id":"docker"},"workspace":"/work"})");
  EXPECT_EQ(to_json_string(binding),
            R"({"destination":{"id":"d1","provider_id":"docker","config":null,)"
            R"("default_manifest":{"entries":[],"mounts":[]}},"workspace":"/work","read_roots":[]})");

  // A mount without an intent counts as provider-native with an empty uri. Its absent credentials
  // are left out when written, unlike an absent snapshot or config, which is written as null.
  RunnerMount mount = from_json_text<RunnerMount>(R"({"name":"data","path":"/data","read_only":true})");
  EXPECT_EQ(mount.intent, (RunnerMountIntent{RunnerMountKind::ProviderNative, "", std::nullopt}));
  EXPECT_EQ(to_json_string(mount),
            R"({"name":"data","path":"/data","read_only":true,"intent":{"kind":"provider_native","uri":""}})");

  RunnerSessionState state =
      from_json_text<RunnerSessionState>(R"({"provider_id":"docker","session_id":"s","destination_id":"d1"})");
  EXPECT_EQ(to_json_string(state),
            R"({"provider_id":"docker","session_id":"s","destination_id":"d1","snapshot":null,"metadata":null})");
}

TEST(RunnerRecords, FullRecordsRoundTrip) {
  ThreadRunnerBinding binding;
  binding.destination.id = "d1";
  binding.destination.provider_id = "docker";
  // The nested braces build an object with one key, as the expected text below shows, and not an
  // array of two strings.
  binding.destination.config = kelvo_base::Json{{"image", "ubuntu"}};
  binding.destination.default_manifest.entries.push_back({"/host/src", "/work/src", true});
  binding.destination.default_manifest.mounts.push_back(
      {"bucket", "/mnt/b", false, {RunnerMountKind::S3, "s3://b", RunnerSecretRef{"aws"}}});
  binding.workspace = "/work";
  binding.read_roots = {"/opt/lib", "/usr/share"};
  const std::string written = to_json_string(binding);
  EXPECT_EQ(written,
            R"({"destination":{"id":"d1","provider_id":"docker","config":{"image":"ubuntu"},"default_manifest":{)"
            R"("entries":[{"source":"/host/src","target":"/work/src","writable":true}],)"
            R"("mounts":[{"name":"bucket","path":"/mnt/b","read_only":false,)"
            R"("intent":{"kind":"s3","uri":"s3://b","credentials":{"id":"aws"}}}]}},)"
            R"("workspace":"/work","read_roots":["/opt/lib","/usr/share"]})");
  EXPECT_EQ(from_json_text<ThreadRunnerBinding>(written), binding);

  // Metadata can be any JSON value, here a bare number. The snapshot is present but its last field
  // is null; the equality fails if reading back turns that into a missing snapshot.
  RunnerSessionState state{"docker", "s", "d1", RunnerSnapshotRef{"docker", "snap", nullptr}, kelvo_base::Json(3)};
  EXPECT_EQ(from_json_text<RunnerSessionState>(to_json_string(state)), state);
}

TEST(RunnerRecords, ReaderRefusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"upper-case mount kind", R"({"kind":"S3","uri":""})",
       "unknown variant `S3`, expected one of `s3`, `gcs`, `r2`, `azure_blob`, `box_storage`, `provider_native`"},
      {"intent without uri", R"({"kind":"gcs"})", "missing field `uri`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<RunnerMountIntent>(c.text), c.error) << c.name;
  // A few keys have no default. The access flags read_only and writable are among them, so a mount
  // or manifest entry that does not state its access is refused instead of being given one.
  EXPECT_EQ(read_error<RunnerDestination>(R"({"id":"d1"})"), "missing field `provider_id`");
  EXPECT_EQ(read_error<ThreadRunnerBinding>(R"({"destination":{"id":"d","provider_id":"p"}})"),
            "missing field `workspace`");
  EXPECT_EQ(read_error<RunnerMount>(R"({"name":"n","path":"/p"})"), "missing field `read_only`");
  EXPECT_EQ(read_error<RunnerManifestEntry>(R"({"source":"/a","target":"/b"})"), "missing field `writable`");
}

TEST(RunnerRecords, PathThatIsNotUtf8CannotBeWritten) {
  ThreadRunnerBinding binding;
  binding.workspace = "/work";
  // The byte c3 opens a two-byte UTF-8 sequence and nothing follows it, so the path is not valid
  // UTF-8 and cannot be a JSON string. One such entry fails the whole record, although "/ok"
  // before it could be written; no replacement character is put in.
  binding.read_roots = {"/ok", "/bad\xc3"};
  EXPECT_THROW((void)to_json_string(binding), kelvo_base::JsonError);
}

TEST(RunnerCapabilities, LaterFlagsDefaultToFalse) {
  RunnerCapabilities docker;
  docker.command_exec = docker.file_read = docker.file_write = docker.port_preview = docker.snapshots = true;
  docker.mounts.provider_native = true;
  const std::string written = to_json_string(docker);
  EXPECT_EQ(written,
            R"({"command_exec":true,"file_read":true,"file_write":true,"port_preview":true,"snapshots":true,)"
            R"("cancellation":false,"artifact_export":false,"mounts":{"s3":false,"gcs":false,"r2":false,)"
            R"("azure_blob":false,"box_storage":false,"provider_native":true},"pausable":false,"detachable":false})");
  EXPECT_EQ(from_json_text<RunnerCapabilities>(written), docker);

  // Stands for a record without the later flags. Missing capabilities read as false, in the nested
  // mounts as well, so a provider is never credited with something it did not declare.
  RunnerCapabilities older = from_json_text<RunnerCapabilities>(
      R"({"command_exec":true,"file_read":true,"file_write":false,"port_preview":false,"snapshots":false,)"
      R"("cancellation":true,"mounts":{"gcs":true}})");
  EXPECT_TRUE(older.cancellation);
  EXPECT_FALSE(older.artifact_export || older.pausable || older.detachable);
  EXPECT_TRUE(older.mounts.supports(RunnerMountKind::Gcs));
  EXPECT_FALSE(older.mounts.supports(RunnerMountKind::ProviderNative));

  // The default applies only to the later flags. A record without snapshots is refused, even
  // though most of the others are given.
  EXPECT_EQ(read_error<RunnerCapabilities>(
                R"({"command_exec":true,"file_read":true,"file_write":true,"port_preview":true,"cancellation":true})"),
            "missing field `snapshots`");
}

TEST(RunnerPorts, UrlIsNullWhenAbsent) {
  // An absent url is written as null, so the key is present in both forms of the result.
  EXPECT_EQ(to_json_string(RunnerPortResult{3000, std::nullopt}), R"({"port":3000,"url":null})");
  EXPECT_EQ(to_json_string(loopback_port_result(8080)), R"({"port":8080,"url":"http://127.0.0.1:8080"})");
  // 65535 is the largest 16-bit port. One more is refused and does not wrap to 0.
  EXPECT_EQ(read_error<RunnerPortResult>(R"({"port":65536})"), "invalid value: integer `65536`, expected u16");
}

// With a deadline, the longest hold is the time left plus one minute, and the wait is the time
// left kept between 1 ms and one minute. For 59 seconds that is 59,000 + 60,000 = 119,000 ms of
// hold and 59,000 ms of wait; for 61 seconds the hold grows to 121,000 while the wait stops at
// 60,000. Without a deadline the hold has no limit and the wait is the full minute.
TEST(RunnerLeases, RequestFollowsTheTurnDeadline) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::uint64_t> seconds_left;
    std::optional<std::uint64_t> max_hold_ms;
    std::uint64_t wait_ms;
  } cases[] = {
      {std::nullopt, std::nullopt, 60'000},  // no deadline
      {0, 60'000, 1},                        // deadline passed: still a positive wait
      {1, 61'000, 1'000},
      {59, 119'000, 59'000},
      {61, 121'000, 60'000},  // the wait never exceeds a minute
      {kMax, kMax, 60'000},   // saturates instead of wrapping
  };
  for (const Case& c : cases) {
    WorkspaceExecutionLeaseRequest request = workspace_execution_lease_request(c.seconds_left, "lease-1");
    EXPECT_EQ(request, (WorkspaceExecutionLeaseRequest{c.max_hold_ms, "lease-1", c.wait_ms}))
        << (c.seconds_left ? std::to_string(*c.seconds_left) : "none");
  }
}

// A session with only the operations every runner must provide.
class MinimalSession : public RemoteRunnerSession {
 public:
  // Gives the same value on each call, which lets the defaults test compare the results of pause()
  // and resume() with a fresh state().
  RunnerSessionState state() const override { return {"fake", "s1", "d1", std::nullopt, nullptr}; }
  Task<RunnerCommandResult> run_command(RunnerCommandRequest request) override {
    co_return RunnerCommandResult{request.command_id, "", "", 0};
  }
  Task<std::string> read_file(std::string) override { co_return ""; }
  Task<void> write_file(std::string, std::string) override { co_return; }
  Task<RunnerPortResult> expose_port(std::uint16_t port) override { co_return loopback_port_result(port); }
  Task<std::optional<RunnerSnapshotRef>> snapshot() override { co_return std::nullopt; }
  Task<void> close() override { co_return; }
};

// Declares no capability at all, so it also serves as the provider that the control checks must
// refuse.
class MinimalProvider : public RemoteRunnerProvider {
 public:
  std::string id() const override { return "fake"; }
  RunnerCapabilities capabilities() const override { return {}; }
  Task<std::shared_ptr<RemoteRunnerSession>> create_session(RunnerDestination) const override {
    co_return std::make_shared<MinimalSession>();
  }
  Task<void> validate_destination(RunnerDestination) const override { co_return; }
  // Notes the session id before returning a new session. The rejoin test reads the note to see
  // that the call arrived here.
  Task<std::shared_ptr<RemoteRunnerSession>> resume_session(RunnerSessionState state) const override {
    resumed.push_back(state.session_id);
    co_return std::make_shared<MinimalSession>();
  }
  // Mutable because resume_session() is const in the interface and still has to record its call.
  mutable std::vector<std::string> resumed;
};

// Turns the failure of a task into its message so that it can be compared like a value. A task
// that succeeds gives "<ok>", which no expected message equals, so a missing failure shows up as a
// mismatch. The task's own result is dropped, and exceptions of other types pass through.
template <class T>
Task<std::string> failure_of(Task<T> task) {
  try {
    co_await std::move(task);
  } catch (const kelvo_base::Error& e) {
    co_return e.what();
  }
  co_return "<ok>";
}

TEST(RunnerDefaults, OptionalOperations) {
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  auto session = std::make_shared<MinimalSession>();
  // The coroutine takes the session by reference. That holds because block_on() waits for the
  // result while the shared pointer outside keeps the session alive.
  runtime.block_on([](MinimalSession& s) -> Task<void> {
    WorkspaceExecutionLeaseRequest request = workspace_execution_lease_request(std::nullopt, "l");
    // A null lease is a valid answer: it means the session needs no reservation, not that
    // acquiring one failed. Sessions that do not override the operation get this.
    EXPECT_EQ(co_await s.acquire_workspace_execution_lease(std::move(request)), nullptr);
    EXPECT_EQ(co_await s.pause(), s.state());
    EXPECT_EQ(co_await s.resume(), s.state());
    EXPECT_FALSE(co_await s.cancel_command("c1"));
    EXPECT_EQ(co_await failure_of(s.detach()), "runner detach is not supported by this provider");
    EXPECT_EQ(co_await failure_of(s.export_artifact("out.zip")),
              "runner artifact export is not supported by this provider");
  }(*session));

  MinimalProvider provider;
  EXPECT_EQ(provider.setup_hint(), std::nullopt);
  EXPECT_EQ(provider.default_working_directory(), std::nullopt);
  RunnerSessionState state{"fake", "s9", "d1", std::nullopt, nullptr};
  // The provider does not override rejoin_session(), so the default has to pass the state on to
  // resume_session(); the recorded id "s9" proves it.
  EXPECT_NE(runtime.block_on(provider.rejoin_session(state)), nullptr);
  EXPECT_EQ(provider.resumed, (std::vector<std::string>{"s9"}));

  RemoteWorkspace workspace("/work/app", {"/opt/lib"}, session);
  EXPECT_EQ(workspace.root(), "/work/app");
  EXPECT_EQ(workspace.read_roots(), (std::vector<std::string>{"/opt/lib"}));
  EXPECT_EQ(workspace.session(), session);
}

// ---------------------------------------------------------------------------
// Tool executions under a lease

enum class Acquire { None, Grant, Fail, Hang };
// What wait_lost() does: stay pending for the length of a test, or return at once with or without
// an error to explain the loss.
enum class Lost { Never, WithReason, WithoutReason };
// Hang leaves the tool pending far longer than a test lasts, so only the loss of the lease can end
// such a case.
enum class ToolRun { Succeed, Fail, Hang };

// The cases fill this by position, and fields left out keep a granted lease that is never lost and
// is released without error.
struct LeaseScript {
  Acquire acquire = Acquire::Grant;
  Lost lost = Lost::Never;
  bool release_fails = false;
};

// Owned by the test loop, one for each case. Session, lease and tool only hold a pointer to it, so
// it has to outlive all three.
struct LeaseLog {
  bool tool_finished = false;
  int releases = 0;
};

class ScriptedLease : public RemoteWorkspaceExecutionLease {
 public:
  ScriptedLease(LeaseScript script, LeaseLog* log) : script_(script), log_(log) {}
  // Returning at all means the lease is gone; the optional error only supplies the reason. For
  // Never, the hour's sleep stands for a lease that holds, since the tool ends long before it is
  // over.
  Task<std::optional<kelvo_base::Error>> wait_lost() override {
    if (script_.lost == Lost::Never) co_await kelvo_base::sleep(1h);
    if (script_.lost == Lost::WithReason) co_return kelvo_base::Error("runner restarted");
    co_return std::nullopt;
  }
  Task<void> release() override {
    // Counted before the failure is thrown, so the log shows attempts to release. The case whose
    // release fails therefore expects 1, not 0.
    ++log_->releases;
    if (script_.release_fails) throw kelvo_base::Error("lease server gone");
    co_return;
  }

 private:
  LeaseScript script_;
  LeaseLog* log_;
};

class LeasingSession : public MinimalSession {
 public:
  LeasingSession(LeaseScript script, LeaseLog* log) : script_(script), log_(log) {}
  Task<std::unique_ptr<RemoteWorkspaceExecutionLease>> acquire_workspace_execution_lease(
      WorkspaceExecutionLeaseRequest) override {
    // None answers with a null lease, Fail throws, and Grant goes straight to the lease below.
    // Hang would also grant one, but only after an hour, far beyond the 20 ms the cases are
    // willing to wait.
    switch (script_.acquire) {
      case Acquire::None:
        co_return nullptr;
      case Acquire::Fail:
        throw kelvo_base::Error("quota exhausted");
      case Acquire::Hang:
        co_await kelvo_base::sleep(1h);
        break;
      case Acquire::Grant:
        break;
    }
    co_return std::make_unique<ScriptedLease>(script_, log_);
  }

 private:
  LeaseScript script_;
  LeaseLog* log_;
};

Task<void> scripted_tool(ToolRun run, LeaseLog* log) {
  if (run == ToolRun::Hang) co_await kelvo_base::sleep(1h);
  if (run == ToolRun::Fail) throw kelvo_base::Error("command failed");
  // Set as the last step, so the flag stays false for a tool that threw, was still pending, or was
  // never run.
  log->tool_finished = true;
}

// Each row fixes four things: the message, the lease error code, whether the tool reached its end,
// and how often release was tried. A lease that was never obtained is not released, and neither is
// one that was lost. A lease still held is released once, also when the tool itself fails.
TEST(RunnerLeases, ToolExecutionsFollowTheirLease) {
  struct Case {
    const char* name;
    LeaseScript script;
    ToolRun tool;
    const char* message;  // "" when the tool call succeeds
    const char* code;     // "" unless the lease failed
    bool tool_finished;
    int releases;
  } cases[] = {
      {"no reservation needed", {Acquire::None}, ToolRun::Succeed, "", "", true, 0},
      {"granted and released", {Acquire::Grant}, ToolRun::Succeed, "", "", true, 1},
      {"not granted in time", {Acquire::Hang}, ToolRun::Succeed,
       "timed out after 20ms acquiring the remote workspace execution lease", "workspace_execution_lease_unavailable",
       false, 0},
      {"refused", {Acquire::Fail}, ToolRun::Succeed, "remote workspace execution lease is unavailable: quota exhausted",
       "workspace_execution_lease_unavailable", false, 0},
      {"lost with a reason", {Acquire::Grant, Lost::WithReason}, ToolRun::Hang,
       "remote workspace execution lease was lost: runner restarted", "workspace_execution_lease_lost", false, 0},
      {"lost without a reason", {Acquire::Grant, Lost::WithoutReason}, ToolRun::Hang,
       "remote workspace execution lease ended unexpectedly", "workspace_execution_lease_lost", false, 0},
      {"release fails after the tool returned", {Acquire::Grant, Lost::Never, true}, ToolRun::Succeed,
       "tool execution returned, but the remote workspace execution lease could not be released: lease server gone",
       "workspace_execution_lease_release_failed", true, 1},
      {"the tool's own failure, lease released", {Acquire::Grant}, ToolRun::Fail, "command failed", "", false, 1},
  };
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  for (const Case& c : cases) {
    // A fresh log for each case keeps the counts from adding up across rows.
    LeaseLog log;
    auto session = std::make_shared<LeasingSession>(c.script, &log);
    // The last value is the wait in milliseconds. It keeps the hanging case short and comes back
    // in its message as "after 20ms".
    WorkspaceExecutionLeaseRequest request{std::nullopt, "lease-1", 20};
    struct Outcome {
      std::string message;
      std::string code;
    };
    // Everything the coroutine needs comes in as parameters, which are kept in its own frame; it
    // captures nothing and so does not depend on the lambda object.
    Outcome outcome = runtime.block_on(
        [](std::shared_ptr<LeasingSession> session, WorkspaceExecutionLeaseRequest request, ToolRun run,
           LeaseLog* log) -> Task<Outcome> {
          try {
            // The tool task is created before the lease is known. The cases where the lease is
            // refused or times out expect tool_finished to be false, so the tool must not run to
            // its end in them.
            co_await run_with_workspace_execution_lease(std::move(session), std::move(request),
                                                        scripted_tool(run, log));
          } catch (const WorkspaceLeaseError& e) {
            // Handlers are tried in order, so the one for lease errors comes before the general
            // one; behind it, a lease error that is also a kelvo_base::Error would lose its code.
            // The code is copied into a string that outlives the exception.
            co_return Outcome{e.what(), std::string(e.code())};
          } catch (const kelvo_base::Error& e) {
            // The tool's own failure arrives here with its message unchanged and without a lease
            // code.
            co_return Outcome{e.what(), ""};
          }
          co_return Outcome{};
        }(session, request, c.tool, &log));
    EXPECT_EQ(outcome.message, c.message) << c.name;
    EXPECT_EQ(outcome.code, c.code) << c.name;
    EXPECT_EQ(log.tool_finished, c.tool_finished) << c.name;
    EXPECT_EQ(log.releases, c.releases) << c.name;
  }
}

TEST(RunnerChecks, MountsAndLifecycleControls) {
  RunnerDestination destination{"d", "docker", nullptr, {}};
  destination.default_manifest.mounts.push_back({"cache", "/cache", false, {}});
  EXPECT_NO_THROW(require_provider_native_mounts(destination, "docker"));
  // One mount of another kind is enough to refuse the destination, although the first, whose
  // default intent is provider-native, passed on its own.
  destination.default_manifest.mounts.push_back({"data", "/data", true, {RunnerMountKind::S3, "s3://b", std::nullopt}});
  try {
    require_provider_native_mounts(destination, "unix-local");
    // Reached only if nothing was thrown. Without it a check that accepts the mount would let the
    // test pass silently. The same guard is used in the blocks below.
    ADD_FAILURE() << "an S3 mount must be refused";
  } catch (const kelvo_base::Error& e) {
    // The name in the message is the argument of the call, not the provider id in the destination,
    // which is "docker".
    EXPECT_STREQ(e.what(), "unix-local runner only supports provider-native mounts");
  }

  class ControllableProvider : public MinimalProvider {
   public:
    RunnerCapabilities capabilities() const override {
      RunnerCapabilities c;
      c.pausable = true;
      return c;
    }
  } provider;
  // The controls are checked one by one: being pausable permits Pause, while Detach is still
  // refused just below.
  EXPECT_NO_THROW(require_runner_control(provider, RunnerControl::Pause));
  try {
    require_runner_control(provider, RunnerControl::Detach);
    ADD_FAILURE() << "detaching needs the capability";
  } catch (const kelvo_base::Error& e) {
    // The "fake" in the message comes from the provider's id(), which this class inherits from
    // MinimalProvider.
    EXPECT_STREQ(e.what(), "remote runner provider fake does not support detaching");
  }
  try {
    require_runner_control(MinimalProvider{}, RunnerControl::Pause);
    ADD_FAILURE() << "pausing needs the capability";
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "remote runner provider fake does not support pausing");
  }
}

}  // namespace
}  // namespace kelvo_api::remote_runner
