/*
 * Pins the JSON forms of thread items, their deltas and the events that carry them, and checks the
 * shared buffers behind raw payloads and message texts. Items, deltas and events are tagged by a
 * "type" key, so the tests cover the tag's place, spelling and repetition as well as the members.
 * One helper runs an event through the compact, direct, spilling and pretty writers and expects
 * the same text whichever way a payload is held. The last tests follow a text as deltas are
 * appended, comparing buffer addresses to tell an append in place from a copy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "kelvo_api/thread_items.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::thread {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// Serves twice: spliced into a routingDecision item and parsed on its own for the item id test. It
// must be in the writer's exact form, since the spliced text is compared byte for byte after a
// round trip.
constexpr const char* kDecision =
    R"({"thread_id":"t1","turn_id":"u1","round_index":2,)"
    R"("default_selection":{"backend":"kelvo","provider":"openai","model":"gpt-5.5"},)"
    R"("selected_selection":{"backend":"kelvo","provider":"openai","model":"gpt-5.5-mini"},)"
    R"("decision":{"routerId":"local","outcome":"abstained","reason":"no signal","matchedSignals":[],"metadata":null},)"
    R"("timestamp":"2024-05-01T10:00:00Z"})";

// Every item kind in its written form: reading it and writing it back gives
// the same text.
TEST(ThreadItem, WrittenFormsRoundTrip) {
  // Most kinds appear once bare and once with optional members filled. Absent optionals and empty
  // reasoning lists are left out, not written as null. An empty string is not the same as absent,
  // so "output":"" stays, and a raw payload of null is written because that key is required.
  const std::string forms[] = {
      R"({"type":"userMessage","id":"i1","text":"hi"})",
      R"({"type":"userMessage","id":"i1","text":"look","images":[{"image_url":"data:image/png;base64,AA=="}],"status":"completed"})",
      R"({"type":"agentMessage","id":"i2","text":"done"})",
      R"({"type":"agentMessage","id":"i2","text":"done","phase":"final_answer","status":"inProgress"})",
      R"({"type":"reasoning","id":"i3"})",
      R"({"type":"reasoning","id":"i3","summary":["a","b"],"content":["c"],"status":"failed"})",
      R"({"type":"toolExecution","id":"i4","toolCallId":"c1","toolName":"read_file","status":"inProgress"})",
      R"({"type":"toolExecution","id":"i4","toolCallId":"c1","toolName":"read_file","status":"failed",)"
      R"("input":{"path":"a.txt","z":[1,{"b":null}]},"output":"","error":"not found"})",
      std::string(R"({"type":"routingDecision","id":"i5","decision":)") + kDecision + R"(,"status":"completed"})",
      R"({"type":"compaction","id":"i6","summary":"earlier work"})",
      R"({"type":"error","id":"i7","message":"boom","status":"failed"})",
      R"({"type":"raw","id":"i8","payload":null})",
      R"({"type":"raw","id":"i8","payload":{"k":[1,2.5,"x"]},"status":"completed"})",
  };
  for (const std::string& text : forms) {
    // Declared outside the macro so that the value read inside it can be used afterwards.
    ThreadItem item;
    // A form that cannot be read ends the test here, since the checks after it would look at an
    // item that was never filled.
    ASSERT_NO_THROW(item = from_json_text<ThreadItem>(text)) << text;
    EXPECT_EQ(to_json_string(item), text);
    EXPECT_EQ(from_json_text<ThreadItem>(to_json_string(item)), item) << text;
  }
}

TEST(ThreadItem, ReaderRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // empty: reads
  };
  // The tag may stand anywhere in the object, so members can arrive before the kind is known.
  // Unknown keys are ignored, which is why "tool_call_id" is reported as a missing `toolCallId`
  // and not as an unknown field. A repeated tag is refused even when both values agree.
  const Case cases[] = {
      {"tag last", R"({"id":"i","text":"t","type":"userMessage"})", ""},
      {"unknown keys ignored", R"({"type":"compaction","id":"i","summary":"s","extra":{"a":1}})", ""},
      {"null optionals", R"({"type":"agentMessage","id":"i","text":"t","phase":null,"status":null})", ""},
      {"no tag", R"({"id":"i","text":"t"})", "missing field `type`"},
      {"transcript variant name", R"({"type":"UserMessage","id":"i","text":"t"})",
       "unknown variant `UserMessage`, expected one of `userMessage`, `agentMessage`, `reasoning`, `toolExecution`, "
       "`routingDecision`, `compaction`, `error`, `raw`"},
      {"tag given twice", R"({"type":"raw","id":"i","payload":1,"type":"raw"})", "duplicate field `type`"},
      {"user message without text", R"({"type":"userMessage","id":"i"})", "missing field `text`"},
      {"reasoning without id", R"({"type":"reasoning"})", "missing field `id`"},
      {"tool execution without status", R"({"type":"toolExecution","id":"i","toolCallId":"c","toolName":"n"})",
       "missing field `status`"},
      {"tool execution with snake_case key", R"({"type":"toolExecution","id":"i","tool_call_id":"c","toolName":"n","status":"completed"})",
       "missing field `toolCallId`"},
      {"raw without payload", R"({"type":"raw","id":"i"})", "missing field `payload`"},
      {"routing decision without decision", R"({"type":"routingDecision","id":"i"})", "missing field `decision`"},
      {"unknown status", R"({"type":"error","id":"i","message":"m","status":"done"})",
       "unknown variant `done`, expected one of `inProgress`, `completed`, `failed`"},
      {"status in other case", R"({"type":"error","id":"i","message":"m","status":"in_progress"})",
       "unknown variant `in_progress`, expected one of `inProgress`, `completed`, `failed`"},
      {"not an object", R"(["userMessage","i","t"])", "invalid type: sequence, expected internally tagged enum ThreadItem"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<ThreadItem>(c.text), c.error) << c.name;

  const ThreadItem reasoning = from_json_text<ThreadItem>(R"({"type":"reasoning","id":"r"})");
  // Missing lists read as empty lists, and a missing status as no status.
  EXPECT_EQ(reasoning, ThreadItem(Reasoning{"r", {}, {}, std::nullopt}));
  const ThreadItem tool = from_json_text<ThreadItem>(
      R"({"type":"toolExecution","id":"i","toolCallId":"c","toolName":"n","status":"completed","input":null})");
  // Null for a tool's input means no input. This differs from a raw item, whose null payload is a
  // value of its own.
  EXPECT_FALSE(std::get<ToolExecution>(tool).input.has_value());
}

TEST(ThreadItem, ItemIdOfEveryKind) {
  // One item of each kind, with ids from "a" to "h" in order.
  const ThreadItem items[] = {
      UserMessage{"a", "", {}, {}},
      AgentMessage{"b", "", {}, {}},
      Reasoning{"c", {}, {}, {}},
      ToolExecution{"d", "call", "tool", ThreadItemStatus::Completed, {}, {}, {}, {}},
      RoutingDecision{"e", from_json_text<events::core_events::InferenceRoutingDecisionEvent>(kDecision), {}},
      Compaction{"f", "", {}},
      Error{"g", "", {}},
      Raw{"h", nullptr, {}},
  };
  std::string ids;
  // Joining the ids makes one comparison enough: a kind that returned another member, such as
  // "call" for the tool execution, would change the string.
  for (const ThreadItem& item : items) ids += item_id(item);
  EXPECT_EQ(ids, "abcdefgh");
}

TEST(ThreadItemDelta, WrittenFormsAndRefusals) {
  // The phase is left out when absent, while an index of 0 is written. 18446744073709551615 is
  // 2^64 - 1, the largest u64, and would be lost if the number passed through a signed integer or
  // a double.
  const char* forms[] = {
      R"({"type":"agentMessageText","delta":"he"})",
      R"({"type":"agentMessageText","delta":"he","phase":"commentary"})",
      R"({"type":"reasoningText","delta":"x","contentIndex":0})",
      R"({"type":"reasoningSummaryPartAdded","summaryIndex":1})",
      R"({"type":"reasoningSummaryText","delta":"y","summaryIndex":18446744073709551615})",
  };
  for (const char* text : forms) EXPECT_EQ(to_json_string(from_json_text<ThreadItemDelta>(text)), text);

  // The index has no default; its absence is an error and not taken as part 0.
  EXPECT_EQ(read_error<ThreadItemDelta>(R"({"type":"reasoningText","delta":"x"})"), "missing field `contentIndex`");
  // A negative index is refused instead of wrapping to a huge unsigned one.
  EXPECT_EQ(read_error<ThreadItemDelta>(R"({"type":"reasoningSummaryText","summaryIndex":-1,"delta":""})"),
            "invalid value: integer `-1`, expected u64");
  // The item's tag "agentMessage" is not a delta tag; the two sets of names are separate although
  // they look alike.
  EXPECT_EQ(read_error<ThreadItemDelta>(R"({"type":"agentMessage","delta":"x"})"),
            "unknown variant `agentMessage`, expected one of `agentMessageText`, `reasoningText`, "
            "`reasoningSummaryPartAdded`, `reasoningSummaryText`");
}

// An event of thread t1's turn u1, numbered `seq`.
ThreadItemEvent event_of(std::uint64_t seq, const char* timestamp, ThreadItemEventKind kind) {
  ThreadItemEvent event;
  event.seq = seq;
  // The event id follows from the number, so 7 gives "e7"; the expected texts below rely on this.
  event.event_id = "e" + std::to_string(seq);
  event.thread_id = "t1";
  event.turn_id = "u1";
  event.timestamp = kelvo_base::parse_rfc3339(timestamp);
  event.event = std::move(kind);
  return event;
}

TEST(ThreadItemEvent, StoredLineRoundTrips) {
  // The timestamp has a fraction and an offset, and both must come back as given: the text stays
  // at +02:00 and is not turned into UTC.
  ThreadItemEvent event = event_of(7, "2024-05-01T12:00:00.25+02:00", ItemDelta{"r1", ReasoningSummaryPartAdded{3}});
  const std::string line = to_json_string(event);
  // Two tags are nested here, one for the kind of event and one for the kind of delta, each inside
  // its own object.
  EXPECT_EQ(line,
            R"({"seq":7,"eventId":"e7","threadId":"t1","turnId":"u1","timestamp":"2024-05-01T12:00:00.25+02:00",)"
            R"("event":{"type":"itemDelta","itemId":"r1","delta":{"type":"reasoningSummaryPartAdded","summaryIndex":3}}})");
  EXPECT_EQ(from_json_text<ThreadItemEvent>(line), event);

  // The same event is reused with another kind. The tool has input but no output or error yet, so
  // those two keys must not appear.
  event.event = ItemStarted{ToolExecution{"i4", "c1", "shell", ThreadItemStatus::InProgress, kelvo_base::Json{{"cmd", "ls"}}, {}, {}, {}}};
  EXPECT_EQ(to_json_string(event.event),
            R"({"type":"itemStarted","item":{"type":"toolExecution","id":"i4","toolCallId":"c1","toolName":"shell",)"
            R"("status":"inProgress","input":{"cmd":"ls"}}})");
  EXPECT_EQ(from_json_text<ThreadItemEvent>(to_json_string(event)), event);
  event.event = ItemCompleted{AgentMessage{"m", "bye", std::nullopt, ThreadItemStatus::Completed}};
  EXPECT_EQ(from_json_text<ThreadItemEvent>(to_json_string(event)), event);
}

TEST(ThreadItemEvent, Refusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // Apart from the one defect, each row is complete, so the message can only come from that
  // defect. Errors from the nested event arrive as plain text without the path to it, as the row
  // without `item` shows.
  const Case cases[] = {
      {"no timestamp", R"({"seq":1,"eventId":"e","threadId":"t","turnId":"u","event":{"type":"itemDelta","itemId":"i","delta":{"type":"reasoningSummaryPartAdded","summaryIndex":0}}})",
       "missing field `timestamp`"},
      {"no seq", R"({"eventId":"e","threadId":"t","turnId":"u","timestamp":"2024-05-01T10:00:00Z","event":{"type":"itemCompleted","item":{"type":"raw","id":"i","payload":1}}})",
       "missing field `seq`"},
      {"started without item", R"({"seq":1,"eventId":"e","threadId":"t","turnId":"u","timestamp":"2024-05-01T10:00:00Z","event":{"type":"itemStarted"}})",
       "missing field `item`"},
      {"delta without item id", R"({"seq":1,"eventId":"e","threadId":"t","turnId":"u","timestamp":"2024-05-01T10:00:00Z","event":{"type":"itemDelta","delta":{"type":"reasoningSummaryPartAdded","summaryIndex":0}}})",
       "missing field `itemId`"},
      {"unknown event kind", R"({"seq":1,"eventId":"e","threadId":"t","turnId":"u","timestamp":"2024-05-01T10:00:00Z","event":{"type":"itemUpdated"}})",
       "unknown variant `itemUpdated`, expected one of `itemStarted`, `itemDelta`, `itemCompleted`"},
      {"key given twice", R"({"seq":1,"seq":2,"eventId":"e","threadId":"t","turnId":"u","timestamp":"2024-05-01T10:00:00Z","event":{"type":"itemStarted","item":{"type":"raw","id":"i","payload":1}}})",
       "duplicate field `seq`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<ThreadItemEvent>(c.text), c.error) << c.name;
}

// Every writer gives `event` as `compact` (and its pretty form), a long
// string in bounded pieces, and the text reads back equal.
void expect_every_writer_gives(const ThreadItemEvent& event, const std::string& compact, const std::string& pretty,
                               const std::string& label) {
  EXPECT_EQ(to_json_string(event), compact) << label;
  std::string direct;
  // Writes straight into a string; the result must match the text of the ordinary writer.
  kelvo_base::write_json_direct(direct, event);
  EXPECT_EQ(direct, compact) << label;
  std::string spilled;
  std::size_t largest = 0;
  // Collects the pieces in order and remembers the size of the largest, to check later that a long
  // string was not handed over whole.
  const kelvo_base::detail::JsonSpill sink = [&](std::string_view part) {
    spilled += part;
    largest = std::max(largest, part.size());
  };
  std::string piece;
  kelvo_base::write_json_direct(piece, event, sink);
  // What remains after the last spill stays in the string passed to the writer, so the full text
  // is the spilled part followed by that rest.
  EXPECT_EQ(spilled + piece, compact) << label;
  // A piece may run past the nominal size but must stay below twice that size.
  EXPECT_LT(largest, 2 * kelvo_base::detail::kJsonSpillPiece) << label;
  std::string direct_pretty;
  kelvo_base::write_json_pretty_direct(direct_pretty, event);
  EXPECT_EQ(direct_pretty, pretty) << label;
  // The sink is used again, so the text of the compact run has to go first.
  spilled.clear();
  // Unlike the compact call above, this one leaves no rest behind: the sink receives the whole
  // text.
  kelvo_base::write_json_pretty_streamed(event, sink);
  EXPECT_EQ(spilled, pretty) << label;
  EXPECT_EQ(from_json_text<ThreadItemEvent>(compact), event) << label;
}

// A payload held as a shared tree under a tag is, to every writer and
// reader, the object {"<tag>": tree} built in full.
TEST(RawPayload, ATaggedTreeIsTheObjectItStandsFor) {
  const std::string text(3 * kelvo_base::detail::kJsonSpillPiece, 'x');  // spilled in pieces
  // An object, null, an empty array, an empty object and a long string: the tag must make an
  // object of each of them, whatever the tree is.
  const kelvo_base::Json trees[] = {
      kelvo_base::parse_json(R"({"chunks":[{"choices":[{"delta":{"content":"a\nb \u00e9"}}]},{}],"usage":null})"),
      kelvo_base::Json(), kelvo_base::Json::array(), kelvo_base::Json::object(), kelvo_base::Json(text)};
  for (const kelvo_base::Json& tree : trees) {
    const std::string tag = "ProviderMetadata";
    const kelvo_base::SharedJson shared(tree);
    const RawPayload tagged = RawPayload::tagged(tag, shared);
    // The reference value: an ordinary object with the tag as its only key and a full copy of the
    // tree beneath it.
    kelvo_base::Json built = kelvo_base::Json::object();
    built[tag] = tree;
    const RawPayload plain(built);
    // Cut to 60 bytes so that a failure with the long string does not print all of it.
    const std::string label = to_json_string(tree).substr(0, 60);

    // Equality goes by content, so the two ways of holding the payload must compare equal.
    EXPECT_EQ(tagged, plain) << label;
    EXPECT_EQ(tagged.json(), built) << label;
    EXPECT_EQ(tagged.find(tag), &shared.get()) << label;  // the tree itself, not a copy
    EXPECT_EQ(tagged.find("other"), nullptr);
    // The questions are answered for the object, not for the tree inside: a tagged null is not
    // null, and a tagged string is not a string.
    EXPECT_TRUE(tagged.is_object() && !tagged.is_null() && !tagged.is_array() && !tagged.is_string());
    // The estimate has to include the tag and its braces, not just the tree.
    EXPECT_EQ(tagged.text_estimate(), kelvo_base::json_text_estimate(built)) << label;

    // The plain payload goes in first and supplies the expected texts; the tagged one then takes
    // its place in the same event, so nothing else can differ.
    ThreadItemEvent event =
        event_of(3, "2024-05-01T10:00:00Z", ItemCompleted{Raw{"u1-item-1", plain, ThreadItemStatus::Completed}});
    const std::string compact = to_json_string(event);
    const std::string pretty = kelvo_base::to_json_pretty(kelvo_base::to_json(event));
    event.event = ItemCompleted{Raw{"u1-item-1", tagged, ThreadItemStatus::Completed}};
    expect_every_writer_gives(event, compact, pretty, label);
  }
  const RawPayload tagged = RawPayload::tagged("T", kelvo_base::SharedJson(kelvo_base::Json("s")));
  // The tree is a string, but the payload as a whole is an object, so asking for a string throws.
  EXPECT_THROW((void)tagged.get_string(), kelvo_base::JsonError);
  // A different tree under the same tag makes the payloads unequal, and so does the same tree
  // under a different tag.
  EXPECT_NE(tagged, RawPayload(kelvo_base::parse_json(R"({"T":"other"})")));
  EXPECT_NE(tagged, RawPayload::tagged("U", kelvo_base::SharedJson(kelvo_base::Json("s"))));
}

// A payload read back as an object of one member (a transcript item's kind
// over its tree) is kept shared under its tag, so that copies of the read
// item share the tree; any other payload stays a plain tree. Either way the
// item writes back the bytes it was read from.
TEST(RawPayload, AReadObjectOfOneMemberIsSharedUnderItsTag) {
  // The second column says whether the reader should keep the payload under a tag. The number of
  // members decides: {"T":[]} qualifies, while an empty object, two members or a non-object do
  // not. The key with an escaped quote shows that a tag must be unescaped on reading and escaped
  // again on writing.
  const struct {
    const char* payload;
    bool tagged;
  } cases[] = {
      {R"({"ProviderMetadata":{"chunks":[{"delta":"a\nb"}],"usage":null}})", true},
      {R"({"T":[]})", true},
      {R"({"a\"b":"s"})", true},
      {R"({})", false},
      {R"({"a":1,"b":2})", false},
      {R"([{"a":1}])", false},
      {R"("text")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(R"({"id":"u1-item-1","payload":)") + c.payload + "}";
    const Raw read = from_json_text<Raw>(line);
    EXPECT_EQ(read.payload.tag() != nullptr, c.tagged) << c.payload;
    EXPECT_EQ(to_json_string(read), line) << c.payload;
    // The comparison is with a payload built from a parsed tree, so the way of holding it must not
    // show.
    EXPECT_EQ(read.payload, RawPayload(kelvo_base::parse_json(c.payload))) << c.payload;
    const Raw copy = read;
    // A payload without a tag returns a null pointer from tag(), which the next line would
    // dereference.
    if (c.tagged) {
      // find returns a pointer into the tree, so equal pointers prove that the copy shares it;
      // equal contents would not.
      EXPECT_EQ(copy.payload.find(*read.payload.tag()), read.payload.find(*read.payload.tag())) << c.payload;
    }
  }
}

// An agent message's shared text is, to every writer and reader, the string
// it holds; the item shares the buffer it was given.
TEST(AgentMessage, ASharedTextIsWrittenAsTheStringItHolds) {
  // The characters that need escaping stand after three pieces' worth of plain ones, so they are
  // reached when spilling has already begun.
  const std::string long_text = std::string(3 * kelvo_base::detail::kJsonSpillPiece, 'x') + "\n\"\x01\u00e9";
  const std::string texts[] = {"", "bye", "a\nb \"q\" \\ \t\x1f \u00e9\u4e2d", long_text};
  for (const std::string& text : texts) {
    const kelvo_base::SharedText shared(text);
    const ThreadItemEvent event = event_of(
        3, "2024-05-01T10:00:00Z", ItemCompleted{AgentMessage{"m", shared, "final_answer", ThreadItemStatus::Completed}});
    // Points into the event itself, so the check below is made on the item that the writers will
    // see.
    const auto* message = std::get_if<AgentMessage>(&std::get<ItemCompleted>(event.event).item);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text.shared(), shared.shared());  // the buffer itself, not a copy
    // The envelope is spelled out by hand and only the text goes through the ordinary JSON writer,
    // which supplies the expected escapes.
    const std::string compact =
        R"({"seq":3,"eventId":"e3","threadId":"t1","turnId":"u1","timestamp":"2024-05-01T10:00:00Z",)"
        R"("event":{"type":"itemCompleted","item":{"type":"agentMessage","id":"m","text":)" +
        to_json_string(kelvo_base::Json(text)) + R"(,"phase":"final_answer","status":"completed"}}})";
    const std::string pretty = kelvo_base::to_json_pretty(kelvo_base::parse_json(compact));
    expect_every_writer_gives(event, compact, pretty, text.substr(0, 40));
  }
}

// Deltas fold into one buffer in place; a text someone else holds, or one
// replaced meanwhile, is copied once and never changes under its holder.
TEST(SharedTextBuilder, FoldsDeltasInPlaceAndLeavesOtherHoldersAlone) {
  SharedTextBuilder builder;
  kelvo_base::SharedText text;
  builder.append(text, "He");
  // Kept only to compare addresses. It is the address of the string object and not of its
  // characters, so growth inside the string does not change it.
  const std::string* buffer = text.shared().get();
  builder.append(text, "ll");
  builder.append(text, "");
  // Long enough to outgrow a small string's storage, yet the string object must stay the same one.
  builder.append(text, std::string(1000, 'o'));
  EXPECT_EQ(text, "Hell" + std::string(1000, 'o'));
  EXPECT_EQ(text.shared().get(), buffer) << "appended in place";

  // From here the buffer has a second holder, so the next append must leave it alone and write
  // into a new one.
  const kelvo_base::SharedText reader = text;  // a snapshot's reader keeps its copy
  builder.append(text, "!");
  EXPECT_EQ(reader, "Hell" + std::string(1000, 'o'));
  EXPECT_EQ(text, "Hell" + std::string(1000, 'o') + "!");
  EXPECT_NE(text.shared().get(), buffer);
  // The old address belongs to the reader's buffer now; the new one is noted to see that the copy
  // happens once and not on each append.
  buffer = text.shared().get();
  builder.append(text, "?");
  EXPECT_EQ(text.shared().get(), buffer) << "in place again once alone";

  // Replaced (a completion): the old buffer is freed, not kept by the builder.
  const std::weak_ptr<const std::string> old = text.shared();
  // Drops the last owner of the folded buffer. Had the builder kept an owning pointer, the weak
  // pointer would still be alive below.
  text = kelvo_base::SharedText("final");
  EXPECT_TRUE(old.expired());
  // The builder must go by the text it is handed, not by the buffer it filled last, or the old
  // fold would come back.
  builder.append(text, "+");
  EXPECT_EQ(text, "final+");

  // A text shared from elsewhere (the transcript's) is never written into.
  const kelvo_base::SharedText given("given");
  // Both names now share one buffer, which no builder has made.
  kelvo_base::SharedText other = given;
  SharedTextBuilder fresh;
  // A builder that has never seen this buffer must copy before its first write, or "given" would
  // change as well.
  fresh.append(other, " more");
  EXPECT_EQ(given, "given");
  EXPECT_EQ(other, "given more");
}

// Past a megabyte the buffer grows without being held twice; every byte of
// the fold is still the deltas' (each piece differs, so a page lost in the
// move shows).
TEST(SharedTextBuilder, AHugeFoldKeepsEveryByte) {
  SharedTextBuilder builder;
  kelvo_base::SharedText text;
  std::string expected;
  // Runs until 5 MiB are reached. With pieces of 4093 bytes that takes 1281 rounds, since 1280
  // give 5239040 bytes, just short of 5242880.
  for (int i = 0; expected.size() < (std::size_t{5} << 20); ++i) {
    // The letter changes from one piece to the next and starts again at 'a' after 26. As 4093 is
    // not a multiple of a usual page size, the borders between letters drift across the pages.
    const std::string piece(4093, static_cast<char>('a' + i % 26));
    builder.append(text, piece);
    expected += piece;
  }
  // Compares inside EXPECT_TRUE so that a failure reports the two sizes and not megabytes of text.
  EXPECT_TRUE(text == expected) << text.size() << " bytes folded, " << expected.size() << " sent";
}

}  // namespace
}  // namespace kelvo_api::thread
