// The team methods through the in-process client: whole teams, their
// members, and the turns a message starts or an interrupt stops. The engine
// holds back any turn whose prompt is "block" until the test lets it go.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kelvo_api/transcript.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;
namespace tr = kelvo_api::transcript;

// Every turn gets the same short scripted answer. What a test controls is when: a turn whose last
// transcript item is a user message containing "block" is parked on `gate`, which gives the test a
// member that stays running for as long as it needs.
class GatedEngine final : public ie::InferenceEngine {
 public:
  std::string id() const override { return "mock"; }
  ie::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<ie::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<ie::ModelDescriptor>{};
  }
  kelvo_base::Task<ie::InferenceEventStreamPtr> stream_turn(ie::InferenceTurnContext,
                                                            ie::AgentInferenceRequest request) const override {
    namespace ev = kelvo_api::inference_events;
    // Only the last item is looked at. An empty transcript, or one ending in something other than
    // a user message, goes straight to the answer.
    const auto* user = request.transcript.empty() ? nullptr : std::get_if<tr::UserMessage>(&request.transcript.back());
    // This is a substring search, so any longer text that contains "block" is held as well.
    if (user && user->text.find("block") != std::string::npos) {
      // The count goes up before the wait starts, so a test that sees it change knows the turn has
      // reached the engine.
      ++blocked;
      auto opened = gate.notified();
      co_await std::move(opened);
    }
    std::vector<ie::InferenceEvent> events;
    events.push_back(ev::MessageDelta{std::string("done"), std::nullopt});
    events.push_back(ev::CompletionMetadata{std::string("stop"), std::nullopt});
    co_return std::make_unique<ScriptedStream>(std::move(events));
  }

  // Mutable because stream_turn is const, and atomic because wait_for polls it from the test
  // thread while turns run. It counts held turns in total and does not go down when one is
  // released.
  mutable std::atomic<int> blocked{0};
  mutable kelvo_base::Notify gate;
};

class TeamsTest : public AppServerTest {
 protected:
  // The fixture keeps its own pointer to the engine it hands out, so tests can read `blocked` and
  // TearDown can open the gate.
  std::shared_ptr<ie::InferenceEngine> mock_engine() override { return engine_; }
  void TearDown() override {
    // Turns still held must be let go before the base class takes the server down.
    // MessagesStartOrSteerTheMembersTurn, for one, ends with its worker still parked on the gate.
    engine_->gate.notify_waiters();
    AppServerTest::TearDown();
  }

  Json request(const std::string& method, const std::string& params) {
    return call(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  // For calls that should succeed. An error is recorded as a test failure together with the method
  // and the full response, and the caller gets an empty object in place of a result.
  Json result(const std::string& method, const std::string& params) {
    auto got = request(method, params);
    EXPECT_EQ(got.find("error"), nullptr) << method << " " << kelvo_base::to_json_string(got);
    return got.find("result") ? got.at("result") : Json::object();
  }
  // The counterpart of `result` for calls that should fail. If the call succeeds, the text "no
  // error" makes the comparison in the test fail readably.
  std::string error_text(const std::string& method, const std::string& params) {
    auto got = request(method, params);
    return got.find("error") ? kelvo_base::to_json_string(got.at("error")) : "no error";
  }
  std::string start_team(const std::string& params = "{}") {
    return result("team/start", params).at("team").at("id").get_string();
  }
  // Tests compare this before and after a call to show whether a thread was created or left
  // behind.
  std::size_t thread_count() { return result("thread/list", "{}").at("data").size(); }
  // The kinds of the team events published since `events` subscribed.
  static std::vector<std::string> team_events(kelvo_api::events::EventReceiver& events) {
    std::vector<std::string> kinds;
    for (;;) {
      // try_recv does not wait, so the loop ends as soon as nothing is pending. Events are
      // consumed on the way: a second call on the same receiver reports only what came after the
      // first.
      auto got = events.try_recv();
      if (!got.has_value()) break;
      std::string kind(got.value().event.kind());
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test. It filters out the thread and turn events that share the stream.
      if (kind.rfind("team.", 0) == 0) kinds.push_back(kind);
    }
    return kinds;
  }
  static void wait_for(const std::atomic<int>& counter, int value) {
    // 2000 rounds of 5 ms allow about ten seconds.
    for (int i = 0; i < 2000 && counter.load() < value; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A fatal assertion ends only this helper; the calling test goes on after the failure is
    // recorded.
    ASSERT_GE(counter.load(), value);
  }
  // A team with one teammate "worker" whose turn is held back; {team id, turn id}.
  std::pair<std::string, std::string> team_with_running_member() {
    std::string team = start_team(R"({"members":[{"name":"worker"}]})");
    auto sent = result("team/member/message", R"({"teamId":")" + team + R"(","memberId":"member-1","text":"block"})");
    // Returning before the engine holds the turn would make the tests depend on timing. Since the
    // counter is a running total, waiting for 1 is right only for the first held turn of a test,
    // so call this helper once per test.
    wait_for(engine_->blocked, 1);
    return {team, sent.at("turnId").get_string()};
  }

  std::shared_ptr<GatedEngine> engine_ = std::make_shared<GatedEngine>();
};

TEST_F(TeamsTest, StartListAndRead) {
  EXPECT_EQ(kelvo_base::to_json_string(result("team/list", "{}")), R"({"data":[],"nextCursor":null})");
  // Subscribed before the first team is made, because a receiver sees only what is published after
  // it joined.
  auto events = server_->subscribe_events();
  const std::size_t threads_before = thread_count();

  const auto started = result("team/start", "{}").at("team");
  EXPECT_EQ(started.at("displayMode"), Json("in_process"));
  // A team started without members still has one: its lead.
  ASSERT_EQ(started.at("members").size(), 1u);
  const auto& lead = started.at("members").at(std::size_t{0});
  EXPECT_EQ(lead.at("id"), Json("lead"));
  EXPECT_EQ(lead.at("role"), Json("lead"));
  EXPECT_EQ(lead.at("agentPath"), Json("/root"));
  EXPECT_EQ(lead.at("threadId"), started.at("leadThreadId"));
  // Exactly one thread is added, the one made for the lead.
  EXPECT_EQ(thread_count(), threads_before + 1);
  auto lead_thread = result("thread/read", R"({"threadId":")" + started.at("leadThreadId").get_string() + R"("})");
  EXPECT_EQ(lead_thread.at("thread").at("name"), Json("Team lead")) << kelvo_base::to_json_string(lead_thread);
  EXPECT_EQ(team_events(events), std::vector<std::string>{"team.started"});

  const auto pair = result("team/start", R"({"members":[{"name":"a"},{"name":"b","model":"m2"}],"displayMode":"iterm2"})")
                  .at("team");
  EXPECT_EQ(pair.at("displayMode"), Json("iterm2"));
  // Two requested members plus the lead make three. The lead sits at index 0, so the teammates are
  // at 1 and 2, and their ids carry the same numbers.
  ASSERT_EQ(pair.at("members").size(), 3u);
  for (std::size_t i = 1; i <= 2; ++i) {
    const auto& member = pair.at("members").at(i);
    EXPECT_EQ(member.at("id"), Json("member-" + std::to_string(i)));
    EXPECT_EQ(member.at("role"), Json("teammate"));
    EXPECT_EQ(member.at("status"), Json("idle"));
  }
  EXPECT_EQ(pair.at("members").at(2).at("model"), Json("m2"));
  // The lead is not announced as a member: one team event and two member events for a team of
  // three. The events of the first team were already drained above.
  EXPECT_EQ(team_events(events),
            (std::vector<std::string>{"team.started", "team.member_started", "team.member_started"}));

  // A given lead thread is taken as it is: no thread is made for it.
  const std::size_t threads_now = thread_count();
  auto adopted = result("team/start", R"({"leadThreadId":"someone-elses"})").at("team");
  EXPECT_EQ(adopted.at("leadThreadId"), Json("someone-elses"));
  // The given id names no thread this test has made, yet the call succeeds and the count stays the
  // same. Only a malformed id is refused, as BadInputIsRefusedBeforeAnythingIsTouched shows.
  EXPECT_EQ(thread_count(), threads_now);

  const auto listed = result("team/list", "{}");
  ASSERT_EQ(listed.at("data").size(), 3u);
  EXPECT_EQ(listed.at("data").at(std::size_t{0}).at("id"), adopted.at("id")) << "newest first";
  EXPECT_EQ(result("team/list", R"({"limit":1})").at("data").size(), 1u);
  // A limit of 0 means an empty page, not "no limit".
  EXPECT_EQ(result("team/list", R"({"limit":0})").at("data").size(), 0u);

  auto read = result("team/read", R"({"teamId":")" + pair.at("id").get_string() + R"("})");
  // The whole object is compared, so reading a team back must give exactly what starting it
  // returned.
  EXPECT_EQ(read.at("team"), pair);
  EXPECT_EQ(read.at("messages"), Json::array());
  // A well-formed id that matches no team is answered with null, not an error. Callers must check
  // for null before using `team`.
  EXPECT_EQ(kelvo_base::to_json_string(result("team/read", R"({"teamId":"no-such-team"})")),
            R"({"team":null,"messages":[]})");
}

TEST_F(TeamsTest, AMemberStoredAsRunningWithoutATurnHereShowsInterrupted) {
  std::string team = start_team(R"({"members":[{"name":"ghost"}]})");
  // Writes through the team manager directly, past the team methods, to leave a stored record that
  // claims a turn this server does not have.
  loop_.block_on(server_->runtime()->team_manager().update_member(
      team, "member-1", [](kelvo_api::teams::TeamMemberDescriptor& m) {
        m.status = kelvo_api::teams::TeamMemberStatus::Running;
        m.current_turn_id = "turn-of-a-stopped-process";
      }));
  const auto listed = result("team/list", "{}");
  const auto& member = listed.at("data").at(std::size_t{0}).at("members").at(1);
  // The stored status says running, but the answer shows what is true in this process: with no
  // such turn here, the member is interrupted and has no current turn.
  EXPECT_EQ(member.at("status"), Json("interrupted"));
  EXPECT_TRUE(member.at("currentTurnId").is_null());
  // Nothing runs, so a clean-up needs no force.
  EXPECT_EQ(kelvo_base::to_json_string(result("team/cleanup", R"({"teamId":")" + team + R"("})")),
            R"({"cleaned":true})");
}

TEST_F(TeamsTest, BadInputIsRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::string method;
    std::string params;
    std::string error;
  };
  // Shared by the rows whose team id is malformed: path parts, a slash, a leading dot, an empty
  // string and a space. The same answer is expected whichever method receives the id.
  const std::string bad_team = R"({"code":-32602,"message":"invalid team id","data":{"details":"invalid team id"}})";
  // Each row is one call with its exact error object. The codes are not uniform and are pinned as
  // they are: for the unknown team "nope", team/member/focus answers -32602, while
  // team/member/start and team/member/message answer -32000. The two pane methods are refused
  // whatever their params, so "{}" and "null" both appear.
  const Case cases[] = {
      {"team/read", R"({"teamId":"../etc"})", bad_team},
      {"team/cleanup", R"({"teamId":"a/b"})", bad_team},
      {"team/member/start", R"({"teamId":".hidden","name":"x"})", bad_team},
      {"team/member/message", R"({"teamId":"","memberId":"m","text":"t"})", bad_team},
      {"team/member/interrupt", R"({"teamId":"a b","memberId":"m"})", bad_team},
      {"team/member/focus", R"({"teamId":"../x","memberId":"m"})", bad_team},
      {"team/start", R"({"leadThreadId":"../x"})",
       R"({"code":-32602,"message":"invalid saved thread id","data":{"details":"invalid saved thread id"}})"},
      {"team/start", R"({"members":[{"name":"  "}]})",
       R"({"code":-32602,"message":"Invalid params: team member name must not be empty"})"},
      {"team/read", R"({})", R"({"code":-32602,"message":"Invalid params: missing field `teamId`"})"},
      {"team/member/focus", R"({"teamId":"nope","memberId":"m"})",
       R"({"code":-32602,"message":"Invalid params: unknown team \"nope\""})"},
      {"team/member/start", R"({"teamId":"nope","name":"x"})",
       R"({"code":-32000,"message":"unknown team \"nope\"","data":{"details":"unknown team \"nope\""}})"},
      {"team/member/message", R"({"teamId":"nope","memberId":"m","text":"t"})",
       R"({"code":-32000,"message":"unknown team \"nope\"","data":{"details":"unknown team \"nope\""}})"},
      {"team/pane/focus", "{}",
       R"({"code":-32601,"message":"team/pane/focus is only available inside a split-pane TUI backend; headless app-server clients should use team/member/focus","data":{"supportedAlternative":"team/member/focus"}})"},
      {"team/pane/cleanup", "null",
       R"({"code":-32601,"message":"team/pane/cleanup is only available inside a split-pane TUI backend; headless app-server clients should use team/member/focus","data":{"supportedAlternative":"team/member/focus"}})"},
  };
  // Taken before the table runs, so that a thread created by any refused call shows up in the
  // check after it.
  const std::size_t threads = thread_count();
  for (const auto& c : cases) EXPECT_EQ(error_text(c.method, c.params), c.error) << c.method << " " << c.params;
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(result("team/list", "{}").at("data").size(), 0u);
}

TEST_F(TeamsTest, MemberStartChecksBeforeItCreatesAThread) {
  std::string team = start_team();
  auto lead_thread = result("team/read", R"({"teamId":")" + team + R"("})").at("team").at("leadThreadId");
  // Subscribed after the team exists, so "team.started" is not among the events compared below.
  auto events = server_->subscribe_events();
  auto member = result("team/member/start", R"({"teamId":")" + team + R"(","name":"scout"})").at("member");
  EXPECT_EQ(member.at("id"), Json("member-1"));
  EXPECT_EQ(member.at("taskName"), Json("scout"));
  // The path is the lead's "/root" followed by the member's name. This is what makes names unique
  // in a team, as the refused second "scout" shows.
  EXPECT_EQ(member.at("agentPath"), Json("/root/scout"));
  EXPECT_EQ(member.at("parentThreadId"), lead_thread);
  EXPECT_EQ(member.at("status"), Json("idle"));
  EXPECT_EQ(team_events(events), std::vector<std::string>{"team.member_started"});
  // Reads the thread's stored metadata rather than the method's answer, to show that the link to
  // the lead's thread was really saved.
  auto stored = loop_.block_on(server_->runtime()->load_thread_metadata(member.at("threadId").get_string()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->parent_thread_id, std::optional<std::string>(lead_thread.get_string()));

  const std::size_t threads = thread_count();
  // The name is taken, so the path would be too. The check has to come before the thread is made;
  // otherwise the refusal would leave an orphan thread, which the count below would reveal.
  EXPECT_EQ(error_text("team/member/start", R"({"teamId":")" + team + R"(","name":"scout"})"),
            R"({"code":-32000,"message":"agent path \"/root/scout\" already exists","data":{"details":"agent path \"/root/scout\" already exists"}})");
  EXPECT_EQ(thread_count(), threads) << "a refused start leaves no thread behind";
  // The next member is member-2, so the refused start used up no number.
  EXPECT_EQ(result("team/member/start", R"({"teamId":")" + team + R"(","name":"other"})").at("member").at("id"),
            Json("member-2"));

  EXPECT_EQ(kelvo_base::to_json_string(
                result("team/member/focus", R"({"teamId":")" + team + R"(","memberId":"member-2"})")),
            R"({"focusedMemberId":"member-2"})");
  EXPECT_EQ(error_text("team/member/focus", R"({"teamId":")" + team + R"(","memberId":"ghost"})"),
            R"({"code":-32602,"message":"Invalid params: unknown team member \"ghost\""})");
}

TEST_F(TeamsTest, MessagesStartOrSteerTheMembersTurn) {
  auto [team, turn] = team_with_running_member();
  const auto view = result("team/read", R"({"teamId":")" + team + R"("})");
  const auto& worker = view.at("team").at("members").at(1);
  EXPECT_EQ(worker.at("status"), Json("running"));
  // The turn id returned by team/member/message is the one the team view reports, so a client can
  // match the two.
  EXPECT_EQ(worker.at("currentTurnId"), Json(turn));
  ASSERT_EQ(view.at("messages").size(), 1u);
  EXPECT_EQ(view.at("messages").at(std::size_t{0}).at("kind"), Json("NEW_TASK"));
  EXPECT_EQ(view.at("messages").at(std::size_t{0}).at("fromMemberId"), Json("lead"));

  // A second message goes into the running turn.
  auto steered = result("team/member/message", R"({"teamId":")" + team + R"(","memberId":"member-1","text":"also"})");
  // The same turn id comes back because the first turn is still held at the gate. Had it ended,
  // the message would need a new turn.
  EXPECT_EQ(steered.at("turnId"), Json(turn));

  EXPECT_EQ(error_text("team/member/message", R"({"teamId":")" + team + R"(","memberId":"ghost","text":"t"})"),
            R"({"code":-32000,"message":"unknown team member \"ghost\"","data":{"details":"unknown team member \"ghost\""}})");
  // A closed member takes no more work.
  std::string quiet = start_team(R"({"members":[{"name":"quiet"}]})");
  // Sets the stored status directly, so the refusal is tested without closing the member through a
  // team method.
  loop_.block_on(server_->runtime()->team_manager().update_member(
      quiet, "member-1", [](kelvo_api::teams::TeamMemberDescriptor& m) {
        m.status = kelvo_api::teams::TeamMemberStatus::Closed;
      }));
  // The error names the member "quiet", not its id "member-1".
  EXPECT_EQ(error_text("team/member/message", R"({"teamId":")" + quiet + R"(","memberId":"member-1","text":"t"})"),
            R"({"code":-32000,"message":"subagent quiet is closed","data":{"details":"subagent quiet is closed"}})");
}

TEST_F(TeamsTest, InterruptStopsOnlyARunningMembersTurn) {
  std::string idle_team = start_team(R"({"members":[{"name":"idle"}]})");
  // An idle member is not an error: the answer says that nothing was interrupted and gives no turn
  // id.
  EXPECT_EQ(kelvo_base::to_json_string(result(
                "team/member/interrupt", R"({"teamId":")" + idle_team + R"(","memberId":"member-1"})")),
            R"({"interrupted":false,"turnId":null})");

  auto [team, turn] = team_with_running_member();
  // Subscribed once the member is already running, so only events caused by the interrupt can
  // appear.
  auto events = server_->subscribe_events();
  auto stopped = result("team/member/interrupt", R"({"teamId":")" + team + R"(","memberId":"member-1"})");
  EXPECT_EQ(kelvo_base::to_json_string(stopped), R"({"interrupted":true,"turnId":")" + turn + R"("})");
  // An interrupted turn is announced with the same event kind as a finished one. The member's
  // status, read next, is what tells them apart.
  EXPECT_EQ(team_events(events), std::vector<std::string>{"team.member_completed"});
  const auto worker = result("team/read", R"({"teamId":")" + team + R"("})").at("team").at("members").at(1);
  EXPECT_EQ(worker.at("status"), Json("interrupted"));
  EXPECT_TRUE(worker.at("currentTurnId").is_null());
  // Waits for the interrupted turn to drain, so that it is not still winding down when the fixture
  // is taken apart.
  loop_.block_on(server_->runtime()->wait_turn_drained(turn));
}

TEST_F(TeamsTest, CleanupRefusesActiveTeamsUnlessForced) {
  auto [team, turn] = team_with_running_member();
  EXPECT_EQ(error_text("team/cleanup", R"({"teamId":")" + team + R"("})"),
            R"({"code":-32000,"message":"team \")" + team + R"(\" has active teammates; use forced cleanup","data":{"details":"team \")" +
                team + R"(\" has active teammates; use forced cleanup"}})");
  // The refused cleanup must leave the team in place.
  EXPECT_EQ(result("team/list", "{}").at("data").size(), 1u);

  // A member's inherited turn context goes with its team.
  const std::string worker_thread =
      result("team/read", R"({"teamId":")" + team + R"("})").at("team").at("members").at(1).at("threadId").get_string();
  kelvo_core::runtime::InheritedTurnContext inherited;
  inherited.workspace = "/ws";
  server_->runtime()->set_member_inherited_context(worker_thread, inherited);
  // Confirms the context was stored; without this, the later check that it is gone would also pass
  // if it had never been set.
  ASSERT_TRUE(server_->runtime()->member_inherited_context(worker_thread));

  auto events = server_->subscribe_events();
  EXPECT_EQ(kelvo_base::to_json_string(result("team/cleanup", R"({"teamId":")" + team + R"(","force":true})")),
            R"({"cleaned":true})");
  // The forced cleanup interrupts the member's turn, whose completion may be
  // published before the cleanup answers or after.
  auto kinds = team_events(events);
  // Dropping this kind leaves a comparison that holds whichever side of the answer the completion
  // falls on.
  std::erase(kinds, "team.member_completed");
  EXPECT_EQ(kinds, std::vector<std::string>{"team.cleanup_completed"});
  EXPECT_FALSE(server_->runtime()->member_inherited_context(worker_thread));
  // Needed because the forced cleanup can answer while the member's turn is still ending.
  loop_.block_on(server_->runtime()->wait_turn_drained(turn));
  EXPECT_FALSE(std::filesystem::exists(server_->runtime()->team_manager().team_file(team)));
  // A second cleanup of the same team, even without force, answers false instead of failing, so
  // repeating the call does no harm.
  EXPECT_EQ(kelvo_base::to_json_string(result("team/cleanup", R"({"teamId":")" + team + R"("})")),
            R"({"cleaned":false})");
  EXPECT_EQ(result("team/list", "{}").at("data").size(), 0u);
}

}  // namespace
}  // namespace kelvo_app_server::testing
