// Git worktree forks as a user reaches them through the real program: the
// `kelvo forks` subcommands and the fork methods of `kelvo app-server` over
// standard input and output, under `env -i` with a scratch HOME, on a
// repository made by `git init`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_lines.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

// Each test gets its own scratch tree with `home`, `config` and `repo`, and starts with one commit
// on `main` and a clean working tree. git() prepares and inspects the repository directly, while
// kelvo() and ServerChild act on it through the program, so a test can check the program's claims
// against what git and the file system say.
class GitForksProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "repo"}) fs::create_directories(scratch_.path() / dir);
    // Resolves symlinks once the directories exist, since canonical() throws on a missing path.
    // Tests compare printed paths as whole strings, so an unresolved temporary directory could
    // differ from a path the program resolved.
    root_ = fs::canonical(scratch_.path());
    // The branch is named here so that it does not hang on git's default; the app-server test
    // expects `sourceBranch` to be `main`.
    git({"init", "-q", "-b", "main"});
    kelvo_base::testing::write_below(repo(), "src/app.txt", "app\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "initial"});
  }

  fs::path repo() const { return root_ / "repo"; }

  // Runs git in the repository and returns its standard output; standard error is dropped. A
  // failure is recorded but does not stop the test. The list must not be empty, because the
  // failure message reads its first word.
  std::string git(std::vector<std::string> args) {
    kelvo_base::BlockingRunOptions options;
    // `env -i` and the two GIT_CONFIG variables keep the machine's own git settings out. With no
    // configuration left to name an author, the identity has to come from `-c`, or `git commit`
    // would refuse to run.
    options.argv = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + (root_ / "home").string(),
                    "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "git", "-c", "user.name=Test",
                    "-c", "user.email=test@example.com"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = repo().string();
    options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Pipe;
    options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    auto result = kelvo_base::run_blocking(options);
    EXPECT_TRUE(result.ok()) << "git " << args.front();
    return result.output;
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", (root_ / "home").string()},
            {"KELVO_CONFIG_DIR", (root_ / "config").string()},
            {"KELVO_DATA_DIR", (root_ / "config").string()},
            {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"GIT_CONFIG_NOSYSTEM", "1"}};
  }

  // Only a run past the limit is a failure here. The exit status is left to the caller, because
  // some tests run commands that are meant to fail.
  kelvo_base::ProcessOutput kelvo(std::vector<std::string> words) {
    auto options = kelvo_program_options(std::move(words), repo(), env());
    auto output = runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  // Declared first and so destroyed last, after the runtime that ran programs inside this
  // directory.
  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(GitForksProgram, ForksSubcommandsCreateListAndRemoveAWorktree) {
  // No base directory is passed to `create`, so this is the default place, inside the source
  // repository itself. That is why the test also checks that the parent's `git status` stays
  // empty.
  const fs::path fork = repo() / ".kelvo" / "worktrees" / "feature";

  auto providers = kelvo({"forks", "providers"});
  EXPECT_EQ(providers.status.code, 0) << providers.stderr_bytes;
  EXPECT_NE(providers.stdout_bytes.find("git-worktree   Git worktree       create\n"), std::string::npos)
      << providers.stdout_bytes;

  auto created = kelvo({"forks", "create", "--source", repo().string(), "--name", "feature"});
  ASSERT_EQ(created.status.code, 0) << created.stderr_bytes;
  EXPECT_EQ(created.stdout_bytes, "fork\t" + fork.string() + "\nworkspace\t" + fork.string() + "\n");
  EXPECT_TRUE(fs::exists(fork / "src" / "app.txt"));
  EXPECT_EQ(git({"status", "--porcelain"}), "");  // the fork does not dirty its parent

  auto listed = kelvo({"forks", "list", "--source", repo().string()});
  EXPECT_EQ(listed.stdout_bytes, "Active\tgit-worktree\t" + fork.string() + "\n") << listed.stderr_bytes;

  // Taken as a path below `.kelvo/worktrees`, this name would land in `.kelvo/escape`, which is
  // the path checked afterwards.
  auto bad = kelvo({"forks", "create", "--source", repo().string(), "--name", "../escape"});
  EXPECT_NE(bad.status.code, 0);
  EXPECT_NE(bad.stderr_bytes.find(R"(fork name "../escape" may only contain letters, digits, '-', '_', and '.')"),
            std::string::npos)
      << bad.stderr_bytes;
  EXPECT_FALSE(fs::exists(repo() / ".kelvo" / "escape"));

  // The confirmation names a directory that exists but is not the fork. Removal must fail and
  // leave the worktree in place.
  auto unconfirmed = kelvo({"forks", "remove", fork.string(), "--confirm-workspace", repo().string()});
  EXPECT_NE(unconfirmed.status.code, 0);
  EXPECT_NE(unconfirmed.stderr_bytes.find("removal is path-confirmed: confirm the exact fork workspace "),
            std::string::npos)
      << unconfirmed.stderr_bytes;
  EXPECT_TRUE(fs::exists(fork));

  auto removed = kelvo({"forks", "remove", fork.string(), "--confirm-workspace", fork.string()});
  EXPECT_EQ(removed.status.code, 0) << removed.stderr_bytes;
  EXPECT_EQ(removed.stdout_bytes, "removed\ttrue\n");
  EXPECT_FALSE(fs::exists(fork));
  // Removal deletes the worktree but keeps its branch. The two leading spaces matter: git prints
  // `+` there for a branch checked out in another worktree, so they also show that git no longer
  // counts the worktree as present.
  EXPECT_EQ(git({"branch", "--list", "kelvo/fork/feature"}), "  kelvo/fork/feature\n");
  EXPECT_EQ(kelvo({"forks", "list", "--source", repo().string()}).stdout_bytes, "no forks\n");
}

// `kelvo app-server` on pipes, under an empty environment.
class ServerChild {
 public:
  // Everything that allocates is built before fork(). The fixture's runtime has worker threads,
  // and the child of a threaded process may only make async-signal-safe calls until it execs: here
  // dup2, chdir, execve and _exit.
  ServerChild(const fs::path& cwd, const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2];
    int out[2];
    // Close-on-exec drops the child's original pipe ends at execve, while the copies made by dup2
    // do not carry the flag and survive. Otherwise the child would hold a write end of its own
    // standard input and never see it end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    // The pointers are taken only after `env_text` is complete, since a later push_back could move
    // the strings and leave them dangling. execve needs the closing null.
    std::vector<const char*> envp;
    for (const auto& e : env_text) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    const std::string dir = cwd.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const char* argv[] = {KELVO_PROGRAM, "app-server", nullptr};
      ::execve(KELVO_PROGRAM, const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    lines_.reset(out[0]);
  }
  // The server is killed rather than asked to stop, then reaped so that no zombie stays. The check
  // on `pid_` matters: after a failed fork it is -1, and kill(-1) signals every process the user
  // may signal.
  ~ServerChild() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends one request as one line and blocks until the response with the same id arrives, so calls
  // run strictly one after another. `method` is pasted in unescaped and must need no JSON
  // escaping.
  Json call(int id, const std::string& method, const Json& params) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                             R"(","params":)" + kelvo_base::to_json_string(params) + "}\n";
    EXPECT_EQ(::write(to_child_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return lines_.response(Json(id));
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  kelvo_cli_test::FdLineReader lines_;
};

TEST_F(GitForksProgram, AppServerForkMethodsOnARealRepository) {
  ServerChild server(repo(), env());
  const fs::path fork = root_ / "forks" / "api";

  // The base directory lies outside the repository, so the fork is expected at `forks/api` under
  // the scratch root instead of the default place.
  Json params{{"sourceWorkspace", repo().string()},
              {"name", "api"},
              {"providerConfig", Json{{"baseDir", (root_ / "forks").string()}}}};
  auto created = server.call(1, "forks/create", params);
  ASSERT_TRUE(created.find("result")) << kelvo_base::to_json_string(created);
  // A reference into `created`, which must stay alive and unchanged until the listing is compared
  // with it below.
  const Json& record = created.at("result").at("fork");
  EXPECT_EQ(record.at("id"), Json(fork.string()));
  EXPECT_EQ(record.at("providerId"), Json("git-worktree"));
  EXPECT_EQ(record.at("sourceWorkspace"), Json(repo().string()));
  EXPECT_EQ(record.at("status"), Json("active"));
  EXPECT_EQ(record.at("provenance").at("branch"), Json("kelvo/fork/api"));
  EXPECT_EQ(record.at("provenance").at("sourceBranch"), Json("main"));
  EXPECT_FALSE(record.find("ownership"));
  EXPECT_TRUE(fs::exists(fork / "src" / "app.txt"));

  // A dirty source is refused and says why.
  kelvo_base::testing::write_below(repo(), "scratch.txt", "wip\n");
  auto dirty = server.call(2, "forks/create", Json{{"sourceWorkspace", repo().string()}});
  ASSERT_TRUE(dirty.find("error")) << kelvo_base::to_json_string(dirty);
  EXPECT_NE(dirty.at("error").at("message").get_string().find("source workspace has uncommitted changes"),
            std::string::npos);
  fs::remove(repo() / "scratch.txt");

  auto listed = server.call(3, "forks/list", Json{{"sourceWorkspace", repo().string()}});
  ASSERT_TRUE(listed.find("result")) << kelvo_base::to_json_string(listed);
  // Exactly one record also shows that the refused second create left nothing behind in the list.
  ASSERT_EQ(listed.at("result").at("forks").get_array().size(), 1u);
  EXPECT_EQ(listed.at("result").at("forks").get_array()[0], record);

  auto removed = server.call(4, "forks/remove", Json{{"forkId", fork.string()}, {"confirmWorkspace", fork.string()}});
  ASSERT_TRUE(removed.find("result")) << kelvo_base::to_json_string(removed);
  EXPECT_EQ(removed.at("result").at("removed"), Json(true));
  EXPECT_FALSE(fs::exists(fork));
}

#endif  // KELVO_PROGRAM

}  // namespace
