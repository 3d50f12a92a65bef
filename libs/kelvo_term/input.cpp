#include "kelvo_term/input.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <optional>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_term {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteStart = "200";
constexpr std::string_view kPasteEnd = "\x1b[201~";

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// ---- Parameters of a CSI sequence -------------------------------------------

// "1;5:3" is two fields; the second has the sub-values 5 and 3. Empty
// sub-values are left out ("97;;99" has no second field's value).
struct Params {
  static constexpr std::size_t kFields = 4;
  static constexpr std::size_t kSubs = 3;
  char prefix = 0;  // '<', '=', '>' or '?' before the numbers
  std::array<std::array<std::optional<std::uint32_t>, kSubs>, kFields> values{};
  std::size_t count = 0;  // fields given; 0 for no parameter text at all

  std::optional<std::uint32_t> get(std::size_t field, std::size_t sub = 0) const {
    return field < count ? values[field][sub] : std::nullopt;
  }
};

// None when the text is not a parameter list this decoder reads: a number
// past 32 bits, more than four fields, intermediate bytes.
std::optional<Params> parse_params(std::string_view text) {
  Params p;
  std::size_t i = 0;
  if (!text.empty() && text[0] >= '<' && text[0] <= '?') p.prefix = text[i++];
  if (i == text.size()) return p;
  p.count = 1;
  std::size_t field = 0;
  std::size_t sub = 0;
  std::uint64_t value = 0;
  bool digits = false;
  auto store = [&] {
    // Further sub-values (the code points of a key's text) are not used.
    if (digits && sub < Params::kSubs) p.values[field][sub] = static_cast<std::uint32_t>(value);
    value = 0;
    digits = false;
  };
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > UINT32_MAX) return std::nullopt;
      digits = true;
    } else if (c == ':') {
      store();
      ++sub;
    } else if (c == ';') {
      store();
      if (++field == Params::kFields) return std::nullopt;
      sub = 0;
      ++p.count;
    } else {
      return std::nullopt;
    }
  }
  store();
  return p;
}

// ---- Keys ---------------------------------------------------------------------

// The wire form's modifier parameter is 1 + a bit set: shift 1, alt 2, ctrl 4,
// super 8, hyper 16, meta 32. Caps lock (64) and num lock (128) are lock
// states, not held keys, and are left out.
std::uint8_t wire_modifiers(std::uint32_t bits) {
  std::uint8_t m = kNone;
  if (bits & 1) m |= kShift;
  if (bits & 2) m |= kAlt;
  if (bits & 4) m |= kControl;
  if (bits & 8) m |= kSuper;
  if (bits & 16) m |= kHyper;
  if (bits & 32) m |= kMeta;
  return m;
}

constexpr std::uint32_t kCapsLockBit = 64;

KeyEventKind wire_event_kind(std::optional<std::uint32_t> type) {
  if (type == 2u) return KeyEventKind::Repeat;
  if (type == 3u) return KeyEventKind::Release;
  return KeyEventKind::Press;
}

bool is_scalar(std::uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_LU;
}

// A character typed without the keyboard protocol: a capital letter can
// only have come with Shift (or Caps Lock), so it is reported with Shift,
// as the protocol's terminals report it.
KeyEvent char_key(char32_t c, std::uint8_t modifiers) {
  if (is_upper(c)) modifiers |= kShift;
  return key(KeyCode::character(c), modifiers);
}

// A C0 control byte or DEL as the key that sends it.
KeyEvent control_key(std::uint8_t b) {
  using K = KeyCode::Kind;
  switch (b) {
    case 0x00: return key(KeyCode::character(' '), kControl);
    case 0x08:
    case 0x7f: return key(KeyCode::of(K::Backspace));
    case 0x09: return key(KeyCode::of(K::Tab));
    case 0x0d: return key(KeyCode::of(K::Enter));
    case 0x1b: return key(KeyCode::of(K::Esc));
    case 0x1c: return key(KeyCode::character('\\'), kControl);
    case 0x1d: return key(KeyCode::character(']'), kControl);
    case 0x1e: return key(KeyCode::character('^'), kControl);
    case 0x1f: return key(KeyCode::character('_'), kControl);
    default: return key(KeyCode::character(U'a' + (b - 1)), kControl);  // 0x01..0x1a
  }
}

// Key codes of the keyboard protocol that are not characters: the few C0
// keys and the functional keys in the private use area.
constexpr std::uint32_t kFirstFunctional = 57344;
constexpr std::uint32_t kLastFunctional = 57454;

std::optional<KeyCode> functional_code(std::uint32_t code) {
  using K = KeyCode::Kind;
  switch (code) {
    case 8:
    case 127: return KeyCode::of(K::Backspace);
    case 9: return KeyCode::of(K::Tab);
    case 13: return KeyCode::of(K::Enter);
    case 27: return KeyCode::of(K::Esc);
    case 57358: return KeyCode::of(K::CapsLock);
    case 57359: return KeyCode::of(K::ScrollLock);
    case 57360: return KeyCode::of(K::NumLock);
    case 57361: return KeyCode::of(K::PrintScreen);
    case 57362: return KeyCode::of(K::Pause);
    case 57363: return KeyCode::of(K::Menu);
    default: break;
  }
  if (code >= 57376 && code <= 57398) return KeyCode::function(static_cast<std::uint8_t>(13 + (code - 57376)));
  if (code >= 57399 && code <= 57408) return KeyCode::character(U'0' + (code - 57399));
  if (code >= 57428 && code <= 57440) {
    KeyCode c = KeyCode::of(K::Media);
    c.media = static_cast<MediaKey>(code - 57428);
    return c;
  }
  if (code >= 57441 && code <= 57454) {
    KeyCode c = KeyCode::of(K::Modifier);
    c.modifier_key = static_cast<ModifierKey>(code - 57441);
    return c;
  }
  switch (code) {
    case 57409: return KeyCode::character('.');
    case 57410: return KeyCode::character('/');
    case 57411: return KeyCode::character('*');
    case 57412: return KeyCode::character('-');
    case 57413: return KeyCode::character('+');
    case 57414: return KeyCode::of(K::Enter);
    case 57415: return KeyCode::character('=');
    case 57416: return KeyCode::character(',');
    case 57417: return KeyCode::of(K::Left);
    case 57418: return KeyCode::of(K::Right);
    case 57419: return KeyCode::of(K::Up);
    case 57420: return KeyCode::of(K::Down);
    case 57421: return KeyCode::of(K::PageUp);
    case 57422: return KeyCode::of(K::PageDown);
    case 57423: return KeyCode::of(K::Home);
    case 57424: return KeyCode::of(K::End);
    case 57425: return KeyCode::of(K::Insert);
    case 57426: return KeyCode::of(K::Delete);
    case 57427: return KeyCode::of(K::KeypadBegin);
    default: return std::nullopt;
  }
}

char32_t toggle_caps(char32_t c, bool shift) {
  const auto u = static_cast<utf8proc_int32_t>(c);
  return static_cast<char32_t>(shift ? utf8proc_tolower(u) : utf8proc_toupper(u));
}

// The key of a keyboard-protocol code (CSI-u, tmux's 27-form): `shifted` is
// the reported shifted alternate, `wire` the modifier parameter minus one.
std::optional<KeyEvent> protocol_key(std::uint32_t code, std::optional<std::uint32_t> shifted, std::uint32_t wire,
                                     KeyEventKind kind) {
  KeyEvent e;
  e.kind = kind;
  e.modifiers = wire_modifiers(wire);
  if (auto fc = functional_code(code)) {
    e.code = *fc;
    if (e.code.kind == KeyCode::Kind::Tab && (e.modifiers & kShift)) e.code = KeyCode::of(KeyCode::Kind::BackTab);
    return e;
  }
  if (code < 0x20) {
    const KeyEvent c = control_key(static_cast<std::uint8_t>(code));
    e.code = c.code;
    e.modifiers |= c.modifiers;
    return e;
  }
  if ((code >= kFirstFunctional && code <= kLastFunctional) || !is_scalar(code)) return std::nullopt;
  const bool shift = (e.modifiers & kShift) != 0;
  char32_t c = code;
  if (shift && shifted && is_scalar(*shifted) && *shifted >= 0x20) c = *shifted;
  // Without the key's text in the report, Caps Lock shows only as a state
  // bit: applied here, so that typing with Caps Lock on gives capitals.
  if (wire & kCapsLockBit) c = toggle_caps(c, shift);
  e.code = KeyCode::character(c);
  return e;
}

// The modifier and event-type field of a legacy key ("1;5:3"): none when the
// modifier value is not one a terminal sends.
std::optional<KeyEvent> legacy_key(KeyCode code, const Params& p, std::size_t field) {
  std::uint32_t m = p.get(field).value_or(1);
  if (m == 0) m = 1;
  if (m > 256) return std::nullopt;
  return KeyEvent{code, wire_modifiers(m - 1), wire_event_kind(p.get(field, 1))};
}

std::optional<KeyCode> letter_key(char final) {
  using K = KeyCode::Kind;
  switch (final) {
    case 'A': return KeyCode::of(K::Up);
    case 'B': return KeyCode::of(K::Down);
    case 'C': return KeyCode::of(K::Right);
    case 'D': return KeyCode::of(K::Left);
    case 'H': return KeyCode::of(K::Home);
    case 'F': return KeyCode::of(K::End);
    case 'E': return KeyCode::of(K::KeypadBegin);
    case 'P': return KeyCode::function(1);
    case 'Q': return KeyCode::function(2);
    case 'R': return KeyCode::function(3);
    case 'S': return KeyCode::function(4);
    default: return std::nullopt;
  }
}

std::optional<KeyCode> tilde_key(std::uint32_t n) {
  using K = KeyCode::Kind;
  switch (n) {
    case 1:
    case 7: return KeyCode::of(K::Home);
    case 2: return KeyCode::of(K::Insert);
    case 3: return KeyCode::of(K::Delete);
    case 4:
    case 8: return KeyCode::of(K::End);
    case 5: return KeyCode::of(K::PageUp);
    case 6: return KeyCode::of(K::PageDown);
    case 57427: return KeyCode::of(K::KeypadBegin);
    default: break;
  }
  // F1..F20 with the gaps xterm leaves (16, 22, 27, 30).
  static constexpr std::array<std::uint8_t, 35> kF = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 0, 6,
                                                      7, 8, 9, 10, 0, 11, 12, 13, 14, 0, 15, 16, 0, 17, 18, 19, 20};
  if (n < kF.size() && kF[n] != 0) return KeyCode::function(kF[n]);
  return std::nullopt;
}

// ---- Mouse --------------------------------------------------------------------

std::uint16_t cell(std::uint32_t one_based) {
  return one_based == 0 ? 0 : static_cast<std::uint16_t>(std::min<std::uint32_t>(one_based - 1, UINT16_MAX));
}

// `b` is the button byte of the report: the button in the low two bits
// (3: none), shift 4, alt 8, ctrl 16, motion 32, wheel 64, buttons 8-11 128.
std::optional<MouseEvent> mouse_event(std::uint32_t b, std::uint32_t x, std::uint32_t y, bool release) {
  using MK = MouseEvent::Kind;
  if (b > 255 || (b & 128)) return std::nullopt;
  MouseEvent m;
  if (b & 4) m.modifiers |= kShift;
  if (b & 8) m.modifiers |= kAlt;
  if (b & 16) m.modifiers |= kControl;
  m.column = cell(x);
  m.row = cell(y);
  const std::uint32_t low = b & 3;
  if (b & 64) {
    if (release) return std::nullopt;
    static constexpr std::array<MK, 4> kWheel = {MK::ScrollUp, MK::ScrollDown, MK::ScrollLeft, MK::ScrollRight};
    m.kind = kWheel[low];
    return m;
  }
  static constexpr std::array<MouseButton, 4> kButton = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                                         MouseButton::Left};
  m.button = kButton[low];
  if (b & 32) {
    m.kind = low == 3 ? MK::Moved : MK::Drag;
    if (low == 3) m.button = MouseButton::Left;
  } else if (release || low == 3) {
    // The older encodings report every release as "button 3".
    m.kind = MK::Up;
  } else {
    m.kind = MK::Down;
  }
  return m;
}

// ---- Dispatch -----------------------------------------------------------------

std::optional<Event> csi_event(std::string_view text, char final) {
  const auto parsed = parse_params(text);
  if (!parsed) return std::nullopt;
  const Params& p = *parsed;
  if (p.prefix == '<') {
    if ((final != 'M' && final != 'm') || p.count != 3) return std::nullopt;
    const auto b = p.get(0), x = p.get(1), y = p.get(2);
    if (!b || !x || !y) return std::nullopt;
    if (auto m = mouse_event(*b, *x, *y, final == 'm')) return *m;
    return std::nullopt;
  }
  // '?', '>' and '=' lead replies to queries (keyboard flags, device
  // attributes), never input.
  if (p.prefix != 0) return std::nullopt;

  if (auto code = letter_key(final)) {
    const auto first = p.get(0);
    if (p.count > 2 || (first && *first != 1)) return std::nullopt;  // "CSI row;col R" is a cursor report
    if (auto k = legacy_key(*code, p, 1)) return *k;
    return std::nullopt;
  }
  switch (final) {
    case 'Z': {
      if (p.count > 2) return std::nullopt;
      auto k = legacy_key(KeyCode::of(KeyCode::Kind::BackTab), p, 1);
      if (!k) return std::nullopt;
      k->modifiers |= kShift;
      return *k;
    }
    case 'I':
      if (p.count == 0) return FocusGained{};
      return std::nullopt;
    case 'O':
      if (p.count == 0) return FocusLost{};
      return std::nullopt;
    case 'a':
    case 'b':
    case 'c':
    case 'd': {
      // rxvt's Shift+arrows.
      if (p.count != 0) return std::nullopt;
      static constexpr std::array<KeyCode::Kind, 4> kArrow = {KeyCode::Kind::Up, KeyCode::Kind::Down,
                                                              KeyCode::Kind::Right, KeyCode::Kind::Left};
      return key(KeyCode::of(kArrow[final - 'a']), kShift);
    }
    case '~': {
      const auto n = p.get(0);
      if (!n) return std::nullopt;
      if (*n == 27) {
        // tmux and xterm's modifyOtherKeys: CSI 27 ; modifiers ; code ~
        const auto m = p.get(1), k = p.get(2);
        if (p.count != 3 || !k || m.value_or(1) > 256) return std::nullopt;
        if (auto e = protocol_key(*k, std::nullopt, std::max<std::uint32_t>(m.value_or(1), 1) - 1,
                                  KeyEventKind::Press)) {
          return *e;
        }
        return std::nullopt;
      }
      const auto code = tilde_key(*n);
      if (!code || p.count > 2) return std::nullopt;
      if (auto k = legacy_key(*code, p, 1)) return *k;
      return std::nullopt;
    }
    case 'u': {
      // CSI code[:shifted[:base]] ; modifiers[:event] [; text] u
      const auto code = p.get(0);
      const std::uint32_t m = std::max<std::uint32_t>(p.get(1).value_or(1), 1);
      if (!code || p.count > 3 || m > 256) return std::nullopt;
      if (auto e = protocol_key(*code, p.get(0, 1), m - 1, wire_event_kind(p.get(1, 1)))) return *e;
      return std::nullopt;
    }
    case 'M': {
      // urxvt's encoding: CSI b+32 ; x ; y M
      const auto b = p.get(0), x = p.get(1), y = p.get(2);
      if (p.count != 3 || !b || !x || !y || *b < 32) return std::nullopt;
      if (auto m = mouse_event(*b - 32, *x, *y, false)) return *m;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

std::optional<KeyEvent> ss3_key(char final) {
  using K = KeyCode::Kind;
  if (auto code = letter_key(final)) return key(*code);
  if (final >= 'p' && final <= 'y') return key(KeyCode::character(U'0' + (final - 'p')));
  switch (final) {
    case 'M': return key(KeyCode::of(K::Enter));
    case 'I': return key(KeyCode::of(K::Tab));
    case 'X': return key(KeyCode::character('='));
    case 'j': return key(KeyCode::character('*'));
    case 'k': return key(KeyCode::character('+'));
    case 'l': return key(KeyCode::character(','));
    case 'm': return key(KeyCode::character('-'));
    case 'n': return key(KeyCode::character('.'));
    case 'o': return key(KeyCode::character('/'));
    // rxvt's Ctrl+arrows.
    case 'a': return key(KeyCode::of(K::Up), kControl);
    case 'b': return key(KeyCode::of(K::Down), kControl);
    case 'c': return key(KeyCode::of(K::Right), kControl);
    case 'd': return key(KeyCode::of(K::Left), kControl);
    default: return std::nullopt;
  }
}

std::size_t utf8_expected_length(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Checks a whole paste at once; sixteen ASCII bytes at a time, as most
// pasted text is.
bool is_valid_utf8_fast(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 16 <= n) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if (((a | b) & 0x8080808080808080ULL) == 0) {
        i += 16;
        continue;
      }
    }
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_expected_length(static_cast<std::uint8_t>(c));
    if (len == 1 || i + len > n) return false;
    const unsigned c1 = p[i + 1];
    if ((c1 & 0xC0) != 0x80) return false;
    for (std::size_t j = 2; j < len; ++j) {
      if ((p[i + j] & 0xC0) != 0x80) return false;
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

void InputDecoder::feed(std::string_view bytes) {
  if (in_paste_ && buffer_.empty()) {
    // The body of a paste goes from the read straight into its text.
    bytes.remove_prefix(take_paste(bytes));
  }
  buffer_.append(bytes);
  decode();
}

std::optional<Event> InputDecoder::next() {
  if (ready_.empty()) return std::nullopt;
  Event e = std::move(ready_.front());
  ready_.pop_front();
  return e;
}

bool InputDecoder::has_pending() const {
  if (in_paste_) return false;
  if (discard_ != Discard::None) return true;
  // Only an Esc can be a key of its own or the start of a sequence; the
  // first bytes of a character wait for the rest however long it takes.
  return pos_ < buffer_.size() && buffer_[pos_] == kEsc;
}

void InputDecoder::flush_pending() {
  if (in_paste_) return;
  const std::string_view rest(buffer_.data() + pos_, buffer_.size() - pos_);
  if (discard_ == Discard::None && !rest.empty() && rest[0] == kEsc) {
    if (rest.size() == 1) {
      push(key(KeyCode::of(KeyCode::Kind::Esc)));
    } else if (rest.size() == 2 && byte_at(rest, 1) >= 0x20 && byte_at(rest, 1) < 0x7f) {
      // "ESC [" and "ESC O" alone are Alt+[ and Alt+O.
      push(char_key(static_cast<char32_t>(rest[1]), kAlt));
    }
  }
  discard_ = Discard::None;
  buffer_.clear();
  pos_ = 0;
}

void InputDecoder::decode() {
  while (pos_ < buffer_.size()) {
    const std::string_view rest(buffer_.data() + pos_, buffer_.size() - pos_);
    if (in_paste_) {
      pos_ += take_paste(rest);
      if (in_paste_) break;
      continue;
    }
    if (discard_ != Discard::None) {
      pos_ += skip_discarded(rest);
      if (discard_ != Discard::None) break;
      continue;
    }
    const std::size_t n = parse(rest);
    if (n == 0) break;
    pos_ += n;
  }
  // What is left is a partial sequence (at most kMaxSequence bytes) or the
  // possible start of a paste's closing marker.
  buffer_.erase(0, pos_);
  pos_ = 0;
}

std::size_t InputDecoder::parse(std::string_view s) {
  if (s[0] == kEsc) return parse_escape(s);
  return parse_plain(s, kNone);
}

std::size_t InputDecoder::parse_plain(std::string_view s, std::uint8_t modifiers) {
  const std::uint8_t b = byte_at(s, 0);
  if (b < 0x20 || b == 0x7f) {
    KeyEvent e = control_key(b);
    e.modifiers |= modifiers;
    push(e);
    return 1;
  }
  if (b < 0x80) {
    push(char_key(b, modifiers));
    return 1;
  }
  const kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(s, 0);
  if (!ch.valid) {
    // A character whose remaining bytes are in the next read.
    if (ch.length == s.size() && utf8_expected_length(b) > s.size()) return 0;
    return ch.length;
  }
  push(char_key(ch.value, modifiers));
  return ch.length;
}

std::size_t InputDecoder::parse_escape(std::string_view s) {
  if (s.size() < 2) return 0;
  switch (s[1]) {
    case '[': return parse_csi(s);
    case 'O': return parse_ss3(s);
    case ']':  // OSC
    case 'P':  // DCS
    case '_':  // APC
      return parse_string(s);
    case kEsc:
      // Esc pressed twice; the second may start a sequence of its own.
      push(key(KeyCode::of(KeyCode::Kind::Esc)));
      return 1;
    default: break;
  }
  const std::size_t before = ready_.size();
  const std::size_t n = parse_plain(s.substr(1), kAlt);
  if (n == 0) return 0;
  if (ready_.size() == before) {
    // Esc before a broken character: the Esc stands, the bytes are dropped next.
    push(key(KeyCode::of(KeyCode::Kind::Esc)));
    return 1;
  }
  return 1 + n;
}

std::size_t InputDecoder::parse_csi(std::string_view s) {
  if (s.size() < 3) return 0;
  if (s[2] == '[') {
    // The Linux console's F1..F5: ESC [ [ A..E
    if (s.size() < 4) return 0;
    const std::uint8_t c = byte_at(s, 3);
    if (c >= 'A' && c <= 'E') {
      push(key(KeyCode::function(static_cast<std::uint8_t>(c - 'A' + 1))));
      return 4;
    }
    return c >= 0x40 && c <= 0x7e ? 4 : 3;
  }
  if (s[2] == 'M') {
    // X10 mouse: three raw bytes follow, each offset by 32.
    if (s.size() < 6) return 0;
    const std::uint32_t b = byte_at(s, 3), x = byte_at(s, 4), y = byte_at(s, 5);
    if (b >= 32 && x >= 32 && y >= 32) {
      if (auto m = mouse_event(b - 32, x - 32, y - 32, false)) push(*m);
    }
    return 6;
  }
  std::size_t i = 2;
  for (; i < s.size(); ++i) {
    if (i >= kMaxSequence) {
      discard_ = Discard::Csi;
      return i;
    }
    const std::uint8_t b = byte_at(s, i);
    if (b >= 0x40 && b <= 0x7e) break;
    // A byte that cannot be inside a CSI ends a broken one; it is read again
    // as input of its own.
    if (b < 0x20 || b > 0x7e) return i;
  }
  if (i == s.size()) return 0;
  const std::string_view params = s.substr(2, i - 2);
  if (s[i] == '~' && params == kPasteStart) {
    in_paste_ = true;
    paste_.clear();
  } else if (auto e = csi_event(params, s[i])) {
    push(std::move(*e));
  }
  return i + 1;
}

std::size_t InputDecoder::parse_ss3(std::string_view s) {
  // ESC O [modifier digits] final; a few terminals put modifiers there.
  constexpr std::size_t kMaxSs3 = 16;
  std::size_t i = 2;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) {
    if (++i > kMaxSs3) return i;
  }
  if (i == s.size()) return 0;
  const std::uint8_t b = byte_at(s, i);
  if (b < 0x40 || b > 0x7e) return i;
  auto e = ss3_key(static_cast<char>(b));
  const auto p = parse_params(s.substr(2, i - 2));
  if (e && p && p->count <= 2) {
    const std::uint32_t m = std::max<std::uint32_t>(p->get(p->count == 2 ? 1 : 0).value_or(1), 1);
    if (m <= 256) {
      e->modifiers |= wire_modifiers(m - 1);
      push(*e);
    }
  }
  return i + 1;
}

std::size_t InputDecoder::parse_string(std::string_view s) {
  // OSC, DCS and APC strings (late replies to queries) end with BEL or
  // ESC \. Nothing in them is input; they are skipped whole. A control byte
  // inside one means it was broken off, and the byte is a key again.
  for (std::size_t i = 2; i < s.size(); ++i) {
    if (i >= kMaxSequence) {
      discard_ = Discard::String;
      return i;
    }
    const std::uint8_t b = byte_at(s, i);
    if (b == 0x07) return i + 1;
    if (b == 0x1b) {
      if (i + 1 == s.size()) return 0;
      return s[i + 1] == '\\' ? i + 2 : i;
    }
    if (b < 0x20) return i;
  }
  return 0;
}

std::size_t InputDecoder::skip_discarded(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::uint8_t b = byte_at(s, i);
    if (discard_ == Discard::Csi) {
      if (b >= 0x20 && b <= 0x3f) continue;
      discard_ = Discard::None;
      return b >= 0x40 && b <= 0x7e ? i + 1 : i;
    }
    if (b == 0x07) {
      discard_ = Discard::None;
      return i + 1;
    }
    if (b == 0x1b) {
      if (i + 1 == s.size()) return i;  // the ESC of "ESC \" may come next
      discard_ = Discard::None;
      return s[i + 1] == '\\' ? i + 2 : i;
    }
    if (b < 0x20) {
      discard_ = Discard::None;
      return i;
    }
  }
  return s.size();
}

std::size_t InputDecoder::take_paste(std::string_view s) {
  const std::size_t end = s.find(kPasteEnd);
  if (end != std::string_view::npos) {
    append_paste(s.substr(0, end));
    in_paste_ = false;
    paste_cr_ = false;
    if (!is_valid_utf8_fast(paste_)) paste_ = kelvo_base::from_utf8_lossy(paste_);
    push(PasteEvent{std::move(paste_)});
    paste_.clear();
    return end + kPasteEnd.size();
  }
  // Keep back a tail that may be the start of the closing marker.
  std::size_t keep = std::min(s.size(), kPasteEnd.size() - 1);
  while (keep > 0 && s.substr(s.size() - keep) != kPasteEnd.substr(0, keep)) --keep;
  append_paste(s.substr(0, s.size() - keep));
  return s.size() - keep;
}

void InputDecoder::append_paste(std::string_view text) {
  // Terminals send Enter as CR, also inside a paste: CR LF and CR alone
  // become LF. A CR LF pair may be split over two reads.
  std::size_t from = 0;
  if (paste_cr_ && !text.empty()) {
    if (text[0] == '\n') from = 1;
    paste_cr_ = false;
  }
  while (from < text.size()) {
    const void* found = std::memchr(text.data() + from, '\r', text.size() - from);
    if (found == nullptr) {
      paste_.append(text.substr(from));
      return;
    }
    const auto cr = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    paste_.append(text.substr(from, cr - from));
    paste_ += '\n';
    from = cr + 1;
    if (from == text.size()) {
      paste_cr_ = true;
    } else if (text[from] == '\n') {
      ++from;
    }
  }
}

}  // namespace kelvo_term
