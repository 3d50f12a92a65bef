/*
 * Drives RunnerWorkspaceBackend, and the tools that reach it, against a FakeRunnerSession rooted
 * in a real temporary directory, so a result can be checked both through the backend and on disk.
 * The fixture shares one session between the backend and the remote tool context; after a call the
 * tests look at that session's command log and cancellation count, or set its programmed failures
 * before one. Backend calls hand back tasks, and nothing happens until run() blocks on them. The
 * last test leaves the backend aside and checks that the session's lease modes surface as the
 * matching lease failures.
 */
#include "kelvo_tools/runner_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "kelvo_edit_core/file_limit.hpp"
#include "kelvo_tools/testing/fake_runner_session.hpp"
#include "tool_fixture.hpp"

namespace kelvo_tools::testing {
namespace {

using kelvo_base::Json;
namespace patch = kelvo_edit_core::patch;

class RunnerBackendTest : public ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    // Session and backend get the same root_, which the base SetUp must have prepared first; a
    // backend on another root would name paths the session's files do not match, as the glob test
    // shows on purpose.
    session_ = std::make_shared<FakeRunnerSession>(root_);
    backend_ = std::make_shared<RunnerWorkspaceBackend>(
        Workspace::remote_with_read_roots(root_.string(), ToolPathScope::Workspace, {}), session_);
  }
  // Gives tools a workspace on the same session_ as backend_, so commands started by a tool call
  // show up in session_->commands() and can be cancelled and counted there.
  kelvo_api::tools::ToolExecutionContext remote_context() const {
    auto ctx = context();
    ctx.remote_workspace = std::make_shared<kelvo_api::remote_runner::RemoteWorkspace>(
        root_.string(), std::vector<std::string>{}, session_);
    return ctx;
  }
  // Blocks until the task ends and lets its exception out to the caller; failure() and the
  // EXPECT_THROW checks depend on that.
  template <class T>
  T run(kelvo_base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // Returns the message of a refused patch, or "" when the patch was applied, so a comparison with
  // a non-empty message also fails if the patch went through.
  std::string failure(std::string text) {
    try {
      run(backend_->apply_patch(std::move(text)));
    } catch (const kelvo_base::Error& e) {
      return e.what();
    }
    return "";
  }

  std::shared_ptr<FakeRunnerSession> session_;
  std::shared_ptr<RunnerWorkspaceBackend> backend_;
};

TEST_F(RunnerBackendTest, ListsReadsWritesAndSearchesThroughTheSession) {
  write(".hidden/x", "");
  write("it's.txt", "Hello world\nhello again\n");
  write("empty/.keep", "");
  // Removing the only file leaves an empty directory behind, which the listing must still show.
  fs::remove(root_ / "empty/.keep");
  auto listing = run(backend_->list_files("."));
  EXPECT_EQ(listing.display_path, "");
  // Directories carry a trailing slash, dot entries are included and names come sorted.
  EXPECT_EQ(listing.names, (std::vector<std::string>{".hidden/", "empty/", "it's.txt"}));
  EXPECT_TRUE(run(backend_->list_files("empty")).names.empty());
  // A missing directory lists as empty instead of throwing, so a caller cannot tell it from an
  // empty one. A search on a missing path does throw.
  EXPECT_TRUE(run(backend_->list_files("nowhere")).names.empty());

  EXPECT_EQ(run(backend_->read_text("it's.txt")).text, "Hello world\nhello again\n");
  // The directory out/ does not exist yet; the write has to create it.
  EXPECT_EQ(run(backend_->write_text("out/new.txt", "n\n")), "out/new.txt");
  EXPECT_EQ(read("out/new.txt"), "n\n");

  SearchRequest request;
  // The lower-case pattern also finds "Hello world": a request left at its defaults ignores case.
  request.pattern = "hello";
  auto found = run(backend_->grep_search(request));
  EXPECT_EQ(found.lines, (std::vector<std::string>{"it's.txt:1:Hello world", "it's.txt:2:hello again"}));
  EXPECT_EQ(found.metadata.engine, "fallback");
  // By now out/new.txt exists too and holds no match, so the 1 counts the file that matched, not
  // the files walked.
  EXPECT_EQ(found.metadata.candidate_files, 1u);
  // The pattern travels as $0 and the files as "$@", so neither becomes part of the script text
  // and a name like it's.txt cannot break it. The extra /dev/null operand makes grep print the
  // file name even when it gets a single real file.
  EXPECT_NE(session_->commands().back().args.at(1).find("-exec sh -c 'grep -nIiF -e \"$0\" /dev/null \"$@\""),
            std::string::npos);
  request.regex = true;
  request.pattern = "(unbalanced";
  // The unbalanced pattern must be refused before the session is asked for anything, so the
  // command count has to stay the same.
  auto commands_before = session_->commands().size();
  EXPECT_THROW(run(backend_->grep_search(request)), kelvo_base::Error);
  EXPECT_EQ(session_->commands().size(), commands_before);
  // Nothing can be escaped inside single quotes, so the quote is closed, an escaped quote added
  // and the quoting reopened: it's becomes 'it'\''s'. An empty string must give '' or the argument
  // would vanish from the command line.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
}

TEST_F(RunnerBackendTest, SearchesSkipGitTargetBinaryAndLargeFilesAndReportFailures) {
  write("a.txt", "needle one\n");
  write("sub/b.txt", "x\nneedle two\n");
  write(".git/config", "needle git\n");
  write("target/out.txt", "needle target\n");
  write("deep/target/skip.txt", "needle deep target\n");
  // 200 + 7 = 207 bytes, over the limit of 100 set below; without the size check this file would
  // match.
  write("big.txt", std::string(200, 'x') + "needle\n");
  // The length is given because the literal would otherwise end at its NUL: 6 letters, the NUL and
  // one more byte make 8.
  write("bin.dat", std::string("needle\0\x01", 8));
  SearchRequest request;
  request.pattern = "needle";
  request.max_file_size = 100;
  auto found = run(backend_->grep_search(request));
  // Sorted first, so that the check does not depend on the order in which the directory walk meets
  // the files.
  std::sort(found.lines.begin(), found.lines.end());
  EXPECT_EQ(found.lines, (std::vector<std::string>{"a.txt:1:needle one", "sub/b.txt:2:needle two"}));

  request.path = "sub/b.txt";
  EXPECT_EQ(run(backend_->grep_search(request)).lines, (std::vector<std::string>{"sub/b.txt:2:needle two"}));
  // RE2 syntax that POSIX ERE reads differently.
  write("fruit.txt", "3 apples\nd apples\n");
  request.path = "fruit.txt";
  request.regex = true;
  // An engine that took \d for a plain d would pick "d apples"; only "3 apples" is right.
  request.pattern = "\\d+ apples";
  EXPECT_EQ(run(backend_->grep_search(request)).lines, (std::vector<std::string>{"fruit.txt:1:3 apples"}));
  // A directory search has to give the same lines as the search of the one file.
  request.path = ".";
  EXPECT_EQ(run(backend_->grep_search(request)).lines, (std::vector<std::string>{"fruit.txt:1:3 apples"}));
  request.regex = false;
  request.pattern = "needle";
  request.path = "sub";
  request.pattern = "absent";
  // grep exits with 1 when it finds nothing; that must come back as an empty result, apart from
  // the real failures below.
  EXPECT_TRUE(run(backend_->grep_search(request)).lines.empty());

  // A search that cannot run is a failure, never "no matches".
  request.path = "missing";
  EXPECT_THROW(run(backend_->grep_search(request)), kelvo_base::Error);
  request.path = ".";
  request.regex = true;
  request.pattern = "a{2,1}";  // RE2 refuses it before anything runs
  EXPECT_THROW(run(backend_->grep_search(request)), kelvo_base::Error);
  fs::permissions(root_ / "sub/b.txt", fs::perms::none);
  request.regex = false;
  request.pattern = "needle";
  // Root reads files whatever their mode, so the unreadable file only causes a failure for other
  // users.
  if (::geteuid() != 0) {
    EXPECT_THROW(run(backend_->grep_search(request)), kelvo_base::Error);
  }
  fs::permissions(root_ / "sub/b.txt", fs::perms::owner_all);
}

TEST_F(RunnerBackendTest, GlobListsInsideTheRunnerAndMatchesLikeTheLocalEngine) {
  write("src/a.ts", "");
  write("src/deep/b.tsx", "");
  write("src/c.js", "");
  write("src/target/gen.ts", "");
  write(".git/x.ts", "");
  write("with space/d.ts", "");
  // If the walk followed this link, src/a.ts would turn up a second time as link/a.ts.
  fs::create_symlink(root_ / "src", root_ / "link");
  auto session_commands = session_->commands().size();
  auto pending = backend_->glob("**/*.{ts,tsx}");
  EXPECT_EQ(session_->commands().size(), session_commands);  // nothing runs before it is awaited
  auto found = run(std::move(pending));
  EXPECT_EQ(found.paths, (std::vector<std::string>{"src/a.ts", "src/deep/b.tsx", "with space/d.ts"}));
  // The four are src/a.ts, src/deep/b.tsx, src/c.js and with space/d.ts: files under .git and
  // target are not counted, and c.js is counted though it does not match.
  EXPECT_EQ(found.files_examined, 4u);

  EXPECT_EQ(run(backend_->glob("src/*.js")).paths, (std::vector<std::string>{"src/c.js"}));
  EXPECT_EQ(run(backend_->glob("src/a.ts")).paths, (std::vector<std::string>{"src/a.ts"}));
  EXPECT_TRUE(run(backend_->glob("*.none")).paths.empty());
  EXPECT_THROW(run(backend_->glob("src/[a")), kelvo_base::Error);
  EXPECT_THROW(run(backend_->glob("~/x")), kelvo_base::Error);
  // A missing directory inside the pattern means no matches, while a missing workspace root,
  // below, is an error.
  EXPECT_TRUE(run(backend_->glob("nowhere/**")).paths.empty());
  // A listing that fails inside the runner is an error, not an empty match.
  RunnerWorkspaceBackend gone(Workspace::remote_with_read_roots((root_ / "gone").string(), ToolPathScope::Workspace, {}),
                              session_);
  EXPECT_THROW(run(gone.glob("*")), kelvo_base::Error);
  backend_->note_external_change();
}

TEST_F(RunnerBackendTest, EditsThroughTheSession) {
  write("e.txt", "a b\n");
  auto outcome = run(backend_->edit_text("e.txt", "a", "A"));
  ASSERT_TRUE(std::holds_alternative<EditApplied>(outcome));
  EXPECT_EQ(read("e.txt"), "A b\n");
  // The first edit would fit but the second finds no "zzz". The edits apply together or not at
  // all, so the file keeps "A b", and edit_index, counted from 0, names the second.
  std::vector<TextEdit> edits{{"A", "x"}, {"zzz", "y"}};
  auto refused = run(backend_->multi_edit_text("e.txt", edits));
  ASSERT_TRUE(std::holds_alternative<EditMismatch>(refused));
  EXPECT_EQ(std::get<EditMismatch>(refused).edit_index, 1u);
  EXPECT_EQ(read("e.txt"), "A b\n");
  write("bin.dat", std::string("a \xff", 3));
  // The "a" is there to be replaced, yet the byte 0xff makes the file invalid UTF-8. The refusal
  // arrives as an EditFailed value, not as an exception, and the bytes stay untouched.
  auto binary = run(backend_->edit_text("bin.dat", "a", "A"));
  ASSERT_TRUE(std::holds_alternative<EditFailed>(binary));
  EXPECT_STREQ(std::get<EditFailed>(binary).error.what(), "bin.dat: stream did not contain valid UTF-8");
  EXPECT_EQ(read("bin.dat"), std::string("a \xff", 3));
}

TEST_F(RunnerBackendTest, PatchesPlanBeforeTheyChangeAnything) {
  write("a.txt", "one\n");
  EXPECT_EQ(failure("*** Begin Patch\n*** Update File: a.txt\n-one\n+1\n*** Delete File: a.txt\n*** End Patch"),
            "invalid patch: multiple operations target a.txt");
  // The addition comes first in the patch, but the missing file is noticed while planning, so
  // b.txt must not appear. rfind with position 0 tests for a prefix: 0 means the message starts
  // with that text.
  EXPECT_EQ(failure("*** Begin Patch\n*** Add File: b.txt\n+b\n*** Delete File: missing.txt\n*** End Patch")
                .rfind("failed to read", 0),
            0u);
  EXPECT_FALSE(fs::exists(root_ / "b.txt"));
  EXPECT_EQ(failure("*** Begin Patch\n*** Environment ID: x\n*** Delete File: a.txt\n*** End Patch"),
            "apply_patch environment_id is unavailable in this session");

  write("bin.dat", std::string("\xff\xfe", 2));
  auto outcome = run(backend_->apply_patch(
      "*** Begin Patch\n*** Add File: bin.dat\n+text\n*** Update File: a.txt\n*** Move to: moved.txt\n-one\n+1\n"
      "*** End Patch"));
  EXPECT_FALSE(outcome.exact);  // the overwritten file was not text
  EXPECT_EQ(read("bin.dat"), "text\n");
  EXPECT_EQ(read("moved.txt"), "1\n");
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  ASSERT_EQ(outcome.changes.size(), 2u);
  // An update with a move is one change that remembers its old path, not a deletion plus an
  // addition; hence two changes for the whole patch.
  EXPECT_EQ(outcome.changes[1].move_from, "a.txt");

  // A file added over a text file is read first: the change knows its text.
  write("notes.txt", "old\n");
  auto added = run(backend_->apply_patch("*** Begin Patch\n*** Add File: notes.txt\n+new\n*** End Patch"));
  EXPECT_TRUE(added.exact);
  EXPECT_EQ(read("notes.txt"), "new\n");

  write("c.txt", "c\n");
  // x.txt is written before the session refuses d.txt, so the patch stops half way. PatchFailure
  // then carries the one change that was made, marked as not exact.
  session_->failing_writes = {"d.txt"};
  try {
    run(backend_->apply_patch("*** Begin Patch\n*** Add File: x.txt\n+x\n*** Update File: c.txt\n*** Move to: d.txt\n"
                              "-c\n+C\n*** End Patch"));
    FAIL() << "applied";
  } catch (const patch::PatchFailure& e) {
    EXPECT_EQ(std::string(e.what()), "runner refused to write d.txt");
    ASSERT_EQ(e.partial().changes.size(), 1u);
    EXPECT_FALSE(e.partial().exact);
  }
}

// A session reads a file whole into memory: past the file tools' bound the
// backend refuses before it reads, naming the size and how to read a range,
// for reads, edits and patches alike.
TEST_F(RunnerBackendTest, AFileTooLargeToLoadIsRefusedBeforeItIsRead) {
  // One byte over the bound is the smallest size that must be refused.
  const std::uint64_t size = kelvo_edit_core::kMaxToolFileBytes + 1;
  write("big.log", "");
  fs::resize_file(root_ / "big.log", size);  // sparse: nothing is written
  const std::string told = std::to_string(size) + " bytes";
  const auto refusal = [&](const std::function<void()>& attempt) -> std::string {
    try {
      attempt();
    } catch (const kelvo_base::Error& e) {
      return e.what();
    }
    return "(nothing refused)";
  };
  // Each attempt must throw, since refusal() only sees exceptions. Editing reports its refusal as
  // a value and is checked separately after the loop.
  const std::pair<const char*, std::function<void()>> attempts[] = {
      {"read_text", [&] { (void)run(backend_->read_text("big.log")); }},
      {"read_bytes", [&] { (void)run(backend_->read_bytes("big.log")); }},
      {"patch", [&] { (void)run(backend_->apply_patch("*** Begin Patch\n*** Update File: big.log\n-a\n+b\n*** End Patch")); }},
  };
  // Asked with stat, or told by a session that checks and reads in one step
  // (which then runs no command for it).
  for (bool within : {false, true}) {
    session_->reads_within = within;
    // Taken anew in each round, because the stat round may add commands that the other round must
    // not be charged with.
    const std::size_t commands = session_->commands().size();
    for (const auto& [name, attempt] : attempts) {
      const std::string message = refusal(attempt);
      EXPECT_NE(message.find("big.log is " + told), std::string::npos) << name << ": " << message;
      EXPECT_NE(message.find("read a range instead: a command such as `head -c 65536 big.log`"), std::string::npos)
          << name << ": " << message;
    }
    if (within) {
      EXPECT_EQ(session_->commands().size(), commands);
    }
  }
  write("small.txt", "small\n");
  // reads_within is still true here from the last round, so this shows that the checked read lets
  // a small file through.
  EXPECT_EQ(run(backend_->read_text("small.txt")).text, "small\n");
  session_->reads_within = false;
  auto edited = run(backend_->edit_text("big.log", "a", "b"));
  ASSERT_TRUE(std::holds_alternative<EditFailed>(edited));
  EXPECT_NE(std::string(std::get<EditFailed>(edited).error.what()).find(told), std::string::npos);

  Outcome read = call("read_file", R"({"path":"big.log"})", remote_context());
  ASSERT_TRUE(read.failed());
  EXPECT_NE(read.error.find(told), std::string::npos) << read.error;
  EXPECT_EQ(fs::file_size(root_ / "big.log"), size);
}

TEST_F(RunnerBackendTest, RemoteExecRunsOnceAndCancelsOnTimeOut) {
  auto ctx = remote_context();
  // Asks for 900000 ms and gets 600000, the ceiling for remote commands. An exit code of 4 is data
  // in the result, not a failed call.
  Outcome out = call("exec_command", R"({"cmd":"echo out; echo err >&2; exit 4","timeout_ms":900000})", ctx);
  ASSERT_FALSE(out.failed()) << out.error;
  // Standard output comes before standard error, and the final line feed is dropped.
  EXPECT_EQ(out.result.data.at("aggregated_output"), Json("out\nerr"));
  EXPECT_EQ(out.result.data.at("exit_code"), Json(4));
  EXPECT_EQ(out.result.data.at("shell"), Json("sh"));
  EXPECT_TRUE(out.result.data.at("session_id").is_null());
  EXPECT_EQ(out.result.data.at("effective_timeout_ms"), Json(600000));
  // The tool call's id doubles as the command id, which is what a later cancellation names.
  EXPECT_EQ(session_->commands().back().command_id, "call-1");
  EXPECT_EQ(session_->cancellations.load(), 0);

  Outcome slow = call("exec_command", R"({"cmd":"sleep 5","timeout_ms":50})", ctx);
  EXPECT_EQ(slow.result.data.at("status"), Json("timed_out"));
  EXPECT_EQ(slow.result.data.at("aggregated_output"), Json("command timed out after 50 milliseconds"));
  // The cancellation may reach the session after the call has returned, so this polls for up to
  // 200 × 5 ms, about one second.
  for (int i = 0; i < 200 && session_->cancellations.load() == 0; ++i) ::usleep(5000);
  EXPECT_EQ(session_->cancellations.load(), 1);
  EXPECT_EQ(session_->cancelled_ids(), std::vector<std::string>{session_->commands().back().command_id});

  EXPECT_EQ(call("exec_command", R"({"cmd":"x","tty":true})", ctx).error,
            "exec_command tty sessions are not supported on a remote runner workspace; use a non-interactive command");
  EXPECT_EQ(call("write_stdin", R"({"session_id":1})", ctx).error,
            "write_stdin is not supported on a remote runner workspace; remote exec_command calls are non-interactive");
  Outcome shell = call("shell", R"({"command":"pwd"})", ctx);
  EXPECT_EQ(shell.result.data.at("aggregated_output"), Json(root_.string()));
  Outcome patched = call("apply_patch", R"({"patch":"*** Begin Patch\n*** Add File: r.txt\n+r\n*** End Patch"})", ctx);
  EXPECT_FALSE(patched.result.is_error) << patched.result.output;
  EXPECT_EQ(read("r.txt"), "r\n");
}

}  // namespace
}  // namespace kelvo_tools::testing

namespace kelvo_tools::testing {
namespace {

namespace rr = kelvo_api::remote_runner;

// Sets the flag only once the task is run, so it proves that the lease wrapper really started the
// tool. The pointer must outlive the task.
kelvo_base::Task<void> quick_tool(bool* ran) {
  *ran = true;
  co_return;
}

// Long enough to be still running when the lease is lost; a tool that ends at once could finish
// before the loss is noticed.
kelvo_base::Task<void> slow_tool() { co_await kelvo_base::sleep(std::chrono::seconds(5)); }

TEST(FakeRunnerSessionTest, LeaseBehavioursAreProgrammable) {
  kelvo_base::Runtime runtime;
  auto session = std::make_shared<FakeRunnerSession>(fs::temp_directory_path());
  auto request = rr::workspace_execution_lease_request(std::nullopt, "lease-1");
  // Gives nullopt when the tool ran through and the failure kind otherwise. It takes a fresh task
  // each time because running one consumes it.
  auto failure_of = [&](kelvo_base::Task<void> tool) -> std::optional<rr::WorkspaceLeaseFailure> {
    try {
      runtime.block_on(rr::run_with_workspace_execution_lease(session, request, std::move(tool)));
    } catch (const rr::WorkspaceLeaseError& e) {
      return e.failure();
    }
    return std::nullopt;
  };
  bool ran = false;
  EXPECT_EQ(failure_of(quick_tool(&ran)), std::nullopt);
  EXPECT_TRUE(ran);
  session->lease = FakeLease::Grant;
  EXPECT_EQ(failure_of(quick_tool(&ran)), std::nullopt);
  // Exactly one release after two runs: the session's default mode lets the tool run without
  // releasing a lease.
  EXPECT_EQ(session->releases.load(), 1);
  session->lease = FakeLease::Refuse;
  EXPECT_EQ(failure_of(quick_tool(&ran)), rr::WorkspaceLeaseFailure::Unavailable);
  session->lease = FakeLease::Lose;
  EXPECT_EQ(failure_of(slow_tool()), rr::WorkspaceLeaseFailure::Lost);
  session->lease = FakeLease::FailRelease;
  // The tool itself succeeds here; a lease that cannot be given back is reported all the same.
  EXPECT_EQ(failure_of(quick_tool(&ran)), rr::WorkspaceLeaseFailure::ReleaseFailed);
}

}  // namespace
}  // namespace kelvo_tools::testing
