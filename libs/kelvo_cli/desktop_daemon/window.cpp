/*
 * Starts the kelvo-desktop program as a detached process and reports only whether the start
 * worked. run_zinto_cli passes its words unchanged to open_window, which insists on a display
 * first and then hands each candidate path to start_desktop until one starts. The spawn error
 * number decides between trying the next candidate and throwing.
 */
#include "kelvo_cli/desktop_daemon/window.hpp"

#include <signal.h>
#include <spawn.h>

#include <cerrno>

#include "kelvo_base/child_signals.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_cli/desktop_daemon/connect.hpp"
#include "kelvo_cli/desktop_daemon/folder.hpp"

extern char** environ;

namespace kelvo::desktop_daemon {
namespace {

// 0 when started, else the spawn error. The child inherits the standard
// streams, environment and folder, and keeps running on its own: it is never
// waited for (the command ends right after).
int start_desktop(const std::string& program, bool search_path, const std::vector<std::string>& arguments) {
  // All strings must be in place before their pointers are collected below: a later push_back
  // could reallocate the vector and leave argv pointing at freed text.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  kelvo_base::set_default_child_signals(attributes);
  pid_t pid = -1;
  // Both calls return the error number instead of setting errno, so rc alone carries the reason.
  int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ)
                       : ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  return rc;
}

}  // namespace

void open_window(const std::vector<std::string>& arguments, const std::filesystem::path& executable) {
  require_display();
  struct Candidate {
    std::string program;
    bool search_path;
  };
  const Candidate candidates[] = {{(executable.parent_path() / "kelvo-desktop").string(), false},
                                  {"kelvo-desktop", true}};
  for (const Candidate& candidate : candidates) {
    int rc = start_desktop(candidate.program, candidate.search_path, arguments);
    if (rc == 0) return;
    // ENOENT alone moves on to the next candidate; EACCES, for example, ends the search here.
    if (rc != ENOENT) throw kelvo_base::Error(kelvo_base::os_error_message(rc));
  }
  throw kelvo_base::Error(std::string(kNoDesktopProgram));
}

void open_window(const std::vector<std::string>& arguments) { open_window(arguments, current_executable()); }

kelvo_base::Task<void> run_zinto_cli(commands::Command, commands::Words words) {
  open_window(words);
  co_return;
}

}  // namespace kelvo::desktop_daemon
