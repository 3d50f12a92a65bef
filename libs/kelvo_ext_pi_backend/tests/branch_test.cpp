// Resuming and branching saved Pi threads: the backend finds the thread's
// session file, reopens it in a `pi` child (the scripted one of fake_pi.hpp)
// and checks each answer Pi gives.
#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_pi_backend/backend.hpp"
#include "kelvo_ext_pi_backend/tests/fake_pi.hpp"

namespace kelvo_ext_pi_backend {
namespace {

namespace fs = std::filesystem;
namespace be = kelvo_api::backend;
using kelvo_base::testing::error_of;
using kelvo_base::testing::ScopedEnv;
using testing::FakePi;

// The parent folders are created first because a stream cannot create them. The stream is a
// temporary that closes at the end of the statement, so the whole text is on disk before a child
// or the backend opens the file.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds the JSON that a scripted get_state answers. `extra` is spliced in unescaped after the
// last field, so it has to bring its own leading comma, as in `,"messageCount":1`. The result
// later sits between single quotes in a shell script and must not contain one itself.
std::string state(const std::string& session, const std::string& extra = "") {
  return R"({"sessionId":")" + session + R"(","model":{"provider":"anthropic","id":"claude-x"},"thinkingLevel":"high")" +
         extra + "}";
}

class PiBranchTest : public ::testing::Test {
 protected:
  PiBranchTest() {
    // The folder must exist, because the saved header names it as `cwd` and the child is started
    // there.
    fs::create_directories(work_);
    // The source thread: one user turn with two images, then an answer.
    write(home_ / ".pi" / "agent" / "sessions" / "p" / "src.jsonl",
          R"({"type":"session","version":3,"id":"sess-1","cwd":")" + work_.string() + R"("})" "\n"
          R"({"type":"message","id":"u1","parentId":null,"message":{"role":"user","content":[{"type":"text","text":"draw"},{"type":"image","mimeType":"image/png","data":"AAA"},{"type":"image","mimeType":"image/png","data":"BBB"}]}})" "\n"
          R"({"type":"message","id":"a1","parentId":"u1","message":{"role":"assistant","content":[{"type":"text","text":"done"}]}})" "\n");
    // This file lies outside the sessions folder under home_, so the tests lead the backend to it
    // through the `sessionFile` of a get_state answer. Its header carries "sess-2", the ID which
    // the reported session has to match.
    write(branch_file_, R"({"type":"session","version":3,"id":"sess-2","cwd":")" + work_.string() +
                            R"(","parentSession":"x"})" "\n"
                            R"({"type":"message","id":"u9","parentId":null,"message":{"role":"user","content":"draw"}})" "\n");
  }

  // A `pi` whose first get_state reports `first` and later ones `later`.
  std::string cases(const std::string& first, const std::string& later, const std::string& more = "") const {
    // The count is kept in a file next to the script. On the first get_state `cat` fails, so n
    // goes from 0 to 1 and `first` is sent; the second reads 1, makes it 2 and sends `later`.
    // Backends sharing one FakePi would share this count.
    return "    get_state) n=$(cat \"$dir/n\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$dir/n\"\n"
           "      if [ $n -eq 1 ]; then respond '" + first + "'; else respond '" + later + "'; fi ;;\n" + more;
  }

  // Drives the task to its end on the fixture's runtime. An error thrown inside the task comes out
  // of this call, which is what lets error_of see it.
  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Declared first because the paths below are built from it, and members are initialised in this
  // order. It is also destroyed last, after the runtime and the environment overrides.
  kelvo_base::testing::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path work_ = dir_.path() / "work";
  fs::path branch_file_ = dir_.path() / "branch.jsonl";
  // Points the session lookup at the files written by the constructor. The two variables below get
  // no value, so that settings of the machine running the tests cannot steer the lookup elsewhere.
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv agent_env_{"PI_CODING_AGENT_DIR", std::nullopt};
  ScopedEnv session_env_{"PI_CODING_AGENT_SESSION_DIR", std::nullopt};
  kelvo_base::Runtime runtime_;
};

// The workspace passed in and the folder saved in the session file differ on purpose, so the
// working folder logged by the script shows which of them was used.
TEST_F(PiBranchTest, ResumesASavedThreadInItsOwnFolder) {
  FakePi pi("", state("sess-1"));
  PiBackend backend(pi.program());
  be::BackendStart start;
  start.workspace = dir_.path().string();  // the saved folder wins
  start.thread_id = "sess-1";
  auto session = run(backend.connect(start));
  EXPECT_EQ(session->thread_id(), "sess-1");
  EXPECT_EQ(session->snapshot().turns.size(), 1u);
  // The script logs the shell's $PWD. The expected side is resolved first, so a temporary folder
  // reached through a symbolic link still compares equal.
  EXPECT_EQ(pi.cwd(), fs::canonical(work_).string());
  const auto args = pi.args();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[2], "--session");
  EXPECT_EQ(fs::path(args[3]).filename(), "src.jsonl");

  // No file under the sessions folder has this ID, so connecting fails with the ID quoted in the
  // message.
  start.thread_id = "nope";
  EXPECT_EQ(error_of([&] { run(backend.connect(start)); }), "Pi session \"nope\" was not found");
}

TEST_F(PiBranchTest, ForksAtATurnOrClonesTheWholeThread) {
  // The first get_state confirms the source thread, the second reports the branch with its file.
  // Between them the fork answer supplies the text of the prompt that was cut off.
  FakePi pi(cases(state("sess-1"),
                  state("sess-2", R"(,"messageCount":1,"sessionFile":")" + branch_file_.string() + R"(")"),
                  "    fork) respond '{\"text\":\"draw\",\"cancelled\":false}' ;;\n"));
  PiBackend backend(pi.program());
  auto branch = run(backend.branch_thread(work_, "sess-1", std::string("u1"), be::PolicyMode::Bypass));
  ASSERT_TRUE(branch.session);
  EXPECT_EQ(branch.session->thread_id(), "sess-2");
  EXPECT_EQ(branch.prompt_text, "draw");
  // The fork answer holds text only, so both images have to come from entry u1 of the source file.
  EXPECT_EQ(branch.prompt_images.size(), 2u);
  EXPECT_EQ(branch.session->snapshot().turns.size(), 1u);  // read from the branch file
  const auto commands = pi.commands();
  // The three commands are get_state, fork and get_state again, which puts the fork at index 1.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_NE(commands[1].find(R"("type":"fork","entryId":"u1")"), std::string::npos) << commands[1];
  branch.session.reset();

  // A whole copy: "clone", no prompt, no images; an empty branch reads no file.
  FakePi clone(cases(state("sess-1"), state("sess-3", R"(,"messageCount":0,"sessionFile":"relative")")));
  // Without an entry ID the command is "clone". No branch is scripted for it, so the default
  // `null` answer counts as success. With a messageCount of 0 the relative sessionFile is
  // accepted, whereas the refusal table below shows it rejected at a count of 2. The session also
  // outlives the temporary backend.
  auto copied = run(PiBackend(clone.program()).branch_thread(work_, "sess-1", std::nullopt, be::PolicyMode::Bypass));
  EXPECT_EQ(copied.session->thread_id(), "sess-3");
  EXPECT_FALSE(copied.prompt_text);
  EXPECT_TRUE(copied.prompt_images.empty());
  EXPECT_TRUE(copied.session->snapshot().turns.empty());
  EXPECT_NE(clone.commands().at(1).find(R"("type":"clone")"), std::string::npos);
}

TEST_F(PiBranchTest, RefusesWhatPiDidNotDo) {
  // Outside bypass mode nothing is started.
  FakePi idle("", state("sess-1"));
  EXPECT_EQ(error_of([&] { run(PiBackend(idle.program()).branch_thread(work_, "sess-1", std::nullopt, be::PolicyMode::Default)); }),
            "select Bypass mode or use --yolo to branch a Pi session");
  // The script logs its process ID on starting, and a missing log reads as an empty list, so this
  // proves that no child ran.
  EXPECT_TRUE(idle.pids().empty());

  struct Case {
    std::string cases;
    std::string error;
  };
  // Each row breaks one step: the reopened thread has another ID, the ID is unchanged after
  // cloning, a branch with messages has a relative path, or the clone answer says it was
  // cancelled.
  const std::vector<Case> table = {
      {cases(state("other"), state("other")), "Pi did not reopen the source session"},
      {cases(state("sess-1"), state("sess-1")), "Pi did not create a new session"},
      {cases(state("sess-1"), state("sess-2", R"(,"messageCount":2,"sessionFile":"branch.jsonl")")),
       "Pi did not report an absolute branch file path"},
      {cases(state("sess-1"), state("sess-2"), "    clone) respond '{\"cancelled\":true}' ;;\n"),
       "a Pi extension cancelled branching"},
  };
  for (const auto& c : table) {
    // A new FakePi for each row gives it a new folder, so the get_state count starts again at 1.
    FakePi pi(c.cases);
    EXPECT_EQ(error_of([&] { run(PiBackend(pi.program()).branch_thread(work_, "sess-1", std::nullopt, be::PolicyMode::Bypass)); }),
              c.error);
  }
  // A branch file of another session.
  FakePi wrong(cases(state("sess-1"), state("sess-4", R"(,"messageCount":1,"sessionFile":")" + branch_file_.string() + R"(")")));
  // Pi reports "sess-4" with an absolute path, but the header in that file says "sess-2", so the
  // history is refused instead of being attached to the wrong thread.
  EXPECT_EQ(error_of([&] { run(PiBackend(wrong.program()).branch_thread(work_, "sess-1", std::nullopt, be::PolicyMode::Bypass)); }),
            "Pi branch file has no matching session");
}

}  // namespace
}  // namespace kelvo_ext_pi_backend
