// The markdown of one message folded into a flat list of blocks: styled
// text runs with what the renderer needs to lay them out (heading level,
// code language, list marker and indentation, quote depth, table cells) and
// the links found in the text. Tokenised by md4c as CommonMark with tables,
// strikethrough and task lists; every other extension's syntax stays text.
//
//   auto blocks = markdown::parse(message.text, accent);
//   for (const auto& b : blocks) draw(b.text, b.runs, b.fonts, b.links);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_desktop/model/colors.hpp"

namespace kelvo_desktop::markdown {

struct Strikethrough {
  float thickness = 1;
  std::optional<model::Rgba> color;
  friend bool operator==(const Strikethrough&, const Strikethrough&) = default;
};

// Every member optional: an empty style draws the text as the block does.
struct RunStyle {
  std::optional<model::Rgba> color;
  std::optional<int> weight;
  std::optional<model::Rgba> background;
  std::optional<bool> underline;
  std::optional<Strikethrough> strikethrough;
  std::optional<bool> italic;
  friend bool operator==(const RunStyle&, const RunStyle&) = default;
};

// Byte ranges into the block's text.
struct StyleRun {
  std::size_t start = 0;
  std::size_t end = 0;
  RunStyle style;
  friend bool operator==(const StyleRun&, const StyleRun&) = default;
};
struct FontRun {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string family;
  friend bool operator==(const FontRun&, const FontRun&) = default;
};

enum class LinkKind : std::uint8_t { Web = 0, File = 1 };
struct Link {
  LinkKind kind = LinkKind::Web;
  std::string target;  // the URL, or the decoded file path
  std::size_t start = 0;
  std::size_t end = 0;       // the label
  std::size_t full_end = 0;  // with the arrow that follows a web link's label
  friend bool operator==(const Link&, const Link&) = default;
};

enum class Align : std::uint8_t { None = 0, Left = 1, Center = 2, Right = 3 };

struct Block;
namespace kind {
struct Paragraph {
  friend bool operator==(const Paragraph&, const Paragraph&) = default;
};
struct Heading {
  int level = 1;
  friend bool operator==(const Heading&, const Heading&) = default;
};
struct Code {
  std::string language;  // the fence's first word; empty for indented code
  friend bool operator==(const Code&, const Code&) = default;
};
struct Table {
  std::vector<Align> alignments;
  std::vector<std::vector<Block>> rows;  // the first row is the header
  friend bool operator==(const Table&, const Table&);  // defaulted where Block is complete
};
struct Rule {
  friend bool operator==(const Rule&, const Rule&) = default;
};
}  // namespace kind
using BlockKind = std::variant<kind::Paragraph, kind::Heading, kind::Code, kind::Table, kind::Rule>;

struct Block {
  std::string text;  // soft breaks are spaces, hard breaks "\n"
  std::vector<StyleRun> runs;
  std::vector<FontRun> fonts;
  std::vector<Link> links;
  std::optional<std::string> marker;  // "•", "3.", "☐" or "☑" on an item's first block
  BlockKind kind;
  std::size_t quote_depth = 0;
  float indent = 0;        // the enclosing list levels but the innermost, at most 96
  float marker_width = 0;  // the innermost list level's marker width
  friend bool operator==(const Block&, const Block&) = default;
};

// Inline code is backed by `accent` at 10 % opacity. Never fails.
std::vector<Block> parse(std::string_view markdown, model::Rgba accent);

namespace links {
// "http://" or "https://", something after it that does not start with "/",
// and no white space anywhere.
bool web_url(std::string_view target);
// The path a link target names in the project ("src/a.rs:12" gives
// "src/a.rs"); none for targets that are no path (mail-to, "//host", broken
// escapes, control characters).
std::optional<std::string> file_path(std::string_view target);
// The file a link's target names inside the project at `root`, as it can be
// revealed: the target joined to the root (an absolute one replaces it),
// both made canonical, and the result inside the canonical root. None when
// either does not exist or the target leads out of the project (through
// "..", or through a link that points outside). Touches the file system.
std::optional<std::string> revealable(std::string_view root, std::string_view target);
}  // namespace links

// The marker width of a list level: 17 px unordered, else by the digits of
// the start number (26 px below 100, 34 below 1,000, …).
float marker_width(bool ordered, std::uint64_t start);
inline constexpr float kMaxIndent = 96;

}  // namespace kelvo_desktop::markdown
