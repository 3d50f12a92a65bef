#include "kelvo_cli/entry.hpp"

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/allocator.hpp"
#include "kelvo_base/async/quiet.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/thread.hpp"
#include "kelvo_cli/app_server/app_server_command.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/dispatch.hpp"
#include "kelvo_cli/help.hpp"
#include "kelvo_term/printable_text.hpp"

namespace kelvo {

namespace {

// Exec and the one-shot subcommands: their tasks mostly wait on each other
// and on the blocking pool, and each hand-over woke an idle worker when
// every live task had one. The terminal UI and the servers keep a worker
// per live task; a word not listed here does too.
bool runs_once(const std::vector<std::string>& arguments) {
  static constexpr std::string_view kOnce[] = {
      "exec",     "skill",    "skills",      "tasks",        "ps",      "automation", "automations",
      "eval",     "workflow", "workflows",   "marketplace",  "marketplaces", "plugin", "plugins",
      "setup",    "memory",   "media",       "knowledge",    "speech",  "thread",     "forks",
      "runners",  "chrome",   "stats",       "team",         "replay",  "auth",       "zinto",
      "install",  "remove",   "update",      "package",      "packages", "commands",  "pagewick"};
  return !arguments.empty() && std::find(std::begin(kOnce), std::end(kOnce), arguments[0]) != std::end(kOnce);
}

// Exec ends the process as soon as its runtime has nothing left to run:
// stopping the runtime and the exit's destructors (thread joins, stacks
// unmapped, the io_context torn down) took about a millisecond after the
// answer and store nothing. Every store write, sink commit and closed file of
// the run is done inside the command before it returns; what may still be
// ending (the app server's event bridges, a blocking job, the store's idle
// writes) is waited for here, and a runtime that does not go quiet in time is
// stopped the usual way.
bool ends_without_teardown(const std::vector<std::string>& arguments) {
  return !arguments.empty() && arguments[0] == "exec";
}

// `exec resume …`: a run whose one turn begins by reading a stored thread.
bool resumes_a_thread(const std::vector<std::string>& arguments) {
  return ends_without_teardown(arguments) &&
         std::find(arguments.begin() + 1, arguments.end(), "resume") != arguments.end();
}
constexpr std::chrono::milliseconds kQuietWait{50};

[[noreturn]] void end_now(int status) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that the sanitizer runs at exit.
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

int report(const std::exception& error) {
  // A word the command does not know: the problem and the command's usage,
  // as a usage error is shown, not as a failure report.
  const auto* usage = dynamic_cast<const help::UsageError*>(&error);
  std::string text = usage != nullptr ? std::string(usage->what()) : kelvo_base::format_error_report(error);
  // An error may quote what a server or a model sent (an error body, a
  // failed call): at a terminal its escape sequences are shown, not obeyed.
  if (::isatty(STDERR_FILENO) == 1) text = kelvo_term::printable_text(text);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return usage != nullptr ? help::kUsageExitStatus : 1;
}

// What a command printed has reached standard output, or the run fails: a
// listing or a version lost to a full disk or a closed descriptor is no
// answer for the script that took status 0 for one.
void require_stdout_written() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && std::ferror(stdout) == 0) return;
  // An earlier write's reason is not kept by the stream: none is made up.
  if (flushed || errno == 0) throw kelvo_base::Error("writing standard output failed");
  kelvo_base::Error failure(kelvo_base::os_error_message(errno));
  throw std::move(failure.context("writing standard output"));
}

// A standard descriptor that the caller closed (`<&-`, `>&-`) is held by
// /dev/null opened the other way round: its reads and writes still fail with
// EBADF as a closed one's do, but no descriptor the program opens takes its
// number (the app server read its input from the runtime's own eventfd and
// hung; an output file as fd 1 would have taken the answer).
void hold_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      (void)::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace

int run(int argc, char** argv) {
  hold_closed_standard_descriptors();
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A write past the file size limit (ulimit -f) then fails with EFBIG and
  // is reported like a full disk, instead of killing the process unsaid.
  // Children get the default back (posix_spawn's SETSIGDEF).
  ::signal(SIGXFSZ, SIG_IGN);
  try {
    if (try_print_version(arguments)) {
      require_stdout_written();
      return 0;
    }
    // --config-dir is applied here, on the only thread of the process, so
    // that no thread can read the environment while it changes.
    auto [rest, dir] = args::extract_global_config_dir(arguments);
    if (dir) args::apply_config_dir_override(*dir);
    arguments = std::move(rest);
    // Help starts nothing: no runtime, no terminal UI, no server.
    if (std::optional<int> status = help::answer_help(arguments)) {
      require_stdout_written();
      return *status;
    }
    if (!arguments.empty() && arguments[0] == "app-server") {
      // The app server runs on its own large-stack thread with its own
      // runtime; starting the dispatcher's runtime first would only cost.
      app_server::run_app_server_on_large_stack(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
      require_stdout_written();
      return 0;
    }
  } catch (const std::exception& error) {
    return report(error);
  }
  const auto run_command = [&]() -> int {
    // Up to one worker per processor, started as tasks appear. A run
    // that ends by itself has one, and more only while a call that
    // blocks (or a long computation) holds every worker up.
    kelvo_base::RuntimeOptions options;
    options.workers_on_demand = true;
    if (runs_once(arguments)) options.eager_workers = 1;
    // A resume's one turn starts by reading its thread's logs, a long
    // thread's on several threads at once; only this thread has run so far.
    // A new thread has no logs to read and keeps the smaller heap.
    if (resumes_a_thread(arguments)) kelvo_base::set_one_task_allocator_options();
    kelvo_base::Runtime runtime(options);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer reports each finished thread the exit frees
    // unjoined; its builds end the usual way, whose joins it checks.
    const bool quick_end = false;
#else
    const bool quick_end = ends_without_teardown(arguments);
#endif
    int status = runtime.block_on(run_cli(std::move(arguments)));
    if (status == 0) {
      try {
        require_stdout_written();
      } catch (const std::exception& error) {
        status = report(error);
      }
    }
    if (quick_end && kelvo_base::wait_until_quiet(runtime, kQuietWait)) end_now(status);
    runtime.stop();
    return status;
  };
  try {
    // Exec's main thread only waits for the command's end on the runtime's
    // workers and then ends the process: it needs no large stack, and a
    // thread of its own cost a start and a hand-over before any work began.
    if (ends_without_teardown(arguments)) return run_command();
    return kelvo_base::run_on_thread({std::string(kelvo_base::kMainThreadName), kelvo_base::kThreadStackSize},
                                     run_command);
  } catch (const std::exception& error) {
    return report(error);
  } catch (...) {
    // Not an error value at all: something escaped that nobody threw on
    // purpose. Its payload has no text to show.
    return report(kelvo_base::Error("Kelvo main thread panicked: <non-error payload>"));
  }
}

}  // namespace kelvo
