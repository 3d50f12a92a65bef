// Params records of the workspace, workspace-file, hunk, file-system and
// read-only version-control methods. Optional keys read null as absent;
// unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/workspace.hpp"

namespace kelvo_app_server::workspace_params {

using kelvo_base::field;

// Declares the plain structs that handlers receive as params, each followed by a constexpr
// json_record overload that ties JSON keys to members. The overload is selected by its JsonTag
// argument and sits in the struct's own namespace, where argument-dependent lookup can find it, so
// the two should move together. Fields marked skip_if_absent() belong to std::optional members,
// and those marked with_default() to members with an initialiser. A new member reaches the JSON
// side only once it is also listed in the record.
struct WorkspaceUpdateParams {
  std::string workspace_id;
  std::optional<std::string> name;
  // Absent and empty are different values here: a missing key leaves nullopt, while an empty array
  // gives a vector with no elements.
  std::optional<std::vector<kelvo_protocol::WorkspaceRootInput>> roots;
  std::optional<std::string> default_root_id;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceUpdateParams>) {
  using P = WorkspaceUpdateParams;
  return kelvo_base::record<P>("WorkspaceUpdateParams", field("workspaceId", &P::workspace_id),
                               field("name", &P::name).skip_if_absent(), field("roots", &P::roots).skip_if_absent(),
                               field("defaultRootId", &P::default_root_id).skip_if_absent());
}

struct WorkspaceIdParams {
  std::string workspace_id;
};
// The record name is a string of its own and differs from the struct's name, so renaming the
// struct does not change it.
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceIdParams>) {
  return kelvo_base::record<WorkspaceIdParams>("WorkspaceForgetParams",
                                               field("workspaceId", &WorkspaceIdParams::workspace_id));
}

struct WorkspaceChangesListParams {
  std::string thread_id;
  // Left as nullopt when the request names no turn, which keeps that case apart from an empty
  // string.
  std::optional<std::string> turn_id;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceChangesListParams>) {
  using P = WorkspaceChangesListParams;
  return kelvo_base::record<P>("WorkspaceChangesListParams", field("threadId", &P::thread_id),
                               field("turnId", &P::turn_id).skip_if_absent());
}

struct HunkListParams {
  std::string thread_id;
  std::optional<std::string> turn_id;
  // Independent of turn_id: a request may carry both, either or neither, and the struct does not
  // rule out any combination.
  std::optional<std::string> review_id;
};
constexpr auto json_record(kelvo_base::JsonTag<HunkListParams>) {
  using P = HunkListParams;
  return kelvo_base::record<P>("HunkListParams", field("threadId", &P::thread_id),
                               field("turnId", &P::turn_id).skip_if_absent(),
                               field("reviewId", &P::review_id).skip_if_absent());
}

struct HunkReadParams {
  std::string thread_id;
  std::string hunk_id;
  // Offset has a natural start at 0 and so is a plain number, whereas limit is an optional, so
  // that "no limit given" stays distinct from a limit of 0.
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;
};
constexpr auto json_record(kelvo_base::JsonTag<HunkReadParams>) {
  using P = HunkReadParams;
  return kelvo_base::record<P>("HunkReadParams", field("threadId", &P::thread_id), field("hunkId", &P::hunk_id),
                               field("offset", &P::offset).with_default(), field("limit", &P::limit).skip_if_absent());
}

struct HunkRollbackParams {
  std::string thread_id;
  std::string hunk_id;
  // Starts as false, so a request that leaves the key out reaches its handler as unconfirmed; only
  // an explicit true changes that.
  bool confirmed = false;
};
constexpr auto json_record(kelvo_base::JsonTag<HunkRollbackParams>) {
  using P = HunkRollbackParams;
  return kelvo_base::record<P>("HunkRollbackParams", field("threadId", &P::thread_id), field("hunkId", &P::hunk_id),
                               field("confirmed", &P::confirmed).with_default());
}

struct WorkspaceFilesQueryParams {
  std::string workspace_id;
  std::optional<std::string> root_id;
  // Unlike root_id and limit, the query is a plain string without a default marker in the record
  // below.
  std::string query;
  std::optional<std::uint64_t> limit;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFilesQueryParams>) {
  using P = WorkspaceFilesQueryParams;
  return kelvo_base::record<P>("WorkspaceFilesQueryParams", field("workspaceId", &P::workspace_id),
                               field("rootId", &P::root_id).skip_if_absent(), field("query", &P::query),
                               field("limit", &P::limit).skip_if_absent());
}

struct WorkspaceFilesChildrenParams {
  std::string workspace_id;
  std::optional<std::string> root_id;
  // Nullopt when no path is given, so a handler can tell that apart from a path that is the empty
  // string.
  std::optional<std::string> path;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFilesChildrenParams>) {
  using P = WorkspaceFilesChildrenParams;
  return kelvo_base::record<P>("WorkspaceFilesChildrenParams", field("workspaceId", &P::workspace_id),
                               field("rootId", &P::root_id).skip_if_absent(), field("path", &P::path).skip_if_absent());
}

// "workspace/files/status" and "workspace/files/rebuild".
struct WorkspaceFilesRootsParams {
  std::string workspace_id;
  std::optional<std::string> root_id;
};
// One record serves both methods, so the name with "Status" in it also applies to rebuild
// requests.
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFilesRootsParams>) {
  using P = WorkspaceFilesRootsParams;
  return kelvo_base::record<P>("WorkspaceFilesStatusParams", field("workspaceId", &P::workspace_id),
                               field("rootId", &P::root_id).skip_if_absent());
}

// "fs/readFile" and "fs/readDirectory".
struct FsPathParams {
  std::string path;
};
// Reading a directory uses this record too, under the same record name as reading a file.
constexpr auto json_record(kelvo_base::JsonTag<FsPathParams>) {
  return kelvo_base::record<FsPathParams>("FsReadFileParams", field("path", &FsPathParams::path));
}

// Root and provider are separate optionals, so a request can name one without the other.
struct VcsWorkspaceParams {
  std::string workspace_id;
  std::optional<std::string> root_id;
  std::optional<std::string> provider_id;
};
constexpr auto json_record(kelvo_base::JsonTag<VcsWorkspaceParams>) {
  using P = VcsWorkspaceParams;
  return kelvo_base::record<P>("VcsWorkspaceParams", field("workspaceId", &P::workspace_id),
                               field("rootId", &P::root_id).skip_if_absent(),
                               field("providerId", &P::provider_id).skip_if_absent());
}

struct VcsChangesListParams {
  std::string workspace_id;
  std::optional<std::string> root_id;
  std::optional<std::string> provider_id;
  // Kept as an optional without a fallback value; this record neither fills in a page size nor
  // caps one.
  std::optional<std::uint64_t> limit;
};
constexpr auto json_record(kelvo_base::JsonTag<VcsChangesListParams>) {
  using P = VcsChangesListParams;
  return kelvo_base::record<P>(
      "VcsChangesListParams", field("workspaceId", &P::workspace_id), field("rootId", &P::root_id).skip_if_absent(),
      field("providerId", &P::provider_id).skip_if_absent(), field("limit", &P::limit).skip_if_absent());
}

}  // namespace kelvo_app_server::workspace_params

#include "kelvo_api/knowledge.hpp"

namespace kelvo_app_server::workspace_params {

// "knowledge/delete" and "knowledge/revisions/list".
struct KnowledgeDocIdParams {
  std::string doc_id;
};
// Listing revisions decodes through this record as well, although its name speaks of deleting.
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeDocIdParams>) {
  return kelvo_base::record<KnowledgeDocIdParams>("KnowledgeDeleteParams",
                                                  field("docId", &KnowledgeDocIdParams::doc_id));
}

// The four members map one to one onto the link change that knowledge_links_set hands to the store
// and onto the event it emits, so a new member has to be carried through there too.
struct KnowledgeLinkSetParams {
  std::string from;
  std::string to;
  kelvo_api::knowledge::KnowledgeLinkType type = kelvo_api::knowledge::KnowledgeLinkType::RelatesTo;
  bool remove = false;
};
// Only remove is marked with_default(); a request without that key carries false. The type field
// has no such marker, although its member has an initialiser.
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeLinkSetParams>) {
  using P = KnowledgeLinkSetParams;
  return kelvo_base::record<P>("KnowledgeLinkSetParams", field("from", &P::from), field("to", &P::to),
                               field("type", &P::type), field("remove", &P::remove).with_default());
}

}  // namespace kelvo_app_server::workspace_params
