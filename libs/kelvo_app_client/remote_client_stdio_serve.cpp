// The SSH transport's remote end: the relay between a process's standard
// input and output (server-role WebSocket frames, no handshake) and a client
// of the machine's project daemon.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_app_client/remote/ws_codec.hpp"
#include "kelvo_app_client/remote_client_stdio.hpp"
#include "kelvo_base/answer_bytes.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/ordered_requests.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/outgoing_text.hpp"
#include "kelvo_base/read_ahead_gate.hpp"
#include "kelvo_protocol/outgoing.hpp"

namespace kelvo_app_client::remote_client_stdio {
namespace {

using kelvo_base::Json;
using ws_codec::Role;

// Outgoing messages wait for room past this many: a slow peer slows the
// forwarders (whose receivers then lag) instead of growing memory.
constexpr std::size_t kRelayQueue = 32;

struct InputChunk {
  std::string bytes;  // empty at the end of input or on a read error
};

// Input read ahead of the relay, at most kMaxReadAhead bytes: while the
// relay waits (its requests in flight all running) a peer that sends on
// waits in turn, as its writes fill the pipe, instead of filling memory.
constexpr std::size_t kMaxReadAhead = std::size_t{1} << 20;

// Blocking reads of the input on a thread of its own: a read of standard
// input cannot be cancelled, and it may stay blocked after the relay ended.
void read_relay_input(int fd, kelvo_base::UnboundedSender<InputChunk> out,
                      std::shared_ptr<kelvo_base::ReadAheadGate> ahead) {
  std::string buffer(65536, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.send(InputChunk{});
      return;
    }
    ahead->admit(static_cast<std::size_t>(n));
    if (!out.send(InputChunk{buffer.substr(0, static_cast<std::size_t>(n))})) return;
  }
}

// Answers that wait, behind a request still running or for the output to
// take them, at most this many bytes (KELVO_SSH_RELAY_MAX_HELD_BYTES): a peer
// that sends on without reading, or while an early request waits for its
// approval, would otherwise make the relay keep every later answer. Past it
// the relay closes, as the app server's listener does.
constexpr const char* kMaxHeldVariable = "KELVO_SSH_RELAY_MAX_HELD_BYTES";
constexpr std::uint64_t kDefaultMaxHeldBytes = std::uint64_t{64} << 20;
constexpr std::uint16_t kTooManyHeldAnswers = 1008;  // "policy violation"
constexpr std::string_view kTooManyHeldAnswersReason = "too many answers wait behind an earlier request";

struct HeldAnswers {
  explicit HeldAnswers(std::uint64_t limit) : limit(limit) {}
  const std::uint64_t limit;
  // Of the answers given in order and not yet in the output queue.
  std::atomic<std::uint64_t> queued{0};
  std::atomic<bool> overflowed{false};
  kelvo_base::Notify overflow_notice;

  // One answer alone may pass the limit: the bound is on answers piling up.
  void queue(std::size_t bytes) {
    const std::uint64_t before = queued.fetch_add(bytes);
    if (before > 0 && before + bytes > limit) overflow();
  }
  void overflow() {
    if (overflowed.exchange(true)) return;
    std::fprintf(stderr, "kelvo: the SSH relay closed: %s (over %llu bytes; %s sets the bound)\n",
                 std::string(kTooManyHeldAnswersReason).c_str(), static_cast<unsigned long long>(limit),
                 kMaxHeldVariable);
    std::fflush(stderr);
    overflow_notice.notify_one();
  }
};

std::string close_frame(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return ws_codec::encode_control(Role::Server, ws_codec::kClose, payload);
}

void write_relay_output(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw kelvo_base::Error("write relay output: " + kelvo_base::os_error_message(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the relay writes: frames already encoded (the text), or a long
// answer still to be made, which leaves as a text frame and continuation
// frames as it is made.
using RelayOut = kelvo_base::OutgoingText;

// The pieces of a made message as the frames of one text message.
kelvo_base::Task<void> write_made_frames(int fd, kelvo_base::TextMaker make) {
  auto opcode = std::make_shared<ws_codec::Opcode>(ws_codec::kText);
  auto writing = kelvo_base::write_made(
      std::move(make), ws_codec::kFragmentBytes,
      [fd, opcode](std::string_view piece, bool last) -> kelvo_base::Task<void> {
        std::string frame = ws_codec::encode_frame(Role::Server, *opcode, last, piece, 0);
        *opcode = ws_codec::kContinuation;
        auto sending = kelvo_base::spawn_blocking([fd, frame = std::move(frame)] { write_relay_output(fd, frame); });
        co_await std::move(sending);
      });
  co_await std::move(writing);
}

// Writes the queued frames; once the held answers overflowed, the close
// that says why, and nothing more (the frames still queued are dropped).
kelvo_base::Task<void> relay_writer(kelvo_base::MpscReceiver<RelayOut> queue, int fd,
                                    std::shared_ptr<HeldAnswers> held) {
  for (;;) {
    std::optional<RelayOut> frames;
    if (!held->overflowed.load()) {
      auto next = co_await kelvo_base::select(queue.recv(), held->overflow_notice.notified());
      if (next.index() == 0) frames = std::move(std::get<0>(next));
    }
    if (held->overflowed.load()) {
      auto closing = kelvo_base::spawn_blocking(
          [fd] { write_relay_output(fd, close_frame(kTooManyHeldAnswers, kTooManyHeldAnswersReason)); });
      co_await std::move(closing);
      co_return;
    }
    if (!frames) co_return;
    if (frames->is_made()) {
      auto writing = write_made_frames(fd, std::move(frames->make));
      co_await std::move(writing);
      continue;
    }
    auto writing = kelvo_base::spawn_blocking([fd, bytes = std::move(frames->text)] { write_relay_output(fd, bytes); });
    co_await std::move(writing);
  }
}

Json ssh_info_answer(const std::optional<Json>& id, const Json& info) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id ? *id : Json();
  answer["result"] = info;
  return answer;
}

// Requests of the relay running at once, at most; past it the next message
// waits.
constexpr std::uint64_t kRequestsInFlight = 8;

// A message as the relay writes it.
RelayOut relay_out(kelvo_base::OutgoingText message) {
  if (message.is_made()) return message;
  return RelayOut(ws_codec::encode_message(Role::Server, message.text));
}

kelvo_base::Task<std::optional<kelvo_base::OutgoingText>> forward_request(std::shared_ptr<AppClient> client,
                                                                          JsonRpcRequest request) {
  auto asking = client->send_request(std::move(request));
  JsonRpcResponse response = co_await std::move(asking);
  co_return kelvo_protocol::outgoing_response(std::move(response));
}

// The answers, in request order, to the output as it has room.
kelvo_base::Task<void> relay_answers(kelvo_base::MpscReceiver<kelvo_base::OutgoingText> answers,
                                     kelvo_base::MpscSender<RelayOut> out, std::shared_ptr<HeldAnswers> held) {
  while (auto text = co_await answers.recv()) {
    const std::size_t size = text->cost();
    auto queueing = out.send(relay_out(std::move(*text)));
    co_await std::move(queueing);
    held->queued.fetch_sub(size);
  }
}

// Each request is forwarded as soon as it is read, so that an approval a
// forwarded request waits for can be answered through the same relay; the
// answers keep the order of the requests.
kelvo_base::Task<void> relay_reader(kelvo_base::MpscReceiver<InputChunk> input,
                                    std::shared_ptr<kelvo_base::ReadAheadGate> ahead, std::shared_ptr<AppClient> client,
                                    Json info, kelvo_base::MpscSender<RelayOut> out,
                                    std::shared_ptr<HeldAnswers> held) {
  auto [answers_tx, answers_rx] = kelvo_base::unbounded_channel<kelvo_base::OutgoingText>();
  auto writing_answers = kelvo_base::spawn(relay_answers(std::move(answers_rx), out, held));
  kelvo_base::OrderedRequests requests(
      kRequestsInFlight,
      [answers = std::move(answers_tx), held](std::optional<kelvo_base::OutgoingText> text) mutable {
        if (!text || held->overflowed.load()) return;
        held->queue(text->cost());
        answers.send(std::move(*text));
      },
      held->limit, [held] { held->overflow(); });
  ws_codec::Decoder decoder(Role::Server);
  for (;;) {
    while (auto message = decoder.next()) {
      using Kind = ws_codec::Message::Kind;
      if (message->kind == Kind::Ping) {
        auto answering = out.send(ws_codec::encode_control(Role::Server, ws_codec::kPong, message->payload));
        co_await std::move(answering);
        continue;
      }
      if (message->kind == Kind::Close) {
        // The answers of the requests read go before the close.
        auto finishing = requests.finish();
        co_await std::move(finishing);
        auto answered = writing_answers.join();
        co_await std::move(answered);
        auto closing = out.send(ws_codec::encode_control(Role::Server, ws_codec::kClose, message->payload));
        co_await std::move(closing);
        co_return;
      }
      if (message->kind != Kind::Text) continue;
      JsonRpcRequest request = kelvo_protocol::read_request_text(message->payload);
      if (request.method == "desktop/sshInfo") {
        requests.answer_now(kelvo_base::to_json_string(ssh_info_answer(request.id, info)));
        continue;
      }
      auto starting = requests.start(forward_request(client, std::move(request)));
      co_await std::move(starting);
    }
    auto receiving = input.recv();
    auto chunk = co_await std::move(receiving);
    if (!chunk || chunk->bytes.empty()) co_return;
    decoder.feed(chunk->bytes);
    ahead->taken(chunk->bytes.size());
  }
}

kelvo_base::Task<void> relay_notifications(std::unique_ptr<AppNotificationReceiver> notes,
                                           kelvo_base::MpscSender<RelayOut> out) {
  for (;;) {
    auto receiving = notes->recv();
    auto got = co_await std::move(receiving);
    if (got.is_closed()) co_return;
    if (!got.has_value()) continue;
    // A long one is made as it is written (the queue bounds their count).
    auto queueing = out.send(relay_out(kelvo_protocol::outgoing_notification(std::move(got).value())));
    co_await std::move(queueing);
  }
}

kelvo_base::Task<void> relay_events(std::unique_ptr<AppEventReceiver> events, kelvo_base::MpscSender<RelayOut> out) {
  for (;;) {
    auto receiving = events->recv();
    auto got = co_await std::move(receiving);
    if (got.is_closed()) co_return;
    if (!got.has_value()) continue;
    Json note = Json::object();
    note["jsonrpc"] = "2.0";
    note["method"] = "node/event";
    note["params"] = kelvo_base::to_json(got.value());
    auto queueing = out.send(ws_codec::encode_message(Role::Server, kelvo_base::to_json_string(note)));
    co_await std::move(queueing);
  }
}

// A branch's failure only ends the relay.
kelvo_base::Task<void> ending_quietly(kelvo_base::Task<void> branch) {
  try {
    co_await std::move(branch);
  } catch (const std::exception&) {
    // the other branch and the peer see the relay end
  }
}

}  // namespace

kelvo_base::Task<void> serve(std::shared_ptr<AppClient> client, Json info, int in_fd, int out_fd) {
  // A peer that went away must end the writes with EPIPE, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto greeting = kelvo_base::spawn_blocking([out_fd] { write_relay_output(out_fd, kGreeting); });
  co_await std::move(greeting);

  auto notes = client->subscribe_notifications();
  auto events = client->subscribe_events();
  auto [out_tx, out_rx] = kelvo_base::mpsc_channel<RelayOut>(kRelayQueue);
  auto [in_tx, in_rx] = kelvo_base::unbounded_channel<InputChunk>();
  auto ahead = std::make_shared<kelvo_base::ReadAheadGate>(kMaxReadAhead);
  std::thread(read_relay_input, in_fd, std::move(in_tx), ahead).detach();
  // The input thread may wait for room that no reader will make.
  struct EndReadAhead {
    std::shared_ptr<kelvo_base::ReadAheadGate> ahead;
    ~EndReadAhead() { ahead->close(); }
  } end_read_ahead{ahead};
  auto held = std::make_shared<HeldAnswers>(kelvo_base::max_answer_bytes_from_env(kMaxHeldVariable, kDefaultMaxHeldBytes));

  auto relaying = kelvo_base::select(
      ending_quietly(relay_writer(std::move(out_rx), out_fd, held)),
      ending_quietly(relay_reader(std::move(in_rx), ahead, client, std::move(info), out_tx, held)),
      ending_quietly(relay_notifications(std::move(notes), out_tx)),
      ending_quietly(relay_events(std::move(events), out_tx)));
  co_await std::move(relaying);
}

}  // namespace kelvo_app_client::remote_client_stdio
