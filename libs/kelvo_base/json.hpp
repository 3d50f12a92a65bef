// JSON value with insertion-ordered objects, exact integer kinds and our own
// writer. Every stored and wire form of the system goes through this type, so
// key order, number kinds and escaping here are part of every format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo_base {

// A failure to read or write JSON; what() is the whole message.
class JsonError : public std::runtime_error {
 public:
  explicit JsonError(const std::string& message) : std::runtime_error(message) {}
};

class Json;
struct JsonMember;
class JsonEscapedString;
using JsonArray = std::vector<Json>;

// From this size a long value (an answer's text, a stream's chunks) is shared
// by the trees made of the records that hold it rather than copied into each:
// the thread store shares such values between its records too.
inline constexpr std::size_t kJsonSharedFrom = std::size_t{512} << 10;

// An integer beyond 64 bits, kept as the text it was read from. Only the id
// of a request envelope is read so (parse_request_json): a client may use
// any number there, and its answer must carry back the very number sent.
// It is a number of the Double kind to every reader; only the writer of
// this file and equality see the digits.
struct JsonWideInteger {
  std::string digits;
  friend bool operator==(const JsonWideInteger&, const JsonWideInteger&) = default;
};

// An object that keeps its members in insertion order. Inserting a present
// key replaces the value in place. Large objects carry a hash index so that
// lookups stay cheap.
class JsonObject {
 public:
  using Member = std::pair<std::string, Json>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  JsonObject() noexcept;
  JsonObject(std::initializer_list<JsonMember> members);
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void reserve(std::size_t n);
  void clear() noexcept;

  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const Member& member(std::size_t i) const;

  Json* find(std::string_view key) noexcept;
  const Json* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Throws JsonError when the key is absent.
  Json& at(std::string_view key);
  const Json& at(std::string_view key) const;
  // Inserts null when absent.
  Json& operator[](std::string_view key);

  // Replaces a present key's value in place, else appends.
  Json& insert_or_assign(std::string key, Json value);
  // Appends without looking for the key; the caller guarantees it is new.
  Json& push_back_new(std::string key, Json value);
  // Removes by moving the last member into the removed one's place.
  bool swap_remove(std::string_view key);
  // Removes and shifts the later members down, keeping their order.
  bool shift_remove(std::string_view key);

  // Keys that a record-reading parse saw more than once in this object. A
  // parse artifact, not part of the value: copies and comparisons ignore it.
  const std::vector<std::string>* duplicate_keys() const noexcept;
  void mark_duplicate(std::string_view key);

  // Order-insensitive, like two maps.
  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  struct Extra;
  std::ptrdiff_t index_of(std::string_view key) const noexcept;
  void index_insert(std::size_t pos);
  void rebuild_index();

  std::vector<Member> members_;
  std::unique_ptr<Extra> extra_;
};

class Json {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Uint, Int, Double, String, Array, Object };

  Json() noexcept : v_(nullptr) {}
  Json(std::nullptr_t) noexcept : v_(nullptr) {}
  Json(bool b) noexcept : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Json(I i) noexcept {
    // Non-negative integers are always kept unsigned so that equal numbers
    // compare equal whatever type they were built from.
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
      } else {
        v_ = static_cast<std::uint64_t>(i);
      }
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  Json(double d) noexcept : v_(d) {}
  // Kept as a 32-bit float so that it prints in its own shortest form.
  Json(float f) noexcept : v_(f) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) noexcept : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  // A string whose copies share one immutable buffer (a long answer's text
  // held by a parsed event and by the transcript at once). Readers see it as
  // any string; a mutable access copies it into a string of its own first.
  explicit Json(std::shared_ptr<const std::string> s) noexcept {
    if (s) {
      v_ = std::move(s);
    } else {
      v_ = std::string();
    }
  }
  // A long string kept as its escaped bytes in the text it was parsed from
  // (json_escaped.hpp); readers see it as any string.
  explicit Json(std::shared_ptr<const JsonEscapedString> s) noexcept;
  explicit Json(JsonWideInteger w) noexcept : v_(std::move(w)) {}
  // An array or object whose copies share one immutable tree (a huge
  // answer's chunks in a thread/read answer, held by the thread's records
  // too). Readers see it as the tree itself; a mutable access copies it into
  // a tree of its own first, so the other holders never see the change. Any
  // other value is held as a copy of its own.
  explicit Json(std::shared_ptr<const Json> tree);
  // The same for a tree its caller knows holds an array or object of its
  // own, taken without a look into it: a long input's thousands of kept
  // trees are cold, and reading each one's kind was a miss apiece.
  static Json sharing(std::shared_ptr<const Json> tree) noexcept {
    Json out;
    out.v_ = std::move(tree);
    return out;
  }
  Json(JsonArray a) noexcept : v_(std::move(a)) {}
  Json(JsonObject o) noexcept : v_(std::move(o)) {}
  // {{"key", value}, ...} builds an object.
  Json(std::initializer_list<JsonMember> members);

  static Json array(std::initializer_list<Json> items = {}) { return Json(JsonArray(items)); }
  static Json object() { return Json(JsonObject()); }

  Kind kind() const noexcept;
  bool is_null() const noexcept { return v_.index() == 0; }
  bool is_bool() const noexcept { return v_.index() == 1; }
  bool is_uint() const noexcept { return v_.index() == 2; }
  bool is_int() const noexcept { return v_.index() == 3; }
  bool is_double() const noexcept { return v_.index() == 4 || v_.index() == 5 || v_.index() == 11; }
  bool is_f32() const noexcept { return v_.index() == 5; }
  bool is_integer() const noexcept { return is_uint() || is_int(); }
  bool is_number() const noexcept { return is_integer() || is_double(); }
  bool is_string() const noexcept { return v_.index() == 6 || v_.index() == 9 || v_.index() == 10; }
  bool is_array() const noexcept {
    return v_.index() == 7 || (v_.index() == 12 && shared_tree()->v_.index() == 7);
  }
  bool is_object() const noexcept {
    return v_.index() == 8 || (v_.index() == 12 && shared_tree()->v_.index() == 8);
  }

  // Typed getters: empty / null when the value is of another kind or does
  // not fit.
  std::optional<bool> as_bool() const noexcept;
  std::optional<std::uint64_t> as_u64() const noexcept;
  std::optional<std::int64_t> as_i64() const noexcept;
  std::optional<double> as_f64() const noexcept;
  std::optional<std::string_view> as_str() const noexcept;
  // An escaped string is decoded on this first ask, and kept. (The rarer
  // kinds are out of line: this is inlined wherever a string is read.)
  const std::string* if_string() const noexcept {
    if (auto* own = std::get_if<std::string>(&v_)) return own;
    return v_.index() == 9 || v_.index() == 10 ? held_string() : nullptr;
  }
  // A shared string is copied into one of its own first: the others that
  // share it never see the write.
  std::string* if_string();
  // The buffer a shared string holds, to be shared further; null for any
  // other value.
  const std::shared_ptr<const std::string>* if_shared_string() const noexcept {
    return std::get_if<std::shared_ptr<const std::string>>(&v_);
  }
  // A string kept as its escaped bytes, which a reader may decode as it
  // goes instead of holding it whole; null for any other value.
  const std::shared_ptr<const JsonEscapedString>* if_escaped_string() const noexcept {
    return std::get_if<std::shared_ptr<const JsonEscapedString>>(&v_);
  }
  const JsonWideInteger* if_wide_integer() const noexcept { return std::get_if<JsonWideInteger>(&v_); }
  const JsonArray* if_array() const noexcept {
    if (v_.index() == 12) return std::get_if<JsonArray>(&shared_tree()->v_);
    return std::get_if<JsonArray>(&v_);
  }
  // A shared tree is copied into one of its own first, as if_string does.
  JsonArray* if_array() {
    if (v_.index() == 12) own_tree();
    return std::get_if<JsonArray>(&v_);
  }
  const JsonObject* if_object() const noexcept {
    if (v_.index() == 12) return std::get_if<JsonObject>(&shared_tree()->v_);
    return std::get_if<JsonObject>(&v_);
  }
  JsonObject* if_object() {
    if (v_.index() == 12) own_tree();
    return std::get_if<JsonObject>(&v_);
  }
  // The tree a shared array or object holds, to be shared further; null for
  // any other value.
  const std::shared_ptr<const Json>* if_shared_tree() const noexcept {
    return std::get_if<std::shared_ptr<const Json>>(&v_);
  }

  // Checked getters: throw JsonError naming the kind found.
  bool get_bool() const;
  std::uint64_t get_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t get_int() const { return std::get<std::int64_t>(v_); }
  double get_double() const;
  const std::string& get_string() const;
  std::string& get_string();
  const JsonArray& get_array() const;
  JsonArray& get_array();
  const JsonObject& get_object() const;
  JsonObject& get_object();

  // Object access. operator[] turns null into an empty object first.
  const Json* find(std::string_view key) const noexcept;
  Json* find(std::string_view key);
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  const Json& at(std::string_view key) const;
  Json& at(std::string_view key);
  Json& operator[](std::string_view key);
  Json& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  // Array access. push_back turns null into an empty array first.
  const Json& at(std::size_t i) const;
  Json& operator[](std::size_t i);
  const Json& operator[](std::size_t i) const;
  void push_back(Json v);
  // Elements of an array or members of an object; 0 otherwise.
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // Numbers compare by value within their kind (an integer never equals a
  // double, as in the stored formats); objects as maps.
  friend bool operator==(const Json& a, const Json& b);

  // "string \"x\"", "integer `5`", "floating point `2.5`", "boolean `true`",
  // "null", "map", "sequence": how error messages name a value found.
  std::string describe() const;

 private:
  friend class JsonObject;

  // A shared or an escaped string's text.
  const std::string* held_string() const noexcept;
  const Json* shared_tree() const noexcept { return std::get<12>(v_).get(); }
  // A shared tree replaced by a copy of it of its own.
  void own_tree();

  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, float, std::string, JsonArray, JsonObject,
               std::shared_ptr<const std::string>, std::shared_ptr<const JsonEscapedString>, JsonWideInteger,
               std::shared_ptr<const Json>>
      v_;
};

struct JsonMember {
  std::string key;
  Json value;
};

inline const JsonObject::Member& JsonObject::member(std::size_t i) const { return members_[i]; }

// Parses one JSON text. Objects with a repeated key keep the later value in
// the earlier one's place. Fails on nesting deeper than 128, invalid UTF-8,
// lone surrogate escapes and integers beyond 64 bits.
Json parse_json(std::string_view text);
// As parse_json, but each object also remembers which keys came twice, so
// that record readers can refuse them.
Json parse_json_marking_duplicates(std::string_view text);
// As parse_json_marking_duplicates, for a request envelope: an integer
// beyond 64 bits as the top-level object's "id" is kept as its digits
// (JsonWideInteger) when it is within a double's range. Anywhere else it
// still fails, so that no stored count or value silently loses digits.
Json parse_request_json(std::string_view text);

// Compact text, no whitespace.
// About the written size of a tree, its escapes aside: room for its text
// reserved in one step, or a huge value told from a small one unwritten.
std::size_t json_text_estimate(const Json& value);
std::string to_json_string(const Json& value);
// Two-space indent, "key": value, one member or element per line.
std::string to_json_pretty(const Json& value);
void write_json(std::string& out, const Json& value);
void write_json_pretty(std::string& out, const Json& value);
// A JSON string literal for s, with the writer's escaping.
void write_json_string(std::string& out, std::string_view s);
// Shortest text that reads back to the same number; whole numbers keep ".0".
void write_json_double(std::string& out, double d);
void write_json_float(std::string& out, float f);

}  // namespace kelvo_base
