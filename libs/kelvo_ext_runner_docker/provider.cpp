/*
 * Turns session operations into runs of the docker program, and turns exit status, output and
 * complaints back into results or errors. start_docker is where every process here starts;
 * run_checked adds the demand for a zero exit, and run_in_container adds one retry after a
 * vanished container. The provider creates or resumes a container, then hands its name,
 * configuration and program path to a DockerRunnerSession, which works from its own copies.
 * Overlapping operations share the container's name, so it is read through container_id() under
 * mutex_, while replacing_ lets one replacement run at a time.
 */
#include "kelvo_ext_runner_docker/provider.hpp"

#include <stdlib.h>

#include <cerrno>
#include <charconv>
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

// Returns an owned string, so the result does not depend on the decoded text that trim looked at.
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
// the operating system's error, with what to do about a missing program.
Task<ProcessOutput> start_docker(ProcessOptions options, std::string context, std::optional<std::string> input = {}) {
  // Copied before options is moved away, because the catch block still needs the path to choose
  // the hint.
  std::string program = options.program;
  try {
    // An empty string still counts as input: writing an empty file takes this branch and gives
    // docker a pipe with no bytes in it.
    if (input) {
      options.pipe_stdin = true;
      auto run = kelvo_base::run_process(std::move(options), std::nullopt, std::move(*input));
      co_return co_await std::move(run);
    }
    auto run = kelvo_base::run_process(std::move(options));
    co_return co_await std::move(run);
  } catch (Error& error) {
    // Matches the bare name or a path whose last component is docker. A program called
    // /x/no-such-docker gets only the caller's context, without the advice to install.
    if (program == "docker" || program.ends_with("/docker")) {
      error.context("is Docker installed? Install it (Debian: apt-get install docker.io) or put docker on PATH");
    }
    // Added last so that it stands outermost: the chain reads context, then the hint if there is
    // one, then the operating system's error.
    throw std::move(error.context(std::move(context)));
  }
}

// Returns quietly on success, otherwise throws. The label names the failed step, as in "docker run
// failed: ...", and image fills in the advice for a missing image; callers with no image at hand
// pass an empty one.
void check_exit(const ProcessOutput& output, std::string_view label, std::string_view image) {
  if (output.status.success()) return;
  throw Error(failure_message(label, kelvo_base::from_utf8_lossy(output.stderr_bytes), image));
}

// Docker's own failure rather than the command's: nothing on standard output
// and a complaint that only Docker makes.
DockerTrouble docker_trouble(const ProcessOutput& output) {
  // A command that printed something before failing did reach the container, so its failure stays
  // its own whatever its standard error says.
  if (output.status.success() || !output.stdout_bytes.empty()) return DockerTrouble::None;
  return classify_failure(output.stderr_bytes);
}

// For calls where any failing exit is an error, so callers can parse the returned output without
// looking at the status. The program is taken by reference and must outlive the task.
Task<ProcessOutput> run_checked(const DockerProgram& program, std::vector<std::string> args, std::string context,
                                std::string label, std::string image = {}) {
  auto run = start_docker(docker_options(program, std::move(args)), std::move(context));
  ProcessOutput output = co_await std::move(run);
  check_exit(output, label, image);
  co_return output;
}

// Looks at the text alone, before any docker call. The two dots must be a whole component:
// "a/../../b" is refused, "a/..b/c.." passes.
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
    // The first character must be a letter or digit; "_", "." and "-" are allowed after it. So
    // "kelvo-0a" passes, "-rm" fails at index 0 and "a b" fails at the space.
    if (!alnum && (i == 0 || (c != '_' && c != '.' && c != '-'))) return false;
  }
  return true;
}

// Stands for the container in an argument list until the call is made.
constexpr std::string_view kContainerSlot = "\x01container";

// Returns the name it was given, not the id docker printed; the id only has to be non-blank as a
// sign that a container started. The config is held by reference, so the caller must keep it
// unmoved until the task is done.
Task<std::string> start_container(const DockerProgram& program, const DockerRunnerConfig& config, std::string name,
                                  std::string destination_id) {
  auto run = run_checked(program, DockerCommandBuilder::run_args(config, name, destination_id),
                         "start docker runner container", "docker run", config.image);
  ProcessOutput output = co_await std::move(run);
  if (trimmed(output.stdout_bytes).empty()) throw Error("docker did not return a container id");
  co_return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Provider

DockerRunnerProvider::DockerRunnerProvider(DockerProgram program) : program_(std::move(program)) {}

std::string DockerRunnerProvider::id() const { return std::string(kProviderId); }

// These flags have to agree with the session's methods: export_artifact and detach throw, and
// pause and resume leave the container as it is, so their three flags are false.
rr::RunnerCapabilities DockerRunnerProvider::capabilities() const {
  rr::RunnerCapabilities capabilities;
  capabilities.command_exec = true;
  capabilities.file_read = true;
  capabilities.file_write = true;
  capabilities.port_preview = true;
  capabilities.snapshots = true;
  capabilities.cancellation = true;
  capabilities.artifact_export = false;
  capabilities.mounts.provider_native = true;
  capabilities.pausable = false;
  capabilities.detachable = false;
  return capabilities;
}

std::optional<std::string> DockerRunnerProvider::setup_hint() const { return std::nullopt; }

std::optional<std::string> DockerRunnerProvider::default_working_directory() const { return std::nullopt; }

// A session without an owner gets only the destination label, so list_kept_containers shows its
// container while kept_sessions, which filters on the owner label, does not.
Task<std::shared_ptr<rr::RemoteRunnerSession>> DockerRunnerProvider::create_session(
    rr::RunnerDestination destination) const {
  auto created = create_owned_session(std::move(destination), rr::RunnerOwner{});
  co_return co_await std::move(created);
}

Task<std::shared_ptr<rr::RemoteRunnerSession>> DockerRunnerProvider::create_owned_session(
    rr::RunnerDestination destination, rr::RunnerOwner owner) const {
  // Throws on an unusable port or image, such as port 70000, before any docker process has
  // started.
  DockerRunnerConfig config = DockerRunnerConfig::from_destination(destination);
  config.owner = std::move(owner);
  auto start = start_container(program_, config, new_container_name(), destination.id);
  std::string name = co_await std::move(start);
  // The config may be moved only now that the start has finished, since start_container was
  // reading it by reference.
  co_return std::make_shared<DockerRunnerSession>(program_, destination.id, std::move(config), std::move(name));
}

// Checks the mounts in the manifest and nothing else. No docker call is made and the config is not
// read, so a bad port first shows up in create_session.
Task<void> DockerRunnerProvider::validate_destination(rr::RunnerDestination destination) const {
  rr::require_provider_native_mounts(destination, kProviderId);
  co_return;
}

Task<std::shared_ptr<rr::RemoteRunnerSession>> DockerRunnerProvider::resume_session(
    rr::RunnerSessionState state) const {
  // A reference into the coroutine's own state parameter: it holds across the await as long as
  // session_id is not moved out.
  const std::string& container_id = state.session_id;
  // The stored id becomes a docker argument, so values such as "" or "--help" are refused before a
  // process starts.
  if (!is_container_name(container_id)) {
    throw Error("docker runner container id " + kelvo_base::debug_quote(container_id) + " is not valid");
  }
  // The ports and owner come from the container itself: the stored state
  // does not carry them, and a replacement must be started with them.
  auto run = run_checked(program_, {"inspect", "-f", std::string(kInspectFormat), container_id},
                         "inspect docker runner container", "docker inspect");
  ProcessOutput output = co_await std::move(run);
  // The line holds the running flag, the labels and the ports, separated by tabs. The flag alone
  // is enough: "true" parses as a running container with no ports and no owner.
  InspectedContainer inspected = parse_inspect(kelvo_base::from_utf8_lossy(output.stdout_bytes));
  // A container already stopped is refused here; one that vanishes after the resume is replaced by
  // run_in_container instead.
  if (!inspected.running) throw Error("docker runner container " + container_id + " is not running");
  DockerRunnerConfig config;
  config.ports = std::move(inspected.ports);
  config.owner = std::move(inspected.owner);
  // Image and root are read back from what state() wrote. A value that is missing or not a string
  // keeps the config's default, so a null root means no root.
  if (const kelvo_base::Json* image = state.metadata.find("image"); image != nullptr && image->is_string()) {
    config.image = image->get_string();
  }
  if (const kelvo_base::Json* root = state.metadata.find("root"); root != nullptr && root->is_string()) {
    config.root = root->get_string();
  }
  co_return std::make_shared<DockerRunnerSession>(program_, state.destination_id, std::move(config), container_id);
}

// Rejoining and resuming are the same here, including the refusal of a container that is not
// running.
Task<std::shared_ptr<rr::RemoteRunnerSession>> DockerRunnerProvider::rejoin_session(
    rr::RunnerSessionState state) const {
  auto resume = resume_session(std::move(state));
  co_return co_await std::move(resume);
}

Task<std::vector<KeptContainer>> list_kept_containers(DockerProgram program) {
  // Tab-separated: Docker's templates put no tab inside these fields.
  std::string format = "{{.Names}}\t{{.Label \"" + std::string(kRunnerLabel) +
                       "\"}}\t{{.Image}}\t{{.Status}}\t{{.CreatedAt}}";
  // With -a stopped containers are listed too. The filter asks only that the label exists,
  // whatever its value.
  auto run = run_checked(program, {"ps", "-a", "--no-trunc", "--filter", "label=" + std::string(kRunnerLabel),
                                   "--format", format},
                         "list docker runner containers", "docker ps");
  ProcessOutput output = co_await std::move(run);
  std::vector<KeptContainer> kept;
  for (std::string_view line : kelvo_base::split_lines(output.stdout_bytes)) {
    if (kelvo_base::trim(line).empty()) continue;
    std::vector<std::string_view> fields = kelvo_base::split(line, "\t");
    // Pads a short line with empty fields and cuts a long one, so the indexes 0 to 4 below are
    // valid for every line.
    fields.resize(5);
    auto text = [](std::string_view field) { return kelvo_base::from_utf8_lossy(field); };
    kept.push_back(KeptContainer{text(fields[0]), text(fields[1]), text(fields[2]), text(fields[3]), text(fields[4])});
  }
  co_return kept;
}

Task<std::vector<rr::KeptRunnerSession>> DockerRunnerProvider::kept_sessions(std::string store) const {
  // Compared here rather than in a label filter, which would read an "="
  // or a comma in the folder's name as its own syntax; a tab or a line end
  // in it could not be told from the fields around it.
  if (store.empty() || store.find_first_of("\t\r\n") != std::string::npos) {
    // Answers without calling docker. An empty store would otherwise equal the blank owner field
    // of some container in the comparison below.
    co_return std::vector<rr::KeptRunnerSession>{};
  }
  // The order name, thread, owner is what the indexes in the loop below rely on.
  std::string format = "{{.Names}}\t{{.Label \"" + std::string(kRunnerThreadLabel) + "\"}}\t{{.Label \"" +
                       std::string(kRunnerOwnerLabel) + "\"}}";
  auto run = run_checked(program_, {"ps", "-a", "--filter", "label=" + std::string(kRunnerLabel), "--filter",
                                    "label=" + std::string(kRunnerOwnerLabel), "--format", format},
                         "list docker runner containers", "docker ps");
  ProcessOutput output = co_await std::move(run);
  std::vector<rr::KeptRunnerSession> kept;
  for (std::string_view line : kelvo_base::split_lines(output.stdout_bytes)) {
    std::vector<std::string_view> fields = kelvo_base::split(line, "\t");
    // The owner must be equal as a whole: for the store /data/threads a container of
    // /data/threads/x is passed over. A line that does not fit is skipped, so one odd entry does
    // not hide the others; an empty thread is accepted.
    if (fields.size() != 3 || fields[2] != store || !is_container_name(fields[0])) continue;
    kept.push_back(rr::KeptRunnerSession{std::string(fields[0]), std::string(fields[1])});
  }
  co_return kept;
}

Task<void> DockerRunnerProvider::end_kept_session(rr::KeptRunnerSession session) const {
  if (!is_container_name(session.session_id)) {
    throw Error("docker container name " + kelvo_base::debug_quote(session.session_id) + " is not valid");
  }
  // Uses start_docker rather than run_checked because the failure must be looked at first: a
  // container that is already gone is the wanted outcome. Whatever reaches check_exit below has
  // failed and throws.
  auto run = start_docker(docker_options(program_, {"rm", "-f", session.session_id}), "remove docker runner container");
  ProcessOutput output = co_await std::move(run);
  if (output.status.success() || docker_trouble(output) == DockerTrouble::Gone) co_return;
  check_exit(output, "docker rm", "");
}

Task<void> remove_kept_container(DockerProgram program, std::string name) {
  if (!is_container_name(name)) throw Error("docker container name " + kelvo_base::debug_quote(name) + " is not valid");
  // The labels are read before anything is removed, so a container that fails one of the checks
  // below is left untouched.
  auto inspect = start_docker(docker_options(program, {"inspect", "-f", "{{json .Config.Labels}}", name}),
                              "inspect docker runner container");
  ProcessOutput labels = co_await std::move(inspect);
  if (!labels.status.success()) {
    // Asks classify_failure directly, so that a stray line on standard output cannot mask the
    // answer as it would in docker_trouble.
    if (classify_failure(labels.stderr_bytes) == DockerTrouble::Gone) {
      throw Error("no container " + name + ": see kelvo runners containers");
    }
    check_exit(labels, "docker inspect", "");
  }
  // The quotes belong to the search: they keep a longer label that merely begins with this name
  // from matching.
  if (labels.stdout_bytes.find("\"" + std::string(kRunnerLabel) + "\"") == std::string::npos) {
    throw Error("container " + name + " was not started by kelvo; remove it with docker rm");
  }
  auto remove = run_checked(program, {"rm", "-f", name}, "remove docker runner container", "docker rm");
  co_await std::move(remove);
}

// ---------------------------------------------------------------------------
// Session

DockerRunnerSession::DockerRunnerSession(DockerProgram program, std::string destination_id, DockerRunnerConfig config,
                                         std::string container_id)
    : program_(std::move(program)),
      destination_id_(std::move(destination_id)),
      config_(std::move(config)),
      container_id_(std::move(container_id)),
      replacing_(std::make_unique<kelvo_base::AsyncMutex>()) {}

// Returns a copy made under the lock, since replace_container may assign the name while another
// operation reads it.
std::string DockerRunnerSession::container_id() const {
  std::lock_guard lock(mutex_);
  return container_id_;
}

// Only the name needs the lock; config_ and destination_id_ are not changed after construction.
rr::RunnerSessionState DockerRunnerSession::state() const {
  rr::RunnerSessionState state;
  state.provider_id = std::string(kProviderId);
  state.session_id = container_id();
  state.destination_id = destination_id_;
  kelvo_base::JsonObject metadata;
  metadata.push_back_new("image", config_.image);
  metadata.push_back_new("root", config_.root ? kelvo_base::Json(*config_.root) : kelvo_base::Json());
  state.metadata = std::move(metadata);
  return state;
}

Task<std::string> DockerRunnerSession::replace_container(std::string gone) {
  // Held across the awaits below, which is why it is an AsyncMutex. The plain mutex_ is taken just
  // for short reads and the final write, never across an await.
  auto guard = co_await replacing_->lock();
  std::string current = container_id();
  if (current != gone) co_return current;  // another operation replaced it meanwhile
  // The same name keeps the thread's stored state valid; a state from
  // before names (a bare id) gets a name of its own.
  std::string name = gone.starts_with("kelvo-") ? gone : new_container_name();
  // A container removed by `docker stop` may still hold its name a moment.
  auto clear = start_docker(docker_options(program_, {"rm", "-f", name}), "remove docker runner container");
  // The output is dropped on purpose: the name may well be free already, and trouble that lasts
  // shows up in the start below. Only a failure to launch docker throws here.
  co_await std::move(clear);
  try {
    auto start = start_container(program_, config_, name, destination_id_);
    co_await std::move(start);
  } catch (Error& error) {
    throw std::move(error.context("docker runner container " + gone + " is gone and no new one could start"));
  }
  // The name is stored after the start succeeded, so a failed replacement leaves the old one in
  // place and a later operation can try again.
  std::lock_guard lock(mutex_);
  container_id_ = name;
  co_return name;
}

Task<ProcessOutput> DockerRunnerSession::run_in_container(std::vector<std::string> args, std::string context,
                                                          std::optional<std::string> input) {
  std::string container = container_id();
  // Only the first round may replace the container, so the loop ends after two rounds at most.
  for (int attempt = 0;; ++attempt) {
    // Each round fills a fresh copy, because call is moved into the process while args must keep
    // its slot for a second container name. The context and input are copied too, so a repeated
    // write sends the whole contents again.
    std::vector<std::string> call = args;
    for (std::string& arg : call) {
      if (arg == kContainerSlot) arg = container;
    }
    auto run = start_docker(docker_options(program_, std::move(call)), context, input);
    ProcessOutput output = co_await std::move(run);
    DockerTrouble trouble = docker_trouble(output);
    if (trouble == DockerTrouble::Gone && attempt == 0) {
      auto replace = replace_container(container);
      container = co_await std::move(replace);
      continue;
    }
    // Raised here because run_command hands back a non-zero exit as a result and would present an
    // unreachable daemon as the command's own failure.
    if (trouble == DockerTrouble::NoDaemon || trouble == DockerTrouble::NoAccess) {
      throw Error(failure_message("docker exec", output.stderr_bytes, config_.image));
    }
    co_return output;
  }
}

Task<std::unique_ptr<rr::RemoteWorkspaceExecutionLease>> DockerRunnerSession::acquire_workspace_execution_lease(
    rr::WorkspaceExecutionLeaseRequest) {
  co_return nullptr;
}

// No docker call is made; the answer is simply the current state.
Task<rr::RunnerSessionState> DockerRunnerSession::pause() { co_return state(); }

Task<rr::RunnerSessionState> DockerRunnerSession::resume() { co_return state(); }

Task<rr::RunnerSessionState> DockerRunnerSession::detach() {
  throw Error("runner detach is not supported by this provider");
  // Never reached, but it makes the function a coroutine, so the exception goes to whoever awaits
  // the task instead of leaving the call itself.
  co_return state();
}

Task<rr::RunnerCommandResult> DockerRunnerSession::run_command(rr::RunnerCommandRequest request) {
  std::string folder(kContainerWorkspace);
  if (request.cwd) {
    refuse_escape(*request.cwd);
    folder = container_path(*request.cwd);
  }
  std::vector<std::string> args = {"exec", "-w", folder};
  // Each variable becomes two arguments. The name may hold no "=", but the value may: B with the
  // value x=y is passed as "B=x=y" and is split at the first sign.
  for (const auto& [name, value] : request.env) {
    // "-e NAME" alone would copy the variable from docker's own environment.
    if (name.empty() || name.find('=') != std::string::npos) {
      throw Error("invalid environment variable name " + kelvo_base::debug_quote(name));
    }
    args.push_back("-e");
    args.push_back(name + "=" + value);
  }
  // Docker's own options must stand before the container. What follows the script is given to sh
  // as $0, $1 and so on: the key first, then the program and its arguments, each its own word, so
  // "a b" stays one argument.
  args.push_back(std::string(kContainerSlot));
  args.push_back("sh");
  args.push_back("-c");
  args.push_back(std::string(kRunScript));
  // Has to be derived as in cancel_command, which finds the running command by this key.
  args.push_back(command_key(request.command_id));
  args.push_back(request.program);
  for (std::string& arg : request.args) args.push_back(std::move(arg));
  auto run = run_in_container(std::move(args), "docker exec runner command");
  ProcessOutput output = co_await std::move(run);
  rr::RunnerCommandResult result;
  result.command_id = std::move(request.command_id);
  result.stdout_text = kelvo_base::from_utf8_lossy(output.stdout_bytes);
  result.stderr_text = kelvo_base::from_utf8_lossy(output.stderr_bytes);
  // Stays unset when the docker process ended without an exit code.
  if (output.status.code) result.exit_code = static_cast<std::int32_t>(*output.status.code);
  co_return result;
}

Task<bool> DockerRunnerSession::cancel_command(std::string command_id) {
  // Goes to the current container directly, not through run_in_container: the command vanished
  // with its container, so a replacement would hold nothing to cancel.
  std::vector<std::string> args = {"exec", container_id(), "sh", "-c", std::string(kCancelScript),
                                   command_key(command_id)};
  auto run = start_docker(docker_options(program_, std::move(args)), "cancel docker runner command");
  ProcessOutput output = co_await std::move(run);
  if (output.status.code == 0) co_return true;
  // No such command, or no container to run it in: nothing left to stop.
  if (output.status.code == 3 || docker_trouble(output) == DockerTrouble::Gone) co_return false;
  check_exit(output, "docker exec kill", config_.image);
  co_return false;
}

Task<std::string> DockerRunnerSession::read_file(std::string path) {
  refuse_escape(path);
  auto run =
      run_in_container({"exec", std::string(kContainerSlot), "cat", container_path(path)}, "docker read runner file");
  ProcessOutput output = co_await std::move(run);
  check_exit(output, "docker exec cat", config_.image);
  // The bytes are returned undecoded, so a binary file arrives unchanged.
  co_return std::move(output.stdout_bytes);
}

Task<std::optional<rr::RunnerBoundedRead>> DockerRunnerSession::read_file_within(std::string path,
                                                                                 std::uint64_t limit) {
  refuse_escape(path);
  auto run = run_in_container({"exec", std::string(kContainerSlot), "sh", "-c", std::string(kReadWithinScript),
                               container_path(path), std::to_string(limit)},
                              "docker read runner file");
  ProcessOutput output = co_await std::move(run);
  rr::RunnerBoundedRead read;
  // All three signs are required, since a script or file could produce any one of them alone.
  // "kelvo-file-too-large 70000" sets too_large to 70000 and leaves bytes empty.
  if (output.status.code == 3 && output.stdout_bytes.empty() && output.stderr_bytes.starts_with(kTooLargeMark)) {
    std::string_view digits = std::string_view(output.stderr_bytes).substr(kTooLargeMark.size());
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // The number must fill the rest of the text. If it does not parse, as with "soon", control
    // falls to check_exit, which throws because the status is 3.
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      read.too_large = size;
      co_return read;
    }
  }
  check_exit(output, "docker exec cat", config_.image);
  read.bytes = std::move(output.stdout_bytes);
  co_return read;
}

Task<void> DockerRunnerSession::write_file(std::string path, std::string contents) {
  refuse_escape(path);
  std::string target = container_path(path);
  std::string folder = std::filesystem::path(target).parent_path().string();
  if (folder.empty()) folder = std::string(kContainerWorkspace);
  // Here the path becomes part of shell text, so both words are quoted, unlike the calls that pass
  // it as a separate argument. With && the file is not written when mkdir fails.
  std::string script = "mkdir -p " + shell_quote(folder) + " && cat > " + shell_quote(target);
  // Without -i docker would not pass its standard input on, and cat would leave an empty file.
  auto run = run_in_container({"exec", "-i", std::string(kContainerSlot), "sh", "-lc", script},
                              "docker write runner file", std::move(contents));
  ProcessOutput output = co_await std::move(run);
  check_exit(output, "docker exec write", config_.image);
}

Task<rr::RunnerPortResult> DockerRunnerSession::expose_port(std::uint16_t port) {
  // Only forms the loopback address. Ports are published by docker run from the config, so a port
  // has to be listed there to be reachable.
  co_return rr::loopback_port_result(port);
}

Task<std::string> DockerRunnerSession::export_artifact(std::string) {
  throw Error("runner artifact export is not supported by this provider");
  co_return std::string();
}

Task<std::optional<rr::RunnerSnapshotRef>> DockerRunnerSession::snapshot() {
  std::string container = container_id();
  std::string snapshot_id = "docker-export-" + container;
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // A folder of our own (0700, made by mkdtemp, so never one that someone
  // else prepared) keeps other users from reading or replacing the archive.
  std::string pattern = (temp / "kelvo-docker-export-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards
  // and the archive path must be built after this call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    Error error(kelvo_base::os_error_message(errno));
    throw std::move(error.context("create docker snapshot folder"));
  }
  std::string archive = (std::filesystem::path(pattern) / (snapshot_id + ".tar")).string();
  if (!kelvo_base::is_valid_utf8(archive)) throw Error("snapshot archive path is not utf-8");
  // Not sent through run_in_container: a replacement container would not hold the old one's files,
  // so a vanished container has to be an error here.
  auto run =
      run_checked(program_, {"export", "-o", archive, container}, "export docker runner snapshot", "docker export");
  co_await std::move(run);
  rr::RunnerSnapshotRef ref;
  ref.provider_id = std::string(kProviderId);
  ref.snapshot_id = std::move(snapshot_id);
  kelvo_base::JsonObject metadata;
  metadata.push_back_new("container_id", container);
  metadata.push_back_new("archive_path", archive);
  metadata.push_back_new("strategy", "docker_export");
  ref.metadata = std::move(metadata);
  co_return ref;
}

Task<void> DockerRunnerSession::close() {
  auto run = start_docker(docker_options(program_, {"rm", "-f", container_id()}), "remove docker runner container");
  ProcessOutput output = co_await std::move(run);
  if (output.status.success() || docker_trouble(output) == DockerTrouble::Gone) co_return;
  check_exit(output, "docker rm", config_.image);
}

}  // namespace kelvo_ext_runner_docker
