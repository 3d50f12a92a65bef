// A thread whose configured runner is Docker, as a user of `kelvo exec`
// meets it under `env -i`: the model's file read runs inside the container
// through the `docker` program found on the search path (here a script that
// records its arguments), and without any `docker`, or without a working
// folder in the container, the tool call says why and never runs on the host.
// The "runners/" methods through `kelvo runners` and `kelvo app-server`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "app_server_child.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;

// Spliced as an inline TOML table after `config = ` in write_config, so it must stay on one line.
// Its working_dir turns the model's "notes.txt" into "/workspace/notes.txt", the one path the fake
// `docker` answers for; changing the folder means changing that script and the argument checks
// too.
constexpr const char* kBoxConfig = "{ image = \"kelvo-test-image\", working_dir = \"/workspace\" }";

// Runs the real program as a child process in a scratch tree with its own home, config, work and
// bin folders. notes.txt on the host and the answer of the fake container hold different words, so
// the text that reaches the model tells which side did the read.
class DockerRunnerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work", "bin"}) fs::create_directories(scratch_.path() / dir);
    // Follows the loop above because canonical throws for a path that does not exist.
    root_ = fs::canonical(scratch_.path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a child can read it.
    std::ofstream(root_ / "work" / "notes.txt") << "the host's copy\n";
  }

  // `docker` records each run's arguments (one per line, then "--end--";
  // in one write, as runs may overlap) and answers as the real program
  // would for a container "c0ffee".
  void install_fake_docker() {
    // The command substitution strips the last newline and printf puts one back, so a record ends
    // in exactly "--end--\n", which the tests match on. The log path sits between single quotes
    // and must hold none itself. In the exec branch the loop's status is that of its last
    // comparison, mostly a failed one, so the closing `exit 0` is what makes the run count as a
    // success.
    const fs::path docker = root_ / "bin" / "docker";
    std::ofstream(docker) << "#!/bin/sh\n"
                          << "record=$(for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --end--)\n"
                          << "printf '%s\\n' \"$record\" >> '" << log().string() << "'\n"
                          << "case \"$1\" in\n"
                          << "  run) echo c0ffee ;;\n"
                          << "  inspect) echo true ;;\n"
                          << "  exec) for a in \"$@\"; do\n"
                          << "          [ \"$a\" = /workspace/notes.txt ] && echo \"the container's copy\"\n"
                          << "        done ;;\n"
                          << "esac\n"
                          << "exit 0\n";
    // A file made by ofstream has no execute bit, and a search along PATH passes over a file that
    // cannot be executed.
    fs::permissions(docker, fs::perms::owner_all);
  }
  // The file comes into being with the script's first run, through `>>`. It lies beside the config
  // and work folders, not in them, so it is neither in the program's project nor among the files
  // the last test searches.
  fs::path log() const { return root_ / "docker.log"; }

  // Replaces the whole config.toml. The blank line before `[remote_runners]` ends the provider's
  // tables, and `default_destination` must equal the last part of the destination's table name,
  // here "box", for a thread to pick it up.
  void write_config(const std::string& base_url, const std::string& box_config) {
    std::ofstream(root_ / "config" / "config.toml")
        << fake_provider_toml(base_url)
        << "\n[remote_runners]\nenabled = true\ndefault_destination = \"box\"\n\n"
           "[remote_runners.destinations.box]\nprovider = \"docker\"\n"
           "config = "
        << box_config << "\n";
  }

  // The prompt does not decide what happens: the replies queued on `server` do, so a test must
  // enqueue them before it calls this. The config is written anew on each call, with the server's
  // current address.
  kelvo_base::ProcessOutput exec(const FakeModelServer& server, const std::string& box_config = kBoxConfig,
                                 bool system_path = true) {
    write_config(server.base_url(), box_config);
    return run_kelvo({"exec", "--json", "read notes.txt"}, system_path);
  }

  // `system_path` false leaves only the test's own bin folder on PATH, so
  // that a docker installed on the machine is not found.
  kelvo_base::ProcessOutput run_kelvo(std::vector<std::string> words, bool system_path = true) {
    auto options = kelvo_program_options(std::move(words), root_ / "work",
                                          {{"HOME", (root_ / "home").string()},
                                           {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                           {"KELVO_DATA_DIR", (root_ / "config").string()}});
    // Changes the PATH entry already in the options and adds none. With "/usr/bin" there, the
    // child sees "<root>/bin:/usr/bin", so the fake `docker` is found before an installed one;
    // with `system_path` false it sees "<root>/bin" alone.
    for (auto& [name, value] : options.env) {
      if (name == "PATH") value = (root_ / "bin").string() + (system_path ? ":" + value : std::string());
    }
    auto output = runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  // Every tool message of request `index`.
  static std::string tool_messages(const FakeModelServer& server, std::size_t index) {
    auto requests = server.requests();
    // The marker keeps a failed search readable, but a check that some text is absent would pass
    // on it. The tests therefore assert the number of requests before they ask for request 1, the
    // one that carries the first tool result.
    if (requests.size() <= index) return "<no request " + std::to_string(index) + ">";
    std::string out;
    const Json body = requests[index].json();
    for (const Json& message : body.at("messages").get_array()) {
      if (message.at("role").get_string() != "tool") continue;
      // Content may be a plain string or a structured value; the latter is written out as JSON so
      // that a substring search works on both.
      const Json& content = message.at("content");
      out += (content.is_string() ? content.get_string() : kelvo_base::to_json_string(content)) + "\n";
    }
    return out;
  }

  // Declared first and so destroyed last, after the runtime that ran children inside it.
  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

// Two queued replies make two requests: the first reply asks for the file, the second request
// brings the result back, and the second reply ends the run.
TEST_F(DockerRunnerProgram, AFileReadRunsInsideTheContainer) {
  install_fake_docker();
  FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_read", "read_file", Json{{"path", "notes.txt"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("read it"));
  auto run = exec(server);
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  ASSERT_EQ(server.requests().size(), 2u) << run.stderr_bytes;
  const std::string results = tool_messages(server, 1);
  EXPECT_NE(results.find("the container's copy"), std::string::npos) << results;
  EXPECT_EQ(results.find("the host's copy"), std::string::npos) << results;

  const std::string calls = read_all(log());
  // The `run` record may open the log or follow another record. Both patterns are tied to the
  // start of a record, so the same words inside some other argument list do not match.
  EXPECT_TRUE(calls.starts_with("run\n-d\n--rm\n--name\nkelvo-") ||
              calls.find("--end--\nrun\n-d\n--rm\n--name\nkelvo-") != std::string::npos)
      << calls;
  EXPECT_NE(calls.find("\n--label\nkelvo.runner.destination=thread-"), std::string::npos) << calls;
  // The closing "--end--" shows that these are the last arguments: the container does nothing but
  // sleep, which keeps it up for the exec that follows.
  EXPECT_NE(calls.find("\n-w\n/workspace\nkelvo-test-image\nsleep\ninfinity\n--end--\n"), std::string::npos) << calls;
  // Skips the 7 characters of "--name\n" and takes 18: "kelvo-" and 12 more. The next search wants
  // a newline right after the name, so a name of another length fails there.
  const std::string name = calls.substr(calls.find("--name\nkelvo-") + 7, 18);
  // The size check and the read are one exec.
  const std::size_t exec = calls.find("exec\n" + name + "\nsh\n-c\n");
  EXPECT_NE(exec, std::string::npos) << calls;
  // Starting at `exec` keeps the match from being found in an earlier record. 64 << 20 is
  // 67108864, handed over as the last argument.
  EXPECT_NE(calls.find("\n/workspace/notes.txt\n" + std::to_string(64 << 20) + "\n--end--\n", exec), std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("exec\n", exec + 1), std::string::npos) << calls;
}

TEST_F(DockerRunnerProgram, WithoutDockerTheToolCallSaysWhy) {
  FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_read", "read_file", Json{{"path", "notes.txt"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("could not read it"));
  // install_fake_docker is not called and the system path is left out, so the only folder searched
  // is an empty one.
  auto run = exec(server, kBoxConfig, false);
  ASSERT_GE(server.requests().size(), 2u) << run.stderr_bytes;
  const std::string results = tool_messages(server, 1);
  EXPECT_NE(results.find("start docker runner container: is Docker installed?"), std::string::npos)
      << results << run.stderr_bytes;
  EXPECT_EQ(results.find("the host's copy"), std::string::npos) << "never falls back to the host: " << results;
}

// The client is there but no engine answers it: the failure says to start
// one rather than passing Docker's words on bare.
TEST_F(DockerRunnerProgram, WithoutADaemonTheModelAndTheUserAreToldToStartOne) {
  // Stands in for install_fake_docker. It fails whatever it is asked with status 125, the one
  // `docker run` uses for its own errors, and writes three lines to stderr: the reason, an empty
  // one and a hint.
  const fs::path docker = root_ / "bin" / "docker";
  std::ofstream(docker) << "#!/bin/sh\n"
                        << "echo 'docker: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the "
                           "docker daemon running?' >&2\n"
                        << "echo >&2; echo \"Run 'docker run --help' for more information\" >&2\n"
                        << "exit 125\n";
  fs::permissions(docker, fs::perms::owner_all);
  FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_read", "read_file", Json{{"path", "notes.txt"}}));
  // A second read in a later turn meets the same failure, which gives the program a chance to warn
  // twice.
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_again", "read_file", Json{{"path", "notes.txt"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("could not read it"));
  auto run = exec(server);
  ASSERT_GE(server.requests().size(), 3u) << run.stderr_bytes;
  // The advice in brackets follows "running?" directly, so the empty line and the "docker run
  // --help" hint of the script must have been dropped.
  const std::string said = "docker run failed: docker: Cannot connect to the Docker daemon at "
                           "unix:///var/run/docker.sock. Is the docker daemon running? (start dockerd, or point "
                           "DOCKER_HOST at a running Docker engine)";
  const std::string results = tool_messages(server, 1);
  EXPECT_NE(results.find(said), std::string::npos) << results;
  EXPECT_EQ(results.find("the host's copy"), std::string::npos) << results;
  // The user is told too, once for the two calls that met it.
  const std::string& err = run.stderr_bytes;
  const std::size_t first = err.find("warning: remote runner workspace is unavailable: ");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(said, first), std::string::npos) << err;
  EXPECT_EQ(err.find("warning: remote runner workspace", first + 1), std::string::npos) << err;
}

TEST_F(DockerRunnerProgram, WithoutAWorkingFolderTheToolCallNamesTheSetting) {
  install_fake_docker();
  FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_read", "read_file", Json{{"path", "notes.txt"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("could not read it"));
  auto run = exec(server, "{ image = \"kelvo-test-image\" }");
  ASSERT_GE(server.requests().size(), 2u) << run.stderr_bytes;
  const std::string results = tool_messages(server, 1);
  EXPECT_NE(results.find("has no working folder: set config.working_dir"), std::string::npos) << results;
  EXPECT_NE(results.find("[remote_runners.destinations.box]"), std::string::npos) << results;
  EXPECT_NE(run.stderr_bytes.find("warning: remote runner workspace is unavailable: runner destination"),
            std::string::npos)
      << run.stderr_bytes;
  EXPECT_EQ(results.find("the host's copy"), std::string::npos) << "never runs on the host: " << results;
  // The fake `docker` is installed here, so an empty log means it was not called, not that it
  // could not be found.
  EXPECT_EQ(read_all(log()), "") << "no container was started";
}

TEST_F(DockerRunnerProgram, RunnerMethodsThroughTheProgram) {
  install_fake_docker();
  FakeModelServer server;
  write_config(server.base_url(), kBoxConfig);
  auto listed = run_kelvo({"runners", "list"});
  ASSERT_EQ(listed.status.code, 0) << listed.stderr_bytes;
  EXPECT_TRUE(listed.stdout_bytes.starts_with("active\tbox\tdocker\tconfigured\nprovider       capabilities\n"))
      << listed.stdout_bytes;
  EXPECT_NE(listed.stdout_bytes.find("\ndocker         exec, files, ports\n"), std::string::npos)
      << listed.stdout_bytes;

  // One child serves all the calls below, and they build on each other: the selection made by one
  // is what the next reports. Their order matters.
  kelvo_cli_test::AppServerChild child(root_, {"app-server"}, root_ / "bin");
  auto text = [](const Json& value) { return kelvo_base::to_json_string(value); };
  // A container without a working folder is refused where it is chosen.
  auto refused =
      child.call("runners/select", R"({"destination_id":"c2","provider_id":"docker","config":{"image":"i"}})");
  ASSERT_TRUE(refused.find("error")) << text(refused);
  // -32602 is JSON-RPC's "invalid params".
  EXPECT_EQ(refused.at("error").at("code"), Json(-32602));
  EXPECT_NE(refused.at("error").at("message").get_string().find("needs config.working_dir"), std::string::npos)
      << text(refused);
  // The refused selection left the configured "box" in force.
  EXPECT_EQ(text(child.call("runners/session", "null").at("result")),
            R"({"active":{"destination_id":"box","provider_id":"docker","state":"configured","session_id":null}})");
  auto chosen = child.call(
      "runners/select", R"({"destination_id":"c2","provider_id":"docker","config":{"image":"i","working_dir":"/w"}})");
  EXPECT_EQ(text(chosen.at("result")),
            R"({"active":{"destination_id":"c2","provider_id":"docker","state":"configured","session_id":null}})");
  // Without a provider_id the unknown id itself is looked up as a provider, hence the wording of
  // the message.
  auto unknown = child.call("runners/select", R"({"destination_id":"nope"})");
  EXPECT_EQ(text(unknown.at("error")), R"({"code":-32602,"message":"unknown runner provider \"nope\""})");
  EXPECT_EQ(text(child.call("runners/delete", "{}").at("result")), R"({"deleted":true})");
  // Deleting leaves nothing active: the default "box" of the config does not come back in its
  // place.
  EXPECT_EQ(text(child.call("runners/list", "{}").at("result").at("active")), "null");
  // A thread that was never bound has no runner to pause.
  auto paused = child.call("runners/pause", R"({"thread_id":"no-such-thread"})");
  ASSERT_TRUE(paused.find("error")) << text(paused);
  EXPECT_EQ(paused.at("error").at("message"), Json("thread no-such-thread is not bound to a remote runner"));
}

// Pausing needs a provider that can pause: Docker cannot, so the request is
// refused before any container is started or any runner state is stored.
TEST_F(DockerRunnerProgram, ARefusedPauseStartsNoContainerAndStoresNothing) {
  install_fake_docker();
  FakeModelServer server;
  write_config(server.base_url(), kBoxConfig);
  auto text = [](const Json& value) { return kelvo_base::to_json_string(value); };
  {
    // The block ends the child before the log and the config folder are read, so nothing it writes
    // on its way out is missed.
    kelvo_cli_test::AppServerChild child(root_, {"app-server"}, root_ / "bin");
    // Pasted into the JSON below unescaped, so the scratch path must hold no quote or backslash.
    const std::string work = (root_ / "work").string();
    auto ws = child.call("workspace/create",
                         R"({"roots":[{"path":")" + work + R"("}],"defaultRootPath":")" + work + R"("})");
    ASSERT_TRUE(ws.find("result")) << text(ws);
    auto started = child.call("thread/start", R"({"workspaceId":")" +
                                                  ws.at("result").at("workspace").at("id").get_string() + R"("})");
    ASSERT_TRUE(started.find("result")) << text(started);
    const std::string thread = started.at("result").at("thread").at("id").get_string();
    // This thread exists and takes its runner from the config, unlike "no-such-thread" above, so
    // the refusal comes from what the provider can do.
    auto paused = child.call("runners/pause", R"({"thread_id":")" + thread + R"("})");
    ASSERT_TRUE(paused.find("error")) << text(paused);
    EXPECT_EQ(paused.at("error").at("message"), Json("remote runner provider \"docker\" does not support pausing"));
    auto detached = child.call("runners/detach", R"({"thread_id":")" + thread + R"("})");
    ASSERT_TRUE(detached.find("error")) << text(detached);
    EXPECT_EQ(detached.at("error").at("message"),
              Json("remote runner provider \"docker\" does not support detaching"));
    EXPECT_EQ(child.finish(), 0);
  }
  EXPECT_EQ(read_all(log()), "") << "no container was started";
  // Searches the raw bytes of the files for the name, whatever their format.
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "config")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_all(entry.path()).find("runner_state"), std::string::npos) << entry.path();
  }
}

#endif

}  // namespace
