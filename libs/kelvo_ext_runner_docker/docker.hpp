// The pure parts of the Docker runner: the container settings read from a
// runner destination, the `docker run` arguments built from them, the
// mapping of workspace paths into the container and shell quoting.
//
//   DockerRunnerConfig config = DockerRunnerConfig::from_destination(destination);
//   std::vector<std::string> args = DockerCommandBuilder::run_args(config, "kelvo-1a2b", "box");
//   // "run", "-d", "--rm", "--name", "kelvo-1a2b", "--label", ..., image, "sleep", "infinity"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/shell_quote.hpp"

namespace kelvo_ext_runner_docker {

// Used when a destination names no image: it has a POSIX shell and `sleep`.
inline constexpr std::string_view kDefaultImage = "buildpack-deps:latest";

// The folder inside the container that holds the workspace.
inline constexpr std::string_view kContainerWorkspace = "/workspace";

struct DockerRunnerConfig {
  std::string image = std::string(kDefaultImage);
  std::optional<std::string> root;   // host folder bound to /workspace
  std::vector<std::uint16_t> ports;  // each published on the same host port
  // The thread store and thread the container serves (kRunnerOwnerLabel,
  // kRunnerThreadLabel); not from the destination: the runtime names them.
  // An empty store labels neither.
  kelvo_api::remote_runner::RunnerOwner owner;

  // From the destination's "config" object. "image" and "root" count only
  // as JSON strings (taken as given); of "ports" only non-negative integers
  // count, others are skipped. Throws kelvo_base::Error "docker runner port
  // out of range" for a port above 65535, and refuses an image that docker
  // would read as an option ("docker runner image ... is not valid").
  static DockerRunnerConfig from_destination(const kelvo_api::remote_runner::RunnerDestination& destination);

  friend bool operator==(const DockerRunnerConfig&, const DockerRunnerConfig&) = default;
};

// The label of every runner container this program starts; its value is
// the destination's id. `kelvo runners containers` lists by it.
inline constexpr std::string_view kRunnerLabel = "kelvo.runner.destination";
// The folder of the thread store whose thread a container serves: a later
// process of the same store removes the containers of threads it no longer
// holds, and never another store's.
inline constexpr std::string_view kRunnerOwnerLabel = "kelvo.runner.owner";
inline constexpr std::string_view kRunnerThreadLabel = "kelvo.runner.thread";

struct DockerCommandBuilder {
  // The arguments after "docker" that start the idle container `name`.
  // Ports are published on the host's loopback interface only, so a preview
  // port is never reachable from the network.
  static std::vector<std::string> run_args(const DockerRunnerConfig& config, std::string_view name,
                                           std::string_view destination_id);
};

// What `docker inspect` tells of a container on resume, from the format
// kInspectFormat: whether it runs, and what a replacement must be started
// with that the stored state does not carry (its published ports and its
// owner). Missing or unreadable parts leave those empty.
struct InspectedContainer {
  bool running = false;
  std::vector<std::uint16_t> ports;
  kelvo_api::remote_runner::RunnerOwner owner;
};
inline constexpr std::string_view kInspectFormat =
    "{{.State.Running}}\t{{json .Config.Labels}}\t{{json .HostConfig.PortBindings}}";
InspectedContainer parse_inspect(std::string_view output);

// A fresh container name: "kelvo-" and 12 random hex digits.
std::string new_container_name();

// The file name under which a command's process group is recorded inside
// the container: 16 hex digits, the same for the same command id.
std::string command_key(std::string_view command_id);

// Run by `sh -c` in front of every command (its $0 is the command key, the
// command's words follow): records the shell's process group, which Docker
// gives every exec its own of, runs the command, forgets the group and exits
// with the command's status.
inline constexpr std::string_view kRunScript =
    "d=/tmp/.kelvo-commands; mkdir -p \"$d\" 2>/dev/null && echo $$ >\"$d/$0\" 2>/dev/null; "
    "\"$@\"; s=$?; rm -f \"$d/$0\"; exit $s";

// Ends the recorded group of command key $0: TERM, then KILL a moment later
// for whatever ignored it. Exits 3 when no such command runs.
inline constexpr std::string_view kCancelScript =
    "f=/tmp/.kelvo-commands/$0; [ -f \"$f\" ] || exit 3; p=$(cat \"$f\"); rm -f \"$f\"; "
    "kill -TERM -\"$p\" 2>/dev/null || exit 3; sleep 0.2; kill -KILL -\"$p\" 2>/dev/null; exit 0";

// Reads file $0 unless `stat` tells it is larger than $1 bytes: then its
// size goes to standard error after kTooLargeMark and it exits 3. A file
// whose size stat cannot tell is read whole.
inline constexpr std::string_view kTooLargeMark = "kelvo-file-too-large ";
inline constexpr std::string_view kReadWithinScript =
    "s=$(stat -L -c %s -- \"$0\" 2>/dev/null); case \"$s\" in ''|*[!0-9]*) ;; *) [ \"$s\" -le \"$1\" ] || "
    "{ printf 'kelvo-file-too-large %s' \"$s\" >&2; exit 3; } ;; esac; exec cat -- \"$0\"";

// What a failed `docker` run says about Docker itself, read from its
// standard error (the command inside the container never prints these
// together with an empty standard output).
enum class DockerTrouble : std::uint8_t {
  None,       // the command's own failure, or one not recognised
  Gone,       // the container no longer exists or no longer runs
  NoDaemon,   // no engine answers on the socket
  NoImage,    // the image is neither here nor pullable
  NoAccess,   // the socket refuses this user
};
DockerTrouble classify_failure(std::string_view stderr_text);

// `label` + " failed: " + Docker's complaint (without its "Run 'docker
// --help'" footer), then what the user can do about it when the trouble is
// known: "start dockerd", "build or pull image X", ...
std::string failure_message(std::string_view label, std::string_view stderr_text, std::string_view image);

// `text` as one single-quoted shell word; each ' becomes '\''.
using kelvo_base::shell_quote;

// A workspace path as a path inside the container: "" and "." (or "./")
// give /workspace, an absolute path stays, anything else is put under
// /workspace/. Bytes that are not UTF-8 are replaced. No normalisation:
// callers refuse ".." first (has_parent_component).
std::string container_path(std::string_view path);

// Whether any "/"-separated component of `path` is "..".
bool has_parent_component(std::string_view path);

}  // namespace kelvo_ext_runner_docker
