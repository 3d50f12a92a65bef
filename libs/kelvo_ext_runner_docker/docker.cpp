#include "kelvo_ext_runner_docker/docker.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_ext_runner_docker {

using kelvo_base::Error;

DockerRunnerConfig DockerRunnerConfig::from_destination(
    const kelvo_api::remote_runner::RunnerDestination& destination) {
  DockerRunnerConfig config;
  const kelvo_base::Json& table = destination.config;
  if (!table.is_object()) return config;
  if (const kelvo_base::Json* image = table.find("image"); image != nullptr && image->is_string()) {
    config.image = image->get_string();
  }
  // Everything after "docker run"'s options is read as the image; one that
  // begins with "-" would be taken as another option of docker's own.
  if (config.image.starts_with("-")) {
    throw Error("docker runner image " + kelvo_base::debug_quote(config.image) + " is not valid");
  }
  if (const kelvo_base::Json* root = table.find("root"); root != nullptr && root->is_string()) {
    config.root = root->get_string();
  }
  if (const kelvo_base::Json* ports = table.find("ports"); ports != nullptr && ports->is_array()) {
    for (const kelvo_base::Json& port : ports->get_array()) {
      if (!port.is_uint()) continue;  // strings, negative or fractional numbers, null
      std::uint64_t value = port.get_uint();
      if (value > 65535) {
        Error error("out of range integral type conversion attempted");
        throw std::move(error.context("docker runner port out of range"));
      }
      config.ports.push_back(static_cast<std::uint16_t>(value));
    }
  }
  return config;
}

std::vector<std::string> DockerCommandBuilder::run_args(const DockerRunnerConfig& config, std::string_view name,
                                                        std::string_view destination_id) {
  std::vector<std::string> args = {"run",
                                   "-d",
                                   "--rm",
                                   "--name",
                                   std::string(name),
                                   "--label",
                                   std::string(kRunnerLabel) + "=" + std::string(destination_id)};
  if (!config.owner.store.empty()) {
    args.push_back("--label");
    args.push_back(std::string(kRunnerOwnerLabel) + "=" + config.owner.store);
    args.push_back("--label");
    args.push_back(std::string(kRunnerThreadLabel) + "=" + config.owner.thread_id);
  }
  args.push_back("-w");
  args.push_back(std::string(kContainerWorkspace));
  if (config.root) {
    args.push_back("-v");
    args.push_back(*config.root + ":" + std::string(kContainerWorkspace));
  }
  for (std::uint16_t port : config.ports) {
    args.push_back("-p");
    args.push_back("127.0.0.1:" + std::to_string(port) + ":" + std::to_string(port));
  }
  args.push_back(config.image);
  args.push_back("sleep");
  args.push_back("infinity");
  return args;
}

InspectedContainer parse_inspect(std::string_view output) {
  InspectedContainer inspected;
  std::vector<std::string_view> fields = kelvo_base::split(kelvo_base::trim(output), "\t");
  fields.resize(3);
  inspected.running = kelvo_base::trim(fields[0]) == "true";
  auto object = [](std::string_view text) -> kelvo_base::Json {
    try {
      kelvo_base::Json value = kelvo_base::parse_json(kelvo_base::trim(text));
      if (value.is_object()) return value;
    } catch (const std::exception&) {
      // Another engine's answer: nothing is carried from it.
    }
    return kelvo_base::Json::object();
  };
  kelvo_base::Json labels = object(fields[1]);
  const kelvo_base::Json* store = labels.find(kRunnerOwnerLabel);
  const kelvo_base::Json* thread = labels.find(kRunnerThreadLabel);
  if (store != nullptr && store->is_string() && thread != nullptr && thread->is_string()) {
    inspected.owner = {store->get_string(), thread->get_string()};
  }
  // {"3000/tcp":[{"HostIp":"127.0.0.1","HostPort":"3000"}]}: the container's
  // port is the key's number, and it is published on the same host port.
  kelvo_base::Json bindings = object(fields[2]);
  for (const auto& [key, value] : bindings.get_object()) {
    std::string_view name(key);
    if (!name.ends_with("/tcp")) continue;
    name.remove_suffix(4);
    std::uint32_t port = 0;
    if (name.empty() || name.size() > 5) continue;
    bool digits = true;
    for (char c : name) {
      if (c < '0' || c > '9') digits = false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!digits || port > 65535) continue;
    inspected.ports.push_back(static_cast<std::uint16_t>(port));
  }
  return inspected;
}

std::string new_container_name() {
  std::string hex;
  for (char c : kelvo_base::new_uuid_v4()) {
    if (c != '-') hex += c;
  }
  return "kelvo-" + hex.substr(0, 12);
}

std::string command_key(std::string_view command_id) {
  // FNV-1a: stable across runs and platforms, unlike std::hash.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : command_id) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key(16, '0');
  for (int i = 15; i >= 0; --i) {
    key[static_cast<std::size_t>(i)] = kDigits[hash & 0xf];
    hash >>= 4;
  }
  return key;
}

DockerTrouble classify_failure(std::string_view text) {
  auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  if (has("Cannot connect to the Docker daemon") || has("Is the docker daemon running")) {
    return DockerTrouble::NoDaemon;
  }
  if (has("permission denied while trying to connect to the Docker daemon")) return DockerTrouble::NoAccess;
  if (has("No such container:") || has("No such object:") || (has("Container ") && has(" is not running"))) return DockerTrouble::Gone;
  if (has("Unable to find image") || has("No such image:") || has("pull access denied") ||
      has("manifest unknown")) {
    return DockerTrouble::NoImage;
  }
  return DockerTrouble::None;
}

std::string failure_message(std::string_view label, std::string_view stderr_text, std::string_view image) {
  std::string complaint;
  for (std::string_view line : kelvo_base::split(stderr_text, "\n")) {
    std::string_view kept = kelvo_base::trim(line);
    if (kept.empty() || kept.starts_with("Run 'docker ")) continue;
    if (!complaint.empty()) complaint += " ";
    complaint += kelvo_base::from_utf8_lossy(kept);
  }
  std::string message = std::string(label) + " failed: " + complaint;
  switch (classify_failure(stderr_text)) {
    case DockerTrouble::NoDaemon:
      message += " (start dockerd, or point DOCKER_HOST at a running Docker engine)";
      break;
    case DockerTrouble::NoAccess:
      message += " (run as a user of the docker group, or point DOCKER_HOST at an engine you may use)";
      break;
    case DockerTrouble::NoImage:
      message += " (build or pull image " + std::string(image) +
                 ", or name another in the destination's config.image)";
      break;
    case DockerTrouble::Gone:
    case DockerTrouble::None:
      break;
  }
  return message;
}


namespace {

bool is_current_folder(std::string_view path) {
  for (std::string_view part : kelvo_base::split(path, "/")) {
    if (!part.empty() && part != ".") return false;
  }
  return true;
}

}  // namespace

std::string container_path(std::string_view path) {
  // "/" alone is absolute, not the current folder.
  if (!path.starts_with("/") && is_current_folder(path)) return std::string(kContainerWorkspace);
  std::string text = kelvo_base::from_utf8_lossy(path);
  if (text.starts_with("/")) return text;
  return std::string(kContainerWorkspace) + "/" + text;
}

bool has_parent_component(std::string_view path) {
  for (std::string_view part : kelvo_base::split(path, "/")) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace kelvo_ext_runner_docker
