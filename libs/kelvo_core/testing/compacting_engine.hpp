// An inference engine fake with native compaction: `compact_turn` answers
// from its own queue of scripts (a stream, "no stream", or an opening
// failure), `stream_turn` from an inner ProgrammableEngine. It records every
// compaction request it receives. Also a manual clock for compaction waits.
//
//   auto engine = std::make_shared<CompactingEngine>();
//   engine->push_compaction({metadata(boundary), completed()});
//   engine->rounds().push_round({text("hi"), completed()});
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/async/notify.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/testing/scripted_engine.hpp"

namespace kelvo_core::testing {

// Lets a test script both halves of a conversation, ordinary turns and compactions, and control
// the time that compaction waits see. The helper functions build script steps; a test queues them
// before the engine is called, and each compaction call takes one script from the front of the
// queue. A scripted compaction is replayed by a throwaway inner engine, so both kinds of turn
// stream through the same code. Settings, queue and recorded requests share one mutex, which is
// released before anything is awaited. The clock works separately: sleepers recheck its time after
// each advance.
inline ScriptStep metadata(kelvo_base::Json value) {
  return ie::InferenceEvent(ie::ProviderMetadata{std::move(value)});
}
inline ScriptStep output_item(kelvo_base::Json item) {
  return ie::InferenceEvent(ie::OutputItemCompleted{std::move(item)});
}
// Provider metadata that carries one compaction item.
inline kelvo_base::Json compaction_metadata(std::string id, std::string content) {
  kelvo_base::Json item = kelvo_base::Json::object();
  item["type"] = "compaction";
  item["id"] = std::move(id);
  item["encrypted_content"] = std::move(content);
  kelvo_base::Json value = kelvo_base::Json::object();
  // The item is wrapped in an array under "output", even though there is just one.
  value["output"] = kelvo_base::JsonArray{std::move(item)};
  return value;
}

class CompactingEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  // Differs from an empty step list: this makes compact_turn return no stream, while an empty list
  // returns a stream that ends at once.
  struct NoStream {};
  using CompactionScript = std::variant<std::vector<ScriptStep>, NoStream, kelvo_api::provider_error::ProviderFailure>;

  explicit CompactingEngine(std::string id = "mock") : rounds_(std::make_shared<ProgrammableEngine>(std::move(id))) {}

  // Scripts and opening failures queued here affect stream_turn only; compact_turn never consumes
  // them.
  ProgrammableEngine& rounds() { return *rounds_; }
  void push_compaction(std::vector<ScriptStep> steps) { push(std::move(steps)); }
  void push_compaction(NoStream) { push(NoStream{}); }
  void push_compaction(kelvo_api::provider_error::ProviderFailure failure) { push(std::move(failure)); }
  std::vector<kelvo_api::inference_request::AgentInferenceRequest> compaction_requests() const {
    std::lock_guard lock(mutex_);
    return compaction_requests_;
  }
  void set_requires_native(bool value) {
    std::lock_guard lock(mutex_);
    requires_native_ = value;
  }
  void set_tool_result_images(bool value) {
    std::lock_guard lock(mutex_);
    tool_result_images_ = value;
  }
  void set_prompt_cache_lifetime(std::optional<std::chrono::seconds> value) {
    std::lock_guard lock(mutex_);
    cache_lifetime_ = value;
  }

  std::string id() const override { return rounds_->id(); }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override { return rounds_->capabilities(); }
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(
      std::string provider) const override {
    return rounds_->list_models(std::move(provider));
  }
  bool tool_result_image_input(std::string_view) const override {
    std::lock_guard lock(mutex_);
    return tool_result_images_;
  }
  std::optional<std::chrono::seconds> prompt_cache_lifetime(
      const kelvo_api::inference_request::AgentInferenceRequest&) const override {
    std::lock_guard lock(mutex_);
    return cache_lifetime_;
  }
  bool requires_native_compaction() const override {
    std::lock_guard lock(mutex_);
    return requires_native_;
  }
  kelvo_base::Task<std::optional<kelvo_api::inference_engine::InferenceEventStreamPtr>> compact_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_request::AgentInferenceRequest request) const override {
    std::optional<CompactionScript> script;
    {
      std::lock_guard lock(mutex_);
      // Copied, because the request is moved on below. Recording comes before the script is looked
      // at, so calls that yield no stream or fail are recorded too.
      compaction_requests_.push_back(request);
      if (!compactions_.empty()) {
        // The script is moved out under the lock and used after it, so each one serves a single
        // call and the mutex is not held across the co_await below.
        script = std::move(compactions_.front());
        compactions_.pop_front();
      }
    }
    // An empty queue acts like NoStream, so a test that queues nothing gets no native compaction.
    if (!script || std::holds_alternative<NoStream>(*script)) {
      co_return std::nullopt;
    }
    if (auto* failure = std::get_if<kelvo_api::provider_error::ProviderFailure>(&*script)) {
      // Thrown before a stream exists, so the caller sees it when awaiting compact_turn. For a
      // failure partway through, queue a StreamError step instead.
      throw kelvo_api::provider_error::ProviderFailureError(*failure);
    }
    // The inner engine streams the script; it records the request there too.
    ProgrammableEngine streamer;
    // The returned stream owns its steps, so it can outlive this local engine.
    streamer.push_round(std::move(std::get<std::vector<ScriptStep>>(*script)));
    co_return co_await streamer.stream_turn(std::move(context), std::move(request));
  }
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_request::AgentInferenceRequest request) const override {
    // These requests are recorded by the inner engine, in rounds().requests(), and not in
    // compaction_requests().
    return rounds_->stream_turn(std::move(context), std::move(request));
  }

 private:
  void push(CompactionScript script) {
    std::lock_guard lock(mutex_);
    compactions_.push_back(std::move(script));
  }

  std::shared_ptr<ProgrammableEngine> rounds_;
  mutable std::mutex mutex_;
  // Mutable because compact_turn is const yet consumes scripts and records requests.
  mutable std::deque<CompactionScript> compactions_;
  mutable std::vector<kelvo_api::inference_request::AgentInferenceRequest> compaction_requests_;
  bool requires_native_ = false;
  bool tool_result_images_ = false;
  std::optional<std::chrono::seconds> cache_lifetime_;
};

// A clock that moves only when told; sleepers wake once it passes their time.
// Records every sleep it was asked for.
class ManualCompactionClock final : public compaction::CompactionClock {
 public:
  ManualCompactionClock() : now_(std::chrono::steady_clock::now()) {}

  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  kelvo_base::Task<void> sleep_until(std::chrono::steady_clock::time_point when) const override {
    // Delegating means the sleep is recorded once, by the call below; cancellation becomes an
    // operation_aborted exception here instead of false.
    const bool slept = co_await sleep_until_or_cancelled(when);
    if (!slept) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  kelvo_base::Task<bool> sleep_until_or_cancelled(std::chrono::steady_clock::time_point when) const override {
    {
      std::lock_guard lock(mutex_);
      // Stores the remaining time at the moment of the call, once per sleep however often it is
      // woken. It is zero or negative when the deadline has already been reached.
      sleeps_.push_back(when - now_);
    }
    for (;;) {
      // Taken before the time is checked. Taken afterwards, it could miss an advance made in
      // between, and the sleeper would wait for a notification already sent.
      auto woken = advanced_.notified_or_cancelled();
      {
        std::lock_guard lock(mutex_);
        // A deadline equal to the current time counts as reached. For a sleep of 30s, advance(10s)
        // wakes the sleeper, which finds 20s left and waits again; advance(20s) then completes it.
        // A deadline already reached returns true without waiting.
        if (now_ >= when) co_return true;
      }
      const bool notified = co_await std::move(woken);
      if (!notified) co_return false;
    }
  }
  void advance(std::chrono::steady_clock::duration by) {
    {
      std::lock_guard lock(mutex_);
      now_ += by;
    }
    // Notified after the new time is stored and the lock released, since woken sleepers take the
    // same mutex to read now_.
    advanced_.notify_waiters();
  }
  std::vector<std::chrono::steady_clock::duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_;
  mutable std::vector<std::chrono::steady_clock::duration> sleeps_;
  mutable kelvo_base::Notify advanced_;
};

}  // namespace kelvo_core::testing
