// The two git questions the REST backend asks to find the pull request of
// the workspace's branch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/async/task.hpp"

namespace kelvo_ext_github_review::git {

// git's trimmed standard output in `folder`; none when git cannot start,
// fails or prints nothing.
kelvo_base::Task<std::optional<std::string>> git(std::vector<std::string> args, std::string folder);

struct RepoSlug {
  std::string owner;
  std::string repo;
  friend bool operator==(const RepoSlug&, const RepoSlug&) = default;
};

// Owner and repository of a GitHub remote address (scp-style, ssh, https,
// http or git); none for another host, user or a local path.
std::optional<RepoSlug> parse_remote_slug(std::string_view remote);

}  // namespace kelvo_ext_github_review::git
