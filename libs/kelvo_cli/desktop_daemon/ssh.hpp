// Projects on other machines. The desktop turns what the user typed into a
// remote shell and folder (remote_shell); on the remote machine the SSH
// transport runs "kelvo app-server --ssh-attach ..." in the project folder,
// which is serve(): it finds or starts that machine's project daemon like a
// local tab does and relays between it and the SSH channel.
//
//   auto target = desktop_daemon::ssh::remote_shell("ssh://me@build-box:2222/srv/app");
//   // target.shell: ssh -T -o BatchMode=yes ... -p 2222 -- me@build-box; target.folder "/srv/app"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_app_client/remote/ssh_command.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo::desktop_daemon::ssh {

struct RemoteTarget {
  kelvo_app_client::remote_client_stdio::RemoteShell shell;
  std::optional<std::string> folder;  // begins with "/"
};

// Throws "Invalid control character in SSH destination", "Invalid SSH port",
// "Enter an SSH host or ssh://user@host:port/path", "Invalid Lumo
// destination", "Invalid ComputeSDK path", "Invalid ComputeSDK sandbox ID".
// A hosted sandbox reads its key from COMPUTE_API_KEY when it needs it.
RemoteTarget remote_shell(std::string_view destination);

// The "--ssh-attach" command, with the arguments after it. Writes nothing
// to standard output before the relay's greeting, so a daemon that cannot
// start reaches the desktop as the transport's error.
kelvo_base::Task<void> serve(std::vector<std::string> arguments);

}  // namespace kelvo::desktop_daemon::ssh
