// One window of an indexed file, as UTF-8 text, binary or unsupported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvo_app_server/errors.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_protocol/workspace_files.hpp"

namespace kelvo_app_server::workspace_files {

struct DecodedWindow {
  kelvo_protocol::WorkspaceFilesReadEncoding encoding = kelvo_protocol::WorkspaceFilesReadEncoding::Utf8;
  std::string text;           // utf8 only
  std::uint64_t skipped = 0;  // leading continuation bytes dropped
  // utf8 only: the bytes of a character cut at the window's end that the
  // text leaves out (0 when it ends on a character boundary).
  std::uint64_t cut = 0;
};

// A NUL byte makes the window binary; leading continuation bytes are
// skipped; a character cut at the end is left for the next window; any
// other invalid sequence makes it unsupported.
DecodedWindow decode_text_window(std::string_view bytes);

// Blocking. The window [start, start + size) of the file at `path` below the
// root; a window that would decode to no text only because it ends inside
// its first character is extended to that character's end, so a client
// paging by `offset + text bytes` always advances.
std::variant<kelvo_protocol::WorkspaceFilesReadResult, JsonRpcError> read_file_preview(
    const kelvo_protocol::WorkspaceRoot& root, std::string_view path, const kelvo_protocol::WorkspaceFileEntry& entry,
    std::uint64_t start, std::uint64_t size);

}  // namespace kelvo_app_server::workspace_files
