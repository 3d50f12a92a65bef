/*
 * Checks the timeline's text helpers against tables of input and expected output: folding long
 * messages, wrapping, padding and cutting by screen cells, and writing durations and counts. The
 * ToolPreview tests do the same for tool titles and XML attributes. The functions are called
 * directly, without a timeline. The one helper that carries state between calls is
 * fold_growing_body, whose LineTally must be passed on from call to call, and it is checked
 * against the plain fold.
 */
#include "kelvo_tui/app/timeline/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/timeline/tool_text.hpp"

namespace kelvo_tui::app::timeline {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::string>;

// Eight lines are the limit, and a line feed after the eighth does not open a ninth. The number in
// the result is the count of hidden lines. A folded text gets plain line feeds and loses the last
// one, while a text that is short enough, or shown whole, comes back unchanged with its "\r\n".
TEST(TimelineText, FoldMessageBody) {
  struct Case {
    std::string text;
    bool show_all;
    render::FoldedBody folded;
  };
  const std::string eight = "1\n2\n3\n4\n5\n6\n7\n8\n";
  const Case cases[] = {
      {eight, false, {eight, 0}},
      {eight + "9", false, {"1\n2\n3\n4\n5\n6\n7\n8", 1}},
      {eight + "9\r\n10\r\n", false, {"1\n2\n3\n4\n5\n6\n7\n8", 2}},
      {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9", false, {"1\n2\n3\n4\n5\n6\n7\n8", 1}},
      {eight + "9\n10", true, {eight + "9\n10", 0}},
      {"a\r\nb", false, {"a\r\nb", 0}},
      {"", false, {"", 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(render::fold_message_body(c.text, c.show_all), c.folded) << c.text;
}

// A text that grows, folded at every length with the line feeds counted on
// from the last call, folds as it does counted whole: also when the part
// counted moves (`from`) or the text is not the one counted before.
TEST(TimelineText, FoldGrowingBodyCountsOnAsFromTheStart) {
  // Mixes both kinds of line ending, empty lines and a longer line, so that some prefixes end
  // between "\r" and "\n" or right after a line feed.
  const std::string whole = "1\r\n2\n\n4\n5\n6\n7\n8\n9\n\n11 a longer line\r\n12\n13";
  render::LineTally tally;
  // Runs from the empty text up to and including the whole one, with the same tally throughout.
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    const std::string_view text = std::string_view(whole).substr(0, length);
    EXPECT_EQ(render::fold_growing_body(text, 0, tally), render::fold_message_body(text, false)) << length;
  }
  // The part counted moves on, as a reasoning body does once its heading
  // is whole.
  tally = {};
  // Counts the first line, "1\r\n", which is three bytes. The next call starts behind it, and
  // passing 3 as `from` tells the tally that the counted part has moved.
  render::fold_growing_body(std::string_view(whole).substr(0, 3), 0, tally);
  const std::string_view moved = std::string_view(whole).substr(3);
  EXPECT_EQ(render::fold_growing_body(moved, 3, tally), render::fold_message_body(moved, false));
  const std::string other = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\nn\no\np\nq";
  // `from` stays 3 as in the call before, yet the text is another and shorter one: 18 bytes
  // against 39. Its nine lines must fold to eight with one hidden, with nothing left over from the
  // old count.
  EXPECT_EQ(render::fold_growing_body(other.substr(0, 18), 3, tally), render::fold_message_body(other.substr(0, 18), false));
}

// A final line feed does not start another line, "\r\n" ends a line without leaving the "\r", and
// an empty text or a limit of 0 gives no lines.
TEST(TimelineText, TailLines) {
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(render::tail_lines("a\nb\nc\n", 2), (Views{"b", "c"}));
  EXPECT_EQ(render::tail_lines("a\r\nb", 5), (Views{"a", "b"}));
  EXPECT_EQ(render::tail_lines("", 5), Views{});
  EXPECT_EQ(render::tail_lines("a\nb", 0), Views{});
}

// Words are never split: one wider than the row gets a row of its own, and width 0 puts each word
// on its own row. An empty line stays as an empty row, but a line of spaces gives none. Runs of
// white space shrink to one space. "語 ab" just fits in 5 cells, as 2 + 1 + 2.
TEST(TimelineText, WrapText) {
  struct Case {
    const char* text;
    std::size_t width;
    Rows rows;
  };
  const Case cases[] = {
      {"", 10, {""}},
      {"a\n", 10, {"a", ""}},
      {"   ", 10, {}},
      {"a\n   \nb", 10, {"a", "b"}},
      {"aa bb cc", 5, {"aa bb", "cc"}},
      {"abcdefgh", 3, {"abcdefgh"}},
      {"x abcdefgh y", 3, {"x", "abcdefgh", "y"}},
      {"a b c", 0, {"a", "b", "c"}},
      {"  lead   gap\ttab\r\n", 40, {"lead gap tab", ""}},
      {"é é é", 3, {"é é", "é"}},  // cells, not bytes
      {"日本 語 ab", 5, {"日本", "語 ab"}},  // a wide character takes two cells
      {"🎉 x 🚀", 4, {"🎉 x", "🚀"}},
      {"a\u00a0b c", 3, {"a b", "c"}},  // a no-break space is white space too
  };
  for (const Case& c : cases) EXPECT_EQ(render::wrap_text(c.text, c.width), c.rows) << c.text << " @" << c.width;
}

TEST(TimelineText, PadAndTruncate) {
  // Padding never cuts: a text wider than asked comes back as it is.
  EXPECT_EQ(render::pad_to_width("abc", 2), "abc");
  EXPECT_EQ(render::pad_to_width("ab", 4), "ab  ");
  EXPECT_EQ(render::pad_to_width("日本", 6), "日本  ");  // cells, not characters
  EXPECT_EQ(render::pad_to_width("日本", 4), "日本");

  // `max` and the widths are in cells. Both tables below use this type.
  struct Case {
    const char* text;
    std::size_t max;
    const char* end;
  };
  // The dots take three cells of the room: 5 leaves two for "ab". With less than three cells the
  // dots themselves are cut, so 2 gives "..".
  const Case ends[] = {
      {"abcdef", 5, "ab..."}, {"abcdef", 2, ".."}, {"abcdef", 0, ""}, {"abc", 3, "abc"},
      {"abcd", 3, "..."},     {"ééééé", 4, "é..."},
      // Wide characters count two cells; the cut keeps whole ones.
      {"日本語テキスト", 8, "日本..."}, {"日本語テ", 8, "日本語テ"}, {"👩‍💻👩‍💻👩‍💻", 5, "👩‍💻..."},
  };
  for (const Case& c : ends) EXPECT_EQ(render::blocks::truncate_end(c.text, c.max), c.end) << c.text;

  // Unlike truncate_end, a room of 3 for a longer text gives an empty string and not bare dots.
  // For the wide text at 8, five cells are left after the dots. Two characters take four and a
  // third would need six, so the result is 7 cells wide.
  const Case arguments[] = {
      {"short", 10, "short"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefg..."},
      {"abcdef", 3, ""},
      {"abcde", 4, "a..."},
      // Wide characters: the kept part may end narrower than the room.
      {"日本語テキスト", 8, "日本..."},
      {"日本語テキスト", 9, "日本語..."},
      // A joined emoji is one grapheme, never cut inside.
      {"👩‍💻👩‍💻👩‍💻", 5, "👩‍💻..."},
  };
  for (const Case& c : arguments) {
    std::string got = render::tools::truncate_argument(c.text, c.max);
    EXPECT_EQ(got, c.end) << c.text << " @" << c.max;
    // Measured apart from the expected text, so a wrong entry in the table cannot hide a result
    // that is too wide.
    EXPECT_LE(kelvo_term::text_width(got), c.max) << c.text;
  }
}

TEST(TimelineText, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Below ten seconds there is one rounded decimal, which is how 9990ms becomes "10.0 sec". From
  // ten seconds on the rest is dropped: 59.999 s is "59 sec". Milliseconds are cut too, and a
  // negative time counts as zero.
  const Case turn[] = {
      {0ns, "0ms"},
      {850ms, "850ms"},
      {999ms + 999us, "999ms"},
      {1s, "1.0 sec"},
      {1250ms, "1.2 sec"},  // an exact half goes to the even digit
      {1350ms, "1.4 sec"},
      {2500ms, "2.5 sec"},
      {9990ms, "10.0 sec"},
      {10s, "10 sec"},
      {59s + 999ms, "59 sec"},
      {60s, "1 min 0 sec"},
      {5min + 3s, "5 min 3 sec"},
      {3600s, "1 hr 0 min"},
      {2h + 5min + 59s, "2 hr 5 min"},
      {-5s, "0ms"},
  };
  for (const Case& c : turn) EXPECT_EQ(render::format_duration(c.d), c.text) << c.d.count();

  // Tool times are cut and not rounded, so 3490ms is "3.4s". Zero seconds are left out after a
  // minute, and minutes do not turn into hours: 3600s is "60m".
  const Case tool[] = {
      {-5s, "0.0s"},   {0ns, "0.0s"},  {3490ms, "3.4s"}, {9999ms, "9.9s"}, {10s, "10s"},
      {59999ms, "59s"}, {60s, "1m"},   {61s, "1m 1s"},   {125s, "2m 5s"},  {3600s, "60m"},
  };
  for (const Case& c : tool) EXPECT_EQ(render::tools::format_tool_elapsed(c.d), c.text) << c.d.count();
}

TEST(TimelineText, CompactCounts) {
  struct Case {
    std::uint64_t count;
    const char* text;
  };
  // An exact thousand has no decimal, but 1'001 shows "1.0K". Small values round, so 1'050 gives
  // "1.1K" and 9'960 gives "10K", while 12'999 is cut to "12K". B is the largest unit, so the
  // highest 64-bit value keeps eleven digits in front of it.
  const Case cases[] = {
      {0, "0"},
      {999, "999"},
      {1'000, "1K"},
      {1'001, "1.0K"},
      {1'049, "1.0K"},
      {1'050, "1.1K"},
      {1'999, "2K"},
      {9'960, "10K"},
      {12'999, "12K"},
      {999'999, "999K"},
      {1'500'000, "1.5M"},
      {9'960'000, "10M"},
      {2'000'000'000, "2B"},
      {18'446'744'073'709'551'615u, "18446744073B"},
  };
  for (const Case& c : cases) EXPECT_EQ(render::format_compact_count(c.count), c.text) << c.count;
}

TEST(ToolPreview, ToolTitle) {
  struct Case {
    const char* name;
    const char* title;
  };
  // Underscores, dashes, dots and spaces separate words, and several in a row count as one. Just
  // the first letter of a word is raised, the others stay as they are. A name without any word
  // becomes "Tool".
  const Case cases[] = {
      {"read_file", "Read File"},
      {"web.fetch-page_text", "Web Fetch Page Text"},
      {"mcp__github__list_prs", "Mcp Github List Prs"},
      {"alreadyUpper", "AlreadyUpper"},
      {"_-.", "Tool"},
      {"", "Tool"},
      {" _ ", "Tool"},
      {"ßtraße_émile", "SStraße Émile"},  // full upper case: one letter may become two
      {"ﬁle", "FIle"},
      {"数据_tool", "数据 Tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_text::tool_title(c.name), c.title) << c.name;
}

TEST(ToolPreview, XmlAttributes) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::string> value;
  };
  // The lookup is a plain text match on the name, "=" and the quote, so spaces around "=" or a
  // missing closing quote give no value. An empty value is still a value. Entities stay encoded
  // here, because decoding is the job of unescape_xml.
  const Case cases[] = {
      {R"(<agent id="a1" status="done">)", "status", "done"},
      {R"(<agent id="" >)", "id", ""},
      {R"(<agent id="a1)", "id", std::nullopt},
      {R"(<agent id = "a1">)", "id", std::nullopt},
      {R"(<agent task_id="t" id="i">)", "id", "t"},  // the tail of a longer name matches first
      {R"(<agent name="x">)", "id", std::nullopt},
      {R"(<a v="&lt;b&gt;">)", "v", "&lt;b&gt;"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_text::xml_attr(c.text, c.name), c.value) << c.text;

  EXPECT_EQ(tool_text::unescape_xml("&quot;a&quot; &lt;b&gt; &amp; c"), "\"a\" <b> & c");
  // Decoding goes over the text once. A second pass would turn the "&lt;" made here into "<".
  EXPECT_EQ(tool_text::unescape_xml("&amp;lt;"), "&lt;");
  EXPECT_EQ(tool_text::unescape_xml("&amp;amp; &unknown;"), "&amp; &unknown;");
  EXPECT_EQ(tool_text::unescape_xml("plain"), "plain");
}

}  // namespace
}  // namespace kelvo_tui::app::timeline
