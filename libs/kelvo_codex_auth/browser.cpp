/*
 * Runs the system's URL openers one after another, each as a child process, until one exits with
 * success. Each failure is kept as text, so the error thrown at the end names every program that
 * was tried.
 */
#include "kelvo_codex_auth/browser.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <exception>

#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_codex_auth::browser {

std::vector<std::string> browser_programs() {
#ifdef __APPLE__
  return {"open"};
#else
  // Either variable is enough to pick the WSL list; xdg-open stays last there as the fallback.
  if (std::getenv("WSL_DISTRO_NAME") != nullptr || std::getenv("WSL_INTEROP") != nullptr) {
    return {"wslview", "explorer.exe", "xdg-open"};
  }
  return {"xdg-open"};
#endif
}

kelvo_base::Task<void> open_browser(std::string url) {
  std::vector<std::string> failures;
  for (const std::string& program : browser_programs()) {
    kelvo_base::ProcessOptions options;
    options.program = program;
    options.args = {url};
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    // An exception from spawning or waiting counts against this program only, and the loop goes on
    // to the next.
    try {
      kelvo_base::ChildProcess child = kelvo_base::ChildProcess::spawn(co_await boost::asio::this_coro::executor, options);
      // The opener hands the URL to a browser that it starts in the
      // background: that browser must outlive the opener.
      child.keep_group_on_drop();
      auto waiting = child.wait();
      const kelvo_base::ExitStatus status = co_await std::move(waiting);
      if (status.success()) co_return;
      // A status without an exit code is reported by its signal number, or 0 if that is absent
      // too.
      failures.push_back(program + " exited with " +
                         (status.code ? "exit status: " + std::to_string(*status.code)
                                      : "signal: " + std::to_string(status.signal.value_or(0))));
    } catch (const std::exception& error) {
      failures.push_back(program + " failed: " + error.what());
    }
  }
  throw kelvo_base::Error("failed to open browser: " + kelvo_base::join(failures, "; "));
}

}  // namespace kelvo_codex_auth::browser
