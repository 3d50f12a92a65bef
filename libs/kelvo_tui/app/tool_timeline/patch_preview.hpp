// Diff previews of file-changing tool calls ("edit", "multi_edit",
// "write_file", "apply_patch"): read from the call's arguments, also while
// they still stream in, and drawn as numbered, highlighted terminal lines or
// as plain coloured lines for the desktop view.
//
// A preview shows the lines the call names, not a diff against the file on
// disk: an edit's old text is all removed and its new text all added, and the
// line numbers count within the preview.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_term/style.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/syntax/syntax.hpp"

namespace kelvo_tui::app::tool_timeline {

enum class DiffLineKind : std::uint8_t {
  Context,
  Added,
  Removed,
  // A marker: a hunk header's trimmed rest, or empty for the separator that
  // opens each edit and the first line of a written file.
  Hunk,
};

struct DiffPreviewLine {
  std::string text;  // without its marker
  DiffLineKind kind = DiffLineKind::Context;
  friend bool operator==(const DiffPreviewLine&, const DiffPreviewLine&) = default;
};

enum class DiffChangeKind : std::uint8_t { Added, Deleted, Edited, Wrote };

// "Added", "Deleted", "Edited", "Wrote".
std::string_view change_label(DiffChangeKind change);

struct FileDiffPreview {
  std::string path;
  std::vector<DiffPreviewLine> lines;
  // The numbers of Added and Removed lines, also those a clipped view hides.
  std::size_t added = 0;
  std::size_t removed = 0;
  DiffChangeKind change = DiffChangeKind::Edited;

  void push(DiffLineKind kind, std::string text);
  friend bool operator==(const FileDiffPreview&, const FileDiffPreview&) = default;
};

// The colours a preview takes from the active theme, by stylesheet key; an
// unset colour leaves the widget's own. `gutter` (line numbers and marker
// glyphs) has no stylesheet key.
struct DiffPreviewTheme {
  std::optional<kelvo_term::Color> text;             // "text"
  std::optional<kelvo_term::Color> muted;            // "muted"
  std::optional<kelvo_term::Color> subtle;           // "subtle"
  std::optional<kelvo_term::Color> accent;           // "accent"
  std::optional<kelvo_term::Color> accent_soft;      // "accent-soft"
  std::optional<kelvo_term::Color> commentary;       // "commentary"
  std::optional<kelvo_term::Color> diff_added;       // "diff-added"
  std::optional<kelvo_term::Color> diff_added_bg;    // "diff-added-bg"
  std::optional<kelvo_term::Color> diff_removed;     // "diff-removed"
  std::optional<kelvo_term::Color> diff_removed_bg;  // "diff-removed-bg"
  std::optional<kelvo_term::Color> gutter;

  // Fills the keyed colours from a lookup by stylesheet key.
  template <class Lookup>
  static DiffPreviewTheme from_keys(Lookup&& lookup, std::optional<kelvo_term::Color> gutter) {
    DiffPreviewTheme t;
    t.text = lookup("text");
    t.muted = lookup("muted");
    t.subtle = lookup("subtle");
    t.accent = lookup("accent");
    t.accent_soft = lookup("accent-soft");
    t.commentary = lookup("commentary");
    t.diff_added = lookup("diff-added");
    t.diff_added_bg = lookup("diff-added-bg");
    t.diff_removed = lookup("diff-removed");
    t.diff_removed_bg = lookup("diff-removed-bg");
    t.gutter = gutter;
    return t;
  }
};

// One line of the desktop view: its text and its one colour.
struct NativeDiffLine {
  std::string text;
  std::optional<kelvo_term::Color> color;
  friend bool operator==(const NativeDiffLine&, const NativeDiffLine&) = default;
};

struct ToolDiffPreview {
  std::vector<FileDiffPreview> files;  // at least one

  // "Edited src/x.rs (+1 -1)" for one file, "Edited 3 files (+4 -2)" for more.
  std::string title() const;
  // Per file: the path, then its last 80 lines (after a count of the earlier
  // ones) as prefixed plain text.
  std::vector<NativeDiffLine> native_lines(const DiffPreviewTheme& theme) const;
  friend bool operator==(const ToolDiffPreview&, const ToolDiffPreview&) = default;
};

// The preview of a call by exact tool name, or none for other tools and for
// arguments that do not (yet) name what is needed.
std::optional<ToolDiffPreview> tool_diff_preview(std::string_view tool_name, std::string_view arguments);

// Per file: a header with the path and the counts, then its lines (the newest
// 78 after a notice when it has 80 or more), numbered and highlighted.
std::vector<kelvo_term::Line> tool_diff_preview_lines(const std::vector<FileDiffPreview>& files,
                                                      const DiffPreviewTheme& theme, std::uint16_t width);

// " {:>4} " in the gutter style, the marker, then the highlighted text on the
// marker style's background.
kelvo_term::Line diff_content_line(std::uint64_t number, char marker, std::string_view text,
                                   const kelvo_term::Style& gutter_style, const kelvo_term::Style& marker_style,
                                   const DiffPreviewTheme& theme, std::optional<syntax::CodeLanguage> language);

// ---- reading previews from arguments ----------------------------------------

// The string under `key` in a tool's arguments text. A complete JSON object
// is read as such; otherwise the text after the first "\"key\"" and its colon
// is read up to the next unescaped quote or the end, so that a value still
// streaming in reads as far as it has come.
std::optional<std::string> json_string_field(std::string_view arguments, std::string_view key);

// One Edited file: per (old, new) pair an empty Hunk, the old lines Removed
// and the new lines Added.
FileDiffPreview edit_file_preview(std::string path,
                                  const std::vector<std::pair<std::string, std::string>>& edits);

// Each line of `text` as an Added line; an empty text gives one empty line.
void push_added_lines(FileDiffPreview& file, std::string_view text);

// The files of an "*** Begin Patch" text; none when it names no file.
std::optional<ToolDiffPreview> parse_patch_preview(std::string_view patch);

}  // namespace kelvo_tui::app::tool_timeline
