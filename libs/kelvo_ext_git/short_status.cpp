#include "kelvo_ext_git/short_status.hpp"

#include <exception>

#include "kelvo_ext_git/git/repo_state.hpp"
#include "kelvo_ext_git/git/repository_programs.hpp"

namespace kelvo_ext_git {

std::optional<std::string> short_status(const std::filesystem::path& top, const std::filesystem::path& state_file,
                                        const AskShortStatus& ask_git) {
  git::GitRunOptions options;
  options.state_file = state_file;
  // Before git reads anything: an equal snapshot later shows it would read
  // the same and answer the same bytes.
  const std::optional<std::string> snapshot = git::work_tree_snapshot(top, options);
  const std::string folder = top.string();
  if (snapshot) {
    if (auto known = git::known_short_status(folder, *snapshot, state_file)) return known;
  }
  // A filter the repository names is not run for a hint (git then gives no
  // answer when it cannot tell which settings to override).
  std::vector<std::string> settings;
  try {
    settings = git::repository_program_overrides_blocking(top, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<std::string> answer = ask_git(settings);
  if (answer && snapshot) git::remember_short_status(folder, *snapshot, *answer, state_file);
  return answer;
}

}  // namespace kelvo_ext_git
