/*
 * Decides when a turn's model has refused or failed, and moves the turn to another one. The
 * detectors and the error classifier turn response text or a provider message into a marker or a
 * reason, but they never start a fallback themselves; that is left to the caller.
 * activate_model_fallback records what the turn has ruled out, picks the best remaining candidate,
 * fits the reasoning effort to it and leaves the choice in the turn. TurnState carries the
 * exclusions and the collected candidates from one fallback to the next, so each later choice is
 * made from a narrower field.
 */
#include "kelvo_core/runtime/model_fallback.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <tuple>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/inference_routing.hpp"
#include "kelvo_core/runtime/turn_host.hpp"
#include "kelvo_core/runtime/turn_state.hpp"

namespace kelvo_core::runtime::model_fallback {

namespace {

namespace tr = kelvo_api::transcript;
using kelvo_api::events::EventKind;

// Searched for in lowercased text, so an entry with a capital letter would never match. The first
// hit in list order is the one reported. The count must equal the number of entries: a larger one
// leaves empty strings at the end, and an empty string is found in any text.
constexpr std::array<std::string_view, 10> kSafetyMarkers{
    "this part of the response was interrupted before it finished",
    "a safety check stopped my response",
    "safety check stopped my response",
    "response was stopped by a safety check",
    "can't continue with it in this session",
    "cannot continue with it in this session",
    "can't continue in this session",
    "cannot continue in this session",
    "so i'm not continuing",
    "so i am not continuing",
};

// Some entries are broad, such as "unable to continue", and could appear in an ordinary answer.
// detect_unproductive_refusal therefore checks length and file changes before it searches for
// them.
constexpr std::array<std::string_view, 23> kRefusalPhrases{
    "i cannot assist with",        "i can't assist with",
    "i'm unable to assist",        "i am unable to assist",
    "i cannot help with",          "i can't help with",
    "i won't be able to help with", "i'm sorry, i can't",
    "i'm sorry, but i cannot",     "sorry, i cannot",
    "i must decline",              "i have to decline",
    "i cannot fulfill this request", "flagged for possible cybersecurity risk",
    "violates our usage policy",   "against my safety guidelines",
    "can't continue with",         "cannot continue with",
    "unable to continue",          "i stopped partway through",
    "i stopped while still",       "i didn't finish this task",
    "i did not finish this task",
};

constexpr std::array<std::string_view, 7> kPolicyMarkers{
    "flagged for possible cybersecurity risk", "content_policy_violation", "usage_policy", "safety_system",
    "blocked by content filter", "safety check stopped", "violates our usage policies",
};

// Plain substrings, so "HTTP 401: no session" matches through "http 401" once lowercased.
constexpr std::array<std::string_view, 12> kAuthMarkers{
    "failed to authenticate", "oauth session expired", "token has expired", "token expired",
    "authentication_error",   "invalid api key",       "invalid_api_key",   "unauthorized",
    "status 401",             "http 401",              "not logged in",     "please run `claude login`",
};

// Measured after trimming: a text of 2400 bytes is still searched for refusal phrases, one of 2401
// is not.
constexpr std::size_t kMaxRefusalBytes = 2400;
// Limits the quoted text only; with the "..." added, a shortened reason can reach 163 bytes.
constexpr std::size_t kReasonBytes = 160;
constexpr std::uint32_t kMaxFallbacks = 4;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

// Keeps the order of first insertion. The linear scan needs only operator== of T.
template <typename T>
void push_unique(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Tells whether an item proves that files were changed. A failed result, a result without a tool
// name, or an empty effect_of counts as no proof, so such items do not stop a refusal from being
// reported.
bool productive_item(const tr::TranscriptItem& item,
                     const std::function<kelvo_api::tools::ToolEffect(std::string_view)>& effect_of) {
  if (tr::is_item<tr::FileChangeRecord>(item)) return true;
  const auto* result = tr::item_if<tr::ToolResultRecord>(&item);
  if (result == nullptr || result->is_error || !result->name || !effect_of) return false;
  return effect_of(*result->name) == kelvo_api::tools::ToolEffect::ChangesFiles;
}

// Unchanged would land in the else branch and come out as "none", so the caller must rule it out
// before calling.
kelvo_api::inference_request::ReasoningConfig clamp_config(const ReasoningClamp& clamp) {
  kelvo_api::inference_request::ReasoningConfig out;
  if (const auto* effort = std::get_if<reasoning_clamp::Effort>(&clamp)) {
    out.enabled = true;
    out.level = effort->effort;
  } else {
    out.enabled = false;
    out.level = "none";
  }
  return out;
}

}  // namespace

// Filters first, then keeps the candidate with the smallest key. Unavailable candidates, excluded
// providers and excluded selections are skipped outright, while an excluded family only lowers a
// candidate's place. The result is a copy, so it does not depend on the list afterwards.
std::optional<InferenceRoutingCandidate> pick_fallback_candidate(const std::vector<InferenceRoutingCandidate>& candidates,
                                                                 const FallbackExclusions& exclusions,
                                                                 bool needs_image_input) {
  const InferenceRoutingCandidate* best = nullptr;
  std::tuple<bool, bool, std::size_t, std::int32_t> best_key{};
  for (const auto& candidate : candidates) {
    if (!candidate.available) continue;
    if (needs_image_input && !candidate.supports_image_input()) continue;
    const auto& provider = candidate.selection.provider;
    const auto& model = candidate.selection.model;
    if (std::find(exclusions.providers.begin(), exclusions.providers.end(), provider) != exclusions.providers.end()) {
      continue;
    }
    // The backend is not compared: a provider and model pair is ruled out whichever backend offers
    // it.
    const bool excluded_selection =
        std::any_of(exclusions.selections.begin(), exclusions.selections.end(),
                    [&](const auto& ref) { return ref.provider == provider && ref.model_id == model; });
    if (excluded_selection) continue;
    const std::string family = provider_family(provider);
    const bool family_excluded =
        std::find(exclusions.families.begin(), exclusions.families.end(), family) != exclusions.families.end();
    // Tuples compare from left to right and false sorts before true. A "mock" candidate therefore
    // wins only when no other is left, and one from an excluded family only when no other family
    // is. For example, (false, false, 3, 0) beats (false, true, 0, 0) although its frontier rank
    // is worse.
    std::tuple<bool, bool, std::size_t, std::int32_t> key{provider == "mock", family_excluded,
                                                          kelvo_api::inference_routing::frontier_rank(provider, model), candidate.rank};
    // Strictly smaller only: equal keys keep the earlier candidate.
    if (best == nullptr || key < best_key) {
      best = &candidate;
      best_key = key;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Maps the wanted effort to one the candidate lists. The order is "none" as Off, an exact match,
// the next supported step down the ladder, then the candidate's default. With no listed levels
// there is nothing to check against, so the effort is left unchanged.
ReasoningClamp clamp_reasoning_for_candidate(const std::optional<std::string>& effort,
                                             const InferenceRoutingCandidate& candidate) {
  if (candidate.supported_reasoning.empty()) return reasoning_clamp::Unchanged{};
  const auto supports = [&](std::string_view level) {
    return std::any_of(candidate.supported_reasoning.begin(), candidate.supported_reasoning.end(),
                       [&](const auto& descriptor) { return descriptor.effort == level; });
  };
  static constexpr std::array<std::string_view, 6> kLadder{"ultra", "max", "xhigh", "high", "medium", "low"};
  if (effort) {
    const std::string_view e = kelvo_base::trim(*effort);
    if (!e.empty()) {
      if (e == "none") return reasoning_clamp::Off{};
      if (supports(e)) return reasoning_clamp::Effort{std::string(e)};
      const auto at = std::find(kLadder.begin(), kLadder.end(), e);
      // "low" is the ladder's bottom: nothing below it to step down to.
      if (at != kLadder.end()) {
        // Goes down only. "max" on a candidate with "high" and "low" passes "xhigh" and gives
        // "high"; "medium" on a candidate with only "high" finds nothing and falls through to the
        // default. A level that is not on the ladder goes straight to the default too.
        for (auto step = at + 1; step != kLadder.end(); ++step) {
          if (supports(*step)) return reasoning_clamp::Effort{std::string(*step)};
        }
      }
    }
  }
  if (!candidate.default_reasoning) return reasoning_clamp::Unchanged{};
  if (*candidate.default_reasoning == "none") return reasoning_clamp::Off{};
  return reasoning_clamp::Effort{*candidate.default_reasoning};
}

// Works in two passes: it first pops trailing items that carry no work, then erases calls that
// have no result. From call a, result a, call b and an assistant message, the message is popped
// and call b erased, which leaves call a with its result. Items before `start` are never touched.
void prune_refused_round_tail(std::vector<tr::TranscriptItem>& transcript, std::size_t start) {
  while (transcript.size() > start) {
    const auto& last = transcript.back();
    if (!(std::holds_alternative<tr::AssistantMessage>(last) || std::holds_alternative<tr::ReasoningSummary>(last) ||
          std::holds_alternative<tr::ErrorRecord>(last) || std::holds_alternative<tr::ProviderMetadata>(last))) {
      // The first item of another kind ends the popping, so text that stands before a tool call or
      // result is kept.
      break;
    }
    transcript.pop_back();
  }
  const std::size_t n = transcript.size();
  // Ids are collected before anything is erased, so a call counts as answered wherever its result
  // stands from `start` on.
  std::set<std::string, std::less<>> answered;
  for (std::size_t i = start; i < n; ++i) {
    if (const auto* result = tr::item_if<tr::ToolResultRecord>(&transcript[i])) answered.insert(result->id);
  }
  // An iterator formed past the end would be undefined behaviour, so a `start` beyond the
  // transcript has to return here.
  if (start >= transcript.size()) return;
  auto first = transcript.begin() + static_cast<std::ptrdiff_t>(start);
  transcript.erase(std::remove_if(first, transcript.end(),
                                  [&](const tr::TranscriptItem& item) {
                                    const auto* call = tr::item_if<tr::ToolCallRecord>(&item);
                                    return call != nullptr && !answered.contains(call->id);
                                  }),
                   transcript.end());
}

// Both texts are tried for one marker before the next marker is tried, so list order decides the
// result and not which text held it. The marker itself is returned, not the surrounding text.
std::optional<std::string> detect_safety_interruption(std::string_view a, std::string_view b) {
  const std::string lower_a = kelvo_base::to_ascii_lower(a);
  const std::string lower_b = kelvo_base::to_ascii_lower(b);
  for (const auto marker : kSafetyMarkers) {
    if (contains(lower_a, marker) || contains(lower_b, marker)) return std::string(marker);
  }
  return std::nullopt;
}

std::optional<std::string> detect_unproductive_refusal(
    std::string_view text, const std::vector<tr::TranscriptItem>& transcript, std::size_t start,
    const std::function<kelvo_api::tools::ToolEffect(std::string_view)>& effect_of) {
  const std::string_view trimmed = kelvo_base::trim(text);
  // Cheap tests come first. Empty text gives no refusal, and a long text is taken as a real answer
  // even if it contains one of the phrases.
  if (trimmed.empty() || trimmed.size() > kMaxRefusalBytes) return std::nullopt;
  for (std::size_t i = start; i < transcript.size(); ++i) {
    if (productive_item(transcript[i], effect_of)) return std::nullopt;
  }
  const std::string lower = kelvo_base::to_ascii_lower(trimmed);
  for (const auto phrase : kRefusalPhrases) {
    if (contains(lower, phrase)) return std::string(phrase);
  }
  return std::nullopt;
}

// Both flags can be set by the same message; the reason then names the policy block, as that is
// tested first. A message that matches neither list still gets a reason, with both flags false.
ProviderFallbackClassification classify_provider_error_for_fallback(std::string_view message) {
  const std::string lower = kelvo_base::to_ascii_lower(message);
  ProviderFallbackClassification out;
  out.policy_block = std::any_of(kPolicyMarkers.begin(), kPolicyMarkers.end(),
                                 [&](std::string_view marker) { return contains(lower, marker); }) ||
                     (contains(lower, "invalid_prompt") &&
                      (contains(lower, "policy") || contains(lower, "safety") || contains(lower, "risk")));
  out.auth_failure = std::any_of(kAuthMarkers.begin(), kAuthMarkers.end(),
                                 [&](std::string_view marker) { return contains(lower, marker); });
  // Redacted before the cut, so that no part of a credential is kept.
  const std::string shown = truncate_reason(kelvo_api::reliability::redact_secret_like_text(message));
  if (out.policy_block) {
    out.reason = "provider policy block: " + shown;
  } else if (out.auth_failure) {
    out.reason = "provider auth failure: " + shown;
  } else {
    out.reason = "provider error: " + shown;
  }
  return out;
}

std::string truncate_reason(std::string_view text) {
  const std::string_view trimmed = kelvo_base::trim(text);
  if (trimmed.size() <= kReasonBytes) return std::string(trimmed);
  return std::string(kelvo_base::truncate_bytes(trimmed, kReasonBytes)) + "...";
}

// Turns the exclusions into routing signals: selections first, then providers, then families.
// Provider "p" with model "m" becomes "avoid_selection" with the value "p/m"; the backend is left
// out.
std::vector<InferenceRoutingSignal> exclusion_signals(const FallbackExclusions& exclusions) {
  std::vector<InferenceRoutingSignal> out;
  out.reserve(exclusions.selections.size() + exclusions.providers.size() + exclusions.families.size());
  for (const auto& ref : exclusions.selections) {
    out.push_back({"avoid_selection", ref.provider + "/" + ref.model_id, std::nullopt, std::nullopt});
  }
  for (const auto& provider : exclusions.providers) out.push_back({"avoid_provider", provider, std::nullopt, std::nullopt});
  for (const auto& family : exclusions.families) {
    out.push_back({"avoid_provider_family", family, std::nullopt, std::nullopt});
  }
  return out;
}

// Returns false before the transcript, the event or the model choice is touched, but exclusions
// added on the way stay in the turn. `host` and `turn` are references held across suspension
// points, so both must outlive the task; `reason` is taken by value and lives in the coroutine
// frame.
kelvo_base::Task<bool> activate_model_fallback(SamplingHost& host, TurnState& turn, std::string reason,
                                               bool exclude_provider_family, bool exclude_provider,
                                               std::uint32_t round_index, bool prune_refused_round) {
  if (turn.fallback_count >= kMaxFallbacks) co_return false;
  const std::string current_provider = kelvo_api::model_ref::normalize_provider_id(turn.provider);
  // Must come before the pick below, or the model being left could be chosen again.
  push_unique(turn.exclusions.selections, kelvo_api::model_ref::ModelRef{"kelvo", current_provider, turn.model});
  if (exclude_provider) push_unique(turn.exclusions.providers, turn.provider);
  if (exclude_provider_family) push_unique(turn.exclusions.families, provider_family(turn.provider));
  // Collected once per turn. Later fallbacks reuse the list, including the availability it held at
  // that time.
  if (!turn.routing_candidates) {
    turn.routing_candidates = co_await inference_routing::collect_inference_routing_candidates(host.extension_registry());
  }
  // Looks at the whole transcript and not just at this turn, so an image in an earlier user
  // message also demands a candidate with image input.
  const bool needs_image_input = std::any_of(turn.transcript.begin(), turn.transcript.end(), [](const auto& item) {
    const auto* message = std::get_if<tr::UserMessage>(&item);
    return message != nullptr && !message->images.empty();
  });
  auto candidate = pick_fallback_candidate(*turn.routing_candidates, turn.exclusions, needs_image_input);
  if (!candidate) co_return false;
  // Must read the turn's effort here, before it is overwritten further down.
  ReasoningClamp clamp = clamp_reasoning_for_candidate(turn.config.reasoning, *candidate);

  if (prune_refused_round) {
    const std::size_t start = static_cast<std::size_t>(turn.turn_start_index);
    prune_refused_round_tail(turn.transcript.edit(), start);
    // More than one item from `start` on means that something besides the turn's first item
    // survived the pruning. Only then is the note added, so a turn cut back to its first item is
    // simply run again from there.
    if (turn.transcript.size() > start + 1) {
      tr::TranscriptItem note = tr::UserMessage::from_text(
          "Model fallback activated after an incomplete response. Disregard any earlier stop or empty-placeholder "
          "remarks and complete the original request end-to-end.");
      // Persisted before it is appended, since the push moves the note away.
      co_await host.persist_turn_item(turn.thread_id(), turn.turn_id, note);
      turn.transcript.push_back(std::move(note));
    }
  }

  const auto& target = candidate->selection;
  // The event is filled while the turn still holds the old base provider and model, as it reports
  // them as the default selection.
  kelvo_api::events::core_events::InferenceRoutingDecisionEvent event;
  event.thread_id = turn.thread_id();
  event.turn_id = turn.turn_id;
  event.round_index = round_index;
  event.default_selection = kelvo_api::model_ref::ModelSelection{
      "kelvo", kelvo_api::model_ref::normalize_provider_id(turn.base_provider), turn.base_model};
  event.selected_selection = target;
  auto& decision = event.decision;
  decision.router_id = turn.automatic_selection && turn.automatic_selection->router_id
                           ? *turn.automatic_selection->router_id
                           : std::string("auto");
  decision.outcome = kelvo_api::inference_routing::InferenceRoutingOutcome::Fallback;
  decision.selected = target;
  // With an unchanged clamp the decision carries no reasoning, rather than a misleading "none".
  if (!std::holds_alternative<reasoning_clamp::Unchanged>(clamp)) decision.reasoning = clamp_config(clamp);
  // The reason may quote provider text, and the decision is stored.
  decision.reason = current_provider + "/" + turn.model + " " +
                    kelvo_api::reliability::redact_secret_like_text(reason) + "; falling back to " + target.provider +
                    "/" + target.model;
  decision.metadata = kelvo_base::Json(nullptr);
  event.timestamp = kelvo_base::DateTime::now_utc();
  co_await host.emit(kelvo_api::events::make_event<EventKind::InferenceRoutingDecision>(std::move(event)));

  // From here on the turn itself changes, once the event has been emitted. turn.provider and
  // turn.model are left alone; the new model is handed over in pending_model_choice.
  turn.base_provider = target.provider;
  turn.base_model = target.model;
  // An effort that was never set stays unset. The clamp still reaches the next model through
  // pending_model_choice.
  if (turn.config.reasoning && !std::holds_alternative<reasoning_clamp::Unchanged>(clamp)) {
    if (const auto* effort = std::get_if<reasoning_clamp::Effort>(&clamp)) {
      turn.config.reasoning = effort->effort;
    } else {
      turn.config.reasoning = "none";
    }
  }
  // The new model starts with a full set of retries.
  turn.retry_attempts = 0;
  if (turn.fallback_count < std::numeric_limits<std::uint32_t>::max()) ++turn.fallback_count;
  // Moves the clamp, so this has to stay after its last use above.
  turn.pending_model_choice = PendingModelChoice{target.backend, target.provider, target.model, std::move(clamp)};
  co_return true;
}

kelvo_base::Task<bool> activate_model_fallback(std::shared_ptr<Runtime> runtime, TurnState& turn, std::string reason,
                                               bool exclude_provider_family, bool exclude_provider,
                                               std::uint32_t round_index, bool prune_refused_round) {
  // The host is owned by this coroutine's frame. Awaiting the inner task here, instead of
  // returning it, keeps the host alive until that task is done.
  const std::unique_ptr<TurnHost> host = make_runtime_turn_host(std::move(runtime));
  co_return co_await activate_model_fallback(*host, turn, std::move(reason), exclude_provider_family,
                                             exclude_provider, round_index, prune_refused_round);
}

}  // namespace kelvo_core::runtime::model_fallback
