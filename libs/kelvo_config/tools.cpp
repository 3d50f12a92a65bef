/*
 * Supplies built-in values for settings that config.toml leaves out and answers questions about
 * the loaded ones. default_policy_mode and default_fork_provider take the first source that is set
 * and end in a built-in value. The two allow-list checks start from denial, so an empty list
 * admits nothing. json_write and json_read carry the keymap to and from JSON, and
 * validate_media_config throws on the first bad media setting it meets.
 */
#include "kelvo_config/tools.hpp"

#include <algorithm>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/dynamic_workflows.hpp"

namespace kelvo_config {
namespace {

using kelvo_api::policy_mode::PolicyMode;
namespace fs = std::filesystem;

// A normalised path without the empty element that a trailing "/" leaves.
fs::path normalised(const fs::path& path) {
  fs::path out = path.lexically_normal();
  // For "/srv/app/" the last element is empty, so the parent, "/srv/app", is taken. "/" has no
  // relative part and is left alone.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Compares whole path elements, so "/srv/app2" is not within "/srv/app", while a path is within
// itself. Both arguments must already be normalised, since a ".." would be compared like any other
// name.
bool is_within(const fs::path& path, const fs::path& root) {
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

}  // namespace

kelvo_base::Json json_write(const TuiKeymapConfig& v) {
  kelvo_base::JsonObject out;
  for (const auto& [action, specs] : v) {
    kelvo_base::JsonArray list;
    for (const std::string& spec : specs) list.emplace_back(spec);
    out.push_back_new(action, kelvo_base::Json(std::move(list)));
  }
  return kelvo_base::Json(std::move(out));
}

TuiKeymapConfig json_read(kelvo_base::JsonTag<TuiKeymapConfig>, const kelvo_base::Json& j) {
  TuiKeymapConfig out;
  const kelvo_base::JsonObject* table = j.if_object();
  if (table == nullptr) return out;
  for (const auto& [action, value] : *table) {
    // Creates the entry before the value is looked at, so `submit = 5` still yields "submit" with
    // an empty list.
    std::vector<std::string>& specs = out[action];
    if (const std::string* text = value.if_string()) {
      specs.push_back(*text);
    } else if (const kelvo_base::JsonArray* items = value.if_array()) {
      for (const kelvo_base::Json& item : *items) {
        if (const std::string* s = item.if_string()) specs.push_back(*s);
      }
    }
  }
  return out;
}

PolicyModesConfig PolicyModesConfig::default_record() {
  PolicyModesConfig out;
  out.default_mode = "bypass";
  out.warn_on_bypass = false;
  out.plan_blocks_network = false;
  out.exit_plan_requires_summary = true;
  return out;
}

PolicyMode default_policy_mode(const std::optional<PolicyModesConfig>& section) {
  if (section && section->default_mode) return kelvo_api::policy_mode::parse_policy_mode(*section->default_mode);
  // Reached also when the section exists without its "default" key. The dereference relies on
  // default_record() setting default_mode.
  return kelvo_api::policy_mode::parse_policy_mode(*PolicyModesConfig::default_record().default_mode);
}

CommandsConfig CommandsConfig::default_record() {
  CommandsConfig out;
  out.workspace_dir = ".kelvo/commands";
  out.include_timeout_seconds = 5;
  out.max_include_bytes = 65536;
  return out;
}

bool CommandsConfig::allows_url_host(std::string_view host) const {
  // Whole names are compared, so an entry "example.com" does not admit "api.example.com".
  return std::any_of(allowed_url_hosts.begin(), allowed_url_hosts.end(),
                     [&](const std::string& allowed) { return kelvo_base::equals_ignore_ascii_case(allowed, host); });
}

std::string default_tool_path_scope() { return "global"; }
std::string default_automation_server_id() { return "desktop-main"; }
std::string default_automation_server_role() { return "desktop"; }
std::string default_automation_store_path() { return "~/.kelvo/automations.sqlite3"; }

AppServerAutomationsConfig AppServerAutomationsConfig::default_record() { return AppServerAutomationsConfig{}; }

bool AppServerAutomationsConfig::allows_project_root(const fs::path& project, const EnvLookup& env) const {
  // Project and roots get the same expansion and normalisation, so that their elements can be
  // compared: under the root "/srv/app", "/srv/app/../x" becomes "/srv/x" and is refused.
  const fs::path candidate = normalised(expand_tilde(project, env));
  return std::any_of(allowed_project_roots.begin(), allowed_project_roots.end(), [&](const std::string& root) {
    // An empty root has no path elements, so is_within would find every project inside it; such
    // entries are skipped.
    return !root.empty() && is_within(candidate, normalised(expand_tilde(root, env)));
  });
}

const kelvo_base::Json* ReviewConfig::publisher(std::string_view name) const {
  auto it = publishers.find(std::string(name));
  // The pointer refers into the map and is valid only as long as that entry exists.
  return it == publishers.end() ? nullptr : &it->second;
}

std::string default_fork_provider(const Config& config, const EnvLookup& env) {
  if (std::optional<std::string> chosen = non_blank(env("KELVO_FORK_PROVIDER"))) return *chosen;
  if (config.forks && config.forks->default_provider) return *config.forks->default_provider;
  return "git-worktree";
}

void validate_media_config(const Config& config) {
  if (!config.media || !config.media->image_generation) return;
  const ImageGenerationConfig& images = *config.media->image_generation;
  if (images.max_outputs && *images.max_outputs == 0) {
    throw kelvo_base::Error("media.image_generation.max_outputs must be at least 1");
  }
  if (images.default_provider && kelvo_base::trim(*images.default_provider).empty()) {
    throw kelvo_base::Error("media.image_generation.default_provider must not be empty");
  }
  for (const auto& [id, provider] : images.providers) {
    if (kelvo_base::trim(id).empty()) {
      throw kelvo_base::Error("media.image_generation.providers keys must not be empty");
    }
    if (provider.api_key_env && kelvo_base::trim(*provider.api_key_env).empty()) {
      throw kelvo_base::Error("media.image_generation.providers." + id + ".api_key_env must not be empty");
    }
    // An id that the catalogue does not know skips this check, so such a provider may name any
    // model. For a known one the message lists the catalogue's models.
    if (provider.default_model && kelvo_api::catalog::lookup_image_provider(id) != nullptr &&
        kelvo_api::catalog::lookup_image_model(id, *provider.default_model) == nullptr) {
      std::vector<std::string> known;
      for (const auto& entry : kelvo_api::catalog::image_models_for_provider(id)) known.emplace_back(entry.id);
      throw kelvo_base::Error("media.image_generation.providers." + id + ".default_model " +
                              kelvo_base::debug_quote(*provider.default_model) +
                              " is not a known image model; known models: " + kelvo_base::join(known, ", "));
    }
  }
  // The top-level model can be checked only against a named provider; without default_provider, or
  // with one outside the catalogue, it is accepted as written.
  if (images.default_provider && images.default_model &&
      kelvo_api::catalog::lookup_image_provider(*images.default_provider) != nullptr &&
      kelvo_api::catalog::lookup_image_model(*images.default_provider, *images.default_model) == nullptr) {
    throw kelvo_base::Error("media.image_generation.default_model " + kelvo_base::debug_quote(*images.default_model) +
                            " is not a known " + *images.default_provider + " image model");
  }
}

}  // namespace kelvo_config
