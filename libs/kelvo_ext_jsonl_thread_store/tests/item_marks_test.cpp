#include "kelvo_ext_jsonl_thread_store/store/item_marks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/line_edit.hpp"

namespace kelvo_ext_jsonl_thread_store::store {
namespace {

namespace th = kelvo_api::thread;

th::ThreadItemEvent event_of(std::uint64_t seq, th::ThreadItemEventKind kind, std::string turn = "u1") {
  th::ThreadItemEvent event;
  event.seq = seq;
  event.event_id = "e" + std::to_string(seq);
  event.thread_id = "t1";
  event.turn_id = std::move(turn);
  event.timestamp = kelvo_base::parse_rfc3339("2026-01-02T03:04:05.5Z");
  event.event = std::move(kind);
  return event;
}

// The full reader's mark of a line, or nothing where it refuses the line.
std::optional<th::ItemEventMark> full_mark(std::string_view line) {
  try {
    return th::item_event_mark(kelvo_base::from_json_text<th::ThreadItemEvent>(line));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Every line the writer gives reads to the full reader's mark, whatever its
// item or delta and however its ids are escaped.
TEST(ItemMarksTest, WrittenEventsReadToTheFullReadersMark) {
  th::ToolExecution tool;
  tool.id = "call-1";
  tool.tool_name = "shell";
  tool.input = kelvo_base::from_json_text<kelvo_base::Json>(R"({"cmd":["ls"],"n":2,"id":"not this","type":"raw"})");
  const std::vector<th::ThreadItemEvent> events = {
      event_of(1, th::ItemCompleted{th::UserMessage{"u1-user", "say \"hi\"", {}, th::ThreadItemStatus::Completed}}),
      event_of(2, th::ItemStarted{th::AgentMessage{"m1", "", std::nullopt, th::ThreadItemStatus::InProgress}}),
      event_of(3, th::ItemDelta{"m1", th::AgentMessageText{"hel\nlo", std::nullopt}}),
      event_of(4, th::ItemStarted{th::Reasoning{"r1", {}, {}, {}}}),
      event_of(5, th::ItemDelta{"r1", th::ReasoningSummaryPartAdded{2}}),
      event_of(6, th::ItemDelta{"r1", th::ReasoningText{"think", 1}}),
      event_of(7, th::ItemCompleted{tool}),
      event_of(8, th::ItemCompleted{th::Raw{"raw-1", kelvo_base::Json(nullptr), std::nullopt}}),
      event_of(18446744073709551615u, th::ItemStarted{th::AgentMessage{"q\"\\\u00e9", "", std::nullopt, {}}}, "\u00fc\t"),
  };
  for (const th::ThreadItemEvent& event : events) {
    const std::string line = kelvo_base::to_json_string(event);
    SCOPED_TRACE(line);
    const std::optional<th::ItemEventMark> mark = read_item_mark(line);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(*mark, th::item_event_mark(event));
  }
}

// A line the full reader refuses is never vouched for (the caller then
// reads it in full and warns as before), nor one with a fraction anywhere;
// a line it vouches for reads to the full reader's mark.
TEST(ItemMarksTest, ALineIsVouchedForOnlyWhereTheFullReaderTakesIt) {
  const std::string line = kelvo_base::to_json_string(
      event_of(3, th::ItemDelta{"m1", th::AgentMessageText{"x", std::nullopt}}));
  const std::string item_line = kelvo_base::to_json_string(
      event_of(4, th::ItemStarted{th::AgentMessage{"m1", "x", std::nullopt, th::ThreadItemStatus::InProgress}}));
  struct Case {
    std::string name;
    std::string text;
    bool vouched;  // the mark reader answers (else it leaves the line to the full reader)
  };
  const std::vector<Case> cases = {
      {"fields in another order", replaced(line, R"("seq":3,"eventId":"e3",)", R"("eventId":"e3","seq":3,)"), true},
      {"spaces around", "  " + replaced(line, R"("seq":3)", R"("seq" : 3 )") + " \r", true},
      {"unknown envelope field", replaced(line, R"("seq":3,)", R"("seq":3,"extra":{"seq":[1.5]},)"), false},
      {"unknown envelope field", replaced(line, R"("seq":3,)", R"("seq":3,"extra":{"seq":[1]},)"), true},
      {"repeated field", replaced(line, R"("seq":3,)", R"("seq":3,"seq":4,)"), false},
      {"repeated event tag", replaced(line, R"("type":"itemDelta",)", R"("type":"itemDelta","type":"itemDelta",)"),
       false},
      {"no turn", replaced(line, R"("turnId":"u1",)", ""), false},
      {"turn not a text", replaced(line, R"("turnId":"u1")", R"("turnId":7)"), false},
      {"negative number", replaced(line, R"("seq":3)", R"("seq":-3)"), false},
      {"number too long", replaced(line, R"("seq":3)", R"("seq":184467440737095516150)"), false},
      {"fractional number", replaced(line, R"("seq":3)", R"("seq":3.0)"), false},
      {"number as text", replaced(line, R"("seq":3)", R"("seq":"3")"), false},
      {"bad time stamp", replaced(line, "2026-01-02", "2026-13-02"), false},
      {"unknown event", replaced(line, R"("itemDelta")", R"("itemMoved")"), false},
      {"unknown delta", replaced(line, R"("agentMessageText")", R"("agentMessageHtml")"), false},
      {"delta without item id", replaced(line, R"("itemId":"m1",)", ""), false},
      {"delta with an item", replaced(line, R"("itemId":"m1",)", R"("itemId":"m1","item":{"type":"raw","id":"x"},)"),
       true},
      {"unknown event field", replaced(line, R"("itemId":"m1",)", R"("itemId":"m1","at":1,)"), true},
      {"event not an object", replaced(item_line, R"("event":{)", R"("event":[{)") + "]", false},
      {"unknown item", replaced(item_line, R"("agentMessage")", R"("hologram")"), false},
      {"item without id", replaced(item_line, R"("id":"m1",)", ""), false},
      {"item id not a text", replaced(item_line, R"("id":"m1")", R"("id":["m1"])"), false},
      {"repeated item id", replaced(item_line, R"("id":"m1",)", R"("id":"m1","id":"m2",)"), false},
      {"torn", line.substr(0, line.size() - 3), false},
      {"trailing text", line + "x", false},
      {"two records", line + line, false},
      {"not an object", "[" + line + "]", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    const std::optional<th::ItemEventMark> mark = read_item_mark(c.text);
    EXPECT_EQ(mark.has_value(), c.vouched);
    if (mark) {
      EXPECT_EQ(mark, full_mark(c.text));
    }
    if (!c.vouched && c.text.find("1.5") == std::string::npos && c.name != "fractional number") {
      EXPECT_EQ(full_mark(c.text), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::store
