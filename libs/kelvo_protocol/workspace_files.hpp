// Records of the workspace file service (listings, queries, windowed reads
// and index status), the registry's update and forget answers, and the plain
// file-system reads. Keys are left out only where a field says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/workspace.hpp"

namespace kelvo_protocol {

enum class WorkspaceFileKind : std::uint8_t { File, Directory };
constexpr auto json_enum(kelvo_base::JsonTag<WorkspaceFileKind>) {
  using K = WorkspaceFileKind;
  return kelvo_base::enum_names<K>("WorkspaceFileKind", {{K::File, "file"}, {K::Directory, "directory"}});
}

struct WorkspaceFileEntry {
  std::string root_id;
  std::string root_name;
  std::string path;  // relative to the root, components joined by "/"
  std::string name;
  WorkspaceFileKind kind = WorkspaceFileKind::File;
  bool has_children = false;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> modified_ms;
  friend bool operator==(const WorkspaceFileEntry&, const WorkspaceFileEntry&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFileEntry>) {
  using kelvo_base::field;
  using E = WorkspaceFileEntry;
  return kelvo_base::record<E>("WorkspaceFileEntry", field("rootId", &E::root_id), field("rootName", &E::root_name),
                               field("path", &E::path), field("name", &E::name), field("kind", &E::kind),
                               field("hasChildren", &E::has_children), field("size", &E::size).skip_if_absent(),
                               field("modifiedMs", &E::modified_ms).skip_if_absent());
}

enum class WorkspaceFilesIndexState : std::uint8_t { Missing, Building, Ready, Stale, Failed };
constexpr auto json_enum(kelvo_base::JsonTag<WorkspaceFilesIndexState>) {
  using S = WorkspaceFilesIndexState;
  return kelvo_base::enum_names<S>("WorkspaceFilesIndexState", {{S::Missing, "missing"},
                                                                {S::Building, "building"},
                                                                {S::Ready, "ready"},
                                                                {S::Stale, "stale"},
                                                                {S::Failed, "failed"}});
}

struct WorkspaceFilesRootStatus {
  std::string root_id;
  std::string root_name;
  WorkspaceFilesIndexState state = WorkspaceFilesIndexState::Missing;
  bool stale = false;
  std::optional<std::uint64_t> file_count;
  std::optional<std::uint64_t> directory_count;
  std::optional<std::uint64_t> build_time_ms;
  std::optional<std::int64_t> indexed_at_ms;
  std::optional<std::string> message;
  friend bool operator==(const WorkspaceFilesRootStatus&, const WorkspaceFilesRootStatus&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFilesRootStatus>) {
  using kelvo_base::field;
  using S = WorkspaceFilesRootStatus;
  return kelvo_base::record<S>(
      "WorkspaceFilesRootStatus", field("rootId", &S::root_id), field("rootName", &S::root_name),
      field("state", &S::state), field("stale", &S::stale), field("fileCount", &S::file_count).skip_if_absent(),
      field("directoryCount", &S::directory_count).skip_if_absent(),
      field("buildTimeMs", &S::build_time_ms).skip_if_absent(),
      field("indexedAtMs", &S::indexed_at_ms).skip_if_absent(), field("message", &S::message).skip_if_absent());
}

struct WorkspaceFilesStatus {
  std::string workspace_id;
  WorkspaceFilesIndexState state = WorkspaceFilesIndexState::Ready;
  bool stale = false;
  std::vector<WorkspaceFilesRootStatus> roots;
  std::uint64_t file_count = 0;
  std::uint64_t directory_count = 0;
  std::optional<std::string> message;
  friend bool operator==(const WorkspaceFilesStatus&, const WorkspaceFilesStatus&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFilesStatus>) {
  using kelvo_base::field;
  using S = WorkspaceFilesStatus;
  return kelvo_base::record<S>("WorkspaceFilesStatus", field("workspaceId", &S::workspace_id),
                               field("state", &S::state), field("stale", &S::stale), field("roots", &S::roots),
                               field("fileCount", &S::file_count), field("directoryCount", &S::directory_count),
                               field("message", &S::message).skip_if_absent());
}

// The text of a root that has no cached index.
inline constexpr std::string_view kWorkspaceIndexNotBuilt = "workspace file index has not been built";

// The status of a root without a cached index.
WorkspaceFilesRootStatus missing_root_status(std::string root_id, std::string root_name);

// The whole workspace's status from its roots' (in root order): the first of
// building, failed, missing, stale that some root has, else ready; counts
// summed over the roots that have them; stale when any root is; the message
// of the first root that has one unless the workspace is ready.
WorkspaceFilesStatus aggregate_workspace_files_status(std::string workspace_id,
                                                      std::vector<WorkspaceFilesRootStatus> roots);

struct WorkspaceFileQueryMatch {
  WorkspaceFileEntry entry;
  std::int64_t score = 0;  // higher is better
  std::vector<std::uint64_t> match_positions;  // in the ranked path, for highlighting
  friend bool operator==(const WorkspaceFileQueryMatch&, const WorkspaceFileQueryMatch&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFileQueryMatch>) {
  using kelvo_base::field;
  using M = WorkspaceFileQueryMatch;
  return kelvo_base::record<M>("WorkspaceFileQueryMatch", field("entry", &M::entry), field("score", &M::score),
                               field("matchPositions", &M::match_positions).skip_if_empty().with_default());
}

enum class WorkspaceFilesReadEncoding : std::uint8_t { Utf8, Binary, Unsupported };
constexpr auto json_enum(kelvo_base::JsonTag<WorkspaceFilesReadEncoding>) {
  using E = WorkspaceFilesReadEncoding;
  return kelvo_base::enum_names<E>("WorkspaceFilesReadEncoding",
                                   {{E::Utf8, "utf8"}, {E::Binary, "binary"}, {E::Unsupported, "unsupported"}});
}

struct FsReadDirectoryEntry {
  std::string file_name;  // invalid UTF-8 replaced with U+FFFD per sequence
  bool is_directory = false;
  bool is_file = false;
  friend bool operator==(const FsReadDirectoryEntry&, const FsReadDirectoryEntry&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<FsReadDirectoryEntry>) {
  using kelvo_base::field;
  using E = FsReadDirectoryEntry;
  return kelvo_base::record<E>("FsReadDirectoryEntry", field("fileName", &E::file_name),
                               field("isDirectory", &E::is_directory), field("isFile", &E::is_file));
}

// ---------------------------------------------------------------------------
// Results.

// "workspace/update": the workspace as stored after the change.
struct WorkspaceUpdateResult {
  Workspace workspace;
  friend bool operator==(const WorkspaceUpdateResult&, const WorkspaceUpdateResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceUpdateResult>) {
  return kelvo_base::record<WorkspaceUpdateResult>("WorkspaceUpdateResult",
                                                   kelvo_base::field("workspace", &WorkspaceUpdateResult::workspace));
}

struct WorkspaceForgetResult {
  std::string workspace_id;  // as the request named it
  bool forgotten = false;
  friend bool operator==(const WorkspaceForgetResult&, const WorkspaceForgetResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceForgetResult>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkspaceForgetResult>("WorkspaceForgetResult",
                                                   field("workspaceId", &WorkspaceForgetResult::workspace_id),
                                                   field("forgotten", &WorkspaceForgetResult::forgotten));
}

struct WorkspaceFilesChildrenResult {
  WorkspaceFilesStatus status;
  std::vector<WorkspaceFileEntry> entries;  // directories first, then by name, then by path
  friend bool operator==(const WorkspaceFilesChildrenResult&, const WorkspaceFilesChildrenResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFilesChildrenResult>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkspaceFilesChildrenResult>("WorkspaceFilesChildrenResult",
                                                          field("status", &WorkspaceFilesChildrenResult::status),
                                                          field("entries", &WorkspaceFilesChildrenResult::entries));
}

// Directories before files, then ascending byte order of name, then of path.
void sort_workspace_children(std::vector<WorkspaceFileEntry>& entries);

struct WorkspaceFilesQueryResult {
  WorkspaceFilesStatus status;
  std::vector<WorkspaceFileQueryMatch> matches;
  std::uint64_t indexed_file_count = 0;
  friend bool operator==(const WorkspaceFilesQueryResult&, const WorkspaceFilesQueryResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFilesQueryResult>) {
  using kelvo_base::field;
  using R = WorkspaceFilesQueryResult;
  return kelvo_base::record<R>("WorkspaceFilesQueryResult", field("status", &R::status),
                               field("matches", &R::matches), field("indexedFileCount", &R::indexed_file_count));
}

struct WorkspaceFilesReadResult {
  WorkspaceFileEntry entry;
  WorkspaceFilesReadEncoding encoding = WorkspaceFilesReadEncoding::Utf8;
  std::optional<std::string> text;  // none for binary and undecodable windows
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::uint64_t total_bytes = 0;
  bool has_more = false;
  bool truncated = false;
  friend bool operator==(const WorkspaceFilesReadResult&, const WorkspaceFilesReadResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFilesReadResult>) {
  using kelvo_base::field;
  using R = WorkspaceFilesReadResult;
  return kelvo_base::record<R>("WorkspaceFilesReadResult", field("entry", &R::entry), field("encoding", &R::encoding),
                               field("text", &R::text).skip_if_absent(), field("offset", &R::offset),
                               field("limit", &R::limit), field("totalBytes", &R::total_bytes),
                               field("hasMore", &R::has_more), field("truncated", &R::truncated));
}

// How one window of a file is answered: text that starts after the window's
// leading UTF-8 continuation bytes (moving the offset forward by their count)
// and ends before an incomplete character at its end; a zero byte (or a
// binary extension, which reads nothing) makes it binary, an invalid sequence
// unsupported; neither returns text. `has_more` holds when text is returned and
// bytes of the file follow it.
struct WorkspaceReadWindow {
  WorkspaceFilesReadEncoding encoding = WorkspaceFilesReadEncoding::Utf8;
  std::optional<std::string> text;
  std::uint64_t offset = 0;
  bool has_more = false;
};
WorkspaceReadWindow decode_workspace_read_window(std::string_view window, std::uint64_t offset,
                                                 std::uint64_t total_bytes, bool binary_extension);

// One status record for "workspace/files/status", "workspace/files/rebuild"
// and the "workspace/files/statusChanged" notification.
struct WorkspaceFilesStatusResult {
  WorkspaceFilesStatus status;
  friend bool operator==(const WorkspaceFilesStatusResult&, const WorkspaceFilesStatusResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFilesStatusResult>) {
  return kelvo_base::record<WorkspaceFilesStatusResult>(
      "WorkspaceFilesStatusResult", kelvo_base::field("status", &WorkspaceFilesStatusResult::status));
}
using WorkspaceFilesRebuildResult = WorkspaceFilesStatusResult;
using WorkspaceFilesStatusNotification = WorkspaceFilesStatusResult;

struct FsReadFileResponse {
  std::string data_base64;  // the whole file, standard base64 with padding
  friend bool operator==(const FsReadFileResponse&, const FsReadFileResponse&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<FsReadFileResponse>) {
  return kelvo_base::record<FsReadFileResponse>("FsReadFileResponse",
                                                kelvo_base::field("dataBase64", &FsReadFileResponse::data_base64));
}

struct FsReadDirectoryResponse {
  std::vector<FsReadDirectoryEntry> entries;  // by file name, ascending byte order
  friend bool operator==(const FsReadDirectoryResponse&, const FsReadDirectoryResponse&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<FsReadDirectoryResponse>) {
  return kelvo_base::record<FsReadDirectoryResponse>(
      "FsReadDirectoryResponse", kelvo_base::field("entries", &FsReadDirectoryResponse::entries));
}

}  // namespace kelvo_protocol
