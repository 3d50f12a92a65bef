#include "kelvo_core/tool_calls/change_baseline.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "kelvo_api/version_control/prepare.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_core::tool_calls {

namespace vc = kelvo_api::version_control;
using kelvo_api::workspace_changes::WorkspaceChangeStatus;

namespace {

WorkspaceChangeStatus status_of(vc::VcsChangedFileStatus status) {
  switch (status) {
    case vc::VcsChangedFileStatus::Added: return WorkspaceChangeStatus::Added;
    case vc::VcsChangedFileStatus::Deleted: return WorkspaceChangeStatus::Deleted;
    case vc::VcsChangedFileStatus::Renamed: return WorkspaceChangeStatus::Renamed;
    case vc::VcsChangedFileStatus::Untracked: return WorkspaceChangeStatus::Untracked;
    case vc::VcsChangedFileStatus::Modified:
    case vc::VcsChangedFileStatus::ProviderNative: break;
  }
  return WorkspaceChangeStatus::Modified;
}

// The provider that last claimed each workspace root: its listing for the
// next call is started while the provider is looked up again, and kept only
// when the lookup chooses it again. Dropped on a different choice, so it is
// only ever a guess to check. Kept per root, not per resolver: callers build
// a resolver for each call, so a hint kept per resolver would never be found.
class ProviderHints {
 public:
  std::shared_ptr<const vc::VcsProvider> get(const std::string& root) {
    std::lock_guard lock(mutex_);
    auto it = hints_.find(root);
    return it == hints_.end() ? nullptr : it->second.lock();
  }
  void set(const std::string& root, const std::shared_ptr<const vc::VcsProvider>& provider) {
    std::lock_guard lock(mutex_);
    // Bounded: a server seeing many roots forgets them all at once.
    if (hints_.size() >= 256) hints_.clear();
    if (provider) {
      hints_[root] = provider;
    } else {
      hints_.erase(root);
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<const vc::VcsProvider>> hints_;
};

ProviderHints& provider_hints() {
  static ProviderHints hints;
  return hints;
}

// Held by value: the guess may be dropped while it still runs.
kelvo_base::Task<vc::VcsChangesWithBase> changes_of(std::shared_ptr<const vc::VcsProvider> provider,
                                                    std::filesystem::path root) {
  auto asking = provider->changes_with_base(std::move(root));
  co_return co_await std::move(asking);
}

// A path as text: moved when it is UTF-8 already, as most are.
std::string path_text(std::string path) {
  if (kelvo_base::is_valid_utf8(path)) return path;
  return kelvo_base::from_utf8_lossy(path);
}

// The fingerprints of `files` in byte order of their paths, a path that
// comes twice taking its later record. Providers list in an order at or near
// byte order, so the sort is seldom needed.
std::vector<std::pair<std::string, FileFingerprint>> fingerprints_in_order(std::vector<vc::VcsChangedFile> files) {
  std::vector<std::pair<std::string, FileFingerprint>> prints;
  prints.reserve(files.size());
  for (auto& file : files) prints.push_back(fingerprint(std::move(file)));
  const auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(prints.begin(), prints.end(), by_path)) std::stable_sort(prints.begin(), prints.end(), by_path);
  // Of equal paths (next to each other now, in listing order) the last stands.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < prints.size(); ++i) {
    if (i + 1 < prints.size() && prints[i + 1].first == prints[i].first) continue;
    if (kept != i) prints[kept] = std::move(prints[i]);
    ++kept;
  }
  prints.resize(kept);
  return prints;
}

// Whether `files` compare as they are: in byte order of their paths, each
// path once, every path and old path valid UTF-8 (so that its text is
// itself).
bool compares_as_listed(const std::vector<vc::VcsChangedFile>& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    if (i > 0 && !(files[i - 1].path < file.path)) return false;
    if (!kelvo_base::is_valid_utf8(file.path) || (file.old_path && !kelvo_base::is_valid_utf8(*file.old_path))) {
      return false;
    }
  }
  return true;
}

// fingerprint(a) == fingerprint(b) for two files that compare as listed.
bool same_print(const vc::VcsChangedFile& a, const vc::VcsChangedFile& b) {
  return a.old_path == b.old_path && a.additions == b.additions && a.deletions == b.deletions &&
         a.binary == b.binary && status_of(a.status) == status_of(b.status);
}

kelvo_api::workspace_changes::WorkspaceObservedFile observed_file(std::string path, FileFingerprint print) {
  kelvo_api::workspace_changes::WorkspaceObservedFile file;
  file.path = std::move(path);
  file.old_path = std::move(print.old_path);
  file.status = print.status;
  file.additions = print.additions;
  file.deletions = print.deletions;
  file.binary = print.binary;
  return file;
}

}  // namespace

void prepare_change_baselines(const std::vector<std::shared_ptr<vc::VcsProvider>>& providers,
                              const std::filesystem::path& root) {
  if (root.empty()) return;
  for (const auto& provider : providers) {
    if (const auto* preparing = dynamic_cast<const vc::PreparesChangeListings*>(provider.get())) {
      preparing->prepare_change_listings(root);
    }
  }
}

std::pair<std::string, FileFingerprint> fingerprint(vc::VcsChangedFile file) {
  FileFingerprint print;
  if (file.old_path) print.old_path = path_text(std::move(*file.old_path));
  print.additions = file.additions;
  print.deletions = file.deletions;
  print.binary = file.binary;
  print.status = status_of(file.status);
  return {path_text(std::move(file.path)), std::move(print)};
}

WorkspaceChangeBaseline::WorkspaceChangeBaseline(std::string provider_id, std::vector<vc::VcsChangedFile> files)
    : provider_id_(std::move(provider_id)) {
  if (compares_as_listed(files)) {
    listed_ = std::move(files);
  } else {
    files_ = fingerprints_in_order(std::move(files));
  }
}

std::vector<std::pair<std::string, FileFingerprint>> WorkspaceChangeBaseline::fingerprints() const {
  std::vector<std::pair<std::string, FileFingerprint>> prints;
  prints.reserve(listed_.size());
  for (const auto& file : listed_) prints.push_back(fingerprint(file));
  return prints;
}

kelvo_base::Task<std::optional<WorkspaceChangeBaseline>> WorkspaceChangeBaseline::capture_for_tool(
    const vc::VcsProviderResolver& resolver, std::filesystem::path root) {
  const std::string key = root.string();
  auto hinted = provider_hints().get(key);
  std::optional<kelvo_base::JoinHandle<vc::VcsChangesWithBase>> guessed;
  if (hinted) {
    auto executor = co_await boost::asio::this_coro::executor;
    guessed.emplace(kelvo_base::spawn(executor, changes_of(hinted, root)));
  }
  std::optional<WorkspaceChangeBaseline> baseline;
  std::shared_ptr<const vc::VcsProvider> chosen;
  try {
    auto resolving = resolver.resolve_provider(root, std::nullopt);
    auto resolution = co_await std::move(resolving);
    if (resolution) chosen = resolution->provider;
  } catch (const std::exception&) {
    chosen.reset();
  }
  std::optional<vc::VcsChangesWithBase> both;
  bool asked = false;
  if (guessed) {
    // Waited for either way: no listing outlives the call that started it.
    std::optional<vc::VcsChangesWithBase> guess;
    try {
      auto joining = guessed->join();
      guess = co_await std::move(joining);
    } catch (const std::exception&) {
      guess.reset();
    }
    if (chosen == hinted) {
      both = std::move(guess);
      asked = true;
    }
  }
  if (chosen && !asked) {
    try {
      // The base the changes were listed against comes with them, so the
      // listing after the command needs no second search for it.
      auto asking = chosen->changes_with_base(root);
      both = co_await std::move(asking);
    } catch (const std::exception&) {
      both.reset();  // no baseline: nothing is observed for this call
    }
  }
  provider_hints().set(key, chosen);
  if (chosen && both) {
    baseline.emplace(chosen->id(), std::move(both->changes));
    baseline->provider_ = chosen;
    baseline->base_ = std::move(both->base);
  }
  co_return baseline;
}

kelvo_base::Task<std::optional<std::vector<vc::VcsChangedFile>>> WorkspaceChangeBaseline::current_changes(
    const vc::VcsProviderResolver& resolver, std::filesystem::path root) const {
  std::optional<std::vector<vc::VcsChangedFile>> files;
  try {
    if (provider_ && base_) {
      // Against the base of the baseline: both listings compare alike even
      // when the command moved the branch.
      auto listing = provider_->list_changes_against_base(root, *base_);
      files = co_await std::move(listing);
      co_return files;
    }
    if (provider_) {
      auto listing = provider_->list_changes(root);
      files = co_await std::move(listing);
      co_return files;
    }
    auto resolution = co_await resolver.resolve_provider(root, provider_id_);
    if (resolution) files = co_await resolution->provider->list_changes(root);
  } catch (const std::exception&) {
    files.reset();
  }
  co_return files;
}

std::vector<kelvo_api::workspace_changes::WorkspaceObservedFile> WorkspaceChangeBaseline::observed_after(
    std::vector<vc::VcsChangedFile> after) const {
  // Both lists are in byte order of their paths (std::string compares
  // bytes): one walk side by side.
  std::vector<kelvo_api::workspace_changes::WorkspaceObservedFile> observed;
  if (!listed_.empty() && compares_as_listed(after)) {
    auto before = listed_.begin();
    for (auto& file : after) {
      while (before != listed_.end() && before->path < file.path) ++before;
      if (before != listed_.end() && before->path == file.path && same_print(*before, file)) continue;
      auto [path, print] = fingerprint(std::move(file));
      observed.push_back(observed_file(std::move(path), std::move(print)));
    }
    return observed;
  }
  auto now = fingerprints_in_order(std::move(after));
  const auto made = listed_.empty() ? std::vector<std::pair<std::string, FileFingerprint>>() : fingerprints();
  const auto& prints = listed_.empty() ? files_ : made;
  auto before = prints.begin();
  for (auto& [path, print] : now) {
    while (before != prints.end() && before->first < path) ++before;
    if (before != prints.end() && before->first == path && before->second == print) continue;
    observed.push_back(observed_file(std::move(path), std::move(print)));
  }
  return observed;
}

}  // namespace kelvo_core::tool_calls
