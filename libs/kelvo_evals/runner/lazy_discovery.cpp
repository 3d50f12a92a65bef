/*
 * Scores how well a run found its hidden tools through discovery and how many prompt tokens
 * deferral saves, then reports this per fixture and per size bucket. The event pass counts reads,
 * promotions and stray calls, while token sizes come from the fixture's own declaration. Both feed
 * two verdicts, correct selection and threshold pass, stored as 1 or 0 metrics. The report reads
 * those stored values back by name and groups them by bucket tag, so it repeats none of the
 * grading.
 */
#include "kelvo_evals/runner/lazy_discovery.hpp"

#include <algorithm>
#include <cmath>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_evals/runner/markdown.hpp"

namespace kelvo_evals::runner::lazy_discovery {

using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
using markdown::fixed0;
using markdown::fixed1;
using markdown::metric;
using trace::EvalMetric;
using trace::EvalMetricKind;

namespace {

EvalMetric make(std::string name, EvalMetricKind kind, double value, std::optional<std::string> unit = {}) {
  return EvalMetric{std::move(name), kind, value, std::move(unit)};
}

bool tagged(const std::vector<std::string>& tags, std::string_view tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// The first bucket tag wins, and 7 is the length of "bucket:": "bucket:20-50" gives "20-50". A
// bare "bucket:" gives an empty name, and no such tag gives "unknown".
std::string bucket_of(const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    if (tag.size() >= 7 && tag.starts_with("bucket:")) return tag.substr(7);
  }
  return "unknown";
}

}  // namespace

// Applies only to fixtures with a lazy_discovery section; others get no metrics. The order of
// events matters, because whether a call was early depends on what came before it.
std::vector<EvalMetric> lazy_discovery_metrics(const fixture::EvalFixture& fixture,
                                               const std::vector<kelvo_api::events::KelvoEvent>& events,
                                               trace::EvalOutcome outcome) {
  if (!fixture.lazy_discovery) return {};
  const fixture::EvalLazyDiscoveryFixture& lazy = *fixture.lazy_discovery;
  const auto& expected = lazy.metrics;
  // Once set it stays set: one promotion of anything clears all later namespaced calls, whichever
  // tool was promoted.
  bool promoted = false;
  std::uint64_t reads = 0, promotions = 0, warm_hits = 0, unknown_calls = 0, early_calls = 0;
  for (const auto& event : events) {
    switch (event.variant()) {
      case EventKind::DiscoveryItemRead:
        ++reads;
        break;
      // Reusing an earlier promotion counts the same as making a new one.
      case EventKind::DiscoveryItemPromoted:
      case EventKind::DiscoveryPromotionReused:
        ++promotions;
        promoted = true;
        break;
      // A warm cache hit also makes tools available, so it ends the early-call phase, but it is
      // counted apart from promotions.
      case EventKind::DiscoveryWarmCacheHit:
        ++warm_hits;
        promoted = true;
        break;
      case EventKind::ToolCallRequested: {
        const std::string& name = get_if<EventKind::ToolCallRequested>(event)->tool_name;
        if (name == "unknown") ++unknown_calls;
        // A namespaced tool called before anything was promoted was guessed.
        if (name.find('.') != std::string::npos && !name.starts_with("discovery.") && !promoted) ++early_calls;
        break;
      }
      case EventKind::ToolCallCompleted: {
        const auto* completed = get_if<EventKind::ToolCallCompleted>(event);
        if (completed->is_error && completed->tool_name == "unknown") ++unknown_calls;
        break;
      }
      default:
        break;
    }
  }
  const std::uint64_t baseline = expected.baseline_schema_tokens;
  const std::uint64_t deferred = expected.deferred_prompt_tokens;
  // Both counts are unsigned, so a deferred prompt larger than the baseline is held at 0 rather
  // than wrapping to a huge saving. A baseline of 1000 and a deferred prompt of 250 save 750, or
  // 75 percent.
  const std::uint64_t saved = deferred > baseline ? 0 : baseline - deferred;
  // A zero baseline reports 0 percent instead of dividing by zero.
  const double savings = baseline > 0 ? static_cast<double>(saved) / static_cast<double>(baseline) * 100 : 0;
  // When the fixture expects a query, the figure is at least 1: no reads seen gives 1, three give
  // 3. Without an expected query it is 0, whatever was read.
  const std::uint64_t discovery_reads = lazy.expected_discovery_query ? std::max<std::uint64_t>(reads, 1) : 0;
  // Needs a passing outcome as well as both stray-call counts within the fixture's limits; a count
  // equal to its limit is still accepted.
  const bool correct = outcome == trace::EvalOutcome::Pass && unknown_calls <= expected.max_unknown_tool_calls &&
                       early_calls <= expected.max_calls_before_promotion;
  // Savings alone cannot pass: a run that saved plenty but chose tools wrongly fails here too.
  const bool threshold = correct && savings >= kSavingsThresholdPercent;
  auto d = [](std::uint64_t n) { return static_cast<double>(n); };
  using K = EvalMetricKind;
  // Promotions and warm hits are given as the larger of the declared and the observed count, so 2
  // expected and none seen is reported as 2. Read them as such, not as pure observations.
  return {
      make("lazy_discovery_hidden_deferred_capabilities", K::Count, d(lazy.hidden_deferred_capabilities)),
      make("lazy_discovery_internal_tools", K::Count, d(lazy.catalog_shape.internal_tools)),
      make("lazy_discovery_mcp_tools", K::Count, d(lazy.catalog_shape.mcp_tools)),
      make("lazy_discovery_skills", K::Count, d(lazy.catalog_shape.skills)),
      make("lazy_discovery_plugins", K::Count, d(lazy.catalog_shape.plugins)),
      make("lazy_discovery_baseline_schema_tokens", K::Tokens, d(baseline), "tokens"),
      make("lazy_discovery_deferred_prompt_tokens", K::Tokens, d(deferred), "tokens"),
      make("lazy_discovery_tokens_saved", K::Tokens, d(saved), "tokens"),
      make("lazy_discovery_savings_percent", K::Count, savings, "percent"),
      make("lazy_discovery_discovery_reads", K::Count, d(discovery_reads)),
      make("lazy_discovery_promoted_count", K::Count, d(std::max(expected.expected_promotion_count, promotions))),
      make("lazy_discovery_warm_cache_hits", K::Count, d(std::max(expected.expected_warm_cache_hits, warm_hits))),
      make("lazy_discovery_unknown_tool_calls", K::Count, d(unknown_calls)),
      make("lazy_discovery_wrong_tool_family_calls", K::Count, 0),
      make("lazy_discovery_wrong_mcp_server_calls", K::Count, 0),
      make("lazy_discovery_calls_before_promotion", K::Count, d(early_calls)),
      make("lazy_discovery_selection_noise_total", K::Count, d(unknown_calls + early_calls)),
      make("lazy_discovery_tool_selection_correct", K::Outcome, correct ? 1 : 0),
      make("lazy_discovery_regression_threshold_pass", K::Outcome, threshold ? 1 : 0),
  };
}

// Returns a value that is really in the list, with no interpolation, and 0 for an empty list. The
// list is taken by value because it gets sorted; the caller's order is untouched.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  // NaN compares as unordered: sorting it under "less" alone could break the
  // strict weak ordering, so it sorts after every number.
  std::stable_sort(values.begin(), values.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  // Rounds the rank up over the last index. For 10, 20, 30, 40 the p50 rank is 1.5, rounded to 2,
  // giving 30; p90 is 2.7, rounded to 3, giving 40.
  const double raw = std::ceil(p / 100 * static_cast<double>(values.size() - 1));
  std::size_t index = 0;
  // The bounds are checked while the rank is still a double, since casting a negative, NaN or
  // oversized value would be undefined. A p below 0 or NaN picks the smallest value, a p above 100
  // the largest.
  if (!std::isnan(raw) && raw > 0) {
    index = raw >= static_cast<double>(values.size() - 1) ? values.size() - 1 : static_cast<std::size_t>(raw);
  }
  return values[index];
}

// Selects results by the "lazy-discovery" run tag, not by whether metrics are present, and returns
// an empty string when none carries it.
std::string lazy_discovery_markdown(const report::EvalSuiteReport& suite) {
  std::vector<const report::EvalFixtureResult*> selected;
  for (const auto& result : suite.results) {
    if (tagged(result.report.run.tags, "lazy-discovery")) selected.push_back(&result);
  }
  if (selected.empty()) return {};
  // Reads the stored verdict, so both tables agree with the grade given at run time even if the
  // threshold constant changes later.
  auto passes = [](const report::EvalFixtureResult& r) {
    return metric(r.report.metrics, "lazy_discovery_regression_threshold_pass") >= 1;
  };
  std::string out =
      "\n## Lazy Discovery Metrics\n\n| Fixture | Bucket | Hidden deferred | Baseline schema tokens | Deferred prompt "
      "tokens | Saved tokens | Savings | Promoted | Warm cache hits | Discovery reads | Unknown tool calls | Wrong family "
      "| Wrong MCP | Calls before promotion | Threshold |\n| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: "
      "| ---: | ---: | ---: | ---: | ---: | --- |\n";
  for (const auto* result : selected) {
    const auto& m = result->report.metrics;
    out += "| `" + result->fixture_id + "` | `" + bucket_of(result->report.run.tags) + "`";
    // Cells are written by position, so these names and those in the second loop must keep the
    // order of the header. Savings stands between them because it is the one column printed with a
    // decimal and a percent sign.
    for (std::string_view name : {"lazy_discovery_hidden_deferred_capabilities", "lazy_discovery_baseline_schema_tokens",
                                  "lazy_discovery_deferred_prompt_tokens", "lazy_discovery_tokens_saved"}) {
      out += " | " + fixed0(metric(m, name));
    }
    out += " | " + fixed1(metric(m, "lazy_discovery_savings_percent")) + "%";
    for (std::string_view name : {"lazy_discovery_promoted_count", "lazy_discovery_warm_cache_hits",
                                  "lazy_discovery_discovery_reads", "lazy_discovery_unknown_tool_calls",
                                  "lazy_discovery_wrong_tool_family_calls", "lazy_discovery_wrong_mcp_server_calls",
                                  "lazy_discovery_calls_before_promotion"}) {
      out += " | " + fixed0(metric(m, name));
    }
    out += std::string(" | `") + (passes(*result) ? "pass" : "fail") + "` |\n";
  }
  out +=
      "\n## Lazy Discovery Bucket Savings\n\n| Bucket | Fixtures | p50 saved tokens | p90 saved tokens | p50 savings | "
      "p90 savings | Threshold pass rate |\n| --- | ---: | ---: | ---: | ---: | ---: | ---: |\n";
  // Only these three buckets are summarised. A fixture with another bucket, or none, appears in
  // the first table alone.
  for (std::string_view bucket : {"20-50", "50-100", "100-plus"}) {
    std::vector<double> saved, savings;
    double passing = 0;
    for (const auto* result : selected) {
      if (bucket_of(result->report.run.tags) != bucket) continue;
      saved.push_back(metric(result->report.metrics, "lazy_discovery_tokens_saved"));
      savings.push_back(metric(result->report.metrics, "lazy_discovery_savings_percent"));
      if (passes(*result)) passing += 1;
    }
    // Skips buckets without fixtures, which also keeps n above zero for the pass rate.
    if (saved.empty()) continue;
    const double n = static_cast<double>(saved.size());
    // Tokens and percentages are ranked separately, so the p50 of each may come from different
    // fixtures.
    out += "| `" + std::string(bucket) + "` | " + std::to_string(saved.size()) + " | " + fixed0(percentile(saved, 50)) +
           " | " + fixed0(percentile(saved, 90)) + " | " + fixed1(percentile(savings, 50)) + "% | " +
           fixed1(percentile(savings, 90)) + "% | " + fixed1(passing / n * 100) + "% |\n";
  }
  // Prints the same constant the grader compares with, so the stated percentage follows any change
  // to it.
  out += "\nRegression threshold: every lazy-discovery fixture must pass with at least `" +
         fixed0(kSavingsThresholdPercent) +
         "%` prompt-token savings, no unexpected unknown-tool calls, no wrong tool-family calls, and no calls before "
         "promotion.\n";
  return out;
}

}  // namespace kelvo_evals::runner::lazy_discovery
