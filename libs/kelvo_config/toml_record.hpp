// TOML forms of the configuration records, declared once as a key table
// next to each record:
//
//   struct ForksConfig { std::optional<std::string> default_provider; ... };
//   constexpr auto toml_record(TomlTag<ForksConfig>) {
//     return toml_table<ForksConfig>("ForksConfig",
//         toml_field("default_provider", &ForksConfig::default_provider),
//         toml_field("base_dir", &ForksConfig::base_dir));
//   }
//
// Reading (config_toml.cpp): keys are compared exactly; a key the table does
// not list is skipped (unless the table refuses unknown keys); a missing key
// keeps the value of a default-constructed record, so the member
// initializers are what "present table, key missing" reads as; a required
// key that is missing fails. Writing: fields in declaration order, an absent
// optional left out, everything else written unless its field says
// otherwise. Types that carry a JSON form of their own (enumerations, records
// of other libraries) travel through that form.
//
// This header does not include the TOML reader: writing goes to a
// kelvo_base::JsonObject tree that the emitter (toml_text.hpp) turns into
// text, and printing a record goes through the same tree with secrets
// replaced.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_config {

using ModelRef = kelvo_api::model_ref::ModelRef;

template <class T>
struct TomlTag {
  using type = T;
};

enum class TomlWrite : std::uint8_t {
  Always,       // optional members still disappear when absent
  SkipIfEmpty,  // lists and maps left out when empty
  SkipIfNull,   // free-form values left out when null
};

template <class Owner, class M>
struct TomlField {
  using owner_type = Owner;
  using member_type = M;

  std::string_view key;
  M Owner::*member;
  TomlWrite write = TomlWrite::Always;
  bool required = false;
  std::string_view alias{};

  constexpr TomlField skip_if_empty() const {
    TomlField f = *this;
    f.write = TomlWrite::SkipIfEmpty;
    return f;
  }
  constexpr TomlField skip_if_null() const {
    TomlField f = *this;
    f.write = TomlWrite::SkipIfNull;
    return f;
  }
  // A missing key fails reading with "missing field `key`".
  constexpr TomlField required_key() const {
    TomlField f = *this;
    f.required = true;
    return f;
  }
  // A second key read into the same field; giving both is a repeated key.
  constexpr TomlField also_reads(std::string_view other) const {
    TomlField f = *this;
    f.alias = other;
    return f;
  }
};

template <class Owner, class M>
constexpr TomlField<Owner, M> toml_field(std::string_view key, M Owner::*member) {
  return TomlField<Owner, M>{key, member};
}

template <class T, class... Fs>
struct TomlRecordSpec {
  std::string_view name;
  kelvo_base::FieldList<Fs...> fields;
  bool refuses_unknown = false;

  // A key the table does not list fails reading, naming the accepted keys.
  constexpr TomlRecordSpec deny_unknown_keys() const {
    TomlRecordSpec r = *this;
    r.refuses_unknown = true;
    return r;
  }
};

template <class T, class... Fs>
constexpr TomlRecordSpec<T, Fs...> toml_table(std::string_view name, Fs... fields) {
  return TomlRecordSpec<T, Fs...>{name, kelvo_base::FieldList<Fs...>{{{fields}...}}};
}

template <class T>
concept TomlRecordType = requires { toml_record(TomlTag<T>{}); };

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C>
struct IsStringMap<std::map<std::string, T, C>> : std::true_type {};

template <class T>
struct IsModelRefMap : std::false_type {};
template <class T, class C>
struct IsModelRefMap<std::map<ModelRef, T, C>> : std::true_type {};

template <class T>
kelvo_base::Json write_value(const T& value);

// One field of a record as the writer sees it: appends the member to `out`
// unless its absence rule leaves it out. One small function per field, so
// that the walk over a table is a loop, not a template per record.
using WriteField = void (*)(const void* owner, kelvo_base::JsonObject& out);

template <class T>
inline constexpr auto record_spec = toml_record(TomlTag<T>{});

template <class T>
inline constexpr std::size_t field_count = decltype(record_spec<T>.fields)::size;

template <class T, std::size_t I>
void write_field(const void* owner, kelvo_base::JsonObject& out) {
  constexpr auto fld = kelvo_base::field_at<I>(record_spec<T>.fields);
  using M = typename decltype(fld)::member_type;
  const M& m = static_cast<const T*>(owner)->*(fld.member);
  if constexpr (IsOptional<M>::value) {
    if (!m.has_value()) return;
  }
  if constexpr (fld.write == TomlWrite::SkipIfEmpty) {
    if (m.empty()) return;
  }
  if constexpr (fld.write == TomlWrite::SkipIfNull) {
    if (m.is_null()) return;
  }
  out.push_back_new(std::string(fld.key), write_value(m));
}

template <class T, std::size_t... Is>
constexpr std::array<WriteField, sizeof...(Is)> make_write_fields(std::index_sequence<Is...>) {
  return {&write_field<T, Is>...};
}

template <class T>
inline constexpr auto write_fields = make_write_fields<T>(std::make_index_sequence<field_count<T>>{});

kelvo_base::JsonObject write_table(const void* owner, const WriteField* fields, std::size_t count);

template <TomlRecordType T>
kelvo_base::JsonObject write_record(const T& value) {
  return write_table(&value, write_fields<T>.data(), write_fields<T>.size());
}

template <class T>
kelvo_base::Json write_value(const T& value) {
  using kelvo_base::Json;
  if constexpr (TomlRecordType<T>) {
    return Json(write_record(value));
  } else if constexpr (IsOptional<T>::value) {
    return value ? write_value(*value) : Json();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_integral_v<T>) {
    return Json(value);
  } else if constexpr (IsVector<T>::value) {
    kelvo_base::JsonArray out;
    out.reserve(value.size());
    for (const auto& x : value) out.push_back(write_value(x));
    return Json(std::move(out));
  } else if constexpr (IsStringMap<T>::value) {
    kelvo_base::JsonObject out;
    for (const auto& [k, x] : value) out.push_back_new(k, write_value(x));
    return Json(std::move(out));
  } else if constexpr (IsModelRefMap<T>::value) {
    // Two references never share a text form, so the keys stay distinct.
    kelvo_base::JsonObject out;
    for (const auto& [k, x] : value) out.push_back_new(k.to_string(), write_value(x));
    return Json(std::move(out));
  } else if constexpr (std::is_same_v<T, kelvo_base::Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, kelvo_base::JsonObject>) {
    return Json(value);
  } else {
    return kelvo_base::to_json(value);
  }
}

// The written tree with secrets replaced by "<redacted>", as TOML text.
std::string redacted_toml_text(kelvo_base::JsonObject table);

}  // namespace detail

// The table a record is written as: the tree that the emitter turns into text.
template <TomlRecordType T>
kelvo_base::JsonObject to_toml_table(const T& value) {
  return detail::write_record(value);
}

// The record as TOML text with every secret (API keys, database URLs, the
// credentials of URLs, secret-like keys of free-form settings) replaced by
// "<redacted>". This is the only printed form of a configuration record, so
// that logs, error reports and test failures never show a key.
template <TomlRecordType T>
std::string redacted_toml(const T& value) {
  return detail::redacted_toml_text(detail::write_record(value));
}

template <TomlRecordType T>
std::ostream& operator<<(std::ostream& out, const T& value) {
  return out << redacted_toml(value);
}

}  // namespace kelvo_config
