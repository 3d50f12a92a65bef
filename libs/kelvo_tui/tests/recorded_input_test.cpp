// Terminal input events as a recorded session stores them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_tui/runtime_io.hpp"

namespace kelvo_tui::runtime_io {
namespace {

using kelvo_term::Event;
using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using kelvo_term::KeyEventKind;
using kelvo_term::MouseButton;
using kelvo_term::MouseEvent;
using Kind = KeyCode::Kind;

KeyEvent key_event(KeyCode code, std::uint8_t modifiers = kelvo_term::kNone,
                   KeyEventKind kind = KeyEventKind::Press) {
  return KeyEvent{code, modifiers, kind};
}
KeyCode media(kelvo_term::MediaKey key) {
  KeyCode c = KeyCode::of(Kind::Media);
  c.media = key;
  return c;
}
KeyCode modifier_key(kelvo_term::ModifierKey key) {
  KeyCode c = KeyCode::of(Kind::Modifier);
  c.modifier_key = key;
  return c;
}
MouseEvent mouse(MouseEvent::Kind kind, MouseButton button, std::uint16_t column, std::uint16_t row,
                 std::uint8_t modifiers = kelvo_term::kNone) {
  return MouseEvent{kind, button, column, row, modifiers};
}

std::string recorded_json(const Event& event) {
  auto recorded = recorded_ui_input_from_event(event);
  return recorded ? kelvo_base::to_json_string(*recorded) : "none";
}

TEST(RecordedUiInput, EventsBecomeTheirRecordedJson) {
  using namespace kelvo_term;
  const std::pair<Event, std::string> cases[] = {
      {key_event(KeyCode::character(U'A'), kShift),
       R"({"type":"key","code":"char","char":"A","modifiers":["shift"]})"},
      {key_event(KeyCode::of(Kind::Delete), kControl | kAlt),
       R"({"type":"key","code":"delete","modifiers":["control","alt"]})"},
      {key_event(KeyCode::of(Kind::Enter)), R"({"type":"key","code":"enter"})"},
      // Release and repeat are recorded exactly like a press.
      {key_event(KeyCode::of(Kind::Enter), kShift, KeyEventKind::Release),
       R"({"type":"key","code":"enter","modifiers":["shift"]})"},
      {key_event(KeyCode::character(U'x'), kNone, KeyEventKind::Repeat),
       R"({"type":"key","code":"char","char":"x"})"},
      {key_event(KeyCode::character(U'x'), kMeta | kHyper | kSuper | kShift | kAlt | kControl),
       R"({"type":"key","code":"char","char":"x","modifiers":["control","alt","shift","super","hyper","meta"]})"},
      {key_event(KeyCode::character(U'\u00e9')), "{\"type\":\"key\",\"code\":\"char\",\"char\":\"\u00e9\"}"},
      {key_event(KeyCode::character(U'\U0001F600')),
       "{\"type\":\"key\",\"code\":\"char\",\"char\":\"\U0001F600\"}"},
      {key_event(KeyCode::character(U'"')), R"({"type":"key","code":"char","char":"\""})"},
      {key_event(KeyCode::function(12)), R"({"type":"key","code":"f12"})"},
      {key_event(KeyCode::function(35)), R"({"type":"key","code":"f35"})"},
      {key_event(media(MediaKey::PlayPause)), R"({"type":"key","code":"media:PlayPause"})"},
      {key_event(modifier_key(ModifierKey::LeftShift), kShift),
       R"({"type":"key","code":"modifier:LeftShift","modifiers":["shift"]})"},
      {mouse(MouseEvent::Kind::Down, MouseButton::Left, 3, 4),
       R"({"type":"mouse","kind":{"kind":"down","button":"left"},"column":3,"row":4})"},
      {mouse(MouseEvent::Kind::Up, MouseButton::Right, 0, 0, kShift),
       R"({"type":"mouse","kind":{"kind":"up","button":"right"},"column":0,"row":0,"modifiers":["shift"]})"},
      {mouse(MouseEvent::Kind::Drag, MouseButton::Middle, 65535, 65535),
       R"({"type":"mouse","kind":{"kind":"drag","button":"middle"},"column":65535,"row":65535})"},
      // Kinds without a button leave it out whatever the event held.
      {mouse(MouseEvent::Kind::Moved, MouseButton::Right, 7, 8),
       R"({"type":"mouse","kind":{"kind":"moved"},"column":7,"row":8})"},
      {mouse(MouseEvent::Kind::ScrollDown, MouseButton::Left, 1, 2),
       R"({"type":"mouse","kind":{"kind":"scroll-down"},"column":1,"row":2})"},
      {mouse(MouseEvent::Kind::ScrollUp, MouseButton::Left, 1, 2, kControl | kAlt),
       R"({"type":"mouse","kind":{"kind":"scroll-up"},"column":1,"row":2,"modifiers":["control","alt"]})"},
      {mouse(MouseEvent::Kind::ScrollLeft, MouseButton::Left, 1, 2),
       R"({"type":"mouse","kind":{"kind":"scroll-left"},"column":1,"row":2})"},
      {mouse(MouseEvent::Kind::ScrollRight, MouseButton::Left, 1, 2),
       R"({"type":"mouse","kind":{"kind":"scroll-right"},"column":1,"row":2})"},
      {PasteEvent{"line one\nit's \"quoted\"\t\u00e9"},
       "{\"type\":\"paste\",\"text\":\"line one\\nit's \\\"quoted\\\"\\t\u00e9\"}"},
      {PasteEvent{""}, R"({"type":"paste","text":""})"},
      {ResizeEvent{120, 40}, R"({"type":"resize","cols":120,"rows":40})"},
      {FocusGained{}, "none"},
      {FocusLost{}, "none"},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(recorded_json(event), expected);
}

TEST(RecordedUiInput, EveryKeyHasItsName) {
  using kelvo_term::MediaKey;
  using kelvo_term::ModifierKey;
  const std::pair<KeyCode, std::string> names[] = {
      {KeyCode::of(Kind::Backspace), "backspace"},
      {KeyCode::of(Kind::Enter), "enter"},
      {KeyCode::of(Kind::Left), "left"},
      {KeyCode::of(Kind::Right), "right"},
      {KeyCode::of(Kind::Up), "up"},
      {KeyCode::of(Kind::Down), "down"},
      {KeyCode::of(Kind::Home), "home"},
      {KeyCode::of(Kind::End), "end"},
      {KeyCode::of(Kind::PageUp), "page-up"},
      {KeyCode::of(Kind::PageDown), "page-down"},
      {KeyCode::of(Kind::Tab), "tab"},
      {KeyCode::of(Kind::BackTab), "back-tab"},
      {KeyCode::of(Kind::Delete), "delete"},
      {KeyCode::of(Kind::Insert), "insert"},
      {KeyCode::function(1), "f1"},
      {KeyCode::character(U'q'), "char"},
      {KeyCode::of(Kind::Null), "null"},
      {KeyCode::of(Kind::Esc), "escape"},
      {KeyCode::of(Kind::CapsLock), "caps-lock"},
      {KeyCode::of(Kind::ScrollLock), "scroll-lock"},
      {KeyCode::of(Kind::NumLock), "num-lock"},
      {KeyCode::of(Kind::PrintScreen), "print-screen"},
      {KeyCode::of(Kind::Pause), "pause"},
      {KeyCode::of(Kind::Menu), "menu"},
      {KeyCode::of(Kind::KeypadBegin), "keypad-begin"},
      {media(MediaKey::Play), "media:Play"},
      {media(MediaKey::Pause), "media:Pause"},
      {media(MediaKey::Reverse), "media:Reverse"},
      {media(MediaKey::Stop), "media:Stop"},
      {media(MediaKey::FastForward), "media:FastForward"},
      {media(MediaKey::Rewind), "media:Rewind"},
      {media(MediaKey::TrackNext), "media:TrackNext"},
      {media(MediaKey::TrackPrevious), "media:TrackPrevious"},
      {media(MediaKey::Record), "media:Record"},
      {media(MediaKey::LowerVolume), "media:LowerVolume"},
      {media(MediaKey::RaiseVolume), "media:RaiseVolume"},
      {media(MediaKey::MuteVolume), "media:MuteVolume"},
      {modifier_key(ModifierKey::LeftControl), "modifier:LeftControl"},
      {modifier_key(ModifierKey::LeftAlt), "modifier:LeftAlt"},
      {modifier_key(ModifierKey::LeftSuper), "modifier:LeftSuper"},
      {modifier_key(ModifierKey::LeftHyper), "modifier:LeftHyper"},
      {modifier_key(ModifierKey::LeftMeta), "modifier:LeftMeta"},
      {modifier_key(ModifierKey::RightShift), "modifier:RightShift"},
      {modifier_key(ModifierKey::RightControl), "modifier:RightControl"},
      {modifier_key(ModifierKey::RightAlt), "modifier:RightAlt"},
      {modifier_key(ModifierKey::RightSuper), "modifier:RightSuper"},
      {modifier_key(ModifierKey::RightHyper), "modifier:RightHyper"},
      {modifier_key(ModifierKey::RightMeta), "modifier:RightMeta"},
      {modifier_key(ModifierKey::IsoLevel3Shift), "modifier:IsoLevel3Shift"},
      {modifier_key(ModifierKey::IsoLevel5Shift), "modifier:IsoLevel5Shift"},
  };
  for (const auto& [code, name] : names) {
    auto recorded = recorded_ui_input_from_event(key_event(code));
    ASSERT_TRUE(recorded.has_value());
    const auto* recorded_key = std::get_if<kelvo_api_transcript::input::Key>(&*recorded);
    ASSERT_NE(recorded_key, nullptr);
    EXPECT_EQ(recorded_key->code, name);
    EXPECT_EQ(recorded_key->character.has_value(), code.kind == Kind::Char) << name;
  }
}

TEST(RecordedUiInput, ModifierNamesKeepTheirOrder) {
  EXPECT_EQ(recorded_modifiers(kelvo_term::kNone), std::vector<std::string>{});
  EXPECT_EQ(recorded_modifiers(kelvo_term::kShift | kelvo_term::kControl),
            (std::vector<std::string>{"control", "shift"}));
  EXPECT_EQ(recorded_modifiers(kelvo_term::kMeta | kelvo_term::kAlt), (std::vector<std::string>{"alt", "meta"}));
}

TEST(RecordedUiInput, SecretPromptInputsKeepNoTypedCharacter) {
  using namespace kelvo_term;
  const auto redacted_json = [](const Event& event) {
    auto redacted = redacted_secret_input(event);
    return redacted ? recorded_json(*redacted) : std::string("dropped");
  };
  const std::string kPaste = R"({"type":"paste","text":"[redacted]"})";
  const std::pair<Event, std::string> cases[] = {
      {key_event(KeyCode::character(U's')), kPaste},
      {key_event(KeyCode::character(U'K'), kShift), kPaste},
      {key_event(KeyCode::character(U'k'), kSuper, KeyEventKind::Repeat), kPaste},
      {key_event(KeyCode::character(U's'), kNone, KeyEventKind::Release), "dropped"},
      {PasteEvent{"sk-live-123\n"}, kPaste},
      // Keys that type nothing are kept: the replay still edits and submits.
      {key_event(KeyCode::of(Kind::Enter)), R"({"type":"key","code":"enter"})"},
      {key_event(KeyCode::of(Kind::Backspace)), R"({"type":"key","code":"backspace"})"},
      {key_event(KeyCode::of(Kind::Esc)), R"({"type":"key","code":"escape"})"},
      {key_event(KeyCode::character(U'o'), kControl), R"({"type":"key","code":"char","char":"o","modifiers":["control"]})"},
      {key_event(KeyCode::character(U'x'), kAlt), R"({"type":"key","code":"char","char":"x","modifiers":["alt"]})"},
      {ResizeEvent{80, 24}, R"({"type":"resize","cols":80,"rows":24})"},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(redacted_json(event), expected) << expected;
}

TEST(OptionalInputRecorder, AppendsNumberedUiInputRecordsWhenAttached) {
  kelvo_app_client::transcript::TranscriptRecorder transcript;
  OptionalInputRecorder recorder(transcript);
  EXPECT_TRUE(recorder.attached());
  recorder.record_input(*recorded_ui_input_from_event(key_event(KeyCode::character(U'A'), kelvo_term::kShift)));
  recorder.record_input(*recorded_ui_input_from_event(kelvo_term::ResizeEvent{100, 30}));

  const auto records = transcript.records();
  ASSERT_EQ(records.size(), 2u);
  const auto* first = std::get_if<kelvo_api_transcript::UiInput>(&records[0]);
  const auto* second = std::get_if<kelvo_api_transcript::UiInput>(&records[1]);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(second->seq, 2u);
  EXPECT_EQ(transcript.jsonl(),
            "{\"kind\":\"ui.input\",\"seq\":1,\"atMs\":" + std::to_string(first->at_ms) +
                R"(,"event":{"type":"key","code":"char","char":"A","modifiers":["shift"]}})"
                "\n"
                "{\"kind\":\"ui.input\",\"seq\":2,\"atMs\":" +
                std::to_string(second->at_ms) + R"(,"event":{"type":"resize","cols":100,"rows":30}})"
                                                "\n");
}

TEST(OptionalInputRecorder, WithoutATranscriptDropsInputs) {
  OptionalInputRecorder recorder;
  EXPECT_FALSE(recorder.attached());
  EXPECT_NO_THROW(recorder.record_input(kelvo_api_transcript::input::Paste{"x"}));
}

}  // namespace
}  // namespace kelvo_tui::runtime_io
