// The stored line of an envelope is written straight from its records; it
// must be byte for byte the text of the envelope's tree. Every variant of the
// catalogue is checked with its payload filled in from the record's own field
// table (texts needing escapes and non-ASCII text, optionals both present and
// absent, every kind of number, nested records, lists, maps and the
// alternatives of its unions), so a payload or field added later that the
// direct writer gets wrong fails here without a case of its own.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events {
namespace {

using kelvo_base::Json;

// Quotes, backslash, control bytes, two- three- and four-byte characters;
// plain strings also get a byte that is not UTF-8 (both writers put U+FFFD
// in its place), which types of their own (paths) may refuse.
const std::string kValidText = "q\"\\/\n\t\r\b\f\x01\x1f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 end";
const std::string kText = kValidText + " \xff";

Json sample_json() {
  return Json{
      {"k\"ey", Json::array({Json(1), Json(-2), Json(2.5), Json(0.7f), Json(true), Json(nullptr), Json(kText)})},
      {"empty", Json::object()},
      {"list", Json::array()},
      {"nested", Json{{"a", Json{{"b", Json(std::uint64_t{18446744073709551615u})}}}}}};
}

// The writer's own container traits: the filler reaches what it writes.
using kelvo_base::detail::IsSetOf;
using kelvo_base::detail::IsStringMap;
using kelvo_base::detail::IsVectorOf;
template <class T>
struct IsOrderedMap : std::false_type {};
template <class T>
struct IsOrderedMap<kelvo_base::OrderedMap<T>> : std::true_type {
  using mapped_type = T;
};
template <class T>
using MappedOf = typename std::conditional_t<IsOrderedMap<T>::value, IsOrderedMap<T>, T>::mapped_type;

// Fills a value from its type's JSON description. `seed` picks the union
// alternatives, which optionals are present and which numbers are used, so
// that a few seeds reach most shapes of a payload.
class Filler {
 public:
  explicit Filler(unsigned seed) : seed_(seed) {}

  template <class T>
  void fill(T& v) {
    const unsigned turn = seed_ + counter_++;
    if constexpr (std::is_same_v<T, Json>) {
      v = sample_json();
    } else if constexpr (std::is_same_v<T, kelvo_base::JsonObject>) {
      v = *sample_json().if_object();
    } else if constexpr (std::is_same_v<T, kelvo_base::JsonArray>) {
      v = *sample_json().at("k\"ey").if_array();
    } else if constexpr (std::is_same_v<T, kelvo_base::DateTime>) {
      v = kelvo_base::parse_rfc3339(turn % 2 == 0 ? "2025-01-02T03:04:05.123456789Z" : "1999-12-31T23:59:59+05:30");
    } else if constexpr (kelvo_base::detail::kIsBoxed<T>) {
      fill(*v);
    } else if constexpr (kelvo_base::JsonCustom<T>) {
      fill_from_json(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = own_form_ ? kValidText : kText;
    } else if constexpr (std::is_same_v<T, bool>) {
      v = turn % 2 == 0;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
      if constexpr (std::is_signed_v<T>) {
        v = turn % 3 == 0 ? std::numeric_limits<T>::min() : static_cast<T>(turn % 3 == 1 ? -7 : 42);
      } else {
        v = turn % 2 == 0 ? std::numeric_limits<T>::max() : static_cast<T>(7);
      }
    } else if constexpr (std::is_same_v<T, double>) {
      static constexpr double kDoubles[] = {2.5, 1.0, 1e-7, 1.2345678901234567e21, -0.1};
      v = kDoubles[turn % std::size(kDoubles)];
    } else if constexpr (std::is_same_v<T, float>) {
      static constexpr float kFloats[] = {0.7f, 3.0f, 1e-7f, -1.5e20f};
      v = kFloats[turn % std::size(kFloats)];
    } else if constexpr (kelvo_base::JsonEnumType<T>) {
      const auto& names = kelvo_base::JsonCodec<T>::spec.names;
      v = names[turn % names.size()].value;
    } else if constexpr (kelvo_base::detail::IsOptional<T>::value) {
      if (depth_ < kMaxDepth && turn % 3 != 0) {
        v.emplace();
        nested(*v);
      } else {
        v.reset();
      }
    } else if constexpr (IsVectorOf<T>::value) {
      v.clear();
      if (depth_ < kMaxDepth) {
        for (int i = 0; i < 2; ++i) nested(v.emplace_back());
      }
    } else if constexpr (IsSetOf<T>::value) {
      v.clear();
      if (depth_ < kMaxDepth) {
        typename T::value_type element{};
        nested(element);
        v.insert(std::move(element));
      }
    } else if constexpr (IsStringMap<T>::value || IsOrderedMap<T>::value) {
      if (depth_ < kMaxDepth) {
        for (const char* key : {"z\"key", "a\xc3\xa9"}) {
          MappedOf<T> element{};
          nested(element);
          v.insert_or_assign(key, std::move(element));
        }
      }
    } else if constexpr (kelvo_base::JsonRecordType<T>) {
      kelvo_base::JsonCodec<T>::spec.fields.apply([&](const auto&... f) { (field(f, v), ...); });
    } else if constexpr (kelvo_base::JsonVariantType<T>) {
      fill_alternative(v, turn % std::variant_size_v<T>, std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (!std::is_empty_v<T>) {
      fill_from_json(v);
    }
  }

 private:
  static constexpr unsigned kMaxDepth = 6;

  template <class T>
  void nested(T& v) {
    ++depth_;
    fill(v);
    --depth_;
  }

  // A field with a codec of its own (a path kept as text) may refuse text
  // that is not UTF-8.
  template <class F, class T>
  void field(const F& f, T& v) {
    const bool outer = own_form_;
    own_form_ = outer || f.writer != nullptr;
    nested(v.*(f.member));
    own_form_ = outer;
  }

  template <class V, std::size_t... I>
  void fill_alternative(V& v, std::size_t which, std::index_sequence<I...>) {
    ((which == I ? (nested(v.template emplace<I>()), 0) : 0), ...);
  }

  // A type with a form of its own takes the first of a few values that it
  // reads; it stays as it is when it reads none of them.
  template <class T>
  void fill_from_json(T& v) {
    for (const Json& candidate : {Json(kValidText), sample_json(), Json(7), Json(-2.5), Json::array({Json("a")})}) {
      try {
        v = kelvo_base::from_json<T>(candidate);
        return;
      } catch (const std::exception&) {
        // not this form
      }
    }
  }

  unsigned seed_;
  unsigned counter_ = 0;
  unsigned depth_ = 0;
  bool own_form_ = false;
};

EventEnvelope envelope_of(KelvoEvent event, unsigned seed) {
  EventEnvelope envelope;
  envelope.event_id = seed % 2 == 0 ? "e-\"\xc3\xa9\"" : "e";
  envelope.seq = seed % 2 == 0 ? std::numeric_limits<std::uint64_t>::max() : seed;
  envelope.timestamp =
      kelvo_base::parse_rfc3339(seed % 2 == 0 ? "2025-01-02T03:04:05Z" : "2025-01-02T03:04:05.5-08:00");
  envelope.source = event.source();
  envelope.kind = std::string(event.kind());
  if (auto id = event.thread_id()) envelope.thread_id = std::string(*id);
  if (seed % 3 != 0) {
    if (auto id = event.turn_id()) envelope.turn_id = std::string(*id);
  }
  envelope.event = std::move(event);
  return envelope;
}

template <std::size_t I>
void check_variant() {
  constexpr auto kind = static_cast<EventKind>(I);
  const std::string name(variant_name(kind));
  const std::string default_text = kelvo_base::to_json_string(KelvoEvent::with_default_payload(kind));
  bool differs = false;
  for (unsigned seed = 0; seed < 6; ++seed) {
    EventPayload<kind> payload{};
    Filler(seed).fill(payload);
    EventEnvelope envelope = envelope_of(make_event<kind>(std::move(payload)), seed);
    std::string direct = "line:";
    try {
      append_json(direct, envelope);
    } catch (const kelvo_base::JsonError& error) {
      ADD_FAILURE() << name << " seed " << seed << ": " << error.what();
      EXPECT_THROW((void)kelvo_base::to_json(envelope), kelvo_base::JsonError) << name << " seed " << seed;
      continue;
    }
    const std::string tree = kelvo_base::to_json_string(kelvo_base::to_json(envelope));
    EXPECT_EQ(direct, "line:" + tree) << name << " seed " << seed;
    differs = differs || kelvo_base::to_json_string(envelope.event) != default_text;
  }
  // A filler that left a payload as it was would prove nothing about it.
  EXPECT_TRUE(differs || default_text == "{\"" + name + "\":{}}") << name << " was never filled: " << default_text;
}

template <std::size_t... I>
void check_variants(std::index_sequence<I...>) {
  (check_variant<I>(), ...);
}

TEST(EventDirectText, EveryVariantsFilledEnvelopeWritesAsItsTree) {
  check_variants(std::make_index_sequence<kEventKindCount>{});
}

// A payload field that cannot be written fails the whole line and leaves the
// buffer as it was, as the tree writer would.
TEST(EventDirectText, AnUnwritablePayloadFieldLeavesTheBufferAlone) {
  EventPayload<EventKind::TurnStarted> payload{};
  payload.thread_id = "t";
  payload.turn_id = "u";
  payload.timestamp = kelvo_base::DateTime::from_unix(400'000'000'000, 0);  // the year 14645
  EventEnvelope envelope = envelope_of(make_event<EventKind::TurnStarted>(std::move(payload)), 1);
  std::string out = "kept";
  EXPECT_THROW(append_json(out, envelope), kelvo_base::JsonError);
  EXPECT_EQ(out, "kept");
  EXPECT_THROW((void)kelvo_base::to_json(envelope), kelvo_base::JsonError);
}

}  // namespace
}  // namespace kelvo_api::events
