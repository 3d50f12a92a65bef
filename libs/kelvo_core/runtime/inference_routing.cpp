/*
 * Gathers what an inference router decides from, and checks the router's answer before it is used.
 * The candidates come from the registry's engines, while the summaries and signals condense the
 * tools, the transcript and the phase. apply_decision then holds the router's decision against a
 * candidate list and the transcript, and returns the model to run, which is the fall-back when a
 * check fails. The last function puts a plain model reference through the same tests in the same
 * order. Nothing is kept between calls, so the caller must carry the candidates from collection to
 * checking.
 */
#include "kelvo_core/runtime/inference_routing.hpp"

#include <algorithm>
#include <limits>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_core::inference_routing {

namespace {

namespace tr = kelvo_api::transcript;
using kelvo_api::inference_routing::InferenceRoutingOutcome;

// Bounds the entries, not the distinct tools: a call and its named result each take a place, so
// twelve entries may stand for just six calls.
constexpr std::size_t kRecentToolNames = 12;
constexpr std::size_t kLatestMessageChars = 600;

// Clamps instead of wrapping: a plain cast would turn 4294967296 into 0 and make a huge transcript
// look empty.
std::uint32_t saturate(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Measures what each item mainly says and leaves out the rest: a user message counts without its
// images, a tool call without its name. An item type with no branch of its own falls to the last
// one, which compiles only if the type has a `value` that can be serialised.
std::uint64_t main_text_bytes(const tr::TranscriptItem& item) {
  return kelvo_api::transcript::visit_item(
      [](const auto& value) -> std::uint64_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, tr::UserMessage> || std::is_same_v<T, tr::AssistantMessage> ||
                      std::is_same_v<T, tr::ReasoningSummary>) {
          return value.text.size();
        } else if constexpr (std::is_same_v<T, tr::ToolCallRecord>) {
          return value.arguments.size();
        } else if constexpr (std::is_same_v<T, tr::ToolResultRecord>) {
          return value.result.size();
        } else if constexpr (std::is_same_v<T, tr::FileChangeRecord>) {
          return value.path.size() + value.change_type.size();
        } else if constexpr (std::is_same_v<T, tr::ContextCompactionRecord>) {
          return value.summary.size();
        } else if constexpr (std::is_same_v<T, tr::ErrorRecord>) {
          return value.message.size();
        } else {
          // The size is that of the serialised JSON, so measuring such an item costs a full
          // serialisation.
          return kelvo_base::to_json_string(value.value).size();
        }
      },
      item);
}

// Looks at the whole transcript, not just the latest message: an image sent many turns ago still
// rules out a model without image input.
bool has_user_images(const TranscriptItems& items) {
  return std::any_of(items.begin(), items.end(), [](const tr::TranscriptItem& item) {
    const auto* message = std::get_if<tr::UserMessage>(&item);
    return message != nullptr && !message->images.empty();
  });
}

// Compares provider and model exactly and ignores the backend; the first match wins. The pointer
// refers into `candidates`, so the vector must not change while it is in use.
const InferenceRoutingCandidate* find_candidate(const std::vector<InferenceRoutingCandidate>& candidates,
                                                std::string_view provider, std::string_view model) {
  for (const auto& candidate : candidates) {
    if (candidate.selection.provider == provider && candidate.selection.model == model) return &candidate;
  }
  return nullptr;
}

std::string unavailable_text(std::string_view provider, std::string_view model) {
  return "router selected unavailable provider/model " + std::string(provider) + "/" + std::string(model);
}

std::string no_image_text(std::string_view provider, std::string_view model) {
  return "router selected " + std::string(provider) + "/" + std::string(model) + " but it does not support image input";
}

// Carries over the router's id but not the refused selection or reasoning, so that nobody reading
// the result takes them for what was applied.
InferenceRoutingDecision replacement(const InferenceRoutingDecision& decision, std::string reason) {
  InferenceRoutingDecision out;
  out.router_id = decision.router_id;
  out.outcome = InferenceRoutingOutcome::Fallback;
  out.reason = std::move(reason);
  out.metadata = kelvo_base::Json(nullptr);
  return out;
}

kelvo_api::model_ref::ModelRef ref_of(const kelvo_api::model_ref::ModelSelection& selection) {
  return kelvo_api::model_ref::ModelRef{selection.backend, selection.provider, selection.model};
}

}  // namespace

// Asks the engines one after another, so the wait is the sum of their listings.
kelvo_base::Task<std::vector<InferenceRoutingCandidate>> collect_inference_routing_candidates(
    const kelvo_api::extension::ExtensionRegistry& registry) {
  std::vector<InferenceRoutingCandidate> out;
  // A copy of the handles: the registry is immutable, but the loop awaits.
  const auto engines = registry.services().inference_engines;
  for (const auto& engine : engines) {
    const std::string id = engine->id();
    const auto metadata = engine->metadata();
    const auto capabilities = engine->capabilities();
    std::vector<kelvo_api::inference_engine::ModelDescriptor> models;
    try {
      models = co_await engine->list_models(id);
    } catch (const std::exception&) {
      // A provider that cannot list its models offers no candidate; the
      // model picker reports its listing failure itself.
      continue;
    }
    // The engine is asked under its raw id, but candidates carry the normalised one. A selection
    // is compared with it character by character, so it must use the normalised spelling too.
    const std::string provider = kelvo_api::model_ref::normalize_provider_id(id);
    for (auto& model : models) {
      InferenceRoutingCandidate candidate;
      candidate.selection = kelvo_api::model_ref::ModelSelection{"kelvo", provider, model.id};
      candidate.provider_display_name = metadata.display_name;
      candidate.provider_description = metadata.description;
      candidate.provider_auth_label = metadata.auth_label;
      candidate.provider_recommended = metadata.recommended;
      candidate.model_name = std::move(model.name);
      candidate.context_window = model.context_window;
      candidate.default_reasoning = std::move(model.default_reasoning);
      candidate.supported_reasoning = std::move(model.supported_reasoning);
      candidate.capabilities = capabilities;
      // Models of a provider without authentication stay in the list, marked with a reason. A
      // router that picks one then gets that reason back rather than the text for an unknown
      // model.
      candidate.available = metadata.authenticated;
      if (!candidate.available) candidate.unavailable_reason = "provider authentication is not configured";
      candidate.rank = metadata.sort_order;
      out.push_back(std::move(candidate));
    }
  }
  co_return out;
}

RoutingToolSummary tool_summary(const std::vector<kelvo_api::tools::ToolSpec>& tools) {
  RoutingToolSummary out;
  out.tool_count = saturate(tools.size());
  out.has_tools = !tools.empty();
  const auto contains = [](std::string_view name, std::string_view part) { return name.find(part) != name.npos; };
  // The tests are case-sensitive substring matches, and one name may set several flags:
  // "file_search" sets both has_file_tools and has_web_tools.
  for (const auto& spec : tools) {
    const std::string_view name = spec.name;
    out.has_file_tools |= contains(name, "file") || contains(name, "read") || contains(name, "write");
    out.has_shell_tools |= contains(name, "shell") || contains(name, "command");
    out.has_web_tools |= contains(name, "web") || contains(name, "search");
  }
  return out;
}

std::uint32_t approximate_transcript_tokens(const TranscriptItems& items) {
  std::uint64_t bytes = 0;
  for (const auto& item : items) bytes += main_text_bytes(item);
  // The item count is the floor because short items would otherwise vanish in the division: 10
  // items with 20 bytes together give 20 / 4 = 5, so the estimate is 10.
  return saturate(std::max<std::uint64_t>(bytes / 4, items.size()));
}

RoutingTranscriptSummary transcript_summary(const TranscriptItems& items) {
  RoutingTranscriptSummary out;
  out.item_count = saturate(items.size());
  for (const auto& item : items) {
    if (const auto* message = std::get_if<tr::UserMessage>(&item)) {
      ++out.user_message_count;
      out.has_user_images |= !message->images.empty();
    } else if (std::holds_alternative<tr::AssistantMessage>(item)) {
      ++out.assistant_message_count;
    } else if (tr::is_item<tr::ToolResultRecord>(item)) {
      ++out.tool_result_count;
    }
  }
  // Walks back past user messages without text, such as one that holds just an image, to the
  // newest that has some. Trimming comes before the cut, so leading blanks do not use up the 600
  // characters. With no such message the field stays unset.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto* message = std::get_if<tr::UserMessage>(&*it);
    if (message == nullptr) continue;
    const std::string_view trimmed = kelvo_base::trim(message->text);
    if (trimmed.empty()) continue;
    out.latest_user_message = std::string(kelvo_base::truncate_chars(trimmed, kLatestMessageChars));
    break;
  }
  // Repeats are kept, and a result comes before its call as the walk runs backwards: read called
  // and answered, then shell called, gives shell, read, read when the result is named.
  for (auto it = items.rbegin(); it != items.rend() && out.recent_tool_names.size() < kRecentToolNames; ++it) {
    if (const auto* call = tr::item_if<tr::ToolCallRecord>(&*it)) {
      out.recent_tool_names.push_back(call->name);
    } else if (const auto* result = tr::item_if<tr::ToolResultRecord>(&*it); result != nullptr && result->name) {
      out.recent_tool_names.push_back(*result->name);
    }
  }
  out.approximate_tokens = approximate_transcript_tokens(items);
  return out;
}

std::vector<InferenceRoutingSignal> initial_signals(kelvo_api::inference_request::SpeedPolicyPhase phase,
                                                    const std::optional<std::string>& profile) {
  using kelvo_api::inference_request::SpeedPolicyPhase;
  // Stays empty for a value outside the four cases; the phase signal is sent even then.
  std::string name;
  switch (phase) {
    case SpeedPolicyPhase::Orientation: name = "orientation"; break;
    case SpeedPolicyPhase::Execution: name = "execution"; break;
    case SpeedPolicyPhase::Verification: name = "verification"; break;
    case SpeedPolicyPhase::Recovery: name = "recovery"; break;
  }
  std::vector<InferenceRoutingSignal> out;
  out.push_back({"phase", std::move(name), std::nullopt, std::nullopt});
  if (profile) out.push_back({"profile", *profile, std::nullopt, std::nullopt});
  return out;
}

AppliedDecision apply_decision(const kelvo_api::model_ref::ModelRef& fallback, const TranscriptItems& transcript,
                               const std::vector<InferenceRoutingCandidate>& candidates,
                               InferenceRoutingDecision decision) {
  // The router declined to choose, so its decision passes through with its own reason, and a
  // selection it may still hold is ignored.
  if (decision.outcome == InferenceRoutingOutcome::Fallback || decision.outcome == InferenceRoutingOutcome::Abstained) {
    return {std::move(decision), fallback, std::nullopt};
  }
  if (!decision.selected) return {replacement(decision, "router selected no provider/model"), fallback, std::nullopt};
  // A reference into `decision`, which must therefore not be moved from until the last use of
  // `selected`.
  const auto& selected = *decision.selected;
  const InferenceRoutingCandidate* candidate = find_candidate(candidates, selected.provider, selected.model);
  if (candidate == nullptr) {
    return {replacement(decision, unavailable_text(selected.provider, selected.model)), fallback, std::nullopt};
  }
  if (!candidate->available) {
    std::string reason = candidate->unavailable_reason ? *candidate->unavailable_reason
                                                       : unavailable_text(selected.provider, selected.model);
    return {replacement(decision, std::move(reason)), fallback, std::nullopt};
  }
  // The candidate is asked first, so the transcript is scanned only for a model without image
  // input.
  if (!candidate->supports_image_input() && has_user_images(transcript)) {
    return {replacement(decision, no_image_text(selected.provider, selected.model)), fallback, std::nullopt};
  }
  std::optional<kelvo_api::inference_request::ReasoningConfig> override_reasoning;
  if (decision.reasoning) {
    const auto& reasoning = *decision.reasoning;
    // An effort the model does not list drops the override but keeps the chosen model. Reasoning
    // that is disabled or names no level has nothing to compare and is passed on as it is.
    if (reasoning.enabled && reasoning.level) {
      const bool offered =
          std::any_of(candidate->supported_reasoning.begin(), candidate->supported_reasoning.end(),
                      [&](const auto& descriptor) { return descriptor.effort == *reasoning.level; });
      if (offered) override_reasoning = reasoning;
    } else {
      override_reasoning = reasoning;
    }
  }
  // Must come before the return: the braces are evaluated left to right, so `decision` would
  // already be moved from when `selected` was read.
  auto selection = ref_of(selected);
  return {std::move(decision), std::move(selection), std::move(override_reasoning)};
}

// Shares its wording with apply_decision, so a refused model reads the same whether a router or
// another caller picked it. The backend of `selection` plays no part.
std::optional<std::string> inference_routing_selection_unavailable_reason(
    const std::vector<InferenceRoutingCandidate>& candidates, const kelvo_api::model_ref::ModelRef& selection,
    bool image_input_required) {
  const InferenceRoutingCandidate* candidate = find_candidate(candidates, selection.provider, selection.model_id);
  if (candidate == nullptr) return unavailable_text(selection.provider, selection.model_id);
  if (!candidate->available) {
    return candidate->unavailable_reason ? *candidate->unavailable_reason
                                         : unavailable_text(selection.provider, selection.model_id);
  }
  if (!image_input_required || candidate->supports_image_input()) return std::nullopt;
  return no_image_text(selection.provider, selection.model_id);
}

}  // namespace kelvo_core::inference_routing
