// The payload records of the runtime's core events (module core_events), by
// family. Include the family header alone where only one family is needed.
#pragma once

#include "kelvo_api/events/core_events_context.hpp"
#include "kelvo_api/events/core_events_inference.hpp"
#include "kelvo_api/events/core_events_runtime.hpp"
#include "kelvo_api/events/core_events_tools.hpp"
#include "kelvo_api/events/core_events_waits.hpp"
