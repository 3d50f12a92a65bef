/*
 * Serves the app server's JSON-RPC over WebSocket to remote clients. Starting a listener binds the
 * socket, works out the URLs and pairing links and spawns the accept loop, which spawns one
 * coroutine for each connection that gets a handshake slot. That coroutine answers plain HTTP
 * probes, checks origin, back-off and token, upgrades, and then reads requests while a separate
 * writer sends what the outgoing queue holds. Connection state is touched on the connection's
 * strand; counters, slots and the registry are shared by the whole listener. The teardown order
 * matters: producers stop first, then the queue's senders go, then the writer is awaited.
 */
#include "kelvo_app_server/remote/listener.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>

#include "kelvo_api/chrome.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_app_client/agent_node/frames.hpp"
#include "kelvo_app_client/remote/pairing_ui.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/remote/auth.hpp"
#include "kelvo_app_server/remote/close_connection.hpp"
#include "kelvo_app_server/remote/guard.hpp"
#include "kelvo_app_server/remote/outgoing_queue.hpp"
#include "kelvo_app_server/remote/requests_in_flight.hpp"
#include "kelvo_app_server/unread_output.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/outgoing_text.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/outgoing.hpp"

namespace kelvo_app_server::remote {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace ev = kelvo_api::events;
using tcp = asio::ip::tcp;
using kelvo_base::Json;

constexpr std::string_view kPairPage =
    "<!doctype html><meta charset=utf8><title>Kelvo pairing</title><body style=\"font-family:system-ui;padding:2rem\">"
    "<h2 id=\"kelvo-pair-status\">Pairing with Kelvo\u2026</h2><p>You can close this tab once it connects.</p></body>";
// The content-length of 3 counts "ok" and its line feed, so it must change with the body.
constexpr std::string_view kProbeAnswer =
    "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 3\r\nconnection: close\r\n\r\nok\n";

template <ev::EventKind K>
void emit(const std::shared_ptr<AppServer>& server, ev::EventPayload<K> payload) {
  server->runtime()->event_bus().emit(ev::make_event<K>(std::move(payload)));
}

// An IPv4 peer of a dual-stack socket arrives mapped into IPv6; it is shown
// (and counted) as the IPv4 address it is.
SocketAddress to_address(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return {address.to_string(), endpoint.port()};
}

// What one listener's connections have in common. It is filled before the accept loop is spawned
// and held by shared pointer from the loop, the connections and the controller, so it outlives
// whichever of them ends first.
struct Shared {
  std::shared_ptr<AppServer> server;
  auth::RemoteAuth auth;
  // Failures are kept under the address without its port, so a client cannot shed its delay by
  // reconnecting.
  std::shared_ptr<auth::RemoteAuthBackoff> backoff = std::make_shared<auth::RemoteAuthBackoff>();
  std::vector<std::string> allowed_origins;
  Json metadata;
  guard::HandshakeLimits limits;
  std::size_t outgoing_limit = 4096;
  std::shared_ptr<std::atomic<std::size_t>> connected = std::make_shared<std::atomic<std::size_t>>(0);
  // A connection adds its dropped messages here as it ends, so the total leaves out those of
  // connections still open.
  std::shared_ptr<OutgoingCounters> totals = std::make_shared<OutgoingCounters>();
  std::shared_ptr<guard::HandshakeSlots> slots = std::make_shared<guard::HandshakeSlots>();
  std::shared_ptr<guard::ConnectionRegistry> registry = std::make_shared<guard::ConnectionRegistry>();
  // The clock for the token back-off, replaceable through the options. The handshake deadlines
  // read the steady clock directly.
  std::function<std::chrono::steady_clock::time_point()> now;
};

using WsStream = websocket::stream<beast::tcp_stream>;

// One connection's state, shared by the reading coroutine, the writer and the writer's completion
// handler. The registry's closer holds it weakly, and close_from_outside relies on the names of
// its members.
struct Conn {
  explicit Conn(kelvo_base::Executor strand) : ws(strand) {}
  WsStream ws;
  // Empty during the handshake; the channel is made once the client has been accepted.
  std::optional<kelvo_base::MpscReceiver<kelvo_base::OutgoingText>> rx;
  // Closing from outside (the token was rotated): set on the connection's
  // strand, then an empty message tells the writer to send the close frame.
  bool closing = false;
  websocket::close_reason close_reason;
  // A sender beside the queue's own. While it exists the channel stays open, so the teardown has
  // to reset it as well.
  std::optional<kelvo_base::UnboundedSender<kelvo_base::OutgoingText>> marker;
  // Shuts the socket down rather than closing it: pending reads and writes end, while the stream
  // still owns the descriptor.
  void shut_down() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

// The connection's single sender of messages, as a WebSocket stream takes one write at a time. It
// ends when the channel is closed and empty, after a close frame, or with the exception of a
// failed send.
kelvo_base::Task<void> write_loop(std::shared_ptr<Conn> conn, std::shared_ptr<OutgoingCounters> counters) {
  while (auto message = co_await conn->rx->recv()) {
    // The marker did not come through the queue, so it is handled before the counters are told of
    // a message taken. An empty text on a connection that is not closing is sent like any other.
    if (!message->is_made() && message->text.empty() && conn->closing) {
      beast::error_code ec;
      co_await conn->ws.async_close(conn->close_reason, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    counters->taken();
    // Measured before the send, so the amount reported as written does not depend on what sending
    // does to the message.
    const std::size_t cost = message->cost();
    auto sending = kelvo_app_client::agent_node::frames::send_message(conn->ws, *message);
    co_await std::move(sending);
    counters->written(cost);
  }
}


// Ends when the bridge closes the outbox or when the queue refuses a message; the connection's
// teardown aborts it otherwise.
kelvo_base::Task<void> forward_bridge(kelvo_base::UnboundedReceiver<Json> outbox, OutgoingQueue queue) {
  while (auto frame = co_await outbox.recv()) {
    auto sending = queue.send_notification(kelvo_base::to_json_string(*frame));
    if (!co_await std::move(sending)) co_return;
  }
}

// Takes its arguments by value because the coroutine can run on after the reading loop has gone to
// the next message.
kelvo_base::Task<std::optional<kelvo_base::OutgoingText>> answer_request(std::shared_ptr<AppServer> server,
                                                                         kelvo_protocol::JsonRpcRequest request,
                                                                         Json metadata) {
  // Noted now, as the request is moved into the handler on the next line.
  const bool initialize = request.method == "initialize";
  auto answering = server->handle_request(std::move(request));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(answering);
  // The listener's metadata goes into a successful initialize answer whose result is an object; an
  // error answer stays as it is.
  if (initialize && response.result && response.result->is_object()) (*response.result)["remote"] = std::move(metadata);
  co_return kelvo_protocol::outgoing_response(std::move(response));
}

// A repeated header stays a separate pair, so the checks that follow can see each of its values.
auth::Headers headers_of(const http::request<http::string_body>& request) {
  auth::Headers headers;
  for (const auto& field : request) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return headers;
}

// Sends a plain HTTP answer in place of the upgrade. The stream is taken by reference and must
// live until this is awaited to its end. A write error is ignored, because the caller ends the
// connection next in either case.
kelvo_base::Task<void> refuse(beast::tcp_stream& stream, unsigned version, http::status status, std::string body,
                              std::optional<std::chrono::seconds> retry_after) {
  http::response<http::string_body> response{status, version};
  response.body() = std::move(body);
  if (retry_after) response.set(http::field::retry_after, std::to_string(retry_after->count()));
  response.keep_alive(false);
  // Derives the content length from the body, so it has to come after the body is set.
  response.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
}

// Runs one connection from its raw descriptor to its end. An early co_return before the upgrade
// destroys the stream, which closes the socket, and drops the slot, which frees the place. After
// the upgrade the function has to run through the teardown at its end.
kelvo_base::Task<void> serve_client(int fd, tcp protocol, tcp::endpoint peer, std::shared_ptr<Shared> shared,
                                    std::shared_ptr<guard::HandshakeSlots::Slot> slot) {
  auto strand = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Conn>(strand);
  auto& stream = beast::get_lowest_layer(conn->ws);
  stream.socket().assign(protocol, fd);
  const std::string remote_addr = to_address(peer).to_string();
  const std::string client_key = guard::client_key(peer.address().to_string());
  // Limits the stream's operations up to the upgrade, counted from here. The wait and the peek
  // below use the socket directly and are not covered by it, so they have a deadline of their own.
  stream.expires_after(shared->limits.handshake);
  beast::error_code ec;

  // A client that connects and says nothing holds its slot only until the
  // first-byte limit; one that went away frees it at once. One peek then
  // tells plain HTTP probes from upgrade requests: it never waits (a
  // readiness that turns out false waits again), and an ended peer answers
  // it with an error.
  char peeked[512];
  std::size_t got = 0;
  stream.socket().non_blocking(true, ec);
  // Fixed once before the loop, so that readiness that turns out false does not start the limit
  // afresh.
  const auto first_byte_by = std::chrono::steady_clock::now() + shared->limits.first_byte;
  for (;;) {
    const auto left = first_byte_by - std::chrono::steady_clock::now();
    if (ec || left <= std::chrono::steady_clock::duration::zero()) co_return;
    auto first_byte = guard::await_first_byte(stream.socket(), left);
    if (!co_await std::move(first_byte)) co_return;
    // Peeking leaves the bytes in the socket, so the HTTP parser below still reads the request
    // from its first byte.
    got = stream.socket().receive(asio::buffer(peeked), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block) {
      ec.clear();
      continue;
    }
    break;
  }
  if (ec || got == 0) co_return;
  std::string_view head(peeked, got);
  // Decided on this one peek of up to 512 bytes. Both answers are given before any token is looked
  // at, and they neither touch the back-off nor emit an event.
  if (is_pair_request(head) || is_health_probe(head)) {
    std::string answer;
    if (is_pair_request(head)) {
      answer = "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: " + std::to_string(kPairPage.size()) +
               "\r\nconnection: close\r\n\r\n" + std::string(kPairPage);
    } else {
      answer = std::string(kProbeAnswer);
    }
    co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }

  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  // A malformed request or one that asks for no upgrade ends here without an answer and does not
  // count as a failed login.
  if (ec || !websocket::is_upgrade(request)) co_return;
  auth::Headers headers = headers_of(request);
  // An empty list admits any origin. With a list set, a request without an Origin header still
  // goes on to the token check; a header that is present must match an entry exactly.
  if (!shared->allowed_origins.empty()) {
    const std::string* origin = auth::first_header(headers, "origin");
    if (origin && std::find(shared->allowed_origins.begin(), shared->allowed_origins.end(), *origin) ==
                      shared->allowed_origins.end()) {
      // A foreign origin is a failed handshake like a bad token.
      emit<ev::EventKind::RemoteAuthFailed>(shared->server, {remote_addr, kelvo_base::DateTime::now_utc()});
      auto refusing = refuse(stream, request.version(), http::status::forbidden, "forbidden origin", std::nullopt);
      co_await std::move(refusing);
      co_return;
    }
  }
  // Held back after repeated failures: refused without looking at the
  // token, so that the delay is enforced rather than advised.
  if (auto wait = shared->backoff->held_back(client_key, shared->now())) {
    emit<ev::EventKind::RemoteAuthFailed>(shared->server, {remote_addr, kelvo_base::DateTime::now_utc()});
    // The wait still left goes to the client as Retry-After. No new failure is recorded on this
    // path.
    auto refusing =
        refuse(stream, request.version(), http::status::too_many_requests, "too many failed attempts", wait);
    co_await std::move(refusing);
    co_return;
  }
  if (!shared->auth.verify_request(headers)) {
    emit<ev::EventKind::RemoteAuthFailed>(shared->server, {remote_addr, kelvo_base::DateTime::now_utc()});
    // Recorded before the refusal, whose Retry-After carries the delay this failure led to.
    auto delay = shared->backoff->record_failure(client_key, shared->now());
    auto refusing = refuse(stream, request.version(), http::status::unauthorized, "unauthorized", delay);
    co_await std::move(refusing);
    co_return;
  }
  // Reached with a valid token, so earlier failures from this address no longer count.
  shared->backoff->reset(client_key);
  if (auth::request_supports_remote_protocol(headers)) {
    // Names the subprotocol just for requests that pass the check above, since a WebSocket client
    // must fail the connection when the server picks one it did not offer.
    conn->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, "kelvo.remote.v1");
    }));
  }
  // The upgrade request was already read above, so it is passed in; an accept without it would
  // wait for a second one.
  co_await conn->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // The client is authenticated and upgraded, so its place goes to the next handshake while the
  // connection stays open.
  slot.reset();
  // Without this the handshake deadline would still be running and would cut the open connection.
  // The option below sets no handshake or idle timeout and no keep-alive pings, so a quiet client
  // may stay connected.
  stream.expires_never();
  conn->ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // A longer message makes the read fail, which ends the connection.
  conn->ws.read_message_max(kMaxRequestBytes);

  // Undone at the very end of this function. There is no co_return in between, and one added there
  // would leave the count too high.
  shared->connected->fetch_add(1);
  emit<ev::EventKind::RemoteClientConnected>(shared->server, {remote_addr, kelvo_base::DateTime::now_utc()});
  auto [tx, rx] = kelvo_base::unbounded_channel<kelvo_base::OutgoingText>();
  conn->rx.emplace(std::move(rx));
  // Copied before `tx` is moved into the queue below.
  conn->marker.emplace(tx);
  // close_if copies closers out of the registry, so one can run after this connection has ended;
  // the weak pointer then finds nothing to close.
  std::weak_ptr<Conn> weak_conn = conn;
  const std::uint64_t registration =
      shared->registry->add("", [weak_conn](std::uint16_t code, const std::string& reason) {
        close_from_outside(weak_conn, code, reason);
      });
  // A destructor rather than a call at the end, so that the entry also goes when an exception
  // leaves this coroutine.
  struct Unregister {
    std::shared_ptr<guard::ConnectionRegistry> registry;
    std::uint64_t id;
    ~Unregister() { registry->remove(id); }
  } unregister{shared->registry, registration};
  auto counters = std::make_shared<OutgoingCounters>();
  // Optional so that the teardown can drop this sender at the right moment rather than at the end
  // of the scope.
  std::optional<OutgoingQueue> queue(std::in_place, std::move(tx), counters, shared->outgoing_limit);
  auto [done_tx, done_rx] = kelvo_base::oneshot<bool>();
  auto writer_done = std::make_shared<kelvo_base::OneshotSender<bool>>(std::move(done_tx));
  // A failed send ends the writer: the queue then refuses, and drops, the
  // rest, so that nothing waits for a client that can no longer be written to.
  asio::co_spawn(strand, write_loop(conn, counters), [writer_done, conn](std::exception_ptr) {
    // Runs whether the writer returned or threw. The channel is closed before it is drained, so
    // nothing can be added behind the last message taken out.
    conn->rx->close();
    while (conn->rx->try_recv()) {
    }
    writer_done->send(true);
  });
  // The forwarder gets its own copy of the queue, and with it a share in keeping the channel open.
  auto notes = kelvo_base::spawn(forward_notifications(shared->server->subscribe_notifications(), *queue));
  std::optional<kelvo_base::JoinHandle<void>> bridge_forwarder;
  std::optional<std::uint64_t> bridge_client;
  auto bridge = kelvo_api::chrome::bridge();
  // A close for this reason takes the same route as one from outside: marked on the strand, sent
  // by the writer and cut after the grace. The weak pointer keeps the callback from holding the
  // connection.
  auto requests = requests_in_flight(*queue, [weak_conn] {
    close_from_outside(weak_conn, kTooManyHeldAnswers, std::string(kTooManyHeldAnswersReason));
  });

  for (;;) {
    // A client that does not read its answers is not read from either.
    auto reader = queue->wait_for_reader([conn] { return conn->closing; });
    co_await std::move(reader);
    beast::flat_buffer message;
    co_await conn->ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // a read error ends the connection as a close does
    // Closing: nothing more is served, the reads only wait for the answer
    // to the close frame.
    if (!conn->ws.got_text() || conn->closing) continue;
    std::string text = beast::buffers_to_string(message.data());
    Json frame;
    bool is_json = false;
    try {
      frame = kelvo_base::parse_json(text);
      is_json = true;
    } catch (...) {
      // not JSON: handled as a plain frame below
    }
    // Tells bridge frames from JSON-RPC on the same socket: {"type":"hello"} goes to the bridge,
    // while anything with "method" or "jsonrpc", and text that is no JSON at all, goes on to the
    // request parser.
    if (is_json && frame.is_object() && frame.contains("type") && !frame.contains("method") &&
        !frame.contains("jsonrpc")) {
      const Json& type = frame.at("type");
      // The first hello registers the client and starts its forwarder. A later one registers
      // nothing more, but like the first it is still passed to ingest_frame.
      if (type.is_string() && type.get_string() == "hello" && !bridge_client) {
        auto registration = bridge->register_client(remote_addr, frame);
        bridge_client = registration.client_id;
        bridge_forwarder = kelvo_base::spawn(forward_bridge(std::move(registration.outbox), *queue));
      }
      // Frames that come before a hello are passed on too, marked as unregistered; the 0 merely
      // fills the id then.
      bridge->ingest_frame(bridge_client.has_value(), bridge_client.value_or(0), frame);
      continue;
    }
    kelvo_protocol::JsonRpcRequest parsed;
    bool ok = false;
    // Text that is no valid request gets an error answer and the connection goes on; one bad
    // message does not end it.
    try {
      parsed = kelvo_protocol::read_request_text(text);
      ok = true;
    } catch (const std::exception& e) {
      requests.answer_now(kelvo_base::to_json_string(kelvo_protocol::parse_error_response(e.what())));
    }
    if (ok) {
      auto starting = requests.start(answer_request(shared->server, std::move(parsed), shared->metadata));
      co_await std::move(starting);
    }
  }
  // Every request read is answered (or its answer dropped with the queue)
  // before the connection goes.
  auto finishing = requests.finish();
  co_await std::move(finishing);

  if (bridge_client) bridge->unregister_client(*bridge_client);
  // Both forwarders hold copies of the queue, so they are stopped and joined before it is dropped.
  // Without the abort the joins would wait until the notification source or the bridge's outbox
  // closed.
  notes.abort();
  if (bridge_forwarder) bridge_forwarder->abort();
  try {
    co_await notes.join();
  } catch (...) {
    // aborted above: how it ended is already decided
  }
  if (bridge_forwarder) {
    try {
      co_await bridge_forwarder->join();
    } catch (...) {
      // aborted above: how it ended is already decided
    }
  }
  shared->totals->dropped.fetch_add(counters->dropped.load());
  // The last sender gone, the writer sends what is queued and ends.
  queue.reset();
  conn->marker.reset();
  conn->rx->close();
  // A write still pending towards a peer that does not read fails once the socket is shut down, so
  // the wait for the writer below comes to an end.
  conn->shut_down();
  try {
    // Waits for the completion handler's signal, so that the client is counted out and reported as
    // disconnected after its writer has finished.
    co_await done_rx.recv();
  } catch (...) {
    // the writer is gone either way
  }
  shared->connected->fetch_sub(1);
  emit<ev::EventKind::RemoteClientDisconnected>(shared->server, {remote_addr, kelvo_base::DateTime::now_utc()});
}

bool in_v4(std::uint32_t address, std::uint32_t network, int bits) {
  // Zero bits needs its own case, because shifting a 32-bit value by 32 is undefined. For 10 bits
  // the shift is 22 and the mask 0xFFC00000.
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (address & mask) == (network & mask);
}

// 0: shared address space (overlay networks); 1: private; 2: loopback; 3: other; -1: not offered.
int rank_of(const asio::ip::address& address) {
  if (address.is_v4()) {
    std::uint32_t v = address.to_v4().to_uint();
    if (in_v4(v, 0x64400000, 10)) return 0;
    if (in_v4(v, 0x0A000000, 8) || in_v4(v, 0xAC100000, 12) || in_v4(v, 0xC0A80000, 16)) return 1;
    if (in_v4(v, 0x7F000000, 8)) return 2;
    // Public and link-local IPv4 addresses end here and are not offered.
    return -1;
  }
  auto v6 = address.to_v6();
  if (v6.is_loopback()) return 2;
  // Masking the lowest bit matches first bytes 0xFC and 0xFD, the unique local range fc00::/7. A
  // link-local address starts with 0xFE and is not offered.
  if ((v6.to_bytes()[0] & 0xFE) == 0xFC) return 1;
  return -1;
}

std::string url_for(const asio::ip::address& address, std::uint16_t port) {
  std::string host = address.to_string();
  // Brackets keep the address's own colons apart from the one before the port.
  if (address.is_v6()) host = "[" + host + "]";
  return "ws://" + host + ":" + std::to_string(port);
}

// Lists the IPv4 and IPv6 addresses of the interfaces as text. If the system call fails the list
// is empty, and connect_urls_from falls back to loopback.
std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface may have no address at all, and the pointer is null then.
    if (!entry->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  // The addresses were copied as text, so nothing in the result points into the list.
  freeifaddrs(list);
  return out;
}

}  // namespace

// Turns the server's broadcast into messages for one client. It ends when the broadcast closes,
// when the wait is cancelled or when the queue refuses a message.
kelvo_base::Task<void> forward_notifications(kelvo_base::BroadcastReceiver<kelvo_protocol::JsonRpcNotification> rx,
                                             OutgoingQueue queue) {
  for (;;) {
    // Aborted when its connection ends, nearly always while it waits here:
    // that end throws nothing.
    auto receiving = rx.recv_or_cancelled();
    auto received = co_await std::move(receiving);
    if (!received) co_return;
    auto& got = *received;
    if (got.is_closed()) co_return;
    // This receiver fell behind and lost some notifications; it carries on with the next one
    // rather than ending the connection.
    if (got.is_lagged()) continue;
    kelvo_base::OutgoingText text;
    try {
      text = kelvo_protocol::outgoing_notification(std::move(got).value(), kelvo_protocol::WaitingCost::Text);
    } catch (...) {
      // an event that cannot be written is skipped; the next goes on
      continue;
    }
    auto sending = queue.send_notification(std::move(text));
    if (!co_await std::move(sending)) co_return;
  }
}

SocketAddress parse_ws_listen(const std::string& listen) {
  if (listen.size() <= 5 || listen.rfind("ws://", 0) != 0) throw kelvo_base::Error("remote listen must start with ws://");
  std::string rest = listen.substr(5);
  // It throws each time it is called, and the code after each call relies on that. The address is
  // quoted as a JSON string, so control characters in it are escaped in the message.
  auto fail = [&](const std::string& why) {
    std::string quoted;
    kelvo_base::write_json_string(quoted, listen);
    throw kelvo_base::Error("invalid websocket listen address " + quoted + ": " + why);
  };
  // The last colon, as an IPv6 address has colons of its own.
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) fail("invalid socket address syntax");
  std::string host = rest.substr(0, colon);
  std::string port_text = rest.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  // IPv6 must have brackets and IPv4 must not, so the split at the last colon cannot take part of
  // an IPv6 address for the port.
  if (ec || (address.is_v6() && !bracketed) || (address.is_v4() && bracketed)) fail("invalid socket address syntax");
  // At most five digits, checked before std::stoul, so the conversion cannot throw; 99999 gets
  // through here and is refused by the range check below.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    fail("invalid socket address syntax");
  }
  unsigned long port = std::stoul(port_text);
  if (port > 65535) fail("invalid socket address syntax");
  return {address.to_string(), static_cast<std::uint16_t>(port)};
}

namespace network {

// Works out the URLs a client can use. For a wildcard listen address they come from the
// interfaces, ranked and without duplicates; for any other it is the bound address alone. The
// interfaces are passed in, so the result depends on nothing but the arguments.
std::vector<std::string> connect_urls_from(const std::string& listen, const SocketAddress& bound,
                                           const std::vector<std::string>& interfaces, bool dual_stack) {
  std::string host;
  if (listen.rfind("ws://", 0) == 0) {
    std::string rest = listen.substr(5);
    if (auto colon = rest.rfind(':'); colon != std::string::npos) host = rest.substr(0, colon);
  }
  if (host == "0.0.0.0" || host == "[::]") {
    // Only addresses of a family the socket serves: an IPv6 URL for an
    // IPv4 socket reaches nothing.
    const bool v4 = host == "0.0.0.0" || dual_stack;
    const bool v6 = host == "[::]" || dual_stack;
    std::vector<std::pair<int, asio::ip::address>> addresses;
    // With no interfaces known, loopback goes through the same filter as the rest.
    std::vector<std::string> candidates = interfaces.empty() ? std::vector<std::string>{"127.0.0.1"} : interfaces;
    for (const auto& text : candidates) {
      beast::error_code ec;
      auto address = asio::ip::make_address(text, ec);
      if (ec) continue;
      // Unmapped before the family test, so that a mapped address is judged and ranked as IPv4.
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      if (address.is_v4() ? !v4 : !v6) continue;
      int rank = rank_of(address);
      if (rank < 0) continue;
      addresses.emplace_back(rank, address);
    }
    // Overlay addresses come first, then private ones, then loopback, and by text within a rank,
    // so the order does not depend on how the system lists its interfaces. The first one ends up
    // in the pairing link.
    std::stable_sort(addresses.begin(), addresses.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second.to_string() < b.second.to_string();
    });
    std::vector<std::string> urls;
    for (const auto& [rank, address] : addresses) {
      std::string url = url_for(address, bound.port);
      // The same address can turn up on more than one interface, or both plain and mapped.
      if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
    }
    // Nothing could be offered, for instance with public addresses alone. Loopback of a family the
    // socket serves keeps the list from being empty.
    if (urls.empty()) urls.push_back((v4 ? "ws://127.0.0.1:" : "ws://[::1]:") + std::to_string(bound.port));
    return urls;
  }
  // The bound IP is kept without brackets, so a colon in it marks IPv6.
  std::string bound_host = bound.ip.find(':') != std::string::npos ? "[" + bound.ip + "]" : bound.ip;
  return {"ws://" + bound_host + ":" + std::to_string(bound.port)};
}

std::vector<std::string> connect_urls(const std::string& listen, const SocketAddress& bound, bool dual_stack) {
  return connect_urls_from(listen, bound, interface_addresses(), dual_stack);
}

}  // namespace network

// No warning for loopback, where the traffic stays on the machine. The wildcard address is not
// loopback and gets one, as does text that does not parse.
std::optional<std::string> plaintext_warning(const SocketAddress& bound) {
  beast::error_code ec;
  auto address = asio::ip::make_address(bound.ip, ec);
  if (!ec && address.is_loopback()) return std::nullopt;
  return "warning: remote clients connect without encryption (plain ws://: the token and all traffic can be read on "
         "the network); put a TLS proxy in front of it and connect with wss://, or use `kelvo agent-node serve`, "
         "which is always TLS";
}

// A prefix test, so a query string after /pair matches as well.
bool is_pair_request(std::string_view peeked) { return peeked.size() >= 9 && peeked.rfind("GET /pair", 0) == 0; }

// Compares the whole request line with its line end, so another method, a query string or a longer
// path is no probe.
bool is_health_probe(std::string_view peeked) {
  for (std::string_view line : {"GET /readyz HTTP/1.1\r\n", "GET /readyz HTTP/1.0\r\n", "GET /healthz HTTP/1.1\r\n",
                                "GET /healthz HTTP/1.0\r\n"}) {
    if (peeked.size() >= line.size() && peeked.substr(0, line.size()) == line) return true;
  }
  return false;
}

// Held by the controller and by a running stop(). When the last holder goes, the stop sender goes
// with it, which the accept loop takes as a stop too.
struct RemoteServerController::State {
  std::vector<std::string> connect_urls;
  std::string token_preview;
  std::string pairing_url;
  std::string pair_url;
  SocketAddress local_addr;
  std::shared_ptr<Shared> shared;
  std::optional<kelvo_base::OneshotSender<bool>> stop;
  kelvo_base::JoinHandle<void> task;
};

RemoteServerController::RemoteServerController(std::shared_ptr<State> state) : state_(std::move(state)) {}
RemoteServerController::RemoteServerController(RemoteServerController&&) noexcept = default;
RemoteServerController& RemoteServerController::operator=(RemoteServerController&&) noexcept = default;
RemoteServerController::~RemoteServerController() = default;

const std::vector<std::string>& RemoteServerController::connect_urls() const { return state_->connect_urls; }
const std::string& RemoteServerController::token_preview() const { return state_->token_preview; }
const std::string& RemoteServerController::pairing_url() const { return state_->pairing_url; }
const std::string& RemoteServerController::pair_url() const { return state_->pair_url; }
const SocketAddress& RemoteServerController::local_addr() const { return state_->local_addr; }
std::size_t RemoteServerController::connected_clients() const { return state_->shared->connected->load(); }
std::uint64_t RemoteServerController::dropped_messages() const { return state_->shared->totals->dropped.load(); }

// Asks each registered connection to close and returns how many were asked. The listener goes on
// accepting, and connections still in their handshake are not registered yet.
std::size_t RemoteServerController::close_connections(std::uint16_t code, const std::string& reason) {
  return state_->shared->registry->close_if([](const std::string&) { return true; }, code, reason);
}

kelvo_base::Task<void> RemoteServerController::stop() {
  // A reference of its own, so that the controller may be moved from or destroyed while the join
  // is awaited.
  auto state = state_;
  // The signal is sent once and its sender dropped. It ends the accept loop; open connections
  // carry on until they end or close_connections closes them.
  if (state->stop) {
    state->stop->send(true);
    state->stop.reset();
  }
  co_await state->task.join();
}

namespace {

// Rebuilds the acceptor from its descriptor on this task's own executor and reports the server as
// stopped after the loop has returned.
kelvo_base::Task<void> accept_loop(int fd, tcp protocol, std::string listen_addr, std::shared_ptr<Shared> shared,
                                   kelvo_base::OneshotReceiver<bool> stop) {
  auto strand = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(strand, protocol, fd);
  // Answers true in each case, so a connection that is refused or already gone does not end the
  // loop.
  auto take = [shared](tcp::socket socket) {
    beast::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) return true;
    auto slot = guard::HandshakeSlots::try_take(shared->slots, guard::client_key(peer.address().to_string()));
    // Past the cap the connection is closed at once (the socket's destructor).
    if (!slot) return true;
    // Released after the slot is taken: until then the socket's destructor closes a refused
    // connection, and from here on the descriptor belongs to serve_client. If the release fails,
    // the slot goes back as it leaves scope.
    int client_fd = socket.release(ec);
    if (ec) return true;
    // The protocol is read from the endpoint as it arrived. An IPv4 client of a dual-stack
    // listener has an IPv6 socket, and assigning it as IPv4 would not match.
    kelvo_base::spawn(serve_client(client_fd, peer.protocol(), peer, shared,
                                   std::make_shared<guard::HandshakeSlots::Slot>(std::move(*slot))));
    return true;
  };
  auto accepting = guard::accept_until_stopped(acceptor, stop, "remote app-server on " + listen_addr, take);
  co_await std::move(accepting);
  emit<ev::EventKind::RemoteServerStopped>(shared->server, {listen_addr, kelvo_base::DateTime::now_utc()});
}

std::string at_text(const tcp::endpoint& at) {
  std::string host = at.address().to_string();
  if (at.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(at.port());
}

}  // namespace

// Starts a listener and returns its controller. Parsing, binding and the token's lifetime are
// settled before anything is spawned, so their errors reach the caller as exceptions and the
// acceptor closes as they unwind.
kelvo_base::Task<RemoteServerController> listen_remote_websocket_controller(std::shared_ptr<AppServer> server,
                                                                           RemoteServerOptions options) {
  SocketAddress address = parse_ws_listen(options.listen);
  auto executor = co_await asio::this_coro::executor;
  tcp::endpoint endpoint(asio::ip::make_address(address.ip), address.port);
  // Each step runs only if those before it worked, so the error thrown is that of the first
  // failure. With no `v6_only` given the system's default stays.
  auto bind = [&](tcp::endpoint at, std::optional<bool> v6_only) {
    tcp::acceptor acceptor(executor);
    beast::error_code ec;
    acceptor.open(at.protocol(), ec);
    // Has to come before bind; the option cannot be changed on a bound socket.
    if (!ec && v6_only) acceptor.set_option(asio::ip::v6_only(*v6_only), ec);
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // One line with the address: the user must see which port is taken.
    if (ec) throw kelvo_base::Error("bind remote listener on " + at_text(at) + ": " + ec.message());
    return acceptor;
  };
  // "All IPv4 interfaces" is served by one socket for both families where
  // the system has IPv6, so that the IPv6 addresses offered to clients (a
  // phone on an IPv6 network) reach it; without IPv6 it is IPv4 alone.
  const bool all_v4 = endpoint.address().is_v4() && endpoint.address().is_unspecified();
  std::optional<tcp::acceptor> wide;
  if (all_v4) {
    try {
      wide.emplace(bind(tcp::endpoint(asio::ip::address_v6::any(), address.port), false));
    } catch (const std::exception&) {
      // no IPv6 here: IPv4 alone, as said above
    }
  }
  // Any failure of the wide bind, a port in use included, leads to the plain IPv4 attempt, and
  // that one's error reaches the caller.
  tcp::acceptor acceptor = wide ? std::move(*wide) : bind(endpoint, std::nullopt);
  beast::error_code ec;
  // Read back from the socket, so a listen port of 0 has become the port the system picked.
  SocketAddress bound = to_address(acceptor.local_endpoint());
  if (wide) bound.ip = "0.0.0.0";  // what was asked for, and served
  // An IPv6 wildcard socket also takes IPv4 unless the system makes it
  // IPv6-only.
  bool dual_stack = wide.has_value();
  if (!wide && endpoint.address().is_v6()) {
    asio::ip::v6_only v6_only(true);
    acceptor.get_option(v6_only, ec);
    // A failed query counts as IPv6 alone, so no IPv4 URL is offered that might reach nothing.
    dual_stack = !ec && !v6_only.value();
  }

  auto state = std::make_shared<RemoteServerController::State>();
  state->local_addr = bound;
  state->connect_urls = network::connect_urls(options.listen, bound, dual_stack);
  // The front entry is the best-ranked address, and it goes into the pairing link.
  std::string primary = state->connect_urls.empty() ? "ws://" + bound.to_string() : state->connect_urls.front();
  auto payload = kelvo_app_client::remote::pairing_ui::pairing_payload(primary, options.token.value(), options.workspace);
  state->pairing_url = kelvo_app_client::remote::pairing_ui::pairing_deep_link(payload);
  state->pair_url = kelvo_app_client::remote::pairing_ui::pairing_web_url(bound.port, options.token.value());
  state->token_preview = options.token.preview();

  std::optional<kelvo_base::DateTime> expires_at;
  if (options.token_ttl) {
    // Checked before converting: the nanosecond count itself could overflow.
    const char* too_long = "remote token lifetime is too long: its expiry cannot be represented";
    // The bound is 9,223,372,036 seconds, about 292 years. A lifetime just below it passes here
    // but can still overflow once added to the present time, which the catch below reports in the
    // same words.
    if (options.token_ttl->count() > (INT64_MAX / 1'000'000'000)) throw kelvo_base::Error(too_long);
    try {
      expires_at = kelvo_base::DateTime::now_utc().plus_nanoseconds(
          std::chrono::duration_cast<std::chrono::nanoseconds>(*options.token_ttl).count());
    } catch (const std::exception&) {
      throw kelvo_base::Error(too_long);
    }
  }

  // Emitted before the accept loop is spawned, so it comes ahead of any client's connected event.
  // It carries the token's preview, not the token.
  emit<ev::EventKind::RemoteServerStarted>(
      server, {bound.to_string(), state->connect_urls, state->token_preview, kelvo_base::DateTime::now_utc()});

  auto shared = std::make_shared<Shared>();
  shared->server = server;
  shared->auth = auth::RemoteAuth::enabled_until(options.token, expires_at);
  shared->allowed_origins = options.allowed_origins;
  // Copied into each answer_request, which puts it under "remote" in the initialize answer.
  shared->metadata = Json::object();
  shared->metadata["authenticated"] = true;
  shared->metadata["authSchemes"] = Json::array({"authorization_bearer", "websocket_subprotocol_bearer"});
  shared->metadata["serverName"] = "Kelvo Tepo";
  shared->metadata["workspace"] = options.workspace ? Json(*options.workspace) : Json(nullptr);
  shared->limits = guard::handshake_limits(options.handshake_timeout, options.first_byte_timeout);
  shared->outgoing_limit = options.outgoing_limit;
  shared->now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
  state->shared = shared;

  auto [stop_tx, stop_rx] = kelvo_base::oneshot<bool>();
  state->stop.emplace(std::move(stop_tx));
  // Read before the release, after which the acceptor no longer has a socket to ask.
  tcp protocol = acceptor.local_endpoint().protocol();
  // The socket is already listening, so clients that connect before the loop runs wait in the
  // system's backlog.
  int fd = acceptor.release();
  state->task = kelvo_base::spawn(accept_loop(fd, protocol, bound.to_string(), shared, std::move(stop_rx)));
  co_return RemoteServerController(std::move(state));
}

}  // namespace kelvo_app_server::remote
