#include "kelvo_api/events/core_events_inference.hpp"  // IWYU pragma: export
