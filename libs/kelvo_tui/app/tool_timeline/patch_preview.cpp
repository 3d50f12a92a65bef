/*
 * Turns the arguments of a file-changing tool call into per-file diff records and lays them out
 * for two front ends. tool_diff_preview picks a reader by tool name; the readers fill
 * FileDiffPreview records through push, which keeps the line counts in step.
 * tool_diff_preview_lines then builds numbered, highlighted terminal lines, while native_lines
 * builds plain coloured rows. For tools other than multi_edit the arguments may still be a JSON
 * fragment, because json_string_field falls back to scanning the raw text. Both layouts keep the
 * end of a long file and clip its start.
 */
#include "kelvo_tui/app/tool_timeline/patch_preview.hpp"

#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_term/buffer.hpp"

namespace kelvo_tui::app::tool_timeline {

namespace {

using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Span;
using kelvo_term::Style;

// The terminal keeps the header, the notice and this many lines of a file.
constexpr std::size_t kTerminalShownLines = 78;
// A file of this many lines or more is clipped in the terminal.
constexpr std::size_t kTerminalClipAt = 80;
// The desktop keeps this many lines of a file.
constexpr std::size_t kNativeShownLines = 80;

Style fg(const std::optional<kelvo_term::Color>& color) {
  Style s;
  s.fg = color;
  return s;
}

Style fg_on(const std::optional<kelvo_term::Color>& color, const std::optional<kelvo_term::Color>& background) {
  Style s;
  s.fg = color;
  s.bg = background;
  return s;
}

std::string counts_text(std::size_t added, std::size_t removed) {
  return "+" + std::to_string(added) + " -" + std::to_string(removed);
}

// Null stands for both "not an object" and "no such key", so lookups can be chained without
// checking the type first. The pointer refers into `value`, which has to outlive it.
const kelvo_base::Json* object_member(const kelvo_base::Json& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}

const std::string* string_member(const kelvo_base::Json& value, std::string_view key) {
  const kelvo_base::Json* member = object_member(value, key);
  return member ? member->if_string() : nullptr;
}

// Turns the parser's exception into an empty result, so an unfinished fragment is an ordinary case
// for the callers.
std::optional<kelvo_base::Json> parse_complete(std::string_view text) {
  try {
    return kelvo_base::parse_json(text);
  } catch (const kelvo_base::JsonError&) {
    // not complete JSON yet: none
    return std::nullopt;
  }
}

// Needs complete JSON, unlike the single-field tools: a fragment gives no preview. All edits go
// into one file record under the shared path. An empty list, or one item without both strings,
// drops the whole preview instead of showing part of it.
std::optional<ToolDiffPreview> multi_edit_preview(std::string_view arguments) {
  auto value = parse_complete(arguments);
  if (!value) return std::nullopt;
  const std::string* path = string_member(*value, "path");
  const kelvo_base::Json* edits = object_member(*value, "edits");
  const kelvo_base::JsonArray* items = edits ? edits->if_array() : nullptr;
  if (!path || !items || items->empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(items->size());
  for (const kelvo_base::Json& item : *items) {
    const std::string* old_text = string_member(item, "old_string");
    const std::string* new_text = string_member(item, "new_string");
    if (!old_text || !new_text) return std::nullopt;
    pairs.emplace_back(*old_text, *new_text);
  }
  return ToolDiffPreview{{edit_file_preview(*path, pairs)}};
}

// Advances the old-side and new-side counters past one line.
void advance(DiffLineKind kind, std::uint64_t& old_no, std::uint64_t& new_no) {
  // A context line exists on both sides, an added line only on the new one and a removed line only
  // on the old one. From 1/1, the sequence removed, added, context goes 2/1, 2/2, 3/3.
  switch (kind) {
    case DiffLineKind::Context: ++old_no; ++new_no; break;
    case DiffLineKind::Added: ++new_no; break;
    case DiffLineKind::Removed: ++old_no; break;
    case DiffLineKind::Hunk: break;
  }
}

// Appends one file as a header row, an optional clip notice and one row per kept line. With the
// clip limits above, a file takes at most 80 rows: a header and 79 lines, or header, notice and 78
// lines.
void append_file_lines(const FileDiffPreview& file, const DiffPreviewTheme& theme, std::uint16_t width,
                       std::vector<Line>& out) {
  // The counts cover the whole file, including lines that get clipped below. They are plain ASCII,
  // so their byte size equals their width in cells, which the gap calculation relies on.
  std::string added = "+" + std::to_string(file.added);
  std::string removed = "-" + std::to_string(file.removed);
  static constexpr std::string_view kArrow = "  \xE2\x96\xB6 ";  // "  ▶ "
  // In cells: a path with wide characters must not push the counts onto a row of their own.
  long gap = static_cast<long>(width) - static_cast<long>(kelvo_term::text_width(kArrow)) -
             static_cast<long>(kelvo_term::text_width(file.path)) - static_cast<long>(added.size()) -
             static_cast<long>(removed.size()) - 1;
  Line header;
  header.spans.emplace_back(kArrow, fg(theme.subtle));
  header.spans.emplace_back(file.path, Style{}.add(Modifier::Bold));
  // The gap pushes the counts to the right edge. It is computed signed because a long path can
  // make it negative, which then means no padding. With width 60, a 4-cell arrow, a 10-cell path,
  // "+3" and "-1", it is 60-4-10-2-2-1 = 41, the last 1 being the space between the counts.
  header.spans.emplace_back(std::string(gap > 0 ? static_cast<std::size_t>(gap) : 0, ' '));
  header.spans.emplace_back(std::move(added), fg(theme.diff_added));
  header.spans.emplace_back(" ");
  header.spans.emplace_back(std::move(removed), fg(theme.diff_removed));
  out.push_back(std::move(header));

  auto language = syntax::language_for_path(file.path);
  const Style gutter = fg(theme.gutter);

  std::size_t first_shown = 0;
  if (file.lines.size() >= kTerminalClipAt) {
    // Clipping starts at 80 lines but keeps 78, so the notice never stands for a single hidden
    // line: 79 lines are shown in full, 80 lines hide the first 2.
    first_shown = file.lines.size() - kTerminalShownLines;
    Line notice;
    notice.spans.emplace_back("  ", gutter);
    notice.spans.emplace_back("diff preview clipped above; showing newest changes",
                              fg(theme.muted).add(Modifier::Italic));
    out.push_back(std::move(notice));
  }

  std::uint64_t old_no = 1;
  std::uint64_t new_no = 1;
  // Hidden lines still move the counters, so the first visible row has the same number it would
  // have without clipping. Numbering starts at 1 for each file and runs on across hunks, since a
  // hunk changes neither counter.
  for (std::size_t i = 0; i < first_shown; ++i) advance(file.lines[i].kind, old_no, new_no);

  for (std::size_t i = first_shown; i < file.lines.size(); ++i) {
    const DiffPreviewLine& line = file.lines[i];
    switch (line.kind) {
      case DiffLineKind::Context:
        // A context line has a number on each side; the old one is shown. The counters advance
        // only after the row is built, so each row shows its own position.
        out.push_back(diff_content_line(old_no, ' ', line.text, gutter, fg(theme.text), theme, language));
        break;
      case DiffLineKind::Added:
        out.push_back(diff_content_line(new_no, '+', line.text, fg_on(theme.gutter, theme.diff_added_bg),
                                        fg_on(theme.text, theme.diff_added_bg), theme, language));
        break;
      case DiffLineKind::Removed:
        out.push_back(diff_content_line(old_no, '-', line.text, fg_on(theme.gutter, theme.diff_removed_bg),
                                        fg_on(theme.text, theme.diff_removed_bg), theme, language));
        break;
      case DiffLineKind::Hunk: {
        std::string_view rest = kelvo_base::trim(line.text);
        Line hunk;
        // Five spaces put the mark in the last column of the six-cell gutter that
        // diff_content_line makes for numbers of up to four digits. A hunk without text still gets
        // this row, as the divider between edits.
        hunk.spans.emplace_back("     ", gutter);
        hunk.spans.emplace_back("\xE2\x8B\xAE", gutter);  // "⋮"
        hunk.spans.emplace_back(rest.empty() ? std::string() : " " + std::string(rest), fg(theme.muted));
        out.push_back(std::move(hunk));
        break;
      }
    }
    advance(line.kind, old_no, new_no);
  }
}

}  // namespace

std::string_view change_label(DiffChangeKind change) {
  switch (change) {
    case DiffChangeKind::Added: return "Added";
    case DiffChangeKind::Deleted: return "Deleted";
    case DiffChangeKind::Edited: return "Edited";
    case DiffChangeKind::Wrote: return "Wrote";
  }
  // Reached only by a value that matches none of the cases above.
  return "Edited";
}

// Lines have to be added through here: the header and the title read `added` and `removed` and
// never recount `lines`.
void FileDiffPreview::push(DiffLineKind kind, std::string text) {
  if (kind == DiffLineKind::Added) ++added;
  if (kind == DiffLineKind::Removed) ++removed;
  lines.push_back({std::move(text), kind});
}

// One file gives its own verb and path, as in "Wrote a.txt (+3 -0)". Any other number of files
// gives the fixed verb "Edited", the number of files and the summed counts, whatever the kinds of
// change.
std::string ToolDiffPreview::title() const {
  std::size_t added = 0;
  std::size_t removed = 0;
  for (const FileDiffPreview& file : files) {
    added += file.added;
    removed += file.removed;
  }
  std::string counts = counts_text(added, removed);
  if (files.size() == 1) {
    return std::string(change_label(files[0].change)) + " " + files[0].path + " (" + counts + ")";
  }
  return "Edited " + std::to_string(files.size()) + " files (" + counts + ")";
}

std::vector<NativeDiffLine> ToolDiffPreview::native_lines(const DiffPreviewTheme& theme) const {
  std::vector<NativeDiffLine> out;
  for (const FileDiffPreview& file : files) {
    out.push_back({file.path, theme.text});
    std::size_t first = 0;
    if (file.lines.size() > kNativeShownLines) {
      // Exactly 80 lines are shown whole; 81 give first = 1 and a "1 earlier lines" row. Hunk
      // entries count as lines here, even those with empty text that produce no row below.
      first = file.lines.size() - kNativeShownLines;
      out.push_back({"\xE2\x80\xA6 " + std::to_string(first) + " earlier lines", theme.muted});  // "… "
    }
    for (std::size_t i = first; i < file.lines.size(); ++i) {
      const DiffPreviewLine& line = file.lines[i];
      switch (line.kind) {
        case DiffLineKind::Context: out.push_back({" " + line.text, theme.text}); break;
        case DiffLineKind::Added: out.push_back({"+" + line.text, theme.diff_added}); break;
        case DiffLineKind::Removed: out.push_back({"\xE2\x88\x92" + line.text, theme.diff_removed}); break;  // "−"
        case DiffLineKind::Hunk:
          if (!line.text.empty()) out.push_back({line.text, theme.muted});
          break;
      }
    }
  }
  return out;
}

// Returns nothing for an unknown tool or while a needed field has not started. A field whose
// opening quote has arrived already counts, so an edit preview appears once `new_string` opens and
// grows with later calls on longer text.
std::optional<ToolDiffPreview> tool_diff_preview(std::string_view tool_name, std::string_view arguments) {
  if (tool_name == "edit") {
    auto path = json_string_field(arguments, "path");
    auto old_text = json_string_field(arguments, "old_string");
    auto new_text = json_string_field(arguments, "new_string");
    if (!path || !old_text || !new_text) return std::nullopt;
    return ToolDiffPreview{{edit_file_preview(std::move(*path), {{std::move(*old_text), std::move(*new_text)}})}};
  }
  if (tool_name == "multi_edit") return multi_edit_preview(arguments);
  if (tool_name == "write_file") {
    auto path = json_string_field(arguments, "path");
    auto content = json_string_field(arguments, "content");
    if (!path || !content) return std::nullopt;
    FileDiffPreview file;
    file.path = std::move(*path);
    file.change = DiffChangeKind::Wrote;
    // The empty hunk gives the terminal a divider row above the content; native_lines skips it.
    file.push(DiffLineKind::Hunk, {});
    push_added_lines(file, *content);
    return ToolDiffPreview{{std::move(file)}};
  }
  if (tool_name == "apply_patch") {
    auto patch = json_string_field(arguments, "patch");
    if (!patch) return std::nullopt;
    return parse_patch_preview(kelvo_base::trim_end(*patch));
  }
  return std::nullopt;
}

// Only the header row uses `width`; content rows are built at their full length.
std::vector<Line> tool_diff_preview_lines(const std::vector<FileDiffPreview>& files, const DiffPreviewTheme& theme,
                                          std::uint16_t width) {
  std::vector<Line> out;
  for (const FileDiffPreview& file : files) append_file_lines(file, theme, width, out);
  return out;
}

// Builds one row from gutter, marker and highlighted code. `marker_style` also supplies the
// background for the code, so an added or removed row keeps its tint past the marker; its
// foreground colours the marker alone.
Line diff_content_line(std::uint64_t number, char marker, std::string_view text, const Style& gutter_style,
                       const Style& marker_style, const DiffPreviewTheme& theme,
                       std::optional<syntax::CodeLanguage> language) {
  std::string digits = std::to_string(number);
  std::string gutter_text = " ";
  // Numbers are right-aligned to four digits between two spaces: 7 becomes four spaces, "7" and a
  // space, six cells in all. A number of five digits or more is not cut and shifts its row to the
  // right.
  if (digits.size() < 4) gutter_text.append(4 - digits.size(), ' ');
  gutter_text += digits;
  gutter_text += ' ';

  syntax::SyntaxPalette palette;
  palette.plain = theme.text;
  palette.function = theme.text;
  palette.keyword = theme.accent;
  palette.string = theme.commentary;
  palette.number = theme.commentary;
  palette.macro = theme.commentary;
  palette.comment = theme.muted;
  palette.type = theme.accent_soft;
  palette.background = marker_style.bg;

  Line line;
  line.spans.emplace_back(std::move(gutter_text), gutter_style);
  line.spans.emplace_back(std::string(1, marker), marker_style);
  for (Span& run : syntax::highlight_code(text, language, palette)) line.spans.push_back(std::move(run));
  return line;
}

// Returns a string field even from unfinished JSON. For a fragment ending in `"content":"ab` it
// gives "ab", and right after the opening quote it gives an empty string, which callers treat as
// present. Nothing comes back when the key, its colon or the opening quote is absent.
std::optional<std::string> json_string_field(std::string_view arguments, std::string_view key) {
  // The parsed value is preferred. The scan below runs when parsing fails, or when the top level
  // has no string under this key.
  if (auto value = parse_complete(arguments)) {
    if (const std::string* s = string_member(*value, key)) return *s;
  }
  std::string needle;
  needle.reserve(key.size() + 2);
  // The quotes belong to the search text, so looking for "path" does not stop at "file_path".
  needle += '"';
  needle += key;
  needle += '"';
  std::size_t at = arguments.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t colon = arguments.find(':', at + needle.size());
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = kelvo_base::trim_start(arguments.substr(colon + 1));
  if (rest.empty() || rest[0] != '"') return std::nullopt;

  std::string out;
  // Index 0 is the opening quote. The loop ends at the first unescaped quote, or at the end of the
  // text for a string still being received.
  std::size_t i = 1;
  while (i < rest.size()) {
    char c = rest[i];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // The lone backslash is left out of the result; the escape is decoded once a longer text
    // includes its next character.
    if (i + 1 >= rest.size()) break;  // a fragment that ends inside an escape
    char e = rest[i + 1];
    std::size_t len = 1;
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': break;  // the digits that follow stay as written
      default: {
        // '"', '/', '\\' and any other character stand for themselves; a
        // multi-byte character is copied whole.
        if (static_cast<unsigned char>(e) >= 0x80) len = kelvo_base::decode_utf8(rest, i + 1).length;
        out.append(rest.substr(i + 1, len));
        break;
      }
    }
    // Skips the backslash and the `len` bytes after it, so an escaped quote is never seen as the
    // end of the string.
    i += 1 + len;
  }
  return out;
}

// Each pair becomes a hunk, then all its old lines as removed, then all its new lines as added.
// The two texts are not compared, so a line present in both shows up twice.
FileDiffPreview edit_file_preview(std::string path, const std::vector<std::pair<std::string, std::string>>& edits) {
  FileDiffPreview file;
  file.path = std::move(path);
  file.change = DiffChangeKind::Edited;
  for (const auto& [old_text, new_text] : edits) {
    file.push(DiffLineKind::Hunk, {});
    for (std::string_view line : kelvo_base::split_lines(old_text)) file.push(DiffLineKind::Removed, std::string(line));
    push_added_lines(file, new_text);
  }
  return file;
}

// Empty text still yields one blank added line, counted as +1, so the record always gains at least
// one line here when the text is empty.
void push_added_lines(FileDiffPreview& file, std::string_view text) {
  if (text.empty()) {
    file.push(DiffLineKind::Added, {});
    return;
  }
  for (std::string_view line : kelvo_base::split_lines(text)) file.push(DiffLineKind::Added, std::string(line));
}

// Reads the patch line by line, with a file header opening a record that collects the lines up to
// the next header. Lines before the first header are ignored, and a patch that yields no file
// gives nothing.
std::optional<ToolDiffPreview> parse_patch_preview(std::string_view patch) {
  if (kelvo_base::trim(patch).empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, DiffChangeKind> kHeaders[] = {
      {"*** Add File: ", DiffChangeKind::Added},     {"*** Delete File: ", DiffChangeKind::Deleted},
      {"*** Update File: ", DiffChangeKind::Edited}, {"*** Edit File: ", DiffChangeKind::Edited},
      {"*** Write File: ", DiffChangeKind::Wrote},
  };
  ToolDiffPreview preview;
  // A plain record and a flag rather than std::optional: GCC 12 at -O3 warns
  // falsely that the optional's vector may be destroyed uninitialized.
  FileDiffPreview file;
  bool in_file = false;
  // Stores the open record, unless its path is blank, and resets it for the next file. It runs at
  // each header and once after the loop; without that last call the final file would be lost.
  auto finish = [&] {
    if (in_file && !kelvo_base::trim(file.path).empty()) preview.files.push_back(std::move(file));
    file = FileDiffPreview{};
    in_file = false;
  };

  for (std::string_view line : kelvo_base::split_lines(patch)) {
    bool header = false;
    // Headers are tested first because they are what opens a file. Content lines start with their
    // own marker, so header text inside an added line ("+*** Add File: x") does not match.
    for (const auto& [prefix, change] : kHeaders) {
      if (line.starts_with(prefix)) {
        finish();
        in_file = true;
        file.path = std::string(line.substr(prefix.size()));
        file.change = change;
        header = true;
        break;
      }
    }
    if (header) continue;
    if (line.starts_with("*** Move to: ")) {
      // 13 is the length of the "*** Move to: " prefix. The target joins the displayed path,
      // giving "a.c -> b.c".
      if (in_file) file.path += " -> " + std::string(line.substr(13));
      continue;
    }
    if (line.starts_with("*** Begin Patch") || line.starts_with("*** End Patch") || !in_file) continue;
    if (line.starts_with("@@")) {
      // Only the leading "@@" is removed: "@@ -1,2 +1,3 @@" keeps "-1,2 +1,3 @@". A bare "@@"
      // leaves empty text, which the terminal shows as a plain divider and native_lines omits.
      file.push(DiffLineKind::Hunk, std::string(kelvo_base::trim(line.substr(2))));
    } else if (line.starts_with("+") && !line.starts_with("+++")) {
      file.push(DiffLineKind::Added, std::string(line.substr(1)));
    } else if (line.starts_with("-") && !line.starts_with("---")) {
      file.push(DiffLineKind::Removed, std::string(line.substr(1)));
    } else if (line.starts_with(" ")) {
      file.push(DiffLineKind::Context, std::string(line.substr(1)));
    }
  }
  finish();
  if (preview.files.empty()) return std::nullopt;
  return preview;
}

}  // namespace kelvo_tui::app::tool_timeline
