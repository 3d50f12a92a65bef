#include "kelvo_ext_runner_docker/provider.hpp"

#include <stdlib.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_runner_docker {

using kelvo_base::Error;
using kelvo_base::ProcessOptions;
using kelvo_base::ProcessOutput;
using kelvo_base::Task;

namespace {

constexpr std::string_view kProviderId = "docker";

std::string trimmed(std::string_view bytes) {
  return std::string(kelvo_base::trim(kelvo_base::from_utf8_lossy(bytes)));
}

ProcessOptions docker_options(const DockerProgram& program, std::vector<std::string> args) {
  ProcessOptions options;
  options.program = program.path;
  options.args = std::move(args);
  return options;
}

// Starts docker and waits for it: a failure to start becomes `context` over
// the operating system's error.
Task<ProcessOutput> start_docker(ProcessOptions options, std::string context) {
  try {
    auto run = kelvo_base::run_process(std::move(options));
    co_return co_await std::move(run);
  } catch (Error& error) {
    throw std::move(error.context(std::move(context)));
  }
}

void check_exit(const ProcessOutput& output, std::string_view label) {
  if (output.status.success()) return;
  throw Error(std::string(label) + " failed: " + trimmed(output.stderr_bytes));
}

Task<ProcessOutput> run_checked(const DockerProgram& program, std::vector<std::string> args, std::string context,
                                std::string label) {
  auto run = start_docker(docker_options(program, std::move(args)), std::move(context));
  ProcessOutput output = co_await std::move(run);
  check_exit(output, label);
  co_return output;
}

void refuse_escape(const std::string& path) {
  if (has_parent_component(path)) throw Error("runner file path " + path + " escapes workspace");
}

// Docker's container ids and names; anything else (a leading "-" above all)
// could be read by docker as one of its options.
bool is_container_name(std::string_view id) {
  if (id.empty()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '.' && c != '-'))) return false;
  }
  return true;
}

Task<void> drain(kelvo_base::PipeReader* reader, std::string* out) {
  auto read = reader->read_to_end();
  *out = co_await std::move(read);
}

Task<void> feed(kelvo_base::PipeWriter* writer, std::string data, std::optional<Error>* failure) {
  try {
    auto write = writer->write_all(std::move(data));
    co_await std::move(write);
  } catch (const Error& error) {
    *failure = error;
  }
  writer->close();
}

}  // namespace

// ---------------------------------------------------------------------------
// Provider

DockerRunnerProvider::DockerRunnerProvider(DockerProgram program) : program_(std::move(program)) {}

std::string DockerRunnerProvider::id() const { return std::string(kProviderId); }

rr::RunnerCapabilities DockerRunnerProvider::capabilities() const {
  rr::RunnerCapabilities capabilities;
  capabilities.command_exec = true;
  capabilities.file_read = true;
  capabilities.file_write = true;
  capabilities.port_preview = true;
  capabilities.snapshots = true;
  capabilities.cancellation = false;
  capabilities.artifact_export = false;
  capabilities.mounts.provider_native = true;
  capabilities.pausable = false;
  capabilities.detachable = false;
  return capabilities;
}

std::optional<std::string> DockerRunnerProvider::setup_hint() const { return std::nullopt; }

std::optional<std::string> DockerRunnerProvider::default_working_directory() const { return std::nullopt; }

Task<std::shared_ptr<rr::RemoteRunnerSession>> DockerRunnerProvider::create_session(
    rr::RunnerDestination destination) const {
  DockerRunnerConfig config = DockerRunnerConfig::from_destination(destination);
  auto run =
      run_checked(program_, DockerCommandBuilder::run_args(config), "start docker runner container", "docker run");
  ProcessOutput output = co_await std::move(run);
  std::string container_id = trimmed(output.stdout_bytes);
  if (container_id.empty()) throw Error("docker did not return a container id");
  co_return std::make_shared<DockerRunnerSession>(program_, destination.id, std::move(config), std::move(container_id));
}

Task<void> DockerRunnerProvider::validate_destination(rr::RunnerDestination destination) const {
  rr::require_provider_native_mounts(destination, kProviderId);
  co_return;
}

Task<std::shared_ptr<rr::RemoteRunnerSession>> DockerRunnerProvider::resume_session(
    rr::RunnerSessionState state) const {
  const std::string& container_id = state.session_id;
  if (!is_container_name(container_id)) {
    throw Error("docker runner container id " + kelvo_base::debug_quote(container_id) + " is not valid");
  }
  auto run = run_checked(program_, {"inspect", "-f", "{{.State.Running}}", container_id},
                         "inspect docker runner container", "docker inspect");
  ProcessOutput output = co_await std::move(run);
  if (trimmed(output.stdout_bytes) != "true") {
    throw Error("docker runner container " + container_id + " is not running");
  }
  DockerRunnerConfig config;
  if (const kelvo_base::Json* image = state.metadata.find("image"); image != nullptr && image->is_string()) {
    config.image = image->get_string();
  }
  if (const kelvo_base::Json* root = state.metadata.find("root"); root != nullptr && root->is_string()) {
    config.root = root->get_string();
  }
  co_return std::make_shared<DockerRunnerSession>(program_, state.destination_id, std::move(config), container_id);
}

Task<std::shared_ptr<rr::RemoteRunnerSession>> DockerRunnerProvider::rejoin_session(
    rr::RunnerSessionState state) const {
  auto resume = resume_session(std::move(state));
  co_return co_await std::move(resume);
}

// ---------------------------------------------------------------------------
// Session

DockerRunnerSession::DockerRunnerSession(DockerProgram program, std::string destination_id, DockerRunnerConfig config,
                                         std::string container_id)
    : program_(std::move(program)),
      destination_id_(std::move(destination_id)),
      config_(std::move(config)),
      container_id_(std::move(container_id)) {}

rr::RunnerSessionState DockerRunnerSession::state() const {
  rr::RunnerSessionState state;
  state.provider_id = std::string(kProviderId);
  state.session_id = container_id_;
  state.destination_id = destination_id_;
  kelvo_base::JsonObject metadata;
  metadata.push_back_new("image", config_.image);
  metadata.push_back_new("root", config_.root ? kelvo_base::Json(*config_.root) : kelvo_base::Json());
  state.metadata = std::move(metadata);
  return state;
}

Task<std::unique_ptr<rr::RemoteWorkspaceExecutionLease>> DockerRunnerSession::acquire_workspace_execution_lease(
    rr::WorkspaceExecutionLeaseRequest) {
  co_return nullptr;
}

Task<rr::RunnerSessionState> DockerRunnerSession::pause() { co_return state(); }

Task<rr::RunnerSessionState> DockerRunnerSession::resume() { co_return state(); }

Task<rr::RunnerSessionState> DockerRunnerSession::detach() {
  throw Error("runner detach is not supported by this provider");
  co_return state();
}

Task<rr::RunnerCommandResult> DockerRunnerSession::run_command(rr::RunnerCommandRequest request) {
  std::string folder(kContainerWorkspace);
  if (request.cwd) {
    refuse_escape(*request.cwd);
    folder = container_path(*request.cwd);
  }
  std::vector<std::string> args = {"exec", "-w", folder};
  for (const auto& [name, value] : request.env) {
    // "-e NAME" alone would copy the variable from docker's own environment.
    if (name.empty() || name.find('=') != std::string::npos) {
      throw Error("invalid environment variable name " + kelvo_base::debug_quote(name));
    }
    args.push_back("-e");
    args.push_back(name + "=" + value);
  }
  args.push_back(container_id_);
  args.push_back(request.program);
  for (std::string& arg : request.args) args.push_back(std::move(arg));
  auto run = start_docker(docker_options(program_, std::move(args)), "docker exec runner command");
  ProcessOutput output = co_await std::move(run);
  rr::RunnerCommandResult result;
  result.command_id = std::move(request.command_id);
  result.stdout_text = kelvo_base::from_utf8_lossy(output.stdout_bytes);
  result.stderr_text = kelvo_base::from_utf8_lossy(output.stderr_bytes);
  if (output.status.code) result.exit_code = static_cast<std::int32_t>(*output.status.code);
  co_return result;
}

Task<bool> DockerRunnerSession::cancel_command(std::string) { co_return false; }

Task<std::string> DockerRunnerSession::read_file(std::string path) {
  refuse_escape(path);
  auto run = run_checked(program_, {"exec", container_id_, "cat", container_path(path)}, "docker read runner file",
                         "docker exec cat");
  ProcessOutput output = co_await std::move(run);
  co_return std::move(output.stdout_bytes);
}

Task<void> DockerRunnerSession::write_file(std::string path, std::string contents) {
  using namespace boost::asio::experimental::awaitable_operators;
  refuse_escape(path);
  std::string target = container_path(path);
  std::string folder = std::filesystem::path(target).parent_path().string();
  if (folder.empty()) folder = std::string(kContainerWorkspace);
  std::string script = "mkdir -p " + shell_quote(folder) + " && cat > " + shell_quote(target);
  ProcessOptions options = docker_options(program_, {"exec", "-i", container_id_, "sh", "-lc", script});
  options.pipe_stdin = true;
  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<kelvo_base::ChildProcess> child;
  try {
    child.emplace(kelvo_base::ChildProcess::spawn(executor, options));
  } catch (Error& error) {
    throw std::move(error.context("docker write runner file"));
  }
  kelvo_base::PipeWriter in = child->take_stdin();
  if (!in.is_open()) throw Error("open docker write stdin");
  kelvo_base::PipeReader out = child->take_stdout();
  kelvo_base::PipeReader err = child->take_stderr();
  ProcessOutput output;
  std::optional<Error> write_failure;
  auto io = feed(&in, std::move(contents), &write_failure) && drain(&out, &output.stdout_bytes) &&
            drain(&err, &output.stderr_bytes);
  co_await std::move(io);
  auto wait = child->wait();
  output.status = co_await std::move(wait);
  // Docker's own complaint says more than the broken pipe it caused.
  check_exit(output, "docker exec write");
  if (write_failure) throw *write_failure;
}

Task<rr::RunnerPortResult> DockerRunnerSession::expose_port(std::uint16_t port) {
  co_return rr::loopback_port_result(port);
}

Task<std::string> DockerRunnerSession::export_artifact(std::string) {
  throw Error("runner artifact export is not supported by this provider");
  co_return std::string();
}

Task<std::optional<rr::RunnerSnapshotRef>> DockerRunnerSession::snapshot() {
  std::string snapshot_id = "docker-export-" + container_id_;
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // A folder of our own (0700, made by mkdtemp, so never one that someone
  // else prepared) keeps other users from reading or replacing the archive.
  std::string pattern = (temp / "kelvo-docker-export-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    Error error(kelvo_base::os_error_message(errno));
    throw std::move(error.context("create docker snapshot folder"));
  }
  std::string archive = (std::filesystem::path(pattern) / (snapshot_id + ".tar")).string();
  if (!kelvo_base::is_valid_utf8(archive)) throw Error("snapshot archive path is not utf-8");
  auto run =
      run_checked(program_, {"export", "-o", archive, container_id_}, "export docker runner snapshot", "docker export");
  co_await std::move(run);
  rr::RunnerSnapshotRef ref;
  ref.provider_id = std::string(kProviderId);
  ref.snapshot_id = std::move(snapshot_id);
  kelvo_base::JsonObject metadata;
  metadata.push_back_new("container_id", container_id_);
  metadata.push_back_new("archive_path", archive);
  metadata.push_back_new("strategy", "docker_export");
  ref.metadata = std::move(metadata);
  co_return ref;
}

Task<void> DockerRunnerSession::close() {
  auto run = run_checked(program_, {"rm", "-f", container_id_}, "remove docker runner container", "docker rm");
  co_await std::move(run);
}

}  // namespace kelvo_ext_runner_docker
