#include "kelvo_ext_git/short_status.hpp"

#include "kelvo_ext_git/git/repo_state.hpp"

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
  std::optional<std::string> answer = ask_git();
  if (answer && snapshot) git::remember_short_status(folder, *snapshot, *answer, state_file);
  return answer;
}

}  // namespace kelvo_ext_git
