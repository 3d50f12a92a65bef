// Bounds on one streamed model answer, the same in every engine: a stream
// that never ends, or that falls silent once its headers have come, ends the turn with
// one line naming the provider instead of filling memory and disk.
//
//   kelvo_http_kit::AnswerSizeBound bound("Responses", "fake", "KELVO_RESPONSES_MAX_ANSWER_BYTES");
//   if (auto failure = bound.add(chunk.size())) fail(std::move(*failure));
//
//   auto body = kelvo_http_kit::guarded_answer_body(std::move(response), {...});
//   auto frames = kelvo_api::sse::decode_sse_stream(std::move(body));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/sse.hpp"
#include "kelvo_base/answer_bytes.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_http_kit {

using kelvo_base::kDefaultMaxAnswerBytes;
using kelvo_base::max_answer_bytes_from_env;

// Counts the bytes of one answer as they arrive. Past the bound the answer
// is a `Protocol` failure, which is not retried: the same request would
// bring the same endless answer.
class AnswerSizeBound {
 public:
  // `operation` names the API ("Chat Completions", "Responses", ...), the
  // bound comes from `variable` (max_answer_bytes_from_env).
  AnswerSizeBound(std::string operation, std::string provider, std::string variable);
  AnswerSizeBound(std::string operation, std::string provider, std::string variable, std::uint64_t max_bytes);

  // The failure once the bytes so far pass the bound, else none.
  std::optional<kelvo_api::provider_error::ProviderFailure> add(std::uint64_t bytes);

  std::uint64_t max_bytes() const noexcept { return max_bytes_; }

 private:
  std::string operation_;
  std::string provider_;
  std::string variable_;
  std::uint64_t max_bytes_;
  std::uint64_t received_ = 0;  // never past max_bytes_
  bool exceeded_ = false;
};

struct AnswerGuard {
  std::string operation;
  std::string provider;
  // Silence allowed once the headers have come, before the first byte as
  // between any two; the wait for the headers is the caller's (a model may
  // think for minutes before it answers at all).
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // Where the idle time-out is set, as the failure names it.
  std::string idle_setting;
  std::string max_bytes_variable;
  std::uint64_t max_bytes = kDefaultMaxAnswerBytes;
};

// The response body for the SSE decoder under `guard`. Silence fails with a
// `StreamInterrupted` failure, the size bound as AnswerSizeBound does (both
// thrown as ProviderFailureError); the client's HttpError passes unchanged.
std::unique_ptr<kelvo_api::sse::ByteChunkStream> guarded_answer_body(HttpResponse response, AnswerGuard guard);

}  // namespace kelvo_http_kit
