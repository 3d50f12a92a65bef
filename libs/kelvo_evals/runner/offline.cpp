#include "kelvo_evals/runner/offline.hpp"

#include <chrono>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_evals/retrieval_router.hpp"
#include "kelvo_evals/runner/lazy_discovery.hpp"
#include "kelvo_evals/runner/reliability.hpp"
#include "kelvo_evals/runner/runtime_harness.hpp"
#include "kelvo_evals/runner/workspace.hpp"

namespace kelvo_evals::runner::offline {

namespace fs = std::filesystem;
using trace::EvalFailureClass;
using trace::EvalOutcome;

namespace {

// How long a finished or abandoned turn gets to clean up before its
// workspace is removed under it.
constexpr std::chrono::seconds kTurnCleanupWait{5};

void append(std::vector<trace::EvalMetric>& into, std::vector<trace::EvalMetric> more) {
  for (auto& m : more) into.push_back(std::move(m));
}

}  // namespace

std::string suite_id_for(const fs::path& fixture_dir) {
  fs::path name = fixture_dir.filename();
  // "evals/" names its folder like "evals".
  if (name.empty()) name = fixture_dir.parent_path().filename();
  const std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || !kelvo_base::is_valid_utf8(text)) return "fixtures";
  return text;
}

kelvo_base::Task<report::EvalFixtureResult> run_offline_fixture(fixture::EvalFixture fixture, EvalProfileRun profile,
                                                                EvalSpeedPolicyRun speed, SuiteIdentity identity) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  workspace::EvalWorkspace ws = workspace::create_workspace(fixture);
  const std::string thread_id = "eval-" + fixture.id;
  std::string turn_id = "setup-failed";
  runtime_harness::RunVerdict verdict;
  runtime_harness::CollectedTurn turn;

  bool setup_ok = true;
  try {
    auto setup = run_workspace_setup(fixture, ws.path());
    co_await std::move(setup);
  } catch (const std::exception& e) {
    setup_ok = false;
    verdict = {EvalOutcome::HarnessError, EvalFailureClass::Environment, std::string(e.what())};
  }

  if (setup_ok) {
    runtime_harness::FakeRuntimeSettings settings;
    settings.provider = identity.provider;
    settings.model = profile.model;
    settings.runtime_profile = speed.runtime_profile;
    settings.speed_policy_enabled = speed.speed_policy_enabled;
    settings.deadline_seconds = runtime_harness::turn_deadline_seconds(fixture);
    std::shared_ptr<kelvo_core::runtime::Runtime> runtime =
        runtime_harness::build_fake_runtime(fixture, ws.path(), settings);
    kelvo_api::events::EventReceiver events = runtime->subscribe_events();
    kelvo_core::runtime::StartTurnRequest request(thread_id, fixture.prompt, {}, ws.path().string(), identity.provider,
                                                  profile.model, std::nullopt, {}, std::nullopt, std::nullopt,
                                                  fixture.expected.task_ledger_required);
    auto starting = runtime->start_turn(std::move(request));
    turn_id = co_await std::move(starting);
    const std::uint64_t limit_ms = runtime_harness::collection_limit_ms(fixture);
    auto collecting =
        runtime_harness::collect_turn_events(events, thread_id, turn_id, turn, std::chrono::milliseconds(limit_ms));
    const runtime_harness::CollectResult collected = co_await std::move(collecting);
    verdict = runtime_harness::verdict_for(collected, limit_ms);
    // The turn's task must be gone before its workspace is.
    auto draining = runtime->drain_active_turns(kTurnCleanupWait);
    co_await std::move(draining);
  }

  if (auto injection = reliability::fixture_reliability_injection(fixture, thread_id, turn_id)) {
    for (auto& event : injection->events) turn.events.push_back(std::move(event));
    if (injection->outcome) verdict.outcome = *injection->outcome;
    if (injection->failure_class) verdict.failure_class = injection->failure_class;
    if (injection->error) verdict.failure_message = injection->error;
  }

  if (verdict.outcome == EvalOutcome::Pass) {
    try {
      auto grading = grade_expected_evidence(fixture, ws.path(), turn.final_answer);
      co_await std::move(grading);
    } catch (const std::exception& e) {
      verdict = {EvalOutcome::Fail, failure_class_for_fixture(fixture), std::string(e.what())};
    }
  }
  if (verdict.outcome == EvalOutcome::Pass) {
    try {
      grade_task_ledger_requirement(fixture, turn.events);
    } catch (const std::exception& e) {
      verdict = {EvalOutcome::Fail, EvalFailureClass::Verifier, std::string(e.what())};
    }
  }

  trace::EvalTrajectory trajectory{thread_id, turn_id, {}};
  for (const auto& event : turn.events) {
    if (auto entry = trace::EvalTrajectoryEvent::from_event(event)) trajectory.events.push_back(std::move(*entry));
  }
  const auto wall_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());

  std::vector<trace::EvalMetric> metrics = report::eval_metrics(turn.events, wall_ms, verdict.outcome);
  append(metrics, fixture_metrics::fixture_command_check_metrics(fixture, verdict.outcome));
  append(metrics, lazy_discovery::lazy_discovery_metrics(fixture, turn.events, verdict.outcome));
  append(metrics, retrieval_router::grade_retrieval_router_fixture(fixture, turn.events, verdict.outcome));

  report::EvalFixtureResult result;
  result.fixture_id = fixture.id;
  result.title = fixture.title;
  result.workspace = ws.path().string();
  result.final_answer = std::move(turn.final_answer);
  result.trace_excerpt = report::trajectory_excerpt(trajectory);
  result.failure_message = std::move(verdict.failure_message);
  trace::EvalRun& run = result.report.run;
  run.suite_id = identity.suite_id;
  run.run_id = identity.run_id;
  run.provider = identity.provider;
  run.model = profile.model;
  run.started_at = kelvo_base::DateTime::now_utc();
  run.tags = fixture.tags;
  run.tags.push_back(speed.label);
  if (profile.label) run.tags.push_back(*profile.label);
  result.report.outcome = verdict.outcome;
  result.report.failure_class = verdict.failure_class;
  result.report.trajectory = std::move(trajectory);
  result.report.metrics = std::move(metrics);
  co_return result;
}

kelvo_base::Task<report::EvalSuiteReport> run_offline_eval_suite(SuiteOptions options) {
  const fs::path folder(options.fixture_dir);
  const std::vector<fixture::EvalFixture> fixtures = load_eval_fixtures(folder);
  if (fixtures.empty()) throw kelvo_base::Error("no canonical eval fixtures found in " + options.fixture_dir);
  report::EvalSuiteReport suite;
  suite.generated_at = kelvo_base::format_rfc3339(kelvo_base::DateTime::now_utc());
  SuiteIdentity identity{suite_id_for(folder), "eval-" + kelvo_base::new_uuid_v4(), options.provider};
  const auto speeds = speed_policy_runs(options.speed_policy_mode, options.runtime_profile);
  const auto profiles = profile_runs(options.profile_mode, options.model);
  for (const auto& fixture : fixtures) {
    for (const auto& profile : profiles) {
      for (const auto& speed : speeds) {
        auto running = run_offline_fixture(fixture, profile, speed, identity);
        suite.results.push_back(co_await std::move(running));
      }
    }
  }
  suite.suite_id = identity.suite_id;
  suite.fixture_dir = options.fixture_dir;
  suite.output_dir = options.output_dir.string();
  suite.offline = true;
  co_return suite;
}

}  // namespace kelvo_evals::runner::offline
