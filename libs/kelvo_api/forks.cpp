/*
 * Validates fork requests and hands creation and removal to a provider, looked up by id for
 * creation and supplied by the caller for removal. The checks here run before the provider's
 * create or remove operation, so a refused request changes nothing. Both operations are coroutines
 * that take their parameters by value, because the frame must own them across suspension. The rest
 * compares paths and converts them to and from JSON text.
 */
#include "kelvo_api/forks.hpp"

#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::forks {

namespace detail {

kelvo_base::Json write_path_text(const std::string& path) {
  // A POSIX path may hold bytes that are not UTF-8; throwing avoids storing a path altered to fit.
  if (!kelvo_base::is_valid_utf8(path)) {
    throw kelvo_base::JsonError("path contains invalid UTF-8 characters");
  }
  return kelvo_base::Json(path);
}

std::string read_path_text(const kelvo_base::Json& json) { return kelvo_base::from_json<std::string>(json); }

}  // namespace detail

namespace {

constexpr std::size_t kMaxForkNameBytes = 100;
constexpr std::string_view kGitWorktreeProviderId = "git-worktree";

// The components that identify a location: a leading "." is kept (it makes
// the path relative to the current folder), later "." and the empty
// components of repeated or trailing separators are not.
std::vector<std::filesystem::path> significant_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::path& part : path) {
    // Iterating "/a//b/" yields "/", "a", "b" and a final empty component, which is dropped here
    // so that it equals "/a/b".
    if (part.empty()) continue;
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

std::string_view debug_name(ForkStatus status) noexcept {
  switch (status) {
    case ForkStatus::Active:
      return "Active";
    case ForkStatus::Removed:
      return "Removed";
    case ForkStatus::Missing:
      return "Missing";
  }
  return "Unknown";
}

// Compares the text only, without touching the file system, so it also works for a folder that is
// gone.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return significant_components(a) == significant_components(b);
}

void check_fork_request(const ForkRequest& request) {
  if (!request.source_workspace.is_absolute()) {
    throw kelvo_base::Error("fork source workspace must be an absolute path: " +
                            kelvo_base::from_utf8_lossy(request.source_workspace.native()));
  }
  // An absent name passes. Length is taken before trimming, so 99 letters and two spaces make 101
  // bytes and are refused.
  if (request.name &&
      (request.name->size() > kMaxForkNameBytes || kelvo_base::trim(*request.name).empty())) {
    throw kelvo_base::Error("fork names must be 1-100 characters");
  }
}

void check_fork_still_active(const WorkspaceFork& stored) {
  // Missing is refused just like Removed, with the same message.
  if (stored.status != ForkStatus::Active) throw kelvo_base::Error("fork " + stored.id + " was already removed");
}

kelvo_base::Task<WorkspaceFork> create_fork_with(ForkProviderList providers, std::string provider_id,
                                                 ForkRequest request) {
  check_fork_request(request);
  std::shared_ptr<const ForkProvider> chosen;
  std::vector<std::string> available;
  ForkProviderDescriptor descriptor;
  for (const auto& provider : providers) {
    ForkProviderDescriptor d = provider->descriptor();
    // The first provider with a matching id wins. The loop still runs to the end, so that the
    // error below can list every id.
    if (!chosen && d.id == provider_id) {
      chosen = provider;
      // Copied before d.id is moved into the list on the next step; the other order would leave
      // the kept descriptor without its id.
      descriptor = d;
    }
    available.push_back(std::move(d.id));
  }
  if (!chosen) {
    throw kelvo_base::Error("fork provider " + provider_id + " is not installed (available: " +
                            (available.empty() ? std::string("none") : kelvo_base::join(available, ", ")) + ")");
  }
  if (!descriptor.capabilities.create) {
    throw kelvo_base::Error("fork provider " + kelvo_base::debug_quote(provider_id) + " does not support creation");
  }
  co_return co_await chosen->create_fork(std::move(request));
}

kelvo_base::Task<RemoveForkResult> remove_fork_with(std::shared_ptr<const ForkProvider> provider, std::string fork_id,
                                                    std::filesystem::path confirm_workspace,
                                                    ActiveTurnProbe has_active_turn) {
  if (provider->descriptor().id == kGitWorktreeProviderId) {
    // Removing the worktree under a running turn would pull its files away
    // mid-edit.
    WorkspaceFork fork = co_await provider->resume_fork(fork_id);
    // A fork without a recorded owner, or a call with an empty probe, skips the refusal; testing
    // the probe first matters because calling an empty std::function throws.
    if (fork.ownership && fork.ownership->owner_thread_id && has_active_turn &&
        has_active_turn(*fork.ownership->owner_thread_id)) {
      throw kelvo_base::Error("cannot remove a worktree while its owner thread " + *fork.ownership->owner_thread_id +
                              " has an active turn");
    }
  }
  // The lookup above received a copy of fork_id, so it is still intact to be moved here.
  co_return co_await provider->remove_fork(std::move(fork_id), std::move(confirm_workspace));
}

}  // namespace kelvo_api::forks
