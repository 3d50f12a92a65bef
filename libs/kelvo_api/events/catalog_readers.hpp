// The members of every variant's payload holder (detail::PayloadModel) and
// the macro that compiles one part of them (see events/catalog_parts.hpp).
// Included by catalog_readers_N.cpp alone.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/preprocessor/arithmetic/add.hpp>
#include <boost/preprocessor/arithmetic/mul.hpp>
#include <boost/preprocessor/repetition/repeat_from_to.hpp>
#include <boost/preprocessor/selection/min.hpp>

#include "kelvo_api/events/catalog_parts.hpp"
#include "kelvo_api/events/id_rule.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::events::detail {

template <EventKind K>
std::unique_ptr<EventPayloadBase> PayloadModel<K>::clone() const {
  return std::make_unique<PayloadModel>(*this);
}

template <EventKind K>
kelvo_base::Json PayloadModel<K>::to_json() const {
  return kelvo_base::to_json(value);
}

template <EventKind K>
void PayloadModel<K>::append_json(std::string& out) const {
  // Inside a spilling writer's buffer (a record streamed to its log), the
  // payload spills through the same sink.
  kelvo_base::detail::DirectJsonWriter<false>(out, kelvo_base::detail::json_spill_for(out)).value(value);
}

template <EventKind K>
bool PayloadModel<K>::equals(const EventPayloadBase& other) const {
  return value == static_cast<const PayloadModel&>(other).value;
}

template <EventKind K>
std::optional<std::string_view> PayloadModel<K>::thread_id() const noexcept {
  return id_text(value, thread_id_rule(K));
}

template <EventKind K>
std::optional<std::string_view> PayloadModel<K>::turn_id() const noexcept {
  return id_text(value, turn_id_rule(K));
}

template <EventKind K>
std::unique_ptr<EventPayloadBase> PayloadModel<K>::read(const kelvo_base::Json& json) {
  return std::make_unique<PayloadModel>(kelvo_base::from_json<Payload>(json));
}

template <EventKind K>
std::unique_ptr<EventPayloadBase> PayloadModel<K>::make_default() {
  return std::make_unique<PayloadModel>(Payload{});
}

// A record given to a variant must have the id fields the catalogue names.
template <EventKind K>
constexpr bool ids_resolve() {
  using P = EventPayload<K>;
  constexpr IdRule thread = thread_id_rule(K);
  constexpr IdRule turn = turn_id_rule(K);
  return (thread.use == IdUse::None || has_text_path<P>(thread.path())) &&
         (turn.use == IdUse::None || has_text_path<P>(turn.path()));
}

}  // namespace kelvo_api::events::detail

#define KELVO_EVENT_AT(n) ::kelvo_api::events::detail::PayloadModel<static_cast<::kelvo_api::events::EventKind>(n)>
#define KELVO_EVENT_INSTANTIATE(z, n, data)                                                            \
  template class KELVO_EVENT_AT(n);                                                                    \
  static_assert(::kelvo_api::events::detail::ids_resolve<static_cast<::kelvo_api::events::EventKind>(n)>(), \
                "a payload record lacks a field that the catalogue takes an id from");
#define KELVO_EVENT_OPS(z, n, data) {&KELVO_EVENT_AT(n)::read, &KELVO_EVENT_AT(n)::make_default},
#define KELVO_EVENT_PART_FIRST(part) BOOST_PP_MUL(part, KELVO_EVENT_READER_PART_SIZE)
#define KELVO_EVENT_PART_END(part) \
  BOOST_PP_MIN(BOOST_PP_MUL(BOOST_PP_ADD(part, 1), KELVO_EVENT_READER_PART_SIZE), KELVO_EVENT_COUNT)

// Compiles part `part` of the catalogue: the holders of its variants and
// their operations table. Used at global scope, once per part.
#define KELVO_EVENT_READER_PART(part)                                                                        \
  BOOST_PP_REPEAT_FROM_TO(KELVO_EVENT_PART_FIRST(part), KELVO_EVENT_PART_END(part), KELVO_EVENT_INSTANTIATE, ~) \
  std::span<const ::kelvo_api::events::detail::PayloadOps> kelvo_api::events::detail::reader_part_##part() noexcept { \
    static constexpr ::kelvo_api::events::detail::PayloadOps table[] = {                                     \
        BOOST_PP_REPEAT_FROM_TO(KELVO_EVENT_PART_FIRST(part), KELVO_EVENT_PART_END(part), KELVO_EVENT_OPS, ~)}; \
    return table;                                                                                            \
  }
