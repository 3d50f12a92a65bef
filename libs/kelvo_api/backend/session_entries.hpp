// Entries of an external agent backend's native session log (the Pi
// backend's tree of messages, labels and branches), read a page at a time.
// Keys are camelCase.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::backend::session_entries {

// A label put on (or, without a label, taken off) another entry.
struct BackendSessionLabelUpdate {
  std::string target_id;
  std::optional<std::string> label;
  friend bool operator==(const BackendSessionLabelUpdate&, const BackendSessionLabelUpdate&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendSessionLabelUpdate>) {
  using kelvo_base::field;
  return kelvo_base::record<BackendSessionLabelUpdate>("BackendSessionLabelUpdate",
                                                       field("targetId", &BackendSessionLabelUpdate::target_id),
                                                       field("label", &BackendSessionLabelUpdate::label));
}

struct BackendSessionEntry {
  std::string id;
  std::optional<std::string> parent_id;
  std::string kind;
  std::optional<std::string> timestamp;  // as the backend wrote it
  std::optional<std::string> role;
  std::optional<BackendSessionLabelUpdate> label_update;
  friend bool operator==(const BackendSessionEntry&, const BackendSessionEntry&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendSessionEntry>) {
  using kelvo_base::field;
  using E = BackendSessionEntry;
  return kelvo_base::record<E>("BackendSessionEntry", field("id", &E::id), field("parentId", &E::parent_id),
                               field("kind", &E::kind), field("timestamp", &E::timestamp),
                               field("role", &E::role).skip_if_absent(),
                               field("labelUpdate", &E::label_update).skip_if_absent());
}

// One page of entries; no JSON form of its own (the bridge passes its parts
// on to clients).
struct BackendSessionEntries {
  std::vector<BackendSessionEntry> entries;
  std::optional<std::string> leaf_id;      // the entry the session stands on now
  std::optional<std::string> next_cursor;  // where the next page starts; none after the last
  friend bool operator==(const BackendSessionEntries&, const BackendSessionEntries&) = default;
};

}  // namespace kelvo_api::backend::session_entries
