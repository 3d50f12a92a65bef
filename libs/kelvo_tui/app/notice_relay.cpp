/*
 * Sends text from other threads either to standard error or into a queue, as `wake_` and
 * `holding_` decide, with one mutex over both and the queue. A run goes from an optional hold
 * through attach, then a take after a wake, to detach, after which post writes directly again.
 */
#include "kelvo_tui/app/notice_relay.hpp"

#include <cstdio>
#include <iterator>
#include <utility>

namespace kelvo_tui::app {

namespace {
void write_to_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

void NoticeRelay::post(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!wake_ && !holding_) {
    write_to_stderr(text);
    return;
  }
  // One notice per post: a warning's further lines (a server's last words
  // on standard error) stay with it.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return;
  lines_.emplace_back(text);
  // The item carries no events: it only ends the wait.
  if (wake_) wake_->send(surface_input::Events{});
}

void NoticeRelay::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void NoticeRelay::attach(kelvo_base::UnboundedSender<TerminalInputItem> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
  holding_ = false;
  if (!lines_.empty()) wake_->send(surface_input::Events{});
}

std::vector<std::string> NoticeRelay::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> taken(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  return taken;
}

void NoticeRelay::detach() {
  std::lock_guard lock(mutex_);
  wake_.reset();
  holding_ = false;
  // Written under the lock, so a later post cannot get ahead of these lines.
  for (const std::string& line : lines_) write_to_stderr(line + "\n");
  lines_.clear();
}

}  // namespace kelvo_tui::app
