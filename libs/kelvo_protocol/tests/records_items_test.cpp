// Items on the wire: the runtime's item records, except that a routing
// decision carries the protocol's camelCase decision record.
#include <gtest/gtest.h>

#include <string>

#include "kelvo_protocol/routing.hpp"
#include "kelvo_protocol/thread.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;
namespace it = kelvo_api::thread;

// Called separately for the item and for the expected text, so it has to give equal values on each
// call. The fixed timestamp is what makes this possible; the current time would break the
// comparisons.
kelvo_api::events::core_events::InferenceRoutingDecisionEvent stored_decision() {
  kelvo_api::events::core_events::InferenceRoutingDecisionEvent e;
  e.thread_id = "th";
  e.turn_id = "tu";
  e.round_index = 1;
  e.default_selection = kelvo_api::model_ref::ModelSelection::kelvo("openai", "gpt");
  e.selected_selection = kelvo_api::model_ref::ModelSelection::kelvo("openai", "mini");
  // Copies the selection set just above, so that line has to come first for the decision to name
  // the same model as `selected_selection`.
  e.decision = kelvo_api::inference_routing::InferenceRoutingDecision::select("r", e.selected_selection, "cheap");
  e.timestamp = kelvo_base::DateTime::from_unix(1'700'000'000, 0);
  return e;
}

TEST(ItemRecords, RoutingDecisionTravelsInTheProtocolForm) {
  const Item item = it::RoutingDecision{"tu-routing-decision-1", stored_decision(), it::ThreadItemStatus::Completed};
  const kelvo_base::Json written = item_to_json(item);
  // The expected decision text comes from converting the stored event directly. The item writer
  // must produce the same text inside the item, between `id` and `status`.
  const std::string decision = write(to_protocol_routing_decision(stored_decision()));
  EXPECT_EQ(kelvo_base::to_json_string(written),
            R"({"type":"routingDecision","id":"tu-routing-decision-1","decision":)" + decision +
                R"(,"status":"completed"})");
  // The 44 characters are the length of the expected prefix, which stops just before the value of
  // `roundIndex`. Changing an id or a key here means changing the count too.
  EXPECT_EQ(decision.substr(0, 44), R"({"threadId":"th","turnId":"tu","roundIndex":)");
  // Reading must turn the protocol form back into the stored event, or the items would not compare
  // equal.
  EXPECT_EQ(item_from_json(written), item);

  Turn turn;
  turn.id = "tu";
  // Mixes a routing decision with a plain message, so the turn has to choose the form for each
  // item.
  turn.items = {item, it::AgentMessage{"tu-agent-final_answer", "hi", std::nullopt, std::nullopt}};
  const std::string turn_text = write(turn);
  EXPECT_NE(turn_text.find(R"("decision":{"threadId":"th")"), std::string::npos);
  // Guards against the stored form leaking into a turn: a single `thread_id` anywhere in the text
  // fails the check.
  EXPECT_EQ(turn_text.find("thread_id"), std::string::npos);
  EXPECT_EQ(round_trip<Turn>(turn_text), turn_text);
  EXPECT_EQ(kelvo_base::from_json_text<Turn>(turn_text), turn);

  ThreadItemEvent event;
  event.seq = 4;
  event.event_id = "e";
  event.thread_id = "th";
  event.turn_id = "tu";
  event.timestamp = kelvo_base::DateTime::from_unix(1'700'000'000, 0);
  event.event = it::ItemCompleted{item};
  const kelvo_base::Json event_json = item_event_to_json(event);
  // The item inside an event must match the item written alone, so the event path cannot fall back
  // to the stored form.
  EXPECT_EQ(event_json.at("event").at("item"), written);
  EXPECT_EQ(item_event_from_json(event_json), event);
}

TEST(ItemRecords, OtherItemsKeepTheirOwnFormAndBadDecisionsAreRefused) {
  const Item message = it::AgentMessage{"m", "hi", std::string("final_answer"), it::ThreadItemStatus::InProgress};
  // For an item other than a routing decision, the protocol writer must agree with the general
  // JSON writer.
  EXPECT_EQ(item_to_json(message), kelvo_base::to_json(message));
  EXPECT_EQ(kelvo_base::to_json_string(items_to_json({message})),
            R"([{"type":"agentMessage","id":"m","text":"hi","phase":"final_answer","status":"inProgress"}])");

  // The stored snake_case decision is not the wire form.
  const std::string stored = R"({"type":"routingDecision","id":"d","decision":)" +
                             write(stored_decision()) + "}";
  // The item also lacks a `status`, but the expected error is about `threadId`, which shows that
  // the decision itself is what gets refused.
  EXPECT_EQ(read_error<Turn>(R"({"id":"tu","items":[)" + stored + R"(],"itemsView":"default","status":"completed"})"),
            "missing field `threadId`");
  // Compares only the first 13 characters, the length of `invalid type:`, and so leaves the rest
  // of the message free to change.
  EXPECT_EQ(read_error<Turn>(R"({"id":"tu","items":{},"itemsView":"default","status":"completed"})").substr(0, 13),
            "invalid type:");
}

}  // namespace
}  // namespace kelvo_protocol
