// Link targets in conversation text: web addresses and file paths (with an
// optional line number) written as markdown links, autolinks or bare words.
// The terminal timeline's inline renderer uses the markdown-link scanners;
// the desktop conversation view uses linkify_transcript_text. Everything here
// is pure and works on byte offsets of UTF-8 text.
//
// A target never carries a control character or a malformed UTF-8 sequence:
// such a word or destination gives no target at all, so that a hyperlink
// payload built from it cannot be cut short or smuggle an escape sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvo_tui::transcript::links {

// A web address exactly as written, trimmed; it begins with "https://",
// "http://" or "mailto:".
struct Url {
  std::string url;
  friend bool operator==(const Url&, const Url&) = default;
};

// A path as written (it always holds a "/"), with the line number that
// followed its last ":" when there was one.
struct File {
  std::string path;
  std::optional<std::uint32_t> line;
  friend bool operator==(const File&, const File&) = default;
};

using TranscriptLink = std::variant<Url, File>;

// A link found in a text, with the bytes [begin, end) of the text it was
// found in: the whole markdown link or autolink, or the bare word after its
// surrounding quotes and closing brackets were trimmed.
struct FoundLink {
  TranscriptLink link;
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const FoundLink&, const FoundLink&) = default;
};

struct MarkdownLink {
  // The text shown, with backslash escapes resolved.
  std::string label;
  // The destination as written (without the angle brackets of "<...>").
  std::string destination;
  // Bytes from the start of the text to just past the closing ")" or ">".
  std::size_t consumed = 0;
  friend bool operator==(const MarkdownLink&, const MarkdownLink&) = default;
};

// The targets of a message in order of appearance. Lines inside fenced code
// and text inside inline code give none.
std::vector<TranscriptLink> linkify_transcript_text(std::string_view text);
// The same, with where each target stands in `text`.
std::vector<FoundLink> find_transcript_links(std::string_view text);

// The targets of a stretch of text that holds no markdown link: each
// white-space separated word, trimmed of quotes, ")", "," and "]" at both
// ends, that destination_link accepts.
std::vector<TranscriptLink> linkify_plain(std::string_view text);

// Byte offset of the first markdown link, image link ("![...](...)", from
// its "!") or autolink that parse_leading_markdown_link accepts.
std::optional<std::size_t> find_link_start(std::string_view text);

// The link that `text` begins with ("[", "![" or "<"), or nothing.
std::optional<MarkdownLink> parse_leading_markdown_link(std::string_view text);

// The target for a link destination or a bare word: a Url for a web
// address, a File for text holding a "/", nothing otherwise.
std::optional<TranscriptLink> destination_link(std::string_view destination);

}  // namespace kelvo_tui::transcript::links
