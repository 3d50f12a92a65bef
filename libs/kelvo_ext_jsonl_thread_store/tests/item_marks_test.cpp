#include "kelvo_ext_jsonl_thread_store/store/item_marks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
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

// The quick reader's mark of a line, or nothing where it leaves the line to
// the full reader: then what it was to fill is as it was.
std::optional<th::ItemEventMark> quick_mark(std::string_view line) {
  const th::ItemEventMark before{7, "turn before", "item before", th::ItemEventMark::Kind::Delta, true};
  th::ItemEventMark mark = before;
  if (read_item_mark(line, mark)) return mark;
  EXPECT_EQ(mark, before);
  return std::nullopt;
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
    const std::optional<th::ItemEventMark> mark = quick_mark(line);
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
      {"no seq", replaced(line, R"("seq":3,)", ""), false},
      {"no event id", replaced(line, R"("eventId":"e3",)", ""), false},
      {"no thread", replaced(line, R"("threadId":"t1",)", ""), false},
      {"no event tag", replaced(line, R"("type":"itemDelta",)", ""), false},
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
    const std::optional<th::ItemEventMark> mark = quick_mark(c.text);
    EXPECT_EQ(mark.has_value(), c.vouched);
    if (mark) {
      EXPECT_EQ(mark, full_mark(c.text));
    }
    if (!c.vouched && c.text.find("1.5") == std::string::npos && c.name != "fractional number") {
      EXPECT_EQ(full_mark(c.text), std::nullopt);
    }
  }
}

// A line in the writer's form is read field by field and the rest only
// checked, once per repeated rest: each line reads as the parse reads it,
// however often its rest came before, and in whichever kind of event.
TEST(ItemMarksTest, AWrittenLineReadsAsTheParseReadsItWhateverCameBefore) {
  // An item line with one more member, holding `value`, after its text.
  const auto with_member = [](const std::string& line, const std::string& value) {
    return replaced(line, R"("text":"x")", R"("text":"x","more":)" + value);
  };
  // Arrays `depth` deep.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string item = kelvo_base::to_json_string(
      event_of(4, th::ItemStarted{th::AgentMessage{"m1", "x", std::nullopt, th::ThreadItemStatus::InProgress}}));
  const std::string delta =
      kelvo_base::to_json_string(event_of(3, th::ItemDelta{"m1", th::AgentMessageText{"x", std::nullopt}}));
  const std::string raw = kelvo_base::to_json_string(event_of(
      5, th::ItemCompleted{th::Raw{"raw-1", kelvo_base::from_json_text<kelvo_base::Json>(
                                                R"({"ProviderMetadata":{"kind":"segment","n":[1,{"a":null}]}})"),
                                   std::nullopt}}));
  ASSERT_NE(item.find(R"("id":"m1","text":"x")"), std::string::npos) << item;
  ASSERT_NE(delta.find(R"("type":"agentMessageText","delta":"x")"), std::string::npos) << delta;
  // The same rest after an item's id and after a delta's type: a delta may
  // name "id", an item not again.
  const std::string rest = R"(,"delta":"x","id":"m2"}}})";
  const std::string delta_naming_id = delta.substr(0, delta.find(R"(,"delta":"x")")) + rest;
  const std::string item_naming_id = item.substr(0, item.find(R"(,"text":"x")")) + rest;
  const std::vector<LineCase> cases = {
      {"an item", item, true},
      {"a delta", delta, true},
      {"a raw item", raw, true},
      {"a delta naming an id", delta_naming_id, true},
      {"an item with the same rest", item_naming_id, false},
      {"an item naming its type again", replaced(item, R"("text":"x")", R"("text":"x","type":"raw")"), false},
      {"an item naming its type escaped", replaced(item, R"("text":"x")", R"("text":"x","typ\u0065":"raw")"), false},
      {"an item naming its id again", replaced(item, R"("text":"x")", R"("text":"x","id":"m2")"), false},
      {"a delta naming its type again", replaced(delta, R"("delta":"x")", R"("delta":"x","type":"reasoningText")"),
       false},
      {"a fraction in the rest", replaced(raw, "[1,", "[1.5,"), false},
      {"an integer beyond 64 bits in the rest", replaced(raw, "[1,", "[18446744073709551616,"), false},
      {"no UTF-8 in the rest", replaced(item, R"("text":"x")", "\"text\":\"x\xff\""), false},
      {"an overlong character in the rest", replaced(item, R"("text":"x")", "\"text\":\"\xc0\xaf\""), false},
      {"a control character in the rest", replaced(item, R"("text":"x")", "\"text\":\"\x01\""), false},
      {"text beyond ASCII in the rest", replaced(item, R"("text":"x")", "\"text\":\"\xc3\xa9\""), true},
      {"spaces in the rest", replaced(item, R"(,"text":"x")", R"( , "text" : "x" )"), true},
      {"an event member after the item", replaced(item, "}}}", R"(},"at":1}})"), true},
      {"an envelope member after the event", replaced(item, "}}}", R"(}},"at":1})"), true},
      {"text after the line", item + "x", false},
      {"the rest cut off", item.substr(0, item.size() - 2), false},
      {"a rest too long to remember", replaced(item, R"("text":"x")", "\"text\":\"" + std::string(20'000, 'y') + "\""),
       true},
      {"an escaped id", replaced(item, R"("id":"m1")", R"("id":"m\u0031")"), true},
      {"a stamp a moment later", replaced(item, "05.5Z", "05.123456789Z"), true},
      {"a stamp without its fraction", replaced(item, "05.5Z", "05Z"), true},
      {"a stamp with an offset", replaced(item, "05.5Z", "05.5+01:00"), true},
      {"a stamp with a point and no digits", replaced(item, "05.5Z", "05.Z"), false},
      {"a stamp without its zone", replaced(item, "05.5Z", "05.5"), false},
      {"a stamp with a letter in its fraction", replaced(item, "05.5Z", "05.5aZ"), false},
      {"a stamp out of the month", replaced(item, "01-02T", "02-30T"), false},
      {"a leading zero in the number", replaced(item, R"("seq":4)", R"("seq":04)"), false},
      // The rest's own grammar: every kind of value, nesting and the faults
      // a scan of one token after another could let through.
      {"every kind of value in the rest", with_member(item, R"({"a":[true,false,null,-7,0,"s",[],{}],"b":{ }})"), true},
      {"a text member then a number", with_member(item, R"({"a":"s","b":1,"c":"t"})"), true},
      {"spaces inside the rest's containers", with_member(item, "{ \"a\" :\t[ 1 , \"s\" ] ,\"b\":{\r\n} }"), true},
      {"keys named type and id deeper in", with_member(item, R"({"type":"raw","id":"x"})"), true},
      {"nested as deep as the scan goes", with_member(item, nested(61)), true},
      {"nested one deeper (left to the parse)", with_member(item, nested(62)), true},
      {"an array closed by a brace", with_member(item, R"([1})"), false},
      {"an object closed by a bracket", with_member(item, R"({"a":1])"), false},
      {"a comma before a close", with_member(item, R"([1,])"), false},
      {"a comma before a brace", with_member(item, R"({"a":"s",})"), false},
      {"a key without a value", with_member(item, R"({"a"})"), false},
      {"a key not a text", with_member(item, R"({1:2})"), false},
      {"two values without a comma", with_member(item, R"(["a" "b"])"), false},
      {"a text member without its colon", with_member(item, R"({"a" "s"})"), false},
      {"minus zero (left to the parse)", with_member(item, "-0"), true},
      {"an exponent", with_member(item, "[1e5]"), false},
      {"a bare minus", with_member(item, "[-]"), false},
      {"a word cut short", with_member(item, "[tru]"), false},
      {"an unknown escape in a member's text", with_member(item, R"({"a":"\q"})"), false},
      {"an escape in a member's text", with_member(item, R"({"a":"\n\u00e9","b\"":"c"})"), true},
      {"a container left open", replaced(item, R"("text":"x")", R"("text":"x","more":{"a":[1)"), false},
      // A rest like one scanned before but for one text.
      {"a text changed into a longer one", replaced(item, R"("text":"x")", R"("text":"a longer answer")"), true},
      {"a text changed into an empty one", replaced(item, R"("text":"x")", R"("text":"")"), true},
      {"a deeper key changed into a type", replaced(raw, R"("kind")", R"("type")"), true},
      {"a text in a payload changed", replaced(raw, R"("segment")", R"("segment two")"), true},
      {"an item's own key changed into its type", replaced(item, R"("text":"x")", R"("type":"x")"), false},
      {"an item's own key changed into its id", replaced(item, R"("text":"x")", R"("id":"x")"), false},
      {"a text changed into one holding a tab", replaced(item, R"("text":"x")", "\"text\":\"x\ty\""), false},
      {"a text changed into one holding a quote", replaced(item, R"("text":"x")", R"("text":"x"y")"), false},
      {"a text changed into two", replaced(item, R"("text":"x")", R"("text":"x","id":"y")"), false},
      {"a text's closing quote dropped", replaced(item, R"("text":"x")", R"("text":"x)"), false},
      {"a text changed beyond ASCII", replaced(item, R"("text":"x")", "\"text\":\"x\xe9\""), false},
  };
  // Twice: the second time every rest has been seen before.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    for (const LineCase& c : cases) (void)expect_vouched_as_full_reader(c, quick_mark, full_mark);
  }
  // Then each line with the scan made ahead of its read, as a long log's
  // lines are read, on a thread that has seen none of the rests.
  std::thread([&] {
    for (const LineCase& c : cases) {
      SCOPED_TRACE("noted: " + c.name);
      LineNote note;
      look_at_item_event_line(c.text, note);
      EXPECT_TRUE(note.noted);
      const NotedLine noted(c.text, note);
      (void)expect_vouched_as_full_reader(c, quick_mark, full_mark);
    }
  }).join();
}

// The marks of a long log share the room their ids are kept in: each keeps
// its own ids whatever is read after it, on whichever thread, whether its
// ids repeat the marks' before it or not (turns met again, items named
// many lines apart, ids escaped, empty, or longer than a shared room holds).
TEST(ItemMarksTest, KeptMarksKeepTheirIdsWhateverIsReadAfterThem) {
  std::vector<std::string> lines;
  const auto turn_of = [](std::size_t i) { return "turn-" + std::to_string(i / 7) + std::string(30, 't'); };
  for (std::size_t i = 0; i < 2'000; ++i) {
    const std::string turn = i % 11 == 5 ? turn_of(i / 2) : turn_of(i);  // now and then an earlier turn again
    const std::string item = i % 97 == 3   ? std::string(600 + i, 'L')
                             : i % 89 == 1 ? std::string()
                             : i % 53 == 2 ? "esc\"\u00e9-" + std::to_string(i)
                                           : turn + "-item-" + std::to_string(i % 9);
    th::ThreadItemEventKind kind = th::ItemDelta{item, th::AgentMessageText{"x", std::nullopt}};
    if (i % 3 == 0) kind = th::ItemStarted{th::Reasoning{item, {}, {}, {}}};
    if (i % 3 == 1) kind = th::ItemCompleted{th::AgentMessage{item, "x", std::nullopt, th::ThreadItemStatus::Completed}};
    lines.push_back(kelvo_base::to_json_string(event_of(i + 1, std::move(kind), turn)));
  }
  std::vector<th::ItemEventMark> kept(lines.size());
  const auto read_from = [&](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < lines.size(); i += step) ASSERT_TRUE(read_item_mark(lines[i], kept[i])) << lines[i];
  };
  read_from(0, 2);
  std::thread([&] { read_from(1, 2); }).join();  // that thread's room is gone; the marks hold theirs
  read_from(0, 2);                               // read again over the same room
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(kept[i], full_mark(lines[i]));
  }
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::store
