#include "kelvo_cli/desktop_daemon/ssh.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "kelvo_app_client/remote/compute.hpp"
#include "kelvo_app_client/remote_client_stdio.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/desktop_daemon/connect.hpp"
#include "kelvo_cli/desktop_daemon/folder.hpp"

namespace kelvo::desktop_daemon::ssh {
namespace {

namespace fs = std::filesystem;
namespace stdio = kelvo_app_client::remote_client_stdio;
using kelvo_base::Error;

constexpr std::string_view kEnterHost = "Enter an SSH host or ssh://user@host:port/path";

// Code points below 32 and from 127 to 159 (the latter as UTF-8: C2 80..9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// "name/rest" split at the first "/": the name, and "/rest" as the folder.
std::pair<std::string, std::optional<std::string>> split_folder(std::string_view rest) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), std::nullopt};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

bool valid_host_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == ':' || c == '@' ||
         c == '[' || c == ']' || c == '_';
}

// An optional "+" and decimal digits from 1 to 65535.
std::uint32_t parse_port(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) throw Error("Invalid SSH port");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw Error("Invalid SSH port");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 65535) throw Error("Invalid SSH port");
  }
  if (value == 0) throw Error(std::string(kEnterHost));
  return static_cast<std::uint32_t>(value);
}

RemoteTarget ssh_target(std::string_view destination) {
  std::string_view text = kelvo_base::trim(destination);
  if (has_control_character(text)) throw Error("Invalid control character in SSH destination");
  if (text.starts_with("ssh://")) text.remove_prefix(6);
  auto [authority, folder] = split_folder(text);
  while (!authority.empty() && authority.back() == ':') authority.pop_back();
  std::string host = authority;
  std::optional<std::uint32_t> port;
  if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    std::string after = authority.substr(colon + 1);
    if (after.find(']') == std::string::npos) {
      port = parse_port(after);
      host = authority.substr(0, colon);
    }
  }
  if (host.empty() || host.front() == '-') throw Error(std::string(kEnterHost));
  for (char c : host) {
    if (!valid_host_character(c)) throw Error(std::string(kEnterHost));
  }
  stdio::remote_shell::Ssh shell;
  shell.args = {"-T", "-o", "BatchMode=yes",       "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=10",
                "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=2"};
  if (port) {
    shell.args.push_back("-p");
    shell.args.push_back(std::to_string(*port));
  }
  shell.args.push_back("--");
  shell.args.push_back(host);
  return RemoteTarget{std::move(shell), std::move(folder)};
}

}  // namespace

RemoteTarget remote_shell(std::string_view destination) {
  if (destination.starts_with("computesdk://")) {
    std::string_view rest = destination.substr(13);
    auto [sandbox, folder] = split_folder(rest);
    if (has_control_character(rest)) throw Error("Invalid ComputeSDK path");
    // The key is read each time it is needed, so one set later applies.
    stdio::compute::KeySource key = []() -> std::optional<std::string> {
      const char* value = std::getenv("COMPUTE_API_KEY");
      if (!value || !*value) return std::nullopt;
      return std::string(kelvo_base::trim(value));
    };
    auto client = stdio::compute::Compute::create(sandbox, std::move(key));
    return RemoteTarget{stdio::remote_shell::Compute{std::move(client)}, std::move(folder)};
  }
  if (destination.starts_with("lumo://")) {
    std::string_view rest = destination.substr(7);
    auto [machine, folder] = split_folder(rest);
    bool valid = machine.size() >= 4 && machine.starts_with("lm_") && !has_control_character(rest);
    for (std::size_t i = 3; valid && i < machine.size(); ++i) {
      valid = std::isalnum(static_cast<unsigned char>(machine[i])) != 0;
    }
    if (!valid) throw Error("Invalid Lumo destination");
    return RemoteTarget{stdio::remote_shell::Lumo{std::move(machine)}, std::move(folder)};
  }
  return ssh_target(destination);
}

kelvo_base::Task<void> serve(std::vector<std::string> arguments) {
  std::error_code error;
  fs::path project = fs::current_path(error);
  if (error) throw Error(error.message()).context("Reading the working directory");
  DaemonConfig resolved = config(arguments, project);
  auto ensuring = ensure_server(arguments, resolved.folder, project);
  Attached attached = co_await std::move(ensuring);

  if (!kelvo_base::is_valid_utf8(project.native())) throw Error("path contains invalid UTF-8 characters");
  kelvo_base::Json info = kelvo_base::Json::object();
  info["endpoint"] = kelvo_base::to_json(attached.endpoint);
  info["cwd"] = project.string();
  auto branch = branch_label(project);
  info["branch"] = branch ? kelvo_base::Json(*branch) : kelvo_base::Json();

  auto client = std::make_shared<kelvo_app_client::remote_client::RemoteAppClient>(std::move(attached.client));
  auto relaying = stdio::serve(std::move(client), std::move(info), STDIN_FILENO, STDOUT_FILENO);
  co_await std::move(relaying);
}

}  // namespace kelvo::desktop_daemon::ssh
