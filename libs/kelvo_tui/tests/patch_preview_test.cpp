/*
 * Checks the path from a tool call's JSON arguments to a drawn diff. The first tests turn edit,
 * multi_edit, write_file and apply_patch arguments, some cut off mid-stream, into files made of
 * hunk, added, removed and context lines. The later ones take such files, parsed or built by hand
 * with push, through the styled renderer and the plain native one, and check text, numbering,
 * clipping and colours. The tests share helpers but no changing state, so their order does not
 * matter.
 */
#include "kelvo_tui/app/tool_timeline/patch_preview.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_term/buffer.hpp"

namespace {

using kelvo_term::Color;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_tui::app::tool_timeline::DiffChangeKind;
using kelvo_tui::app::tool_timeline::DiffLineKind;
using kelvo_tui::app::tool_timeline::DiffPreviewLine;
using kelvo_tui::app::tool_timeline::DiffPreviewTheme;
using kelvo_tui::app::tool_timeline::FileDiffPreview;
using kelvo_tui::app::tool_timeline::NativeDiffLine;
using kelvo_tui::app::tool_timeline::ToolDiffPreview;
namespace tt = kelvo_tui::app::tool_timeline;

// Gives every key its own colour index, so a renderer that picks the wrong theme entry fails the
// comparison. Unknown keys yield nothing, and the last argument uses 246, which no key has.
DiffPreviewTheme test_theme() {
  return DiffPreviewTheme::from_keys(
      [](std::string_view key) -> std::optional<Color> {
        static const std::pair<std::string_view, std::uint8_t> kKeys[] = {
            {"text", 1},        {"muted", 2},          {"subtle", 3},        {"accent", 4},
            {"accent-soft", 5}, {"commentary", 6},     {"diff-added", 7},    {"diff-added-bg", 8},
            {"diff-removed", 9}, {"diff-removed-bg", 10},
        };
        for (const auto& [k, i] : kKeys) {
          if (k == key) return Color::indexed(i);
        }
        return std::nullopt;
      },
      Color::indexed(246));
}

// Joins the spans and drops their styles, so text can be compared without depending on how a line
// is split.
std::string line_text(const Line& line) {
  std::string out;
  for (const auto& span : line.spans) out += span.content;
  return out;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(line_text(l));
  return out;
}

std::vector<DiffLineKind> kinds(const FileDiffPreview& file) {
  std::vector<DiffLineKind> out;
  for (const auto& l : file.lines) out.push_back(l.kind);
  return out;
}

constexpr auto H = DiffLineKind::Hunk;
constexpr auto A = DiffLineKind::Added;
constexpr auto R = DiffLineKind::Removed;
constexpr auto C = DiffLineKind::Context;

TEST(ToolDiffPreview, TitlesByTool) {
  // The literal is split in two, and the space ending the first half makes " keep" a context line.
  // The totals are a.txt +2, b.rs +1 -1 and c.md -1, together +3 -2. Inside the raw string \n is a
  // JSON escape, which becomes a newline when the arguments are decoded.
  const std::string patch3 =
      R"({"patch":"*** Begin Patch\n*** Add File: a.txt\n+x\n+y\n*** Update File: b.rs\n@@ fn f @@\n-old\n+new\n )"
      R"(keep\n*** Delete File: c.md\n-gone\n*** End Patch\n\n"})";
  // A title of nullopt means that no preview may be produced at all.
  struct Case {
    const char* name;
    const char* tool;
    std::string arguments;
    std::optional<std::string> title;
  };
  // Counts are in lines. A replaced empty string still adds one empty line but removes none, so
  // the multi_edit case gives 2 + 1 added and 1 removed. A trailing newline in written content
  // starts no further line, hence 3 for "a\nb\nc\n", while empty content counts as 1. An edit may
  // be cut off inside its last string, but a multi_edit must be complete, and one bad element
  // discards the whole preview.
  const std::vector<Case> cases = {
      {"edit", "edit", R"({"path":"src/x.rs","old_string":"a","new_string":"b"})", "Edited src/x.rs (+1 -1)"},
      {"edit still streaming", "edit", R"({"path":"src/x.rs","old_string":"a\nb","new_string":"c)",
       "Edited src/x.rs (+1 -2)"},
      {"edit before its last field", "edit", R"({"path":"src/x.rs","old_string":"a")", std::nullopt},
      {"tool names are exact", "Edit", R"({"path":"x","old_string":"a","new_string":"b"})", std::nullopt},
      {"multi_edit", "multi_edit",
       R"({"path":"m.py","edits":[{"old_string":"a","new_string":"b\nc"},{"old_string":"","new_string":""}]})",
       "Edited m.py (+3 -1)"},
      {"multi_edit without edits", "multi_edit", R"({"path":"m.py","edits":[]})", std::nullopt},
      {"multi_edit element without new_string", "multi_edit",
       R"({"path":"m.py","edits":[{"old_string":"a","new_string":"b"},{"old_string":"c"}]})", std::nullopt},
      {"multi_edit incomplete", "multi_edit", R"({"path":"m.py","edits":[{"old_string":"a","new_string":"b"})",
       std::nullopt},
      {"write_file", "write_file", R"({"path":"f.txt","content":"a\nb\nc\n"})", "Wrote f.txt (+3 -0)"},
      {"write_file empty content", "write_file", R"({"path":"f.txt","content":""})", "Wrote f.txt (+1 -0)"},
      {"write_file without content", "write_file", R"({"path":"f.txt"})", std::nullopt},
      {"apply_patch of three files", "apply_patch", patch3, "Edited 3 files (+3 -2)"},
      {"apply_patch naming no file", "apply_patch", R"({"patch":"*** Begin Patch\n+x\n*** End Patch"})",
       std::nullopt},
      {"apply_patch blank", "apply_patch", R"({"patch":"  \n "})", std::nullopt},
      {"other tool", "read_file", R"({"path":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview = tt::tool_diff_preview(c.tool, c.arguments);
    // Presence is asserted first, because the checks below dereference both optionals.
    ASSERT_EQ(preview.has_value(), c.title.has_value());
    if (!preview) continue;
    EXPECT_EQ(preview->title(), *c.title);
    // The stored totals must agree with the lines themselves; each comparison adds 0 or 1.
    for (const auto& file : preview->files) {
      std::size_t added = 0, removed = 0;
      for (const auto& l : file.lines) {
        added += l.kind == A;
        removed += l.kind == R;
      }
      EXPECT_EQ(file.added, added);
      EXPECT_EQ(file.removed, removed);
    }
  }
}

TEST(ToolDiffPreview, EditLinesInOrder) {
  auto multi = tt::tool_diff_preview(
      "multi_edit", R"({"path":"m.py","edits":[{"old_string":"a\r\nb","new_string":"c"},{"old_string":"","new_string":""}]})");
  ASSERT_TRUE(multi);
  const auto& file = multi->files.at(0);
  EXPECT_EQ(file.change, DiffChangeKind::Edited);
  // Every edit opens with its own empty hunk line, then removed lines, then added ones. The
  // carriage return in "a\r\nb" is gone, and the second edit has no removed line because its old
  // string is empty.
  EXPECT_EQ(file.lines, (std::vector<DiffPreviewLine>{
                            {"", H}, {"a", R}, {"b", R}, {"c", A}, {"", H}, {"", A}}));

  auto write = tt::tool_diff_preview("write_file", R"({"path":"w.sh","content":"x\n\ny"})");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->files.at(0).change, DiffChangeKind::Wrote);
  // The blank line in the middle has to survive as an empty added line, or the numbers of the
  // lines after it would shift.
  EXPECT_EQ(write->files.at(0).lines, (std::vector<DiffPreviewLine>{{"", H}, {"x", A}, {"", A}, {"y", A}}));
}

TEST(ParsePatchPreview, ReadsHeadersAndHunks) {
  // The input mixes lines that count with lines that must not. The "---" and "+++" lines look like
  // a removal and an addition but are file headers, and "noise" and the empty line have no prefix.
  // A header with a blank path opens no file, and the added line after it must not end up in the
  // previous one.
  auto preview = tt::parse_patch_preview(
      "stray line before any file\n"
      "*** Begin Patch\n"
      "*** Update File: src/old.rs\n"
      "*** Move to: src/new.rs\n"
      "@@   fn main() {  \n"
      "--- a/x\n"
      "+++ b/x\n"
      " ctx\n"
      "-gone\n"
      "+came\n"
      "\n"
      "noise\n"
      "*** Add File:    \n"
      "+dropped with its blank path\n"
      "*** Write File: w.txt\n"
      "+w\n"
      "*** End Patch");
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->files.size(), 2u);
  const auto& moved = preview->files[0];
  EXPECT_EQ(moved.path, "src/old.rs -> src/new.rs");
  EXPECT_EQ(moved.change, DiffChangeKind::Edited);
  // The hunk text loses its "@@" and outer spaces, and content lines lose their one-character
  // prefix.
  EXPECT_EQ(moved.lines, (std::vector<DiffPreviewLine>{{"fn main() {", H}, {"ctx", C}, {"gone", R}, {"came", A}}));
  EXPECT_EQ(preview->files[1].path, "w.txt");
  EXPECT_EQ(preview->files[1].change, DiffChangeKind::Wrote);
  // No hunk line is made up when the patch has none, unlike a write_file call, whose preview
  // starts with an empty one.
  EXPECT_EQ(kinds(preview->files[1]), (std::vector<DiffLineKind>{A}));
  EXPECT_EQ(preview->title(), "Edited 2 files (+2 -1)");
}

TEST(JsonStringField, CompleteAndStreamingArguments) {
  struct Case {
    std::string arguments;
    const char* key;
    std::optional<std::string> expected;
  };
  // Complete JSON is decoded properly, while a fragment is scanned by hand. The scan drops the
  // backslash of an unknown escape, ignores a backslash at the very end, and keeps both bytes of
  // an escaped é. It also finds a key inside a nested object. A number as value, or a key without
  // a value yet, gives nothing.
  const std::vector<Case> cases = {
      {R"({"path":"a\u00e9.rs"})", "path", "a\xC3\xA9.rs"},  // complete JSON decodes fully
      {R"({"path": "a\u00e9)", "path", "a00e9"},            // a fragment keeps the digits
      {R"({"s":"q\"x\/y\\z\n\t\r\qw)", "s", "q\"x/y\\z\n\t\rqw"},
      {R"({"s":"caf\)", "s", "caf"},
      {R"({"s":"\é")", "s", "\xC3\xA9"},
      {R"({"outer":{"path":"in"},"x":)", "path", "in"},
      {R"({"path": 5})", "path", std::nullopt},
      {R"({"path")", "path", std::nullopt},
      {R"({"other":"v"})", "path", std::nullopt},
      {"", "path", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tt::json_string_field(c.arguments, c.key), c.expected) << c.arguments;
  }
}

TEST(ToolDiffPreviewLines, WrittenFile) {
  auto preview = tt::tool_diff_preview("write_file", R"({"path":"f.txt","content":"a\nb\nc"})");
  ASSERT_TRUE(preview);
  const auto theme = test_theme();
  auto lines = tt::tool_diff_preview_lines(preview->files, theme, 40);
  // The header fills the width exactly: 9 cells for the marker and path, 26 spaces and 5 for the
  // counts make 40. An empty hunk still draws its marker but takes no number, so the content
  // starts at 1.
  EXPECT_EQ(texts(lines), (std::vector<std::string>{
                              "  \xE2\x96\xB6 f.txt" + std::string(26, ' ') + "+3 -0",
                              "     \xE2\x8B\xAE",
                              "    1 +a",
                              "    2 +b",
                              "    3 +c",
                          }));
  // Measured in cells, since the marker alone takes three bytes and size() would give more than
  // 40.
  EXPECT_EQ(kelvo_term::text_width(line_text(lines[0])), 40u);
  const auto& header = lines[0].spans;
  // The checks below address spans by position, so splitting or merging header spans means
  // updating them.
  ASSERT_EQ(header.size(), 6u);
  EXPECT_EQ(header[0].style.fg, theme.subtle);
  EXPECT_TRUE(kelvo_term::has(header[1].style.add_modifier, Modifier::Bold));
  EXPECT_EQ(header[3].style.fg, theme.diff_added);
  EXPECT_EQ(header[5].style.fg, theme.diff_removed);

  // Index 2 is the first added line, after the header and the hunk marker. Its spans are the
  // number, the sign and then the text.
  const auto& added = lines[2].spans;
  ASSERT_GE(added.size(), 3u);
  EXPECT_EQ(added[0].style.fg, theme.gutter);
  EXPECT_EQ(added[0].style.bg, theme.diff_added_bg);
  EXPECT_EQ(added[1].style.fg, theme.text);
  EXPECT_EQ(added[1].style.bg, theme.diff_added_bg);
  EXPECT_EQ(added[2].style.bg, std::nullopt) << "text of no known language keeps no background";

  // A narrow view keeps the whole header with no gap.
  auto narrow = tt::tool_diff_preview_lines(preview->files, theme, 5);
  EXPECT_EQ(line_text(narrow[0]), "  \xE2\x96\xB6 f.txt+3 -0");
}

TEST(ToolDiffPreviewLines, HighlightsByPathAndStylesEachSide) {
  FileDiffPreview file;
  file.path = "src/lib.rs";
  file.push(H, "  impl Foo  ");
  file.push(C, "fn keep() {}");
  file.push(R, "let a = 1;");
  file.push(A, "let b = 2;");
  const auto theme = test_theme();
  auto lines = tt::tool_diff_preview_lines({file}, theme, 60);
  // The first expected entry is the header's own text, which leaves it out of this comparison. The
  // context line advances the old and the new count alike, so the removal and the addition that
  // follow are both number 2.
  EXPECT_EQ(texts(lines), (std::vector<std::string>{
                              line_text(lines[0]),
                              "     \xE2\x8B\xAE impl Foo",
                              "    1  fn keep() {}",
                              "    2 -let a = 1;",
                              "    2 +let b = 2;",
                          }));
  EXPECT_EQ(lines[1].spans.at(2).style.fg, theme.muted);

  const auto& context = lines[2].spans;
  EXPECT_EQ(context[0].style.bg, std::nullopt);
  EXPECT_EQ(context[1].style.fg, theme.text);
  // Code starts at span 2. The keyword gets the accent and bold while the function name keeps the
  // text colour, which shows that the .rs path selected a highlighter.
  EXPECT_EQ(context[2].content, "fn");
  EXPECT_EQ(context[2].style.fg, theme.accent);
  EXPECT_TRUE(kelvo_term::has(context[2].style.add_modifier, Modifier::Bold));
  EXPECT_EQ(context[2].style.bg, std::nullopt);
  EXPECT_EQ(context[4].content, "keep");
  EXPECT_EQ(context[4].style.fg, theme.text);

  const auto& removed = lines[3].spans;
  EXPECT_EQ(removed[0].style.bg, theme.diff_removed_bg);
  EXPECT_EQ(removed[1].style.bg, theme.diff_removed_bg);
  // In a highlighted file the background runs through to the last token, unlike text of an unknown
  // language.
  EXPECT_EQ(removed.back().style.bg, theme.diff_removed_bg);
  EXPECT_EQ(removed.back().content, ";");
  EXPECT_EQ(removed.back().style.fg, theme.text);
}

TEST(ToolDiffPreviewLines, UnknownLanguageIsOneRun) {
  FileDiffPreview file;
  file.path = "Makefile";
  file.push(A, "all: fn main");
  auto lines = tt::tool_diff_preview_lines({file}, test_theme(), 60);
  // A header and one content line: no hunk was pushed, so no marker row appears.
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[1].spans.size(), 3u);
  // "fn" is a keyword in Rust, but here the text stays one span, because no language is known for
  // this path.
  EXPECT_EQ(lines[1].spans[2].content, "all: fn main");
  EXPECT_EQ(lines[1].spans[2].style.bg, std::nullopt);
}

// The text of line n is "l" followed by n, so after clipping it shows directly which lines were
// kept.
FileDiffPreview file_of(std::size_t count, DiffLineKind kind) {
  FileDiffPreview file;
  file.path = "a.txt";
  for (std::size_t i = 0; i < count; ++i) file.push(kind, "l" + std::to_string(i + 1));
  return file;
}

TEST(ToolDiffPreviewLines, ClipsToTheNewestLines) {
  const auto theme = test_theme();
  auto all = tt::tool_diff_preview_lines({file_of(79, C)}, theme, 40);
  // 79 lines and the header make 80 rows, the most that fits without clipping.
  ASSERT_EQ(all.size(), 80u);
  EXPECT_EQ(line_text(all[1]), "    1  l1");

  // One line more would make 81 rows. The notice takes a row as well, so 80 - 2 = 78 lines remain
  // and two are hidden: the first one shown is l3, still numbered 3.
  auto clipped = tt::tool_diff_preview_lines({file_of(80, C)}, theme, 40);
  ASSERT_EQ(clipped.size(), 80u);  // header, notice, 78 lines
  EXPECT_EQ(line_text(clipped[1]), "  diff preview clipped above; showing newest changes");
  EXPECT_EQ(clipped[1].spans[1].style.fg, theme.muted);
  EXPECT_TRUE(kelvo_term::has(clipped[1].spans[1].style.add_modifier, Modifier::Italic));
  EXPECT_EQ(line_text(clipped[2]), "    3  l3");
  EXPECT_EQ(line_text(clipped.back()), "   80  l80");

  // Hidden lines still advance both counters: 5 context, 3 added, 2 removed.
  for (auto [first, number] : {std::pair{C, "    8 "}, std::pair{R, "    8 "}, std::pair{A, "    9 "}}) {
    FileDiffPreview file;
    file.path = "a.txt";
    // These eleven lines end up hidden. The old side has passed 5 context and 2 removed lines, so
    // its next number is 8; the new side has passed 5 and 3, so its next is 9. A context line
    // shows the old number, and the hunk advances neither.
    for (auto k : {C, A, R, C, A, C, H, R, C, A, C}) file.push(k, "h");
    file.push(first, "shown");
    for (int i = 0; i < 77; ++i) file.push(C, "c");
    ASSERT_EQ(file.lines.size(), 89u);  // 11 hidden (one of them a hunk), 78 shown
    auto lines = tt::tool_diff_preview_lines({file}, theme, 40);
    ASSERT_EQ(lines.size(), 80u);
    // Rows 0 and 1 are the header and the notice, so row 2 is the first line after the hidden
    // ones.
    EXPECT_EQ(lines[2].spans[0].content, number);
    EXPECT_EQ(lines[2].spans.back().content, "shown");
  }

  // Large numbers widen the gutter instead of being cut.
  auto wide = tt::diff_content_line(12345, '+', "x", {}, {}, theme, std::nullopt);
  // Smaller numbers are padded to four cells between two spaces, as in "   80 ". Five digits make
  // the gutter seven cells wide and move the sign one to the right.
  EXPECT_EQ(line_text(wide), " 12345 +x");
}

TEST(NativeLines, PlainTextPerLine) {
  const auto theme = test_theme();
  auto written = tt::tool_diff_preview("write_file", R"({"path":"f.txt","content":"a\nb\nc"})");
  ASSERT_TRUE(written);
  // The preview begins with an empty hunk line, which the native form leaves out; a hunk with text
  // is kept, as the next case shows.
  EXPECT_EQ(written->native_lines(theme), (std::vector<NativeDiffLine>{
                                              {"f.txt", theme.text},
                                              {"+a", theme.diff_added},
                                              {"+b", theme.diff_added},
                                              {"+c", theme.diff_added},
                                          }));

  FileDiffPreview mixed;
  mixed.path = "m.rs";
  mixed.push(H, "fn f");
  mixed.push(C, "x");
  mixed.push(R, "y");
  // The removed line starts with U+2212, the true minus sign, and not with an ASCII hyphen, so a
  // search for "-y" would not find it. Added lines use a plain "+", and context lines a space.
  EXPECT_EQ(ToolDiffPreview{{mixed}}.native_lines(theme),
            (std::vector<NativeDiffLine>{
                {"m.rs", theme.text}, {"fn f", theme.muted}, {" x", theme.text}, {"\xE2\x88\x92y", theme.diff_removed}}));

  // The limit here counts diff lines alone: 80 of them plus the path give 81 entries and no
  // notice, whereas the styled renderer clips the same number.
  auto eighty = ToolDiffPreview{{file_of(80, A)}}.native_lines(theme);
  ASSERT_EQ(eighty.size(), 81u);
  EXPECT_EQ(eighty[1].text, "+l1");

  // With 81 lines the oldest one gives way to a notice, so the result is the path, the notice and
  // 80 lines, 82 in total.
  auto more = ToolDiffPreview{{file_of(81, A)}}.native_lines(theme);
  ASSERT_EQ(more.size(), 82u);
  EXPECT_EQ(more[1], (NativeDiffLine{"\xE2\x80\xA6 1 earlier lines", theme.muted}));
  EXPECT_EQ(more[2].text, "+l2");
  EXPECT_EQ(more.back().text, "+l81");
}

}  // namespace
