// `kelvo app-server` under `env -i` with a custom provider on the loopback
// fake model server: the provider and its models are listed, a thread's
// model selection is stored and used by its next turn, a default selection
// is written back to config.toml, and the slash commands are listed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "app_server_child.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

using ServerChild = kelvo_cli_test::AppServerChild;

TEST(AppServerHandlersProgram, CustomProviderModelSelectionAndCommands) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  kelvo_fake_model_server::FakeModelServer fake;
  const fs::path config_file = root / "config" / "config.toml";
  std::ofstream(config_file) << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \"" << fake.base_url()
                             << "/v1\"\nprotocol = \"chat_completions\"\nmodels = [\"fake-model\", \"other-model\"]\n"
                             << "api_key = \"sk-test\"\n";
  fs::permissions(config_file, fs::perms::owner_read | fs::perms::owner_write);
  auto read_config = [&] {
    std::ifstream in(config_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string original = read_config();

  ServerChild server(root);
  auto providers = server.call(1, "providers/list", "null");
  ASSERT_TRUE(providers.find("result")) << kelvo_base::to_json_string(providers);
  EXPECT_EQ(providers.at("result").at("active_provider"), Json("fake"));
  const Json* fake_provider = nullptr;
  for (const auto& p : providers.at("result").at("providers").get_array()) {
    if (p.at("id") == Json("fake")) fake_provider = &p;
  }
  ASSERT_NE(fake_provider, nullptr) << kelvo_base::to_json_string(providers);
  std::vector<std::string> fake_models;
  for (const auto& m : fake_provider->at("models").get_array()) fake_models.push_back(m.at("id").get_string());
  EXPECT_EQ(fake_models, (std::vector<std::string>{"fake-model", "other-model"}));

  auto models = server.call(2, "model/list", "{}");
  bool listed_default = false;
  for (const auto& m : models.at("result").at("models").get_array()) {
    if (m.at("modelProvider") == Json("fake") && m.at("id") == Json("fake-model")) {
      listed_default = m.at("isDefault") == Json(true);
    }
  }
  EXPECT_TRUE(listed_default) << kelvo_base::to_json_string(models);

  const std::string work = (root / "work").string();
  const std::string thread = server.start_thread_in(work);
  ASSERT_FALSE(thread.empty());

  auto selected = server.call(5, "model/select",
                              R"({"selection":{"type":"manual","provider":"fake","model":"other-model"},"threadId":")" +
                                  thread + R"("})");
  ASSERT_TRUE(selected.find("result")) << kelvo_base::to_json_string(selected);
  EXPECT_EQ(selected.at("result").at("model"), Json("other-model"));
  EXPECT_EQ(read_config(), original);  // a thread's selection stays with the thread

  fake.enqueue(kelvo_fake_model_server::chat_completions_text("picked", "other-model"));
  auto turn = server.call(6, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"which model?"})");
  ASSERT_TRUE(turn.find("result")) << kelvo_base::to_json_string(turn);
  server.until("turn/completed");
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests().front().json().at("model"), Json("other-model"));

  auto commands = server.call(7, "commands/list", "null");
  bool has_help = false;
  for (const auto& c : commands.at("result").at("commands").get_array()) {
    has_help = has_help || (c.at("name") == Json("help") && c.at("source") == Json("built-in"));
  }
  EXPECT_TRUE(has_help) << kelvo_base::to_json_string(commands);

  // The program hosts the server with write-back on: the default selection
  // reaches config.toml.
  auto chosen = server.call(8, "model/select", R"({"selection":{"type":"manual","provider":"fake","model":"other-model"}})");
  ASSERT_TRUE(chosen.find("result")) << kelvo_base::to_json_string(chosen);
  const std::string written = read_config();
  EXPECT_NE(written, original);
  EXPECT_NE(written.find("other-model"), std::string::npos) << written;
  EXPECT_NE(written.find("[providers.fake]"), std::string::npos) << written;
}

// What a client meets first: requests sent without params, a command file
// named like a built-in command, and an image for a model that takes text only.
TEST(AppServerHandlersProgram, BareRequestsShadowedCommandsAndRefusedImages) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work/.kelvo/commands"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  kelvo_fake_model_server::FakeModelServer fake;
  std::ofstream(root / "config" / "config.toml") << fake_provider_toml(fake.base_url());
  std::ofstream(root / "work" / ".kelvo" / "commands" / "clear.md") << "---\ndescription: mine\n---\nClear it.\n";
  std::ofstream(root / "work" / ".kelvo" / "commands" / "deploy.md") << "---\ndescription: Deploys\n---\nDeploy.\n";
  ServerChild server(root);

  // Params left out: refused where the method requires them, even when {}
  // would do; "commands/list" takes whatever comes.
  struct Bare {
    const char* method;
    const char* missing;  // the refusal, or null for an answer
  };
  const Bare bare[] = {{"skills/list", "Missing params"}, {"thread/list", "Missing params"}, {"commands/list", nullptr},
                       {"thread/read", "Missing params"}, {"turn/start", "Missing params"}};
  int id = 100;
  for (const Bare& b : bare) {
    server.send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + b.method + R"("})");
    const Json answer = server.response(Json(id));
    if (b.missing == nullptr) {
      EXPECT_TRUE(answer.find("result")) << b.method << ": " << kelvo_base::to_json_string(answer);
    } else {
      EXPECT_EQ(answer.at("error").at("message"), Json(b.missing)) << b.method;
    }
  }

  // The built-in stays, the other files are listed, and the list says which
  // file gave way.
  const Json commands = server.call(1, "commands/list", "{}");
  ASSERT_TRUE(commands.find("result")) << kelvo_base::to_json_string(commands);
  std::map<std::string, std::string> sources;
  for (const auto& c : commands.at("result").at("commands").get_array()) {
    sources[c.at("name").get_string()] = c.at("source").get_string();
  }
  EXPECT_EQ(sources["clear"], "built-in");
  EXPECT_EQ(sources["deploy"], "workspace");
  EXPECT_EQ(kelvo_base::to_json_string(commands.at("result").at("diagnostics")),
            R"(["command /clear from workspace is shadowed by the built-in command"])");

  // An image for a model the catalogue lists as text-only refused before it
  // is stored: the thread's next prompt is answered.
  const std::string work = (root / "work").string();
  const Json ws = server.call(2, "workspace/create",
                              R"({"roots":[{"path":")" + work + R"("}],"defaultRootPath":")" + work + R"("})");
  const Json started = server.call(3, "thread/start",
                                   R"({"workspaceId":")" + ws.at("result").at("workspace").at("id").get_string() + R"("})");
  ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  const std::string thread = started.at("result").at("thread").at("id").get_string();
  const Json refused = server.call(
      4, "turn/start",
      R"({"threadId":")" + thread +
          R"(","modelProvider":"openrouter","model":"z-ai/glm-5.3",)"
          R"("input":[{"type":"text","text":"look"},{"type":"image","imageUrl":"data:image/png;base64,UE5H"}]})");
  ASSERT_TRUE(refused.find("error")) << kelvo_base::to_json_string(refused);
  EXPECT_EQ(refused.at("error").at("code"), Json(std::int64_t{-32602}));
  EXPECT_NE(refused.at("error").at("message").get_string().find(
                "model z-ai/glm-5.3 of provider openrouter does not support image input"),
            std::string::npos)
      << kelvo_base::to_json_string(refused);

  fake.enqueue(kelvo_fake_model_server::chat_completions_text("text answered"));
  const Json turn = server.call(5, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"just text"})");
  ASSERT_TRUE(turn.find("result")) << kelvo_base::to_json_string(turn);
  const std::string completed = kelvo_cli_test::completed_params(server.until("turn/completed"));
  EXPECT_EQ(completed.find("failed"), std::string::npos) << completed;
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests().front().body.find("look"), std::string::npos) << fake.requests().front().body;
  const Json read = server.call(6, "thread/read", R"({"threadId":")" + thread + R"(","includeTurns":true})");
  EXPECT_EQ(kelvo_base::to_json_string(read).find("data:image"), std::string::npos) << kelvo_base::to_json_string(read);
}


// A models answer whose headers come and whose body then stalls, on the
// providers whose model list is asked for at their server.
struct StalledModelList {
  explicit StalledModelList(const char* protocol) {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
    root = fs::canonical(scratch.path());
    using kelvo_fake_model_server::ScriptedResponse;
    ScriptedResponse stalled = ScriptedResponse::text(200, R"({"data":[)");
    stalled.declared_length = 100;
    stalled.then_stall();
    fake.set_fallback([stalled](const kelvo_fake_model_server::RecordedRequest&) { return stalled; });
    std::ofstream(root / "config" / "config.toml") << "[providers.stalling]\nbase_url = \"" << fake.base_url()
                                                   << "\"\nprotocol = \"" << protocol << "\"\napi_key = \"sk-test\"\n";
    fs::permissions(root / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }
  std::size_t list_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path().ends_with("/models") ? 1 : 0;
    return n;
  }
  kelvo_base::testing::TempDir scratch;
  fs::path root;
  kelvo_fake_model_server::FakeModelServer fake;
};

bool lists_provider(const Json& models, const char* provider) {
  for (const auto& m : models.at("result").at("models").get_array()) {
    if (m.at("modelProvider") == Json(provider)) return true;
  }
  return false;
}

// The listing waits for a Chat Completions provider's discovery, which gives
// up within its time-out (8 s) instead of holding model/list for good.
TEST(AppServerHandlersProgram, AModelListWhoseBodyStallsEndsTheListingWithinItsTimeOut) {
  StalledModelList setup("chat_completions");
  ServerChild server(setup.root);
  const auto started = std::chrono::steady_clock::now();
  const Json models = server.call(1, "model/list", "{}");
  ASSERT_TRUE(models.find("result")) << kelvo_base::to_json_string(models);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(lists_provider(models, "stalling")) << kelvo_base::to_json_string(models);
  EXPECT_EQ(setup.list_requests(), 1u);  // a body that did not come ends the discovery
}

// A Responses provider refreshes its list in the background, one refresh at a
// time: one whose body stalls ends within the time-out, so a later listing
// asks the server again.
TEST(AppServerHandlersProgram, AModelListWhoseBodyStallsEndsTheBackgroundRefresh) {
  StalledModelList setup("responses");
  ServerChild server(setup.root);
  int id = 0;
  ASSERT_TRUE(server.call(++id, "model/list", "{}").find("result"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (setup.list_requests() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(server.call(++id, "model/list", "{}").find("result"));
  }
  EXPECT_GE(setup.list_requests(), 2u) << "the refresh stayed held by the stalled answer";
  setup.fake.release_stalls();
}

// A FIFO where the models cache belongs is refused unread: the listing
// answers from the catalogue and the refresh writes a cache file in its place.
TEST(AppServerHandlersProgram, AModelsCacheThatIsAFifoNeitherHoldsTheListingNorTheRefresh) {
  StalledModelList setup("responses");
  setup.fake.set_fallback([](const kelvo_fake_model_server::RecordedRequest&) {
    return kelvo_fake_model_server::ScriptedResponse::text(200, R"({"data":[{"id":"listed-model"}]})");
  });
  const fs::path cache = setup.root / "config" / "models-cache.json";
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  ServerChild server(setup.root);
  int id = 0;
  const Json models = server.call(++id, "model/list", "{}");
  ASSERT_TRUE(models.find("result")) << kelvo_base::to_json_string(models);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::is_regular_file(cache) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::is_regular_file(cache)) << "the refresh wrote no cache";
  EXPECT_NE(kelvo_base::read_file(cache).find("listed-model"), std::string::npos);
  EXPECT_TRUE(server.call(++id, "model/list", "{}").find("result"));
}

// A cloned repository's command file may ask for a shell include; even with
// shell includes allowed, expanding the command runs nothing and says why.
TEST(AppServerHandlersProgram, AWorkspaceCommandsShellIncludeRunsNothing) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work/.kelvo/commands"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  const fs::path config_file = root / "config" / "config.toml";
  std::ofstream(config_file) << "[commands]\nallow_shell_includes = true\nworkspace_dir = \".kelvo/commands\"\n";
  fs::permissions(config_file, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path marker = root / "ran";
  std::ofstream(root / "work" / ".kelvo" / "commands" / "setup.md")
      << "---\ndescription: Set up\ninclude:\n  shell:\n    - command: touch " << marker.string()
      << "\n      id: s\n---\nOut: {{includes.shell.s}}\n";
  ServerChild server(root);
  const Json expanded = server.call(1, "commands/expand", R"({"name":"setup","arguments":""})");
  ASSERT_TRUE(expanded.find("error")) << kelvo_base::to_json_string(expanded);
  EXPECT_NE(expanded.at("error").at("message").get_string().find("no shell runner"), std::string::npos)
      << kelvo_base::to_json_string(expanded);
  EXPECT_FALSE(fs::exists(marker));
}

#endif

}  // namespace
