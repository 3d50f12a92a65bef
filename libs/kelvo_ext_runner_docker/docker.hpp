// The pure parts of the Docker runner: the container settings read from a
// runner destination, the `docker run` arguments built from them, the
// mapping of workspace paths into the container and shell quoting.
//
//   DockerRunnerConfig config = DockerRunnerConfig::from_destination(destination);
//   std::vector<std::string> args = DockerCommandBuilder::run_args(config);
//   // "run", "-d", "--rm", "-w", "/workspace", ..., image, "sleep", "infinity"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/remote_runner.hpp"

namespace kelvo_ext_runner_docker {

// Used when a destination names no image: it has a POSIX shell and `sleep`.
inline constexpr std::string_view kDefaultImage = "buildpack-deps:latest";

// The folder inside the container that holds the workspace.
inline constexpr std::string_view kContainerWorkspace = "/workspace";

struct DockerRunnerConfig {
  std::string image = std::string(kDefaultImage);
  std::optional<std::string> root;   // host folder bound to /workspace
  std::vector<std::uint16_t> ports;  // each published on the same host port

  // From the destination's "config" object. "image" and "root" count only
  // as JSON strings (taken as given); of "ports" only non-negative integers
  // count, others are skipped. Throws kelvo_base::Error "docker runner port
  // out of range" for a port above 65535, and refuses an image that docker
  // would read as an option ("docker runner image ... is not valid").
  static DockerRunnerConfig from_destination(const kelvo_api::remote_runner::RunnerDestination& destination);

  friend bool operator==(const DockerRunnerConfig&, const DockerRunnerConfig&) = default;
};

struct DockerCommandBuilder {
  // The arguments after "docker" that start the idle container. Ports are
  // published on the host's loopback interface only, so a preview port is
  // never reachable from the network.
  static std::vector<std::string> run_args(const DockerRunnerConfig& config);
};

// `text` as one single-quoted shell word; each ' becomes '\''.
std::string shell_quote(std::string_view text);

// A workspace path as a path inside the container: "" and "." (or "./")
// give /workspace, an absolute path stays, anything else is put under
// /workspace/. Bytes that are not UTF-8 are replaced. No normalisation:
// callers refuse ".." first (has_parent_component).
std::string container_path(std::string_view path);

// Whether any "/"-separated component of `path` is "..".
bool has_parent_component(std::string_view path);

}  // namespace kelvo_ext_runner_docker
