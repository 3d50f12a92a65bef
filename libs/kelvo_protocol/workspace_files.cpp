/*
 * Builds the derived parts of the workspace file answers: index status, listing order and decoded
 * read windows. The functions keep no state and touch no files; callers pass in root statuses,
 * entries or raw bytes and get finished values back. For reads, the window is first trimmed to
 * whole characters at both ends and then checked as UTF-8, so a character cut by the window's edge
 * is not taken for bad encoding.
 */
#include "kelvo_protocol/workspace_files.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_protocol {

// Leaves both counts absent rather than zero, so a client can tell an unindexed root from an empty
// one.
WorkspaceFilesRootStatus missing_root_status(std::string root_id, std::string root_name) {
  WorkspaceFilesRootStatus s;
  s.root_id = std::move(root_id);
  s.root_name = std::move(root_name);
  s.state = WorkspaceFilesIndexState::Missing;
  s.message = std::string(kWorkspaceIndexNotBuilt);
  return s;
}

WorkspaceFilesStatus aggregate_workspace_files_status(std::string workspace_id,
                                                      std::vector<WorkspaceFilesRootStatus> roots) {
  // The state starts as Ready, so a workspace without roots comes out ready with zero counts.
  WorkspaceFilesStatus out;
  out.workspace_id = std::move(workspace_id);
  auto any = [&](WorkspaceFilesIndexState st) {
    return std::any_of(roots.begin(), roots.end(), [st](const auto& r) { return r.state == st; });
  };
  using S = WorkspaceFilesIndexState;
  // Precedence: a build in progress says most about what the client sees next.
  for (S st : {S::Building, S::Failed, S::Missing, S::Stale}) {
    if (any(st)) {
      out.state = st;
      break;
    }
  }
  for (const auto& r : roots) {
    out.file_count += r.file_count.value_or(0);
    out.directory_count += r.directory_count.value_or(0);
    out.stale = out.stale || r.stale;
    // The message can come from a different root than the state: with a stale root that has a
    // message followed by a building root without one, the result is building with the stale
    // root's message.
    if (out.state != S::Ready && !out.message && r.message) out.message = r.message;
  }
  // Moved last, because the loops and the lambda above read roots.
  out.roots = std::move(roots);
  return out;
}

void sort_workspace_children(std::vector<WorkspaceFileEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const WorkspaceFileEntry& a, const WorkspaceFileEntry& b) {
    bool ad = a.kind == WorkspaceFileKind::Directory;
    bool bd = b.kind == WorkspaceFileKind::Directory;
    if (ad != bd) return ad;
    if (a.name != b.name) return a.name < b.name;
    return a.path < b.path;
  });
}

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length a lead byte announces, or 0 for a byte that cannot lead.
std::size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

// The window without a character cut off at its end.
std::string_view drop_incomplete_tail(std::string_view text) {
  // Example: for the bytes 61 E2 82, back is 1 and the lead E2 needs 3 bytes but has 2, so the
  // text ends after 61. With AC added, back is 2, all 3 bytes are there and nothing is cut.
  std::size_t back = 0;
  while (back < text.size() && back < 3 && is_continuation(static_cast<unsigned char>(text[text.size() - 1 - back]))) {
    ++back;
  }
  if (back == text.size()) return text;  // only continuation bytes: left to the validity check
  std::size_t lead = text.size() - 1 - back;
  std::size_t need = sequence_length(static_cast<unsigned char>(text[lead]));
  if (need > back + 1) return text.substr(0, lead);
  return text;
}

}  // namespace

WorkspaceReadWindow decode_workspace_read_window(std::string_view window, std::uint64_t offset,
                                                 std::uint64_t total_bytes, bool binary_extension) {
  WorkspaceReadWindow out;
  out.offset = offset;
  if (binary_extension) {
    out.encoding = WorkspaceFilesReadEncoding::Binary;
    return out;
  }
  // Tested before the bytes are looked at: reading at or past the end is an empty UTF-8 text, not
  // an error.
  if (offset >= total_bytes) {
    out.text = std::string();
    return out;
  }
  if (window.find('\0') != std::string_view::npos) {
    out.encoding = WorkspaceFilesReadEncoding::Binary;
    return out;
  }
  // Example: a window at offset 10 that starts with 82 AC 68 skips two bytes, so the text starts
  // at 68 and the reported offset is 12.
  std::size_t lead = 0;
  // A character has at most three continuation bytes; more are invalid.
  while (lead < window.size() && lead < 3 && is_continuation(static_cast<unsigned char>(window[lead]))) ++lead;
  std::string_view text = drop_incomplete_tail(window.substr(lead));
  if (!kelvo_base::is_valid_utf8(text)) {
    out.encoding = WorkspaceFilesReadEncoding::Unsupported;
    return out;
  }
  out.offset = offset + lead;
  // Counted from the end of the returned text, not of the window, so a dropped tail still counts
  // as unread. A client that continues at offset plus text size gets the cut character whole.
  out.has_more = out.offset + text.size() < total_bytes;
  out.text = std::string(text);
  return out;
}

}  // namespace kelvo_protocol
