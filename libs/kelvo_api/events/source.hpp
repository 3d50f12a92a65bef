// EventSource: the component on whose behalf an event was emitted, as the
// envelope records it.
#pragma once

#include <cstdint>

#include "kelvo_base/json_record.hpp"

namespace kelvo_api::events {

// Written as the member's name. The bus stamps one fixed value per variant
// and never chooses Runtime, Tui or System; the others come from readers of
// stored envelopes.
enum class EventSource : std::uint8_t { Runtime, Core, Provider, Tool, AppServer, Tui, Extension, System };
constexpr auto json_enum(kelvo_base::JsonTag<EventSource>) {
  using S = EventSource;
  return kelvo_base::enum_names<S>("EventSource", {{S::Runtime, "Runtime"},
                                                   {S::Core, "Core"},
                                                   {S::Provider, "Provider"},
                                                   {S::Tool, "Tool"},
                                                   {S::AppServer, "AppServer"},
                                                   {S::Tui, "Tui"},
                                                   {S::Extension, "Extension"},
                                                   {S::System, "System"}});
}

}  // namespace kelvo_api::events
