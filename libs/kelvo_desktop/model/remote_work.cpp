/*
 * Sets a project up over SSH for the switcher and applies what comes back. setup_ssh shows the
 * preparing page under a fresh token and hands a coroutine to the background. Its callback looks
 * up whichever switcher is open by then, and apply_setup compares tokens, so an outcome for a page
 * that was left or restarted changes nothing.
 */
#include "kelvo_desktop/model/remote_work.hpp"

namespace kelvo_desktop::model::switcher {

namespace {

// Parameters are taken by value because the coroutine frame must own them: the caller has returned
// long before the work resumes.
kelvo_base::Task<std::string> prepare_over_ssh(checkout::Remote remote, std::string destination,
                                               std::optional<std::filesystem::path> folder) {
  std::string repo = co_await checkout::origin(std::move(folder));
  co_return co_await checkout::setup(std::move(remote), std::move(destination), std::move(repo));
}

}  // namespace

std::optional<std::filesystem::path> active_folder(const Workspace& ws) {
  const Project* p = ws.active_project();
  if (!p) return std::nullopt;
  if (const auto* local = std::get_if<target::Local>(&p->target)) return std::filesystem::path(local->path);
  return std::nullopt;
}

void setup_ssh(Workspace& ws, Switcher& s, std::string host, const RemoteContext& cx) {
  // Only the pointer's identity matters, not the 0. The callback keeps a copy, so the address
  // cannot be reused by a later set-up while this one is pending.
  auto token = std::make_shared<const int>(0);
  s.set_page(Page::Preparing);
  s.preparing = token;
  s.preparing_status = "Preparing project on " + host + "\u2026";
  // A plain host becomes an ssh:// destination, so that the checkout's
  // "<destination>/<path>" reads back as a host and a folder.
  std::string destination = host.find("://") == std::string::npos ? "ssh://" + host : host;
  // The active folder is read here, before the work leaves the UI thread. `ws` is captured as a
  // plain pointer and must outlive the callback; the switcher is not captured, since it may close
  // meanwhile.
  run_in_background<std::string>(
      cx.background, prepare_over_ssh(cx.remote, std::move(destination), active_folder(ws)),
      [ws = &ws, token, current = cx.current, close = cx.close, redraw = cx.redraw](Outcome<std::string> out) {
        Switcher* open = current ? current() : nullptr;
        if (open && apply_setup(*ws, *open, token, out, close) && redraw) redraw();
      });
}

bool apply_setup(Workspace& ws, Switcher& s, const Switcher::Token& token, const Outcome<std::string>& outcome,
                 const std::function<void()>& close) {
  if (s.page() != Page::Preparing || !s.preparing || s.preparing != token) return false;
  if (const auto* failure = std::get_if<Failure>(&outcome)) {
    // The page and its token stay as they are; true makes the caller redraw the new status text.
    s.preparing_status = failure->text.empty() ? "SSH setup failed" : failure->text;
    return true;
  }
  const std::string target = std::get<std::string>(outcome);
  // `s` must not be used from here on, as closing may end its life.
  if (close) close();
  ws.open_project(target::Ssh{target});
  return true;
}

}  // namespace kelvo_desktop::model::switcher
