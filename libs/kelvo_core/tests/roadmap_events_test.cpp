/*
 * Checks that changes to a roadmap reach subscribers as "roadmap.changed" events and stay out of
 * the stored thread log. A fake backend keeps a growing list of events; attaching a thread appends
 * to it, and the runtime publishes what was added. The fixture runs the coroutines on its own loop
 * and drains one receiver between steps, so each check sees just what came after the previous
 * drain.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/events/roadmap.hpp"
#include "kelvo_core/tests/threads_fixtures.hpp"

namespace kelvo_core::runtime {
namespace {

namespace ev = kelvo_api::events;
using roadmap::RoadmapEvent;
using roadmap::RoadmapEventKind;

// The event list is public so that a test can plant history the runtime did not cause, and refuse
// makes the next attachments fail.
class FakeRoadmaps final : public roadmap::RoadmapRuntime {
 public:
  std::vector<RoadmapEvent> events;
  bool refuse = false;

  std::size_t event_count() const override { return events.size(); }
  // Pairs with event_count: a count taken before an attachment is the index of the first event it
  // adds. With one older event the count is 1, and events_since(1) skips it. An index above the
  // list's size would give an invalid range.
  std::vector<RoadmapEvent> events_since(std::size_t first) const override {
    return {events.begin() + static_cast<std::ptrdiff_t>(first), events.end()};
  }
  kelvo_base::Task<kelvo_base::Json> attach_roadmap_thread(std::string path, std::string task_id,
                                                           std::string thread_id,
                                                           std::optional<std::string> text) override {
    // Thrown before the push_back, so a refused attachment leaves no event behind. As this is a
    // coroutine, the error comes out when the task is run, not as a plain throw from the call.
    if (refuse) throw kelvo_base::Error("task " + task_id + " is not in " + path);
    events.push_back(RoadmapEvent{path, task_id, thread_id, kelvo_base::DateTime::now_utc(),
                                  RoadmapEventKind::ThreadAttached});
    co_return kelvo_base::Json{{"attached", thread_id}, {"note", text.value_or("")}};
  }
};

class RoadmapEventsTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return loop_.block_on(std::move(task));
  }
  // Takes everything waiting in the receiver and keeps the roadmap events; other kinds are dropped
  // for good. A second call therefore returns only newer events, and calling it without using the
  // result clears the queue.
  std::vector<ev::EventEnvelope> roadmap_envelopes() {
    std::vector<ev::EventEnvelope> out;
    for (auto got = events_.try_recv(); got.has_value(); got = events_.try_recv()) {
      if (got.value().kind == "roadmap.changed") out.push_back(got.value());
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: the runtime needs the store, the
  // receiver needs the runtime, and the loop outlives them all.
  kelvo_base::Runtime loop_;
  std::shared_ptr<testing::FlakyThreadStore> store_ = std::make_shared<testing::FlakyThreadStore>();
  std::shared_ptr<Runtime> runtime_ = testing::make_threads_runtime({store_, {}, {}});
  ev::EventReceiver events_ = runtime_->subscribe_events();
  std::shared_ptr<FakeRoadmaps> roadmaps_ = std::make_shared<FakeRoadmaps>();
};

TEST_F(RoadmapEventsTest, AttachingPublishesOnlyItsOwnEventsAndNoThreadLogGetsThem) {
  threads::CreateThreadRequest request;
  request.workspace = "/work";
  const std::string thread = run(runtime_->create_thread_with(request)).thread_id;
  // No roadmap runtime has been set yet, so attaching has to fail even though the thread exists.
  EXPECT_THROW(run(runtime_->attach_roadmap_thread("ROADMAP.md", "t1", thread, std::nullopt)), kelvo_base::Error);

  runtime_->set_roadmap_runtime(roadmaps_);
  const auto earlier = kelvo_base::DateTime::now_utc();
  // Written straight into the fake, past the runtime, so it stands for a change made before the
  // attachment.
  roadmaps_->events.push_back(RoadmapEvent{"ROADMAP.md", std::nullopt, std::nullopt, earlier, RoadmapEventKind::Opened});
  // Clears what creating the thread and the failed attempt may have queued.
  roadmap_envelopes();

  auto result = run(runtime_->attach_roadmap_thread("ROADMAP.md", "t1", thread, std::string("why")));
  EXPECT_EQ(result, (kelvo_base::Json{{"attached", thread}, {"note", "why"}}));
  auto published = roadmap_envelopes();
  ASSERT_EQ(published.size(), 1u);  // the earlier "opened" is not published again
  // The envelope belongs to no thread; the attached thread is named in the payload alone.
  EXPECT_EQ(published[0].thread_id, std::nullopt);
  const auto& changed = ev::get<ev::EventKind::RoadmapChanged>(published[0].event);
  EXPECT_EQ(changed.event_kind, "thread_attached");
  EXPECT_EQ(changed.path, "ROADMAP.md");
  EXPECT_EQ(changed.task_id, "t1");
  EXPECT_EQ(changed.thread_id, thread);
  // The time is the one recorded in the roadmap event, not the moment of publishing.
  EXPECT_EQ(changed.timestamp, roadmaps_->events.back().at);
  auto snapshot = run(store_->load_thread(thread));
  for (const auto& envelope : snapshot->events) EXPECT_NE(envelope.kind, "roadmap.changed");

  // A refused attachment publishes nothing; an empty list neither.
  roadmaps_->refuse = true;
  EXPECT_THROW(run(runtime_->attach_roadmap_thread("ROADMAP.md", "t9", thread, std::nullopt)), kelvo_base::Error);
  run(runtime_->publish_roadmap_events({}));
  EXPECT_TRUE(roadmap_envelopes().empty());

  // Published in list order, each with its own kind.
  run(runtime_->publish_roadmap_events(
      {RoadmapEvent{"R.md", std::string("a"), std::nullopt, earlier, RoadmapEventKind::TaskChecked},
       RoadmapEvent{"R.md", std::nullopt, std::nullopt, earlier, RoadmapEventKind::ModeChanged}}));
  published = roadmap_envelopes();
  // Guards the two index accesses below.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(ev::get<ev::EventKind::RoadmapChanged>(published[0].event).event_kind, "task_checked");
  EXPECT_EQ(ev::get<ev::EventKind::RoadmapChanged>(published[1].event).event_kind, "mode_changed");
}

}  // namespace
}  // namespace kelvo_core::runtime
