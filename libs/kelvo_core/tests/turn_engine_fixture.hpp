// The turn engine tests' fixture: a runtime over a programmable engine, an
// in-memory thread store with two threads, and the event stream.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/runtime/turn_state.hpp"
#include "kelvo_core/testing/scripted_engine.hpp"
#include "kelvo_core/tests/runtime_fakes.hpp"

namespace kelvo_core::runtime {

using kelvo_api::events::EventEnvelope;
using kelvo_api::events::EventKind;
using kelvo_api::transcript::TranscriptItem;
using testing::ProgrammableEngine;
namespace script = kelvo_core::testing;

inline constexpr const char* kWorkspace = "/tmp";

// A scratch folder for a fixture derived from TurnEngineTest. Listed as a base
// before it, it is removed after the fixture's runtime and loop are gone:
// what the runtime still writes while it winds down (a team's file) would
// otherwise recreate the removed folder and outlive the test.
struct ScratchBeforeEngine {
  kelvo_base::testing::TempDir scratch_;
};

class TurnEngineTest : public ::testing::Test {
 protected:
  void build(bool with_store = true, std::function<void(RuntimeConfig&)> tweak = {},
             std::function<void(kelvo_api::extension::ExtensionRegistryBuilder&)> extend = {}) {
    engine_ = std::make_shared<ProgrammableEngine>();
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(engine_);
    if (extend) extend(builder);
    builder.tool_contributor(std::make_shared<testing::FakeContributor>("tools", "read_file"));
    if (with_store) {
      builder.thread_store_factory(std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>());
    }
    RuntimeConfig config;
    config.workspace = kWorkspace;
    // No test waits for a real back-off.
    config.reliability.provider_retry_initial_backoff_ms = 0;
    if (tweak) tweak(config);
    bus_.emplace(event_bus::kRuntimeEventCapacity);
    events_.emplace(bus_->subscribe());
    runtime_ = Runtime::create(std::move(builder).build(), std::move(config), *bus_);
    if (with_store) {
      for (const char* id : {"thread-1", "thread-2", "thread-3"}) {
        auto metadata = kelvo_api::thread_store_testing::thread_metadata(id, kelvo_base::DateTime::now_utc());
        metadata.workspace = kWorkspace;
        run(runtime_->thread_store()->create_thread(std::move(metadata)));
      }
    }
  }

  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return loop_.block_on(std::move(task));
  }

  StartTurnRequest request(std::string prompt, std::string thread = "thread-1") {
    return StartTurnRequest::for_prompt(std::move(thread), std::move(prompt), kWorkspace);
  }

  // Reads events until the turn's terminal event; returns every event of
  // the turn in order.
  std::vector<EventEnvelope> until_turn_ends(const std::string& turn_id) {
    return run(collect_until_end(turn_id));
  }

  kelvo_base::Task<std::vector<EventEnvelope>> collect_until_end(std::string turn_id) {
    std::vector<EventEnvelope> seen;
    for (;;) {
      auto got = co_await events_->recv_for(std::chrono::seconds(20));
      if (!got) throw kelvo_base::Error("turn did not end");
      if (!got->has_value()) continue;
      EventEnvelope envelope = std::move(*got).value();
      const auto turn = envelope.event.turn_id();
      if (!turn || *turn != turn_id) continue;
      const auto kind = envelope.event.variant();
      seen.push_back(std::move(envelope));
      if (kind == EventKind::TurnCompleted || kind == EventKind::TurnInterrupted ||
          (kind == EventKind::TurnLifecycleUpdated && seen.size() > 3 && ended_after_failure(seen))) {
        co_return seen;
      }
    }
  }

  // Reads events until an item of `type` is appended.
  kelvo_base::Task<void> collect_until_item(std::string type, std::vector<EventEnvelope>* out) {
    for (;;) {
      auto got = co_await events_->recv_for(std::chrono::seconds(20));
      if (!got) throw kelvo_base::Error("no " + type + " item appended");
      if (!got->has_value()) continue;
      out->push_back(std::move(*got).value());
      const auto* item = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(out->back().event);
      if (item != nullptr && item->item_type == type) co_return;
    }
  }

  // A failed turn ends with its failed lifecycle record after "turn.failed".
  static bool ended_after_failure(const std::vector<EventEnvelope>& seen) {
    for (const auto& envelope : seen) {
      if (envelope.event.variant() == EventKind::TurnFailed) {
        const auto* record = kelvo_api::events::get_if<EventKind::TurnLifecycleUpdated>(seen.back().event);
        return record != nullptr && record->state == kelvo_api::lifecycle::TurnLifecycleState::Failed;
      }
    }
    return false;
  }

  static std::vector<std::string> kinds(const std::vector<EventEnvelope>& events) {
    std::vector<std::string> out;
    for (const auto& envelope : events) out.emplace_back(envelope.event.kind());
    return out;
  }

  static std::vector<std::string> appended_types(const std::vector<EventEnvelope>& events) {
    std::vector<std::string> out;
    for (const auto& envelope : events) {
      if (const auto* item = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(envelope.event)) {
        out.push_back(item->item_type);
      }
    }
    return out;
  }

  void wait_idle(const std::string& thread) {
    run([](std::shared_ptr<Runtime> runtime, std::string thread_id) -> kelvo_base::Task<void> {
      for (int i = 0; i < 2000 && runtime->has_active_turn_for_thread(thread_id); ++i) {
        co_await kelvo_base::sleep(std::chrono::milliseconds(1));
      }
    }(runtime_, thread));
  }

  kelvo_base::Runtime loop_;
  std::shared_ptr<ProgrammableEngine> engine_;
  std::optional<event_bus::EventBus> bus_;
  std::optional<kelvo_api::events::EventReceiver> events_;
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace kelvo_core::runtime
