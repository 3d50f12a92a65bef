/*
 * Runs git in a given folder and takes GitHub remote addresses apart. Both functions answer with
 * an empty optional instead of an error, which leaves it to the caller to decide what a missing
 * answer means.
 */
#include "kelvo_ext_github_review/git.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_github_review/config.hpp"

namespace kelvo_ext_github_review::git {

kelvo_base::Task<std::optional<std::string>> git(std::vector<std::string> args, std::string folder) {
  kelvo_base::ProcessOptions options;
  options.program = "git";
  options.args = std::move(args);
  options.cwd = folder;
  kelvo_base::ProcessOutput output;
  try {
    auto run = kelvo_base::run_process(std::move(options));
    output = co_await std::move(run);
  } catch (const kelvo_base::Error&) {
    // A git that cannot be started looks the same to the caller as one that failed or printed
    // nothing.
    co_return std::nullopt;
  }
  if (!output.status.success()) co_return std::nullopt;
  std::string text(kelvo_base::trim(kelvo_base::from_utf8_lossy(output.stdout_bytes)));
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

std::optional<RepoSlug> parse_remote_slug(std::string_view remote) {
  remote = kelvo_base::trim(remote);
  const std::string host(kGithubWebHost);
  // The host is followed by its separator in each prefix, so a longer host name that merely begins
  // with the same text does not match.
  const std::string prefixes[] = {"git@" + host + ":", "ssh://git@" + host + "/", "https://" + host + "/",
                                  "http://" + host + "/", "git://" + host + "/"};
  bool matched = false;
  for (const std::string& prefix : prefixes) {
    if (remote.starts_with(prefix)) {
      remote.remove_prefix(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  // Loops because the endings can be stacked in either order: "acme/widget.git/" loses "/" and
  // then ".git", leaving "acme/widget".
  for (;;) {
    if (remote.ends_with("/")) {
      remote.remove_suffix(1);
    } else if (remote.ends_with(".git")) {
      remote.remove_suffix(4);
    } else {
      break;
    }
  }
  std::size_t slash = remote.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = remote.substr(0, slash);
  std::string_view rest = remote.substr(slash + 1);
  // Further path parts are dropped, so "acme/widget/tree/main" still gives owner "acme" and
  // repository "widget".
  std::string_view repo = rest.substr(0, rest.find('/'));
  if (owner.empty() || repo.empty()) return std::nullopt;
  return RepoSlug{std::string(owner), std::string(repo)};
}

}  // namespace kelvo_ext_github_review::git
