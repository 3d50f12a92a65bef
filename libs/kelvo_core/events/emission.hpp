// What Runtime::emit persists, and the event that announces a new transcript
// item of a turn.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/events/event.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_core/event_bus.hpp"

namespace kelvo_core::runtime {
class Runtime;
class TurnRegistry;
}  // namespace kelvo_core::runtime

namespace kelvo_core::threads {
struct ThreadsState;
}

namespace kelvo_core::events {

// False for the synthetic ids ("runtime", "app-server", "thread-workflow"),
// which name no stored thread.
bool should_persist_thread_event(std::string_view thread_id) noexcept;
// False too for the sub-agent events: their thread is the sub-agent's own,
// which lives only while the tool call runs and has no log.
bool should_persist_event(const kelvo_api::events::KelvoEvent& event, std::string_view thread_id) noexcept;

// An "inference.event_received" carrying a message or reasoning delta: no
// usage to count, no hook or lifecycle record to run for it.
bool is_plain_stream_delta(const kelvo_api::events::KelvoEvent& event) noexcept;

// The snake_case name of the item's variant ("user_message", "tool_result",
// "context_compaction", ...).
std::string_view transcript_item_type(const kelvo_api::transcript::TranscriptItem& item) noexcept;

// "turn.transcript_item_appended" for the item at `index` (zero-based among
// the turn's transcript items), stamped now.
kelvo_api::events::KelvoEvent turn_item_event(std::string thread_id, std::string turn_id,
                                              kelvo_api::transcript::TranscriptItem item, std::uint64_t index);

// A lost event record: counted, told on standard error once per thread, and
// noted on its turn (null `turns`: none to note it on), which then fails.
// `index`: the record was stored and only what is derived from the log
// (the store's IndexUpdateError names it: "history index", "metadata")
// failed; told as such.
void report_append_failure(threads::ThreadsState& threads, runtime::TurnRegistry* turns,
                           const std::string& thread_id, const std::optional<std::string>& turn_id,
                           const std::string& failure, const std::string* index = nullptr);

// The runtime's handler of records the store wrote after their emit
// returned. It may outlive the runtime (the store may): it holds neither.
std::shared_ptr<const kelvo_api::thread::AppendFailureHandler> make_append_failure_handler(
    std::weak_ptr<runtime::Runtime> runtime, std::weak_ptr<threads::ThreadsState> threads);

// The bus road of services beside the runtime (goals, sub-agent traces):
// published, then appended when the envelope names a thread and there is a
// store; a failed append is dropped. It skips Runtime::emit's usage
// accounting, hooks and event-sink dispatch.
kelvo_base::Task<void> publish_and_append(event_bus::EventBus bus, std::shared_ptr<kelvo_api::thread::ThreadStore> store,
                                          kelvo_api::events::KelvoEvent event);

}  // namespace kelvo_core::events
