// A programmable inference engine for tests: each round streams the next
// queued script (events, stream errors, waits on a gate), and every request
// it receives is recorded. With no script queued a round answers "done".
//
//   auto engine = std::make_shared<ProgrammableEngine>();
//   engine->push_round({text("hello"), completed()});
//   auto gate = std::make_shared<Gate>();
//   engine->push_round({text("partial"), wait_for(gate), completed()});
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_core::testing {

namespace ie = kelvo_api::inference_events;

// Holds a round until opened; opening is sticky.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    notify_.notify_waiters();
  }
  kelvo_base::Task<void> wait() {
    for (;;) {
      auto woken = notify_.notified();
      {
        std::lock_guard lock(mutex_);
        if (open_) co_return;
      }
      co_await std::move(woken);
    }
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  kelvo_base::Notify notify_;
};

// One step of a scripted round.
struct StreamError {
  std::optional<kelvo_api::provider_error::ProviderFailure> failure;  // none: a plain error
  std::string message;
};
struct WaitFor {
  std::shared_ptr<Gate> gate;
};
struct EndStream {};  // the stream ends here, whatever follows
// The stream asks its consumer for the answer streamed so far, as an engine
// whose later events repeat the answer does, and keeps what it was given;
// `source`, when set, gets the consumer's source itself.
struct ReadStreamedText {
  std::shared_ptr<std::vector<std::shared_ptr<const std::string>>> seen;
  std::shared_ptr<kelvo_api::inference_engine::InferenceEventStream::StreamedText> source;
};
using ScriptStep = std::variant<ie::InferenceEvent, StreamError, WaitFor, EndStream, ReadStreamedText>;

inline ScriptStep text(std::string t, std::optional<std::string> phase = std::nullopt) {
  return ie::InferenceEvent(ie::MessageDelta{std::move(t), std::move(phase)});
}
inline ScriptStep reasoning(std::string t) { return ie::InferenceEvent(ie::ReasoningDelta{std::move(t)}); }
inline ScriptStep tool_call(std::string id, std::string name, std::string arguments) {
  return ie::InferenceEvent(ie::ToolCallCompleted{std::move(id), std::move(name), std::move(arguments)});
}
inline ScriptStep usage(std::uint32_t prompt, std::uint32_t completion) {
  ie::TokenUsage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.total_tokens = prompt + completion;
  return ie::InferenceEvent(u);
}
inline ScriptStep completed(std::optional<std::string> stop_reason = std::string("end_turn")) {
  return ie::InferenceEvent(ie::CompletionMetadata{std::move(stop_reason), std::nullopt});
}
inline ScriptStep failed(std::string message) { return ie::InferenceEvent(ie::InferenceFailure{std::move(message)}); }
inline ScriptStep provider_error(kelvo_api::provider_error::ProviderFailureKind kind, std::string message) {
  return StreamError{kelvo_api::provider_error::ProviderFailure::make(kind, message), message};
}
inline ScriptStep wait_for(std::shared_ptr<Gate> gate) { return WaitFor{std::move(gate)}; }

class ProgrammableEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  explicit ProgrammableEngine(std::string id = "mock") : id_(std::move(id)) {
    capabilities_.streaming = true;
    capabilities_.tool_calls = true;
  }

  void push_round(std::vector<ScriptStep> steps) {
    std::lock_guard lock(mutex_);
    rounds_.push_back(std::move(steps));
  }
  // Opening the next round fails with this error instead of streaming.
  void fail_next_open(std::string message) { fail_next_open(std::make_exception_ptr(kelvo_base::Error(std::move(message)))); }
  void fail_next_open(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    open_failures_.push_back(std::move(error));
  }
  std::vector<kelvo_api::inference_request::AgentInferenceRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void set_capabilities(kelvo_api::inference_engine::InferenceCapabilities capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = capabilities;
  }

  std::string id() const override { return id_; }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override {
    std::lock_guard lock(mutex_);
    return capabilities_;
  }
  // The models list_models answers (none by default) and the metadata.
  void set_models(std::vector<kelvo_api::inference_engine::ModelDescriptor> models) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
  }
  void set_metadata(kelvo_api::inference_engine::InferenceEngineMetadata metadata) {
    std::lock_guard lock(mutex_);
    metadata_ = std::move(metadata);
  }
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override {
    std::lock_guard lock(mutex_);
    if (metadata_) return *metadata_;
    return InferenceEngine::metadata();
  }
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(std::string) const override {
    std::vector<kelvo_api::inference_engine::ModelDescriptor> models;
    {
      std::lock_guard lock(mutex_);
      models = models_;
    }
    co_return models;
  }
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext,
      kelvo_api::inference_request::AgentInferenceRequest request) const override {
    std::vector<ScriptStep> steps;
    std::exception_ptr open_failure;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      if (!open_failures_.empty()) {
        open_failure = std::move(open_failures_.front());
        open_failures_.pop_front();
      } else if (!rounds_.empty()) {
        steps = std::move(rounds_.front());
        rounds_.pop_front();
      } else {
        steps = {text("done"), completed()};
      }
    }
    if (open_failure) std::rethrow_exception(open_failure);
    co_return std::make_unique<Stream>(std::move(steps));
  }

 private:
  class Stream final : public kelvo_api::inference_engine::InferenceEventStream {
   public:
    explicit Stream(std::vector<ScriptStep> steps) : steps_(std::move(steps)) {}
    kelvo_base::Task<std::optional<ie::InferenceEvent>> next() override {
      while (next_ < steps_.size()) {
        ScriptStep& step = steps_[next_++];
        if (auto* event = std::get_if<ie::InferenceEvent>(&step)) co_return *event;
        if (auto* error = std::get_if<StreamError>(&step)) {
          if (error->failure) throw kelvo_api::provider_error::ProviderFailureError(*error->failure);
          throw kelvo_base::Error(error->message);
        }
        if (auto* wait = std::get_if<WaitFor>(&step)) {
          co_await wait->gate->wait();
          continue;
        }
        if (auto* read = std::get_if<ReadStreamedText>(&step)) {
          read->seen->push_back(streamed_ ? streamed_() : nullptr);
          if (read->source) *read->source = streamed_;
          continue;
        }
        break;  // EndStream
      }
      next_ = steps_.size();
      co_return std::nullopt;
    }
    // Events up to the next wait, error or end are decoded ahead, as a
    // provider's stream holds the events of a chunk it has read.
    std::optional<ie::InferenceEvent> take_ready() override {
      if (next_ >= steps_.size()) return std::nullopt;
      auto* event = std::get_if<ie::InferenceEvent>(&steps_[next_]);
      if (event == nullptr) return std::nullopt;
      ++next_;
      return *event;
    }

    void share_streamed_text(StreamedText source) override { streamed_ = std::move(source); }

   private:
    std::vector<ScriptStep> steps_;
    std::size_t next_ = 0;
    StreamedText streamed_;
  };

  std::vector<kelvo_api::inference_engine::ModelDescriptor> models_;
  std::optional<kelvo_api::inference_engine::InferenceEngineMetadata> metadata_;
  std::string id_;
  mutable std::mutex mutex_;
  kelvo_api::inference_engine::InferenceCapabilities capabilities_;
  mutable std::deque<std::vector<ScriptStep>> rounds_;
  mutable std::deque<std::exception_ptr> open_failures_;
  mutable std::vector<kelvo_api::inference_request::AgentInferenceRequest> requests_;
};

}  // namespace kelvo_core::testing
