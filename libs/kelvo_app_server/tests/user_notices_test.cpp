/*
 * Checks how runtime events become user notices, first the mapping alone and then the delivery
 * through a running app server. The mapping test builds each event from JSON text, so payload
 * decoding is exercised along with the notice's id, title, kind, body and metadata. The delivery
 * tests register three recording sinks, one of which throws on each delivery, run a turn and poll
 * the last sink until the turn's notice has arrived.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app_server_fixture.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/notifications.hpp"
#include "kelvo_app_server/user_notices.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace {

namespace events = kelvo_api::events;
namespace n = kelvo_api::notifications;
using kelvo_base::Json;
using kelvo_base::parse_json;

// Flattens a kind to one string so that the table below can hold plain text. The "custom:" prefix
// keeps a custom name apart from a built-in one: a custom "task_failed" would read
// "custom:task_failed" and not match.
std::string kind_text(const n::NotificationKind& kind) {
  switch (kind.name) {
    case n::NotificationKindName::NeedsInput:
      return "needs_input";
    case n::NotificationKindName::TurnIdle:
      return "turn_idle";
    case n::NotificationKindName::TaskCompleted:
      return "task_completed";
    case n::NotificationKindName::TaskFailed:
      return "task_failed";
    case n::NotificationKindName::Custom:
      return "custom:" + kind.custom;
  }
  return "?";
}

events::KelvoEvent event_of(events::EventKind kind, const std::string& payload) {
  return events::KelvoEvent::from_payload_json(kind, parse_json(payload));
}

// The inside of a JSON object without its braces, so that each row can wrap it and put its own
// members, such as "error" or "reason", in front. The line break and indentation fall between
// members, where JSON ignores them.
const std::string kRun =
    R"("run":{"runId":"r1","automationId":"nightly","occurrenceKey":"k","state":"running",
       "scheduledFor":"2026-01-01T00:00:00Z","threadId":"th","turnId":"tu"},"timestamp":"2026-01-01T00:00:00Z")";

TEST(UserNotices, EachEventKindGivesItsNotice) {
  struct Case {
    events::EventKind kind;
    std::string payload;
    std::string id, title, kind_text;
    // Empty means the notice must have no body at all; an empty string would not compare equal.
    std::optional<std::string> body;
    std::string metadata;
  };
  const std::string at = R"("timestamp":"2026-01-01T00:00:00Z")";
  // Two pairs of rows differ in one value only. A failed automation whose error speaks of user
  // input, here in capitals, becomes a needs_input notice with its own id prefix, while "exit 3"
  // stays a plain failure. A completed task without an exit code still lists exit_code in its
  // metadata, as null. The first row has a null reason, so its body is made from the tool name.
  const std::vector<Case> cases = {
      {events::EventKind::ApprovalRequested,
       R"({"thread_id":"th","turn_id":"tu","approval_id":"a1","tool_id":"call-1","tool_name":"shell","reason":null,)" +
           at + "}",
       "approval-a1", "Approval needed", "needs_input", "shell is waiting for approval", R"({"tool_call_id":"call-1"})"},
      {events::EventKind::UserInputRequested,
       R"({"thread_id":"th","turn_id":"tu","request_id":"q1","questions":[],)" + at + "}", "user-input-q1",
       "Input needed", "needs_input", "The agent is waiting for a user choice.", R"({"request_id":"q1"})"},
      {events::EventKind::AutomationStarted, "{" + kRun + "}", "automation-started-r1", "Automation started",
       "custom:automation_started", "nightly is running", R"({"automation_id":"nightly","run_id":"r1"})"},
      {events::EventKind::AutomationCompleted, "{" + kRun + "}", "automation-completed-r1", "Automation completed",
       "custom:automation_completed", "nightly completed", R"({"automation_id":"nightly","run_id":"r1"})"},
      {events::EventKind::AutomationFailed, R"({"error":"needs USER INPUT to go on",)" + kRun + "}",
       "automation-needs-input-r1", "Automation needs input", "needs_input", "needs USER INPUT to go on",
       R"({"automation_id":"nightly","run_id":"r1"})"},
      {events::EventKind::AutomationFailed, R"({"error":"exit 3",)" + kRun + "}", "automation-failed-r1",
       "Automation failed", "custom:automation_failed", "exit 3", R"({"automation_id":"nightly","run_id":"r1"})"},
      {events::EventKind::AutomationSkipped, R"({"reason":"already running",)" + kRun + "}", "automation-skipped-r1",
       "Automation skipped", "custom:automation_skipped", "already running",
       R"({"automation_id":"nightly","run_id":"r1"})"},
      {events::EventKind::TaskCompleted, R"({"task_id":"t1","exit_code":0,"payload":null,)" + at + "}",
       "task-completed-t1", "Task completed", "task_completed", "t1 finished", R"({"exit_code":0})"},
      {events::EventKind::TaskCompleted, R"({"task_id":"t2","exit_code":null,"payload":null,)" + at + "}",
       "task-completed-t2", "Task completed", "task_completed", "t2 finished", R"({"exit_code":null})"},
      {events::EventKind::TaskFailed, R"({"task_id":"t3","error":"boom",)" + at + "}", "task-failed-t3",
       "Task failed", "task_failed", "boom", "{}"},
      {events::EventKind::TurnCompleted, R"({"thread_id":"th","turn_id":"tu",)" + at + "}", "turn-idle-tu",
       "Turn finished", "turn_idle", std::nullopt, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto notice = kelvo_app_server::notification_for_event(event_of(c.kind, c.payload));
    // Stops the test here, since the checks below dereference the notice.
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->id, c.id);
    EXPECT_EQ(notice->title, c.title);
    EXPECT_EQ(kind_text(notice->kind), c.kind_text);
    EXPECT_EQ(notice->body, c.body);
    // Key order is part of the notice.
    EXPECT_EQ(kelvo_base::to_json_string(notice->metadata), c.metadata);
  }
  // The table does not cover thread and turn ids, so they are checked once, on the approval row;
  // it has to stay first in the table.
  auto approval = kelvo_app_server::notification_for_event(event_of(cases[0].kind, cases[0].payload));
  EXPECT_EQ(approval->thread_id, std::optional<std::string>("th"));
  EXPECT_EQ(approval->turn_id, std::optional<std::string>("tu"));

  const auto started = event_of(events::EventKind::TurnStarted,
                                R"({"thread_id":"th","turn_id":"tu","timestamp":"2026-01-01T00:00:00Z"})");
  EXPECT_FALSE(kelvo_app_server::notification_for_event(started).has_value());
}

// Records what it is given; the thrower fails every delivery.
class RecordingSink final : public n::NotificationSink {
 public:
  RecordingSink(std::string id, bool throws) : id_(std::move(id)), throws_(throws) {}
  std::string id() const override { return id_; }
  kelvo_base::Task<void> deliver(n::Notification notice) override {
    {
      // The id is recorded before the throw, so the failing sink can also prove that it was
      // reached. The inner block releases the lock before the coroutine ends or throws.
      std::lock_guard lock(mutex_);
      seen_.push_back(notice.id);
    }
    if (throws_) throw kelvo_base::Error("sink is gone");
    co_return;
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string id_;
  bool throws_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

class AppServerNotices : public kelvo_app_server::testing::AppServerTest {
 protected:
  void extend_registry(kelvo_api::extension::ExtensionRegistryBuilder& builder) override {
    // The failing sink is registered first on purpose: if its error ended the delivery, the two
    // after it would see nothing.
    builder.notification_sink(failing_);
    builder.notification_sink(first_);
    builder.notification_sink(second_);
  }
  // Waits (on the test's own clock) until the sink has seen `count` notices.
  std::vector<std::string> wait_seen(const RecordingSink& sink, std::size_t count) {
    // At most 2000 waits of 5 ms, about ten seconds. On a timeout the caller gets what has arrived
    // so far, and its comparison fails instead of hanging.
    for (int i = 0; i < 2000 && sink.seen().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return sink.seen();
  }
  std::shared_ptr<RecordingSink> failing_ = std::make_shared<RecordingSink>("failing", true);
  std::shared_ptr<RecordingSink> first_ = std::make_shared<RecordingSink>("first", false);
  std::shared_ptr<RecordingSink> second_ = std::make_shared<RecordingSink>("second", false);
};

TEST_F(AppServerNotices, AFinishedTurnReachesEverySinkPastAFailingOne) {
  const std::string thread = new_thread();
  const std::string turn = run_turn(thread, "hi");
  const std::vector<std::string> expected = {"turn-idle-" + turn};
  // Only the sink registered last is waited for. The two checks after it read at once, so they
  // count on the earlier sinks having been served by then.
  EXPECT_EQ(wait_seen(*second_, 1), expected);
  EXPECT_EQ(first_->seen(), expected);
  EXPECT_EQ(failing_->seen(), expected);
}

TEST_F(AppServerNotices, ABurstPastTheBusCapacityDoesNotSilenceLaterNotices) {
  const std::string thread = new_thread();
  // More than the bus keeps, in one wake: every receiver falls behind.
  // Events that clients are never sent, so only the bus's receivers lag.
  std::vector<events::KelvoEvent> burst;
  for (int i = 0; i < 20000; ++i) {
    burst.push_back(events::KelvoEvent::with_default_payload(events::EventKind::RuntimeStarted));
  }
  server_->runtime()->event_bus().send_all(std::move(burst));
  const std::string turn = run_turn(thread, "after the burst");
  // Exact equality also shows that the burst itself led to no notice in this sink up to that
  // moment, only the turn that followed it.
  const std::vector<std::string> expected = {"turn-idle-" + turn};
  EXPECT_EQ(wait_seen(*second_, 1), expected);
}

}  // namespace
