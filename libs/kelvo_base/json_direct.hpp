// Writes a value's JSON text straight from the value, byte for byte what
// write_json(out, to_json(value)) (or write_json_pretty) gives, without first
// building the Json tree: a record holding a long text (a prompt of tens of
// megabytes) is then held once more as its text, not twice (tree and text).
//
// Records, strings, scalars, enumerations, date-times, optionals, lists, sets,
// sorted maps, JSON values and tagged unions of records are written directly;
// any other value (a type with a form of its own, an insertion-ordered map, a
// field with a codec of its own) goes through its own codec's tree, written by
// the tree writer itself.
//
// A type with a form of its own can spare that tree in two ways, found by
// argument-dependent lookup:
//   const Json& json_tree_ref(const T&)           the Json it is written as, held by the value
//   void json_append_compact(std::string&, const T&)
//                                                 appends the compact text of json_write(value)
//   void json_append_pretty(std::string&, const T&, std::size_t depth)
//                                                 appends what the pretty tree writer makes of
//                                                 json_write(value) found `depth` levels inside
// (the pretty writers still build the tree of a type without the third).
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_base {

template <class T>
class BoxedVector;

namespace detail {

// Hands the text written so far to a sink and empties it.
using JsonSpill = std::function<void(std::string_view)>;

// As write_json (pretty: write_json_pretty) writes a value found `depth`
// levels inside another: trees inside records are written by the tree writer,
// so the two share one layout. With `spill`, `out` is handed on whenever it
// has grown past a piece (between members, and through a long string).
void write_json_nested(std::string& out, const Json& value, std::size_t depth, bool pretty,
                       const JsonSpill* spill = nullptr);
void write_json_nested(std::string& out, const JsonObject& value, std::size_t depth, bool pretty,
                       const JsonSpill* spill = nullptr);
void write_json_nested(std::string& out, const JsonArray& value, std::size_t depth, bool pretty,
                       const JsonSpill* spill = nullptr);
// The size past which a spilling writer hands its text on.
inline constexpr std::size_t kJsonSpillPiece = 64 * 1024;
// What write_json_string appends, handed to `spill` whenever `out` has grown
// past a piece: a long string is escaped piece by piece.
void write_json_string_spilled(std::string& out, std::string_view text, const JsonSpill& spill);
// Appends `bytes` as they are, handed to `spill` whenever `out` has grown
// past a piece: a long run goes through a piece at a time.
void append_spilled(std::string& out, std::string_view bytes, const JsonSpill& spill);

// The spill of the direct writer that is writing into `out` on this thread
// right now, if any: a type that writes its own compact text into the
// writer's buffer (an event's payload) spills through it too.
const JsonSpill* json_spill_for(const std::string& out) noexcept;
// Makes `spill` the one json_spill_for(out) finds while it lives.
class JsonSpillScope {
 public:
  JsonSpillScope(const std::string& out, const JsonSpill* spill) noexcept;
  ~JsonSpillScope();
  JsonSpillScope(const JsonSpillScope&) = delete;
  JsonSpillScope& operator=(const JsonSpillScope&) = delete;

 private:
  const std::string* out_before_;
  const JsonSpill* spill_before_;
};
// The date-time's JSON string, as JsonCodec<DateTime>::write gives it (and
// its JsonError); `out` is unchanged on failure.
void write_json_date_time(std::string& out, const DateTime& value);

template <class T>
struct IsVectorOf : std::false_type {};
template <class T, class A>
struct IsVectorOf<std::vector<T, A>> : std::true_type {};
// Written as the list it holds, without a tree of it.
template <class T>
struct IsVectorOf<BoxedVector<T>> : std::true_type {};
template <class T>
struct IsSetOf : std::false_type {};
template <class T, class C, class A>
struct IsSetOf<std::set<T, C, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// The integer types whose codec writes a JSON number.
template <class T>
inline constexpr bool kJsonInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
void write_json_integer(std::string& out, T value) {
  char buf[24];
  auto written = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(written.ptr - buf));
}

template <bool Pretty>
class DirectJsonWriter {
 public:
  // With `spill`, the text is handed on whenever it has grown past a piece
  // and a long string is escaped piece by piece, so no more than about one
  // piece is held at a time.
  explicit DirectJsonWriter(std::string& out, const JsonSpill* spill = nullptr) : out_(out), spill_(spill) {}

  template <class T>
  void value(const T& v) {
    if constexpr (kIsBoxed<T>) {
      value(*v);
    } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, JsonObject> || std::is_same_v<T, JsonArray>) {
      json(v);
    } else if constexpr (requires { json_text(v); }) {
      // A type written as a string that it holds: no tree copy of the text,
      // nor a decoded one of a text still kept as its escaped bytes.
      if constexpr (requires { json_escaped_text(v); }) {
        if (const auto* escaped = json_escaped_text(v)) {
          json(Json(*escaped));
          return;
        }
      }
      string(json_text(v));
    } else if constexpr (requires { { json_tree_ref(v) } -> std::same_as<const Json&>; }) {
      json(json_tree_ref(v));
    } else if constexpr (!Pretty && requires(std::string& text) { json_append_compact(text, v); }) {
      const JsonSpillScope scope(out_, spill_);
      json_append_compact(out_, v);
      spill_if_full();
    } else if constexpr (Pretty && requires(std::string& text) { json_append_pretty(text, v, std::size_t{0}); }) {
      const JsonSpillScope scope(out_, spill_);
      json_append_pretty(out_, v, depth_);
      spill_if_full();
    } else if constexpr (JsonCustom<T>) {
      json(JsonCodec<T>::write(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
      string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (kJsonInteger<T>) {
      write_json_integer(out_, v);
    } else if constexpr (std::is_same_v<T, double>) {
      write_json_double(out_, v);
    } else if constexpr (std::is_same_v<T, float>) {
      write_json_float(out_, v);
    } else if constexpr (std::is_same_v<T, DateTime>) {
      write_json_date_time(out_, v);
    } else if constexpr (JsonEnumType<T>) {
      write_json_string(out_, JsonCodec<T>::name_of(v));
    } else if constexpr (IsOptional<T>::value) {
      if (v) {
        value(*v);
      } else {
        out_ += "null";
      }
    } else if constexpr ((IsVectorOf<T>::value && !std::is_same_v<T, std::vector<bool>>) || IsSetOf<T>::value) {
      if (v.empty()) {
        out_ += "[]";
        return;
      }
      out_ += '[';
      ++depth_;
      bool first = true;
      for (const auto& element : v) {
        if (!first) out_ += ',';
        first = false;
        if constexpr (Pretty) newline();
        value(element);
        spill_if_full();
      }
      --depth_;
      if constexpr (Pretty) newline();
      out_ += ']';
    } else if constexpr (IsStringMap<T>::value) {
      bool open = false;
      for (const auto& [k, element] : v) {
        key(k, open);
        value(element);
        spill_if_full();
      }
      close(open);
    } else if constexpr (JsonRecordType<T>) {
      bool open = false;
      fields(v, open);
      close(open);
    } else if constexpr (JsonVariantType<T>) {
      variant(v);
    } else {
      json(JsonCodec<T>::write(v));
    }
  }

 private:
  void spill_if_full() {
    if (spill_ != nullptr && out_.size() >= kJsonSpillPiece) {
      (*spill_)(out_);
      out_.clear();
    }
  }

  void string(std::string_view text) {
    if (spill_ == nullptr) {
      write_json_string(out_, text);
    } else {
      write_json_string_spilled(out_, text, *spill_);
    }
  }

  void newline() {
    out_ += '\n';
    out_.append(depth_ * 2, ' ');
  }

  // The object's '{' is written with its first member: an object left
  // without members is "{}".
  void key(std::string_view k, bool& open) {
    const char lead = open ? ',' : '{';
    if (!open) {
      ++depth_;
      open = true;
    }
    if constexpr (!Pretty) {
      // A record's key is short plain text: its comma or brace, quotes and
      // colon go in with one append.
      char buf[64];
      if (k.size() <= sizeof buf - 4 && std::all_of(k.begin(), k.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80 && c != '"' &&
                   c != '\\';
          })) {
        buf[0] = lead;
        buf[1] = '"';
        std::copy(k.begin(), k.end(), buf + 2);
        buf[k.size() + 2] = '"';
        buf[k.size() + 3] = ':';
        out_.append(buf, k.size() + 4);
        return;
      }
    }
    out_ += lead;
    if constexpr (Pretty) newline();
    write_json_string(out_, k);
    out_ += Pretty ? ": " : ":";
  }
  void close(bool open) {
    if (!open) {
      out_ += "{}";
      return;
    }
    --depth_;
    if constexpr (Pretty) newline();
    out_ += '}';
  }

  // The members a record's codec writes, in its order and with its rules
  // for leaving one out.
  template <class T>
  void fields(const T& v, bool& open) {
    JsonCodec<T>::spec.fields.apply([&](const auto&... f) { (field(f, v, open), ...); });
  }
  template <class F, class T>
  void field(const F& f, const T& v, bool& open) {
    using M = typename F::member_type;
    const M& m = v.*(f.member);
    if (f.left_out(m)) return;
    key(f.key, open);
    if (f.writer) {
      json(f.writer(m));
    } else {
      value(m);
    }
  }

  template <class V>
  void variant(const V& v) {
    using Codec = JsonCodec<V>;
    const std::string_view name = Codec::spec.names[v.index()];
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          if constexpr (Codec::spec.tagging == JsonTagging::External) {
            if constexpr (is_unit_alternative<A>()) {
              write_json_string(out_, name);
            } else {
              bool open = false;
              key(name, open);
              value(alt);
              close(open);
            }
          } else if constexpr (is_unit_alternative<A>() || JsonRecordType<A>) {
            bool open = false;
            key(Codec::spec.tag, open);
            write_json_string(out_, name);
            if constexpr (!is_unit_alternative<A>()) fields(alt, open);
            close(open);
          } else {
            // A tagged value that is not a record merges its own object.
            json(Codec::write(v));
          }
        },
        v);
  }

  template <class J>
  void json(const J& j) {
    write_json_nested(out_, j, depth_, Pretty, spill_);
    spill_if_full();
  }

  std::string& out_;
  const JsonSpill* spill_ = nullptr;
  std::size_t depth_ = 0;
};

template <bool Pretty, class T>
void append_direct(std::string& out, const T& value) {
  // A failing writer leaves `out` as it was, as a tree built first would.
  const std::size_t size = out.size();
  try {
    DirectJsonWriter<Pretty>(out).value(value);
  } catch (...) {
    out.resize(size);
    throw;
  }
}

}  // namespace detail

// Appends what write_json(out, to_json(value)) appends.
template <class T>
void write_json_direct(std::string& out, const T& value) {
  detail::append_direct<false>(out, value);
}

// Appends what write_json_pretty(out, to_json(value)) appends.
template <class T>
void write_json_pretty_direct(std::string& out, const T& value) {
  detail::append_direct<true>(out, value);
}

// Appends what write_json_direct appends, handing `spill` the text in `out`
// whenever it has grown past a piece (about 64 KiB): `out` then holds what
// came after the last piece handed on. On failure `spill` may have had a part
// and `out` holds some of the rest.
template <class T>
void write_json_direct(std::string& out, const T& value, const detail::JsonSpill& spill) {
  detail::DirectJsonWriter<false>(out, &spill).value(value);
}

// Hands `sink`, in pieces of about 64 KiB, what write_json_pretty_direct
// would append: a record holding a long text is written out without its
// whole JSON text ever being held. On failure the sink may have had a part.
template <class T>
void write_json_pretty_streamed(const T& value, const detail::JsonSpill& sink) {
  std::string out;
  detail::DirectJsonWriter<true>(out, &sink).value(value);
  if (!out.empty()) sink(out);
}

}  // namespace kelvo_base
