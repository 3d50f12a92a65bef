// Workspace records: the answers of the workspace methods and, key for key,
// the stored form of the workspace registry file `workspaces.json`. Every key
// is required when a workspace or a root is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// The id is stored as plain text and nothing here recomputes it, so code that changes the path
// must set a matching id as well.
struct WorkspaceRoot {
  std::string id;  // "root_" + FNV-1a of the path, lower-case hex
  std::string path;
  std::string name;
  // Compares the name too: two roots with the same id and path but different names are unequal.
  friend bool operator==(const WorkspaceRoot&, const WorkspaceRoot&) = default;
};
// The unnamed tag carries no data and picks this overload by its type. Keep the function in the
// namespace of the struct, where argument-dependent lookup on the tag's template argument can find
// it.
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceRoot>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkspaceRoot>("WorkspaceRoot", field("id", &WorkspaceRoot::id),
                                           field("path", &WorkspaceRoot::path), field("name", &WorkspaceRoot::name));
}

// The id comes from the sorted root paths while equality compares roots in their stored order, so
// two workspaces with the same roots listed differently can share an id and still be unequal. A
// different updated_at also makes them unequal.
struct Workspace {
  std::string id;  // "ws_" + FNV-1a of the sorted root paths
  std::string name;
  std::vector<WorkspaceRoot> roots;
  // A plain string that this record does not check against the ids in roots; the code that fills
  // the record has to keep the two in step.
  std::string default_root_id;
  std::int64_t updated_at = 0;  // milliseconds since the Unix epoch
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Workspace>) {
  using kelvo_base::field;
  // The quoted keys are also the format on disk, so renaming one makes registry files that are
  // already stored unreadable. The C++ member names can change freely.
  return kelvo_base::record<Workspace>("Workspace", field("id", &Workspace::id), field("name", &Workspace::name),
                                       field("roots", &Workspace::roots),
                                       field("defaultRootId", &Workspace::default_root_id),
                                       field("updatedAt", &Workspace::updated_at));
}

struct WorkspaceRootInput {
  std::string path;
  // Absent and empty are different values here: an absent name leaves its key out of the JSON, an
  // empty one is written as "".
  std::optional<std::string> name;
  friend bool operator==(const WorkspaceRootInput&, const WorkspaceRootInput&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceRootInput>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkspaceRootInput>("WorkspaceRootInput", field("path", &WorkspaceRootInput::path),
                                                field("name", &WorkspaceRootInput::name).skip_if_absent());
}

struct WorkspaceCreateParams {
  std::optional<std::string> name;
  std::vector<WorkspaceRootInput> roots;
  // Given as a path because the input roots carry no id that could be named instead.
  std::optional<std::string> default_root_path;
  friend bool operator==(const WorkspaceCreateParams&, const WorkspaceCreateParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceCreateParams>) {
  using kelvo_base::field;
  using P = WorkspaceCreateParams;
  // The roots key has no skip rule, unlike its two neighbours, so it is written even when the list
  // is empty.
  return kelvo_base::record<P>("WorkspaceCreateParams", field("name", &P::name).skip_if_absent(),
                               field("roots", &P::roots), field("defaultRootPath", &P::default_root_path).skip_if_absent());
}

struct WorkspaceCreateResult {
  Workspace workspace;
  friend bool operator==(const WorkspaceCreateResult&, const WorkspaceCreateResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceCreateResult>) {
  return kelvo_base::record<WorkspaceCreateResult>("WorkspaceCreateResult",
                                                   kelvo_base::field("workspace", &WorkspaceCreateResult::workspace));
}

// No members: any object (its keys ignored) or an empty array.
struct WorkspaceListParams {
  friend bool operator==(const WorkspaceListParams&, const WorkspaceListParams&) = default;
};
// Writes {} although the reader also takes [].
inline kelvo_base::Json json_write(const WorkspaceListParams&) { return kelvo_base::Json::object(); }
inline std::string json_expecting(kelvo_base::JsonTag<WorkspaceListParams>) { return "struct WorkspaceListParams"; }
// Hand-written because an empty array is accepted beside an object. For example {"a":1} and []
// both succeed, [1] fails with an invalid length of 1, and null or a string fails as an invalid
// type.
inline WorkspaceListParams json_read(kelvo_base::JsonTag<WorkspaceListParams>, const kelvo_base::Json& json) {
  if (const auto* items = json.if_array()) {
    if (!items->empty()) kelvo_base::throw_invalid_length(items->size(), "fewer elements in array");
  } else if (!json.is_object()) {
    kelvo_base::throw_invalid_type(json, "struct WorkspaceListParams");
  }
  return {};
}

struct WorkspaceListResult {
  std::vector<Workspace> workspaces;
  friend bool operator==(const WorkspaceListResult&, const WorkspaceListResult&) = default;
};
// The list sits under a key instead of being the top-level value, so a client reads an object even
// when there are no workspaces.
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceListResult>) {
  return kelvo_base::record<WorkspaceListResult>("WorkspaceListResult",
                                                 kelvo_base::field("workspaces", &WorkspaceListResult::workspaces));
}

}  // namespace kelvo_protocol
