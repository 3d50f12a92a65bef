// Reading roadmap markdown (roadmap/*.md of a workspace) into documents, in
// one pass of prefix and equality tests per line; listing a workspace's
// roadmaps in phase order; ticking a task off in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvo_roadmap/document.hpp"

namespace kelvo_roadmap::parser {

// Never fails: anything the document lacks shows up in its diagnostics.
Document parse_document(const std::filesystem::path& path, std::string_view text);

// The file stem when there is one and it is valid UTF-8, else "roadmap".
std::string document_id(const std::filesystem::path& path);

// Full Unicode lower-casing, then ASCII letters and digits kept and every run
// of anything else made one "-"; no leading or trailing "-"; at most 64
// characters.
std::string slug(std::string_view text);
// "task-<slug>", then "task-<slug>-2", "-3", ... until unused; records it.
std::string unique_task_id(std::unordered_set<std::string>& used, std::string_view text);
// "acceptance-<line>-<slug>".
std::string checklist_id(std::uint64_t line, std::string_view text);

// The line tests of the format.
struct Checkbox {
  bool checked = false;
  std::string text;  // trimmed
};
std::optional<Checkbox> checkbox(std::string_view line);
// The trimmed rest after "**<name>:**" at the very start, when not empty.
std::optional<std::string> bold_field(std::string_view line, std::string_view name);
// The path of "- Create: `...`" or "- Modify: `...`".
std::optional<std::string> file_path_bullet(std::string_view line);

// Closes the open run block: its lines joined, trimmed and, when not empty,
// kept as a run block of the task it belongs to. The lines are emptied.
void finish_run_block(std::vector<Task>& tasks, std::optional<std::size_t>& open_block,
                      std::vector<std::string>& run_lines);

// The placement check: none for a ".md" file in a folder named "roadmap".
std::optional<Diagnostic> path_diagnostic(const std::filesystem::path& path);

// The workspace's roadmap folder, summarised and sorted by (phase number,
// path); files named "00-..." only with `include_zero_prefixed`. Throws
// kelvo_base::Error.
std::vector<DocumentSummary> list_documents(const std::filesystem::path& workspace, bool include_zero_prefixed);

// The unsigned number before the file name's first "-" ("+" allowed).
std::optional<std::uint64_t> phase_number(const std::filesystem::path& path);

// Ticks (or unticks) the task's own leading box and rewrites the file.
// "task not found: <id>" when no task has the id. Throws kelvo_base::Error.
void set_task_checked(const std::filesystem::path& path, std::string_view task_id, bool checked);

// Replaces the file through a temporary file and a rename, creating missing
// folders. "path has no parent: <path>" for the root or an empty path.
void atomic_write(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kelvo_roadmap::parser
