// The surfaces of one agent-to-UI tool call. Agent text arrives in blocks
// that are applied whole or not at all (Document::append_json); the user's
// input changes the live surfaces in place (Surface::edit, set_data) and
// actions become messages for the agent (Surface::event). Failures throw
// kelvo_base::Error with a fixed message and change nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_a2ui/model.hpp"
#include "kelvo_a2ui/wire.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::document {

using kelvo_base::Json;
using kelvo_base::JsonObject;

inline constexpr std::size_t MAX_BLOCK = 2'097'152;
inline constexpr std::size_t MAX_OPERATIONS = 1024;
inline constexpr std::size_t MAX_SURFACES = 32;
inline constexpr std::size_t MAX_COMPONENTS = 2048;
inline constexpr std::size_t MAX_DOCUMENT = 4'194'304;
inline constexpr std::size_t MAX_TREE_DEPTH = 32;
inline constexpr std::size_t INPUT_LIMIT = 1'048'576;

// One component instance: its id and the data scope it is drawn in.
using InstanceKey = std::pair<std::string, std::string>;

// A user action for the agent: {"version": "1.0", "action": {...}} and, on a
// surface created with "sendDataModel", a copy of its data model.
struct Action {
  Json message;
  std::optional<Json> data_model;
};

class Surface {
 public:
  std::string id;
  std::string catalog_id;
  bool send_data_model = false;
  JsonObject components;  // component id -> definition as received
  model::Model model;
  // Values the user typed into properties not bound with "@path"; an entry
  // also marks its instance as touched.
  std::map<InstanceKey, Json> edits;

  const Json* component(std::string_view component_id) const;

  void edit(std::string_view component_id, std::string_view scope, std::string_view property, const Json& value);
  // Writes on the user's behalf; a JSON null is written as null, and only
  // an empty change removes.
  void set_data(std::string_view path, const model::Change& change);
  bool touched(std::string_view component_id, std::string_view scope) const;
  // The instance's properties with bindings resolved and its local values
  // laid over the unbound ones.
  std::optional<Json> props(std::string_view component_id, std::string_view scope) const;
  Action event(std::string_view source_component_id, std::string_view scope, const Json& action,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  // Renumbers the local values' scopes after an array element was removed.
  void rebase_edits(const model::Removal& removal);
  // Prunes the local values of `component_id` before `replacement` takes
  // its place.
  void prune_edits(const Json& old_definition, const Json& replacement);
  // Bytes of local input: ids, scopes and values as compact JSON.
  std::size_t input_size() const;
};

class Document {
 public:
  // Applies one block of agent text: the byte count consumed (0 when no
  // complete value was there). With `partial`, a last value cut off by the
  // end of the text is left for the next call.
  std::size_t append_json(std::string_view text, bool partial);

  const std::vector<Surface>& surfaces() const noexcept { return surfaces_; }
  std::vector<Surface>& surfaces() noexcept { return surfaces_; }
  Surface* find(std::string_view id);
  const Surface* find(std::string_view id) const;

  static void update(std::vector<Surface>& surfaces, const wire::Operation& operation);
  static void validate(const std::vector<Surface>& surfaces);

 private:
  std::vector<Surface> surfaces_;
};

// RFC 3339 in UTC with milliseconds and "Z".
std::string utc_timestamp(std::chrono::system_clock::time_point when);

}  // namespace kelvo_a2ui::document
