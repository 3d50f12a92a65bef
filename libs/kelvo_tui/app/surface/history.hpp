// The thread sidebar of a desktop tab: a service task beside the tab's
// headless UI loads the project's threads from the app server, publishes them
// as small rows on a latest-value channel that the window subscribes to,
// reloads when asked and carries out the sidebar's thread actions.
//
//   ThreadHistory history;                                  // owned by the surface
//   auto [refresh, threads] = history.subscribe();          // the window's handles
//   auto service = serve_thread_history(history, app);      // before the tab's loop
//   refresh.request();                                      // "load again"
//   co_await threads.changed();
//   auto moved = co_await refresh.perform(native_thread_action::Archive{}, id, "kelvo");
//   service->abort();                                       // when the loop ends
//
// There are no timers: the list changes only when a refresh is requested.
// Every failure the window sees is a plain text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/channel/watch.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_protocol {
struct Thread;
}

namespace kelvo_tui::app {

class Session;

class TuiApp;
class ProjectRoot;

// Starts the service on `executor`: none (and nothing sent) when the window
// has not subscribed. A present value is reset to "not loaded", one load is
// asked for and a fresh action queue attached. The owner aborts the task
// when the tab's loop ends; it also ends by itself once nobody subscribes.
std::optional<kelvo_base::JoinHandle<void>> serve_thread_history(ThreadHistory& history, ThreadHistoryTarget target,
                                                                 const kelvo_base::Executor& executor);
// The same for a tab's application, on the calling thread's runtime.
std::optional<kelvo_base::JoinHandle<void>> serve_thread_history(ThreadHistory& history, const Session& app);

namespace history {

// The folder the sidebar lists: the project's stored path, none for the
// default project (the current directory).
std::optional<std::string> project_path(const ProjectRoot& root);

// The sidebar row of a protocol thread.
NativeThread summary(const kelvo_protocol::Thread& thread, std::string_view backend);

// Whether a listed thread shows in a picker or sidebar: with a folder, only
// the threads of that folder, and never an unused placeholder thread;
// otherwise every thread with a preview or a name.
bool visible(const kelvo_protocol::Thread& thread, const std::optional<std::string>& folder);

// Every visible thread of the folder, newest first, one per id. Pages
// "thread/list" by 100 (without a folder, the first page only). Throws
// kelvo_base::Error with the failure text.
kelvo_base::Task<std::vector<kelvo_protocol::Thread>> threads_list(
    std::shared_ptr<kelvo_app_client::AppClient> client, std::optional<std::string> folder);

}  // namespace history

}  // namespace kelvo_tui::app
