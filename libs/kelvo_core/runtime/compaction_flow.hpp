// Compaction inside a running turn: before a round, when the transcript may
// have grown past the limit; after a context-limit failure (forced, at most
// twice a turn); and for provider metadata that carries a compaction (the
// transcript is cut back to it). Each works on the turn's own state and
// reaches the rest through the turn's host.
#pragma once

#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_json.hpp"

namespace kelvo_core::runtime {
class TurnHost;
class TurnItemStore;
struct TurnState;
}  // namespace kelvo_core::runtime

namespace kelvo_core::runtime::turn_engine {

kelvo_base::Task<void> compact_turn_if_needed(TurnHost& host, TurnState& turn);
// Stores the failure, compacts with force and reports the retry: true when
// the round is to be sampled again.
kelvo_base::Task<bool> try_recover_from_context_limit(TurnHost& host, TurnState& turn, std::string message,
                                                      bool known_overflow);
// Stores and appends the metadata item.
kelvo_base::Task<void> persist_provider_metadata_and_trim(TurnItemStore& items, TurnState& turn,
                                                          kelvo_base::SharedJson metadata);

}  // namespace kelvo_core::runtime::turn_engine
