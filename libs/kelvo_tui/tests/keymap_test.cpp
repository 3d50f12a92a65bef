/*
 * Pins down how key text becomes a key, and how keys become actions. The tests build on one
 * another: text is parsed into a key code with modifiers, a binding made from such text is held
 * against key events, and a keymap ties lists of bindings to actions, first with the defaults and
 * then with a user's configuration laid over them. Tables carry the first two steps, and each row
 * prints its own text when it fails. Nothing is shared between tests but small helpers that build
 * events.
 */
#include "kelvo_tui/keymap.hpp"

#include <gtest/gtest.h>

namespace kelvo_tui::keymap {
namespace {

using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using Kind = KeyCode::Kind;
// Single-letter masks keep the tables narrow; they are bits, so C | S means both are held.
constexpr std::uint8_t S = kelvo_term::kShift, C = kelvo_term::kControl, A = kelvo_term::kAlt;

KeyEvent ev(KeyCode code, std::uint8_t mods = 0) { return kelvo_term::key(code, mods); }
KeyCode ch(char32_t c) { return KeyCode::character(c); }

// Letters come out in lower case and blanks around the parts are dropped, so " ctrl + k " equals
// "Ctrl+K". Shift+tab turns into BackTab and keeps its shift bit, while "backtab" carries none.
TEST(KeySpec, Grammar) {
  struct Case {
    const char* text;
    // Empty when the text must be refused as a whole; there is no partial result.
    std::optional<ParsedKey> expected;
  };
  // The plus sign is both separator and key: in "ctrl++" the first plus separates and the second
  // is the key, yet a lone "+" is refused. Function keys run from 1 to 24, with 0 and 25 as the
  // refused neighbours, and a bare "f" is still the letter.
  const Case cases[] = {
      {"Ctrl+K", ParsedKey{ch(U'k'), C}},
      {" ctrl + k ", ParsedKey{ch(U'k'), C}},
      {"control+k", ParsedKey{ch(U'k'), C}},
      {"shift+tab", ParsedKey{KeyCode::of(Kind::BackTab), S}},
      {"backtab", ParsedKey{KeyCode::of(Kind::BackTab), 0}},
      {"tab", ParsedKey{KeyCode::of(Kind::Tab), 0}},
      {"meta+x", ParsedKey{ch(U'x'), A}},
      {"option+x", ParsedKey{ch(U'x'), A}},
      {"ctrl+shift+ctrl+return", ParsedKey{KeyCode::of(Kind::Enter), C | S}},
      {"space", ParsedKey{ch(U' '), 0}},
      {"del", ParsedKey{KeyCode::of(Kind::Delete), 0}},
      {"PageDown", ParsedKey{KeyCode::of(Kind::PageDown), 0}},
      {"f12", ParsedKey{KeyCode::function(12), 0}},
      {"F1", ParsedKey{KeyCode::function(1), 0}},
      {"f24", ParsedKey{KeyCode::function(24), 0}},
      {"f", ParsedKey{ch(U'f'), 0}},
      {"ctrl++", ParsedKey{ch(U'+'), C}},
      {"++", ParsedKey{ch(U'+'), 0}},
      {"+++", ParsedKey{ch(U'+'), 0}},
      {"é", ParsedKey{ch(U'é'), 0}},
      {"f0", std::nullopt},
      {"f25", std::nullopt},
      {"f256", std::nullopt},
      {"fx", std::nullopt},
      {"f+5", std::nullopt},  // "f" is no modifier
      {"ctrl + +", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"ctrl+", std::nullopt},
      {"super+k", std::nullopt},
      {"insert", std::nullopt},
      {"pgup", std::nullopt},
      {"bs", std::nullopt},
      {"wheel", std::nullopt},
      {"/workflows", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_key(c.text), c.expected) << c.text;
}

// For letters, shift and case do not count: "shift+a" takes a plain a, and "a" takes one with
// shift. Named keys such as up and enter need shift to agree exactly. BackTab is the exception,
// matching with or without the bit, since the key itself already implies shift.
TEST(KeyBinding, Matching) {
  struct Case {
    const char* spec;
    KeyEvent event;
    bool matches;
  };
  const Case cases[] = {
      {"ctrl+k", ev(ch(U'K'), C), true},
      {"ctrl+k", ev(ch(U'k'), C | S), true},
      {"ctrl+k", ev(ch(U'k'), C | kelvo_term::kSuper), true},  // other modifiers are ignored
      {"ctrl+k", ev(ch(U'k'), C | A), false},
      {"ctrl+k", ev(ch(U'k')), false},
      {"shift+a", ev(ch(U'a')), true},
      {"shift+a", ev(ch(U'A')), true},
      {"a", ev(ch(U'a'), S), true},
      {"shift+tab", ev(KeyCode::of(Kind::BackTab)), true},
      {"shift+tab", ev(KeyCode::of(Kind::BackTab), S), true},
      {"shift+tab", ev(KeyCode::of(Kind::Tab), S), false},
      {"shift+tab", ev(KeyCode::of(Kind::BackTab), C), false},
      {"shift+up", ev(KeyCode::of(Kind::Up), S), true},
      {"shift+up", ev(KeyCode::of(Kind::Up)), false},
      {"shift+up", ev(KeyCode::of(Kind::Up), S | C), false},
      {"f5", ev(KeyCode::function(5)), true},
      {"f5", ev(KeyCode::function(6)), false},
      {"enter", ev(KeyCode::of(Kind::Enter), S), false},
      {"wheel", ev(ch(U'w')), false},
  };
  // The binding is built from raw text without a check, so matching has to cope with text that
  // names no key: "wheel" matches nothing rather than failing.
  for (const Case& c : cases) EXPECT_EQ(KeyBinding{c.spec}.matches(c.event), c.matches) << c.spec;
}

TEST(Action, NamesAndDefaults) {
  // Adding or removing an action changes this count and the one for the default keymap below.
  EXPECT_EQ(all_actions().size(), 24u);
  EXPECT_EQ(std::get<Action>(action_from_str("palette/open")), Action::OpenPalette);
  EXPECT_EQ(std::get<Action>(action_from_str("OpenPalette")), Action::OpenPalette);
  EXPECT_EQ(std::get<Action>(action_from_str("workflow/restart_agent")), Action::RestartWorkflowAgent);
  // Action names, unlike key texts, are compared exactly: neither case nor a leading blank is
  // forgiven. The error quotes the name with inner quotes escaped.
  EXPECT_EQ(std::get<std::string>(action_from_str("openpalette")), "unknown keymap action \"openpalette\"");
  EXPECT_EQ(std::get<std::string>(action_from_str(" palette/open")), "unknown keymap action \" palette/open\"");
  EXPECT_EQ(std::get<std::string>(action_from_str("a\"b")), "unknown keymap action \"a\\\"b\"");

  const Keymap keymap = Keymap::with_defaults();
  EXPECT_EQ(keymap.entries().size(), 24u);
  // Order is part of the comparison: "enter" comes before "o".
  EXPECT_EQ(keymap.bindings(Action::OpenUrl), (std::vector<KeyBinding>{{"enter"}, {"o"}}));
  EXPECT_EQ(keymap.bindings(Action::OpenPalette), (std::vector<KeyBinding>{{"ctrl+k"}}));
  EXPECT_TRUE(keymap.matches(Action::CycleMode, ev(KeyCode::of(Kind::BackTab))));
  EXPECT_TRUE(keymap.matches(Action::DenyWorkflow, ev(KeyCode::of(Kind::Esc))));
  EXPECT_FALSE(keymap.matches(Action::ScrollTranscript, ev(ch(U'w'))));
  // Id and lookup must be inverses for all actions, so a new action lacking a name in either
  // direction fails here.
  for (Action a : all_actions()) {
    EXPECT_EQ(std::get<Action>(action_from_str(action_id(a))), a);
    EXPECT_EQ(is_rebindable(a), a == Action::OpenPalette || a == Action::CycleMode) << action_id(a);
  }
}

TEST(Keymap, FromConfig) {
  // Covers an alias and an id for the same action, an unknown action, an empty list, a list with
  // one bad key, and an action that may not be rebound.
  const Keymap::FromConfig built = Keymap::from_config({
      {"OpenPalette", {"ctrl+o"}},
      {"bogus/action", {"x"}},
      {"mode/cycle", {}},
      {"palette/open", {"ctrl+p", "bogus"}},
      {"selection/copy", {"ctrl+c"}},
  });
  // "palette/open" sorts after "OpenPalette", so it wins.
  EXPECT_EQ(built.keymap.bindings(Action::OpenPalette), (std::vector<KeyBinding>{{"ctrl+p"}}));
  // An empty list does not unbind the action: the default stays, and no warning is given.
  EXPECT_EQ(built.keymap.bindings(Action::CycleMode), (std::vector<KeyBinding>{{"shift+tab"}}));
  EXPECT_EQ(built.keymap.bindings(Action::CopySelection), (std::vector<KeyBinding>{{"c"}}));
  // The whole list is compared, so wording, order and the absence of further warnings are all
  // fixed. One bad key costs just itself: "ctrl+p" from the same list still took effect above.
  EXPECT_EQ(built.warnings, (std::vector<std::string>{
                                "[tui.keymap] ignored unknown action \"bogus/action\"",
                                "[tui.keymap] ignored unrecognized key \"bogus\" for \"palette/open\"",
                                "[tui.keymap] \"selection/copy\" cannot be rebound yet; rebindable actions: "
                                "palette/open, mode/cycle",
                            }));

  // A binding list keeps its texts as written and its order.
  const Keymap::FromConfig spaced = Keymap::from_config({{"mode/cycle", {" F2 ", "super+x", "ctrl+m"}}});
  EXPECT_EQ(spaced.keymap.bindings(Action::CycleMode), (std::vector<KeyBinding>{{" F2 "}, {"ctrl+m"}}));
  EXPECT_TRUE(spaced.keymap.matches(Action::CycleMode, ev(KeyCode::function(2))));
  // A configured list replaces the default instead of adding to it, so shift+tab no longer cycles
  // the mode.
  EXPECT_FALSE(spaced.keymap.matches(Action::CycleMode, ev(KeyCode::of(Kind::BackTab))));
  EXPECT_EQ(spaced.warnings,
            (std::vector<std::string>{"[tui.keymap] ignored unrecognized key \"super+x\" for \"mode/cycle\""}));
}

}  // namespace
}  // namespace kelvo_tui::keymap
