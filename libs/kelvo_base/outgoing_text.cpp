#include "kelvo_base/outgoing_text.hpp"

#include <exception>
#include <memory>
#include <optional>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/read_ahead_gate.hpp"

namespace kelvo_base {

namespace {

// Thrown through the maker once nothing more is taken.
struct NoLongerTaken {};

}  // namespace

Task<void> write_made(TextMaker make, std::size_t piece_bytes, PieceWriter write) {
  auto gate = std::make_shared<ReadAheadGate>(2 * piece_bytes);
  auto [tx, rx] = unbounded_channel<std::string>();
  // Runs at once; the thread keeps what it makes from even if this task is
  // dropped, and ends at its next piece once the channel is closed.
  auto making = spawn_blocking([make = std::move(make), tx = std::move(tx), gate,
                                piece_bytes]() mutable -> std::optional<std::string> {
    std::optional<UnboundedSender<std::string>> sender(std::move(tx));
    std::string pending;
    const auto hand_on = [&](std::string piece) {
      gate->admit(piece.size());
      if (!sender->send(std::move(piece))) throw NoLongerTaken{};
    };
    const detail::JsonSpill spill = [&](std::string_view piece) {
      pending.append(piece);
      if (pending.size() >= piece_bytes) hand_on(std::exchange(pending, {}));
    };
    std::optional<std::string> failure;
    try {
      std::string out;
      make(out, spill);
      pending.append(out);
      hand_on(std::move(pending));
    } catch (const NoLongerTaken&) {
      // the writer stopped: nothing more is wanted
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The last sender gone, the writer sees the end.
    sender.reset();
    return failure;
  });
  // However this ends, a maker waiting for room goes on and finds the
  // channel closed.
  struct Stop {
    std::shared_ptr<ReadAheadGate> gate;
    MpscReceiver<std::string>& rx;
    ~Stop() {
      rx.close();
      gate->close();
    }
  } stop{gate, rx};
  // One piece is kept back until the next comes, so the last is known.
  std::optional<std::string> held;
  for (;;) {
    auto receiving = rx.recv();
    std::optional<std::string> next = co_await std::move(receiving);
    if (next) gate->taken(next->size());
    if (!next) break;
    if (held) {
      auto writing = write(*held, false);
      co_await std::move(writing);
    }
    held = std::move(next);
  }
  std::optional<std::string> failure = co_await std::move(making);
  if (failure) throw Error("make the message: " + *failure);
  auto writing = write(held ? std::string_view(*held) : std::string_view(), true);
  co_await std::move(writing);
}

}  // namespace kelvo_base
