/*
 * Builds the skill list by asking the server first and reading the disk only when that yields
 * nothing. On disk, each subfolder's "SKILL.md" goes through front_matter and then yaml_scalar to
 * become one descriptor; direct_workspace_skill_descriptors repeats this for the starting folder
 * and its parents, and local_skill_completion_items merges the result behind the registry's
 * skills. Files and folders that cannot be read drop out quietly, so one bad skill costs only
 * itself. The order in which lists are joined matters, because the merge keeps the first skill of
 * each name.
 */
#include "kelvo_tui/app/completion/skill_sources.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include "kelvo_base/json.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_tui/app/requests.hpp"

namespace kelvo_tui::app::inline_completions {

namespace {

namespace fs = std::filesystem;
using kelvo_api::skills::SkillDescriptor;

// A FIFO or device in a skill's place is skipped, never opened to block.
std::optional<std::string> read_text(const fs::path& path) {
  try {
    return kelvo_base::read_regular_file(path);
  } catch (const std::exception&) {
    // an unreadable skill file is skipped, as said above
    return std::nullopt;
  }
}

// The text between the opening "---\n" and the first "\n---" after it.
std::optional<std::string_view> front_matter(std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  // For "---\nname: x\n---\nbody" the rest starts at "name", the closing mark is found at offset
  // 7, and "name: x" is returned. The result is a view into `text`, which must outlive it.
  std::string_view rest = text.substr(4);
  std::size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

// Removes every leading and trailing copy of the quote, paired or not.
std::string_view strip_char(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> yaml_scalar(std::string_view front_matter_text, std::string_view key) {
  std::string prefix = std::string(key) + ":";
  for (std::string_view line : kelvo_base::split(front_matter_text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = kelvo_base::trim(line);
    if (!line.starts_with(prefix)) continue;
    // A key without a value does not end the search: with "name:" on one line and "name: b" on a
    // later one, the result is "b".
    std::string_view value = kelvo_base::trim(line.substr(prefix.size()));
    if (value.empty()) continue;
    // Double quotes come off before single ones, so a value written "'a'" ends up as a.
    return std::string(strip_char(strip_char(value, '"'), '\''));
  }
  return std::nullopt;
}

std::vector<SkillDescriptor> direct_skill_descriptors(const fs::path& skills_folder, std::string_view label) {
  std::vector<SkillDescriptor> out;
  std::error_code ec;
  fs::directory_iterator it(skills_folder, ec);
  // A missing skill folder is the normal case and gives an empty list.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path file = it->path() / "SKILL.md";
    std::error_code type_ec;
    if (!fs::is_regular_file(file, type_ec)) continue;  // follows links
    std::optional<std::string> text = read_text(file);
    // Text that is not valid UTF-8 is dropped here, before any of it can reach a descriptor; the
    // folder name used as a fallback below gets the same check.
    if (!text || !kelvo_base::is_valid_utf8(*text)) continue;
    std::optional<std::string_view> matter = front_matter(*text);
    if (!matter) continue;
    std::optional<std::string> name = yaml_scalar(*matter, "name");
    if (!name) {
      std::string folder_name = it->path().filename().string();
      if (!kelvo_base::is_valid_utf8(folder_name)) continue;
      name = std::move(folder_name);
    }
    std::optional<std::string> description = yaml_scalar(*matter, "description");

    SkillDescriptor skill;
    skill.id = "workspace:" + *name;
    skill.canonical_path = std::string(label) + "/" + *name + "/SKILL.md";
    skill.source = kelvo_api::skills::skill_source::Workspace{};
    // The description falls back to a copy of the name, so this line and the two that build the id
    // and path must run before the name is moved away.
    skill.description = description ? std::move(*description) : *name;
    skill.name = std::move(*name);
    skill.exposure = kelvo_api::skills::SkillExposure::DirectOnly;
    skill.activation = kelvo_api::skills::SkillActivationState::Enabled;
    skill.experimental = false;
    out.push_back(std::move(skill));
  }
  return out;
}

std::vector<SkillDescriptor> direct_workspace_skill_descriptors(const fs::path& folder) {
  std::vector<SkillDescriptor> out;
  fs::path current = folder;
  while (true) {
    // Both skill folders of one level are read before climbing. From "/a/b" the levels are "/a/b",
    // "/a" and "/", which puts nearer skills first, as the merge by name needs.
    for (const SkillFolder& row : kSkillFolders) {
      std::vector<SkillDescriptor> found = direct_skill_descriptors(current / row.folder, row.label);
      std::move(found.begin(), found.end(), std::back_inserter(out));
    }
    fs::path parent = current.parent_path();
    // The root is its own parent; a relative path runs out at "".
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  return out;
}

std::vector<SkillDescriptor> local_skill_completion_items(const std::optional<fs::path>& workspace,
                                                          const SkillRegistryLoader& load_registry) {
  fs::path base = workspace ? *workspace : fs::path(".");
  std::vector<CompletionSkillRoot> roots;
  for (const SkillFolder& row : kSkillFolders) {
    fs::path folder = base / row.folder;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) roots.push_back({folder, std::string(row.label)});
  }
  std::vector<SkillDescriptor> registry;
  // Calling an empty std::function would throw, so a missing loader is skipped.
  if (load_registry) registry = load_registry(base, roots);

  std::error_code ec;
  // The climb follows the path's text, and "." has an empty parent, so it would stop after one
  // level. The canonical path is absolute and lets it reach the root; if it cannot be had, the
  // base is used as it is.
  fs::path canonical = fs::canonical(base, ec);
  if (ec) canonical = base;
  std::vector<SkillDescriptor> direct = direct_workspace_skill_descriptors(canonical);

  // The first of each name wins: registry skills (built-ins first) shadow
  // the directly found ones, nearer folders shadow farther ones.
  std::vector<SkillDescriptor> out;
  std::set<std::string, std::less<>> names;
  for (std::vector<SkillDescriptor>* list : {&registry, &direct}) {
    for (SkillDescriptor& skill : *list) {
      // insert copies the name into the set before the skill is moved, and its `second` is false
      // for a name already taken.
      if (names.insert(skill.name).second) out.push_back(std::move(skill));
    }
  }
  return out;
}

// The parameters are taken by value so that the coroutine frame owns them: the client, root and
// loader stay alive while the request is awaited.
kelvo_base::Task<std::vector<SkillDescriptor>> skills_list_for_composer(
    std::shared_ptr<kelvo_app_client::AppClient> client, ProjectRoot root, SkillRegistryLoader load_registry) {
  auto asking = request_or_none<kelvo_protocol::SkillsListResult>(
      *client, make_request("skills/list", kelvo_base::Json::object(), "skills/list"));
  std::optional<kelvo_protocol::SkillsListResult> listed = co_await std::move(asking);
  // A failed request and an empty server list are treated alike, and both go on to the local
  // skills.
  if (listed && !listed->skills.empty()) {
    std::vector<SkillDescriptor> skills = std::move(listed->skills);
    std::stable_sort(skills.begin(), skills.end(),
                     [](const SkillDescriptor& a, const SkillDescriptor& b) { return a.name < b.name; });
    co_return skills;
  }
  // A remote project has no local folder to scan, so its list stays empty.
  if (root.is_remote()) co_return std::vector<SkillDescriptor>{};
  co_return local_skill_completion_items(root.local_dir(), load_registry);
}

}  // namespace kelvo_tui::app::inline_completions
