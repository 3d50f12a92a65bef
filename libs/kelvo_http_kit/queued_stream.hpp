// The shape every provider's event stream shares: events decoded ahead are
// handed out first, then a failure noted on the way (once), then the end;
// `pump` is asked for more only when nothing is waiting.
//
//   class MyStream final : public kelvo_http_kit::QueuedEventStream {
//     kelvo_base::Task<void> pump() override {   // queue events, fail(...), or end()
//       ...
//     }
//   };
#pragma once

#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/provider_error.hpp"

namespace kelvo_http_kit {

class QueuedEventStream : public kelvo_api::inference_engine::InferenceEventStream {
 public:
  kelvo_base::Task<std::optional<kelvo_api::inference_events::InferenceEvent>> next() final {
    for (;;) {
      if (!queue_.empty()) {
        auto e = std::move(queue_.front());
        queue_.pop_front();
        co_return e;
      }
      if (failure_) {
        ended_ = true;
        std::rethrow_exception(std::exchange(failure_, nullptr));
      }
      if (ended_) co_return std::nullopt;
      co_await pump();
    }
  }

  std::optional<kelvo_api::inference_events::InferenceEvent> take_ready() final {
    if (queue_.empty()) return std::nullopt;
    auto e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

 protected:
  // Reads more: queues events, notes a failure or ends the stream. May throw
  // (the stream is then over).
  virtual kelvo_base::Task<void> pump() = 0;

  void push(kelvo_api::inference_events::InferenceEvent event) { queue_.push_back(std::move(event)); }
  // The failure goes out after the events queued before it; the stream ends.
  void fail(std::exception_ptr failure) {
    ended_ = true;
    failure_ = std::move(failure);
  }
  void fail(kelvo_api::provider_error::ProviderFailure failure) {
    fail(std::make_exception_ptr(kelvo_api::provider_error::ProviderFailureError(std::move(failure))));
  }
  void end() { ended_ = true; }
  bool ended() const noexcept { return ended_; }

  std::deque<kelvo_api::inference_events::InferenceEvent> queue_;

 private:
  std::exception_ptr failure_;
  bool ended_ = false;
};

}  // namespace kelvo_http_kit
