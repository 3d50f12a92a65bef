/*
 * Chooses which version-control provider serves a workspace and supplies the default for one
 * provider operation. Resolution either asks the first provider with the given id, or collects
 * claims from the providers in registration order, ranks them and returns the best one with its
 * provider. An exception from a detection ends the resolution, and no claim at all gives an empty
 * result.
 */
#include "kelvo_api/version_control/provider.hpp"

#include <algorithm>
#include <utility>

namespace kelvo_api::version_control {

namespace {

// Components as a path names them: the empty piece of a trailing separator
// and "." after the first component do not count.
std::size_t component_count(const std::filesystem::path& path) {
  std::size_t count = 0;
  for (const std::filesystem::path& part : path) {
    // For example "/a/b/" counts 3 (the root, a and b) and "./a/." counts 2, so a trailing
    // separator or dot cannot make a root look deeper than it is.
    if (part.empty() || (part == "." && count > 0)) continue;
    ++count;
  }
  return count;
}

struct Candidate {
  std::shared_ptr<const VcsProvider> provider;
  std::string id;
  VcsDetectionClaim claim;
  std::size_t depth = 0;
};

}  // namespace

kelvo_base::Task<VcsChangesWithBase> VcsProvider::changes_with_base(std::filesystem::path root) const {
  auto asking = status_with_changes(std::move(root));
  VcsStatusWithChanges both = co_await std::move(asking);
  VcsChangesWithBase result;
  // The status is a local about to end, so its base is moved out and the rest of it is dropped.
  result.base = std::move(both.status.base);
  result.changes = std::move(both.changes);
  co_return result;
}

RegistryVcsProviderResolver::RegistryVcsProviderResolver(std::vector<std::shared_ptr<const VcsProvider>> providers)
    : providers_(std::move(providers)) {}

kelvo_base::Task<std::optional<VcsProviderResolution>> RegistryVcsProviderResolver::resolve_provider(
    std::filesystem::path workspace, std::optional<std::string> provider_id) const {
  if (provider_id) {
    for (const auto& provider : providers_) {
      if (provider->id() != *provider_id) continue;
      std::optional<VcsDetectionClaim> claim = co_await provider->detect(workspace);
      // A named provider that makes no claim ends the search; the ranking below is not a fallback
      // for it.
      if (!claim) co_return std::nullopt;
      co_return VcsProviderResolution{provider, std::move(*claim)};
    }
    co_return std::nullopt;
  }

  // One after the other, so that a failing provider stops the others from
  // being asked.
  std::vector<Candidate> candidates;
  for (const auto& provider : providers_) {
    std::optional<VcsDetectionClaim> claim = co_await provider->detect(workspace);
    if (!claim) continue;
    Candidate candidate;
    candidate.provider = provider;
    candidate.id = provider->id();
    // The depth has to be taken before the next line moves the claim away.
    candidate.depth = component_count(claim->workspace.root);
    candidate.claim = std::move(*claim);
    candidates.push_back(std::move(candidate));
  }
  // Scores 5 and 3 settle the order whatever the depths; claims equal in score, depth and id keep
  // their registration order because the sort is stable.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.claim.score != b.claim.score) return a.claim.score > b.claim.score;
    if (a.depth != b.depth) return a.depth > b.depth;  // the more specific root wins
    return a.id < b.id;
  });
  if (candidates.empty()) co_return std::nullopt;
  co_return VcsProviderResolution{std::move(candidates.front().provider), std::move(candidates.front().claim)};
}

}  // namespace kelvo_api::version_control
