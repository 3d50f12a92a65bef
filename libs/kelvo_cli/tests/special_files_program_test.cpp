// A FIFO, a socket or a device link in a file's place anywhere `kelvo`
// looks on its own (skills, commands, repository guidance, a file named
// like a word of the prompt, the configuration folder's skills and
// commands) is skipped: a turn of `kelvo exec` under `env -i` answers and
// the program exits. Opening a FIFO would wait for a writer for ever, and a
// device may never end.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;

enum class Special { Fifo, Socket, DeviceLink };

void make_special(const fs::path& path, Special kind) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Special::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Special::Socket: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
      path.native().copy(address.sun_path, sizeof address.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
      ::close(fd);  // the socket file stays
      break;
    }
    case Special::DeviceLink:
      fs::create_symlink("/dev/zero", path);
      break;
  }
}

constexpr std::pair<const char*, Special> kSpecialKinds[] = {
    {"FIFO", Special::Fifo}, {"socket", Special::Socket}, {"link to /dev/zero", Special::DeviceLink}};

TEST(SpecialFilesProgram, ATurnEndsWhateverStandsInAFilesPlace) {
  for (const auto& [name, kind] : kSpecialKinds) {
    SCOPED_TRACE(name);
    // Short paths: a socket's path must fit its address.
    kelvo_base::testing::TempDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    const fs::path work = root / "w";
    const fs::path config = root / "c";
    for (const fs::path& dir : {root / "h", work, config}) fs::create_directories(dir);
    const std::vector<fs::path> places = {
        work / ".agents" / "skills" / "s" / "SKILL.md",
        work / ".kelvo" / "commands" / "c.md",
        work / ".claude" / "commands" / "c.md",
        work / "AGENTS.md",
        work / "README.md",
        work / "widget.md",  // a word of the prompt
        config / "skills" / "s" / "SKILL.md",
        config / "commands" / "c.md",
        config / "teams" / "t.json",
        config / "discovery" / "index.json",
        work / ".kelvo" / "hooks.json",
    };
    for (const fs::path& place : places) ASSERT_NO_FATAL_FAILURE(make_special(place, kind));

    kelvo_base::Runtime runtime{{.worker_threads = 1}};
    auto options = kelvo_program_options({"exec", "explain the widget"}, work,
                                         {{"HOME", (root / "h").string()},
                                          {"KELVO_CONFIG_DIR", config.string()},
                                          {"KELVO_DATA_DIR", config.string()}});
    auto run = runtime.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    ASSERT_FALSE(run.timed_out) << "kelvo exec did not end: " << run.stderr_bytes;
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    EXPECT_EQ(run.stdout_bytes, "hello from kelvo") << run.stderr_bytes;
  }
}

// `kelvo roadmap list` reads every plan of the roadmap folder, and one it
// cannot read fails the listing: a plan that is no regular file fails it at
// once, naming the file, instead of waiting for ever.
TEST(SpecialFilesProgram, TheRoadmapListFailsAtOnceOnWhatIsNoFile) {
  for (const auto& [name, kind] : kSpecialKinds) {
    SCOPED_TRACE(name);
    kelvo_base::testing::TempDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    const fs::path work = root / "w";
    fs::create_directories(work / "roadmap");
    fs::create_directories(root / "h");
    {
      std::ofstream plan(work / "roadmap" / "01-a.md");
      plan << "# Plan A\n\n- [ ] one\n";
    }
    ASSERT_NO_FATAL_FAILURE(make_special(work / "roadmap" / "02-b.md", kind));
    kelvo_base::Runtime runtime{{.worker_threads = 1}};
    auto options = kelvo_program_options({"roadmap", "list"}, work,
                                         {{"HOME", (root / "h").string()}, {"KELVO_DATA_DIR", (root / "c").string()}});
    auto run = runtime.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    ASSERT_FALSE(run.timed_out) << "kelvo roadmap list did not end: " << run.stderr_bytes;
    EXPECT_EQ(run.status.code, 1) << run.stderr_bytes;
    EXPECT_NE(run.stderr_bytes.find("02-b.md\": not a regular file"), std::string::npos) << run.stderr_bytes;
  }
}

#endif

}  // namespace
