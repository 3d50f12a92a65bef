// The patch engine: the "*** Begin Patch" format models write to change
// several files at once, its parser (whole texts and streamed ones), the
// derivation of an updated file's text, the local workspace applier, and the
// outcome of an applied patch with its previews and reverse patches.
//
// Failures are exceptions derived from kelvo_base::Error: ParseError for the
// patch syntax (and two operations on one file), PatchFailure for a failure
// after some operations were carried out (it carries their outcome), plain
// Error otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_edit_core/hunks.hpp"

namespace kelvo_edit_core::patch {

// ---------------------------------------------------------------------------
// Parsed form

struct UpdateFileChunk {
  std::vector<std::string> old_lines;  // context and "-" lines
  std::vector<std::string> new_lines;  // context and "+" lines
  // (index in old_lines, index in new_lines) of each context line.
  std::vector<std::pair<std::size_t, std::size_t>> context_positions;
  std::optional<std::string> change_context;  // the text after "@@ "
  bool is_end_of_file = false;

  void push_context_line(std::string line);
  bool has_lines() const noexcept { return !old_lines.empty() || !new_lines.empty(); }
  friend bool operator==(const UpdateFileChunk&, const UpdateFileChunk&) = default;
};

struct AddFile {
  std::string path;
  std::string contents;
  friend bool operator==(const AddFile&, const AddFile&) = default;
};
struct DeleteFile {
  std::string path;
  friend bool operator==(const DeleteFile&, const DeleteFile&) = default;
};
struct UpdateFile {
  std::string path;
  std::vector<UpdateFileChunk> chunks;
  std::optional<std::string> move_path;
  friend bool operator==(const UpdateFile&, const UpdateFile&) = default;
};
using Hunk = std::variant<AddFile, DeleteFile, UpdateFile>;

struct ParsedPatch {
  std::vector<Hunk> hunks;
  std::string patch;  // the envelope lines joined by LF
  std::optional<std::string> environment_id;
};

// what(): "invalid patch: <message>" or "invalid hunk at line <n>, <message>".
class ParseError : public kelvo_base::Error {
 public:
  static ParseError invalid_patch(std::string message);
  static ParseError invalid_hunk(std::string message, std::uint64_t line_number);
  bool is_hunk_error() const noexcept { return line_number_.has_value(); }
  const std::string& message() const noexcept { return message_; }
  std::optional<std::uint64_t> line_number() const noexcept { return line_number_; }

 private:
  ParseError(std::string display, std::string message, std::optional<std::uint64_t> line);
  std::string message_;
  std::optional<std::uint64_t> line_number_;
};

ParsedPatch parse_patch(std::string_view text);

// Reads a patch as it streams in; only complete lines are interpreted.
class StreamingPatchParser {
 public:
  // The hunks recognised so far, or throws the first ParseError of the piece
  // (the rest of the piece is dropped; the parser is not used after that).
  std::vector<Hunk> push_delta(std::string_view piece);
  // The environment a line of the patch named so far, if any.
  const std::optional<std::string>& environment_id() const noexcept { return environment_id_; }
  struct Complete {
    std::vector<Hunk> hunks;
    std::optional<std::string> environment_id;
  };
  static Complete parse_complete(std::string_view text);

 private:
  enum class State { AwaitingBegin, AwaitingHunk, InAddFile, AfterDeleteFile, InUpdateFile, Ended };
  void process_line(std::string_view line);
  bool handle_hunk_headers_and_end_patch(std::string_view x);
  void ensure_update_hunk_is_not_empty(std::string_view x);

  State state_ = State::AwaitingBegin;
  std::uint64_t update_start_line_ = 0;
  std::vector<Hunk> hunks_;
  std::optional<std::string> environment_id_;
  std::string line_buffer_;
  std::uint64_t line_number_ = 0;
};

// ---------------------------------------------------------------------------
// Updating a text

// The text after the chunks; throws Error "Failed to find context '...' in
// <path>" or "Failed to find expected lines in <path>:\n<lines>".
std::string derive_new_contents(std::string_view text, std::string_view path,
                                const std::vector<UpdateFileChunk>& chunks);
// Throws what derive_new_contents would throw; writes nothing.
void verify_update(std::string_view text, std::string_view path, const std::vector<UpdateFileChunk>& chunks);

// ---------------------------------------------------------------------------
// Outcomes

struct PatchFileChange {
  std::string path;  // as the patch writes it; for a move, the destination
  char kind = 'M';   // 'A' added, 'M' modified or moved, 'D' deleted
  std::optional<std::string> old_content;
  std::optional<std::string> new_content;
  std::optional<std::string> move_from;
  std::optional<std::string> overwritten_move_content;

  // The patch that brings every path this change touched back to its
  // previous state.
  std::string reverse_patch() const;
  friend bool operator==(const PatchFileChange&, const PatchFileChange&) = default;
};

struct PatchOutcome {
  std::string summary;
  std::vector<PatchFileChange> changes;
  bool exact = true;  // the changes describe the previous state exactly

  static PatchOutcome finish(std::vector<PatchFileChange> changes, bool exact);
  // One hunk per change with at most `max_diff_lines` preview lines; a
  // reverse patch only where it restores the old bytes exactly.
  std::vector<hunks::EditHunk> hunks_with_max_diff_lines(std::size_t max_diff_lines) const;
};

std::string patch_summary(const std::vector<PatchFileChange>& changes);
std::size_t line_count(std::string_view text);
std::vector<hunks::HunkDiffLine> diff_preview(std::string_view old_text, std::string_view new_text, std::size_t max);

// what() is the message, which already holds the whole failure chain.
class PatchFailure : public kelvo_base::Error {
 public:
  PatchFailure(std::string message, PatchOutcome partial);
  const PatchOutcome& partial() const noexcept { return partial_; }

 private:
  PatchOutcome partial_;
};

// ---------------------------------------------------------------------------
// Applying to a local folder

// Parses, plans (every path resolved, every file to delete or update read,
// every update verified) and only then applies the patch in order, each file
// written through a temporary file and a rename. Without `allow_external`
// every target's real location (write_location: links followed, dangling
// ones too) must lie inside the root and a target that is a symbolic link is
// refused.
PatchOutcome apply_codex_patch_to_workspace_with_external_paths(const std::filesystem::path& root,
                                                                std::string_view patch, bool allow_external);

}  // namespace kelvo_edit_core::patch
