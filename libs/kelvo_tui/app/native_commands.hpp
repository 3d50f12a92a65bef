// The desktop tab's commands on the composer, themes, history, tool
// details and pickers: what a click, drop or paste in the window asks of the
// headless UI. Each names what it acts on and is ignored once that no longer
// matches, since the window may act on a view that is already out of date.
#pragma once

#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app {

// A confirmation, question or tool detail open keeps most inputs out: only
// titles, themes, dictation's cancel, panel steps and older history pass.
bool native_input_blocked_by_dialog(const Session& app, const NativeInput& input);

// ApplyTheme, PreviewTheme, ComposerClick, LoadOlderHistory, OpenToolDetail,
// DismissPopup, RestoreDraft, PasteImage, InsertCommand, OpenThreads and
// CopyFinished.
bool is_native_view_command(const NativeInput& input);
kelvo_base::Task<void> handle_native_view_command(Session& app, NativeInput input);

}  // namespace kelvo_tui::app
