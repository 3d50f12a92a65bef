#include "kelvo_base/json.hpp"
#include "kelvo_base/json_stream.hpp"

#include "kelvo_base/growing_text.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_escaped.hpp"
#include "kelvo_base/json_peek.hpp"
#include "kelvo_base/json_string_pieces.hpp"
#include "kelvo_base/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include <boost/json/basic_parser_impl.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvo_base {

// ---------------------------------------------------------------------------
// JsonObject

namespace {
constexpr std::size_t kIndexThreshold = 16;
constexpr std::uint32_t kEmptySlot = 0xffffffffu;

std::size_t hash_key(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
}  // namespace

struct JsonObject::Extra {
  // Open addressing over member positions; empty when the object is small.
  std::vector<std::uint32_t> slots;
  std::vector<std::string> duplicates;
};

JsonObject::JsonObject() noexcept = default;

JsonObject::JsonObject(std::initializer_list<JsonMember> members) {
  members_.reserve(members.size());
  for (const JsonMember& m : members) insert_or_assign(m.key, m.value);
}

JsonObject::JsonObject(const JsonObject& other) : members_(other.members_) {
  if (members_.size() > kIndexThreshold) rebuild_index();
}

JsonObject::JsonObject(JsonObject&& other) noexcept = default;

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    members_ = other.members_;
    extra_.reset();
    if (members_.size() > kIndexThreshold) rebuild_index();
  }
  return *this;
}

JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
JsonObject::~JsonObject() = default;

std::size_t JsonObject::size() const noexcept { return members_.size(); }
bool JsonObject::empty() const noexcept { return members_.empty(); }
void JsonObject::reserve(std::size_t n) { members_.reserve(n); }
void JsonObject::clear() noexcept {
  members_.clear();
  extra_.reset();
}
JsonObject::iterator JsonObject::begin() noexcept { return members_.begin(); }
JsonObject::iterator JsonObject::end() noexcept { return members_.end(); }
JsonObject::const_iterator JsonObject::begin() const noexcept { return members_.begin(); }
JsonObject::const_iterator JsonObject::end() const noexcept { return members_.end(); }

std::ptrdiff_t JsonObject::index_of(std::string_view key) const noexcept {
  if (extra_ && !extra_->slots.empty()) {
    const auto& slots = extra_->slots;
    std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash_key(key) & mask;; i = (i + 1) & mask) {
      std::uint32_t pos = slots[i];
      if (pos == kEmptySlot) return -1;
      if (members_[pos].first == key) return static_cast<std::ptrdiff_t>(pos);
    }
  }
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].first == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void JsonObject::index_insert(std::size_t pos) {
  auto& slots = extra_->slots;
  std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash_key(members_[pos].first) & mask;; i = (i + 1) & mask) {
    if (slots[i] == kEmptySlot) {
      slots[i] = static_cast<std::uint32_t>(pos);
      return;
    }
  }
}

void JsonObject::rebuild_index() {
  if (!extra_) extra_ = std::make_unique<Extra>();
  if (members_.size() <= kIndexThreshold) {
    extra_->slots.clear();
    return;
  }
  std::size_t cap = 32;
  while (cap < members_.size() * 2) cap *= 2;
  extra_->slots.assign(cap, kEmptySlot);
  for (std::size_t i = 0; i < members_.size(); ++i) index_insert(i);
}

Json* JsonObject::find(std::string_view key) noexcept {
  std::ptrdiff_t i = index_of(key);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

const Json* JsonObject::find(std::string_view key) const noexcept {
  std::ptrdiff_t i = index_of(key);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

Json& JsonObject::at(std::string_view key) {
  Json* v = find(key);
  if (!v) throw JsonError("missing key `" + std::string(key) + "`");
  return *v;
}

const Json& JsonObject::at(std::string_view key) const {
  const Json* v = find(key);
  if (!v) throw JsonError("missing key `" + std::string(key) + "`");
  return *v;
}

Json& JsonObject::operator[](std::string_view key) {
  if (Json* v = find(key)) return *v;
  return push_back_new(std::string(key), Json());
}

Json& JsonObject::insert_or_assign(std::string key, Json value) {
  if (Json* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  return push_back_new(std::move(key), std::move(value));
}

Json& JsonObject::push_back_new(std::string key, Json value) {
  members_.emplace_back(std::move(key), std::move(value));
  std::size_t n = members_.size();
  if (n > kIndexThreshold) {
    if (!extra_ || extra_->slots.empty() || extra_->slots.size() < n * 2) {
      rebuild_index();
    } else {
      index_insert(n - 1);
    }
  }
  return members_.back().second;
}

bool JsonObject::swap_remove(std::string_view key) {
  std::ptrdiff_t i = index_of(key);
  if (i < 0) return false;
  auto pos = static_cast<std::size_t>(i);
  if (pos + 1 != members_.size()) members_[pos] = std::move(members_.back());
  members_.pop_back();
  if (extra_ && !extra_->slots.empty()) rebuild_index();
  return true;
}

bool JsonObject::shift_remove(std::string_view key) {
  std::ptrdiff_t i = index_of(key);
  if (i < 0) return false;
  members_.erase(members_.begin() + i);
  if (extra_ && !extra_->slots.empty()) rebuild_index();
  return true;
}

const std::vector<std::string>* JsonObject::duplicate_keys() const noexcept {
  if (!extra_ || extra_->duplicates.empty()) return nullptr;
  return &extra_->duplicates;
}

void JsonObject::mark_duplicate(std::string_view key) {
  if (!extra_) extra_ = std::make_unique<Extra>();
  auto& d = extra_->duplicates;
  if (std::find(d.begin(), d.end(), key) == d.end()) d.emplace_back(key);
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a.members_) {
    const Json* other = b.find(k);
    if (!other || !(*other == v)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Json

Json::Json(std::initializer_list<JsonMember> members) : v_(JsonObject(members)) {}

Json::Json(std::shared_ptr<const JsonEscapedString> s) noexcept {
  if (s) {
    v_ = std::move(s);
  } else {
    v_ = std::string();
  }
}

Json::Json(std::shared_ptr<const Json> tree) {
  if (!tree) return;
  if (tree->v_.index() == 12) {
    v_ = std::get<12>(tree->v_);
  } else if (tree->is_array() || tree->is_object()) {
    v_ = std::move(tree);
  } else {
    *this = *tree;
  }
}

void Json::own_tree() {
  // Copied before the shared one is let go: it may be all that holds it.
  Json own = *shared_tree();
  v_ = std::move(own.v_);
}

const std::string* Json::held_string() const noexcept {
  if (auto* shared = std::get_if<std::shared_ptr<const std::string>>(&v_)) return shared->get();
  return std::get<std::shared_ptr<const JsonEscapedString>>(v_)->decoded().get();
}

Json::Kind Json::kind() const noexcept {
  if (v_.index() == 12) return shared_tree()->kind();
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2: return Kind::Uint;
    case 3: return Kind::Int;
    case 4:
    case 5:
    case 11: return Kind::Double;
    case 6:
    case 9:
    case 10: return Kind::String;
    case 7: return Kind::Array;
    default: return Kind::Object;
  }
}

std::string* Json::if_string() {
  if (auto* shared = std::get_if<std::shared_ptr<const std::string>>(&v_)) {
    std::string own(**shared);
    v_ = std::move(own);
  } else if (v_.index() == 10) {
    std::string own(*held_string());
    v_ = std::move(own);
  }
  return std::get_if<std::string>(&v_);
}

static_assert(sizeof(Json) <= 40, "every tree holds many of these");

std::optional<bool> Json::as_bool() const noexcept {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Json::as_u64() const noexcept {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Json::as_i64() const noexcept {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

namespace {
// The parser keeps only digits whose value is a finite double.
double wide_integer_value(const std::string& digits) noexcept {
  double d = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), d);
  return d;
}
}  // namespace

std::optional<double> Json::as_f64() const noexcept {
  switch (v_.index()) {
    case 2: return static_cast<double>(std::get<2>(v_));
    case 3: return static_cast<double>(std::get<3>(v_));
    case 4: return std::get<4>(v_);
    case 5: return static_cast<double>(std::get<5>(v_));
    case 11: return wide_integer_value(std::get<11>(v_).digits);
    default: return std::nullopt;
  }
}

std::optional<std::string_view> Json::as_str() const noexcept {
  if (auto* s = if_string()) return std::string_view(*s);
  return std::nullopt;
}

namespace {
[[noreturn]] void wrong_kind(const Json& j, const char* expected) {
  throw JsonError("invalid type: " + j.describe() + ", expected " + expected);
}
}  // namespace

bool Json::get_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  wrong_kind(*this, "a boolean");
}

double Json::get_double() const {
  if (auto d = as_f64()) return *d;
  wrong_kind(*this, "f64");
}

const std::string& Json::get_string() const {
  if (auto* s = if_string()) return *s;
  wrong_kind(*this, "a string");
}

std::string& Json::get_string() {
  if (auto* s = if_string()) return *s;
  wrong_kind(*this, "a string");
}

const JsonArray& Json::get_array() const {
  if (auto* a = if_array()) return *a;
  wrong_kind(*this, "a sequence");
}

JsonArray& Json::get_array() {
  if (auto* a = if_array()) return *a;
  wrong_kind(*this, "a sequence");
}

const JsonObject& Json::get_object() const {
  if (auto* o = if_object()) return *o;
  wrong_kind(*this, "a map");
}

JsonObject& Json::get_object() {
  if (auto* o = if_object()) return *o;
  wrong_kind(*this, "a map");
}

const Json* Json::find(std::string_view key) const noexcept {
  if (auto* o = if_object()) return o->find(key);
  return nullptr;
}

Json* Json::find(std::string_view key) {
  if (auto* o = if_object()) return o->find(key);
  return nullptr;
}

const Json& Json::at(std::string_view key) const { return get_object().at(key); }
Json& Json::at(std::string_view key) { return get_object().at(key); }

Json& Json::operator[](std::string_view key) {
  if (is_null()) v_ = JsonObject();
  return get_object()[key];
}

const Json& Json::at(std::size_t i) const {
  const JsonArray& a = get_array();
  if (i >= a.size()) throw JsonError("index " + std::to_string(i) + " out of range");
  return a[i];
}

Json& Json::operator[](std::size_t i) {
  JsonArray& a = get_array();
  if (i >= a.size()) throw JsonError("index " + std::to_string(i) + " out of range");
  return a[i];
}

const Json& Json::operator[](std::size_t i) const { return at(i); }

void Json::push_back(Json v) {
  if (is_null()) v_ = JsonArray();
  get_array().push_back(std::move(v));
}

std::size_t Json::size() const noexcept {
  if (auto* a = if_array()) return a->size();
  if (auto* o = if_object()) return o->size();
  return 0;
}

bool operator==(const Json& a, const Json& b) {
  // A shared tree equals an array or object of its own with the same content.
  if (a.v_.index() == 12 || b.v_.index() == 12) {
    const Json& x = a.v_.index() == 12 ? *a.shared_tree() : a;
    const Json& y = b.v_.index() == 12 ? *b.shared_tree() : b;
    return &x == &y || x == y;
  }
  // A wide integer is the number it was read as, never the nearest double.
  if (a.v_.index() == 11 || b.v_.index() == 11) return a.v_ == b.v_;
  // f64 and f32 are one kind; compare them by value.
  if (a.is_double() && b.is_double()) return *a.as_f64() == *b.as_f64();
  // Two escaped strings are written as the writer writes them: equal bytes
  // are equal texts, and the texts need not be decoded to tell.
  const auto* x_escaped = a.if_escaped_string();
  const auto* y_escaped = b.if_escaped_string();
  if (x_escaped != nullptr && y_escaped != nullptr) {
    return *x_escaped == *y_escaped || (*x_escaped)->escaped() == (*y_escaped)->escaped();
  }
  if (x_escaped != nullptr || y_escaped != nullptr) {
    const JsonEscapedString& escaped = x_escaped != nullptr ? **x_escaped : **y_escaped;
    const std::string* other = (x_escaped != nullptr ? b : a).if_string();
    if (other == nullptr || other->size() != escaped.decoded_size()) return false;
    std::size_t at = 0;
    bool same = true;
    escaped.decode([&](std::string_view piece) {
      same = same && other->compare(at, piece.size(), piece) == 0;
      at += piece.size();
    });
    return same;
  }
  // A shared string equals an owned one of the same text.
  if (a.v_.index() == 9 || b.v_.index() == 9) {
    const std::string* x = a.if_string();
    const std::string* y = b.if_string();
    return x != nullptr && y != nullptr && (x == y || *x == *y);
  }
  return a.v_ == b.v_;
}

namespace {
void append_debug_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}
}  // namespace

std::string Json::describe() const {
  if (v_.index() == 12) return shared_tree()->describe();
  std::string out;
  switch (v_.index()) {
    case 0: return "null";
    case 1: return std::get<1>(v_) ? "boolean `true`" : "boolean `false`";
    case 2: return "integer `" + std::to_string(std::get<2>(v_)) + "`";
    case 3: return "integer `" + std::to_string(std::get<3>(v_)) + "`";
    case 4:
      out = "floating point `";
      write_json_double(out, std::get<4>(v_));
      out += '`';
      return out;
    case 5:
      out = "floating point `";
      write_json_double(out, static_cast<double>(std::get<5>(v_)));
      out += '`';
      return out;
    case 11: return "integer `" + std::get<11>(v_).digits + "`";
    case 6:
    case 9:
    case 10:
      out = "string ";
      append_debug_quoted(out, *if_string());
      return out;
    case 7: return "sequence";
    default: return "map";
  }
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

namespace bj = boost::json;

class Builder {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  explicit Builder(bool mark_duplicates, bool wide_top_id = false)
      : mark_duplicates_(mark_duplicates), wide_top_id_(wide_top_id) {
    values_.reserve(64);
    keys_.reserve(64);
  }

  // The whole text being parsed, when it is all at hand: a string with
  // escapes is then built in a buffer of its final size, found by looking
  // ahead for its closing quote, and the buffer becomes the value.
  void set_input(std::string_view text) {
    input_begin_ = text.data();
    input_end_ = text.data() + text.size();
  }

  // The bytes of a streamed text from the piece about to be parsed on,
  // where its size is known (0: not known): a string that grows long gets
  // room for them at once, no string being longer, rather than room
  // doubled step by step and a copy at its size at the end.
  void set_unread(std::size_t bytes) noexcept { unread_ = bytes; }

  Json take() { return std::move(values_.back()); }
  // A string value equal to `text` shares it, compared as it arrives and
  // never built.
  void share_equal(std::shared_ptr<const std::string> text) {
    if (text && text->empty()) text.reset();
    known_ = std::move(text);
  }
  const std::string& failure() const { return failure_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    key_end_ = nullptr;
    ++depth_;
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    key_end_ = nullptr;
    if (++depth_ == 1) top_is_object_ = true;
    return true;
  }

  bool on_array_end(std::size_t n, bj::error_code&) {
    key_end_ = nullptr;
    --depth_;
    JsonArray a;
    a.reserve(n);
    auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    std::move(first, values_.end(), std::back_inserter(a));
    values_.erase(first, values_.end());
    values_.emplace_back(std::move(a));
    return true;
  }

  bool on_object_end(std::size_t n, bj::error_code&) {
    key_end_ = nullptr;
    --depth_;
    JsonObject o;
    o.reserve(n);
    auto vfirst = values_.end() - static_cast<std::ptrdiff_t>(n);
    auto kfirst = keys_.end() - static_cast<std::ptrdiff_t>(n);
    if (n <= 1) {
      if (n == 1) o.push_back_new(std::move(*kfirst), std::move(*vfirst));
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        std::string& key = kfirst[static_cast<std::ptrdiff_t>(i)];
        Json& value = vfirst[static_cast<std::ptrdiff_t>(i)];
        if (Json* present = o.find(key)) {
          *present = std::move(value);
          if (mark_duplicates_) o.mark_duplicate(key);
        } else {
          o.push_back_new(std::move(key), std::move(value));
        }
      }
    }
    values_.erase(vfirst, values_.end());
    keys_.erase(kfirst, keys_.end());
    values_.emplace_back(std::move(o));
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (known_) {
      if (!in_parts_) {
        in_parts_ = true;
        matching_ = true;
        matched_ = 0;
      }
      if (matching_) {
        if (matches_known(s)) {
          matched_ += s.size();
          return true;
        }
        unmatch();
      }
    }
    if (buf_.empty()) reserve_for_string(s);
    reserve_for_unread(s.size());
    // A huge string streamed in pieces grows without being held twice.
    append_growing(buf_, std::string_view(s.data(), s.size()));
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    key_end_ = nullptr;
    const Reserved next_string(reserved_for_unread_);
    if (known_) {
      const bool parts = std::exchange(in_parts_, false);
      if (!parts) matched_ = 0;
      if (!parts || matching_) {
        matching_ = false;
        if (matches_known(s) && matched_ + s.size() == known_->size()) {
          values_.emplace_back(known_);
          return true;
        }
        if (parts) buf_.assign(known_->data(), matched_);
      }
    }
    if (buf_.empty()) {
      values_.emplace_back(std::string(s.data(), s.size()));
    } else {
      reserve_for_unread(s.size());
      append_growing(buf_, std::string_view(s.data(), s.size()));
      values_.emplace_back(take_buffer());
    }
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (buf_.empty()) {
      keys_.emplace_back(s.data(), s.size());
      // The key's closing quote, where its value's text begins.
      key_end_ = in_input(s) ? s.data() + s.size() : nullptr;
    } else {
      buf_.append(s.data(), s.size());
      keys_.emplace_back(take_buffer());
      key_end_ = nullptr;
    }
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    key_end_ = nullptr;
    num_.clear();
    values_.emplace_back(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    key_end_ = nullptr;
    num_.clear();
    values_.emplace_back(u);
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    key_end_ = nullptr;
    std::string_view text(s.data(), s.size());
    if (!num_.empty()) {
      num_.append(text);
      text = num_;
    }
    bool fractional = text.find_first_of(".eE") != std::string_view::npos;
    if (!fractional) {
      if (wide_top_id_ && depth_ == 1 && top_is_object_ && !keys_.empty() && keys_.back() == "id") {
        double d = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), d).ec == std::errc()) {
          values_.emplace_back(JsonWideInteger{std::string(text)});
          num_.clear();
          return true;
        }
      }
      // The parser turns integers that do not fit 64 bits into doubles; we
      // refuse them so that no id or count silently loses digits.
      failure_ = "number out of range";
      ec = bj::error::not_number;
      num_.clear();
      return false;
    }
    // Re-read the text with the correctly rounded conversion, so that the
    // shortest form we write reads back bit for bit.
    double d = 0;
    const char* begin = text.data();
    auto res = std::from_chars(begin, text.data() + text.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      failure_ = "number out of range";
      ec = bj::error::not_number;
      num_.clear();
      return false;
    }
    num_.clear();
    values_.emplace_back(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    key_end_ = nullptr;
    values_.emplace_back(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    key_end_ = nullptr;
    values_.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // Below this a string is built in the shared buffer and copied out at its
  // size: the many short strings of a stream's chunks reuse one buffer.
  static constexpr std::size_t kOwnBufferFrom = 64 * 1024;
  static constexpr std::size_t kCopyReleasingFrom = std::size_t{1} << 20;

  bool in_input(bj::string_view s) const noexcept {
    return input_begin_ != nullptr && s.data() >= input_begin_ && s.data() + s.size() <= input_end_;
  }

  // The first piece of a string with escapes: when the rest of its text is
  // found in the input, the buffer gets room for all of it at once. Escapes
  // only shrink, so the raw text up to the closing quote bounds the value.
  void reserve_for_string(bj::string_view first) {
    if (input_begin_ == nullptr) return;
    const char* raw = nullptr;
    std::size_t before = 0;
    if (in_input(first)) {
      // The unescaped run the string starts with; its escapes follow it.
      raw = first.data() + first.size();
      before = first.size();
    } else if (key_end_ != nullptr) {
      // The piece is unescaped text already: the string is the value of
      // the key just read, `"key" : "…`.
      const char* p = key_end_ + 1;
      auto skip_space = [&] {
        while (p < input_end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
      };
      skip_space();
      if (p >= input_end_ || *p != ':') return;
      ++p;
      skip_space();
      if (p >= input_end_ || *p != '"') return;
      raw = p + 1;
    } else {
      return;
    }
    const char* close = closing_quote(raw);
    if (close == nullptr) return;
    const std::size_t bound = before + static_cast<std::size_t>(close - raw);
    if (bound >= kOwnBufferFrom && bound > buf_.capacity()) buf_.reserve(bound);
  }

  // Room for the unread bytes (set_unread) once the string being built
  // would pass kCopyReleasingFrom with `more` bytes: once a string, as a
  // bound of all it can still grow by (the piece's parts already built are
  // counted again, which only adds room).
  void reserve_for_unread(std::size_t more) {
    if (unread_ == 0 || reserved_for_unread_ || buf_.size() + more < kCopyReleasingFrom) return;
    reserved_for_unread_ = true;
    if (const std::size_t bound = buf_.size() + unread_; bound > buf_.capacity()) buf_.reserve(bound);
  }

  // The first unescaped quote at or after `raw`, a string's text whose
  // earlier bytes hold no backslash.
  const char* closing_quote(const char* raw) const noexcept {
    for (const char* p = raw; p < input_end_;) {
      const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(input_end_ - p)));
      if (q == nullptr) return nullptr;
      std::size_t slashes = 0;
      for (const char* b = q; b > raw && b[-1] == '\\'; --b) ++slashes;
      if (slashes % 2 == 0) return q;
      p = q + 1;
    }
    return nullptr;
  }

  // The built string: the buffer itself when it holds little room beyond
  // the text (it was sized for it), else a copy at its size, so that no
  // value keeps growth room and the buffer serves the next string.
  std::string take_buffer() {
    if (buf_.size() >= kOwnBufferFrom && buf_.capacity() - buf_.size() <= buf_.size() / 8) {
      std::string out = std::move(buf_);
      buf_ = std::string();
      return out;
    }
    // A huge one (streamed in pieces) is not copied whole beside itself.
    if (buf_.size() >= kCopyReleasingFrom) return take_at_size(buf_);
    std::string out(buf_);
    buf_.clear();
    return out;
  }

  bool matches_known(bj::string_view s) const noexcept {
    return matched_ + s.size() <= known_->size() &&
           (s.empty() || std::memcmp(known_->data() + matched_, s.data(), s.size()) == 0);
  }
  // The string differs from the known text after all: the part that was
  // equal becomes the start of its own buffer.
  void unmatch() {
    matching_ = false;
    append_growing(buf_, std::string_view(known_->data(), matched_));
  }

  bool mark_duplicates_;
  bool wide_top_id_;
  // Open arrays and objects, and whether the outermost is an object: a
  // value at depth 1 under key "id" is then the envelope's id.
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  std::shared_ptr<const std::string> known_;
  bool in_parts_ = false;   // a string's parts are arriving
  bool matching_ = false;   // and so far they are the known text's start
  std::size_t matched_ = 0;
  const char* input_begin_ = nullptr;
  const char* input_end_ = nullptr;
  const char* key_end_ = nullptr;  // just after a key read from the input
  std::size_t unread_ = 0;
  bool reserved_for_unread_ = false;  // for the string being built
  // Clears the flag when the string's last part is taken.
  struct Reserved {
    bool& flag;
    ~Reserved() { flag = false; }
  };
  std::vector<Json> values_;
  std::vector<std::string> keys_;
  std::string buf_;
  std::string num_;
  std::string failure_;
};

std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Json parse_impl(std::string_view text, bool mark_duplicates, bool wide_top_id = false) {
  bj::parse_options opt;
  opt.max_depth = 128;
  bj::basic_parser<Builder> p(opt, mark_duplicates, wide_top_id);
  p.handler().set_input(text);
  bj::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::string msg = p.handler().failure();
    if (msg.empty()) {
      if (ec == bj::error::too_deep) {
        msg = "recursion limit exceeded";
      } else if (ec == bj::error::syntax && n >= text.size()) {
        msg = "EOF while parsing a value";
      } else {
        msg = ec.message();
      }
    }
    throw JsonError(msg + position_text(text, n));
  }
  for (std::size_t i = n; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      throw JsonError("trailing characters" + position_text(text, i + 1));
    }
  }
  return p.handler().take();
}

}  // namespace

struct JsonStreamParser::Impl {
  explicit Impl(bool mark_duplicates) : parser(options(), mark_duplicates) {}
  static bj::parse_options options() {
    bj::parse_options opt;
    opt.max_depth = 128;
    return opt;
  }

  // Line and column of the text fed so far, for messages: counted over
  // whole pieces, not a byte at a time (a long line is fed through here).
  void advance(std::string_view text) {
    const auto newlines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (newlines == 0) {
      column += text.size();
      return;
    }
    line += newlines;
    column = text.size() - 1 - text.rfind('\n');
  }
  [[noreturn]] void fail(std::string message) {
    failure = message + " at line " + std::to_string(line) + " column " + std::to_string(column);
    throw JsonError(failure);
  }
  void fail_on(const bj::error_code& ec, bool at_end) {
    std::string message = parser.handler().failure();
    if (message.empty()) {
      if (ec == bj::error::too_deep) {
        message = "recursion limit exceeded";
      } else if (ec == bj::error::syntax && at_end) {
        message = "EOF while parsing a value";
      } else {
        message = ec.message();
      }
    }
    fail(std::move(message));
  }

  bj::basic_parser<Builder> parser;
  std::size_t fed = 0;
  std::size_t total = 0;  // the text's size, where told (expect_size)
  std::size_t line = 1;
  std::size_t column = 0;
  bool done = false;  // the value is complete; only white space may follow
  std::string carry;  // the start of a character the last piece did not finish
  std::string failure;
};

JsonStreamParser::JsonStreamParser() : JsonStreamParser(false) {}
JsonStreamParser::JsonStreamParser(bool mark_duplicates) : impl_(std::make_unique<Impl>(mark_duplicates)) {}
JsonStreamParser::~JsonStreamParser() = default;
JsonStreamParser::JsonStreamParser(JsonStreamParser&&) noexcept = default;
JsonStreamParser& JsonStreamParser::operator=(JsonStreamParser&&) noexcept = default;

std::size_t JsonStreamParser::size() const noexcept { return impl_->fed; }

void JsonStreamParser::expect_size(std::size_t total) noexcept { impl_->total = total; }

void JsonStreamParser::share_equal(std::shared_ptr<const std::string> text) {
  impl_->parser.handler().share_equal(std::move(text));
}

void JsonStreamParser::feed(std::string_view piece) {
  Impl& in = *impl_;
  if (!in.failure.empty()) throw JsonError(in.failure);
  in.fed += piece.size();
  // The parser is never handed a piece that ends inside a character: Boost
  // 1.81's parser overruns its buffer when it resumes in the middle of one.
  std::string joined;
  if (!in.carry.empty()) {
    joined = std::move(in.carry);
    joined.append(piece);
    piece = joined;
    in.carry.clear();
  }
  if (!in.done) {
    const std::size_t keep = unfinished_utf8_tail(piece);
    in.carry.assign(piece.substr(piece.size() - keep));
    piece.remove_suffix(keep);
  }
  std::size_t consumed = 0;
  if (!in.done) {
    // The piece starts that many bytes into the text (a carried start of a character included).
    const std::size_t at = in.fed - piece.size() - in.carry.size();
    if (in.total != 0) in.parser.handler().set_unread(in.total > at ? in.total - at : 0);
    bj::error_code ec;
    consumed = in.parser.write_some(true, piece.data(), piece.size(), ec);
    in.advance(piece.substr(0, consumed));
    if (ec) in.fail_on(ec, false);
    in.done = in.parser.done();
  }
  for (std::size_t i = consumed; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      in.advance(piece.substr(i, 1));
      in.fail("trailing characters");
    }
    in.advance(piece.substr(i, 1));
  }
  // A character begun after the value: nothing may follow it but white space.
  if (in.done && !in.carry.empty()) {
    in.advance(std::string_view(in.carry).substr(0, 1));
    in.fail("trailing characters");
  }
}

Json JsonStreamParser::finish() {
  Impl& in = *impl_;
  if (!in.failure.empty()) throw JsonError(in.failure);
  if (!in.done) {
    bj::error_code ec;
    const std::size_t consumed = in.parser.write_some(false, in.carry.data(), in.carry.size(), ec);
    in.advance(std::string_view(in.carry).substr(0, consumed));
    if (ec) in.fail_on(ec, true);
    if (!in.parser.done()) in.fail("incomplete JSON");
  }
  in.failure = "the value was taken";
  return in.parser.handler().take();
}

Json parse_json(std::string_view text) { return parse_impl(text, false); }
Json parse_json_marking_duplicates(std::string_view text) { return parse_impl(text, true); }
Json parse_request_json(std::string_view text) { return parse_impl(text, true, true); }

namespace {

// Follows a path of object keys through a text without building anything:
// the kind of the value found (the later of repeated keys, as parse_json
// keeps it), an array's length and a string's text.
class Peeker {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  explicit Peeker(std::initializer_list<std::string_view> path) : path_(path) {}
  const std::optional<JsonPeek>& found() const { return found_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    open(Json::Kind::Object);
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    open(Json::Kind::Array);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    close(0);
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    close(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    // A key of an object on the path, at its depth: the next value is one
    // step further along it.
    key_matches_ =
        !open_.empty() && open_.back() == kOnPath && open_.size() <= path_.size() && key_ == path_[open_.size() - 1];
    key_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (at_target()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (at_target()) {
      text_.append(s.data(), s.size());
      found_ = JsonPeek{Json::Kind::String, 0, std::move(text_)};
      text_.clear();
    }
    key_matches_ = false;
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return scalar(Json::Kind::Int); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return scalar(Json::Kind::Uint); }
  bool on_double(double, bj::string_view, bj::error_code&) { return scalar(Json::Kind::Double); }
  bool on_bool(bool b, bj::error_code&) { return scalar(Json::Kind::Bool, b ? "true" : "false"); }
  bool on_null(bj::error_code&) { return scalar(Json::Kind::Null); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  static constexpr char kOff = 0, kOnPath = 1, kTarget = 2;

  // Whether the value beginning now is the one the path leads to.
  bool at_target() const noexcept {
    if (open_.empty()) return path_.empty();
    return key_matches_ && open_.size() == path_.size();
  }
  bool on_path() const noexcept { return open_.empty() || key_matches_; }

  void open(Json::Kind kind) {
    char mark = kOff;
    if (at_target()) {
      mark = kTarget;
      kind_ = kind;
    } else if (on_path() && kind == Json::Kind::Object) {
      mark = kOnPath;
    }
    open_.push_back(mark);
    key_matches_ = false;
  }
  void close(std::size_t n) {
    if (open_.back() == kTarget) found_ = JsonPeek{kind_, n, {}};
    open_.pop_back();
    key_matches_ = false;
  }
  bool scalar(Json::Kind kind, const char* text = "") {
    if (at_target()) found_ = JsonPeek{kind, 0, text};
    key_matches_ = false;
    return true;
  }

  std::vector<std::string_view> path_;
  std::vector<char> open_;  // per open container: off the path, on it, the target
  bool key_matches_ = false;
  Json::Kind kind_ = Json::Kind::Null;
  std::string key_;
  std::string text_;
  std::optional<JsonPeek> found_;
};

}  // namespace

std::optional<JsonPeek> peek_json(std::string_view text, std::initializer_list<std::string_view> path) {
  bj::parse_options opt;
  opt.max_depth = 128;
  bj::basic_parser<Peeker> p(opt, path);
  bj::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  for (std::size_t i = n; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
  }
  return p.handler().found();
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Lays out the shortest round-trip digits the way our stored formats always
// had them: plain notation for moderate exponents with a ".0" on whole
// numbers, else "1.5e-7" (no "+", no leading zeros in the exponent).
template <class F>
void write_float_impl(std::string& out, F value, int max_plain, int min_small) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  char digits[32];
  int length = 0;
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits[length++] = sci[i];
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  int kk = exp10 + 1;      // position of the decimal point after the first digit
  int k = kk - length;     // exponent of the last digit
  if (k >= 0 && kk <= max_plain) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > min_small && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out += 'e';
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, kk - 1);
    out.append(ebuf, static_cast<std::size_t>(er.ptr - ebuf));
  }
}

template <bool Pretty>
class Writer {
 public:
  Writer(std::string& out, std::size_t depth, const detail::JsonSpill* spill = nullptr)
      : out_(out), depth_(depth), spill_(spill) {}

  void value(const JsonObject& o) { object(o); }
  void value(const JsonArray& a) { array(a); }
  void value(const Json& j) {
    switch (j.kind()) {
      case Json::Kind::Null: out_ += "null"; break;
      case Json::Kind::Bool: out_ += *j.as_bool() ? "true" : "false"; break;
      case Json::Kind::Uint: integer(j.get_uint()); break;
      case Json::Kind::Int: integer(j.get_int()); break;
      case Json::Kind::Double:
        if (const auto* wide = j.if_wide_integer()) {
          out_ += wide->digits;
        } else if (j.is_f32()) {
          write_json_float(out_, static_cast<float>(*j.as_f64()));
        } else {
          write_json_double(out_, *j.as_f64());
        }
        break;
      case Json::Kind::String:
        if (const auto* escaped = j.if_escaped_string()) {
          // Already the writer's own escaping.
          out_ += '"';
          append_spilled((*escaped)->escaped());
          out_ += '"';
        } else if (spill_ == nullptr) {
          write_json_string(out_, *j.if_string());
        } else {
          detail::write_json_string_spilled(out_, *j.if_string(), *spill_);
        }
        break;
      case Json::Kind::Array: array(*j.if_array()); break;
      case Json::Kind::Object: object(*j.if_object()); break;
    }
  }

 private:
  template <class I>
  void integer(I i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }

  void newline() {
    out_ += '\n';
    out_.append(depth_ * 2, ' ');
  }

  void array(const JsonArray& a) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    ++depth_;
    bool first = true;
    for (const Json& v : a) {
      if (!first) out_ += ',';
      first = false;
      if constexpr (Pretty) newline();
      value(v);
      spill_if_full();
    }
    --depth_;
    if constexpr (Pretty) newline();
    out_ += ']';
  }

  void object(const JsonObject& o) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    ++depth_;
    bool first = true;
    for (const auto& [k, v] : o) {
      if (!first) out_ += ',';
      first = false;
      if constexpr (Pretty) newline();
      write_json_string(out_, k);
      out_ += Pretty ? ": " : ":";
      value(v);
      spill_if_full();
    }
    --depth_;
    if constexpr (Pretty) newline();
    out_ += '}';
  }

  void spill_if_full() {
    if (spill_ != nullptr && out_.size() >= detail::kJsonSpillPiece) {
      (*spill_)(out_);
      out_.clear();
    }
  }

  // Bytes as they are: through the spill a piece at a time, else with room
  // for the rest of the record made in one step (as write_json_string does).
  void append_spilled(std::string_view bytes) {
    if (spill_ == nullptr) {
      if (out_.capacity() - out_.size() < bytes.size() + 1) {
        out_.reserve(std::max(out_.size() + bytes.size() + 4096, 2 * out_.capacity()));
      }
      out_.append(bytes);
      return;
    }
    detail::append_spilled(out_, bytes, *spill_);
  }

  std::string& out_;
  std::size_t depth_;
  const detail::JsonSpill* spill_;
};

}  // namespace

void write_json_double(std::string& out, double d) { write_float_impl(out, d, 16, -5); }
void write_json_float(std::string& out, float f) { write_float_impl(out, f, 13, -6); }

namespace {
// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0 when it is not one (overlong forms, surrogates, beyond U+10FFFF and
// truncated sequences included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = at(i);
  auto cont = [](unsigned b) { return (b & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) return cont(at(i + 1)) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    unsigned c1 = at(i + 1);
    if (c == 0xe0 && c1 < 0xa0) return 0;
    if (c == 0xed && c1 > 0x9f) return 0;
    return cont(c1) && cont(at(i + 2)) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    unsigned c1 = at(i + 1);
    if (c == 0xf0 && c1 < 0x90) return 0;
    if (c == 0xf4 && c1 > 0x8f) return 0;
    return cont(c1) && cont(at(i + 2)) && cont(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

// The escaping of write_json_string; `verbatim(from, to)` writes the bytes
// [from, to) of `s`, which need no escape, where `out` ends. `Out` is a
// std::string or a counter of what would be appended.
template <class Out, class Verbatim>
void write_escaped_string(Out& out, std::string_view s, Verbatim verbatim) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The bytes written as they are (printable ASCII but the quote and the
  // backslash) are skipped by a table, a run at a time.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while none needs a look: a byte below 0x20
    // or at 0x80 and above is below 0x20 as a signed byte.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (i + 16 <= s.size()) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      const __m128i special = _mm_or_si128(
          _mm_cmplt_epi8(block, space), _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) {
        i += static_cast<std::size_t>(std::countr_zero(mask));
        break;
      }
      i += 16;
    }
#endif
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(s, i);
      if (n != 0) {
        i += n - 1;
        continue;
      }
      // Text that is not UTF-8 would make the whole document unreadable:
      // write U+FFFD in place of the bad byte instead.
      verbatim(start, i);
      start = i + 1;
      out += "\xef\xbf\xbd";
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    verbatim(start, i);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  verbatim(start, s.size());
  out += '"';
}

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  // A long string (a prompt may be tens of megabytes) gets its room in one
  // step, with some to spare for the rest of its record: left to the
  // appends, the text would be grown to twice the string's size for its
  // closing quote, through a copy that briefly holds both.
  static constexpr std::size_t kLong = 4096;
  // A short string (most are: ids, names, a line of text) is escaped into
  // room of its own and joins `out` in one append, not one per run.
  static constexpr std::size_t kShort = 256;
  if (s.size() <= kShort) {
    struct Room {
      char* at;
      Room& operator+=(char c) {
        *at++ = c;
        return *this;
      }
      Room& operator+=(std::string_view text) {
        if (text.empty()) return *this;  // an empty view's data may be null
        std::memcpy(at, text.data(), text.size());
        at += text.size();
        return *this;
      }
    };
    // The most a byte can become is \u00XX, six bytes.
    char room[2 + 6 * kShort];
    Room to{room};
    write_escaped_string(to, s, [&](std::size_t from, std::size_t till) { to += s.substr(from, till - from); });
    out.append(room, static_cast<std::size_t>(to.at - room));
    return;
  }
  if (s.size() >= kLong) {
    // The room is for the escaped text: its escapes alone (a line feed per
    // line) would outgrow a room of the string's own size.
    static constexpr auto kEscapeExtra = [] {
      std::array<unsigned char, 256> extra{};
      for (unsigned c = 0; c < 0x20; ++c) extra[c] = 5;
      for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) extra[c] = 1;
      return extra;
    }();
    std::size_t escaped = s.size() + 2;
    for (unsigned char c : s) escaped += kEscapeExtra[c];
    if (out.capacity() - out.size() < escaped) {
      out.reserve(std::max(out.size() + escaped + kLong, 2 * out.capacity()));
    }
  }
  write_escaped_string(out, s, [&](std::size_t from, std::size_t to) { out.append(s.data() + from, to - from); });
}

std::size_t json_string_size(std::string_view s) {
  struct Count {
    std::size_t n = 0;
    Count& operator+=(char) {
      ++n;
      return *this;
    }
    Count& operator+=(std::string_view text) {
      n += text.size();
      return *this;
    }
  } count;
  write_escaped_string(count, s, [&](std::size_t from, std::size_t to) { count.n += to - from; });
  return count.n;
}

std::string_view JsonStringPieces::next() {
  while (!rest_.empty()) {
    // Cut only before a byte that starts a character, so each part escapes
    // as it would inside the whole.
    std::size_t cut = std::min(detail::kJsonSpillPiece, rest_.size());
    while (cut < rest_.size() && (static_cast<unsigned char>(rest_[cut]) & 0xC0) == 0x80) ++cut;
    written_.clear();
    write_json_string(written_, rest_.substr(0, cut));
    rest_.remove_prefix(cut);
    if (written_.size() > 2) return std::string_view(written_).substr(1, written_.size() - 2);
  }
  return {};
}

void write_json_string_pieces(std::string_view s, const std::function<void(std::string_view)>& piece) {
  JsonStringPieces pieces(s);
  for (std::string_view part = pieces.next(); !part.empty(); part = pieces.next()) piece(part);
}

void detail::append_spilled(std::string& out, std::string_view bytes, const JsonSpill& spill) {
  while (!bytes.empty()) {
    const std::size_t room = out.size() < kJsonSpillPiece ? kJsonSpillPiece - out.size() : 0;
    const std::size_t take = std::min(bytes.size(), std::max<std::size_t>(room, 1));
    out.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (out.size() >= kJsonSpillPiece) {
      spill(out);
      out.clear();
    }
  }
}

void detail::write_json_string_spilled(std::string& out, std::string_view text, const JsonSpill& spill) {
  const auto spill_if_full = [&] {
    if (out.size() >= kJsonSpillPiece) {
      spill(out);
      out.clear();
    }
  };
  if (text.size() <= kJsonSpillPiece) {
    write_json_string(out, text);
    spill_if_full();
    return;
  }
  out += '"';
  JsonStringPieces pieces(text);
  for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
    // Handed on before the piece joins it when that would make it a second
    // piece's size: a text of many escapes grows by half again and more.
    if (out.size() + piece.size() >= 2 * kJsonSpillPiece) {
      spill(out);
      out.clear();
    }
    out.append(piece);
    spill_if_full();
  }
  out += '"';
}

namespace {
struct AmbientSpill {
  const std::string* out = nullptr;
  const detail::JsonSpill* spill = nullptr;
};
thread_local AmbientSpill ambient_spill;
}  // namespace

const detail::JsonSpill* detail::json_spill_for(const std::string& out) noexcept {
  return ambient_spill.out == &out ? ambient_spill.spill : nullptr;
}

detail::JsonSpillScope::JsonSpillScope(const std::string& out, const JsonSpill* spill) noexcept
    : out_before_(ambient_spill.out), spill_before_(ambient_spill.spill) {
  ambient_spill = {&out, spill};
}

detail::JsonSpillScope::~JsonSpillScope() { ambient_spill = {out_before_, spill_before_}; }

void write_json(std::string& out, const Json& value) { Writer<false>(out, 0).value(value); }
void write_json_pretty(std::string& out, const Json& value) { Writer<true>(out, 0).value(value); }
namespace {
template <class V>
void write_nested(std::string& out, const V& value, std::size_t depth, bool pretty, const detail::JsonSpill* spill) {
  if (pretty) {
    Writer<true>(out, depth, spill).value(value);
  } else {
    Writer<false>(out, depth, spill).value(value);
  }
}
}  // namespace

void detail::write_json_nested(std::string& out, const Json& value, std::size_t depth, bool pretty,
                               const JsonSpill* spill) {
  write_nested(out, value, depth, pretty, spill);
}
void detail::write_json_nested(std::string& out, const JsonObject& value, std::size_t depth, bool pretty,
                               const JsonSpill* spill) {
  write_nested(out, value, depth, pretty, spill);
}
void detail::write_json_nested(std::string& out, const JsonArray& value, std::size_t depth, bool pretty,
                               const JsonSpill* spill) {
  write_nested(out, value, depth, pretty, spill);
}

std::size_t json_text_estimate(const Json& value) {
  if (const auto* escaped = value.if_escaped_string()) return (*escaped)->decoded_size() + 2;
  if (const std::string* text = value.if_string()) return text->size() + 2;
  if (const auto* array = value.if_array()) {
    std::size_t size = 2;
    for (const Json& element : *array) size += json_text_estimate(element) + 1;
    return size;
  }
  if (const auto* object = value.if_object()) {
    std::size_t size = 2;
    for (const auto& [key, member] : *object) size += key.size() + 4 + json_text_estimate(member);
    return size;
  }
  return 24;
}

std::string to_json_string(const Json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

std::string to_json_pretty(const Json& value) {
  std::string out;
  write_json_pretty(out, value);
  return out;
}

}  // namespace kelvo_base
