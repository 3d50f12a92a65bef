/*
 * Pins how transcript items read from and write to JSON, and that storing some of their parts
 * behind pointers does not show from outside. Tables of accepted and refused texts fix the format
 * first. The later tests fill vectors with thousands of items, record the expected text, then
 * copy, edit and move items and check that the originals still write the same. The compact, pretty
 * and Json-value writers are held against one another throughout.
 */
#include "kelvo_api/transcript.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvo_base/json_direct.hpp"

namespace kelvo_api::transcript {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::JsonError;
using kelvo_base::to_json_string;

// One accepted text and the form it must be written back in; the two differ where reading fills
// in, drops or reorders something.
struct RoundTrip {
  const char* name;
  const char* input;
  const char* written;  // nullptr: written back as the input
};

TEST(TranscriptItem, ReadsAndWritesEveryAlternative) {
  // Absent and null are not treated alike across keys. A null phase or display_payload and an
  // empty images list are left out when written, but a missing tool result name is written as
  // null. Object keys inside a payload or provider metadata keep the order they came in, and 2.0
  // stays 2.0. A record may also come as an array, its values taken in field order.
  const RoundTrip cases[] = {
      {"user text only", R"({"UserMessage":{"text":"hi"}})", nullptr},
      {"user with images", R"({"UserMessage":{"text":"look","images":[{"image_url":"data:image/png;base64,AA=="}]}})",
       nullptr},
      {"user empty images left out", R"({"UserMessage":{"text":"hi","images":[]}})",
       R"({"UserMessage":{"text":"hi"}})"},
      {"assistant without phase", R"({"AssistantMessage":{"text":"done"}})", nullptr},
      {"assistant with phase", R"({"AssistantMessage":{"text":"done","phase":"final_answer"}})", nullptr},
      {"assistant null phase", R"({"AssistantMessage":{"text":"done","phase":null}})",
       R"({"AssistantMessage":{"text":"done"}})"},
      {"reasoning", R"({"ReasoningSummary":{"text":"thought"}})", nullptr},
      {"tool call keeps arguments as text", R"({"ToolCall":{"id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"}})",
       nullptr},
      {"tool result minimal", R"({"ToolResult":{"id":"c1","name":"shell","result":"ok","is_error":false}})", nullptr},
      {"tool result without name key", R"({"ToolResult":{"id":"c1","result":"ok","is_error":true}})",
       R"({"ToolResult":{"id":"c1","name":null,"result":"ok","is_error":true}})"},
      {"tool result with payload",
       R"({"ToolResult":{"id":"c1","name":null,"result":"ok","display_payload":{"kind":"diff","b":1,"a":2},"is_error":false}})",
       nullptr},
      {"tool result null payload",
       R"({"ToolResult":{"id":"c1","name":"x","result":"","display_payload":null,"is_error":false}})",
       R"({"ToolResult":{"id":"c1","name":"x","result":"","is_error":false}})"},
      {"keys in any order", R"({"ToolResult":{"is_error":false,"result":"r","id":"c"}})",
       R"({"ToolResult":{"id":"c","name":null,"result":"r","is_error":false}})"},
      {"file change", R"({"FileChange":{"path":"src/a.rs","change_type":"modified"}})", nullptr},
      {"compaction", R"({"ContextCompaction":{"summary":"so far"}})", nullptr},
      {"error", R"({"Error":{"message":"boom"}})", nullptr},
      {"unknown key ignored", R"({"Error":{"message":"boom","extra":[1]}})", R"({"Error":{"message":"boom"}})"},
      {"provider metadata object", R"({"ProviderMetadata":{"z":1,"a":{"y":2.0}}})", nullptr},
      {"provider metadata null", R"({"ProviderMetadata":null})", nullptr},
      {"provider metadata scalar", R"({"ProviderMetadata":"raw"})", nullptr},
      {"record from an array", R"({"FileChange":["p","added"]})",
       R"({"FileChange":{"path":"p","change_type":"added"}})"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, as the checks themselves print only values.
    SCOPED_TRACE(c.name);
    TranscriptItem item = from_json_text<TranscriptItem>(c.input);
    const std::string written = to_json_string(item);
    EXPECT_EQ(written, c.written ? c.written : c.input);
    // Reading the normalized text again must give the same item, so what the writer dropped or
    // filled in carried no meaning.
    EXPECT_EQ(from_json_text<TranscriptItem>(written), item);
  }
}

// One refused text and the whole error message it must give, so a change of wording in the reader
// shows up here too.
struct Rejection {
  const char* name;
  const char* input;
  const char* error;
};

TEST(TranscriptItem, RefusesMalformedItems) {
  // Several rows mark the edge of what the accepted table allows. The name of a tool result may be
  // missing but is_error may not; images may be empty but not null; an array may stand for a
  // record only with its full count of elements, so one value for FileChange fails with length 1.
  // A tag without a value is refused even for ProviderMetadata, whose value may be null.
  const Rejection cases[] = {
      {"record type name as tag", R"({"ToolCallRecord":{"id":"a","name":"b","arguments":"{}"}})",
       "unknown variant `ToolCallRecord`, expected one of `UserMessage`, `AssistantMessage`, `ReasoningSummary`, "
       "`ToolCall`, `ToolResult`, `FileChange`, `ContextCompaction`, `Error`, `ProviderMetadata`"},
      {"tag case matters", R"({"toolCall":{"id":"a","name":"b","arguments":"{}"}})",
       "unknown variant `toolCall`, expected one of `UserMessage`, `AssistantMessage`, `ReasoningSummary`, "
       "`ToolCall`, `ToolResult`, `FileChange`, `ContextCompaction`, `Error`, `ProviderMetadata`"},
      {"bare tag", R"("UserMessage")", "invalid type: unit variant, expected newtype variant"},
      {"bare provider metadata tag", R"("ProviderMetadata")", "invalid type: unit variant, expected newtype variant"},
      {"is_error not defaulted", R"({"ToolResult":{"id":"c","result":"r"}})", "missing field `is_error`"},
      {"missing text", R"({"UserMessage":{}})", "missing field `text`"},
      {"missing image url", R"({"UserMessage":{"text":"t","images":[{}]}})", "missing field `image_url`"},
      {"missing arguments", R"({"ToolCall":{"id":"a","name":"b"}})", "missing field `arguments`"},
      {"arguments as object", R"({"ToolCall":{"id":"a","name":"b","arguments":{}}})",
       "invalid type: map, expected a string"},
      {"null images", R"({"UserMessage":{"text":"t","images":null}})", "invalid type: null, expected a sequence"},
      {"is_error as text", R"({"ToolResult":{"id":"c","result":"r","is_error":"false"}})",
       "invalid type: string \"false\", expected a boolean"},
      {"duplicate key", R"({"Error":{"message":"a","message":"b"}})", "duplicate field `message`"},
      {"payload not an object", R"({"Error":"boom"})", "invalid type: string \"boom\", expected struct ErrorRecord"},
      {"two tags", R"({"Error":{"message":"a"},"UserMessage":{"text":"b"}})",
       "invalid value: map, expected map with a single key"},
      {"bare tool call tag", R"("ToolCall")", "invalid type: unit variant, expected newtype variant"},
      {"tool call not an object", R"({"ToolCall":"x"})", "invalid type: string \"x\", expected struct ToolCallRecord"},
      {"file change too short", R"({"FileChange":["p"]})",
       "invalid length 1, expected struct FileChangeRecord with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)from_json_text<TranscriptItem>(c.input);
      // Reached only when the text was read without an error. The failure is not fatal, so the
      // remaining rows still run.
      ADD_FAILURE() << "read " << c.input;
    } catch (const JsonError& e) {
      // Both sides are C strings, so this compares their characters; EXPECT_EQ would compare the
      // two pointers.
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(TranscriptItem, EveryWriterGivesTheSameKeysInTheSameOrder) {
  // The payload has b before a on purpose of the check: a writer that sorted keys would give a
  // first. The missing name must appear as null in each form.
  TranscriptItem item = ToolResultRecord{"c1", std::nullopt, "out", kelvo_base::Json{{"b", 1}, {"a", 2}}, true};
  // Goes through a Json value on one side and straight to text on the other.
  EXPECT_EQ(kelvo_base::to_json_string(kelvo_base::to_json(item)), to_json_string(item));
  EXPECT_EQ(kelvo_base::to_json_pretty(item),
            "{\n"
            "  \"ToolResult\": {\n"
            "    \"id\": \"c1\",\n"
            "    \"name\": null,\n"
            "    \"result\": \"out\",\n"
            "    \"display_payload\": {\n"
            "      \"b\": 1,\n"
            "      \"a\": 2\n"
            "    },\n"
            "    \"is_error\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(kelvo_base::from_json_text<TranscriptItem>(kelvo_base::to_json_pretty(item)), item);
}

// A long answer makes one item per streamed frame: the item stays narrow,
// and a growing list moves its items rather than copying them.
static_assert(sizeof(TranscriptItem) <= 32);
// When a vector grows, it moves its elements only if their move constructor cannot throw; a
// copyable type without that promise would be copied at each growth.
static_assert(std::is_nothrow_move_constructible_v<TranscriptItem>);

// The boxed kinds (tool call, tool result, file change) and the assistant's
// boxed phase, through growth, copies, moves, edits, the visitor and every
// writer: each item reads and writes as it did unboxed.
TEST(TranscriptItem, BoxedRecordsCopyMoveAndGrowUnchanged) {
  const ToolCallRecord call{"call-1", "write_file", kelvo_base::SharedText(std::string(R"({"path":"a"})"))};
  const ToolResultRecord result{"call-1", std::string("write_file"), "wrote a", kelvo_base::Json{{"k", 1}}, false};
  const FileChangeRecord change{"src/a.cpp", "modified"};
  const AssistantMessage phased{kelvo_base::SharedText(std::string("done")), std::string("final_answer")};
  // Picks the kind by i % 6, so every kind turns up equally often. Case 4 is an assistant message
  // with no phase, next to case 3 which has one, and the default case carries i itself, so those
  // items differ from one another and a misplaced one would be noticed.
  const auto make = [&](int i) -> TranscriptItem {
    switch (i % 6) {
      case 0:
        return call;
      case 1:
        return result;
      case 2:
        return change;
      case 3:
        return phased;
      case 4:
        return AssistantMessage{kelvo_base::SharedText(std::string("x")), std::nullopt};
      default:
        return ProviderMetadata{kelvo_base::Json{{"n", i}}};
    }
  };
  std::vector<TranscriptItem> items;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    TranscriptItem item = make(i);
    // The text is recorded before the item enters the vector, so it cannot be affected by the
    // moves that growth causes.
    expected.push_back(to_json_string(item));
    items.push_back(std::move(item));
  }
  // The other expectations come from the writer under test, so a few are fixed here as literal
  // text; otherwise a writer that was wrong in the same way each time would pass.
  ASSERT_EQ(expected[0], R"({"ToolCall":{"id":"call-1","name":"write_file","arguments":"{\"path\":\"a\"}"}})");
  ASSERT_EQ(expected[2], R"({"FileChange":{"path":"src/a.cpp","change_type":"modified"}})");
  ASSERT_EQ(expected[3], R"({"AssistantMessage":{"text":"done","phase":"final_answer"}})");
  ASSERT_EQ(expected[4], R"({"AssistantMessage":{"text":"x"}})");
  // After all the growth, each item must give its recorded text from the direct writer, match the
  // other pretty writer, and equal what its text reads back as.
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string compact, pretty;
    kelvo_base::write_json_direct(compact, items[i]);
    kelvo_base::write_json_pretty_direct(pretty, items[i]);
    ASSERT_EQ(compact, expected[i]) << i;
    ASSERT_EQ(pretty, kelvo_base::to_json_pretty(items[i])) << i;
    ASSERT_EQ(from_json_text<TranscriptItem>(expected[i]), items[i]) << i;
  }

  // A copy shares the records' boxes until it is written; editing it
  // leaves the original as it was.
  std::vector<TranscriptItem> copy = items;
  // Equal addresses show that both items look at one box. Both are read through const, because
  // access to a mutable item is where a copy has to part from the original, as the edits that
  // follow rely on.
  EXPECT_EQ(item_if<ToolResultRecord>(&std::as_const(copy)[1]), item_if<ToolResultRecord>(&std::as_const(items)[1]));
  // Edits one item of each sort: a tool call through the pointer helper, a file change through the
  // reference helper, and an assistant message whose phase is removed. The loop then checks all
  // the originals, not just these.
  item_if<ToolCallRecord>(&copy[0])->name = "shell";
  item_as<FileChangeRecord>(copy[2]).change_type = "deleted";
  item_as<AssistantMessage>(copy[3]).phase.reset();
  for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(to_json_string(items[i]), expected[i]) << i;
  EXPECT_EQ(item_as<ToolCallRecord>(copy[0]).name, "shell");
  EXPECT_NE(copy[0], items[0]);
  // This item was only read through the copy, so it still equals its original.
  EXPECT_EQ(copy[1], items[1]);

  // The helpers see the records, not their boxes.
  EXPECT_TRUE(is_item<ToolResultRecord>(items[1]));
  EXPECT_FALSE(is_item<ToolCallRecord>(items[1]));
  // Asking for another kind gives a null pointer, so a caller can test and fetch in one step.
  EXPECT_EQ(item_if<ToolCallRecord>(&items[1]), nullptr);
  EXPECT_EQ(*item_if<ToolResultRecord>(&items[1]), result);
  std::size_t calls = 0, results = 0, changes = 0;
  for (const TranscriptItem& item : items) {
    // The visitor must hand over the bare record type. If it passed the box instead, no is_same_v
    // test would match and the three counts would stay at zero.
    visit_item(
        [&](const auto& record) {
          using T = std::decay_t<decltype(record)>;
          calls += std::is_same_v<T, ToolCallRecord> ? 1 : 0;
          results += std::is_same_v<T, ToolResultRecord> ? 1 : 0;
          changes += std::is_same_v<T, FileChangeRecord> ? 1 : 0;
        },
        item);
  }
  // 3000 items over six kinds gives 500 of each.
  EXPECT_EQ(calls, 500u);
  EXPECT_EQ(results, 500u);
  EXPECT_EQ(changes, 500u);

  // A moved-from item still reads (as an empty record of its kind).
  TranscriptItem taken = std::move(copy[0]);
  EXPECT_EQ(item_as<ToolCallRecord>(taken).name, "shell");
  // The move leaves the kind in place with empty strings, so the item still writes as a ToolCall
  // instead of failing.
  EXPECT_EQ(to_json_string(copy[0]), R"({"ToolCall":{"id":"","name":"","arguments":""}})");
  // Writing to the moved-from item must work as well, so it can be filled again without assigning
  // a whole new item.
  item_as<ToolCallRecord>(copy[0]).id = "again";
  EXPECT_EQ(item_as<ToolCallRecord>(copy[0]).id, "again");
}

TEST(TranscriptItem, BoxedResultMembersCopyMoveAndGrowUnchanged) {
  // The two records are opposites: one has both optional members set, the other has neither and an
  // empty result, so the stored and the absent state both go through growth and copying.
  const ToolResultRecord full{"c1", std::string("shell"), "out", kelvo_base::Json{{"b", 1}, {"a", 2}}, true};
  const ToolResultRecord bare{"c2", std::nullopt, "", std::nullopt, false};
  std::vector<TranscriptItem> items;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    // By i % 3, indexes 0 and 3 hold the full record, 1 the bare one and 2 provider metadata. The
    // edits below count on these places.
    TranscriptItem item = i % 3 == 0   ? TranscriptItem{full}
                          : i % 3 == 1 ? TranscriptItem{bare}
                                       : TranscriptItem{ProviderMetadata{kelvo_base::Json{{"n", i}}}};
    expected.push_back(to_json_string(item));
    items.push_back(std::move(item));  // grown many times: every item moved along
  }
  std::vector<TranscriptItem> copy = items;
  // A reference into the vector copy, used until the end of the test, so copy must not grow or be
  // reassigned meanwhile.
  auto& changed = kelvo_api::transcript::item_as<ToolResultRecord>(copy[0]);
  changed.name = "other";
  // Reaches through the optional payload into the object. Replacing the value of a leaves the key
  // in its place after b, as the expected text shows.
  changed.display_payload->get_object().insert_or_assign("a", 3);
  // Index 3 is another full record, so removing its payload drops the display_payload key while
  // the name stays.
  kelvo_api::transcript::item_as<ToolResultRecord>(copy[3]).display_payload.reset();
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(to_json_string(items[i]), expected[i]) << i;
  EXPECT_EQ(kelvo_api::transcript::item_as<ToolResultRecord>(items[0]), full);
  EXPECT_EQ(
      to_json_string(copy[0]),
      R"({"ToolResult":{"id":"c1","name":"other","result":"out","display_payload":{"b":1,"a":3},"is_error":true}})");
  EXPECT_EQ(to_json_string(copy[3]), R"({"ToolResult":{"id":"c1","name":"shell","result":"out","is_error":true}})");
  EXPECT_NE(copy[0], items[0]);
  const auto& kept = kelvo_api::transcript::item_as<ToolResultRecord>(items[1]);
  // The member must answer as a std::optional does: has_value, value_or, and comparison with
  // nullopt, a bare string or another optional.
  EXPECT_FALSE(kept.name.has_value());
  EXPECT_EQ(kept.name, std::nullopt);
  EXPECT_EQ(kept.name.value_or("none"), "none");
  EXPECT_EQ(kelvo_api::transcript::item_as<ToolResultRecord>(items[0]).name, "shell");
  EXPECT_EQ(kelvo_api::transcript::item_as<ToolResultRecord>(items[0]).name, std::optional<std::string>("shell"));
  EXPECT_NE(kelvo_api::transcript::item_as<ToolResultRecord>(items[0]).name, std::optional<std::string>());
  // Handed on to a plain optional (an event's field): copied, or moved.
  const std::optional<std::string> name = kept.name;
  EXPECT_FALSE(name.has_value());
  // Takes the payload out of the edited copy, so it holds a as 3, not the 2 of the original
  // record.
  std::optional<kelvo_base::Json> payload = std::move(changed.display_payload);
  EXPECT_EQ(payload, (kelvo_base::Json{{"b", 1}, {"a", 3}}));
}

// A message's images sit behind one pointer: every writer writes them as the
// list they were, and a copy is its own.
TEST(TranscriptItem, UserImagesWriteAsAListAndCopyDeeply) {
  const char* kWith =
      R"({"UserMessage":{"text":"look","images":[{"image_url":"data:image/png;base64,AA=="},{"image_url":"b.png"}]}})";
  std::vector<TranscriptItem> items;
  for (int i = 0; i < 1000; ++i) {
    // Even indexes carry two images, odd ones none.
    items.push_back(i % 2 == 0 ? from_json_text<TranscriptItem>(kWith) : TranscriptItem{UserMessage::from_text("hi")});
  }
  std::vector<TranscriptItem> copy = items;
  // Three kinds of change to the list: an element edited in place, a first image added to a
  // message that had none, and all images removed. The last must make the images key vanish, not
  // leave an empty array.
  item_as<UserMessage>(copy[0]).images[1].image_url = "c.png";
  item_as<UserMessage>(copy[1]).images.push_back({"d.png"});
  item_as<UserMessage>(copy[2]).images.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const char* expected = i % 2 == 0 ? kWith : R"({"UserMessage":{"text":"hi"}})";
    std::string compact, pretty;
    kelvo_base::write_json_direct(compact, items[i]);
    kelvo_base::write_json_pretty_direct(pretty, items[i]);
    ASSERT_EQ(compact, expected) << i;
    // The route through a Json value must meet the list behind the pointer just as the direct
    // writers do.
    ASSERT_EQ(kelvo_base::to_json_string(kelvo_base::to_json(items[i])), expected) << i;
    ASSERT_EQ(pretty, kelvo_base::to_json_pretty(items[i])) << i;
  }
  EXPECT_EQ(to_json_string(copy[0]),
            R"({"UserMessage":{"text":"look","images":[{"image_url":"data:image/png;base64,AA=="},{"image_url":"c.png"}]}})");
  EXPECT_EQ(to_json_string(copy[1]), R"({"UserMessage":{"text":"hi","images":[{"image_url":"d.png"}]}})");
  EXPECT_EQ(to_json_string(copy[2]), R"({"UserMessage":{"text":"look"}})");
  EXPECT_EQ(copy[3], items[3]);
  EXPECT_NE(copy[0], items[0]);

  // Handed on to and from a plain list (steering, requests, stores).
  const std::vector<InputImage>& listed = item_as<UserMessage>(items[0]).images;
  // Copies the images into a plain vector, which leaves the item's own list in place; items[0] can
  // therefore still be compared after taken is moved away.
  std::vector<InputImage> taken = item_as<UserMessage>(items[0]).images;
  EXPECT_EQ(taken, listed);
  ASSERT_EQ(taken.size(), 2u);
  // Built from a plain vector, the message must equal the one that was read from text.
  UserMessage rebuilt{kelvo_base::SharedText(std::string("look")), std::move(taken)};
  EXPECT_EQ(TranscriptItem{rebuilt}, items[0]);
  // An empty list given explicitly writes the same as no list at all.
  EXPECT_EQ(to_json_string(TranscriptItem{UserMessage{kelvo_base::SharedText(std::string("x")), {}}}),
            R"({"UserMessage":{"text":"x"}})");
}

// The plain constructor function must give the same form as a text-only message read from JSON,
// with no images key.
TEST(TranscriptItem, UserMessageFromTextHasNoImages) {
  UserMessage m = UserMessage::from_text("hello");
  EXPECT_EQ(m.text, "hello");
  EXPECT_TRUE(m.images.empty());
  EXPECT_EQ(to_json_string(TranscriptItem{m}), R"({"UserMessage":{"text":"hello"}})");
}

}  // namespace
}  // namespace kelvo_api::transcript
