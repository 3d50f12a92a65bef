// The HTTP/1.1 client every provider and web tool shares.
//
//   auto client = kelvo_http_kit::shared_http_client();
//   HttpRequest request{.method = "POST", .url = base + "/chat/completions"};
//   request.headers.add("content-type", "application/json");
//   request.body = body_text;
//   HttpResponse response = co_await client->send(std::move(request));
//   while (auto chunk = co_await response.next_chunk()) consume(*chunk);
//
// Connections are pooled per client and per event loop (at most 32 idle ones
// per host), kept alive with TCP keep-alive and no-delay, and reused once a
// body was read to its end. TLS verifies the peer's certificate chain and host
// name against the system's roots (SSL_CERT_FILE / SSL_CERT_DIR honoured) and
// any extra roots of the client's options. Proxies come from HTTP_PROXY,
// HTTPS_PROXY, ALL_PROXY and NO_PROXY (either case). Redirects are never
// followed: a 3xx is handed back like any other status, so credentials never
// travel to a host the caller did not name.
//
// Everything here is an interface over our own types; the transport lives in
// the library's sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_base {
class Json;
}  // namespace kelvo_base

namespace kelvo_http_kit {

struct HttpHeader {
  std::string name;
  std::string value;
  // Kept out of debug output and failure texts.
  bool sensitive = false;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// Headers in the order they were added; names compare ignoring ASCII case.
class HttpHeaders {
 public:
  HttpHeaders() = default;

  void add(std::string name, std::string value, bool sensitive = false);
  // Replaces every header of that name by one (appended when none).
  void set(std::string name, std::string value, bool sensitive = false);
  void remove(std::string_view name);

  // The first value of `name`, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<HttpHeader>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  friend bool operator==(const HttpHeaders&, const HttpHeaders&) = default;

 private:
  std::vector<HttpHeader> entries_;
};

// A text a request's body carries inside a JSON string, placed before the
// body text's byte `at` (a body's spans are in order of `at`): sent escaped
// as kelvo_base::write_json_string escapes it (its quotes are the body
// text's), a piece at a time, from the buffer that holds it. A raw span is
// body text already (JSON written before, kept for the requests after it)
// and is sent as it is.
struct BodySpan {
  std::size_t at = 0;
  std::shared_ptr<const std::string> owner;  // keeps `text` alive
  std::string_view text;
  std::size_t size = 0;  // its escaped bytes (a raw span's: its own)
  bool raw = false;
};

// A span of all `text`'s bytes, placed at `at`.
BodySpan escaped_span(std::size_t at, std::shared_ptr<const std::string> text);
// `text` (held by `owner`) sent as it is, placed at `at`.
BodySpan raw_span(std::size_t at, std::shared_ptr<const std::string> owner, std::string_view text);
// `text` with `spans` in their places.
std::string joined_body(std::string_view text, const std::vector<BodySpan>& spans);
// The text kelvo_base::write_json writes for `value`, appended to `out`,
// but for its shared strings (Json built from a buffer others hold) of
// `min_bytes` or more: those are left in their buffers as spans of `out`,
// appended to `spans`, so a huge text is not copied into the body.
void write_json_spanned(std::string& out, const kelvo_base::Json& value, std::vector<BodySpan>& spans,
                        std::size_t min_bytes = std::size_t{64} << 10);
// kelvo_base::json_text_estimate of what write_json_spanned writes into
// `out` for `value`: its spans' bytes left out (room is reserved for them
// once, but never written).
std::size_t spanned_text_estimate(const kelvo_base::Json& value, std::size_t min_bytes = std::size_t{64} << 10);

struct HttpRequest {
  std::string method = "GET";
  // Absolute http:// or https:// URL.
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Sent in place of `body` when set: a body resent on every attempt of a
  // retried request is shared rather than copied for each.
  std::shared_ptr<const std::string> shared_body;
  // Texts that others hold, sent inside the body without being copied into
  // it (a tool call's megabytes of arguments, in every later request).
  std::vector<BodySpan> body_spans;

  const std::string& body_text() const noexcept { return shared_body ? *shared_body : body; }
  // The bytes sent: body_text() with body_spans in their places.
  std::size_t body_size() const noexcept;
  std::string whole_body() const;
};

// What went wrong below the HTTP status: every failure of send() and of
// reading a body is an HttpError.
enum class HttpErrorKind : std::uint8_t {
  InvalidRequest,  // bad URL, scheme, header name or value; nothing was sent
  Connect,         // name resolution or TCP connection (direct or to the proxy)
  Tls,             // handshake or certificate verification
  Timeout,         // a read or response-headers time-out ran out
  Io,              // the connection failed while sending or receiving
  Protocol,        // the peer's bytes are not HTTP/1.1
  BodyCut,         // the connection ended before a sized or chunked body did
  BodyTooLarge,    // a whole-body read passed its limit
};

std::string_view http_error_kind_name(HttpErrorKind kind) noexcept;

class HttpError : public kelvo_base::Error {
 public:
  HttpError(HttpErrorKind kind, std::string message);
  HttpErrorKind kind() const noexcept { return kind_; }
  bool is_timeout() const noexcept { return kind_ == HttpErrorKind::Timeout; }

 private:
  HttpErrorKind kind_;
};

struct HttpClientOptions {
  // The longest wait for the next piece of a response (headers or body); none
  // waits as long as the connection stays up.
  std::optional<std::chrono::nanoseconds> read_timeout;
  std::optional<std::chrono::nanoseconds> connect_timeout;
  // The longest wait for a proxy's answer to CONNECT and for the TLS
  // handshake, when neither time-out above is set (they bound it otherwise);
  // none: KELVO_HTTP_HANDSHAKE_TIMEOUT_MS, else 2 minutes.
  std::optional<std::chrono::nanoseconds> handshake_timeout;
  std::size_t max_idle_per_host = 32;
  // Idle pooled connections older than this are closed instead of reused.
  std::chrono::seconds idle_timeout{90};
  std::chrono::seconds tcp_keepalive{30};
  // PEM certificates trusted besides the system's roots (tests, private CAs).
  std::string extra_root_certificates_pem;
  // Read the proxy environment variables; off gives direct connections.
  bool use_env_proxy = true;
};

struct HttpSendOptions {
  // The longest wait from the start of send() until the response headers
  // have arrived (reported as a Timeout HttpError).
  std::optional<std::chrono::nanoseconds> response_headers_timeout;
};

class HttpClient;

namespace detail {
class Exchange;
}

// A response whose headers have arrived; the body is read on demand. Moving
// only. Dropping it before the body's end closes the connection; reading to
// the end returns a kept-alive connection to the pool. Must not outlive the
// event loop it was received on.
class HttpResponse {
 public:
  HttpResponse();
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  const HttpHeaders& headers() const noexcept { return headers_; }
  bool is_success() const noexcept { return status_ >= 200 && status_ <= 299; }

  // The next piece of the body (never empty), or none at its end. Throws
  // HttpError (a Timeout after the client's read time-out, BodyCut when the
  // connection ends early). Cancellable.
  kelvo_base::Task<std::optional<std::string>> next_chunk();

  // The rest of the body, or HttpError BodyTooLarge past `limit` bytes.
  kelvo_base::Task<std::string> read_all(std::size_t limit = 64u << 20);

  // Bytes taken from the connection for the body since the last call, chunk
  // framing included: a bound on an answer counts these, as a peer can send
  // endless framing around few body bytes.
  std::uint64_t take_bytes_received() noexcept;

  // For a caller that has read all it needs (a stream's last event) before
  // the body's end: the rest is read in the background, at most `within` and
  // 64 KiB of it, and the connection is kept for the next request if the
  // body ends by then (else closed). Without this, dropping the response
  // closes the connection, and the next request pays a new handshake.
  void finish_in_background(std::chrono::milliseconds within = std::chrono::seconds(10));

 private:
  friend class HttpClient;
  std::uint16_t status_ = 0;
  std::string reason_;
  HttpHeaders headers_;
  std::unique_ptr<detail::Exchange> exchange_;
};

// A client with one connection pool per event loop. Shared handles; safe to
// use from any task or thread.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Throws HttpError InvalidRequest when the extra roots cannot be read.
  static std::shared_ptr<HttpClient> create(HttpClientOptions options = {});
  ~HttpClient();

  const HttpClientOptions& options() const noexcept { return options_; }

  // Sends the request and waits for the response headers. A response of any
  // status is returned; transport failures throw HttpError. A request on a
  // reused connection that the server had already closed is sent once more
  // on a fresh connection.
  kelvo_base::Task<HttpResponse> send(HttpRequest request, HttpSendOptions send_options = {});

  // The number of idle pooled connections of this client on the current
  // event loop (diagnostics and tests).
  std::size_t idle_connections_on(const kelvo_base::Executor& executor) const;

  struct Impl;

 private:
  explicit HttpClient(HttpClientOptions options);
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client: no read time-out. Never fails.
std::shared_ptr<HttpClient> shared_http_client();

// A process-wide client per read time-out (compared exactly); at most 8 are
// cached, and asking for a ninth duration empties the cache first.
std::shared_ptr<HttpClient> shared_http_client_with_read_timeout(std::chrono::nanoseconds read_timeout);

// Test seam: the extra roots given to every shared client built from now on
// (and the cache emptied), so that loopback TLS tests can use a test CA.
void set_shared_extra_root_certificates(std::string pem);

}  // namespace kelvo_http_kit
