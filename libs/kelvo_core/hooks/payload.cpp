#include "kelvo_core/hooks/payload.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_core::hooks {

namespace {

std::string render(const kelvo_base::Json& value) {
  if (const std::string* text = value.if_string()) return *text;
  return kelvo_base::to_json_string(value);
}

std::string replace_all(std::string_view text, std::string_view needle, std::string_view replacement) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

kelvo_base::Json hook_payload(std::string_view thread_id, std::string_view turn_id,
                              const std::optional<std::string>& workspace_root, std::string_view event_name,
                              std::string_view tool_id, std::string_view tool_name, kelvo_base::Json input) {
  const std::string root = workspace_root.value_or(std::string());
  kelvo_base::Json payload = kelvo_base::Json::object();
  payload["hookEventName"] = std::string(event_name);
  payload["sessionId"] = std::string(thread_id);
  payload["turnId"] = std::string(turn_id);
  payload["cwd"] = root;
  payload["workspaceRoot"] = root;
  payload["toolName"] = std::string(tool_name);
  payload["toolUseId"] = std::string(tool_id);
  payload["toolInput"] = std::move(input);
  return payload;
}

std::string expand_string(std::string_view text, const kelvo_base::Json& payload) {
  std::string out(text);
  if (const kelvo_base::Json* input = payload.find("toolInput")) out = replace_all(out, "${tool_input}", render(*input));
  if (const kelvo_base::Json* name = payload.find("toolName")) out = replace_all(out, "${tool_name}", render(*name));
  return out;
}

kelvo_base::Json expand_input(const kelvo_base::Json& value, const kelvo_base::Json& payload) {
  if (const std::string* text = value.if_string()) return kelvo_base::Json(expand_string(*text, payload));
  if (const auto* array = value.if_array()) {
    kelvo_base::Json out = kelvo_base::Json::array();
    for (const auto& element : *array) out.push_back(expand_input(element, payload));
    return out;
  }
  if (const auto* object = value.if_object()) {
    kelvo_base::Json out = kelvo_base::Json::object();
    for (const auto& [key, member] : *object) out[key] = expand_input(member, payload);
    return out;
  }
  return value;
}

std::string truncate(std::string_view text, std::optional<std::uint64_t> limit) {
  std::uint64_t cap = kMaxRecordedOutputBytes;
  if (limit) cap = std::min<std::uint64_t>(cap, *limit);
  if (text.size() <= cap) return std::string(text);
  return std::string(kelvo_base::truncate_bytes(text, static_cast<std::size_t>(cap)));
}

}  // namespace kelvo_core::hooks
