// What the entry-point planner read of a tree's first files, kept between
// turns, so that a turn after which nothing in the tree changed reads no
// file again and one after a few edits rereads only those.
//
// A file kept is taken as it was read while its status (device, inode,
// mode, size, change and modification times) is the same, and only when its
// times had settled when it was read: a second write within the file
// system's clock tick leaves them as they were. A tree watch's token, when
// the host has one for the tree, stands for every status at once, and for
// the folder listing too; files that may change with no event in the tree
// (links, files with other names) are looked at all the same.
//
// Kept in memory (the texts too) for a few trees; and, for a tree with many
// files, in a file per tree in a folder the host names, for the next
// process. That file holds no text: only each file's status and a filter
// of the three-byte pieces of its text, which tells most prompt words it
// cannot hold, so that the next process reads just the files that may hold
// one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_context {

// A token that is the same at two calls only when nothing in the tree
// holding the path changed in between; none when it cannot tell now (no
// watch covers the path). Must never set a watch up.
using TreeChangeToken = std::function<std::optional<std::string>(const std::filesystem::path&)>;

struct TreeReadOptions {
  TreeChangeToken token;  // none: every kept file's status is looked at each turn
  // Where the next process finds what this one read; empty: memory only.
  std::filesystem::path folder;
  // The wall clock in nanoseconds since the epoch, which file times are
  // compared with; unset: the system's.
  std::function<std::int64_t()> now;
};

// The first `most` files of the planner's walk of `root` (visit_files,
// unreadable folders passed over), each with its text as the planner takes
// it (a regular file of at most `max_bytes` holding UTF-8, ASCII-lowered).
// A text is given only when it may hold one of `words` (lower-case); one
// that cannot is given as empty, which holds none of them either.
struct TreeReadsResult {
  std::vector<std::string> files;  // root / relative, in walk order
  std::vector<std::optional<std::string_view>> texts;
  // What the texts point into.
  std::vector<std::shared_ptr<const std::string>> owned;
  std::shared_ptr<const void> kept;
};

TreeReadsResult read_tree_files(const std::filesystem::path& root, const std::vector<std::string>& words,
                                std::size_t most, std::size_t max_bytes, const TreeReadOptions& options);

// How many files read_tree_files opened to read in this process: what a
// turn reads, for tests.
std::uint64_t tree_file_reads();

// Forgets what this process kept in memory, as a new process starts.
void forget_tree_reads();

}  // namespace kelvo_context
