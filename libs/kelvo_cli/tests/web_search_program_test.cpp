// Web search as a model drives it: the built `kelvo exec` under an empty
// environment, the loopback fake model server scripted to call "web_search",
// and the search answered by a loopback fake of the Tavily API.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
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
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;

constexpr const char* kKey = "tvly-program-secret";

class WebSearchProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }

  fs::path config() const { return root_ / "config"; }

  struct Run {
    kelvo_base::ExitStatus status;
    std::string out;
    std::string err;
  };

  // One `kelvo exec` turn with web search on the Tavily fake.
  Run exec(std::string prompt, std::string web_search_extra = "") {
    std::ofstream(config() / "config.toml")
        << fake_provider_toml(model_.base_url()) << "\n"
        << "[web_search]\nprovider = \"tavily\"\nmax_results = 4\n" << web_search_extra
        << "\n[web_search.tavily]\napi_key = \"" << kKey
        << "\"\nbase_url = \"" << tavily_.base_url() << "/\"\n";
    auto options = kelvo_program_options({"exec", std::move(prompt)}, root_ / "work",
                                         {{"HOME", (root_ / "home").string()},
                                          {"KELVO_CONFIG_DIR", config().string()},
                                          {"KELVO_DATA_DIR", config().string()}});
    auto output = runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return {output.status, std::move(output.stdout_bytes), std::move(output.stderr_bytes)};
  }

  // The tool message the program sent back in the model request `index`.
  Json tool_message(std::size_t index) const {
    auto requests = model_.requests();
    if (requests.size() <= index) return Json("<no request " + std::to_string(index) + ">");
    Json body = requests[index].json();
    for (const Json& message : body.at("messages").get_array()) {
      if (message.at("role") == Json("tool")) return message;
    }
    return Json("<no tool message>");
  }

  // Whether the first model request offered the tool `name`.
  bool offered(std::string_view name) const {
    auto requests = model_.requests();
    if (requests.empty()) return false;
    Json body = requests[0].json();
    const Json* tools = body.find("tools");
    if (tools == nullptr || !tools->is_array()) return false;
    for (const Json& tool : tools->get_array()) {
      const Json* function = tool.find("function");
      if (function && function->at("name") == Json(name)) return true;
    }
    return false;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  FakeModelServer model_;
  FakeModelServer tavily_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(WebSearchProgram, SearchResultsReachTheModelsNextRequest) {
  tavily_.enqueue(ScriptedResponse::text(
      200, R"({"query":"kelvo release notes","answer":"Kelvo 2 shipped.","request_id":"req-7",)"
           R"("results":[{"url":"https://kelvo.example/notes","title":"Release notes","content":"What changed.",)"
           R"("published_date":"2026-12-01","score":0.8}],"usage":{"requests":1}})"));
  model_.enqueue(chat_completions_tool_call("call_1", "web_search", Json{{"query", "  kelvo release notes "}}));
  model_.enqueue(chat_completions_text("found the notes"));

  Run run = exec("what is new in kelvo?");
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_NE(run.out.find("found the notes"), std::string::npos) << run.out;
  EXPECT_TRUE(offered("web_search"));
  EXPECT_FALSE(offered("tavily_search"));

  auto searches = tavily_.requests();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].path(), "/search");
  EXPECT_EQ(searches[0].header("authorization"), std::string("Bearer ") + kKey);
  Json body = searches[0].json();
  EXPECT_EQ(body.at("query"), Json("kelvo release notes"));
  EXPECT_EQ(body.at("max_results"), Json(4));  // the configured default

  Json message = tool_message(1);
  ASSERT_TRUE(message.is_object()) << kelvo_base::to_json_string(message);
  EXPECT_EQ(message.at("tool_call_id"), Json("call_1"));
  EXPECT_EQ(message.at("content"),
            Json("Answer:\nKelvo 2 shipped.\n\nResults:\n1. Release notes (2026-12-01)\n"
                 "   https://kelvo.example/notes\n   What changed."));
}

TEST_F(WebSearchProgram, AFailedSearchReachesTheModelRedactedAndTheTurnGoesOn) {
  tavily_.enqueue(ScriptedResponse::text(401, std::string(R"({"error":{"message":"key )") + kKey + R"( rejected"}})"));
  model_.enqueue(chat_completions_tool_call("call_1", "web_search", Json{{"query", "q"}, {"max_results", 50}}));
  model_.enqueue(chat_completions_tool_call("call_2", "web_search", Json{{"query", "q"}}));
  model_.enqueue(chat_completions_text("gave up"));

  Run run = exec("search twice", "namespaced_tools = true\n");
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_TRUE(offered("web_search"));
  EXPECT_TRUE(offered("tavily_search"));
  EXPECT_EQ(run.err.find(kKey), std::string::npos) << run.err;
  // The bad count is refused before any search; the second call reaches
  // Tavily and its failure comes back with the key hidden.
  EXPECT_EQ(tavily_.request_count(), 1u);
  std::string first = kelvo_base::to_json_string(tool_message(1));
  EXPECT_NE(first.find("web_search max_results must be between 1 and 20"), std::string::npos) << first;
  std::string second = kelvo_base::to_json_string(model_.requests().at(2).json().at("messages"));
  EXPECT_NE(second.find("Tavily search request failed: web search HTTP error 401: key [redacted] rejected"),
            std::string::npos)
      << second;
  EXPECT_EQ(second.find(kKey), std::string::npos) << second;
}

#else

TEST(WebSearchProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
