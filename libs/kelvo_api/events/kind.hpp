// EventKind: which of the catalogue's variants an event is, and the lookups
// that depend on the variant alone (variant name, kind string, source). All
// are table lookups: the bus does them once per published event, and
// streamed deltas are events of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kelvo_api/events/source.hpp"

namespace kelvo_api::events {

// In catalogue order. No format stores the position, but the order is that
// of the accepted names in read errors.
enum class EventKind : std::uint8_t {
#define KELVO_EVENT(variant, ...) variant,
#include "kelvo_api/events/catalog.def"
#undef KELVO_EVENT
};

inline constexpr std::size_t kEventKindCount = 0
#define KELVO_EVENT(...) +1
#include "kelvo_api/events/catalog.def"
#undef KELVO_EVENT
    ;

// The variant's name, the single key of the event's JSON object
// ("TurnStarted").
std::string_view variant_name(EventKind kind) noexcept;
// The kind string the envelope carries ("turn.started", "plan/reviewCreated").
std::string_view kind_string(EventKind kind) noexcept;
// The component the bus stamps on the envelope of this variant.
EventSource event_source(EventKind kind) noexcept;

// Every variant name, in catalogue order.
std::span<const std::string_view> variant_names() noexcept;

// Exact, case-sensitive matches; nothing for any other text.
std::optional<EventKind> event_kind_from_variant_name(std::string_view name) noexcept;
std::optional<EventKind> event_kind_from_kind_string(std::string_view kind) noexcept;

}  // namespace kelvo_api::events
