/*
 * Checks how a child thread is seeded from its parent's events and metadata, and how requests for
 * workspace forks are checked before they reach a provider. Small builders wrap typed events in
 * envelopes, so that the seeding tests can compare plain "kind/turn" strings. Seeding has two
 * steps: seed_events_for_child picks the parent's events up to a turn, then
 * end_open_turns_as_interrupted closes the turns left running among them. The workspace test goes
 * through a Runtime whose registry holds two fake providers, one of them without the create
 * capability.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/forks.hpp"
#include "kelvo_core/events/emission.hpp"
#include "kelvo_core/tests/error_text.hpp"
#include "kelvo_core/tests/threads_fixtures.hpp"
#include "kelvo_core/threads/forks.hpp"

namespace kelvo_core::runtime {
namespace {

using kelvo_api::events::EventEnvelope;
using kelvo_api::events::EventKind;
using kelvo_core::testing::error_of;

// Answers from its arguments alone and keeps no record of forks. create_fork does not look at
// can_create_, so a refusal to create has to come from the runtime reading the descriptor.
class FakeForks final : public kelvo_api::forks::ForkProvider {
 public:
  FakeForks(std::string id, bool can_create) : id_(std::move(id)), can_create_(can_create) {}
  kelvo_api::forks::ForkProviderDescriptor descriptor() const override {
    kelvo_api::forks::ForkProviderDescriptor descriptor;
    descriptor.id = id_;
    descriptor.capabilities.create = can_create_;
    return descriptor;
  }
  kelvo_base::Task<kelvo_api::forks::WorkspaceFork> create_fork(kelvo_api::forks::ForkRequest request) const override {
    kelvo_api::forks::WorkspaceFork fork;
    fork.id = request.name.value_or("fork");
    co_return fork;
  }
  kelvo_base::Task<std::vector<kelvo_api::forks::WorkspaceFork>> list_forks(std::filesystem::path) const override {
    co_return std::vector<kelvo_api::forks::WorkspaceFork>{};
  }
  kelvo_base::Task<kelvo_api::forks::WorkspaceFork> resume_fork(std::string fork_id) const override {
    kelvo_api::forks::WorkspaceFork fork;
    fork.id = fork_id;
    co_return fork;
  }
  kelvo_base::Task<kelvo_api::forks::RemoveForkResult> remove_fork(std::string fork_id,
                                                                   std::filesystem::path workspace) const override {
    // Reports the fork as removed whatever the id, since nothing here tracks which forks exist.
    co_return kelvo_api::forks::RemoveForkResult{fork_id, workspace, true};
  }

 private:
  std::string id_;
  bool can_create_;
};

// Kind and turn id are copied out before the event is moved into the envelope; read afterwards,
// they would come from a moved-from event. An event without a turn id leaves the envelope's unset,
// which the tests print as nothing after the slash.
EventEnvelope envelope_of(kelvo_api::events::KelvoEvent event) {
  EventEnvelope envelope;
  envelope.kind = std::string(event.kind());
  if (auto turn = event.turn_id()) envelope.turn_id = std::string(*turn);
  envelope.event = std::move(event);
  return envelope;
}

// The items of a turn all get the same last argument, 0, so the tests tell them apart by turn and
// order.
EventEnvelope item(const std::string& turn, kelvo_api::transcript::TranscriptItem value) {
  return envelope_of(events::turn_item_event("parent", turn, std::move(value), 0));
}

EventEnvelope completed(const std::string& turn) {
  kelvo_api::events::EventPayload<EventKind::TurnCompleted> payload;
  payload.thread_id = "parent";
  payload.turn_id = turn;
  return envelope_of(kelvo_api::events::make_event<EventKind::TurnCompleted>(std::move(payload)));
}

TEST(ForkSeedingTest, KeepsTurnsAndConversationUpToTheTurn) {
  using kelvo_api::transcript::AssistantMessage;
  // Two of t1's four items are expected in the child. The one item of t2 has no phase at all and
  // must still be kept.
  const std::vector<EventEnvelope> parent = {
      item("t1", kelvo_api::transcript::UserMessage{"hi", {}}),
      item("t1", kelvo_api::transcript::ToolCallRecord{}),
      item("t1", AssistantMessage{"working", std::string("commentary")}),
      item("t1", AssistantMessage{"done", std::string("final_answer")}),
      completed("t1"),
      item("t2", AssistantMessage{"plain", std::nullopt}),
      completed("t2"),
      item("t3", kelvo_api::transcript::UserMessage{"later", {}}),
  };
  // The cut includes the named turn: t2's completion is kept and t3's message is not.
  const auto seeded = conversation_forks::seed_events_for_child(parent, std::string("t2"));
  std::vector<std::string> kinds;
  for (const auto& envelope : seeded) kinds.push_back(envelope.kind + "/" + envelope.turn_id.value_or(""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"turn.transcript_item_appended/t1", "turn.transcript_item_appended/t1",
                                             "turn.completed/t1", "turn.transcript_item_appended/t2",
                                             "turn.completed/t2"}));
  // With no turn named the log is taken to its end, but t1's items are still filtered: 8 events
  // less 2 gives 6.
  EXPECT_EQ(conversation_forks::seed_events_for_child(parent, std::nullopt).size(), 6u);
  // An unknown turn is an error, not a quiet fall back to the whole log.
  EXPECT_EQ(error_of([&] { conversation_forks::seed_events_for_child(parent, std::string("t9")); }),
            "turn t9 was not found in the parent thread");
}

EventEnvelope started(const std::string& turn) {
  kelvo_api::events::EventPayload<EventKind::TurnStarted> payload;
  payload.thread_id = "parent";
  payload.turn_id = turn;
  return envelope_of(kelvo_api::events::make_event<EventKind::TurnStarted>(std::move(payload)));
}

// A fork taken while the parent runs a turn: the child's copy of that turn
// ends as interrupted, right after its own records, so it never shows as
// running for good.
TEST(ForkSeedingTest, ATurnStillRunningEndsInterruptedInTheChild) {
  using kelvo_api::transcript::UserMessage;
  // Two turns are left open, with t3 begun before t2 ended, so an ending simply appended to the
  // log would land in the wrong place for t2.
  const std::vector<EventEnvelope> parent = {
      started("t1"), item("t1", UserMessage{"first", {}}), completed("t1"),
      started("t2"), item("t2", UserMessage{"running", {}}),
      started("t3"), item("t3", UserMessage{"also running", {}}),
  };
  const auto seeded =
      conversation_forks::end_open_turns_as_interrupted(conversation_forks::seed_events_for_child(parent, std::nullopt));
  std::vector<std::string> kinds;
  for (const auto& envelope : seeded) kinds.push_back(envelope.kind + "/" + envelope.turn_id.value_or(""));
  // Seven events go in and nine come out: one ending for t2, placed before t3 starts, and one for
  // t3. The completed t1 gains none.
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "turn.started/t1", "turn.transcript_item_appended/t1", "turn.completed/t1", "turn.started/t2",
                       "turn.transcript_item_appended/t2", "turn.interrupted/t2", "turn.started/t3",
                       "turn.transcript_item_appended/t3", "turn.interrupted/t3"}));
  // Index 5 is the ending added for t2, and index 3 is that turn's start.
  const auto& interrupted = kelvo_api::events::get<EventKind::TurnInterrupted>(seeded[5].event);
  EXPECT_EQ(interrupted.thread_id, "parent");
  EXPECT_EQ(interrupted.turn_id, "t2");
  // The added ending is an event of its own and must not share the id of the turn's start.
  EXPECT_NE(seeded[5].event_id, seeded[3].event_id);
  // Up to the running turn: it ends there too.
  const auto upto =
      conversation_forks::end_open_turns_as_interrupted(conversation_forks::seed_events_for_child(parent, std::string("t2")));
  // Three events of t1, two of t2 and the added ending make 6. The assertion stops the test on a
  // wrong size, so back() is not reached on an empty vector.
  ASSERT_EQ(upto.size(), 6u);
  EXPECT_EQ(upto.back().kind, "turn.interrupted");
}

// A branch stays in its parent's folder and keeps the ids that register it
// there; a workspace fork has a folder of its own, which those ids do not
// name. Both inherit the model, instructions and tools, and nothing of the
// parent's runners, usage or count.
TEST(ForkSeedingTest, ChildMetadataInheritsByKindOfFork) {
  // The fields the child must not inherit are filled in too (title, usage, count, lineage), as a
  // wrong copy of an empty field would go unnoticed.
  kelvo_api::thread::ThreadMetadata parent;
  parent.thread_id = "parent";
  parent.title = "Parent";
  parent.workspace = "/w/project";
  parent.workspace_id = "ws-1";
  parent.root_id = "root-1";
  parent.provider = "openai";
  parent.model = "gpt";
  parent.service_tier = "flex";
  parent.developer_instructions = "be brief";
  parent.tool_allowlist = {"read_file", "shell"};
  kelvo_api::tools::ToolSpec external;
  external.name = "lookup";
  parent.external_tools = {external};
  parent.selection_mode = kelvo_api::inference_routing::ModelSelectionMode{};
  parent.message_count = 7;
  parent.usage = kelvo_api::thread::ThreadUsageMetadata{};
  // The child must name its direct parent, so this older lineage has to be replaced, not carried
  // over.
  parent.parent_thread_id = "grandparent";
  parent.forked_from_turn_id = "turn-0";
  // Passed in, not read inside child_metadata, so both timestamps can be compared exactly.
  const auto now = kelvo_base::DateTime::now_utc();

  // One kind of fork with the workspace fields expected of the child; no fork_folder means a
  // branch.
  struct Case {
    std::optional<std::string> fork_folder;
    std::string workspace;
    std::optional<std::string> workspace_id;
    std::optional<std::string> root_id;
  };
  for (const Case& c : {Case{std::nullopt, "/w/project", "ws-1", "root-1"},
                        Case{"/w/forks/try", "/w/forks/try", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.workspace);
    auto child = kelvo_core::conversation_forks::child_metadata(parent, "child", "turn-3", c.fork_folder, now);
    EXPECT_EQ(child.thread_id, "child");
    EXPECT_EQ(child.workspace, c.workspace);
    EXPECT_EQ(child.workspace_id, c.workspace_id);
    EXPECT_EQ(child.root_id, c.root_id);
    EXPECT_EQ(child.provider, parent.provider);
    EXPECT_EQ(child.model, parent.model);
    EXPECT_EQ(child.service_tier, parent.service_tier);
    EXPECT_EQ(child.developer_instructions, parent.developer_instructions);
    EXPECT_EQ(child.tool_allowlist, parent.tool_allowlist);
    EXPECT_EQ(child.external_tools, parent.external_tools);
    EXPECT_EQ(child.selection_mode, parent.selection_mode);
    EXPECT_EQ(child.parent_thread_id, "parent");
    EXPECT_EQ(child.forked_from_turn_id, "turn-3");
    EXPECT_EQ(child.created_at, now);
    EXPECT_EQ(child.updated_at, now);
    // The title is dropped for both kinds, although the parent has one.
    EXPECT_FALSE(child.title);
    EXPECT_FALSE(child.usage);
    // Stays unset even in the case that passes a fork folder.
    EXPECT_FALSE(child.workspace_fork);
    EXPECT_EQ(child.message_count, 0u);
  }
}

TEST(WorkspaceForksTest, CreationChecksAndProviderLookup) {
  // Drives the coroutines to their end; the Runtime created below is the one under test. Declared
  // first, it is destroyed after that one.
  kelvo_base::Runtime loop;
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.inference_engine(std::make_shared<testing::FakeEngine>());
  builder.fork_provider(std::make_shared<FakeForks>("copy", true));
  builder.fork_provider(std::make_shared<FakeForks>("readonly", false));
  auto runtime = Runtime::create(std::move(builder).build(), RuntimeConfig{});
  // Gives the error's text, or "no error" when the creation goes through.
  auto create = [&](std::string provider, std::filesystem::path source, std::optional<std::string> name) {
    kelvo_api::forks::ForkRequest request;
    request.source_workspace = std::move(source);
    request.name = std::move(name);
    return error_of([&] { loop.block_on(runtime->create_workspace_fork(provider, request)); });
  };
  // Both the provider and the path are wrong here; the path's error is the one expected, so that
  // check must come before the provider lookup.
  EXPECT_EQ(create("missing", "relative", std::nullopt), "fork source workspace must be an absolute path: relative");
  // Three blanks fit the length range, yet a name of blanks alone is refused.
  EXPECT_EQ(create("copy", "/w", std::string("   ")), "fork names must be 1-100 characters");
  EXPECT_EQ(create("copy", "/w", std::string(100, 'n')), "no error");
  // The trailing blank counts: 101 characters are refused, not trimmed to the 100 accepted above.
  EXPECT_EQ(create("copy", "/w", std::string(100, 'n') + " "), "fork names must be 1-100 characters");
  // A request without a name passes the name check and gets as far as the lookup, whose error
  // lists the installed providers.
  EXPECT_EQ(create("missing", "/w", std::nullopt),
            "fork provider \"missing\" is not installed (available: copy, readonly)");
  EXPECT_EQ(create("readonly", "/w", std::nullopt), "fork provider \"readonly\" does not support creation");
  // A provider that cannot create is still listed.
  EXPECT_EQ(runtime->fork_providers().size(), 2u);
  EXPECT_TRUE(loop.block_on(runtime->remove_workspace_fork("copy", "f1", "/w/f1")).removed);
}

}  // namespace
}  // namespace kelvo_core::runtime
