// The umbrella header must keep compiling with every public header in one
// unit: a header that clashes with another (a duplicate definition, a
// missing include it relied on a neighbour for) fails here first.
#include "kelvo_api/kelvo_api.hpp"
// Already in the umbrella; named here too so that the build schedules this
// unit with the other heavy (whole event catalogue) units.
#include "kelvo_api/events/payloads.hpp"  // IWYU pragma: keep

#include <gtest/gtest.h>

namespace kelvo_api {
namespace {

TEST(UmbrellaHeader, RecordsOfSeveralModulesAreUsableTogether) {
  EXPECT_EQ(kelvo_base::to_json_string(policy_mode::PolicyMode::AcceptAll), R"("accept_all")");
  EXPECT_EQ(kelvo_base::to_json_string(plan_review::PlanCommentAnchor{plan_review::WholePlan{}}), R"("wholePlan")");
}

}  // namespace
}  // namespace kelvo_api
