// The composer's last row: which controls it holds and in what form, from
// the conversation's width and the session's turn, queue-edit and
// dictation state. The row decides nothing about the conversation: every
// control forwards a key press or a request to the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_desktop::conversation::toolbar {

enum class Control : std::uint8_t {
  Attach,
  EditText,    // the edit bar's "Editing · Queue paused"
  CancelEdit,
  SaveEdit,
  Policy,
  Spacer,
  Model,
  Dictate,        // idle
  StopDictation,  // recording
  Transcribing,   // an indicator, not clickable
  Steer,
  Queue,
  Interrupt,
  Send,
};

struct Input {
  float width = 0;
  std::optional<std::string> active_turn;
  bool turn_running = false;
  std::optional<std::uint64_t> queue_edit;
  bool queue_unconfirmed = false;
  std::uint8_t dictation = 0;
};

struct Layout {
  float toolbar_width = 0;  // the width less the room of the turn buttons
  bool policy_icon_only = false;
  bool narrow = false;  // no gap, and the model trigger in its narrow form
  std::vector<Control> controls;
};

inline constexpr float kTurnButtonRoom = 34;
inline constexpr float kPolicyIconOnlyBelow = 490;
inline constexpr float kNarrowBelow = 350;

Layout layout(const Input& in);

// The policy chip's tooltip: the mode's name is in it only while the chip
// shows no label.
std::string policy_tooltip(std::string_view policy, bool icon_only);
// The edit bar's text.
std::string_view edit_text(bool unconfirmed);

}  // namespace kelvo_desktop::conversation::toolbar
