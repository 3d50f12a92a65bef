// The loop the terminal UI runs in: draw, wait for input (or server
// events), dispatch, animate, collect background results, and end cleanly.
// Its wait (input_wait) is the streamed text's tick: 33 ms while text streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_api/events/event.hpp"
#include "kelvo_app_client/recording.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_tui/app/native_commands.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/app/terminal_input.hpp"

namespace kelvo_tui::app {

inline constexpr std::chrono::nanoseconds kStatusTick(166'666'666);

enum class WorkingSpinner : std::uint8_t { Dots, Line, Arc, Pulse };
// "dots", "line", "arc", "pulse"; anything else is dots.
WorkingSpinner working_spinner_from_config(std::optional<std::string_view> name);
std::string padded_spinner_frame(WorkingSpinner style, std::uint64_t tick);

void advance_top_status_animation(std::uint64_t& frame, Instant& next_tick, Instant now);
std::chrono::nanoseconds top_status_animation_poll_timeout(Instant next_tick, Instant now);

struct InputWait {
  bool select = false;  // whether server events may end the wait
  std::chrono::nanoseconds timeout{};
};
inline constexpr std::chrono::nanoseconds kIdleWait = std::chrono::milliseconds(250);
// `idle`: how long an idle terminal UI waits (it paces the polls).
InputWait input_wait(const Session& app, bool terminal, Instant next_tick, Instant now,
                     std::chrono::nanoseconds idle = kIdleWait);
bool is_ui_live(const Session& app);
void recover_stuck_turn_if_needed(Session& app, Instant now);

// Hands the pending receive result and everything already queued to the UI.
// True when the view changed. With a desktop tab's `native` surface it stops
// once the window has let go of the tab's input.
kelvo_base::Task<bool> drain_server_events(Session& app, kelvo_app_client::AppEventReceiver& events,
                                           std::optional<kelvo_api::events::EventRecvResult> pending,
                                           NativeSurface* native = nullptr);
// Applies one server event of this UI to its state.
kelvo_base::Task<void> handle_server_event(Session& app, kelvo_api::events::KelvoEvent event, Instant now);
// The same without a task for the kinds that wait on no request (nearly
// all): true when applied; false, with nothing changed, for one that
// handle_server_event must apply.
bool handle_server_event_now(Session& app, kelvo_api::events::KelvoEvent& event, Instant now);
// Takes the event of a background agent's thread before the dispatch sees
// it (closing the dialogs of a turn it ends); false leaves it to the dispatch.
bool take_background_agent_event(Session& app, const kelvo_api::events::KelvoEvent& event);
// Handles one input event; true asks the loop to end.
kelvo_base::Task<bool> handle_input_event(Session& app, kelvo_term::Event event);

class NoticeRelay;

// Where a terminal run draws and reads.
struct TerminalSurface {
  kelvo_term::Terminal* terminal = nullptr;
  TerminalInput* input = nullptr;
  // Records each input that a recording keeps ("ui.input"); may be empty.
  std::function<void(const kelvo_term::Event&)> record_input;
  // How long the loop waits while nothing is live (KELVO_TUI_IDLE_WAIT_MS).
  std::chrono::nanoseconds idle_wait = kIdleWait;
  // Lines from other threads, shown as timeline notices; may be null.
  NoticeRelay* notices = nullptr;
};

// Runs the loop until the user leaves, an exit is requested or input ends.
// Throws for a failed draw or terminal input.
// Where the loop runs: a real terminal, or a desktop tab's native surface.
using Surface = std::variant<TerminalSurface, NativeSurface*>;

// The view of a desktop tab now.
NativeViewState native_view_state(const Session& app, const NativeSurface& surface);
// Shows the desktop that a model switch is under way: the view now, marked
// as switching model and without its option panel.
void publish_switching_model(const Session& app, NativeSurface& surface);
// Makes `app` a desktop tab's session: the desktop's features, and a model
// switch shown on `surface` as it starts.
void present_on_desktop(Session& app, NativeSurface& surface);

kelvo_base::Task<void> run_surface(TuiApp& app, Surface surface,
                                   std::optional<kelvo_app_client::transcript::TranscriptRecorder> recorder,
                                   bool record_frames);
// A desktop tab's session on its surface: the same loop, with no terminal
// view (the window draws what the session publishes).
kelvo_base::Task<void> run_on_desktop(Session& session, NativeSurface& surface);

}  // namespace kelvo_tui::app
