// What the prompt tests share: a TuiApp started over the scripted client,
// keys, and running a body on a runtime until the app's requests are in.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_tui/app/state.hpp"
#include "scripted_client.hpp"

namespace kelvo_tui::testing {

inline std::shared_ptr<ScriptedClient> prompt_client() { return new_thread_client("thread-main"); }

inline std::unique_ptr<app::TuiApp> start_app(const std::shared_ptr<ScriptedClient>& client,
                                              app::ProjectRoot root = app::ProjectRoot()) {
  kelvo_base::Runtime runtime;
  return runtime.block_on(app::TuiApp::start_in_project(client, std::move(root), "", app::tui_startup::New{}, nullptr));
}

inline kelvo_term::KeyEvent key_of(kelvo_term::KeyCode::Kind kind) { return kelvo_term::key(kelvo_term::KeyCode::of(kind)); }

// Shows the answers of the interrupts sent, as the loop does once each has
// one.
inline kelvo_base::Task<void> collect_interrupts(app::TuiApp& app) {
  for (int i = 0; i < 200 && !app.pending_interrupts.empty(); ++i) {
    auto finishing = app.finish_interrupts_if_ready();
    co_await std::move(finishing);
    auto pausing = kelvo_base::sleep(std::chrono::milliseconds(5));
    co_await std::move(pausing);
  }
}

}  // namespace kelvo_tui::testing
