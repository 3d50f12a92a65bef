// The "runners/" methods over two fake runner providers: "fake" can pause
// and detach, "plain" can do neither. Threads are bound to a runner by the
// destination "runners/select" chose.
#include <gtest/gtest.h>

#include <mutex>

#include "app_server_fixture.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace rr = kelvo_api::remote_runner;
using kelvo_base::Json;

// Keeps nothing but a session state in memory. Pause and resume change that state, while commands,
// files, ports and snapshots answer with empty values, so what the tests observe is the server's
// bookkeeping and not a runner's work.
class RunnerFakeSession final : public rr::RemoteRunnerSession {
 public:
  explicit RunnerFakeSession(rr::RunnerSessionState state) : state_(std::move(state)) {}
  rr::RunnerSessionState state() const override {
    // The state is copied out while the lock is held, so a caller can't see metadata that
    // set_paused is halfway through writing.
    std::lock_guard lock(mutex_);
    return state_;
  }
  // Pause and resume return the state that set_paused copies under the same lock as the write, so
  // a concurrent change can't slip in between the write and the answer.
  kelvo_base::Task<rr::RunnerSessionState> pause() override { co_return set_paused(true); }
  kelvo_base::Task<rr::RunnerSessionState> resume() override { co_return set_paused(false); }
  // Detaching leaves the state as it is and records no flag. The "detached":true that a test
  // expects in the reply therefore can't come from this session's metadata.
  kelvo_base::Task<rr::RunnerSessionState> detach() override { co_return state(); }
  kelvo_base::Task<rr::RunnerCommandResult> run_command(rr::RunnerCommandRequest) override {
    co_return rr::RunnerCommandResult{};
  }
  kelvo_base::Task<std::string> read_file(std::string) override { co_return std::string(); }
  kelvo_base::Task<void> write_file(std::string, std::string) override { co_return; }
  kelvo_base::Task<rr::RunnerPortResult> expose_port(std::uint16_t) override { co_return rr::RunnerPortResult{}; }
  kelvo_base::Task<std::optional<rr::RunnerSnapshotRef>> snapshot() override { co_return std::nullopt; }
  kelvo_base::Task<void> close() override { co_return; }

 private:
  // Writes one metadata key and leaves the others alone. After a rejoin that stored a sandbox
  // name, a pause changes "paused" and keeps the name beside it.
  rr::RunnerSessionState set_paused(bool paused) {
    std::lock_guard lock(mutex_);
    // A state handed in from outside may carry metadata that is not an object. It is replaced by
    // an empty object first, because the next step writes by key.
    if (!state_.metadata.is_object()) state_.metadata = Json::object();
    state_.metadata["paused"] = paused;
    return state_;
  }
  // Mutable because state() is const and still has to take the lock.
  mutable std::mutex mutex_;
  rr::RunnerSessionState state_;
};

// One flag decides how this provider behaves: a capable one reports pausing and detaching and
// gives a setup hint, the other does neither. Both hand out the same kind of session.
class RunnerFakeProvider final : public rr::RemoteRunnerProvider {
 public:
  RunnerFakeProvider(std::string id, bool capable) : id_(std::move(id)), capable_(capable) {}
  std::string id() const override { return id_; }
  // The flag changes what is reported, not what the session does: a session of the incapable
  // provider would still accept a pause. A refusal seen in a test thus comes from the server's
  // look at these capabilities.
  rr::RunnerCapabilities capabilities() const override {
    rr::RunnerCapabilities capabilities;
    capabilities.command_exec = true;
    capabilities.pausable = capable_;
    capabilities.detachable = capable_;
    return capabilities;
  }
  // Without a hint the listing is expected to leave the "setup_hint" key out altogether, not to
  // answer null.
  std::optional<std::string> setup_hint() const override {
    return capable_ ? std::optional<std::string>("start the fake") : std::nullopt;
  }
  kelvo_base::Task<std::shared_ptr<rr::RemoteRunnerSession>> create_session(
      rr::RunnerDestination destination) const override {
    // The increment comes before the read, so the first session is number 1: provider "fake" opens
    // "fake-1", then "fake-2". Expected ids in the tests rely on this, and a second session opened
    // by mistake would show up in them.
    const int n = ++created_;
    // Metadata starts as an empty object without a "paused" key, so a key found there later was
    // put in by a lifecycle call.
    co_return std::make_shared<RunnerFakeSession>(
        rr::RunnerSessionState{id_, id_ + "-" + std::to_string(n), destination.id, std::nullopt, Json::object()});
  }
  kelvo_base::Task<void> validate_destination(rr::RunnerDestination destination) const override {
    // The key alone triggers the refusal, whatever its value. A config that is not an object is
    // accepted here, and the type is tested first because the key lookup is meant for objects.
    if (destination.config.is_object() && destination.config.contains("bad")) {
      // The context text ends up in front of the cause: "fake runner refuses the destination: no
      // such image" is what the refusal test expects.
      throw kelvo_base::Error("no such image").context("fake runner refuses the destination");
    }
    co_return;
  }
  kelvo_base::Task<std::shared_ptr<rr::RemoteRunnerSession>> resume_session(
      rr::RunnerSessionState state) const override {
    // The session takes the given state unchanged, so its id stays the same, unlike after a
    // rejoin.
    co_return std::make_shared<RunnerFakeSession>(std::move(state));
  }
  kelvo_base::Task<std::shared_ptr<rr::RemoteRunnerSession>> rejoin_session(
      rr::RunnerSessionState state) const override {
    // The suffix makes the path visible in the id: "fake-1" becomes "fake-1-rejoined", which
    // neither create_session nor resume_session would produce.
    state.session_id += "-rejoined";
    co_return std::make_shared<RunnerFakeSession>(std::move(state));
  }

 private:
  std::string id_;
  bool capable_;
  // Mutable because create_session is const, and atomic so that two overlapping creations still
  // get different numbers.
  mutable std::atomic<int> created_{0};
};

class RunnerMethodsTest : public AppServerTest {
 protected:
  // The list test expects the providers in this order, "fake" at index 0 and "plain" at index 1.
  void extend_registry(kelvo_api::extension::ExtensionRegistryBuilder& builder) override {
    builder.remote_runner_provider(std::make_shared<RunnerFakeProvider>("fake", true));
    builder.remote_runner_provider(std::make_shared<RunnerFakeProvider>("plain", false));
  }
  // The params text is pasted in as raw JSON, so the caller must pass valid JSON. An empty string
  // leaves the member out: rpc("runners/list", "") sends {"id":1,"method":"runners/list"}, which
  // is how the tests reach "Missing params".
  Json rpc(const std::string& method, const std::string& params) {
    return call(R"({"id":1,"method":")" + method + "\"" + (params.empty() ? "" : ",\"params\":" + params) + "}");
  }
  // Comparing serialised text also pins the order of the members and shows a key that should be
  // absent.
  static std::string text(const Json& value) { return kelvo_base::to_json_string(value); }
  // The selection has to come before the new thread, since a thread is bound to the destination
  // active when it starts. The working_dir is required too, or the selection is refused.
  std::string select_and_start(const std::string& provider) {
    auto selected = rpc("runners/select", R"({"destination_id":"box","provider_id":")" + provider +
                                              R"(","config":{"working_dir":"/workspace"}})");
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a function returning a
    // string does not allow.
    EXPECT_TRUE(selected.find("result")) << text(selected);
    return new_thread();
  }
  // Reads what was persisted for the thread through the runtime, not what a reply claims. A thread
  // without metadata or without a runner state gives JSON null.
  Json stored_state(const std::string& thread_id) {
    auto metadata = loop_.block_on(server_->runtime()->load_thread_metadata(thread_id));
    if (!metadata || !metadata->runner_state) return Json();
    return kelvo_base::to_json(*metadata->runner_state);
  }
};

// Follows one selection from nothing active to deleted. No thread is started, so the session id
// stays null throughout.
TEST_F(RunnerMethodsTest, ListSelectSessionAndDelete) {
  const Json listed = rpc("runners/list", "").at("result");
  EXPECT_EQ(listed.at("active"), Json());
  const auto& providers = listed.at("providers").get_array();
  // Must stop the test on failure, because the next checks index both entries.
  ASSERT_EQ(providers.size(), 2u) << text(listed);
  // The expected capabilities are serialised from a fresh provider, so the text keeps matching
  // when a capability field is added.
  EXPECT_EQ(text(providers[0]), R"({"provider_id":"fake","capabilities":)" +
                                    text(kelvo_base::to_json(RunnerFakeProvider("fake", true).capabilities())) +
                                    R"(,"setup_hint":"start the fake"})");
  EXPECT_EQ(text(providers[1]), R"({"provider_id":"plain","capabilities":)" +
                                    text(kelvo_base::to_json(RunnerFakeProvider("plain", false).capabilities())) + "}");
  // The comparison above builds both sides with the same serialiser. This check fixes one flag to
  // a literal value as well.
  EXPECT_EQ(providers[0].at("capabilities").at("pausable"), Json(true));

  // Only a destination id: the provider is looked up under it.
  const std::string active = R"({"active":{"destination_id":"fake","provider_id":"fake","state":"configured",)"
                             R"("session_id":null}})";
  EXPECT_EQ(text(rpc("runners/select", R"({"destination_id":"fake","config":{"working_dir":"/w"}})").at("result")),
            active);
  // The method needs no params, and an array where an object would be usual is ignored, not
  // refused.
  EXPECT_EQ(text(rpc("runners/session", "[1]").at("result")), active);
  EXPECT_EQ(rpc("runners/list", "").at("result").at("active"), rpc("runners/session", "").at("result").at("active"));

  // A configured destination with no session open has no snapshot and no ports. That is an
  // ordinary answer and not an error.
  EXPECT_EQ(text(rpc("runners/snapshot", "").at("result")), R"({"snapshot":null})");
  EXPECT_EQ(text(rpc("runners/ports", R"({"x":1})").at("result")), R"({"ports":[]})");
  // The second round deletes when nothing is selected any more and must get the same answer, so a
  // client may repeat the call.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(text(rpc("runners/delete", "").at("result")), R"({"deleted":true})");
    EXPECT_EQ(text(rpc("runners/session", "").at("result")), R"({"active":null})");
  }
}

// Makes one good selection, then sends requests that must fail, and compares the active selection
// with the first one after each.
TEST_F(RunnerMethodsTest, RefusedSelectionsChangeNothing) {
  ASSERT_TRUE(rpc("runners/select", R"({"destination_id":"fake","config":{"working_dir":"/w"}})").find("result"));
  struct Case {
    std::string method, params, error;
  };
  // Errors are compared as whole text, so an unexpected "data" member fails a case too. The "bad"
  // case carries a working_dir to make sure that the provider's own check is what refuses it. In
  // the next one working_dir is the number 7, which counts as missing.
  const std::vector<Case> cases = {
      {"runners/select", "", R"({"code":-32602,"message":"Missing params"})"},
      {"runners/select", R"({"provider_id":"fake"})",
       R"({"code":-32602,"message":"Invalid params: missing field `destination_id`"})"},
      {"runners/select", R"({"destination_id":"x","provider_id":"nope"})",
       R"({"code":-32602,"message":"unknown runner provider \"nope\""})"},
      {"runners/select", R"({"destination_id":"x","provider_id":"fake","config":{"bad":1,"working_dir":"/w"}})",
       R"({"code":-32602,"message":"fake runner refuses the destination: no such image",)"
       R"("data":{"details":"fake runner refuses the destination: no such image"}})"},
      // Without a working folder new threads would not be bound and would
      // run their tools on this machine.
      {"runners/select", R"({"destination_id":"x","provider_id":"fake","config":{"image":"i","working_dir":7}})",
       R"({"code":-32602,"message":"runner destination \"x\" needs config.working_dir, the working folder inside the )"
       R"(runner (for example \"/workspace\"); without it new threads would run their tools on this machine",)"
       R"("data":{"details":"runner destination \"x\" needs config.working_dir, the working folder inside the runner )"
       R"((for example \"/workspace\"); without it new threads would run their tools on this machine"}})"},
      {"runners/pause", "", R"({"code":-32602,"message":"Missing params"})"},
      {"runners/rejoin", R"({"sandbox":"s"})",
       R"({"code":-32602,"message":"Invalid params: missing field `thread_id`"})"},
  };
  for (const auto& c : cases) {
    auto answer = rpc(c.method, c.params);
    ASSERT_TRUE(answer.find("error")) << c.params << " " << text(answer);
    EXPECT_EQ(text(answer.at("error")), c.error) << c.method << " " << c.params;
    // Asked inside the loop, so a later request can't cover up a change made by an earlier one.
    EXPECT_EQ(text(rpc("runners/session", "").at("result")),
              R"({"active":{"destination_id":"fake","provider_id":"fake","state":"configured","session_id":null}})");
  }
}

// The steps build on each other: each call works on the state the previous one left. The id stays
// "fake-1" up to the rejoin, which shows that a single session serves them.
TEST_F(RunnerMethodsTest, PauseResumeDetachAndRejoinABoundThread) {
  const std::string thread = select_and_start("fake");
  const std::string params = R"({"thread_id":")" + thread + R"("})";
  EXPECT_EQ(text(rpc("runners/pause", params).at("result")),
            R"({"action":"pause","provider_id":"fake","session_id":"fake-1","paused":true,"detached":false})");
  // The new session began with empty metadata, so exactly one key is expected. The extra
  // parentheses keep the preprocessor from splitting the macro argument at the comma inside the
  // braces.
  EXPECT_EQ(stored_state(thread).at("metadata"), (Json{{"paused", true}}));
  EXPECT_EQ(text(rpc("runners/resume", params).at("result")),
            R"({"action":"resume","provider_id":"fake","session_id":"fake-1","paused":false,"detached":false})");
  EXPECT_EQ(text(rpc("runners/detach", params).at("result")),
            R"({"action":"detach","provider_id":"fake","session_id":"fake-1","paused":false,"detached":true})");
  // The persisted state has to outlive the detach, since the rejoin below starts from it.
  EXPECT_EQ(stored_state(thread).at("session_id"), Json("fake-1"));

  auto rejoined = rpc("runners/rejoin", R"({"thread_id":")" + thread + R"(","sandbox":"sb-2"})");
  EXPECT_EQ(text(rejoined.at("result")),
            R"({"action":"rejoin","provider_id":"fake","session_id":"fake-1-rejoined","paused":false,)"
            R"("detached":false})");
  // "paused" is carried over from the resume before the detach, and the "sandbox" parameter is
  // stored under the key "sandbox_name".
  EXPECT_EQ(stored_state(thread).at("metadata"), (Json{{"paused", false}, {"sandbox_name", "sb-2"}}));
  // The rejoined session is the thread's live one.
  EXPECT_EQ(rpc("runners/pause", params).at("result").at("session_id"), Json("fake-1-rejoined"));
}

// Expects the refusals to name the thread or provider at fault. The closing resume answers
// "plain-1", the first id the provider gives out, so the refused calls did not open one session
// after another.
TEST_F(RunnerMethodsTest, LifecycleFailuresNameTheirCause) {
  const std::string plain = select_and_start("plain");
  // Must stand between the two threads: the first is already bound to "plain" and stays so, while
  // the second starts with no destination active.
  ASSERT_TRUE(rpc("runners/delete", "").find("result"));
  const std::string unbound = new_thread();
  struct Case {
    std::string method, thread, message;
  };
  // In order: the refused pause already opens the runner and records its state.
  const std::vector<Case> cases = {
      {"runners/rejoin", plain, "thread " + plain + " has no persisted runner state"},
      {"runners/pause", plain, "remote runner provider \"plain\" does not support pausing"},
      {"runners/detach", plain, "remote runner provider \"plain\" does not support detaching"},
      {"runners/resume", unbound, "thread " + unbound + " is not bound to a remote runner"},
      {"runners/rejoin", "no-such-thread", "thread no-such-thread has no metadata"},
  };
  // The error code is the same for each case, so the message tells them apart, and "details" must
  // repeat it word for word.
  for (const auto& c : cases) {
    auto answer = rpc(c.method, R"({"thread_id":")" + c.thread + R"("})");
    ASSERT_TRUE(answer.find("error")) << c.method << " " << text(answer);
    EXPECT_EQ(answer.at("error").at("code"), Json(-32602)) << c.method;
    EXPECT_EQ(answer.at("error").at("message"), Json(c.message)) << c.method;
    EXPECT_EQ(answer.at("error").at("data"), (Json{{"details", c.message}})) << c.method;
  }
  // The refused pause left the session running: resume needs no capability.
  EXPECT_EQ(text(rpc("runners/resume", R"({"thread_id":")" + plain + R"("})").at("result")),
            R"({"action":"resume","provider_id":"plain","session_id":"plain-1","paused":false,"detached":false})");
}

}  // namespace
}  // namespace kelvo_app_server::testing
