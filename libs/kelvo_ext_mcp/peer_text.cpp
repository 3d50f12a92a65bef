#include "kelvo_ext_mcp/peer_text.hpp"

#include <algorithm>
#include <charconv>

#include "kelvo_base/text.hpp"

namespace kelvo_ext_mcp {

namespace {

void append_hex(std::string& out, std::string_view prefix, unsigned value, std::string_view suffix) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  out += kDigits[(value >> 4) & 0xf];
  out += kDigits[value & 0xf];
  out += suffix;
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' && keep_newlines) {
      out += '\n';
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      append_hex(out, "\\x", byte, "");
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: CSI and its kin in their one-character form.
      append_hex(out, "\\u{", static_cast<unsigned char>(text[i + 1]), "}");
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

MessageScan scan_message(std::string_view text) {
  MessageScanner scanner;
  scanner.feed(text);
  return scanner.scan();
}

void MessageScanner::end_number() {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number_.data(), number_.data() + number_.size(), value);
  if (error == std::errc() && end == number_.data() + number_.size()) scan_.id = value;
  id_ = Id::None;
  number_.clear();
}

void MessageScanner::feed(std::string_view text) {
  constexpr std::size_t kKeyChars = 16;  // longer names are none of "id", "result", "error"
  // A local copy: the compiler keeps it in a register, where it would load
  // the member again at every byte.
  kelvo_base::JsonStringScan strings = strings_;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Only a key's first bytes are kept: the text of any other string is
    // passed over at once.
    if (!in_key_) at += strings.content(text.substr(at));
    if (at == text.size()) break;
    const char c = text[at];
    const kelvo_base::JsonStringScan::Byte byte = strings.step(c);
    if (byte == kelvo_base::JsonStringScan::Byte::Content) {
      if (in_key_ && key_.size() <= kKeyChars) key_ += c;
      continue;
    }
    if (byte == kelvo_base::JsonStringScan::Byte::Close) {
      if (in_key_) {
        in_key_ = false;
        last_key_ = key_;
        if (key_ == "result" || key_ == "error") scan_.reply = true;
      }
      continue;
    }
    // Outside every string, or the opening quote of one.
    if (id_ == Id::Colon) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '-' || (c >= '0' && c <= '9')) {
        id_ = Id::Number;
        number_ += c;
        continue;
      }
      id_ = Id::None;  // not a number: no id
    } else if (id_ == Id::Number) {
      if (c >= '0' && c <= '9') {
        if (number_.size() <= 20) number_ += c;
        continue;
      }
      if (c == '.' || c == 'e' || c == 'E') {
        id_ = Id::None;  // a fraction or an exponent is no integer id
        number_.clear();
      } else {
        end_number();
      }
    }
    switch (c) {
      case '"':
        if (depth_ == 1 && expect_key_) {
          in_key_ = true;
          key_.clear();
          expect_key_ = false;
        }
        break;
      case '{':
      case '[':
        ++depth_;
        scan_.depth = std::max(scan_.depth, depth_);
        expect_key_ = depth_ == 1 && c == '{';
        break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        break;
      case ',':
        if (depth_ == 1) expect_key_ = true;
        break;
      case ':':
        if (depth_ == 1 && last_key_ == "id" && !scan_.id) id_ = Id::Colon;
        break;
      default:
        break;
    }
  }
  strings_ = strings;
}

MessageScan MessageScanner::scan() const {
  MessageScanner copy = *this;
  // Text cut inside the id's digits still names it.
  if (copy.id_ == Id::Number) copy.end_number();
  return copy.scan_;
}

}  // namespace kelvo_ext_mcp
