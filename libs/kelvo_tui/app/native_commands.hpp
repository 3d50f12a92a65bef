// The desktop tab's commands: what a click, drop, paste or key of the window
// asks of its session, each carried out by the session operation it names
// (Session's "what a front end asks by name"). Each names what it acts on
// and is ignored once that no longer matches, since the window may act on
// a view that is already out of date.
//
//   SessionChange change = co_await handle_native_command(session, std::move(input));
//   if (change.ended) ...;  // a "Close this thread?" confirmed
#pragma once

#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/session.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app {

// A confirmation, question or tool detail open keeps most inputs out: only
// titles, themes, dictation's cancel, panel steps and older history pass.
bool native_input_blocked_by_dialog(const Session& app, const NativeInput& input);

// Carries out one desktop command (terminal events are the loop's).
kelvo_base::Task<SessionChange> handle_native_command(Session& session, NativeInput input);

}  // namespace kelvo_tui::app
