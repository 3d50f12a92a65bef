// A thread whose configured runner is Docker, as a user of `kelvo exec`
// meets it under `env -i`: the model's file read runs inside the container
// through the `docker` program found on the search path (here a script that
// records its arguments), and without any `docker` the tool call says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;

class DockerRunnerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work", "bin"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    std::ofstream(root_ / "work" / "notes.txt") << "the host's copy\n";
  }

  // `docker` records each run's arguments (one per line, then "--end--")
  // and answers as the real program would for a container "c0ffee".
  void install_fake_docker() {
    const fs::path docker = root_ / "bin" / "docker";
    std::ofstream(docker) << "#!/bin/sh\n"
                          << "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --end--; } >> '"
                          << log().string() << "'\n"
                          << "case \"$1\" in\n"
                          << "  run) echo c0ffee ;;\n"
                          << "  inspect) echo true ;;\n"
                          << "  exec) for a in \"$@\"; do last=\"$a\"; done\n"
                          << "        [ \"$last\" = /workspace/notes.txt ] && echo \"the container's copy\" ;;\n"
                          << "esac\n"
                          << "exit 0\n";
    fs::permissions(docker, fs::perms::owner_all);
  }
  fs::path log() const { return root_ / "docker.log"; }

  kelvo_base::ProcessOutput exec(const FakeModelServer& server) {
    std::ofstream(root_ / "config" / "config.toml")
        << fake_provider_toml(server.base_url())
        << "\n[remote_runners]\nenabled = true\ndefault_destination = \"box\"\n\n"
           "[remote_runners.destinations.box]\nprovider = \"docker\"\n"
           "config = { image = \"kelvo-test-image\", working_dir = \"/workspace\" }\n";
    auto options = kelvo_program_options({"exec", "--json", "read notes.txt"}, root_ / "work",
                                          {{"HOME", (root_ / "home").string()},
                                           {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                           {"KELVO_DATA_DIR", (root_ / "config").string()}});
    for (auto& [name, value] : options.env) {
      if (name == "PATH") value = (root_ / "bin").string() + ":" + value;
    }
    auto output = runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  // Every tool message of request `index`.
  static std::string tool_messages(const FakeModelServer& server, std::size_t index) {
    auto requests = server.requests();
    if (requests.size() <= index) return "<no request " + std::to_string(index) + ">";
    std::string out;
    const Json body = requests[index].json();
    for (const Json& message : body.at("messages").get_array()) {
      if (message.at("role").get_string() != "tool") continue;
      const Json& content = message.at("content");
      out += (content.is_string() ? content.get_string() : kelvo_base::to_json_string(content)) + "\n";
    }
    return out;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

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
  EXPECT_TRUE(calls.starts_with("run\n-d\n--rm\n-w\n/workspace\n")) << calls;
  EXPECT_NE(calls.find("\nkelvo-test-image\nsleep\ninfinity\n--end--\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("exec\nc0ffee\ncat\n/workspace/notes.txt\n--end--\n"), std::string::npos) << calls;
}

TEST_F(DockerRunnerProgram, WithoutDockerTheToolCallSaysWhy) {
  FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_read", "read_file", Json{{"path", "notes.txt"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("could not read it"));
  auto run = exec(server);
  ASSERT_GE(server.requests().size(), 2u) << run.stderr_bytes;
  const std::string results = tool_messages(server, 1);
  EXPECT_NE(results.find("start docker runner container"), std::string::npos) << results << run.stderr_bytes;
  EXPECT_EQ(results.find("the host's copy"), std::string::npos) << "never falls back to the host: " << results;
}

#endif

}  // namespace
