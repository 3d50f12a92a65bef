/*
 * Finds the fixtures under a folder and expands the command-line mode words into lists of run
 * variants. Loading walks the tree, filters by extension and JSON shape, converts, and sorts once
 * at the end. The variant helpers are pure: a word becomes a mode, and the mode becomes the runs
 * in the order they are to be listed.
 */
#include "kelvo_evals/runner.hpp"

#include <algorithm>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_evals::runner {

namespace fs = std::filesystem;
using fixture::EvalFixture;
using kelvo_api::inference_request::RuntimeProfile;

namespace {

// Other JSON files may share the folder: only an object with an "expected"
// object is read as a fixture.
bool looks_like_fixture(const kelvo_base::Json& value) {
  // A top-level array, number or string is passed over here, not reported as an error.
  const kelvo_base::JsonObject* object = value.if_object();
  if (object == nullptr) return false;
  const kelvo_base::Json* expected = object->find("expected");
  return expected != nullptr && expected->is_object();
}

}  // namespace

void load_eval_fixtures_from_dir(const fs::path& folder, std::vector<EvalFixture>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened stops the load, so a mistyped path is not mistaken for an empty
  // set.
  if (ec) throw kelvo_base::Error("read folder " + folder.string() + ": " + ec.message());
  for (const fs::directory_entry& entry : it) {
    const fs::path& path = entry.path();
    if (entry.is_directory()) {
      // Recursion appends to the same list. Directory order is unspecified, which is why the
      // caller sorts afterwards.
      load_eval_fixtures_from_dir(path, out);
      continue;
    }
    // Lower case only: "case.JSON" is not read.
    if (path.extension() != ".json") continue;
    const std::string text = kelvo_base::read_file(path);
    // Parsing comes before the shape test, so malformed JSON fails the load even in a file that
    // was never meant as a fixture.
    kelvo_base::Json value = kelvo_base::with_context("parse " + path.string(), [&] {
      return kelvo_base::parse_json_marking_duplicates(text);
    });
    if (!looks_like_fixture(value)) continue;
    out.push_back(kelvo_base::with_context("read fixture " + path.string(),
                                           [&] { return kelvo_base::from_json<EvalFixture>(value); }));
  }
}

std::vector<EvalFixture> load_eval_fixtures(const fs::path& folder) {
  std::vector<EvalFixture> fixtures;
  kelvo_base::with_context("failed to load eval fixtures from " + folder.string(),
                           [&] { load_eval_fixtures_from_dir(folder, fixtures); });
  // Sorting once over the whole tree makes the order by id independent of which subfolder a
  // fixture sits in.
  std::stable_sort(fixtures.begin(), fixtures.end(),
                   [](const EvalFixture& a, const EvalFixture& b) { return a.id < b.id; });
  return fixtures;
}

EvalSpeedPolicyMode speed_policy_mode_from_str(std::string_view word) {
  if (word == "off") return EvalSpeedPolicyMode::Off;
  if (word == "on") return EvalSpeedPolicyMode::On;
  if (word == "both") return EvalSpeedPolicyMode::Both;
  throw kelvo_base::Error("invalid --speed-policy " + kelvo_base::debug_quote(word) + "; expected off, on, or both");
}

// Both lists the off run first. Its two runs share the Eval profile, so they differ only in label
// and policy flag.
std::vector<EvalSpeedPolicyRun> speed_policy_runs(EvalSpeedPolicyMode mode, RuntimeProfile profile) {
  const EvalSpeedPolicyRun off{"speed_policy:off", RuntimeProfile::Eval, false};
  const EvalSpeedPolicyRun on{"speed_policy:on", RuntimeProfile::Eval, true};
  switch (mode) {
    case EvalSpeedPolicyMode::Off:
      // Built separately from the constant above because this is the one case that keeps the
      // caller's profile.
      return {EvalSpeedPolicyRun{"speed_policy:off", profile, false}};
    case EvalSpeedPolicyMode::On:
      return {on};
    case EvalSpeedPolicyMode::Both:
      return {off, on};
  }
  // Reached only by a value outside the enum, which yields no runs.
  return {};
}

EvalProfileMode profile_mode_from_str(std::string_view word) {
  if (word == "off") return EvalProfileMode::Off;
  if (word == "all") return EvalProfileMode::All;
  throw kelvo_base::Error("invalid --profiles " + kelvo_base::debug_quote(word) + "; expected off or all");
}

// Off gives one unlabelled run of the caller's model. All ignores that argument and returns a
// fixed pair, each labelled with its own model name.
std::vector<EvalProfileRun> profile_runs(EvalProfileMode mode, std::string_view model) {
  if (mode == EvalProfileMode::Off) return {EvalProfileRun{std::string(model), std::nullopt}};
  return {EvalProfileRun{"gpt-5.5", "profile:gpt-5.5"},
          EvalProfileRun{"claude-haiku-4-5-20251001", "profile:claude-haiku-4-5-20251001"}};
}

}  // namespace kelvo_evals::runner
