// Where an event's thread and turn ids live in its payload: a path of JSON
// keys, and how to follow that path through a raw JSON payload or through a
// record's field table, and the rules of every variant. Internal to the
// event catalogue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kelvo_api/events/kind.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/shared_text.hpp"

namespace kelvo_api::events::detail {

enum class IdUse : std::uint8_t { None, Required, Optional };

// The payload keys leading to an id text, outermost first.
struct IdRule {
  static constexpr std::size_t kMaxDepth = 3;

  IdUse use = IdUse::None;
  std::array<std::string_view, kMaxDepth> keys{};
  std::uint8_t depth = 0;

  constexpr std::span<const std::string_view> path() const noexcept { return {keys.data(), depth}; }

  template <class... K>
  static constexpr IdRule make(IdUse use, K... path) {
    static_assert(sizeof...(K) >= 1 && sizeof...(K) <= kMaxDepth, "an id path has one to three keys");
    return IdRule{use, {std::string_view(path)...}, static_cast<std::uint8_t>(sizeof...(K))};
  }
};

// The id rules of every variant, in catalogue order.
#define KELVO_NO_ID (IdRule{})
#define KELVO_ID(...) (IdRule::make(IdUse::Required, __VA_ARGS__))
#define KELVO_OPTIONAL_ID(...) (IdRule::make(IdUse::Optional, __VA_ARGS__))

inline constexpr IdRule kThreadIdRules[] = {
#define KELVO_EVENT(variant, payload, kind, source, thread, turn) thread,
#include "kelvo_api/events/catalog.def"
#undef KELVO_EVENT
};

inline constexpr IdRule kTurnIdRules[] = {
#define KELVO_EVENT(variant, payload, kind, source, thread, turn) turn,
#include "kelvo_api/events/catalog.def"
#undef KELVO_EVENT
};

#undef KELVO_OPTIONAL_ID
#undef KELVO_ID
#undef KELVO_NO_ID

static_assert(std::size(kThreadIdRules) == kEventKindCount && std::size(kTurnIdRules) == kEventKindCount);

// Where the thread and turn ids of a variant live in its payload.
constexpr const IdRule& thread_id_rule(EventKind kind) noexcept {
  return kThreadIdRules[static_cast<std::size_t>(kind)];
}
constexpr const IdRule& turn_id_rule(EventKind kind) noexcept { return kTurnIdRules[static_cast<std::size_t>(kind)]; }

// The text at `path` inside a JSON payload; nothing when a key is missing or
// a value on the way is not an object or the last is not a string.
const std::string* json_text_at(const kelvo_base::Json& value, std::span<const std::string_view> path) noexcept;


template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The text at `path` inside a payload value: through a kelvo_base::Json, a
// record's field table, or a record's own `event_id_text(const T&, path)`
// found by argument-dependent lookup (for records with a custom codec).
template <class T>
const std::string* text_at(const T& value, std::span<const std::string_view> path) noexcept {
  if constexpr (std::is_same_v<T, kelvo_base::Json>) {
    return json_text_at(value, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return path.empty() ? &value : nullptr;
  } else if constexpr (std::is_same_v<T, kelvo_base::SharedText>) {
    return path.empty() ? &value.str() : nullptr;
  } else if constexpr (IsOptional<T>::value) {
    return value.has_value() ? text_at(*value, path) : nullptr;
  } else if constexpr (requires { event_id_text(value, path); }) {
    return event_id_text(value, path);
  } else if constexpr (kelvo_base::JsonRecordType<T>) {
    if (path.empty()) return nullptr;
    const std::string* found = nullptr;
    kelvo_base::JsonCodec<T>::spec.fields.apply([&](const auto&... f) {
      ((found == nullptr && f.key == path.front() ? (found = text_at(value.*(f.member), path.subspan(1)), 0) : 0),
       ...);
    });
    return found;
  } else {
    return nullptr;
  }
}

// Whether `path` can lead to a text in a value of type T at all: checked at
// compile time for every variant, so that a record given to a variant must
// have the id fields the catalogue names.
template <class T>
constexpr bool has_text_path(std::span<const std::string_view> path) {
  if constexpr (std::is_same_v<T, kelvo_base::Json>) {
    return true;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, kelvo_base::SharedText>) {
    return path.empty();
  } else if constexpr (IsOptional<T>::value) {
    return has_text_path<typename T::value_type>(path);
  } else if constexpr (requires(const T& v) { event_id_text(v, path); }) {
    return true;
  } else if constexpr (kelvo_base::JsonRecordType<T>) {
    if (path.empty()) return false;
    bool found = false;
    kelvo_base::JsonCodec<T>::spec.fields.apply([&](const auto&... f) {
      ((found = found || (f.key == path.front() &&
                          has_text_path<typename std::decay_t<decltype(f)>::member_type>(path.subspan(1)))),
       ...);
    });
    return found;
  } else {
    return false;
  }
}

template <class T>
std::optional<std::string_view> id_text(const T& payload, const IdRule& rule) noexcept {
  if (rule.use == IdUse::None) return std::nullopt;
  if (const std::string* text = text_at(payload, rule.path())) return std::string_view(*text);
  return std::nullopt;
}

}  // namespace kelvo_api::events::detail
