// Writes tabs.json off the UI thread. Every keystroke in a composer changes
// the saved draft, so saves arrive far faster than a disk write should
// happen: the writer keeps only the newest session, writes at most once per
// interval (500 ms) and writes what is pending at once when flushed (at quit)
// or destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>

#include "kelvo_base/thread.hpp"
#include "kelvo_desktop/model/session.hpp"
#include "kelvo_desktop/model/workspace.hpp"

namespace kelvo_desktop::model {

// When the next write may happen: at once after a quiet interval, else one
// interval after the last write.
class WriteThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WriteThrottle(Clock::duration interval) : interval_(interval) {}
  Clock::time_point due(Clock::time_point now) const {
    if (!last_ || now - *last_ >= interval_) return now;
    return *last_ + interval_;
  }
  void wrote(Clock::time_point at) { last_ = at; }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
};

class SessionWriter final : public SessionSink {
 public:
  using WriteFn = std::function<void(const SavedSession&)>;
  static constexpr std::chrono::milliseconds kInterval{500};

  // Writes into `folder`/tabs.json; failures are one line on `err`.
  SessionWriter(std::filesystem::path folder, std::ostream& err,
                WriteThrottle::Clock::duration interval = kInterval);
  SessionWriter(WriteFn write, std::ostream& err, WriteThrottle::Clock::duration interval = kInterval);
  ~SessionWriter() override;
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  // Keeps the session as the one to write; never waits for the disk.
  void save(SavedSession session) override;
  // Writes what is pending now and returns once it is on disk.
  void flush();

 private:
  void run();

  WriteFn write_;
  std::ostream& err_;
  WriteThrottle throttle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<SavedSession> pending_;
  bool writing_ = false;
  bool urgent_ = false;
  bool stop_ = false;
  kelvo_base::Thread thread_;
};

}  // namespace kelvo_desktop::model
