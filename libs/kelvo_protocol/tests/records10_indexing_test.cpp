/*
 * Pins the JSON of the search index, code index, discovery and retrieval records. Whole texts are
 * read and written again to fix key order, nulls and omissions. Count maps are built in code to
 * check their ordering, and bad input is checked by its message. Two shared fragments are spliced
 * into the longer texts, so a change to either shape is made in one place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_protocol/indexing.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;

// The smallest summary: an empty text and an empty list of notes are written out, not omitted.
const std::string kEmptySummary = R"({"text":"","notes":[],"truncated":false})";
// A workspace that has no code index yet. generationId and rootHash are written as null, and the
// stats stay in place with zeros. The search index status differs here: its unset values, such as
// indexVersion, are left out altogether.
const std::string kNeverIndexed =
    R"({"status":"missing","workspace":"/w","storePath":"/s","generationId":null,"rootHash":null,"stale":false,)"
    R"("stats":{"fileCount":0,"chunkCount":0,"embeddedChunkCount":0,"cachedEmbeddingCount":0,"indexBytes":0}})";

// Each record has its own policy for unset values, so a bare and a full form are given for those
// with many optional keys. In the full discovery read, promote is false and must survive, because
// the row with only the id shows that an unset promote is not written. The counts, which are zero
// in the metrics row, and the empty maps are written as well.
TEST(IndexingRecords, RoundTripKeepsOrderNullsAndOmissions) {
  // The text is a std::string and not a const char*, because several rows are joined at run time
  // from literals and the shared fragments.
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
  } cases[] = {
      {"search index, bare",
       R"({"status":{"state":"cleared","enabled":true,"workspace":"/w","storeDir":"/s","stale":false}})",
       &round_trip<SearchIndexClearResult>},
      {"search index, full",
       R"({"status":{"state":"ready","enabled":true,"workspace":"/w","storeDir":"/s","indexVersion":"3",)"
       R"("documentCount":10,"indexBytes":2048,"buildTimeMs":5,"stale":true,"message":"m"}})",
       &round_trip<SearchIndexStatusResult>},
      {"code index never indexed", R"({"status":)" + kNeverIndexed + "}", &round_trip<CodeIndexStatusResult>},
      {"code index proofs", R"({"status":)" + kNeverIndexed + R"(,"proofs":[]})", &round_trip<CodeIndexProofsListResult>},
      {"discovery promoted cleared", R"({"cleared":3})", &round_trip<DiscoveryPromotedClearResult>},
      {"discovery search", R"({"query":"git","items":[]})", &round_trip<DiscoverySearchResult>},
      {"discovery groups", R"({"catalogId":"c","title":"T","hiddenItemCount":2,"groups":[]})",
       &round_trip<DiscoveryGroupsResult>},
      {"discovery read params, id only", R"({"itemId":"tool:x"})", &round_trip<DiscoveryReadParams>},
      {"discovery read params, all",
       R"({"itemId":"tool:x","refresh":true,"startLine":3,"limit":10,"promote":false,"threadId":"t","turnId":"u"})",
       &round_trip<DiscoveryReadParams>},
      {"retrieval metrics, no outcomes",
       R"({"threadId":"t","turnId":"u","outcomes":[],"acceptedCount":0,"ignoredCount":0,"failedCount":0,)"
       R"("outcomeCounts":{},"modeCounts":{},"summary":)" + kEmptySummary + "}",
       &round_trip<RetrievalMetricsResult>},
      {"retrieval promoted, bare state",
       R"({"threadId":"t","turnId":"u","states":[{"itemId":"i","state":"active","threadId":"t",)"
       R"("timestamp":"2026-01-02T03:04:05Z"}],"summary":)" + kEmptySummary + "}",
       &round_trip<RetrievalPromotedResult>},
      {"retrieval recommendations", R"({"threadId":"t","turnId":"u","plans":[],"summary":)" + kEmptySummary + "}",
       &round_trip<RetrievalRecommendationsResult>},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;
}

// The two maps have different keys: outcomes are counted by plain names, modes by enum values that
// turn into snake_case names in the text.
TEST(IndexingRecords, CountMapsAreOrderedByNameAndByModeOrder) {
  RetrievalMetricsResult metrics;
  // Both maps are filled in the opposite order from the one expected below: ignored before
  // accepted, and Web before ExactText. Output in order of insertion would fail.
  metrics.outcome_counts = {{"ignored", 1}, {"accepted", 2}};
  metrics.mode_counts.counts = {{kelvo_api::retrieval::RetrievalMode::Web, 1},
                                {kelvo_api::retrieval::RetrievalMode::ExactText, 4}};
  // Only the two map fragments are searched for in the text, so the other fields can stay at their
  // defaults.
  const std::string text = write(metrics);
  EXPECT_NE(text.find(R"("outcomeCounts":{"accepted":2,"ignored":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("modeCounts":{"exact_text":4,"web":1})"), std::string::npos) << text;
  // Read in any order, written back in the modes' order.
  EXPECT_EQ(kelvo_base::from_json_text<RetrievalMetricsResult>(text), metrics);
}

// Covers a missing key, a wrong value and a wrong map key.
TEST(IndexingRecords, RequiredKeysAndBadValuesAreRefused) {
  EXPECT_EQ(read_error<DiscoveryReadParams>(R"({"startLine":1})"), "missing field `itemId`");
  // The state must match by case, so Ready is refused while ready is in the list. The other
  // required keys are present, which leaves the state as the only thing to complain about.
  EXPECT_EQ(read_error<SearchIndexStatus>(R"({"state":"Ready","enabled":true,"workspace":"/w","storeDir":"/s",)"
                                          R"("stale":false})"),
            "unknown variant `Ready`, expected one of `disabled`, `missing`, `building`, `ready`, `stale`, `failed`, "
            "`cleared`");
  // Here the bad name is a key of modeCounts, not a value. Mode names are a closed set, so an
  // unknown one fails the whole read instead of being skipped like an unknown record key.
  EXPECT_EQ(read_error<RetrievalMetricsResult>(
                R"({"threadId":"t","turnId":"u","outcomes":[],"acceptedCount":0,"ignoredCount":0,"failedCount":0,)"
                R"("outcomeCounts":{},"modeCounts":{"telepathy":1},"summary":)" + kEmptySummary + "}"),
            "unknown variant `telepathy`, expected one of `exact_text`, `file_name`, `semantic_code`, `artifact`, "
            "`history`, `discovery`, `promotion`, `web`");
}

}  // namespace
}  // namespace kelvo_protocol
