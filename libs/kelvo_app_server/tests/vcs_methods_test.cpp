// The version-control methods over a scripted provider: root and provider
// resolution, result shaping, error mapping, and the policy and approval
// step of the changing methods.
#include <gtest/gtest.h>

#include <thread>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace vc = kelvo_api::version_control;
using kelvo_base::Json;

// Claims every folder below its root; records what it was asked.
class ScriptedVcs final : public vc::VcsProvider {
 public:
  explicit ScriptedVcs(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::string display_name() const override { return "Scripted"; }
  kelvo_base::Task<std::optional<vc::VcsDetectionClaim>> detect(std::filesystem::path path) const override {
    // An empty root has to be ruled out first, because every path starts with the empty string and
    // would be claimed. The search is tied to position 0, so it is a prefix test on the path's
    // text, and the root itself counts as a match.
    if (claim_root.empty() || path.string().rfind(claim_root, 0) != 0) co_return std::nullopt;
    vc::VcsDetectionClaim claim;
    claim.workspace.root = claim_root;
    claim.score = 10;
    co_return claim;
  }
  kelvo_base::Task<vc::VcsStatus> status(std::filesystem::path root) const override {
    record("status " + root.string());
    co_return status_value();
  }
  kelvo_base::Task<std::vector<vc::VcsChangedFile>> list_changes(std::filesystem::path) const override {
    co_return changes;
  }
  kelvo_base::Task<vc::VcsFileListing> list_files(std::filesystem::path) const override {
    co_return vc::VcsFileListing{id_, {}};
  }
  kelvo_base::Task<vc::VcsStatusWithChanges> status_with_changes(std::filesystem::path) const override {
    co_return vc::VcsStatusWithChanges{status_value(), changes};
  }
  kelvo_base::Task<std::vector<vc::VcsChangedFile>> list_changes_against_base(std::filesystem::path,
                                                                              vc::VcsBase) const override {
    co_return changes;
  }
  kelvo_base::Task<vc::VcsChangedContentPage> read_changed_content(std::filesystem::path, std::string path,
                                                                   std::uint32_t offset, std::uint32_t limit,
                                                                   std::optional<vc::VcsChangeArea>,
                                                                   bool) const override {
    // Notes the offset and limit as they reach the provider, after the server has filled in or
    // limited them.
    record("read " + path + " " + std::to_string(offset) + " " + std::to_string(limit));
    co_return vc::VcsChangedContentPage{path, std::string("x"), offset, 1, std::nullopt, false};
  }
  kelvo_base::Task<vc::VcsOperationResult> select(std::filesystem::path, std::vector<std::string>,
                                                  vc::VcsSelectionGranularity) const override {
    co_return vc::VcsOperationResult{id_, std::nullopt};
  }
  kelvo_base::Task<vc::VcsSnapshot> create_snapshot(std::filesystem::path, std::string message,
                                                    std::vector<std::string> paths) const override {
    record("snapshot " + message + " " + std::to_string(paths.size()));
    co_return vc::VcsSnapshot{id_, "s1", std::nullopt};
  }
  kelvo_base::Task<vc::VcsOperationResult> restore(std::filesystem::path,
                                                   std::vector<std::string> paths) const override {
    record("restore " + std::to_string(paths.size()));
    // The emptiness check has to come before the index. Only the first path is looked at, so "bad"
    // triggers the failure only in front.
    if (!paths.empty() && paths[0] == "bad") {
      throw vc::VcsFailure(vc::vcs_error::PathInvalid{id_, "bad", "path is outside the repository"});
    }
    co_return vc::VcsOperationResult{id_, std::string("restored")};
  }
  kelvo_base::Task<std::vector<vc::VcsLineOfWork>> list_lines(std::filesystem::path) const override {
    co_return std::vector<vc::VcsLineOfWork>{{"main", "main", vc::VcsLineKind::Branch}};
  }
  kelvo_base::Task<vc::VcsOperationResult> switch_line(std::filesystem::path, std::string line) const override {
    record("switch " + line);
    co_return vc::VcsOperationResult{id_, std::nullopt};
  }
  // With no co_return or co_await in it, this is not a coroutine: the exception leaves the call
  // itself, before there is a Task to await. restore() above is one, and its failure comes out
  // when its task is awaited. The error tests use both, so the server has to map failures from
  // either route.
  kelvo_base::Task<vc::VcsOperationResult> sync(std::filesystem::path, vc::VcsSyncOperation) const override {
    record("sync");
    throw vc::VcsFailure(vc::vcs_error::CommandFailed{id_, vc::VcsOperation::SyncPull, "git pull", 1, "no remote"});
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The mutex does not cover these two, so tests change them only between requests.
  std::string claim_root;
  std::vector<vc::VcsChangedFile> changes;

 private:
  vc::VcsStatus status_value() const {
    vc::VcsStatus s;
    s.provider = {id_, "Scripted"};
    s.workspace.root = claim_root;
    s.changed_file_count = static_cast<std::uint32_t>(changes.size());
    return s;
  }
  void record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::string id_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

vc::VcsChangedFile changed(std::string path, std::uint32_t add, std::uint32_t del) {
  vc::VcsChangedFile f;
  f.path = std::move(path);
  f.additions = add;
  f.deletions = del;
  return f;
}

class VcsMethodsTest : public AppServerTest {
 protected:
  void extend_registry(kelvo_api::extension::ExtensionRegistryBuilder& builder) override {
    vcs_ = std::make_shared<ScriptedVcs>("scripted");
    builder.version_control_provider(vcs_);
  }
  void SetUp() override {
    // Has to run first: vcs_ is created in extend_registry(), and the next line already uses it.
    // The claim then covers the folder of the workspace made below, so detection finds the
    // provider. AcceptAll lets changing methods through without a question; the policy and
    // approval tests switch to another mode.
    AppServerTest::SetUp();
    vcs_->claim_root = (dir_ / "work").string();
    std::tie(ws_, root_) = create_workspace(dir_ / "work");
    loop_.block_on(server_->runtime()->set_policy_mode(kelvo_api::policy_mode::PolicyMode::AcceptAll, "test"));
  }
  // The extra text is pasted straight after the workspace id, so it must start with a comma:
  // ,"limit":2 gives params with workspaceId and limit. The whole response is returned, and
  // callers pick "result" or "error" from it.
  Json vcs(const std::string& method, const std::string& extra = "") {
    return call(R"({"id":1,"method":")" + method + R"(","params":{"workspaceId":")" + ws_ + "\"" + extra + "}}");
  }

  std::shared_ptr<ScriptedVcs> vcs_;
  std::string ws_, root_;
};

TEST_F(VcsMethodsTest, ReadMethodsPassThroughAndShapeTheirResults) {
  auto status = vcs("vcs/status");
  EXPECT_EQ(status.at("result").at("provider").at("id"), Json("scripted")) << kelvo_base::to_json_string(status);
  vcs_->changes = {changed("src/b.rs", 2, 0), changed("README", 1, 1), changed("src/a.rs", 5, 3)};
  auto listed = vcs("vcs/changes/list", R"(,"limit":2)").at("result");
  // Totals cover all three files whatever the limit: 2 + 1 + 5 = 8 additions and 0 + 1 + 3 = 4
  // deletions.
  EXPECT_EQ(kelvo_base::to_json_string(listed.at("totals")), R"({"files":3,"additions":8,"deletions":4})");
  EXPECT_EQ(listed.at("truncated"), Json(true));
  ASSERT_EQ(listed.at("files").size(), 2u);
  // Shows that sorting comes before the cut. Sorted, the files are README, src/a.rs, src/b.rs, and
  // the first two stay; cutting first would have kept src/b.rs and README.
  EXPECT_EQ(listed.at("files").get_array()[1].at("path"), Json("src/a.rs"));
  // Paths are ordered folder by folder, not as plain text. As text "a.txt" would come first,
  // because '.' sorts before '/'; by parts, "a" is a prefix of "a.txt" and wins.
  vcs_->changes = {changed("a.txt", 0, 0), changed("a/b", 0, 0)};
  EXPECT_EQ(vcs("vcs/changes/list").at("result").at("files").get_array()[0].at("path"), Json("a/b"));

  vcs("vcs/changes/read", R"(,"path":"f")");
  // Out-of-range numbers are moved to the nearest allowed value: limit 0 becomes 1, and offset
  // 5,000,000,000 becomes 4,294,967,295, the largest 32-bit value, rather than wrapping to
  // 705,032,704. The call before it shows the defaults, 0 and 400.
  vcs("vcs/changes/read", R"(,"path":"f","limit":0,"offset":5000000000)");
  auto calls = vcs_->calls();
  EXPECT_EQ(calls[calls.size() - 2], "read f 0 400");
  EXPECT_EQ(calls.back(), "read f 4294967295 1");
  EXPECT_TRUE(vcs("vcs/lines/list").at("result").is_array());
}

TEST_F(VcsMethodsTest, MissingProvidersRootsAndProviderErrors) {
  auto named = vcs("vcs/status", R"(,"providerId":"hg")").at("error");
  EXPECT_EQ(named.at("code"), Json(-32000));
  EXPECT_EQ(named.at("message"), Json("no version-control provider is available for this workspace"));
  EXPECT_EQ(named.at("data").at("kind"), Json("unavailable"));
  EXPECT_EQ(named.at("data").at("operation"), Json("status"));
  EXPECT_EQ(named.find("data")->find("providerId"), nullptr);

  // With this root detect() declines the workspace, so the request ends without a provider. The
  // error still names the operation, with "pull" reported as "sync_pull".
  vcs_->claim_root = "/nowhere";
  EXPECT_EQ(vcs("vcs/sync", R"(,"operation":"pull")").at("error").at("data").at("operation"), Json("sync_pull"));
  vcs_->claim_root = (dir_ / "work").string();

  auto bad = vcs("vcs/restore", R"(,"paths":["bad"])").at("error");
  // A bad path gets the same code as the unknown sync operation further down, while a command that
  // ran and failed gets -32000. The latter's message joins the command and its error text and
  // leaves out the exit code.
  EXPECT_EQ(bad.at("code"), Json(-32602));
  EXPECT_EQ(bad.at("data").at("kind"), Json("path_invalid"));
  auto failed = vcs("vcs/sync", R"(,"operation":"pull")").at("error");
  EXPECT_EQ(failed.at("code"), Json(-32000));
  EXPECT_EQ(failed.at("message"), Json("git pull failed: no remote"));

  EXPECT_EQ(call(R"({"id":1,"method":"vcs/status","params":{"workspaceId":"ws_none"}})").at("error").at("message"),
            Json("unknown workspaceId"));
  EXPECT_EQ(vcs("vcs/status", R"(,"rootId":"root_x")").at("error").at("message"), Json("unknown rootId"));
  EXPECT_EQ(vcs("vcs/sync", R"(,"operation":"merge")").at("error").at("code"), Json(-32602));

  auto gone = create_workspace(dir_ / "gone");
  // The workspace stays known to the server while its folder is gone, which is a different case
  // from an unknown id. Only the start of the message is compared, and unlike provider errors it
  // carries no data.
  std::filesystem::remove_all(dir_ / "gone");
  auto missing = call(R"({"id":1,"method":"vcs/status","params":{"workspaceId":")" + gone.first + R"("}})").at("error");
  EXPECT_EQ(missing.at("message").get_string().rfind("workspace root is not accessible: ", 0), 0u);
  EXPECT_EQ(missing.find("data"), nullptr);
}

TEST_F(VcsMethodsTest, ChangingCallsAskThePolicyFirst) {
  loop_.block_on(server_->runtime()->set_policy_mode(kelvo_api::policy_mode::PolicyMode::Plan, "test"));
  auto denied = vcs("vcs/restore", R"(,"paths":["a"])").at("error");
  EXPECT_EQ(denied.at("code"), Json(-32004));
  EXPECT_EQ(denied.at("message").get_string().rfind("vcs/restore denied by policy: ", 0), 0u)
      << kelvo_base::to_json_string(denied);
  EXPECT_EQ(kelvo_base::to_json_string(denied.at("data")), R"({"kind":"policy_denied"})");
  // Reads never ask.
  EXPECT_EQ(vcs("vcs/status").find("error"), nullptr);
  EXPECT_TRUE(vcs_->calls().empty() || vcs_->calls().back().rfind("status", 0) == 0);
}

TEST_F(VcsMethodsTest, ApprovalsAreAskedBeforeTheWorkspaceIsLookedUp) {
  loop_.block_on(server_->runtime()->set_policy_mode(kelvo_api::policy_mode::PolicyMode::Default, "test"));
  // Subscribed before the first request is sent, so that its approval event cannot be missed.
  auto events = server_->runtime()->subscribe_events();
  // Reads events until an approval request turns up, skipping all others, answers it and returns
  // its id. The 20 seconds apply to each wait for an event, not to the whole search. If nothing
  // arrives, or the receive gives no value, a text comes back that fails the id checks below.
  auto answer_next = [&](bool approved) {
    for (;;) {
      auto got = loop_.block_on(events.recv_for(std::chrono::seconds(20)));
      if (!got || !got->has_value()) return std::string("no approval asked");
      const auto& envelope = got->value();
      if (const auto* asked =
              kelvo_api::events::get_if<kelvo_api::events::EventKind::ApprovalRequested>(envelope.event)) {
        std::string id = asked->approval_id;
        loop_.block_on(server_->runtime()->resolve_tool_approval(asked->thread_id, asked->turn_id, id, approved));
        return id;
      }
    }
  };
  Json declined;
  // The request does not return until its approval is answered, so it needs a thread of its own
  // while this one answers. The response may be read only after the join.
  std::thread first([&] { declined = vcs("vcs/lines/switch", R"(,"lineId":"dev")"); });
  std::string id1 = answer_next(false);
  first.join();
  EXPECT_EQ(declined.at("error").at("code"), Json(-32004));
  EXPECT_EQ(declined.at("error").at("message"), Json("vcs/lines/switch approval denied"));
  EXPECT_EQ(kelvo_base::to_json_string(declined.at("error").at("data")), R"({"kind":"approval_denied"})");
  // The id is the method name, a dash and 36 more characters, and a later request gets a different
  // one.
  EXPECT_EQ(id1.rfind("vcs/lines/switch-", 0), 0u);
  EXPECT_EQ(id1.size(), std::string("vcs/lines/switch-").size() + 36);

  Json unknown;
  std::thread second([&] {
    // The workspace does not exist, yet the approval is asked and granted before the error
    // appears. Were the lookup done first, no approval event would come and answer_next() would
    // run into its timeout.
    unknown = call(R"({"id":1,"method":"vcs/snapshot/create","params":{"workspaceId":"ws_none","message":"m"}})");
  });
  std::string id2 = answer_next(true);
  second.join();
  EXPECT_NE(id1, id2);
  EXPECT_EQ(unknown.at("error").at("message"), Json("unknown workspaceId"));

  Json made;
  std::thread third([&] { made = vcs("vcs/snapshot/create", R"(,"message":"m")"); });
  answer_next(true);
  third.join();
  EXPECT_EQ(made.at("result").at("id"), Json("s1")) << kelvo_base::to_json_string(made);
  // The approved call reached the provider; leaving out "paths" gives it an empty list, hence the
  // 0.
  EXPECT_EQ(vcs_->calls().back(), "snapshot m 0");
}

}  // namespace
}  // namespace kelvo_app_server::testing
