// The SSH transport: run an app server on a machine reached only through a
// shell (the local `ssh`, or the `lumo` tool), after installing this build
// there, and speak WebSocket frames over the remote process's standard input
// and output — no HTTP upgrade on either end.
//
//   SshCommand command{.command = "app-server --ssh-attach --backend kelvo",
//                      .cwd = "/srv/project",
//                      .shell = remote_shell::Ssh{{"-T", "--", "user@host"}}};
//   auto client = co_await RemoteAppClient::connect_transport(command);
//
// Every open (the first and each reconnection) repeats the whole bootstrap:
// probe the platform, find the local server build (KELVO_ZINTO_SERVER_DIR or
// <exe>/../../Resources/zinto-servers, else the "kelvo" beside the running
// program), upload it to $HOME/.local/share/kelvo/zinto-server unless that
// build is there already, launch it and wait for the greeting line.
//
// The remote end is serve(): inside "app-server --ssh-attach" it writes the
// greeting and relays between its standard input/output and a client of the
// machine's own project daemon.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_app_client/remote/ssh_command.hpp"
#include "kelvo_app_client/remote_client.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"

namespace kelvo_app_client::remote_client_stdio {

inline constexpr std::string_view kGreeting = "kelvo-zinto-ssh/1\n";
inline constexpr std::string_view kServerDirVariable = "KELVO_ZINTO_SERVER_DIR";

// The script as one POSIX shell word that runs it with sh:
// sh -c '<script with every ' written as '\''>'.
std::string shell(std::string_view script);

// The lumo program (~/.local/bin/lumo, /opt/homebrew/bin/lumo,
// /usr/local/bin/lumo, else "lumo" on PATH) with "--no-update". `home`
// stands in for the home folder (none: skipped).
kelvo_base::ProcessOptions lumo_cli(const std::optional<std::filesystem::path>& home);
kelvo_base::ProcessOptions lumo_cli();

// The local process that runs `script` on the remote machine (not started;
// standard input the null device).
kelvo_base::ProcessOptions command(const RemoteShell& remote, std::string_view script);

// Runs the script to its end and gives its standard output. Throws "Remote
// command failed: <trimmed stderr>" on a failing exit, "Remote inspection
// timed out" past `limit`, the start failure, or the UTF-8 error.
kelvo_base::Task<std::string> run(RemoteShell remote, std::string script,
                                  std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

// The probe script and the platform key read from its output: the first
// "KELVO_PLATFORM <os> <arch>" line. Throws "Missing remote platform" or
// "Unsupported Zinto SSH platform: <rest>".
std::string platform_script();
std::string platform_from_probe(std::string_view output);
// This build's own key ("linux-x86_64", ...).
std::string local_platform();

// The server-build folder: the variable's value when set (`variable`
// stands in for KELVO_ZINTO_SERVER_DIR), else <executable>/../../Resources/
// zinto-servers. Throws "Cannot locate Zinto resources".
std::filesystem::path resources(const std::filesystem::path& executable, const std::optional<std::string>& variable);

struct Payload {
  std::string build;  // SHA-256 of the uncompressed executable
  std::filesystem::path path;
  bool compressed = false;
  // KELVO_ZINTO_SERVER_BUILD=<build> exec "$HOME/.local/share/kelvo/zinto-server/kelvo-<build>" <command>
  std::string launch(std::string_view command) const;
};

// The payload of a "manifest.json" text for the platform. Throws the parse
// error, "This Zinto bundle has no app-server for <platform>" or "Invalid
// Zinto server checksum".
Payload payload_from_manifest(std::string_view manifest, const std::filesystem::path& folder,
                              std::string_view platform);
// The payload for the remote platform, found from the running executable.
kelvo_base::Task<Payload> payload(std::string platform, std::filesystem::path executable,
                                  std::optional<std::string> variable);
// SHA-256 of a file as 64 lower-case hex digits, read 64 KiB at a time.
// Throws the open or read error.
std::string file_sha256(const std::filesystem::path& path);

// The installed check and the install script; is_installed reads the check's
// output ("KELVO_HASH <build>" on a line of its own).
std::string check_script(std::string_view build);
bool is_installed(std::string_view check_output, std::string_view build);
std::string install_script(const Payload& payload);
// The launch line, inside "cd '<cwd>' && " when the command has a folder.
std::string launch_line(const SshCommand& command, const Payload& payload);

struct OpenLimits {
  std::chrono::steady_clock::duration probe = std::chrono::seconds(40);
  std::chrono::steady_clock::duration upload = std::chrono::seconds(600);
  std::chrono::steady_clock::duration greeting = std::chrono::seconds(65);
};

// Starts the remote app server and gives the message stream over its
// standard input and output. Dropping the stream kills the local ssh (or
// lumo) process. Throws kelvo_base::Error with the messages of the steps
// ("SSH connection failed: <last stderr line>", "SSH app-server installation
// failed: ...", "Timed out waiting for the remote Kelvo daemon", ...).
kelvo_base::Task<std::shared_ptr<remote_client::MessageStream>> open(SshCommand command, OpenLimits limits = {});

// The remote end: writes the greeting on `out_fd`, then relays WebSocket
// frames (server role) between the two descriptors and `client`. Answers
// "desktop/sshInfo" with `info` itself; forwards every other request as it
// is read (up to 8 at once), the answers sent in arrival order; sends the
// client's notifications and its events (as "node/event"). Returns when input ends, a message is not a JSON-RPC
// request, output fails or the client's channels close. Throws only when the
// greeting cannot be written.
kelvo_base::Task<void> serve(std::shared_ptr<AppClient> client, kelvo_base::Json info, int in_fd, int out_fd);

}  // namespace kelvo_app_client::remote_client_stdio
