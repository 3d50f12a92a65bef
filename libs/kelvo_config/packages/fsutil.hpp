// The file operations behind the package store: the content hash that
// fingerprints a package folder, unique names for temporary siblings, a
// recursive copy that keeps links as links, and the swap of a staged folder
// into place with the previous content kept until the swap succeeded.
// Failures throw kelvo_base::Error naming the step and the path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_config::packages {

// "<pid>-<nanoseconds since the epoch>-<process-wide counter>": never the
// same twice in one process, and apart across processes by the pid.
std::string unique_suffix();

// Appends the "/"-joined paths, relative to `root`, of the regular files
// below `dir`; "node_modules" and ".git" folders and links are skipped.
void collect_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                   std::vector<std::string>& out);
// SHA-256 over each file's relative path, a zero byte, its content and a
// zero byte, in byte order of the paths.
std::string content_hash(const std::filesystem::path& dir);

// "." + label + "-" + unique_suffix() beside `target`.
std::filesystem::path staging_sibling(const std::filesystem::path& target, std::string_view label);
// Copies a tree; links are recreated with the same target text, not followed.
void copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);
// Moves `staged` to `target`; an existing target is moved aside first and
// put back when the move fails.
void swap_dir_into_place(const std::filesystem::path& staged, const std::filesystem::path& target);

// Whether `path` lies inside `root` (component-wise, after resolving links
// of the parts that exist), `root` itself excluded.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kelvo_config::packages
