// The reading half of the record tables (toml_record.hpp), over toml++.
// Internal: only the library's sources include it, so that toml++ stays out
// of the public headers.
//
// toml++ keeps a table's keys in a sorted map; every walk here first puts
// them back in document order, so that the first failure reported is the
// first in the file and, where two keys land on one entry, the later wins.
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/toml_record.hpp"

namespace kelvo_config::detail {

// The key path from the root to the value being read.
class KeyPath {
 public:
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop() { segments_.pop_back(); }
  std::string text() const;

 private:
  std::vector<std::string> segments_;
};

// Pops the segment it was given when it leaves scope.
class PathSegment {
 public:
  PathSegment(KeyPath& path, std::string_view key) : path_(path) { path_.push_key(key); }
  PathSegment(KeyPath& path, std::size_t index) : path_(path) { path_.push_index(index); }
  ~PathSegment() { path_.pop(); }
  PathSegment(const PathSegment&) = delete;
  PathSegment& operator=(const PathSegment&) = delete;

 private:
  KeyPath& path_;
};

[[noreturn]] void fail_at(const toml::source_region& where, const KeyPath& path, std::string detail);
// "invalid type: <found>, expected <expected>".
[[noreturn]] void fail_type(const toml::node& found, const KeyPath& path, std::string_view expected);

// A free-form value: tables in document order, date-times as their text.
kelvo_base::Json to_json_value(const toml::node& node);

using TableEntry = std::pair<const toml::key*, const toml::node*>;
std::vector<TableEntry> in_document_order(const toml::table& table);

const toml::table& expect_table(const toml::node& node, const KeyPath& path);
std::string read_string(const toml::node& node, const KeyPath& path);
bool read_bool(const toml::node& node, const KeyPath& path);
std::uint64_t read_unsigned(const toml::node& node, const KeyPath& path, std::uint64_t max, std::string_view name);
ModelRef read_model_ref_key(const toml::key& key, const KeyPath& path);

template <class T>
T read_value(const toml::node& node, KeyPath& path);

// One field of a record as the reader sees it. The walk over a table is
// one function for every record (read_table); each field adds only its own
// small reader.
struct FieldReader {
  std::string_view key;
  std::string_view alias;
  bool required;
  void (*read)(const toml::node& value, KeyPath& path, void* owner);
};

struct TableReader {
  const FieldReader* fields;
  std::size_t count;
  bool refuses_unknown;
};

// Reads the table's keys in document order into `owner` (a record already
// holding its defaults), then checks the required keys.
void read_table(const toml::node& node, KeyPath& path, void* owner, const TableReader& reader);

template <class T, std::size_t I>
void read_field(const toml::node& value, KeyPath& path, void* owner) {
  constexpr auto fld = kelvo_base::field_at<I>(record_spec<T>.fields);
  using M = typename decltype(fld)::member_type;
  static_cast<T*>(owner)->*(fld.member) = read_value<M>(value, path);
}

template <class T, std::size_t... Is>
constexpr std::array<FieldReader, sizeof...(Is)> make_field_readers(std::index_sequence<Is...>) {
  constexpr const auto& fields = record_spec<T>.fields;
  return {FieldReader{kelvo_base::field_at<Is>(fields).key, kelvo_base::field_at<Is>(fields).alias,
                      kelvo_base::field_at<Is>(fields).required, &read_field<T, Is>}...};
}

template <class T>
inline constexpr auto field_readers = make_field_readers<T>(std::make_index_sequence<field_count<T>>{});

template <TomlRecordType T>
T read_record(const toml::node& node, KeyPath& path) {
  T out{};
  read_table(node, path, &out,
             TableReader{field_readers<T>.data(), field_readers<T>.size(), record_spec<T>.refuses_unknown});
  return out;
}

// The readers of the root's sections and map values are compiled in the
// toml_*_sections.cpp files, a third each, rather than all in one file.
#define KELVO_CONFIG_SECTION(T) extern template T read_record<T>(const toml::node&, KeyPath&);
#include "kelvo_config/detail/sections.def"
#undef KELVO_CONFIG_SECTION

template <class T>
T read_value(const toml::node& node, KeyPath& path) {
  if constexpr (TomlRecordType<T>) {
    return read_record<T>(node, path);
  } else if constexpr (IsOptional<T>::value) {
    return read_value<typename T::value_type>(node, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(node, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(node, path);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    constexpr std::string_view name = sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
    return static_cast<T>(read_unsigned(node, path, std::numeric_limits<T>::max(), name));
  } else if constexpr (IsVector<T>::value) {
    const toml::array* items = node.as_array();
    if (items == nullptr) fail_type(node, path, "an array");
    T out;
    out.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      PathSegment at(path, i);
      out.push_back(read_value<typename T::value_type>(*items->get(i), path));
    }
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    T out;
    for (const auto& [key, value] : in_document_order(expect_table(node, path))) {
      PathSegment at(path, key->str());
      out.insert_or_assign(std::string(key->str()), read_value<typename T::mapped_type>(*value, path));
    }
    return out;
  } else if constexpr (IsModelRefMap<T>::value) {
    T out;
    for (const auto& [key, value] : in_document_order(expect_table(node, path))) {
      PathSegment at(path, key->str());
      ModelRef ref = read_model_ref_key(*key, path);
      // Keys that normalise alike are one entry: the later in the file wins.
      out.insert_or_assign(std::move(ref), read_value<typename T::mapped_type>(*value, path));
    }
    return out;
  } else if constexpr (std::is_same_v<T, kelvo_base::Json>) {
    return to_json_value(node);
  } else if constexpr (std::is_same_v<T, kelvo_base::JsonObject>) {
    expect_table(node, path);
    return std::move(to_json_value(node).get_object());
  } else {
    // Enumerations and records of other libraries read their JSON form.
    try {
      return kelvo_base::from_json<T>(to_json_value(node));
    } catch (const kelvo_base::JsonError& e) {
      fail_at(node.source(), path, e.what());
    }
  }
}

}  // namespace kelvo_config::detail
