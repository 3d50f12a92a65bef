// One offline eval run: every fixture of a folder, crossed with the profile
// and speed-policy variants, each run as one turn on the scripted runtime in
// a fresh workspace, graded, measured and collected into the suite report.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_evals/fixture.hpp"
#include "kelvo_evals/runner.hpp"
#include "kelvo_evals/runner/report.hpp"

namespace kelvo_evals::runner::offline {

// What every fixture run of one invocation shares.
struct SuiteIdentity {
  std::string suite_id;
  std::string run_id;  // "eval-<uuid>"
  std::string provider = "mock";
};

// Throws only when the workspace cannot be created, the runtime cannot be
// built or the turn cannot be started; everything else is graded into the
// result.
kelvo_base::Task<report::EvalFixtureResult> run_offline_fixture(fixture::EvalFixture fixture, EvalProfileRun profile,
                                                                EvalSpeedPolicyRun speed, SuiteIdentity identity);

struct SuiteOptions {
  std::string fixture_dir;  // as the user wrote it
  std::filesystem::path output_dir;
  std::string provider = "mock";
  std::string model = "mock";
  EvalProfileMode profile_mode = EvalProfileMode::Off;
  kelvo_api::inference_request::RuntimeProfile runtime_profile =
      kelvo_api::inference_request::RuntimeProfile::Interactive;
  EvalSpeedPolicyMode speed_policy_mode = EvalSpeedPolicyMode::Off;
};

// The final folder name, or "fixtures" when it has none that is text.
std::string suite_id_for(const std::filesystem::path& fixture_dir);

// Loads, runs every fixture and variant in order and returns the report
// (not yet written). Throws "no canonical eval fixtures found in <dir>" for a
// folder without fixtures.
kelvo_base::Task<report::EvalSuiteReport> run_offline_eval_suite(SuiteOptions options);

}  // namespace kelvo_evals::runner::offline
