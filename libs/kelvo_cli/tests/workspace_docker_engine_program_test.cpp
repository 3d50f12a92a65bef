// The Docker runner against a real engine, as a user of `kelvo exec` and of
// `kelvo app-server` meets it: commands run inside the container, edits reach
// the host through the bind mount, an interrupt ends the command in the
// container, a vanished container is replaced, an archived thread's
// container is removed, and `kelvo runners containers|remove` show and end
// the containers kept for resumable threads.
//
// The engine is the private one of scripts/docker-engine, which ./test starts
// where dockerd is installed and hands over in KELVO_TEST_DOCKER_HOST; with
// none, every test here says so and skips.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "app_server_child.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

class DockerEngineProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = env_or("KELVO_TEST_DOCKER_HOST", "");
    if (host_.empty()) {
      GTEST_SKIP() << "no Docker engine for this run: ./test starts one with scripts/docker-engine where dockerd "
                      "is installed (scripts/docker-engine install)";
    }
    for (const char* candidate : {"/usr/bin/docker", "/usr/local/bin/docker"}) {
      if (fs::exists(candidate)) client_ = candidate;
    }
    if (client_.empty()) GTEST_SKIP() << "no docker client program";
    image_ = env_or("KELVO_TEST_DOCKER_IMAGE", "kelvo-test-base:bookworm");
    if (!docker({"image", "inspect", image_}).status.success()) {
      GTEST_SKIP() << "the engine at " << host_ << " has no image " << image_ << ": run scripts/docker-engine start";
    }
    for (const char* dir : {"home", "config", "work", "bin"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    fs::create_symlink(client_, root_ / "bin" / "docker");
    destination_ = "box";
  }

  void TearDown() override {
    if (root_.empty()) return;
    for (const std::string& name : containers()) docker({"rm", "-f", name});
  }

  kelvo_base::ProcessOutput docker(std::vector<std::string> args) {
    kelvo_base::ProcessOptions options;
    options.program = client_;
    options.args = std::move(args);
    options.env = {{"DOCKER_HOST", host_}};
    return runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
  }

  // The names of this test's runner containers, running or not: those that
  // bind its own folder, among the containers of tests beside it.
  std::vector<std::string> containers() {
    auto listed = docker({"ps", "-a", "--filter", "label=kelvo.runner.destination", "--filter",
                          "volume=" + (root_ / "work").string(), "--format", "{{.Names}}"});
    std::vector<std::string> names;
    for (std::string_view line : kelvo_base::split_lines(listed.stdout_bytes)) {
      if (!kelvo_base::trim(line).empty()) names.emplace_back(kelvo_base::trim(line));
    }
    return names;
  }

  void write_config(const FakeModelServer& server) {
    std::ofstream(root_ / "config" / "config.toml")
        << fake_provider_toml(server.base_url()) << "\n[remote_runners]\nenabled = true\ndefault_destination = \""
        << destination_ << "\"\n\n[remote_runners.destinations." << destination_
        << "]\nprovider = \"docker\"\nconfig = { image = \"" << image_ << "\", working_dir = \"/workspace\", root = \""
        << (root_ / "work").string() << "\" }\n";
  }

  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", (root_ / "home").string()},
            {"KELVO_CONFIG_DIR", (root_ / "config").string()},
            {"KELVO_DATA_DIR", (root_ / "config").string()},
            {"DOCKER_HOST", host_}};
  }

  kelvo_base::ProcessOptions kelvo_options(std::vector<std::string> words) const {
    auto options = kelvo_program_options(std::move(words), root_ / "work", environment());
    for (auto& [name, value] : options.env) {
      if (name == "PATH") value = (root_ / "bin").string() + ":" + value;
    }
    return options;
  }

  kelvo_base::ProcessOutput run_kelvo(std::vector<std::string> words) {
    auto output = runtime_.block_on(kelvo_base::run_process(kelvo_options(std::move(words)), kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  kelvo_cli_test::AppServerChild app_server() {
    return kelvo_cli_test::AppServerChild(root_, {"app-server"}, root_ / "bin", {"DOCKER_HOST=" + host_});
  }

  // What the model was told of its call `call_id`, as the last request
  // carries it.
  static std::string tool_result(const FakeModelServer& server, const std::string& call_id) {
    auto requests = server.requests();
    if (requests.empty()) return "<no request>";
    const Json body = requests.back().json();
    for (const Json& message : body.at("messages").get_array()) {
      const Json* id = message.find("tool_call_id");
      if (message.at("role").get_string() != "tool" || id == nullptr || *id != Json(call_id)) continue;
      const Json& content = message.at("content");
      return content.is_string() ? content.get_string() : kelvo_base::to_json_string(content);
    }
    return "<no result of " + call_id + ">";
  }

  // Whether process `pid` of container `name` still runs (a zombie does not).
  bool runs_in(const std::string& name, int pid) {
    auto probe = docker({"exec", name, "sh", "-c",
                         "s=$(cut -d' ' -f3 /proc/" + std::to_string(pid) + "/stat 2>/dev/null); [ -n \"$s\" ] && "
                                                                             "[ \"$s\" != Z ]"});
    return probe.status.success();
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  std::string host_;
  std::string client_;
  std::string image_;
  std::string destination_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

// Debian 12 and /workspace inside; the edit lands in the host's folder; a
// resumed thread rejoins its container; `kelvo runners` lists and removes it.
TEST_F(DockerEngineProgram, CommandsAndEditsRunInsideTheContainerThatTheThreadKeeps) {
  FakeModelServer server;
  write_config(server);
  server.enqueue(chat_completions_tool_call(
      "call_1", "shell", Json{{"command", "cat /etc/debian_version; pwd; hostname > host.txt"}}));
  server.enqueue(
      chat_completions_tool_call("call_2", "write_file", Json{{"path", "made.txt"}, {"content", "from the model"}}));
  server.enqueue(chat_completions_tool_call("call_read", "read_file", Json{{"path", "made.txt"}}));
  server.enqueue(chat_completions_text("done"));
  auto first = run_kelvo({"exec", "look around"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_bytes;
  EXPECT_NE(tool_result(server, "call_read").find("from the model"), std::string::npos)
      << tool_result(server, "call_read");
  const std::string results = tool_result(server, "call_1");
  EXPECT_NE(results.find("12."), std::string::npos) << results;
  EXPECT_NE(results.find("/workspace"), std::string::npos) << results;
  EXPECT_EQ(read_all(root_ / "work" / "made.txt"), "from the model");
  const std::string hostname(kelvo_base::trim(read_all(root_ / "work" / "host.txt")));
  ASSERT_FALSE(hostname.empty()) << "the command's file reached the host through the mount";

  auto kept = containers();
  ASSERT_EQ(kept.size(), 1u) << "the resumable thread keeps its container";
  server.enqueue(chat_completions_tool_call("call_3", "shell", Json{{"command", "hostname"}}));
  server.enqueue(chat_completions_text("same"));
  auto resumed = run_kelvo({"exec", "resume", "--last", "again"});
  ASSERT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
  EXPECT_NE(tool_result(server, "call_3").find(hostname), std::string::npos) << "rejoined: " << tool_result(server, "call_3");
  EXPECT_EQ(containers(), kept);

  auto listed = run_kelvo({"runners", "containers"});
  ASSERT_EQ(listed.status.code, 0) << listed.stderr_bytes;
  EXPECT_TRUE(listed.stdout_bytes.starts_with("container ")) << listed.stdout_bytes;
  // Each thread binds a destination of its own: the container names its thread.
  EXPECT_NE(listed.stdout_bytes.find(kept[0] + " " + std::string(18 - kept[0].size(), ' ') + "thread-"),
            std::string::npos)
      << listed.stdout_bytes;
  auto removed = run_kelvo({"runners", "remove", kept[0]});
  ASSERT_EQ(removed.status.code, 0) << removed.stderr_bytes;
  EXPECT_EQ(removed.stdout_bytes, "removed\t" + kept[0] + "\n");
  EXPECT_TRUE(containers().empty());
  auto again = run_kelvo({"runners", "remove", kept[0]});
  EXPECT_EQ(again.status.code, 1);
  EXPECT_NE(again.stderr_bytes.find("no container " + kept[0]), std::string::npos) << again.stderr_bytes;
}

// Ctrl-C during a command ends it inside the container, not only the
// `docker exec` that waited for it.
TEST_F(DockerEngineProgram, AnInterruptEndsTheCommandInsideTheContainer) {
  FakeModelServer server;
  write_config(server);
  server.enqueue(chat_completions_tool_call(
      "call_1", "shell", Json{{"command", "echo $$ > pid.txt; sleep 120; echo late > late.txt"}}));
  auto options = kelvo_options({"exec", "wait a while"});
  kelvo_base::ExitStatus status = runtime_.block_on([&]() -> kelvo_base::Task<kelvo_base::ExitStatus> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    for (int i = 0; i < 1200 && read_all(root_ / "work" / "pid.txt").empty(); ++i) {
      co_await kelvo_base::sleep(std::chrono::milliseconds(50));
    }
    ::kill(child.pid(), SIGINT);
    co_return co_await kelvo_base::timeout(kRunLimit, child.wait());
  }());
  EXPECT_EQ(status.code, 1);
  int pid = 0;
  std::ifstream(root_ / "work" / "pid.txt") >> pid;
  ASSERT_GT(pid, 0) << "the command never started";
  auto kept = containers();
  ASSERT_EQ(kept.size(), 1u);
  bool ended = false;
  for (int i = 0; i < 50 && !ended; ++i) {
    ended = !runs_in(kept[0], pid);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << "the command still runs in container " << kept[0];
  EXPECT_FALSE(fs::exists(root_ / "work" / "late.txt"));
}

// In one app-server session: the approval of a command names the runner and
// the container's folder; a container removed behind the thread's back is
// replaced and the next command runs in the new one; archiving the thread
// removes its container.
TEST_F(DockerEngineProgram, AVanishedContainerIsReplacedAndArchivingRemovesIt) {
  FakeModelServer server;
  write_config(server);
  server.enqueue(chat_completions_tool_call("call_1", "shell", Json{{"command", "hostname"}}));
  server.enqueue(chat_completions_text("one"));
  server.enqueue(chat_completions_tool_call("call_2", "shell", Json{{"command", "hostname; cat /etc/debian_version"}}));
  server.enqueue(chat_completions_text("two"));
  auto child = app_server();
  const std::string thread = child.start_thread_in((root_ / "work").string());
  ASSERT_FALSE(thread.empty());
  auto start_turn = [&](const std::string& prompt, const std::string& mode) {
    auto started = child.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":")" + prompt +
                                                R"(","policyMode":")" + mode + R"("})");
    EXPECT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  };
  // Asked first: the approval says where the command runs, in the
  // container's folder rather than this machine's.
  start_turn("first", "default");
  const std::vector<Json> seen = child.until("thread/approvalRequested");
  ASSERT_FALSE(seen.empty());
  const Json& asked = seen.back().at("params");
  const std::string shown = kelvo_base::to_json_string(asked);
  EXPECT_NE(shown.find("runs in the thread's docker runner"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("cwd":"/workspace")"), std::string::npos) << shown;
  EXPECT_EQ(shown.find((root_ / "work").string()), std::string::npos) << shown;
  auto resolved = child.call("thread/resolve_approval",
                             R"({"approvalId":")" + asked.at("approvalId").get_string() + R"(","approved":true})");
  EXPECT_TRUE(resolved.find("result")) << kelvo_base::to_json_string(resolved);
  EXPECT_EQ(child.wait_turn_completed(), "completed");
  auto kept = containers();
  ASSERT_EQ(kept.size(), 1u);
  const std::string first_host(kelvo_base::trim(docker({"exec", kept[0], "hostname"}).stdout_bytes));
  ASSERT_TRUE(docker({"rm", "-f", kept[0]}).status.success());

  start_turn("second", "accept_all");
  EXPECT_EQ(child.wait_turn_completed(), "completed");
  const std::string results = tool_result(server, "call_2");
  EXPECT_EQ(results.find("No such container"), std::string::npos) << results;
  EXPECT_EQ(results.find(first_host), std::string::npos) << "ran in a new container: " << results;
  EXPECT_NE(results.find("12."), std::string::npos) << results;
  EXPECT_EQ(containers(), kept) << "the new container keeps the name the thread stored";

  auto archived = child.call("thread/archive", R"({"threadId":")" + thread + R"("})");
  ASSERT_TRUE(archived.find("result")) << kelvo_base::to_json_string(archived);
  EXPECT_TRUE(containers().empty()) << "an archived thread's container is removed";
}

// A run killed mid-command leaves its container behind, and so does a thread
// that a process which could not reach the engine archived or deleted. The
// next run whose runner starts removes those, and keeps the containers of
// living threads and of another data folder.
TEST_F(DockerEngineProgram, ARunRemovesTheContainersOfThreadsNoLongerStored) {
  FakeModelServer server;
  write_config(server);
  auto exec_shell = [&](const std::string& call_id, const std::string& command) {
    server.enqueue(chat_completions_tool_call(call_id, "shell", Json{{"command", command}}));
    server.enqueue(chat_completions_text("done"));
    auto run = run_kelvo({"exec", "run " + call_id});
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
  };
  auto thread_of = [&](const std::string& name) {
    auto label = docker({"inspect", "-f", "{{index .Config.Labels \"kelvo.runner.thread\"}}", name});
    return std::string(kelvo_base::trim(label.stdout_bytes));
  };
  auto added = [&](const std::vector<std::string>& before) {
    std::vector<std::string> now = containers();
    std::erase_if(now, [&](const std::string& name) { return std::find(before.begin(), before.end(), name) != before.end(); });
    return now;
  };
  exec_shell("call_1", "true");
  const std::vector<std::string> living = containers();
  ASSERT_EQ(living.size(), 1u);
  exec_shell("call_2", "true");
  const std::vector<std::string> archived = added(living);
  ASSERT_EQ(archived.size(), 1u);

  server.enqueue(chat_completions_tool_call("call_3", "shell", Json{{"command", "echo $$ > pid.txt; sleep 120"}}));
  auto options = kelvo_options({"exec", "killed mid-command"});
  runtime_.block_on([&]() -> kelvo_base::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    for (int i = 0; i < 1200 && read_all(root_ / "work" / "pid.txt").empty(); ++i) {
      co_await kelvo_base::sleep(std::chrono::milliseconds(50));
    }
    ::kill(child.pid(), SIGKILL);
    (void)co_await kelvo_base::timeout(kRunLimit, child.wait());
  }());
  ASSERT_FALSE(read_all(root_ / "work" / "pid.txt").empty()) << "the command never started";
  std::vector<std::string> before = living;
  before.push_back(archived[0]);
  const std::vector<std::string> killed = added(before);
  ASSERT_EQ(killed.size(), 1u);

  // Another data folder's container, of a thread this store never had.
  std::string foreign = "kelvo-";
  for (char c : kelvo_base::new_uuid_v4()) {
    if (c != '-' && foreign.size() < 18) foreign += c;
  }
  ASSERT_TRUE(docker({"run", "-d", "--rm", "--name", foreign, "--label", "kelvo.runner.destination=thread-x", "--label",
                      "kelvo.runner.owner=/elsewhere/threads", "--label",
                      "kelvo.runner.thread=00000000-0000-4000-8000-000000000000", "-v",
                      (root_ / "work").string() + ":/workspace", image_, "sleep", "infinity"})
                  .status.success());

  {
    kelvo_cli_test::AppServerChild retirer(root_, {"app-server"}, root_ / "bin",
                                           {"DOCKER_HOST=unix://" + (root_ / "no-engine.sock").string()});
    auto archiving = retirer.call("thread/archive", R"({"threadId":")" + thread_of(archived[0]) + R"("})");
    ASSERT_TRUE(archiving.find("result")) << kelvo_base::to_json_string(archiving);
    // The killed run's turn is marked for recovery first, as the refusal
    // of a delete says.
    const std::string killed_thread = thread_of(killed[0]);
    auto resuming = retirer.call("thread/resume", R"({"threadId":")" + killed_thread + R"("})");
    ASSERT_TRUE(resuming.find("result")) << kelvo_base::to_json_string(resuming);
    auto deleting = retirer.call("thread/delete", R"({"threadId":")" + killed_thread + R"("})");
    ASSERT_TRUE(deleting.find("result")) << kelvo_base::to_json_string(deleting);
  }
  ASSERT_EQ(containers().size(), 4u) << "the retiring process could not reach the engine";

  exec_shell("call_4", "true");
  const std::vector<std::string> now = containers();
  auto has = [&](const std::string& name) { return std::find(now.begin(), now.end(), name) != now.end(); };
  EXPECT_FALSE(has(archived[0])) << "the archived thread's container is removed";
  EXPECT_FALSE(has(killed[0])) << "the deleted thread's container is removed";
  EXPECT_TRUE(has(living[0])) << "a living thread keeps its container";
  EXPECT_TRUE(has(foreign)) << "another data folder's container is kept";
  EXPECT_EQ(now.size(), 3u) << "and the new run's own";
}

#endif

}  // namespace
