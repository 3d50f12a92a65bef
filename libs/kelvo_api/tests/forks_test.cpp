/*
 * Checks workspace forks at three levels: the JSON form of the records, the stand-alone checks on
 * paths, requests and status, and the create and remove operations that run over providers. The
 * operations are coroutines, driven to their end by a runtime in the test fixture. A fake provider
 * notes the calls that reach it, so a test can tell a refusal made before the provider was called
 * from a failure inside it. Errors are turned into strings and compared whole, which fixes the
 * wording as well as the order of the checks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/forks.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::forks {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::Task;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// Holds just the keys the reader insists on; ownership, cleanup, metadata and the optional
// provenance ids are missing. Several tests below start from it and rely on the id f1 and the
// active status.
constexpr const char* kMinimalFork =
    R"({"id":"f1","providerId":"git-worktree","sourceWorkspace":"/src","workspace":"/forks/f1",)"
    R"("status":"active","provenance":{"createdAt":"2024-05-01T10:00:00Z"}})";

TEST(WorkspaceFork, AbsentOwnershipAndProvenanceIdsAreLeftOut) {
  WorkspaceFork fork = from_json_text<WorkspaceFork>(kMinimalFork);
  EXPECT_EQ(fork.cleanup, ForkCleanupPolicy::Explicit);
  EXPECT_TRUE(fork.metadata.is_null());
  // Absent values are not treated alike: ownership and the provenance ids vanish from the output,
  // while cleanup is written with its default and metadata as null.
  EXPECT_EQ(to_json_string(fork),
            R"({"id":"f1","providerId":"git-worktree","sourceWorkspace":"/src","workspace":"/forks/f1",)"
            R"("status":"active","provenance":{"createdAt":"2024-05-01T10:00:00Z"},"cleanup":"explicit",)"
            R"("metadata":null})");

  // With one of the two thread ids set, the ownership object appears but holds that id alone. It
  // is written right after id, ahead of providerId.
  fork.ownership = ForkOwnership{std::nullopt, "t-owner"};
  fork.provenance.branch = "kelvo/fork";
  fork.provenance.source_commit = "abc123";
  fork.status = ForkStatus::Missing;
  fork.cleanup = ForkCleanupPolicy::AutoOnTaskExit;
  fork.metadata = kelvo_base::Json{{"baseDir", "/tmp"}};
  const std::string written = to_json_string(fork);
  EXPECT_EQ(written,
            R"({"id":"f1","ownership":{"ownerThreadId":"t-owner"},"providerId":"git-worktree",)"
            R"("sourceWorkspace":"/src","workspace":"/forks/f1","status":"missing",)"
            R"("provenance":{"branch":"kelvo/fork","sourceCommit":"abc123","createdAt":"2024-05-01T10:00:00Z"},)"
            R"("cleanup":"auto_on_task_exit","metadata":{"baseDir":"/tmp"}})");
  EXPECT_EQ(from_json_text<WorkspaceFork>(written), fork);
}

TEST(WorkspaceFork, ReaderRefusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // Each row spoils one thing in an otherwise readable fork. Enum names are matched by exact case,
  // so "Active" is refused, and a missing key inside provenance is reported by its own name
  // without the outer one.
  const Case cases[] = {
      {"no status", R"({"id":"f","providerId":"p","sourceWorkspace":"/s","workspace":"/w","provenance":{"createdAt":"2024-05-01T10:00:00Z"}})",
       "missing field `status`"},
      {"no provenance", R"({"id":"f","providerId":"p","sourceWorkspace":"/s","workspace":"/w","status":"active"})",
       "missing field `provenance`"},
      {"provenance without time", R"({"id":"f","providerId":"p","sourceWorkspace":"/s","workspace":"/w","status":"active","provenance":{}})",
       "missing field `createdAt`"},
      {"unknown status", R"({"id":"f","providerId":"p","sourceWorkspace":"/s","workspace":"/w","status":"Active","provenance":{"createdAt":"2024-05-01T10:00:00Z"}})",
       "unknown variant `Active`, expected one of `active`, `removed`, `missing`"},
      {"unknown cleanup", R"({"id":"f","providerId":"p","sourceWorkspace":"/s","workspace":"/w","status":"active","cleanup":"auto","provenance":{"createdAt":"2024-05-01T10:00:00Z"}})",
       "unknown variant `auto`, expected `explicit` or `auto_on_task_exit`"},
      {"no id", R"({"providerId":"p","sourceWorkspace":"/s","workspace":"/w","status":"active","provenance":{"createdAt":"2024-05-01T10:00:00Z"}})",
       "missing field `id`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<WorkspaceFork>(c.text), c.error) << c.name;
}

TEST(WorkspaceFork, PathThatIsNotUtf8CannotBeWritten) {
  WorkspaceFork fork = from_json_text<WorkspaceFork>(kMinimalFork);
  // The byte 0xFF cannot occur in UTF-8. The record accepts such a path, and the error comes only
  // when it is written.
  fork.workspace = "/forks/\xff";
  EXPECT_THROW((void)to_json_string(fork), kelvo_base::JsonError);
}

TEST(ForkProviderRecords, DescriptorsAndIsolation) {
  // The flags are given by position, in the order of the JSON keys below: the seventh, true here,
  // is copyOnWrite and the eighth is remoteCompute. Inserting a capability in the middle would
  // shift the later ones.
  ForkProviderDescriptor vorn{"vorn", "Vorn snapshot", {true, true, true, true, false, false, true, false}};
  const std::string written = to_json_string(vorn);
  EXPECT_EQ(written,
            R"({"id":"vorn","displayName":"Vorn snapshot","capabilities":{"create":true,"list":true,"remove":true,)"
            R"("resume":true,"diffSummary":false,"mergeBack":false,"copyOnWrite":true,"remoteCompute":false}})");
  EXPECT_EQ(from_json_text<ForkProviderDescriptor>(written), vorn);

  struct Case {
    const char* name;
    // Held as a std::string because the reads run while the table is being built, each with its
    // own record type; the loop then just compares text.
    std::string error;
    const char* expected;
  };
  const Case cases[] = {
      {"capabilities without remoteCompute",
       read_error<ForkCapabilities>(R"({"create":true,"list":true,"remove":true,"resume":true,"diffSummary":false,)"
                                    R"("mergeBack":false,"copyOnWrite":false})"),
       "missing field `remoteCompute`"},
      {"descriptor without display name", read_error<ForkProviderDescriptor>(R"({"id":"x"})"),
       "missing field `displayName`"},
      {"isolation spelling", read_error<AgentWorkspaceIsolation>(R"("isolated")"),
       "unknown variant `isolated`, expected `shared` or `worktree`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
  EXPECT_EQ(from_json_text<AgentWorkspaceIsolation>(R"("worktree")"), AgentWorkspaceIsolation::Worktree);
  // The counterpart of the owner-only case above: a missing owner id is left out, not written as
  // null.
  EXPECT_EQ(to_json_string(ForkOwnership{"t-creator", std::nullopt}), R"({"creatorThreadId":"t-creator"})");
  EXPECT_EQ(debug_name(ForkStatus::Missing), "Missing");
}

// The comparison works on the text of the paths and does not need them to exist. Repeated slashes,
// a trailing slash and an inner "." make no difference, but a leading "./" does, ".." is not
// resolved and letter case counts. Whole components must match, so /forks/f1 is not the same as
// /forks/f10.
TEST(ForkPaths, ComparedComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/forks/f1", "/forks/f1", true},     {"/forks/f1/", "/forks/f1", true},   {"/forks//f1", "/forks/f1", true},
      {"/forks/./f1", "/forks/f1", true},   {"/forks/f1", "/forks/F1", false},  {"/forks/f1", "/forks/f1/..", false},
      {"/forks/f1", "/forks/f10", false},   {"forks/f1", "/forks/f1", false},   {"./f1", "f1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ForkRequests, SourceMustBeAbsoluteThenNameMustFit) {
  struct Case {
    const char* name;
    const char* source;
    std::optional<std::string> fork_name;
    const char* error;  // empty: accepted
  };
  // No name at all is allowed, whereas an empty or blank one is refused. The limit lies between
  // 100 and 101 letters. The last row breaks both rules and gets the message about the source,
  // which proves that check runs first.
  const Case cases[] = {
      {"no name", "/src", std::nullopt, ""},
      {"100 bytes", "/src", std::string(100, 'a'), ""},
      {"101 bytes", "/src", std::string(101, 'a'), "fork names must be 1-100 characters"},
      {"blank", "/src", "   ", "fork names must be 1-100 characters"},
      {"empty", "/src", "", "fork names must be 1-100 characters"},
      {"relative source checked first", "src/app", "   ",
       "fork source workspace must be an absolute path: src/app"},
  };
  for (const Case& c : cases) {
    ForkRequest request;
    request.source_workspace = c.source;
    request.name = c.fork_name;
    // Stays empty when the check does not throw, which is how the table spells an accepted
    // request.
    std::string error;
    try {
      check_fork_request(request);
    } catch (const kelvo_base::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(ForkRemoval, OnlyAnActiveStoredForkIsRemoved) {
  WorkspaceFork stored = kelvo_base::from_json_text<WorkspaceFork>(kMinimalFork);
  EXPECT_NO_THROW(check_fork_still_active(stored));
  // Both statuses give the same message, so a caller cannot tell from the text whether the fork
  // was removed or is missing.
  for (ForkStatus status : {ForkStatus::Removed, ForkStatus::Missing}) {
    stored.status = status;
    try {
      check_fork_still_active(stored);
      // Reached only if the check let an inactive fork through.
      ADD_FAILURE() << debug_name(status);
    } catch (const kelvo_base::Error& e) {
      EXPECT_STREQ(e.what(), "fork f1 was already removed") << debug_name(status);
    }
  }
}

// A provider that records what reaches it.
class FakeForkProvider : public ForkProvider {
 public:
  // The id also serves as display name. It matters for removal, where the code under test treats
  // "git-worktree" differently from "vorn".
  FakeForkProvider(std::string id, bool can_create) : id_(std::move(id)), can_create_(can_create) {}

  ForkProviderDescriptor descriptor() const override {
    // The capabilities start from their defaults and only create is set, since that is the flag
    // the creation tests vary.
    ForkProviderDescriptor d{id_, id_, {}};
    d.capabilities.create = can_create_;
    return d;
  }
  Task<WorkspaceFork> create_fork(ForkRequest request) const override {
    // Recorded before the possible throw, so a failed call still leaves a trace. The request is
    // taken by value, which keeps it alive in the coroutine frame while the task runs.
    created.push_back(request);
    if (fail_with) throw kelvo_base::Error(*fail_with);
    WorkspaceFork fork;
    fork.id = "f1";
    fork.provider_id = id_;
    fork.source_workspace = request.source_workspace.string();
    fork.workspace = "/forks/f1";
    // Ownership comes from the test through the owner field, not from the request.
    fork.ownership = owner;
    co_return fork;
  }
  Task<std::vector<WorkspaceFork>> list_forks(std::filesystem::path) const override {
    co_return std::vector<WorkspaceFork>{};
  }
  // Removal of a worktree learns the owning thread from the fork returned here. Only the id and
  // the ownership are filled in; the other fields keep their defaults.
  Task<WorkspaceFork> resume_fork(std::string fork_id) const override {
    resumed.push_back(fork_id);
    if (fail_with) throw kelvo_base::Error(*fail_with);
    WorkspaceFork fork;
    fork.id = fork_id;
    fork.ownership = owner;
    co_return fork;
  }
  // Ignores fail_with and reports success for any id, so a failure seen in a removal test comes
  // from an earlier step.
  Task<RemoveForkResult> remove_fork(std::string fork_id, std::filesystem::path confirm) const override {
    removed.push_back(fork_id);
    co_return RemoveForkResult{fork_id, confirm, true};
  }

  // Once set, it makes both create_fork and resume_fork throw this text until it is reset.
  std::optional<std::string> fail_with;
  std::optional<ForkOwnership> owner;
  // The logs are mutable because the provider interface declares these methods const.
  mutable std::vector<ForkRequest> created;
  mutable std::vector<std::string> resumed;
  mutable std::vector<std::string> removed;

 private:
  std::string id_;
  bool can_create_;
};

// Awaits a task and turns its outcome into text, so that failures can be compared like values. The
// result of a successful task is dropped and "<ok>" returned, which cannot be mistaken for one of
// the expected messages. Exceptions other than kelvo_base::Error pass through.
template <class T>
Task<std::string> failure_of(Task<T> task) {
  try {
    co_await std::move(task);
  } catch (const kelvo_base::Error& e) {
    co_return e.what();
  }
  co_return "<ok>";
}

// GoogleTest builds a new fixture object for each test, so the call logs start empty and fail_with
// and owner start unset.
class ForkRuntime : public ::testing::Test {
 protected:
  // Gives equal requests for equal arguments, which lets a test compare what the provider received
  // with a second call.
  ForkRequest request(const char* source = "/src") {
    ForkRequest r;
    r.source_workspace = source;
    r.name = "feature";
    r.provider_config["baseDir"] = "/tmp/forks";
    r.origin = ForkOrigin::ThreadFork;
    return r;
  }

  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<FakeForkProvider> git = std::make_shared<FakeForkProvider>("git-worktree", true);
  std::shared_ptr<FakeForkProvider> readonly = std::make_shared<FakeForkProvider>("list-only", false);
};

TEST_F(ForkRuntime, CreationFindsTheProviderAndHandsTheRequestOver) {
  // The wanted provider is second in the list, so it has to be found by id and not by position.
  WorkspaceFork fork = runtime.block_on(create_fork_with({readonly, git}, "git-worktree", request()));
  EXPECT_EQ(fork.provider_id, "git-worktree");
  ASSERT_EQ(git->created.size(), 1u);
  EXPECT_EQ(git->created[0], request());

  // The provider's own message reaches the caller unchanged, with nothing put in front of it.
  git->fail_with = "worktree add failed";
  EXPECT_EQ(runtime.block_on(failure_of(create_fork_with({git}, "git-worktree", request()))), "worktree add failed");
}

TEST_F(ForkRuntime, CreationRefusals) {
  struct Case {
    const char* name;
    ForkProviderList providers;
    const char* provider_id;
    const char* source;
    const char* error;
  };
  // The order of the checks shows in the rows: the request first, then the lookup by id, then the
  // create capability. With no providers and a relative source, the error is about the source and
  // not about the missing provider.
  const Case cases[] = {
      {"unknown id lists the installed ones", {git, readonly}, "vorn", "/src",
       "fork provider vorn is not installed (available: git-worktree, list-only)"},
      {"nothing installed", {}, "vorn", "/src", "fork provider vorn is not installed (available: none)"},
      {"provider that cannot create", {git, readonly}, "list-only", "/src",
       R"(fork provider "list-only" does not support creation)"},
      {"request checked before the provider is looked up", {}, "vorn", "relative",
       "fork source workspace must be an absolute path: relative"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime.block_on(failure_of(create_fork_with(c.providers, c.provider_id, request(c.source)))), c.error)
        << c.name;
  }
  // The rows share the two fixture providers, so empty logs here mean that none of the refusals
  // got as far as create_fork.
  EXPECT_TRUE(git->created.empty());
  EXPECT_TRUE(readonly->created.empty());
}

TEST_F(ForkRuntime, WorktreeIsNotRemovedUnderAnActiveTurn) {
  git->owner = ForkOwnership{"t-creator", "t-owner"};
  // Busy for the owner thread alone. The creator is a different thread, so the refusal shows that
  // the owner is the one asked about.
  auto busy = [](std::string_view thread) { return thread == "t-owner"; };
  EXPECT_EQ(runtime.block_on(failure_of(remove_fork_with(git, "f1", "/forks/f1", busy))),
            "cannot remove a worktree while its owner thread t-owner has an active turn");
  EXPECT_TRUE(git->removed.empty());

  auto idle = [](std::string_view) { return false; };
  RemoveForkResult result = runtime.block_on(remove_fork_with(git, "f1", "/forks/f1", idle));
  EXPECT_EQ(result, (RemoveForkResult{"f1", "/forks/f1", true}));
  // Two entries, because the refused attempt and the successful one each looked the fork up first.
  EXPECT_EQ(git->resumed, (std::vector<std::string>{"f1", "f1"}));

  // Now the lookup itself fails. Its error ends the removal, and f1 remains the only id that
  // reached remove_fork.
  git->fail_with = "no such fork";
  EXPECT_EQ(runtime.block_on(failure_of(remove_fork_with(git, "f2", "/forks/f2", idle))), "no such fork");
  EXPECT_EQ(git->removed, (std::vector<std::string>{"f1"}));
}

TEST_F(ForkRuntime, OtherProvidersRemoveDirectly) {
  auto vorn = std::make_shared<FakeForkProvider>("vorn", true);
  vorn->owner = ForkOwnership{std::nullopt, "t-owner"};
  // Every thread counts as busy and the fork has an owner, yet removal goes ahead. The empty
  // resumed log shows that for this provider the fork is not even looked up.
  auto busy = [](std::string_view) { return true; };
  EXPECT_TRUE(runtime.block_on(remove_fork_with(vorn, "v1", "/snap/v1", busy)).removed);
  EXPECT_TRUE(vorn->resumed.empty());
}

}  // namespace
}  // namespace kelvo_api::forks
