// Small routines the context planners share: the prompt's search words, the
// folder walk, the paths of git's short status and the block order.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/context.hpp"
#include "kelvo_api/retrieval.hpp"

namespace kelvo_context {

// Every path and small file is matched against each word: a prompt pasted
// with a whole log in it keeps its first words only.
inline constexpr std::size_t kMaxPromptTokens = 64;

// Distinct lower-case words of at least 3 bytes, stop words removed, in order
// of first appearance; at most kMaxPromptTokens.
std::vector<std::string> prompt_tokens(std::string_view prompt);
// The same words with no stop words removed and repeats kept.
std::vector<std::string> capability_tokens(std::string_view text);

// The paths named by `git status --short` output.
std::set<std::string> changed_paths(std::string_view status_output);

enum class VisitControl { Continue, Stop };

// Walks every file under `path` depth first (listing order), skipping the
// folders ".git", "target", ".kelvo" and "node_modules"; folder links are
// handed to the visitor like files, never entered. Throws kelvo_base::Error
// for the first folder or entry that cannot be read, unless
// `skip_unreadable`, which passes over it. The visitor may stop the walk.
void visit_files(const std::filesystem::path& path,
                 const std::function<VisitControl(const std::filesystem::path&)>& visitor,
                 bool skip_unreadable = false);

// As visit_files passing over what cannot be read, telling `folder_seen`
// of each folder it opens, with its status taken before its names are read
// (none when it could not be opened or stated), so that a caller can tell
// later whether the same walk would list the same files.
using FolderSeen = std::function<void(const std::filesystem::path&, const struct stat*)>;
void visit_files_noting_folders(const std::filesystem::path& path,
                                const std::function<VisitControl(const std::filesystem::path&)>& visitor,
                                const FolderSeen& folder_seen);

// Drops every recommendation whose mode and tool an earlier one has.
void dedupe_recommendations(std::vector<kelvo_api::retrieval::RetrievalRecommendation>& recommendations);

// Highest priority first; equal priorities keep their order.
void sort_blocks(std::vector<kelvo_api::context::ContextBlock>& blocks);

}  // namespace kelvo_context
