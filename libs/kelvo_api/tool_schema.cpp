/*
 * Puts the keys of JSON schemas into one canonical order, tests whether a tree already has that
 * order, and makes tool names plain ASCII. normalize_value rebuilds a tree recursively, and
 * is_normalized walks one with the same rules without building anything, so a change to the order
 * has to be made in both. The shared variants remember the answer for each tree in one
 * process-wide table, so that a schema used again is not walked again.
 */
#include "kelvo_api/tool_schema.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "kelvo_api/shared_value_facts.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::tool_schema {
namespace {

using kelvo_base::Json;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;

// The keys that lead every schema object, in this order.
constexpr std::array<std::string_view, 4> kLeadingKeys = {"type", "required", "properties", "additionalProperties"};

bool is_leading_key(std::string_view key) {
  return std::find(kLeadingKeys.begin(), kLeadingKeys.end(), key) != kLeadingKeys.end();
}

// The members of `object` sorted by key. std::string compares bytes as
// unsigned char, so upper-case letters sort first and a prefix sorts before
// the longer key.
std::vector<const JsonObject::Member*> sorted_members(const JsonObject& object, bool skip_leading) {
  // The pointers refer into `object`, which has to outlive the result and stay unchanged. Sorting
  // pointers avoids copying whole subtrees.
  std::vector<const JsonObject::Member*> members;
  members.reserve(object.size());
  for (const auto& member : object) {
    if (!skip_leading || !is_leading_key(member.first)) members.push_back(&member);
  }
  std::sort(members.begin(), members.end(),
            [](const JsonObject::Member* a, const JsonObject::Member* b) { return a->first < b->first; });
  return members;
}

// An absent key adds nothing, so the output holds only keys that the input had.
void push_key(JsonObject& out, const JsonObject& in, std::string_view key) {
  if (const Json* value = in.find(key)) out.push_back_new(std::string(key), normalize_value(*value));
}

// Property names are only sorted: a property called "type" or "required" is
// a name, not a schema keyword, and stays in its sorted place.
Json normalize_properties(const Json& properties) {
  // With properties "type" and "name" the result is "name", "type"; normalize_value would have put
  // "type" first. The schema under each name is again an ordinary schema and goes through
  // normalize_value.
  const JsonObject* object = properties.if_object();
  if (object == nullptr) return normalize_value(properties);
  JsonObject out;
  out.reserve(object->size());
  for (const JsonObject::Member* member : sorted_members(*object, false)) {
    out.push_back_new(member->first, normalize_value(member->second));
  }
  return Json(std::move(out));
}

bool properties_normalized(const Json& properties) noexcept {
  const JsonObject* object = properties.if_object();
  if (object == nullptr) return is_normalized(properties);
  const JsonObject::Member* previous = nullptr;
  for (const auto& member : *object) {
    // Strictly increasing, so a repeated name fails as well as a misplaced one.
    if (previous != nullptr && !(previous->first < member.first)) return false;
    if (!is_normalized(member.second)) return false;
    previous = &member;
  }
  return true;
}

}  // namespace

bool is_normalized(const Json& value) noexcept {
  if (const JsonArray* array = value.if_array()) {
    return std::all_of(array->begin(), array->end(), [](const Json& element) { return is_normalized(element); });
  }
  const JsonObject* object = value.if_object();
  if (object == nullptr) return true;
  // The leading keys first, each once and in their order; then the others
  // in strictly increasing order.
  std::size_t next_leading = 0;
  // The last key outside the leading four. Once it is set, no leading key may follow.
  const JsonObject::Member* previous = nullptr;
  for (const auto& member : *object) {
    auto leading = std::find(kLeadingKeys.begin(), kLeadingKeys.end(), member.first);
    if (leading != kLeadingKeys.end()) {
      const auto index = static_cast<std::size_t>(leading - kLeadingKeys.begin());
      // next_leading is the lowest index still allowed. After "type" (0) it is 1 and after
      // "properties" (2) it is 3, so a "required" (1) that follows fails, and so does a second
      // "properties". Skipping a leading key is fine.
      if (previous != nullptr || index < next_leading) return false;
      next_leading = index + 1;
      // The entries of "properties" follow the plain sorted order, so the general check would
      // wrongly refuse a property called "type" that stands after "name".
      if (!(member.first == "properties" ? properties_normalized(member.second) : is_normalized(member.second))) {
        return false;
      }
      continue;
    }
    if (previous != nullptr && !(previous->first < member.first)) return false;
    if (!is_normalized(member.second)) return false;
    previous = &member;
  }
  return true;
}

namespace {

// One table for the whole process, created on first use and shared by is_normalized_shared and
// normalized_shared.
kelvo_api::SharedValueFacts<Json, bool>& normalized_trees() {
  // Never destroyed: a request may still look one up while the program ends.
  static auto* const trees = new kelvo_api::SharedValueFacts<Json, bool>;
  return *trees;
}

}  // namespace

bool is_normalized_shared(const kelvo_base::SharedJson& schema) {
  return normalized_trees().get(schema.shared(), [](const Json& tree) { return is_normalized(tree); });
}

kelvo_base::SharedJson normalized_shared(const kelvo_base::SharedJson& schema) {
  // Handing back the same tree keeps its identity, so later lookups of it find the stored answer.
  if (is_normalized_shared(schema)) return schema;
  // The order is built in a new tree, since other holders may share the old one. Its answer is
  // stored at once as true, which spares a walk over a tree that was just put in order.
  kelvo_base::SharedJson normalized(normalize_value(schema.get()));
  (void)normalized_trees().get(normalized.shared(), [](const Json&) { return true; });
  return normalized;
}

Json normalize_value(const Json& value) {
  if (const JsonArray* array = value.if_array()) {
    JsonArray out;
    out.reserve(array->size());
    for (const Json& element : *array) out.push_back(normalize_value(element));
    return Json(std::move(out));
  }
  const JsonObject* object = value.if_object();
  // Strings, numbers, booleans and null have no order to change.
  if (object == nullptr) return value;

  JsonObject out;
  out.reserve(object->size());
  // These steps have to follow the order of kLeadingKeys, which is_normalized checks against.
  // Otherwise a tree made here would not count as normalised.
  push_key(out, *object, "type");
  push_key(out, *object, "required");
  if (const Json* properties = object->find("properties")) {
    out.push_back_new("properties", normalize_properties(*properties));
  }
  push_key(out, *object, "additionalProperties");
  // The leading keys are skipped here because they are already written; taking them again would
  // put them in twice.
  for (const JsonObject::Member* member : sorted_members(*object, true)) {
    out.push_back_new(member->first, normalize_value(member->second));
  }
  return Json(std::move(out));
}

std::string sanitize_tool_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    // Decoding whole characters gives one "_" for each, not one for each byte: "a.é" is four bytes
    // and becomes "a__".
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(name, pos);
    pos += c.length;
    bool keep = (c.value >= 'A' && c.value <= 'Z') || (c.value >= 'a' && c.value <= 'z') ||
                (c.value >= '0' && c.value <= '9') || c.value == '-' || c.value == '_';
    // The cast loses nothing, because a kept character is always ASCII.
    out.push_back(keep ? static_cast<char>(c.value) : '_');
  }
  return out;
}

}  // namespace kelvo_api::tool_schema
