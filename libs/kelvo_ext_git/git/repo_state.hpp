// What git's answers about a work tree's top and its comparison base depend
// on, read from the repository's own files without starting git, and those
// answers remembered for as long as the files stay as they were. A shell
// call asks for the base and the top before and after the command; with the
// files unchanged they cannot have changed, so git need not be asked again.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/version_control/types.hpp"
#include "kelvo_ext_git/git/command.hpp"

namespace kelvo_ext_git::git {

struct RepoStateSignature {
  // The .git entry, the configuration files and git's environment: what
  // decides where the work tree's top is.
  std::string top;
  // The head, the packed refs and every folder of loose refs: what decides
  // the comparison base and the head commit. None while one of them changed
  // too recently to tell the next change (a commit a moment ago).
  std::optional<std::string> refs;
};

// The signature of the work tree whose top is `folder` (it holds ".git");
// none when the files alone cannot tell (no ".git" entry there, git pointed
// elsewhere by its environment, a reftable store, or a file changed so
// recently that a second change could leave its times the same).
std::optional<RepoStateSignature> repo_state_signature(const std::filesystem::path& folder,
                                                       const GitRunOptions& options);

// What git would answer about a few refs, read from the repository's ref
// files without starting it. Only a plain layout is read (a .git folder or a
// gitdir file without a shared common folder, loose refs as plain files,
// packed-refs); anything else (reftable, a linked work tree, a symlinked or
// locked ref, git pointed elsewhere by its environment) gives none, and git
// is asked as before.
struct RefFacts {
  // `git rev-parse HEAD`, when HEAD and the ref it names read plainly.
  std::optional<std::string> head;
  // `refs/remotes/origin/HEAD` is no ref at all, so asking git for it fails.
  bool origin_head_absent = false;
  // `git symbolic-ref --short refs/remotes/origin/HEAD` ("origin/main"),
  // when that ref names a remote branch whose short name nothing else takes.
  std::optional<std::string> origin_head;
  // For each name asked: no ref git's name lookup would try exists, so git
  // given the name (a plain branch name, no revision syntax) finds nothing.
  std::vector<bool> resolves_nowhere;
  // For each name asked: it resolves to the head commit (the first ref git's
  // lookup finds holds it), so its merge base with HEAD is the head.
  std::vector<bool> names_head;
};
std::optional<RefFacts> read_ref_facts(const std::filesystem::path& top, const GitRunOptions& options,
                                       const std::vector<std::string>& names);

// One setting of a git configuration file: "section.name" or
// "section.subsection.name" (section and name lowered, the subsection as
// written), and its value (none for a name alone, which git takes as true).
struct ConfigEntry {
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const ConfigEntry&, const ConfigEntry&) = default;
};
// Every setting of a configuration file's text, in order, as git reads
// them; none for a text git refuses, or one this reading is not sure it
// reads as git does.
std::optional<std::vector<ConfigEntry>> parse_git_config(std::string_view text);

// `git rev-parse --show-toplevel` run in `folder`, read from the files when
// git's discovery is plain there: the folder itself holds ".git" (a git
// folder, or a file naming one), everything is owned by this user, and
// neither git's environment nor its configuration (core.worktree,
// core.bare, includes, extensions) can place the work tree elsewhere. None
// otherwise, and git is asked.
std::optional<std::filesystem::path> read_plain_top(const std::filesystem::path& folder,
                                                    const GitRunOptions& options);
// The same, remembered in this process while `signature` (the folder's, read
// by the caller a moment before) holds.
std::optional<std::filesystem::path> read_plain_top(const std::filesystem::path& folder,
                                                    const GitRunOptions& options,
                                                    const std::optional<RepoStateSignature>& signature);

// Whether the untracked files of the work tree whose top is `top` may be
// listed by `git ls-files --others --exclude-standard` beside a status that
// lists none: the same paths in the same order as the status's own listing
// of them, a quarter sooner where git keeps no untracked cache. False where
// it may keep one for its status (the index holds one, or the configuration
// sets the cache, many-files defaults, a sparse or split index), where git
// is pointed elsewhere, and where that cannot be read plainly.
bool untracked_listed_apart(const std::filesystem::path& top, const GitRunOptions& options);

// Whether `git rev-parse --symbolic-full-name @{upstream}` in the work tree
// whose top is `top` must fail because no configuration file git reads sets
// any branch's "merge"; false when that cannot be read plainly.
bool upstream_certainly_absent(const std::filesystem::path& top, const GitRunOptions& options);

// `git rev-parse --abbrev-ref --symbolic-full-name @{upstream}` in the work
// tree whose top is `top`, read from the configuration and the ref files:
// no name when git must fail (no upstream set for the branch, or its remote
// branch not fetched), else the short name and the object its ref holds.
// Read only for a local branch, or a branch of a remote that maps branches
// the usual way (refs/heads/*:refs/remotes/<remote>/*), whose short name
// nothing else takes; none otherwise, and git is asked.
struct UpstreamFact {
  std::optional<std::string> name;
  std::string object;
  friend bool operator==(const UpstreamFact&, const UpstreamFact&) = default;
};
std::optional<UpstreamFact> read_upstream(const std::filesystem::path& top, const GitRunOptions& options);

// Answers remembered per folder, each valid while its signature holds: in
// this process, and in `state_file` when one is named (a small JSON file of
// the most recent work trees, their signatures kept as hashes), so that a
// new process finds them too. A file that cannot be read or written only
// means git is asked.
struct KnownBase {
  kelvo_api::version_control::VcsBase base;
  std::string head;  // the head commit's object name when the base was found
  friend bool operator==(const KnownBase&, const KnownBase&) = default;
};
std::optional<std::string> known_top(const std::string& folder, const RepoStateSignature& now,
                                     const std::filesystem::path& state_file);
void remember_top(const std::string& folder, const RepoStateSignature& then, std::string top,
                  const std::filesystem::path& state_file);
std::optional<KnownBase> known_base(const std::string& folder, const RepoStateSignature& now,
                                    const std::filesystem::path& state_file);
void remember_base(const std::string& folder, const RepoStateSignature& then, KnownBase known,
                   const std::filesystem::path& state_file);
// The paths committed between a base and the head (`git diff --name-only
// <base> HEAD`): fixed by the two commits, the refs (replacements, grafts),
// the configuration and the work tree's .gitmodules, so remembered in this
// process while the signature and that file stay as they were. `head` is the
// head commit the paths were listed for.
// The state file keeps the last list of each work tree when it is small,
// so that a new process on a branch need not list them again.
struct KnownCommitted {
  std::string head;
  std::vector<std::string> paths;
  friend bool operator==(const KnownCommitted&, const KnownCommitted&) = default;
};
std::optional<KnownCommitted> known_committed(const std::string& folder, const RepoStateSignature& now,
                                              const std::string& base_sha, const std::filesystem::path& state_file);
void remember_committed(const std::string& folder, const RepoStateSignature& then, const std::string& base_sha,
                        KnownCommitted known, const std::filesystem::path& state_file);
// What git's change listing of the work tree whose top is `top` reads,
// signed: the signature above, the index, the exclude and attribute files
// git consults, the git program, and every entry of the work tree (ignored
// ones too) with its inode, mode, size and times. Taken before git lists
// the changes, an equal snapshot later means nothing the listing reads has
// changed since, so its answer stands. None when the files alone cannot
// tell: a file changed too recently for a second change to move its times,
// a repository inside the tree (a submodule checked out), settings that run
// programs or name other files (filters, fsmonitor, excludesFile), a linked
// work tree, an entry that does not read, or a tree too large to walk
// cheaply.
std::optional<std::string> work_tree_snapshot(const std::filesystem::path& top, const GitRunOptions& options);
// The same with the signature of `top` its caller read a moment before (none
// when it could not be read): a check reads it once for the top, the base
// and the snapshot. Read earlier it only makes the snapshot stale sooner.
std::optional<std::string> work_tree_snapshot(const std::filesystem::path& top, const GitRunOptions& options,
                                              const std::optional<RepoStateSignature>& signature);
// Gets the first snapshot of the work tree at `top` ready ahead of it: a
// tree too large to walk has its watch set up now (a snapshot that comes
// meanwhile waits for it), so that the check around a process's first
// command does not pay for it. A tree a walk states is left alone: its first
// snapshots walk it, and match what the state file keeps. Blocks.
void prepare_work_tree_snapshot(const std::filesystem::path& top, const GitRunOptions& options,
                                const std::optional<RepoStateSignature>& signature);
// Whether the last snapshot of `top` stated few entries: the next is then
// cheaper taken in place than on another thread.
bool work_tree_snapshot_small(const std::filesystem::path& top);

// The untracked files of a work tree as `git ls-files --others
// --exclude-standard -z` listed them, kept (in this process, and beside the
// state file) under a signature of every folder of the tree, each .gitignore
// in them and what a snapshot signs around the tree: adding, removing or
// renaming a file moves its folder's times, so while the signature holds the
// listing is git's answer, and a check need not have git walk the tree. A
// tree holding a repository of its own, a configuration naming other files
// or programs, and anything changed too recently are never kept.
struct UntrackedFolder {
  std::string path;  // from the top; "" for the top itself
  bool has_gitignore = false;
};
struct KeptUntrackedListing {
  std::string signature;
  std::shared_ptr<const std::vector<UntrackedFolder>> folders;
  std::shared_ptr<const std::string> listed;  // none: the folders alone, found changing
};
struct UntrackedListingCheck {
  // The kept listing, when it still holds.
  std::shared_ptr<const std::string> listed;
  // Otherwise whether a listing git gives now may be kept: its folders are
  // then read beside git (read_untracked_folders).
  bool worth_reading = false;
  long long started = 0;  // when the check began (the settled clock's nanoseconds)
};
UntrackedListingCheck check_untracked_listing(const std::filesystem::path& top, const GitRunOptions& options);
// The folders of the tree and their signature, read while git lists after
// `check` found nothing kept: what git's listing may be kept under; none
// when it may not be kept.
struct UntrackedFolders {
  std::string signature;
  std::shared_ptr<const std::vector<UntrackedFolder>> folders;
};
std::optional<UntrackedFolders> read_untracked_folders(const std::filesystem::path& top, const GitRunOptions& options,
                                                       const UntrackedListingCheck& check);
// Keeps git's listing `listed` under the folders read beside it.
void keep_untracked_listing(const std::filesystem::path& top, const GitRunOptions& options,
                            const UntrackedFolders& folders, std::string listed);

// Makes room for the file `store` among the files of its folder that end
// as it does: the least recently written go until fewer than `most` others
// are left.
void make_room_among_stores(const std::filesystem::path& store, std::size_t most);

// git's own answers to one change listing: the status, the diff against
// `base_sha` and the paths committed since it, as they were taken for a
// snapshot. Kept per folder in this process, and in the state file when
// small, so that the listing after a command that changed nothing, and the
// next process's first listing, need no git.
struct KnownListing {
  std::string base_sha;
  std::string status;
  std::string diff;
  std::vector<std::string> committed;
  friend bool operator==(const KnownListing&, const KnownListing&) = default;
};
std::optional<KnownListing> known_listing(const std::string& folder, const std::string& snapshot,
                                          const std::filesystem::path& state_file);
void remember_listing(const std::string& folder, const std::string& snapshot, KnownListing listing,
                      const std::filesystem::path& state_file);

// The changed files read from those answers, kept in this process beside
// them: the untracked files' lines were counted from files the snapshot
// covers, so while it holds they need no reading again.
std::optional<std::vector<kelvo_api::version_control::VcsChangedFile>> known_changes(const std::string& folder,
                                                                                   const std::string& snapshot,
                                                                                   const KnownListing& answers);
void remember_changes(const std::string& folder, const std::string& snapshot, KnownListing answers,
                      std::vector<kelvo_api::version_control::VcsChangedFile> changes);

// git's `status --short` answer for a snapshot, kept as the listings are:
// the same files decide it.
std::optional<std::string> known_short_status(const std::string& folder, const std::string& snapshot,
                                              const std::filesystem::path& state_file);
void remember_short_status(const std::string& folder, const std::string& snapshot, std::string status,
                           const std::filesystem::path& state_file);

// Which file a path named when it was read: every writer renames a new file
// in, and a change in place moves the times or the size.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified = 0;
  long long changed = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const struct stat& st);

// A file whose modification and change times are both before this (in
// nanoseconds since the epoch) has settled: its next change moves them.
long long settled_before_nanoseconds();

// Stands in for the clock when telling whether the work tree's files have
// settled: the tests' files are all new. Zero: the system's clock.
void set_settled_clock_for_testing(std::chrono::system_clock::time_point now);

// Forgets what this process remembers (the state file stays), as a new
// process starts.
void forget_known_states();

// Forgets the line counts of untracked files kept from earlier listings
// (part of forget_known_states).
void forget_untracked_counts();

}  // namespace kelvo_ext_git::git
