/*
 * Keeps long strings of a parsed JSON text as slices of that text and decodes them on demand. The
 * scan finds each string's closing quote and tells whether its bytes are exactly the writer's own
 * escaping. The parse swaps each qualifying value for a short marker, parses the shortened text,
 * then walks the tree putting a JsonEscapedString where each marker stands; any doubt sends the
 * untouched text through parse_json. Decoding does no checking of its own, since it relies on the
 * scan having accepted the bytes.
 */
#include "kelvo_base/json_escaped.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_base {

namespace {

constexpr std::size_t kDecodedPiece = 64 * 1024;

int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer's hex digits are lower case
}

// Well-formed UTF-8 (as the parser and the writer take it): the length of
// the sequence starting at `i`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) noexcept {
  // Past the end this reads as 0, which is no continuation byte, so a sequence cut short by the
  // end of the text yields 0.
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = at(i);
  auto cont = [](unsigned b) { return (b & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) return cont(at(i + 1)) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    const unsigned c1 = at(i + 1);
    // After e0 or f0 a low second byte would be an overlong form; after ed a high one would be a
    // surrogate, and after f4 a code point above U+10FFFF.
    if (c == 0xe0 && c1 < 0xa0) return 0;
    if (c == 0xed && c1 > 0x9f) return 0;
    return cont(c1) && cont(at(i + 2)) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const unsigned c1 = at(i + 1);
    if (c == 0xf0 && c1 < 0x90) return 0;
    if (c == 0xf4 && c1 > 0x8f) return 0;
    return cont(c1) && cont(at(i + 2)) && cont(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

char short_escape(unsigned char c) noexcept {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    // 0 can mean "none" because no short escape stands for a NUL. The escape \/ is valid JSON but
    // lands here too, so a string using it is not canonical.
    default: return 0;
  }
}

}  // namespace

// Once `canonical` turns false the loop still runs on, because the caller needs `close` to step
// over the string. A text that ends first leaves `close` at npos.
detail::EscapedScan detail::scan_json_string(std::string_view text, std::size_t open) noexcept {
  EscapedScan out;
  bool canonical = true;
  std::size_t decoded = 0;
  std::size_t i = open + 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      out.close = i;
      out.canonical = canonical;
      out.decoded_size = canonical ? decoded : 0;
      return out;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return out;
      const auto e = static_cast<unsigned char>(text[i + 1]);
      if (short_escape(e) != 0) {
        ++decoded;
        i += 2;
        continue;
      }
      // The writer's only other escape: \u00XX for a control character
      // that has no short form.
      if (e == 'u' && i + 5 < text.size() && text[i + 2] == '0' && text[i + 3] == '0') {
        const int hi = hex_value(static_cast<unsigned char>(text[i + 4]));
        const int lo = hex_value(static_cast<unsigned char>(text[i + 5]));
        const int value = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
        if (value >= 0 && value < 0x20 && value != '\b' && value != '\f' && value != '\n' && value != '\r' &&
            value != '\t') {
          ++decoded;
          i += 6;
          continue;
        }
      }
      canonical = false;
      i += 2;  // whatever the escape, its second byte is not a closing quote
      continue;
    }
    if (c < 0x20) {
      canonical = false;
      ++i;
      continue;
    }
    if (c < 0x80) {
      ++decoded;
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      canonical = false;
      ++i;
      continue;
    }
    decoded += n;
    i += n;
  }
  return out;
}

void JsonEscapedString::decode(const std::function<void(std::string_view)>& piece) const {
  decode_while([&](std::string_view part) {
    piece(part);
    return true;
  });
}

// `out` is below one piece at the top of each round, so every append in the run loop takes at
// least one byte. Runs are cut at the piece size without regard to characters; flush holds back
// the split one.
bool JsonEscapedString::decode_while(const std::function<bool(std::string_view)>& piece) const {
  const std::string_view in = escaped();
  std::string out;
  out.reserve(std::min(kDecodedPiece, decoded_size_) + 8);
  // Hands on what is decoded but the start of a character cut short, which
  // waits for the rest of its bytes.
  const auto flush = [&] {
    std::size_t end = out.size();
    std::size_t lead = end;
    while (lead > 0 && end - lead < 3 && (static_cast<unsigned char>(out[lead - 1]) & 0xc0) == 0x80) --lead;
    if (lead > 0) {
      const auto c = static_cast<unsigned char>(out[lead - 1]);
      // With e2 82 at the end of `out`, the lead byte asks for 3 bytes and only 2 are there, so
      // `end` moves back before e2 and both bytes stay for the next piece.
      const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      if (end - (lead - 1) < length) end = lead - 1;
    }
    const bool more = piece(std::string_view(out).substr(0, end));
    out.erase(0, end);
    return more;
  };
  std::size_t i = 0;
  while (i < in.size()) {
    // A run of bytes as they are, up to the next escape.
    const char* from = in.data() + i;
    const void* slash = std::memchr(from, '\\', in.size() - i);
    const std::size_t run =
        slash != nullptr ? static_cast<std::size_t>(static_cast<const char*>(slash) - from) : in.size() - i;
    std::size_t taken = 0;
    while (taken < run) {
      const std::size_t take = std::min(run - taken, kDecodedPiece - std::min(out.size(), kDecodedPiece));
      out.append(from + taken, take);
      taken += take;
      if (out.size() >= kDecodedPiece && !flush()) return false;
    }
    i += run;
    if (i >= in.size()) break;
    // A canonical string never ends inside an escape, so the bytes read here and below exist and
    // the digits are valid.
    const auto e = static_cast<unsigned char>(in[i + 1]);
    if (const char c = short_escape(e); c != 0) {
      out += c;
      i += 2;
    } else {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 4])) * 16 +
                               hex_value(static_cast<unsigned char>(in[i + 5])));
      i += 6;
    }
    if (out.size() >= kDecodedPiece && !flush()) return false;
  }
  // An empty string succeeds without `piece` being called.
  return out.empty() || piece(out);
}

namespace {

// Offsets are into the original text, with `at` just past the opening quote.
struct Kept {
  std::size_t at;
  std::size_t size;
  std::size_t decoded_size;
  bool placed = false;
};

// Holds nothing that needs escaping, so it can stand between quotes as it is.
constexpr std::string_view kMarker = "kelvo-escaped-string-";

// Puts each kept string back in its marker's place; false when a marker is
// not found exactly once as a value.
bool place_kept(Json& value, std::vector<Kept>& kept, const std::shared_ptr<const std::string>& text,
                std::size_t& placed) {
  // The tree is changed in place, so after a false return it may be half filled in and must be
  // dropped.
  if (JsonArray* array = value.if_array()) {
    for (Json& element : *array) {
      if (!place_kept(element, kept, text, placed)) return false;
    }
    return true;
  }
  if (JsonObject* object = value.if_object()) {
    for (auto& [key, member] : *object) {
      if (key.starts_with(kMarker)) return false;
      if (!place_kept(member, kept, text, placed)) return false;
    }
    return true;
  }
  const std::string* string = std::as_const(value).if_string();
  if (string == nullptr || !string->starts_with(kMarker)) return true;
  const std::string_view digits = std::string_view(*string).substr(kMarker.size());
  std::size_t index = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    index = index * 10 + static_cast<std::size_t>(c - '0');
    // Checked at each digit, which also keeps a long row of digits from overflowing `index`.
    if (index >= kept.size()) return false;
  }
  if (digits.empty() || kept[index].placed) return false;
  kept[index].placed = true;
  ++placed;
  // The assignment replaces the string that `string` and `digits` look into; neither may be used
  // after it.
  value =
      Json(std::make_shared<const JsonEscapedString>(text, kept[index].at, kept[index].size, kept[index].decoded_size));
  return true;
}

}  // namespace

Json detail::parse_json_keeping_escaped(const std::shared_ptr<const std::string>& text, std::size_t past) {
  const std::string_view in = *text;
  // A text shorter than `past` cannot contain a string that long.
  if (in.size() < past) return parse_json(in);
  std::vector<Kept> kept;
  // Each search starts outside any string, so the quote found is an opening one.
  for (std::size_t i = in.find('"'); i != std::string_view::npos; i = in.find('"', i)) {
    const EscapedScan scan = scan_json_string(in, i);
    if (scan.close == std::string_view::npos) return parse_json(in);
    std::size_t next = scan.close + 1;
    while (next < in.size() && (in[next] == ' ' || in[next] == '\t' || in[next] == '\n' || in[next] == '\r')) ++next;
    const bool key = next < in.size() && in[next] == ':';
    if (!key && scan.canonical && scan.close - i - 1 >= past) {
      kept.push_back(Kept{i + 1, scan.close - i - 1, scan.decoded_size});
    }
    i = scan.close + 1;
  }
  // A text that names the marker itself is read as it always was.
  if (kept.empty() || in.find(kMarker) != std::string_view::npos) return parse_json(in);
  // For {"a":"..."} with 70000 bytes in the value, `at` is 6 and `marked` becomes
  // {"a":"kelvo-escaped-string-0"}.
  std::string marked;
  std::size_t from = 0;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    marked.append(in.substr(from, kept[k].at - from));
    marked.append(kMarker).append(std::to_string(k));
    from = kept[k].at + kept[k].size;
  }
  marked.append(in.substr(from));
  // Anything amiss (the text is not JSON, a marker is not one value of its
  // own) is read again whole, for the value or the error it always gave.
  Json tree;
  try {
    tree = parse_json(marked);
  } catch (const JsonError&) {
    return parse_json(in);
  }
  std::size_t placed = 0;
  // The count catches a marker that never reached the tree.
  if (!place_kept(tree, kept, text, placed) || placed != kept.size()) return parse_json(in);
  return tree;
}

const std::shared_ptr<const std::string>& JsonEscapedString::decoded() const {
  // If decoding throws, the once_flag stays unset and the next caller tries again.
  std::call_once(once_, [&] {
    std::string text;
    text.reserve(decoded_size_);
    decode([&](std::string_view part) { text.append(part); });
    decoded_ = std::make_shared<const std::string>(std::move(text));
    // Stored after `decoded_` is set, so a reader that sees true in decoded_yet() also sees the
    // finished text.
    decoded_ready_.store(true, std::memory_order_release);
  });
  return decoded_;
}

}  // namespace kelvo_base
