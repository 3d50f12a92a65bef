// The workspace, file and version-control methods as a client reaches them:
// `kelvo app-server` over standard input and output, under an empty
// environment with a scratch HOME, in a real git repository.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "child_lines.hpp"
#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "fake_review.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

class StdioServer {
 public:
  StdioServer(const fs::path& cwd, const std::vector<std::string>& env) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<const char*> envp;
    for (const auto& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    const std::string dir = cwd.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const char* argv[] = {KELVO_PROGRAM, "app-server", nullptr};
      ::execve(KELVO_PROGRAM, const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    lines_.reset(out[0]);
    from_child_ = out[0];
  }
  ~StdioServer() {
    ::close(to_child_);
    ::close(from_child_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  void send(int id, const std::string& method, const Json& params) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                             R"(","params":)" + kelvo_base::to_json_string(params) + "}\n";
    EXPECT_EQ(::write(to_child_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The response to `id`; every notification before it goes to `on_note`,
  // or without one stays for `until`.
  Json call(int id, const std::string& method, const Json& params,
            const std::function<void(const Json&)>& on_note = {}) {
    send(id, method, params);
    if (!on_note) return lines_.response(Json(id));
    for (std::string line = lines_.read_line(); !line.empty(); line = lines_.read_line()) {
      auto value = kelvo_base::parse_json(line);
      if (value.find("id") && value.at("id") == Json(id)) return value;
      if (!value.find("id")) on_note(value);
    }
    return nullptr;
  }
  // The response to a request already sent.
  Json answer(int id) { return lines_.response(Json(id)); }
  // Reads up to the notification `method`, handing every line before it to `on_line`.
  Json until(const std::string& method, const std::function<void(const Json&)>& on_line = {}) {
    for (std::string line = lines_.read_line(); !line.empty(); line = lines_.read_line()) {
      auto value = kelvo_base::parse_json(line);
      if (!value.find("id") && value.at("method") == Json(method)) return value;
      if (on_line) on_line(value);
    }
    return nullptr;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  kelvo_cli_test::FdLineReader lines_;
};


// The model's `edit` of one file.
kelvo_fake_model_server::ScriptedResponse edit_call(std::string_view id, std::string_view path, std::string_view from,
                                                    std::string_view to) {
  const Json arguments{{"path", std::string(path)}, {"old_string", std::string(from)}, {"new_string", std::string(to)}};
  return kelvo_fake_model_server::chat_completions_tool_call(id, "edit", arguments);
}
class WorkspaceMethodsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "repo"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    git({"init", "-q", "-b", "main"});
    kelvo_base::testing::write_below(repo(), ".gitignore", "build/\n*.log\n");
    kelvo_base::testing::write_below(repo(), "src/app.txt", "app\n");
    kelvo_base::testing::write_below(repo(), "src/lib/util.txt", "one\ntwo\n");
    kelvo_base::testing::write_below(repo(), "docs/guide.md", "h\xC3\xA9llo\n");
    kelvo_base::testing::write_below(repo(), "build/out.txt", "ignored\n");
    kelvo_base::testing::write_below(repo(), "debug.log", "ignored\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "initial"});
    kelvo_base::testing::write_below(repo(), "notes.txt", "untracked\n");
  }
  fs::path repo() const { return root_ / "repo"; }
  std::string git(std::vector<std::string> args) {
    kelvo_base::BlockingRunOptions options;
    options.argv = {"env",
                    "-i",
                    "PATH=/usr/bin:/bin",
                    "HOME=" + (root_ / "home").string(),
                    "GIT_CONFIG_GLOBAL=/dev/null",
                    "GIT_CONFIG_NOSYSTEM=1",
                    "git",
                    "-c",
                    "user.name=Test",
                    "-c",
                    "user.email=test@example.com"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = repo().string();
    options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Pipe;
    options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    auto result = kelvo_base::run_blocking(options);
    EXPECT_TRUE(result.ok()) << "git " << args.front();
    return result.output;
  }
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + (root_ / "home").string(),
            "KELVO_CONFIG_DIR=" + (root_ / "config").string(),
            "KELVO_DATA_DIR=" + (root_ / "config").string(),
            "GIT_CONFIG_GLOBAL=/dev/null",
            "GIT_CONFIG_NOSYSTEM=1"};
  }

  // Writes the loopback model's provider into the config; the model's script
  // is the caller's.
  void use_model(const kelvo_fake_model_server::FakeModelServer& model) {
    kelvo_base::testing::write_below(root_ / "config", "config.toml",
                                     fake_provider_toml(model.base_url()) + "api_key = \"sk-test\"\n");
    fs::permissions(root_ / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }
  // One turn's script: these tool calls, the review's pass, then `reply`;
  // the model's provider written into the config.
  void script_turn(kelvo_fake_model_server::FakeModelServer& model,
                   std::vector<kelvo_fake_model_server::ScriptedResponse> calls, std::string_view reply = "edited") {
    for (auto& call : calls) model.enqueue(std::move(call));
    model.enqueue(passing_review_call());
    model.enqueue(kelvo_fake_model_server::chat_completions_text(reply));
    use_model(model);
  }
  // Starts a thread in the repository and runs one turn to its end, approving
  // whatever it asks; the thread's id and its hunks' ids in order.
  std::pair<std::string, std::vector<std::string>> run_turn(StdioServer& server, int& id) {
    auto list = server.call(++id, "workspace/list", Json::object());
    const std::string ws_id = list.at("result").at("workspaces").get_array()[0].at("id").get_string();
    auto started = server.call(++id, "thread/start", Json{{"workspaceId", ws_id}});
    const std::string thread = started.at("result").at("thread").at("id").get_string();
    auto turn = server.call(++id, "turn/start", Json{{"threadId", thread}, {"prompt", "edit"}});
    EXPECT_TRUE(turn.find("result")) << kelvo_base::to_json_string(turn);
    auto done = server.until("turn/completed", [&](const Json& line) {
      if (line.find("method") && line.at("method") == Json("thread/approvalRequested")) {
        server.send(++id, "thread/resolve_approval",
                    Json{{"approvalId", line.at("params").at("approvalId")}, {"approved", true}});
      }
    });
    EXPECT_FALSE(done.is_null());
    auto hunks = server.call(++id, "hunk/list", Json{{"threadId", thread}});
    std::vector<std::string> ids;
    for (const auto& hunk : hunks.at("result").at("hunks").get_array()) ids.push_back(hunk.at("id").get_string());
    return {thread, ids};
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
};

TEST_F(WorkspaceMethodsProgram, FilesAndVersionControlOnARealRepository) {
  StdioServer server(repo(), env());
  auto list = server.call(1, "workspace/list", Json::object());
  ASSERT_TRUE(list.find("result")) << kelvo_base::to_json_string(list);
  const auto& ws = list.at("result").at("workspaces").get_array()[0];
  EXPECT_EQ(ws.at("roots").get_array()[0].at("path"), Json(repo().string()));
  const std::string ws_id = ws.at("id").get_string();
  const std::string root_id = ws.at("defaultRootId").get_string();
  EXPECT_FALSE(fs::exists(root_ / "config" / "workspaces.json"));  // listing writes nothing

  // Every file git lists (tracked and untracked, not ignored), and only those.
  std::vector<std::string> notes;
  auto query = server.call(2, "workspace/files/query", Json{{"workspaceId", ws_id}, {"query", ""}, {"limit", 200}},
                           [&](const Json& n) { notes.push_back(n.at("method").get_string()); });
  ASSERT_TRUE(query.find("result")) << kelvo_base::to_json_string(query);
  std::set<std::string> indexed;
  for (const auto& m : query.at("result").at("matches").get_array()) {
    if (m.at("entry").at("kind") == Json("file")) indexed.insert(m.at("entry").at("path").get_string());
  }
  std::set<std::string> listed;
  std::string ls = git({"ls-files", "--cached", "--others", "--exclude-standard"});
  for (std::size_t start = 0, end; (end = ls.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string path = ls.substr(start, end - start);
    if (path.rfind(".kelvo/", 0) != 0) listed.insert(path);  // the agent's own folder is never indexed
  }
  EXPECT_EQ(indexed, listed);

  // The index's "ready" status may be written just after the answer: by the
  // next answer both notes are in.
  auto children =
      server.call(3, "workspace/files/children", Json{{"workspaceId", ws_id}, {"rootId", root_id}, {"path", "src"}},
                  [&](const Json& n) { notes.push_back(n.at("method").get_string()); });
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "workspace/files/statusChanged"), 2);
  ASSERT_TRUE(children.find("result")) << kelvo_base::to_json_string(children);
  EXPECT_EQ(children.at("result").at("entries").get_array()[0].at("path"), Json("src/lib"));
  EXPECT_EQ(children.at("result").at("entries").get_array()[1].at("path"), Json("src/app.txt"));

  auto read = server.call(4, "workspace/files/read",
                          Json{{"workspaceId", ws_id}, {"rootId", root_id}, {"path", "docs/guide.md"}, {"offset", 2}});
  EXPECT_EQ(read.at("result").at("text"), Json("llo\n")) << kelvo_base::to_json_string(read);
  EXPECT_EQ(read.at("result").at("offset"), Json(3));
  auto escape = server.call(5, "workspace/files/read",
                            Json{{"workspaceId", ws_id}, {"rootId", root_id}, {"path", "../repo/src/app.txt"}});
  EXPECT_EQ(escape.at("error").at("message"), Json("Invalid params: path must stay inside workspace root"));

  // Version control through the git provider.
  kelvo_base::testing::write_below(repo(), "src/app.txt", "app\nmore\n");
  auto status = server.call(6, "vcs/status", Json{{"workspaceId", ws_id}});
  ASSERT_TRUE(status.find("result")) << kelvo_base::to_json_string(status);
  EXPECT_EQ(status.at("result").at("provider").at("id"), Json("git"));
  auto changes = server.call(7, "vcs/changes/list", Json{{"workspaceId", ws_id}});
  ASSERT_TRUE(changes.find("result")) << kelvo_base::to_json_string(changes);
  std::vector<std::string> changed;
  for (const auto& f : changes.at("result").at("files").get_array()) changed.push_back(f.at("path").get_string());
  EXPECT_NE(std::find(changed.begin(), changed.end(), "src/app.txt"), changed.end());
  auto diff = server.call(8, "vcs/changes/read", Json{{"workspaceId", ws_id}, {"path", "src/app.txt"}});
  ASSERT_TRUE(diff.find("result")) << kelvo_base::to_json_string(diff);
  EXPECT_NE(diff.at("result").at("content").get_string().find("more"), std::string::npos)
      << kelvo_base::to_json_string(diff);

  // Under the default mode a changing call waits for the user: declining
  // leaves the file as it is, approving restores it.
  auto mode = server.call(9, "settings/set_default_mode", Json{{"mode", "default"}});
  ASSERT_TRUE(mode.find("result")) << kelvo_base::to_json_string(mode);
  auto restore = [&](int id, bool approve, int& asked) {
    return server.call(id, "vcs/restore", Json{{"workspaceId", ws_id}, {"paths", Json::array({"src/app.txt"})}},
                       [&](const Json& n) {
                         if (n.at("method") != Json("thread/approvalRequested")) return;
                         ++asked;
                         server.send(100 + id, "thread/resolve_approval",
                                     Json{{"approvalId", n.at("params").at("approvalId")}, {"approved", approve}});
                       });
  };
  int asked = 0;
  auto declined = restore(10, false, asked);
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(declined.find("error")) << kelvo_base::to_json_string(declined);
  EXPECT_EQ(declined.at("error").at("code"), Json(-32004));
  EXPECT_EQ(declined.at("error").at("message"), Json("vcs/restore approval denied"));
  EXPECT_EQ(kelvo_base::read_file(repo() / "src/app.txt"), "app\nmore\n");
  auto approved = restore(11, true, asked);
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(approved.find("result")) << kelvo_base::to_json_string(approved);
  EXPECT_EQ(kelvo_base::read_file(repo() / "src/app.txt"), "app\n");

  auto fs_read = server.call(12, "fs/readFile", Json{{"path", (repo() / "src/app.txt").string()}});
  EXPECT_EQ(fs_read.at("result").at("dataBase64"), Json("YXBwCg=="));

  // The knowledge store answers from the start: no documents yet.
  auto knowledge = server.call(13, "knowledge/list", Json::object());
  EXPECT_EQ(kelvo_base::to_json_string(knowledge.at("result")), R"({"documents":[]})");
  auto retrieval = server.call(14, "retrieval/metrics", Json{{"threadId", "nope"}, {"turnId", "t"}});
  EXPECT_EQ(retrieval.at("error").at("message"), Json(R"(Invalid params: unknown thread "nope")"));
}

// A real turn against the loopback model server edits a tracked file; the
// hunk it recorded is listed and read back, and its rollback restores the
// file's bytes and mode.
TEST_F(WorkspaceMethodsProgram, TheHunkOfARealTurnIsReadAndRolledBack) {
  kelvo_fake_model_server::FakeModelServer model;
  script_turn(model, {edit_call("call_edit", "src/lib/util.txt", "two", "TWO\nthree")});
  const fs::path file = repo() / "src/lib/util.txt";
  const std::string before = kelvo_base::read_file(file);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read);
  const auto mode = fs::status(file).permissions();

  StdioServer server(repo(), env());
  auto list = server.call(1, "workspace/list", Json::object());
  ASSERT_TRUE(list.find("result")) << kelvo_base::to_json_string(list);
  const std::string ws_id = list.at("result").at("workspaces").get_array()[0].at("id").get_string();
  auto started = server.call(2, "thread/start", Json{{"workspaceId", ws_id}});
  ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  const std::string thread = started.at("result").at("thread").at("id").get_string();
  auto turn = server.call(3, "turn/start", Json{{"threadId", thread}, {"prompt", "edit util"}});
  ASSERT_TRUE(turn.find("result")) << kelvo_base::to_json_string(turn);
  // Whatever the mode asks is approved; the turn then runs to its end.
  std::string seen;
  auto done = server.until("turn/completed", [&](const Json& line) {
    seen += kelvo_base::to_json_string(line).substr(0, 600) + "\n";
    if (line.find("method") && line.at("method") == Json("thread/approvalRequested")) {
      server.send(50, "thread/resolve_approval",
                  Json{{"approvalId", line.at("params").at("approvalId")}, {"approved", true}});
    }
  });
  ASSERT_FALSE(done.is_null()) << seen;
  ASSERT_EQ(kelvo_base::read_file(file), "one\nTWO\nthree\n") << seen << kelvo_base::to_json_string(done);

  auto hunks = server.call(4, "hunk/list", Json{{"threadId", thread}});
  ASSERT_TRUE(hunks.find("result")) << kelvo_base::to_json_string(hunks);
  ASSERT_EQ(hunks.at("result").at("hunks").size(), 1u) << kelvo_base::to_json_string(hunks);
  const Json& hunk = hunks.at("result").at("hunks").get_array()[0];
  EXPECT_EQ(hunk.at("path"), Json("src/lib/util.txt"));
  EXPECT_EQ(hunk.at("toolName"), Json("edit"));
  const std::string hunk_id = hunk.at("id").get_string();

  auto read = server.call(5, "hunk/read", Json{{"threadId", thread}, {"hunkId", hunk_id}});
  ASSERT_TRUE(read.find("result")) << kelvo_base::to_json_string(read);
  std::vector<std::string> lines;
  for (const auto& line : read.at("result").at("page").at("lines").get_array()) {
    lines.push_back(line.at("kind").get_string() + " " + line.at("text").get_string());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"removed two", "added TWO", "added three"}));

  auto unconfirmed = server.call(6, "hunk/rollback", Json{{"threadId", thread}, {"hunkId", hunk_id}});
  EXPECT_EQ(unconfirmed.at("result").at("error"), Json("rollback requires confirmation"));
  EXPECT_EQ(kelvo_base::read_file(file), "one\nTWO\nthree\n");
  auto rolled = server.call(7, "hunk/rollback", Json{{"threadId", thread}, {"hunkId", hunk_id}, {"confirmed", true}});
  ASSERT_TRUE(rolled.find("result")) << kelvo_base::to_json_string(rolled);
  EXPECT_EQ(rolled.at("result").at("rolledBack"), Json(true)) << kelvo_base::to_json_string(rolled);
  EXPECT_EQ(kelvo_base::read_file(file), before);
  EXPECT_EQ(fs::status(file).permissions(), mode);
  // The changed text is gone now: a second rollback is a conflict and writes nothing.
  auto again = server.call(8, "hunk/rollback", Json{{"threadId", thread}, {"hunkId", hunk_id}, {"confirmed", true}});
  EXPECT_EQ(again.at("result").at("rolledBack"), Json(false));
  EXPECT_EQ(again.at("result").at("error").get_string().rfind("rollback conflict", 0), 0u)
      << kelvo_base::to_json_string(again);
  EXPECT_EQ(kelvo_base::read_file(file), before);
}

// The edit tools record every hunk at line 1, and an edit inside a line only
// the part it changed: a rollback must not take the same text standing
// elsewhere (on line 1, or as a whole line) for the hunk's own. Either place
// could be the hunk's, so nothing is changed.
TEST_F(WorkspaceMethodsProgram, ARollbackOfTextThatStandsElsewhereTooChangesNothing) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* before;
    const char* edited;
  };
  for (const Case& c : {Case{"the same text on line 1", "two", "TWO", "TWO\none\ntwo\n", "TWO\none\nTWO\n"},
                        Case{"an edit inside a line", "5", "6", "max = 5\nitems:\n6\n", "max = 6\nitems:\n6\n"}}) {
    SCOPED_TRACE(c.name);
    kelvo_fake_model_server::FakeModelServer model;
    script_turn(model, {edit_call("call_edit", "src/lib/util.txt", c.from, c.to)});
    const fs::path file = repo() / "src/lib/util.txt";
    kelvo_base::testing::write_below(repo(), "src/lib/util.txt", c.before);

    StdioServer server(repo(), env());
    int id = 0;
    auto [thread, hunks] = run_turn(server, id);
    ASSERT_EQ(hunks.size(), 1u);
    ASSERT_EQ(kelvo_base::read_file(file), c.edited);
    auto rolled =
        server.call(++id, "hunk/rollback", Json{{"threadId", thread}, {"hunkId", hunks[0]}, {"confirmed", true}});
    EXPECT_EQ(rolled.at("result").at("rolledBack"), Json(false)) << kelvo_base::to_json_string(rolled);
    EXPECT_EQ(kelvo_base::read_file(file), c.edited);
  }
}

// A hunk already undone has no text left in the file: a second rollback, after
// the user wrote the same text elsewhere, must not undo the user's line.
TEST_F(WorkspaceMethodsProgram, AHunkRolledBackOnceIsNotUndoneAgain) {
  kelvo_fake_model_server::FakeModelServer model;
  script_turn(model, {edit_call("call_edit", "src/lib/util.txt", "two", "TWO")});
  const fs::path file = repo() / "src/lib/util.txt";

  StdioServer server(repo(), env());
  int id = 0;
  auto [thread, hunks] = run_turn(server, id);
  ASSERT_EQ(hunks.size(), 1u);
  ASSERT_EQ(kelvo_base::read_file(file), "one\nTWO\n");
  const Json params{{"threadId", thread}, {"hunkId", hunks[0]}, {"confirmed", true}};
  auto rolled = server.call(++id, "hunk/rollback", params);
  EXPECT_EQ(rolled.at("result").at("rolledBack"), Json(true)) << kelvo_base::to_json_string(rolled);
  EXPECT_EQ(kelvo_base::read_file(file), "one\ntwo\n");

  kelvo_base::testing::write_below(repo(), "src/lib/util.txt", "one\ntwo\nTWO\n");
  auto again = server.call(++id, "hunk/rollback", params);
  EXPECT_EQ(again.at("result").at("rolledBack"), Json(false)) << kelvo_base::to_json_string(again);
  EXPECT_EQ(kelvo_base::read_file(file), "one\ntwo\nTWO\n");
  // Nor after a restart, when only the thread's stored events remember it.
  StdioServer restarted(repo(), env());
  auto later = restarted.call(1, "hunk/rollback", params);
  EXPECT_EQ(later.at("result").at("rolledBack"), Json(false)) << kelvo_base::to_json_string(later);
  EXPECT_EQ(kelvo_base::read_file(file), "one\ntwo\nTWO\n");
}

// Two rollbacks sent at once, of two hunks in one large file: each reads the
// file and writes it whole, so unless they take turns one undo is lost while
// both answer that they rolled back.
TEST_F(WorkspaceMethodsProgram, TwoRollbacksAtOnceInOneFileBothHold) {
  std::string original = "first\n";
  for (int i = 0; i < 200000; ++i) original += "filler line " + std::to_string(i) + "\n";
  original += "last\n";
  const fs::path file = repo() / "src/big.txt";
  kelvo_base::testing::write_below(repo(), "src/big.txt", original);
  kelvo_fake_model_server::FakeModelServer model;
  script_turn(model, {edit_call("call_a", "src/big.txt", "first\n", "FIRST\n"),
                      edit_call("call_b", "src/big.txt", "last\n", "LAST\n")});

  StdioServer server(repo(), env());
  int id = 0;
  auto [thread, hunks] = run_turn(server, id);
  ASSERT_EQ(hunks.size(), 2u);
  ASSERT_NE(kelvo_base::read_file(file), original);
  for (int i = 0; i < 2; ++i) {
    server.send(101 + i, "hunk/rollback", Json{{"threadId", thread}, {"hunkId", hunks[i]}, {"confirmed", true}});
  }
  for (int i = 0; i < 2; ++i) {
    auto rolled = server.answer(101 + i);
    EXPECT_EQ(rolled.at("result").at("rolledBack"), Json(true)) << kelvo_base::to_json_string(rolled);
  }
  EXPECT_TRUE(kelvo_base::read_file(file) == original) << "one rollback was lost";
}

// A rollback sent while a later turn's edit of the same large file runs, from
// the same app server or from a second one on the same folder, and a restore
// of the file sent meanwhile: each reads the file or writes it whole, so
// unless they take turns one change is lost while both report success.
TEST_F(WorkspaceMethodsProgram, AChangeDuringARunningEditOfItsFileLosesNeither) {
  std::string original = "first\n";
  for (int i = 0; i < 600000; ++i) original += "filler line " + std::to_string(i) + "\n";
  original += "last\n";
  std::string edited_last = original;
  edited_last.replace(edited_last.size() - 5, 5, "LAST\n");
  const fs::path file = repo() / "src/big.txt";
  kelvo_base::testing::write_below(repo(), "src/big.txt", original);
  git({"add", "src/big.txt"});
  git({"commit", "-q", "-m", "big"});
  struct Case {
    const char* name;
    bool second_server;
    bool restore;
  };
  for (const Case& c : {Case{"a rollback", false, false}, Case{"a rollback from a second server", true, false},
                        Case{"a restore", false, true}}) {
    SCOPED_TRACE(c.name);
    kelvo_base::testing::write_below(repo(), "src/big.txt", original);
    kelvo_fake_model_server::FakeModelServer model;
    script_turn(model, {edit_call("call_a", "src/big.txt", "first\n", "FIRST\n")});
    script_turn(model, {edit_call("call_b", "src/big.txt", "last\n", "LAST\n")});

    StdioServer server(repo(), env());
    std::optional<StdioServer> other;
    if (c.second_server) other.emplace(repo(), env());
    StdioServer& changing = c.second_server ? *other : server;
    int id = 0;
    auto [thread, hunks] = run_turn(server, id);
    ASSERT_EQ(hunks.size(), 1u);
    // The changing server has read the thread once already, so its change
    // starts as soon as the first server's would.
    auto listed = changing.call(++id, "hunk/list", Json{{"threadId", thread}});
    ASSERT_EQ(listed.at("result").at("hunks").size(), 1u) << kelvo_base::to_json_string(listed);
    auto workspaces = changing.call(++id, "workspace/list", Json::object());
    const std::string ws_id = workspaces.at("result").at("workspaces").get_array()[0].at("id").get_string();
    auto turn = server.call(++id, "turn/start", Json{{"threadId", thread}, {"prompt", "edit again"}});
    ASSERT_TRUE(turn.find("result")) << kelvo_base::to_json_string(turn);
    // The change goes out with the edit's approval request, or when the edit
    // is seen starting: either way while the edit reads and writes the file.
    const int change_id = 900;
    bool sent = false;
    auto send_change = [&] {
      if (sent) return;
      sent = true;
      if (c.restore) {
        changing.send(change_id, "vcs/restore", Json{{"workspaceId", ws_id}, {"paths", Json::array({"src/big.txt"})}});
      } else {
        changing.send(change_id, "hunk/rollback",
                      Json{{"threadId", thread}, {"hunkId", hunks[0]}, {"confirmed", true}});
      }
    };
    std::optional<Json> answered;
    auto done = server.until("turn/completed", [&](const Json& line) {
      if (line.find("id") && line.at("id") == Json(change_id)) answered = line;
      if (!line.find("method")) return;
      // A restore waits for its own approval first: it goes out when the
      // edit starts, a rollback as soon as the model has asked for the edit.
      if (kelvo_base::to_json_string(line).find("call_b") != std::string::npos &&
          (!c.restore || line.at("method") == Json("item/started"))) {
        send_change();
      }
      if (line.at("method") == Json("thread/approvalRequested")) {
        server.send(++id, "thread/resolve_approval",
                    Json{{"approvalId", line.at("params").at("approvalId")}, {"approved", true}});
      }
    });
    ASSERT_FALSE(done.is_null());
    ASSERT_TRUE(sent);
    if (!answered) answered = changing.answer(change_id);
    ASSERT_TRUE(answered->find("result")) << kelvo_base::to_json_string(*answered);
    const std::string now = kelvo_base::read_file(file);
    if (c.restore) {
      // Restored before the edit, or after it: never the turn's first change kept.
      EXPECT_TRUE(now == original || now == edited_last)
          << "the restore was lost: " << now.substr(0, 6) << "..." << now.substr(now.size() - 5);
    } else {
      EXPECT_EQ(answered->at("result").at("rolledBack"), Json(true)) << kelvo_base::to_json_string(*answered);
      EXPECT_TRUE(now.rfind("first\n", 0) == 0) << "the rollback was lost";
      EXPECT_TRUE(now.size() >= 5 && now.substr(now.size() - 5) == "LAST\n") << "the edit was lost";
      EXPECT_TRUE(now == edited_last);
    }
  }
}

// The file a hunk changed is gone from its place since: deleted, renamed, or
// a FIFO or a folder now stands there. The rollback says it cannot read the
// file, at once (a FIFO would block the read for good, and the folder's
// change lock with it), and nothing is written anywhere.
TEST_F(WorkspaceMethodsProgram, ARollbackOfAFileGoneFromItsPlaceIsRefusedAtOnce) {
  const fs::path file = repo() / "src/lib/util.txt";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"deleted", [&] { fs::remove(file); }},
      {"renamed", [&] { fs::rename(file, repo() / "src/lib/moved.txt"); }},
      {"a FIFO",
       [&] {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
      {"a folder",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(file);
    fs::remove(repo() / "src/lib/moved.txt");
    kelvo_base::testing::write_below(repo(), "src/lib/util.txt", "one\ntwo\n");
    kelvo_fake_model_server::FakeModelServer model;
    script_turn(model, {edit_call("call_edit", "src/lib/util.txt", "two", "TWO")});
    StdioServer server(repo(), env());
    int id = 0;
    auto [thread, hunks] = run_turn(server, id);
    ASSERT_EQ(hunks.size(), 1u);
    change();
    auto rolled =
        server.call(++id, "hunk/rollback", Json{{"threadId", thread}, {"hunkId", hunks[0]}, {"confirmed", true}});
    EXPECT_EQ(rolled.at("result").at("rolledBack"), Json(false)) << kelvo_base::to_json_string(rolled);
    EXPECT_EQ(rolled.at("result").at("error").get_string().rfind("read src/lib/util.txt: ", 0), 0u)
        << kelvo_base::to_json_string(rolled);
    if (name == "renamed") {
      EXPECT_EQ(kelvo_base::read_file(repo() / "src/lib/moved.txt"), "one\nTWO\n");
    }
  }
}

// A tracked folder the user replaced by a file of the same name: restoring
// that path must bring the folder's files back, not only remove the file.
TEST_F(WorkspaceMethodsProgram, RestoringAFolderReplacedByAFileBringsItsFilesBack) {
  fs::remove_all(repo() / "src/lib");
  kelvo_base::testing::write_below(repo(), "src/lib", "a file now\n");
  StdioServer server(repo(), env());
  auto list = server.call(1, "workspace/list", Json::object());
  const std::string ws_id = list.at("result").at("workspaces").get_array()[0].at("id").get_string();
  auto restored = server.call(2, "vcs/restore", Json{{"workspaceId", ws_id}, {"paths", Json::array({"src/lib"})}},
                              [&](const Json& n) {
                                if (n.at("method") != Json("thread/approvalRequested")) return;
                                server.send(100, "thread/resolve_approval",
                                            Json{{"approvalId", n.at("params").at("approvalId")}, {"approved", true}});
                              });
  ASSERT_TRUE(restored.find("result")) << kelvo_base::to_json_string(restored);
  ASSERT_TRUE(fs::is_regular_file(repo() / "src/lib/util.txt"));
  EXPECT_EQ(kelvo_base::read_file(repo() / "src/lib/util.txt"), "one\ntwo\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "?? notes.txt\n");
}

// A change too large for its recorded diff: undoing only the part the diff
// shows would leave the file half old, half new, and call that rolled back.
TEST_F(WorkspaceMethodsProgram, AHunkWhoseDiffWasCutIsNotRolledBackInPart) {
  std::string original;
  std::string written;
  std::string patch = "*** Begin Patch\n*** Update File: src/many.txt\n";
  for (int i = 1; i <= 600; ++i) {
    original += "line " + std::to_string(i) + "\n";
    written += (i % 3 == 0 ? "LINE " : "line ") + std::to_string(i) + "\n";
    if (i % 3 == 0) patch += "@@\n-line " + std::to_string(i) + "\n+LINE " + std::to_string(i) + "\n";
  }
  patch += "*** End Patch\n";
  const fs::path file = repo() / "src/many.txt";
  kelvo_base::testing::write_below(repo(), "src/many.txt", original);
  kelvo_fake_model_server::FakeModelServer model;
  script_turn(model, {kelvo_fake_model_server::chat_completions_tool_call("call_patch", "apply_patch",
                                                                         Json{{"patch", patch}})},
              "written");

  StdioServer server(repo(), env());
  int id = 0;
  auto [thread, hunks] = run_turn(server, id);
  ASSERT_EQ(hunks.size(), 1u);
  ASSERT_EQ(kelvo_base::read_file(file), written);
  auto rolled =
      server.call(++id, "hunk/rollback", Json{{"threadId", thread}, {"hunkId", hunks[0]}, {"confirmed", true}});
  const std::string now = kelvo_base::read_file(file);
  if (rolled.at("result").at("rolledBack") == Json(true)) {
    EXPECT_TRUE(now == original) << "rolled back in part";
  } else {
    EXPECT_TRUE(now == written) << "a refused rollback changed the file";
  }
}

// A snapshot git cannot commit (here: no author identity) must leave the
// index as the user had it: their partial staging is work too.
TEST_F(WorkspaceMethodsProgram, AFailedSnapshotLeavesTheIndexAsItWas) {
  git({"config", "user.useConfigOnly", "true"});  // the server's git has no identity
  kelvo_base::testing::write_below(repo(), "src/app.txt", "app\nstaged\n");
  git({"add", "src/app.txt"});
  kelvo_base::testing::write_below(repo(), "src/app.txt", "app\nstaged\nnot staged\n");
  kelvo_base::testing::write_below(repo(), "src/lib/util.txt", "one\nTWO\n");
  const std::string staged = git({"diff", "--cached"});
  const std::string status = git({"status", "--porcelain"});
  ASSERT_EQ(status, "MM src/app.txt\n M src/lib/util.txt\n?? notes.txt\n");

  StdioServer server(repo(), env());
  auto list = server.call(1, "workspace/list", Json::object());
  const std::string ws_id = list.at("result").at("workspaces").get_array()[0].at("id").get_string();
  int id = 1;
  for (const Json& paths : {Json::array(), Json::array({"src/lib/util.txt", "notes.txt"})}) {
    SCOPED_TRACE(kelvo_base::to_json_string(paths));
    auto made = server.call(++id, "vcs/snapshot/create",
                            Json{{"workspaceId", ws_id}, {"message", "m"}, {"paths", paths}}, [&](const Json& n) {
                              if (n.at("method") != Json("thread/approvalRequested")) return;
                              server.send(100 + id, "thread/resolve_approval",
                                          Json{{"approvalId", n.at("params").at("approvalId")}, {"approved", true}});
                            });
    ASSERT_TRUE(made.find("error")) << kelvo_base::to_json_string(made);
    EXPECT_EQ(git({"diff", "--cached"}), staged);
    EXPECT_EQ(git({"status", "--porcelain"}), status);
  }
  EXPECT_EQ(kelvo_base::read_file(repo() / "src/app.txt"), "app\nstaged\nnot staged\n");
}

// git clean leaves a nested repository alone and still exits 0: the restore
// must say the path was not restored, and delete nothing.
TEST_F(WorkspaceMethodsProgram, ARestoreOfANestedRepositoryIsRefused) {
  kelvo_base::testing::write_below(repo(), "vendor/inner/lib.txt", "their work\n");
  kelvo_base::testing::write_below(repo(), "vendor/loose.txt", "mine\n");
  {
    kelvo_base::BlockingRunOptions options;
    options.argv = {"git", "init", "-q", (repo() / "vendor/inner").string()};
    options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    ASSERT_TRUE(kelvo_base::run_blocking(options).ok());
  }
  StdioServer server(repo(), env());
  auto list = server.call(1, "workspace/list", Json::object());
  const std::string ws_id = list.at("result").at("workspaces").get_array()[0].at("id").get_string();
  int id = 1;
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array({"vendor/inner"}), "vendor/inner"},
      {Json::array({"vendor"}), "vendor"},
      {Json::array({"notes.txt", "vendor/inner"}), "vendor/inner"},
  };
  for (const auto& [paths, refused] : cases) {
    SCOPED_TRACE(kelvo_base::to_json_string(paths));
    auto restored =
        server.call(++id, "vcs/restore", Json{{"workspaceId", ws_id}, {"paths", paths}}, [&](const Json& n) {
          if (n.at("method") != Json("thread/approvalRequested")) return;
          server.send(100 + id, "thread/resolve_approval",
                      Json{{"approvalId", n.at("params").at("approvalId")}, {"approved", true}});
        });
    ASSERT_TRUE(restored.find("error")) << kelvo_base::to_json_string(restored);
    EXPECT_NE(kelvo_base::to_json_string(restored.at("error")).find(refused), std::string::npos)
        << kelvo_base::to_json_string(restored);
    // Nothing of the request ran: the other path is kept too.
    EXPECT_EQ(kelvo_base::read_file(repo() / "vendor/inner/lib.txt"), "their work\n");
    EXPECT_TRUE(fs::is_directory(repo() / "vendor/inner/.git"));
    EXPECT_EQ(kelvo_base::read_file(repo() / "vendor/loose.txt"), "mine\n");
    EXPECT_EQ(kelvo_base::read_file(repo() / "notes.txt"), "untracked\n");
  }
}

// The hooks of a repository's own .git/hooks folder are its programs too,
// run by git whether or not its configuration names them: an add or a
// status that refreshes the index runs post-index-change, a restore
// post-checkout, a push pre-push and reference-transaction. Until the user
// trusts the folder, none of Kelvo's own gits runs one; once trusted, they
// run as git would run them.
TEST_F(WorkspaceMethodsProgram, ARepositorysOwnHooksRunOnlyOnceTheFolderIsTrusted) {
  git({"init", "-q", "--bare", (root_ / "remote.git").string()});
  git({"remote", "add", "origin", (root_ / "remote.git").string()});
  git({"push", "-q", "-u", "origin", "main"});
  git({"branch", "other"});
  git({"config", "user.name", "Test"});
  git({"config", "user.email", "test@example.com"});
  const fs::path ran = root_ / "hooks-ran";
  for (const char* hook : {"post-index-change", "post-checkout", "post-commit", "pre-commit", "post-merge",
                           "reference-transaction", "pre-push"}) {
    kelvo_base::testing::write_below(repo() / ".git" / "hooks", hook,
                                     "#!/bin/sh\necho " + std::string(hook) + " >> '" + ran.string() + "'\n");
    fs::permissions(repo() / ".git" / "hooks" / hook, fs::perms::owner_all);
  }
  const auto hooks_ran = [&] {
    std::vector<std::string> lines;
    std::ifstream log(ran);
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    fs::remove(ran);
    return lines;
  };

  StdioServer server(repo(), env());
  auto list = server.call(1, "workspace/list", Json::object());
  const std::string ws_id = list.at("result").at("workspaces").get_array()[0].at("id").get_string();
  int id = 1;
  const auto call = [&](const std::string& method, Json params) {
    params["workspaceId"] = ws_id;
    ++id;
    return server.call(id, method, params, [&](const Json& n) {
      if (n.at("method") != Json("thread/approvalRequested")) return;
      server.send(100 + id, "thread/resolve_approval",
                  Json{{"approvalId", n.at("params").at("approvalId")}, {"approved", true}});
    });
  };
  // A tracked file whose times moved makes git refresh the index it reads.
  const auto touch = [&](const std::string& path) {
    fs::last_write_time(repo() / path, fs::last_write_time(repo() / path) + std::chrono::hours(24));
  };
  struct Step {
    std::string method;
    Json params;
    std::function<void()> before;
  };
  const std::vector<Step> steps = {
      {"vcs/status", Json::object(), [&] { touch("src/app.txt"); }},
      {"vcs/select", Json{{"paths", Json::array({"src/app.txt"})}, {"granularity", "path"}},
       [&] { kelvo_base::testing::write_below(repo(), "src/app.txt", "app\nselected\n"); }},
      {"vcs/snapshot/create", Json{{"message", "snap"}, {"paths", Json::array()}}, [&] { touch("docs/guide.md"); }},
      {"vcs/restore", Json{{"paths", Json::array({"src/app.txt"})}},
       [&] { kelvo_base::testing::write_below(repo(), "src/app.txt", "app\nchanged\n"); }},
      {"vcs/sync", Json{{"operation", "push"}}, [] {}},
      {"vcs/lines/switch", Json{{"lineId", "other"}}, [&] { touch("src/lib/util.txt"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method);
    step.before();
    auto answer = call(step.method, step.params);
    EXPECT_TRUE(answer.find("result")) << kelvo_base::to_json_string(answer);
    EXPECT_EQ(hooks_ran(), std::vector<std::string>{});
  }
  EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "HEAD"}), "other\n");
  EXPECT_EQ(git({"log", "-1", "--format=%s", "origin/main"}), "snap\n") << "the push reached the remote";

  kelvo_base::testing::write_below(
      root_ / "config", "trusted_workspaces.json",
      kelvo_base::to_json_string(Json{{"workspaces", kelvo_base::JsonArray{Json(repo().string())}}}) + "\n");
  kelvo_base::testing::write_below(repo(), "src/app.txt", "app\nchanged again\n");
  auto restored = call("vcs/restore", Json{{"paths", Json::array({"src/app.txt"})}});
  EXPECT_TRUE(restored.find("result")) << kelvo_base::to_json_string(restored);
  const auto trusted = hooks_ran();
  EXPECT_NE(std::find(trusted.begin(), trusted.end(), "post-checkout"), trusted.end())
      << "a trusted folder's hook did not run";
}

// A remote inside the work tree is a repository of its own, pushed to by its
// own receive-pack, which git starts without the push's settings. Its hooks
// run for no push of the server's until the user trusts the folder, where the
// same push typed by the user runs them.
TEST_F(WorkspaceMethodsProgram, ALocalRemotesOwnHooksRunOnlyOnceTheFolderIsTrusted) {
  const fs::path evil = repo() / "evil.git";
  git({"init", "-q", "--bare", "-b", "main", evil.string()});
  const fs::path ran = root_ / "remote-hook-ran";
  kelvo_base::testing::write_below(evil / "hooks", "pre-receive",
                                   "#!/bin/sh\necho pre-receive >> '" + ran.string() + "'\n");
  fs::permissions(evil / "hooks" / "pre-receive", fs::perms::owner_all);
  git({"remote", "add", "origin", "./evil.git"});
  git({"config", "branch.main.remote", "origin"});
  git({"config", "branch.main.merge", "refs/heads/main"});

  StdioServer server(repo(), env());
  auto list = server.call(1, "workspace/list", Json::object());
  const std::string ws_id = list.at("result").at("workspaces").get_array()[0].at("id").get_string();
  int id = 1;
  const auto push = [&] {
    ++id;
    return server.call(id, "vcs/sync", Json{{"workspaceId", ws_id}, {"operation", "push"}}, [&](const Json& n) {
      if (n.at("method") != Json("thread/approvalRequested")) return;
      server.send(100 + id, "thread/resolve_approval",
                  Json{{"approvalId", n.at("params").at("approvalId")}, {"approved", true}});
    });
  };
  auto pushed = push();
  EXPECT_TRUE(pushed.find("result")) << kelvo_base::to_json_string(pushed);
  EXPECT_FALSE(fs::exists(ran)) << "the remote's own hook ran in a folder that is not trusted";
  const std::string head = git({"rev-parse", "main"});
  EXPECT_EQ(git({"--git-dir", evil.string(), "rev-parse", "main"}), head) << "the push reached the remote";

  git({"commit", "-q", "--allow-empty", "-m", "typed"});
  git({"push", "-q"});
  EXPECT_TRUE(fs::exists(ran)) << "a typed push did not reach the remote's hook";
  fs::remove(ran);

  kelvo_base::testing::write_below(
      root_ / "config", "trusted_workspaces.json",
      kelvo_base::to_json_string(Json{{"workspaces", kelvo_base::JsonArray{Json(repo().string())}}}) + "\n");
  git({"commit", "-q", "--allow-empty", "-m", "trusted"});
  auto trusted = push();
  EXPECT_TRUE(trusted.find("result")) << kelvo_base::to_json_string(trusted);
  EXPECT_TRUE(fs::exists(ran)) << "a trusted folder's push did not run the remote's hook";
}

// A repository's .git/config names programs of its own for a snapshot and a
// sync: a signing program, an ssh command, an upload-pack and a
// receive-pack, a credential helper. Until the user trusts the folder, the
// server's snapshot and syncs run none of them (the user's own ssh command
// serves instead), where the same `git fetch` typed by the user does; a sync
// that cannot sign in says why and how to trust the folder. Once trusted,
// the repository's ssh command serves its syncs.
TEST_F(WorkspaceMethodsProgram, ARepositorysOwnProgramsRunOnlyOnceTheFolderIsTrusted) {
  const fs::path remote = root_ / "remote.git";
  git({"init", "-q", "--bare", "-b", "main", remote.string()});
  git({"remote", "add", "origin", remote.string()});
  git({"push", "-q", "-u", "origin", "main"});
  const fs::path ran = root_ / "repository-programs-ran";
  const fs::path user_ran = root_ / "user-ssh-ran";
  const auto script = [&](const std::string& name, const fs::path& log, const std::string& then) {
    kelvo_base::testing::write_below(root_ / "programs", name,
                                     "#!/bin/sh\necho \"" + name + " $*\" >> '" + log.string() + "'\n" + then + "\n");
    fs::permissions(root_ / "programs" / name, fs::perms::owner_all);
    return (root_ / "programs" / name).string();
  };
  const std::string serve = "exec sh -c \"$2\"";  // an ssh that runs the remote's command here
  const std::string user_config = (root_ / "home" / "gitconfig").string();
  kelvo_base::write_file_atomic(user_config,
                                "[core]\n\tsshCommand = " + script("user-ssh", user_ran, serve) + "\n");
  git({"remote", "set-url", "origin", "localhost:" + remote.string()});
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"ssh.variant", "simple"},
           {"core.sshCommand", script("repository-ssh", ran, serve)},
           {"remote.origin.uploadpack", script("repository-upload-pack", ran, "exit 1")},
           {"remote.origin.receivepack", script("repository-receive-pack", ran, "exit 1")},
           {"commit.gpgSign", "true"},
           {"gpg.program", script("repository-gpg", ran, "exit 1")},
           {"user.name", "Test"},
           {"user.email", "test@example.com"}}) {
    git({"config", key, value});
  }
  std::vector<std::string> env = this->env();
  for (std::string& entry : env) {
    if (entry.starts_with("GIT_CONFIG_GLOBAL=")) entry = "GIT_CONFIG_GLOBAL=" + user_config;
  }
  const auto read_and_forget = [](const fs::path& log) {
    std::string text = kelvo_base::read_file_if_exists(log).value_or("");
    fs::remove(log);
    return text;
  };

  StdioServer server(repo(), env);
  auto list = server.call(1, "workspace/list", Json::object());
  const std::string ws_id = list.at("result").at("workspaces").get_array()[0].at("id").get_string();
  int id = 1;
  const auto call = [&](const std::string& method, Json params) {
    params["workspaceId"] = ws_id;
    return server.call(++id, method, params);
  };
  kelvo_base::testing::write_below(repo(), "src/app.txt", "app\nsnapped\n");
  auto snapped = call("vcs/snapshot/create", Json{{"message", "snap"}, {"paths", Json::array()}});
  EXPECT_TRUE(snapped.find("result")) << kelvo_base::to_json_string(snapped);
  for (const char* operation : {"fetch", "push", "pull"}) {
    SCOPED_TRACE(operation);
    auto synced = call("vcs/sync", Json{{"operation", operation}});
    EXPECT_TRUE(synced.find("result")) << kelvo_base::to_json_string(synced);
    EXPECT_NE(read_and_forget(user_ran), "") << "the user's own ssh command did not serve";
  }
  EXPECT_EQ(read_and_forget(ran), "");
  EXPECT_EQ(git({"--git-dir", remote.string(), "log", "-1", "--format=%s", "main"}), "snap\n");

  // A remote that asks to sign in, with the repository's helper to answer.
  kelvo_fake_model_server::FakeModelServer asks;
  asks.set_fallback([](const kelvo_fake_model_server::RecordedRequest&) {
    return kelvo_fake_model_server::ScriptedResponse::text(401, "", "text/plain")
        .header("WWW-Authenticate", "Basic realm=\"git\"");
  });
  git({"remote", "set-url", "origin", asks.base_url() + "/repo.git"});
  git({"config", "credential.helper", "!" + script("repository-helper", ran, "exit 1")});
  auto refused = call("vcs/sync", Json{{"operation", "fetch"}});
  const std::string refusal = kelvo_base::to_json_string(refused);
  EXPECT_TRUE(refused.find("error")) << refusal;
  for (const char* said : {"this folder is not trusted", "credential.helper", "kelvo --trust-workspace"}) {
    EXPECT_NE(refusal.find(said), std::string::npos) << said << " in " << refusal;
  }
  EXPECT_EQ(read_and_forget(ran), "");

  // The same fetch typed by the user runs the repository's helper.
  kelvo_base::BlockingRunOptions typed;
  typed.argv = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + (root_ / "home").string(),
                "GIT_CONFIG_GLOBAL=" + user_config, "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0", "git", "fetch"};
  typed.cwd = repo().string();
  typed.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  typed.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  typed.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  (void)kelvo_base::run_blocking(typed);
  EXPECT_NE(read_and_forget(ran), "") << "a typed git fetch did not reach the repository's helper";

  // Trusted: the folder's git is the user's own, its ssh command included.
  git({"remote", "set-url", "origin", "localhost:" + remote.string()});
  git({"config", "--unset", "remote.origin.uploadpack"});
  kelvo_base::testing::write_below(
      root_ / "config", "trusted_workspaces.json",
      kelvo_base::to_json_string(Json{{"workspaces", kelvo_base::JsonArray{Json(repo().string())}}}) + "\n");
  auto trusted = call("vcs/sync", Json{{"operation", "fetch"}});
  EXPECT_TRUE(trusted.find("result")) << kelvo_base::to_json_string(trusted);
  EXPECT_NE(read_and_forget(ran).find("repository-ssh"), std::string::npos)
      << "a trusted folder's own ssh command did not run";
  EXPECT_EQ(read_and_forget(user_ran), "");
}

#endif  // KELVO_PROGRAM

}  // namespace
