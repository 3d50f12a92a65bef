// A desktop tab's UI run headless over the real in-process server (mock
// provider), driven through its native surface as the window drives it.
#include <gtest/gtest.h>

#include <algorithm>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/local_client.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "native_view.hpp"
#include "support.hpp"

namespace {

using kelvo_cli_testing::native_key;
using kelvo_cli_testing::view_where;

using namespace kelvo_tui::app;


// The runtime, its in-process server and a tab's session on a new thread of
// the current folder; the runtime and server outlive the session.
struct Tab {
  kelvo::bootstrap::BuiltRuntime built;
  std::shared_ptr<kelvo_app_server::AppServer> server;
  std::unique_ptr<Session> app;
};

kelvo_base::Task<Tab> start_tab() {
  Tab tab;
  auto building = kelvo::bootstrap::build_runtime_with_config(kelvo_config::Config{}, kelvo::args::CliOptions{});
  tab.built = co_await std::move(building);
  tab.server = kelvo_app_server::AppServer::create(tab.built.runtime);
  auto client = std::make_shared<kelvo_app_server::LocalAppClient>(tab.server);
  const std::filesystem::path project = std::filesystem::current_path();
  auto starting = Session::start_in_project(client, ProjectRoot(project_root::Local{project}), "", tui_startup::New{},
                                            nullptr);
  tab.app = co_await std::move(starting);
  co_return tab;
}

kelvo_base::Task<void> drive(kelvo_cli_testing::ScratchWorkspace& scratch) {
  auto starting = start_tab();
  Tab tab = co_await std::move(starting);
  std::unique_ptr<Session>& app = tab.app;
  (void)scratch;

  auto [surface, view, input] = NativeSurface::create();
  auto loop = kelvo_base::spawn(run_on_desktop(*app, surface));

  auto first = view_where(view, [](const NativeViewState& s) { return !s.main_thread_id.empty(); });
  SharedViewState state = co_await std::move(first);
  EXPECT_TRUE(state);
  if (!state) co_return;
  EXPECT_EQ(state->thread_id, app->thread_id);
  EXPECT_EQ(state->title, "New thread");
  EXPECT_EQ(state->backend, "kelvo");
  EXPECT_EQ(state->project_folder, std::filesystem::current_path().string());
  EXPECT_FALSE(state->policy_mode.empty());
  EXPECT_FALSE(state->working);

  // Keys from the window reach the composer; a resize to 0 columns keeps one. The resize goes
  // first: inputs are handled in order, so the typed text shows only once it has been taken.
  input.send(native_input::Event{kelvo_term::ResizeEvent{0, 40}});
  for (char32_t ch : {U'h', U'i'}) input.send(native_input::Event{native_key(ch)});
  auto typed = view_where(view, [](const NativeViewState& s) { return s.composer == "hi"; });
  EXPECT_TRUE(co_await std::move(typed));
  EXPECT_EQ(surface.width, 1);

  // A title for another thread is ignored; one for this thread is taken.
  input.send(native_input::SetThreadTitle{"kelvo", "another thread", "Wrong"});
  input.send(native_input::SetThreadTitle{"kelvo", app->thread_id, "Named"});
  auto named = view_where(view, [](const NativeViewState& s) { return s.title == "Named"; });
  EXPECT_TRUE(co_await std::move(named));

  // Closing the window's input ends the loop.
  { auto dropped = std::move(input); }
  auto joining = loop.join();
  co_await std::move(joining);
}

// What the window sends on its own: a kept draft put back, a slash
// suggestion taken, the thread switcher opened and dismissed.
kelvo_base::Task<void> drive_window_commands(kelvo_cli_testing::ScratchWorkspace& scratch) {
  auto starting = start_tab();
  Tab tab = co_await std::move(starting);
  std::unique_ptr<Session>& app = tab.app;
  (void)scratch;
  const std::string thread = app->thread_id;

  auto [surface, view, input] = NativeSurface::create();
  auto loop = kelvo_base::spawn(run_on_desktop(*app, surface));

  // Another thread's draft stays out; this thread's lands in the empty composer.
  input.send(native_input::RestoreDraft{{}, "another thread", "not mine"});
  input.send(native_input::RestoreDraft{{}, thread, "/comp"});
  auto restored = view_where(view, [](const NativeViewState& s) { return s.composer == "/comp"; });
  SharedViewState state = co_await std::move(restored);
  EXPECT_TRUE(state);
  if (state) {
    EXPECT_NE(std::find(state->commands.begin(), state->commands.end(), "compact"), state->commands.end());
  }

  input.send(native_input::InsertCommand{"compact"});
  auto inserted = view_where(view, [](const NativeViewState& s) { return s.composer == "/compact "; });
  EXPECT_TRUE(co_await std::move(inserted));

  input.send(native_input::OpenThreads{});
  auto switcher = view_where(view, [](const NativeViewState& s) { return s.palette && s.palette->source == "threads"; });
  EXPECT_TRUE(co_await std::move(switcher));
  input.send(native_input::DismissPopup{});
  input.send(native_input::OpenModelPicker{});
  auto picker = view_where(view, [](const NativeViewState& s) { return s.palette && s.palette->picker == "models"; });
  EXPECT_TRUE(co_await std::move(picker));
  input.send(native_input::DismissPopup{});
  auto dismissed = view_where(view, [](const NativeViewState& s) { return !s.palette; });
  EXPECT_TRUE(co_await std::move(dismissed));

  { auto dropped = std::move(input); }
  auto joining = loop.join();
  co_await std::move(joining);
}

// Server events that keep coming as fast as the tab takes them (lag
// reports, the cheapest to handle): the window lets go of the tab's input
// after the tenth, and counts those taken after that.
class EndlessEvents final : public kelvo_app_client::AppEventReceiver {
 public:
  static constexpr int kCloseAt = 10;
  static constexpr int kCap = 100000;  // a stream's end, so that a loop that drains it all ends too
  EndlessEvents(std::optional<kelvo_base::UnboundedSender<NativeInput>>& input, int& after_close)
      : input_(input), after_close_(after_close) {}
  kelvo_base::Task<kelvo_api::events::EventRecvResult> recv() override { co_return try_recv(); }
  kelvo_api::events::EventRecvResult try_recv() override {
    if (taken_ >= kCap) return kelvo_api::events::EventRecvResult::empty();
    if (++taken_ == kCloseAt) {
      input_.reset();
    } else if (taken_ > kCloseAt) {
      ++after_close_;
    }
    return kelvo_api::events::EventRecvResult::lagged(1);
  }

 private:
  std::optional<kelvo_base::UnboundedSender<NativeInput>>& input_;
  int& after_close_;
  int taken_ = 0;
};

// The window's quit waits for each tab's loop to end: a loop that took what
// the server still streamed after the window let go held the quit until the
// stream ended.
kelvo_base::Task<void> drive_closed_during_a_flood(kelvo_cli_testing::ScratchWorkspace& scratch) {
  auto starting = start_tab();
  Tab tab = co_await std::move(starting);
  (void)scratch;
  auto [surface, view, sender] = NativeSurface::create();
  std::optional<kelvo_base::UnboundedSender<NativeInput>> input(std::move(sender));
  int after_close = 0;
  tab.app->pending_events = std::make_unique<EndlessEvents>(input, after_close);
  auto loop = kelvo_base::spawn(run_on_desktop(*tab.app, surface));
  auto joining = loop.join();
  co_await std::move(joining);
  EXPECT_FALSE(input.has_value()) << "the window never let go";
  EXPECT_EQ(after_close, 0);
}

TEST(TuiNative, TheWindowsOwnCommandsReachTheComposerAndPalette) {
  kelvo_cli_testing::ScratchWorkspace scratch;
  kelvo_base::Runtime runtime;
  runtime.block_on(drive_window_commands(scratch));
}

TEST(TuiNative, ADesktopTabRunsHeadlessOverTheInProcessServer) {
  kelvo_cli_testing::ScratchWorkspace scratch;
  kelvo_base::Runtime runtime;
  runtime.block_on(drive(scratch));
}

TEST(TuiNative, ATabWhoseWindowLetGoEndsWithoutTheRestOfAFlood) {
  kelvo_cli_testing::ScratchWorkspace scratch;
  kelvo_base::Runtime runtime;
  runtime.block_on(drive_closed_during_a_flood(scratch));
}

}  // namespace
