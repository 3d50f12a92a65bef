#include "kelvo_http_kit/provider_send.hpp"

#include <boost/beast/http/status.hpp>

#include <mutex>
#include <vector>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_http_kit {

namespace pe = kelvo_api::provider_error;
namespace rel = kelvo_api::reliability;

namespace {

constexpr std::size_t kTransportTextLimit = 1024;
constexpr std::size_t kErrorBodyLimit = 1u << 20;

bool is_headers_timeout(const HttpError& e) {
  return e.is_timeout() && std::string_view(e.what()).starts_with("timed out waiting for response headers");
}

kelvo_base::Task<void> pause(const ProviderSendSettings& settings, std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  if (settings.sleep) {
    co_await settings.sleep(d);
  } else {
    co_await kelvo_base::sleep(d);
  }
}

[[noreturn]] void throw_failure(pe::ProviderFailure failure) { throw pe::ProviderFailureError(std::move(failure)); }

// A few kept buffers cover requests that overlap (agents side by side); a
// larger body (a long prompt) is mapped on its own and is not kept.
constexpr std::size_t kKeptBodyBuffers = 2;
constexpr std::size_t kKeptBodyCapacity = std::size_t{4} << 20;

struct KeptBodies {
  std::mutex mutex;
  std::vector<std::string> buffers;
};

// Never destroyed: a request still in flight at exit may hand its body back.
KeptBodies& kept_bodies() {
  static auto* kept = new KeptBodies;
  return *kept;
}

// Hands a sent body's buffer to the next request once no attempt holds it.
struct KeepBodyBuffer {
  void operator()(std::string* body) const {
    keep_body_buffer(std::move(*body));
    delete body;
  }
};

// An error answer's body as text, or empty when it cannot be read: cut
// short, longer than `limit`, or silent for `idle` (an answer that has begun
// and then stalls must not hold the turn for ever).
kelvo_base::Task<std::string> read_error_body(HttpResponse& response, std::size_t limit,
                                              std::optional<std::chrono::milliseconds> idle) {
  std::string body;
  bool unreadable = false;
  try {
    for (;;) {
      std::optional<std::string> chunk;
      if (idle) {
        chunk = co_await kelvo_base::timeout(*idle, response.next_chunk());
      } else {
        chunk = co_await response.next_chunk();
      }
      if (!chunk) break;
      if (body.size() + chunk->size() > limit) {
        unreadable = true;
        break;
      }
      body += *chunk;
    }
  } catch (const HttpError&) {
    unreadable = true;
  } catch (const kelvo_base::TimeoutError&) {
    unreadable = true;
  }
  if (unreadable) co_return std::string();
  co_return kelvo_base::from_utf8_lossy(body);
}

std::string status_reason(std::uint16_t status) {
  return std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
}

}  // namespace

std::chrono::milliseconds provider_backoff(const rel::ReliabilityRequestPolicy& policy, std::uint32_t attempt) noexcept {
  auto ms = std::min<std::uint64_t>(rel::provider_retry_delay_ms(policy, attempt), 1ull << 40);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::string take_body_buffer() {
  std::string buffer;
  KeptBodies& kept = kept_bodies();
  std::lock_guard lock(kept.mutex);
  if (!kept.buffers.empty()) {
    buffer = std::move(kept.buffers.back());
    kept.buffers.pop_back();
  }
  return buffer;
}

void keep_body_buffer(std::string buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > kKeptBodyCapacity) return;
  buffer.clear();
  KeptBodies& kept = kept_bodies();
  std::lock_guard lock(kept.mutex);
  if (kept.buffers.size() < kKeptBodyBuffers) kept.buffers.push_back(std::move(buffer));
}

std::string transport_failure_message(const HttpRequestOptions& options, std::string_view error_text) {
  auto secrets = options.collect_secrets();
  return options.provider + " " + options.operation +
         " transport error: " + pe::scrub_secrets(error_text, secrets, kTransportTextLimit);
}

kelvo_base::Task<ProviderSendResult> send_provider_request(std::shared_ptr<HttpClient> client, ProviderRequest request,
                                                           HttpRequestOptions options, ProviderSendSettings settings) {
  const rel::ReliabilityRequestPolicy policy = options.reliability.value_or(rel::ReliabilityRequestPolicy{});
  const std::uint32_t attempts = policy.max_attempts();
  const std::vector<std::string> secrets = options.collect_secrets();
  const std::shared_ptr<const std::string> sent_body(new std::string(std::move(request.body)), KeepBodyBuffer{});
  std::vector<kelvo_base::Json> records;
  auto within_deadline = [&](std::chrono::milliseconds d) {
    return !settings.deadline_remaining || d <= *settings.deadline_remaining;
  };

  for (std::uint32_t n = 1; n <= attempts; ++n) {
    HttpRequest http;
    http.method = request.method;
    http.url = request.url;
    for (const auto& [name, value] : request.headers) http.headers.add(name, value);
    options.auth.apply(http);
    for (const auto& [name, value] : options.headers) http.headers.add(name, value);
    http.shared_body = sent_body;
    http.body_spans = request.body_spans;

    std::optional<HttpResponse> response;
    std::optional<pe::ProviderFailure> transport;
    std::string cause;
    try {
      HttpSendOptions send_options;
      send_options.response_headers_timeout = options.response_headers_timeout;
      response.emplace(co_await client->send(std::move(http), send_options));
    } catch (const HttpError& e) {
      transport = pe::ProviderFailure::make(pe::ProviderFailureKind::Transport, transport_failure_message(options, e.what()));
      cause = is_headers_timeout(e) ? "response_headers_timeout" : e.is_timeout() ? "transport_timeout" : "transport_error";
    }
    if (transport) {
      auto delay = provider_backoff(policy, n);
      if (n < attempts && within_deadline(delay)) {
        records.push_back(rel::provider_retry_metadata(n, cause, policy));
        co_await pause(settings, delay);
        continue;
      }
      transport->retry_budget_exhausted = true;
      throw_failure(std::move(*transport));
    }

    if (response->is_success()) co_return ProviderSendResult{std::move(*response), std::move(records)};

    std::uint16_t status = response->status();
    auto retry_after = RetryAfter::from_headers(response->headers());
    auto request_id = extract_request_id(response->headers());
    std::string body = co_await read_error_body(*response, kErrorBodyLimit, settings.body_idle_timeout);
    auto failure = pe::classify_http_failure(options.provider, options.operation, status, body, secrets);
    failure.request_id = std::move(request_id);
    if (retry_after) failure.retry_not_before = retry_after->retry_at;
    bool retryable = failure.is_retryable() && policy.is_retry_status(status);
    if (!retryable) throw_failure(std::move(failure));
    if (n >= attempts) {
      failure.retry_budget_exhausted = true;
      throw_failure(std::move(failure));
    }
    auto delay = provider_backoff(policy, n);
    // A wait past the cap or the turn's deadline is refused: the request
    // fails now, and is marked so that nothing above retries it again.
    const bool refused = retry_after && retry_after->delay > settings.max_retry_after;
    if (retry_after && !refused) {
      delay = std::max(delay, std::chrono::duration_cast<std::chrono::milliseconds>(retry_after->delay));
    }
    if (refused || !within_deadline(delay)) {
      if (retry_after) failure.message += retry_after_refused_note(retry_after->delay);
      failure.retry_budget_exhausted = true;
      throw_failure(std::move(failure));
    }
    records.push_back(rel::provider_retry_metadata(n, rel::provider_retry_status_cause(status), policy));
    co_await pause(settings, delay);
  }
  throw_failure(pe::ProviderFailure::make(pe::ProviderFailureKind::Transport,
                                          options.provider + " " + options.operation + " failed"));
}

std::exception_ptr mark_retries_exhausted(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const pe::ProviderFailureError& e) {
    if (e.failure().retry_budget_exhausted) return error;
    pe::ProviderFailure failure = e.failure();
    failure.retry_budget_exhausted = true;
    pe::ProviderFailureError marked(std::move(failure));
    // The context the failure gathered on its way up, re-added innermost first.
    const auto& chain = e.chain();
    for (std::size_t i = chain.size() - 1; i-- > 0;) marked.context(chain[i]);
    return std::make_exception_ptr(std::move(marked));
  } catch (...) {
    // the failure cannot be marked: it goes on unmarked
    return error;
  }
}

kelvo_base::Task<HttpResponse> send_with_status_retries(std::shared_ptr<HttpClient> client, StatusRetrySend send,
                                                        std::uint32_t& attempts, std::vector<kelvo_base::Json>& records) {
  constexpr std::size_t kQuoteLimit = 16 * 1024;
  const std::uint32_t limit = send.policy.max_attempts();
  ProviderSendSettings settings;
  settings.sleep = send.sleep;
  auto backoff = [&](std::uint32_t n) { return pause(settings, provider_backoff(send.policy, n)); };
  std::optional<pe::ProviderFailure> last;
  while (attempts < limit) {
    std::uint32_t n = ++attempts;
    std::optional<HttpResponse> response;
    try {
      response.emplace(co_await client->send(send.make()));
    } catch (const HttpError& e) {
      auto kind = e.kind() == HttpErrorKind::InvalidRequest ? pe::ProviderFailureKind::InvalidRequest
                                                            : pe::ProviderFailureKind::Transport;
      last = pe::ProviderFailure::make(kind, pe::scrub_secrets(e.what(), send.secrets, kQuoteLimit));
    }
    if (!response) {
      if (last->kind == pe::ProviderFailureKind::InvalidRequest) throw_failure(std::move(*last));
      if (n < limit) {
        records.push_back(rel::provider_retry_metadata(n, "transport_error", send.policy));
        co_await backoff(n);
        continue;
      }
      last->retry_budget_exhausted = true;
      break;
    }
    if (response->is_success()) co_return std::move(*response);
    std::uint16_t status = response->status();
    std::string text = co_await read_error_body(*response, kErrorBodyLimit, send.body_idle_timeout);
    auto failure = pe::classify_http_failure(send.provider, send.operation, status, text, send.secrets);
    failure.message = send.provider + " error " + std::to_string(status) + " " + status_reason(status) + ": " +
                      pe::scrub_secrets(text, send.secrets, kQuoteLimit);
    failure.request_id = extract_request_id(response->headers());
    last = std::move(failure);
    if (send.policy.is_retry_status(status) && n < limit) {
      records.push_back(rel::provider_retry_metadata(n, rel::provider_retry_status_cause(status), send.policy));
      co_await backoff(n);
      continue;
    }
    if (send.policy.is_retry_status(status)) last->retry_budget_exhausted = true;
    break;
  }
  if (!last) last = pe::ProviderFailure::make(pe::ProviderFailureKind::Transport, send.fallback_message);
  throw_failure(std::move(*last));
}

kelvo_base::Task<FetchedText> fetch_text(std::shared_ptr<HttpClient> client, HttpRequest request, std::size_t limit,
                                         std::string failure_prefix, HttpSendOptions send_options) {
  std::optional<HttpResponse> response;
  std::string failure;
  try {
    response.emplace(co_await client->send(std::move(request), send_options));
  } catch (const HttpError& e) {
    failure = e.what();
  }
  if (!response) throw kelvo_base::Error(failure_prefix + failure);
  FetchedText out;
  out.status = response->status();
  out.headers = response->headers();
  try {
    out.body = co_await response->read_all(limit);
  } catch (const HttpError&) {
    out.body.clear();
  }
  co_return out;
}

}  // namespace kelvo_http_kit
