// The HTTP/1.1 transport: connections, TLS, proxies, the pool and response
// parsing. Beast is used only for its message parser; reads and writes are
// our own so that every wait has the client's time-outs and stays
// cancellable, over TLS as well.
#include "kelvo_http_kit/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_string_pieces.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_http_kit/endpoints.hpp"
#include "kelvo_http_kit/proxy.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_http_kit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Headers and errors

void HttpHeaders::add(std::string name, std::string value, bool sensitive) {
  entries_.push_back(HttpHeader{std::move(name), std::move(value), sensitive});
}

// Removes every entry of that name, whatever its case, and appends the new one at the end, so a
// replaced header also moves in the order sent. The removal has to come first, as add() takes the
// name away.
void HttpHeaders::set(std::string name, std::string value, bool sensitive) {
  remove(name);
  add(std::move(name), std::move(value), sensitive);
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const HttpHeader& h) { return kelvo_base::equals_ignore_ascii_case(h.name, name); });
}

// The first match wins when a name is repeated. The view points into the stored entry, so it must
// not be used after the headers are changed.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& h : entries_) {
    if (kelvo_base::equals_ignore_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : entries_) {
    if (kelvo_base::equals_ignore_ascii_case(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

// `size` is the length once escaped, without the two quotes, because those stand in the
// surrounding body text. For the three characters a"b the escaped form is a\"b, so the size is 4.
BodySpan escaped_span(std::size_t at, std::shared_ptr<const std::string> text) {
  BodySpan span;
  span.at = at;
  span.text = *text;
  span.size = kelvo_base::json_string_size(span.text) - 2;
  span.owner = std::move(text);
  return span;
}

// `text` may be just a part of what `owner` holds; the owner is there to keep those bytes alive
// until the request has been sent.
BodySpan raw_span(std::size_t at, std::shared_ptr<const std::string> owner, std::string_view text) {
  BodySpan span;
  span.at = at;
  span.text = text;
  span.size = text.size();
  span.owner = std::move(owner);
  span.raw = true;
  return span;
}

// A span's `at` is an offset into `text`, not into the result, and the spans must come in
// ascending order. With the text {"a":""} and a span of hi at 6, the first six bytes are copied,
// then hi, then the closing quote and brace.
std::string joined_body(std::string_view text, const std::vector<BodySpan>& spans) {
  std::size_t size = text.size();
  for (const BodySpan& span : spans) size += span.size;
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  for (const BodySpan& span : spans) {
    out.append(text.substr(at, span.at - at));
    if (span.raw) {
      out.append(span.text);
    } else {
      kelvo_base::write_json_string_pieces(span.text, [&](std::string_view piece) { out.append(piece); });
    }
    at = span.at;
  }
  out.append(text.substr(at));
  return out;
}

// Writes the JSON but leaves a pair of empty quotes where a shared string of at least `min_bytes`
// belongs, and records a span pointing between them. The offsets count from the start of `out`, so
// `out` must become the body text without anything put in front of it later.
void write_json_spanned(std::string& out, const kelvo_base::Json& value, std::vector<BodySpan>& spans,
                        std::size_t min_bytes) {
  if (const auto* shared = value.if_shared_string(); shared != nullptr && (*shared)->size() >= min_bytes) {
    out += '"';
    // Taken after the opening quote is written, so the offset falls between the two quotes.
    spans.push_back(escaped_span(out.size(), *shared));
    out += '"';
  } else if (const auto* array = value.if_array(); array != nullptr && !array->empty()) {
    out += '[';
    bool first = true;
    for (const kelvo_base::Json& element : *array) {
      if (!first) out += ',';
      first = false;
      write_json_spanned(out, element, spans, min_bytes);
    }
    out += ']';
  } else if (const auto* object = value.if_object(); object != nullptr && !object->empty()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : *object) {
      if (!first) out += ',';
      first = false;
      kelvo_base::write_json_string(out, key);
      out += ':';
      write_json_spanned(out, member, spans, min_bytes);
    }
    out += '}';
  } else {
    // Numbers, short or unshared strings and empty containers end up here and are written in full.
    kelvo_base::write_json(out, value);
  }
}

// A size to reserve, not an exact length: a string that will become a span counts as its two
// quotes, an array element adds a comma, and an object member adds four for its key's quotes,
// colon and comma. Escapes in keys are not counted.
std::size_t spanned_text_estimate(const kelvo_base::Json& value, std::size_t min_bytes) {
  if (const auto* shared = value.if_shared_string(); shared != nullptr && (*shared)->size() >= min_bytes) return 2;
  if (const auto* array = value.if_array()) {
    std::size_t size = 2;
    for (const kelvo_base::Json& element : *array) size += spanned_text_estimate(element, min_bytes) + 1;
    return size;
  }
  if (const auto* object = value.if_object()) {
    std::size_t size = 2;
    for (const auto& [key, member] : *object) size += key.size() + 4 + spanned_text_estimate(member, min_bytes);
    return size;
  }
  return kelvo_base::json_text_estimate(value);
}

// The number of bytes that go on the wire, with escaped spans counted at their escaped size.
// serialize_head() announces it as Content-Length, so it must agree with what write_request()
// sends.
std::size_t HttpRequest::body_size() const noexcept {
  std::size_t size = body_text().size();
  for (const BodySpan& span : body_spans) size += span.size;
  return size;
}

std::string HttpRequest::whole_body() const { return joined_body(body_text(), body_spans); }

std::string_view http_error_kind_name(HttpErrorKind kind) noexcept {
  switch (kind) {
    case HttpErrorKind::InvalidRequest: return "invalid_request";
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::Tls: return "tls";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Io: return "io";
    case HttpErrorKind::Protocol: return "protocol";
    case HttpErrorKind::BodyCut: return "body_cut";
    case HttpErrorKind::BodyTooLarge: return "body_too_large";
  }
  return "io";
}

HttpError::HttpError(HttpErrorKind kind, std::string message) : kelvo_base::Error(std::move(message)), kind_(kind) {}

namespace {

[[noreturn]] void fail(HttpErrorKind kind, std::string message) { throw HttpError(kind, std::move(message)); }

// Setting bit 0x20 folds upper case onto lower, so one range test covers both: 'A' is 0x41 and
// becomes 0x61, which is 'a'. Bytes from 0x80 up stay outside the range.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A line break in a name or value would end the header and let the rest be read as another one, so
// control characters are refused, with the tab allowed in values. The error names the header but
// does not print its value, which may be a credential.
void check_header(const HttpHeader& h) {
  if (h.name.empty()) fail(HttpErrorKind::InvalidRequest, "invalid HTTP header name: empty");
  for (unsigned char c : h.name) {
    if (!is_token_char(c)) fail(HttpErrorKind::InvalidRequest, "invalid HTTP header name: " + kelvo_base::debug_quote(h.name));
  }
  for (unsigned char c : h.value) {
    if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7f) {
      fail(HttpErrorKind::InvalidRequest, "invalid HTTP header value for " + h.name);
    }
  }
}

// ---------------------------------------------------------------------------
// URLs

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 80;
  std::string origin_form;  // path and query
  // Carries the port just when it is not the scheme's default: api.test for port 443 over https,
  // api.test:8443 otherwise.
  std::string host_header;
  // Decides in open_connection() whether the certificate is matched against an address or a host
  // name.
  bool host_is_ip = false;
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) fail(HttpErrorKind::InvalidRequest, "invalid URL " + kelvo_base::debug_quote(url) + ": " + parsed.error().message());
  Target t;
  std::string scheme = kelvo_base::to_ascii_lower(std::string_view(parsed->scheme()));
  if (scheme == "https") {
    t.tls = true;
    t.port = 443;
  } else if (scheme != "http") {
    fail(HttpErrorKind::InvalidRequest, "unsupported URL scheme " + kelvo_base::debug_quote(scheme));
  }
  auto host_type = parsed->host_type();
  t.host = std::string(parsed->encoded_host_address().decode());
  if (host_type == boost::urls::host_type::ipv6 && t.host.size() >= 2 && t.host.front() == '[') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  t.host_is_ip = host_type == boost::urls::host_type::ipv4 || host_type == boost::urls::host_type::ipv6;
  if (t.host.empty()) fail(HttpErrorKind::InvalidRequest, "URL has no host: " + kelvo_base::debug_quote(url));
  if (parsed->has_port()) {
    if (parsed->port().empty() || parsed->port_number() == 0) {
      fail(HttpErrorKind::InvalidRequest, "invalid port in URL " + kelvo_base::debug_quote(url));
    }
    t.port = parsed->port_number();
  }
  // The path and query stay percent-encoded as the caller gave them, and a fragment is left out,
  // as it is not part of an HTTP request.
  t.origin_form = std::string(parsed->encoded_path());
  if (t.origin_form.empty()) t.origin_form = "/";
  if (parsed->has_query()) t.origin_form += "?" + std::string(parsed->encoded_query());
  std::string host_text = host_type == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  bool default_port = t.port == (t.tls ? 443 : 80);
  t.host_header = default_port ? host_text : host_text + ":" + std::to_string(t.port);
  return t;
}

// ---------------------------------------------------------------------------
// Connections

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(const asio::any_io_executor& io) : timer(io) { plain.emplace(io); }

  // The raw socket under either kind of connection, for shutdown, cancel and the pool's probe.
  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }

  // Holds the socket until open_connection() moves it into `tls` for an https target; afterwards
  // this is empty, and lowest() relies on exactly one of the two being set.
  std::optional<tcp::socket> plain;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  asio::steady_timer timer;
  // Raised at the start and end of each DeadlineGuard, so that a timer handler can tell whether
  // the wait it was set for is still going on.
  std::uint64_t timer_generation = 0;
  bool timed_out = false;
  beast::flat_buffer input;
  Clock::time_point idle_since{};
  // Names the client, scheme, host, port and proxy the connection was made for; the pool files it
  // under this key.
  std::string pool_key;
  bool reused = false;
  // Where the parser puts body bytes; the connection serves one exchange at
  // a time, and a pooled one keeps it for the next. Only ever read where the
  // parser wrote.
  std::array<char, 16 * 1024> body_chunk;
};

// The connection's next operation may wait at most until `deadline`; a
// deadline that passes cancels the socket, which the operation sees as
// operation_aborted and the caller turns into a Timeout. The socket is shut
// down as well: a cancel reaches only what waits on the socket at that
// moment, and an operation made of several (a TLS handshake's write, then
// its read) would otherwise start its next one afterwards and wait on a
// silent peer for good. A connection that timed out is never used again.
struct DeadlineGuard {
  // A guard covers one operation on the connection, and guards on one connection must not overlap,
  // as they share its timer and flag. Without a deadline it just clears `timed_out` and arms
  // nothing.
  DeadlineGuard(const std::shared_ptr<Connection>& conn, const asio::any_io_executor& strand,
                std::optional<Clock::time_point> deadline)
      : conn_(conn) {
    conn->timed_out = false;
    std::uint64_t generation = ++conn->timer_generation;
    if (!deadline) return;
    conn->timer.expires_at(*deadline);
    // The handler holds the connection weakly, so a pending timer does not keep a dropped
    // connection open.
    std::weak_ptr<Connection> weak = conn;
    conn->timer.async_wait(asio::bind_executor(strand, [weak, generation](error_code ec) {
      if (ec) return;
      auto c = weak.lock();
      // Cancelling a timer does not recall a handler that is already queued with success. The
      // changed number stops such a late one from shutting down a connection that has moved on to
      // its next operation.
      if (!c || c->timer_generation != generation) return;
      c->timed_out = true;
      error_code ignored;
      c->lowest().shutdown(tcp::socket::shutdown_both, ignored);
      c->lowest().cancel(ignored);
    }));
    armed_ = true;
  }
  // `timed_out` is left as it is, so the caller can read it after the guard's scope has closed;
  // the next guard clears it.
  ~DeadlineGuard() {
    ++conn_->timer_generation;
    if (armed_) conn_->timer.cancel();
  }

 private:
  std::shared_ptr<Connection> conn_;
  bool armed_ = false;
};

// An absent deadline means no limit, so the other one stands, and two absent ones give none.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<Clock::time_point> after(std::optional<std::chrono::nanoseconds> d) {
  if (!d) return std::nullopt;
  return kelvo_base::deadline_after(std::chrono::duration_cast<Clock::duration>(*d));
}

// A failed certificate check shows up in the error code just as a general handshake failure; the
// verify result kept by OpenSSL says why, so it is preferred when it is not OK.
std::string tls_error_text(const error_code& ec, ssl::stream<tcp::socket>* stream) {
  if (stream != nullptr) {
    long verify = SSL_get_verify_result(stream->native_handle());
    if (verify != X509_V_OK) {
      return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
  }
  return ec.message();
}

// Reads take the read buffer's free room when there is a fair amount of it,
// so that bytes left over from the last read do not make every read grow the
// buffer anew; otherwise room for 16 KiB more.
constexpr std::size_t kReadChunk = 16 * 1024;
// 64 KiB: finish_body() lets a connection keep an input buffer up to this capacity while idle.
constexpr std::size_t kKeptInputCapacity = 4 * kReadChunk;
// The most of a response's head, and of a chunk-size line or the trailers
// of its body, that is held while waiting for its end.
constexpr std::size_t kMaxHeldHead = 256 * 1024;

// With a capacity of 20000 and 18000 bytes held, the 2000 free are under the 4096 threshold and
// 16384 are asked for; with 6000 free, the read takes those and the buffer does not grow.
std::size_t read_room(const beast::flat_buffer& input) {
  const std::size_t room = input.capacity() - input.size();
  return room >= kReadChunk / 4 ? room : kReadChunk;
}

// ---------------------------------------------------------------------------
// The pool: one per event loop, so that a connection is only ever used on the
// io_context it was made on, and dies with it.

class PoolService : public asio::execution_context::service {
 public:
  using key_type = PoolService;
  static asio::execution_context::id id;

  explicit PoolService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Runs when the event loop is being torn down. The connections are swapped out under the lock
  // and destroyed after it is released, and `closed_` makes a later put() drop its connection
  // instead of storing it.
  void shutdown() override {
    std::map<std::string, std::deque<std::shared_ptr<Connection>>> doomed;
    {
      std::lock_guard lock(mutex_);
      doomed.swap(idle_);
      closed_ = true;
    }
  }

  // Takes the most recently used connection first, as it is the likeliest to be open still. Those
  // that have idled too long or were closed by the peer are dropped on the way, and a list that
  // runs empty loses its map entry.
  std::shared_ptr<Connection> take(const std::string& key, std::chrono::seconds idle_timeout) {
    std::vector<std::shared_ptr<Connection>> dropped;  // closed outside the lock
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto now = Clock::now();
    while (!it->second.empty()) {
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      if (now - conn->idle_since <= idle_timeout && still_open(*conn)) {
        if (it->second.empty()) idle_.erase(it);
        return conn;
      }
      dropped.push_back(std::move(conn));
    }
    idle_.erase(it);
    return nullptr;
  }

  // The newest goes to the back, so when the host has more than `max_idle` connections the longest
  // idle one at the front is given up. A limit of 0 turns reuse off.
  void put(std::shared_ptr<Connection> conn, std::size_t max_idle) {
    std::lock_guard lock(mutex_);
    if (closed_ || max_idle == 0) return;
    auto& list = idle_[conn->pool_key];
    conn->idle_since = Clock::now();
    list.push_back(std::move(conn));
    while (list.size() > max_idle) list.pop_front();
  }

  // The prefix ends in a bar, so client 1 with "1|" does not count the connections of client 12,
  // whose keys start with "12|".
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, list] : idle_) {
      if (key.starts_with(prefix)) n += list.size();
    }
    return n;
  }

 private:
  // A peer that closed an idle connection has left an end-of-file to read.
  static bool still_open(Connection& conn) {
    // Peeks without waiting and leaves the byte in place for the next real read. For a healthy
    // idle connection there is nothing to read, which comes back as EAGAIN or EWOULDBLOCK.
    char byte;
    ssize_t n = ::recv(conn.lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) return conn.tls != nullptr;  // TLS may hold a session ticket; plain bytes are junk
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::shared_ptr<Connection>>> idle_;
  bool closed_ = false;
};

asio::execution_context::id PoolService::id;

// Asio creates the service on its first use in a context and returns the same one from then on,
// which is how each loop comes to have a single pool.
PoolService& pool_of(const asio::any_io_executor& ex) {
  return asio::use_service<PoolService>(asio::query(ex, asio::execution::context));
}

// Strips a strand off the executor, so that the socket belongs to the loop and not to the strand
// of the request that opened it. A pooled connection may next serve a request running on another
// strand.
asio::any_io_executor io_executor_of(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) return *io;
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
  return ex;
}

// Clients share the pool of a loop, so each key starts with the client's number and one client
// does not get a connection made under another's options.
std::atomic<std::uint64_t> next_client_id{1};

// The errors a connection gives when the peer has closed it. On a reused connection send() takes
// them as a sign that it went stale in the pool and tries a new one.
bool is_stale_connection_error(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// ---------------------------------------------------------------------------
// The client

struct HttpClient::Impl {
  std::uint64_t id = next_client_id++;
  ProxySettings proxies;
  std::mutex tls_mutex;
  std::shared_ptr<ssl::context> tls_context;  // built on first TLS use

  // The context is built once per client under the lock and shared by its connections. It is
  // stored as the last step, so a failure on the extra certificates leaves nothing half set up and
  // the next call tries again.
  std::shared_ptr<ssl::context> tls(const HttpClientOptions& options) {
    std::lock_guard lock(tls_mutex);
    if (tls_context) return tls_context;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->set_verify_mode(ssl::verify_peer);
    error_code ec;
    ctx->set_default_verify_paths(ec);  // no system roots: only the extra ones can verify
    if (!options.extra_root_certificates_pem.empty()) {
      ctx->add_certificate_authority(asio::buffer(options.extra_root_certificates_pem), ec);
      if (ec) fail(HttpErrorKind::InvalidRequest, "invalid extra root certificates: " + ec.message());
    }
    tls_context = std::move(ctx);
    return tls_context;
  }

  std::string key_prefix() const { return std::to_string(id) + "|"; }
};

namespace detail {

// One request's response: owns the connection until the body ends.
class Exchange {
 public:
  Exchange(std::shared_ptr<Connection> conn, std::shared_ptr<HttpClient> client, bool head)
      : conn_(std::move(conn)), client_(std::move(client)) {
    parser_.emplace();
    configure(head);
  }

  // Must run before the parser sees any bytes. The body limit is lifted because bounding an answer
  // is left to the reader, and Beast's default would cut off a large one. For a HEAD request the
  // parser is told to expect no body, even if the headers give a length.
  void configure(bool head) {
    parser_->header_limit(kMaxHeldHead);
    parser_->body_limit(boost::none);
    if (head) parser_->skip(true);
    head_ = head;
  }

  // A parser handles one message, so after an interim 1xx answer a new one is needed for the real
  // response.
  void restart_parser() {
    parser_.emplace();
    configure(head_);
  }

  bhttp::response_parser<bhttp::buffer_body>& parser() { return *parser_; }
  const std::shared_ptr<Connection>& conn() const { return conn_; }

  // Worked out afresh for each read, so `read_timeout` bounds the silence between reads and not
  // the whole body, while `finish_by_` is one fixed moment for everything that is left.
  std::optional<Clock::time_point> read_deadline() const {
    return earliest(after(client_->options().read_timeout), finish_by_);
  }

  // Reads the rest of the body and drops it: the connection goes back to the
  // pool if the body ends by `deadline` within `max_bytes`, else it closes.
  kelvo_base::Task<void> finish_quietly(Clock::time_point deadline, std::uint64_t max_bytes) {
    // Takes effect through read_deadline(), which next_chunk() asks before each read.
    finish_by_ = deadline;
    std::uint64_t read = 0;
    try {
      while (auto chunk = co_await next_chunk()) {
        read += chunk->size();
        // The body is then left unfinished, and the destructor closes the connection rather than
        // spend more on draining it.
        if (read > max_bytes) {
          broken_ = true;
          co_return;
        }
      }
    } catch (...) {
      broken_ = true;  // timed out or failed: the destructor closes it
    }
  }

  // Reads more bytes into the connection's input; false at end of stream.
  kelvo_base::Task<bool> read_more(std::optional<Clock::time_point> deadline, bool timeout_is_headers,
                                   std::chrono::nanoseconds headers_timeout) {
    auto strand = co_await asio::this_coro::executor;
    error_code ec;
    std::size_t n = 0;
    auto buffer = conn_->input.prepare(read_room(conn_->input));
    {
      DeadlineGuard guard(conn_, strand, deadline);
      if (conn_->tls) {
        n = co_await conn_->tls->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        n = co_await conn_->plain->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    // Looked at before `ec`, because a read cut off by the deadline also ends with
    // operation_aborted and would otherwise pass for a cancelled task.
    if (conn_->timed_out) {
      broken_ = true;
      if (timeout_is_headers) {
        fail(HttpErrorKind::Timeout,
             "timed out waiting for response headers after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(headers_timeout).count()) + "ms");
      }
      fail(HttpErrorKind::Timeout, "operation timed out: no data received within the read time-out");
    }
    conn_->input.commit(n);
    // A TLS peer that drops the connection without a closing alert is treated like a plain end of
    // stream. Whether the response was complete is then settled by the parser in put_eof().
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      if (n == 0) co_return false;
      co_return true;
    }
    if (ec == asio::error::operation_aborted) {
      broken_ = true;
      // Thrown as a system_error and not as an HttpError, so the handler in send() does not catch
      // it and a cancelled request is not tried again.
      throw boost::system::system_error(ec);  // the task was cancelled
    }
    if (ec) {
      broken_ = true;
      // Kept beside the HttpError because send() needs the code itself to tell a stale connection
      // from other I/O failures.
      last_error_ = ec;
      fail(HttpErrorKind::Io, "error reading response: " + ec.message());
    }
    co_return true;
  }

  // Returns the next piece of the body, at most 16 KiB, or nothing at its end. Bytes already in
  // the connection's input are parsed first and the socket is read when the parser can get no
  // further. After a failure each later call fails too, so a broken body cannot look like a
  // finished one.
  kelvo_base::Task<std::optional<std::string>> next_chunk() {
    if (done_) co_return std::nullopt;
    if (broken_) fail(HttpErrorKind::Io, "response body can no longer be read after an earlier failure");
    for (;;) {
      auto& p = *parser_;
      // Catches bodies that are complete before any read, such as an answer to HEAD or one with a
      // Content-Length of 0.
      if (p.is_done()) {
        finish_body();
        co_return std::nullopt;
      }
      bool need_read = conn_->input.size() == 0;
      if (!need_read) {
        auto& chunk = conn_->body_chunk;
        // The parser writes into this array and lowers `size` by what it wrote. If 15884 of the
        // 16384 bytes are still free afterwards, 500 were produced.
        p.get().body().data = chunk.data();
        p.get().body().size = chunk.size();
        error_code ec;
        std::size_t used = p.put(conn_->input.data(), ec);
        conn_->input.consume(used);
        received_ += used;
        std::size_t produced = chunk.size() - p.get().body().size;
        // The output array is full, which is no failure: the input not yet used stays in the
        // connection's buffer for the next call.
        if (ec == bhttp::error::need_buffer) {
          ec = {};
        } else if (ec == bhttp::error::need_more) {
          ec = {};
          need_read = true;
        }
        if (ec) {
          broken_ = true;
          fail(HttpErrorKind::Protocol, "invalid HTTP response body: " + ec.message());
        }
        if (produced > 0) {
          // Finishes with the last piece when the parser already knows it is the last, so the
          // connection can be reused even if the caller does not ask again.
          if (p.is_done()) finish_body();
          co_return std::string(chunk.data(), produced);
        }
        // The end of a chunked body can be parsed without giving any bytes; the top of the loop
        // then finishes it.
        if (p.is_done()) continue;
        if (used == 0) {
          // The parser waits for the end of a chunk-size line or of the
          // trailers, which it holds whole: a peer that never ends one would
          // fill memory without a body byte ever counting against a bound.
          if (conn_->input.size() > kMaxHeldHead) {
            broken_ = true;
            fail(HttpErrorKind::Protocol, "invalid HTTP response body: a chunk header or trailer is longer than " +
                                              std::to_string(kMaxHeldHead) + " bytes");
          }
          need_read = true;
        }
      }
      if (need_read) {
        bool more = co_await read_more(read_deadline(), false, std::chrono::nanoseconds(0));
        if (!more) {
          error_code ec;
          // A body with neither a length nor chunks ends when the connection does, and the parser
          // accepts that. If it was still owed bytes it reports an error, and the body counts as
          // cut off.
          p.put_eof(ec);
          if (ec) {
            broken_ = true;
            fail(HttpErrorKind::BodyCut, "connection closed before the response body was complete");
          }
          // The peer has closed its side, so finish_body() must not put this connection in the
          // pool.
          keep_alive_ = false;
          finish_body();
          co_return std::nullopt;
        }
      }
    }
  }

  // To be called once the headers are parsed. Until then `keep_alive_` is false, so an exchange
  // given up earlier closes its connection.
  void mark_header_done() { keep_alive_ = parser_->get().keep_alive(); }

  ~Exchange() {
    // A connection whose body was not read to the end cannot be handed on, as the rest of that
    // body would be taken for the start of the next answer.
    if (!done_ || broken_ || !keep_alive_ || conn_->input.size() != 0) {
      close();
    }
  }

  void close() {
    if (!conn_) return;
    error_code ignored;
    conn_->lowest().shutdown(tcp::socket::shutdown_both, ignored);
    conn_->lowest().close(ignored);
  }

 private:
  void finish_body() {
    if (done_) return;
    done_ = true;
    // Bytes left in the input after the body's end belong to no request of ours, so such a
    // connection is not pooled.
    if (keep_alive_ && !broken_ && conn_->input.size() == 0 && conn_->lowest().is_open()) {
      // An idle connection should cost little: a read buffer that a large
      // answer grew is dropped; the usual one is kept for the next request,
      // which would otherwise allocate (and fault in) a fresh one.
      if (conn_->input.capacity() > kKeptInputCapacity) conn_->input.shrink_to_fit();
      try {
        // The socket's own executor is used, so the connection returns to the pool of the loop it
        // was opened on.
        auto ex = conn_->lowest().get_executor();
        pool_of(ex).put(conn_, client_->options().max_idle_per_host);
      } catch (...) {
        // not kept for reuse: the next request opens a new connection
      }
    }
  }

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<HttpClient> client_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  bool head_ = false;
  bool done_ = false;
  bool broken_ = false;
  bool keep_alive_ = false;
  std::optional<Clock::time_point> finish_by_;  // a background finish's deadline
  error_code last_error_;
  std::uint64_t received_ = 0;  // body bytes and framing not yet taken

  friend class kelvo_http_kit::HttpClient;
  friend class kelvo_http_kit::HttpResponse;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// HttpResponse

HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

// A default-made response, or one handed to finish_in_background(), has no exchange and reads as
// an empty body.
kelvo_base::Task<std::optional<std::string>> HttpResponse::next_chunk() {
  if (!exchange_) co_return std::nullopt;
  co_return co_await exchange_->next_chunk();
}

// Reading resets the count, so each call gives the bytes since the one before. It includes
// chunk-size lines and trailers, so it can be above zero where few body bytes were returned.
std::uint64_t HttpResponse::take_bytes_received() noexcept {
  if (!exchange_) return 0;
  return std::exchange(exchange_->received_, 0);
}

namespace {

kelvo_base::Task<void> finish_exchange_quietly(std::unique_ptr<detail::Exchange> exchange, Clock::time_point deadline) {
  // Up to 64 KiB more is read to save the connection; past that, closing it and opening a new one
  // is taken as the cheaper way.
  co_await exchange->finish_quietly(deadline, 64u << 10);
}

}  // namespace

// Takes the exchange out of the response, which from then on reads as ended, and drains the rest
// of the body in a task of its own. That is done just where it can save the connection; in the
// other cases dropping the exchange settles it at once.
void HttpResponse::finish_in_background(std::chrono::milliseconds within) {
  if (!exchange_) return;
  auto exchange = std::move(exchange_);
  if (exchange->done_ || exchange->broken_ || !exchange->keep_alive_) return;  // closes now, or was pooled
  try {
    auto executor = io_executor_of(exchange->conn()->lowest().get_executor());
    const Clock::time_point deadline = kelvo_base::deadline_after(std::chrono::duration_cast<Clock::duration>(within));
    kelvo_base::spawn(executor, finish_exchange_quietly(std::move(exchange), deadline));
  } catch (...) {
    // no loop to finish it on: the connection closes
  }
}

// The limit is checked before appending, and a body of exactly `limit` bytes passes. On failure
// the rest stays unread, so the connection closes when the response is destroyed.
kelvo_base::Task<std::string> HttpResponse::read_all(std::size_t limit) {
  std::string out;
  while (auto chunk = co_await next_chunk()) {
    if (out.size() + chunk->size() > limit) {
      fail(HttpErrorKind::BodyTooLarge, "response body is larger than " + std::to_string(limit) + " bytes");
    }
    out += *chunk;
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// Sending

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // The proxy settings are taken once, when the client is made, and used for each of its requests.
  if (options_.use_env_proxy) impl_->proxies = ProxySettings::from_process_env();
}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
  auto client = std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
  // Builds the TLS context early, so that unreadable extra certificates fail here and not at the
  // first https request.
  if (!client->options_.extra_root_certificates_pem.empty()) client->impl_->tls(client->options_);
  return client;
}

// Covers the pool of the given executor's loop alone; this client's connections on other loops are
// not included.
std::size_t HttpClient::idle_connections_on(const kelvo_base::Executor& executor) const {
  return pool_of(executor).count(impl_->key_prefix());
}

namespace {

// What one request needs to find or make its connection. With a proxy set, the socket goes to the
// proxy while `target` still names the server the request is for.
struct Route {
  Target target;
  std::optional<ProxyEndpoint> proxy;
  std::string pool_key;
};

std::string basic_credentials(const std::string& creds) { return "Basic " + kelvo_base::base64_encode(creds); }

kelvo_base::Task<void> timed_connect(std::shared_ptr<Connection> conn, std::string host, std::uint16_t port,
                                     std::optional<std::chrono::nanoseconds> connect_timeout) {
  auto strand = co_await asio::this_coro::executor;
  error_code ec;
  tcp::resolver::results_type results;
  // A numeric address skips the resolver and the thread it would start.
  if (auto literal = numeric_endpoints(host, port)) {
    results = std::move(*literal);
  } else {
    tcp::resolver resolver(io_executor_of(strand));
    results = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(HttpErrorKind::Connect, "failed to resolve " + host + ": " + ec.message());
  }
  {
    DeadlineGuard guard(conn, strand, after(connect_timeout));
    co_await asio::async_connect(*conn->plain, results, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (conn->timed_out) fail(HttpErrorKind::Timeout, "timed out connecting to " + host + ":" + std::to_string(port));
  // Without a deadline having passed, this means the task was cancelled, so it goes up as it is
  // rather than as a connect failure.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) fail(HttpErrorKind::Connect, "failed to connect to " + host + ":" + std::to_string(port) + ": " + ec.message());
}

// Failures are ignored, as a connection works without these settings. Without Nagle's delay small
// writes leave at once. The keep-alive time serves both as the idle time before the first probe
// and as the gap between probes; at 0 the system's own values stay.
void set_socket_options(tcp::socket& socket, std::chrono::seconds keepalive) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = static_cast<int>(keepalive.count());
  if (secs > 0) {
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
  }
}

// A CONNECT tunnel through an HTTP proxy to host:port.
kelvo_base::Task<void> open_tunnel(std::shared_ptr<Connection> conn, const Route& route,
                                   std::optional<Clock::time_point> deadline) {
  auto strand = co_await asio::this_coro::executor;
  std::string authority = route.target.host_header;
  // CONNECT needs an explicit port, which the Host value drops when it is the default: api.test
  // becomes api.test:443. An IPv6 address has colons of its own, so a closing bracket at the end
  // is what shows that its port is missing.
  if (authority.find(':') == std::string::npos || authority.back() == ']') {
    authority += ":" + std::to_string(route.target.port);
  }
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (route.proxy->credentials) head += "Proxy-Authorization: " + basic_credentials(*route.proxy->credentials) + "\r\n";
  head += "\r\n";
  error_code ec;
  {
    DeadlineGuard guard(conn, strand, deadline);
    co_await asio::async_write(*conn->plain, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (conn->timed_out) fail(HttpErrorKind::Timeout, "timed out connecting through the proxy");
  if (ec) fail(HttpErrorKind::Connect, "proxy CONNECT failed: " + ec.message());
  bhttp::response_parser<bhttp::empty_body> parser;
  // A successful answer to CONNECT has no body: what follows its headers is the tunnelled
  // connection.
  parser.skip(true);
  beast::flat_buffer& in = conn->input;
  while (!parser.is_header_done()) {
    std::size_t n = 0;
    {
      DeadlineGuard guard(conn, strand, deadline);
      // Each read gets the same fixed deadline, so a proxy that sends its answer a byte at a time
      // cannot stretch the wait.
      n = co_await conn->plain->async_read_some(in.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (conn->timed_out) fail(HttpErrorKind::Timeout, "timed out connecting through the proxy");
    if (ec) fail(HttpErrorKind::Connect, "proxy CONNECT failed: " + ec.message());
    in.commit(n);
    error_code pec;
    in.consume(parser.put(in.data(), pec));
    if (pec && pec != bhttp::error::need_more) fail(HttpErrorKind::Connect, "invalid proxy response: " + pec.message());
  }
  unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    fail(HttpErrorKind::Connect, "proxy refused CONNECT with status " + std::to_string(status));
  }
  // The TLS stream reads from the socket and not from this buffer, which must start empty for the
  // real response.
  in.consume(in.size());
}

// How long a proxy's answer to CONNECT and a TLS handshake may take. They
// are answered at once by any working peer, however slowly its model
// thinks: a peer that takes the connection and then says nothing would
// otherwise hold a client without time-outs for good.
std::chrono::nanoseconds handshake_limit(const HttpClientOptions& options) {
  // The first limit that is set wins: the connect time-out, then the read time-out, then the
  // client's handshake time-out, and last the environment's value, which is read once per process
  // and defaults to two minutes.
  if (options.connect_timeout) return *options.connect_timeout;
  if (options.read_timeout) return *options.read_timeout;
  if (options.handshake_timeout) return *options.handshake_timeout;
  static const std::chrono::milliseconds from_env =
      timeout_from_env("KELVO_HTTP_HANDSHAKE_TIMEOUT_MS", std::chrono::minutes(2));
  return from_env;
}

kelvo_base::Task<std::shared_ptr<Connection>> open_connection(HttpClient::Impl& impl, const HttpClientOptions& options,
                                                             const Route& route) {
  auto strand = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(io_executor_of(strand));
  conn->pool_key = route.pool_key;
  const std::string& host = route.proxy ? route.proxy->host : route.target.host;
  std::uint16_t port = route.proxy ? route.proxy->port : route.target.port;
  co_await timed_connect(conn, host, port, options.connect_timeout);
  set_socket_options(*conn->plain, options.tcp_keepalive);
  // One deadline for the proxy tunnel and the TLS handshake together, counted from the moment the
  // TCP connection stands.
  auto handshake_deadline = after(handshake_limit(options));
  // Just https needs a tunnel; a plain http request is handed to the proxy itself with its full
  // URL, as serialize_head() writes it.
  if (route.proxy && route.target.tls) co_await open_tunnel(conn, route, handshake_deadline);
  if (route.target.tls) {
    auto ctx = impl.tls(options);
    // The tunnel had to be opened on the plain socket first. From here on the TLS stream owns the
    // socket, and `plain` is cleared so that lowest() and the writes pick the right one.
    conn->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(*conn->plain), *ctx);
    conn->plain.reset();
    SSL* native = conn->tls->native_handle();
    // Keeps the context alive as long as the stream: SSL_CTX is reference counted.
    if (route.target.host_is_ip) {
      // An address is matched against the certificate's IP entries. The server name extension is
      // for host names, so it is sent in the other branch alone.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), route.target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, route.target.host.c_str());
      SSL_set1_host(native, route.target.host.c_str());
    }
    error_code ec;
    {
      DeadlineGuard guard(conn, strand, handshake_deadline);
      co_await conn->tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (conn->timed_out) fail(HttpErrorKind::Timeout, "timed out during the TLS handshake with " + route.target.host);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      fail(HttpErrorKind::Tls, "TLS handshake with " + route.target.host + " failed: " + tls_error_text(ec, conn->tls.get()));
    }
  }
  co_return conn;
}

// Builds the request line and headers. The caller's own Host, Content-Length, Transfer-Encoding
// and Proxy-Authorization are kept, and the client adds its version just where they are absent.
std::string serialize_head(const HttpRequest& request, const Route& route) {
  std::string head;
  head.reserve(256 + request.headers.size() * 64);
  head += request.method;
  head += ' ';
  if (route.proxy && !route.target.tls) {
    head += "http://" + route.target.host_header + route.target.origin_form;
  } else {
    head += route.target.origin_form;
  }
  head += " HTTP/1.1\r\n";
  if (!request.headers.contains("host")) head += "Host: " + route.target.host_header + "\r\n";
  for (const auto& h : request.headers) {
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  // For https the credentials were sent with the CONNECT; adding them here would pass them through
  // the tunnel to the target server.
  if (route.proxy && !route.target.tls && route.proxy->credentials && !request.headers.contains("proxy-authorization")) {
    head += "Proxy-Authorization: " + basic_credentials(*route.proxy->credentials) + "\r\n";
  }
  bool body_method = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  // A POST, PUT or PATCH with an empty body still announces a length of 0, so the server does not
  // have to guess whether a body follows. Other methods get the header just when they have a body.
  if (!request.headers.contains("content-length") && !request.headers.contains("transfer-encoding") &&
      (body_method || request.body_size() != 0)) {
    head += "Content-Length: " + std::to_string(request.body_size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

// A method that is a token and headers that can be sent, or an
// InvalidRequest error.
void check_request(const HttpRequest& request) {
  if (request.method.empty()) fail(HttpErrorKind::InvalidRequest, "empty HTTP method");
  for (unsigned char c : request.method) {
    if (!is_token_char(c)) fail(HttpErrorKind::InvalidRequest, "invalid HTTP method " + kelvo_base::debug_quote(request.method));
  }
  for (const auto& h : request.headers) check_header(h);
}

// Where a request to `url` goes: its target, the proxy on the way, and the
// pool its connections are kept in.
Route route_of(const HttpClient::Impl& impl, const std::string& url) {
  Route route;
  route.target = parse_target(url);
  route.proxy = impl.proxies.proxy_for(route.target.tls ? "https" : "http", route.target.host, route.target.port);
  route.pool_key = impl.key_prefix() + (route.target.tls ? "https://" : "http://") + route.target.host + ":" +
                   std::to_string(route.target.port);
  if (route.proxy) route.pool_key += "|via " + route.proxy->host + ":" + std::to_string(route.proxy->port);
  return route;
}

std::string headers_timeout_text(std::chrono::nanoseconds headers_timeout) {
  return "timed out waiting for response headers after " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(headers_timeout).count()) + "ms";
}

}  // namespace

namespace {

// Until every byte is written or an error, each call offered all that is
// left: asio's own rule offers a socket 64 KiB a call, and a long thread's
// request of a megabyte then takes a pass through the reactor per 64 KiB.
struct WholeRest {
  // Asio asks this before each write how many bytes it may offer next; 0 ends the operation.
  std::size_t operator()(const error_code& ec, std::size_t) const noexcept {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace

// Parameters by value: this is a coroutine (the buffers' bytes are the
// caller's, alive until it resumes).
kelvo_base::Task<error_code> write_all(std::shared_ptr<Connection> conn, std::vector<asio::const_buffer> buffers) {
  error_code ec;
  if (conn->tls) {
    co_await asio::async_write(*conn->tls, buffers, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(*conn->plain, buffers, WholeRest{}, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

// The head, then the body: a span's text is escaped a piece at a time as it
// is sent, so a huge one is never held escaped whole (a raw one goes from
// where it lies). The head and the
// request are the awaiting caller's.
kelvo_base::Task<error_code> write_request(std::shared_ptr<Connection> conn, const std::string& head,
                                           const HttpRequest& request) {
  error_code ec;
  const std::string& text = request.body_text();
  std::vector<asio::const_buffer> buffers{asio::buffer(head)};
  std::size_t at = 0;
  for (const BodySpan& span : request.body_spans) {
    // The body text between the last span and this one; `at` then moves up to the span, which
    // takes up no bytes of the text itself.
    buffers.push_back(asio::buffer(text.data() + at, span.at - at));
    at = span.at;
    if (span.raw) {
      // Just queued: a raw span goes out with the next write, together with the text around it.
      buffers.push_back(asio::buffer(span.text.data(), span.text.size()));
      continue;
    }
    kelvo_base::JsonStringPieces pieces(span.text);
    // Each piece is written before the next one is asked for, so this does not rely on an earlier
    // piece staying valid. The first write also carries the head and any text queued so far.
    for (std::string_view piece = pieces.next(); !piece.empty() && !ec; piece = pieces.next()) {
      buffers.push_back(asio::buffer(piece.data(), piece.size()));
      std::vector<asio::const_buffer> now = std::move(buffers);
      buffers.clear();
      ec = co_await write_all(conn, std::move(now));
    }
    if (ec) co_return ec;
  }
  // The text behind the last span, or the whole body when there are no spans, along with whatever
  // is still queued.
  buffers.push_back(asio::buffer(text.data() + at, text.size() - at));
  ec = co_await write_all(conn, std::move(buffers));
  co_return ec;
}

// A new connection; the headers' deadline, when there is one, covers
// connecting too.
kelvo_base::Task<std::shared_ptr<Connection>> connect_within(HttpClient::Impl& impl, const HttpClientOptions& options,
                                                            const Route& route,
                                                            std::optional<Clock::time_point> headers_deadline,
                                                            std::chrono::nanoseconds headers_timeout) {
  if (!headers_deadline) co_return co_await open_connection(impl, options, route);
  bool timed_out = false;
  std::shared_ptr<Connection> conn;
  try {
    // Covers the name look-up, the connect, the proxy tunnel and the TLS handshake together. Their
    // own shorter limits still apply inside and pass through with their own messages.
    auto opened = co_await kelvo_base::timeout_at(*headers_deadline, open_connection(impl, options, route));
    conn = std::move(opened);
  } catch (const kelvo_base::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) fail(HttpErrorKind::Timeout, headers_timeout_text(headers_timeout));
  co_return conn;
}

// Checks the request, takes a pooled connection or opens one, writes the request and reads until
// the final headers are in. The body stays unread: the returned response owns the exchange and,
// through it, the connection. Bad input fails before any connection is touched.
kelvo_base::Task<HttpResponse> HttpClient::send(HttpRequest request, HttpSendOptions send_options) {
  // Keeps the client alive across the waits below, even if the caller lets go of it; the exchange
  // then holds it until the body is done.
  auto self = shared_from_this();
  check_request(request);
  Route route = route_of(*impl_, request.url);

  auto strand = co_await asio::this_coro::executor;
  // Set once before the loop, so a second attempt gets what is left of the time and not a new
  // allowance.
  auto headers_deadline = after(send_options.response_headers_timeout);
  std::chrono::nanoseconds headers_timeout = send_options.response_headers_timeout.value_or(std::chrono::nanoseconds{0});
  std::string head = serialize_head(request, route);
  bool head_only = request.method == "HEAD";

  // At most two rounds: the pool is asked on the first alone, and each `continue` of this loop
  // needs a reused connection, which the second round cannot have.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Connection> conn;
    if (attempt == 0) conn = pool_of(strand).take(route.pool_key, options_.idle_timeout);
    bool reused = conn != nullptr;
    if (!conn) conn = co_await connect_within(*impl_, options_, route, headers_deadline, headers_timeout);
    conn->input.consume(conn->input.size());
    auto exchange = std::make_unique<detail::Exchange>(conn, self, head_only);
    error_code ec;
    {
      // This limit is for writing the whole request, not for each piece, since one guard spans all
      // of the writes.
      DeadlineGuard guard(conn, strand, earliest(headers_deadline, after(options_.read_timeout)));
      ec = co_await write_request(conn, head, request);
    }
    if (conn->timed_out) {
      exchange->close();
      fail(HttpErrorKind::Timeout, headers_deadline ? headers_timeout_text(headers_timeout)
                                                    : std::string("operation timed out while sending the request"));
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    // A server that refuses the body (413, 401) may answer and hang up
    // before it has read it all: its answer, still there to read, is the
    // response; without one the send error stands.
    std::optional<std::string> send_error;
    if (ec) {
      if (reused && is_stale_connection_error(ec)) {
        exchange->close();
        continue;
      }
      send_error = "error sending request: " + ec.message();
      // Just an error that means the peer hung up leaves a chance that an answer is waiting to be
      // read; with any other the request ends here.
      if (!is_stale_connection_error(ec)) {
        exchange->close();
        fail(HttpErrorKind::Io, *send_error);
      }
    }

    // Response headers (skipping interim 1xx answers).
    bool got_bytes = false;
    // Set where a reused connection turned out dead before a single byte of an answer came; acted
    // on after the inner loop and its handler are left.
    bool retry_fresh = false;
    try {
      for (;;) {
        auto& p = exchange->parser();
        if (conn->input.size() > 0) {
          error_code pec;
          std::size_t used = p.put(conn->input.data(), pec);
          conn->input.consume(used);
          if (pec && pec != bhttp::error::need_more) {
            exchange->broken_ = true;
            fail(HttpErrorKind::Protocol, "invalid HTTP response: " + pec.message());
          }
          if (p.is_header_done()) {
            unsigned status = p.get().result_int();
            // Interim answers such as 100 or 103 are dropped and parsing goes on with the bytes
            // already held. 101 is excluded, as it is a final answer that switches protocols.
            if (status >= 100 && status < 200 && status != 101) {
              exchange->restart_parser();
              continue;
            }
            break;
          }
          // The parser took something but has not finished the headers, so it is offered the
          // remaining input before the socket is read again.
          if (!pec && used > 0) continue;
        }
        auto deadline = earliest(headers_deadline, exchange->read_deadline());
        // The second argument picks the time-out's wording: the headers' message when their
        // deadline is the one that falls first, else the read time-out's. `deadline` is
        // dereferenced just when a headers deadline exists, so it holds a value.
        bool more = co_await exchange->read_more(deadline, headers_deadline && (!options_.read_timeout || *headers_deadline <= *deadline),
                                                 headers_timeout);
        if (!more) {
          exchange->broken_ = true;
          // The server closed the idle connection as the request was on its way. Once any byte has
          // come this is a real answer cut short, and it is not tried again.
          if (reused && !got_bytes) {
            retry_fresh = true;
            break;
          }
          if (send_error && !got_bytes) fail(HttpErrorKind::Io, *send_error);
          fail(HttpErrorKind::Io, "connection closed before the response headers arrived");
        }
        got_bytes = true;
      }
    } catch (const HttpError& e) {
      // The same case seen as a reset instead of an end of stream. Time-outs and protocol errors
      // have another kind and go to the caller.
      if (reused && !got_bytes && e.kind() == HttpErrorKind::Io && is_stale_connection_error(exchange->last_error_)) {
        retry_fresh = true;
      } else if (send_error && !got_bytes && e.kind() == HttpErrorKind::Io) {
        fail(HttpErrorKind::Io, *send_error);
      } else {
        throw;
      }
    }
    if (retry_fresh) continue;

    exchange->mark_header_done();
    // Has to follow mark_header_done(), which would otherwise set the flag again from the
    // response's headers.
    if (send_error) exchange->keep_alive_ = false;  // the connection is gone
    auto& message = exchange->parser().get();
    HttpResponse response;
    response.status_ = static_cast<std::uint16_t>(message.result_int());
    response.reason_ = std::string(message.reason());
    // Fields are added one by one, so repeated ones such as Set-Cookie stay separate entries.
    for (const auto& field : message) {
      response.headers_.add(std::string(field.name_string()), std::string(field.value()));
    }
    response.exchange_ = std::move(exchange);
    co_return response;
  }
}

// ---------------------------------------------------------------------------
// Shared clients

namespace {

std::mutex shared_mutex;
std::string shared_extra_roots;  // guarded by shared_mutex
std::shared_ptr<HttpClient> shared_plain;
// Keyed by the read time-out in nanoseconds; guarded by `shared_mutex`, like the plain client.
std::map<std::int64_t, std::shared_ptr<HttpClient>> shared_by_timeout;

// Reads `shared_extra_roots`, so the caller must hold `shared_mutex`.
HttpClientOptions shared_options() {
  HttpClientOptions options;
  options.extra_root_certificates_pem = shared_extra_roots;
  return options;
}

}  // namespace

std::shared_ptr<HttpClient> shared_http_client() {
  std::lock_guard lock(shared_mutex);
  if (!shared_plain) {
    // Extra certificates that cannot be read do not take the shared client away: one with the
    // default options is made instead. The variant with a read time-out lets that failure reach
    // its caller.
    try {
      shared_plain = HttpClient::create(shared_options());
    } catch (const std::exception&) {
      shared_plain = HttpClient::create();
    }
  }
  return shared_plain;
}

std::shared_ptr<HttpClient> shared_http_client_with_read_timeout(std::chrono::nanoseconds read_timeout) {
  std::lock_guard lock(shared_mutex);
  auto it = shared_by_timeout.find(read_timeout.count());
  if (it != shared_by_timeout.end()) return it->second;
  auto options = shared_options();
  options.read_timeout = read_timeout;
  auto client = HttpClient::create(std::move(options));
  // At most eight clients are kept. A ninth distinct time-out clears the map first; callers that
  // hold one of the dropped clients can go on using it, but the next request for that time-out
  // makes a new one.
  if (shared_by_timeout.size() >= 8) shared_by_timeout.clear();
  shared_by_timeout.emplace(read_timeout.count(), client);
  return client;
}

// Applies to shared clients handed out from now on. The cached ones are dropped so that the next
// call builds with the new certificates, while a client that a caller already holds keeps the old
// ones.
void set_shared_extra_root_certificates(std::string pem) {
  std::lock_guard lock(shared_mutex);
  shared_extra_roots = std::move(pem);
  shared_plain.reset();
  shared_by_timeout.clear();
}

}  // namespace kelvo_http_kit
