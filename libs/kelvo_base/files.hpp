// File helpers: the one atomic write every stored file goes through, whole-
// file reads, and append-only JSONL files.
//
// All failures throw kelvo_base::Error naming the path and the OS error,
// e.g. `failed to read "/x/y": No such file or directory (os error 2)`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kelvo_base {

// Replaces the contents of `path` with `data` so that readers, and the file
// after a crash or power loss, see either the old contents or the new ones,
// never a mix: the data goes to a new temporary file in the same folder
// (created exclusively), is fsynced, renamed over the target, and the folder
// is fsynced. On failure the temporary file is removed and the target is
// untouched.
//
// `mode` gives the permission bits exactly (the umask does not apply); when
// it is absent an existing target keeps its permission bits and a new file
// gets 0600. When `path` is a symbolic link the file it points to is
// replaced and the link stays (a dangling link gets its target created).
//
// `FileSync::Unsynced` skips both syncs: readers still see the old contents
// or the new ones, but a power loss may lose the change. Only for files whose
// loss costs nothing that matters.
enum class FileSync { Durable, Unsynced };
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       std::optional<std::uint32_t> mode = std::nullopt, FileSync sync = FileSync::Durable);
// The same for data that `write` hands to its sink a piece at a time (a text
// decoded as it is written, never held whole).
using FilePieces = std::function<void(const std::function<void(std::string_view)>& sink)>;
// Called once the new contents are in place beside the target, just before
// the rename, with the file about to be replaced (a path-only descriptor; -1
// when there is none or it is not a regular file): a change of that file
// since the caller read it shows there. Throwing stops the write and leaves
// the target as it is.
using BeforeReplace = std::function<void(int replaced)>;
void write_file_atomic_pieces(const std::filesystem::path& path, const FilePieces& write,
                              std::optional<std::uint32_t> mode = std::nullopt, FileSync sync = FileSync::Durable,
                              const BeforeReplace& before_replace = {});
// As write_file_atomic, the temporary file named by `temp_name` (asked again
// when the name is taken; one name, no "/"), for a folder whose readers know
// a write in progress by its name.
void write_file_atomic_named(const std::filesystem::path& path, std::string_view data,
                             const std::function<std::string()>& temp_name);
// The same for the pieces one after another, written from where they lie
// (gathered, not joined first: a large file made mostly of texts kept
// elsewhere is not copied once more).
void write_file_atomic_named(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                             const std::function<std::string()>& temp_name);
// The same for data that `write` hands to its sink a piece at a time.
void write_file_atomic_named(const std::filesystem::path& path, const FilePieces& write,
                             const std::function<std::string()>& temp_name);
// The same into the folder already open as `dir_fd` (O_PATH is enough), as
// the file `name` there (one name, no "/"; a link there is replaced, not
// followed): whatever the folder's path names by the time of the rename, the
// file lands in that folder. `shown` names the file in errors.
void write_file_atomic_in(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                          const FilePieces& write, std::optional<std::uint32_t> mode = std::nullopt,
                          FileSync sync = FileSync::Durable, const BeforeReplace& before_replace = {});

// Creates `path` and every missing folder above it as a folder only the
// owner can use (0700, whatever the umask): the data, configuration and
// thread folders hold conversations and keys. Folders that exist keep their
// mode. Throws kelvo_base::Error `failed to create "<folder>": <os error>`.
void create_private_directories(const std::filesystem::path& path);
// The same, reporting a failure in `error` (as std::filesystem does).
void create_private_directories(const std::filesystem::path& path, std::error_code& error) noexcept;

// Opens `path` with `flags` (O_CREAT is implied), creating a missing file
// with mode 0600 whatever the umask; an existing file keeps its mode. The
// descriptor, or -1 with errno set. For files that are appended to or locked
// rather than replaced.
int open_private_file(const std::filesystem::path& path, int flags);

// Temporary files of atomic writes that a killed process left behind:
// "." + a file name + "." + 8 lower-case hexadecimal digits or a hyphenated
// UUID + ".tmp", the names this program's writers make and no others. The
// file name part of a new one ends in its writer's mark, "w" + process id +
// "-" + start time + "-" + a tag of the machine's boot and pid namespace,
// and its writer holds a lock on it (flock) until the rename.
inline constexpr std::chrono::minutes kStaleTemporaryAge{5};
// Such a name for a new temporary beside `target_name` ending in `tag` (8
// hexadecimal digits or a UUID), marked with this process, for writers that
// make their temporaries themselves.
std::string atomic_write_temporary_name(std::string_view target_name, std::string_view tag);
// Locks the temporary just made on `fd` for as long as the descriptor given
// back stays open (keep it until the rename or the removal; -1 when the lock
// cannot be held, say on a file system without locks). `swept` is set when a
// sweep took the file meanwhile: remove the name and make another. `named`:
// the file has its name already (a file made unnamed is locked before it
// gets one, and no sweep can see it before then).
int lock_atomic_write_temporary(int fd, bool& swept, bool named = true) noexcept;
// An unmarked temporary (an older writer's, which neither marks nor locks)
// is taken for a leftover only when older than this.
inline constexpr std::chrono::hours kUnmarkedTemporaryAge{24};
bool is_atomic_write_temporary(std::string_view name) noexcept;
// Removes the regular files of `folder` with such names whose writers are
// known to be gone: a mark of a process here that no longer runs, or a mark
// from elsewhere with no lock held; an unmarked one with no lock held whose
// last change is older than `unmarked_age` at `now`. The number removed.
// Failures are ignored: the sweep is housekeeping.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::chrono::system_clock::time_point now,
                                     std::chrono::seconds unmarked_age = kUnmarkedTemporaryAge) noexcept;
// The same at most once per `kStaleTemporaryAge` for each folder in this
// process. Called by the writers of this program's own folders (data,
// configuration, threads, catalogue) each time they write into one; never
// by writes into a user's project, where such a name may be someone else's.
void sweep_stale_temporaries(const std::filesystem::path& folder) noexcept;

// The whole contents of a file.
std::string read_file(const std::filesystem::path& path);
// Everything left on an open descriptor (a pipe, standard input), up to its
// end; throws kelvo_base::Error with the system's message on a read error.
std::string read_to_end(int fd);
// The same, but nothing once more than `max_bytes` would be read (the rest
// is left unread), so a pipe that never ends cannot fill memory.
std::optional<std::string> read_to_end_within(int fd, std::size_t max_bytes);
// The same, but nothing when the file does not exist; other failures throw.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// A JSONL text cut into lines. A writer that crashed mid-append leaves a last
// line without its "\n": it is kept apart in `torn_tail` so that readers can
// use it only if it parses, and skip it otherwise, never failing on it.
struct JsonlLines {
  std::vector<std::string> lines;         // complete lines, without "\n"; empty lines left out
  std::optional<std::string> torn_tail;   // text after the last "\n", when not empty
};
JsonlLines split_jsonl(std::string_view text);
JsonlLines read_jsonl(const std::filesystem::path& path);

// The path with "." and empty parts dropped and each ".." taking away the
// name before it, without touching the disk. Throws kelvo_base::Error "path
// escapes filesystem root" for a ".." with no name left to take away.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// The process's file-creation mask, read from /proc without changing it
// (umask(2) can only be read by setting it, which races with other threads);
// 022 when it cannot be read.
std::uint32_t process_umask();

}  // namespace kelvo_base
