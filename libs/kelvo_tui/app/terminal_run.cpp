#include "kelvo_tui/app/terminal_run.hpp"
#include "kelvo_tui/theme/discovery.hpp"

#include <cstdlib>
#include <exception>

#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/runtime_io.hpp"

namespace kelvo_tui::app {

namespace {
// KELVO_TUI_IDLE_WAIT_MS: how long an idle UI waits between its polls, which
// tests raise to show that nothing waits on that time-out.
std::chrono::nanoseconds idle_wait_from_env() {
  const char* value = std::getenv("KELVO_TUI_IDLE_WAIT_MS");
  if (value == nullptr || *value == '\0') return kIdleWait;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(value, &end, 10);
  if (*end != '\0' || ms == 0 || ms > 24ULL * 3600 * 1000) return kIdleWait;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}
}  // namespace

kelvo_base::Task<void> run_in_terminal(TuiApp& app,
                                       std::optional<kelvo_app_client::transcript::TranscriptRecorder> recorder,
                                       bool record_frames, std::shared_ptr<NoticeRelay> notices) {
  runtime_io::ExitSignals signals;
  // Asked once per session: the colour probe may start tmux. The theme in
  // force (KELVO_THEME, state.toml, config.toml) is laid over it.
  app.theme = theme::for_terminal_themed(theme::theme_folders(app.project_root.local_dir()));
  runtime_io::TerminalSession session = runtime_io::TerminalSession::enter();
  std::exception_ptr failure;
  try {
    // The source outlives the thread that reads it.
    runtime_io::TerminalInputSource source;
    TerminalInput input([&source](std::chrono::milliseconds timeout) { return source.poll(timeout); },
                        [&source] { return source.read(); }, [] { return runtime_io::exit_requested(); },
                        [&source] { source.interrupt(); });
    if (notices) notices->attach(input.sender());
    runtime_io::OptionalInputRecorder input_recorder(recorder);
    TerminalSurface surface;
    surface.terminal = &session.terminal();
    surface.input = &input;
    surface.notices = notices.get();
    surface.idle_wait = idle_wait_from_env();
    if (input_recorder.attached()) {
      surface.record_input = [&input_recorder](const kelvo_term::Event& event) {
        if (auto recorded = runtime_io::recorded_ui_input_from_event(event)) input_recorder.record_input(*recorded);
      };
    }
    auto running = run_surface(app, std::move(surface), std::move(recorder), record_frames);
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  // Lines the loop did not show go to the restored screen.
  std::exception_ptr restore_failure;
  try {
    session.restore();
  } catch (...) {
    restore_failure = std::current_exception();
  }
  if (notices) notices->detach();
  if (restore_failure) std::rethrow_exception(restore_failure);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvo_tui::app
