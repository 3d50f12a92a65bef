/*
 * Checks the decoder that turns raw terminal input bytes into key, mouse, paste and focus events.
 * Most tests are tables of byte strings with the events expected from them, run by expect_cases
 * through a new decoder each time. Tests of timing drive one decoder by hand: feed adds bytes,
 * next takes events out, has_pending tells whether a time-out is needed, and flush_pending plays
 * that time-out. Many rows end in an ordinary letter, which shows that a dropped sequence took
 * exactly its own bytes and the decoder is ready for the next key.
 */
#include "kelvo_term/input.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace kelvo_term {
namespace {

using K = KeyCode::Kind;
using MK = MouseEvent::Kind;

Event k(KeyCode code, std::uint8_t mods = kNone, KeyEventKind kind = KeyEventKind::Press) {
  return KeyEvent{code, mods, kind};
}
KeyCode ch(char32_t c) { return KeyCode::character(c); }
KeyCode of(K kind) { return KeyCode::of(kind); }
KeyCode fn(std::uint8_t n) { return KeyCode::function(n); }
KeyCode media(MediaKey m) {
  KeyCode c = of(K::Media);
  c.media = m;
  return c;
}
KeyCode modifier(ModifierKey m) {
  KeyCode c = of(K::Modifier);
  c.modifier_key = m;
  return c;
}
Event mouse(MK kind, MouseButton button, std::uint16_t column, std::uint16_t row, std::uint8_t mods = kNone) {
  return MouseEvent{kind, button, column, row, mods};
}
// Fills in Left where a report names no button, so Moved and the scroll kinds are expected to
// carry Left as well.
Event mouse(MK kind, std::uint16_t column, std::uint16_t row, std::uint8_t mods = kNone) {
  return mouse(kind, MouseButton::Left, column, row, mods);
}
Event paste(std::string text) { return PasteEvent{std::move(text)}; }

// Makes bytes readable in failure messages: ESC [ A becomes the six characters \x1b[A. The loop
// variable is unsigned so that a byte from 0x80 up prints as two hex digits and is not
// sign-extended; with the backslash, the x and the terminator that takes 5 of the 8 places.
std::string escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Prints enumerators and the character as numbers, so that unprintable keys can still be told
// apart. ResizeEvent is taken as the last alternative without a test: a type added to Event needs
// its own branch above it, or std::get throws here.
std::string describe(const Event& e) {
  if (auto* key = std::get_if<KeyEvent>(&e)) {
    return "key(kind " + std::to_string(static_cast<int>(key->code.kind)) + " ch " +
           std::to_string(static_cast<std::uint32_t>(key->code.ch)) + " f " + std::to_string(key->code.f) + " media " +
           std::to_string(static_cast<int>(key->code.media)) + " modkey " +
           std::to_string(static_cast<int>(key->code.modifier_key)) + " mods " + std::to_string(key->modifiers) +
           " event " + std::to_string(static_cast<int>(key->kind)) + ")";
  }
  if (auto* m = std::get_if<MouseEvent>(&e)) {
    return "mouse(kind " + std::to_string(static_cast<int>(m->kind)) + " button " +
           std::to_string(static_cast<int>(m->button)) + " at " + std::to_string(m->column) + "," +
           std::to_string(m->row) + " mods " + std::to_string(m->modifiers) + ")";
  }
  if (auto* p = std::get_if<PasteEvent>(&e)) return "paste(" + escaped(p->text) + ")";
  if (std::holds_alternative<FocusGained>(e)) return "focus-gained";
  if (std::holds_alternative<FocusLost>(e)) return "focus-lost";
  const auto& r = std::get<ResizeEvent>(e);
  return "resize(" + std::to_string(r.cols) + "x" + std::to_string(r.rows) + ")";
}

std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) out += describe(e) + "\n";
  return out.empty() ? "(none)\n" : out;
}

// Takes events until next() has none. Bytes of an unfinished sequence stay in the decoder, so more
// can be fed afterwards.
std::vector<Event> drain(InputDecoder& d) {
  std::vector<Event> out;
  while (auto e = d.next()) out.push_back(std::move(*e));
  return out;
}

// Feeds the pieces in order, then flushes when asked, and returns every event.
std::vector<Event> decode(const std::vector<std::string>& pieces, bool flush = false) {
  // A new decoder for each call keeps an unfinished sequence from leaking into the next case. All
  // pieces are fed before the first event is taken, so events must queue up in order.
  InputDecoder d;
  for (const auto& piece : pieces) d.feed(piece);
  if (flush) d.flush_pending();
  return drain(d);
}
std::vector<Event> decode(const std::string& bytes, bool flush = false) {
  return decode(std::vector<std::string>{bytes}, flush);
}

struct Case {
  std::string bytes;
  std::vector<Event> events;
};

// Without the flush, an unfinished sequence at the end of the bytes gives no event: two Esc bytes
// give one Esc key here and two with the flush.
void expect_cases(const std::vector<Case>& cases, bool flush = false) {
  for (const auto& c : cases) {
    const auto got = decode(c.bytes, flush);
    EXPECT_EQ(got, c.events) << "bytes: " << escaped(c.bytes) << "\ngot:\n"
                             << describe(got) << "want:\n"
                             << describe(c.events);
  }
}

// The same key arrives in several spellings, depending on the terminal and its mode: Home comes as
// ESC [ H, ESC O H, ESC [ 1 ~ and ESC [ 7 ~. Each spelling must give the same event, so that
// callers need not know the terminal.
TEST(InputDecoderTest, LegacyKeysAndModifiers) {
  constexpr auto kCtrlAlt = static_cast<std::uint8_t>(kControl | kAlt);
  // The modifier parameter is one more than a bit mask of Shift 1, Alt 2, Control 4, Super 8,
  // Hyper 16 and Meta 32. So 5 is Control, 7 is Alt with Control, and 8 is 7 + 1, Shift with Alt
  // and Control. BackTab carries Shift even without a parameter, as the key is Shift with Tab.
  expect_cases({
      {"\x1b[A", {k(of(K::Up))}},
      {"\x1b[B", {k(of(K::Down))}},
      {"\x1b[C", {k(of(K::Right))}},
      {"\x1b[D", {k(of(K::Left))}},
      {"\x1b[H", {k(of(K::Home))}},
      {"\x1b[F", {k(of(K::End))}},
      {"\x1b[E", {k(of(K::KeypadBegin))}},
      {"\x1bOA", {k(of(K::Up))}},
      {"\x1bOH", {k(of(K::Home))}},
      {"\x1bOP", {k(fn(1))}},
      {"\x1bOS", {k(fn(4))}},
      {"\x1bOM", {k(of(K::Enter))}},
      {"\x1bOp", {k(ch('0'))}},
      {"\x1bO5P", {k(fn(1), kControl)}},
      {"\x1b[1;5A", {k(of(K::Up), kControl)}},
      {"\x1b[1;2D", {k(of(K::Left), kShift)}},
      {"\x1b[1;3C", {k(of(K::Right), kAlt)}},
      {"\x1b[1;8H", {k(of(K::Home), kShift | kAlt | kControl)}},
      {"\x1b[1;9A", {k(of(K::Up), kSuper)}},
      {"\x1b[1;17A", {k(of(K::Up), kHyper)}},
      {"\x1b[1;33A", {k(of(K::Up), kMeta)}},
      {"\x1b[1;5P", {k(fn(1), kControl)}},
      {"\x1b[1;2R", {k(fn(3), kShift)}},
      {"\x1b[Z", {k(of(K::BackTab), kShift)}},
      {"\x1b[1~", {k(of(K::Home))}},
      {"\x1b[2~", {k(of(K::Insert))}},
      {"\x1b[3~", {k(of(K::Delete))}},
      {"\x1b[4~", {k(of(K::End))}},
      {"\x1b[5~", {k(of(K::PageUp))}},
      {"\x1b[6~", {k(of(K::PageDown))}},
      {"\x1b[7~", {k(of(K::Home))}},
      {"\x1b[8~", {k(of(K::End))}},
      {"\x1b[3;7~", {k(of(K::Delete), kCtrlAlt)}},
      {"\x1b[11~", {k(fn(1))}},
      {"\x1b[13~", {k(fn(3))}},
      {"\x1b[15~", {k(fn(5))}},
      {"\x1b[17~", {k(fn(6))}},
      {"\x1b[21~", {k(fn(10))}},
      {"\x1b[23~", {k(fn(11))}},
      {"\x1b[24;2~", {k(fn(12), kShift)}},
      {"\x1b[25~", {k(fn(13))}},
      {"\x1b[34~", {k(fn(20))}},
      {"\x1b[[A", {k(fn(1))}},
      {"\x1b[[E", {k(fn(5))}},
      {"\x1bOa", {k(of(K::Up), kControl)}},
      {"\x1b[d", {k(of(K::Left), kShift)}},
  });
}

TEST(InputDecoderTest, ControlBytesCharactersAndAlt) {
  // Control bytes map to their letter by adding 0x60, so 0x01 is Control with a; from 0x1c on,
  // 0x40 is added, so 0x1f gives the underscore. Tab, Enter and Backspace are taken out first, but
  // a line feed stays Control with j. Capitals report Shift, beyond ASCII too. NUL needs the
  // counted constructor, because a plain literal would end at it and give no bytes.
  expect_cases({
      {std::string(1, '\0'), {k(ch(' '), kControl)}},
      {"\x01", {k(ch('a'), kControl)}},
      {"\x1a", {k(ch('z'), kControl)}},
      {"\x03", {k(ch('c'), kControl)}},
      {"\n", {k(ch('j'), kControl)}},
      {"\x1c", {k(ch('\\'), kControl)}},
      {"\x1f", {k(ch('_'), kControl)}},
      {"\x7f", {k(of(K::Backspace))}},
      {"\x08", {k(of(K::Backspace))}},
      {"\r", {k(of(K::Enter))}},
      {"\t", {k(of(K::Tab))}},
      {"aB", {k(ch('a')), k(ch('B'), kShift)}},
      {"\xc3\xa9", {k(ch(U'\u00e9'))}},
      {"\xc3\x89", {k(ch(U'\u00c9'), kShift)}},
      {"\xe2\x82\xac", {k(ch(U'\u20ac'))}},
      {"\xf0\x9f\x98\x80", {k(ch(U'\U0001F600'))}},
      {"\x1b" "a", {k(ch('a'), kAlt)}},
      {"\x1b" "A", {k(ch('A'), kAlt | kShift)}},
      {"\x1b\x01", {k(ch('a'), kControl | kAlt)}},
      {"\x1b\x7f", {k(of(K::Backspace), kAlt)}},
      {"\x1b\r", {k(of(K::Enter), kAlt)}},
      {"\x1b\xc3\xa9", {k(ch(U'\u00e9'), kAlt)}},
      // Esc twice: the first is the key, the second waits to be told apart.
      {"\x1b\x1b", {k(of(K::Esc))}},
      {"\x1b\x1b[A", {k(of(K::Esc)), k(of(K::Up))}},
  });
}

// The form is code:shifted;modifiers:event;text, with most parts optional. Event 2 is a repeat and
// 3 a release; a missing one means a press. When the shifted code is sent it becomes the
// character, so 97:65 with Shift gives A, while 97 alone with Shift stays a and keeps the Shift
// bit.
TEST(InputDecoderTest, KeyboardProtocolCsiU) {
  constexpr auto kRelease = KeyEventKind::Release;
  // Modifier values again carry an added 1: 65 is Caps Lock alone, 66 is Caps Lock with Shift, and
  // 129 is Num Lock (128), which leaves no trace in the event. Function keys run on from 57376 for
  // F13, so 57398 is 13 + 22 = F35, and the keypad digits run from 57399 to 57408. The rejected
  // 55296 is 0xD800, the first surrogate, and 1114112 is 0x110000.
  expect_cases({
      {"\x1b[97u", {k(ch('a'))}},
      {"\x1b[97;5u", {k(ch('a'), kControl)}},
      {"\x1b[97;2u", {k(ch('a'), kShift)}},
      {"\x1b[97:65;2u", {k(ch('A'), kShift)}},
      {"\x1b[97;9u", {k(ch('a'), kSuper)}},
      {"\x1b[97;1:2u", {k(ch('a'), kNone, KeyEventKind::Repeat)}},
      {"\x1b[97;1:3u", {k(ch('a'), kNone, kRelease)}},
      {"\x1b[97;;97u", {k(ch('a'))}},
      {"\x1b[97;1;97:98u", {k(ch('a'))}},
      // Caps Lock (64) shows only as a state bit: the letter comes in capitals,
      // and Shift with Caps Lock gives the small letter again.
      {"\x1b[97;65u", {k(ch('A'))}},
      {"\x1b[97:65;66u", {k(ch('a'), kShift)}},
      {"\x1b[97;129u", {k(ch('a'))}},
      {"\x1b[32;5u", {k(ch(' '), kControl)}},
      {"\x1b[13u", {k(of(K::Enter))}},
      {"\x1b[13;2u", {k(of(K::Enter), kShift)}},
      {"\x1b[27u", {k(of(K::Esc))}},
      {"\x1b[9u", {k(of(K::Tab))}},
      {"\x1b[9;2u", {k(of(K::BackTab), kShift)}},
      {"\x1b[127;3u", {k(of(K::Backspace), kAlt)}},
      {"\x1b[57358u", {k(of(K::CapsLock))}},
      {"\x1b[57359u", {k(of(K::ScrollLock))}},
      {"\x1b[57360u", {k(of(K::NumLock))}},
      {"\x1b[57361u", {k(of(K::PrintScreen))}},
      {"\x1b[57362u", {k(of(K::Pause))}},
      {"\x1b[57363u", {k(of(K::Menu))}},
      {"\x1b[57376u", {k(fn(13))}},
      {"\x1b[57398;5u", {k(fn(35), kControl)}},
      {"\x1b[57399u", {k(ch('0'))}},
      {"\x1b[57408u", {k(ch('9'))}},
      {"\x1b[57413u", {k(ch('+'))}},
      {"\x1b[57414u", {k(of(K::Enter))}},
      {"\x1b[57417u", {k(of(K::Left))}},
      {"\x1b[57426u", {k(of(K::Delete))}},
      {"\x1b[57427u", {k(of(K::KeypadBegin))}},
      {"\x1b[57428u", {k(media(MediaKey::Play))}},
      {"\x1b[57440u", {k(media(MediaKey::MuteVolume))}},
      {"\x1b[57441;2u", {k(modifier(ModifierKey::LeftShift), kShift)}},
      {"\x1b[57441;1:3u", {k(modifier(ModifierKey::LeftShift), kNone, kRelease)}},
      {"\x1b[57450;9u", {k(modifier(ModifierKey::RightSuper), kSuper)}},
      {"\x1b[57454u", {k(modifier(ModifierKey::IsoLevel5Shift))}},
      // Legacy forms with event types.
      {"\x1b[1;1:3A", {k(of(K::Up), kNone, kRelease)}},
      {"\x1b[1;5:2B", {k(of(K::Down), kControl, KeyEventKind::Repeat)}},
      {"\x1b[3;1:3~", {k(of(K::Delete), kNone, kRelease)}},
      {"\x1b[57427~", {k(of(K::KeypadBegin))}},
      // Codes that are no key: unassigned functional, surrogate, past U+10FFFF.
      {"\x1b[57350u" "x", {k(ch('x'))}},
      {"\x1b[55296u" "x", {k(ch('x'))}},
      {"\x1b[1114112u" "x", {k(ch('x'))}},
      {"\x1b[?15u" "x", {k(ch('x'))}},
  });
}

// The form is 27;modifiers;code, ended by a tilde. It keeps apart keys that share one control
// byte: code 105 with Control is the letter i, code 9 with Control is Tab. In 27;6;65 the
// modifiers are 6 - 1 = 5, Shift and Control. A report without the code names no key and is
// dropped.
TEST(InputDecoderTest, TmuxModifyOtherKeys) {
  expect_cases({
      {"\x1b[27;2;13~", {k(of(K::Enter), kShift)}},
      {"\x1b[27;5;13~", {k(of(K::Enter), kControl)}},
      {"\x1b[27;5;9~", {k(of(K::Tab), kControl)}},
      {"\x1b[27;2;9~", {k(of(K::BackTab), kShift)}},
      {"\x1b[27;5;105~", {k(ch('i'), kControl)}},
      {"\x1b[27;6;65~", {k(ch('A'), kShift | kControl)}},
      {"\x1b[27;3;127~", {k(of(K::Backspace), kAlt)}},
      {"\x1b[27;5~" "x", {k(ch('x'))}},
  });
}

// The button number is a sum: 0 to 2 for the button or 3 for none, 4 Shift, 8 Alt, 16 Control, 32
// for motion and 64 for the wheel. So 34 drags the right button, 35 moves with none held, and 80
// is wheel up with Control. A final M is a press and a final m a release.
TEST(InputDecoderTest, Mouse) {
  using MB = MouseButton;
  // Reports count columns and rows from 1 and events from 0. A reported 0 stays 0 instead of
  // wrapping, and 70000 is capped at 65535. In the X10 row the bytes a$% are 97, 36 and 37: less
  // 32 they are 65, 4 and 5, which is wheel down at column 3, row 4. The urxvt release, 35 - 32 =
  // 3, does not say which button, so Left is reported.
  expect_cases({
      {"\x1b[<0;1;1M", {mouse(MK::Down, MB::Left, 0, 0)}},
      {"\x1b[<0;10;5m", {mouse(MK::Up, MB::Left, 9, 4)}},
      {"\x1b[<1;3;4M", {mouse(MK::Down, MB::Middle, 2, 3)}},
      {"\x1b[<2;3;4M", {mouse(MK::Down, MB::Right, 2, 3)}},
      {"\x1b[<2;3;4m", {mouse(MK::Up, MB::Right, 2, 3)}},
      {"\x1b[<32;5;6M", {mouse(MK::Drag, MB::Left, 4, 5)}},
      {"\x1b[<34;5;6M", {mouse(MK::Drag, MB::Right, 4, 5)}},
      {"\x1b[<35;7;8M", {mouse(MK::Moved, 6, 7)}},
      {"\x1b[<64;1;2M", {mouse(MK::ScrollUp, 0, 1)}},
      {"\x1b[<65;1;2M", {mouse(MK::ScrollDown, 0, 1)}},
      {"\x1b[<66;1;2M", {mouse(MK::ScrollLeft, 0, 1)}},
      {"\x1b[<67;1;2M", {mouse(MK::ScrollRight, 0, 1)}},
      {"\x1b[<4;1;1M", {mouse(MK::Down, 0, 0, kShift)}},
      {"\x1b[<8;1;1M", {mouse(MK::Down, 0, 0, kAlt)}},
      {"\x1b[<16;1;1M", {mouse(MK::Down, 0, 0, kControl)}},
      {"\x1b[<28;1;1M", {mouse(MK::Down, 0, 0, kShift | kAlt | kControl)}},
      {"\x1b[<80;3;3M", {mouse(MK::ScrollUp, 2, 2, kControl)}},
      {"\x1b[<0;0;0M", {mouse(MK::Down, 0, 0)}},
      {"\x1b[<0;70000;2M", {mouse(MK::Down, 65535, 1)}},
      // Extra buttons and broken reports are dropped; what follows stays.
      {"\x1b[<128;1;1M" "x", {k(ch('x'))}},
      {"\x1b[<0;1M" "x", {k(ch('x'))}},
      {"\x1b[<0;1;1u" "x", {k(ch('x'))}},
      // urxvt (button + 32) and X10 (three raw bytes, each + 32).
      {"\x1b[32;2;3M", {mouse(MK::Down, 1, 2)}},
      {"\x1b[35;2;3M", {mouse(MK::Up, 1, 2)}},
      {"\x1b[M !!", {mouse(MK::Down, 0, 0)}},
      {"\x1b[Ma$%", {mouse(MK::ScrollDown, 3, 4)}},
  });
}

// A paste is one event, even when it is empty. CR LF and a lone CR both become a line feed, also
// right before the closing marker. Only the complete marker ends the text, so the near misses ESC
// [201x and ESC [20 stay in it.
TEST(InputDecoderTest, FocusAndPaste) {
  // Bytes that cannot start or continue a character are replaced one for one: the surrogate ED A0
  // 80 gives three U+FFFD and F4 90 80 80 gives four. A character that starts well and is cut
  // short, E2 82, gives just one.
  expect_cases({
      {"\x1b[I", {FocusGained{}}},
      {"\x1b[O", {FocusLost{}}},
      {"\x1b[200~hello\x1b[201~", {paste("hello")}},
      {"\x1b[200~\x1b[201~", {paste("")}},
      {"\x1b[200~a\r\nb\rc\nd\r\x1b[201~", {paste("a\nb\nc\nd\n")}},
      // Escape sequences inside a paste are its text, up to the exact closing marker.
      {"\x1b[200~x\x1b[A\x1b[201x\x1b\x1b[20\x1b[201~", {paste("x\x1b[A\x1b[201x\x1b\x1b[20")}},
      {"a\x1b[200~p\x1b[201~q", {k(ch('a')), paste("p"), k(ch('q'))}},
      // Ill-formed UTF-8 (overlong, surrogate, past U+10FFFF, cut short) is
      // replaced; the edges of the valid ranges are kept.
      {"\x1b[200~\xc3\xa9\xff\x1b[201~", {paste("\xc3\xa9\xef\xbf\xbd")}},
      {"\x1b[200~a\xc0\xaf" "b\xed\xa0\x80" "c\xf4\x90\x80\x80" "d\xe2\x82\x1b[201~",
       {paste("a" + kFffd + kFffd + "b" + kFffd + kFffd + kFffd + "c" + kFffd + kFffd + kFffd + kFffd + "d" + kFffd)}},
      {"\x1b[200~\xe0\xa0\x80\xed\x9f\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\x1b[201~",
       {paste("\xe0\xa0\x80\xed\x9f\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf")}},
      // A closing marker without an opening one is dropped.
      {"\x1b[201~x", {k(ch('x'))}},
  });
}

// Every sequence gives the same events however its bytes are split over reads.
TEST(InputDecoderTest, SplitReadsAtEveryBoundary) {
  // No flush is used here, so a cut after ESC or after ESC O must not be reported as an Esc key or
  // as Alt with O. The last row holds a colour reply, which must vanish whole wherever it is cut.
  const std::vector<Case> cases = {
      {"\x1b[1;5A", {k(of(K::Up), kControl)}},
      {"\x1bOP", {k(fn(1))}},
      {"\x1b[97:65;2:3u", {k(ch('A'), kShift, KeyEventKind::Release)}},
      {"\x1b[27;2;13~", {k(of(K::Enter), kShift)}},
      {"\x1b[<35;120;40M", {mouse(MK::Moved, 119, 39)}},
      {"\xf0\x9f\x98\x80\xc3\xa9", {k(ch(U'\U0001F600')), k(ch(U'\u00e9'))}},
      {"\x1b\xe2\x82\xac", {k(ch(U'\u20ac'), kAlt)}},
      {"\x1b[200~a\r\nb\x1b[20x\x1b[201~z", {paste("a\nb\x1b[20x"), k(ch('z'))}},
      {"\x1b]11;rgb:ffff/0000/0000\x1b\\q", {k(ch('q'))}},
  };
  for (const auto& c : cases) {
    // Cuts run from 1 to size - 1, so neither piece is empty; the three bytes of ESC O P are cut
    // after the first and after the second.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      const auto got = decode({c.bytes.substr(0, cut), c.bytes.substr(cut)});
      EXPECT_EQ(got, c.events) << "bytes: " << escaped(c.bytes) << " cut at " << cut << "\ngot:\n" << describe(got);
    }
    // One byte per read also covers sequences spread over more than two reads, which a single cut
    // cannot show.
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(decode(bytes), c.events) << "bytes one at a time: " << escaped(c.bytes);
  }
}

// An ESC byte may be the Esc key or the start of a sequence, and only time can tell. The decoder
// holds it and reports has_pending; the caller then waits and calls flush_pending if nothing more
// comes.
TEST(InputDecoderTest, LoneEscWaitsForFlush) {
  InputDecoder d;
  d.feed("\x1b");
  EXPECT_FALSE(d.next());
  EXPECT_TRUE(d.has_pending());
  d.flush_pending();
  EXPECT_FALSE(d.has_pending());
  EXPECT_EQ(drain(d), std::vector<Event>{k(of(K::Esc))});

  // An Esc read before the rest of its sequence is not a key.
  d.feed("\x1b");
  d.feed("[B");
  EXPECT_FALSE(d.has_pending());
  EXPECT_EQ(drain(d), std::vector<Event>{k(of(K::Down))});

  // At the time-out, ESC with one more byte is read as Alt with that character, so ESC O becomes
  // Alt with Shift and O. A sequence that already has parameters, such as ESC [1; cannot be a key
  // press and is dropped.
  expect_cases(
      {
          {"\x1b\x1b", {k(of(K::Esc)), k(of(K::Esc))}},
          {"\x1b[", {k(ch('['), kAlt)}},
          {"\x1bO", {k(ch('O'), kAlt | kShift)}},
          {"\x1b]", {k(ch(']'), kAlt)}},
          {"x\x1b[1;", {k(ch('x'))}},
          {"\xe2\x82", {}},
      },
      /*flush=*/true);
}

// The first bytes of a character are not an escape: no time-out throws
// them away, and the rest completes the character whenever it comes.
TEST(InputDecoderTest, PartialCharacterWaitsForItsRestWithoutTheEscapeTimer) {
  // These are the starts of a two-, a three- and a four-byte character, each one byte short. The
  // letter before them must come out at once and not wait for the rest.
  for (const std::string first : {"\xc3", "\xe2\x82", "\xf0\x9f\x98"}) {
    InputDecoder d;
    d.feed("a" + first);
    EXPECT_EQ(drain(d), std::vector<Event>{k(ch('a'))});
    EXPECT_FALSE(d.has_pending()) << escaped(first);
  }
  InputDecoder d;
  d.feed("\xe2\x82");
  EXPECT_FALSE(d.has_pending());
  d.feed("\xac");
  EXPECT_EQ(drain(d), std::vector<Event>{k(ch(U'\u20ac'))});
  // An Esc before a character's first byte still waits on the timer.
  d.feed("\x1b\xc3");
  EXPECT_TRUE(d.has_pending());
}

TEST(InputDecoderTest, PasteIsNotFlushedWhileOpen) {
  InputDecoder d;
  // The CR at the end of this read may be half of a CR LF, so it cannot become a line break for
  // good yet: with the line feed of the next read, the paste must hold one break and not two.
  d.feed("\x1b[200~one\r");
  EXPECT_FALSE(d.has_pending());
  d.flush_pending();
  EXPECT_FALSE(d.next());
  d.feed("\ntwo\x1b[2");
  // This flush falls in the middle of the closing marker. If it gave up the ESC [2 held so far,
  // the 01~ that follows would no longer close the paste.
  d.flush_pending();
  d.feed("01~");
  EXPECT_EQ(drain(d), std::vector<Event>{paste("one\ntwo")});
}

// Two rules are at work. A complete sequence with an unknown meaning, or with a parameter out of
// range, is dropped up to its final byte. A byte that cannot belong to the sequence ends it and is
// then read for itself, so 0x01 inside a CSI still gives Control with a, and an ESC starts a new
// sequence.
TEST(InputDecoderTest, BrokenAndUnknownSequencesDoNotSwallowKeys) {
  // A final R is F3 only in the form seen with modifiers, 1;2R; the cursor report 12;40R must give
  // no key. A carriage return ends an open OSC string and still counts as Enter. An invalid byte
  // gives no event, but an ESC before it is reported as the Esc key.
  expect_cases({
      {"\x1b[1;5\x01", {k(ch('a'), kControl)}},
      {"\x1b[1;5\x1b[A", {k(of(K::Up))}},
      {"\x1b[1;\xc3\xa9", {k(ch(U'\u00e9'))}},
      {"\x1b[99X" "a", {k(ch('a'))}},
      {"\x1b[?1;2c" "b", {k(ch('b'))}},
      {"\x1b[12;40R" "c", {k(ch('c'))}},
      {"\x1b[1;999A" "d", {k(ch('d'))}},
      {"\x1b[99999999999A" "e", {k(ch('e'))}},
      {"\x1b[1;2;3;4;5A" "f", {k(ch('f'))}},
      {"\x1b[2$a" "g", {k(ch('g'))}},
      {"\x1bO\r", {k(of(K::Enter))}},
      {"\x1bOz" "h", {k(ch('h'))}},
      {"\x1b]11;rgb:0000/0000/0000\x07z", {k(ch('z'))}},
      {"\x1b]11;x\x1b\\z", {k(ch('z'))}},
      {"\x1bP>|xterm\x1b\\z", {k(ch('z'))}},
      {"\x1b]abc\rz", {k(of(K::Enter)), k(ch('z'))}},
      {"\x1b]abc\x1b[Az", {k(of(K::Up)), k(ch('z'))}},
      {"\xff" "a", {k(ch('a'))}},
      {"\xc3" "a", {k(ch('a'))}},
      {"\xed\xa0\x80" "b", {k(ch('b'))}},
      {"\x1b\xff" "c", {k(of(K::Esc)), k(ch('c'))}},
  });
}

// Past kMaxSequence the decoder must stop storing but still find the end of the sequence;
// otherwise the rest of the digits or text would come out as typed keys.
TEST(InputDecoderTest, OverLongSequencesAreDroppedToTheirEnd) {
  const std::size_t n = InputDecoder::kMaxSequence + 1000;
  const std::string digits(n, '1');
  const std::string text(n, 'x');
  // The last row has 2 + (kMaxSequence - 6) + 4 bytes, exactly kMaxSequence, and must still
  // decode. Its leading zeros leave the first parameter at 1, so only the length is tested and not
  // a number that is too large.
  const std::vector<Case> cases = {
      {"\x1b[" + digits + "A" "b", {k(ch('b'))}},
      {"\x1b[" + digits + "\x01", {k(ch('a'), kControl)}},
      {"\x1b]" + text + "\x07" "d", {k(ch('d'))}},
      {"\x1b]" + text + "\x1b\\" "e", {k(ch('e'))}},
      // Just under the limit is still one sequence, read whole.
      {"\x1b[" + std::string(InputDecoder::kMaxSequence - 6, '0') + "1;5A", {k(of(K::Up), kControl)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.events) << "length " << c.bytes.size();
    std::vector<std::string> pieces;
    // Reads of 999 bytes make the sequence pass the limit over several feeds, so the dropping
    // state has to last from one feed to the next.
    for (std::size_t at = 0; at < c.bytes.size(); at += 999) pieces.push_back(c.bytes.substr(at, 999));
    EXPECT_EQ(decode(pieces), c.events) << "in pieces, length " << c.bytes.size();
  }

  // An over-long sequence whose end never comes holds no more than its
  // limit, and the time-out's flush lets the next key through.
  InputDecoder d;
  d.feed("\x1b[" + digits);
  d.feed(digits);
  EXPECT_TRUE(d.has_pending());
  EXPECT_FALSE(d.next());
  // Without this flush the c would be taken as the final byte of the sequence being dropped, and
  // the key press would be lost.
  d.flush_pending();
  d.feed("c");
  EXPECT_EQ(drain(d), std::vector<Event>{k(ch('c'))});
}

TEST(InputDecoderTest, LargePasteOverManyReads) {
  std::string text;
  std::string expected;
  // Each line is 12 bytes as sent and 11 as expected, because CR LF shrinks to one byte. As 4093
  // is 341 * 12 + 1, each cut falls one byte further into the line than the one before, so over
  // the 74 reads every position in it gets cut.
  for (int i = 0; i < 25000; ++i) {
    text += "line \xc3\xa9\xe2\x82\xac\r\n";
    expected += "line \xc3\xa9\xe2\x82\xac\n";
  }
  InputDecoder d;
  const std::string bytes = "\x1b[200~" + text + "\x1b[201~";
  // An odd chunk size splits CR LF pairs and UTF-8 characters alike.
  for (std::size_t at = 0; at < bytes.size(); at += 4093) d.feed(std::string_view(bytes).substr(at, 4093));
  const auto got = drain(d);
  // Stops the test here if there is no event, since got[0] below would read past the end of an
  // empty vector.
  ASSERT_EQ(got.size(), 1u);
  const auto& p = std::get<PasteEvent>(got[0]);
  EXPECT_EQ(p.text.size(), expected.size());
  // Compared as a condition, so that a mismatch does not print two texts of 275000 bytes; the size
  // check before it gives the first hint.
  EXPECT_TRUE(p.text == expected);
}

}  // namespace
}  // namespace kelvo_term
