// The runtime one fixture run gets: the scripted "mock" engine, the coding
// tools scoped to the run's temporary workspace, the task ledger and
// verification tools and the context planners; and the collection of the
// events of exactly the fixture's turn under a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events/event.hpp"
#include "kelvo_api/events/receiver.hpp"
#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_evals/fixture.hpp"
#include "kelvo_evals/trace.hpp"

namespace kelvo_core::runtime {
class Runtime;
}

namespace kelvo_evals::runner::runtime_harness {

struct FakeRuntimeSettings {
  std::string provider = "mock";
  std::string model = "mock";
  kelvo_api::inference_request::RuntimeProfile runtime_profile =
      kelvo_api::inference_request::RuntimeProfile::Interactive;
  bool speed_policy_enabled = false;
  std::optional<std::uint64_t> deadline_seconds;
};

// Throws the error of the tool contributor, the registry or the runtime.
std::shared_ptr<kelvo_core::runtime::Runtime> build_fake_runtime(const fixture::EvalFixture& fixture,
                                                                 const std::filesystem::path& workspace,
                                                                 const FakeRuntimeSettings& settings);

// "timeoutMs" in whole seconds, rounded up and at least 1; none without it.
std::optional<std::uint64_t> turn_deadline_seconds(const fixture::EvalFixture& fixture);
// "timeoutMs", or 30000 ms.
std::uint64_t collection_limit_ms(const fixture::EvalFixture& fixture);

struct CollectedTurn {
  std::vector<kelvo_api::events::KelvoEvent> events;  // the turn's, in arrival order
  std::string final_answer;                           // its last agent message
};

enum class CollectEnd {
  Completed,
  Failed,    // "turn.failed"; `message` holds its error
  TimedOut,  // the limit passed; what arrived so far is kept
  Closed,    // the event stream closed before the turn ended
};
struct CollectResult {
  CollectEnd end = CollectEnd::Completed;
  std::string message;
};

// Waits for the envelopes of `thread_id`/`turn_id` on `events` (subscribed
// before the turn started) until "turn.completed" or "turn.failed", or until
// `limit` passes. Envelopes a lagging receiver skipped are gone. `into` must
// outlive the wait.
kelvo_base::Task<CollectResult> collect_turn_events(kelvo_api::events::EventReceiver& events, std::string thread_id,
                                                    std::string turn_id, CollectedTurn& into,
                                                    std::chrono::milliseconds limit);

// What the collection's end makes of a run still passing.
struct RunVerdict {
  trace::EvalOutcome outcome = trace::EvalOutcome::Pass;
  std::optional<trace::EvalFailureClass> failure_class;
  std::optional<std::string> failure_message;
};
RunVerdict verdict_for(const CollectResult& result, std::uint64_t limit_ms);

}  // namespace kelvo_evals::runner::runtime_harness
