/*
 * Pins the JSON forms of the version control records and errors, then the rules by which a
 * resolver picks one provider for a path. The record and error tests are tables that send literal
 * JSON through reading and writing. The resolution tests register fake providers that make fixed
 * claims, run the resolver to its end on a small runtime and compare the winner's id. The fakes
 * write their ids to a log owned by the fixture, which shows who was asked and in what order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/version_control.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::version_control {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::Task;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

using kelvo_base::testing::rewritten;

TEST(VcsRecords, WrittenForms) {
  struct Case {
    const char* name;
    // A plain function pointer lets one table hold cases for different record types, each with its
    // own instance of rewritten.
    std::string (*rewrite)(std::string_view);
    const char* in;
    const char* out;  // nullptr: the same as `in`
  };
  // Absent optional fields mostly stay absent when written, and an empty areas list is dropped.
  // The operation result differs: its missing message comes back as an explicit null. Zero is a
  // value and is kept, as with nextOffset in the binary page.
  const Case cases[] = {
      {"status without line or base", &rewritten<VcsStatus>,
       R"({"provider":{"id":"git","displayName":"Git"},"workspace":{"root":"/repo"},)"
       R"("capabilities":{"operations":[{"operation":"status","state":"supported"}]},"changedFileCount":0})",
       nullptr},
      {"full status", &rewritten<VcsStatus>,
       R"({"provider":{"id":"git","displayName":"Git"},"workspace":{"root":"/repo","id":"w1"},)"
       R"("activeLine":{"id":"refs/heads/main","name":"main","kind":"branch"},"base":{"refName":"origin/main"},)"
       R"("capabilities":{"operations":[{"operation":"selection","state":"partial","reason":"no hunks",)"
       R"("providerNamespace":"git","granularities":["path","hunk"]}]},"changedFileCount":3})",
       nullptr},
      {"changed file without old path or areas", &rewritten<VcsChangedFile>,
       R"({"path":"a.rs","status":"modified","areas":[],"additions":1,"deletions":2,"binary":false})",
       R"({"path":"a.rs","status":"modified","additions":1,"deletions":2,"binary":false})"},
      {"renamed file", &rewritten<VcsChangedFile>,
       R"({"path":"b.rs","oldPath":"a.rs","status":"renamed","areas":["staged","unstaged"],"additions":0,)"
       R"("deletions":0,"binary":false})",
       nullptr},
      {"last content page", &rewritten<VcsChangedContentPage>,
       R"({"path":"a.rs","content":"x\n","offset":100,"totalLines":101,"binary":false})", nullptr},
      {"binary page", &rewritten<VcsChangedContentPage>,
       R"({"path":"i.png","offset":0,"totalLines":0,"nextOffset":0,"binary":true})", nullptr},
      {"snapshot without label", &rewritten<VcsSnapshot>, R"({"providerId":"git","id":"stash@{0}"})", nullptr},
      {"result without message writes null", &rewritten<VcsOperationResult>, R"({"providerId":"git"})",
       R"({"providerId":"git","message":null})"},
      {"lines of work", &rewritten<VcsLineOfWork>, R"({"id":"@","name":"@","kind":"working_copy"})", nullptr},
  };
  for (const Case& c : cases) {
    // Catching inside the loop ties a thrown read error to its case name and lets the remaining
    // cases run.
    try {
      EXPECT_EQ(c.rewrite(c.in), c.out ? c.out : c.in) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// Spellings match exactly, including case, and the error lists the accepted ones. The sync
// parameter has its own short names: "push" is accepted there, while "sync_push" is refused
// although VcsOperation writes its values in that longer form.
TEST(VcsRecords, ParameterEnumerationsRefuseOtherSpellings) {
  EXPECT_EQ(read_error<VcsSelectionGranularity>(R"("file")"),
            "unknown variant `file`, expected one of `none`, `path`, `hunk`, `provider_native`");
  EXPECT_EQ(read_error<VcsChangeArea>(R"("Staged")"),
            "unknown variant `Staged`, expected one of `committed`, `staged`, `unstaged`, `untracked`");
  EXPECT_EQ(read_error<VcsSyncOperation>(R"("sync_push")"),
            "unknown variant `sync_push`, expected one of `fetch`, `pull`, `push`");
  EXPECT_EQ(from_json_text<VcsChangeArea>(R"("untracked")"), VcsChangeArea::Untracked);
  // debug_name gives the enumerator's C++ spelling, in contrast to the snake_case form used in
  // JSON.
  EXPECT_EQ(debug_name(VcsOperation::SnapshotCreate), "SnapshotCreate");
  EXPECT_EQ(to_json_string(VcsOperation::SyncFetch), R"("sync_fetch")");
}

TEST(VcsRecords, WithGranularitiesReplacesTheList) {
  VcsOperationCapability selection{VcsOperation::Selection, VcsCapabilityState::Supported, std::nullopt,
                                   std::nullopt, {VcsSelectionGranularity::Path}};
  // Called on an lvalue, this returns a changed copy: the new list holds Hunk alone, not Path and
  // Hunk, and selection keeps Path.
  VcsOperationCapability hunks = selection.with_granularities({VcsSelectionGranularity::Hunk});
  EXPECT_EQ(hunks.granularities, std::vector<VcsSelectionGranularity>{VcsSelectionGranularity::Hunk});
  EXPECT_EQ(selection.granularities, std::vector<VcsSelectionGranularity>{VcsSelectionGranularity::Path});
  // hunks is given up here and must not be read afterwards. An empty list leaves the granularities
  // key out of the JSON altogether.
  EXPECT_EQ(to_json_string(std::move(hunks).with_granularities({})),
            R"({"operation":"selection","state":"supported"})");
}

// Each error has a tagged JSON form, a display text and a JSON-RPC code. Only an invalid path maps
// to -32602, the standard code for invalid parameters; the other kinds share -32000.
TEST(VcsErrors, FormsTextsAndCodes) {
  using namespace vcs_error;
  struct Case {
    const char* name;
    VcsError error;
    const char* json;
    const char* text;
    std::int32_t code;
  };
  // The display text is the message itself, except for a failed command, which has none: "git
  // pull" and its stderr are joined into "git pull failed: fatal: no upstream". Unset fields
  // differ too: unavailable omits provider and path, while a failed command writes exitCode as
  // null.
  const Case cases[] = {
      {"unavailable", Unavailable{VcsOperation::Status, std::nullopt, std::nullopt, "git is not installed"},
       R"({"kind":"unavailable","operation":"status","message":"git is not installed"})", "git is not installed",
       -32000},
      {"unavailable with provider and path", Unavailable{VcsOperation::FileList, "git", "/repo", "gone"},
       R"({"kind":"unavailable","operation":"file_list","providerId":"git","path":"/repo","message":"gone"})",
       "gone", -32000},
      {"unsupported operation",
       UnsupportedOperation{"git", VcsOperation::SyncPush,
                            VcsOperationCapability{VcsOperation::SyncPush, VcsCapabilityState::Unsupported,
                                                   "no remote", std::nullopt, {}},
                            "push is unavailable"},
       R"({"kind":"unsupported_operation","providerId":"git","operation":"sync_push","capability":)"
       R"({"operation":"sync_push","state":"unsupported","reason":"no remote"},"message":"push is unavailable"})",
       "push is unavailable", -32000},
      {"path invalid", PathInvalid{"git", "../etc/passwd", "path escapes the workspace"},
       R"({"kind":"path_invalid","providerId":"git","path":"../etc/passwd","message":"path escapes the workspace"})",
       "path escapes the workspace", -32602},
      {"dirty workspace", DirtyWorkspace{"git", VcsOperation::LineSwitch, "commit first"},
       R"({"kind":"dirty_workspace","providerId":"git","operation":"line_switch","message":"commit first"})",
       "commit first", -32000},
      {"command failed without exit code",
       CommandFailed{"git", VcsOperation::SyncPull, "git pull", std::nullopt, "fatal: no upstream"},
       R"({"kind":"command_failed","providerId":"git","operation":"sync_pull","command":"git pull",)"
       R"("exitCode":null,"stderr":"fatal: no upstream"})",
       "git pull failed: fatal: no upstream", -32000},
      {"provider native required", ProviderNativeRequired{"jj", VcsOperation::Restore, "jj", "use jj restore"},
       R"({"kind":"provider_native_required","providerId":"jj","operation":"restore","namespace":"jj",)"
       R"("message":"use jj restore"})",
       "use jj restore", -32000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_string(c.error), c.json) << c.name;
    // Reading the same literal back must give an equal value, so the JSON form loses nothing in
    // either direction.
    EXPECT_EQ(from_json_text<VcsError>(c.json), c.error) << c.name;
    EXPECT_EQ(display_text(c.error), c.text) << c.name;
    EXPECT_EQ(jsonrpc_error_code(c.error), c.code) << c.name;
    // VcsFailure is the throwable wrapper. Its what() equals the display text, and error() gives
    // back the complete value, so a handler can still tell the kinds apart.
    VcsFailure failure(c.error);
    EXPECT_STREQ(failure.what(), c.text) << c.name;
    EXPECT_EQ(failure.error(), c.error) << c.name;
  }
  EXPECT_EQ(read_error<VcsError>(R"({"kind":"timeout","message":"m"})"),
            "unknown variant `timeout`, expected one of `unavailable`, `unsupported_operation`, `path_invalid`, "
            "`dirty_workspace`, `command_failed`, `provider_native_required`");
}

// ---------------------------------------------------------------------------
// Resolution

// A provider that claims a fixed root (or nothing, or fails) and logs every
// detection it is asked for.
class FakeVcsProvider : public VcsProvider {
 public:
  // The log is borrowed, not owned, and has to outlive the provider. An empty root means that this
  // provider makes no claim.
  FakeVcsProvider(std::string id, std::optional<std::string> root, std::int32_t score,
                  std::vector<std::string>* log)
      : id_(std::move(id)), root_(std::move(root)), score_(score), log_(log) {}

  // When set, detect throws this instead of answering, whatever the root and score are.
  std::optional<VcsError> fail_with;

  std::string id() const override { return id_; }
  std::string display_name() const override { return id_; }
  Task<std::optional<VcsDetectionClaim>> detect(std::filesystem::path) const override {
    // Logged before the failure and the empty answer, so the log names every provider that was
    // asked, not just those that claimed.
    log_->push_back(id_);
    if (fail_with) throw VcsFailure(*fail_with);
    if (!root_) co_return std::nullopt;
    // The metadata repeats the provider's id, which lets winner check that the claim and the
    // provider in a resolution belong together.
    co_return VcsDetectionClaim{VcsWorkspace{*root_, std::nullopt}, kelvo_base::Json{{"kind", id_}}, score_, 0};
  }

  // The remaining operations contain no co_return or co_await, so they are ordinary functions:
  // they throw at the call itself and never produce a Task.
  Task<VcsStatus> status(std::filesystem::path) const override { throw unused(); }
  Task<std::vector<VcsChangedFile>> list_changes(std::filesystem::path) const override { throw unused(); }
  Task<VcsFileListing> list_files(std::filesystem::path) const override { throw unused(); }
  Task<VcsStatusWithChanges> status_with_changes(std::filesystem::path) const override { throw unused(); }
  Task<std::vector<VcsChangedFile>> list_changes_against_base(std::filesystem::path, VcsBase) const override {
    throw unused();
  }
  Task<VcsChangedContentPage> read_changed_content(std::filesystem::path, std::string, std::uint32_t, std::uint32_t,
                                                   std::optional<VcsChangeArea>, bool) const override {
    throw unused();
  }
  Task<VcsOperationResult> select(std::filesystem::path, std::vector<std::string>,
                                  VcsSelectionGranularity) const override {
    throw unused();
  }
  Task<VcsSnapshot> create_snapshot(std::filesystem::path, std::string, std::vector<std::string>) const override {
    throw unused();
  }
  Task<VcsOperationResult> restore(std::filesystem::path, std::vector<std::string>) const override { throw unused(); }
  Task<std::vector<VcsLineOfWork>> list_lines(std::filesystem::path) const override { throw unused(); }
  Task<VcsOperationResult> switch_line(std::filesystem::path, std::string) const override { throw unused(); }
  Task<VcsOperationResult> sync(std::filesystem::path, VcsSyncOperation) const override { throw unused(); }

 private:
  // Returns the exception instead of throwing it, so that each override can consist of a single
  // throw expression and needs no return value.
  static VcsFailure unused() {
    return VcsFailure(vcs_error::Unavailable{VcsOperation::Status, std::nullopt, std::nullopt, "not used here"});
  }

  std::string id_;
  std::optional<std::string> root_;
  std::int32_t score_;
  std::vector<std::string>* log_;
};

// Describes one fake provider for a test table; without a root it is registered but claims
// nothing.
struct Claimant {
  const char* id;
  std::optional<std::string> root;
  std::int32_t score;
};

// Registers one fake per claimant, in the order given, and turns the outcome of a resolution into
// a string that a table can compare. The log is not reset between calls of winner within a test,
// so tests that inspect it twice clear it themselves.
class VcsResolution : public ::testing::Test {
 protected:
  // The id of the provider that wins, "none", or the failure's text.
  std::string winner(const std::vector<Claimant>& claimants, std::optional<std::string> requested = std::nullopt,
                     std::optional<std::size_t> failing = std::nullopt) {
    std::vector<std::shared_ptr<const VcsProvider>> providers;
    for (std::size_t i = 0; i < claimants.size(); ++i) {
      auto provider = std::make_shared<FakeVcsProvider>(claimants[i].id, claimants[i].root, claimants[i].score, &log);
      // Compares an optional with an index: an empty optional equals no index, so by default no
      // provider fails.
      if (failing == i) {
        provider->fail_with = vcs_error::Unavailable{VcsOperation::Status, claimants[i].id, std::nullopt, "broken"};
      }
      providers.push_back(provider);
    }
    RegistryVcsProviderResolver resolver(std::move(providers));
    // The id is moved into the coroutine, but the resolver is taken by reference. That holds
    // because block_on returns only once the task is done, while resolver is still in scope.
    return runtime.block_on([](const RegistryVcsProviderResolver& r,
                               std::optional<std::string> id) -> Task<std::string> {
      try {
        // The path lies below every root claimed in these tests, although the fakes ignore it and
        // answer from their fixed data.
        std::optional<VcsProviderResolution> found = co_await r.resolve_provider("/repo/sub/dir", std::move(id));
        if (!found) co_return "none";
        // Has to be an EXPECT: the ASSERT macros leave with a plain return, which a coroutine does
        // not allow.
        EXPECT_EQ(found->claim.metadata, (kelvo_base::Json{{"kind", found->provider->id()}}));
        co_return found->provider->id();
      } catch (const VcsFailure& e) {
        // A failure becomes its display text, so "broken" in a result means that the resolution
        // threw.
        co_return e.what();
      }
    }(resolver, std::move(requested)));
  }

  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  // Filled by the fakes while block_on runs and read by the tests after it has returned.
  std::vector<std::string> log;
};

// Claims are ordered by score, then by depth of root, then by id, and a later rule counts only
// when the earlier ones tie. So "/repo" with 100 beats "/repo/sub" with 50, but loses to it when
// both have 100.
TEST_F(VcsResolution, ClaimsAreRanked) {
  struct Case {
    const char* name;
    std::vector<Claimant> claimants;
    const char* winner;
  };
  // Wherever there is a winner it is listed second, so simply taking the first claim would fail.
  // The signed case matters because -5 read as an unsigned 32-bit number would be 4294967291 and
  // beat 3. "/repo/" counts as deep as "/repo", which leaves the choice to the id, and "alpha"
  // comes before "zeta".
  const std::vector<Case> cases = {
      {"nobody claims", {{"git", std::nullopt, 100}, {"jj", std::nullopt, 100}}, "none"},
      {"higher score beats a deeper root", {{"jj", "/repo/sub", 50}, {"git", "/repo", 100}}, "git"},
      {"scores compare signed", {{"a", "/repo", -5}, {"b", "/repo", 3}}, "b"},
      {"deeper root wins at equal score", {{"git", "/repo", 100}, {"sub", "/repo/sub", 100}}, "sub"},
      {"a trailing separator is no deeper", {{"zeta", "/repo/", 100}, {"alpha", "/repo", 100}}, "alpha"},
      {"smaller id wins at equal root", {{"jj", "/repo", 100}, {"git", "/repo", 100}}, "git"},
      {"a prefix id is smaller", {{"git-lfs", "/repo", 100}, {"git", "/repo", 100}}, "git"},
      {"only one claim", {{"git", std::nullopt, 100}, {"jj", "/repo", 1}}, "jj"},
  };
  for (const Case& c : cases) EXPECT_EQ(winner(c.claimants), c.winner) << c.name;
}

// A requested id is looked up before any detection. Two fakes are called "git": the first makes no
// claim and the second would, so the result "none" with a single log entry shows that the search
// stops at the first match.
TEST_F(VcsResolution, NamedProviderIsTheOnlyOneAsked) {
  const std::vector<Claimant> claimants = {{"jj", "/repo", 100}, {"git", std::nullopt, 100}, {"git", "/repo", 1}};
  EXPECT_EQ(winner(claimants, "git"), "none");
  EXPECT_EQ(log, std::vector<std::string>{"git"});
  // Without this the earlier "git" entry would make the empty check below fail.
  log.clear();
  // An unknown id is no error: it gives the same "none" as a missing claim, and nobody is asked.
  EXPECT_EQ(winner(claimants, "hg"), "none");
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(winner(claimants, "jj"), "jj");
}

// Index 1 makes "jj" fail. The claim "git" has already made does not rescue the resolution, and
// "hg" is never asked, so the log ends at "jj".
TEST_F(VcsResolution, FirstFailureEndsTheResolution) {
  EXPECT_EQ(winner({{"git", "/repo", 100}, {"jj", "/repo", 100}, {"hg", "/repo", 100}}, std::nullopt, 1), "broken");
  EXPECT_EQ(log, (std::vector<std::string>{"git", "jj"}));
  log.clear();
  // Naming the failing provider gives the failure as well, not "none" and not a fallback to "git".
  EXPECT_EQ(winner({{"git", "/repo", 100}, {"jj", "/repo", 100}}, "jj", 1), "broken");
}

}  // namespace
}  // namespace kelvo_api::version_control
