#include "kelvo_ext_anthropic/sse_turn.hpp"

#include <cstdlib>
#include <deque>
#include <limits>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/sse.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_http_kit/answer_bound.hpp"
#include "kelvo_http_kit/provider_send.hpp"
#include "kelvo_http_kit/queued_stream.hpp"
#include "kelvo_http_kit/request_options.hpp"
#include "kelvo_http_kit/sse_pending.hpp"

namespace kelvo_ext_anthropic {

using kelvo_base::Json;
namespace pe = kelvo_api::provider_error;
namespace rel = kelvo_api::reliability;
namespace ev = kelvo_api::inference_events;

namespace {

kelvo_base::Task<void> pause(const SseTurnConfig& config, std::uint64_t ms) {
  if (ms == 0) co_return;
  auto d = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ull << 40)));
  if (config.sleep) {
    co_await config.sleep(d);
  } else {
    co_await kelvo_base::sleep(d);
  }
}

}  // namespace

std::shared_ptr<kelvo_http_kit::HttpClient> build_stream_client(const char* variable, std::chrono::milliseconds fallback) {
  return kelvo_http_kit::shared_http_client_with_read_timeout(kelvo_http_kit::timeout_from_env(variable, fallback));
}

kelvo_base::Task<kelvo_http_kit::HttpResponse> send_sse_turn(std::shared_ptr<const SseTurnConfig> config,
                                                            std::shared_ptr<std::uint32_t> attempts,
                                                            std::vector<Json>* records) {
  // The kit's loop, so that a failure after the last attempt is marked as
  // having used up its retries whatever its kind (status, time-out, TLS).
  kelvo_http_kit::StatusRetrySend send;
  send.provider = config->provider_label;
  send.operation = "Messages";
  send.secrets = config->secrets;
  send.policy = config->policy;
  send.sleep = config->sleep;
  send.fallback_message = config->provider_label + " request failed";
  send.make = [config] {
    kelvo_http_kit::HttpRequest http;
    http.method = "POST";
    http.url = config->url;
    for (const auto& [name, value] : config->headers) http.headers.add(name, value);
    http.headers.add("content-type", "application/json");
    // The config's own text, not a copy per attempt: it is the thread's size.
    http.shared_body = std::shared_ptr<const std::string>(config, &config->body);
    return http;
  };
  co_return co_await kelvo_http_kit::send_with_status_retries(config->client, std::move(send), *attempts, *records);
}

namespace {

// One item of a response: an event, an error, or (both empty) the end.
struct DriverItem {
  std::optional<InferenceEvent> event;
  std::exception_ptr error;
};

class SseStreamDriver {
 public:
  SseStreamDriver(std::unique_ptr<SseStreamParser> parser, kelvo_http_kit::HttpResponse response,
                  const std::string& provider)
      : parser_(std::move(parser)),
        response_(std::move(response)),
        bound_("Messages", provider, "KELVO_ANTHROPIC_MAX_ANSWER_BYTES") {}

  bool saw_frame() const { return saw_frame_; }

  kelvo_base::Task<DriverItem> next_event() {
    for (;;) {
      if (!pending_.empty()) {
        DriverItem item{std::move(pending_.front()), nullptr};
        pending_.pop_front();
        co_return item;
      }
      if (error_) {
        finished_ = true;
        co_return DriverItem{std::nullopt, std::exchange(error_, nullptr)};
      }
      if (finished_) co_return DriverItem{};
      if (!parser_ || parser_->is_done()) {
        finished_ = true;
        co_return DriverItem{};
      }
      if (!input_ended_) {
        std::optional<std::string> chunk;
        std::exception_ptr failure;
        try {
          chunk = co_await response_.next_chunk();
        } catch (const kelvo_http_kit::HttpError& e) {
          failure = std::make_exception_ptr(pe::ProviderFailureError(
              pe::ProviderFailure::make(pe::ProviderFailureKind::StreamInterrupted, e.what())));
        }
        if (failure) {
          finished_ = true;
          co_return DriverItem{std::nullopt, failure};
        }
        if (!chunk) {
          input_ended_ = true;
          continue;
        }
        if (auto over = bound_.add(response_.take_bytes_received())) {
          finished_ = true;
          co_return DriverItem{std::nullopt, std::make_exception_ptr(pe::ProviderFailureError(std::move(*over)))};
        }
        auto frames = decoder_.push(*chunk);
        std::size_t pending = pending_bytes_.after_push(*chunk, frames.size());
        for (auto& frame : frames) {
          if (!push_frame(frame, false) || !parser_ || parser_->is_done()) break;
        }
        // The last event is in: the body's end need not hold up the turn,
        // but is read aside so that the connection serves the next request.
        if (parser_ && parser_->is_done()) response_.finish_in_background();
        if (!error_ && parser_ && !parser_->is_done() && pending > kMaxPendingBytes) {
          error_ = std::make_exception_ptr(pe::ProviderFailureError(pe::ProviderFailure::make(
              pe::ProviderFailureKind::Protocol, "Anthropic SSE frame exceeded 8388608 bytes without a frame delimiter")));
        }
        continue;
      }
      if (auto last = decoder_.finish()) {
        push_frame(*last, true);
        continue;
      }
      finished_ = true;
      auto parser = std::move(parser_);
      if (!parser) co_return DriverItem{};
      try {
        for (auto& e : parser->finish_on_eof(saw_frame_)) pending_.push_back(std::move(e));
      } catch (...) {
        co_return DriverItem{std::nullopt, std::current_exception()};
      }
    }
  }

 private:
  bool push_frame(const kelvo_api::sse::SseFrame& frame, bool at_end) {
    saw_frame_ = true;
    if (!parser_) return false;
    if (frame.data.empty() || frame.data == "[DONE]") return true;
    try {
      for (auto& e : parser_->push_event_data(frame.event, frame.data)) pending_.push_back(std::move(e));
      return true;
    } catch (kelvo_base::Error& e) {
      if (at_end) e.context(kAnthropicStreamClosedText);
      error_ = std::current_exception();
      return false;
    } catch (...) {
      error_ = std::current_exception();
      return false;
    }
  }

  static constexpr std::size_t kMaxPendingBytes = 8388608;

  kelvo_api::sse::SseDecoder decoder_;
  kelvo_http_kit::SsePendingBytes pending_bytes_;
  std::deque<InferenceEvent> pending_;
  std::unique_ptr<SseStreamParser> parser_;
  kelvo_http_kit::HttpResponse response_;
  kelvo_http_kit::AnswerSizeBound bound_;
  std::exception_ptr error_;
  bool saw_frame_ = false;
  bool input_ended_ = false;
  bool finished_ = false;
};

class SseTurnStream final : public kelvo_http_kit::QueuedEventStream {
 public:
  SseTurnStream(std::shared_ptr<const SseTurnConfig> config, kelvo_http_kit::HttpResponse response,
                std::shared_ptr<std::uint32_t> attempts, std::vector<Json> records, ParserFactory factory)
      : config_(std::move(config)), attempts_(std::move(attempts)), factory_(std::move(factory)) {
    for (auto& r : records) queue_.emplace_back(ev::ProviderMetadata{std::move(r)});
    driver_ = std::make_unique<SseStreamDriver>(factory_(), std::move(response), config_->provider_label);
  }

 private:
  kelvo_base::Task<void> pump() override {
    DriverItem item = co_await driver_->next_event();
    if (!first_seen_) {
      std::optional<std::string> cause;
      if (item.event && std::holds_alternative<ev::InferenceFailure>(*item.event)) {
        cause = "stream_error";
      } else if (item.error) {
        bool empty = !driver_->saw_frame();
        if (!(empty && !config_->policy.retry_empty_provider_body)) {
          cause = empty ? "empty_provider_body" : "stream_closed_before_first_event";
        }
      }
      if (cause && *attempts_ < config_->policy.max_attempts()) {
        // Nothing of this response reached the caller yet: send again.
        queue_.emplace_back(ev::ProviderMetadata{rel::provider_retry_metadata(*attempts_, *cause, config_->policy)});
        co_await pause(*config_, rel::provider_retry_delay_ms(config_->policy, *attempts_));
        driver_.reset();
        std::vector<Json> records;
        std::optional<kelvo_http_kit::HttpResponse> response;
        try {
          response.emplace(co_await send_sse_turn(config_, attempts_, &records));
        } catch (...) {
          fail(std::current_exception());
        }
        for (auto& r : records) queue_.emplace_back(ev::ProviderMetadata{std::move(r)});
        if (response) driver_ = std::make_unique<SseStreamDriver>(factory_(), std::move(*response), config_->provider_label);
        co_return;
      }
      // Failed before its first event with no attempt left: nothing above retries it.
      if (cause && item.error) item.error = kelvo_http_kit::mark_retries_exhausted(item.error);
      if (item.event || item.error) first_seen_ = true;
      if (item.event && std::holds_alternative<ev::InferenceFailure>(*item.event)) end();
    }
    if (item.error) {
      end();
      std::rethrow_exception(item.error);
    }
    if (!item.event) {
      end();
      co_return;
    }
    push(std::move(*item.event));
  }

  std::shared_ptr<const SseTurnConfig> config_;
  std::shared_ptr<std::uint32_t> attempts_;
  ParserFactory factory_;
  std::unique_ptr<SseStreamDriver> driver_;
  bool first_seen_ = false;
};

}  // namespace

kelvo_api::inference_engine::InferenceEventStreamPtr stream_sse_turn(std::shared_ptr<const SseTurnConfig> config,
                                                                     kelvo_http_kit::HttpResponse response,
                                                                     std::shared_ptr<std::uint32_t> attempts,
                                                                     std::vector<Json> records, ParserFactory factory) {
  return std::make_unique<SseTurnStream>(std::move(config), std::move(response), std::move(attempts), std::move(records),
                                         std::move(factory));
}

}  // namespace kelvo_ext_anthropic
