// `kelvo runners` (remote runner providers and a thread's sandbox session),
// `kelvo chrome` (the browser bridge's tools) and `kelvo stats` (local usage
// reports).
#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_ext_runner_docker/provider.hpp"

namespace kelvo::commands {

using kelvo_base::Error;
using kelvo_base::Json;

const std::string_view kRunnersUsage =
    "Usage:\n"
    "  kelvo runners list\n"
    "  kelvo runners pause <thread-id>\n"
    "  kelvo runners resume <thread-id>\n"
    "  kelvo runners detach <thread-id>\n"
    "  kelvo runners rejoin <thread-id> [--sandbox <name>]\n"
    "  kelvo runners containers\n"
    "  kelvo runners remove <container>... | --all\n"
    "\n"
    "Pause lets a sandbox scale to standby; resume wakes it; detach keeps the sandbox alive and releases the local "
    "session; rejoin reattaches from persisted thread state without creating a new sandbox.\n"
    "Containers lists the Docker containers kept for resumable threads (a thread archived or deleted has its "
    "container removed); remove ends them, and a thread whose container was removed starts a new one.\n";

const std::string_view kChromeUsage =
    "usage: kelvo chrome <status|enable [--mode observe|assist|control]|disable|reconnect|install-host|"
    "uninstall-host>";

namespace {

std::string containers_text(const std::vector<kelvo_ext_runner_docker::KeptContainer>& kept) {
  if (kept.empty()) return "no runner containers\n";
  std::string text = pad_right("container", 18) + " " + pad_right("destination", 14) + " " + pad_right("image", 24) +
                     " status\n";
  for (const auto& container : kept) {
    text += pad_right(container.name, 18) + " " + pad_right(container.destination_id, 14) + " " +
            pad_right(container.image, 24) + " " + container.status + "\n";
  }
  return text;
}

constexpr std::string_view kInstallHostHint =
    "native messaging host install is not yet available; pair the browser extension over the remote WebSocket "
    "(`kelvo remote` / the /remote endpoint) using the subprotocol bearer flow instead\n";

std::string runners_list_text(const Json& result) {
  std::string text;
  if (const Json* active = opt_value(result, "active")) {
    text += "active\t" + text_field(*active, "destination_id") + "\t" + text_field(*active, "provider_id") + "\t" +
            text_field(*active, "state") + "\n";
  }
  text += pad_right("provider", 14) + " capabilities\n";
  for (const Json& provider : array_field(result, "providers")) {
    const Json& caps = field(provider, "capabilities");
    std::string words;
    auto add = [&](bool on, std::string_view name) {
      if (!on) return;
      if (!words.empty()) words += ", ";
      words += name;
    };
    add(opt_flag(caps, "command_exec"), "exec");
    add(opt_flag(caps, "file_read") || opt_flag(caps, "file_write"), "files");
    add(opt_flag(caps, "port_preview"), "ports");
    add(opt_flag(caps, "pausable"), "pause/resume");
    add(opt_flag(caps, "detachable"), "detach/rejoin");
    text += pad_right(text_field(provider, "provider_id"), 14) + " " + words + "\n";
    if (auto hint = opt_text(provider, "setup_hint")) text += std::string(15, ' ') + "setup: " + *hint + "\n";
  }
  return text;
}

Json lifecycle_params(const std::string& thread_id, const std::optional<std::string>& sandbox) {
  Json params{{"thread_id", thread_id}};
  if (sandbox) params["sandbox"] = *sandbox;
  return params;
}

std::string status_text(const Json& status) {
  std::string capabilities;
  for (const Json& capability : array_field(status, "capabilities")) {
    if (!capabilities.empty()) capabilities += ",";
    capabilities += capability.if_string() != nullptr ? *capability.if_string() : kelvo_base::to_json_string(capability);
  }
  if (capabilities.empty()) capabilities = "-";
  std::string text = "connected\t" + bool_text(bool_field(status, "connected")) + "\nenabled\t" +
                     bool_text(bool_field(status, "enabled")) + "\nmode\t" + text_field(status, "mode") +
                     "\nclientCount\t" + std::to_string(u64_field(status, "clientCount")) + "\ncapabilities\t" +
                     capabilities + "\n";
  if (auto error = opt_text(status, "lastError")) text += "lastError\t" + *error + "\n";
  return text;
}

// The server requires params for "chrome/enable": an empty object keeps
// the bridge's mode.
Json enable_params(const Words& words) {
  std::optional<std::string> mode = flag_value(words, "--mode");
  if (!mode) return Json::object();
  return Json{{"mode", *mode}};
}

}  // namespace

kelvo_base::Task<void> run_runners_cli(Command command, Words words) {
  const std::string* action = word(words, 0);
  if (action != nullptr && *action == "list") {
    auto client = co_await command.client();
    Json result = co_await call(*client, "runners/list", Json::object());
    command.io.out(runners_list_text(result));
    co_return;
  }
  if (action != nullptr && *action == "containers") {
    auto listing = kelvo_ext_runner_docker::list_kept_containers();
    std::vector<kelvo_ext_runner_docker::KeptContainer> kept = co_await std::move(listing);
    command.io.out(containers_text(kept));
    co_return;
  }
  if (action != nullptr && *action == "remove") {
    std::vector<std::string> names(words.begin() + 1, words.end());
    if (names.size() == 1 && names[0] == "--all") {
      names.clear();
      auto listing = kelvo_ext_runner_docker::list_kept_containers();
      std::vector<kelvo_ext_runner_docker::KeptContainer> kept = co_await std::move(listing);
      for (auto& container : kept) names.push_back(std::move(container.name));
    } else if (names.empty() || std::find(names.begin(), names.end(), "--all") != names.end()) {
      throw Error("usage: kelvo runners remove <container>... | --all");
    }
    for (const std::string& name : names) {
      auto removing = kelvo_ext_runner_docker::remove_kept_container({}, name);
      co_await std::move(removing);
      command.io.out("removed\t" + name + "\n");
    }
    co_return;
  }
  if (action != nullptr && (*action == "pause" || *action == "resume" || *action == "detach" || *action == "rejoin")) {
    const std::string* thread_id = word(words, 1);
    if (thread_id == nullptr || thread_id->starts_with("-")) {
      throw Error("usage: kelvo runners " + *action + " <thread-id>");
    }
    std::optional<std::string> sandbox = flag_value(words, "--sandbox");
    auto client = co_await command.client();
    Json result = co_await call(*client, "runners/" + *action, lifecycle_params(*thread_id, sandbox));
    std::string text = "action\t" + text_field(result, "action") + "\nprovider\t" + text_field(result, "provider_id") + "\n";
    if (auto session = opt_text(result, "session_id")) text += "session\t" + *session + "\n";
    text += "paused\t" + bool_text(bool_field(result, "paused")) + "\ndetached\t" +
            bool_text(bool_field(result, "detached")) + "\n";
    command.io.out(text);
    co_return;
  }
  command.io.out(kRunnersUsage);
}

kelvo_base::Task<void> run_chrome_cli(Command command, Words words) {
  const std::string action = words.empty() ? std::string("status") : words[0];
  if (action == "install-host" || action == "uninstall-host") {
    command.io.out(kInstallHostHint);
    co_return;
  }
  std::string header;
  Json params = Json::object();
  if (action == "enable") {
    params = enable_params(words);
    header = "chrome tools enabled\n";
  } else if (action == "disable") {
    header = "chrome tools disabled\n";
  } else if (action != "status" && action != "reconnect") {
    throw Error("unknown chrome subcommand " + kelvo_base::debug_quote(action) + "; " + std::string(kChromeUsage));
  }
  auto client = co_await command.client();
  Json status = co_await call(*client, "chrome/" + action, std::move(params));
  // Checked whole before anything is printed.
  std::string text = status_text(status);
  command.io.out(header + text);
}

}  // namespace kelvo::commands
