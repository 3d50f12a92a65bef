// The switcher's slow rows (setting a project up over SSH and, later, the
// sandbox services): the work runs on the program's asynchronous runtime,
// its outcome comes back on the UI thread and is applied only while the
// switcher still shows the busy page that started it (the same token).
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_desktop/model/checkout.hpp"
#include "kelvo_desktop/model/switcher.hpp"
#include "kelvo_desktop/model/workspace.hpp"

namespace kelvo_desktop::model::compute {
struct Service;
}

namespace kelvo_desktop::model::switcher {

struct Failure {
  std::string text;
  std::exception_ptr error;  // what was thrown, for telling kinds of error apart
};
template <typename T>
using Outcome = std::variant<T, Failure>;

// Runs tasks away from the UI thread and posts back onto it.
class Background {
 public:
  virtual ~Background() = default;
  virtual void spawn(kelvo_base::Task<void> work) = 0;
  // Runs `fn` on the UI thread (dropped once the window has gone).
  virtual void post(std::function<void()> fn) = 0;
};

namespace detail {
template <typename T>
kelvo_base::Task<void> run_and_post(std::shared_ptr<Background> background, kelvo_base::Task<T> work,
                                    std::function<void(Outcome<T>)> done) {
  std::optional<Outcome<T>> out;
  try {
    out.emplace(std::in_place_index<0>, co_await std::move(work));
  } catch (const std::exception& e) {
    out.emplace(Failure{e.what(), std::current_exception()});
  }
  background->post([out = std::move(*out), done = std::move(done)]() mutable { done(std::move(out)); });
}
}  // namespace detail

// `work` in the background; `done` with its value or failure on the UI thread.
template <typename T>
void run_in_background(const std::shared_ptr<Background>& background, kelvo_base::Task<T> work,
                       std::function<void(Outcome<T>)> done) {
  background->spawn(detail::run_and_post<T>(background, std::move(work), std::move(done)));
}

// What the remote rows need from the window.
struct RemoteContext {
  std::shared_ptr<Background> background;
  checkout::Remote remote;
  // The open switcher when an outcome arrives; none once it has closed or
  // the window has gone.
  std::function<Switcher*()> current;
  // Closes the open switcher (its outcome opened a project).
  std::function<void()> close;
  std::function<void()> redraw;
  // The sandbox-machine tool, "--no-update" included.
  kelvo_base::ProcessOptions lumo_cli;
  // Checks that a destination is a usable remote (throws its error).
  std::function<void(const std::string& destination)> check_destination;
  // Opens a web page in the browser.
  std::function<void(const std::string& url)> open_url;
  // The cloud-sandbox service (compute_screen.hpp); none: its rows do nothing.
  std::shared_ptr<compute::Service> cloud;
  // The system clipboard's text (empty without text), for saving a key.
  std::function<std::string()> clipboard;
};

// The project folder of the active project when it is a local folder.
std::optional<std::filesystem::path> active_folder(const Workspace& ws);

// The SSH set-up of a `SetupOn` row: the preparing page with a new token and
// "Preparing project on <host>…", then the checkout of the active project's
// GitHub repository on the host. A target closes the switcher and opens as
// a remote project; an error takes the status row's place.
void setup_ssh(Workspace& ws, Switcher& s, std::string host, const RemoteContext& cx);

// The outcome of a set-up, applied when `s` still shows the preparing page
// of `token`; whether it was.
bool apply_setup(Workspace& ws, Switcher& s, const Switcher::Token& token, const Outcome<std::string>& outcome,
                 const std::function<void()>& close);

}  // namespace kelvo_desktop::model::switcher
