// Resolution of component properties against a surface's data: "@path"
// bindings, "@call" function calls, "${" templates and templated series, the
// conversions every renderer shares, and the input checks. Resolution never
// throws: a step yields a value or nothing, within a depth limit and a work
// budget that bound what any agent-written value can cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::binding {

using kelvo_base::Json;

inline constexpr std::uint64_t BUDGET = 1'048'576;
inline constexpr std::size_t MAX_DEPTH = 32;

// The series variable of the item being filled: a name bound to a number.
struct Variable {
  std::string_view name;
  double value = 0;
};

class Resolver {
 public:
  Resolver(const Json& data, std::string_view scope, std::uint64_t budget = BUDGET)
      : data_(data), scope_(scope), budget_(budget) {}

  std::optional<Json> walk(const Json& value, std::size_t depth = 0, bool resolve = true, bool condition = false);
  std::optional<Json> read(std::string_view path, std::size_t depth);
  std::optional<Json> call(std::string_view name, const Json& args, std::size_t depth, bool condition);
  // One "${" expression from `cursor` (advanced past it).
  std::optional<Json> expression(std::string_view& cursor, std::size_t depth);
  std::optional<std::string> interpolate(std::string_view text, std::size_t depth);
  std::optional<Json> series(const Json& args, std::size_t depth);
  std::optional<Json> fill(const Json& item, const Json& args, Variable variable, std::size_t depth);

  // Takes `units` from the budget; false (and nothing taken) when it
  // cannot cover them.
  bool charge(std::uint64_t units) noexcept {
    if (budget_ < units) return false;
    budget_ -= units;
    return true;
  }
  std::uint64_t budget() const noexcept { return budget_; }
  const Json& data() const noexcept { return data_; }
  std::string_view scope() const noexcept { return scope_; }

 private:
  const Json& data_;
  std::string_view scope_;
  std::uint64_t budget_;
};

// A data path joined with the scope of the list item being drawn.
std::string pointer(std::string_view scope, std::string_view path);

// Display text: null is empty, strings themselves, floats without a
// trailing ".0", everything else compact JSON.
std::string text(const Json& value);
bool truth(const Json& value);
// A finite number from a Number or a numeric string.
std::optional<double> number(const Json& value);

// The record of one of the five checks ("required", "email", "regex",
// "length", "numeric"): {"valid": true} or {"valid": false, "message", "code"}.
Json validate(std::string_view check, const Json& args);

struct CheckFailure {
  std::string message;
  bool blocking = true;
  friend bool operator==(const CheckFailure&, const CheckFailure&) = default;
};
// The first blocking failure of a resolved "checks" array, else the first
// non-blocking one, else nothing.
std::optional<CheckFailure> validation(const Json& checks);

// Skips Unicode white space at the front of `cursor`.
void skip_space(std::string_view& cursor) noexcept;

}  // namespace kelvo_a2ui::binding

namespace kelvo_a2ui::format {
// One quoted literal at the front of `cursor` (a backslash takes the next
// character literally); nothing when it is not closed.
std::optional<std::string> quoted(std::string_view& cursor);
std::optional<std::string> date(const kelvo_base::Json& args);
std::optional<std::string> number(const kelvo_base::Json& args, bool currency);
}  // namespace kelvo_a2ui::format
