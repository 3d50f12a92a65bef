// A kernel watch (inotify) of a work tree, so that a change check can tell
// that nothing in the tree changed since git last listed it without walking
// the tree again: walking every entry costs about what git's own listing
// does once the tree holds tens of thousands of them.
//
// Every folder of the tree is watched, and the git folder's own top level
// and info/ (the index, HEAD, the configuration, the exclude and attribute
// files). Any event there moves the watch's token; reads move nothing. A
// tree the watch cannot follow faithfully is not watched: one on a network
// or user-space file system (changes made elsewhere are never reported),
// one with a file system mounted inside, one holding a repository of its
// own, one with more folders than a share of the user's watch limit (for
// all of this process's watches together). A watch that loses track (the
// kernel's queue overflowed, a folder was moved or the top replaced) is
// dropped and set up afresh at the next look. A write through a shared
// memory mapping reports no event (as for git's own file-system monitors);
// opening the file for writing and closing it does.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvo_ext_git::git {

struct TreeWatchLook {
  // The same token at two looks means nothing in the tree (nor in the git
  // folder's top level or info/) changed in between. None when the tree is
  // not watched.
  std::optional<std::string> token;
  // When this look set the watch up, or found the tree too small to watch:
  // how many entries the tree holds (its .git aside).
  std::optional<std::size_t> entries;
};

// Looks at the watch of the work tree at `top` whose git folder is
// `git_dir`, setting it up when there is none. A tree of at most `few`
// entries is not watched (a walk of it costs less): the look then gives
// their count and no token. Safe from any thread.
TreeWatchLook look_at_tree(const std::filesystem::path& top, const std::filesystem::path& git_dir,
                           std::size_t few);

// The token a look would give of the watch that covers `path` (the top of
// a watched tree or anything below it), for a caller that must neither set
// a watch up nor wait for one being set up or read elsewhere: none then, or
// when no watch covers it. A watch found to have lost track is dropped.
std::optional<std::string> kept_watch_token(const std::filesystem::path& path);

// Whether the tree at `top` is watched now with few events waiting, so
// that a look costs next to nothing. Never waits.
bool tree_watched(const std::filesystem::path& top);

// Whether the tree at `top` is watched (or its watch being set up). Never
// waits.
bool tree_watch_kept(const std::filesystem::path& top);

// Drops every watch, as a new process starts with none.
void forget_tree_watches();

// Stands in for the watch budget (the most folders all watches together may
// hold) in tests; zero: a share of the system's limit.
void set_most_watched_folders_for_testing(std::size_t most);

}  // namespace kelvo_ext_git::git
