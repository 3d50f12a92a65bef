/*
 * Grades one retrieval-router run into a flat list of metrics, then renders the metrics of a whole
 * suite as Markdown. Grading is a single pass over the events in order, adding to local counters
 * that become named metrics at the end. The report never sees events: it finds its numbers by
 * metric name in each stored result, and its variants by tag prefix. The metric names and tags are
 * therefore the contract between the two halves, and renaming one on the grading side needs the
 * same change in the report's column and slice code.
 */
#include "kelvo_evals/retrieval_router.hpp"

#include <array>
#include <optional>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/retrieval.hpp"
#include "kelvo_evals/runner/markdown.hpp"

namespace kelvo_evals::retrieval_router {

using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
using kelvo_api::retrieval::RetrievalMode;
using kelvo_api::retrieval::RetrievalOutcomeKind;
using runner::markdown::fixed0;
using runner::markdown::fixed1;
using runner::markdown::metric;
using trace::EvalMetric;
using trace::EvalMetricKind;

namespace {

// Gates both halves: the grader looks for it among the fixture's tags, the report among the tags
// stored with each run.
constexpr std::string_view kTag = "retrieval-router";

// The second member ends up inside metric names, so editing a string renames a metric. A mode
// absent from this table could still be the first useful path, but then no path metric would be 1.
constexpr std::array<std::pair<RetrievalMode, std::string_view>, 8> kModes{{
    {RetrievalMode::ExactText, "exact_text"},
    {RetrievalMode::FileName, "file_name"},
    {RetrievalMode::SemanticCode, "semantic_code"},
    {RetrievalMode::Artifact, "artifact"},
    {RetrievalMode::History, "history"},
    {RetrievalMode::Discovery, "discovery"},
    {RetrievalMode::Promotion, "promotion"},
    {RetrievalMode::Web, "web"},
}};

EvalMetric make(std::string name, EvalMetricKind kind, double value, std::optional<std::string> unit = {}) {
  return EvalMetric{std::move(name), kind, value, std::move(unit)};
}

// Matches the whole tag, so "router:on" does not count as "router". Prefix lookups go through
// tag_rest instead.
bool tagged(const std::vector<std::string>& tags, std::string_view tag) {
  for (const std::string& t : tags) {
    if (t == tag) return true;
  }
  return false;
}

}  // namespace

// Counts route and result events in one pass. The outcome is decided by the caller and only copied
// into the correctness metric; nothing counted here changes it.
std::vector<EvalMetric> grade_retrieval_router_fixture(const fixture::EvalFixture& fixture,
                                                       const std::vector<kelvo_api::events::KelvoEvent>& events,
                                                       trace::EvalOutcome outcome) {
  if (!fixture.has_tag(kTag)) return {};
  std::uint64_t planned = 0, accepted = 0, ignored = 0, failed = 0;
  std::uint64_t useful = 0, irrelevant = 0, missing_promotion = 0, wrong_family = 0, unknown_tool = 0;
  std::uint64_t latency = 0, tokens = 0, discovery_first = 0, promotion_first = 0, first_useful_event = 0;
  std::optional<RetrievalMode> first_useful_path;
  // Counts from 1 and advances for every event, not just retrieval ones, which leaves 0 free to
  // mean "no useful result". With a planned route, an accepted route and then a useful result, the
  // first useful event is 3.
  std::uint64_t position = 0;
  for (const auto& event : events) {
    ++position;
    switch (event.variant()) {
      case EventKind::RetrievalRoutePlanned:
        ++planned;
        break;
      case EventKind::RetrievalRouteAccepted:
        ++accepted;
        break;
      case EventKind::RetrievalRouteIgnored:
        ++ignored;
        break;
      case EventKind::RetrievalRouteFailed:
        ++failed;
        break;
      case EventKind::RetrievalResultUsed: {
        const auto& measured = get_if<EventKind::RetrievalResultUsed>(event)->outcome;
        switch (measured.outcome) {
          case RetrievalOutcomeKind::Useful:
            ++useful;
            break;
          case RetrievalOutcomeKind::Irrelevant:
            ++irrelevant;
            break;
          case RetrievalOutcomeKind::MissingPromotion:
            ++missing_promotion;
            break;
          case RetrievalOutcomeKind::WrongToolFamily:
            ++wrong_family;
            break;
          case RetrievalOutcomeKind::UnknownTool:
            ++unknown_tool;
            break;
          // Other outcome kinds get no counter of their own, yet their latency, tokens and flags
          // are still added below.
          default:
            break;
        }
        // Latency and tokens are totals over every used result, whatever its outcome. Averages per
        // run are formed only in the report.
        latency += measured.latency_ms;
        tokens += measured.estimated_tokens_returned;
        discovery_first += measured.discovery_before_tool_use ? 1 : 0;
        promotion_first += measured.promotion_before_tool_use ? 1 : 0;
        // This counter has two sources: one for an outcome of WrongToolFamily, plus the attempts
        // recorded in the result. Such an outcome with 2 attempts adds 3, while a useful result
        // with 2 attempts adds 2.
        wrong_family += measured.wrong_tool_family_attempts;
        // Position is at least 1 here, so the zero test holds only until the first useful result;
        // later ones leave both values alone.
        if (measured.outcome == RetrievalOutcomeKind::Useful && first_useful_event == 0) {
          first_useful_event = position;
          // When the result names no path, the mode it was retrieved with stands in for it.
          first_useful_path = measured.first_useful_path.value_or(measured.mode);
        }
        break;
      }
      default:
        break;
    }
  }
  auto d = [](std::uint64_t n) { return static_cast<double>(n); };
  // Variant tags become 1 or 0, so the metrics alone tell which variant ran. A fixture with
  // neither router tag gets 0 for both on and off.
  auto flag = [&](std::string_view tag) { return fixture.has_tag(tag) ? 1.0 : 0.0; };
  using K = EvalMetricKind;
  std::vector<EvalMetric> out{
      make("retrieval_router_route_planned", K::Count, d(planned)),
      make("retrieval_router_route_accepted", K::Count, d(accepted)),
      make("retrieval_router_route_ignored", K::Count, d(ignored)),
      make("retrieval_router_route_failed", K::Count, d(failed)),
      make("retrieval_router_useful_results", K::Count, d(useful)),
      make("retrieval_router_irrelevant_searches", K::Count, d(irrelevant)),
      make("retrieval_router_discovery_before_tool_use", K::Count, d(discovery_first)),
      make("retrieval_router_promotion_before_tool_use", K::Count, d(promotion_first)),
      make("retrieval_router_wrong_tool_family", K::Count, d(wrong_family)),
      make("retrieval_router_unknown_tool", K::Count, d(unknown_tool)),
      make("retrieval_router_missing_promotion", K::Count, d(missing_promotion)),
      make("retrieval_router_latency_ms", K::Duration, d(latency), "ms"),
      make("retrieval_router_returned_tokens", K::Tokens, d(tokens), "tokens"),
      make("retrieval_router_first_useful_event", K::Count, d(first_useful_event)),
      make("retrieval_router_final_correctness", K::Outcome, outcome == trace::EvalOutcome::Pass ? 1.0 : 0.0),
      make("retrieval_router_on_variant", K::Outcome, flag("router:on")),
      make("retrieval_router_off_variant", K::Outcome, flag("router:off")),
      make("retrieval_router_deferred_context_variant", K::Outcome, flag("context:deferred")),
      make("retrieval_router_full_static_context_variant", K::Outcome, flag("context:full-static")),
  };
  // An empty optional equals no mode, so without a useful result all these metrics are 0;
  // otherwise at most one of them is 1. Every mode is written either way, which keeps the set of
  // metric names the same from run to run.
  for (const auto& [mode, name] : kModes) {
    out.push_back(make("retrieval_router_first_useful_path_" + std::string(name), K::Outcome,
                       first_useful_path == mode ? 1.0 : 0.0));
  }
  return out;
}

// Builds a table with one row per tagged result, then a table of averages per variant, then a
// fixed note on reading them.
std::string retrieval_router_markdown(const runner::report::EvalSuiteReport& suite) {
  using runner::markdown::tag_rest;
  // Holds pointers into suite.results, so the suite must outlive this list and its results must
  // not be moved meanwhile.
  std::vector<const runner::report::EvalFixtureResult*> selected;
  for (const auto& result : suite.results) {
    if (tagged(result.report.run.tags, kTag)) selected.push_back(&result);
  }
  if (selected.empty()) return {};
  std::string out =
      "\n## Retrieval Router Metrics\n\n| Fixture | Router | Context | Bucket | Planned | Accepted | Ignored | Failed | "
      "Useful | Irrelevant | Discovery first | Promotion first | Wrong family | Latency ms | Tokens | Correct |\n| --- | "
      "--- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n";
  // The order must follow the header above, from Planned to Tokens, because cells are written by
  // position. The remaining columns are written by hand around this loop.
  static constexpr std::string_view kColumns[] = {
      "retrieval_router_route_planned",       "retrieval_router_route_accepted",
      "retrieval_router_route_ignored",       "retrieval_router_route_failed",
      "retrieval_router_useful_results",      "retrieval_router_irrelevant_searches",
      "retrieval_router_discovery_before_tool_use", "retrieval_router_promotion_before_tool_use",
      "retrieval_router_wrong_tool_family",   "retrieval_router_latency_ms",
      "retrieval_router_returned_tokens"};
  for (const auto* result : selected) {
    const auto& tags = result->report.run.tags;
    const auto& metrics = result->report.metrics;
    // A missing router or context tag shows as "unknown", a missing bucket as "none", so the row
    // keeps its full number of cells.
    out += "| `" + result->fixture_id + "` | `" + tag_rest(tags, "router:").value_or("unknown") + "` | `" +
           tag_rest(tags, "context:").value_or("unknown") + "` | `" + tag_rest(tags, "bucket:").value_or("none") +
           "` |";
    for (std::string_view column : kColumns) out += " " + fixed0(metric(metrics, column)) + " |";
    out += std::string(" `") + (metric(metrics, "retrieval_router_final_correctness") >= 1 ? "pass" : "fail") + "` |\n";
  }
  out +=
      "\n## Retrieval Router Comparisons\n\n| Slice | Runs | Pass rate | Avg useful results | Avg ignored routes | Avg "
      "latency ms | Avg returned tokens |\n| --- | ---: | ---: | ---: | ---: | ---: | ---: |\n";
  // Slices overlap on purpose of comparison: a run tagged "router:on", "context:deferred" and
  // "bucket:20-50" adds to three rows, so the Runs column does not sum to the number of fixtures.
  static constexpr std::pair<std::string_view, std::string_view> kSlices[] = {
      {"router:", "on"},           {"router:", "off"},         {"context:", "deferred"}, {"context:", "full-static"},
      {"bucket:", "20-50"},        {"bucket:", "50-100"},      {"bucket:", "100-plus"}};
  for (const auto& [prefix, value] : kSlices) {
    double runs = 0, correct = 0, useful = 0, ignored = 0, latency = 0, tokens = 0;
    for (const auto* result : selected) {
      // A run without a tag of this prefix yields an empty optional, which differs from every
      // value and is skipped too.
      if (tag_rest(result->report.run.tags, prefix) != value) continue;
      const auto& metrics = result->report.metrics;
      runs += 1;
      correct += metric(metrics, "retrieval_router_final_correctness");
      useful += metric(metrics, "retrieval_router_useful_results");
      ignored += metric(metrics, "retrieval_router_route_ignored");
      latency += metric(metrics, "retrieval_router_latency_ms");
      tokens += metric(metrics, "retrieval_router_returned_tokens");
    }
    // Leaves out slices nobody ran, and keeps the divisions below away from zero.
    if (runs == 0) continue;
    // Correctness is stored as 1 or 0, so its sum is the number of passes: 3 correct out of 4 runs
    // gives 75 percent.
    out += "| `" + std::string(prefix) + std::string(value) + "` | " + fixed0(runs) + " | " +
           fixed1(correct / runs * 100) + "% | " + fixed1(useful / runs) + " | " + fixed1(ignored / runs) + " | " +
           fixed1(latency / runs) + " | " + fixed1(tokens / runs) + " |\n";
  }
  out +=
      "\nFailure diagnosis: routing failures usually surface as ignored or failed routes; stale or missing indexes "
      "surface through retrieval outcome metrics; discovery failures surface as missing promotion, unknown tool, or "
      "wrong tool-family noise.\n";
  return out;
}

}  // namespace kelvo_evals::retrieval_router
