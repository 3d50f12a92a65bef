#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::remote_runner {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::Task;
using kelvo_base::to_json_string;

template <class T>
std::string read_error(const char* text) {
  try {
    (void)from_json_text<T>(text);
  } catch (const kelvo_base::JsonError& e) {
    return e.what();
  }
  return "";
}

TEST(RunnerRecords, DefaultsOfMissingKeysAreWrittenInFull) {
  ThreadRunnerBinding binding =
      from_json_text<ThreadRunnerBinding>(R"({"destination":{"id":"d1","provider_id":"docker"},"workspace":"/work"})");
  EXPECT_EQ(to_json_string(binding),
            R"({"destination":{"id":"d1","provider_id":"docker","config":null,)"
            R"("default_manifest":{"entries":[],"mounts":[]}},"workspace":"/work","read_roots":[]})");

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
  EXPECT_EQ(read_error<RunnerDestination>(R"({"id":"d1"})"), "missing field `provider_id`");
  EXPECT_EQ(read_error<ThreadRunnerBinding>(R"({"destination":{"id":"d","provider_id":"p"}})"),
            "missing field `workspace`");
  EXPECT_EQ(read_error<RunnerMount>(R"({"name":"n","path":"/p"})"), "missing field `read_only`");
  EXPECT_EQ(read_error<RunnerManifestEntry>(R"({"source":"/a","target":"/b"})"), "missing field `writable`");
}

TEST(RunnerRecords, PathThatIsNotUtf8CannotBeWritten) {
  ThreadRunnerBinding binding;
  binding.workspace = "/work";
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

  RunnerCapabilities older = from_json_text<RunnerCapabilities>(
      R"({"command_exec":true,"file_read":true,"file_write":false,"port_preview":false,"snapshots":false,)"
      R"("cancellation":true,"mounts":{"gcs":true}})");
  EXPECT_TRUE(older.cancellation);
  EXPECT_FALSE(older.artifact_export || older.pausable || older.detachable);
  EXPECT_TRUE(older.mounts.supports(RunnerMountKind::Gcs));
  EXPECT_FALSE(older.mounts.supports(RunnerMountKind::ProviderNative));

  EXPECT_EQ(read_error<RunnerCapabilities>(
                R"({"command_exec":true,"file_read":true,"file_write":true,"port_preview":true,"cancellation":true})"),
            "missing field `snapshots`");
}

TEST(RunnerPorts, UrlIsNullWhenAbsent) {
  EXPECT_EQ(to_json_string(RunnerPortResult{3000, std::nullopt}), R"({"port":3000,"url":null})");
  EXPECT_EQ(to_json_string(loopback_port_result(8080)), R"({"port":8080,"url":"http://127.0.0.1:8080"})");
  EXPECT_EQ(read_error<RunnerPortResult>(R"({"port":65536})"), "invalid value: integer `65536`, expected u16");
}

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

class MinimalProvider : public RemoteRunnerProvider {
 public:
  std::string id() const override { return "fake"; }
  RunnerCapabilities capabilities() const override { return {}; }
  Task<std::shared_ptr<RemoteRunnerSession>> create_session(RunnerDestination) const override {
    co_return std::make_shared<MinimalSession>();
  }
  Task<void> validate_destination(RunnerDestination) const override { co_return; }
  Task<std::shared_ptr<RemoteRunnerSession>> resume_session(RunnerSessionState state) const override {
    resumed.push_back(state.session_id);
    co_return std::make_shared<MinimalSession>();
  }
  mutable std::vector<std::string> resumed;
};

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
  runtime.block_on([](MinimalSession& s) -> Task<void> {
    WorkspaceExecutionLeaseRequest request = workspace_execution_lease_request(std::nullopt, "l");
    EXPECT_EQ(co_await s.acquire_workspace_execution_lease(std::move(request)), nullptr);
    EXPECT_EQ(co_await s.pause(), s.state());
    EXPECT_EQ(co_await s.resume(), s.state());
    EXPECT_FALSE(co_await s.cancel_command("workspace-backend"));
    EXPECT_EQ(co_await failure_of(s.detach()), "runner detach is not supported by this provider");
    EXPECT_EQ(co_await failure_of(s.export_artifact("out.zip")),
              "runner artifact export is not supported by this provider");
  }(*session));

  MinimalProvider provider;
  EXPECT_EQ(provider.setup_hint(), std::nullopt);
  EXPECT_EQ(provider.default_working_directory(), std::nullopt);
  RunnerSessionState state{"fake", "s9", "d1", std::nullopt, nullptr};
  EXPECT_NE(runtime.block_on(provider.rejoin_session(state)), nullptr);
  EXPECT_EQ(provider.resumed, (std::vector<std::string>{"s9"}));

  RemoteWorkspace workspace("/work/app", {"/opt/lib"}, session);
  EXPECT_EQ(workspace.root(), "/work/app");
  EXPECT_EQ(workspace.read_roots(), (std::vector<std::string>{"/opt/lib"}));
  EXPECT_EQ(workspace.session(), session);
}

}  // namespace
}  // namespace kelvo_api::remote_runner
