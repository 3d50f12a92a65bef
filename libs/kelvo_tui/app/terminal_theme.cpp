/*
 * Works out from environment variables, and inside tmux from the output of `tmux info`, whether
 * the background is dark and whether 24-bit colour is shown. For each question one function
 * fetches the text, through the lookup and runner it is given, and others only judge that text, so
 * the judging needs no terminal or process. A value that is missing or not valid UTF-8 counts as
 * no evidence, not as an error.
 */
#include "kelvo_tui/app/terminal_theme.hpp"

#include <chrono>
#include <cstdint>

#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool names_true_color(std::string_view value) {
  std::string lower = kelvo_base::to_ascii_lower(value);
  return contains(lower, "truecolor") || contains(lower, "24bit");
}

// Empty text passes too, so in tmux_info_reports_true_color a line that starts with a colon loses
// that colon as if a number stood before it.
bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr std::size_t kMaxOutputBytes = 1 << 20;
constexpr auto kRunLimit = std::chrono::seconds(2);

// Output of a run that exited with status 0 within the time limit and wrote
// at most the limit; none otherwise.
std::optional<std::string> run_captured(const std::vector<std::string>& argv) {
  using Stream = kelvo_base::BlockingRunOptions::Stream;
  kelvo_base::BlockingRunOptions options;
  options.argv = argv;
  options.stdin_mode = Stream::Null;
  options.stdout_mode = Stream::Pipe;
  options.stderr_mode = Stream::Null;
  // One byte more than is accepted, so that the size check after the run can tell output of
  // exactly 1,048,576 bytes, which is kept, from longer output, which is refused.
  options.output_limit = kMaxOutputBytes + 1;
  options.time_limit = kRunLimit;
  kelvo_base::BlockingRunResult run = kelvo_base::run_blocking(options);
  if (!run.ok() || run.output.size() > kMaxOutputBytes) return std::nullopt;
  return std::move(run.output);
}

}  // namespace

const CommandRunner& system_command_runner() {
  // Built on the first call and kept until the process ends, so the reference stays usable as a
  // default argument of detect_terminal_color_depth.
  static const CommandRunner runner = run_captured;
  return runner;
}

std::optional<bool> colorfgbg_is_dark(std::string_view value) {
  // The last field is the background: "15;0" and "15;default;0" both give "0", and a value without
  // a semicolon is read whole.
  std::size_t semi = value.rfind(';');
  std::string_view part = semi == std::string_view::npos ? value : value.substr(semi + 1);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  unsigned index = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the number never passes 2559 and cannot overflow, however long
    // the value is.
    if (index > 255) return std::nullopt;
  }
  // Indexes 0 to 6 and 8 are dark, 7 and 9 to 15 light; 16 to 255 parse but give no answer.
  if (index <= 6 || index == 8) return true;
  if (index <= 15) return false;
  return std::nullopt;
}

std::optional<bool> detect_dark_background(const kelvo_config::EnvLookup& env) {
  std::optional<std::string> value = env("COLORFGBG");
  if (!value || !kelvo_base::is_valid_utf8(*value)) return std::nullopt;
  return colorfgbg_is_dark(*value);
}

bool tmux_info_reports_true_color(std::string_view info) {
  for (std::string_view raw : kelvo_base::split(info, "\n")) {
    std::string_view line = kelvo_base::trim(raw);
    // tmux numbers its capability lines: "197: Tc: (flag) true".
    std::size_t colon = line.find(':');
    // "197: Tc: (flag) true" becomes "Tc: (flag) true", and the colon is looked up again because
    // the old position belonged to the longer line. A line without a number keeps its first field
    // as the key.
    if (colon != std::string_view::npos && all_ascii_digits(kelvo_base::trim(line.substr(0, colon)))) {
      line = kelvo_base::trim(line.substr(colon + 1));
      colon = line.find(':');
    }
    if (colon == std::string_view::npos) continue;
    std::string_view key = kelvo_base::trim(line.substr(0, colon));
    if (key != "Tc" && key != "RGB") continue;
    std::string value = kelvo_base::to_ascii_lower(kelvo_base::trim(line.substr(colon + 1)));
    // A capability line that reads otherwise does not end the search: a later Tc or RGB line may
    // still say yes.
    if (contains(value, "true") || contains(value, "enabled")) return true;
  }
  return false;
}

bool detect_terminal_color_depth(const kelvo_config::EnvLookup& env, const CommandRunner& run) {
  auto valid_or_empty = [&](std::string_view name) {
    std::optional<std::string> value = env(name);
    return value && kelvo_base::is_valid_utf8(*value) ? *value : std::string();
  };
  if (names_true_color(valid_or_empty("COLORTERM"))) return true;
  // Being set is enough, even to an empty value. This comes after COLORTERM so that a clear answer
  // there starts no program; a failed run falls through to TERM.
  if (env("TMUX")) {
    std::optional<std::string> info = run({"tmux", "info"});
    if (info && kelvo_base::is_valid_utf8(*info) && tmux_info_reports_true_color(*info)) return true;
  }
  return names_true_color(valid_or_empty("TERM"));
}

}  // namespace kelvo_tui::app
