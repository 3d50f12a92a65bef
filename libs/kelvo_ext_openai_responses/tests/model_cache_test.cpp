/*
 * Tests the on-disk cache of model lists and the listing that refreshes it. Environment variables
 * choose the cache's path, lifetime and forced refresh; entries are kept per provider and are tied
 * to a base URL. Further tests read model lists out of provider responses and reject a cache file
 * that is too large. The last one runs the engine against a fake server, where a listing answers
 * at once from what is known while a background refresh fills the cache for the next listing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kelvo_base/async.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_ext_openai_responses/kelvo_ext_openai_responses.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace {

namespace mc = kelvo_ext_openai_responses::model_cache;
using kelvo_fake_model_server::ScriptedResponse;

// Points the cache at a fresh file and clears the variables it reads.
class ModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests out of each other's
    // directories. Leftovers of an earlier process with the same id are removed first.
    dir_ = std::filesystem::temp_directory_path() / ("kelvo-models-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // Neither the directory nor "sub" is created here, so a save has to make the missing parents
    // itself.
    path_ = dir_ / "sub" / "models-cache.json";
    ::setenv("KELVO_MODELS_CACHE_PATH", path_.c_str(), 1);
    for (auto name : {"KELVO_MODELS_CACHE_TTL_SECONDS", "KELVO_OPENCODE_MODELS_CACHE_TTL_SECONDS", "KELVO_MODELS_REFRESH",
                      "KELVO_OPENCODE_MODELS_REFRESH"}) {
      ::unsetenv(name);
    }
  }
  // The environment belongs to the whole process, so a path left set would reach whichever test
  // runs next.
  void TearDown() override {
    ::unsetenv("KELVO_MODELS_CACHE_PATH");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, path_;
};

TEST_F(ModelCacheTest, EnvironmentRules) {
  // A leading plus is accepted and zero is a real lifetime, not a request for the default.
  // Negative numbers, a unit suffix and blanks fall back to 21600 seconds, which is six hours.
  const std::pair<const char*, long> ttls[] = {{"+60", 60}, {"-5", 21600}, {"6h", 21600}, {"  ", 21600}, {"0", 0}};
  for (auto [text, secs] : ttls) {
    ::setenv("KELVO_MODELS_CACHE_TTL_SECONDS", text, 1);
    EXPECT_EQ(mc::cache_ttl().count(), secs) << text;
  }
  ::setenv("KELVO_MODELS_REFRESH", "True", 1);
  // "True" does not count while "YES" does, so do not assume that the comparison simply ignores
  // case.
  EXPECT_FALSE(mc::force_refresh_requested());
  ::setenv("KELVO_MODELS_REFRESH", "YES", 1);
  EXPECT_TRUE(mc::force_refresh_requested());
  ::setenv("KELVO_MODELS_CACHE_PATH", "   ", 1);
  ::setenv("KELVO_DATA_DIR", dir_.c_str(), 1);
  // A path of blanks counts as unset, and the data directory decides. KELVO_DATA_DIR is cleared by
  // hand afterwards because the fixture does not know about it.
  EXPECT_EQ(mc::cache_path(), dir_ / "models-cache.json");
  ::unsetenv("KELVO_DATA_DIR");
}

TEST_F(ModelCacheTest, SaveAndReadPerProvider) {
  // With no file yet, reading throws; it does not return an empty list.
  EXPECT_THROW(mc::cached_models("openai", "https://x/v1"), kelvo_base::Error);
  // Both saves use a trailing slash and the reads leave it out, so URLs have to be brought to one
  // form before they are compared. The second save must also keep the first provider's entry.
  mc::save_cached_models("supergrok", "https://grok/", {{"g", "G", std::nullopt, std::nullopt, {}}});
  mc::save_cached_models("openai", "https://x/v1/", {{"m1", "M1", 1000, std::nullopt, {}}});
  auto openai = mc::cached_models("openai", "https://x/v1");
  ASSERT_EQ(openai.models.size(), 1u);
  EXPECT_EQ(openai.models[0].id, "m1");
  EXPECT_EQ(openai.base_url, "https://x/v1");
  EXPECT_EQ(mc::cached_models("supergrok", "https://grok").models.at(0).id, "g");
  // An entry is valid just for the base URL it was fetched from. A list from another endpoint of
  // the same provider must not be offered.
  EXPECT_THROW(mc::cached_models("openai", "https://other/v1"), kelvo_base::Error);
  EXPECT_FALSE(openai.is_stale(std::chrono::seconds(3600)));
  // A lifetime of zero makes even an entry saved a moment ago stale.
  EXPECT_TRUE(openai.is_stale(std::chrono::seconds(0)));
  auto text = kelvo_base::read_file(path_);
  EXPECT_LT(text.find("\"openai\""), text.find("\"supergrok\""));  // keys sorted
}

// A cache file far past any real list (here a sparse 65 MiB file) is refused
// unread, and a save replaces it.
TEST_F(ModelCacheTest, AnOversizedCacheIsRefusedUnreadAndReplacedBySave) {
  std::filesystem::create_directories(path_.parent_path());
  // resize_file needs an existing file, so an empty one is written first. Growing it to 65 MiB, or
  // 68157440 bytes, adds zeros that read as no valid JSON.
  kelvo_base::write_file_atomic(path_, "");
  std::filesystem::resize_file(path_, std::uintmax_t{65} << 20);
  try {
    mc::cached_models("openai", "https://x/v1");
    ADD_FAILURE() << "an oversized cache was read";
  } catch (const kelvo_base::Error& e) {
    // Those zeros would fail to parse as well. Looking for the size in the message shows that the
    // limit refused the file and not the parser.
    EXPECT_NE(std::string(e.what()).find("bytes, more than"), std::string::npos) << e.what();
  }
  mc::save_cached_models("openai", "https://x/v1", {{"m1", "M1", 1000, std::nullopt, {}}});
  EXPECT_EQ(mc::cached_models("openai", "https://x/v1").models.at(0).id, "m1");
}

TEST_F(ModelCacheTest, ModelsFromResponses) {
  // Ids are trimmed, and an entry whose id is blank is dropped, so three entries give two models.
  auto models = mc::models_from_response(
      "custom", R"({"data":[{"id":" r1 ","supported_parameters":["reasoning"],"context_length":8000},{"id":"t","supported_parameters":["tools"]},{"id":"  "}]})");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "r1");
  EXPECT_EQ(models[0].context_window, 8000u);
  // Listing "reasoning" among the parameters is enough to get the default effort and four levels;
  // the model that lists only tools gets none.
  EXPECT_EQ(models[0].default_reasoning, "medium");
  EXPECT_EQ(models[0].supported_reasoning.size(), 4u);
  EXPECT_TRUE(models[1].supported_reasoning.empty());
  // A repeated key is an error, where many parsers would quietly keep one of the two values.
  EXPECT_THROW(mc::models_from_response("custom", R"({"data":[{"id":"a","id":"b"}]})"), kelvo_base::Error);
  EXPECT_EQ(mc::infer_provider_from_base_url("https://OpenRouter.ai/api/v1"), "openrouter");
  // All trailing slashes go before the two candidates are formed. The second adds /v1 even to a
  // base that already ends in it, for servers that answer only there.
  EXPECT_EQ(mc::model_discovery_urls("http://h/v1//"), (std::pair<std::string, std::string>{"http://h/v1/models", "http://h/v1/v1/models"}));
}

kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list(
    std::shared_ptr<kelvo_ext_openai_responses::OpenAiResponsesEngine> engine) {
  co_return co_await engine->list_models("custom");
}

TEST_F(ModelCacheTest, ListingRefreshesInTheBackground) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 2});
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(ScriptedResponse::text(404, "{}"));  // /models
  server.enqueue(kelvo_fake_model_server::model_list({"disc-1"}));  // /v1/models
  auto engine = kelvo_ext_openai_responses::OpenAiResponsesEngine::new_custom_provider(
      "custom", "Custom", server.base_url(), "key", std::nullopt, std::nullopt);
  EXPECT_TRUE(runtime.block_on(list(engine)).empty());  // nothing cached yet: the catalogue has nothing either
  // This proves that both requests arrived, not that their answer has been stored. The loop below
  // therefore waits for the refresh flag to drop, for 500 rounds of 2 ms or about a second at
  // most.
  ASSERT_TRUE(server.wait_for_requests(2));
  for (int i = 0; i < 500 && engine->fields().model_refresh_running->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The second listing finds what the refresh stored. The 404 from /models was no failure, as the
  // refresh went on to /v1/models.
  auto models = runtime.block_on(list(engine));
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].id, "disc-1");
  auto requests = server.requests();
  EXPECT_EQ(requests[0].target, "/models");
  EXPECT_EQ(requests[1].target, "/v1/models");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer key");
}

}  // namespace
