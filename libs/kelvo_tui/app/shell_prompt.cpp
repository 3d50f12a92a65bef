#include "kelvo_tui/app/shell_prompt.hpp"

#include <cstdlib>
#include <string>

#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app {

namespace {

// Far more than the transcript shows, and bounded so that an endless writer
// cannot exhaust memory (past it the oldest output is dropped).
constexpr std::size_t kCapturedBytes = 4 * 1024 * 1024;

std::string shell_program() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && kelvo_base::is_valid_utf8(shell)) return shell;
  return "/bin/sh";
}

}  // namespace

std::string truncate_for_transcript(std::string_view text, std::size_t max_chars) {
  const std::string_view kept = kelvo_base::truncate_chars(text, max_chars);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "\n... output truncated ...";
}

std::string shell_output_text(std::string_view out, std::string_view err) {
  std::string text = kelvo_base::from_utf8_lossy(out);
  if (!err.empty()) {
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += kelvo_base::from_utf8_lossy(err);
  }
  text.resize(kelvo_base::trim_end(text).size());
  if (text.empty()) text = "(no output)";
  return truncate_for_transcript(text, kShellTranscriptChars);
}

kelvo_base::Task<ShellCommandResult> run_shell_command(std::string command, std::optional<std::filesystem::path> cwd,
                                                       std::chrono::steady_clock::duration limit) {
  kelvo_base::ProcessOptions options;
  options.program = shell_program();
  options.args = {"-lc", std::move(command)};
  options.cwd = std::move(cwd);
  options.max_output_bytes = kCapturedBytes;
  options.output_wait_after_exit = kShellOutputWaitAfterExit;
  kelvo_base::ProcessOutput output;
  try {
    auto running = kelvo_base::run_process(std::move(options), limit);
    output = co_await std::move(running);
  } catch (const std::exception& error) {
    co_return ShellCommandResult{false, error.what()};
  }
  if (output.timed_out) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    const std::string shown = millis % 1000 == 0 ? std::to_string(millis / 1000) + "s" : std::to_string(millis) + "ms";
    co_return ShellCommandResult{false, "timed out after " + shown};
  }
  std::string text = shell_output_text(output.stdout_bytes, output.stderr_bytes);
  if (output.output_left_open) {
    text += "\n[a process the command started kept its output open; it was stopped " +
            std::to_string(kShellOutputWaitAfterExit.count()) + " s after the command exited]";
  }
  if (output.status.success()) co_return ShellCommandResult{true, std::move(text)};
  const std::string status = output.status.code ? std::to_string(*output.status.code) : std::string("signal");
  co_return ShellCommandResult{false, "exit status " + status + ": " + text};
}

}  // namespace kelvo_tui::app
