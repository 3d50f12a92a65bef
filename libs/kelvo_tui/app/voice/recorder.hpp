// The recorder behind dictation: an outside program, run through the user's
// shell, that writes the recording to its standard output. Stopping it is a
// ladder: SIGINT, then SIGTERM after 3 s, then SIGKILL after 1 s more.
//
//   Recorder rec = Recorder::spawn(executor, "rec -q -t wav -");
//   ...
//   std::string wav = co_await finish_recording(std::move(rec));  // throws kelvo_base::Error
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_tui::app::voice {

// A recording longer than this is stopped as if the user had stopped it.
inline constexpr std::size_t kMaxRecordingBytes = std::size_t{50} * 1024 * 1024;
inline constexpr std::chrono::minutes kMaxRecordingTime{10};

// `name` when a folder of PATH holds a regular file of that name.
std::optional<std::string> find_recorder(std::string_view name,
                                         const kelvo_config::EnvLookup& env = kelvo_config::process_env());
// "rec -q -t wav -" or "arecord -q -f S16_LE -r 16000 -c 1 -t wav -", the
// first whose program is on PATH.
std::optional<std::string> auto_record_command(const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// "exit status: N" or "signal: N".
std::string exit_status_text(const kelvo_base::ExitStatus& status);

struct RecorderTimings {
  std::chrono::milliseconds after_interrupt{3000};
  std::chrono::milliseconds after_terminate{1000};
  std::chrono::milliseconds reader{1000};
};

class Recorder {
 public:
  // Runs `command` as `$SHELL -lc "exec <command>"` (SHELL unset: /bin/sh)
  // with all three streams piped. Throws kelvo_base::Error when it cannot
  // start.
  static Recorder spawn(const kelvo_base::Executor& executor, std::string_view command,
                        const kelvo_config::EnvLookup& env = kelvo_config::process_env());
  Recorder(Recorder&&) noexcept = default;
  Recorder& operator=(Recorder&&) noexcept = default;

  // The status once the recorder has exited; never waits.
  std::optional<kelvo_base::ExitStatus> exit_status();
  // The recording has reached kMaxRecordingBytes (more is not kept).
  bool reached_limit() const { return limit_->load(); }

 private:
  Recorder(kelvo_base::ChildProcess child) : child_(std::move(child)) {}
  friend kelvo_base::Task<std::string> finish_recording(Recorder recorder, RecorderTimings timings);

  // Dropping the child kills it: dropping a Recorder ends the recording.
  kelvo_base::ChildProcess child_;
  kelvo_base::PipeWriter stdin_;
  kelvo_base::JoinHandle<std::string> stdout_task_;
  kelvo_base::JoinHandle<std::string> stderr_task_;
  std::shared_ptr<std::atomic<bool>> limit_ = std::make_shared<std::atomic<bool>>(false);
};

// Stops the recorder and gives what it recorded. Throws kelvo_base::Error:
// the recorder's trimmed standard error when it failed on its own (or
// "recording command exited with <status>"), or why it could not be stopped.
kelvo_base::Task<std::string> finish_recording(Recorder recorder, RecorderTimings timings = {});

}  // namespace kelvo_tui::app::voice
