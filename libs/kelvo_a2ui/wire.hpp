// The A2UI 1.0 wire format: which envelopes an agent's message may come in,
// what an operation, a component and a binding look like, and every limit on
// untrusted agent output before anything of it is applied or drawn. The
// parser keeps no state; each call returns records or throws the first
// failure as a kelvo_base::Error carrying its fixed message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_a2ui {

using kelvo_base::Json;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;

// The two catalogs a surface or component may name, compared byte for byte.
inline constexpr std::string_view STANDARD_CATALOG_ID = "copilotkit/standard@1";
inline constexpr std::string_view BASIC_CATALOG_ID =
    "https://a2ui.org/specification/v1_0/catalogs/basic/catalog.json";

namespace wire {

// Size budget handed to measure and envelope for each top-level value.
inline constexpr std::uint64_t VALUE_BUDGET = 2'097'152;
inline constexpr std::size_t MAX_DEPTH = 48;
inline constexpr std::size_t MAX_IDENTIFIER = 512;
inline constexpr std::size_t MAX_POINTER = 4096;
inline constexpr std::size_t MAX_POINTER_SEGMENTS = 64;
inline constexpr std::size_t MAX_BATCH = 1024;
inline constexpr unsigned MAX_ENVELOPE_LEVEL = 4;

struct CreateSurface {
  std::string surface_id;
  std::string catalog_id;
  bool send_data_model = false;
};
struct UpdateComponents {
  std::string surface_id;
  JsonArray components;  // exactly as received
};
struct UpdateDataModel {
  std::string surface_id;
  std::string path;  // absolute; "/" is the whole data model
  Json value;        // null: the agent removes what the path names
};
struct DeleteSurface {
  std::string surface_id;
};
using Operation = std::variant<CreateSurface, UpdateComponents, UpdateDataModel, DeleteSurface>;

bool accepted_version(const Json& value);
bool accepted_catalog(std::string_view id);

// Charges `value` and everything inside it to `budget` (32 per value, plus a
// string's length or an object's key lengths) and refuses nesting past 48.
void measure(const Json& value, std::size_t depth, std::uint64_t& budget);
// Resolves a top-level value (`level` 0) into operations appended to `out`.
void envelope(const Json& value, std::vector<Operation>& out, unsigned level, std::uint64_t& budget);
// Parses one operation object into one to three records.
void operation(const Json& value, std::vector<Operation>& out);
UpdateComponents components(std::string_view surface_id, const Json& value);
UpdateDataModel data_update(std::string_view surface_id, std::string_view path, const Json& value);
// The member `name` of `object` under the identifier rule: a string of at
// most 512 bytes that is not blank; returned as written.
const std::string& identifier(const Json& object, std::string_view name);
// Validates the bindings and function calls anywhere inside `value`.
void binding(const Json& value);
void check_path(std::string_view pointer);

}  // namespace wire
}  // namespace kelvo_a2ui
