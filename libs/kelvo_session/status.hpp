// The status texts of a view that a front end reacts to, beside showing them.
#pragma once

#include <string_view>

namespace kelvo_session {

// The recovery notes a resumed thread's status can carry.
inline constexpr std::string_view kRecoveryNeeded = "Recovery needed";
inline constexpr std::string_view kInterruptCleaningUp = "Interrupt requested \u2014 cleaning up";
inline constexpr std::string_view kCleanupTimedOut = "Cleanup timed out \u2014 recovery needed";

}  // namespace kelvo_session
