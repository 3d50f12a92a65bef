#include "kelvo_tools/live_output.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tools {

namespace {

// Bytes a UTF-8 sequence that starts with `lead` takes; 1 for a byte that
// cannot start one (decoding replaces it).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Where the complete characters of `bytes` end: before a sequence that its
// last bytes only begin.
std::size_t complete_prefix(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(bytes[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return sequence_length(c) > back ? size - back : size;
  }
  return size;
}

}  // namespace

void LiveOutput::append(kelvo_base::OutputStream stream, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  std::string& cut = cut_[stream == kelvo_base::OutputStream::Stdout ? 0 : 1];
  cut.append(bytes);
  const std::size_t complete = complete_prefix(cut);
  pending_.append(cut, 0, complete);
  cut.erase(0, complete);
  // A command printing faster than pieces go out must not grow this without
  // bound: only the tail of a window is ever sent.
  if (pending_.size() > 4 * kMaxPieceBytes) pending_.erase(0, pending_.size() - 2 * kMaxPieceBytes);
}

std::string LiveOutput::take() {
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    bytes.swap(pending_);
  }
  std::string_view piece(bytes);
  if (piece.size() > kMaxPieceBytes) {
    piece.remove_prefix(piece.size() - kMaxPieceBytes);
    if (const std::size_t end = piece.find('\n'); end != std::string_view::npos && end + 1 < piece.size()) {
      piece.remove_prefix(end + 1);
    } else {
      while (!piece.empty() && (static_cast<unsigned char>(piece.front()) & 0xC0) == 0x80) piece.remove_prefix(1);
    }
  }
  return kelvo_base::from_utf8_lossy(piece);
}

kelvo_base::Task<void> LiveOutput::pump(std::shared_ptr<kelvo_api::tools::ToolOutputSink> sink, std::string call_id) {
  std::size_t sent = 0;
  for (;;) {
    // Taken before the flag is read, so that a stop in between still wakes it.
    // Both waits end quietly when they lose, as one of them always does.
    kelvo_base::QuietWait stopped(stop_signal_.notified_or_cancelled());
    {
      std::lock_guard lock(mutex_);
      if (stopped_) co_return;
    }
    kelvo_base::QuietWait window(kelvo_base::sleep_or_cancelled(sent < kFastBytes ? kWindow : kSlowWindow));
    auto first = co_await kelvo_base::select(std::move(stopped), std::move(window));
    if (first.index() == 0) co_return;
    std::string piece = take();
    if (piece.empty()) continue;
    sent += piece.size();
    try {
      co_await sink->output_delta(call_id, std::move(piece));
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
      // The view misses this piece; the call goes on.
    }
  }
}

void LiveOutput::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pending_.clear();
    cut_[0].clear();
    cut_[1].clear();
  }
  stop_signal_.notify_waiters();
}

}  // namespace kelvo_tools
