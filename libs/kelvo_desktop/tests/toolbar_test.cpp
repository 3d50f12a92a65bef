/*
 * Feeds hand-built inputs to layout() and compares the controls it returns, the width left for the
 * toolbar and the two flags for tight space. A fresh Input is filled for each table row, so no
 * case can leak into the next. The strings from edit_text() and policy_tooltip() are checked
 * directly, without a layout.
 */
#include "kelvo_desktop/conversation/toolbar.hpp"

#include <gtest/gtest.h>

namespace kelvo_desktop::conversation::toolbar {
namespace {

using C = Control;

TEST(ComposerToolbar, ControlsFollowTheTurnAndDictation) {
  struct Case {
    const char* name;
    // Independent of `running`: an id brings Steer and Interrupt, a running turn brings Queue, and
    // Send appears only when both are absent.
    std::optional<std::string> turn;
    bool running;
    std::uint8_t dictation;
    // Compared as a whole vector, so a control out of order fails as surely as a missing one.
    std::vector<Control> controls;
  };
  const Case cases[] = {
      {"idle", std::nullopt, false, 0, {C::Attach, C::Policy, C::Spacer, C::Model, C::Dictate, C::Send}},
      {"running turn", "t1", true, 0,
       {C::Attach, C::Policy, C::Spacer, C::Model, C::Dictate, C::Steer, C::Queue, C::Interrupt}},
      // The turn's id not known yet: nothing to steer or interrupt.
      {"turn id unknown", std::nullopt, true, 0, {C::Attach, C::Policy, C::Spacer, C::Model, C::Dictate, C::Queue}},
      {"turn id, not in flight", "t1", false, 0,
       {C::Attach, C::Policy, C::Spacer, C::Model, C::Dictate, C::Steer, C::Interrupt}},
      {"recording", std::nullopt, false, 1, {C::Attach, C::Policy, C::Spacer, C::Model, C::StopDictation, C::Send}},
      {"transcribing", std::nullopt, false, 2,
       {C::Attach, C::Policy, C::Spacer, C::Model, C::Transcribing, C::Send}},
      {"unknown dictation state", std::nullopt, false, 7,
       {C::Attach, C::Policy, C::Spacer, C::Model, C::Transcribing, C::Send}},
  };
  for (const Case& c : cases) {
    Input in;
    in.width = 700;
    in.active_turn = c.turn;
    in.turn_running = c.running;
    in.dictation = c.dictation;
    EXPECT_EQ(layout(in).controls, c.controls) << c.name;
  }
}

TEST(ComposerToolbar, EditModeShowsOnlyTheEditBar) {
  Input in;
  in.width = 700;
  in.active_turn = "t1";
  in.turn_running = true;
  in.dictation = 1;
  // Set on top of a running turn and a recording, which would each change the controls, to show
  // that editing overrides both.
  in.queue_edit = 4;
  EXPECT_EQ(layout(in).controls, (std::vector<Control>{C::Attach, C::EditText, C::CancelEdit, C::SaveEdit}));
  EXPECT_EQ(edit_text(false), "Editing \u00B7 Queue paused");
  EXPECT_EQ(edit_text(true), "Check queue \u00B7 Pause unconfirmed");
}

TEST(ComposerToolbar, TurnButtonsNarrowThePolicyChipAndTheModelTrigger) {
  struct Case {
    float width;
    bool turn;
    bool running;
    // Each turn button beyond the first costs 34 px: three buttons give 500 - 68 = 432, two give
    // 523 - 34 = 489.
    float toolbar_width;
    // Judged on the reduced width: 523 shrinks to 489 and collapses, while a plain 490 does not.
    bool icon_only;
    // Starts below 350 without rounding, so 349.5 is already narrow.
    bool narrow;
  };
  const Case cases[] = {
      {700, false, false, 700, false, false},  {490, false, false, 490, false, false},
      {489, false, false, 489, true, false},   {500, true, true, 432, true, false},
      {523, true, false, 489, true, false},    {384, true, true, 316, true, true},
      {350, false, false, 350, true, false},   {349.5F, false, false, 349.5F, true, true},
  };
  for (const Case& c : cases) {
    Input in;
    in.width = c.width;
    if (c.turn) in.active_turn = "t";
    in.turn_running = c.running;
    const Layout l = layout(in);
    EXPECT_FLOAT_EQ(l.toolbar_width, c.toolbar_width) << c.width;
    EXPECT_EQ(l.policy_icon_only, c.icon_only) << c.width;
    EXPECT_EQ(l.narrow, c.narrow) << c.width;
  }
  EXPECT_EQ(policy_tooltip("Plan", false), "Change permissions");
  EXPECT_EQ(policy_tooltip("Plan", true), "Change permissions \u00B7 Plan");
}

}  // namespace
}  // namespace kelvo_desktop::conversation::toolbar
