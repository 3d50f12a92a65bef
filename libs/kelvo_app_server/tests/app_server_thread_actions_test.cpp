// Thread actions and workspace forks through the in-process client: rename,
// archive, delete, move, branch, and forks made by a folder-copy provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "kelvo_api/forks.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;
namespace fk = kelvo_api::forks;

// Makes each fork as an empty folder under `base`; removal is
// path-confirmed, as real providers do it.
class FolderForkProvider final : public fk::ForkProvider {
 public:
  // `base` need not exist yet: create_fork makes the missing parent folders along with the fork's
  // own.
  explicit FolderForkProvider(std::filesystem::path base) : base_(std::move(base)) {}
  fk::ForkProviderDescriptor descriptor() const override {
    fk::ForkProviderDescriptor d;
    d.id = "folder";
    d.display_name = "Folder";
    d.capabilities.create = d.capabilities.list = d.capabilities.remove = true;
    return d;
  }
  kelvo_base::Task<fk::WorkspaceFork> create_fork(fk::ForkRequest request) const override {
    fk::WorkspaceFork fork;
    // The id comes from the name alone: "a" gives "fork-a", and no name gives "fork-fork". Two
    // forks with the same name would share an id and a folder, and the later record would replace
    // the earlier, so tests must use distinct names.
    fork.id = "fork-" + request.name.value_or("fork");
    fork.ownership = request.ownership;
    fork.provider_id = "folder";
    fork.source_workspace = request.source_workspace.string();
    fork.workspace = (base_ / fork.id).string();
    // Nothing is copied from the source; the tests only need a folder that exists or does not.
    std::filesystem::create_directories(fork.workspace);
    // Guards the map only, and no method here suspends while holding it. A co_await under this
    // lock could block other callers or resume on a different thread.
    std::lock_guard lock(mutex_);
    forks_[fork.id] = fork;
    co_return fork;
  }
  kelvo_base::Task<std::vector<fk::WorkspaceFork>> list_forks(std::filesystem::path source) const override {
    std::vector<fk::WorkspaceFork> out;
    std::lock_guard lock(mutex_);
    for (const auto& [id, fork] : forks_) {
      // Compares the path as text, so the source must be spelled as it was when the fork was
      // created.
      if (fork.source_workspace == source.string()) out.push_back(fork);
    }
    co_return out;
  }
  kelvo_base::Task<fk::WorkspaceFork> resume_fork(std::string fork_id) const override {
    std::lock_guard lock(mutex_);
    // An unknown id throws std::out_of_range here, unlike remove_fork, which raises its own error
    // with the id in it.
    co_return forks_.at(fork_id);
  }
  kelvo_base::Task<fk::RemoveForkResult> remove_fork(std::string fork_id,
                                                    std::filesystem::path confirm) const override {
    std::lock_guard lock(mutex_);
    auto found = forks_.find(fork_id);
    if (found == forks_.end()) throw kelvo_base::Error("unknown fork " + fork_id);
    // Must come before remove_all: the folder is deleted only when the caller has named that same
    // folder. Comparing by path components rather than by raw text means the spelling need not be
    // identical.
    if (!fk::same_path_components(confirm, found->second.workspace)) {
      throw kelvo_base::Error("removal is path-confirmed: confirm the exact fork workspace");
    }
    std::filesystem::remove_all(found->second.workspace);
    // Built before the erase, because `found` and the record it points to are no longer valid
    // afterwards. The record also outlives a failed deletion, since remove_all throws before this
    // point is reached.
    fk::RemoveForkResult result{fork_id, found->second.workspace, true};
    forks_.erase(found);
    co_return result;
  }

 private:
  std::filesystem::path base_;
  // Mutable, like the map, because the provider's methods are const yet have to record and forget
  // forks.
  mutable std::mutex mutex_;
  mutable std::map<std::string, fk::WorkspaceFork> forks_;
};

class ThreadActionsTest : public AppServerTest {
 protected:
  void extend_registry(kelvo_api::extension::ExtensionRegistryBuilder& builder) override {
    builder.fork_provider(std::make_shared<FolderForkProvider>(forks_dir()));
  }
  // The process id keeps test programs running side by side out of each other's folders. Tests
  // within one process share the path, which is why TearDown empties it.
  static std::filesystem::path forks_dir() { return std::filesystem::temp_directory_path() / ("kelvo-forks-" + std::to_string(::getpid())); }
  void TearDown() override {
    // The server goes down first, so nothing is using the provider when its folders are deleted.
    AppServerTest::TearDown();
    std::filesystem::remove_all(forks_dir());
  }

  Json request(const std::string& method, const std::string& params) {
    return call(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  // Reads from the thread store, not the server's cache, so tests can tell a saved change from one
  // made only in memory. If the thread is missing, a failure is recorded and an empty snapshot
  // returned.
  kelvo_api::thread::ThreadSnapshot stored(const std::string& thread_id) {
    auto snapshot = loop_.block_on(server_->runtime()->thread_store()->load_thread(thread_id));
    EXPECT_TRUE(snapshot.has_value());
    return snapshot.value_or(kelvo_api::thread::ThreadSnapshot{});
  }
  std::vector<std::string> kinds(const kelvo_api::thread::ThreadSnapshot& snapshot) {
    std::vector<std::string> out;
    for (const auto& envelope : snapshot.events) out.push_back(envelope.kind);
    return out;
  }
};

TEST_F(ThreadActionsTest, RenameTrimsUpdatesCacheAndRefusesBadNames) {
  std::string id = new_thread();
  auto renamed = request("thread/rename", R"({"threadId":")" + id + R"(","name":"  Plan the release  "})");
  // The answer carries the trimmed name, which is also what the cache and the store must hold.
  EXPECT_EQ(kelvo_base::to_json_string(renamed.at("result")),
            R"({"threadId":")" + id + R"(","name":"Plan the release"})");
  // The cache and the store are checked separately, since a rename that updated only one of them
  // would leave them disagreeing.
  auto cached = server_->cached_thread(id);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->name, "Plan the release");
  EXPECT_EQ(cached->preview, "Plan the release");
  EXPECT_EQ(stored(id).metadata.title, "Plan the release");

  // The raw strings hold JSON escapes, so the server receives the real characters: only spaces, a
  // newline, a tab, the control character U+0007, and U+0085, which lies outside ASCII. A check
  // for ASCII control characters alone would let the last one pass.
  for (const char* bad : {R"("   ")", R"("two\nlines")", R"("tab\there")", R"("bell\u0007")", R"("c1\u0085x")"}) {
    EXPECT_EQ(exchange(R"({"id":2,"method":"thread/rename","params":{"threadId":")" + id + R"(","name":)" + bad + "}}"),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params: expected a non-empty, single-line thread name"}})")
        << bad;
  }
  // None of the refused names may have replaced the good one.
  EXPECT_EQ(stored(id).metadata.title, "Plan the release");
  EXPECT_EQ(exchange(R"({"id":3,"method":"thread/rename","params":{"threadId":"../x","name":"n"}})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid saved thread id","data":{"details":"invalid saved thread id"}}})");
  // A well-formed id with no thread behind it gives -32000, while the malformed "../x" above gives
  // -32602.
  auto unknown = request("thread/rename", R"({"threadId":"nope","name":"n"})");
  EXPECT_EQ(unknown.at("error").at("code"), Json(-32000));
}

TEST_F(ThreadActionsTest, ArchiveAndDeleteForgetTheThread) {
  std::string archived = new_thread();
  std::string deleted = new_thread();
  EXPECT_EQ(kelvo_base::to_json_string(request("thread/archive", R"({"threadId":")" + archived + R"("})").at("result")),
            R"({"threadId":")" + archived + R"(","archived":true})");
  EXPECT_FALSE(server_->cached_thread(archived));
  EXPECT_EQ(kelvo_base::to_json_string(request("thread/delete", R"({"threadId":")" + deleted + R"("})").at("result")),
            R"({"threadId":")" + deleted + R"(","deleted":true})");
  EXPECT_FALSE(server_->cached_thread(deleted));
  // For the deleted thread the store itself must be empty; leaving the cache is not enough.
  EXPECT_FALSE(loop_.block_on(server_->runtime()->thread_store()->load_thread(deleted)));
  auto listed = call(R"({"id":"l","method":"thread/list","params":{}})");
  // Both threads are absent from the list, the archived one as well as the deleted one.
  EXPECT_EQ(listed.at("result").at("data").size(), 0u) << kelvo_base::to_json_string(listed);
}

TEST_F(ThreadActionsTest, MoveChangesOnlyTheLocation) {
  std::string id = new_thread();
  // Kept for comparison, to show which metadata fields a move leaves alone.
  auto before = stored(id).metadata;
  auto [workspace_id, root_id] = create_workspace(dir_ / "other");
  // No root is named, so the server picks one; the checks below expect the root that
  // create_workspace returned.
  auto moved = request("thread/move", R"({"threadId":")" + id + R"(","workspaceId":")" + workspace_id + R"("})");
  std::string cwd = (dir_ / "other").string();
  EXPECT_EQ(kelvo_base::to_json_string(moved.at("result")), R"({"threadId":")" + id + R"(","cwd":")" + cwd + R"("})");
  auto after = stored(id).metadata;
  EXPECT_EQ(after.workspace, cwd);
  EXPECT_EQ(after.workspace_id, workspace_id);
  EXPECT_EQ(after.root_id, root_id);
  // A move does not count as an update of the thread, so its time must stay as it was.
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(after.title, before.title);
  EXPECT_EQ(server_->cached_thread(id)->cwd, cwd);

  auto unknown_ws = request("thread/move", R"({"threadId":")" + id + R"(","workspaceId":"ws_nope"})");
  EXPECT_EQ(unknown_ws.at("error").at("message"), Json("unknown workspaceId"));
  // The workspace is valid this time, so the error can come only from the root id.
  auto unknown_root =
      request("thread/move", R"({"threadId":")" + id + R"(","workspaceId":")" + workspace_id + R"(","rootId":"r"})");
  EXPECT_EQ(unknown_root.at("error").at("message"), Json("unknown rootId"));
}

TEST_F(ThreadActionsTest, BranchCopiesTheConversationBeforeTheChosenTurn) {
  std::string parent = new_thread();
  std::string first = run_turn(parent, "first question");
  run_turn(parent, "second question");
  auto parent_before = stored(parent);
  // Subscribed after both turns have run, so the first notification received belongs to the
  // branch.
  auto notes = server_->subscribe_notifications();

  auto whole = request("thread/branch", R"({"threadId":")" + parent + R"("})");
  ASSERT_EQ(whole.find("error"), nullptr) << kelvo_base::to_json_string(whole);
  const auto& result = whole.at("result");
  EXPECT_EQ(result.get_object().size(), 1u) << "only the thread: no prompt, no images";
  std::string child = result.at("thread").at("id").get_string();
  // The parent was not renamed, so the branch builds its name from the placeholder title plus "
  // (fork)".
  EXPECT_EQ(result.at("thread").at("preview"), Json("Untitled thread (fork)"));
  auto started = loop_.block_on(notes.recv_for(std::chrono::seconds(5)));
  // There are two ways to have nothing: the outer value is empty if five seconds pass, and the
  // inner one holds no value if receiving fails.
  ASSERT_TRUE(started && started->has_value());
  EXPECT_EQ(started->value().method, "thread/started");
  EXPECT_EQ(started->value().params.at("thread").at("id").get_string(), child);

  auto copy = stored(child);
  EXPECT_EQ(copy.metadata.parent_thread_id, parent);
  // Stays at zero although the copied events below include the parent's messages.
  EXPECT_EQ(copy.metadata.message_count, 0u);
  std::size_t conversation = 0;
  // Each copied event must belong to the child, both in its envelope and in the event inside, and
  // carry an id that no parent event has. Sharing ids or owners would mix up the two histories.
  for (const auto& envelope : copy.events) {
    EXPECT_EQ(envelope.thread_id, child);
    EXPECT_EQ(envelope.event.thread_id(), std::optional<std::string_view>(child));
    for (const auto& original : parent_before.events) EXPECT_NE(envelope.event_id, original.event_id);
    // Other kinds of event may be in the copy too; only the ones that make up the conversation are
    // counted.
    if (envelope.kind == "turn.started" || envelope.kind == "turn.completed" ||
        envelope.kind == "turn.transcript_item_appended") {
      ++conversation;
    }
  }
  // Two turns, each: started, the user message, the final answer, completed.
  EXPECT_EQ(conversation, 8u) << kelvo_base::to_json_string(kelvo_base::to_json(kinds(copy)));
  EXPECT_EQ(stored(parent).events, parent_before.events) << "the parent is unchanged";

  // The chosen turn is not included in the copy. Cutting at the first turn therefore leaves
  // nothing before it, and the child starts with no turns.
  auto cut = request("thread/branch", R"({"threadId":")" + parent + R"(","fromTurnId":")" + first + R"("})");
  ASSERT_EQ(cut.find("error"), nullptr) << kelvo_base::to_json_string(cut);
  std::string empty_child = cut.at("result").at("thread").at("id").get_string();
  std::size_t turns_in_empty = 0;
  for (const auto& envelope : stored(empty_child).events) turns_in_empty += envelope.kind == "turn.started";
  EXPECT_EQ(turns_in_empty, 0u);
  // The cut point is remembered in the child even though no turn was copied.
  EXPECT_EQ(stored(empty_child).metadata.forked_from_turn_id, first);

  auto missing = request("thread/branch", R"({"threadId":")" + parent + R"(","fromTurnId":"no-such-turn"})");
  EXPECT_EQ(missing.at("error").at("message"), Json("turn no-such-turn was not found in the parent thread"));
}

TEST_F(ThreadActionsTest, RenamedParentGivesItsTitleToTheBranch) {
  std::string parent = new_thread();
  request("thread/rename", R"({"threadId":")" + parent + R"(","name":"Release"})");
  // An explicit null for `fromTurnId` is accepted and does not fail as an unknown turn would.
  auto branch = request("thread/branch", R"({"threadId":")" + parent + R"(","fromTurnId":null})");
  EXPECT_EQ(branch.at("result").at("thread").at("name"), Json("Release (fork)"));
}

TEST_F(ThreadActionsTest, ForkProvidersAndDirectForks) {
  auto providers = request("forks/providers/list", "{}");
  EXPECT_EQ(providers.at("result").at("providers").get_array().at(0).at("id"), Json("folder"));
  auto unknown = request("forks/list", R"({"sourceWorkspace":"/tmp","provider":"nope"})");
  EXPECT_EQ(unknown.at("error").at("message"),
            Json("fork provider \"nope\" is not installed (available: folder)"));
  auto relative = request("forks/create", R"({"sourceWorkspace":"rel/dir","provider":"folder"})");
  EXPECT_EQ(relative.at("error").at("message"), Json("fork source workspace must be an absolute path: rel/dir"));
  std::string source = (dir_ / "work").string();
  // 101 characters, one more than the longest name allowed.
  auto long_name = request("forks/create", R"({"sourceWorkspace":")" + source + R"(","provider":"folder","name":")" +
                                               std::string(101, 'n') + R"("})");
  EXPECT_EQ(long_name.at("error").at("message"), Json("fork names must be 1-100 characters"));
  // An array where the provider config is expected is rejected as bad params.
  auto bad_config =
      request("forks/create", R"({"sourceWorkspace":")" + source + R"(","provider":"folder","providerConfig":[1]})");
  EXPECT_EQ(bad_config.at("error").at("code"), Json(-32602));

  auto created = request("forks/create", R"({"sourceWorkspace":")" + source + R"(","provider":"folder","name":"a"})");
  ASSERT_EQ(created.find("error"), nullptr) << kelvo_base::to_json_string(created);
  std::string fork_workspace = created.at("result").at("fork").at("workspace").get_string();
  auto listed = request("forks/list", R"({"sourceWorkspace":")" + source + R"(","provider":"folder"})");
  // One fork, so the refused requests for this same source left nothing behind.
  EXPECT_EQ(listed.at("result").at("forks").size(), 1u);
  // The id and provider are right and only the path is wrong, so the refusal comes from the
  // confirmation. The folder must survive it.
  auto refused = request("forks/remove", R"({"forkId":"fork-a","provider":"folder","confirmWorkspace":"/tmp"})");
  EXPECT_EQ(refused.at("error").at("code"), Json(-32000));
  EXPECT_TRUE(std::filesystem::exists(fork_workspace));
  auto removed = request("forks/remove", R"({"forkId":"fork-a","provider":"folder","confirmWorkspace":")" +
                                             fork_workspace + R"("})");
  EXPECT_EQ(kelvo_base::to_json_string(removed.at("result")), R"({"forkId":"fork-a","removed":true})");
}

TEST_F(ThreadActionsTest, ThreadForkStatusAndPathConfirmedRemoval) {
  std::string parent = new_thread();
  run_turn(parent, "hello");
  auto forked = request("thread/fork", R"({"threadId":")" + parent + R"(","name":"try","provider":"folder"})");
  ASSERT_EQ(forked.find("error"), nullptr) << kelvo_base::to_json_string(forked);
  const auto& result = forked.at("result");
  // The key is left out when there is nothing to warn about, rather than sent as an empty list.
  EXPECT_EQ(result.find("warnings"), nullptr);
  EXPECT_EQ(result.at("thread").at("preview"), Json("fork: try"));
  std::string child = result.at("thread").at("id").get_string();
  std::string fork_workspace = result.at("fork").at("workspace").get_string();
  // The forked thread works in the fork's folder, not in its parent's.
  EXPECT_EQ(result.at("thread").at("cwd").get_string(), fork_workspace);
  EXPECT_FALSE(server_->cached_thread(child)) << "a fork is not cached";
  // The fork is owned by the new thread, not by the thread it was forked from.
  EXPECT_EQ(stored(child).metadata.workspace_fork->ownership->owner_thread_id, child);

  auto status = request("thread/fork_status", R"({"threadId":")" + child + R"("})");
  EXPECT_EQ(status.at("result").at("parentThreadId").get_string(), parent);
  EXPECT_EQ(status.at("result").at("workspaceMissing"), Json(false));

  // `dir_` exists but is not the fork's folder. The error names the right path, so a user can
  // confirm it properly.
  auto wrong = request("thread/remove_fork", R"({"threadId":")" + child + R"(","confirmPath":")" + dir_.string() + R"("})");
  EXPECT_EQ(wrong.at("error").at("message"),
            Json("confirmation path does not match the fork workspace " + fork_workspace +
                 "; removal is path-confirmed to prevent accidental deletion"));
  EXPECT_TRUE(std::filesystem::exists(fork_workspace));
  // The added slash at the end is accepted: the confirmation has to name the same folder, not
  // repeat the same text.
  auto removed =
      request("thread/remove_fork", R"({"threadId":")" + child + R"(","confirmPath":")" + fork_workspace + R"(/"})");
  ASSERT_EQ(removed.find("error"), nullptr) << kelvo_base::to_json_string(removed);
  EXPECT_EQ(removed.at("result").at("fork").at("status"), Json("removed"));
  // Removal deletes the folder but not the thread: the child can still be loaded, and its record
  // says the fork is removed.
  EXPECT_EQ(stored(child).metadata.workspace_fork->status, fk::ForkStatus::Removed);
  auto again =
      request("thread/remove_fork", R"({"threadId":")" + child + R"(","confirmPath":")" + fork_workspace + R"("})");
  // The second attempt is refused because of that record. "fork-try" is the id the provider made
  // from the name "try".
  EXPECT_EQ(again.at("error").at("message"), Json("fork fork-try was already removed"));

  auto not_fork =
      request("thread/remove_fork", R"({"threadId":")" + parent + R"(","confirmPath":"/tmp"})");
  // The parent has no fork of its own, so it is refused whatever path is given.
  EXPECT_EQ(not_fork.at("error").at("message"), Json("thread " + parent + " is not a workspace fork"));
  EXPECT_EQ(exchange(R"({"id":9,"method":"thread/fork_status","params":{"threadId":"ghost"}})"),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"thread ghost was not found"}})");
}

TEST_F(ThreadActionsTest, ForkStatusSeesAFolderDeletedOutsideTheSystem) {
  std::string parent = new_thread();
  auto forked = request("thread/fork", R"({"threadId":")" + parent + R"(","name":"gone","provider":"folder"})");
  ASSERT_EQ(forked.find("error"), nullptr) << kelvo_base::to_json_string(forked);
  std::string child = forked.at("result").at("thread").at("id").get_string();
  // Deletes the folder behind the provider's back: its map still lists the fork, and the thread's
  // record has not been told.
  std::filesystem::remove_all(forked.at("result").at("fork").at("workspace").get_string());
  auto status = request("thread/fork_status", R"({"threadId":")" + child + R"("})");
  // The status therefore has to come from looking at the disk, not from the saved fork record.
  EXPECT_EQ(status.at("result").at("workspaceMissing"), Json(true));
}

}  // namespace
}  // namespace kelvo_app_server::testing
