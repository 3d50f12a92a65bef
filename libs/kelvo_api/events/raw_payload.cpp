#include "kelvo_api/events/raw_payload.hpp"

#include "kelvo_api/events/id_rule.hpp"

namespace kelvo_api::events {

kelvo_base::Json json_write(const RawEventPayload& payload) { return payload.value; }

RawEventPayload json_read(kelvo_base::JsonTag<RawEventPayload>, const kelvo_base::Json& json) {
  if (!json.is_object()) kelvo_base::throw_invalid_type(json, "a map");
  // The copy leaves the parse's duplicate-key marks behind.
  return RawEventPayload{kelvo_base::from_json<kelvo_base::Json>(json)};
}

std::string json_expecting(kelvo_base::JsonTag<RawEventPayload>) { return "a map"; }

const std::string* event_id_text(const RawEventPayload& payload, std::span<const std::string_view> path) noexcept {
  return detail::json_text_at(payload.value, path);
}

namespace detail {

const std::string* json_text_at(const kelvo_base::Json& value, std::span<const std::string_view> path) noexcept {
  const kelvo_base::Json* at = &value;
  for (std::string_view key : path) {
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at->if_string();
}

namespace {

bool is_duplicate(const kelvo_base::JsonObject& object, std::string_view key) {
  const std::vector<std::string>* duplicates = object.duplicate_keys();
  return duplicates && kelvo_base::detail::contains_key(*duplicates, key);
}

void check_id(const kelvo_base::Json& payload, const IdRule& rule) {
  if (rule.use == IdUse::None) return;
  const bool required = rule.use == IdUse::Required;
  const kelvo_base::Json* at = &payload;
  std::span<const std::string_view> path = rule.path();
  for (std::size_t i = 0; i < path.size(); ++i) {
    const bool last = i + 1 == path.size();
    const kelvo_base::JsonObject* object = at->if_object();
    if (!object) {
      // An optional id may sit in an absent (null) nested record.
      if (!required && at->is_null()) return;
      kelvo_base::throw_invalid_type(*at, "a map");
    }
    if (is_duplicate(*object, path[i])) kelvo_base::throw_duplicate_field(path[i]);
    at = object->find(path[i]);
    if (!at) {
      if (!required) return;
      kelvo_base::throw_missing_field(path[i]);
    }
    if (last) {
      if (at->is_string() || (!required && at->is_null())) return;
      kelvo_base::throw_invalid_type(*at, "a string");
    }
  }
}

}  // namespace

void check_raw_payload(const kelvo_base::Json& payload, std::string_view record_name, const IdRule& thread,
                       const IdRule& turn) {
  if (!payload.is_object()) kelvo_base::throw_invalid_type(payload, "struct " + std::string(record_name));
  check_id(payload, thread);
  check_id(payload, turn);
}

}  // namespace detail
}  // namespace kelvo_api::events
