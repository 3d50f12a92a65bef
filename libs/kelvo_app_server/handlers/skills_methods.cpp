// "skills/*": the runtime's current skill list, read, rebuilt for a chosen
// root, or changed through a path rule in [skills] of config.toml (written
// back only while the server's write-back switch is on).
#include <functional>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/skill_chrome_methods.hpp"
#include "kelvo_app_server/workspace_registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/sections.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_extension_host/runtime_setup.hpp"
#include "kelvo_skills/config.hpp"
#include "kelvo_skills/workspace.hpp"

namespace kelvo_app_server::skill_chrome_methods {
namespace {

namespace fs = std::filesystem;
namespace sk = kelvo_api::skills;
using kelvo_skills::config::SkillConfigRule;
using Rules = std::optional<std::vector<SkillConfigRule>>;

// The error's own message, without its causes, and no data.
JsonRpcError skills_error(const std::exception& e) {
  return JsonRpcError{kelvo_protocol::rpc_code::kServerError, e.what(), std::nullopt};
}
// Shaped like skills_error, message only and null data, but blames the request instead of the
// server.
JsonRpcError bare_invalid(std::string message) {
  return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, std::move(message), std::nullopt};
}

// Both comparisons are exact, and the path is not normalized here: a selector must carry the
// canonical path as the skill list reports it. A selector that is not a name must be a path,
// otherwise std::get throws.
bool selects(const sk::SkillSelector& selector, const sk::Skill& skill) {
  if (const auto* name = std::get_if<sk::skill_selector::Name>(&selector)) return skill.descriptor.name == name->name;
  return skill.descriptor.canonical_path == std::get<sk::skill_selector::Path>(selector).path;
}

// The pointers refer into `skills`, so the caller must keep that list alive and unchanged while it
// uses them. Order follows the list.
std::vector<const sk::Skill*> matching(const std::vector<sk::Skill>& skills, const sk::SkillSelector& selector) {
  std::vector<const sk::Skill*> out;
  for (const auto& skill : skills) {
    if (selects(selector, skill)) out.push_back(&skill);
  }
  return out;
}

// Only the descriptors go out; the rest of a skill is available through skills_read.
kelvo_protocol::SkillsListResult list_result(const std::vector<sk::Skill>& skills,
                                             const std::vector<std::string>& diagnostics) {
  kelvo_protocol::SkillsListResult result;
  for (const auto& skill : skills) result.skills.push_back(skill.descriptor);
  result.diagnostics = diagnostics;
  return result;
}

using BuildOutcome = std::variant<kelvo_skills::registry::SkillRegistry, JsonRpcError>;

// Loads the rules of config.toml, lets `change` edit them (and save them),
// then builds the registry of `folder`; all on the blocking pool.
kelvo_base::Task<BuildOutcome> build_for(fs::path folder, std::function<std::optional<JsonRpcError>(Rules&)> change) {
  std::function<BuildOutcome()> work = [folder = std::move(folder), change = std::move(change)]() -> BuildOutcome {
    Rules rules;
    try {
      rules = kelvo_extension_host::runtime_setup::skill_rules(kelvo_config::load_config());
    } catch (const std::exception& e) {
      return skills_error(e);
    }
    // Runs before the registry is built, so the registry reflects the edited rules, and an error
    // here means nothing is built. A null `change` just rebuilds from the file.
    if (change) {
      if (auto error = change(rules)) return std::move(*error);
    }
    return kelvo_skills::workspace::build_skills_registry(folder, rules);
  };
  auto running = kelvo_base::spawn_blocking(std::move(work));
  co_return co_await std::move(running);
}

// Skills and diagnostics are swapped in together, so later reads of the runtime's list see a
// matching pair.
void replace_runtime_skills(AppServer& server, const kelvo_skills::registry::SkillRegistry& registry) {
  server.runtime()->set_skills({registry.skills, registry.diagnostics});
}

// The one skill the selector names, as a path selector.
std::variant<std::string, JsonRpcError> resolve_mutation_selector(const AppServer& server,
                                                                  const sk::SkillSelector& selector) {
  // Held in a local because `found` points into it; the path is copied out on return.
  auto snapshot = server.runtime()->shared_skills();
  auto found = matching(snapshot->skills, selector);
  if (found.empty()) return bare_invalid("skill not found");
  // A name can match several skills. Two called "lint" at /a and /b are refused with "...select by
  // path: /a, /b", which gives the client the values for a retry.
  if (found.size() > 1) {
    std::string paths;
    for (const auto* skill : found) {
      if (!paths.empty()) paths += ", ";
      paths += skill->descriptor.canonical_path;
    }
    return bare_invalid("skill name is ambiguous; select by path: " + paths);
  }
  return found.front()->descriptor.canonical_path;
}

// Shared path of both setters: resolve the skill to its path, edit its rule, save if allowed,
// rebuild, then publish. The runtime's skills are replaced only at the end, so an error returned
// on the way leaves them as they were.
kelvo_base::Task<MethodOutcome> update_skills_config(AppServer& server, sk::SkillSelector selector,
                                                     std::function<void(SkillConfigRule&)> apply) {
  auto resolved = resolve_mutation_selector(server, selector);
  if (auto* error = std::get_if<JsonRpcError>(&resolved)) co_return std::move(*error);
  const std::string path = std::get<std::string>(resolved);
  // Read here and captured by value, like the path, so the closure on the blocking pool does not
  // touch the server.
  const bool write_back = server.settings_persistence();
  std::function<std::optional<JsonRpcError>(Rules&)> change =
      [path, apply = std::move(apply), write_back](Rules& rules) -> std::optional<JsonRpcError> {
    // No rules in the configuration is a valid start; the list is created so that a rule can be
    // added.
    if (!rules) rules.emplace();
    // Only a path rule for this very skill is changed; a rule by name stays.
    SkillConfigRule* target = nullptr;
    // The first path rule that matches is taken; a later duplicate for the same path stays
    // unchanged.
    for (auto& rule : *rules) {
      auto key = rule.selector();
      const auto* by_path = key ? std::get_if<sk::skill_selector::Path>(&*key) : nullptr;
      if (by_path && by_path->path == path) {
        target = &rule;
        break;
      }
    }
    // The new rule carries only the path, and `apply` then fills in its one field. The pointer is
    // taken after push_back, which may move the elements.
    if (!target) {
      rules->push_back(SkillConfigRule{std::nullopt, path, std::nullopt, std::nullopt});
      target = &rules->back();
    }
    apply(*target);
    // With write-back off, the edit lives only in the registry built from these rules. The next
    // build loads config.toml again and so starts without it.
    if (write_back) {
      try {
        // The whole rule list is saved, including the rules this call did not touch. A failed save
        // returns before the build.
        kelvo_config::save_skills_config(
            kelvo_skills::config::to_config_section(kelvo_skills::config::SkillsConfig{*rules}));
      } catch (const std::exception& e) {
        return skills_error(e);
      }
    }
    return std::nullopt;
  };
  // Rebuilds for the runtime's own workspace, whatever folder an earlier skills_list built for.
  auto building = build_for(server.runtime()->workspace(), std::move(change));
  auto built = co_await std::move(building);
  if (auto* error = std::get_if<JsonRpcError>(&built)) co_return std::move(*error);
  const auto& registry = std::get<kelvo_skills::registry::SkillRegistry>(built);
  replace_runtime_skills(server, registry);
  co_return result_of(list_result(registry.skills, registry.diagnostics));
}

}  // namespace

kelvo_base::Task<MethodOutcome> skills_list(AppServer& server, kelvo_protocol::SkillsListParams params) {
  // Without a workspace the current list is answered as it stands, with no rebuild, and root_id
  // and cwd are ignored.
  if (!params.workspace_id) {
    auto snapshot = server.runtime()->shared_skills();
    co_return result_of(list_result(snapshot->skills, snapshot->diagnostics));
  }
  // The root must be known first, since cwd is validated against it; either refusal ends the call
  // before any build.
  auto root = server.workspace_registry().resolve_root(*params.workspace_id, params.root_id);
  if (auto* error = std::get_if<JsonRpcError>(&root)) co_return std::move(*error);
  auto folder = validate_cwd(std::get<ResolvedRoot>(root), params.cwd);
  if (auto* error = std::get_if<JsonRpcError>(&folder)) co_return std::move(*error);
  auto building = build_for(std::get<fs::path>(folder), nullptr);
  auto built = co_await std::move(building);
  if (auto* error = std::get_if<JsonRpcError>(&built)) co_return std::move(*error);
  const auto& registry = std::get<kelvo_skills::registry::SkillRegistry>(built);
  // Listing for a chosen root also changes state: this registry becomes the runtime's list, which
  // skills_read and the setters then search.
  replace_runtime_skills(server, registry);
  co_return result_of(list_result(registry.skills, registry.diagnostics));
}

kelvo_base::Task<MethodOutcome> skills_read(AppServer& server, SkillsReadParams params) {
  auto snapshot = server.runtime()->shared_skills();
  auto found = matching(snapshot->skills, params.selector);
  kelvo_protocol::SkillsReadResult result;
  // No match and several matches both leave the skill unset and are not errors, whereas the
  // setters refuse them.
  if (found.size() == 1) result.skill = *found.front();
  co_return result_of(result);
}

// Touches only the rule's enabled flag, so an exposure already set in that rule is kept.
kelvo_base::Task<MethodOutcome> skills_set_enabled(AppServer& server, kelvo_protocol::SkillsSetEnabledParams params) {
  const bool enabled = params.enabled;
  auto updating = update_skills_config(server, std::move(params.selector),
                                       [enabled](SkillConfigRule& rule) { rule.enabled = enabled; });
  co_return co_await std::move(updating);
}

// The counterpart of skills_set_enabled: sets the exposure and leaves the enabled flag of an
// existing rule alone.
kelvo_base::Task<MethodOutcome> skills_set_exposure(AppServer& server,
                                                    kelvo_protocol::SkillsSetExposureParams params) {
  const auto exposure = params.exposure;
  auto updating = update_skills_config(server, std::move(params.selector),
                                       [exposure](SkillConfigRule& rule) { rule.exposure = exposure; });
  co_return co_await std::move(updating);
}

}  // namespace kelvo_app_server::skill_chrome_methods
