// The baseline before a command: the provider that claimed the workspace
// last time starts listing while the provider is looked up again, and that
// guess counts only when the lookup chooses the same provider.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_core/tool_calls/change_baseline.hpp"

namespace kelvo_core::tool_calls {
namespace {

namespace vc = kelvo_api::version_control;
using kelvo_base::Task;

vc::VcsFailure unavailable() {
  return vc::VcsFailure(vc::vcs_error::Unavailable{vc::VcsOperation::Status, std::nullopt, std::nullopt, "no"});
}

// Lists one changed file named after the provider and counts its listings;
// once `announce` is set it tells a waiting lookup that one started.
class ListingVcs final : public vc::VcsProvider {
 public:
  explicit ListingVcs(std::string name) : name_(std::move(name)) {}
  std::atomic<int> listings{0};
  std::atomic<bool> announce{false};
  kelvo_base::Notify listing_started;

  std::string id() const override { return name_; }
  std::string display_name() const override { return name_; }
  Task<std::optional<vc::VcsDetectionClaim>> detect(std::filesystem::path) const override { throw unavailable(); }
  Task<vc::VcsChangesWithBase> changes_with_base(std::filesystem::path) const override {
    auto& self = const_cast<ListingVcs&>(*this);
    ++self.listings;
    if (self.announce) self.listing_started.notify_one();
    vc::VcsChangesWithBase result;
    result.base = vc::VcsBase{std::string("main"), std::string("abc")};
    vc::VcsChangedFile file;
    file.path = name_ + ".txt";
    result.changes.push_back(std::move(file));
    co_return result;
  }
  Task<vc::VcsStatus> status(std::filesystem::path) const override { throw unavailable(); }
  Task<std::vector<vc::VcsChangedFile>> list_changes(std::filesystem::path) const override { throw unavailable(); }
  Task<vc::VcsFileListing> list_files(std::filesystem::path) const override { throw unavailable(); }
  Task<vc::VcsStatusWithChanges> status_with_changes(std::filesystem::path) const override { throw unavailable(); }
  Task<std::vector<vc::VcsChangedFile>> list_changes_against_base(std::filesystem::path, vc::VcsBase) const override {
    throw unavailable();
  }
  Task<vc::VcsChangedContentPage> read_changed_content(std::filesystem::path, std::string, std::uint32_t,
                                                       std::uint32_t, std::optional<vc::VcsChangeArea>,
                                                       bool) const override {
    throw unavailable();
  }
  Task<vc::VcsOperationResult> select(std::filesystem::path, std::vector<std::string>,
                                      vc::VcsSelectionGranularity) const override {
    throw unavailable();
  }
  Task<vc::VcsSnapshot> create_snapshot(std::filesystem::path, std::string, std::vector<std::string>) const override {
    throw unavailable();
  }
  Task<vc::VcsOperationResult> restore(std::filesystem::path, std::vector<std::string>) const override {
    throw unavailable();
  }
  Task<std::vector<vc::VcsLineOfWork>> list_lines(std::filesystem::path) const override { throw unavailable(); }
  Task<vc::VcsOperationResult> switch_line(std::filesystem::path, std::string) const override { throw unavailable(); }
  Task<vc::VcsOperationResult> sync(std::filesystem::path, vc::VcsSyncOperation) const override {
    throw unavailable();
  }

 private:
  std::string name_;
};

// Chooses `provider` (none when null). With `wait_for` set, the lookup
// answers only once that provider's listing started, and notes whether it
// did (the wait is cut short only when it never starts).
class ChoosingResolver final : public vc::VcsProviderResolver {
 public:
  std::shared_ptr<ListingVcs> provider;
  std::shared_ptr<ListingVcs> wait_for;
  mutable std::optional<bool> listing_started_first;

  Task<std::optional<vc::VcsProviderResolution>> resolve_provider(std::filesystem::path,
                                                                  std::optional<std::string>) const override {
    if (wait_for) {
      auto started = wait_for->listing_started.notified();
      auto limit = kelvo_base::sleep(std::chrono::seconds(10));
      auto first = co_await kelvo_base::select(std::move(started), std::move(limit));
      listing_started_first = first.index() == 0;
    }
    if (!provider) co_return std::nullopt;
    vc::VcsProviderResolution resolution;
    resolution.provider = provider;
    co_return resolution;
  }
};

// Whether the baseline already records `path` as changed.
bool records(const std::optional<WorkspaceChangeBaseline>& baseline, const std::string& path) {
  vc::VcsChangedFile file;
  file.path = path;
  return baseline && baseline->observed_after({file}).empty();
}

class ChangeBaselineCapture : public ::testing::Test {
 protected:
  std::optional<WorkspaceChangeBaseline> capture(const ChoosingResolver& resolver) {
    return loop_.block_on(WorkspaceChangeBaseline::capture_for_tool(resolver, "/work/repo"));
  }
  kelvo_base::Runtime loop_;
};

TEST_F(ChangeBaselineCapture, TheLastClaimantListsWhileTheLookupRunsAndCountsOnlyWhenChosenAgain) {
  auto git = std::make_shared<ListingVcs>("git");
  auto other = std::make_shared<ListingVcs>("other");
  ChoosingResolver resolver;
  resolver.provider = git;

  // First call: nothing to guess from, the chosen provider lists after.
  auto first = capture(resolver);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->provider_id(), "git");
  EXPECT_TRUE(records(first, "git.txt"));
  EXPECT_EQ(git->listings, 1);

  // Second call: the listing starts before the lookup answers, once.
  git->announce = true;
  resolver.wait_for = git;
  auto second = capture(resolver);
  EXPECT_EQ(resolver.listing_started_first, true);
  EXPECT_TRUE(records(second, "git.txt"));
  EXPECT_EQ(git->listings, 2);
  resolver.wait_for.reset();

  // The lookup chooses another provider: its own listing is the baseline.
  resolver.provider = other;
  auto switched = capture(resolver);
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(switched->provider_id(), "other");
  EXPECT_TRUE(records(switched, "other.txt"));
  EXPECT_FALSE(records(switched, "git.txt"));
  EXPECT_EQ(other->listings, 1);
  EXPECT_EQ(git->listings, 3);  // guessed, waited for, dropped

  // No provider claims the root any more: no baseline, and nothing is
  // guessed the time after.
  resolver.provider.reset();
  EXPECT_FALSE(capture(resolver).has_value());
  EXPECT_FALSE(capture(resolver).has_value());
  EXPECT_EQ(other->listings, 2);
  EXPECT_EQ(git->listings, 3);
}

// The runtime builds a resolver for every call: the guess is kept for the
// root, not for the resolver object that made it.
TEST_F(ChangeBaselineCapture, TheGuessHoldsAcrossResolversOfTheSameRoot) {
  auto git = std::make_shared<ListingVcs>("git");
  {
    ChoosingResolver first;
    first.provider = git;
    EXPECT_TRUE(records(capture(first), "git.txt"));
  }
  git->announce = true;
  auto next = std::make_unique<ChoosingResolver>();
  next->provider = git;
  next->wait_for = git;
  auto second = capture(*next);
  EXPECT_EQ(next->listing_started_first, true);
  EXPECT_TRUE(records(second, "git.txt"));
  EXPECT_EQ(git->listings, 2);
}

}  // namespace
}  // namespace kelvo_core::tool_calls
