// Shared constants for tests of tasks, timeouts and cancellation.
#pragma once

#include <chrono>

namespace kelvo_base::testing {

// Long enough never to end during a test; the tests cancel it.
inline constexpr auto kForever = std::chrono::hours(1);

}  // namespace kelvo_base::testing
