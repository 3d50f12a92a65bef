// The grep tool as a model drives it: the built `kelvo exec --json` under an
// empty environment against the loopback fake model server, searching a
// scratch workspace that the same turn rewrites.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;

// The text of the newest tool result that the program sent in request `index`.
std::string last_tool_result(const FakeModelServer& server, std::size_t index) {
  auto requests = server.requests();
  if (requests.size() <= index) return "<no request " + std::to_string(index) + ">";
  std::string found = "<no tool message>";
  Json body = requests[index].json();
  for (const Json& message : body.at("messages").get_array()) {
    if (message.at("role") == Json("tool")) found = message.at("content").get_string();
  }
  return found;
}

TEST(GrepProgram, GrepSkipsDependenciesAndSeesTheTurnsOwnRewrite) {
  kelvo_base::testing::TempDir scratch;
  fs::path root = fs::canonical(scratch.path());
  fs::path work = root / "work";
  for (const char* dir : {"home", "config", "work/src", "work/node_modules/dep"}) {
    fs::create_directories(root / dir);
  }
  std::ofstream(work / "src" / "app.js") << "const widget = 1;\n";
  std::ofstream(work / "node_modules" / "dep" / "index.js") << "const widget = 2;\n";

  FakeModelServer server;
  server.enqueue(chat_completions_tool_call("call_1", "grep", Json{{"query", "widget"}}));
  server.enqueue(chat_completions_tool_call(
      "call_2", "write_file", Json{{"path", "src/app.js"}, {"content", "const widget = 1;\nexport { widget };\n"}}));
  server.enqueue(chat_completions_tool_call("call_3", "grep", Json{{"query", "export"}}));
  // A regular expression with repetitions: the same answer whether the index
  // the first call started is ready by now or the files are scanned again.
  server.enqueue(chat_completions_tool_call("call_4", "grep", Json{{"query", R"(const\s+\w+\s*=\s*1)"}, {"regex", true}}));
  server.enqueue(chat_completions_text("found it"));

  std::ofstream(root / "config" / "config.toml")
      << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \"" << server.base_url()
      << "/v1\"\nprotocol = \"chat_completions\"\nmodels = [\"fake-model\"]\n";
  auto options = kelvo_program_options({"exec", "--json", "find the widget"}, work,
                                       {{"HOME", (root / "home").string()},
                                        {"KELVO_CONFIG_DIR", (root / "config").string()},
                                        {"KELVO_DATA_DIR", (root / "config").string()}});
  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  auto output = runtime.block_on(kelvo_base::run_process(options, kRunLimit, ""));
  ASSERT_FALSE(output.timed_out);
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;

  EXPECT_EQ(last_tool_result(server, 1), "src/app.js:1:const widget = 1;");
  EXPECT_EQ(last_tool_result(server, 3), "src/app.js:2:export { widget };");
  EXPECT_EQ(last_tool_result(server, 4), "src/app.js:1:const widget = 1;");
  // Every line of standard output is one JSON event.
  bool completed = false;
  for (std::string_view line : kelvo_base::split(output.stdout_bytes, "\n")) {
    if (line.empty()) continue;
    Json event = kelvo_base::parse_json(line);
    if (event.at("type") == Json("turn.completed")) completed = true;
  }
  EXPECT_TRUE(completed) << output.stdout_bytes;
}

#else

TEST(GrepProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
