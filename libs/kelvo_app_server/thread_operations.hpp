// The runtime side of the thread-action methods: edits of a saved thread
// and branching, written over the runtime's public operations. Each throws
// kelvo_base::Error with the message clients see.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/events/event.hpp"
#include "kelvo_api/forks.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_core::runtime {
class Runtime;
}

namespace kelvo_app_server::thread_operations {

// An event from its payload record, without the typed event catalogue.
template <class T>
kelvo_api::events::KelvoEvent event_from(kelvo_api::events::EventKind kind, const T& payload) {
  return kelvo_api::events::KelvoEvent::from_payload_json(kind, kelvo_base::to_json(payload));
}

// The trimmed name, or none when it is empty or holds a control character
// (below U+0020, or U+007F to U+009F: line breaks and tabs included).
std::optional<std::string> valid_thread_name(std::string_view name);

// Require a store, load the metadata, check its id, apply `edit` (which may
// throw to refuse), cancel idle compaction, store, reload and compare the
// title and location fields. Callers hold the thread's idle admission.
kelvo_base::Task<void> edit_saved_thread(kelvo_core::runtime::Runtime& runtime, std::string thread_id,
                                         std::function<void(kelvo_api::thread::ThreadMetadata&)> edit);
kelvo_base::Task<void> rename_thread(kelvo_core::runtime::Runtime& runtime, std::string thread_id, std::string name);
// Points an idle thread at another workspace root; refused while the thread
// has event subscriptions or is bound to a fork or a runner.
kelvo_base::Task<void> move_thread(kelvo_core::runtime::Runtime& runtime, std::string thread_id,
                                   std::string workspace, std::string workspace_id, std::string root_id);
// Retires the thread into the archive and runs its "SessionEnd" hooks; the
// retirement's flag.
kelvo_base::Task<bool> archive_thread(kelvo_core::runtime::Runtime& runtime, std::string thread_id);
// Fresh event ids and the child's thread id on every envelope and payload;
// only the five conversation kinds are accepted.
std::vector<kelvo_api::events::EventEnvelope> restamp_branch_events(
    std::vector<kelvo_api::events::EventEnvelope> events, const std::string& child_thread_id);
// A new idle thread holding the parent's conversation strictly before
// `from_turn_id` (all of it without one); its stored metadata.
kelvo_base::Task<kelvo_api::thread::ThreadMetadata> branch_thread(kelvo_core::runtime::Runtime& runtime,
                                                                  std::string thread_id,
                                                                  std::optional<std::string> from_turn_id);

struct ForkThreadRequest {
  std::string parent_thread_id;
  std::string name;
  std::optional<std::string> from_turn_id;
  std::optional<std::string> provider_id;  // "git-worktree" when absent
  kelvo_base::JsonObject provider_config;
};
struct ForkThreadOutcome {
  kelvo_api::thread::ThreadMetadata metadata;
  std::vector<std::string> warnings;
};
// A new thread in a fresh workspace fork of the parent's folder, holding the
// parent's conversation up to the end of `from_turn_id`. Announces
// "thread.fork_requested" first and "thread.fork_failed" on any later failure.
kelvo_base::Task<ForkThreadOutcome> fork_thread(kelvo_core::runtime::Runtime& runtime, ForkThreadRequest request);

}  // namespace kelvo_app_server::thread_operations
