#include "kelvo_tui/frame_snapshot.hpp"

#include "kelvo_base/sha256.hpp"

namespace kelvo_tui {

std::string normalized_frame_text(const kelvo_term::Buffer& buffer) {
  const kelvo_term::Rect area = buffer.area();
  std::string out;
  out.reserve(area.area());
  // Rows are written straight into the result; `keep` marks the end of the
  // last row that had something, so trailing empty rows fall off at the end.
  std::size_t keep = 0;
  for (std::uint16_t y = area.top(); y < area.bottom(); ++y) {
    if (y != area.top()) out += '\n';
    const std::size_t row_start = out.size();
    for (std::uint16_t x = area.left(); x < area.right(); ++x) out += buffer.at(x, y).symbol;
    std::size_t end = out.size();
    while (end > row_start && out[end - 1] == ' ') --end;
    out.resize(end);
    if (end > row_start) keep = end;
  }
  out.resize(keep);
  return out;
}

std::string frame_text_hash(std::string_view text) { return "sha256:" + kelvo_base::hex_sha256(text); }

namespace {

bool token_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '=' || c == '.' || c == '~' || c == '+' || c == '/' || c == '%';
}

// What may stand between a wrapped link's end of row and its continuation
// on the next: blanks and a panel's border glyphs (any non-ASCII byte).
bool gap_char(char c) noexcept { return c == ' ' || (static_cast<unsigned char>(c) & 0x80) != 0; }

}  // namespace

std::string mask_frame_secrets(std::string text) {
  static constexpr std::string_view kMarkers[] = {"payload=", "kelvo-pair=", "token=", "Bearer ", "bearer ",
                                                  "bearer."};
  static constexpr std::string_view kRedacted = "[redacted]";
  for (const std::string_view marker : kMarkers) {
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
      std::size_t begin = at + marker.size();
      std::size_t end = begin;
      while (end < text.size() && token_char(text[end])) ++end;
      if (end == begin) {
        at = begin;
        continue;
      }
      text.replace(begin, end - begin, kRedacted);
      end = begin + kRedacted.size();
      // A link wrapped at the row's end goes on at the start of the next
      // row: that part is the token's too.
      for (;;) {
        std::size_t feed = end;
        while (feed < text.size() && gap_char(text[feed])) ++feed;
        if (feed >= text.size() || text[feed] != '\n') break;
        std::size_t next = feed + 1;
        while (next < text.size() && gap_char(text[next])) ++next;
        std::size_t stop = next;
        while (stop < text.size() && token_char(text[stop])) ++stop;
        // A word on the next row is text of its own, not the rest: a token
        // piece is long, or holds a digit or a sign.
        bool encoded = stop - next >= 16;
        for (std::size_t i = next; i < stop && !encoded; ++i) {
          const char c = text[i];
          encoded = !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        }
        if (stop == next || !encoded) break;
        text.replace(next, stop - next, kRedacted);
        end = next + kRedacted.size();
      }
      at = end;
    }
  }
  return text;
}

kelvo_api_transcript::RecordedFrame recorded_frame(const kelvo_term::Buffer& buffer, bool include_text) {
  kelvo_api_transcript::RecordedFrame frame;
  frame.cols = buffer.area().width;
  frame.rows = buffer.area().height;
  // Pairing links and bearer tokens are masked as typed keys are; the hash
  // is of the text as recorded, so that a replay matches it.
  std::string text = mask_frame_secrets(normalized_frame_text(buffer));
  frame.text_hash = frame_text_hash(text);
  if (include_text) frame.text = std::move(text);
  return frame;
}

}  // namespace kelvo_tui
