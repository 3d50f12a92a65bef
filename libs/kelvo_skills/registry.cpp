/*
 * Collects skills from the built-ins, the configured roots and the workflow imports into one
 * registry, then answers selectors against it. Loading runs in that order, and for built-ins and
 * roots the first skill with a given canonical path is kept. Configuration rules are applied once
 * everything is loaded, and the list is sorted last. A file that fails to load adds a line to the
 * registry's diagnostics and the rest carry on.
 */
#include "kelvo_skills/registry.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <unordered_set>

#include "kelvo_base/text.hpp"
#include "kelvo_skills/builtin.hpp"
#include "kelvo_skills/detail/loading.hpp"
#include "kelvo_skills/metadata.hpp"

namespace kelvo_skills::registry {
namespace {

namespace fs = std::filesystem;
namespace source = kelvo_api::skills::skill_source;
using kelvo_api::skills::Skill;
using kelvo_api::skills::SkillExposure;

// The first sort key of the registry, lower ranks first. The visitor has one overload per source
// kind, so a new kind will not compile until it is given a rank.
int source_rank(const kelvo_api::skills::SkillSource& s) {
  struct Rank {
    int operator()(const source::BuiltIn&) const { return 0; }
    int operator()(const source::Workspace&) const { return 1; }
    int operator()(const source::User&) const { return 2; }
    int operator()(const source::Plugin&) const { return 3; }
    int operator()(const source::Imported&) const { return 4; }
  };
  return std::visit(Rank{}, s);
}

bool is_rule_root(const SkillRoot& root) {
  // ".cursor/rules" is 13 characters long. The label is compared as text, the path below by whole
  // components.
  if (root.label.size() >= 13 && root.label.ends_with(".cursor/rules")) return true;
  // Component by component, so that "x.cursor/rules" does not count and a
  // trailing separator does not hide the match.
  std::vector<fs::path> parts;
  for (const auto& part : root.path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts.size() >= 2 && parts[parts.size() - 1] == "rules" && parts[parts.size() - 2] == ".cursor";
}

std::string lossy(const fs::path& p) { return kelvo_base::from_utf8_lossy(p.native()); }

// The canonical paths loaded so far, so that a repeated one is found without
// walking the whole list for every skill.
class SeenPaths {
 public:
  // Starts from what the registry already holds, so it must be built after the built-ins are
  // added; that is how a built-in wins over a scanned skill with the same path.
  explicit SeenPaths(const SkillRegistry& registry) {
    for (const auto& skill : registry.skills) paths_.insert(skill.descriptor.canonical_path);
  }
  void push(SkillRegistry& registry, Skill skill) {
    if (!paths_.insert(skill.descriptor.canonical_path).second) return;  // the first one found wins
    registry.skills.push_back(std::move(skill));
  }

 private:
  std::unordered_set<std::string> paths_;
};

void scan_root(SkillRegistry& registry, SeenPaths& seen, const SkillRoot& root) {
  std::error_code ec;
  fs::directory_iterator it(root.path, ec);
  // A root that cannot be opened, for instance because it does not exist, contributes nothing and
  // leaves no diagnostic.
  if (ec) return;
  const bool rules = is_rule_root(root);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    std::string name = lossy(entry.filename());
    // Kept apart from ec, so that an entry whose type cannot be read does not end the walk at the
    // check above.
    std::error_code type_ec;
    // The listing's entry type answers without a stat, except for links.
    if (it->is_directory(type_ec)) {
      fs::path candidate = entry / "SKILL.md";
      try {
        auto skill = metadata::detail::load_skill_if_present(
            candidate, root.source, root.label + "/" + name + "/SKILL.md", SkillExposure::Global);
        // A folder without a SKILL.md gives none and is passed over quietly.
        if (skill) seen.push(registry, std::move(*skill));
      } catch (const std::exception& e) {
        registry.diagnostics.push_back(candidate.string() + ": " + e.what());
      }
    } else if (rules && (entry.extension() == ".md" || entry.extension() == ".mdc")) {
      try {
        // Rule files may be plain markdown and default to DirectOnly. Under the label "r", "My
        // Rule.mdc" gets the path "r/My Rule.mdc" and, unless its front matter names it, the name
        // "my-rule".
        seen.push(registry, metadata::load_skill_from_paths_with_options(entry, root.source, root.label + "/" + name,
                                                                         SkillExposure::DirectOnly,
                                                                         rule_file_slug(lossy(entry.stem())), true));
      } catch (const std::exception& e) {
        registry.diagnostics.push_back(entry.string() + ": " + e.what());
      }
    }
  }
}

void load_imports(SkillRegistry& registry, const SkillRegistryOptions& options) {
  using kelvo_api::workflow::WorkflowImportState;
  using kelvo_api::workflow::WorkflowSourceType;
  for (const auto& item : options.workflow_imports) {
    if (item.source.source_type != WorkflowSourceType::Skill || item.state != WorkflowImportState::Enabled) continue;
    fs::path path = item.source.path;
    // Relative import paths are resolved against the cwd given in the options, not that of the
    // process.
    if (path.is_relative()) path = options.cwd / path;
    try {
      // Imported items skip the duplicate check: each has its own id.
      registry.skills.push_back(metadata::load_skill_from_paths(
          path, source::Imported{item.id}, "workflow-import://" + item.id + "/SKILL.md", SkillExposure::Global));
    } catch (const std::exception& e) {
      registry.diagnostics.push_back(item.id + ": " + e.what());
    }
  }
}

}  // namespace

std::string resolution_error_message(const SkillResolutionError& error) {
  if (std::holds_alternative<skill_resolution_error::NotFound>(error)) return "skill not found";
  if (const auto* d = std::get_if<skill_resolution_error::Disabled>(&error)) {
    return "skill disabled: " + d->canonical_path;
  }
  // Assumes the only alternative left; std::get would throw if a further error kind were added
  // without a branch above.
  const auto& a = std::get<skill_resolution_error::Ambiguous>(error);
  std::string out = "skill name " + a.name + " is ambiguous; select by canonical path: ";
  for (std::size_t i = 0; i < a.canonical_paths.size(); ++i) {
    if (i) out += ", ";
    out += a.canonical_paths[i];
  }
  return out;
}

SkillRegistry SkillRegistry::load(SkillRegistryOptions options) {
  SkillRegistry registry;
  if (options.include_builtins) {
    for (auto& skill : builtin::builtin_skills()) registry.skills.push_back(std::move(skill));
  }
  SeenPaths seen(registry);
  for (const auto& root : options.roots) scan_root(registry, seen, root);
  load_imports(registry, options);
  // Runs over every skill, built-ins and imports included, and replaces the exposure and
  // activation that loading had set.
  for (auto& skill : registry.skills) {
    auto outcome = config::apply_skill_config(skill.descriptor, options.rules);
    skill.descriptor.exposure = outcome.exposure;
    skill.descriptor.activation = outcome.activation;
    for (auto& d : outcome.diagnostics) skill.descriptor.diagnostics.push_back(std::move(d));
  }
  // Directory listings come in no fixed order, so the result is ordered by source rank, name and
  // canonical path. Skills equal in all three keep their load order.
  std::stable_sort(registry.skills.begin(), registry.skills.end(), [](const Skill& a, const Skill& b) {
    const auto& x = a.descriptor;
    const auto& y = b.descriptor;
    int rx = source_rank(x.source);
    int ry = source_rank(y.source);
    if (rx != ry) return rx < ry;
    if (int c = x.name.compare(y.name); c != 0) return c < 0;
    return x.canonical_path < y.canonical_path;
  });
  return registry;
}

// Adds a skill unless its canonical path is present already. It goes to the end: neither the rules
// nor the sort of load are applied again.
void SkillRegistry::push_skill(Skill skill) {
  for (const auto& present : skills) {
    if (present.descriptor.canonical_path == skill.descriptor.canonical_path) return;
  }
  skills.push_back(std::move(skill));
}

SkillResolution SkillRegistry::resolve(const kelvo_api::skills::SkillSelector& selector) const {
  return resolve_skill(skills, selector);
}

// The returned pointer refers into the vector passed in, so it is valid only until that vector
// changes or goes away.
SkillResolution resolve_skill(const std::vector<Skill>& skills, const kelvo_api::skills::SkillSelector& selector) {
  std::vector<const Skill*> matches;
  for (const auto& skill : skills) {
    if (kelvo_api::skills::selects(selector, skill.descriptor)) matches.push_back(&skill);
  }
  if (matches.empty()) return {nullptr, skill_resolution_error::NotFound{selector}};
  if (matches.size() == 1) {
    // Looked at only for a single match. Several matches are reported as ambiguous whatever their
    // activation.
    if (matches.front()->descriptor.activation == kelvo_api::skills::SkillActivationState::Disabled) {
      return {nullptr, skill_resolution_error::Disabled{matches.front()->descriptor.canonical_path}};
    }
    return {matches.front(), std::nullopt};
  }
  skill_resolution_error::Ambiguous ambiguous;
  // Other selector kinds carry no name to copy, so the name is filled in for this one alone.
  if (const auto* by_name = std::get_if<kelvo_api::skills::skill_selector::Name>(&selector)) {
    ambiguous.name = by_name->name;
  }
  for (const Skill* m : matches) ambiguous.canonical_paths.push_back(m->descriptor.canonical_path);
  return {nullptr, std::move(ambiguous)};
}

// Lowercases a file stem and joins its runs of ASCII letters and digits with single dashes: "My
// Rule (v2)" becomes "my-rule-v2".
std::string rule_file_slug(std::string_view stem) {
  std::string out;
  bool pending_dash = false;
  auto take = [&](char c) {
    // The dash is written only when another character follows, so none appears at the start or the
    // end and several separators in a row give one.
    if (pending_dash && !out.empty()) out += '-';
    pending_dash = false;
    out += c;
  };
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(stem.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(stem.size());
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
    // A byte that is not valid UTF-8 acts as a separator. Stepping one byte on keeps the loop
    // moving.
    if (n <= 0) {
      pending_dash = true;
      ++pos;
      continue;
    }
    pos += n;
    // Full lowercasing turns U+0130 into "i" and a combining dot.
    if (cp == 0x130) {
      take('i');
      pending_dash = true;
      continue;
    }
    utf8proc_int32_t lower = utf8proc_tolower(cp);
    // Tested after lowercasing. Letters outside ASCII separate, so "Café Notes" becomes
    // "caf-notes".
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      take(static_cast<char>(lower));
    } else {
      pending_dash = true;
    }
  }
  // A stem without a usable character, such as "___", still needs a name.
  return out.empty() ? "cursor-rule" : out;
}

}  // namespace kelvo_skills::registry
