// Exact JSON forms for records, enumerations and tagged unions, declared once
// as tables next to each type.
//
// A record declares its fields in declaration order with the function
// `json_record` found by argument-dependent lookup:
//
//   struct Sample { std::string name; std::optional<std::uint32_t> count; };
//   constexpr auto json_record(kelvo_base::JsonTag<Sample>) {
//     using kelvo_base::field;
//     return kelvo_base::record<Sample>("Sample",
//         field("name", &Sample::name),
//         field("count", &Sample::count).skip_if_absent());
//   }
//
// Reading: keys in any order, unknown keys ignored (unless the record refuses
// them), a key given twice fails, a missing non-optional key fails unless the
// field is defaulted (then it keeps the value a default-constructed record
// has), std::optional fields accept a missing key or null. A record also
// reads from an array of its fields in declaration order.
//
// Enumerations declare `json_enum` (a text per member, optional aliases),
// std::variant unions declare `json_variant` (externally tagged, or
// internally tagged by a key such as "type"). A type with a form of its own
// declares `json_write(const T&) -> Json` and `json_read(JsonTag<T>, const
// Json&) -> T` (and optionally `json_expecting(JsonTag<T>)`).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_base {

template <class T>
struct JsonTag {
  using type = T;
};

// ---------------------------------------------------------------------------
// Error texts, shared by every reader.

[[noreturn]] void throw_invalid_type(const Json& found, std::string_view expected);
[[noreturn]] void throw_invalid_type_text(std::string_view found, std::string_view expected);
[[noreturn]] void throw_invalid_value(std::string_view found, std::string_view expected);
[[noreturn]] void throw_invalid_length(std::size_t n, std::string_view expected);
[[noreturn]] void throw_missing_field(std::string_view key);
[[noreturn]] void throw_duplicate_field(std::string_view key);
[[noreturn]] void throw_unknown_field(std::string_view key, std::span<const std::string_view> expected);
[[noreturn]] void throw_unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// ---------------------------------------------------------------------------
// Codec selection.

template <class T, class = void>
struct JsonCodec;

template <class T>
concept JsonCustom = requires(const T& t, const Json& j) {
  { json_write(t) } -> std::convertible_to<Json>;
  { json_read(JsonTag<T>{}, j) } -> std::same_as<T>;
};
template <class T>
concept JsonRecordType = !JsonCustom<T> && requires { json_record(JsonTag<T>{}); };
template <class T>
concept JsonEnumType = std::is_enum_v<T> && requires { json_enum(JsonTag<T>{}); };
template <class T>
concept JsonVariantType = !JsonCustom<T> && requires { json_variant(JsonTag<T>{}); };

template <class T>
Json to_json(const T& value) {
  return JsonCodec<T>::write(value);
}
inline Json to_json(const Json& value) { return value; }

// Throws JsonError with the reader's message.
template <class T>
T from_json(const Json& value) {
  return JsonCodec<T>::read(value);
}

// Reads text; a key given twice in an object that a record reads fails.
template <class T>
T from_json_text(std::string_view text) {
  return JsonCodec<T>::read(parse_json_marking_duplicates(text));
}

template <class T>
std::string to_json_string(const T& value) {
  std::string out;
  write_json(out, JsonCodec<T>::write(value));
  return out;
}

template <class T>
std::string to_json_pretty(const T& value) {
  std::string out;
  write_json_pretty(out, JsonCodec<T>::write(value));
  return out;
}

template <class T>
std::string json_expecting() {
  return JsonCodec<T>::expecting();
}

// ---------------------------------------------------------------------------
// Built-in codecs.

template <>
struct JsonCodec<Json> {
  static Json write(const Json& v) { return v; }
  // Copying drops the duplicate-key marks of a record-reading parse: inside
  // a free value the later duplicate simply wins.
  static Json read(const Json& j) { return j; }
  static std::string expecting() { return "any valid JSON value"; }
};

template <>
struct JsonCodec<JsonObject> {
  static Json write(const JsonObject& v) { return Json(v); }
  static JsonObject read(const Json& j) {
    if (const JsonObject* o = j.if_object()) return *o;
    throw_invalid_type(j, "a map");
  }
  static std::string expecting() { return "a map"; }
};

template <>
struct JsonCodec<JsonArray> {
  static Json write(const JsonArray& v) { return Json(v); }
  static JsonArray read(const Json& j) {
    if (const JsonArray* a = j.if_array()) return *a;
    throw_invalid_type(j, "a sequence");
  }
  static std::string expecting() { return "a sequence"; }
};

template <>
struct JsonCodec<bool> {
  static Json write(bool v) { return Json(v); }
  static bool read(const Json& j) {
    if (auto b = j.as_bool()) return *b;
    throw_invalid_type(j, "a boolean");
  }
  static std::string expecting() { return "a boolean"; }
};

template <>
struct JsonCodec<std::string> {
  static Json write(const std::string& v) { return Json(v); }
  static std::string read(const Json& j) {
    if (const std::string* s = j.if_string()) return *s;
    throw_invalid_type(j, "a string");
  }
  static std::string expecting() { return "a string"; }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class I>
struct JsonCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                     !std::is_same_v<I, char>>> {
  static Json write(I v) { return Json(v); }
  static I read(const Json& j) {
    constexpr std::string_view name = detail::integer_name<I>();
    if (auto u = j.as_u64(); u && j.is_uint()) {
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        throw_invalid_value("integer `" + std::to_string(*u) + "`", name);
      }
      return static_cast<I>(*u);
    }
    if (j.is_int()) {
      std::int64_t i = j.get_int();
      if constexpr (std::is_unsigned_v<I>) {
        throw_invalid_value("integer `" + std::to_string(i) + "`", name);
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          throw_invalid_value("integer `" + std::to_string(i) + "`", name);
        }
        return static_cast<I>(i);
      }
    }
    throw_invalid_type(j, name);
  }
  static std::string expecting() { return std::string(detail::integer_name<I>()); }
};

template <>
struct JsonCodec<double> {
  static Json write(double v) { return Json(v); }
  static double read(const Json& j) {
    if (auto d = j.as_f64()) return *d;
    throw_invalid_type(j, "f64");
  }
  static std::string expecting() { return "f64"; }
};

template <>
struct JsonCodec<float> {
  static Json write(float v) { return Json(v); }
  static float read(const Json& j) {
    if (auto d = j.as_f64()) return static_cast<float>(*d);
    throw_invalid_type(j, "f32");
  }
  static std::string expecting() { return "f32"; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static Json write(const std::optional<T>& v) { return v ? JsonCodec<T>::write(*v) : Json(); }
  static std::optional<T> read(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return JsonCodec<T>::read(j);
  }
  static std::string expecting() { return JsonCodec<T>::expecting(); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static Json write(const std::vector<T>& v) {
    JsonArray a;
    a.reserve(v.size());
    for (const T& x : v) a.push_back(JsonCodec<T>::write(x));
    return Json(std::move(a));
  }
  static std::vector<T> read(const Json& j) {
    const JsonArray* a = j.if_array();
    if (!a) throw_invalid_type(j, "a sequence");
    std::vector<T> out;
    out.reserve(a->size());
    for (const Json& x : *a) out.push_back(JsonCodec<T>::read(x));
    return out;
  }
  static std::string expecting() { return "a sequence"; }
};

template <class T>
struct JsonCodec<std::set<T>> {
  static Json write(const std::set<T>& v) {
    JsonArray a;
    a.reserve(v.size());
    for (const T& x : v) a.push_back(JsonCodec<T>::write(x));
    return Json(std::move(a));
  }
  static std::set<T> read(const Json& j) {
    const JsonArray* a = j.if_array();
    if (!a) throw_invalid_type(j, "a sequence");
    std::set<T> out;
    for (const Json& x : *a) out.insert(JsonCodec<T>::read(x));
    return out;
  }
  static std::string expecting() { return "a sequence"; }
};

// A sorted map: written in key order.
template <class T, class C>
struct JsonCodec<std::map<std::string, T, C>> {
  using Map = std::map<std::string, T, C>;
  static Json write(const Map& v) {
    JsonObject o;
    o.reserve(v.size());
    for (const auto& [k, x] : v) o.push_back_new(k, JsonCodec<T>::write(x));
    return Json(std::move(o));
  }
  static Map read(const Json& j) {
    const JsonObject* o = j.if_object();
    if (!o) throw_invalid_type(j, "a map");
    Map out;
    for (const auto& [k, x] : *o) out.insert_or_assign(k, JsonCodec<T>::read(x));
    return out;
  }
  static std::string expecting() { return "a map"; }
};

// An insertion-ordered map of a type: for maps whose written order matters.
template <class T>
struct OrderedMap {
  std::vector<std::pair<std::string, T>> entries;

  T* find(std::string_view key) {
    for (auto& e : entries) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  const T* find(std::string_view key) const {
    for (const auto& e : entries) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  T& insert_or_assign(std::string key, T value) {
    if (T* present = find(key)) {
      *present = std::move(value);
      return *present;
    }
    entries.emplace_back(std::move(key), std::move(value));
    return entries.back().second;
  }
  bool empty() const noexcept { return entries.empty(); }
  std::size_t size() const noexcept { return entries.size(); }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;
};

template <class T>
struct JsonCodec<OrderedMap<T>> {
  static Json write(const OrderedMap<T>& v) {
    JsonObject o;
    o.reserve(v.size());
    for (const auto& [k, x] : v.entries) o.insert_or_assign(k, JsonCodec<T>::write(x));
    return Json(std::move(o));
  }
  static OrderedMap<T> read(const Json& j) {
    const JsonObject* o = j.if_object();
    if (!o) throw_invalid_type(j, "a map");
    OrderedMap<T> out;
    out.entries.reserve(o->size());
    for (const auto& [k, x] : *o) out.entries.emplace_back(k, JsonCodec<T>::read(x));
    return out;
  }
  static std::string expecting() { return "a map"; }
};

class DateTime;

// Date-times are RFC 3339 text; writing a date-time that has no such text
// (a year beyond 9999) fails.
template <>
struct JsonCodec<DateTime> {
  static Json write(const DateTime& v);
  static DateTime read(const Json& j);
  static std::string expecting() { return "an RFC 3339 date-time"; }
};

template <JsonCustom T>
struct JsonCodec<T> {
  static Json write(const T& v) { return json_write(v); }
  static T read(const Json& j) { return json_read(JsonTag<T>{}, j); }
  static std::string expecting() {
    if constexpr (requires { json_expecting(JsonTag<T>{}); }) {
      return std::string(json_expecting(JsonTag<T>{}));
    } else {
      return "a value";
    }
  }
};

// ---------------------------------------------------------------------------
// Record field tables.

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// A box that is read and written as the value it holds (kelvo_base/boxed.hpp
// gives its `type`).
template <class T>
struct BoxedValue {};
template <class T>
inline constexpr bool kIsBoxed = requires { typename BoxedValue<std::remove_cvref_t<T>>::type; };
}  // namespace detail

enum class JsonWrite : std::uint8_t {
  Always,        // optional fields are written as null when absent
  SkipIfAbsent,  // left out when the optional is empty
  SkipIfEmpty,   // lists and maps left out when empty
  SkipIf,        // left out when the predicate says so
};

template <class Owner, class M>
struct JsonField {
  using owner_type = Owner;
  using member_type = M;

  std::string_view key;
  M Owner::*member;
  JsonWrite write = JsonWrite::Always;
  bool defaulted = false;
  bool required = false;
  bool (*skip_fn)(const M&) = nullptr;
  std::string_view alias{};
  Json (*writer)(const M&) = nullptr;
  M (*reader)(const Json&) = nullptr;

  // Whether the written object leaves this member out: the one rule both
  // the tree writer and the direct text writer follow.
  bool left_out(const M& m) const {
    switch (write) {
      case JsonWrite::Always: return false;
      case JsonWrite::SkipIfAbsent:
        if constexpr (detail::IsOptional<M>::value) {
          return !m.has_value();
        }
        return false;
      case JsonWrite::SkipIfEmpty:
        if constexpr (requires { m.empty(); }) {
          return m.empty();
        }
        return false;
      case JsonWrite::SkipIf: return skip_fn(m);
    }
    return false;
  }

  // Left out of the written object when the optional value is absent.
  constexpr JsonField skip_if_absent() const {
    JsonField f = *this;
    f.write = JsonWrite::SkipIfAbsent;
    return f;
  }
  // Left out of the written object when the list or map is empty.
  constexpr JsonField skip_if_empty() const {
    JsonField f = *this;
    f.write = JsonWrite::SkipIfEmpty;
    return f;
  }
  constexpr JsonField skip_if(bool (*pred)(const M&)) const {
    JsonField f = *this;
    f.write = JsonWrite::SkipIf;
    f.skip_fn = pred;
    return f;
  }
  // A missing key keeps the value of a default-constructed record (a null
  // still fails unless the member is optional).
  constexpr JsonField with_default() const {
    JsonField f = *this;
    f.defaulted = true;
    return f;
  }
  // The key must be present even though the member is optional: null reads
  // as absent, a missing key fails.
  constexpr JsonField required_key() const {
    JsonField f = *this;
    f.required = true;
    return f;
  }
  // A second spelling accepted on read.
  constexpr JsonField also_reads(std::string_view other) const {
    JsonField f = *this;
    f.alias = other;
    return f;
  }
  // A form of its own for this field only.
  constexpr JsonField with_codec(Json (*w)(const M&), M (*r)(const Json&)) const {
    JsonField f = *this;
    f.writer = w;
    f.reader = r;
    return f;
  }
};

template <class Owner, class M>
constexpr JsonField<Owner, M> field(std::string_view key, M Owner::*member) {
  return JsonField<Owner, M>{key, member};
}

namespace detail {
// A flat, aggregate stand-in for std::tuple: record tables are declared in
// every header that defines a record, and std::tuple's machinery made each
// declaration cost tens of milliseconds of compile time.
template <std::size_t I, class F>
struct FieldLeaf {
  F value;
};
template <class Seq, class... Fs>
struct FieldListImpl;
template <std::size_t... Is, class... Fs>
struct FieldListImpl<std::index_sequence<Is...>, Fs...> : FieldLeaf<Is, Fs>... {
  static constexpr std::size_t size = sizeof...(Fs);
  template <class Fn>
  constexpr decltype(auto) apply(Fn&& fn) const {
    return fn(static_cast<const FieldLeaf<Is, Fs>&>(*this).value...);
  }
};
}  // namespace detail

// The fields of a record table: `size`, `apply(fn)` (fn called with every
// field) and field_at<I>(list).
template <class... Fs>
struct FieldList : detail::FieldListImpl<std::index_sequence_for<Fs...>, Fs...> {};

template <std::size_t I, class F>
constexpr const F& field_at(const detail::FieldLeaf<I, F>& leaf) noexcept {
  return leaf.value;
}

template <class T, class... Fs>
struct JsonRecordSpec {
  std::string_view name;
  FieldList<Fs...> fields;
  bool is_struct_variant = false;
  bool refuses_unknown = false;
  bool reads_arrays = true;

  // Errors name the record "struct variant <name>" (name is "Enum::Variant").
  constexpr JsonRecordSpec struct_variant() const {
    JsonRecordSpec r = *this;
    r.is_struct_variant = true;
    return r;
  }
  constexpr JsonRecordSpec deny_unknown_fields() const {
    JsonRecordSpec r = *this;
    r.refuses_unknown = true;
    return r;
  }
  constexpr JsonRecordSpec objects_only() const {
    JsonRecordSpec r = *this;
    r.reads_arrays = false;
    return r;
  }
};

template <class T, class... Fs>
constexpr JsonRecordSpec<T, Fs...> record(std::string_view name, Fs... fields) {
  return JsonRecordSpec<T, Fs...>{name, FieldList<Fs...>{{{fields}...}}};
}

namespace detail {
bool contains_key(const std::vector<std::string>& keys, std::string_view key) noexcept;
std::string record_expecting(std::string_view name, bool variant);
std::string record_expecting_len(std::string_view name, bool variant, std::size_t n);
}  // namespace detail

template <JsonRecordType T>
struct JsonCodec<T> {
  static constexpr auto spec = json_record(JsonTag<T>{});
  static constexpr std::size_t N = decltype(spec.fields)::size;
  static constexpr std::array<std::string_view, N> keys =
      spec.fields.apply([](const auto&... f) { return std::array<std::string_view, N>{f.key...}; });
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  static std::string expecting() { return detail::record_expecting(spec.name, spec.is_struct_variant); }

  static Json write(const T& v) {
    JsonObject o;
    o.reserve(N);
    write_fields(v, o);
    return Json(std::move(o));
  }

  // Appends the record's members to an object (internally tagged unions put
  // their tag first).
  static void write_fields(const T& v, JsonObject& o) {
    spec.fields.apply([&](const auto&... f) { (write_one(f, v, o), ...); });
  }

  static T read(const Json& j) {
    if (const JsonObject* o = j.if_object()) return read_object(*o, {});
    if (const JsonArray* a = j.if_array(); a && spec.reads_arrays) return read_array(*a);
    throw_invalid_type(j, expecting());
  }

  // Reads from an object; `skip` names a key that belongs to an enclosing
  // tag and is never unknown.
  static T read_object(const JsonObject& o, std::string_view skip) {
    T out{};
    std::array<bool, N> seen{};
    const std::vector<std::string>* dups = o.duplicate_keys();
    for (const auto& [k, v] : o) {
      std::size_t i = index_of(k);
      if (i == npos) {
        if (spec.refuses_unknown && (skip.empty() || k != skip)) {
          throw_unknown_field(k, std::span<const std::string_view>(keys.data(), N));
        }
        continue;
      }
      if (seen[i] || (dups && detail::contains_key(*dups, k))) throw_duplicate_field(keys[i]);
      seen[i] = true;
      read_at(i, v, out, std::make_index_sequence<N>{});
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && !missing_ok(i)) throw_missing_field(keys[i]);
    }
    return out;
  }

  static T read_array(const JsonArray& a) {
    if (a.size() > N) throw_invalid_length(a.size(), "fewer elements in array");
    T out{};
    for (std::size_t i = 0; i < N; ++i) {
      if (i < a.size()) {
        read_at(i, a[i], out, std::make_index_sequence<N>{});
      } else if (!defaulted(i)) {
        throw_invalid_length(i, detail::record_expecting_len(spec.name, spec.is_struct_variant, N));
      }
    }
    return out;
  }

 private:
  template <class F>
  static void write_one(const F& f, const T& v, JsonObject& o) {
    using M = typename F::member_type;
    const M& m = v.*(f.member);
    if (f.left_out(m)) return;
    o.push_back_new(std::string(f.key), f.writer ? f.writer(m) : JsonCodec<M>::write(m));
  }

  static std::size_t index_of(std::string_view k) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == k) return i;
    }
    return alias_index(k, std::make_index_sequence<N>{});
  }

  template <std::size_t... Is>
  static std::size_t alias_index(std::string_view k, std::index_sequence<Is...>) {
    std::size_t found = npos;
    ((found == npos && !field_at<Is>(spec.fields).alias.empty() && field_at<Is>(spec.fields).alias == k
          ? (found = Is, 0)
          : 0),
     ...);
    return found;
  }

  template <std::size_t... Is>
  static void read_at(std::size_t i, const Json& v, T& out, std::index_sequence<Is...>) {
    ((i == Is ? (read_field(field_at<Is>(spec.fields), v, out), 0) : 0), ...);
  }

  template <class F>
  static void read_field(const F& f, const Json& v, T& out) {
    using M = typename F::member_type;
    out.*(f.member) = f.reader ? f.reader(v) : JsonCodec<M>::read(v);
  }

  static bool defaulted(std::size_t i) {
    return spec.fields.apply([i](const auto&... f) {
      std::size_t n = 0;
      bool r = false;
      ((r = (n++ == i) ? f.defaulted : r), ...);
      return r;
    });
  }

  static bool missing_ok(std::size_t i) {
    return spec.fields.apply([i](const auto&... f) {
      std::size_t n = 0;
      bool r = false;
      ((r = (n++ == i) ? (f.defaulted ||
                          (!f.required && detail::IsOptional<typename std::decay_t<decltype(f)>::member_type>::value))
                       : r),
       ...);
      return r;
    });
  }
};

// ---------------------------------------------------------------------------
// Enumerations without payload.

template <class E>
struct JsonEnumName {
  E value;
  std::string_view name;
};

template <class E, std::size_t N, std::size_t A = 0>
struct JsonEnumSpec {
  std::string_view name;
  std::array<JsonEnumName<E>, N> names;
  std::array<JsonEnumName<E>, A> aliases{};
  std::span<const std::string_view> expected{};

  // Further spellings accepted on read; written with the main name.
  template <std::size_t A2>
  constexpr JsonEnumSpec<E, N, A2> with_aliases(const JsonEnumName<E> (&more)[A2]) const {
    JsonEnumSpec<E, N, A2> r{name, names, {}, expected};
    for (std::size_t i = 0; i < A2; ++i) r.aliases[i] = more[i];
    return r;
  }
  // The accepted names that an unknown-variant error lists, when they are not
  // simply the written names.
  constexpr JsonEnumSpec with_expected(std::span<const std::string_view> list) const {
    JsonEnumSpec r = *this;
    r.expected = list;
    return r;
  }
};

template <class E, std::size_t N>
constexpr JsonEnumSpec<E, N> enum_names(std::string_view name, const JsonEnumName<E> (&names)[N]) {
  JsonEnumSpec<E, N> r{name, {}};
  for (std::size_t i = 0; i < N; ++i) r.names[i] = names[i];
  return r;
}

namespace detail {
// The one key of an object written as {"name": null}, or the string itself.
std::string_view enum_text(const Json& j);
}  // namespace detail

template <JsonEnumType E>
struct JsonCodec<E> {
  static constexpr auto spec = json_enum(JsonTag<E>{});
  static constexpr auto written = [] {
    std::array<std::string_view, spec.names.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = spec.names[i].name;
    return out;
  }();

  static std::string_view name_of(E v) {
    for (const auto& n : spec.names) {
      if (n.value == v) return n.name;
    }
    throw JsonError("value of " + std::string(spec.name) + " has no name");
  }
  static std::optional<E> parse(std::string_view text) {
    for (const auto& n : spec.names) {
      if (n.name == text) return n.value;
    }
    for (const auto& n : spec.aliases) {
      if (n.name == text) return n.value;
    }
    return std::nullopt;
  }

  static Json write(E v) { return Json(std::string(name_of(v))); }
  static E read(const Json& j) {
    std::string_view text = detail::enum_text(j);
    if (auto v = parse(text)) return *v;
    throw_unknown_variant(text, spec.expected.empty()
                                    ? std::span<const std::string_view>(written.data(), written.size())
                                    : spec.expected);
  }
  static std::string expecting() { return "enum " + std::string(spec.name); }
};

// The written name of an enumeration member.
template <JsonEnumType E>
std::string_view enum_name(E v) {
  return JsonCodec<E>::name_of(v);
}
template <JsonEnumType E>
std::optional<E> enum_from_name(std::string_view text) {
  return JsonCodec<E>::parse(text);
}

// ---------------------------------------------------------------------------
// Tagged unions over std::variant.

enum class JsonTagging : std::uint8_t { External, Internal };

template <class V, std::size_t N>
struct JsonVariantSpec {
  std::string_view name;
  JsonTagging tagging;
  std::string_view tag;
  std::array<std::string_view, N> names;
};

// {"Variant": payload}; a payload-less alternative (an empty struct) is the
// bare string "Variant".
template <class V, std::size_t N>
constexpr JsonVariantSpec<V, N> externally_tagged(std::string_view name, const std::string_view (&names)[N]) {
  static_assert(N == std::variant_size_v<V>, "one name per alternative");
  JsonVariantSpec<V, N> r{name, JsonTagging::External, {}, {}};
  for (std::size_t i = 0; i < N; ++i) r.names[i] = names[i];
  return r;
}

// {"<tag>": "variant", ...fields}: the tag is written first and read anywhere.
template <class V, std::size_t N>
constexpr JsonVariantSpec<V, N> internally_tagged(std::string_view name, std::string_view tag,
                                                  const std::string_view (&names)[N]) {
  static_assert(N == std::variant_size_v<V>, "one name per alternative");
  JsonVariantSpec<V, N> r{name, JsonTagging::Internal, tag, {}};
  for (std::size_t i = 0; i < N; ++i) r.names[i] = names[i];
  return r;
}

namespace detail {
template <class A>
constexpr bool is_unit_alternative() {
  if constexpr (JsonRecordType<A>) {
    return JsonCodec<A>::N == 0;
  } else {
    return std::is_empty_v<A> && !JsonCustom<A> && !JsonVariantType<A>;
  }
}
template <class A>
constexpr bool is_struct_variant() {
  if constexpr (kIsBoxed<A>) {
    return is_struct_variant<typename BoxedValue<A>::type>();
  } else if constexpr (JsonRecordType<A>) {
    return JsonCodec<A>::spec.is_struct_variant;
  } else {
    return false;
  }
}
}  // namespace detail

template <JsonVariantType V>
struct JsonCodec<V> {
  static constexpr auto spec = json_variant(JsonTag<V>{});
  static constexpr std::size_t N = std::variant_size_v<V>;

  static std::string expecting() {
    if (spec.tagging == JsonTagging::Internal) return "internally tagged enum " + std::string(spec.name);
    return "enum " + std::string(spec.name);
  }

  static std::string_view name_of(const V& v) { return spec.names[v.index()]; }

  static Json write(const V& v) {
    return std::visit(
        [&](const auto& alt) -> Json {
          using A = std::decay_t<decltype(alt)>;
          std::string_view name = spec.names[v.index()];
          if (spec.tagging == JsonTagging::External) {
            if constexpr (detail::is_unit_alternative<A>()) {
              return Json(std::string(name));
            } else {
              JsonObject o;
              o.push_back_new(std::string(name), JsonCodec<A>::write(alt));
              return Json(std::move(o));
            }
          }
          JsonObject o;
          o.push_back_new(std::string(spec.tag), Json(std::string(name)));
          if constexpr (detail::is_unit_alternative<A>()) {
            // tag only
          } else if constexpr (JsonRecordType<A>) {
            JsonCodec<A>::write_fields(alt, o);
          } else {
            Json inner = JsonCodec<A>::write(alt);
            if (JsonObject* io = inner.if_object()) {
              for (auto& [k, x] : *io) o.insert_or_assign(k, std::move(x));
            } else {
              throw JsonError("cannot tag a non-object variant of " + std::string(spec.name));
            }
          }
          return Json(std::move(o));
        },
        v);
  }

  static V read(const Json& j) {
    return spec.tagging == JsonTagging::External ? read_external(j) : read_internal(j);
  }

 private:
  static std::size_t index_of(std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
      if (spec.names[i] == name) return i;
    }
    throw_unknown_variant(name, std::span<const std::string_view>(spec.names.data(), N));
  }

  template <std::size_t I = 0>
  static V read_alternative(std::size_t i, const Json* payload, const JsonObject* tagged_object) {
    if constexpr (I == N) {
      throw JsonError("variant index out of range");
    } else {
      if (i != I) return read_alternative<I + 1>(i, payload, tagged_object);
      using A = std::variant_alternative_t<I, V>;
      std::string variant_name = std::string(spec.name) + "::" + std::string(spec.names[I]);
      if constexpr (detail::is_unit_alternative<A>()) {
        if (payload && !payload->is_null()) throw_invalid_type(*payload, "unit variant " + variant_name);
        return V(std::in_place_index<I>);
      } else {
        if (tagged_object) {
          if constexpr (JsonRecordType<A>) {
            return V(std::in_place_index<I>, JsonCodec<A>::read_object(*tagged_object, spec.tag));
          } else {
            JsonObject rest = *tagged_object;
            rest.shift_remove(spec.tag);
            return V(std::in_place_index<I>, JsonCodec<A>::read(Json(std::move(rest))));
          }
        }
        if (!payload) {
          throw_invalid_type_text("unit variant",
                                  detail::is_struct_variant<A>() ? "struct variant" : "newtype variant");
        }
        return V(std::in_place_index<I>, JsonCodec<A>::read(*payload));
      }
    }
  }

  static V read_external(const Json& j) {
    if (const std::string* s = j.if_string()) return read_alternative(index_of(*s), nullptr, nullptr);
    if (const JsonObject* o = j.if_object()) {
      // A variant key given twice collapses to one member; it is still two keys.
      if (o->size() != 1 || o->duplicate_keys()) throw_invalid_value("map", "map with a single key");
      const auto& m = o->member(0);
      return read_alternative(index_of(m.first), &m.second, nullptr);
    }
    throw_invalid_type(j, "string or map");
  }

  static V read_internal(const Json& j) {
    const JsonObject* o = j.if_object();
    if (!o) throw_invalid_type(j, expecting());
    const Json* tag = o->find(spec.tag);
    if (!tag) throw_missing_field(spec.tag);
    if (const auto* dups = o->duplicate_keys(); dups && detail::contains_key(*dups, spec.tag)) {
      throw_duplicate_field(spec.tag);
    }
    const std::string* name = tag->if_string();
    if (!name) throw_invalid_type(*tag, "variant identifier");
    return read_alternative(index_of(*name), nullptr, o);
  }
};

template <JsonVariantType V>
std::string_view variant_name(const V& v) {
  return JsonCodec<V>::name_of(v);
}

}  // namespace kelvo_base
