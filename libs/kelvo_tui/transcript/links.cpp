/*
 * Finds link targets in layers. The text is split into lines and fenced blocks are left out; each
 * other line is then walked from left to right, passing over inline code, giving markdown links
 * and autolinks to the parsers and the stretches between them to the bare-word scan. Whatever is
 * found ends in destination_link, which decides between web address, file and nothing. Offsets
 * count bytes, and scans stop at decoded characters or ASCII bytes, so no valid character is
 * split.
 */
#include "kelvo_tui/transcript/links.hpp"

#include <array>
#include <limits>

namespace kelvo_tui::transcript::links {
namespace {

// Larger than any offset in a text: marks a bracket that never closes and a cache that holds
// nothing yet.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
constexpr std::array<std::string_view, 3> kWebPrefixes = {"https://", "http://", "mailto:"};

// len is at least 1 even for malformed input, so a loop that advances by it makes progress.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// One UTF-8 character at `i`; a malformed sequence is one invalid byte.
Decoded decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  // Smallest code point that needs this length: E0 80 80 decodes to 0, below 0x800, and is refused
  // as overlong.
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (i + len > s.size()) return {0xFFFD, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, len, true};
}

// Start of the character that ends at `end` (exclusive).
std::size_t previous_char_start(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes, then decodes forward to confirm the guess.
  // For the bytes 61 C3 A9 and end 3, j goes from 2 to 1, and 1 + 2 == 3 confirms it. A stray
  // continuation byte counts as a character of its own.
  std::size_t j = end - 1;
  while (j > 0 && end - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  Decoded d = decode(s, j);
  return d.valid && j + d.len == end ? j : end - 1;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character at `i`, or 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  Decoded d = decode(s, i);
  return d.valid && is_white_space(d.cp) ? d.len : 0;
}

std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (std::size_t n = white_space_at(s, i)) i += n;
  return i;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t b = skip_white_space(s, 0);
  std::size_t e = s.size();
  while (e > b) {
    std::size_t p = previous_char_start(s, e);
    if (white_space_at(s, p) != e - p) break;
    e = p;
  }
  return s.substr(b, e - b);
}

// A C0 or C1 control, DEL or a malformed sequence would let a target break
// out of a hyperlink payload, so such text never becomes a target.
bool is_safe_target(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    if (!d.valid || d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return false;
    i += d.len;
  }
  return true;
}

std::size_t web_prefix_length(std::string_view s) {
  for (std::string_view p : kWebPrefixes) {
    if (s.starts_with(p)) return p.size();
  }
  return 0;
}

struct Parse {
  std::optional<MarkdownLink> link;
  // On failure: every later candidate of the same kind that starts before
  // this offset (relative to the parsed text) fails too, since its scan
  // would end where this one did. kAll for "every later one".
  std::size_t fails_before = 0;
};

// Reads [label](destination "title") with an optional "!" in front; text must not be empty. In
// "[a](x/y 't')" the label closes at 2, the destination is bytes 4 to 7, the title is dropped and
// consumed is 12.
Parse parse_bracket_link(std::string_view text) {
  Parse out;
  std::size_t i = text[0] == '!' ? 1 : 0;
  if (i >= text.size() || text[i] != '[') return out;
  MarkdownLink link;
  std::size_t j = i + 1;
  std::size_t close = kAll;
  while (j < text.size()) {
    char c = text[j];
    // An escaped character enters the label without its backslash and cannot close it; a backslash
    // at the very end of the text is kept.
    if (c == '\\' && j + 1 < text.size()) {
      std::size_t n = decode(text, j + 1).len;
      link.label.append(text.substr(j + 1, n));
      j += 1 + n;
      continue;
    }
    if (c == ']') {
      close = j;
      break;
    }
    link.label.push_back(c);
    ++j;
  }
  // Another "[" before this "]" would reach the same "]" and fail on whatever follows it.
  out.fails_before = close;
  if (close == kAll) return out;
  std::size_t k = close + 1;
  if (k >= text.size() || text[k] != '(') return out;
  k = skip_white_space(text, k + 1);
  if (k >= text.size()) return out;
  // Angle brackets allow white space and ")" in the destination; without them either one ends it.
  if (text[k] == '<') {
    std::size_t gt = text.find('>', k + 1);
    if (gt == std::string_view::npos || gt == k + 1) return out;
    link.destination = std::string(text.substr(k + 1, gt - k - 1));
    k = gt + 1;
  } else {
    std::size_t e = k;
    while (e < text.size() && text[e] != ')' && white_space_at(text, e) == 0) e += decode(text, e).len;
    if (e == k || e >= text.size()) return out;
    link.destination = std::string(text.substr(k, e - k));
    k = e;
  }
  k = skip_white_space(text, k);
  if (k < text.size() && (text[k] == '\'' || text[k] == '"')) {
    std::size_t q = text.find(text[k], k + 1);
    if (q == std::string_view::npos) return out;
    k = skip_white_space(text, q + 1);
  }
  if (k >= text.size() || text[k] != ')') return out;
  link.consumed = k + 1;
  out.link = std::move(link);
  return out;
}

Parse parse_autolink(std::string_view text) {
  Parse out;
  out.fails_before = 1;
  std::size_t plen = web_prefix_length(text.substr(1));
  if (plen == 0) return out;
  std::size_t start = 1 + plen;
  std::size_t e = start;
  while (e < text.size() && text[e] != '>' && white_space_at(text, e) == 0) e += decode(text, e).len;
  out.fails_before = e;
  if (e >= text.size() || text[e] != '>' || e == start) return out;
  MarkdownLink link;
  link.destination = std::string(text.substr(1, e - 1));
  link.label = link.destination;
  link.consumed = e + 1;
  out.link = std::move(link);
  return out;
}

Parse parse_at(std::string_view text) {
  if (text.empty()) return {};
  if (text[0] == '<') return parse_autolink(text);
  return parse_bracket_link(text);
}

// The first link at or after `from`, as an offset into `text`. Candidates
// that are sure to fail, because an earlier candidate's scan already ran
// over them, are skipped: that keeps a line full of "[" linear.
std::optional<std::size_t> find_link_from(std::string_view text, std::size_t from) {
  std::size_t brackets_fail_before = 0;
  std::size_t angles_fail_before = 0;
  std::size_t pos = from;
  while (pos < text.size()) {
    std::size_t c = text.find_first_of("[<", pos);
    if (c == std::string_view::npos) return std::nullopt;
    pos = c + 1;
    bool angle = text[c] == '<';
    // Each kind keeps its own frontier, since a failed "[" says nothing about a "<". In "[[[[" the
    // first scan finds no "]", so the other three are skipped.
    if (angle ? c < angles_fail_before : c < brackets_fail_before) continue;
    // c > from keeps the link from starting at a "!" that lies before the searched range.
    std::size_t start = !angle && c > from && text[c - 1] == '!' ? c - 1 : c;
    Parse p = parse_at(text.substr(start));
    if (p.link) return start;
    std::size_t frontier = p.fails_before == kAll ? kAll : start + p.fails_before;
    (angle ? angles_fail_before : brackets_fail_before) = frontier;
  }
  return std::nullopt;
}

void append_found(std::optional<TranscriptLink> link, std::size_t begin, std::size_t end,
                  std::vector<FoundLink>& out) {
  if (link) out.push_back({std::move(*link), begin, end});
}

bool is_trimmed_punctuation(char c) { return c == '"' || c == '\'' || c == ')' || c == ',' || c == ']'; }

// linkify_plain over text[begin, end), with offsets into `text`.
void plain_links(std::string_view text, std::size_t begin, std::size_t end, std::vector<FoundLink>& out) {
  std::size_t i = begin;
  while (i < end) {
    if (std::size_t n = white_space_at(text, i); n != 0) {
      i += n;
      continue;
    }
    std::size_t b = i;
    while (i < end && white_space_at(text, i) == 0) i += decode(text, i).len;
    std::size_t e = i > end ? end : i;
    while (b < e && is_trimmed_punctuation(text[b])) ++b;
    while (e > b && is_trimmed_punctuation(text[e - 1])) --e;
    // The word "src/a.cpp:12", with its quotes and comma is cut to src/a.cpp:12, and b and e mark
    // that shorter range. A word made up of trimmed characters alone ends with b == e and is
    // dropped.
    if (b < e) append_found(destination_link(text.substr(b, e - b)), b, e, out);
  }
}

bool is_fence_line(std::string_view line) {
  std::string_view rest = line.substr(skip_white_space(line, 0));
  return rest.starts_with("```") || rest.starts_with("~~~");
}

void line_links(std::string_view line, std::size_t base, std::vector<FoundLink>& out) {
  std::size_t first = out.size();
  std::size_t pos = 0;
  bool in_code = false;
  // A link found once stays the first link for every later scan start up to
  // it; no link found means none further on either.
  std::optional<std::size_t> known_link;
  std::size_t known_from = kAll;
  while (pos < line.size()) {
    if (in_code) {
      std::size_t bt = line.find('`', pos);
      // A code span left open hides the rest of its line; in_code starts afresh on the next one.
      if (bt == std::string_view::npos) break;
      pos = bt + 1;
      in_code = false;
      continue;
    }
    std::size_t bt = line.find('`', pos);
    std::optional<std::size_t> link;
    // The cached answer holds while the link lies at or after pos, which spares a new search after
    // each code span.
    if (known_from <= pos && (!known_link || *known_link >= pos)) {
      link = known_link;
    } else {
      link = find_link_from(line, pos);
      known_link = link;
      known_from = pos;
    }
    if (bt == std::string_view::npos && !link) {
      plain_links(line, pos, line.size(), out);
      break;
    }
    // Whichever starts first wins: in "[`a`](x/y)" the link comes before the backtick and is taken
    // whole, while a link inside a code span is passed over with the span.
    bool at_link = link && (bt == std::string_view::npos || *link < bt);
    std::size_t stop = at_link ? *link : bt;
    if (stop > pos) plain_links(line, pos, stop, out);
    pos = stop;
    if (!at_link) {
      in_code = true;
      ++pos;
      continue;
    }
    Parse p = parse_at(line.substr(stop));
    if (!p.link) {
      pos += decode(line, pos).len;
      continue;
    }
    // pos moves past the whole link even when destination_link refuses the target, so its pieces
    // are not scanned again as bare words.
    append_found(destination_link(p.link->destination), stop, stop + p.link->consumed, out);
    pos += p.link->consumed;
  }
  // out may already hold links of earlier lines; just the entries added by this call are shifted
  // from line offsets to text offsets.
  for (std::size_t i = first; i < out.size(); ++i) {
    out[i].begin += base;
    out[i].end += base;
  }
}

}  // namespace

std::vector<FoundLink> find_transcript_links(std::string_view text) {
  std::vector<FoundLink> out;
  bool in_fence = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Marker lines flip the state and are not scanned themselves; a fence that never closes hides
    // the rest of the text.
    if (is_fence_line(line)) {
      in_fence = !in_fence;
    } else if (!in_fence) {
      line_links(line, start, out);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<TranscriptLink> linkify_transcript_text(std::string_view text) {
  std::vector<TranscriptLink> out;
  for (FoundLink& f : find_transcript_links(text)) out.push_back(std::move(f.link));
  return out;
}

std::vector<TranscriptLink> linkify_plain(std::string_view text) {
  std::vector<FoundLink> found;
  plain_links(text, 0, text.size(), found);
  std::vector<TranscriptLink> out;
  for (FoundLink& f : found) out.push_back(std::move(f.link));
  return out;
}

std::optional<std::size_t> find_link_start(std::string_view text) { return find_link_from(text, 0); }

std::optional<MarkdownLink> parse_leading_markdown_link(std::string_view text) { return parse_at(text).link; }

std::optional<TranscriptLink> destination_link(std::string_view destination) {
  std::string_view s = trim_white_space(destination);
  if (s.empty() || !is_safe_target(s)) return std::nullopt;
  // Tested before the line number, so a port at the end of an address stays part of the Url.
  if (web_prefix_length(s) != 0) return Url{std::string(s)};
  std::string_view path = s;
  std::optional<std::uint32_t> line;
  if (std::size_t colon = s.rfind(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view digits = s.substr(colon + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so value stays far below the 64-bit limit however many digits
      // follow. 4294967296 is one too large for a line number and stays in the path.
      if (value > std::numeric_limits<std::uint32_t>::max()) {
        ok = false;
        break;
      }
    }
    if (ok) {
      path = s.substr(0, colon);
      line = static_cast<std::uint32_t>(value);
    }
  }
  // A word such as 12:30 has no "/" and so gives nothing.
  if (path.find('/') == std::string_view::npos) return std::nullopt;
  return File{std::string(path), line};
}

}  // namespace kelvo_tui::transcript::links
