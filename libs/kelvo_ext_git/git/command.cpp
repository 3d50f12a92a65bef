/*
 * Runs git as a child process and turns what comes back into text or a version-control failure,
 * and holds the helpers that check paths and cut git's output apart. A call to git_at first looks
 * up the programs the repository names, then builds the argument list with overriding settings in
 * front, runs it through run_git_process and sorts the outcome into start error, timeout, bad exit
 * or output. Nothing is shared between calls: arguments, options and results travel by value
 * through the coroutines.
 */
#include "kelvo_ext_git/git/command.hpp"

#include <exception>
#include <optional>

#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_git/git/repository_programs.hpp"

namespace kelvo_ext_git::git {

namespace vc = kelvo_api::version_control;

namespace {

// Whole seconds are written as seconds, all else as milliseconds: 30000 ms gives "30s", 1500 ms
// gives "1500ms". Parts below a millisecond are cut off.
std::string duration_text(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// git_at passes no exit code when a preparing step threw, git did not start or the time ran out.
[[noreturn]] void fail_command(const std::string& provider_id, vc::VcsOperation operation, std::string command,
                               std::optional<int> exit_code, std::string stderr_text) {
  throw vc::VcsFailure(vc::VcsError{
      vc::vcs_error::CommandFailed{provider_id, operation, std::move(command), exit_code, std::move(stderr_text)}});
}

[[noreturn]] void fail_path(const std::string& provider_id, const std::string& path, std::string message) {
  throw vc::VcsFailure(vc::VcsError{vc::vcs_error::PathInvalid{provider_id, path, std::move(message)}});
}

}  // namespace

std::vector<std::string> without_repository_programs(std::vector<std::string> args) {
  // core.fsmonitor names a program git starts to learn what changed: a
  // repository unpacked from elsewhere would run its own on every check.
  // Turned off, git looks at the files itself, with the same answers.
  args.insert(args.begin(), {"-c", "core.fsmonitor=false"});
  return args;
}

std::string command_text(const std::vector<std::string>& args) {
  std::string text = "git";
  for (const auto& arg : args) {
    text += ' ';
    text += arg;
  }
  return text;
}

kelvo_base::Task<GitProcessRun> run_git_process(std::filesystem::path cwd, std::vector<std::string> args,
                                                GitRunOptions options) {
  kelvo_base::ProcessOptions process;
  process.program = "git";
  process.args = std::move(args);
  process.cwd = std::move(cwd);
  process.env = std::move(options.env);
  GitProcessRun ran;
  try {
    auto running = kelvo_base::run_process(std::move(process), options.timeout);
    ran.output = co_await std::move(running);
  } catch (const std::exception& e) {
    // The output stays empty here, which is how callers tell a git that never started from one
    // that failed.
    ran.start_error = e.what();
  }
  co_return ran;
}

kelvo_base::Task<std::string> git_at(std::filesystem::path cwd, std::vector<std::string> args,
                                     std::string provider_id, vc::VcsOperation operation, GitRunOptions options) {
  // Taken before the arguments are moved and extended, so errors show the command the caller asked
  // for, without the added settings.
  std::string command = command_text(args);
  RepositoryPrograms programs;
  try {
    auto overriding = repository_programs(cwd, options);
    programs = co_await std::move(overriding);
  } catch (const std::exception& e) {
    fail_command(provider_id, operation, std::move(command), std::nullopt, e.what());
  }
  // A receive-pack named by the user (or asked of a host) is kept.
  if (!programs.trusted && !args.empty() && args.front() == "push" &&
      (!programs.receive_pack || *programs.receive_pack == "git-receive-pack")) {
    try {
      auto finding = local_receive_pack(cwd, args, options, programs.settings);
      if (auto receive_pack = co_await std::move(finding)) programs.receive_pack = std::move(*receive_pack);
    } catch (const std::exception& e) {
      fail_command(provider_id, operation, std::move(command), std::nullopt, e.what());
    }
  }
  std::vector<std::string> full = without_repository_programs(with_transport_programs(std::move(args), programs));
  // git takes "-c" settings only ahead of the subcommand. Position 2 is just past the "-c",
  // "core.fsmonitor=false" pair, so the new settings neither split that pair nor land behind
  // "push" or "fetch".
  full.insert(full.begin() + 2, programs.settings.begin(), programs.settings.end());
  // Copied out because the options are moved into the run, and the timeout message still needs the
  // limit.
  const auto timeout = options.timeout;
  auto running = run_git_process(std::move(cwd), std::move(full), std::move(options));
  GitProcessRun ran = co_await std::move(running);
  std::optional<kelvo_base::ProcessOutput>& output = ran.output;
  if (!output) fail_command(provider_id, operation, std::move(command), std::nullopt, std::move(ran.start_error));
  // Asked before the exit status, so a git stopped at the limit is reported as timed out and not
  // as an ordinary failure.
  if (output->timed_out) {
    fail_command(provider_id, operation, std::move(command), std::nullopt,
                 "timed out after " + duration_text(timeout));
  }
  if (!output->status.success()) {
    std::string stderr_text(kelvo_base::trim(kelvo_base::from_utf8_lossy(output->stderr_bytes)));
    // A sync that could not sign in may have needed the helper, the ssh
    // command or the transport the repository names: the user is told why
    // it did not run and how to let it.
    const bool sync = operation == vc::VcsOperation::SyncFetch || operation == vc::VcsOperation::SyncPull ||
                      operation == vc::VcsOperation::SyncPush;
    if (sync && !programs.trusted && !programs.withheld.empty()) {
      if (!stderr_text.empty()) stderr_text += "\n";
      stderr_text += withheld_programs_note(programs.withheld);
    }
    // The exit code is passed on unchanged: stage_and_commit reads code 1 of "diff --cached
    // --quiet" as "something is staged".
    fail_command(provider_id, operation, std::move(command), output->status.code, std::move(stderr_text));
  }
  co_return kelvo_base::from_utf8_lossy(output->stdout_bytes);
}

std::string normalized_relative_path(const std::string& provider_id, const std::string& path) {
  // A NUL would cut the argument short on its way to git.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
    fail_path(provider_id, path, "path must be a relative repository path");
  }
  // The checks below run on the converted text, the same text that is returned: "a\..\b" becomes
  // "a/../b" and is refused for its ".." part.
  std::string text = kelvo_base::from_utf8_lossy(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.front() == ':') fail_path(provider_id, path, "git pathspec magic is not allowed");
  for (std::string_view part : kelvo_base::split(text, "/")) {
    if (part.empty() || part == "." || part == "..") {
      fail_path(provider_id, path, "path must stay inside the repository");
    }
  }
  return text;
}

// "a\0b\0" gives "a" and "b". Empty pieces between two NULs are kept, so callers that want none
// drop them themselves.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> split_text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.emplace_back(text, start);
      break;
    }
    std::size_t stop = end;
    // The bound keeps an empty first line from reading before the text. "a\r\nb" gives "a" and
    // "b", while a carriage return ending a last line without a line feed stays.
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text, start, stop - start);
    start = end + 1;
  }
  return lines;
}

}  // namespace kelvo_ext_git::git
