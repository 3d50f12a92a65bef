// The direct writer against the tree writer: for every shape it writes
// itself (records with their skip rules, lists, optionals, both taggings,
// nested JSON values) and those it hands to a tree, compact and pretty text
// are the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/thread_items.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"

namespace direct_forms {

using kelvo_base::Json;

// Every field left out when empty: the record is written "{}".
struct Sparse {
  std::optional<std::string> name;
  std::vector<std::uint32_t> counts;
  std::optional<Json> extra;
  double ratio = 0;
  std::optional<float> weight;  // written from the float: 0.7f is "0.7"
  friend bool operator==(const Sparse&, const Sparse&) = default;
};
bool zero(const double& v) { return v == 0; }
Json doubled(const std::vector<std::uint32_t>& v) {
  Json out = Json::array();
  for (auto n : v) out.push_back(Json(2 * n));
  return out;
}
std::vector<std::uint32_t> halved(const Json&) { return {}; }
constexpr auto json_record(kelvo_base::JsonTag<Sparse>) {
  using kelvo_base::field;
  return kelvo_base::record<Sparse>("Sparse", field("name", &Sparse::name).skip_if_absent(),
                                    field("counts", &Sparse::counts).skip_if_empty().with_codec(doubled, halved),
                                    field("extra", &Sparse::extra).skip_if_absent(),
                                    field("ratio", &Sparse::ratio).skip_if(zero),
                                    field("weight", &Sparse::weight).skip_if_absent());
}

struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Unit>) { return kelvo_base::record<Unit>("Unit"); }

// A value with a form of its own: an object, merged under an internal tag.
struct Custom {
  std::string value;
  friend bool operator==(const Custom&, const Custom&) = default;
};
Json json_write(const Custom& c) { return Json{{"custom", c.value}, {"n", Json(1)}}; }
Custom json_read(kelvo_base::JsonTag<Custom>, const Json& j) { return {std::string(*j.at("custom").as_str())}; }

using Inner = std::variant<Sparse, Unit, Custom>;
constexpr auto json_variant(kelvo_base::JsonTag<Inner>) {
  return kelvo_base::internally_tagged<Inner>("Inner", "kind", {"sparse", "unit", "custom"});
}
using Outer = std::variant<Sparse, Unit, Inner, std::vector<Inner>>;
constexpr auto json_variant(kelvo_base::JsonTag<Outer>) {
  return kelvo_base::externally_tagged<Outer>("Outer", {"Sparse", "Unit", "Inner", "List"});
}

}  // namespace direct_forms

namespace {

using kelvo_base::Json;

template <class T>
void expect_direct_text(const T& value, const std::string& label) {
  std::string compact = "prefix:";
  kelvo_base::write_json_direct(compact, value);
  EXPECT_EQ(compact, "prefix:" + kelvo_base::to_json_string(value)) << label;
  std::string pretty;
  kelvo_base::write_json_pretty_direct(pretty, value);
  EXPECT_EQ(pretty, kelvo_base::to_json_pretty(value)) << label;
  std::string streamed;
  kelvo_base::write_json_pretty_streamed(value, [&](std::string_view piece) { streamed.append(piece); });
  EXPECT_EQ(streamed, pretty) << label;
}

template <class T>
void expect_direct_forms(std::initializer_list<std::string> forms) {
  for (const std::string& text : forms) {
    T value;
    ASSERT_NO_THROW(value = kelvo_base::from_json_text<T>(text)) << text;
    expect_direct_text(value, text);
  }
}

TEST(JsonDirect, OwnShapesWriteAsTheirTrees) {
  using namespace direct_forms;
  std::vector<Outer> values;
  values.emplace_back(Sparse{});
  values.emplace_back(Sparse{"n\"\\\n\x01 \xc3\xa9 \xff", {1, 2}, Json{{"a", Json::array()}, {"b", Json::object()}}, 0.5, std::nullopt});
  values.emplace_back(Sparse{std::nullopt, {}, Json(nullptr), 0, std::nullopt});
  values.emplace_back(Sparse{"w", {}, std::nullopt, 1e-7, 0.7f});
  values.emplace_back(Unit{});
  values.emplace_back(Inner(Unit{}));
  values.emplace_back(Inner(Sparse{}));
  values.emplace_back(Inner(Sparse{"x", {3}, std::nullopt, 1.0f, std::nullopt}));
  values.emplace_back(Inner(Custom{"c"}));
  values.emplace_back(std::vector<Inner>{});
  values.emplace_back(std::vector<Inner>{Unit{}, Custom{"d"}, Sparse{}});
  for (std::size_t i = 0; i < values.size(); ++i) expect_direct_text(values[i], "value " + std::to_string(i));
  expect_direct_text(values, "all of them");
  expect_direct_text(std::vector<Outer>{}, "no values");
  expect_direct_text(std::optional<Outer>{}, "absent");
}

TEST(JsonDirect, TranscriptAndItemEventFormsWriteAsTheirTrees) {
  expect_direct_forms<std::vector<kelvo_api::transcript::TranscriptItem>>({
      R"([])",
      R"([{"UserMessage":{"text":"hi \u00e9\n\"q\""}},{"UserMessage":{"text":"look","images":[{"image_url":"data:x"}]}},)"
      R"({"AssistantMessage":{"text":"a","phase":"final_answer"}},{"ReasoningSummary":{"text":"r"}},)"
      R"({"ToolCall":{"id":"c","name":"n","arguments":"{\"a\":1}"}},)"
      R"({"ToolResult":{"id":"c","name":null,"result":"out","display_payload":{"k":[1,-2,2.5,true,null,{}]},"is_error":false}},)"
      R"({"FileChange":{"path":"p","change_type":"modified"}},{"ContextCompaction":{"summary":"s"}},)"
      R"({"Error":{"message":"m"}},{"ProviderMetadata":null},{"ProviderMetadata":{"kind":"x","v":[[],[{}]]}}])",
  });
  expect_direct_forms<kelvo_api::thread::ThreadItemEvent>({
      R"({"seq":1,"eventId":"e","threadId":"t","turnId":"u","timestamp":"2024-05-01T10:00:00Z",)"
      R"("event":{"type":"itemStarted","item":{"type":"userMessage","id":"i","text":"big","status":"inProgress"}}})",
      R"({"seq":2,"eventId":"e","threadId":"t","turnId":"u","timestamp":"2024-05-01T10:00:00.5Z",)"
      R"("event":{"type":"itemDelta","itemId":"i","delta":{"type":"reasoningSummaryPartAdded","summaryIndex":3}}})",
      R"({"seq":3,"eventId":"e","threadId":"t","turnId":"u","timestamp":"2024-05-01T10:00:00Z",)"
      R"("event":{"type":"itemCompleted","item":{"type":"toolExecution","id":"i","toolCallId":"c","toolName":"t",)"
      R"("status":"failed","input":{"path":"a","z":[1,{"b":null}]},"error":"no"}}})",
      R"({"seq":4,"eventId":"e","threadId":"t","turnId":"u","timestamp":"2024-05-01T10:00:00Z",)"
      R"("event":{"type":"itemCompleted","item":{"type":"raw","id":"i","payload":{"k":[1,2.5,"x"]}}}})",
  });
}

// The metadata file is written straight from its record, the counted turn
// ids included: the same bytes as the tree at every depth the ids sit.
TEST(JsonDirect, ThreadMetadataWritesAsItsTree) {
  using kelvo_api::thread::ThreadMetadata;
  using kelvo_api::thread::ThreadUsageMetadata;
  using kelvo_api::thread::TurnIdSet;
  const std::string head =
      R"({"thread_id":"t","workspace":"/w","provider":null,"model":null,)"
      R"("created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05.123456789Z","message_count":4294967295)";
  expect_direct_forms<ThreadMetadata>({
      head + R"(,"title":null})",
      head + R"(,"title":null,"usage":{}})",
      head + R"(,"title":null,"usage":{"prompt_tokens":18446744073709551615,"cache_hit_rate":0.3333333333333333,)"
             R"("accounted_turn_ids":["u"]}})",
      head + R"(,"title":"q\"\\\n\u0001 \u00e9 </script>","usage":{"cache_hit_rate":0,)"
             R"("accounted_turn_ids":["","a\"b","c\\d","e\nf\u001f","\u00e9\ud83d\ude00","z"]},)"
             R"("tool_allowlist":["a",""],"external_tools":[{"name":"n","description":"",)"
             R"("parameters":{"type":"object","properties":{},"required":[],"x":[1,-2,2.5,1e-7,[[]],{"a":{}}]}}]})",
  });
  TurnIdSet ids;
  for (const char* id : {"u2", "u1", "\x01\"", "\xff"}) ids.insert(id);
  ThreadUsageMetadata usage;
  usage.accounted_turn_ids = ids;
  expect_direct_text(ids, "ids alone");
  expect_direct_text(TurnIdSet{}, "no ids");
  expect_direct_text(std::vector<TurnIdSet>{ids, {}, ids}, "ids in a list");
  expect_direct_text(std::map<std::string, std::vector<std::optional<ThreadUsageMetadata>>>{
                         {"a", {usage, std::nullopt, ThreadUsageMetadata{}}}, {"b", {}}},
                     "usage deep inside");
}

// A long set's pretty layout is written again for the same ids at the same
// depth, and has an id spliced in for its ids and one more: each write below
// follows ones that look alike (an id more at the start, inside or at the
// end, two more, one fewer, one other, one other as long, the same bytes cut
// elsewhere, another depth, an id that needs escapes).
TEST(JsonDirect, LongTurnIdSetsWriteAsTheirTreesWhenWrittenAgain) {
  using kelvo_api::thread::ThreadUsageMetadata;
  using kelvo_api::thread::TurnIdSet;
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back("turn-" + std::to_string(1000 + i));
  const auto set_of = [](const std::vector<std::string>& list, std::initializer_list<std::string_view> more) {
    TurnIdSet set;
    for (const std::string& id : list) set.insert(id);
    for (std::string_view id : more) set.insert(id);
    return set;
  };
  const TurnIdSet ids = set_of(names, {});
  const TurnIdSet inside = set_of(names, {"turn-1030x"});
  const TurnIdSet first = set_of(names, {"a-first"});
  const TurnIdSet last = set_of(names, {"zz-last"});
  const TurnIdSet two = set_of(names, {"a-first", "zz-last"});
  const TurnIdSet escaped = set_of(names, {"turn-\"\n\xff"});
  std::vector<std::string> changed = names;
  changed[30] = "turn-1030y";
  const TurnIdSet other = set_of(changed, {});
  changed[30] = "turn-103a";  // as long as the id it stands for
  const TurnIdSet same_lengths = set_of(changed, {});
  const TurnIdSet fewer = set_of(std::vector<std::string>(names.begin() + 1, names.end()), {});
  std::vector<std::string> cut = names;  // the same bytes in the same order, the last two cut a character later
  cut[58] += "t";
  cut[59].erase(0, 1);
  const TurnIdSet recut = set_of(cut, {});
  for (const TurnIdSet* set :
       {&ids, &inside, &ids, &first, &ids, &last, &last, &ids, &two, &other, &ids, &same_lengths, &fewer, &ids, &recut,
        &ids, &escaped}) {
    expect_direct_text(*set, "ids alone");
    expect_direct_text(std::vector<TurnIdSet>{*set}, "ids in a list");
  }
  // One layout spliced again and again (two levels deep, where nothing
  // else above is written): each splice finds the lines the last one moved.
  TurnIdSet growing = ids;
  for (const char* id : {"a-0", "turn-1030x", "zz", "turn-1000b", "a-1", "turn-1058z"}) {
    growing.insert(id);
    expect_direct_text(std::vector<std::vector<TurnIdSet>>{{growing}}, std::string("spliced ") + id);
  }
  ThreadUsageMetadata usage;
  usage.accounted_turn_ids = ids;
  for (const char* id : {"turn-0999", "turn-1059a", "turn-2000", "turn-1000a"}) {
    usage.accounted_turn_ids.insert(id);
    expect_direct_text(usage, std::string("usage, then ") + id);
  }
}

// A long set whose ids need no escape is written from its own blocks: its
// text is the tree's whatever the set holds (ids only recent, recent ones
// among a base after folds, a base alone as a read gives), at any depth;
// and a set with one id that needs an escape of any kind, or none but
// bytes JSON keeps as they are, is written as its tree too.
TEST(JsonDirect, PlainTurnIdSetsWriteAsTheirTrees) {
  using kelvo_api::thread::TurnIdSet;
  // Out of order, so that recent ids fall among the base's.
  const auto id = [](int i) { return "019b-" + std::to_string((i * 7919) % 100'003) + "-turn"; };
  for (const int count : {32, 64, 65, 130, 1000}) {
    TurnIdSet set;
    for (int i = 0; i < count; ++i) set.insert(id(i));
    const TurnIdSet read = kelvo_base::from_json_text<TurnIdSet>(kelvo_base::to_json_string(set));
    for (const TurnIdSet* which : std::initializer_list<const TurnIdSet*>{&set, &read}) {
      const std::string label = std::to_string(count) + (which == &read ? " ids read" : " ids inserted");
      expect_direct_text(*which, label);
      expect_direct_text(std::vector<std::vector<TurnIdSet>>{{*which}}, label + ", two deep");
    }
  }
  for (const char* odd : {"turn-\\x", "turn-\"x", "turn-\x1f", "turn-\x7f", "turn-\xc3\xa9", "turn-\xff", "turn-\t",
                          "turn- /~"}) {
    TurnIdSet set;
    for (int i = 0; i < 40; ++i) set.insert(id(i));
    set.insert(odd);
    expect_direct_text(set, std::string("with ") + odd);
    for (int i = 40; i < 120; ++i) set.insert(id(i));  // past a fold: the id in the base
    expect_direct_text(set, std::string("folded with ") + odd);
  }
}

// A long text is handed on in pieces, each escaped as inside the whole: cuts
// never split a character or an escape, and no piece holds the whole text.
TEST(JsonDirect, AStreamedLongTextComesInPiecesThatJoinToTheWholeText) {
  std::string text;
  while (text.size() < 700'000) text += "caf\xc3\xa9 \"q\"\n\t\x01 \xf0\x9f\x98\x80 ";
  std::vector<kelvo_api::transcript::TranscriptItem> items;
  items.emplace_back(kelvo_api::transcript::UserMessage::from_text(text));
  items.emplace_back(kelvo_api::transcript::AssistantMessage{"short", std::nullopt});
  items.emplace_back(kelvo_api::transcript::UserMessage::from_text(text.substr(1, 65'537)));
  std::string streamed;
  std::size_t pieces = 0;
  std::size_t largest = 0;
  kelvo_base::write_json_pretty_streamed(items, [&](std::string_view piece) {
    streamed.append(piece);
    ++pieces;
    largest = std::max(largest, piece.size());
  });
  EXPECT_EQ(streamed, kelvo_base::to_json_pretty(items));
  EXPECT_GT(pieces, 10u);
  EXPECT_LT(largest, 3u * 64 * 1024);
}

TEST(JsonDirect, EnvelopesWriteAsTheirTrees) {
  const char* head = R"({"event_id":"e","seq":7,"timestamp":"2025-01-02T03:04:05Z","source":"Core",)";
  for (const std::string& rest : {
           std::string(R"("kind":"turn.transcript_item_appended","thread_id":"t","turn_id":"u","event":)"
                       R"({"TranscriptItemAppended":{"thread_id":"t","turn_id":"u","item_type":"user_message",)"
                       R"("item_index":0,"item":{"UserMessage":{"text":"a\u0000b"}},"timestamp":"2025-01-02T03:04:05Z"}}})"),
           std::string(R"("kind":"turn.transcript_item_appended","thread_id":"t","turn_id":"u","event":)"
                       R"({"TranscriptItemAppended":{"thread_id":"t","turn_id":"u","item_type":"x",)"
                       R"("timestamp":"2025-01-02T03:04:05Z"}}})"),
           std::string(R"("kind":"turn.started","thread_id":"t","turn_id":null,"event":)"
                       R"({"TurnStarted":{"thread_id":"t","turn_id":"u","timestamp":"2025-01-02T03:04:05Z"}}})"),
       }) {
    const std::string text = head + rest;
    kelvo_api::events::EventEnvelope envelope;
    ASSERT_NO_THROW(envelope = kelvo_api::events::read_event_envelope(text)) << text;
    std::string written;
    kelvo_api::events::append_json(written, envelope);
    EXPECT_EQ(written, kelvo_base::to_json_string(kelvo_base::to_json(envelope))) << text;
    expect_direct_text(envelope, text);
  }
}

}  // namespace

TEST(SharedTextTest, CopiesShareOneBufferAndAWriteReplacesOnlyItsOwn) {
  kelvo_api::transcript::UserMessage first = kelvo_api::transcript::UserMessage::from_text(std::string(4096, 'p'));
  const kelvo_api::transcript::UserMessage copy = first;
  EXPECT_EQ(copy.text.shared().get(), first.text.shared().get());
  first.text += "!";
  EXPECT_EQ(copy.text.size(), 4096u);
  EXPECT_EQ(first.text.size(), 4097u);
  EXPECT_NE(copy.text.shared().get(), first.text.shared().get());
  // Empty texts hold no buffer and still read as "".
  kelvo_base::SharedText empty;
  EXPECT_EQ(empty.shared(), nullptr);
  EXPECT_EQ(empty.str(), "");
  EXPECT_EQ(kelvo_base::to_json_string(kelvo_base::to_json(empty)), "\"\"");
  const auto back = kelvo_base::from_json<kelvo_api::transcript::UserMessage>(kelvo_base::to_json(copy));
  EXPECT_EQ(back, copy);
  EXPECT_THROW(kelvo_base::from_json<kelvo_api::transcript::UserMessage>(kelvo_base::Json{{"text", kelvo_base::Json(1)}}),
               kelvo_base::JsonError);
}
