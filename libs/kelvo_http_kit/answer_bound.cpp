/*
 * Wraps an HTTP answer's body in a stream that throws a provider failure when the answer goes
 * silent for too long or grows past a byte limit. Each pull waits for one chunk under the idle
 * limit, then adds the received bytes to a running bound; a chunk is passed on only when both
 * checks hold. The provider and setting names serve to word the errors.
 */
#include "kelvo_http_kit/answer_bound.hpp"

#include "kelvo_base/async/time.hpp"

namespace kelvo_http_kit {

namespace pe = kelvo_api::provider_error;

// The variable is copied, not moved, because the same argument list also reads it through c_str()
// and the order of evaluation is unspecified.
AnswerSizeBound::AnswerSizeBound(std::string operation, std::string provider, std::string variable)
    : AnswerSizeBound(std::move(operation), std::move(provider), variable, max_answer_bytes_from_env(variable.c_str())) {}

AnswerSizeBound::AnswerSizeBound(std::string operation, std::string provider, std::string variable,
                                 std::uint64_t max_bytes)
    : operation_(std::move(operation)),
      provider_(provider.empty() ? std::string("the provider") : std::move(provider)),
      variable_(std::move(variable)),
      max_bytes_(max_bytes) {}

std::optional<pe::ProviderFailure> AnswerSizeBound::add(std::uint64_t bytes) {
  if (!exceeded_) {
    // Subtracting avoids an overflowing sum, as received_ never passes max_bytes_. With a limit of
    // 100 and 90 received, 10 more fit; 1 more after that sets exceeded_ for good.
    if (bytes > max_bytes_ - received_) {
      exceeded_ = true;
    } else {
      received_ += bytes;
    }
  }
  if (!exceeded_) return std::nullopt;
  return pe::ProviderFailure::make(pe::ProviderFailureKind::Protocol,
                                   operation_ + " answer from " + provider_ + " exceeded " + std::to_string(max_bytes_) +
                                       " bytes (" + variable_ + "); the stream was dropped");
}

namespace {

class GuardedAnswerBody final : public kelvo_api::sse::ByteChunkStream {
 public:
  GuardedAnswerBody(HttpResponse response, AnswerGuard guard)
      : response_(std::move(response)),
        guard_(std::move(guard)),
        bound_(guard_.operation, guard_.provider, guard_.max_bytes_variable, guard_.max_bytes) {
    if (guard_.provider.empty()) guard_.provider = "the provider";
  }

  kelvo_base::Task<std::optional<std::string>> next() override {
    // The headers have come, so the answer has begun: silence before its
    // first byte is as much a stall as silence after it.
    std::optional<std::string> chunk;
    bool silent = false;
    try {
      // The limit starts afresh with each chunk, so it bounds the gaps and not the whole answer.
      chunk = co_await kelvo_base::timeout(guard_.idle, response_.next_chunk());
    } catch (const kelvo_base::TimeoutError&) {
      silent = true;
    }
    if (silent) {
      throw pe::ProviderFailureError(pe::ProviderFailure::make(
          pe::ProviderFailureKind::StreamInterrupted,
          guard_.operation + " stream from " + guard_.provider + " sent nothing for " +
              std::to_string(guard_.idle.count()) + " ms (" + guard_.idle_setting + ")"));
    }
    if (chunk) {
      if (auto failure = bound_.add(response_.take_bytes_received())) {
        throw pe::ProviderFailureError(std::move(*failure));
      }
    }
    co_return chunk;
  }

  void finish_in_background() override { response_.finish_in_background(); }

 private:
  HttpResponse response_;
  AnswerGuard guard_;
  // Must stay declared after guard_, which its initializer reads.
  AnswerSizeBound bound_;
};

}  // namespace

std::unique_ptr<kelvo_api::sse::ByteChunkStream> guarded_answer_body(HttpResponse response, AnswerGuard guard) {
  return std::make_unique<GuardedAnswerBody>(std::move(response), std::move(guard));
}

}  // namespace kelvo_http_kit
