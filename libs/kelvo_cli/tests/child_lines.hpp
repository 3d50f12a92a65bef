// Reading a child program's output one line at a time: a pipe read on the
// runtime (with a time limit for each read), or a plain descriptor read in
// blocking calls.
#pragma once

#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"

namespace kelvo_cli_test {

// Whether `message` is the response with this id (not a request from the
// server that reuses it).
inline bool is_response_to(const kelvo_base::Json& message, const kelvo_base::Json& id) {
  const kelvo_base::Json* got = message.find("id");
  return got != nullptr && *got == id && message.find("method") == nullptr;
}

// A line a reader passed over on its way to a response, kept for the reads
// after it: a server may send what a request caused before its answer.
struct PassedLine {
  std::string line;
  kelvo_base::Json value;
};

// Takes the response with this id out of the kept lines, if it is there.
inline std::optional<kelvo_base::Json> take_passed(std::deque<PassedLine>& passed, const kelvo_base::Json& id) {
  for (auto it = passed.begin(); it != passed.end(); ++it) {
    if (is_response_to(it->value, id)) {
      kelvo_base::Json found = std::move(it->value);
      passed.erase(it);
      return found;
    }
  }
  return std::nullopt;
}

class LineReader {
 public:
  // A read that waits longer than `limit` has hung.
  explicit LineReader(kelvo_base::PipeReader pipe, std::chrono::seconds limit = std::chrono::seconds(60))
      : pipe_(std::move(pipe)), limit_(limit) {}

  // The next line (the ones `response` passed over first), or none at end of
  // output.
  kelvo_base::Task<std::optional<std::string>> next() {
    if (!passed_.empty()) {
      std::string line = std::move(passed_.front().line);
      passed_.pop_front();
      co_return line;
    }
    auto line = from_pipe();
    co_return co_await std::move(line);
  }
  // Lines as JSON up to and including the first that `done` accepts.
  template <class Done>
  kelvo_base::Task<std::vector<kelvo_base::Json>> until(Done done) {
    std::vector<kelvo_base::Json> seen;
    while (auto line = co_await next()) {
      seen.push_back(kelvo_base::parse_json(*line));
      if (done(seen.back())) break;
    }
    co_return seen;
  }
  // Lines up to and including the response with this id (the notifications
  // before it included).
  kelvo_base::Task<std::vector<kelvo_base::Json>> until_response(kelvo_base::Json id) {
    // Built ahead: a capturing lambda inside co_await miscompiles on GCC 12.
    auto answers = [id](const kelvo_base::Json& m) { return is_response_to(m, id); };
    auto lines = until(answers);
    co_return co_await std::move(lines);
  }
  // The response with this id; null at end of output. The lines before it
  // are kept for the next reads.
  kelvo_base::Task<kelvo_base::Json> response(kelvo_base::Json id) {
    if (auto found = take_passed(passed_, id)) co_return std::move(*found);
    for (;;) {
      auto read = from_pipe();
      std::optional<std::string> line = co_await std::move(read);
      if (!line) co_return kelvo_base::Json();
      kelvo_base::Json value = kelvo_base::parse_json(*line);
      if (is_response_to(value, id)) co_return value;
      passed_.push_back({std::move(*line), std::move(value)});
    }
  }

 private:
  kelvo_base::Task<std::optional<std::string>> from_pipe() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        co_return line;
      }
      char chunk[65536];
      std::size_t n = co_await kelvo_base::timeout(limit_, pipe_.read_some(chunk));
      if (n == 0) co_return std::nullopt;
      buffer_.append(chunk, n);
    }
  }

  kelvo_base::PipeReader pipe_;
  std::chrono::seconds limit_;
  std::string buffer_;
  std::deque<PassedLine> passed_;
};

// The same over a descriptor the test reads itself.
class FdLineReader {
 public:
  explicit FdLineReader(int fd = -1) : fd_(fd) {}
  void reset(int fd) {
    fd_ = fd;
    buffer_.clear();
    passed_.clear();
  }
  // The next output line (the ones `response` passed over first), or "" at
  // end of output.
  std::string read_line() {
    if (!passed_.empty()) {
      std::string line = std::move(passed_.front().line);
      passed_.pop_front();
      return line;
    }
    return from_fd();
  }
  // The response with this id (null: none left). The lines before it are
  // kept for the next reads.
  kelvo_base::Json response(const kelvo_base::Json& id) {
    if (auto found = take_passed(passed_, id)) return std::move(*found);
    for (std::string line = from_fd(); !line.empty(); line = from_fd()) {
      kelvo_base::Json value = kelvo_base::parse_json(line);
      if (is_response_to(value, id)) return value;
      passed_.push_back({std::move(line), std::move(value)});
    }
    return nullptr;
  }

 private:
  std::string from_fd() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
  std::deque<PassedLine> passed_;
};

}  // namespace kelvo_cli_test
