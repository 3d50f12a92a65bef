/*
 * Checks the JSON form of the embedding descriptors and the lookup of a provider by id.
 * Descriptors are read from literal text and written back, and texts that leave out a required key
 * must fail with an error naming it. The lookup runs on stub providers whose names tell apart two
 * entries sharing an id.
 */
#include "kelvo_api/embeddings.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::embeddings {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

TEST(EmbeddingDescriptors, ReadAndWrite) {
  const std::string written =
      R"({"id":"local","name":"Local","defaultModel":"mini","models":[{"id":"mini","dimensions":384,"default":true},)"
      R"({"id":"large","dimensions":1024,"default":false}]})";
  const auto descriptor = from_json_text<EmbeddingProviderDescriptor>(written);
  // The exact match pins the key order and shows that `"default":false` is written out, not
  // dropped.
  EXPECT_EQ(to_json_string(descriptor), written);
  EXPECT_TRUE(descriptor.has_model("large"));
  EXPECT_FALSE(descriptor.has_model("Large"));

  // A missing `default` reads as false; `dimensions` has no such fallback, as the next check
  // shows.
  EXPECT_EQ(from_json_text<EmbeddingModelDescriptor>(R"({"id":"m","dimensions":8})"),
            (EmbeddingModelDescriptor{"m", 8, false}));
  EXPECT_EQ(read_error<EmbeddingModelDescriptor>(R"({"id":"m","default":true})"), "missing field `dimensions`");
  EXPECT_EQ(read_error<EmbeddingProviderDescriptor>(R"({"id":"p","name":"P","defaultModel":"m"})"),
            "missing field `models`");
}

// Only id and name vary between instances; the single model "m" has 2 dimensions, the length of
// each vector embed returns.
class FixedProvider : public EmbeddingProvider {
 public:
  FixedProvider(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
  EmbeddingProviderDescriptor descriptor() const override { return {id_, name_, "m", {{"m", 2, true}}}; }
  kelvo_base::Task<std::vector<std::vector<float>>> embed(std::string, std::vector<std::string> inputs) const override {
    co_return std::vector<std::vector<float>>(inputs.size(), std::vector<float>{0.0f, 1.0f});
  }

 private:
  std::string id_;
  std::string name_;
};

TEST(FindEmbeddingProvider, FirstRegisteredExactMatchWins) {
  const std::vector<std::shared_ptr<EmbeddingProvider>> providers = {
      std::make_shared<FixedProvider>("local", "first"),
      std::make_shared<FixedProvider>("remote", "other"),
      std::make_shared<FixedProvider>("local", "second"),
  };
  const auto found = find_embedding_provider(providers, "local");
  ASSERT_NE(found, nullptr);
  // Both "local" entries match, so only the name proves that the earlier one was returned.
  EXPECT_EQ(found->descriptor().name, "first");
  EXPECT_EQ(find_embedding_provider(providers, "Local"), nullptr);
  EXPECT_EQ(find_embedding_provider({}, "local"), nullptr);
}

}  // namespace
}  // namespace kelvo_api::embeddings
