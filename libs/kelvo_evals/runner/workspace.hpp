// The fresh folder a fixture runs in, its setup commands, and the grading of
// what the run left behind: expected files, the final answer, check commands
// and the task ledger. Every check reports the first failure only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_evals/fixture.hpp"
#include "kelvo_evals/trace.hpp"

namespace kelvo_evals::runner {

namespace workspace {

// Owns one temporary folder: destroying it removes the folder and all in it
// (a failure to remove is ignored).
class EvalWorkspace {
 public:
  explicit EvalWorkspace(std::filesystem::path path) : path_(std::move(path)) {}
  EvalWorkspace(EvalWorkspace&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  EvalWorkspace& operator=(EvalWorkspace&&) = delete;
  EvalWorkspace(const EvalWorkspace&) = delete;
  ~EvalWorkspace();
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// "<tmp>/kelvo-eval-<id>-<uuid>" holding the fixture's files. A path that is
// absolute or climbs with ".." is refused; a refusal or an I/O failure
// removes the folder again.
EvalWorkspace create_workspace(const fixture::EvalFixture& fixture);

}  // namespace workspace

// `sh -c <command>` in `folder`, both outputs captured. Throws (with context
// "failed to run `<command>`") when it cannot start.
kelvo_base::Task<kelvo_base::ProcessOutput> run_shell_command(std::string command, std::filesystem::path folder);

// The setup commands in order; the first unsuccessful one fails the setup.
kelvo_base::Task<void> run_workspace_setup(const fixture::EvalFixture& fixture, std::filesystem::path folder);

// Throws kelvo_base::Error naming the first failed check.
kelvo_base::Task<void> grade_expected_evidence(const fixture::EvalFixture& fixture, std::filesystem::path folder,
                                               std::string final_answer);

// The class of an evidence failure: "tool-misuse" before
// "verification-before-final", else the model's.
trace::EvalFailureClass failure_class_for_fixture(const fixture::EvalFixture& fixture);

// Throws kelvo_base::Error when the fixture wants a task ledger and the
// turn's last ledger update is missing, empty or has open tasks.
void grade_task_ledger_requirement(const fixture::EvalFixture& fixture,
                                   const std::vector<kelvo_api::events::EventEnvelope>& events);
void grade_task_ledger_requirement(const fixture::EvalFixture& fixture,
                                   const std::vector<kelvo_api::events::KelvoEvent>& events);

namespace fixture_metrics {
// "verifier_command_checks_required" and "..._completed" (0 unless passed).
std::vector<trace::EvalMetric> fixture_command_check_metrics(const fixture::EvalFixture& fixture,
                                                             trace::EvalOutcome outcome);
}  // namespace fixture_metrics

}  // namespace kelvo_evals::runner
