#include "kelvo_cli/app_server/stdio_server.hpp"

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/output_queue.hpp"
#include "kelvo_app_server/unread_output.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/read_ahead_gate.hpp"
#include "kelvo_cli/stop_signals.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/outgoing.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo::app_server {
namespace {

using kelvo_app_server::OutputQueue;

struct InputLine {
  enum class Kind { Line, TooLong, End, Failed } kind = Kind::Line;
  std::string text;  // the line, or the read failure
  std::size_t cost = 0;  // what it holds of the input gate
};

// Past this much input read and not yet taken, the reader stops reading: a
// client that keeps writing requests while the server waits for it to read
// its answers then waits in its own writes, instead of queuing requests here
// until memory runs out. One line is always let through, however long.
constexpr std::size_t kMaxQueuedInputBytes = std::size_t{8} << 20;
// What a queued line costs besides its text (its string and queue entry).
constexpr std::size_t kQueuedLineCost = 96;

// Reads lines on a thread of its own: a read of standard input blocks, and a
// regular file cannot be waited on by the runtime. Lines beyond the cap are
// skipped to their end without being held.
void read_lines(int fd, std::size_t max_line_bytes, kelvo_base::UnboundedSender<InputLine> out,
                std::shared_ptr<kelvo_base::ReadAheadGate> gate) {
  std::vector<char> buffer(8192);
  std::string line;
  bool too_long = false;
  auto emit = [&] {
    if (too_long) {
      gate->admit(kQueuedLineCost);
      out.send(InputLine{InputLine::Kind::TooLong, {}, kQueuedLineCost});
    } else {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t cost = line.size() + kQueuedLineCost;
      gate->admit(cost);
      out.send(InputLine{InputLine::Kind::Line, std::move(line), cost});
    }
    line.clear();
    too_long = false;
  };
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      out.send(InputLine{InputLine::Kind::Failed, std::string("read app-server input: ") + std::strerror(errno)});
      return;
    }
    if (n == 0) {
      if (!line.empty() || too_long) emit();
      out.send(InputLine{InputLine::Kind::End, {}});
      return;
    }
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto newline = chunk.find('\n');
      std::string_view piece = chunk.substr(0, newline);
      if (!too_long) {
        if (line.size() + piece.size() > max_line_bytes) {
          too_long = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(piece);
        }
      }
      if (newline == std::string_view::npos) break;
      emit();
      chunk.remove_prefix(newline + 1);
    }
  }
}

// Past this many requests running at once, a new one also waits, up to a
// short while, for one of them to end, so that a burst cannot outrun the
// bound on unread output; a request that depends on others never waits for
// good.
constexpr std::size_t kMaxRunningAtOnce = 16;
constexpr std::chrono::milliseconds kRunningSlotWait{1000};

// The requests whose handlers run. Each one's end is told at once: a burst
// past the bound (many turns started together) goes in request by request
// as the earlier ones are answered, rather than at the next look.
struct RunningRequests {
  std::atomic<std::size_t> count{0};
  kelvo_base::Notify ended;
};

// Counted from before the handler is spawned until its frame is gone,
// however it ends.
class RunningMark {
 public:
  explicit RunningMark(std::shared_ptr<RunningRequests> running) : running_(std::move(running)) {
    running_->count.fetch_add(1, std::memory_order_acq_rel);
  }
  RunningMark(RunningMark&& other) noexcept : running_(std::move(other.running_)) {}
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  RunningMark& operator=(RunningMark&&) = delete;
  ~RunningMark() {
    if (!running_) return;
    running_->count.fetch_sub(1, std::memory_order_acq_rel);
    running_->ended.notify_waiters();
  }

 private:
  std::shared_ptr<RunningRequests> running_;
};

kelvo_base::Task<void> wait_for_reader(const OutputQueue& out, RunningRequests& running,
                                       const std::shared_ptr<StopSignals>& stop) {
  const auto slot_deadline = std::chrono::steady_clock::now() + kRunningSlotWait;
  const auto stopped = [&stop] { return stop && stop->received() != 0; };
  for (;;) {
    auto reader = kelvo_app_server::wait_for_reader([&out] { return out.unwritten_bytes(); }, stopped);
    co_await std::move(reader);
    if (stopped()) co_return;
    // Armed before the count is read, so that an end in between is not missed.
    kelvo_base::QuietWait one_ended(running.ended.notified_or_cancelled());
    if (running.count.load(std::memory_order_acquire) < kMaxRunningAtOnce ||
        std::chrono::steady_clock::now() >= slot_deadline) {
      co_return;
    }
    // A stop is looked for at least this often.
    kelvo_base::QuietWait a_while(kelvo_base::sleep_or_cancelled(std::chrono::milliseconds(5)));
    (void)co_await kelvo_base::select(std::move(one_ended), std::move(a_while));
  }
}

// How long a stopped server waits for a client that reads nothing.
constexpr std::chrono::milliseconds kStalledReaderGrace{1000};

// Never destroyed: see finish_unless_stalled.
std::shared_ptr<OutputQueue>& abandoned_output() {
  static auto* const kept = new std::shared_ptr<OutputQueue>;
  return *kept;
}

bool is_blank_line(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::string parse_error_line(std::string_view reader_text) {
  return kelvo_base::to_json_string(kelvo_protocol::parse_error_response(reader_text));
}

kelvo_base::Task<void> answer(std::shared_ptr<kelvo_app_server::AppServer> server,
                              kelvo_protocol::JsonRpcRequest request, std::shared_ptr<OutputQueue> out,
                              RunningMark /*counted while the frame lives*/) {
  auto response = co_await server->handle_request(std::move(request));
  // A long answer is made by the writer, piece by piece, so that its line is
  // never held whole.
  out->push(kelvo_protocol::outgoing_response(std::move(response)));
}

using Notes = kelvo_base::BroadcastReceiver<kelvo_protocol::JsonRpcNotification>;

// Queues one received notification; false once nothing more is to be
// forwarded (the broadcast closed, or the output is gone).
bool forward_one(kelvo_base::BroadcastResult<kelvo_protocol::JsonRpcNotification>&& got, OutputQueue& out) {
  if (got.is_closed()) return false;
  // A burst larger than the broadcast keeps costs the client those
  // notifications, not every later one.
  if (got.is_lagged()) return true;
  return out.push(kelvo_protocol::outgoing_notification(std::move(got).value()));
}

// The receiver is shared with the session, which forwards what is left in it
// once this is stopped.
kelvo_base::Task<void> forward_notifications(std::shared_ptr<Notes> notes, std::shared_ptr<OutputQueue> out) {
  for (;;) {
    // Stopped with the session, nearly always while it waits here: that end
    // throws nothing and takes nothing.
    auto receiving = notes->recv_or_cancelled();
    auto received = co_await std::move(receiving);
    if (!received) co_return;
    if (!forward_one(std::move(*received), *out)) co_return;
  }
}

// At the session's end: stops the forwarder, then forwards what had been
// published by then and it had not taken (a turn's last status follows its
// completion at once, and the client may be gone by the time the forwarder
// would wake). Whatever a turn still running publishes meanwhile is not
// chased past `limit`.
kelvo_base::Task<void> forward_the_rest(kelvo_base::JoinHandle<void>& forwarder, Notes& notes, OutputQueue& out,
                                        std::chrono::milliseconds limit) {
  forwarder.abort();
  try {
    auto joining = forwarder.join();
    co_await std::move(joining);
  } catch (...) {
    // stopped above: it has forwarded what it took
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  constexpr std::size_t kBatch = 256;
  for (;;) {
    auto batch = notes.try_recv_many(kBatch);
    for (auto& got : batch) {
      if (!forward_one(std::move(got), out)) co_return;
    }
    if (batch.size() < kBatch || std::chrono::steady_clock::now() >= deadline) co_return;
  }
}

// Waits at most `limit` for `tasks` to end; true when all ended. They are
// joined elsewhere: this only looks.
kelvo_base::Task<bool> ended_within(const std::vector<kelvo_base::JoinHandle<void>>& tasks,
                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::all_of(tasks.begin(), tasks.end(), [](const auto& task) { return task.is_finished(); })) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    co_await kelvo_base::sleep(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                                             deadline - now));
  }
}

}  // namespace

bool short_notification_line(const kelvo_protocol::JsonRpcNotification& note, std::string& line) {
  // A longer one is made by the writer, so that the line (an item holding a
  // huge answer or a stream's chunks) is never held whole, nor queued as a
  // copy of what the notification shares.
  return kelvo_base::short_text(line, [&note](std::string& text, const kelvo_base::detail::JsonSpill&) {
    kelvo_protocol::json_append_compact(text, note);
  });
}

std::string notification_line(const kelvo_protocol::JsonRpcNotification& note) {
  // Written where the params are: a long item is not first copied into a
  // second JSON value.
  return kelvo_protocol::notification_text(note);
}

kelvo_base::Task<void> run_stdio_app_server(std::shared_ptr<kelvo_app_server::AppServer> server, int in_fd,
                                            int out_fd, std::size_t max_line_bytes,
                                            std::shared_ptr<StopSignals> stop) {
  // A client that went away ends the writes with EPIPE, not the process: the
  // running turns must still be ended and recorded.
  ::signal(SIGPIPE, SIG_IGN);
  auto out = std::make_shared<OutputQueue>(out_fd);
  auto notes = std::make_shared<Notes>(server->subscribe_notifications());
  auto forwarder = kelvo_base::spawn(forward_notifications(notes, out));
  auto [line_tx, lines] = kelvo_base::unbounded_channel<InputLine>();
  auto gate = std::make_shared<kelvo_base::ReadAheadGate>(kMaxQueuedInputBytes);
  std::thread reader(read_lines, in_fd, max_line_bytes, std::move(line_tx), gate);
  reader.detach();  // it may stay blocked in read() after an output failure; it owns nothing of ours

  std::vector<kelvo_base::JoinHandle<void>> running;
  auto running_requests = std::make_shared<RunningRequests>();
  // Of them, those that may wait on a program that never answers, looked at
  // when the input ends: the turn starts, and with an agent backend every
  // request, since any may wait on the backend's program.
  std::vector<kelvo_base::JoinHandle<void>> backend_waits;
  const bool backend = server->agent_backend_bridge() != nullptr;
  std::optional<std::string> read_failure;
  bool output_gone = false;
  bool stopped = false;
  for (;;) {
    std::optional<InputLine> next;
    if (stop) {
      // A line the stop wins over is not answered: the server is going.
      kelvo_base::QuietWait stopping(stop->wait_or_cancelled());
      auto first = co_await kelvo_base::select(lines.recv(), std::move(stopping));
      if (first.index() == 1) {
        stopped = true;
        break;
      }
      next = std::move(std::get<0>(first));
    } else {
      next = co_await lines.recv();
    }
    if (next) gate->taken(next->cost);
    if (!next || next->kind == InputLine::Kind::End) {
      // A hang-up often closes the input too: the signal still counts.
      stopped = stop && stop->received() != 0;
      break;
    }
    if (next->kind == InputLine::Kind::Failed) {
      read_failure = std::move(next->text);
      break;
    }
    if (next->kind == InputLine::Kind::TooLong) {
      output_gone = !out->push(parse_error_line("line exceeds the limit of " + std::to_string(max_line_bytes) + " bytes"));
    } else if (!is_blank_line(next->text)) {
      try {
        // The line is let go once parsed: a big request is not held twice
        // while its handler runs.
        std::string text = std::move(next->text);
        auto request = kelvo_protocol::read_request_text(text);
        std::string().swap(text);
        std::erase_if(running, [](const kelvo_base::JoinHandle<void>& h) { return h.is_finished(); });
        co_await wait_for_reader(*out, *running_requests, stop);
        // A stop that came while this request waited wins over it, as over
        // the lines still queued: none of them is answered.
        if (stop && stop->received() != 0) {
          stopped = true;
          break;
        }
        const bool may_wait_on_backend = backend || request.method == "turn/start";
        RunningMark counted(running_requests);
        running.push_back(kelvo_base::spawn(answer(server, std::move(request), out, std::move(counted))));
        if (may_wait_on_backend) {
          std::erase_if(backend_waits, [](const kelvo_base::JoinHandle<void>& h) { return h.is_finished(); });
          backend_waits.push_back(running.back());
        }
      } catch (const kelvo_base::JsonError& e) {
        output_gone = !out->push(parse_error_line(e.what()));
      }
    }
    if (output_gone) break;
  }
  lines.close();
  gate->close();
  if (stopped) {
    // The running turns end as interrupted, within the drain time-out; the
    // requests still running get no answer.
    auto draining = server->drain_runtime(
        std::chrono::milliseconds(server->feature_config().shutdown_drain_timeout_ms), "a stop signal");
    (void)co_await std::move(draining);
    for (auto& handle : running) handle.abort();
  } else if (!read_failure && !output_gone) {
    // The built-in agent answers a turn's start at once; one still running
    // when the input ended waits for a backend, as may any request of a
    // server with one, and a backend's program may never answer. Past the
    // drain time-out they are cancelled (answered with the cancellation's
    // error), so that they cannot hold the exit; every other request is
    // still answered, however long it takes.
    const std::chrono::milliseconds limit(server->feature_config().shutdown_drain_timeout_ms);
    auto waiting = ended_within(backend_waits, limit);
    if (!co_await std::move(waiting)) {
      for (auto& handle : backend_waits) handle.abort();
    }
  }
  for (auto& handle : running) {
    try {
      co_await handle.join();
    } catch (const std::exception&) {
      // A request that failed past its handler has no response to write.
    }
  }
  // A client that closes its input mid-turn (or while a turn waits for its
  // approval, or that died) leaves nobody to see the turn end: it ends as
  // interrupted, by the drain a stop signal runs, instead of staying
  // "running" in its thread for good. A turn that has already completed is
  // left to its end, and its client to the thread's last status.
  if (const auto& runtime = server->runtime(); !stopped && runtime && runtime->has_unended_turns()) {
    auto draining = server->drain_runtime(
        std::chrono::milliseconds(server->feature_config().shutdown_drain_timeout_ms), "the end of input");
    (void)co_await std::move(draining);
  }
  // Terminal sessions of an agent backend end with the input; a failed
  // read ends the loop without that step. What their end publishes is
  // still forwarded.
  std::exception_ptr shutdown_failure;
  if (!read_failure) {
    try {
      co_await server->shutdown_terminal_backends();
    } catch (const std::exception&) {
      shutdown_failure = std::current_exception();
    }
  }
  if (!stopped) {
    // A turn's end reaches the client before its usage is recorded: the
    // sinks have what the last turns published before the process ends
    // (the stop signal's drain settles them itself).
    auto settling =
        server->settle_event_sinks(std::chrono::milliseconds(server->feature_config().shutdown_drain_timeout_ms));
    co_await std::move(settling);
  }
  {
    auto rest = forward_the_rest(forwarder, *notes, *out,
                                 std::chrono::milliseconds(server->feature_config().shutdown_drain_timeout_ms));
    co_await std::move(rest);
  }
  std::optional<std::string> write_failure;
  if (stopped) {
    // A client that reads nothing must not hold a stopped server for good.
    bool given_up = false;
    write_failure = out->finish_unless_stalled(kStalledReaderGrace, given_up);
    // Its writer is left in a write that may never return: the queue it
    // writes from lives as long as the process.
    if (given_up) abandoned_output() = out;
  } else {
    write_failure = out->finish();
  }
  if (read_failure) throw kelvo_base::Error(*read_failure);
  if (shutdown_failure) std::rethrow_exception(shutdown_failure);
  if (write_failure) throw kelvo_base::Error(*write_failure);
}

}  // namespace kelvo::app_server
