// Before a turn's first model request: the wait for tools still starting (an
// MCP server that has not listed its tools yet), each up to its start-up
// limit, and what the turn tells its clients while it waits.
#pragma once

#include <string>

#include "kelvo_api/late_tools.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_core::runtime {

class TurnEvents;

// Waits until no source of `late` is awaited any more. Once a source's notice
// is due (a moment into its start), publishes the due notices as a
// StartupWait event for the turn, again whenever they change, and an empty
// one when the wait ends; a wait that ends sooner publishes nothing.
kelvo_base::Task<void> await_starting_tools(TurnEvents& events, std::string thread_id, std::string turn_id,
                                            const kelvo_api::tools::LateTools& late);

}  // namespace kelvo_core::runtime
