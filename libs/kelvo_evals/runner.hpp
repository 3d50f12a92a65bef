// Loading a fixture folder, and the run variants that multiply each fixture:
// the speed-policy mode and the model-profile mode of `kelvo eval run`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_evals/fixture.hpp"

namespace kelvo_evals::runner {

// Every fixture under `folder` (subfolders too), sorted by id byte by byte;
// equal ids keep the order they were found in. JSON files without an
// "expected" object are not fixtures and are passed over; any other read,
// parse or fixture error fails the whole load (kelvo_base::Error).
std::vector<fixture::EvalFixture> load_eval_fixtures(const std::filesystem::path& folder);
// Appends the fixtures of `folder` and its subfolders, depth first, unsorted.
void load_eval_fixtures_from_dir(const std::filesystem::path& folder, std::vector<fixture::EvalFixture>& out);

enum class EvalSpeedPolicyMode { Off, On, Both };

struct EvalSpeedPolicyRun {
  std::string label;  // "speed_policy:off" or "speed_policy:on"
  kelvo_api::inference_request::RuntimeProfile runtime_profile;
  bool speed_policy_enabled = false;
  friend bool operator==(const EvalSpeedPolicyRun&, const EvalSpeedPolicyRun&) = default;
};

// Exact, case-sensitive: "off", "on", "both".
EvalSpeedPolicyMode speed_policy_mode_from_str(std::string_view word);
// Only Off passes `profile` through; On and Both run with the eval profile.
std::vector<EvalSpeedPolicyRun> speed_policy_runs(EvalSpeedPolicyMode mode,
                                                  kelvo_api::inference_request::RuntimeProfile profile);

enum class EvalProfileMode { Off, All };

struct EvalProfileRun {
  std::string model;
  std::optional<std::string> label;
  friend bool operator==(const EvalProfileRun&, const EvalProfileRun&) = default;
};

// Exact, case-sensitive: "off", "all".
EvalProfileMode profile_mode_from_str(std::string_view word);
std::vector<EvalProfileRun> profile_runs(EvalProfileMode mode, std::string_view model);

}  // namespace kelvo_evals::runner
