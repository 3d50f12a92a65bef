/*
 * Turns a turn's tool calls into retrieval events and tallies their outcomes. The tool table
 * behind retrieval_mode_for_tool decides most of it: route_choice_event uses the mode to pick
 * accepted or ignored, and result_used_event uses it to judge a result or to give nothing. Every
 * builder derives its route id from route_id, which is what ties the events of a turn together.
 * The outcomes inside result events are what outcome_counts and mode_counts add up. Nothing
 * mutable is kept between calls, so the caller chooses which builder fits each stage of a call.
 */
#include "kelvo_api/retrieval.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::retrieval {

std::string_view display_name(RetrievalMode mode) noexcept {
  switch (mode) {
    case RetrievalMode::ExactText: return "ExactText";
    case RetrievalMode::FileName: return "FileName";
    case RetrievalMode::SemanticCode: return "SemanticCode";
    case RetrievalMode::Artifact: return "Artifact";
    case RetrievalMode::History: return "History";
    case RetrievalMode::Discovery: return "Discovery";
    case RetrievalMode::Promotion: return "Promotion";
    case RetrievalMode::Web: return "Web";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new mode is missing above.
  return "";
}

std::string_view display_name(RetrievalIntent intent) noexcept {
  switch (intent) {
    case RetrievalIntent::FindDefinition: return "FindDefinition";
    case RetrievalIntent::TraceUsage: return "TraceUsage";
    case RetrievalIntent::DebugFailure: return "DebugFailure";
    case RetrievalIntent::InspectTool: return "InspectTool";
    case RetrievalIntent::RecoverHistory: return "RecoverHistory";
    case RetrievalIntent::BroadConcept: return "BroadConcept";
    case RetrievalIntent::FileLookup: return "FileLookup";
    case RetrievalIntent::ArtifactInspection: return "ArtifactInspection";
  }
  return "";
}

// outcome_counts builds its keys from these strings, so renaming one also renames a metrics key.
std::string_view display_name(RetrievalOutcomeKind outcome) noexcept {
  switch (outcome) {
    case RetrievalOutcomeKind::Useful: return "Useful";
    case RetrievalOutcomeKind::Irrelevant: return "Irrelevant";
    case RetrievalOutcomeKind::StaleIndex: return "StaleIndex";
    case RetrievalOutcomeKind::MissingIndex: return "MissingIndex";
    case RetrievalOutcomeKind::AuthRequired: return "AuthRequired";
    case RetrievalOutcomeKind::MissingPromotion: return "MissingPromotion";
    case RetrievalOutcomeKind::WrongToolFamily: return "WrongToolFamily";
    case RetrievalOutcomeKind::WrongMcpServer: return "WrongMcpServer";
    case RetrievalOutcomeKind::UnknownTool: return "UnknownTool";
    case RetrievalOutcomeKind::Failed: return "Failed";
  }
  return "";
}

// The map iterates in enum order and holds each mode once, so the output order is stable and no
// key is pushed twice. A mode without an entry is left out, not written as 0.
kelvo_base::Json json_write(const RetrievalModeCounts& counts) {
  kelvo_base::JsonObject object;
  object.reserve(counts.counts.size());
  for (const auto& [mode, count] : counts.counts) {
    object.push_back_new(std::string(kelvo_base::enum_name(mode)), kelvo_base::Json(count));
  }
  return kelvo_base::Json(std::move(object));
}

RetrievalModeCounts json_read(kelvo_base::JsonTag<RetrievalModeCounts>, const kelvo_base::Json& json) {
  const kelvo_base::JsonObject* object = json.if_object();
  // This call must not return, because the loop below dereferences object.
  if (!object) kelvo_base::throw_invalid_type(json, "a map");
  RetrievalModeCounts out;
  for (const auto& [key, value] : *object) {
    // A key must be a mode's wire string, exactly as a mode value would be.
    const auto mode = kelvo_base::from_json<RetrievalMode>(kelvo_base::Json(key));
    // Should two entries name the same mode, the later count replaces the earlier one; they are
    // not summed.
    out.counts.insert_or_assign(mode, kelvo_base::from_json<std::uint64_t>(value));
  }
  return out;
}

// Same phrase as json_read gives when it rejects a value; keep the two in step.
std::string json_expecting(kelvo_base::JsonTag<RetrievalModeCounts>) { return "a map"; }

std::string route_id(std::string_view thread_id, std::string_view turn_id) {
  std::string id = "route:";
  id.append(thread_id);
  id += ':';
  id.append(turn_id);
  return id;
}

std::optional<RetrievalMode> retrieval_mode_for_tool(std::string_view tool) noexcept {
  // The size must match the number of rows. A larger size would add rows with an empty name and
  // mode ExactText, so an empty tool name would match. Note that "discovery.read" counts as
  // Promotion, not Discovery, which drives the flags set in result_used_event.
  static constexpr std::array<std::pair<std::string_view, RetrievalMode>, 14> kTools{{
      {"grep", RetrievalMode::ExactText},
      {"glob", RetrievalMode::FileName},
      {"code_index.search", RetrievalMode::SemanticCode},
      {"semantic_code.search", RetrievalMode::SemanticCode},
      {"read_artifact", RetrievalMode::Artifact},
      {"grep_artifact", RetrievalMode::Artifact},
      {"tail_artifact", RetrievalMode::Artifact},
      {"memory.read", RetrievalMode::History},
      {"memory.query", RetrievalMode::History},
      {"history.search", RetrievalMode::History},
      {"discovery.list", RetrievalMode::Discovery},
      {"discovery.search", RetrievalMode::Discovery},
      {"discovery.read", RetrievalMode::Promotion},
      {"web_search", RetrievalMode::Web},
  }};
  for (const auto& [name, mode] : kTools) {
    // The match is exact and case-sensitive: "grep" is found, "Grep" is not.
    if (name == tool) return mode;
  }
  return std::nullopt;
}

std::optional<RetrievalRoutePlanned> route_planned_from_metadata(const kelvo_base::Json& metadata) {
  const kelvo_base::Json* value = metadata.is_object() ? metadata.find(kRetrievalPlanKey) : nullptr;
  if (!value) return std::nullopt;
  try {
    // Only JsonError is swallowed below; any other exception still reaches the caller.
    return RetrievalRoutePlanned{kelvo_base::from_json<RetrievalRoutePlan>(*value)};
  } catch (const kelvo_base::JsonError&) {
    // The plan is advice: a malformed one is dropped rather than failing the turn.
    return std::nullopt;
  }
}

namespace {

std::string query_argument(const kelvo_base::Json& arguments) {
  if (!arguments.is_object()) return "";
  // Key order is precedence, and a value that is not a string is passed over: {"query": 5,
  // "pattern": "foo"} gives "foo". An empty string does count as text and ends the search.
  for (std::string_view key : {"query", "pattern", "item_id", "artifact_id"}) {
    if (const kelvo_base::Json* value = arguments.find(key)) {
      if (const std::string* text = value->if_string()) return *text;
    }
  }
  return "";
}

// An absent key, or a result that is not an object, fails the test for either wanted value. So a
// missing "promoted" is not the same as "promoted": false.
bool has_bool(const kelvo_base::Json& result, std::string_view key, bool wanted) {
  const kelvo_base::Json* value = result.is_object() ? result.find(key) : nullptr;
  return value && value->as_bool() == wanted;
}

// Zero also stands for a missing, negative or non-integer member, so callers cannot tell these
// from a real 0.
std::uint64_t uint_member(const kelvo_base::Json& result, std::string_view key) {
  const kelvo_base::Json* value = result.is_object() ? result.find(key) : nullptr;
  return value && value->is_uint() ? *value->as_u64() : 0;
}

}  // namespace

RouteChoiceEvent route_choice_event(std::string_view thread_id, std::string_view turn_id, std::string_view tool,
                                    const kelvo_base::Json& arguments, kelvo_base::DateTime now) {
  if (const auto mode = retrieval_mode_for_tool(tool)) {
    // Initialised by position. Several neighbouring members are strings, so a swapped order here
    // or in the struct would still compile.
    return RetrievalRouteAccepted{route_id(thread_id, turn_id),
                                  std::string(thread_id),
                                  std::string(turn_id),
                                  *mode,
                                  std::string(tool),
                                  query_argument(arguments),
                                  now};
  }
  return RetrievalRouteIgnored{route_id(thread_id, turn_id),
                               std::string(thread_id),
                               std::string(turn_id),
                               std::string(tool),
                               {},
                               std::string(kNoRetrievalModeMetadata),
                               now};
}

// Unlike route_choice_event, this yields a failure event even for a tool without a mode, and it
// copies the reason as given.
RetrievalRouteFailed route_failed_event(std::string_view thread_id, std::string_view turn_id, std::string_view tool,
                                        std::string_view reason, kelvo_base::DateTime now) {
  return RetrievalRouteFailed{route_id(thread_id, turn_id),
                              std::string(thread_id),
                              std::string(turn_id),
                              retrieval_mode_for_tool(tool).value_or(RetrievalMode::Discovery),
                              std::string(tool),
                              std::string(reason),
                              now};
}

// Covers what result_used_event cannot, since that gives nothing for a tool without a mode. It
// does not check whether the tool is registered; the caller has decided that.
RetrievalResultUsed unknown_tool_result_event(std::string_view thread_id, std::string_view turn_id,
                                              std::string_view tool, kelvo_base::DateTime now) {
  RetrievalMeasuredOutcome outcome;
  outcome.route_id = route_id(thread_id, turn_id);
  outcome.mode = RetrievalMode::Discovery;
  outcome.tool = std::string(tool);
  outcome.outcome = RetrievalOutcomeKind::UnknownTool;
  return RetrievalResultUsed{std::move(outcome), std::string(thread_id), std::string(turn_id), now};
}

std::uint64_t result_count(const kelvo_base::Json& result) noexcept {
  if (!result.is_object()) return 0;
  for (std::string_view key : {"result_count", "match_count", "total_lines", "total", "groupCount"}) {
    const kelvo_base::Json* value = result.find(key);
    // Non-negative integers are always of the unsigned kind.
    if (value && value->is_uint()) return *value->as_u64();
  }
  for (std::string_view key : {"matches", "items"}) {
    const kelvo_base::Json* value = result.find(key);
    // An empty "matches" array returns 0 at once; "items" is consulted only when "matches" is
    // absent or not an array.
    if (value && value->is_array()) return value->get_array().size();
  }
  return 0;
}

std::uint32_t estimated_tokens(std::uint64_t bytes) noexcept {
  // Rounds up without adding to bytes first, which could wrap near the 64-bit maximum. 8 bytes
  // give 2, 9 bytes give 2 + 1 = 3.
  const std::uint64_t tokens = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
  // The cap is applied in 64 bits before narrowing; casting first would wrap large values to small
  // ones.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<RetrievalResultUsed> result_used_event(std::string_view thread_id, std::string_view turn_id,
                                                     std::string_view tool, const kelvo_base::Json& result,
                                                     std::string_view output, bool failed, kelvo_base::DateTime now) {
  const auto mode = retrieval_mode_for_tool(tool);
  if (!mode) return std::nullopt;
  RetrievalMeasuredOutcome outcome;
  outcome.route_id = route_id(thread_id, turn_id);
  outcome.mode = *mode;
  outcome.tool = std::string(tool);
  outcome.result_count = result_count(result);
  if (failed) {
    // A case-sensitive substring test on the output text: "unauthorized" gives AuthRequired,
    // "timeout" gives Failed.
    outcome.outcome = output.find("auth") != std::string_view::npos ? RetrievalOutcomeKind::AuthRequired
                                                                    : RetrievalOutcomeKind::Failed;
  } else {
    // Only for these modes does a zero count mean that nothing was found. An artifact, history,
    // promotion or web result often need not carry a count, so zero does not mark it Irrelevant.
    const bool searches = *mode == RetrievalMode::ExactText || *mode == RetrievalMode::FileName ||
                          *mode == RetrievalMode::SemanticCode || *mode == RetrievalMode::Discovery;
    // Tested first, so a stale result with no hits is reported as StaleIndex, not Irrelevant.
    if (has_bool(result, "stale", true)) {
      outcome.outcome = RetrievalOutcomeKind::StaleIndex;
    } else if (*mode == RetrievalMode::Promotion && has_bool(result, "promoted", false)) {
      outcome.outcome = RetrievalOutcomeKind::MissingPromotion;
    } else if (searches && outcome.result_count == 0) {
      outcome.outcome = RetrievalOutcomeKind::Irrelevant;
    } else {
      outcome.outcome = RetrievalOutcomeKind::Useful;
    }
    // Set for every call that did not fail, including those judged Irrelevant, StaleIndex or
    // MissingPromotion.
    outcome.first_useful_path = *mode;
  }
  // Both flags follow from this call's own mode, not from earlier calls. "discovery.search" sets
  // only the first, "discovery.read" sets both.
  outcome.discovery_before_tool_use = *mode == RetrievalMode::Discovery || *mode == RetrievalMode::Promotion;
  outcome.promotion_before_tool_use = *mode == RetrievalMode::Promotion;
  // Latency is what the tool reported in its result, 0 if it gave none. The sizes below measure
  // the output text instead, not the JSON result.
  outcome.latency_ms = uint_member(result, "elapsed_ms");
  outcome.bytes_returned = output.size();
  outcome.estimated_tokens_returned = estimated_tokens(output.size());
  return RetrievalResultUsed{std::move(outcome), std::string(thread_id), std::string(turn_id), now};
}

std::map<std::string, std::uint64_t> outcome_counts(std::span<const RetrievalMeasuredOutcome> outcomes) {
  std::map<std::string, std::uint64_t> counts;
  for (const RetrievalMeasuredOutcome& outcome : outcomes) {
    // A new key starts at 0 before the increment, so kinds that never occurred are absent from the
    // map. Two StaleIndex outcomes and one Useful give {"staleindex": 2, "useful": 1}.
    ++counts[kelvo_base::to_ascii_lower(display_name(outcome.outcome))];
  }
  return counts;
}

// Counts every outcome whatever its kind, so failed calls and unknown tools are included, the
// latter under Discovery.
RetrievalModeCounts mode_counts(std::span<const RetrievalMeasuredOutcome> outcomes) {
  RetrievalModeCounts counts;
  for (const RetrievalMeasuredOutcome& outcome : outcomes) ++counts.counts[outcome.mode];
  return counts;
}

}  // namespace kelvo_api::retrieval
