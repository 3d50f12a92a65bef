// The payload readers of the catalogue, one per variant, compiled in parts:
// a reader instantiates its record's whole holder (writer, reader, equality,
// id lookups), and all of them in one file would take minutes to compile.
// Part N holds the variants at positions [N * kReaderPartSize,
// (N + 1) * kReaderPartSize) and is compiled in catalog_readers_N.cpp.
// Internal to the event catalogue.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "kelvo_api/events/kind.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_api::events::detail {

using PayloadReader = std::unique_ptr<EventPayloadBase> (*)(EventKind, const kelvo_base::Json&);

struct EventCatalogAccess {
  // One reader per payload record type, shared by the variants that carry it.
  template <class P>
  static std::unique_ptr<EventPayloadBase> read(EventKind kind, const kelvo_base::Json& json) {
    return PayloadModel<P>::read(kind, json);
  }
};

inline constexpr std::size_t kReaderPartCount = 8;
inline constexpr std::size_t kReaderPartSize = (kEventKindCount + kReaderPartCount - 1) / kReaderPartCount;

template <std::size_t Part>
constexpr std::size_t reader_part_length() {
  constexpr std::size_t first = Part * kReaderPartSize;
  return first >= kEventKindCount ? 0 : std::min(kReaderPartSize, kEventKindCount - first);
}

template <std::size_t Part, std::size_t... I>
constexpr std::array<PayloadReader, sizeof...(I)> make_reader_part(std::index_sequence<I...>) {
  return {&EventCatalogAccess::read<EventPayload<static_cast<EventKind>(Part * kReaderPartSize + I)>>...};
}

// The readers of part `Part`, in catalogue order.
template <std::size_t Part>
std::span<const PayloadReader> reader_part() noexcept {
  static constexpr auto table = make_reader_part<Part>(std::make_index_sequence<reader_part_length<Part>()>{});
  return table;
}

#define KELVO_EVENT_READER_PARTS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)
#define KELVO_EVENT_DECLARE_READER_PART(n) extern template std::span<const PayloadReader> reader_part<n>() noexcept;
KELVO_EVENT_READER_PARTS(KELVO_EVENT_DECLARE_READER_PART)
#undef KELVO_EVENT_DECLARE_READER_PART

}  // namespace kelvo_api::events::detail
