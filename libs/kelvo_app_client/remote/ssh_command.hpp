// What the SSH transport needs to start an app server on another machine:
// the remote command line, its folder and the shell that reaches the
// machine. Plain values; the operations are in remote_client_stdio.hpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvo_app_client::remote_client_stdio {

namespace compute {
class Compute;
}

namespace remote_shell {
// The local "ssh" program with these arguments (options, port, "--",
// destination); the quoted script follows as the last argument.
struct Ssh {
  std::vector<std::string> args;
  friend bool operator==(const Ssh&, const Ssh&) = default;
};
// The sandbox-machine tool: `lumo --no-update ssh <machine> <script>`.
struct Lumo {
  std::string machine;
  friend bool operator==(const Lumo&, const Lumo&) = default;
};
// A sandbox of the hosted sandbox service (remote/compute.hpp), reached
// through its HTTP API.
struct Compute {
  std::shared_ptr<const compute::Compute> client;
  friend bool operator==(const Compute&, const Compute&) = default;
};
}  // namespace remote_shell

using RemoteShell = std::variant<remote_shell::Ssh, remote_shell::Lumo, remote_shell::Compute>;

struct SshCommand {
  // Normally "app-server --ssh-attach --backend <id>".
  std::string command;
  std::optional<std::string> cwd;
  RemoteShell shell;
};

}  // namespace kelvo_app_client::remote_client_stdio
