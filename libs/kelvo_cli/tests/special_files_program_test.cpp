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

// A FIFO, a folder or a device link named like one of the thread store's own
// files (a thread's logs, metadata and history index, the thread index,
// its goal) makes the reads that meet it fail or pass it over at once, naming the
// file: `kelvo exec resume` and the app server's thread/list, thread/read
// and thread/history/read all end, and every request is answered.
TEST(SpecialFilesProgram, TheThreadStoreNeverWaitsOnWhatStandsInItsFilesPlace) {
  enum class Planted { Fifo, Folder, DeviceLink };
  const std::pair<const char*, Planted> planted_kinds[] = {
      {"FIFO", Planted::Fifo}, {"folder", Planted::Folder}, {"link to /dev/zero", Planted::DeviceLink}};
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  const fs::path work = root / "w";
  const fs::path data = root / "d";
  const fs::path saved = root / "saved";
  for (const fs::path& dir : {root / "h", work}) fs::create_directories(dir);
  kelvo_base::Runtime runtime{{.worker_threads = 1}};
  const auto kelvo = [&](std::vector<std::string> words, const std::string& input = "") {
    auto options = kelvo_program_options(std::move(words), work,
                                         {{"HOME", (root / "h").string()}, {"KELVO_DATA_DIR", data.string()}});
    options.pipe_stdin = !input.empty();
    return runtime.block_on(kelvo_base::run_process(options, kRunLimit, input));
  };
  // One thread, made once: each row plants its file in a fresh copy of it.
  const auto first = kelvo({"exec", "say hi"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_bytes;
  fs::path thread;
  for (const auto& entry : fs::directory_iterator(data / "threads")) {
    if (entry.is_directory() && entry.path().filename() != "discovery-state") thread = entry.path();
  }
  ASSERT_FALSE(thread.empty());
  fs::copy(data, saved, fs::copy_options::recursive);
  for (const char* file :
       {"extension_state.jsonl", "events.jsonl", "item_events.jsonl", "metadata.json", "history.sqlite",
        "../thread-index.json", "goal.json"}) {
    for (const auto& [name, kind] : planted_kinds) {
      SCOPED_TRACE(std::string(file) + " as a " + name);
      fs::remove_all(data);
      fs::copy(saved, data, fs::copy_options::recursive);
      const std::string id = thread.filename();
      const fs::path place = (thread / file).lexically_normal();
      fs::remove(place);
      if (kind == Planted::Fifo) {
        ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
      } else if (kind == Planted::Folder) {
        fs::create_directory(place);
      } else {
        fs::create_symlink("/dev/zero", place);
      }

      const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
      ASSERT_FALSE(resumed.timed_out) << "kelvo exec resume did not end: " << resumed.stderr_bytes;
      if (resumed.status.code != 0) {
        // A failure says which file it could not read, or that the thread is gone.
        EXPECT_TRUE(resumed.stderr_bytes.find(place.string()) != std::string::npos ||
                    resumed.stderr_bytes.find("no previous thread") != std::string::npos)
            << resumed.stderr_bytes;
      }

      const std::string requests =
          R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"thread/list","params":{}})" "\n"
          R"({"jsonrpc":"2.0","id":3,"method":"thread/read","params":{"threadId":")" + id + R"("}})" "\n"
          R"({"jsonrpc":"2.0","id":4,"method":"thread/history/read","params":{"threadId":")" + id + R"("}})" "\n";
      const auto served = kelvo({"app-server"}, requests);
      ASSERT_FALSE(served.timed_out) << "kelvo app-server did not end: " << served.stderr_bytes;
      for (const char* answer : {R"("id":2)", R"("id":3)", R"("id":4)"}) {
        EXPECT_NE(served.stdout_bytes.find(answer), std::string::npos) << answer << ": " << served.stdout_bytes;
      }
      // What is not the store's own file is left where it stands.
      if (kind == Planted::Fifo && std::string_view(file) != "../thread-index.json") {
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(place)));
      }
    }
  }
}

#endif

}  // namespace
