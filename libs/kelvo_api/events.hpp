// The runtime event vocabulary: the catalogue of event kinds (EventKind,
// KelvoEvent), the envelope every event travels in (EventEnvelope,
// EventSource) and a subscriber's end of an event channel (EventReceiver).
// Typed access to payload records is in kelvo_api/events/payloads.hpp.
#pragma once

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/events/event.hpp"
#include "kelvo_api/events/kind.hpp"
#include "kelvo_api/events/receiver.hpp"
#include "kelvo_api/events/source.hpp"
