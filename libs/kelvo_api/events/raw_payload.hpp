// RawEventPayload: the payload of a variant whose record is not declared yet,
// kept as the JSON object it was read from and written back unchanged (keys
// in their order), so that every stored envelope can be read and rewritten.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::events {

struct RawEventPayload {
  kelvo_base::Json value = kelvo_base::Json::object();
  friend bool operator==(const RawEventPayload&, const RawEventPayload&) = default;
};

kelvo_base::Json json_write(const RawEventPayload& payload);
// Any JSON object; the catalogue checks the id keys its variant needs.
RawEventPayload json_read(kelvo_base::JsonTag<RawEventPayload>, const kelvo_base::Json& json);
std::string json_expecting(kelvo_base::JsonTag<RawEventPayload>);

// Follows an id path through the payload object.
const std::string* event_id_text(const RawEventPayload& payload, std::span<const std::string_view> path) noexcept;

}  // namespace kelvo_api::events
