#include "kelvo_base/shared_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/shared_parse.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_base/testing/file_limit.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_base {
namespace {

struct Holder {
  std::string name;
  SharedJson value;
};
constexpr auto json_record(JsonTag<Holder>) {
  return record<Holder>("Holder", field("name", &Holder::name), field("value", &Holder::value));
}

// The top-level keys a reader vouching for `text` hands on with it.
std::vector<std::string> top_keys(const Json& tree) {
  std::vector<std::string> keys;
  if (const JsonObject* object = tree.if_object()) {
    for (const auto& [key, member] : *object) keys.push_back(key);
  }
  return keys;
}

SharedJson kept(const std::string& text) {
  const Json tree = parse_json(text);
  return SharedJson::from_text(text, tree.is_object(), top_keys(tree));
}

std::string spilled(const Holder& holder) {
  std::string joined;
  std::string out;
  const detail::JsonSpill spill = [&](std::string_view piece) { joined += piece; };
  write_json_direct(out, holder, spill);
  return joined + out;
}

// Texts not in the writer's own form: a writer must write the value, never
// the text it was kept as.
const std::vector<std::string> kTexts = {
    R"({ "b" : 1 , "a" : [ 1.0 , -2 , 18446744073709551615 , 1.5e-7 ] })",
    R"({"k":"\u0041\u00e9\ud83d\ude00 \"q\" \/","k":"later","x":{"y":{"y":1,"y":2}}})",
    R"([{"chunks":[{"delta":{"content":"caf\u00e9"}}]},null,true,false,"",{},[]])",
    R"({"output":[{"type":"reasoning","id":"r1"}],"n":0.1})",
    R"({})",
    R"([])",
};

// A value kept as text reads and writes, in every writer, exactly as the
// tree parsed from the text; the tree is built once, on the first read
// past its keys, and copies share it.
TEST(SharedJsonTest, AValueKeptAsTextIsItsTreeInEveryWriter) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    const Json tree = parse_json(text);
    const SharedJson eager(tree);
    const SharedJson lazy = kept(text);
    const SharedJson copy = lazy;
    EXPECT_TRUE(lazy.tree_pending());
    EXPECT_EQ(lazy.is_object(), tree.is_object());
    EXPECT_EQ(lazy.is_array(), tree.is_array());
    EXPECT_FALSE(lazy.is_null());
    const std::vector<std::string_view> probes = {"a", "k", "output", "y", "chunks", "n", ""};
    for (std::string_view key : probes) {
      EXPECT_EQ(lazy.contains(key), tree.contains(key)) << key;
      if (!tree.contains(key)) {
        EXPECT_EQ(lazy.find(key), nullptr) << key;
      }
    }
    EXPECT_TRUE(lazy.tree_pending());  // keys alone build nothing
    const SharedJson found = kept(text);
    for (std::string_view key : probes) {
      const Json* value = found.find(key);
      ASSERT_EQ(value != nullptr, tree.contains(key)) << key;
      if (value != nullptr) {
        EXPECT_EQ(*value, *tree.find(key)) << key;
      }
    }

    EXPECT_EQ(to_json_string(to_json(lazy)), to_json_string(tree));
    EXPECT_FALSE(copy.tree_pending());
    EXPECT_EQ(&copy.get(), &lazy.get());
    EXPECT_EQ(to_json_pretty(lazy.get()), to_json_pretty(tree));
    EXPECT_EQ(spilled(Holder{"h", kept(text)}), spilled(Holder{"h", eager}));
    EXPECT_EQ(to_json_string(to_json(Holder{"h", kept(text)})), to_json_string(to_json(Holder{"h", eager})));
    EXPECT_EQ(lazy, eager);
    EXPECT_EQ(kept(text), eager);
    ASSERT_NE(lazy.shared(), nullptr);
    EXPECT_EQ(lazy.shared().get(), &lazy.get());
  }
}

std::string pretty_direct(const Holder& holder) {
  std::string out;
  write_json_pretty_direct(out, holder);
  return out;
}

// A value kept as the compact writer's own bytes: every writer gives what
// it gives for the tree, the compact ones from the bytes (the tree stays
// unbuilt, a long value goes through the spill in pieces) and the pretty
// one from a tree it does not keep; a reader past the keys gets the tree.
TEST(SharedJsonTest, AValueKeptAsItsWrittenBytesIsItsTreeInEveryWriter) {
  const testing::TempDir folder;
  std::vector<std::string> texts = kTexts;
  std::string chunks = R"({"chunks":[)";
  for (int i = 0; i < 3000; ++i) {
    chunks += (i != 0 ? "," : "") + std::string(R"({"id":"c","choices":[{"delta":{"content":"caf\u00e9 \"q\"\n )") +
              std::to_string(i) + R"("},"finish_reason":null}],"n":1.0})";
  }
  chunks += R"(],"reasoning":"r"})";
  texts.push_back(chunks);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    for (const bool in_file : {false, true}) {
      SCOPED_TRACE(in_file ? "in a file" : "in memory");
      const Json tree = parse_json(text);
      const std::string bytes = to_json_string(tree);
      const SharedJson eager(tree);
      // In a file from the first byte on, given in pieces of 1000.
      const auto written = [&] {
        if (!in_file) return SharedJson::from_written(bytes, tree.is_object(), top_keys(tree));
        WrittenText held(0, folder.path().string());
        for (std::size_t at = 0; at < bytes.size(); at += 1000) held.append(std::string_view(bytes).substr(at, 1000));
        EXPECT_TRUE(held.in_file());
        return SharedJson::from_written(std::move(held), tree.is_object(), top_keys(tree));
      };
      const SharedJson value = written();
      ASSERT_TRUE(value.written().has_value());
      EXPECT_EQ(value.written()->str(), bytes);
      EXPECT_EQ(value.text_estimate(), bytes.size());
      EXPECT_EQ(value.is_object(), tree.is_object());
      for (std::string_view key : {"chunks", "reasoning", "output", "k", ""}) {
        EXPECT_EQ(value.contains(key), tree.contains(key)) << key;
        if (!tree.contains(key)) {
          EXPECT_EQ(value.find(key), nullptr) << key;
        }
      }

      const Holder held{"h", value};
      std::size_t longest = 0;
      std::string joined;
      std::string out;
      const detail::JsonSpill spill = [&](std::string_view piece) {
        longest = std::max(longest, piece.size());
        joined += piece;
      };
      write_json_direct(out, held, spill);
      EXPECT_EQ(joined + out, spilled(Holder{"h", eager}));
      EXPECT_LE(longest, 2 * detail::kJsonSpillPiece);
      std::string whole;
      write_json_direct(whole, held);
      EXPECT_EQ(whole, to_json_string(to_json(Holder{"h", eager})));
      EXPECT_EQ(pretty_direct(held), pretty_direct(Holder{"h", eager}));
      EXPECT_TRUE(value.tree_pending());

      EXPECT_EQ(to_json_string(to_json(Holder{"h", written()})), to_json_string(to_json(Holder{"h", eager})));
      EXPECT_EQ(value.get(), tree);
      EXPECT_FALSE(value.tree_pending());
      EXPECT_EQ(pretty_direct(held), pretty_direct(Holder{"h", eager}));
      EXPECT_EQ(value, eager);
    }
  }
  // Bytes that are not the writer's own (a value read back from a file) are
  // never handed on: only the tree's writing goes out.
  EXPECT_FALSE(kept(R"({ "a" : 1.0 })").written().has_value());
}

// The direct writer writes a text as itself: a std::string is not taken for
// a SharedText (whose conversion would copy the whole text for each write).
template <class T>
constexpr bool written_as_shared_text = requires(const T& value) { json_text(value); };
static_assert(!written_as_shared_text<std::string>);
static_assert(written_as_shared_text<SharedText>);

struct LongHolder {
  SharedText text;
  SharedJson tree;
};
constexpr auto json_record(JsonTag<LongHolder>) {
  return record<LongHolder>("LongHolder", field("text", &LongHolder::text), field("tree", &LongHolder::tree));
}

// A record's tree shares its long text and tree rather than copying them
// (a thread/read answer of a huge reply); short ones are copied as ever. A
// write into the record's tree leaves the record as it was.
TEST(SharedJsonTest, ARecordsTreeSharesItsLongValues) {
  const std::string long_text(kJsonSharedFrom, 'x');
  JsonArray chunks;
  for (std::size_t i = 0; i < 64; ++i) chunks.push_back(Json{{"content", std::string(kJsonSharedFrom / 64, 'c')}});
  const LongHolder held{SharedText(long_text), SharedJson(Json{{"chunks", Json(chunks)}})};
  const LongHolder small{SharedText("short"), SharedJson(Json{{"chunks", JsonArray{Json(1)}}})};
  for (const LongHolder* holder : {&held, &small}) {
    const bool long_one = holder == &held;
    SCOPED_TRACE(long_one ? "long" : "short");
    Json tree = to_json(*holder);
    EXPECT_EQ(std::as_const(tree).at("text").if_string() == &holder->text.str(), long_one);
    EXPECT_EQ(std::as_const(tree).at("tree").if_object() == holder->tree.if_object(), long_one);
    EXPECT_EQ(to_json_string(tree), to_json_string(Json{{"text", holder->text.str()}, {"tree", holder->tree.get()}}));
    std::string direct;
    write_json_direct(direct, *holder);
    EXPECT_EQ(direct, to_json_string(tree));
    const Json before = holder->tree.get();
    tree.at("text").get_string() += "!";
    tree.at("tree")["chunks"].push_back(Json(2));
    EXPECT_EQ(holder->text.size(), long_one ? long_text.size() : 5u);
    EXPECT_TRUE(holder->tree.get() == before);
  }
}

// A long value (a whole file in one streamed chunk) goes into a written text
// in pieces, as exactly the compact text of its tree, between short ones.
TEST(SharedJsonTest, ALongValueIsWrittenInAsItsCompactText) {
  const testing::TempDir folder;
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + " caf\u00e9 \"q\"\t\\\n";
  const Json small = parse_json(R"({"a":[1,2.5,"x"],"b":null})");
  const Json long_value = Json{{"choices", JsonArray{Json{{"delta", Json{{"content", content}}}}}}, {"n", 1.5}};
  const std::string expected =
      "[" + to_json_string(small) + "," + to_json_string(long_value) + "," + to_json_string(Json(content)) + "]";
  for (const bool in_file : {false, true}) {
    SCOPED_TRACE(in_file ? "in a file" : "in memory");
    WrittenText held = in_file ? WrittenText(1000, folder.path().string()) : WrittenText::in_memory("");
    held.append_json("[", small);
    held.append_json(",", long_value);
    held.append_json(",", Json(content));
    held.append("]");
    EXPECT_EQ(held.in_file(), in_file);
    EXPECT_TRUE(held.str() == expected);
  }
}

// A written text goes to a file past its size and reads back whole; where
// no file can be made, or the file stops taking bytes (a disk that fills),
// the text is in memory, nothing of it lost.
TEST(SharedJsonTest, AWrittenTextFallsBackToMemoryWhole) {
  const testing::TempDir folder;
  std::string text;
  for (int i = 0; i < 60000; ++i) text += "{\"n\":" + std::to_string(i) + "},";  // about 650 KB
  const auto fill = [&](WrittenText& held) {
    for (std::size_t at = 0; at < text.size(); at += 777) held.append(std::string_view(text).substr(at, 777));
  };

  WrittenText past(100'000, folder.path().string());
  fill(past);
  EXPECT_TRUE(past.in_file());
  EXPECT_EQ(past.memory(), nullptr);
  EXPECT_EQ(past.size(), text.size());
  EXPECT_TRUE(past.str() == text);
  std::size_t longest = 0;
  std::string joined;
  past.read([&](std::string_view piece) {
    longest = std::max(longest, piece.size());
    joined += piece;
  });
  EXPECT_TRUE(joined == text);
  EXPECT_LE(longest, std::size_t{64 * 1024});
  WrittenText moved = std::move(past);
  EXPECT_TRUE(moved.in_file());
  EXPECT_TRUE(moved.str() == text);

  WrittenText nowhere(0, (folder.path() / "missing").string());
  fill(nowhere);
  EXPECT_FALSE(nowhere.in_file());
  ASSERT_NE(nowhere.memory(), nullptr);
  EXPECT_TRUE(*nowhere.memory() == text);

  // A file size limit stands in for a full disk: writes past it fail.
  WrittenText full(100'000, folder.path().string());
  EXPECT_EQ(testing::error_past_file_size(300'000,
                                          [&] {
                                            fill(full);
                                            throw JsonError("filled");
                                          }),
            "filled");
  EXPECT_FALSE(full.in_file());
  ASSERT_NE(full.memory(), nullptr);
  EXPECT_TRUE(*full.memory() == text);
}

// Below its file threshold a written text holds no more room than the
// threshold (past it the text is in the file); the bytes that cross it,
// whether new or a piece of the text itself, go on after the rest.
TEST(SharedJsonTest, AWrittenTextHoldsNoMoreRoomThanItsFileThreshold) {
  const testing::TempDir folder;
  for (const std::size_t file_past : {std::size_t{100'000}, std::size_t{12'289}}) {
    for (const bool own_bytes_cross : {false, true}) {
      SCOPED_TRACE(std::to_string(file_past) + (own_bytes_cross ? ", its own bytes cross" : ", new bytes cross"));
      WrittenText held(file_past, folder.path().string());
      std::string expected;
      for (int i = 0; expected.size() + 1300 <= file_past; ++i) {
        const std::string piece = std::to_string(i) + std::string(777, static_cast<char>('a' + i % 26));
        held.append(piece);
        expected += piece;
        ASSERT_NE(held.memory(), nullptr);
        ASSERT_LE(held.memory()->capacity(), file_past);
      }
      held.append(std::string_view(*held.memory()).substr(3, 500));
      expected += expected.substr(3, 500);
      ASSERT_FALSE(held.in_file());
      if (own_bytes_cross) {
        const std::string more = expected.substr(10, 2000);
        held.append(std::string_view(*held.memory()).substr(10, 2000));
        expected += more;
      } else {
        held.append(std::string(2000, 'z'));
        expected += std::string(2000, 'z');
      }
      EXPECT_TRUE(held.in_file());
      held.append("end");
      expected += "end";
      EXPECT_EQ(held.size(), expected.size());
      EXPECT_TRUE(held.str() == expected);
    }
  }
}

// A range of a text partly in a file and partly in memory reads back as
// those bytes; a search of a text in a file finds words across its pieces.
TEST(SharedJsonTest, AWrittenTextReadsBackAnyRangeAndIsSearchedInPieces) {
  const testing::TempDir folder;
  std::string text;
  for (int i = 0; i < 100000; ++i) text += static_cast<char>('a' + i % 26);
  text.replace(64 * 1024 - 3, 6, "NEEDLE");
  WrittenText held(100, folder.path().string());
  held.append(std::string_view(text).substr(0, 70000));
  held.append(std::string_view(text).substr(70000));  // stays in memory behind the part in the file
  ASSERT_TRUE(held.in_file());
  const std::pair<std::size_t, std::size_t> ranges[] = {{0, 10},        {69990, 20},      {70010, 5},
                                                        {65000, 70000}, {0, text.size()}, {text.size(), 3}};
  for (const auto& [at, size] : ranges) {
    std::string out;
    held.read(at, size, [&](std::string_view piece) { out += piece; });
    EXPECT_TRUE(out == text.substr(at, size)) << at << "+" << size;
  }
  const SharedJson value = SharedJson::from_written(std::move(held), false, {});
  EXPECT_TRUE(value.written()->contains("NEEDLE"));
  EXPECT_FALSE(value.written()->contains("NEEDLES"));
}

// Sameness and identity are told without building a tree where the texts
// tell it; values reached through another owner stay the same value.
TEST(SharedJsonTest, SamenessIsToldFromTheTextsWhereTheyAgree) {
  const std::string text = R"({"a":1,"b":[2]})";
  const SharedJson one = kept(text);
  const SharedJson two = kept(text);
  const SharedJson spaced = kept(R"({ "a":1, "b":[2] })");
  EXPECT_TRUE(same_without_building(one, two));
  EXPECT_FALSE(same_without_building(one, spaced));  // may be equal: not told without a tree
  EXPECT_TRUE(one.tree_pending() && two.tree_pending() && spaced.tree_pending());
  EXPECT_EQ(one, spaced);  // equality builds what it needs
  EXPECT_TRUE(same_without_building(one, spaced));
  EXPECT_FALSE(same_without_building(one, kept(R"({"a":2})")));

  const auto owner = std::make_shared<int>(0);
  const SharedJson through = two.through(owner);
  EXPECT_EQ(through.identity(), two.identity());
  EXPECT_TRUE(through.contains("b"));
  EXPECT_TRUE(through.tree_pending());
  EXPECT_EQ(through.get(), parse_json(text));
  EXPECT_FALSE(two.tree_pending());
  EXPECT_EQ(two.keeper().get(), static_cast<const void*>(two.identity()));

  const SharedJson eager(parse_json(text));
  EXPECT_EQ(eager.through(owner).shared().get(), eager.shared().get());
  EXPECT_TRUE(same_without_building(eager, one));
}

// A spool's values, their blocks in its arena, each stand for their own
// frame (in memory and in a file), are copied and compared as themselves,
// and live on after every other handle of the spool is gone; frames with
// other keys answer for their own.
TEST(SharedJsonTest, ASpoolsValuesAreEachTheirOwnFrameAndOutliveTheSpool) {
  const testing::TempDir folder;
  for (const std::size_t file_past : {std::size_t{1} << 30, std::size_t{0}}) {
    SCOPED_TRACE(file_past == 0 ? "file" : "memory");
    std::vector<Json> frames;
    for (int i = 0; i < 3000; ++i) {
      if (i % 700 == 5) {
        frames.push_back(Json{{"usageMetadata", Json{{"n", i}}}, {"candidates", Json::array({i})}});
      } else if (i == 9 || i == 12) {
        frames.push_back(Json::array({i, "x"}));
      } else if (i == 11) {
        frames.push_back(Json::object());
      } else {
        frames.push_back(Json{{"candidates", Json::array({Json{{"text", "piece " + std::to_string(i)}}})},
                              {"responseId", "r"}});
      }
    }
    std::vector<SharedJson> values;
    {
      auto spool = std::make_shared<WrittenSpool>(file_past, folder.path().string());
      for (const Json& frame : frames) values.push_back(SharedJson::from_written(spool, frame));
      EXPECT_EQ(spool->in_file(), file_past == 0);
    }
    const std::vector<SharedJson> copies = values;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const SharedJson& value = values[i];
      ASSERT_TRUE(value.written().has_value()) << i;
      EXPECT_EQ(value.written()->str(), to_json_string(frames[i])) << i;
      EXPECT_EQ(value.is_object(), frames[i].is_object()) << i;
      for (const char* key : {"candidates", "responseId", "usageMetadata"}) {
        EXPECT_EQ(value.contains(key), frames[i].contains(key)) << i << key;
      }
      EXPECT_TRUE(value.tree_pending()) << i;
      EXPECT_EQ(copies[i].identity(), value.identity()) << i;
      if (i > 0) {
        EXPECT_NE(values[i - 1].identity(), value.identity()) << i;
        EXPECT_FALSE(same_without_building(values[i - 1], value)) << i;
      }
    }
    for (std::size_t i = 0; i < frames.size(); i += 97) EXPECT_EQ(values[i].get(), frames[i]) << i;
    values.clear();  // the copies alone keep the spool
    EXPECT_EQ(copies.back().get(), frames.back());
  }
}

// Written values compare by their bytes, their trees unbuilt: one frame in
// two spools, or alone, is the same value; another frame is not.
TEST(SharedJsonTest, WrittenValuesCompareByTheirBytes) {
  const Json frame{{"candidates", Json::array({Json{{"text", "a"}}})}};
  auto one = std::make_shared<WrittenSpool>();
  auto two = std::make_shared<WrittenSpool>();
  (void)SharedJson::from_written(two, Json{{"first", 1}});  // the frame at another place in its spool
  const SharedJson a = SharedJson::from_written(one, frame);
  const SharedJson b = SharedJson::from_written(two, frame);
  const SharedJson alone = SharedJson::from_written(to_json_string(frame), true, {"candidates"});
  const SharedJson other = SharedJson::from_written(one, Json{{"candidates", Json::array()}});
  EXPECT_TRUE(same_without_building(a, b));
  EXPECT_TRUE(same_without_building(alone, a));
  EXPECT_FALSE(same_without_building(a, other));
  for (const SharedJson* value : {&a, &b, &alone, &other}) EXPECT_TRUE(value->tree_pending());
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.get(), frame);
}

// What a value's kept text holds is told without building its tree, while
// it is unbuilt; a value of any other kind says nothing.
TEST(SharedJsonTest, AKeptTextIsSearchedWithoutBuildingItsTree) {
  auto spool = std::make_shared<WrittenSpool>();
  const Json frame{{"a", Json::array({"needle"})}};
  const SharedJson read = kept(R"({"a":["ne\u0065dle"]})");
  const SharedJson written = SharedJson::from_written(to_json_string(frame), true, {"a"});
  const SharedJson spooled = SharedJson::from_written(spool, frame);
  EXPECT_EQ(read.pending_text_contains("needle"), false);
  EXPECT_EQ(read.pending_text_contains("\\u0065"), true);
  for (const SharedJson* value : {&written, &spooled}) {
    EXPECT_EQ(value->pending_text_contains("\"needle\""), true);
    EXPECT_EQ(value->pending_text_contains("needles"), false);
    EXPECT_TRUE(value->tree_pending());
  }
  EXPECT_TRUE(read.tree_pending());
  (void)spooled.get();
  EXPECT_EQ(spooled.pending_text_contains("needle"), std::nullopt);
  EXPECT_EQ(SharedJson(frame).pending_text_contains("needle"), std::nullopt);
}

// Whether a value has any of a few keys, asked of a tree, of kept keys (the
// tree left unbuilt) and, through a memory of recent key lists, of values
// that share a list; a list that died is never taken for one made later at
// its address.
TEST(SharedJsonTest, AnyOfAFewKeysIsAnsweredFromTheKeysAlone) {
  static constexpr std::array<std::string_view, 2> kWanted = {"output", "compacted_input"};
  struct Case {
    const char* text;
    bool any;
  };
  for (const Case& c : {Case{R"({"kind":"k","output":[]})", true}, Case{R"({"compacted_input":1})", true},
                        Case{R"({"kind":"k","outputs":1})", false}, Case{R"({})", false},
                        Case{R"([{"output":1}])", false}}) {
    const SharedJson text = kept(c.text);
    const SharedJson tree(parse_json(c.text));
    EXPECT_EQ(text.contains_any(kWanted), c.any) << c.text;
    EXPECT_EQ(tree.contains_any(kWanted), c.any) << c.text;
    EXPECT_TRUE(text.tree_pending()) << c.text;
    EXPECT_EQ(tree.keys_identity(), nullptr);
    AnyKeyOf any(kWanted);
    EXPECT_EQ(any(text), c.any) << c.text;
    EXPECT_EQ(any(tree), c.any) << c.text;
  }

  AnyKeyOf any(kWanted);
  const auto list = [](std::vector<std::string> keys) {
    return std::make_shared<const std::vector<std::string>>(std::move(keys));
  };
  auto without = list({"kind", "segment"});
  const SharedJson first = SharedJson::from_text(R"({"kind":1,"segment":2})", true, without);
  const SharedJson second = SharedJson::from_text(R"({"kind":3,"segment":4})", true, without);
  EXPECT_EQ(first.keys_identity(), second.keys_identity());
  EXPECT_FALSE(any(first));
  EXPECT_FALSE(any(second));
  {
    // The only values of a list gone: the memory still holds the list, so a
    // new list of the same size cannot take its address.
    auto gone = list({"kind", "other"});
    const void* address = gone.get();
    EXPECT_FALSE(any(SharedJson::from_text(R"({"kind":1,"other":2})", true, std::move(gone))));
    auto with = list({"kind", "output"});
    EXPECT_NE(with.get(), address);
    EXPECT_TRUE(any(SharedJson::from_text(R"({"kind":1,"output":[]})", true, std::move(with))));
  }
  EXPECT_TRUE(first.tree_pending());
}

// Readers on several threads asking at once all see the one tree, for a
// text as read, written bytes of a value's own and a spool's frame alike.
TEST(SharedJsonTest, ATreeAskedForOnSeveralThreadsIsBuiltOnce) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += (i != 0 ? "," : "") + std::string(R"({"i":)") + std::to_string(i) + "}";
  text += "]";
  const Json tree = parse_json(text);
  auto spool = std::make_shared<WrittenSpool>();
  (void)SharedJson::from_written(spool, Json{{"before", 1}});
  const SharedJson values[] = {kept(text), SharedJson::from_written(to_json_string(tree), false, {}),
                               SharedJson::from_written(spool, tree)};
  for (const SharedJson& lazy : values) {
    std::vector<const Json*> seen(4, nullptr);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      readers.emplace_back([&, i] { seen[i] = &lazy.get(); });
    }
    for (std::thread& reader : readers) reader.join();
    for (const Json* seen_tree : seen) EXPECT_EQ(seen_tree, seen.front());
    EXPECT_EQ(*seen.front(), tree);
    EXPECT_EQ(lazy.shared().get(), seen.front());
  }
}

// A stream appends frames to its spool while other threads read the frames
// already made, their trees, bytes and keys: each reads as its own frame,
// whether the spool is in memory or in a file, and a tree handed out lives
// on after the spool and all its frames are gone.
TEST(SharedJsonTest, ASpoolsFramesAreReadWhileTheStreamAppends) {
  const testing::TempDir folder;
  for (const std::size_t file_past : {std::size_t{1} << 30, std::size_t{4096}}) {
    SCOPED_TRACE(file_past == 4096 ? "file" : "memory");
    const auto frame = [](int i) {
      if (i % 50 == 7) return Json{{"usageMetadata", Json{{"n", i}}}};
      return Json{{"candidates", Json::array({Json{{"text", "piece " + std::to_string(i)}}})}, {"responseId", "r"}};
    };
    constexpr int kFrames = 4000;
    auto spool = std::make_shared<WrittenSpool>(file_past, folder.path().string());
    std::vector<SharedJson> values(kFrames);
    std::atomic<int> made{0};
    std::thread stream([&] {
      for (int i = 0; i < kFrames; ++i) {
        values[i] = SharedJson::from_written(spool, frame(i));
        made.store(i + 1, std::memory_order_release);
      }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&, r] {
        for (int done = 0; done < kFrames;) {
          done = made.load(std::memory_order_acquire);
          for (int i = r; i < done; i += 37) {
            const SharedJson& value = values[i];
            const Json expected = frame(i);
            if (value.contains("usageMetadata") != expected.contains("usageMetadata")) ++wrong;
            if (value.written()->str() != to_json_string(expected)) ++wrong;
            if (value.get() != expected) ++wrong;
          }
        }
      });
    }
    stream.join();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(spool->in_file(), file_past == 4096);
    const std::shared_ptr<const Json> kept_tree = values[kFrames - 1].shared();
    spool.reset();
    values.clear();
    EXPECT_EQ(*kept_tree, frame(kFrames - 1));
  }
}

TEST(SharedParseTest, CopiesOfATextShareOneTreeOnlyWhileItIsHeld) {
  const SharedText text(std::string(R"({"path":"a.txt","content":"one"})"));
  const SharedText copy = text;
  auto tree = shared_parse(text);
  EXPECT_EQ(shared_parse(copy).get(), tree.get());
  EXPECT_EQ(tree->at("content"), Json("one"));
  // Equal bytes in another buffer are another text: a tree of their own.
  const SharedText same_bytes(std::string(text.str()));
  EXPECT_NE(shared_parse(same_bytes).get(), tree.get());
  // The tree keeps its text; once no one holds the tree, later texts (even
  // at a reused address) are parsed for what they say.
  const void* buffer = text.shared().get();
  tree.reset();
  for (int i = 0; i < 3; ++i) {
    const SharedText next(std::string(R"({"n":)") + std::to_string(i) + "}");
    EXPECT_EQ(shared_parse(next)->at("n"), Json(i)) << (next.shared().get() == buffer ? "reused" : "fresh");
  }
  EXPECT_THROW(shared_parse(SharedText(std::string("{\"cut"))), JsonError);
  EXPECT_THROW(shared_parse(SharedText()), JsonError);
}

TEST(SharedParseTest, ReadersOnManyThreadsGetTheOneTree) {
  const SharedText text(std::string(R"({"content":")") + std::string(100000, 'x') + "\"}");
  std::vector<std::shared_ptr<const Json>> trees(4);
  std::vector<std::thread> readers;
  for (auto& tree : trees) readers.emplace_back([&] { tree = shared_parse(text); });
  for (auto& reader : readers) reader.join();
  // One parses while the others wait: never two trees of one text.
  for (const auto& tree : trees) EXPECT_EQ(tree.get(), trees.front().get());
  EXPECT_EQ(trees.front()->at("content").get_string().size(), 100000u);
}

}  // namespace
}  // namespace kelvo_base
