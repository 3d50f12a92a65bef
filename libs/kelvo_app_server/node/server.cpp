/*
 * Serves an app server's JSON-RPC methods over TLS websockets to controllers that show a trusted
 * client certificate or a valid pairing token. serve_agent_node_with_control binds the listener
 * and starts accept_loop, which spawns serve_connection for accepted sockets, and watch_trust,
 * which follows the trust list. In a connection, one loop reads requests while answers,
 * notifications and events share an outgoing queue drained by a single writer. The controller owns
 * the State with the task handles; accept_loop holds it weakly. stop() ends accepting first and
 * then aborts the connections.
 */
#include "kelvo_app_server/node/server.hpp"

#include <openssl/ssl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_app_client/agent_node/frames.hpp"
#include "kelvo_app_client/agent_node/tls_context.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/node/server_tls_context.hpp"
#include "kelvo_app_server/node/tls.hpp"
#include "kelvo_app_server/remote/close_connection.hpp"
#include "kelvo_app_server/remote/guard.hpp"
#include "kelvo_app_server/remote/outgoing_queue.hpp"
#include "kelvo_app_server/remote/requests_in_flight.hpp"
#include "kelvo_protocol/outgoing.hpp"
#include "kelvo_app_server/unread_output.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server::agent_node::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace ev = kelvo_api::events;
using tcp = asio::ip::tcp;
using kelvo_base::Json;
using kelvo_protocol::JsonRpcRequest;
using kelvo_protocol::JsonRpcResponse;

SocketAddress to_address(const tcp::endpoint& endpoint) {
  return {endpoint.address().to_string(), endpoint.port()};
}

template <ev::EventKind K>
void emit(const std::shared_ptr<AppServer>& server, ev::EventPayload<K> payload) {
  server->runtime()->event_bus().emit(ev::make_event<K>(std::move(payload)));
}

// Tab and the bytes 0x20 to 0x7e pass. A header holding anything else, such as UTF-8 text, is not
// looked at as a bearer token.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  }
  return true;
}

bool is_loopback(const asio::ip::address& address) {
  // For IPv4 the whole block whose top byte is 127 counts, not one address; for IPv6 the single
  // loopback address does.
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

// What one connection needs. accept_loop copies a prepared base for each socket and fills in the
// descriptor, protocol, peer and slot; the rest is shared through pointers or copied as it is.
struct ConnectionContext {
  // Stays -1 until the accepted socket gives up its descriptor; serve_connection then puts it into
  // its own stream, which closes it.
  int fd = -1;
  tcp protocol = tcp::v4();
  tcp::endpoint peer;
  std::shared_ptr<tls::ServerTlsConfig> tls;
  std::shared_ptr<AppServer> server;
  std::shared_ptr<auth::ControllerTrust> trust;
  std::shared_ptr<auth::PairingTokens> tokens;
  Json node_info;
  std::optional<LocalControlBinding> control;
  remote::guard::HandshakeLimits limits;
  std::size_t outgoing_limit = 4096;
  std::shared_ptr<remote::OutgoingCounters> totals;
  std::shared_ptr<remote::guard::ConnectionRegistry> registry;
  // Held until the controller is admitted.
  std::shared_ptr<remote::guard::HandshakeSlots::Slot> slot;
};

// Without a refusal the controller is admitted; otherwise the text becomes the body of the 401
// answer.
struct Admission {
  std::optional<std::string> refusal;
  std::string auth_mode = "mtls";
};

// The checks run in a fixed order: query, certificate, trust list, pairing token. A pairing
// success has lasting effects, as it spends the token and enrols the fingerprint.
Admission admit(const http::request<http::string_body>& request, const std::optional<std::string>& fingerprint,
                ConnectionContext& context) {
  Admission result;
  std::string_view target = request.target();
  if (auto question = target.find('?'); question != std::string_view::npos) {
    // The query is lowered first, so "?Access_Token=x" is refused as well. This comes before the
    // trust check and so applies to enrolled controllers too.
    std::string query = auth::lower_ascii(std::string(target.substr(question + 1)));
    if (query.find("token") != std::string::npos) {
      result.refusal = "credentials in query parameters are not accepted";
      return result;
    }
  }
  if (!fingerprint) {
    result.refusal = "a controller client certificate is required";
    return result;
  }
  // Returns before the header is read, so an enrolled controller that still sends a pairing token
  // does not spend it.
  if (context.trust->is_trusted(*fingerprint)) return result;
  auto header = request.find(http::field::authorization);
  if (header != request.end()) {
    std::string_view value = header->value();
    // The prefix is seven characters with its space and is case-sensitive: "Bearer abc" yields
    // "abc". A header in another form falls through to the not-enrolled refusal.
    if (visible_ascii(value) && value.size() >= 7 && value.substr(0, 7) == "Bearer ") {
      try {
        context.tokens->redeem(std::string(value.substr(7)));
      } catch (...) {
        result.refusal = "pairing token rejected";
        return result;
      }
      try {
        // Enrolment follows a successful redeem. It throws for a revoked fingerprint, and by then
        // the token is spent.
        context.trust->enroll(*fingerprint, "paired-controller");
      } catch (...) {
        result.refusal = "controller enrollment rejected";
        return result;
      }
      result.auth_mode = "pairing-token-enrolled";
      return result;
    }
  }
  result.refusal = "controller certificate is not enrolled";
  return result;
}

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What the connection task and its writer share; the writer may outlive an
// aborted connection task by a moment, so neither owns it alone.
struct Conn {
  Conn(kelvo_base::Executor strand, asio::ssl::context& tls) : ws(strand, tls) {}
  WsStream ws;
  // Empty until the websocket upgrade is done, when serve_connection creates the channel.
  std::optional<kelvo_base::MpscReceiver<kelvo_base::OutgoingText>> rx;
  // Closing from outside (a revoked certificate): set on the connection's
  // strand, then an empty message tells the writer to send the close frame.
  bool closing = false;
  websocket::close_reason close_reason;
  // An extra sender into the writer's channel, used to push the empty closing message. The channel
  // cannot run out of senders while this one exists, so both ways of ending the connection reset
  // it.
  std::optional<kelvo_base::UnboundedSender<kelvo_base::OutgoingText>> marker;
  // Wakes reads and writes that are pending on the socket. Errors are ignored, so calling it on a
  // socket already shut down is fine; the writer's end and the connection's end both do.
  void shut_down() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

kelvo_base::Task<void> write_loop(std::shared_ptr<Conn> conn, std::shared_ptr<remote::OutgoingCounters> counters) {
  // Ends when the channel closes. A failed send leaves by exception, which the completion handler
  // given to co_spawn receives.
  while (auto message = co_await conn->rx->recv()) {
    // The closing flag is what sets this message apart from an ordinary empty text. It travels in
    // the same channel, so messages queued before it are sent before the close frame.
    if (!message->is_made() && message->text.empty() && conn->closing) {
      beast::error_code ec;
      co_await conn->ws.async_close(conn->close_reason, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    counters->taken();
    const std::size_t cost = message->cost();
    auto sending = kelvo_app_client::agent_node::frames::send_message(conn->ws, *message);
    co_await std::move(sending);
    counters->written(cost);
  }
}

// Wraps events from the bus as "node/event" notifications and queues them until the bus closes or
// the queue refuses.
kelvo_base::Task<void> forward_events(ev::EventReceiver rx, remote::OutgoingQueue queue) {
  // A burst is taken what is ready at a time, each envelope read where the
  // bus keeps it rather than copied.
  constexpr std::size_t kForwardBatch = 256;
  for (;;) {
    auto batch = co_await rx.recv_many_shared(kForwardBatch);
    for (auto& got : batch) {
      if (got.is_closed()) co_return;
      // A lag mark carries no event to forward, so the loop passes over it.
      if (got.is_lagged()) continue;
      std::string text;
      try {
        Json note = Json::object();
        note["jsonrpc"] = "2.0";
        note["method"] = "node/event";
        note["params"] = kelvo_base::to_json(*got.value());
        text = kelvo_base::to_json_string(note);
      } catch (...) {
        // an event that cannot be written is skipped; the next goes on
        continue;
      }
      auto sending = queue.send_notification(std::move(text));
      // A refusal means nothing more can be delivered on this connection, so the forwarder stops.
      if (!co_await std::move(sending)) co_return;
    }
  }
}

// Adds node details to two answers that the app server itself fills in without knowing the
// connection. Error answers have no result and pass unchanged.
void adjust_response(const std::string& method, JsonRpcResponse& response, const Json& node_info,
                     const std::string& auth_mode) {
  if (!response.result) return;
  if (method == "initialize" && response.result->is_object()) {
    (*response.result)["node"] = node_info;
  } else if (method == "node/status" && response.result->is_object()) {
    // Changes a "node" object that is already in the answer; where there is none, none is made up.
    if (Json* node = response.result->find("node"); node && node->is_object()) (*node)["authMode"] = auth_mode;
  }
}

// The message of an answer; none when it cannot be written (the connection
// goes on without it). A long one is made as it is sent.
std::optional<kelvo_base::OutgoingText> written(JsonRpcResponse response) {
  try {
    return kelvo_protocol::outgoing_response(std::move(response));
  } catch (...) {
    return std::nullopt;
  }
}

// Everything comes in by value or shared pointer, because the coroutine may still be running when
// the read loop has moved on to the next message.
kelvo_base::Task<std::optional<kelvo_base::OutgoingText>> answer_request(std::shared_ptr<AppServer> server,
                                                            std::optional<LocalControlBinding> control,
                                                            JsonRpcRequest request,
                                                            std::shared_ptr<const Json> node_info,
                                                            std::string auth_mode) {
  // Copied before the request is moved away, since adjust_response needs the name after the answer
  // is in.
  const std::string method = request.method;
  JsonRpcResponse response;
  // rfind from position 0 is a prefix test. Without the local control binding, "desktop/" methods
  // go to the app server like the rest.
  if (control && method.rfind("desktop/", 0) == 0) {
    auto answering = control->control->request(std::move(request));
    response = co_await std::move(answering);
  } else {
    auto answering = server->handle_request(std::move(request));
    response = co_await std::move(answering);
  }
  adjust_response(method, response, *node_info, auth_mode);
  co_return written(std::move(response));
}

// Carries one connection from the raw socket to its end. Failures before the upgrade just return,
// which closes the socket; from the moment the forwarders run, EndOnUnwind and the steps after the
// loop share the clean-up.
kelvo_base::Task<void> serve_connection(ConnectionContext context) {
  auto strand = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Conn>(strand, context.tls->context);
  WsStream& ws = conn->ws;
  auto& tcp_layer = beast::get_lowest_layer(ws);
  // The stream takes over the descriptor here and closes it from now on.
  tcp_layer.socket().assign(context.protocol, context.fd);
  const std::string remote_addr = to_address(context.peer).to_string();

  // 1-3: TLS, then the upgrade request and admission, within one limit;
  // a connection silent past the first-byte limit, or gone, ends before.
  tcp_layer.expires_after(context.limits.handshake);
  auto first_byte = remote::guard::await_first_byte(tcp_layer.socket(), context.limits.first_byte);
  if (!co_await std::move(first_byte)) co_return;
  beast::error_code ec;
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::optional<std::string> fingerprint;
  // The get1 call hands out a reference of its own, hence the X509_free. A client that sent no
  // certificate leaves the fingerprint empty, and admit refuses it.
  if (X509* cert = SSL_get1_peer_certificate(ws.next_layer().native_handle())) {
    fingerprint = kelvo_app_client::agent_node::tls::fingerprint_x509(cert);
    X509_free(cert);
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // The upgrade is read as plain HTTP first, so that admit sees the target and headers while a
  // refusal can still go out as an HTTP answer.
  co_await http::async_read(ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !websocket::is_upgrade(request)) co_return;
  Admission admission = admit(request, fingerprint, context);
  if (admission.refusal) {
    emit<ev::EventKind::RemoteAuthFailed>(context.server, {remote_addr, kelvo_base::DateTime::now_utc()});
    http::response<http::string_body> refusal{http::status::unauthorized, request.version()};
    refusal.body() = *admission.refusal;
    // The client is told that the connection ends after this answer, and prepare_payload sets the
    // matching length header.
    refusal.keep_alive(false);
    refusal.prepare_payload();
    co_await http::async_write(ws.next_layer(), refusal, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // The handshake is over, so its slot goes back: a long-lived connection must not count against
  // the cap on unfinished ones.
  context.slot.reset();
  // Lifts the handshake limit, which would otherwise cut the connection later on. With the
  // websocket time-outs off as well, a silent controller may stay connected.
  tcp_layer.expires_never();
  websocket::stream_base::timeout no_timeouts{websocket::stream_base::none(), websocket::stream_base::none(), false};
  ws.set_option(no_timeouts);
  // A longer message makes the read fail, which ends the connection.
  ws.read_message_max(kMaxRequestBytes);

  // 4: local control only for the desktop's own certificate over loopback.
  std::optional<LocalControlBinding> control;
  // All conditions must hold; if one fails, the connection goes on without local control. The
  // desktop's certificate used from another machine is therefore an ordinary controller.
  if (context.control && fingerprint && is_loopback(context.peer.address()) &&
      *fingerprint == context.control->controller_fingerprint) {
    control = context.control;
  }
  emit<ev::EventKind::RemoteClientConnected>(context.server, {remote_addr, kelvo_base::DateTime::now_utc()});

  auto [tx, rx] = kelvo_base::unbounded_channel<kelvo_base::OutgoingText>();
  conn->rx.emplace(std::move(rx));
  // Copies the sender before the queue takes the original by move.
  conn->marker.emplace(tx);
  // Registered once admitted: a revocation from now on closes it.
  std::weak_ptr<Conn> weak_conn = conn;
  // Registration comes before the second trust check below. The other way round, a revocation
  // falling between the two would find no entry to close. The callback holds the connection
  // weakly, so the registry does not keep it alive. Dereferencing the fingerprint is valid, as
  // admit refuses a connection without one.
  const std::uint64_t registration = context.registry->add(
      *fingerprint, [weak_conn](std::uint16_t code, const std::string& reason) {
        remote::close_from_outside(weak_conn, code, reason);
      });
  // A destructor does the removal, so it also happens when the task is aborted in one of its
  // waits.
  struct Unregister {
    std::shared_ptr<remote::guard::ConnectionRegistry> registry;
    std::uint64_t id;
    ~Unregister() { registry->remove(id); }
  } unregister{context.registry, registration};
  // Revoked between the admission and the registration.
  if (!context.trust->is_trusted(*fingerprint)) {
    remote::close_from_outside(weak_conn, remote::guard::kCredentialWithdrawn, "controller certificate was revoked");
  }
  auto counters = context.totals;
  // Counted per connection; the drops are added to the node's totals in the closing steps.
  auto own_counters = std::make_shared<remote::OutgoingCounters>();
  // Held in an optional so that this sender can be dropped before the function returns.
  std::optional<remote::OutgoingQueue> queue(std::in_place, std::move(tx), own_counters, context.outgoing_limit);
  auto [writer_done_tx, writer_done_rx] = kelvo_base::oneshot<bool>();
  auto writer_done = std::make_shared<kelvo_base::OneshotSender<bool>>(std::move(writer_done_tx));
  // A failed send ends the writer: the queue then refuses, and drops, the
  // rest, so that nothing waits for a controller that can no longer be
  // written to.
  asio::co_spawn(strand, write_loop(conn, own_counters), [writer_done, conn](std::exception_ptr) {
    // Shutting the socket also wakes the read loop. The receiver is closed before it is emptied,
    // so that no message slips in after the last try_recv.
    conn->shut_down();
    conn->rx->close();
    while (conn->rx->try_recv()) {
    }
    writer_done->send(true);
  });
  // Both forwarders get their own copy of the queue, and with it a sender that keeps the writer's
  // channel open.
  auto notes = kelvo_base::spawn(remote::forward_notifications(context.server->subscribe_notifications(), *queue));
  auto events = kelvo_base::spawn(forward_events(context.server->subscribe_events(), *queue));
  // A copy for this connection, because authMode differs between connections while the base is
  // common to them.
  auto node_info = std::make_shared<Json>(context.node_info);
  (*node_info)["authMode"] = admission.auth_mode;
  auto requests = remote::requests_in_flight(*queue, [weak_conn] {
    remote::close_from_outside(weak_conn, remote::kTooManyHeldAnswers, std::string(remote::kTooManyHeldAnswersReason));
  });
  // A stopping node aborts this task, which then unwinds from whatever wait
  // it was in, the end below among them: the forwarders and the writer must
  // still let go of the socket, or it stays open unread and a controller's
  // requests wait out their time-out instead of meeting a lost connection.
  struct EndOnUnwind {
    std::shared_ptr<Conn> conn;
    // References are enough: this object is declared after both handles and so is destroyed before
    // them.
    kelvo_base::JoinHandle<void>& notes;
    kelvo_base::JoinHandle<void>& events;
    // Set once the ordinary ending has done the same steps, so that the destructor does not repeat
    // them.
    bool ended = false;
    // A destructor cannot wait, so this aborts and closes without the joins of the ordinary
    // ending.
    ~EndOnUnwind() {
      if (ended) return;
      notes.abort();
      events.abort();
      conn->marker.reset();
      conn->rx->close();
      conn->shut_down();
    }
  } end_on_unwind{conn, notes, events};

  for (;;) {
    // A controller that does not read its answers is not read from either.
    auto reader = queue->wait_for_reader([conn] { return conn->closing; });
    co_await std::move(reader);
    beast::flat_buffer message;
    co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    // A read error ends the connection like a close: its reader is gone.
    if (ec) break;
    // Closing: nothing more is served, the reads only wait for the answer
    // to the close frame.
    if (!ws.got_text() || conn->closing) continue;
    JsonRpcRequest parsed;
    try {
      // A message that is not a valid request is answered with a parse error, and the connection
      // goes on.
      parsed = kelvo_protocol::read_request_text(beast::buffers_to_string(message.data()));
    } catch (const std::exception& e) {
      requests.answer_now(written(kelvo_protocol::parse_error_response(e.what())));
      continue;
    }
    // The coroutine is handed over and not awaited here. `parsed` belongs to this turn of the
    // loop, so it is moved in.
    auto starting = requests.start(answer_request(context.server, control, std::move(parsed), node_info,
                                                  admission.auth_mode));
    co_await std::move(starting);
  }

  // 10: answer (or drop the answers of) the requests read, stop the
  // forwarders, let the writer end, then report the departure.
  auto finishing = requests.finish();
  co_await std::move(finishing);
  notes.abort();
  events.abort();
  try {
    // An abort alone does not say that the task has ended. The join does, and with it the
    // forwarder's copy of the queue is gone.
    co_await notes.join();
  } catch (...) {
    // aborted above: how it ended is already decided
  }
  try {
    co_await events.join();
  } catch (...) {
    // aborted above: how it ended is already decided
  }
  counters->dropped.fetch_add(own_counters->dropped.load());
  // The last sender gone, the writer sends what is queued and ends.
  queue.reset();
  conn->marker.reset();
  conn->rx->close();
  conn->shut_down();
  // Set before the last wait: an abort there finds the socket and the forwarders already dealt
  // with.
  end_on_unwind.ended = true;
  try {
    // The writer's completion handler sends this after write_loop has ended, so the departure is
    // reported after the last write.
    co_await writer_done_rx.recv();
  } catch (...) {
    // the writer is gone either way
  }
  emit<ev::EventKind::RemoteClientDisconnected>(context.server, {remote_addr, kelvo_base::DateTime::now_utc()});
}

}  // namespace

std::string SocketAddress::to_string() const {
  // An IPv6 address gets brackets, as its own colons would run into the one before the port.
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// What the controller and its tasks share. The handles live here, so a task that held this
// strongly would keep itself alive.
struct AgentNodeController::State {
  AgentNodeHandle handle;
  // Emptied after use, so a second stop() does not signal again.
  std::optional<kelvo_base::OneshotSender<bool>> shutdown;
  kelvo_base::JoinHandle<void> accept_task;
  // Guards the list below, which accept_loop extends while has_connections() and stop() may be
  // reading or emptying it.
  std::mutex connections_mutex;
  std::vector<kelvo_base::JoinHandle<void>> connections;
  std::shared_ptr<remote::OutgoingCounters> totals = std::make_shared<remote::OutgoingCounters>();
  std::shared_ptr<remote::guard::ConnectionRegistry> registry = std::make_shared<remote::guard::ConnectionRegistry>();
  kelvo_base::JoinHandle<void> trust_watch;
  ~State() {
    // The watcher loops without an end of its own, so it is aborted here for a controller
    // destroyed without stop().
    if (trust_watch.valid()) trust_watch.abort();
  }
};

namespace {

kelvo_base::Task<void> accept_loop(int listen_fd, tcp protocol, ConnectionContext base,
                                   kelvo_base::OneshotReceiver<bool> shutdown,
                                   std::shared_ptr<AgentNodeController::State> state) {
  auto strand = co_await asio::this_coro::executor;
  // Wraps the listening descriptor again, this time on the executor of this task.
  tcp::acceptor acceptor(strand, protocol, listen_fd);
  // Copied out while the state is still held, for use after the reset below and in the stop event.
  const std::string listen_addr = state->handle.local_addr.to_string();
  auto slots = std::make_shared<remote::guard::HandshakeSlots>();
  // The state is reached weakly from here on: the controller owns it.
  std::weak_ptr<AgentNodeController::State> weak = state;
  // The state owns this task's handle. Keeping the pointer would form a cycle, and the state would
  // not be freed while the loop runs.
  state.reset();
  // Returns whether to go on accepting. Trouble with one socket returns true, so that a single bad
  // connection does not stop the listener. Capturing the base by reference works because this
  // coroutine's frame outlives the accepting.
  auto take = [&base, slots, weak](tcp::socket socket) {
    ConnectionContext context = base;
    beast::error_code ec;
    // Fails when the peer has already gone; the socket is then simply dropped.
    context.peer = socket.remote_endpoint(ec);
    if (ec) return true;
    auto slot = remote::guard::HandshakeSlots::try_take(slots, remote::guard::client_key(context.peer.address().to_string()));
    // Past the cap the connection is closed at once (the socket's destructor).
    if (!slot) return true;
    context.slot = std::make_shared<remote::guard::HandshakeSlots::Slot>(std::move(*slot));
    context.protocol = context.peer.protocol();
    // Ownership of the descriptor passes to the context, so the accepted socket's destructor no
    // longer closes it.
    context.fd = socket.release(ec);
    if (ec) return true;
    auto task = kelvo_base::spawn(serve_connection(std::move(context)));
    auto owner = weak.lock();
    if (!owner) return false;  // the controller is gone
    std::lock_guard lock(owner->connections_mutex);
    // Finished tasks are cleared on each accept, which keeps the list from growing with every
    // connection ever made.
    std::erase_if(owner->connections, [](const auto& handle) { return handle.is_finished(); });
    owner->connections.push_back(std::move(task));
    return true;
  };
  auto accepting = remote::guard::accept_until_stopped(acceptor, shutdown, "agent node on " + listen_addr, take);
  co_await std::move(accepting);
  emit<ev::EventKind::RemoteServerStopped>(base.server, {listen_addr, kelvo_base::DateTime::now_utc()});
}

// Closes the connections of controllers that are no longer trusted.
void close_revoked(const auth::ControllerTrust& trust, remote::guard::ConnectionRegistry& registry) {
  registry.close_if([&](const std::string& fingerprint) { return !trust.is_trusted(fingerprint); },
                    remote::guard::kCredentialWithdrawn, "controller certificate was revoked");
}

// Follows "trust.json", which other processes change (`kelvo agent-node
// trust revoke`): through inotify on its folder at once, and by a check
// every second where that is not available.
kelvo_base::Task<void> watch_trust(std::shared_ptr<auth::ControllerTrust> trust,
                                   std::shared_ptr<remote::guard::ConnectionRegistry> registry) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> events;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without inotify, for example when its instances are used up, `events` stays empty and the loop
  // lives on the one-second check.
  if (fd >= 0) {
    std::string folder = trust->path().parent_path().string();
    // The folder is watched and not the file, because a watch follows the inode: once the file is
    // renamed away, its successor would go unseen. The lock file lives in the same folder and
    // wakes the loop too, which costs one stat.
    if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) >= 0) {
      events.emplace(executor, fd);
    } else {
      ::close(fd);
    }
  }
  // The bytes are read to drain the descriptor and are not parsed; refresh() finds out for itself
  // whether the file changed.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    if (events) {
      auto reading = events->async_read_some(asio::buffer(buffer), asio::use_awaitable);
      // Runs beside the read, so the file is looked at about once a second even when no event
      // arrives.
      auto ticking = kelvo_base::sleep(std::chrono::seconds(1));
      try {
        co_await kelvo_base::select(std::move(reading), std::move(ticking));
      } catch (const boost::system::system_error& error) {
        // An aborted read means the task is being cancelled. Any other error gives up inotify and
        // leaves the timer.
        if (error.code() == asio::error::operation_aborted) co_return;
        events.reset();  // the check every second goes on alone
      }
    } else {
      auto ticking = kelvo_base::sleep(std::chrono::seconds(1));
      co_await std::move(ticking);
    }
    if (trust->refresh()) close_revoked(*trust, *registry);
  }
}

}  // namespace

AgentNodeController::AgentNodeController(std::shared_ptr<State> state) : state_(std::move(state)) {}
AgentNodeController::AgentNodeController(AgentNodeController&&) noexcept = default;
AgentNodeController& AgentNodeController::operator=(AgentNodeController&&) noexcept = default;
AgentNodeController::~AgentNodeController() = default;

const AgentNodeHandle& AgentNodeController::handle() const { return state_->handle; }

// Tasks are listed from the accept on, so a connection still in its handshake counts as well.
bool AgentNodeController::has_connections() const {
  std::lock_guard lock(state_->connections_mutex);
  for (const auto& task : state_->connections) {
    if (!task.is_finished()) return true;
  }
  return false;
}

// Drops are added when a connection goes through its closing steps, so those of a connection still
// open are not in the number yet.
std::uint64_t AgentNodeController::dropped_messages() const { return state_->totals->dropped.load(); }

kelvo_base::Task<void> AgentNodeController::stop() {
  // A reference of its own keeps the state alive through the waits, even if the controller is
  // moved from or destroyed.
  auto state = state_;
  if (state->shutdown) {
    state->shutdown->send(true);
    state->shutdown.reset();
  }
  // Joined before the list is taken: once the loop has ended, no connection can be added behind
  // the swap.
  co_await state->accept_task.join();
  if (state->trust_watch.valid()) state->trust_watch.abort();
  std::vector<kelvo_base::JoinHandle<void>> tasks;
  {
    // The handles are moved out under the lock and aborted after it is released.
    std::lock_guard lock(state->connections_mutex);
    tasks.swap(state->connections);
  }
  for (auto& task : tasks) task.abort();
}

// Sets up identity, trust list and TLS first, then binds, and starts the tasks last. A failure up
// to the bind therefore throws with nothing running.
kelvo_base::Task<AgentNodeController> serve_agent_node_with_control(std::shared_ptr<AppServer> server,
                                                                   AgentNodeOptions options,
                                                                   std::optional<LocalControlBinding> control) {
  auto identity = tls::load_or_generate_identity(options.state_dir, options.name);
  auto trust = auth::ControllerTrust::open(options.state_dir);
  auto tokens = std::make_shared<auth::PairingTokens>();
  auto tls_config = tls::server_tls_config(identity);

  auto executor = co_await asio::this_coro::executor;
  std::string host = options.listen;
  std::string port;
  // The last colon splits off the port, since an IPv6 host has colons of its own: "node:7000"
  // gives host "node" and port "7000". Brackets around the host are removed next, as the resolver
  // wants the bare address.
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::acceptor acceptor(executor);
  try {
    tcp::resolver resolver(executor);
    auto resolving = resolver.async_resolve(host, port, asio::use_awaitable);
    auto results = co_await std::move(resolving);
    if (results.empty()) throw kelvo_base::Error("could not resolve to any address");
    std::optional<std::string> last_error;
    bool bound = false;
    // The first address that can be opened, bound and listened on is used, and the others are not
    // tried. If all fail, the error of the last one is reported.
    for (const auto& entry : results) {
      beast::error_code ec;
      // Each address gets a fresh acceptor, so a failed attempt closes its socket when it goes out
      // of scope.
      tcp::acceptor candidate(executor);
      candidate.open(entry.endpoint().protocol(), ec);
      // Lets a restarted node bind its port while connections of the previous run are still in
      // TIME_WAIT.
      if (!ec) candidate.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) candidate.bind(entry.endpoint(), ec);
      if (!ec) candidate.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        last_error = ec.message();
        continue;
      }
      acceptor = std::move(candidate);
      bound = true;
      break;
    }
    if (!bound) throw kelvo_base::Error(last_error.value_or("could not resolve to any address"));
  } catch (kelvo_base::Error& e) {
    throw e.context("bind agent node listener on " + options.listen);
  } catch (const boost::system::system_error& e) {
    throw kelvo_base::Error(e.code().message()).context("bind agent node listener on " + options.listen);
  }
  // Asked from the socket and not taken from the options, so a listen port of 0 shows up as the
  // port the system chose.
  tcp::endpoint bound = acceptor.local_endpoint();

  auto state = std::make_shared<AgentNodeController::State>();
  // The first twelve characters of the certificate fingerprint, so the id stays the same as long
  // as the identity does.
  state->handle.node_id = identity.fingerprint.substr(0, 12);
  state->handle.fingerprint = identity.fingerprint;
  state->handle.certificate_pem = identity.cert_pem;
  state->handle.local_addr = to_address(bound);
  state->handle.trust = trust;
  state->handle.pairing_tokens = tokens;

  kelvo_protocol::NodeIdentity node_identity;
  node_identity.node_id = state->handle.node_id;
  node_identity.name = options.name;
  node_identity.fingerprint = identity.fingerprint;
  node_identity.protocol_version = std::string(kProtocolVersion);
  node_identity.workspace = options.workspace;
  // Set before accept_loop is spawned, so requests on this listener find the identity in place.
  server->set_node_identity(node_identity);

  const std::string listen_addr = state->handle.local_addr.to_string();
  emit<ev::EventKind::RemoteServerStarted>(
      server, {listen_addr, {"wss://" + listen_addr}, "node:" + state->handle.node_id, kelvo_base::DateTime::now_utc()});

  auto [shutdown_tx, shutdown_rx] = kelvo_base::oneshot<bool>();
  state->shutdown.emplace(std::move(shutdown_tx));

  // The template that accept_loop copies per connection; descriptor, peer and slot stay at their
  // defaults here.
  ConnectionContext base;
  base.tls = tls_config;
  base.server = server;
  base.trust = trust;
  base.tokens = tokens;
  base.node_info = Json::object();
  base.node_info["nodeId"] = state->handle.node_id;
  base.node_info["name"] = options.name;
  base.node_info["fingerprint"] = identity.fingerprint;
  base.node_info["protocolVersion"] = std::string(kProtocolVersion);
  // A node without a workspace reports null, so the key is there in both cases.
  base.node_info["workspace"] = options.workspace ? Json(*options.workspace) : Json(nullptr);
  base.control = std::move(control);
  base.limits = remote::guard::handshake_limits(options.handshake_timeout, options.first_byte_timeout);
  base.outgoing_limit = options.outgoing_limit;
  base.totals = state->totals;
  base.registry = state->registry;

  tcp protocol = bound.protocol();
  // Gives up the descriptor without closing it. The socket keeps listening, and clients arriving
  // before accept_loop takes over wait in the system's backlog.
  int fd = acceptor.release();
  state->trust_watch = kelvo_base::spawn(watch_trust(trust, state->registry));
  // The loop gets a reference to copy the address from and then lets it go, which leaves the
  // returned controller as the owner.
  state->accept_task = kelvo_base::spawn(accept_loop(fd, protocol, std::move(base), std::move(shutdown_rx), state));
  co_return AgentNodeController(std::move(state));
}

}  // namespace kelvo_app_server::agent_node::server
