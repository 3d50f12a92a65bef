// An immutable JSON value whose copies share one tree. Provider metadata
// rides along in every transcript item list, which is copied for each model
// request: a copy costs a reference count rather than the whole tree. Reads
// see a `const Json&`; a write replaces the whole value.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_base {

class SharedJson {
 public:
  SharedJson() = default;  // null
  SharedJson(Json value)   // NOLINT(google-explicit-constructor): a value is a value
      : value_(value.is_null() ? nullptr : std::make_shared<const Json>(std::move(value))) {}
  SharedJson(JsonObject value) : SharedJson(Json(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  // Shares a tree someone else already holds.
  explicit SharedJson(std::shared_ptr<const Json> value) : value_(std::move(value)) {}

  const Json& get() const noexcept { return value_ ? *value_ : null_value(); }
  operator const Json&() const noexcept { return get(); }  // NOLINT(google-explicit-constructor)
  const Json* operator->() const noexcept { return &get(); }
  const Json& operator*() const noexcept { return get(); }
  // The tree itself, to be shared further; null for a null value.
  const std::shared_ptr<const Json>& shared() const noexcept { return value_; }

  bool is_null() const noexcept { return get().is_null(); }
  bool is_object() const noexcept { return get().is_object(); }
  bool is_array() const noexcept { return get().is_array(); }
  const JsonObject* if_object() const noexcept { return get().if_object(); }
  const JsonArray* if_array() const noexcept { return get().if_array(); }
  const JsonObject& get_object() const { return get().get_object(); }
  const Json* find(std::string_view key) const noexcept { return get().find(key); }
  bool contains(std::string_view key) const noexcept { return get().contains(key); }
  const Json& at(std::string_view key) const { return get().at(key); }

  friend bool operator==(const SharedJson& a, const SharedJson& b) {
    return a.value_ == b.value_ || a.get() == b.get();
  }
  friend bool operator==(const SharedJson& a, const Json& b) { return a.get() == b; }

 private:
  static const Json& null_value() noexcept {
    static const Json null;
    return null;
  }

  std::shared_ptr<const Json> value_;
};

// Written as the value it holds.
inline Json json_write(const SharedJson& value) { return value.get(); }
// The direct writers write the held tree itself, not a copy of it.
inline const Json& json_tree_ref(const SharedJson& value) noexcept { return value.get(); }
inline SharedJson json_read(JsonTag<SharedJson>, const Json& value) { return SharedJson(JsonCodec<Json>::read(value)); }
inline std::string_view json_expecting(JsonTag<SharedJson>) noexcept { return "any valid JSON value"; }

}  // namespace kelvo_base
