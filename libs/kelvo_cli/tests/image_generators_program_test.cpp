// The image generators a user's key turns on, seen through `kelvo
// app-server` under `env -i`: "media/image/providers/list" lists the OpenAI
// generator only when a key is found and the configuration leaves it on,
// and a generation reaches the server that KELVO_OPENAI_IMAGES_BASE_URL
// names, with the key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;

// The listed generators but the offline mock's own, which is always there.
std::vector<std::string> provider_ids(const Json& listed) {
  std::vector<std::string> ids;
  for (const Json& provider : listed.at("result").at("providers").get_array()) {
    if (provider.at("id") != Json("fake")) ids.push_back(provider.at("id").get_string());
  }
  return ids;
}

TEST(ImageGeneratorsProgram, TheOpenAiGeneratorFollowsTheKeyAndTheTable) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* config;
    std::vector<std::string> listed;
  };
  FakeModelServer images;
  const std::string base = "KELVO_OPENAI_IMAGES_BASE_URL=" + images.base_url() + "/v1";
  const std::vector<Case> cases = {
      {"no key", {base}, "", {}},
      {"a key", {base, "OPENAI_API_KEY=sk-img-1"}, "", {"openai"}},
      {"the table's own variable", {base, "MY_IMAGES_KEY=sk-img-1"},
       "[media.image_generation.providers.openai]\napi_key_env = \"MY_IMAGES_KEY\"\n", {"openai"}},
      {"turned off in the table", {base, "OPENAI_API_KEY=sk-img-1"},
       "[media.image_generation.providers.openai]\nenabled = false\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_base::testing::TempDir scratch;
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
    std::ofstream(scratch.path() / "config" / "config.toml") << c.config;
    kelvo_cli_test::AppServerChild server(scratch.path(), {"app-server"}, {}, c.env);
    const Json listed = server.call("media/image/providers/list", "{}");
    ASSERT_TRUE(listed.find("result")) << kelvo_base::to_json_string(listed);
    EXPECT_EQ(provider_ids(listed), c.listed) << kelvo_base::to_json_string(listed);
    if (c.listed.empty()) continue;

    images.enqueue(ScriptedResponse::text(200, R"({"data":[{"b64_json":"aGk="}]})"));
    const Json generated = server.call("media/image/generate", R"({"prompt":"a cat","provider":"openai"})");
    ASSERT_TRUE(generated.find("result")) << kelvo_base::to_json_string(generated);
    const auto requests = images.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/v1/images/generations");
    EXPECT_EQ(requests.back().header("authorization"), "Bearer sk-img-1");
  }
}

#endif

}  // namespace
