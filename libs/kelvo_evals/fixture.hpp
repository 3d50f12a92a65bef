// Eval fixtures: one scripted task each (prompt, starting workspace, setup
// commands, time limit) and the evidence a correct run leaves behind. They
// are JSON files with camelCase keys; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"

namespace kelvo_evals::fixture {

// One file to be put in the workspace before the run. Neither key has a default, so an entry names
// both, even when the contents are empty.
struct EvalWorkspaceFile {
  std::string path;  // relative to the workspace
  std::string contents;
  friend bool operator==(const EvalWorkspaceFile&, const EvalWorkspaceFile&) = default;
};
// The tag parameter carries the type, so argument-dependent lookup can find this overload in the
// type's own namespace; keep the two together. A member added to the struct needs a field here as
// well: without one it is not part of the JSON, though the defaulted operator== still compares it.
// The same holds for the other records below.
constexpr auto json_record(kelvo_base::JsonTag<EvalWorkspaceFile>) {
  using kelvo_base::field;
  using R = EvalWorkspaceFile;
  return kelvo_base::record<R>("EvalWorkspaceFile", field("path", &R::path), field("contents", &R::contents));
}

// Both lists may be left out, so a fixture can start from an empty workspace with no commands.
struct EvalWorkspaceSetup {
  std::vector<EvalWorkspaceFile> files;
  std::vector<std::string> commands;  // run with the shell, in order, before the turn
  friend bool operator==(const EvalWorkspaceSetup&, const EvalWorkspaceSetup&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalWorkspaceSetup>) {
  using kelvo_base::field;
  using R = EvalWorkspaceSetup;
  return kelvo_base::record<R>("EvalWorkspaceSetup", field("files", &R::files).with_default(),
                               field("commands", &R::commands).with_default());
}

// The conditions on one file. The std::optional members keep "not given" apart from a given value
// that happens to be empty text or 0, so test them for presence and not for their contents.
struct EvalExpectedFile {
  std::string path;
  // An entry with just a path therefore expects the file to be there; a file that must be absent
  // needs "exists": false written out.
  bool exists = true;  // unlike the format's other booleans
  std::vector<std::string> contains;
  std::optional<std::string> exact_contents;
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::string> allowed_chars;
  std::vector<std::string> json_array_fields;
  friend bool operator==(const EvalExpectedFile&, const EvalExpectedFile&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalExpectedFile>) {
  using kelvo_base::field;
  using R = EvalExpectedFile;
  // Only the path is required. {"path":"src/lib.rs","contains":["verified"]} reads as exists =
  // true, one required text and no exact contents, size limit or character set.
  return kelvo_base::record<R>(
      "EvalExpectedFile", field("path", &R::path), field("exists", &R::exists).with_default(),
      field("contains", &R::contains).with_default(), field("exactContents", &R::exact_contents).skip_if_absent(),
      field("maxBytes", &R::max_bytes).skip_if_absent(), field("allowedChars", &R::allowed_chars).skip_if_absent(),
      field("jsonArrayFields", &R::json_array_fields).with_default());
}

// A command and the outcome expected of it. With only "command" given, the expected exit code is 0
// and neither output stream has a required text.
struct EvalExpectedCommand {
  std::string command;
  std::int32_t expected_exit_code = 0;
  std::vector<std::string> stdout_contains;
  std::vector<std::string> stderr_contains;
  friend bool operator==(const EvalExpectedCommand&, const EvalExpectedCommand&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalExpectedCommand>) {
  using kelvo_base::field;
  using R = EvalExpectedCommand;
  return kelvo_base::record<R>("EvalExpectedCommand", field("command", &R::command),
                               field("expectedExitCode", &R::expected_exit_code).with_default(),
                               field("stdoutContains", &R::stdout_contains).with_default(),
                               field("stderrContains", &R::stderr_contains).with_default());
}

// Everything here may be left out, and a missing list reads the same as an empty one. A fixture
// without "expected" is therefore valid and simply lists no evidence.
struct EvalExpectedEvidence {
  std::vector<EvalExpectedFile> files;
  std::vector<std::string> final_answer_contains;
  std::vector<EvalExpectedCommand> command_checks;
  bool verification_required = false;  // kept with the fixture; not graded
  bool task_ledger_required = false;
  friend bool operator==(const EvalExpectedEvidence&, const EvalExpectedEvidence&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalExpectedEvidence>) {
  using kelvo_base::field;
  using R = EvalExpectedEvidence;
  return kelvo_base::record<R>("EvalExpectedEvidence", field("files", &R::files).with_default(),
                               field("finalAnswerContains", &R::final_answer_contains).with_default(),
                               field("commandChecks", &R::command_checks).with_default(),
                               field("verificationRequired", &R::verification_required).with_default(),
                               field("taskLedgerRequired", &R::task_ledger_required).with_default());
}

// Sizes of the catalog by kind of entry. Each count is 0 unless given, so a fixture names only the
// kinds it uses.
struct EvalLazyDiscoveryCatalogShape {
  std::uint64_t internal_tools = 0;
  std::uint64_t mcp_tools = 0;
  std::uint64_t skills = 0;
  std::uint64_t plugins = 0;
  friend bool operator==(const EvalLazyDiscoveryCatalogShape&, const EvalLazyDiscoveryCatalogShape&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalLazyDiscoveryCatalogShape>) {
  using kelvo_base::field;
  using R = EvalLazyDiscoveryCatalogShape;
  return kelvo_base::record<R>("EvalLazyDiscoveryCatalogShape", field("internalTools", &R::internal_tools).with_default(),
                               field("mcpTools", &R::mcp_tools).with_default(),
                               field("skills", &R::skills).with_default(),
                               field("plugins", &R::plugins).with_default());
}

// Plain integers, with no mark for "not given": a value left out cannot be told from a 0 that was
// written. For the three max values that means a missing key reads as a limit of 0.
struct EvalLazyDiscoveryExpectedMetrics {
  std::uint64_t baseline_schema_tokens = 0;
  std::uint64_t deferred_prompt_tokens = 0;
  std::uint64_t expected_promotion_count = 0;
  std::uint64_t expected_warm_cache_hits = 0;
  std::uint64_t max_wrong_tool_calls = 0;
  std::uint64_t max_unknown_tool_calls = 0;
  std::uint64_t max_calls_before_promotion = 0;
  friend bool operator==(const EvalLazyDiscoveryExpectedMetrics&, const EvalLazyDiscoveryExpectedMetrics&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalLazyDiscoveryExpectedMetrics>) {
  using kelvo_base::field;
  using R = EvalLazyDiscoveryExpectedMetrics;
  // The two token counts have no default, so a "metrics" object must give both. Leaving out
  // "metrics" altogether is still allowed by the enclosing record, and then both are 0.
  return kelvo_base::record<R>("EvalLazyDiscoveryExpectedMetrics",
                               field("baselineSchemaTokens", &R::baseline_schema_tokens),
                               field("deferredPromptTokens", &R::deferred_prompt_tokens),
                               field("expectedPromotionCount", &R::expected_promotion_count).with_default(),
                               field("expectedWarmCacheHits", &R::expected_warm_cache_hits).with_default(),
                               field("maxWrongToolCalls", &R::max_wrong_tool_calls).with_default(),
                               field("maxUnknownToolCalls", &R::max_unknown_tool_calls).with_default(),
                               field("maxCallsBeforePromotion", &R::max_calls_before_promotion).with_default());
}

// The part of a fixture that only lazy-discovery cases carry. The expected names are optional one
// by one, so a case can set a query without a promotion, or a promotion without a tool call.
struct EvalLazyDiscoveryFixture {
  std::uint64_t hidden_deferred_capabilities = 0;
  EvalLazyDiscoveryCatalogShape catalog_shape;
  std::vector<std::string> compact_index_contains;
  std::optional<std::string> expected_discovery_query;
  std::optional<std::string> expected_promotion;
  std::optional<std::string> secondary_expected_promotion;
  std::optional<std::string> expected_tool_call;
  EvalLazyDiscoveryExpectedMetrics metrics;
  friend bool operator==(const EvalLazyDiscoveryFixture&, const EvalLazyDiscoveryFixture&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalLazyDiscoveryFixture>) {
  using kelvo_base::field;
  using R = EvalLazyDiscoveryFixture;
  // Only "hiddenDeferredCapabilities" is required once the object is present;
  // {"hiddenDeferredCapabilities":0} is the smallest valid one.
  return kelvo_base::record<R>(
      "EvalLazyDiscoveryFixture", field("hiddenDeferredCapabilities", &R::hidden_deferred_capabilities),
      field("catalogShape", &R::catalog_shape).with_default(),
      field("compactIndexContains", &R::compact_index_contains).with_default(),
      field("expectedDiscoveryQuery", &R::expected_discovery_query).skip_if_absent(),
      field("expectedPromotion", &R::expected_promotion).skip_if_absent(),
      field("secondaryExpectedPromotion", &R::secondary_expected_promotion).skip_if_absent(),
      field("expectedToolCall", &R::expected_tool_call).skip_if_absent(),
      field("metrics", &R::metrics).with_default());
}

// The root of a fixture file, holding the records above. Copies are deep, as every member is a
// value.
struct EvalFixture {
  std::string id;  // sort key of the suite; the run's thread is "eval-<id>"
  std::string title;
  std::string prompt;
  std::vector<std::string> tags;
  EvalWorkspaceSetup workspace;
  // Unset means the fixture states no limit, which is not the same as 0; the value used in that
  // case is not chosen here.
  std::optional<std::uint64_t> timeout_ms;
  EvalExpectedEvidence expected;
  std::vector<std::string> constraints;  // kept with the fixture; not graded
  // Its presence alone sets such a fixture apart, even when every value inside is 0 or empty.
  std::optional<EvalLazyDiscoveryFixture> lazy_discovery;

  bool has_tag(std::string_view tag) const;
  friend bool operator==(const EvalFixture&, const EvalFixture&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalFixture>) {
  using kelvo_base::field;
  using R = EvalFixture;
  // Only id, title and prompt are required, so {"id":"f1","title":"t","prompt":"p"} is a complete
  // fixture: no tags, an empty workspace, no time limit and no expected evidence. Give a new field
  // a default or make it optional, or existing fixture files without its key will no longer load.
  return kelvo_base::record<R>(
      "EvalFixture", field("id", &R::id), field("title", &R::title), field("prompt", &R::prompt),
      field("tags", &R::tags).with_default(), field("workspace", &R::workspace).with_default(),
      field("timeoutMs", &R::timeout_ms).skip_if_absent(), field("expected", &R::expected).with_default(),
      field("constraints", &R::constraints).with_default(),
      field("lazyDiscovery", &R::lazy_discovery).skip_if_absent());
}

}  // namespace kelvo_evals::fixture
