// Turns of agent-team members: mail in and out, member status, the end of
// a member's turn, and the "list_agents" tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_core/runtime/agent_control.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/tests/turn_engine_fixture.hpp"

namespace kelvo_core::runtime {
namespace {

namespace fs = std::filesystem;
using kelvo_api::teams::TeamMailboxMessageKind;
using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberStatus;
using kelvo_api::teams::TeamState;

// thread-1 leads team-a; m1 ("/root/reviewer") works in thread-2.
class EngineTeamTest : public ScratchBeforeEngine, public TurnEngineTest {
 protected:
  // The team folder is set while the configuration is built, because the team manager is taken
  // from the finished runtime. ScratchBeforeEngine is the first base, so it is constructed before
  // TurnEngineTest and destroyed after it.
  void SetUp() override {
    build(true, [this](RuntimeConfig& config) { config.team_data_dir = scratch_.path() / "teams"; });
    TeamState team;
    team.id = "team-a";
    team.lead_thread_id = "thread-1";
    team.members.push_back(teams::members::lead_member("thread-1", std::nullopt, std::nullopt,
                                                       kelvo_api::policy_mode::PolicyMode::Default));
    TeamMemberDescriptor member;
    member.id = "m1";
    member.name = "reviewer";
    member.task_name = "reviewer";
    member.agent_path = "/root/reviewer";
    member.thread_id = "thread-2";
    // The parent is the lead's own thread, so in these tests "the lead" and "the parent" are the
    // same receiver of m1's reports.
    member.parent_thread_id = "thread-1";
    team.members.push_back(member);
    team.created_at = kelvo_base::DateTime::now_utc();
    team.updated_at = team.created_at;
    run(teams().create_team(team));
  }

  teams::TeamManager& teams() { return runtime_->team_manager(); }
  // Asks the manager anew on each call, so a state held in a variable does not follow later
  // changes. The team must exist, since the result is dereferenced unchecked.
  TeamState team() { return *run(teams().get("team-a")); }
  // Returns a reference into `state`, which has to outlive its use; a temporary from team() lasts
  // just to the end of the full expression. The id must be present, because the search result is
  // dereferenced without a check.
  const TeamMemberDescriptor& member(const TeamState& state, const std::string& id) {
    return *std::find_if(state.members.begin(), state.members.end(),
                         [&](const TeamMemberDescriptor& m) { return m.id == id; });
  }
  // Queues a message for a member and returns its id, read from the state the append itself
  // returned. Without `from` the sender is shown as "/root" in the prompt.
  std::string mail(std::string to, std::string text, std::optional<std::string> from = std::nullopt,
                   TeamMailboxMessageKind kind = TeamMailboxMessageKind::NewTask) {
    auto state = run(teams().append_mailbox_message("team-a", std::move(from), std::move(to), kind,
                                                    std::move(text)));
    return state.mailbox.back().id;
  }
  // The turn's events and the team events published meanwhile, up to the
  // turn's terminal event.
  std::vector<EventEnvelope> turn_and_team_events(const std::string& turn_id) {
    // The coroutine takes all it needs as parameters, which are kept in its frame; captures would
    // stay in the closure object instead.
    return run([](EngineTeamTest* self, std::string turn) -> kelvo_base::Task<std::vector<EventEnvelope>> {
      std::vector<EventEnvelope> seen;
      for (;;) {
        auto got = co_await self->events_->recv_for(std::chrono::seconds(20));
        // Getting nothing from the wait fails the test with an error rather than letting it hang.
        // A received item that carries no value is skipped.
        if (!got) throw kelvo_base::Error("turn did not end");
        if (!got->has_value()) continue;
        EventEnvelope envelope = std::move(*got).value();
        const auto id = envelope.event.turn_id();
        const bool team_event = envelope.event.kind().starts_with("team.");
        // Team events are kept whichever turn they name, or none; other events must name exactly
        // this turn.
        if (!team_event && (!id || *id != turn)) continue;
        seen.push_back(std::move(envelope));
        // A team event cannot end the loop, so "team.member_completed" is collected and reading
        // goes on to the turn's own end. The failure check gets the whole list, not just the
        // newest event.
        if (!team_event && (seen.back().event.kind() == "turn.completed" || ended_after_failure(seen))) {
          co_return seen;
        }
      }
    }(this, turn_id));
  }
  // The turn of the next event of `kind` whose turn `wanted` accepts.
  std::string next_turn_event(std::string kind, std::function<bool(const std::string&)> wanted) {
    // Events that do not match are consumed and lost to later reads, so calls have to follow the
    // order in which the events are published.
    return run([](EngineTeamTest* self, std::string kind,
                  std::function<bool(const std::string&)> wanted) -> kelvo_base::Task<std::string> {
      for (;;) {
        auto got = co_await self->events_->recv_for(std::chrono::seconds(20));
        if (!got) throw kelvo_base::Error("no " + kind + " event");
        if (!got->has_value()) continue;
        const EventEnvelope envelope = std::move(*got).value();
        const auto id = envelope.event.turn_id();
        if (envelope.event.kind() == kind && id && wanted(std::string(*id))) co_return std::string(*id);
      }
    }(this, std::move(kind), std::move(wanted)));
  }
  // The request's latest user message.
  static std::string last_prompt(const kelvo_api::inference_request::AgentInferenceRequest& request) {
    // Searches from the back and returns a copy of the text, so the request may be a temporary. A
    // transcript without a user message gives an empty string.
    const std::span<const kelvo_api::transcript::TranscriptItem> transcript = request.transcript;
    for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
      if (const auto* message = std::get_if<kelvo_api::transcript::UserMessage>(&*it)) return message->text;
    }
    return {};
  }
};

TEST_F(EngineTeamTest, MemberTurnTakesItsMailAndReportsItsEndBeforeCompleting) {
  // Both messages are queued while the member is idle, so the next turn's start finds them
  // waiting. The second names m1 itself as sender, which shows as "/root/reviewer" in the prompt.
  mail("m1", "review a.txt");
  mail("m1", "and b.txt", std::string("m1"));
  engine_->push_round({script::text("looks good"), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("continue", "thread-2")));
  const auto events = turn_and_team_events(turn_id);

  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Mail comes first, in the order it was sent, with a blank line between messages. The turn's own
  // input follows under its own heading.
  EXPECT_EQ(last_prompt(requests[0]),
            "Message Type: NEW_TASK\nTask name: /root/reviewer\nSender: /root\nPayload:\nreview a.txt\n\n"
            "Message Type: NEW_TASK\nTask name: /root/reviewer\nSender: /root/reviewer\nPayload:\nand b.txt\n\n"
            "[Direct task input]\ncontinue");

  // Start events, then the member's status; its end before the turn's.
  const auto seen = kinds(events);
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(seen.begin(), seen.begin() + 4)),
            (std::vector<std::string>{"turn.lifecycle_updated", "turn.started", "turn.transcript_item_appended",
                                      "team.member_status_changed"}));
  const auto member_done = std::find(seen.begin(), seen.end(), "team.member_completed");
  ASSERT_NE(member_done, seen.end());
  // The last index is size minus one, so a smaller position means the member's end was published
  // before the turn's terminal event.
  EXPECT_LT(member_done - seen.begin(), static_cast<std::ptrdiff_t>(seen.size()) - 1);
  EXPECT_EQ(seen.back(), "turn.completed");
  // The script sends its text in one piece, which must reach the team as one delta.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "team.member_message_delta"), 1);
  // `seen` holds one kind per event in the same order, so a position found there also indexes
  // `events`.
  const auto* completed = kelvo_api::events::get_if<EventKind::TeamMemberCompleted>(events[member_done - seen.begin()].event);
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->status, TeamMemberStatus::Completed);
  EXPECT_EQ(completed->final_message, "looks good");
  EXPECT_EQ(completed->turn_id, turn_id);

  // The terminal event can arrive while the turn's task is still winding down, so the stored team
  // is read once the thread is idle.
  wait_idle("thread-2");
  const TeamState after = team();
  const auto& done = member(after, "m1");
  EXPECT_EQ(done.status, TeamMemberStatus::Completed);
  EXPECT_FALSE(done.current_turn_id);
  EXPECT_EQ(done.final_message, "looks good");
  // The two tasks keep places 0 and 1, and the member's report is appended as number 2.
  ASSERT_EQ(after.mailbox.size(), 3u);
  EXPECT_TRUE(after.mailbox[0].delivered && after.mailbox[1].delivered);
  const auto& report = after.mailbox[2];
  EXPECT_EQ(report.kind, TeamMailboxMessageKind::FinalAnswer);
  EXPECT_EQ(report.from_member_id, "m1");
  EXPECT_EQ(report.to_member_id, "lead");
  EXPECT_EQ(report.text, "Agent /root/reviewer finished with status Completed.\n\nFinal result:\nlooks good");
  EXPECT_FALSE(report.delivered) << "the lead is idle: the report waits for its next turn";
}

// A provider's cleanup of a turn that lasts until the test opens its gate.
class GatedCleanup final : public kelvo_api::inference_engine::ProviderTurnCleanup {
 public:
  explicit GatedCleanup(std::shared_ptr<script::Gate> gate) : gate_(std::move(gate)) {}
  // Reports pending cleanup at any time, even after the gate has opened; the end of the cleanup
  // shows through wait_for_cleanup().
  kelvo_api::lifecycle::TurnCleanupOwnership ownership() const override {
    return kelvo_api::lifecycle::TurnCleanupOwnership::ProviderCleanupPending;
  }
  kelvo_base::Task<void> wait_for_cleanup() const override { co_await gate_->wait(); }

 private:
  // Shared with the test, which opens the gate while the runtime may still hold this object.
  std::shared_ptr<script::Gate> gate_;
};

TEST_F(EngineTeamTest, MemberResultIsSteeredIntoTheParentsRunningTurn) {
  auto gate = std::make_shared<script::Gate>();
  auto member_gate = std::make_shared<script::Gate>();
  // Both threads draw from one queue of scripted rounds, so the order of their requests decides
  // who gets which. The lead has to ask first, then the member, then the lead again.
  engine_->push_round({script::wait_for(gate), script::completed()});       // the lead waits
  engine_->push_round({script::wait_for(member_gate), script::text("found it"), script::completed()});  // the member
  engine_->push_round({script::text("thanks"), script::completed()});       // the lead, after the steer
  const std::string lead_turn = run(runtime_->start_turn(request("coordinate", "thread-1")));
  // The lead holds the first scripted round before the member asks for one.
  run([](std::shared_ptr<ProgrammableEngine> engine) -> kelvo_base::Task<void> {
    // Polls at one-millisecond steps, at most 5000 times, so a lead that never asks leads to the
    // failed assertion below instead of a hang.
    for (int i = 0; i < 5000 && engine->requests().empty(); ++i) co_await kelvo_base::sleep(std::chrono::milliseconds(1));
  }(engine_));
  ASSERT_EQ(engine_->requests().size(), 1u);
  const std::string member_turn = run(runtime_->start_turn(request("search", "thread-2")));
  // The member's end lags behind its report to the lead (its provider still
  // cleans up) until the lead's turn has ended: the lead's end must not wait
  // for the member's, and either may come first.
  auto cleanup_gate = std::make_shared<script::Gate>();
  // Registration needs the member's turn id, so it follows the start. It must come before the
  // member's gate opens, or the member could end without waiting for this cleanup.
  runtime_->register_provider_turn_cleanup(member_turn, std::make_shared<GatedCleanup>(cleanup_gate));
  member_gate->open();
  // The lead's "turn.steered" passes while the member's turn ends; both ends
  // are read in one pass.
  struct Seen {
    std::optional<EventEnvelope> steered;
    std::vector<EventEnvelope> lead;
    bool member_ended = false;
    // Set at the moment the lead's end is read, from whether the member's end had been read by
    // then.
    bool lead_ended_first = false;
  };
  // One loop reads for both turns because reading consumes events: waiting for one turn's end
  // first could throw away the other's.
  const Seen seen = run([](decltype(this) self, std::string lead, std::string member,
                           std::shared_ptr<script::Gate> cleanup) -> kelvo_base::Task<Seen> {
    Seen out;
    bool lead_ended = false;
    while (!lead_ended || !out.member_ended) {
      auto got = co_await self->events_->recv_for(std::chrono::seconds(20));
      if (!got) throw kelvo_base::Error("the turns did not end");
      if (!got->has_value()) continue;
      EventEnvelope envelope = std::move(*got).value();
      const auto turn = envelope.event.turn_id();
      if (!turn || (*turn != lead && *turn != member)) continue;
      const auto kind = envelope.event.variant();
      const bool end = kind == EventKind::TurnCompleted || kind == EventKind::TurnInterrupted;
      // Of the member's events just the end matters, and once seen it stays recorded.
      if (*turn == member) {
        out.member_ended = out.member_ended || end;
        continue;
      }
      // Keeps the first steer, as a copy, because the next line moves the envelope into the list.
      if (kind == EventKind::TurnSteered && !out.steered) out.steered = envelope;
      out.lead.push_back(std::move(envelope));
      if (end && !lead_ended) {
        lead_ended = true;
        out.lead_ended_first = !out.member_ended;
        // Lets the member's cleanup finish now that the lead has ended. If the lead's end waited
        // for the member's, this line would not be reached and the wait above would throw.
        cleanup->open();
      }
    }
    co_return out;
  }(this, lead_turn, member_turn, cleanup_gate));
  ASSERT_TRUE(seen.steered) << "no turn.steered event";
  EXPECT_TRUE(seen.lead_ended_first) << "the lead's end waited for its member's";
  const EventEnvelope& steered = *seen.steered;
  const std::vector<EventEnvelope>& lead_events = seen.lead;
  // The lead's first round waits on this gate, yet the lead's turn has already ended by now: the
  // steered mail cut that wait short. Opening it here releases whatever still waits on it.
  gate->open();
  EXPECT_EQ(kinds(lead_events).back(), "turn.completed");
  // The last request is the lead's round after the steer. The span below looks into this local
  // copy, so the copy has to stay alive.
  const auto requests = engine_->requests();
  const std::span<const kelvo_api::transcript::TranscriptItem> transcript = requests.back().transcript;
  const auto last_user = std::find_if(transcript.rbegin(), transcript.rend(), [](const auto& item) {
    return std::holds_alternative<kelvo_api::transcript::UserMessage>(item);
  });
  ASSERT_NE(last_user, transcript.rend());
  const auto& mail = std::get<kelvo_api::transcript::UserMessage>(*last_user).text;
  // "Task name" is the receiver, here the lead at "/root", while "Sender" is the member that
  // finished.
  EXPECT_EQ(mail.str(),
            "Message Type: FINAL_ANSWER\nTask name: /root\nSender: /root/reviewer\nPayload:\n"
            "Agent /root/reviewer finished with status Completed.\n\nFinal result:\nfound it");
  // The mail, perhaps a huge answer, is held once: its event and the lead's
  // transcript share the text the steer queued.
  const auto* announced = kelvo_api::events::get_if<EventKind::TurnSteered>(steered.event);
  ASSERT_NE(announced, nullptr);
  EXPECT_EQ(announced->message, mail);
  // Equal text would also hold for two copies; comparing shared() shows that both refer to the
  // same stored text.
  EXPECT_EQ(announced->message.shared(), mail.shared());
  wait_idle("thread-1");
  const TeamState after = team();
  // No task was mailed in this test, so the report is the one entry. It is marked delivered and no
  // longer reserved, because the running lead took it in.
  ASSERT_EQ(after.mailbox.size(), 1u);
  EXPECT_TRUE(after.mailbox[0].delivered);
  EXPECT_FALSE(teams().reservation_of(after.mailbox[0].id));
}

TEST_F(EngineTeamTest, FailingTeamReportFailsTheTurnInsteadOfCompletingIt) {
  auto gate = std::make_shared<script::Gate>();
  // The gate keeps the member in its round until the folder has been replaced, so the report at
  // its end is what meets the failure.
  engine_->push_round({script::wait_for(gate), script::text("done"), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("work", "thread-2")));
  // The team folder becomes unwritable while the member works.
  fs::remove_all(scratch_.path() / "teams");
  // A plain file now has the folder's name, so nothing can be created below it. The folder has to
  // be removed first for the file to be opened, and the temporary stream closes at the end of this
  // statement, before the gate opens.
  std::ofstream(scratch_.path() / "teams") << "not a folder";
  gate->open();
  const auto events = turn_and_team_events(turn_id);
  const auto seen = kinds(events);
  // The failure must be announced once, with no sign of success beside it, either for the turn or
  // for the member.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "turn.failed"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "turn.completed"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "team.member_completed"), 0);
}

TEST_F(EngineTeamTest, FailedAndInterruptedMemberTurnsAreReported) {
  struct Case {
    bool interrupt;
    TeamMemberStatus status;
    std::string report;
  };
  // Text streamed before the failure is still reported as the final result, followed by the error.
  // The interrupted turn produced no text and no error, so its report is the status line alone.
  const std::vector<Case> cases = {
      {false, TeamMemberStatus::Failed,
       "Agent /root/reviewer finished with status Failed.\n\nFinal result:\nhalf\n\nTerminal error:\nmodel overloaded"},
      {true, TeamMemberStatus::Interrupted, "Agent /root/reviewer finished with status Interrupted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto gate = std::make_shared<script::Gate>();
    if (c.interrupt) {
      // The round must hang for the interruption to meet a running turn; without the gate it could
      // complete first.
      engine_->push_round({script::wait_for(gate), script::completed()});
    } else {
      engine_->push_round({script::text("half"), script::failed("model overloaded")});
    }
    const std::string turn_id = run(runtime_->start_turn(request("work", "thread-2")));
    if (c.interrupt) run(runtime_->interrupt_turn("thread-2", turn_id));
    const auto events = until_turn_ends(turn_id);
    // Opened before the drain is awaited, so that the scripted round is not left waiting. In the
    // failed case nothing waits on this gate.
    gate->open();
    run(runtime_->wait_turn_drained(turn_id));
    wait_idle("thread-2");
    const TeamState after = team();
    EXPECT_EQ(member(after, "m1").status, c.status);
    ASSERT_FALSE(after.mailbox.empty());
    // Both cases run against the same team, so the mailbox grows and the newest report is the last
    // entry.
    EXPECT_EQ(after.mailbox.back().text, c.report);
    const auto seen = kinds(events);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "turn.completed"), 0);
  }
}

TEST_F(EngineTeamTest, InterruptionGivesBackMailTheTurnHadNotTakenIn) {
  auto gate = std::make_shared<script::Gate>();
  engine_->push_round({script::wait_for(gate), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("work", "thread-2")));
  // Sent after the turn has started, so the turn's opening prompt does not contain it.
  const std::string late = mail("m1", "late news");
  // Reserved for the running turn as a delivery would, not yet taken in.
  ASSERT_EQ(run(teams().reserve_pending_mailbox_messages("team-a", "m1", turn_id)).size(), 1u);
  EXPECT_EQ(teams().reservation_of(late), turn_id);
  run(runtime_->interrupt_turn("thread-2", turn_id));
  // Checked before the turn's end is awaited: the reservation must be gone by the time
  // interrupt_turn() returns.
  EXPECT_FALSE(teams().reservation_of(late));
  until_turn_ends(turn_id);
  gate->open();
  run(runtime_->wait_turn_drained(turn_id));
  wait_idle("thread-2");

  engine_->push_round({script::text("ok"), script::completed()});
  // With empty input the prompt is made of the waiting mail alone, without the "[Direct task
  // input]" heading. Finding the mail here shows that the interrupted turn did not use it up.
  const std::string next = run(runtime_->start_turn(request("", "thread-2")));
  until_turn_ends(next);
  const auto requests = engine_->requests();
  EXPECT_EQ(last_prompt(requests.back()),
            "Message Type: NEW_TASK\nTask name: /root/reviewer\nSender: /root\nPayload:\nlate news");
}

TEST_F(EngineTeamTest, AFollowUpSteeredIntoAFinishingTurnStartsTheMembersNextTurn) {
  // The test holds the team operation lock as a follow-up's caller does; the
  // failed turn's report to its team waits for it, so the turn is past its
  // last round but still the member's active turn.
  auto operation = run(runtime_->team_operation_lock().lock());
  engine_->push_round({script::text("half"), script::failed("model overloaded")});
  const std::string first = run(runtime_->start_turn(request("work", "thread-2")));
  // Once "turn.failed" has been published the model round is over, while the lock still holds back
  // the report to the team.
  EXPECT_EQ(next_turn_event("turn.failed", [&](const std::string& id) { return id == first; }), first);
  ASSERT_EQ(runtime_->active_turn_for_thread("thread-2"), first);

  // Queued before the follow-up because the next turn starts by itself as soon as the first one
  // ends, and its request needs a round to answer it.
  engine_->push_round({script::text("on it"), script::completed()});
  // Called with the lock already held by this test. It returns the id of the failing turn, so the
  // task was steered there instead of starting a new turn.
  EXPECT_EQ(run(agent_control::followup_team_member_locked(*runtime_, "next task", "thread-1", "team-a", "m1")), first);
  // Releases the waiting report. The first turn cannot end before this, and without its end no
  // next turn would start.
  operation.unlock();

  // The failed turn never took the task in; its end starts the next turn.
  const std::string next =
      next_turn_event("turn.started", [&](const std::string& id) { return id != first; });
  EXPECT_EQ(kinds(until_turn_ends(next)).back(), "turn.completed");
  wait_idle("thread-2");
  EXPECT_EQ(last_prompt(engine_->requests().back()),
            "Message Type: NEW_TASK\nTask name: /root/reviewer\nSender: /root\nPayload:\nnext task");
  const TeamState after = team();
  EXPECT_EQ(member(after, "m1").status, TeamMemberStatus::Completed);
  EXPECT_EQ(member(after, "m1").final_message, "on it");
  // Looked up by kind, because reports of finished turns share the mailbox with the task.
  const auto task = std::find_if(after.mailbox.begin(), after.mailbox.end(),
                                 [](const auto& m) { return m.kind == TeamMailboxMessageKind::NewTask; });
  ASSERT_NE(task, after.mailbox.end());
  EXPECT_TRUE(task->delivered);
}

TEST_F(EngineTeamTest, MailSteeredIntoARunningTurnIsDeliveredWhenTakenIn) {
  auto gate = std::make_shared<script::Gate>();
  // The first round stays open on the gate, so the turn is still running when the mail is offered
  // to it; the second answers after the steer.
  engine_->push_round({script::wait_for(gate), script::completed()});
  engine_->push_round({script::text("got it"), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("work", "thread-2")));
  const std::string id = mail("m1", "one more thing");

  // A turn that is not running: the reservation is given back.
  try {
    run(runtime_->deliver_pending_team_mailbox("team-a", "m1", "thread-2", "no-such-turn"));
    ADD_FAILURE() << "expected the steer to fail";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "no active turn to steer");
  }
  // A reservation left behind would keep the message tied to a turn that cannot take it.
  EXPECT_FALSE(teams().reservation_of(id));

  // Returns the turn that was steered, in contrast to the empty result for an idle member further
  // down.
  EXPECT_EQ(run(runtime_->try_deliver_team_mailbox_to_active_turn("team-a", member(team(), "m1"))), turn_id);
  // The turn holds the mail until it takes the steer in, which it may have
  // done already: the mark comes before the reservation goes.
  if (const auto reserved = teams().reservation_of(id); reserved) {
    // Read into a local first: asking a second time could give another answer if the turn took the
    // mail in between.
    EXPECT_EQ(*reserved, turn_id);
  } else {
    EXPECT_TRUE(team().mailbox[0].delivered);
  }
  gate->open();
  const auto events = until_turn_ends(turn_id);
  const auto seen = kinds(events);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "turn.steered"), 1);
  EXPECT_EQ(seen.back(), "turn.completed");
  wait_idle("thread-2");
  EXPECT_TRUE(team().mailbox[0].delivered);
  EXPECT_FALSE(teams().reservation_of(id));
  // An idle member: nothing is steered, the mail waits. The ended turn's
  // task may still be winding down, and a new task it finds there starts
  // the member's next turn: the mail here is a plain message, which waits.
  const std::string later = mail("m1", "later", std::nullopt, TeamMailboxMessageKind::Message);
  EXPECT_FALSE(run(runtime_->try_deliver_team_mailbox_to_active_turn("team-a", member(team(), "m1"))));
  EXPECT_FALSE(teams().reservation_of(later));
  EXPECT_FALSE(team().mailbox.back().delivered);
}

TEST_F(EngineTeamTest, ThreadEventDeliveryToAClosedMemberIsNotAdmitted) {
  // An ordinary turn runs to its end first, so thread-2 is idle with a finished turn behind it
  // when the member's status is changed.
  engine_->push_round({script::text("first"), script::completed()});
  const std::string first = run(runtime_->start_turn(request("first", "thread-2")));
  until_turn_ends(first);
  wait_idle("thread-2");

  struct Case {
    TeamMemberStatus status;
    bool admitted;
  };
  // Closed comes first. Its refused delivery leaves the "tick" round in the queue, where the Idle
  // case can use it; both rounds are alike, so it does not matter which one answers.
  for (const Case c : {Case{TeamMemberStatus::Closed, false}, Case{TeamMemberStatus::Idle, true}}) {
    SCOPED_TRACE(static_cast<int>(c.status));
    run(teams().update_member("team-a", "m1", [&](TeamMemberDescriptor& m) { m.status = c.status; }));
    engine_->push_round({script::text("tick"), script::completed()});
    // Refusal is an empty result, not an exception, so the loop can compare both outcomes in the
    // same way.
    auto admitted = run(runtime_->start_turn_admitted(request("event payload", "thread-2"), std::string("sub-1"), false));
    EXPECT_EQ(admitted.has_value(), c.admitted);
    if (admitted) {
      until_turn_ends(*admitted);
      wait_idle("thread-2");
    }
  }
}

TEST_F(EngineTeamTest, ListAgentsRunsThroughATurnAndItsErrorsAreResults) {
  // The first round asks for the tool and the second answers with its result in the transcript,
  // which makes two requests for one turn.
  engine_->push_round({script::tool_call("call-1", "list_agents", "{}"), script::completed("tool_use")});
  engine_->push_round({script::text("two agents"), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("who is there?", "thread-1")));
  EXPECT_EQ(kinds(until_turn_ends(turn_id)).back(), "turn.completed");
  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Points into `requests`, so that local copy must outlive it. If there were several tool
  // results, the last would be kept.
  const kelvo_api::transcript::ToolResultRecord* result = nullptr;
  for (const auto& item : requests[1].transcript) {
    if (const auto* r = kelvo_api::transcript::item_if<kelvo_api::transcript::ToolResultRecord>(&item)) result = r;
  }
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(result->is_error) << result->result;
  // The count covers the whole team, the calling lead included: the lead and m1 make two.
  EXPECT_NE(result->result.find("2 subagent(s)"), std::string::npos) << result->result;

  struct Case {
    std::string tool;
    kelvo_base::Json arguments;
    std::string expected;  // output text, or the error kind
  };
  // A prefix without a leading slash is taken relative to the caller, so "reviewer" finds
  // "/root/reviewer". "/root/rev" finds nothing, because a prefix must end at a whole path
  // segment. An unknown argument name is an error rather than being ignored.
  const std::vector<Case> cases = {
      {"list_agents", kelvo_base::parse_json(R"({"path_prefix":"reviewer"})"), "1 subagent(s)"},
      {"list_agents", kelvo_base::parse_json(R"({"path_prefix":"/root/rev"})"), "0 subagent(s)"},
      {"list_agents", kelvo_base::parse_json(R"({"prefix":"x"})"), "invalid_arguments"},
      {"spawn_agents", kelvo_base::Json::object(), "unknown_agent_control_tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // "turn-x" was never started, so this call works without a running turn. Bad input comes back
    // as an answer with an error kind, not as an exception.
    auto answer = run(runtime_->execute_agent_control_tool("thread-1", "turn-x", "call-9", c.tool, c.arguments));
    EXPECT_EQ(answer.call_id, "call-9");
    if (answer.is_error) {
      EXPECT_EQ(answer.data["error"]["kind"].get_string(), c.expected);
    } else {
      EXPECT_EQ(answer.output, c.expected);
      EXPECT_TRUE(answer.data.contains("agents"));
    }
  }
  // A thread in no team sees nobody.
  auto lonely = run(runtime_->execute_agent_control_tool("thread-9", "t", "c", "list_agents", kelvo_base::Json::object()));
  EXPECT_EQ(lonely.output, "0 subagent(s)");

  // The registered tool itself only refuses.
  auto tool = runtime_->tool_registry().get("list_agents");
  ASSERT_NE(tool, nullptr);
  // Executed straight from the registry, the tool has no runtime to answer from and points to that
  // through its error kind.
  kelvo_api::tools::ToolCall call;
  call.id = "direct";
  call.name = "list_agents";
  auto refused = run(tool->execute(call, {}));
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.data["error"]["kind"].get_string(), "runtime_control_required");
}

TEST_F(EngineTeamTest, RuntimeViewsShowStaleRunningMembersInterrupted) {
  // Stores a Running status whose turn id belongs to no turn of this runtime, which is what makes
  // the member stale.
  run(teams().update_member("team-a", "m1", [](TeamMemberDescriptor& m) {
    m.status = TeamMemberStatus::Running;
    m.current_turn_id = "gone";
  }));
  // The correction is made in the returned view: the view says Interrupted while the stored state
  // still says Running.
  auto view = run(runtime_->read_team("team-a"));
  ASSERT_TRUE(view);
  EXPECT_EQ(member(*view, "m1").status, TeamMemberStatus::Interrupted);
  EXPECT_EQ(member(team(), "m1").status, TeamMemberStatus::Running) << "the file is not changed";
  EXPECT_FALSE(run(runtime_->read_team("nope")));
  // In this team of two, the lead's thread and the member's thread each get one entry. A thread
  // outside any team gets none.
  EXPECT_EQ(run(runtime_->caller_agents("thread-2")).size(), 1u);
  EXPECT_EQ(run(runtime_->caller_agents("thread-1")).size(), 1u);
  EXPECT_TRUE(run(runtime_->caller_agents("thread-9")).empty());

  // Team clean-up forgets what member threads would inherit, only theirs.
  runtime_->set_member_inherited_context("thread-2", InheritedTurnContext{"/w", std::string("sys"), {}, {}, {}});
  runtime_->set_member_inherited_context("thread-9", InheritedTurnContext{"/w", {}, {}, {}, {}});
  EXPECT_EQ(runtime_->member_inherited_context("thread-2")->system, "sys");
  // The team's member list decides what is dropped: thread-2 belongs to m1, whereas thread-9 is in
  // no team and keeps its context.
  runtime_->forget_team_inherited_contexts(team());
  EXPECT_FALSE(runtime_->member_inherited_context("thread-2"));
  EXPECT_TRUE(runtime_->member_inherited_context("thread-9"));
}

TEST_F(EngineTeamTest, ThreadEventsReachTheFamilyAndTheTeamOfThePublisher) {
  {
    // The mutex guards remembered_requests. The inner block releases it before the runtime is
    // called, so no runtime call is made with it held.
    std::lock_guard lock(runtime_->turn_registry().remembered_mutex);
    runtime_->turn_registry().remembered_requests.insert_or_assign("thread-2", request("earlier", "thread-2"));
  }
  // Thread-2 holds the one subscription in this test, so a count of 1 below means that thread-2
  // was reached.
  run(runtime_->execute_event_tool("thread-2", "subscribe_event",
                                   kelvo_base::Json{{"topic", "ci"}, {"prompt", "watch"}}));
  struct Case {
    std::optional<std::string> publisher;
    std::uint64_t reached;
  };
  const std::vector<Case> cases = {
      {std::string("thread-1"), 1},  // the lead, another family, same team
      {std::string("thread-2"), 1},  // the subscriber itself
      {std::string("thread-9"), 0},  // neither family nor team
      {std::nullopt, 1},             // a client
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publisher.value_or("client"));
    // The subscription outlives a delivery, so every publisher in the table is measured against
    // the same one. A publisher out of reach gives a count of zero, not an error.
    EXPECT_EQ(run(runtime_->publish_thread_event("ci", "build failed", c.publisher)), c.reached);
  }
}

}  // namespace
}  // namespace kelvo_core::runtime
