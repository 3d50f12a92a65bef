// The clock the supervisor reads: any kelvo_base::Clock. The app server
// passes SystemClock; tests pass a ManualClock.
#pragma once

#include "kelvo_base/time.hpp"

namespace kelvo_automations::clock {

using Clock = kelvo_base::Clock;
using SystemClock = kelvo_base::SystemClock;

}  // namespace kelvo_automations::clock
