/*
 * Holds the non-template half of the record codecs: the error texts that the reader templates
 * raise, the date-time codec and a few helpers. The throw functions put a message together and
 * raise it as JsonError, and the two unknown-name errors get their list of accepted names from
 * one_of. The date-time functions turn DateTimeError into JsonError, so a caller reading or
 * writing JSON has one exception type to catch.
 */
#include "kelvo_base/json_record.hpp"

#include <algorithm>

#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_base {

void throw_invalid_type(const Json& found, std::string_view expected) {
  throw JsonError("invalid type: " + found.describe() + ", expected " + std::string(expected));
}

void throw_invalid_type_text(std::string_view found, std::string_view expected) {
  throw JsonError("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

void throw_invalid_value(std::string_view found, std::string_view expected) {
  throw JsonError("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

void throw_invalid_length(std::size_t n, std::string_view expected) {
  throw JsonError("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

void throw_missing_field(std::string_view key) {
  throw JsonError("missing field `" + std::string(key) + "`");
}

void throw_duplicate_field(std::string_view key) {
  throw JsonError("duplicate field `" + std::string(key) + "`");
}

// An empty span would give just "one of ", so both callers here deal with that case before
// calling.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

void throw_unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) throw JsonError("unknown field `" + std::string(key) + "`, there are no fields");
  throw JsonError("unknown field `" + std::string(key) + "`, expected " + one_of(expected));
}

void throw_unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) throw JsonError("unknown variant `" + std::string(name) + "`, there are no variants");
  throw JsonError("unknown variant `" + std::string(name) + "`, expected " + one_of(expected));
}

Json JsonCodec<DateTime>::write(const DateTime& v) {
  try {
    return Json(format_rfc3339(v));
  } catch (const DateTimeError& e) {
    throw JsonError(e.what());
  }
}

void detail::write_json_date_time(std::string& out, const DateTime& value) {
  // The text is digits and separators alone: nothing to escape.
  const std::size_t size = out.size();
  // The opening quote is already in the buffer when formatting can fail, so the handler cuts back
  // to the saved size and the caller's earlier output stays as it was.
  try {
    out += '"';
    append_rfc3339(out, value);
    out += '"';
  } catch (const DateTimeError& e) {
    out.resize(size);
    throw JsonError(e.what());
  }
}

DateTime JsonCodec<DateTime>::read(const Json& j) {
  const std::string* s = j.if_string();
  if (!s) throw_invalid_type(j, expecting());
  try {
    return parse_rfc3339(*s);
  } catch (const DateTimeError& e) {
    throw JsonError(e.what());
  }
}

namespace detail {

// A linear scan, which the readers run only when the object has a list of duplicate keys.
bool contains_key(const std::vector<std::string>& keys, std::string_view key) noexcept {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string record_expecting(std::string_view name, bool variant) {
  return (variant ? "struct variant " : "struct ") + std::string(name);
}

// For a record Sample of two required fields read from a one-element array, the full error is
// "invalid length 1, expected struct Sample with 2 elements".
std::string record_expecting_len(std::string_view name, bool variant, std::size_t n) {
  // Always "elements", even for one: stored error texts have said so.
  return record_expecting(name, variant) + " with " + std::to_string(n) + " elements";
}

// The returned view points into j, so j must outlive it.
std::string_view enum_text(const Json& j) {
  if (const std::string* s = j.if_string()) return *s;
  if (const JsonObject* o = j.if_object()) {
    // {"a": null, "a": null} may hold a single member after parsing, so the size alone would let
    // it through; the duplicate marks catch it.
    if (o->size() != 1 || o->duplicate_keys()) throw_invalid_value("map", "map with a single key");
    const auto& m = o->member(0);
    if (!m.second.is_null()) throw_invalid_type(m.second, "unit");
    return m.first;
  }
  throw_invalid_type(j, "string or map");
}

}  // namespace detail
}  // namespace kelvo_base
