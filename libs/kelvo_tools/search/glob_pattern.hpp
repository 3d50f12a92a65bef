// File patterns as the tools take them: where to walk, what to match, and
// how a matched file is shown.
//
//   auto prepared = prepare_glob_pattern(workspace, "src/**/*.{ts,tsx}");
//   auto matcher = compile_glob(prepared.pattern);
//   visit_files(prepared.root, [&](const fs::path& file) {
//     if (matcher.is_match(prepared.display_path(workspace, file))) ...
//   });
//
// Relative patterns always walk from the workspace root and never climb out
// of it; absolute patterns outside the workspace walk their literal base
// folder and are matched against absolute paths. Failures throw
// kelvo_base::Error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_tools/search/glob_matcher.hpp"
#include "kelvo_tools/workspace.hpp"

namespace kelvo_tools::search::glob_pattern {

struct PreparedGlobPattern {
  std::filesystem::path root;  // the folder (or file) to walk
  std::string pattern;         // matched against display paths; "/" separators
  bool outside_workspace = false;

  // Relative to the workspace root, or the absolute path when the pattern
  // lies outside the workspace.
  std::string display_path(const Workspace& workspace, const std::filesystem::path& path) const;
};

// Local workspaces: canonicalises the literal base folder (blocking). Remote
// ones: purely lexical, and home-relative patterns are refused.
PreparedGlobPattern prepare_glob_pattern(const Workspace& workspace, std::string_view pattern);

// "invalid glob pattern \"<pattern>\": <message>" for bad syntax.
GlobMatcher compile_glob(std::string_view pattern);

// Calls `visit` for every regular file under `root` that the ignore rules
// let through (a root that is a file is visited as it is). The first error,
// the walker's or the visitor's, ends the walk and propagates.
void visit_files(const std::filesystem::path& root, const std::function<void(const std::filesystem::path&)>& visit);

// What the local backend's glob answers: the display paths of the files
// under `prepared.root` that `matcher` takes, in byte order, and how many
// files were visited.
struct GlobMatches {
  std::vector<std::string> paths;
  std::uint64_t files_examined = 0;
};

// The same files as visit_files with the matching of the header's example,
// but the walk runs on several threads (walk_threads(threads)) and display
// paths are built without a path object per file. Fails as visit_files does.
GlobMatches match_files(const Workspace& workspace, const PreparedGlobPattern& prepared, const GlobMatcher& matcher,
                        unsigned threads = 0);

// Whether an entry is left out of a walk of `root`: outside it, or below a
// ".kelvo", "target" or ".git" folder (or being one).
bool ignored_path(const std::filesystem::path& root, const std::filesystem::path& path);

// Drops empty and "." segments and resolves ".." without climbing above the
// start; "*" when nothing remains.
std::string normalize_relative_pattern(std::string_view pattern);
// Lexical: "." dropped, ".." removes the previous name (never the root),
// repeated and trailing separators gone.
std::filesystem::path normalize_path(const std::filesystem::path& path);

}  // namespace kelvo_tools::search::glob_pattern
