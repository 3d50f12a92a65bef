// The live output of a running command: what it prints is gathered as it
// comes and handed to the call's output sink a window at a time, so that a
// client can show the command's latest lines while it runs. A command that
// ends within its first window sends nothing and waits for nothing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/process.hpp"

namespace kelvo_tools {

class LiveOutput {
 public:
  // How long output gathers before it is sent on: a fast-printing command
  // costs at most one event per window, not one per read. Every piece is
  // kept with the thread, so a call that has streamed kFastBytes already
  // goes on at the slow window: a chatty ten-minute build adds a few MB to
  // the thread's log, not a hundred.
  static constexpr std::chrono::milliseconds kWindow{100};
  static constexpr std::chrono::milliseconds kSlowWindow{1000};
  static constexpr std::size_t kFastBytes = 256 * 1024;
  // The most text one window sends; of more, the last lines. A live view
  // shows a command's last lines only.
  static constexpr std::size_t kMaxPieceBytes = 8 * 1024;

  // Bytes as they came from one pipe; a character cut at the end of a read
  // waits for the rest from the same pipe, so that the other pipe's output
  // never lands inside it. Safe from any thread.
  void append(kelvo_base::OutputStream stream, std::string_view bytes);

  // What came since the last take, as valid UTF-8 (invalid bytes become
  // U+FFFD). Of more than kMaxPieceBytes, only the text after the first line
  // end within the last kMaxPieceBytes. Empty when nothing new came.
  std::string take();

  // Sends a piece to `sink` every window until stop(); each piece is sent
  // whole (a stop while one is on its way waits for it). A sink that fails
  // loses that piece only.
  kelvo_base::Task<void> pump(std::shared_ptr<kelvo_api::tools::ToolOutputSink> sink, std::string call_id);
  // Ends pump at once, leaving what is pending unsent (the call's result
  // holds it).
  void stop();

 private:
  std::mutex mutex_;
  std::string pending_;
  std::string cut_[2];  // per pipe: the start of a character still coming
  bool stopped_ = false;
  kelvo_base::Notify stop_signal_;
};

}  // namespace kelvo_tools
