// What the prompt tests share: a TuiApp started over the scripted client,
// keys, and running a body on a runtime until the app's requests are in.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include "kelvo_base/async/runtime.hpp"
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

// Runs the handlers of the requests sent in the background once their
// answers are in, as the loop does; the requests they send in turn too.
// True when a handler changed the view.
inline kelvo_base::Task<bool> collect_answers(app::TuiApp& app) {
  bool changed = false;
  while (!app.background_requests.empty()) {
    bool in = false;
    for (app::BackgroundRequest& request : app.background_requests) {
      if (!request.task.valid()) continue;  // held behind another
      if (!request.task.is_finished()) {
        auto joining = request.task.join();
        co_await std::move(joining);
      }
      in = true;
      break;
    }
    if (!in) break;  // held behind an answer that never comes
    auto finishing = app.finish_background_requests_if_ready();
    changed |= co_await std::move(finishing);
  }
  co_return changed;
}

// `work`, then the handlers of the answers it asked for in the background,
// as the loop runs them once they are in.
template <typename T>
kelvo_base::Task<T> answered(app::TuiApp& app, kelvo_base::Task<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    auto collecting = collect_answers(app);
    co_await std::move(collecting);
  } else {
    T value = co_await std::move(work);
    auto collecting = collect_answers(app);
    co_await std::move(collecting);
    co_return value;
  }
}

}  // namespace kelvo_tui::testing
