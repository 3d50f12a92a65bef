/*
 * Renders a suite report as one Markdown document and stores it beside the JSON form of the same
 * report. Each section function appends its heading and table to one shared string, so the order
 * of the calls is the order of the document. Most cells are metrics looked up by name in a
 * fixture's result, while grouping and comparison rely on the tags of its run. Sections that
 * compare or group are left out when they have no rows; the plain per-fixture tables always print
 * their header. Nothing here changes the suite, and some tables hold pointers into its results
 * while they are built.
 */
#include "kelvo_evals/runner/report_files.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_evals/retrieval_router.hpp"
#include "kelvo_evals/runner/lazy_discovery.hpp"
#include "kelvo_evals/runner/markdown.hpp"
#include "kelvo_evals/runner/reliability.hpp"

namespace kelvo_evals::runner::report {

namespace fs = std::filesystem;
using markdown::fixed0;
using markdown::fixed1;
using markdown::metric;
using trace::EvalFailureClass;
using trace::EvalOutcome;

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added class. The return after it serves only values outside the enumeration.
std::string_view class_variant_name(EvalFailureClass c) {
  switch (c) {
    case EvalFailureClass::Model:
      return "Model";
    case EvalFailureClass::ToolSchema:
      return "ToolSchema";
    case EvalFailureClass::Runtime:
      return "Runtime";
    case EvalFailureClass::Environment:
      return "Environment";
    case EvalFailureClass::Provider:
      return "Provider";
    case EvalFailureClass::Verifier:
      return "Verifier";
    case EvalFailureClass::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

// Returned as a std::string so that callers can join it with + while building a row.
std::string outcome_name(EvalOutcome outcome) { return std::string(trace::outcome_variant_name(outcome)); }

// A dash marks a result without a failure class, which keeps it apart from one classed as Unknown.
std::string class_cell(const std::optional<EvalFailureClass>& c) {
  return c ? std::string(class_variant_name(*c)) : std::string("-");
}

std::string provider_model(const EvalFixtureResult& r) { return r.report.run.provider + "/" + r.report.run.model; }

// Compares the whole tag, so "speed_policy:on" does not match a longer tag that merely starts with
// it.
bool has_tag(const EvalFixtureResult& r, std::string_view tag) {
  for (const std::string& t : r.report.run.tags) {
    if (t == tag) return true;
  }
  return false;
}

// "| `id` | a | b | ... |\n" with each metric written with no decimals.
std::string metric_row(const EvalFixtureResult& r, std::initializer_list<std::string_view> names) {
  // The table header must have one column more than names has entries, in the same order, because
  // the fixture id fills the first cell. The row ends in a line feed, which the verification table
  // removes to add a cell of its own.
  std::string row = "| `" + r.fixture_id + "` |";
  for (std::string_view name : names) row += " " + fixed0(metric(r.report.metrics, name)) + " |";
  return row + "\n";
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement may contain what it replaces:
  // "a|b" becomes "a\|b" and the new pipe is not found again. The text to look for must not be
  // empty, as it would then match at every position and the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void header_and_pass_rates(const EvalSuiteReport& suite, std::string& out) {
  std::size_t passed = 0;
  // Maps a scope to its passed and total counts. The map sorts by name, so the model scopes come
  // before the tool scopes.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> scopes;
  for (const auto& r : suite.results) {
    const bool pass = r.report.outcome == EvalOutcome::Pass;
    passed += pass ? 1 : 0;
    // The first use of a scope creates its pair with both counts at 0; the binding is a reference,
    // so the additions reach the map.
    auto add = [&](const std::string& scope) {
      auto& [p, total] = scopes[scope];
      p += pass ? 1 : 0;
      total += 1;
    };
    add("model:" + provider_model(r));
    // One result may count in several scopes: with two tool tags it adds to three rows, the model
    // and both tools. The totals of the table therefore need not add up to the number of fixtures.
    for (const std::string& tag : r.report.run.tags) {
      if (tag.starts_with("tool:")) add(tag);
    }
  }
  out += "# Kelvo Eval Report\n\n- Suite: `" + suite.suite_id + "`\n- Fixtures: " + std::to_string(suite.results.size()) +
         "\n- Passed: " + std::to_string(passed) + "\n- Failed: " + std::to_string(suite.results.size() - passed) + "\n";
  out += "\n## Pass Rates\n\n| Scope | Passed | Total | Pass rate |\n| --- | ---: | ---: | ---: |\n";
  for (const auto& [scope, counts] : scopes) {
    // The total cannot be 0, since a scope exists only once a result has been added to it. With 2
    // of 3 passed the rate is about 66.67 before rounding.
    const double rate = static_cast<double>(counts.first) / static_cast<double>(counts.second) * 100;
    out += "| `" + scope + "` | " + std::to_string(counts.first) + " | " + std::to_string(counts.second) + " | " +
           fixed1(rate) + "% |\n";
  }
}

void fixtures_section(const EvalSuiteReport& suite, std::string& out) {
  out += "\n## Fixtures\n\n| Fixture | Outcome | Failure class | Trace excerpt |\n| --- | --- | --- | --- |\n";
  for (const auto& r : suite.results) {
    std::string excerpt;
    for (const auto& event : r.trace_excerpt) {
      // The separator goes in front of each event type but the first, so three events read "a -> b
      // -> c" and an empty excerpt leaves an empty cell.
      if (!excerpt.empty()) excerpt += " -> ";
      excerpt += event.event_type;
    }
    out += "| `" + r.fixture_id + "` | `" + outcome_name(r.report.outcome) + "` | `" +
           class_cell(r.report.failure_class) + "` | " + excerpt + " |\n";
    if (r.failure_message) {
      // Line feeds in the message become spaces, which keeps a message of several lines on a
      // single one.
      out += "\nFailure `" + r.fixture_id + "`: " + replaced(*r.failure_message, "\n", " ") + "\n\n";
    }
  }
}

// Writes two tables: one row for each result, then a comparison of the fixtures that ran both with
// and without the speed policy.
void speed_sections(const EvalSuiteReport& suite, std::string& out) {
  out +=
      "\n## Speed Metrics\n\n| Fixture | Policy | Wall ms | Model calls | Tool calls | Child tasks | Deadline remaining "
      "s | Outcome |\n| --- | --- | ---: | ---: | ---: | ---: | ---: | --- |\n";
  for (const auto& r : suite.results) {
    const auto& m = r.report.metrics;
    out += "| `" + r.fixture_id + "` | `" + (has_tag(r, "speed_policy:on") ? "on" : "off") + "` | " +
           fixed0(metric(m, "wall_time_ms")) + " | " + fixed0(metric(m, "model_calls")) + " | " +
           fixed0(metric(m, "tool_calls")) + " | " + fixed0(metric(m, "child_task_count")) + " | " +
           fixed0(metric(m, "deadline_remaining_seconds")) + " | `" + outcome_name(r.report.outcome) + "` |\n";
  }
  // Pairs the results by fixture id, baseline first and speed second. The pointers start out null
  // and refer to elements of suite.results, which stays unchanged meanwhile.
  std::map<std::string, std::pair<const EvalFixtureResult*, const EvalFixtureResult*>> sides;
  for (const auto& r : suite.results) {
    // The tag alone picks the side, and a result without it is the baseline. If a fixture ran
    // several times on one side, the last run in suite order is the one compared.
    auto& [baseline, speed] = sides[r.fixture_id];
    (has_tag(r, "speed_policy:on") ? speed : baseline) = &r;
  }
  std::string rows;
  for (const auto& [id, pair] : sides) {
    const auto* baseline = pair.first;
    const auto* speed = pair.second;
    // A fixture that ran on one side only has nothing to compare with and gets no row here, though
    // it is listed in the table above.
    if (baseline == nullptr || speed == nullptr) continue;
    const auto& b = baseline->report.metrics;
    const auto& s = speed->report.metrics;
    // Quality compares the outcomes alone; two failures with different failure classes still count
    // as matched.
    const std::string quality =
        baseline->report.outcome == speed->report.outcome
            ? "matched `" + outcome_name(speed->report.outcome) + "`"
            : "changed `" + outcome_name(baseline->report.outcome) + "` -> `" + outcome_name(speed->report.outcome) +
                  "`";
    // The delta is speed minus baseline, so a negative number means the speed run was faster: 1200
    // ms against 900 ms gives -300.
    rows += "| `" + id + "` | " + fixed0(metric(b, "wall_time_ms")) + " | " + fixed0(metric(s, "wall_time_ms")) +
            " | " + fixed0(metric(s, "wall_time_ms") - metric(b, "wall_time_ms")) + " | " +
            fixed0(metric(b, "model_calls")) + " | " + fixed0(metric(s, "model_calls")) + " | " +
            fixed0(metric(b, "tool_calls")) + " | " + fixed0(metric(s, "tool_calls")) + " | " +
            fixed0(metric(b, "child_task_count")) + " | " + fixed0(metric(s, "child_task_count")) + " | " + quality +
            " |\n";
  }
  // The rows are built before the heading so that the section can be dropped whole when no fixture
  // has both sides.
  if (rows.empty()) return;
  out +=
      "\n## Speed Policy Comparison\n\n| Fixture | Baseline wall ms | Speed wall ms | Delta ms | Baseline model calls | "
      "Speed model calls | Baseline tool calls | Speed tool calls | Baseline child tasks | Speed child tasks | Quality "
      "|\n| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n" +
      rows;
}

void search_section(const EvalSuiteReport& suite, std::string& out) {
  out +=
      "\n## Search Metrics\n\n| Fixture | Grep calls | Indexed | Scan | Fallback | Candidate files | Verified files | "
      "Grep elapsed ms | Index bytes | Index build ms |\n| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | "
      "---: |\n";
  for (const auto& r : suite.results) {
    out += metric_row(r, {"grep_calls", "grep_indexed_calls", "grep_scan_calls", "grep_fallback_calls",
                          "grep_candidate_files", "grep_verified_files", "grep_elapsed_ms", "grep_index_bytes",
                          "grep_index_build_time_ms"});
  }
}

// Puts the runs of one fixture under different profiles next to each other; results without a
// profile tag are left out.
void profile_section(const EvalSuiteReport& suite, std::string& out) {
  struct Row {
    // The sort keys are copies, while result points into the suite and is valid only as long as
    // the suite is.
    std::string fixture, profile;
    const EvalFixtureResult* result;
  };
  std::vector<Row> rows;
  for (const auto& r : suite.results) {
    if (auto profile = markdown::tag_rest(r.report.run.tags, "profile:")) rows.push_back({r.fixture_id, *profile, &r});
  }
  if (rows.empty()) return;
  // Sorted by fixture, then profile. The stable sort keeps repeated runs of the same pair in run
  // order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.fixture, a.profile) < std::tie(b.fixture, b.profile);
  });
  out +=
      "\n## Model Profile Deltas\n\n| Fixture | Profile | Outcome | Failure class | Wall ms | Model calls | Tool calls "
      "|\n| --- | --- | --- | --- | ---: | ---: | ---: |\n";
  for (const Row& row : rows) {
    const auto& m = row.result->report.metrics;
    out += "| `" + row.fixture + "` | `" + row.profile + "` | `" + outcome_name(row.result->report.outcome) + "` | `" +
           class_cell(row.result->report.failure_class) + "` | " + fixed0(metric(m, "wall_time_ms")) + " | " +
           fixed0(metric(m, "model_calls")) + " | " + fixed0(metric(m, "tool_calls")) + " |\n";
  }
  out +=
      "\nRecommended profile changes should be made only when this table shows an improved failure class or "
      "equivalent quality with lower wall/model/tool cost.\n";
}

// Writes three tables, each with a row for every result. Only the last needs more than metric_row,
// because its final cell is text and not a number.
void context_ledger_verification(const EvalSuiteReport& suite, std::string& out) {
  out +=
      "\n## Context Metrics\n\n| Fixture | Context tokens | Context bytes | Entrypoint candidates | Entrypoint injection "
      "event | First relevant read event | Irrelevant reads | Truncation follow-ups | Tool output truncations |\n| --- "
      "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n";
  for (const auto& r : suite.results) {
    out += metric_row(r, {"context_estimated_tokens", "context_bytes", "entrypoint_candidates",
                          "entrypoint_injection_event", "first_relevant_file_read_event", "irrelevant_file_reads",
                          "truncation_follow_ups", "tool_output_truncations"});
  }
  out += "\n## Task Ledger Metrics\n\n| Fixture | Updates | Tasks | Completed |\n| --- | ---: | ---: | ---: |\n";
  for (const auto& r : suite.results) {
    out += metric_row(r, {"task_ledger_updates", "task_ledger_tasks", "task_ledger_completed"});
  }
  out +=
      "\n## Verification Metrics\n\n| Fixture | Required | Completed | Failed | Skipped | Open gaps | Remaining gaps "
      "|\n| --- | ---: | ---: | ---: | ---: | ---: | --- |\n";
  for (const auto& r : suite.results) {
    std::string gaps = "-";
    // This cell comes from the stored trace excerpt, unlike the numbers beside it. Its text is
    // fixed, so one failed verification is enough and the search can stop.
    for (auto it = r.trace_excerpt.rbegin(); it != r.trace_excerpt.rend(); ++it) {
      if (it->event_type == "verification_completed" && it->is_error) {
        gaps = "see failure message or verification trace";
        break;
      }
    }
    // A bare pipe would open a new cell and a line feed would end the row, so both are replaced
    // before the text enters the table.
    gaps = replaced(replaced(std::move(gaps), "|", "\\|"), "\n", " ");
    std::string row = metric_row(r, {"verification_required", "verification_completed", "verification_failed",
                                     "verification_skipped", "verification_open_gaps"});
    row.pop_back();  // the line feed; the gaps cell follows
    out += row + " " + gaps + " |\n";
  }
}

// Counts the results that did not pass by tool, model and failure class; timeouts and harness
// errors are included, as anything but Pass goes in.
void failure_groups(const EvalSuiteReport& suite, std::string& out) {
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> groups;
  for (const auto& r : suite.results) {
    if (r.report.outcome == EvalOutcome::Pass) continue;
    const std::string tool = markdown::tag_rest(r.report.run.tags, "tool:").value_or("unknown");
    // A result without a class shares the group of those classed as Unknown, unlike the other
    // tables, which show a dash for it.
    const std::string cls =
        r.report.failure_class ? std::string(class_variant_name(*r.report.failure_class)) : std::string("Unknown");
    ++groups[{tool, provider_model(r), cls}];
  }
  if (groups.empty()) return;
  out += "\n## Failure Groups\n\n| Tool | Model | Failure class | Count |\n| --- | --- | --- | --- |\n";
  for (const auto& [key, count] : groups) {
    out += "| `" + std::get<0>(key) + "` | `" + std::get<1>(key) + "` | `" + std::get<2>(key) + "` | " +
           std::to_string(count) + " |\n";
  }
}

void write_report_file(const fs::path& path, std::string_view text) {
  // Reports are meant to be shared: the usual permissions, not 0600.
  kelvo_base::write_file_atomic(path, text, 0666u & ~kelvo_base::process_umask());
}

}  // namespace

// Each section opens with a line feed of its own, which leaves an empty line after the table
// before it. The header has to come first, as it starts the document with the title.
std::string eval_report_markdown(const EvalSuiteReport& suite) {
  std::string out;
  header_and_pass_rates(suite, out);
  fixtures_section(suite, out);
  speed_sections(suite, out);
  search_section(suite, out);
  profile_section(suite, out);
  context_ledger_verification(suite, out);
  out += retrieval_router::retrieval_router_markdown(suite);
  out += lazy_discovery::lazy_discovery_markdown(suite);
  out += reliability::reliability_markdown(suite);
  failure_groups(suite, out);
  return out;
}

void write_eval_report_files(const EvalSuiteReport& suite, const fs::path& output_dir) {
  // An existing folder is accepted; a folder that cannot be created throws before anything is
  // written.
  fs::create_directories(output_dir);
  write_report_file(output_dir / "eval-run.json", kelvo_base::to_json_pretty(suite));
  // The Markdown is rendered only after the JSON is stored, so an exception while rendering still
  // leaves the full results on disk.
  write_report_file(output_dir / "eval-report.md", eval_report_markdown(suite));
}

}  // namespace kelvo_evals::runner::report
