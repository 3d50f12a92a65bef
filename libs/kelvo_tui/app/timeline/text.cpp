/*
 * Turns item text into what fits a row or a short label: folding bodies to their first lines,
 * wrapping at words, padding, shortening with dots, and formatting durations and counts. Both
 * folding functions take the visible part from one helper that stops after the eighth line feed;
 * they differ in how they count the rest, since the growing variant keeps its count in a
 * caller-owned LineTally between calls. Wrapping and cutting share one cell measure, so text is
 * sliced by bytes but fitted by cells. Apart from that tally, nothing is remembered from one call
 * to the next.
 */
#include "kelvo_tui/app/timeline/text.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "kelvo_base/text.hpp"
#include "kelvo_term/buffer.hpp"

namespace kelvo_tui::app::timeline::render {
namespace {

// Words of one piece: runs of non-white-space characters.
template <typename F>
void for_each_word(std::string_view piece, F&& emit) {
  std::size_t i = 0;
  std::size_t word = std::string_view::npos;
  while (i < piece.size()) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(piece, i);
    // An invalid byte never counts as white space, so it stays part of the word around it.
    const bool space = c.valid && kelvo_base::is_whitespace(c.value);
    if (space && word != std::string_view::npos) {
      emit(piece.substr(word, i - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = i;
    }
    i += c.length;
  }
  if (word != std::string_view::npos) emit(piece.substr(word));
}

void wrap_piece(std::string_view piece, std::size_t width, std::vector<std::string>& rows) {
  if (piece.empty()) {
    rows.emplace_back();
    return;
  }
  std::string row;
  std::size_t row_chars = 0;
  bool started = false;
  for_each_word(piece, [&](std::string_view word) {
    const std::size_t n = cell_len(word);
    if (!started) {
      started = true;
    } else if (row_chars + 1 + n <= width) {
      row.push_back(' ');
      row.append(word);
      row_chars += 1 + n;
      return;
    } else {
      rows.push_back(std::move(row));
    }
    row.assign(word);
    row_chars = n;
  });
  // Pushes the last row, still open when the words run out. Without any word nothing was started,
  // so a piece of spaces adds no row.
  if (started) rows.push_back(std::move(row));
}

}  // namespace

std::size_t cell_len(std::string_view text) { return kelvo_term::text_width(text); }

std::size_t cell_prefix_bytes(std::string_view text, std::size_t max_cells) {
  kelvo_term::GraphemeCursor cursor(text);
  std::string g;
  std::size_t used = 0;
  std::size_t keep = 0;
  while (cursor.next(g)) {
    used += static_cast<std::size_t>(kelvo_term::grapheme_width(g));
    // The offset is kept only after a grapheme has fitted. For "a界b" and 2 cells, "界" brings the
    // total to 3, so the result is 1 byte.
    if (used > max_cells) break;
    keep = cursor.offset();
  }
  return keep;
}

std::size_t cell_suffix_start(std::string_view text, std::size_t max_cells) {
  // The grapheme starts, so that the tail begins on one and fits.
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // (byte, cells before it)
  kelvo_term::GraphemeCursor cursor(text);
  std::string g;
  std::size_t used = 0;
  std::size_t at = 0;
  while (cursor.next(g)) {
    starts.emplace_back(at, used);
    used += static_cast<std::size_t>(kelvo_term::grapheme_width(g));
    at = cursor.offset();
  }
  // The total width is known only after the full pass, hence the second loop. For "a界b" (4 cells)
  // and a limit of 3, byte 0 leaves 4 and byte 1 leaves 3, so 1 is returned.
  for (const auto& [byte, before] : starts) {
    if (used - before <= max_cells) return byte;
  }
  return text.size();
}

namespace {

// The first kFoldedLines lines joined by "\n", when more follow them; the
// rest is left to count (a folded message still streaming is folded again
// at every frame).
std::optional<std::pair<std::string, std::size_t>> shown_lines(std::string_view text) {
  std::string body;
  std::size_t start = 0;
  for (std::size_t i = 0; i < kFoldedLines; ++i) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) return std::nullopt;
    // The feed > start test keeps an empty line from looking at the byte before its own start.
    const std::size_t end = feed > start && text[feed - 1] == '\r' ? feed - 1 : feed;
    if (i > 0) body.push_back('\n');
    body.append(text.substr(start, end - start));
    start = feed + 1;
  }
  // Exactly eight lines with a final line feed hide nothing, so they are not folded.
  if (start == text.size()) return std::nullopt;
  return std::pair{std::move(body), start};
}

std::size_t line_feeds(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

FoldedBody fold_message_body(std::string_view text, bool show_all) {
  if (!show_all) {
    if (auto shown = shown_lines(text)) {
      const std::string_view rest = text.substr(shown->second);
      // The rest is never empty here, because shown_lines gives nothing in that case, so back()
      // has a byte to read. A rest of "i\nj" counts 1 feed plus 1 for the open line, 2 hidden.
      return FoldedBody{std::move(shown->first), line_feeds(rest) + (rest.back() == '\n' ? 0 : 1)};
    }
  }
  return FoldedBody{std::string(text), 0};
}

FoldedBody fold_growing_body(std::string_view text, std::size_t from, LineTally& tally) {
  if (tally.from != from || tally.bytes > text.size()) tally = LineTally{from, 0, 0};
  // Only the bytes added since the last call are scanned. This runs before the fold test so that
  // short texts are tallied too, ready for when they grow past the limit.
  tally.feeds += line_feeds(text.substr(tally.bytes));
  tally.bytes = text.size();
  auto shown = shown_lines(text);
  if (!shown) return FoldedBody{std::string(text), 0};
  // Lines in all: the line feeds, and one more for a last line without one.
  const std::size_t lines = tally.feeds + (text.back() == '\n' ? 0 : 1);
  // A body that folds has more than eight lines, so a smaller total means the tally belongs to
  // other text. Recounting also keeps the subtraction below from wrapping around.
  if (lines <= kFoldedLines) {  // not the text counted before after all
    tally = LineTally{from, text.size(), line_feeds(text)};
    return fold_message_body(text, false);
  }
  return FoldedBody{std::move(shown->first), lines - kFoldedLines};
}

std::vector<std::string_view> tail_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines = kelvo_base::split_lines(text);
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  const std::size_t w = width == 0 ? 1 : width;
  std::vector<std::string> rows;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    // After a final line feed, start equals the text size, which substr accepts; the empty piece
    // it yields becomes an empty row.
    wrap_piece(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start), w, rows);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return rows;
}

std::string pad_to_width(std::string_view text, std::uint16_t width) {
  std::string out(text);
  const std::size_t n = cell_len(text);
  // The comparison comes first because the unsigned subtraction would wrap for a text wider than
  // the width.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string format_duration(std::chrono::nanoseconds duration) {
  const std::int64_t ns = duration.count() < 0 ? 0 : duration.count();
  const std::int64_t ms = ns / 1'000'000;
  const std::int64_t s = ns / 1'000'000'000;
  char buf[64];
  if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(ms));
  } else if (s < 10) {
    // printf rounds an exact halfway value to even, as wanted: 1250 ms is
    // "1.2 sec".
    std::snprintf(buf, sizeof buf, "%.1f sec", static_cast<double>(ms) / 1000.0);
  } else if (s < 60) {
    // Whole seconds are cut off, not rounded: 59.9 s prints as "59 sec".
    std::snprintf(buf, sizeof buf, "%lld sec", static_cast<long long>(s));
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lld min %lld sec", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld hr %lld min", static_cast<long long>(s / 3600),
                  static_cast<long long>((s / 60) % 60));
  }
  return buf;
}

std::string format_compact_count(std::uint64_t count) {
  if (count <= 999) return std::to_string(count);
  std::uint64_t unit = 1'000'000'000;
  const char* suffix = "B";
  if (count < 1'000'000) {
    unit = 1'000;
    suffix = "K";
  } else if (count < 1'000'000'000) {
    unit = 1'000'000;
    suffix = "M";
  }
  const std::uint64_t whole = count / unit;
  const std::uint64_t rem = count % unit;
  if (rem != 0 && whole <= 9) {
    // Adding half a unit rounds to the nearest tenth: 1250 has remainder 250, and (2500 + 500) /
    // 1000 gives 3, so "1.3K".
    const std::uint64_t tenth = (rem * 10 + unit / 2) / unit;
    // A tenth of 10 carries into the whole part: 1960 becomes "2K", not "1.10K".
    if (tenth == 10) return std::to_string(whole + 1) + suffix;
    return std::to_string(whole) + "." + std::to_string(tenth) + suffix;
  }
  return std::to_string(whole) + suffix;
}

namespace blocks {

std::string truncate_end(std::string_view text, std::size_t max_cells) {
  if (cell_len(text) <= max_cells) return std::string(text);
  if (max_cells > 3) return std::string(text.substr(0, cell_prefix_bytes(text, max_cells - 3))) + "...";
  return std::string(max_cells, '.');
}

}  // namespace blocks

namespace tools {

std::string truncate_argument(std::string text, std::size_t max_width) {
  if (kelvo_term::text_width(text) <= max_width) return text;
  if (max_width < 4) return {};
  // At least 1, given the check above. At width 4 a leading two-cell grapheme does not fit, and
  // only the dots remain.
  const std::size_t budget = max_width - 3;
  // Whole graphemes only, measured as the terminal draws them, so the cut
  // never splits a character or a joined emoji.
  text.resize(cell_prefix_bytes(text, budget));
  text += "...";
  return text;
}

std::string format_tool_elapsed(std::chrono::nanoseconds elapsed) {
  const std::int64_t ms = elapsed.count() < 0 ? 0 : elapsed.count() / 1'000'000;
  const std::int64_t s = ms / 1000;
  // Integer division drops the hundredths, so 3470 ms gives "3.4s" and 9999 ms "9.9s", never
  // "10.0s".
  if (ms < 10'000) return std::to_string(s) + "." + std::to_string((ms % 1000) / 100) + "s";
  if (ms < 60'000) return std::to_string(s) + "s";
  if (s % 60 == 0) return std::to_string(s / 60) + "m";
  // Minutes are the largest unit, so 3605 s gives "60m 5s".
  return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
}

}  // namespace tools

}  // namespace kelvo_tui::app::timeline::render
