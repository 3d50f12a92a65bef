// The server itself: one io_context on a thread of its own, so that tests
// may block on it from outside any runtime.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>

#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_fake_model_server {

// An empty result makes serve() keep the raw bytes as the recorded body.
std::optional<std::string> zstd_decode(std::string_view data);

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A code outside the list still gets a phrase, so 418 goes out as "HTTP/1.1 418 Status".
std::string reason_of(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Lets a scripted header take the place of a generated one: answer() asks here before adding
// Content-Length or Transfer-Encoding, and since case is ignored, a scripted "CONTENT-LENGTH" also
// prevents a second one.
bool has_header(const ScriptedResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (kelvo_base::equals_ignore_ascii_case(n, name)) return true;
  }
  return false;
}

}  // namespace

// State falls into three groups. The options, TLS context and port are settled before the thread
// starts and then only read; the fields after the mutex are shared with test threads and need it;
// the last group belongs to the server thread, so other threads reach it by posting to io.
struct FakeModelServer::Impl {
  explicit Impl(FakeServerOptions opts) : options(std::move(opts)), acceptor(io) {}

  FakeServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor;
  // Null means plain HTTP throughout, with or without a tunnel.
  std::unique_ptr<ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  // Notified after a request or a WebSocket message is recorded; mutable, like the mutex, so that
  // const methods can wait.
  mutable std::condition_variable changed;
  // Answers used once each, in order; the fallback is asked only when this is empty.
  std::deque<ScriptedResponse> queue;
  std::function<ScriptedResponse(const RecordedRequest&)> fallback;
  std::function<void(const RecordedRequest&)> observer;
  std::vector<RecordedRequest> recorded;
  std::vector<std::string> ws_messages;
  std::size_t accepted = 0;
  // Makes a second stop() return early. It is separate from stopping, which the server thread sets
  // and reads without the lock.
  bool stopped = false;

  // Touched only on the server thread.
  std::list<std::weak_ptr<asio::steady_timer>> stalls;
  // Weak, so the list never keeps a finished connection's socket open; stop() closes those still
  // alive.
  std::list<std::weak_ptr<tcp::socket>> sockets;
  bool stopping = false;

  ScriptedResponse next_response(const RecordedRequest& request) {
    std::function<ScriptedResponse(const RecordedRequest&)> fb;
    {
      std::lock_guard lock(mutex);
      if (!queue.empty()) {
        ScriptedResponse r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      // Copied so that it runs after the lock is released. A fallback that calls enqueue() or
      // requests() would otherwise deadlock on this mutex.
      fb = fallback;
    }
    if (fb) return fb(request);
    return default_reply(request, options.reply_text);
  }

  // Runs before the answer is chosen, so a waiting test learns of a request even if its answer
  // then stalls. Waiters are notified before the observer runs, so wait_for_requests() returning
  // does not prove that the observer has finished.
  void record(const RecordedRequest& request) {
    std::function<void(const RecordedRequest&)> obs;
    {
      std::lock_guard lock(mutex);
      if (options.keep_request_bodies) {
        recorded.push_back(request);
      } else {
        // The bodies stay empty in the stored copy, while the observer below still receives the
        // full request.
        RecordedRequest kept;
        kept.method = request.method;
        kept.target = request.target;
        kept.headers = request.headers;
        kept.connection = request.connection;
        recorded.push_back(std::move(kept));
      }
      obs = observer;
    }
    changed.notify_all();
    if (obs) obs(request);
  }

  // Waits for the duration, or until released when it is zero or negative. Cancelling the timer
  // ends the wait with an error that is absorbed in ec, so the caller carries on just as it does
  // after a normal expiry.
  asio::awaitable<void> stall(std::chrono::milliseconds duration) {
    // A coroutine that gets here after stop() has cancelled the timers would otherwise wait on one
    // that nobody cancels, and the join would hang.
    if (stopping) co_return;
    auto timer = std::make_shared<asio::steady_timer>(io);
    if (duration.count() > 0) {
      timer->expires_after(duration);
    } else {
      timer->expires_at(asio::steady_timer::time_point::max());
    }
    // The coroutine's own shared_ptr keeps the timer alive; once the wait is over the entry merely
    // fails to lock.
    stalls.push_back(timer);
    error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Reports failure as false instead of throwing. The bytes are not copied, so they must outlive
  // the co_await.
  template <typename Stream>
  asio::awaitable<bool> write(Stream& stream, std::string_view bytes) {
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Linger switched on with a zero timeout makes close() discard unsent data and send RST, so the
  // client sees a reset and not an orderly end. It works on the TCP socket even under TLS, so no
  // TLS closing message is sent.
  static void reset(tcp::socket& socket) {
    error_code ignored;
    ::linger lg{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    socket.close(ignored);
  }

  // Plays one answer; false when the connection must end.
  template <typename Stream>
  asio::awaitable<bool> answer(Stream& stream, tcp::socket& socket, ScriptedResponse r, bool request_close) {
    if (r.reset_before_headers) {
      reset(socket);
      co_return false;
    }
    // A release does not bring the answer after all: the connection ends with nothing sent.
    if (r.stall_before_headers) {
      co_await stall(std::chrono::milliseconds(0));
      co_return false;
    }
    // The guard matters because stall() takes zero to mean without end.
    if (r.headers_after.count() > 0) co_await stall(r.headers_after);
    // Raw bytes replace the whole answer: status, headers, framing and body steps are ignored.
    if (r.raw) {
      co_await write(stream, *r.raw);
      co_return !r.close_after && !request_close;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_of(r.status) + "\r\n";
    for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
    using F = ScriptedResponse::Framing;
    // A close-delimited body has no other end mark, so the connection has to close after it.
    bool close = r.close_after || request_close || r.framing == F::CloseDelimited;
    // A declared length wins over the real one: with 5 body bytes and 10 declared, the header says
    // 10, and the check after the body then ends the connection with 5 bytes owing.
    if (r.framing == F::ContentLength && !has_header(r, "content-length")) {
      head += "Content-Length: " + std::to_string(r.declared_length.value_or(r.body_bytes().size())) + "\r\n";
    } else if (r.framing == F::Chunked && !has_header(r, "transfer-encoding")) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!co_await write(stream, head)) co_return false;
    for (const auto& step : r.body) {
      switch (step.kind) {
        case BodyStep::Kind::Bytes: {
          // In chunked framing an empty piece would be written as "0\r\n\r\n", which is the end
          // mark, and would cut the body short.
          if (step.bytes.empty()) break;
          std::string piece;
          if (r.framing == F::Chunked) {
            char size[32];
            // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
            std::snprintf(size, sizeof size, "%zx\r\n", step.bytes.size());
            piece = size + step.bytes + "\r\n";
          } else {
            piece = step.bytes;
          }
          if (!co_await write(stream, piece)) co_return false;
          break;
        }
        case BodyStep::Kind::Stall:
          co_await stall(step.stall);
          break;
        // Leaves the body without its end mark or its remaining bytes, so the client meets a reset
        // in mid-answer.
        case BodyStep::Kind::Reset:
          reset(socket);
          co_return false;
      }
    }
    if (r.framing == F::Chunked) {
      if (!co_await write(stream, std::string_view("0\r\n\r\n"))) co_return false;
    }
    if (r.framing == F::ContentLength && r.declared_length && *r.declared_length > r.body_bytes().size()) {
      co_return false;  // the promised rest never comes
    }
    co_return !close;
  }

  // Reads one client message, then sends the replies at the same index. With exchanges {{a},{b,c}}
  // the first message gets a, the second gets b and c, and then the server closes. With keep_open
  // it goes on reading instead and answers further messages from every, which may be empty.
  template <typename Stream>
  asio::awaitable<void> websocket_session(Stream& stream, bhttp::request<bhttp::string_body> request,
                                          std::vector<std::pair<std::string, std::string>> headers,
                                          std::vector<std::vector<std::string>> exchanges, bool keep_open,
                                          std::vector<std::string> every, bool whole_frames) {
    boost::beast::websocket::stream<Stream&> ws(stream);
    // Without automatic fragmenting each reply leaves as a single frame.
    ws.auto_fragment(!whole_frames);
    ws.set_option(boost::beast::websocket::stream_base::decorator(
        [headers = std::move(headers)](boost::beast::websocket::response_type& res) {
          for (const auto& [name, value] : headers) res.insert(name, value);
        }));
    error_code ec;
    // The handshake request is passed in because serve() has already read it from the stream; an
    // accept without it would wait for another.
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    for (std::size_t n = 0;; ++n) {
      // Checked before reading, so the close follows the last exchange without waiting for another
      // message; with no exchanges it follows the handshake.
      if (n >= exchanges.size() && !keep_open) break;
      boost::beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ws_messages.push_back(boost::beast::buffers_to_string(buffer.data()));
      }
      changed.notify_all();
      const auto& replies = n < exchanges.size() ? exchanges[n] : every;
      for (const auto& reply : replies) {
        // This marker is not sent as text: it closes the session at once, and replies after it are
        // dropped.
        if (reply == kWebSocketClose) {
          co_await ws.async_close(boost::beast::websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        }
        ws.text(true);
        co_await ws.async_write(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    }
    co_await ws.async_close(boost::beast::websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Serves requests in turn on one connection. Each is read and recorded, and then either opens a
  // tunnel, becomes a WebSocket session that uses up the connection, or is played by answer(),
  // whose result decides whether the loop goes on. The socket is passed beside the stream so that
  // resets and closes reach TCP under TLS.
  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& socket, std::size_t connection) {
    // Lives outside the loop because a read may take in the start of the next request.
    boost::beast::flat_buffer buffer;
    // An empty buffer reads a request of tens of kilobytes 512 bytes at a
    // time; a real provider takes it in large reads.
    buffer.reserve(64 * 1024);
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Up to 256 MiB of body and 1 MiB of headers; Beast's smaller defaults would fail a large
      // request in the read.
      parser.body_limit(256u << 20);
      parser.header_limit(1u << 20);
      error_code ec;
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // Also the ordinary way out when a client closes an idle kept-alive connection.
      if (ec) co_return;
      auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.raw_body = message.body();
      request.body = request.raw_body;
      request.connection = connection;
      if (auto enc = request.header("content-encoding"); enc && kelvo_base::equals_ignore_ascii_case(*enc, "zstd")) {
        // If decoding fails, body stays equal to raw_body.
        if (auto decoded = zstd_decode(request.raw_body)) request.body = std::move(*decoded);
      }
      record(request);
      // A CONNECT is recorded and counted, but takes no answer from the queue.
      if (request.method == "CONNECT") {
        // Acting as the proxy too: the tunnel leads back to this server.
        if (!co_await write(stream, std::string_view("HTTP/1.1 200 Connection Established\r\n\r\n"))) co_return;
        // TLS is started only on a plain socket. The inner serve() keeps the connection number, so
        // requests in the tunnel are recorded under the same connection as the CONNECT.
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
          if (tls && options.tls_inside_tunnel) {
            ssl::stream<tcp::socket&> secured(socket, *tls);
            co_await secured.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) co_await serve(secured, socket, connection);
            co_return;
          }
        }
        // Without TLS inside, the tunnelled requests are simply the next ones read from this
        // stream.
        continue;
      }
      ScriptedResponse response = next_response(request);
      // A request that does not ask for an upgrade gets the same scripted response as plain HTTP.
      if ((response.websocket_replies || response.websocket_exchanges) && boost::beast::websocket::is_upgrade(message)) {
        bool keep_open = response.websocket_exchanges.has_value();
        std::vector<std::vector<std::string>> exchanges;
        if (response.websocket_exchanges) {
          exchanges = std::move(*response.websocket_exchanges);
        } else {
          // Flat replies become one exchange each: {"a","b"} turns into {{"a"},{"b"}}, one reply
          // per client message and then a close.
          for (auto& reply : *response.websocket_replies) exchanges.push_back({std::move(reply)});
        }
        co_await websocket_session(stream, parser.release(), std::move(response.headers), std::move(exchanges),
                                   keep_open, response.websocket_every.value_or(std::vector<std::string>{}),
                                   response.websocket_whole_frames);
        co_return;
      }
      bool keep = co_await answer(stream, socket, std::move(response), !message.keep_alive());
      if (!keep) break;
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Holds the shared_ptr for the whole connection, since serve() and the TLS stream only refer to
  // the socket; when this returns, the last owner goes and the socket closes.
  asio::awaitable<void> connection(std::shared_ptr<tcp::socket> socket, std::size_t number) {
    if (tls && !options.tls_inside_tunnel) {
      ssl::stream<tcp::socket&> stream(*socket, *tls);
      error_code ec;
      co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await serve(stream, *socket, number);
    } else {
      co_await serve(*socket, *socket, number);
    }
  }

  // Ends when stop() closes the acceptor, which fails the pending accept.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      error_code ec;
      co_await acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Answers go out in several writes; Nagle would hold each one back.
      socket->set_option(tcp::no_delay(true), ec);
      std::size_t number;
      {
        std::lock_guard lock(mutex);
        // Numbers start at 1 and are what RecordedRequest::connection holds.
        number = ++accepted;
      }
      sockets.remove_if([](const std::weak_ptr<tcp::socket>& w) { return w.expired(); });
      sockets.push_back(socket);
      // Runs each connection as its own coroutine, so a stalled one does not hold up the others on
      // the single thread.
      asio::co_spawn(io, connection(socket, number), asio::detached);
    }
  }

  void release_all_on_thread() {
    for (auto& weak : stalls) {
      if (auto t = weak.lock()) t->cancel();
    }
    stalls.clear();
  }
};

FakeModelServer::FakeModelServer() : FakeModelServer(FakeServerOptions{}) {}

// The order matters: listening starts before the thread does, so the port is known and clients can
// connect as soon as the constructor returns. The accept loop is spawned before run(), which would
// return at once if it had no work.
FakeModelServer::FakeModelServer(FakeServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& impl = *impl_;
  if (!impl.options.certificate_pem.empty()) {
    impl.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl.tls->use_certificate_chain(asio::buffer(impl.options.certificate_pem));
    impl.tls->use_private_key(asio::buffer(impl.options.private_key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free one, so several servers can run side by side; the real
  // number is read back below.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  impl.port = impl.acceptor.local_endpoint().port();
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
  impl.thread = std::thread([&impl] { impl.io.run(); });
}

FakeModelServer::~FakeModelServer() { stop(); }

std::uint16_t FakeModelServer::port() const noexcept { return impl_->port; }

std::string FakeModelServer::base_url() const {
  // With TLS only inside the tunnel the outer connection is plain, hence http.
  return std::string(impl_->tls && !impl_->options.tls_inside_tunnel ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeModelServer::enqueue(ScriptedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(response));
}

// The function is called on the server thread, for requests that find the queue empty.
void FakeModelServer::set_fallback(std::function<ScriptedResponse(const RecordedRequest&)> fallback) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(fallback);
}

void FakeModelServer::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<std::string> FakeModelServer::websocket_messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_messages;
}

std::size_t FakeModelServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

// Counts from the server's start, not from this call, so it returns at once if enough have come
// already; false means the limit ran out.
bool FakeModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->recorded.size() >= count; });
}

std::size_t FakeModelServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t FakeModelServer::pending_responses() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queue.size();
}

// Posted because the timer list belongs to the server thread. The call returns without waiting,
// and stalls that begin after the release are not affected by it.
void FakeModelServer::release_stalls() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->release_all_on_thread(); });
}

// Shuts down on the server thread, then joins it, after which nothing uses the raw impl pointer
// any more. Must not be called from a fallback or observer, since those run on the thread being
// joined.
void FakeModelServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  asio::post(impl_->io, [impl = impl_.get()] {
    error_code ignored;
    // Set before the stalls are released, so that a coroutine woken from one stall cannot settle
    // into the next.
    impl->stopping = true;
    impl->acceptor.close(ignored);
    impl->release_all_on_thread();
    for (auto& weak : impl->sockets) {
      if (auto s = weak.lock()) s->close(ignored);
    }
    impl->sockets.clear();
  });
  // Every coroutine ends once its socket is closed and its stall released.
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kelvo_fake_model_server
