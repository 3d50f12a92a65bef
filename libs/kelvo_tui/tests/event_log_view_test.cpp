// The event log a desktop tab shows: the session's recent status lines go
// into the published view only while Ctrl+L has the log shown, as the key
// arrives from the desktop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "key_support.hpp"
#include "scripted_client.hpp"

namespace kelvo_tui_event_log_view_test {
namespace {

using kelvo_tui::app::TuiApp;

TEST(EventLogView, TheLinesArePublishedOnlyWhileTheLogIsShown) {
  auto client = kelvo_tui::testing::new_thread_client("thread-1", "");
  kelvo_base::Runtime runtime;
  std::unique_ptr<TuiApp> app = runtime.block_on(TuiApp::start_in_project(
      client, kelvo_tui::app::ProjectRoot(), "", kelvo_tui::app::tui_startup::New{}, nullptr));
  auto ends = kelvo_tui::app::NativeSurface::create();
  const auto ctrl_l = [&] {
    const kelvo_term::Event key = kelvo_tui::testing::ch(U'l', kelvo_term::kControl);
    runtime.block_on(kelvo_tui::app::handle_input_event(*app, key));
  };
  const auto lines = [&] { return kelvo_tui::app::native_view_state(*app, ends.surface).status_messages; };

  app->push_event("turn.started #4");
  EXPECT_TRUE(lines().empty());

  ctrl_l();
  ASSERT_TRUE(app->event_log_shown);
  std::vector<std::string> shown = lines();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2], "turn.started #4");
  EXPECT_EQ(shown.back(), "event log shown");  // oldest first, as the session keeps them

  // Only the newest twelve are kept.
  for (int i = 0; i < 20; ++i) app->push_event("line " + std::to_string(i));
  shown = lines();
  ASSERT_EQ(shown.size(), 12u);
  EXPECT_EQ(shown.front(), "line 8");
  EXPECT_EQ(shown.back(), "line 19");

  ctrl_l();
  EXPECT_FALSE(app->event_log_shown);
  EXPECT_TRUE(lines().empty());
}

// A desktop tab's session runs no terminal shortcuts: its window names
// Ctrl+L as the event log's shortcut, which a layer in front that takes
// every key (the palette) takes as its key instead.
TEST(EventLogView, ADesktopSessionTakesTheLogAsANamedShortcut) {
  auto client = kelvo_tui::testing::new_thread_client("thread-1", "");
  kelvo_base::Runtime runtime;
  std::unique_ptr<kelvo_tui::app::Session> session = runtime.block_on(kelvo_tui::app::Session::start_in_project(
      client, kelvo_tui::app::ProjectRoot(), "", kelvo_tui::app::tui_startup::New{}, nullptr));
  const kelvo_term::KeyEvent ctrl_l = kelvo_tui::testing::ch(U'l', kelvo_term::kControl);

  runtime.block_on(kelvo_tui::app::handle_input_event(*session, ctrl_l));
  EXPECT_FALSE(session->event_log_shown);  // a key, to the composer's editor

  runtime.block_on(session->take_shortcut(kelvo_tui::app::SessionShortcut::EventLog, ctrl_l));
  EXPECT_TRUE(session->event_log_shown);

  runtime.block_on(session->open_palette(std::nullopt));
  ASSERT_TRUE(session->palette_open);
  runtime.block_on(session->take_shortcut(kelvo_tui::app::SessionShortcut::EventLog, ctrl_l));
  EXPECT_TRUE(session->event_log_shown);
  EXPECT_TRUE(session->palette_open);
}

}  // namespace
}  // namespace kelvo_tui_event_log_view_test
