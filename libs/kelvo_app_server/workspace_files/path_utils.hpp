// Path rules of the workspace file index and methods: client paths checked
// and normalised, resolved inside a root without escaping it, the folder
// names never indexed, binary extensions, and the file-query scorer.
//
// Relative paths use "/" as separator, have no leading or trailing "/" and
// no "." or ".." components; the empty text names the root itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_app_server/errors.hpp"
#include "kelvo_protocol/workspace.hpp"

namespace kelvo_app_server::workspace_files {

// -32602 "Invalid params: path must not be empty" / "path must be relative
// to workspace root" / "path must stay inside workspace root".
std::variant<std::string, JsonRpcError> normalize_relative_path(std::string_view text, bool allow_empty);

// The canonical path of an existing folder (file) inside the root; links
// are followed but must land inside. -32000 with the OS error when the path
// does not resolve; -32602 "path must be a directory inside root" ("... a
// file inside root") when it lands outside or on the wrong kind.
std::variant<std::filesystem::path, JsonRpcError> scoped_existing_dir(const kelvo_protocol::WorkspaceRoot& root,
                                                                      std::string_view relative);
std::variant<std::filesystem::path, JsonRpcError> scoped_existing_file(const kelvo_protocol::WorkspaceRoot& root,
                                                                       std::string_view relative);

// A component is one of the always-skipped names (".git", "node_modules",
// "build", ...; case-sensitive).
bool is_skipped_name(std::string_view name) noexcept;
bool ignored_relative_path(std::string_view relative) noexcept;
// Outside the root, or ignored below it.
bool ignored_path(const std::filesystem::path& root, const std::filesystem::path& path);
// The normal components, lossily decoded, joined with "/".
std::string path_to_slash(const std::filesystem::path& path);
std::vector<std::string> ancestor_dirs(std::string_view relative);
std::string join_relative(std::string_view dir, std::string_view name);
// Milliseconds since the Unix epoch; none before it.
std::optional<std::uint64_t> modified_ms(const std::filesystem::file_time_type& time);
// The extension (ASCII case folded) is one of a fixed list of binary ones.
bool obvious_binary(const std::filesystem::path& path);

// How well `query` fits one entry: none when some word of the query is not
// a subsequence of the path (ASCII case folded), else the score and the
// byte offsets of the matched characters, ascending.
std::optional<std::pair<std::int64_t, std::vector<std::uint64_t>>> rank_path(std::string_view query,
                                                                             std::string_view path,
                                                                             std::string_view name);

// The bytes of `text` (ASCII case folded) as a set of 64 buckets: an entry
// whose mask lacks a bucket of the query's mask cannot match it.
std::uint64_t byte_mask(std::string_view text) noexcept;

// One query, split and folded once, scored against many entries with the
// same result as rank_path but no positions and no allocation per entry
// once its scratch buffers have grown. Not for use by two threads at once.
class PathQuery {
 public:
  explicit PathQuery(std::string_view query);
  // Blank: every entry matches with score 0.
  bool blank() const noexcept { return words_.empty(); }
  std::uint64_t mask() const noexcept { return mask_; }
  std::optional<std::int64_t> score(std::string_view path, std::string_view name);

 private:
  std::string q_;
  std::vector<std::string_view> words_;
  std::uint64_t mask_ = 0;
  std::string lpath_, lname_;
};

}  // namespace kelvo_app_server::workspace_files
