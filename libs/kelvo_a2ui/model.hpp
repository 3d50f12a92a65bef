// A surface's JSON data model and the rule for who wins when agent and user
// touch the same data: whatever the user wrote survives later agent updates,
// and an agent update of a parent replaces everything around the user's
// values but not the values themselves. Failures throw kelvo_base::Error with
// a fixed message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::model {

using kelvo_base::Json;

inline constexpr std::size_t MAX_DATA = 1'048'576;
inline constexpr std::size_t MAX_PATH = 4096;
inline constexpr std::size_t MAX_PATH_SLASHES = 32;

// What a write puts at its path; nothing means remove.
using Change = std::optional<Json>;

// An array element that a removal took out, to renumber remembered paths.
struct Removal {
  std::string array_path;
  std::uint64_t index = 0;

  // The path renumbered past the removed element; unchanged when it lies
  // elsewhere; nothing when it lay inside the removed element.
  std::optional<std::string> rebase(std::string_view path) const;
  friend bool operator==(const Removal&, const Removal&) = default;
};

// RFC 6901 lookup; array indices are decimal digits without a leading zero.
const Json* lookup(const Json& root, std::string_view pointer);
// Sets or removes in place; intermediate nulls and missing members become
// objects, never arrays.
void write(Json& root, std::string_view path, const Change& change);

class Model {
 public:
  Json data = Json::object();
  std::set<std::string> written;   // paths the user wrote or removed
  std::set<std::string> reshaped;  // arrays the user removed an element from

  static std::optional<Removal> removal(const Json& data, std::string_view path, const Change& change);
  std::string protected_path(std::size_t patched_length, const Change& change, const std::string& remembered) const;
  void rebase(const Removal& removal);

  // The agent's write: dropped at or below a user-written path, and undone
  // where it would replace what the user wrote below it.
  std::optional<Removal> patch(std::string_view path, const Change& change);
  // The user's write, all or nothing, remembered as the user's.
  std::optional<Removal> user_write(std::string_view path, const Change& change);
};

}  // namespace kelvo_a2ui::model
