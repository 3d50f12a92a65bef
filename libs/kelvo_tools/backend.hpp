// The workspace backend: every file operation a built-in tool performs goes
// through one of these, on the local disk (LocalWorkspaceBackend) or inside
// a remote runner's workspace (RunnerWorkspaceBackend). Paths from the model
// are resolved by the backend's Workspace; paths handed back are that
// workspace's display form.
//
// Backends are shared by every tool of a tool set and called concurrently;
// implementations are thread-safe. Asynchronous operations throw
// kelvo_base::Error (patches: the patch engine's ParseError and
// PatchFailure too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_escaped.hpp"
#include "kelvo_edit_core/patch.hpp"
#include "kelvo_edit_core/replace.hpp"
#include "kelvo_tools/workspace.hpp"

namespace kelvo_tools {

class WorkspaceSearcher;

using TextEdit = kelvo_edit_core::replace::TextEdit;

struct EditApplied {
  std::string path;  // display path
  std::uint64_t replacements = 0;
};
// An old string did not occur exactly once; the file is unchanged.
struct EditMismatch {
  std::uint64_t edit_index = 0;
};
struct EditFailed {
  kelvo_base::Error error;
};
using EditTextOutcome = std::variant<EditApplied, EditMismatch, EditFailed>;

// Auto: the trigram index when the query gives it something to narrow by;
// Indexed: the index whenever index use is on; Scan: never.
enum class GrepSearchMode { Auto, Indexed, Scan };

struct SearchRequest {
  std::string pattern;
  std::string path = ".";  // a file or folder; the local backend puts the resolved path here
  bool regex = false;
  bool case_sensitive = false;
  bool word_boundary = false;
  std::uint64_t max_file_size = 2097152;  // larger files are not searched
  GrepSearchMode mode = GrepSearchMode::Auto;
};

struct SearchMetadata {
  std::string engine;  // "indexed", "scan" or "fallback"
  bool stale = false;
  std::string index_version;
  std::uint64_t candidate_files = 0;
  std::uint64_t verified_files = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> index_size_bytes;
  std::optional<std::uint64_t> index_build_ms;
};

struct GrepSearchResult {
  std::string display_path;
  std::vector<std::string> lines;  // "<file>:<line>:<text>"
  SearchMetadata metadata;
};

struct GlobOutcome {
  std::vector<std::string> paths;  // display paths, byte order
  std::uint64_t files_examined = 0;
};

struct FileText {
  std::string display_path;
  std::string text;
};
struct DirectoryListing {
  std::string display_path;
  std::vector<std::string> names;  // folders end with "/"
};

class WorkspaceBackend {
 public:
  virtual ~WorkspaceBackend() = default;

  virtual kelvo_base::Task<FileText> read_text(std::string path) = 0;
  // `text` holds the raw bytes.
  virtual kelvo_base::Task<FileText> read_bytes(std::string path) = 0;
  virtual kelvo_base::Task<DirectoryListing> list_files(std::string path) = 0;
  // The display path of the written file.
  virtual kelvo_base::Task<std::string> write_text(std::string path, std::string content) = 0;
  // The same for content held elsewhere too (a whole file in a call's shared
  // arguments): a backend that can write it from there does not copy it.
  virtual kelvo_base::Task<std::string> write_shared_text(std::string path,
                                                          std::shared_ptr<const std::string> content) {
    return write_text(std::move(path), *content);
  }
  // The same for content kept as its escaped JSON bytes (a whole file in a
  // call's arguments): a backend that can decode it as it writes never holds
  // it decoded.
  virtual kelvo_base::Task<std::string> write_escaped_text(
      std::string path, std::shared_ptr<const kelvo_base::JsonEscapedString> content) {
    return write_shared_text(std::move(path), content->decoded());
  }
  virtual kelvo_base::Task<EditTextOutcome> edit_text(std::string path, std::string old_string,
                                                      std::string new_string) = 0;
  virtual kelvo_base::Task<EditTextOutcome> multi_edit_text(std::string path, std::vector<TextEdit> edits) = 0;
  virtual kelvo_base::Task<GrepSearchResult> grep_search(SearchRequest request) = 0;
  virtual kelvo_base::Task<GlobOutcome> glob(std::string pattern) = 0;
  virtual kelvo_base::Task<kelvo_edit_core::patch::PatchOutcome> apply_patch(std::string patch) = 0;
  // A command may have changed files behind the backend's back.
  virtual void note_external_change() noexcept = 0;
};

// The local disk under a Workspace. Writes and edits are atomic (temporary
// file in the same folder, then rename; the file keeps its mode), and under
// the workspace scope a write whose real location (symbolic links resolved)
// leaves the root is refused.
class LocalWorkspaceBackend final : public WorkspaceBackend {
 public:
  explicit LocalWorkspaceBackend(Workspace workspace);
  ~LocalWorkspaceBackend() override;

  const Workspace& workspace() const noexcept { return workspace_; }

  kelvo_base::Task<FileText> read_text(std::string path) override;
  kelvo_base::Task<FileText> read_bytes(std::string path) override;
  kelvo_base::Task<DirectoryListing> list_files(std::string path) override;
  kelvo_base::Task<std::string> write_text(std::string path, std::string content) override;
  kelvo_base::Task<std::string> write_shared_text(std::string path,
                                                  std::shared_ptr<const std::string> content) override;
  kelvo_base::Task<std::string> write_escaped_text(
      std::string path, std::shared_ptr<const kelvo_base::JsonEscapedString> content) override;
  kelvo_base::Task<EditTextOutcome> edit_text(std::string path, std::string old_string,
                                              std::string new_string) override;
  kelvo_base::Task<EditTextOutcome> multi_edit_text(std::string path, std::vector<TextEdit> edits) override;
  kelvo_base::Task<GrepSearchResult> grep_search(SearchRequest request) override;
  kelvo_base::Task<GlobOutcome> glob(std::string pattern) override;
  kelvo_base::Task<kelvo_edit_core::patch::PatchOutcome> apply_patch(std::string patch) override;
  void note_external_change() noexcept override;

  // The start of a text file: its first `max_lines` lines (each with its
  // terminator) plus whether anything follows, reading no more of the file
  // than that. Files up to `whole_below` bytes are read whole. Throws as
  // read_text does, for the part it reads.
  struct TextPrefix {
    std::string display_path;
    std::string text;            // the whole file when `complete`
    std::uint64_t file_size = 0;
    bool complete = false;
  };
  TextPrefix read_text_prefix(const std::string& path, std::uint64_t max_lines, std::uint64_t whole_below) const;

  // Waits until no search index is being built; true when one is ready.
  // For benchmarks and tests: no search waits for the index.
  bool wait_for_search_index();

  // The synchronous forms of the reads and writes above.
  FileText read_text_now(const std::string& path) const;
  FileText read_bytes_now(const std::string& path) const;
  DirectoryListing list_files_now(const std::string& path) const;
  std::string write_text_now(const std::string& path, const std::string& content);
  std::string write_pieces_now(const std::string& path, const kelvo_base::FilePieces& content);
  EditTextOutcome edit_now(const std::string& path, const std::vector<TextEdit>& edits);

  // For tests: runs with the resolved path between an edit's read and its
  // write, where another program's write to the file would be lost.
  void set_edit_window_for_testing(std::function<void(const std::filesystem::path&)> hook) {
    edit_window_for_testing_ = std::move(hook);
  }

 private:
  // Where a write of the resolved path lands; under the workspace scope it
  // must lie inside the root, as for every writing tool.
  std::filesystem::path write_target(const std::filesystem::path& resolved) const;

  Workspace workspace_;
  std::shared_ptr<WorkspaceSearcher> searcher_;
  std::function<void(const std::filesystem::path&)> edit_window_for_testing_;
};

// The backend that serves one call: the runner backend for a remote
// workspace, a fresh local backend when the context names another root, else
// the tool set's own backend.
std::shared_ptr<WorkspaceBackend> backend_from_context_or_fallback(
    const kelvo_api::tools::ToolExecutionContext& context, const Workspace& fallback,
    const std::shared_ptr<WorkspaceBackend>& fallback_backend);

// Writes `content` to `path` atomically, creating missing parent folders; an
// existing file keeps its permission bits, a new one gets 0666 less the
// umask. A symbolic link is written through to its target.
void write_user_file_atomic(const std::filesystem::path& path, std::string_view content);
// `before_replace` as kelvo_base::write_file_atomic_pieces calls it.
void write_user_file_atomic(const std::filesystem::path& path, const kelvo_base::FilePieces& content,
                            const kelvo_base::BeforeReplace& before_replace = {});

}  // namespace kelvo_tools
