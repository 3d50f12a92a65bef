// Lines from a child's output pipe, for readers that race their reads
// against other work.
//
// A read abandoned while it waits (a lost select branch) loses nothing: the
// bytes already taken from the pipe stay in this reader's buffer and the
// next call starts from them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/process.hpp"

namespace kelvo_ext_pi_backend {

class LineReader {
 public:
  // `chunk` is how much one pipe read asks for; `max_line` bounds a line so
  // that a peer that never ends its line cannot exhaust memory.
  explicit LineReader(kelvo_base::PipeReader pipe, std::size_t chunk = 8192,
                      std::size_t max_line = 64 * 1024 * 1024);

  // The next line without its "\n" or "\r\n"; a last line without a line
  // end counts; none at the end of the stream. Throws kelvo_base::Error for
  // a read failure, a line that is not UTF-8 ("stream did not contain valid
  // UTF-8") or one longer than the bound.
  kelvo_base::Task<std::optional<std::string>> next_line();

  // Waits until a whole line or the end of the stream is buffered, taking
  // nothing: safe to abandon at any point. Throws the read failures.
  kelvo_base::Task<void> fill();
  // After fill(): the buffered line, or none at the end of the stream.
  // Never waits.
  std::optional<std::string> take();

 private:
  bool line_ready();

  kelvo_base::PipeReader pipe_;
  std::size_t chunk_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool eof_ = false;
};

}  // namespace kelvo_ext_pi_backend
