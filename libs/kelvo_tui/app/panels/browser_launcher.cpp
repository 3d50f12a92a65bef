/*
 * Checks a link's scheme, then hands the URL to the platform's opener programs one after another
 * until one takes it. The awaited path waits for each opener to exit and moves on after a non-zero
 * status. The detached path settles for the first opener that starts and leaves the waiting to a
 * background task. Both note a message for each opener that failed and throw them together when
 * the list runs out.
 */
#include "kelvo_tui/app/panels/browser_launcher.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/voice/recorder.hpp"

namespace kelvo_tui::app::browser {
namespace {

// The URL goes last, as one argument of its own after the program's fixed ones. Nothing here reads
// the opener's output, so neither stream is piped.
kelvo_base::ProcessOptions opener(const BrowserProgram& program, std::string_view url) {
  kelvo_base::ProcessOptions options;
  options.program = program.label;
  options.args = program.args;
  options.args.emplace_back(url);
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  return options;
}

// Failures "a" and "b" give "failed to open browser: a; b".
std::string joined(const std::vector<std::string>& failures) {
  std::string out = "failed to open browser: ";
  for (std::size_t i = 0; i < failures.size(); ++i) out += (i ? "; " : "") + failures[i];
  return out;
}

// Waits for a detached opener so that it never lingers as a zombie.
kelvo_base::Task<void> reap(kelvo_base::ChildProcess child) {
  try {
    auto waiting = child.wait();
    co_await std::move(waiting);
  } catch (const std::exception&) {
    // only reaped: how the opener ended does not matter
  }
}

}  // namespace

std::vector<BrowserProgram> browser_programs(const kelvo_config::EnvLookup& env) {
#ifdef __APPLE__
  (void)env;
  return {{"open", {}}};
#else
  if (env("WSL_DISTRO_NAME") || env("WSL_INTEROP")) return {{"wslview", {}}, {"explorer.exe", {}}, {"xdg-open", {}}};
  return {{"xdg-open", {}}};
#endif
}

void check_openable(std::string_view url) {
  std::string scheme = "unparsable";
  // A URL that does not parse keeps the word "unparsable" for the message. That covers a bare host
  // without a scheme, since parse_uri accepts absolute URIs only. Lowercasing lets "HTTPS:"
  // through like "https:".
  if (auto parsed = boost::urls::parse_uri(url)) {
    scheme = kelvo_base::to_ascii_lower(std::string(parsed->scheme()));
    if (!url.starts_with('-') && (scheme == "http" || scheme == "https" || scheme == "mailto")) return;
  }
  throw kelvo_base::Error("refusing to open " + scheme + " link");
}

// Takes the URL and the environment by value: the coroutine still uses them after it suspends,
// when a caller's temporaries may be gone.
kelvo_base::Task<void> open_url(std::string url, kelvo_config::EnvLookup env) {
  check_openable(url);
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::string> failures;
  for (const BrowserProgram& program : browser_programs(env)) {
    // Declared outside the try so that the child outlives it; a program that cannot start is noted
    // and the next one tried.
    std::optional<kelvo_base::ChildProcess> child;
    try {
      child.emplace(kelvo_base::ChildProcess::spawn(executor, opener(program, url)));
    } catch (const std::exception& error) {
      failures.push_back(program.label + " failed: " + error.what());
      continue;
    }
    // The opener may hand the URL to a browser that outlives it.
    child->keep_group_on_drop();
    kelvo_base::ExitStatus status;
    try {
      auto waiting = child->wait();
      status = co_await std::move(waiting);
    } catch (const std::exception& error) {
      failures.push_back(program.label + " wait failed: " + error.what());
      continue;
    }
    // Starting is not enough here: an opener that ran but exited non-zero counts as failed, and
    // the loop goes on.
    if (status.success()) co_return;
    failures.push_back(program.label + " exited with " + voice::exit_status_text(status));
  }
  throw kelvo_base::Error(joined(failures));
}

void open_url_detached(std::string_view url, const kelvo_base::Executor& executor, const kelvo_config::EnvLookup& env) {
  check_openable(url);
  std::vector<std::string> failures;
  for (const BrowserProgram& program : browser_programs(env)) {
    try {
      kelvo_base::ChildProcess child = kelvo_base::ChildProcess::spawn(executor, opener(program, url));
      child.keep_group_on_drop();
      // The child moves into the background task, which owns it until it exits. A non-zero exit
      // after this point is not reported and starts no further opener.
      kelvo_base::spawn(executor, reap(std::move(child)));
      return;
    } catch (const std::exception& error) {
      failures.push_back(program.label + " failed: " + error.what());
    }
  }
  throw kelvo_base::Error(joined(failures));
}

void open_url_in_browser(std::string_view url, const kelvo_base::Executor& executor) {
  // This also swallows the refusal of check_openable, so a link of another scheme does nothing,
  // without a message.
  try {
    open_url_detached(url, executor);
  } catch (const std::exception&) {
    // ignored, as the header promises
  }
}

}  // namespace kelvo_tui::app::browser
