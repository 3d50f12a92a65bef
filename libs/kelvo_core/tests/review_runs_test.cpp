// Review runs through a real runtime: a scripted engine answers the review
// turn, a fake version-control provider claims the workspace, and the
// in-memory store keeps the parent thread's echo.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_core/review/runs.hpp"
#include "kelvo_core/review/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/testing/scripted_engine.hpp"

namespace kelvo_core::runtime {
namespace {

namespace vc = kelvo_api::version_control;
namespace rv = kelvo_api::review;
namespace script = kelvo_core::testing;
using kelvo_base::Task;

// Answers only detection and status, steered by the public members. The remaining operations
// throw, so a review that began to rely on one of them would fail instead of passing on made-up
// data. Those methods contain no co_return and are therefore ordinary functions that throw at the
// call itself, before any task exists.
class FakeVcs final : public vc::VcsProvider {
 public:
  // The tests change these after the runtime is built. That works because the runtime's registry
  // and the fixture share the same object.
  bool claims = true;
  bool status_fails = false;
  std::optional<vc::VcsBase> base;

  std::string id() const override { return "fake-vcs"; }
  std::string display_name() const override { return "Fake"; }
  Task<std::optional<vc::VcsDetectionClaim>> detect(std::filesystem::path) const override {
    // No claim means the folder belongs to no repository this provider knows, which a review has
    // to refuse.
    if (!claims) co_return std::nullopt;
    // The root differs from the runtime's /tmp workspace, so a test can tell which of the two
    // ended up in the review request.
    co_return vc::VcsDetectionClaim{vc::VcsWorkspace{"/repo", std::nullopt}, kelvo_base::Json::object(), 1, 0};
  }
  Task<vc::VcsStatus> status(std::filesystem::path) const override {
    // This method is a coroutine, so the failure reaches the caller when the task is awaited.
    if (status_fails) throw unused();
    vc::VcsStatus status;
    // The second value is the workspace's current revision; it turns up as the request's head
    // commit.
    status.workspace = vc::VcsWorkspace{"/repo", std::string("ws-1")};
    status.base = base;
    co_return status;
  }
  Task<std::vector<vc::VcsChangedFile>> list_changes(std::filesystem::path) const override { throw unused(); }
  Task<vc::VcsFileListing> list_files(std::filesystem::path) const override { throw unused(); }
  Task<vc::VcsStatusWithChanges> status_with_changes(std::filesystem::path) const override { throw unused(); }
  Task<std::vector<vc::VcsChangedFile>> list_changes_against_base(std::filesystem::path, vc::VcsBase) const override {
    throw unused();
  }
  Task<vc::VcsChangedContentPage> read_changed_content(std::filesystem::path, std::string, std::uint32_t,
                                                       std::uint32_t, std::optional<vc::VcsChangeArea>,
                                                       bool) const override {
    throw unused();
  }
  Task<vc::VcsOperationResult> select(std::filesystem::path, std::vector<std::string>,
                                      vc::VcsSelectionGranularity) const override {
    throw unused();
  }
  Task<vc::VcsSnapshot> create_snapshot(std::filesystem::path, std::string, std::vector<std::string>) const override {
    throw unused();
  }
  Task<vc::VcsOperationResult> restore(std::filesystem::path, std::vector<std::string>) const override {
    throw unused();
  }
  Task<std::vector<vc::VcsLineOfWork>> list_lines(std::filesystem::path) const override { throw unused(); }
  Task<vc::VcsOperationResult> switch_line(std::filesystem::path, std::string) const override { throw unused(); }
  Task<vc::VcsOperationResult> sync(std::filesystem::path, vc::VcsSyncOperation) const override { throw unused(); }

 private:
  // One failure for every unsupported operation. It is always labelled as a status failure, so the
  // label does not tell which method was called.
  static vc::VcsFailure unused() {
    return vc::VcsFailure(vc::vcs_error::Unavailable{vc::VcsOperation::Status, std::nullopt, std::nullopt, "no"});
  }
};

// Holds a runtime made of the scripted engine, the fake provider and an in-memory thread store,
// with a parent thread ready to be reviewed. Tests script the engine's rounds first, then begin a
// review and run it.
class ReviewRunsTest : public ::testing::Test {
 protected:
  ReviewRunsTest() { build(event_bus::kRuntimeEventCapacity); }
  // Can be called again to get another event bus capacity. That replaces the runtime and its store
  // and creates the parent thread anew, while the engine and the fake provider are kept.
  void build(std::size_t bus_capacity) {
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(engine_);
    builder.version_control_provider(vcs_);
    builder.thread_store_factory(std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>());
    RuntimeConfig config;
    config.workspace = "/tmp";
    // Retries after a provider failure start at once, so the failing turn does not slow the test
    // down.
    config.reliability.provider_retry_initial_backoff_ms = 0;
    // A name used nowhere else, so the test can see that the child thread takes its model from the
    // review configuration.
    config.review.model = "review-model";
    runtime_ = Runtime::create(std::move(builder).build(), std::move(config), event_bus::EventBus(bus_capacity));
    // Each request names "parent" as its thread, so that thread has to exist in the store before a
    // review begins.
    auto metadata = kelvo_api::thread_store_testing::thread_metadata("parent", kelvo_base::DateTime::now_utc());
    metadata.workspace = "/tmp";
    run(runtime_->thread_store()->create_thread(std::move(metadata)));
  }
  template <typename T>
  T run(Task<T> task) {
    return loop_.block_on(std::move(task));
  }
  review::StartReviewRequest request(rv::ReviewTarget target = rv::UncommittedChanges{}) {
    return review::StartReviewRequest{"parent", "/tmp", std::nullopt, std::nullopt, std::move(target)};
  }
  // Turns a refusal into its text. When begin_review succeeds, the result is "no error" and the
  // started review is dropped, so use this only where a refusal is expected.
  std::string begin_error(review::StartReviewRequest req) {
    try {
      run(runtime_->begin_review(std::move(req)));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no error";
  }
  // The parent thread's transcript items of the review turn, as texts.
  std::vector<std::string> parent_items() {
    // Reads the stored events in order and keeps only user and assistant messages. An event whose
    // item is absent is skipped, as are items of any other type.
    std::vector<std::string> out;
    auto snapshot = run(runtime_->thread_store()->load_thread("parent"));
    for (const auto& envelope : snapshot->events) {
      if (const auto* item = kelvo_api::events::get_if<kelvo_api::events::EventKind::TranscriptItemAppended>(
              envelope.event)) {
        if (!item->item) continue;
        if (const auto* user = std::get_if<kelvo_api::transcript::UserMessage>(&*item->item)) out.push_back(user->text);
        if (const auto* said = std::get_if<kelvo_api::transcript::AssistantMessage>(&*item->item)) {
          out.push_back(said->text);
        }
      }
    }
    return out;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the runtime must
  // not outlive the loop its tasks ran on.
  kelvo_base::Runtime loop_;
  // Initialised before the constructor's body runs, which matters because that body calls build,
  // and build registers both the engine and the provider.
  std::shared_ptr<script::ProgrammableEngine> engine_ = std::make_shared<script::ProgrammableEngine>();
  std::shared_ptr<FakeVcs> vcs_ = std::make_shared<FakeVcs>();
  std::shared_ptr<Runtime> runtime_;
};

TEST_F(ReviewRunsTest, AReviewRunsInAReadOnlyChildThreadAndEchoesItsFindings) {
  // One scripted round: a piece of plain text, then the JSON marked as the final answer, then the
  // end of the response. The plain text would spoil the JSON if the two were joined.
  engine_->push_round({script::text("thinking out loud "),
                       script::text(R"({"findings":[],"overall_correctness":"patch is correct",)"
                                    R"("overall_explanation":"fine"})",
                                    std::string("final_answer")),
                       script::completed()});
  // The base's revision, not its name, must become the request's base commit.
  vcs_->base = vc::VcsBase{std::string("main"), std::string("abc123")};
  auto started = run(runtime_->begin_review(request()));
  // The root comes from the provider's claim, although the request was made for /tmp.
  EXPECT_EQ(started.request.repository_root, "/repo");
  EXPECT_EQ(started.request.base_commit, "abc123");
  EXPECT_EQ(started.request.head_commit, "ws-1");
  EXPECT_EQ(started.request.label, "current changes");
  EXPECT_NE(started.request.prompt.find("The repository root is /repo. Report every finding with an absolute file "
                                        "path under that root."),
            std::string::npos);

  // The review runs in a thread of its own that is tied to the parent, limited to the review tools
  // and held in Plan mode. The parent's settings are not what is checked here.
  const auto review_thread = *run(runtime_->load_thread_metadata(started.review_thread_id));
  EXPECT_EQ(review_thread.tool_allowlist, review::review_tool_allowlist());
  EXPECT_EQ(review_thread.root_id, "parent");
  EXPECT_EQ(review_thread.model, "review-model");
  EXPECT_EQ(run(runtime_->effective_policy_mode_for_thread(started.review_thread_id)),
            kelvo_api::policy_mode::PolicyMode::Plan);

  // Copied now because started is moved into run_review on the next line.
  const std::string review_id = started.review_id;
  auto completion = run(runtime_->run_review(std::move(started)));
  EXPECT_EQ(completion.review_id, review_id);
  EXPECT_EQ(completion.output.overall_explanation, "fine");  // the final answer alone, not the deltas
  auto records = run(runtime_->review_records());
  // Finishing a review also stores a record, and its output must equal what the caller received.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().output, completion.output);
  // The parent gets exactly two messages, one written as the user's and one as the assistant's.
  // The child's own messages do not appear in it.
  auto items = parent_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], review::synthetic_user_action(completion.output));
  EXPECT_EQ(items[1], review::render_review_output_text(completion.output));
}

TEST_F(ReviewRunsTest, AFailedTurnEchoesAnInterruptedReview) {
  // The round fails outright, so there is never an answer to parse.
  engine_->push_round({script::failed("model overloaded")});
  auto started = run(runtime_->begin_review(request(rv::Custom{"  check the locking  "})));
  // The custom text is trimmed, and the note about the repository root follows after a blank line.
  EXPECT_EQ(started.request.prompt.rfind("check the locking\n\nThe repository root is /repo.", 0), 0u);
  std::string error;
  try {
    // The failure of the turn comes out of run_review as an exception, not as an empty completion.
    run(runtime_->run_review(std::move(started)));
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error.rfind("review turn failed: ", 0), 0u) << error;
  // A failed review leaves no record, but the parent is still told: it receives the interrupted
  // form of both messages, so its history does not simply stop.
  EXPECT_TRUE(run(runtime_->review_records()).empty());
  EXPECT_EQ(parent_items(), (std::vector<std::string>{review::synthetic_user_action_interrupted(),
                                                      std::string(review::kInterruptedReviewText)}));
}

TEST_F(ReviewRunsTest, BeginRefusesBeforeStartingAnything) {
  // The provider still claims the folder at this point, so the blank prompt alone is the reason
  // for the refusal.
  EXPECT_EQ(begin_error(request(rv::Custom{" \n "})), "review prompt cannot be empty");
  vcs_->claims = false;
  EXPECT_EQ(begin_error(request(rv::Custom{"x"})),
            "no version control provider claims /tmp; a review needs a repository to diff");
  // A status that fails leaves the folder as the root and no base.
  vcs_->claims = true;
  // Detection still claims /repo, but when status fails the review falls back to the workspace
  // folder itself instead of giving up.
  vcs_->status_fails = true;
  engine_->push_round({script::text("{}"), script::completed()});
  // For a commit target the head is the commit that was asked for, so it does not depend on the
  // failed status. The label shortens it to seven characters, 0123456789 becoming 0123456, and
  // adds the title.
  auto started = run(runtime_->begin_review(request(rv::Commit{"0123456789", std::string("Fix it")})));
  EXPECT_EQ(started.request.repository_root, "/tmp");
  EXPECT_EQ(started.request.head_commit, "0123456789");
  EXPECT_EQ(started.request.label, "commit 0123456: Fix it");
  // Runs the started turn to its end so that none is left active when the fixture is torn down. It
  // also shows that an empty JSON object is accepted as an answer.
  run(runtime_->run_review(std::move(started)));
}

// The turn's end fell out of a lagging receiver's window: the stored
// lifecycle says the turn is over, so the review finishes instead of waiting
// for ever.
TEST_F(ReviewRunsTest, AfterALagTheStoredLifecycleEndsTheReview) {
  // Eight slots are few enough for the filler events below to push the end of the turn out of the
  // bus.
  build(8);
  engine_->push_round({script::text("{}"), script::completed()});
  auto started = run(runtime_->begin_review(request()));
  // The turn has to be over before the filler is sent; otherwise its end could arrive after the
  // filler and still be in the window. The short sleep gives the loop time to work on the turn.
  while (runtime_->has_active_turn_for_thread(started.review_thread_id)) {
    run(kelvo_base::sleep(std::chrono::milliseconds(1)));
  }
  // Twenty events into eight slots overwrite everything the turn emitted. They are of a kind that
  // has nothing to do with the review, so they cannot end it themselves.
  for (int i = 0; i < 20; ++i) {
    kelvo_api::events::domain_events::RoadmapChanged filler;
    filler.event_kind = "updated";
    filler.path = "R.md";
    filler.timestamp = kelvo_base::DateTime::now_utc();
    run(runtime_->emit(kelvo_api::events::make_event<kelvo_api::events::EventKind::RoadmapChanged>(filler)));
  }
  auto completion = run(runtime_->run_review(std::move(started)));
  EXPECT_EQ(run(runtime_->review_records()).size(), 1u);
  // The empty object carries no findings, and a missing list reads as an empty one.
  EXPECT_EQ(completion.output.findings.size(), 0u);
}

// Records are kept in the order they were added and searched by review id. The helper builds one
// with just an id and a note, the note showing which of two writers won.
TEST(ReviewRecords, SameIdReplacesAndTheOldestGoesPastTheLimit) {
  std::vector<review::ReviewRecord> records;
  auto record = [](std::string id, std::string note) {
    review::ReviewRecord r;
    r.review_id = std::move(id);
    r.output.overall_explanation = std::move(note);
    return r;
  };
  review::remember_review_record(records, record("a", "first"));
  // The same id again: the entry is replaced and the list does not grow.
  review::remember_review_record(records, record("a", "second"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().output.overall_explanation, "second");
  // With "a" already there this makes 65 entries. One has to go, and as r0 to r63 all remain, the
  // limit is 64.
  for (int i = 0; i < 64; ++i) review::remember_review_record(records, record("r" + std::to_string(i), ""));
  ASSERT_EQ(records.size(), review::kMaxReviewRecords);
  EXPECT_EQ(records.front().review_id, "r0");  // "a" was the oldest
  EXPECT_EQ(records.back().review_id, "r63");
}

TEST(ReviewConfig, DefaultPublisherAndPublisherIds) {
  // Blank text and "none" in any case all count as no publisher, the same as a value that was
  // never set.
  for (const char* absent : {"", "  ", "None", "NONE", "none"}) {
    EXPECT_EQ(review::configured_default_publisher({std::string(absent), std::nullopt}), std::nullopt) << absent;
  }
  EXPECT_EQ(review::configured_default_publisher({std::nullopt, std::nullopt}), std::nullopt);
  // Surrounding spaces are removed from a real name before it is returned.
  EXPECT_EQ(review::configured_default_publisher({std::string(" github "), std::nullopt}), "github");
  // An empty list of publishers still prints as a word, so a message that quotes it does not end
  // in nothing.
  EXPECT_EQ(review::publisher_ids({}), "none");
}

// Feeds hand-made events to the collector without a runtime. Each feed returns nothing until the
// watched turn ends; then it returns either a failure or the answer.
TEST(ReviewAnswer, TheTurnsEndDecidesAndOtherTurnsAreSkipped) {
  namespace ev = kelvo_api::events;
  // The collector is bound to one thread and one turn; what it is fed may belong to others.
  review::FinalAnswerCollector collector("rt", "u1");
  auto envelope = [](std::string thread, std::string turn, ev::KelvoEvent event) {
    ev::EventEnvelope e;
    e.thread_id = std::move(thread);
    e.turn_id = std::move(turn);
    e.event = std::move(event);
    return e;
  };
  // The ids are set both in the payload and in the envelope, so the test does not depend on which
  // of them the collector reads.
  auto delta = [&](std::string thread, std::string text) {
    ev::core_events::InferenceEventReceived received;
    received.thread_id = thread;
    received.turn_id = "u1";
    received.event = kelvo_api::inference_events::MessageDelta{std::move(text), std::nullopt};
    return envelope(thread, "u1", ev::make_event<ev::EventKind::InferenceEventReceived>(std::move(received)));
  };
  EXPECT_FALSE(collector.feed(delta("rt", "partial ")).has_value());
  // It has the same turn id but another thread, so the turn id alone must not be enough to accept
  // an event.
  EXPECT_FALSE(collector.feed(delta("other", "ignored")).has_value());
  EXPECT_FALSE(collector.feed(delta("rt", "answer")).has_value());
  ev::workspace_events::TurnInterrupted interrupted;
  interrupted.thread_id = "rt";
  interrupted.turn_id = "u1";
  auto end = collector.feed(envelope("rt", "u1", ev::make_event<ev::EventKind::TurnInterrupted>(interrupted)));
  ASSERT_TRUE(end.has_value());
  // An interrupted turn ends the collection with a failure, yet the text gathered so far remains
  // readable through answer().
  EXPECT_EQ(end->failure, "review turn was interrupted");
  EXPECT_EQ(collector.answer(), "partial answer");  // without a final answer, the deltas

  // A final-answer message replaces the deltas; the completed turn gives it.
  review::FinalAnswerCollector second("rt", "u1");
  EXPECT_FALSE(second.feed(delta("rt", "noise")).has_value());
  ev::workspace_events::TranscriptItemAppended appended;
  appended.thread_id = "rt";
  appended.turn_id = "u1";
  appended.item_type = "assistant_message";
  // The "final_answer" mark is what sets this message apart from ordinary assistant text.
  appended.item = kelvo_api::transcript::AssistantMessage{"{\"findings\":[]}", std::string("final_answer")};
  EXPECT_FALSE(
      second.feed(envelope("rt", "u1", ev::make_event<ev::EventKind::TranscriptItemAppended>(appended))).has_value());
  ev::workspace_events::TurnCompleted completed;
  completed.thread_id = "rt";
  completed.turn_id = "u1";
  auto done = second.feed(envelope("rt", "u1", ev::make_event<ev::EventKind::TurnCompleted>(completed)));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->failure, std::nullopt);
  // The earlier "noise" delta is gone: once a final answer has arrived, the deltas no longer
  // count.
  EXPECT_EQ(done->answer, "{\"findings\":[]}");
}

}  // namespace
}  // namespace kelvo_core::runtime
