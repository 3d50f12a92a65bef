// The ignore-aware folder walker: lists the regular files under a folder the
// way git would leave them, without needing a git repository.
//
// Honoured, from strongest to weakest: ".ignore" files, ".gitignore" files
// (a deeper folder's file before its parent's, the root's ancestors
// included), the repository's "info/exclude" and the user's global excludes
// file (core.excludesFile in ~/.gitconfig or $XDG_CONFIG_HOME/git/config,
// else $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore). Hidden
// entries are walked; symbolic links are never followed, so a walk never
// leaves its root through one. Within a folder entries come in byte order of
// their names, depth first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_search {

class IgnoreFile;

// What one ignore file says about a path: nothing, ignore it, or keep it
// (a "!" rule).
enum class IgnoreVerdict { None, Ignore, Keep };

// The rules of one ignore file, matched against paths below `base`.
class IgnoreFile {
 public:
  IgnoreFile(std::string base, std::string_view text);
  // `path` is absolute and lies below the base; `name` is its last component.
  IgnoreVerdict match(std::string_view path, std::string_view name, bool is_dir) const;
  bool empty() const noexcept { return rules_.empty(); }

  struct Rule;

 private:
  std::string base_;
  std::vector<std::shared_ptr<const Rule>> rules_;
};

struct WalkOptions {
  // Called for each entry below the root with its name; true prunes it (a
  // folder is not entered).
  std::function<bool(std::string_view name)> skip_name;
  // Called for each folder and regular file below the root with its absolute
  // path; true prunes it. Runs after skip_name and the ignore rules.
  std::function<bool(std::string_view path, bool is_dir)> skip_path;
  // Off: ".gitignore" files, the repository's exclude file and the global
  // excludes are not read (".ignore" files still are).
  bool git_ignores = true;
  // Off: no ignore file of the folders above the root is read.
  bool parent_ignores = true;
  // On: the threads the walk borrows open and close files in descriptor
  // tables of their own, copied from the process's with only standard
  // input, output and error kept, so that they do not wait on one another
  // (nor on the rest of the process) for one shared table. Only for walks
  // whose callbacks use no descriptor opened elsewhere and hand none on:
  // a descriptor is valid only on the thread that opened it.
  bool own_descriptors = false;
  // Set (a canonical folder): each folder the walk opens by its path is
  // checked, where its descriptor really is, to lie within this one. A
  // folder below the root that was swapped for a link out of it after it was
  // listed is passed over, as a link would be; a root outside it fails the
  // walk with "path P is outside workspace C".
  std::string confine;
};

// Calls `visit` with the absolute path of each regular file under `root` (a
// folder) that the ignore rules let through. Throws kelvo_base::Error for a
// folder that cannot be read (the root included); an exception from `visit`
// ends the walk and propagates.
void walk_files(const std::string& root, const WalkOptions& options,
                const std::function<void(const std::string& path)>& visit);

// The files outside `root` whose presence or contents shape the rules a walk
// of it with these options follows: the ignore files of the folders above
// it, where the repository was looked for and its exclude file, the git
// configuration naming the global excludes file and that file. Whoever keeps
// a walk's outcome sees through these whether the rules may have changed.
std::vector<std::string> outside_ignore_sources(const std::string& root, const WalkOptions& options);

// One regular file met by a parallel walk; the views are valid during the
// visit only.
struct WalkedFile {
  int dir_fd;                // the open folder holding the file, for openat
  std::string_view dir;      // its absolute path
  std::string_view rel_dir;  // its path below the root: "" for the root, else ending in "/"
  std::string_view name;    // followed by a NUL byte, so name.data() is a C string
};

// Whether a file system type (statfs's f_type) is one of this machine's own
// (ext2/3/4, XFS, Btrfs, tmpfs, F2FS, overlay): its reads of a regular file
// stop short only at the file's end, and inotify reports every change made
// to it, by any process. A network or user-space one promises neither.
bool local_file_system(long long type) noexcept;

// The thread count a parallel walk uses for `requested` (0: one per core, up
// to a dozen).
unsigned walk_threads(unsigned requested);

// While it lives, the walks and builds started on this thread take at most
// `most` threads by default: an index built in the background then leaves
// the machine to the searches that a caller waits for.
class WalkThreadCap {
 public:
  explicit WalkThreadCap(unsigned most) noexcept;
  ~WalkThreadCap();
  WalkThreadCap(const WalkThreadCap&) = delete;
  WalkThreadCap& operator=(const WalkThreadCap&) = delete;

 private:
  unsigned previous_;
};

// Where work in the background gives way to the searches a caller waits
// for: while any Hold of the gate lives, the walks started on a thread under
// a Yield stop between folders (and between runs of a large folder's files)
// until the last Hold ends. A holder must not wait for such a walk; nothing
// else waits here, so no search is held up by it.
class WalkGate {
 public:
  class Hold {
   public:
    explicit Hold(WalkGate& gate) noexcept;
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    WalkGate& gate_;
  };
  // While it lives, the walks started on this thread give way at `gate`.
  class Yield {
   public:
    explicit Yield(const WalkGate& gate) noexcept;
    ~Yield();
    Yield(const Yield&) = delete;
    Yield& operator=(const Yield&) = delete;

   private:
    const WalkGate* previous_;
  };
  // Returns once no Hold lives (at once when none does).
  void wait_open() const;
  // How many threads wait in wait_open now (for tests).
  std::size_t waiting() const;
  // The gate of the Yield on this thread, if any.
  static const WalkGate* current() noexcept;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable open_;
  std::atomic<unsigned> holds_{0};
  mutable std::size_t waiting_ = 0;  // under mutex_
};

// The same files as walk_files, found on up to walk_threads(threads) threads
// (the caller's included; more join only as there is work for them) that
// share out the folders: each thread reads a folder, hands its subfolders
// (and the files of a large folder) to the others and visits its files. `visit(worker, file)` runs on several
// threads at once; `worker` (below the thread count) tells them apart and
// never has two calls at once. Files come in no fixed order: sort their
// paths, comparing component by component, for walk_files' order. A folder
// that cannot be read fails the walk with the error walk_files gives (the
// first such folder in walk order); an exception from `visit` stops the walk
// and propagates.
void walk_files_parallel(const std::string& root, const WalkOptions& options, unsigned threads,
                         const std::function<void(unsigned worker, const WalkedFile& file)>& visit);

// The threads a parallel walk borrows wait for the next walk once it is over
// (so that no walk waits for threads to end, nor the next for them to start)
// and end when none came for a while: 30 seconds, or what the last call here
// set (for tests). `waiting_walk_threads` counts those waiting now.
void set_walk_thread_linger(std::chrono::milliseconds linger);
std::size_t waiting_walk_threads();

// Runs `task(part)` for each part below `parts`: part 0 on the calling
// thread, the others on the threads that walks with descriptors of their own
// borrow (so `task` must use no descriptor opened elsewhere, and hand none
// on). Work that follows such a walk so finds the threads, and the memory
// they allocated, that the walk left; no thread is started when enough wait.
// Returns once every part is done; rethrows the first exception of a part.
void run_parts(unsigned parts, const std::function<void(unsigned part)>& task);

// Whether path `a` comes before path `b` in walk order: component by
// component, each name in byte order.
bool walk_order_less(std::string_view a, std::string_view b) noexcept;

}  // namespace kelvo_search
