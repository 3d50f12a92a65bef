/*
 * Writes sessions on a thread of its own, so that saving does not hold up the caller. save
 * replaces the single pending session, and run takes it once the throttle allows, so a burst of
 * changes ends in one write of the newest. flush and the destructor set urgent_ to skip that wait;
 * the shared fields are guarded by mutex_.
 */
#include "kelvo_desktop/model/session_writer.hpp"

#include <ostream>

namespace kelvo_desktop::model {

SessionWriter::SessionWriter(std::filesystem::path folder, std::ostream& err, WriteThrottle::Clock::duration interval)
    : SessionWriter([folder = std::move(folder)](const SavedSession& s) { save_session(s, folder); }, err,
                    interval) {}

SessionWriter::SessionWriter(WriteFn write, std::ostream& err, WriteThrottle::Clock::duration interval)
    : write_(std::move(write)), err_(err), throttle_(interval) {
  thread_ = kelvo_base::Thread({"session-writer", 0}, [this] { run(); });
}

SessionWriter::~SessionWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // Cuts the throttle wait short. run returns only once nothing is pending, so the join also
    // waits for a last write.
    urgent_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SessionWriter::save(SavedSession session) {
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(session);
  }
  wake_.notify_all();
}

void SessionWriter::flush() {
  std::unique_lock lock(mutex_);
  if (!pending_ && !writing_) return;
  urgent_ = true;
  wake_.notify_all();
  idle_.wait(lock, [&] { return !pending_ && !writing_; });
  // Falls back to stop_, not false, so a finishing flush cannot undo the destructor's urgency.
  urgent_ = stop_;
}

void SessionWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return pending_ || stop_; });
    if (!pending_) return;  // stopping with nothing left to write
    // Wait out the interval unless flushed; a newer session replaces the
    // pending one meanwhile, which is the point.
    const auto due = throttle_.due(WriteThrottle::Clock::now());
    wake_.wait_until(lock, due, [&] { return urgent_; });
    SavedSession session = std::move(*pending_);
    pending_.reset();
    // Set before unlocking; otherwise flush would see nothing pending and return in the middle of
    // the write.
    writing_ = true;
    lock.unlock();
    try {
      write_(session);
    } catch (const std::exception& e) {
      // The live state is untouched; the next change writes again.
      err_ << "Save Zinto session: " << e.what() << "\n";
    }
    lock.lock();
    writing_ = false;
    // Counted after a failed write too, so errors do not cause rapid retries.
    throttle_.wrote(WriteThrottle::Clock::now());
    if (!pending_) idle_.notify_all();
  }
}

}  // namespace kelvo_desktop::model
