#include "kelvo_base/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_base/error.hpp"
#include "kelvo_base/later_close.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/unique_fd.hpp"

namespace kelvo_base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvo-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

using Names = std::vector<std::string>;

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesLeavingNoTemporaryFiles) {
  const fs::path file = path("state.json");
  write_file_atomic(file, "first");
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);
  write_file_atomic(file, std::string(100'000, 'x'));
  EXPECT_EQ(read_file(file), std::string(100'000, 'x'));
  write_file_atomic(file, "");
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(entries(), Names{"state.json"});
}

// Written from where they lie, more pieces than one gathered write takes,
// empty ones among them: the file holds them joined, in order.
TEST_F(FilesTest, AtomicWriteOfPiecesHoldsThemJoinedInOrder) {
  const fs::path file = path("team.json");
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + ",");
  texts.push_back(std::string(300'000, 'y'));
  const std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string joined;
  for (const auto& text : texts) joined += text;
  int temporaries = 0;
  write_file_atomic_named(file, pieces, [&] { return ".piece-" + std::to_string(temporaries++) + ".tmp"; });
  EXPECT_EQ(read_file(file), joined);
  write_file_atomic_named(file, std::vector<std::string_view>{}, [&] { return ".piece-" + std::to_string(temporaries++) + ".tmp"; });
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(entries(), Names{"team.json"});
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The replaced file is held open across the rename and closed later: every
// such descriptor is closed in the end, however many replacements come at
// once, and a FIFO in the file's place is neither waited on nor kept.
TEST_F(FilesTest, AReplacedFileIsClosedLaterAndNoDescriptorStays) {
  const fs::path file = path("state.json");
  write_file_atomic(file, "first");
  wait_for_later_closes();
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 150; ++i) write_file_atomic(file, "round " + std::to_string(i), std::nullopt, FileSync::Unsynced);
  wait_for_later_closes();
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(read_file(file), "round 149");
  EXPECT_EQ(entries(), Names{"state.json"});

  const fs::path fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file_atomic(fifo, "now a file");
  wait_for_later_closes();
  EXPECT_EQ(read_file(fifo), "now a file");
  EXPECT_EQ(open_descriptors(), before);
}

// A forked child has none of its parent's threads: what it hands over to be
// closed later is still closed, and waiting for that returns.
TEST_F(FilesTest, AForkedChildStillClosesLater) {
  write_file_atomic(path("state.json"), "first");
  write_file_atomic(path("state.json"), "second");
  wait_for_later_closes();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // a child that hangs is killed and shows as failed
    const int fd = ::open(path("state.json").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    close_later(fd);
    wait_for_later_closes();
    ::_exit(::fcntl(fd, F_GETFD) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung waiting for its closes";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the descriptor stayed open";
}

TEST_F(FilesTest, AtomicWriteKeepsOrSetsThePermissions) {
  const fs::path file = path("config.toml");
  write_file_atomic(file, "a", 0644);
  EXPECT_EQ(mode_of(file), 0644u);
  write_file_atomic(file, "b");  // no mode: the existing one stays
  EXPECT_EQ(mode_of(file), 0644u);
  ::umask(0077);
  write_file_atomic(file, "c", 0664);  // given exactly, whatever the umask
  ::umask(0022);
  EXPECT_EQ(mode_of(file), 0664u);
  EXPECT_EQ(read_file(file), "c");
}

TEST_F(FilesTest, AtomicWriteGoesThroughSymbolicLinks) {
  fs::create_directory(path("real"));
  const fs::path target = path("real/data.txt");
  write_file_atomic(target, "old", 0640);
  fs::create_symlink("real/data.txt", path("relative-link"));
  fs::create_symlink("relative-link", path("chained-link"));

  write_file_atomic(path("chained-link"), "new");
  EXPECT_TRUE(fs::is_symlink(path("chained-link")));
  EXPECT_TRUE(fs::is_symlink(path("relative-link")));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(entries(), (Names{"chained-link", "real", "relative-link"}));

  // A dangling link gets its target created.
  fs::create_symlink(path("real/missing.txt"), path("dangling"));
  write_file_atomic(path("dangling"), "made");
  EXPECT_TRUE(fs::is_symlink(path("dangling")));
  EXPECT_EQ(read_file(path("real/missing.txt")), "made");

  fs::create_symlink("loop-b", path("loop-a"));
  fs::create_symlink("loop-a", path("loop-b"));
  EXPECT_THROW(write_file_atomic(path("loop-a"), "x"), Error);
}

TEST_F(FilesTest, AtomicWriteFailureNamesThePathAndTheOsError) {
  const fs::path file = path("no-such-folder/file");
  try {
    write_file_atomic(file, "x");
    FAIL() << "expected a throw";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to write \"" + file.string() +
                                         "\": cannot create a temporary file in \"" +
                                         file.parent_path().string() +
                                         "\": No such file or directory (os error 2)");
  }
}

// A device (or a link to one, as a file sent to /dev/null) is left in
// place, never replaced by a file, and the write fails naming the path.
TEST_F(FilesTest, AtomicWriteRefusesToReplaceADevice) {
  // A device node of our own (the null device's numbers): only root may make one.
  if (::geteuid() != 0 || ::mknod(path("null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "making a device node needs root";
  }
  fs::create_symlink("null", path("null-link"));
  for (const char* name : {"null", "null-link"}) {
    SCOPED_TRACE(name);
    try {
      write_file_atomic(path(name), "x");
      ADD_FAILURE() << "expected a throw";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "failed to write \"" + path(name).string() + "\": not a regular file");
    }
    EXPECT_EQ(fs::symlink_status(path("null")).type(), fs::file_type::character);
    EXPECT_EQ(entries(), (Names{"null", "null-link"}));
  }
}

TEST_F(FilesTest, FailedRenameLeavesNoTemporaryFile) {
  fs::create_directory(path("occupied"));
  fs::create_directory(path("occupied/child"));  // a non-empty folder cannot be renamed over
  EXPECT_THROW(write_file_atomic(path("occupied"), "x"), Error);
  EXPECT_EQ(entries(), Names{"occupied"});
}

TEST_F(FilesTest, FailedWriteKeepsTheOldContents) {
  const fs::path file = path("precious");
  write_file_atomic(file, "old contents");
  // A file size limit makes the data write itself fail part way, which no
  // permission trick can do for root. Done in a child so the limit stays there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      write_file_atomic(file, std::string(100'000, 'n'));
    } catch (const Error&) {
      ::_exit(0);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the oversized write did not fail";
  EXPECT_EQ(read_file(file), "old contents");
  EXPECT_EQ(entries(), Names{"precious"});
}

TEST_F(FilesTest, UnwritableFolderKeepsTheOldFile) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes into read-only folders";
  }
  const fs::path file = path("kept");
  write_file_atomic(file, "old");
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(write_file_atomic(file, "new"), Error);
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(entries(), Names{"kept"});
}

// The same fault where permissions stop no one (root, as in CI): the file's
// path is as long as a path may be, so the temporary file's longer name
// cannot be created beside it, and the old file must stay as it was.
TEST_F(FilesTest, FolderThatTakesNoNewFileKeepsTheOldFile) {
  // A folder path of exactly `length` characters, then a 90-character name:
  // the file's path is PATH_MAX - 1 long, the temporary file's 14 longer.
  const std::size_t length = PATH_MAX - 1 - 1 - 90;
  fs::path folder = dir_;
  while (folder.native().size() + 1 + 200 + 2 <= length) folder /= std::string(200, 'd');
  folder /= std::string(length - folder.native().size() - 1, 'e');
  fs::create_directories(folder);
  const fs::path file = folder / std::string(90, 'k');
  ASSERT_EQ(file.native().size(), static_cast<std::size_t>(PATH_MAX - 1));
  { std::ofstream(file) << "old"; }
  try {
    write_file_atomic(file, "new");
    ADD_FAILURE() << "the write succeeded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create a temporary file in"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(file), "old");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, Names{file.filename().string()});
}

TEST_F(FilesTest, PrivateFoldersAndFilesIgnoreTheUmask) {
  const mode_t previous = ::umask(0);
  create_private_directories(path("a/b/c/"));
  const int fd = open_private_file(path("a/b/c/log"), O_WRONLY | O_APPEND | O_CLOEXEC);
  ::umask(previous);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(path(folder)), 0700u) << folder;
  EXPECT_EQ(mode_of(path("a/b/c/log")), 0600u);

  // What exists keeps its mode.
  fs::permissions(path("a"), fs::perms(0755));
  fs::permissions(path("a/b/c/log"), fs::perms(0644));
  create_private_directories(path("a/b/d"));
  const int again = open_private_file(path("a/b/c/log"), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(again, 0);
  ::close(again);
  EXPECT_EQ(mode_of(path("a")), 0755u);
  EXPECT_EQ(mode_of(path("a/b/d")), 0700u);
  EXPECT_EQ(mode_of(path("a/b/c/log")), 0644u);

  write_file_atomic(path("plain"), "x");
  try {
    create_private_directories(path("plain/sub"));
    FAIL() << "expected a throw";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to create \"" + path("plain/sub").string() + "\": " +
                                         os_error_message(ENOTDIR));
  }
}

TEST(AtomicWriteTemporaryTest, KnowsOnlyTheNamesOurWritersMake) {
  const struct {
    const char* name;
    bool ours;
  } cases[] = {
      {".index.json.0a1b2c3d.tmp", true},
      {".metadata.json.0f1e2d3c-4b5a-4697-8877-66554433aabb.tmp", true},
      {".a.0a1b2c3d.tmp", true},
      {"index.json.0a1b2c3d.tmp", false},   // not hidden
      {"..0a1b2c3d.tmp", false},            // no file name
      {".index.json.0A1B2C3D.tmp", false},  // upper case
      {".index.json.0a1b2c3.tmp", false},   // seven digits
      {".index.json.0a1b2c3dd.tmp", false},
      {".index.json.tmp", false},
      {".index.json.0a1b2c3d.tmp.bak", false},
      {".metadata.json.0f1e2d3c-4b5a-4697-8877-66554433aabbc.tmp", false},
      {".metadata.json.0f1e2d3c_4b5a_4697_8877_66554433aabb.tmp", false},
      {"goal.0f1e2d3c-4b5a-4697-8877-66554433aabb.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_atomic_write_temporary(c.name), c.ours) << c.name;
}

// A pid that was this machine's a moment ago and is no process now.
pid_t a_pid_that_ended() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// ".<target>.w<pid>-<start>-<scope>.<tag>.tmp": this process's mark.
struct Mark {
  std::string pid, start, scope;
};
Mark this_process_mark() {
  const std::string name = atomic_write_temporary_name("t", "0a1b2c3d");
  const std::size_t w = name.find(".w");
  const std::size_t end = name.find('.', w + 1);
  const std::string mark = name.substr(w + 2, end - w - 2);
  const std::size_t first = mark.find('-');
  const std::size_t second = mark.find('-', first + 1);
  return {mark.substr(0, first), mark.substr(first + 1, second - first - 1), mark.substr(second + 1)};
}

// A temporary is removed only once its writer is known to be gone, never
// because the clock says it is old: a marked one of a process that runs
// stays however far ahead the clock is, one of a process that ended goes at
// once, one from elsewhere goes when no lock is held, and an unmarked one
// (an older writer's) goes only unlocked and a day old.
TEST_F(FilesTest, TemporariesGoOnlyOnceTheirWriterIsGone) {
  const auto now = std::chrono::system_clock::now();
  const auto set_age = [&](const fs::path& p, std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::to_time_t(now - age);
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const Mark mark = this_process_mark();
  ASSERT_EQ(mark.pid, std::to_string(::getpid()));
  ASSERT_EQ(mark.scope.size(), 8u);
  const std::string ended = std::to_string(a_pid_that_ended());
  const std::string other_scope = mark.scope == "ffffffff" ? "fffffffe" : "ffffffff";
  const struct {
    std::string name;
    std::chrono::seconds age;
    bool locked;
    bool removed;
  } cases[] = {
      {atomic_write_temporary_name("running.json", "0a1b2c3d"), std::chrono::hours(72), false, false},
      {".ended.json.w" + ended + "-" + mark.start + "-" + mark.scope + ".0a1b2c3d.tmp", std::chrono::seconds(0), false,
       true},
      // The pid taken over by another process since.
      {".reused.json.w" + mark.pid + "-" + mark.start + "1-" + mark.scope + ".0a1b2c3d.tmp", std::chrono::seconds(0),
       false, true},
      {".elsewhere.json.w1-1-" + other_scope + ".0a1b2c3d.tmp", std::chrono::seconds(0), true, false},
      {".elsewhere-unlocked.json.w1-1-" + other_scope + ".0a1b2c3d.tmp", std::chrono::seconds(0), false, true},
      {".old.json.0a1b2c3d.tmp", std::chrono::hours(25), false, true},
      {".old-locked.json.0a1b2c3d.tmp", std::chrono::hours(25), true, false},
      {".recent.json.0f1e2d3c-4b5a-4697-8877-66554433aabb.tmp", std::chrono::hours(22), false, false},
  };
  std::vector<UniqueFd> locks;
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    write_file_atomic(path(c.name), "{");
    set_age(path(c.name), c.age);
    if (c.locked) {
      locks.emplace_back(::open(path(c.name).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(locks.back().get(), LOCK_EX | LOCK_NB), 0) << c.name;
    }
    if (!c.removed) kept.push_back(c.name);
  }
  write_file_atomic(path("notes.tmp"), "mine");
  set_age(path("notes.tmp"), std::chrono::hours(48));
  fs::create_directory(path(".folder.json.0a1b2c3d.tmp"));
  set_age(path(".folder.json.0a1b2c3d.tmp"), std::chrono::hours(48));
  fs::create_symlink("notes.tmp", path(".link.json.0a1b2c3d.tmp"));
  set_age(path(".link.json.0a1b2c3d.tmp"), std::chrono::hours(48));
  kept.insert(kept.end(), {"notes.tmp", ".folder.json.0a1b2c3d.tmp", ".link.json.0a1b2c3d.tmp"});
  std::sort(kept.begin(), kept.end());

  // The clock ahead of the file system's by an hour changes nothing.
  EXPECT_EQ(remove_stale_temporaries(dir_, now + std::chrono::hours(1)), 4u);
  EXPECT_EQ(entries(), kept);
  // Once the locks are let go, what they held is taken for a leftover.
  locks.clear();
  EXPECT_EQ(remove_stale_temporaries(dir_, now), 2u);
  EXPECT_EQ(remove_stale_temporaries(path("missing"), now), 0u);
}

// While a write is under way its temporary carries this process's mark and
// is locked, so that a sweep with its clock a week ahead, in this process
// or another, leaves it and the write lands.
TEST_F(FilesTest, AWriteInProgressSurvivesASweepWhateverTheClock) {
  const auto sweep_during_write = [&](const std::function<void(const FilePieces&)>& write) {
    std::size_t swept = 99;
    std::string temporary;
    bool locked_elsewhere = false;
    write([&](const std::function<void(std::string_view)>& sink) {
      sink("{\"a\":");
      for (const auto& entry : fs::directory_iterator(dir_)) {
        if (is_atomic_write_temporary(entry.path().filename().string())) temporary = entry.path().filename();
      }
      UniqueFd other(::open(path(temporary).c_str(), O_RDONLY | O_CLOEXEC));
      locked_elsewhere = other.get() >= 0 && ::flock(other.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      swept = remove_stale_temporaries(dir_, std::chrono::system_clock::now() + std::chrono::hours(24 * 7));
      sink("1}");
    });
    EXPECT_EQ(swept, 0u);
    EXPECT_TRUE(locked_elsewhere) << temporary;
    EXPECT_NE(temporary.find(".w" + std::to_string(::getpid()) + "-"), std::string::npos) << temporary;
    EXPECT_EQ(read_file(path("target.json")), "{\"a\":1}");
    EXPECT_EQ(entries(), (Names{"target.json"}));
  };
  sweep_during_write([&](const FilePieces& pieces) { write_file_atomic_pieces(path("target.json"), pieces); });
  sweep_during_write([&](const FilePieces& pieces) {
    UniqueFd dir(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    write_file_atomic_in(dir.get(), "target.json", path("target.json"), pieces);
  });
}

TEST_F(FilesTest, ReadFileReportsMissingFiles) {
  EXPECT_EQ(read_file_if_exists(path("absent")), std::nullopt);
  try {
    read_file(path("absent"));
    FAIL() << "expected a throw";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to read \"" + path("absent").string() + "\": No such file or directory (os error 2)");
  }
  EXPECT_THROW(read_file_if_exists(dir_), Error);  // a folder is not "missing"
}

TEST_F(FilesTest, JsonlLinesReadBackAndATornTailIsKeptApart) {
  const fs::path log = path("events.jsonl");
  write_file_atomic(log, "{\"n\":1}\n\n{\"n\":2}\n");
  JsonlLines read = read_jsonl(log);
  EXPECT_EQ(read.lines, (Names{R"({"n":1})", R"({"n":2})"}));
  EXPECT_EQ(read.torn_tail, std::nullopt);

  // A crash mid-append leaves a line without its newline.
  write_file_atomic(log, read_file(log) + R"({"n":3,"te)");
  read = read_jsonl(log);
  EXPECT_EQ(read.lines.size(), 2u);
  EXPECT_EQ(read.torn_tail, R"({"n":3,"te)");
}

// What stands in a file's place: only a regular file is read; a FIFO, a
// folder or a device link gives nothing (the required forms say why), and
// nothing waits. The bounded forms name a file past their bound.
TEST_F(FilesTest, RegularFileReadersNeverOpenWhatIsNoFile) {
  std::ofstream(path("plain")) << "text";
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("folder"));
  fs::create_symlink("/dev/zero", path("zero"));
  EXPECT_EQ(read_regular_file(path("plain")), "text");
  EXPECT_EQ(read_regular_file(path("plain"), 3), std::nullopt);
  EXPECT_EQ(read_required_regular_file(path("plain")), "text");
  EXPECT_EQ(read_required_regular_file(path("plain"), 4), "text");
  EXPECT_EQ(read_bounded_regular_file(path("plain"), 4), "text");
  const auto expect_error = [](const auto& read, const std::string& why) {
    try {
      (void)read();
      ADD_FAILURE() << "read";
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << error.what();
    }
  };
  const std::string too_large = "4 bytes, more than the 3 bytes such a file may hold";
  expect_error([&] { return read_required_regular_file(path("plain"), 3); }, too_large);
  expect_error([&] { return read_bounded_regular_file(path("plain"), 3); }, too_large);
  for (const char* name : {"fifo", "folder", "zero", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_regular_file(path(name)), std::nullopt);
    EXPECT_EQ(read_bounded_regular_file(path(name), 3), std::nullopt);
    const std::string why = std::string(name) == "missing" ? "No such file or directory" : "not a regular file";
    expect_error([&] { return read_required_regular_file(path(name)); }, why);
    expect_error([&] { return read_required_regular_file(path(name), 3); }, why);
  }
}

TEST(JsonlSplitTest, SkipsEmptyLinesAndSeparatesTheTail) {
  EXPECT_EQ(split_jsonl("").lines, Names{});
  EXPECT_EQ(split_jsonl("").torn_tail, std::nullopt);
  const JsonlLines read = split_jsonl("a\n\nb\nc");
  EXPECT_EQ(read.lines, (Names{"a", "b"}));
  EXPECT_EQ(read.torn_tail, "c");
}

TEST(NormalizeLexicallyTest, DropsDotsWithoutTouchingTheDisk) {
  EXPECT_EQ(normalize_lexically("/a/./b/../c//d"), std::filesystem::path("/a/c/d"));
  EXPECT_EQ(normalize_lexically("a/b/.."), std::filesystem::path("a"));
  EXPECT_EQ(normalize_lexically("/no/such/../thing"), std::filesystem::path("/no/thing"));
  EXPECT_THROW(normalize_lexically("/a/../.."), Error);
}

}  // namespace
}  // namespace kelvo_base
