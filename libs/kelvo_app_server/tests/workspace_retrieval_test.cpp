// The retrieval methods over a thread's recorded route events.
#include <gtest/gtest.h>

#include "kelvo_api/discovery.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/retrieval.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace rt = kelvo_api::retrieval;
using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;
using kelvo_base::Json;

class RetrievalMethodsTest : public AppServerTest {
 protected:
  void emit(kelvo_api::events::KelvoEvent event) { loop_.block_on(server_->runtime()->emit(std::move(event))); }
  rt::RetrievalRoutePlan plan(std::string id, std::string turn, std::vector<std::string> tools) {
    rt::RetrievalRoutePlan p;
    p.route_id = std::move(id);
    p.thread_id = thread_;
    p.turn_id = std::move(turn);
    for (auto& tool : tools) {
      rt::RetrievalRecommendation r;
      r.tool = std::move(tool);
      p.recommended.push_back(std::move(r));
    }
    return p;
  }
  Json retrieval(const std::string& method, const std::string& extra = "") {
    return call(R"({"id":1,"method":"retrieval/)" + method + R"(","params":{"threadId":")" + thread_ +
                R"(","turnId":"t1")" + extra + "}}");
  }
  std::string thread_;
};

TEST_F(RetrievalMethodsTest, PlansOutcomesAndPromotionsOfOneTurn) {
  thread_ = new_thread();
  EXPECT_EQ(retrieval("recommendations").at("result").at("summary").at("notes").get_array()[0],
            Json("No retrieval route recommendations were recorded for this turn."));
  emit(make_event<EventKind::RetrievalRoutePlanned>({plan("r1", "t1", {"grep", "glob"})}));
  emit(make_event<EventKind::RetrievalRoutePlanned>({plan("r2", "t1", {})}));
  emit(make_event<EventKind::RetrievalRoutePlanned>({plan("r3", "t1", {"read"})}));
  emit(make_event<EventKind::RetrievalRoutePlanned>({plan("other", "t2", {"read"})}));
  auto page = retrieval("recommendations", R"(,"limit":2)").at("result");
  EXPECT_EQ(page.at("plans").size(), 2u);
  EXPECT_EQ(kelvo_base::to_json_string(page.at("summary")),
            R"({"text":"2 route recommendation(s) recorded in this page.","notes":["r1 recommends grep, glob.",)"
            R"("r2 has no recommended retrieval tools."],"truncated":true})");
  EXPECT_EQ(retrieval("recommendations", R"(,"limit":0)").at("result").at("summary").at("truncated"), Json(true));

  rt::RetrievalRouteIgnored ignored;
  ignored.thread_id = thread_;
  ignored.turn_id = "t1";
  emit(make_event<EventKind::RetrievalRouteIgnored>(ignored));
  for (auto [kind, mode] : {std::pair{rt::RetrievalOutcomeKind::StaleIndex, rt::RetrievalMode::SemanticCode},
                            std::pair{rt::RetrievalOutcomeKind::Useful, rt::RetrievalMode::ExactText}}) {
    rt::RetrievalResultUsed used;
    used.thread_id = thread_;
    used.turn_id = "t1";
    used.outcome.route_id = "r1";
    used.outcome.tool = "search";
    used.outcome.outcome = kind;
    used.outcome.mode = mode;
    emit(make_event<EventKind::RetrievalResultUsed>(used));
  }
  auto metrics = retrieval("metrics").at("result");
  EXPECT_EQ(metrics.at("ignoredCount"), Json(1));
  EXPECT_EQ(kelvo_base::to_json_string(metrics.at("outcomeCounts")), R"({"staleindex":1,"useful":1})");
  EXPECT_EQ(kelvo_base::to_json_string(metrics.at("modeCounts")), R"({"exact_text":1,"semantic_code":1})");
  EXPECT_EQ(metrics.at("summary").at("text"), Json("0 accepted, 1 ignored, 0 failed, 2 measured outcome(s)."));
  EXPECT_EQ(metrics.at("summary").at("notes").get_array()[1], Json("r1 returned stale index evidence via search."));

  rt::RetrievalPromotionSkipped skipped;
  skipped.thread_id = thread_;
  skipped.turn_id = "t1";
  skipped.item_id = "mcp:x";
  emit(make_event<EventKind::RetrievalPromotionSkipped>(skipped));
  kelvo_api::discovery::DiscoveryPromotionRecord record;
  record.item_id = "skill:y";
  record.thread_id = thread_;
  record.turn_id = "t1";
  record.promotion = kelvo_api::discovery::DiscoveryPromotionState::WarmCacheHit;
  emit(make_event<EventKind::DiscoveryWarmCacheHit>({record}));
  auto promoted = retrieval("promoted").at("result");
  ASSERT_EQ(promoted.at("states").size(), 2u);
  EXPECT_EQ(promoted.at("states").get_array()[1].at("state"), Json("warmcachehit"));
  EXPECT_EQ(promoted.at("states").get_array()[1].find("reason"), nullptr);
  EXPECT_EQ(kelvo_base::to_json_string(promoted.at("summary").at("notes")),
            R"(["mcp:x promotion skipped: .","skill:y was already warm-cached."])");
}

TEST_F(RetrievalMethodsTest, AnUnknownThreadIsQuoted) {
  auto error = call(R"({"id":1,"method":"retrieval/metrics","params":{"threadId":"a\"b","turnId":"t"}})").at("error");
  EXPECT_EQ(error.at("message"), Json(R"(Invalid params: unknown thread "a\"b")"));
  EXPECT_EQ(error.find("data"), nullptr);
}

}  // namespace
}  // namespace kelvo_app_server::testing
