// The tables generated from events/catalog.def. The operations that need the
// payload records are compiled in parts, in catalog_readers_*.cpp; this unit
// does not see the records.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "kelvo_api/events/catalog_parts.hpp"
#include "kelvo_api/events/event.hpp"
#include "kelvo_api/events/kind.hpp"

namespace kelvo_api::events {
namespace {

// This table and the two below are indexed by an EventKind's numeric value, so the rows of
// catalog.def must stand in the order of the enumerators.
constexpr std::string_view kVariantNames[] = {
#define KELVO_EVENT(variant, ...) #variant,
#include "kelvo_api/events/catalog.def"
#undef KELVO_EVENT
};

constexpr std::string_view kKindStrings[] = {
#define KELVO_EVENT(variant, payload, kind, ...) kind,
#include "kelvo_api/events/catalog.def"
#undef KELVO_EVENT
};

constexpr EventSource kSources[] = {
#define KELVO_EVENT(variant, payload, kind, source, ...) EventSource::source,
#include "kelvo_api/events/catalog.def"
#undef KELVO_EVENT
};

// Equal lengths keep every index below kEventKindCount inside all three tables.
static_assert(std::size(kVariantNames) == kEventKindCount && std::size(kKindStrings) == kEventKindCount &&
              std::size(kSources) == kEventKindCount);

struct IndexEntry {
  std::string_view text;
  EventKind kind;
};
using Index = std::array<IndexEntry, kEventKindCount>;

// Stores each text with its kind before sorting, so the kind survives the reordering: texts "b",
// "a" become {"a", 1}, {"b", 0}.
constexpr Index sorted_index(const std::string_view (&texts)[kEventKindCount]) {
  Index index{};
  for (std::size_t i = 0; i < kEventKindCount; ++i) index[i] = {texts[i], static_cast<EventKind>(i)};
  std::sort(index.begin(), index.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.text < b.text; });
  return index;
}

// Needs a sorted index: equal texts are then neighbours, so comparing adjacent entries is enough.
constexpr bool all_distinct(const Index& index) {
  for (std::size_t i = 1; i < index.size(); ++i) {
    if (index[i - 1].text == index[i].text) return false;
  }
  return true;
}

constexpr Index kByVariantName = sorted_index(kVariantNames);
constexpr Index kByKindString = sorted_index(kKindStrings);
// With a duplicate text, a lookup could reach only one of the kinds sharing it, so the build stops
// instead.
static_assert(all_distinct(kByVariantName), "variant names must be unique");
static_assert(all_distinct(kByKindString), "kind strings must be unique");

std::optional<EventKind> find(const Index& index, std::string_view text) noexcept {
  auto it = std::lower_bound(index.begin(), index.end(), text,
                             [](const IndexEntry& e, std::string_view t) { return e.text < t; });
  // The search yields the first entry not less than `text`, which may be a different text or the
  // end; the end must be ruled out before the entry is read.
  if (it == index.end() || it->text != text) return std::nullopt;
  return it->kind;
}

// Does no range check: a value cast from outside the enumerators would index past the tables.
constexpr std::size_t position(EventKind kind) noexcept { return static_cast<std::size_t>(kind); }

}  // namespace

std::string_view variant_name(EventKind kind) noexcept { return kVariantNames[position(kind)]; }
std::string_view kind_string(EventKind kind) noexcept { return kKindStrings[position(kind)]; }
EventSource event_source(EventKind kind) noexcept { return kSources[position(kind)]; }
std::span<const std::string_view> variant_names() noexcept { return kVariantNames; }

std::optional<EventKind> event_kind_from_variant_name(std::string_view name) noexcept {
  return find(kByVariantName, name);
}
std::optional<EventKind> event_kind_from_kind_string(std::string_view kind) noexcept {
  return find(kByKindString, kind);
}

namespace detail {

namespace {

static_assert(KELVO_EVENT_COUNT == kEventKindCount, "KELVO_EVENT_COUNT must be the number of variants");
constexpr std::size_t kReaderPartSize = KELVO_EVENT_READER_PART_SIZE;

#define KELVO_EVENT_READER_PART_TABLE(n) &reader_part_##n,
// Holds functions rather than their tables, because each table is defined in another unit and is
// fetched only when a lookup calls its function.
constexpr std::span<const PayloadOps> (*kReaderParts[])() noexcept = {
    KELVO_EVENT_READER_PARTS(KELVO_EVENT_READER_PART_TABLE)};
#undef KELVO_EVENT_READER_PART_TABLE
// Together the conditions demand the count divided by the part size, rounded up. With 25 kinds and
// parts of 10, three parts pass (30 >= 25, 20 < 25), while two or four fail.
static_assert(std::size(kReaderParts) * kReaderPartSize >= kEventKindCount &&
                  (std::size(kReaderParts) - 1) * kReaderPartSize < kEventKindCount,
              "every variant needs a reader part, and every reader part a variant");

const PayloadOps& payload_ops(EventKind kind) noexcept {
  const std::size_t at = position(kind);
  // The quotient picks the part and the remainder the row within it: with parts of 10, kind 23 is
  // row 3 of part 2.
  return kReaderParts[at / kReaderPartSize]()[at % kReaderPartSize];
}

}  // namespace

void throw_wrong_variant(EventKind found, EventKind wanted) {
  throw std::logic_error("event is " + std::string(variant_name(found)) + ", not " + std::string(variant_name(wanted)));
}

}  // namespace detail

// A default-constructed event is a RuntimeStarted with a default payload, made through the same
// table as any other kind.
KelvoEvent::KelvoEvent() : KelvoEvent(detail::payload_ops(EventKind::RuntimeStarted).make_default()) {}

KelvoEvent KelvoEvent::from_payload_json(EventKind kind, const kelvo_base::Json& payload) {
  // `kind` alone decides which record type the JSON is read as; the payload is not consulted for
  // it.
  return KelvoEvent(detail::payload_ops(kind).read(payload));
}

KelvoEvent KelvoEvent::with_default_payload(EventKind kind) {
  return KelvoEvent(detail::payload_ops(kind).make_default());
}

}  // namespace kelvo_api::events
