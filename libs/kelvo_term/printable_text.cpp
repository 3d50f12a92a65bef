/*
 * Filters a byte stream in one pass, replacing unwanted controls and copying the rest. Between
 * calls, held_ keeps at most two bytes: a carriage return or the start of a multi-byte sequence
 * that the piece cut off. feed puts them in front of the next piece, so finish has to be called
 * after the last one or that tail is lost.
 */
#include "kelvo_term/printable_text.hpp"

#include "kelvo_term/cell_text.hpp"

namespace kelvo_term {

namespace {

// Whether the three bytes 0xE2 `rest` are a bidirectional control, which is
// shown as a mark. `rest` starts after the 0xE2.
bool is_bidi_control(std::string_view rest) {
  const auto second = static_cast<unsigned char>(rest[0]);
  const auto third = static_cast<unsigned char>(rest[1]);
  // Without this check, other byte pairs could be masked down to the same six-bit values and pass
  // for a control.
  if ((second & 0xC0) != 0x80 || (third & 0xC0) != 0x80) return false;
  // For example, E2 80 AE gives 0x2000 | 0 | 0x2E = 0x202E, the right-to-left override.
  return cell_text::is_bidi_control(0x2000 | ((second & 0x3F) << 6) | (third & 0x3F));
}

}  // namespace

std::string PrintableText::feed(std::string_view piece) {
  std::string joined;
  if (!held_.empty()) {
    joined = held_;
    joined.append(piece);
    held_.clear();
    // From here piece views joined, which is why joined is declared outside this block.
    piece = joined;
  }
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto c = static_cast<unsigned char>(piece[i]);
    if (c == 0xE2) {
      if (piece.size() - i < 3) {
        held_.assign(piece.substr(i));
        break;
      }
      if (is_bidi_control(piece.substr(i + 1, 2))) {
        out += cell_text::kReplacement;
        i += 2;
      } else {
        // Only the lead byte is copied; the two after it get their own turn, so an Esc behind a
        // broken 0xE2 is still replaced.
        out += static_cast<char>(c);
      }
      continue;
    }
    if (c == '\r' || c == 0xC2) {
      if (i + 1 == piece.size()) {
        held_.assign(1, static_cast<char>(c));
        break;
      }
      const auto next = static_cast<unsigned char>(piece[i + 1]);
      if (c == '\r') {
        if (next == '\n') {
          // The line feed is left for the next round of the loop.
          out += '\r';
        } else {
          out += cell_text::kReplacement;
        }
      } else if (next >= 0x80 && next <= 0x9F) {
        out += cell_text::kReplacement;
        ++i;
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      out += cell_text::kReplacement;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string PrintableText::finish() {
  // A lone carriage return is a control; a lone lead byte is not.
  std::string out = held_ == "\r" ? std::string(cell_text::kReplacement) : held_;
  held_.clear();
  return out;
}

std::string printable_text(std::string_view text) {
  PrintableText filter;
  std::string out = filter.feed(text);
  out += filter.finish();
  return out;
}

}  // namespace kelvo_term
