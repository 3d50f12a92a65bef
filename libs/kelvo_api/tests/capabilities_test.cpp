#include "kelvo_api/capabilities.hpp"

#include <gtest/gtest.h>

namespace kelvo_api::capabilities {
namespace {

using kelvo_base::to_json_string;

TEST(Capabilities, AbsentReasonIsLeftOutAndKeysKeepTheirOrder) {
  EXPECT_EQ(to_json_string(CapabilityRequest{"network.api.example.com", std::nullopt}),
            R"({"id":"network.api.example.com"})");
  EXPECT_EQ(to_json_string(CapabilityRequest{"secret.read.TAVILY_API_KEY", "search"}),
            R"({"id":"secret.read.TAVILY_API_KEY","reason":"search"})");
  EXPECT_EQ(to_json_string(CapabilityStatus{"network.x", CapabilityDecision::Granted, std::nullopt}),
            R"({"id":"network.x","decision":"granted"})");
  EXPECT_EQ(to_json_string(CapabilityStatus{"secret.read.K", CapabilityDecision::Requested, "why"}),
            R"({"id":"secret.read.K","decision":"requested","reason":"why"})");
}

TEST(Capabilities, DecisionsAreLowerCaseStrings) {
  const std::pair<CapabilityDecision, const char*> cases[] = {
      {CapabilityDecision::Requested, R"("requested")"},
      {CapabilityDecision::Granted, R"("granted")"},
      {CapabilityDecision::Denied, R"("denied")"},
  };
  for (const auto& [decision, text] : cases) EXPECT_EQ(to_json_string(decision), text);
}

}  // namespace
}  // namespace kelvo_api::capabilities
