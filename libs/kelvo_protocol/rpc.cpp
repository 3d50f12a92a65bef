#include "kelvo_protocol/rpc.hpp"

#include <utility>

#include "kelvo_base/json_direct.hpp"
#include "kelvo_protocol/shared_write.hpp"

namespace kelvo_protocol {

namespace {

// The envelope as it is read and written: the notification's fields without
// its shared value.
struct NotificationFields {
  std::string jsonrpc = "2.0";
  std::string method;
  kelvo_base::Json params;
};
constexpr auto json_record(kelvo_base::JsonTag<NotificationFields>) {
  using kelvo_base::field;
  using N = NotificationFields;
  return kelvo_base::record<N>("JsonRpcNotification", field("jsonrpc", &N::jsonrpc).with_default(),
                               field("method", &N::method), field("params", &N::params));
}

kelvo_base::Json* member_at(kelvo_base::Json& params, const std::vector<std::string>& at) {
  kelvo_base::Json* slot = &params;
  for (const std::string& key : at) {
    slot = slot->is_object() ? slot->find(key) : nullptr;
    if (slot == nullptr) return nullptr;
  }
  return slot;
}

using SharedValue = std::variant<kelvo_base::SharedJson, kelvo_base::SharedText>;

kelvo_base::Json shared_tree(const SharedValue& value) {
  if (const auto* text = std::get_if<kelvo_base::SharedText>(&value)) return kelvo_base::Json(text->str());
  return std::get<kelvo_base::SharedJson>(value).get();
}

// A text as the string the tree writer writes, through the spill when there
// is one (an answer's text is as long as the answer).
void append_shared(std::string& out, const SharedValue& value, const kelvo_base::detail::JsonSpill* spill) {
  if (const auto* text = std::get_if<kelvo_base::SharedText>(&value)) {
    if (spill != nullptr) {
      kelvo_base::detail::write_json_string_spilled(out, text->str(), *spill);
    } else {
      kelvo_base::write_json_string(out, text->str());
    }
    return;
  }
  kelvo_base::detail::write_json_nested(out, std::get<kelvo_base::SharedJson>(value), 0, false, spill);
}

// The tree writer's compact layout, with `shared` written where `at` leads
// (the member find() gives at each level).
void append_with_shared(std::string& out, const kelvo_base::Json& value, const std::vector<std::string>& at,
                        std::size_t level, const SharedValue& shared, const kelvo_base::detail::JsonSpill* spill) {
  if (level == at.size()) {
    append_shared(out, shared, spill);
    return;
  }
  const kelvo_base::JsonObject* object = value.if_object();
  const kelvo_base::Json* next = object != nullptr ? object->find(at[level]) : nullptr;
  if (next == nullptr) {
    kelvo_base::detail::write_json_nested(out, value, 0, false, spill);
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, member] : *object) {
    if (!first) out += ',';
    first = false;
    kelvo_base::write_json_string(out, key);
    out += ':';
    if (&member == next) {
      append_with_shared(out, member, at, level + 1, shared, spill);
    } else {
      kelvo_base::detail::write_json_nested(out, member, 0, false, spill);
    }
  }
  out += '}';
}

}  // namespace

void append_with_shared(std::string& out, const kelvo_base::Json& value, const SharedParamsValue& shared,
                        const kelvo_base::detail::JsonSpill* spill) {
  append_with_shared(out, value, shared.at, 0, shared.value, spill);
}

bool operator==(const JsonRpcNotification& a, const JsonRpcNotification& b) {
  if (a.jsonrpc != b.jsonrpc || a.method != b.method) return false;
  if (!a.shared && !b.shared) return a.params == b.params;
  return whole_params(a) == whole_params(b);
}

const kelvo_base::SharedText* shared_text_at(const JsonRpcNotification& note, const std::vector<std::string>& at) {
  if (!note.shared || note.shared->at != at) return nullptr;
  return std::get_if<kelvo_base::SharedText>(&note.shared->value);
}

kelvo_base::Json whole_params(const JsonRpcNotification& note) {
  kelvo_base::Json params = note.params;
  if (note.shared) {
    if (kelvo_base::Json* slot = member_at(params, note.shared->at)) *slot = shared_tree(note.shared->value);
  }
  return params;
}

void make_params_whole(JsonRpcNotification& note) {
  if (!note.shared) return;
  if (kelvo_base::Json* slot = member_at(note.params, note.shared->at)) *slot = shared_tree(note.shared->value);
  note.shared.reset();
}

void json_append_compact(std::string& out, const JsonRpcNotification& note) {
  // The record's fields in its order, the params written where they are.
  out += "{\"jsonrpc\":";
  kelvo_base::write_json_string(out, note.jsonrpc);
  out += ",\"method\":";
  kelvo_base::write_json_string(out, note.method);
  out += ",\"params\":";
  const kelvo_base::detail::JsonSpill* spill = kelvo_base::detail::json_spill_for(out);
  if (note.shared) {
    append_with_shared(out, note.params, note.shared->at, 0, note.shared->value, spill);
  } else {
    kelvo_base::detail::write_json_nested(out, note.params, 0, false, spill);
  }
  out += '}';
}

std::string notification_text(const JsonRpcNotification& note) {
  std::string out;
  json_append_compact(out, note);
  return out;
}

kelvo_base::Json json_write(const JsonRpcNotification& note) {
  kelvo_base::JsonObject object;
  object.push_back_new("jsonrpc", kelvo_base::Json(note.jsonrpc));
  object.push_back_new("method", kelvo_base::Json(note.method));
  object.push_back_new("params", whole_params(note));
  return kelvo_base::Json(std::move(object));
}

JsonRpcNotification json_read(kelvo_base::JsonTag<JsonRpcNotification>, const kelvo_base::Json& json) {
  auto fields = kelvo_base::from_json<NotificationFields>(json);
  return JsonRpcNotification{std::move(fields.jsonrpc), std::move(fields.method), std::move(fields.params), {}};
}

std::string_view json_expecting(kelvo_base::JsonTag<JsonRpcNotification>) noexcept {
  static const std::string expecting = kelvo_base::JsonCodec<NotificationFields>::expecting();
  return expecting;
}

std::string default_jsonrpc_version() { return "2.0"; }

JsonRpcRequest read_request_text(std::string_view text) {
  kelvo_base::Json value = kelvo_base::parse_request_json(text);
  // The record reader names the first missing field that has no default,
  // which for "[]" is `id` at position 1; the client gave no elements.
  if (const auto* array = value.if_array(); array && array->empty()) {
    kelvo_base::throw_invalid_length(0, "struct JsonRpcRequest with 4 elements");
  }
  // The params are taken out before the envelope is read, so that a big
  // prompt is never copied: a null in their place reads the same for the
  // envelope (a key given twice is still seen), and moving keeps the
  // duplicate marks that a copy would drop.
  kelvo_base::Json* slot = nullptr;
  if (auto* object = value.if_object()) {
    slot = object->find("params");
  } else if (auto* array = value.if_array(); array && array->size() > 3) {
    slot = &(*array)[3];
  }
  kelvo_base::Json params;
  if (slot) std::swap(params, *slot);
  auto request = kelvo_base::from_json<JsonRpcRequest>(value);
  if (!params.is_null()) request.params = std::move(params);
  return request;
}

JsonRpcResponse parse_error_response(std::string_view reader_text) {
  JsonRpcResponse response;
  response.error = JsonRpcError{rpc_code::kParseError, "Parse error: " + std::string(reader_text), std::nullopt};
  return response;
}

}  // namespace kelvo_protocol
