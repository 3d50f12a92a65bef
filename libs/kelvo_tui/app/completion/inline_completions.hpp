// Inline completions: while the composer holds one "@" or "$" token, the
// workspace files and skills that contain what was typed. The two lists are
// built once when the application state is built; matching runs on every
// keystroke and frame, so it stays a plain capped scan.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/skills.hpp"

namespace kelvo_tui::app {

// One workspace file: its path below the workspace folder, "/"-separated.
struct FileCompletionItem {
  std::string path;
  friend bool operator==(const FileCompletionItem&, const FileCompletionItem&) = default;
};

namespace inline_completion_item {
struct File {
  FileCompletionItem item;
  friend bool operator==(const File&, const File&) = default;
};
struct Skill {
  kelvo_api::skills::SkillDescriptor skill;
  friend bool operator==(const Skill&, const Skill&) = default;
};
}  // namespace inline_completion_item

using InlineCompletionItem = std::variant<inline_completion_item::File, inline_completion_item::Skill>;

// "@path " for a file, "$name " for a skill.
std::string insertion_text(const InlineCompletionItem& item);

enum class InlineCompletionKind { File, Skill };

namespace inline_completions {

inline constexpr std::size_t kMaxMatches = 12;
inline constexpr std::size_t kMaxFiles = 1000;

struct InlineCompletionQuery {
  std::string_view text;  // after the sigil; a view into the composer text
  InlineCompletionKind kind;
  friend bool operator==(const InlineCompletionQuery&, const InlineCompletionQuery&) = default;
};

// The query when the composer text, leading white space aside, is a single
// "@" or "$" token.
std::optional<InlineCompletionQuery> inline_completion_query(std::string_view text);

// Up to 12 entries containing the query (ASCII case folded), in list order.
std::vector<InlineCompletionItem> matching_file_completions(const std::vector<FileCompletionItem>& files,
                                                            std::string_view query);
// The same over the skills that are not disabled: name first, then
// description.
std::vector<InlineCompletionItem> matching_skill_completions(
    const std::vector<kelvo_api::skills::SkillDescriptor>& skills, std::string_view query);

// The first 1000 non-blank lines of `git ls-files --cached --others
// --exclude-standard` run in `workspace`; none when git cannot be started,
// fails or lists nothing. Blocks until git ends.
std::optional<std::vector<std::string>> git_file_completion_paths(const std::filesystem::path& workspace);

// The workspace's files for completion: git's listing, else a walk of the
// folder; sorted by bytes, without duplicates, at most 1000. Blocks.
std::vector<FileCompletionItem> workspace_file_completion_items(const std::filesystem::path& workspace);

// workspace_file_completion_items() on a thread of its own from the moment
// this is made, so that start-up never waits for git's listing of a large
// repository: take() gives its answer, waiting for it only if it is not in
// yet. Dropped before that, the thread finishes alone.
class PendingFileCompletions {
 public:
  explicit PendingFileCompletions(std::filesystem::path workspace);
  std::vector<FileCompletionItem> take();

 private:
  struct Listing;
  std::shared_ptr<Listing> listing_;
  std::filesystem::path workspace_;  // listed in take() when no thread could start
};

}  // namespace inline_completions
}  // namespace kelvo_tui::app
