/*
 * Lists the controls in the order they are pushed: attach first, then either the edit bar or the
 * policy, model, dictation and turn controls. The width and its two flags are set before that
 * split, so both kinds of row have them.
 */
#include "kelvo_desktop/conversation/toolbar.hpp"

namespace kelvo_desktop::conversation::toolbar {

Layout layout(const Input& in) {
  Layout out;
  // A width of 520 with an active and running turn leaves 452, which makes the policy icon-only
  // but not narrow.
  out.toolbar_width = in.width - (in.active_turn ? kTurnButtonRoom : 0) - (in.turn_running ? kTurnButtonRoom : 0);
  out.policy_icon_only = out.toolbar_width < kPolicyIconOnlyBelow;
  out.narrow = out.toolbar_width < kNarrowBelow;
  // One push at a time: GCC 12 at -O3 reports a false array-bounds error
  // for a list inserted after a push.
  out.controls.reserve(8);
  out.controls.push_back(Control::Attach);
  if (in.queue_edit) {
    for (Control c : {Control::EditText, Control::CancelEdit, Control::SaveEdit}) out.controls.push_back(c);
    return out;
  }
  for (Control c : {Control::Policy, Control::Spacer, Control::Model}) out.controls.push_back(c);
  // Any dictation value other than 0 or 1 shows as transcribing.
  out.controls.push_back(in.dictation == 0   ? Control::Dictate
                         : in.dictation == 1 ? Control::StopDictation
                                             : Control::Transcribing);
  // Steer and Interrupt need an active turn, Queue a running one, and Send appears only with
  // neither.
  if (in.active_turn) {
    out.controls.push_back(Control::Steer);
    if (in.turn_running) out.controls.push_back(Control::Queue);
    out.controls.push_back(Control::Interrupt);
  } else if (in.turn_running) {
    out.controls.push_back(Control::Queue);
  } else {
    out.controls.push_back(Control::Send);
  }
  return out;
}

std::string policy_tooltip(std::string_view policy, bool icon_only) {
  std::string tip = "Change permissions";
  if (icon_only) tip.append(" \u00B7 ").append(policy);
  return tip;
}

std::string_view edit_text(bool unconfirmed) {
  return unconfirmed ? "Check queue \u00B7 Pause unconfirmed" : "Editing \u00B7 Queue paused";
}

}  // namespace kelvo_desktop::conversation::toolbar
