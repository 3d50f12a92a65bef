// Transcript compaction: the one path every compaction takes. It decides with
// the thread's limits whether to compact, prunes old tool outputs, lets the
// provider compact natively where it can, and otherwise replaces everything
// before the last user message with one summary item, written by the model
// when its summary is good enough and deterministically otherwise.
#include "kelvo_core/runtime/transcript_compaction.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/compaction/prune_summary.hpp"
#include "kelvo_core/runtime/prompt_accounting.hpp"
#include "kelvo_core/runtime/turn_transcript.hpp"
#include "kelvo_core/tool_calls/tool_images.hpp"

namespace kelvo_core::runtime::transcript_compaction {

namespace {

namespace ie = kelvo_api::inference_events;
namespace tr = kelvo_api::transcript;
using kelvo_api::events::EventKind;
using kelvo_api::transcript::TranscriptItem;
using TranscriptItems = std::vector<TranscriptItem>;

// Carries a transcript through checking, pruning, the provider's own compaction and, failing that,
// a written summary followed by the kept suffix. The transcript is moved between the steps rather
// than copied, so a step that takes it and does not compact must hand it back. The fixed inputs
// travel in one struct of references into the main coroutine's frame. The idle summary takes a
// separate route: it reuses the thread's last request before a deadline and throws where the
// ordinary route would fall back.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kSummarySystem = "You compress conversation history into durable state snapshots.";
constexpr std::string_view kIdleSummaryMessage =
    "Summarize the preceding conversation so work can resume. Preserve the user's goal, constraints, decisions, "
    "file references, results, and open tasks. Return only the summary. Do not call tools.";
constexpr std::string_view kArtifactLabel = "pre-compaction transcript";

// Prices the start, the result and the hysteresis figure alike, so that sizes before and after a
// compaction can be compared.
std::uint32_t estimate(std::span<const TranscriptItem> items, bool images_as_text) {
  return compaction::estimate_prompt_tokens(items, compaction::extra_prompt_tokens(items, images_as_text));
}

// Tells whether a summary prompt leaves enough room in a custom provider's window; providers
// without a row, or with a zero window, are not limited here. With a window of 8192 the reserve is
// 2560 and 5632 tokens are allowed: a prompt of 20000 bytes counts as 5000 + 256 = 5256 and fits,
// while one of 21504 bytes counts as exactly 5632 and does not.
bool fits_custom_budget(const RuntimeConfig& settings, const std::string& provider, const std::string& prompt) {
  auto found = settings.custom_chat_provider_budgets.find(provider);
  if (found == settings.custom_chat_provider_budgets.end() || found->second.context_window == 0) return true;
  // The bound is four times the largest 32-bit value, so at four bytes a token a longer prompt
  // would count more tokens than 32 bits can hold.
  if (prompt.size() > 17179869180ULL) return false;
  const std::uint64_t window = found->second.context_window;
  const std::uint64_t tokens = (prompt.size() + 3) / 4 + 256;
  const std::uint64_t reserve = std::max<std::uint64_t>(window / 4, 2560);
  // The comparison keeps the unsigned subtraction from wrapping. A window of 2000 is below the
  // 2560 reserve, so nothing is allowed and every prompt is refused.
  const std::uint64_t allowed = window > reserve ? window - reserve : 0;
  return tokens < allowed;
}

// A row with a zero window counts here too, although it sets no limit on the prompt's size.
bool has_custom_budget(const RuntimeConfig& settings, const std::string& provider) {
  return settings.custom_chat_provider_budgets.contains(provider);
}

kelvo_base::DateTime now_utc() { return kelvo_base::DateTime::now_utc(); }

// The limits a compaction decides by: the catalogue row, overwritten by the
// model's budgets; an explicit threshold or a native-only engine never
// compacts at the bare window.
struct CompactionLimits {
  // Empty when the model has no catalogue row; budgets change an existing row but do not create
  // one.
  std::optional<compaction::CompactionModelLimits> entry;
  std::uint32_t override_limit = 0;
  // While this is false, override_limit has no meaning and is not shown in events.
  bool override_present = true;

  // Points into entry, so the pointer is good only while this object lives and is not moved. Null
  // means the model has no row.
  const compaction::CompactionModelLimits* model() const { return entry ? &*entry : nullptr; }
  std::optional<std::uint32_t> shown_threshold() const {
    return override_present ? std::optional<std::uint32_t>(override_limit) : std::nullopt;
  }
};

// The override comes from the first source that has one: the explicit threshold, then the model's
// budgets, then the general setting.
CompactionLimits limits_for(const RuntimeConfig& settings, const std::string& provider_id, const std::string& model_id,
                            std::optional<std::uint32_t> threshold, bool native) {
  CompactionLimits limits;
  limits.entry = compaction::model_entry_for_compaction(provider_id, model_id);
  const auto budgets = context_window::model_context_budgets(settings, provider_id, model_id);
  if (limits.entry && budgets) {
    limits.entry->context_window = budgets->context_window;
    limits.entry->compaction_limit = budgets->auto_compact_token_limit;
  }
  if (limits.entry && (threshold || native)) limits.entry->context_window_is_limit = false;
  if (threshold) {
    limits.override_limit = *threshold;
  } else if (budgets) {
    limits.override_limit = budgets->auto_compact_token_limit;
  } else if (settings.auto_compact_token_limit) {
    limits.override_limit = *settings.auto_compact_token_limit;
  } else {
    limits.override_present = false;
  }
  // A limit above the window could not be reached before the window was full. A threshold of
  // 150000 against a window of 128000 becomes 128000. Budgets being present also means that one of
  // the first two branches has set the limit.
  if (budgets) limits.override_limit = std::min(limits.override_limit, budgets->context_window);
  return limits;
}

// One compaction's fixed inputs, shared by its steps (each awaited while
// the compaction's frame holds them).
struct Compaction {
  CompactionHost& host;
  // The ids refer to the main coroutine's parameters, which is why that coroutine copies them into
  // its calls and does not move them.
  const std::string& thread_id;
  const std::string& turn_id;
  const std::string& provider_id;
  const std::string& model_id;
  const compaction::CompactionOptions& options;
  CompactionLimits limits;
  bool native = false;
  // True when the engine takes no images in tool results for this model; it changes the extra
  // tokens that the items are priced with.
  bool images_as_text = false;

  std::uint32_t extra(std::span<const TranscriptItem> items) const {
    return compaction::extra_prompt_tokens(items, images_as_text);
  }
};

// Emits "context.compaction_skipped" unless the reason is silent.
kelvo_base::Task<void> emit_compaction_skipped(const Compaction& run, compaction::CompactionSkipReason reason,
                                               std::uint32_t estimated_tokens,
                                               std::optional<std::uint32_t> pruned_tool_count) {
  const auto text = compaction::skip_reason_event_text(reason);
  if (!text) co_return;
  kelvo_api::events::core_events::ContextCompactionSkipped skipped;
  skipped.thread_id = run.thread_id;
  skipped.turn_id = run.turn_id;
  skipped.reason = std::string(*text);
  skipped.estimated_tokens = estimated_tokens;
  // Left empty when no override applies, even if the model's catalogue row decided the skip.
  skipped.threshold = run.limits.shown_threshold();
  skipped.pruned_tool_count = pruned_tool_count;
  skipped.timestamp = now_utc();
  co_await run.host.emit(kelvo_api::events::make_event<EventKind::ContextCompactionSkipped>(std::move(skipped)));
}

// What the checks before compacting leave: the transcript to compact (old
// tool outputs pruned), or, skipped, the one to hand back.
struct Checked {
  TranscriptItems items;
  bool skipped = false;
  // Stays zero when the first check skips, since pruning has not run by then.
  std::uint32_t pruned = 0;
};

// Asks twice whether to skip: once for the transcript as given, and again after pruning. The items
// come back in the result on every path, so the caller gives up its copy and takes this one. The
// tally pointer may be null.
kelvo_base::Task<Checked> check_before_compacting(const Compaction& run, TranscriptItems transcript,
                                                  std::optional<TranscriptTally>* tally) {
  using compaction::CompactionSkipReason;
  const compaction::CompactionModelLimits* limits = run.limits.model();
  const bool override_present = run.limits.override_present;
  const std::uint32_t override_limit = run.limits.override_limit;
  // The caller's price of the transcript stays valid only while the
  // transcript comes back as it went in.
  std::optional<TranscriptTally> given;
  // Cleared at once, so that later exits need not remember to drop a price that pruning may have
  // made wrong.
  if (tally != nullptr) given = std::exchange(*tally, std::nullopt);
  // Priced once: a long thread's every round passes here, and a turn
  // hands in the price it kept as its transcript grew.
  std::optional<CompactionSkipReason> first_reason;
  std::uint32_t estimated = 0;
  // With a kept price, neither the estimate nor the extra tokens have to be worked out from the
  // items again.
  if (given) {
    const compaction::PricedItems priced{given->estimated_tokens(run.images_as_text), given->boundary};
    first_reason = compaction::compaction_skip_reason(transcript, limits, override_present, override_limit,
                                                      run.options, priced);
    estimated = priced.estimated_tokens;
  } else {
    const std::uint32_t extra_tokens = run.extra(transcript);
    first_reason = compaction::compaction_skip_reason(transcript, limits, override_present, override_limit,
                                                      run.options, extra_tokens);
    // The estimate is needed only for the skip event, so it is not computed when compaction goes
    // on.
    if (first_reason) estimated = compaction::estimate_prompt_tokens(transcript, extra_tokens);
  }
  if (first_reason) {
    co_await emit_compaction_skipped(run, *first_reason, estimated, std::nullopt);
    // Only this exit gives the price back, because the later ones may return pruned items.
    if (tally != nullptr) *tally = std::move(given);
    co_return Checked{std::move(transcript), true, 0};
  }

  Checked checked{std::move(transcript), false, 0};
  // A deadline means the summary will be asked for on the cached prompt; rewriting old tool
  // outputs would make the transcript differ from what was cached.
  if (!run.native && !run.options.deadline) {
    // The items are moved into the pruning, so both outcomes below must move them back.
    auto pruning = compaction::prune_tool_outputs_in_transcript(std::move(checked.items));
    if (pruning.pruned_tool_count == 0) checked.items = std::move(pruning.items);
    if (pruning.pruned_tool_count > 0) {
      checked.pruned = pruning.pruned_tool_count;
      // Pruning ends the compaction only if it saved enough and the smaller transcript also stays
      // clear of the limits. A forced compaction goes on to the summary whatever was saved, but
      // with the pruned items.
      const bool enough = pruning.saved_tokens >= compaction::kPruneSufficientSavedTokens && !run.options.force &&
                          compaction::prune_avoids_full_compaction(pruning, limits, override_present, override_limit,
                                                                   run.extra(pruning.items));
      checked.items = std::move(pruning.items);
      if (enough) {
        co_await emit_compaction_skipped(run, CompactionSkipReason::PruneSufficient,
                                         estimate(checked.items, run.images_as_text), checked.pruned);
        checked.skipped = true;
        co_return checked;
      }
    }
  }
  // Asked again because pruning may bring the transcript under a limit while saving less than the
  // amount that ends the compaction above. The extra tokens are recomputed, as the items may have
  // changed.
  if (auto reason = compaction::compaction_skip_reason(checked.items, limits, override_present, override_limit,
                                                       run.options, run.extra(checked.items))) {
    co_await emit_compaction_skipped(run, *reason, estimate(checked.items, run.images_as_text), checked.pruned);
    checked.skipped = true;
  }
  co_return checked;
}

// One summary request: the trimmed answer, or none. Throws the engine's
// error, or the provider's message when it reports a full context window.
kelvo_base::Task<std::optional<std::string>> run_compaction_summary_inference(CompactionHost& host,
                                                                              std::string provider_id,
                                                                              std::string model_id,
                                                                              std::string prompt) {
  // Held until the function ends, so the engine outlives the stream it opens.
  const auto engine = host.engine_for(provider_id);
  kelvo_api::inference_request::AgentInferenceRequest request;
  request.model = kelvo_api::model_ref::ModelSelection::kelvo(provider_id, model_id);
  request.instructions.system = std::string(kSummarySystem);
  request.transcript.emplace_back(tr::UserMessage::from_text(std::move(prompt)));
  // The answer is read as text only, so the model is told not to call tools.
  request.tool_choice = kelvo_api::tools::tool_choice::None{};
  request.metadata = kelvo_base::Json::object();
  request.metadata["kelvoCompactionSummary"] = true;
  // Left at its defaults: unlike the idle summary, this request is not tied to a thread or turn.
  kelvo_api::inference_engine::InferenceTurnContext context;
  auto stream = co_await engine->stream_turn(std::move(context), std::move(request));
  std::string text;
  for (;;) {
    auto next = co_await stream->next();
    // A stream that ends before its completion event gives no summary; the text gathered so far
    // may be cut short and is dropped.
    if (!next) co_return std::nullopt;
    if (auto* delta = std::get_if<ie::MessageDelta>(&*next)) {
      text += delta->text;
    } else if (std::holds_alternative<ie::CompletionMetadata>(*next)) {
      break;
    } else if (auto* failed = std::get_if<ie::InferenceFailure>(&*next)) {
      // A full window is thrown so that the caller can tell it from other failures and try again
      // with fewer items. The rest mean simply that there is no summary.
      if (compaction::is_context_limit_failure_message(failed->message)) throw kelvo_base::Error(failed->message);
      co_return std::nullopt;
    }
  }
  // The view points into the gathered text, so the answer is copied out before that text goes
  // away. An answer of nothing but white space counts as none.
  std::string_view trimmed = kelvo_base::trim(text);
  if (trimmed.empty()) co_return std::nullopt;
  co_return std::string(trimmed);
}

// A model-written summary of the head, verified once; none when the model
// gives none that is shorter than what it summarises.
kelvo_base::Task<std::optional<std::string>> summarize_compaction_head(CompactionHost& host,
                                                                       std::string provider_id,
                                                                       std::string model_id,
                                                                       TranscriptItems prompt_head,
                                                                       std::optional<std::string> preserve_hint) {
  const bool withheld = host.withholds_tool_result_images(provider_id, model_id);
  std::optional<std::string> first;
  // Each round that ends in a full window drops the older half of the items. Nine items shrink to
  // five, three, two and then one; if one is still too much, the loop gives up.
  for (;;) {
    std::string prompt = compaction::build_compaction_summary_prompt(prompt_head, preserve_hint);
    // Checked before every request, since each round builds a different prompt.
    if (!fits_custom_budget(host.config(), provider_id, prompt)) co_return std::nullopt;
    bool context_full = false;
    try {
      first = co_await run_compaction_summary_inference(host, provider_id, model_id, std::move(prompt));
    } catch (const std::exception& error) {
      // A model summary is optional: any failure falls back to the
      // deterministic one; only a full window is worth a smaller retry.
      context_full = compaction::is_context_limit_failure_message(error.what());
      if (!context_full) co_return std::nullopt;
    }
    // Reached after a request that ended normally, with or without an answer; a missing answer is
    // dealt with below.
    if (!context_full) break;
    // A provider with a budget row gets no second try, and a single item cannot be halved.
    if (has_custom_budget(host.config(), provider_id) || prompt_head.size() < 2) co_return std::nullopt;
    prompt_head.erase(prompt_head.begin(), prompt_head.begin() + static_cast<std::ptrdiff_t>(prompt_head.size() / 2));
  }
  // Priced after any halving, so the summary is measured against the items it was really made
  // from.
  const auto extra = compaction::extra_prompt_tokens(prompt_head, withheld);
  if (!first || !compaction::accept_llm_compaction_summary(prompt_head, *first, extra)) co_return std::nullopt;
  std::optional<std::string> verified;
  try {
    verified = co_await run_compaction_summary_inference(host, provider_id, model_id,
                                                         compaction::build_compaction_verify_prompt(*first));
  } catch (const std::exception&) {
    // The check is a second opinion: without it the accepted first summary
    // stands.
  }
  // The second answer must pass the same test as the first; if it is missing or refused, the first
  // is used.
  if (verified && compaction::accept_llm_compaction_summary(prompt_head, *verified, extra)) co_return verified;
  co_return first;
}

// The text becomes the summary item, while the strategy is only a name for the recorded event:
// "llm" or "deterministic", with a suffix when an artifact was written.
struct WrittenSummary {
  std::string text;
  std::string strategy;
};

// The summary that stands for the head: the idle model's on its cached
// request, else the model's own when it is good enough, else the
// deterministic one.
kelvo_base::Task<WrittenSummary> write_summary(const Compaction& run, const TranscriptItems& working,
                                               std::span<const TranscriptItem> head) {
  WrittenSummary written;
  if (run.options.deadline) {
    // Errors from here are not caught, so an idle compaction that fails ends with the error and
    // does not fall back to the deterministic summary.
    const std::string idle = co_await summarize_cached_transcript(run.host, run.thread_id, run.turn_id,
                                                                  run.provider_id, run.model_id, working,
                                                                  *run.options.deadline);
    written.text = compaction::format_llm_compaction_summary(idle);
    written.strategy = "llm";
    co_return written;
  }
  // The head's copy is made only here and handed on: it may hold the
  // latest prompt, and nothing after the summary needs it.
  std::optional<std::string> model_summary;
  TranscriptItems prompt_head = compaction::head_items_for_summary_prompt(head, run.extra(head));
  // With no items to show the model, no request is made and the deterministic summary is used.
  if (!prompt_head.empty()) {
    auto summarize =
        summarize_compaction_head(run.host, run.provider_id, run.model_id, std::move(prompt_head),
                                  run.options.preserve_hint);
    model_summary = co_await std::move(summarize);
  }
  if (model_summary) {
    written.text = compaction::format_llm_compaction_summary(*model_summary);
    written.strategy = "llm";
  } else {
    written.text = compaction::summarize_transcript(working);
    written.strategy = "deterministic";
  }
  co_return written;
}

// Writes the transcript before compaction as a context artifact and points
// the summary at it.
kelvo_base::Task<void> attach_transcript_artifact(const Compaction& run, const TranscriptItems& working,
                                                  WrittenSummary& summary) {
  kelvo_api::artifacts::NewContextArtifact artifact;
  artifact.thread_id = run.thread_id;
  artifact.turn_id = run.turn_id;
  artifact.label = std::string(kArtifactLabel);
  artifact.kind = kelvo_api::artifacts::ContextArtifactKind::ChatHistory;
  // The lambda is named and captures plain copies: GCC 12 mishandles
  // init-captures inside a co_await operand.
  auto access = run.host.context_artifact_access();
  // Shared ownership keeps the request alive on the blocking thread and lets the lambda be copied.
  auto request = std::make_shared<const kelvo_api::artifacts::NewContextArtifact>(std::move(artifact));
  // Streamed from the items to the file: neither a tree of them nor their
  // whole text holds the latest prompt once more. `working` is left alone
  // until the write is done.
  const TranscriptItems* items = &working;
  auto create = [access, request, items] {
    return access->create_artifact_streamed(
        *request, [items](const auto& sink) { kelvo_base::write_json_pretty_streamed(*items, sink); });
  };
  // The file is written on a blocking thread, so the coroutine's own thread stays free meanwhile.
  // The lambda reads the items through a plain pointer, which holds because this await keeps the
  // caller's transcript in place.
  auto stored = co_await kelvo_base::spawn_blocking(std::move(create));
  summary.text += "\n\n";
  summary.text += kelvo_api::artifacts::format_artifact_reference(stored, kArtifactLabel);
  // Turns "llm" into "llm_file_backed", for example.
  summary.strategy += "_file_backed";
  // The stored record is moved into the event only now, after the reference above has been
  // formatted from it.
  kelvo_api::events::workspace_events::ContextArtifactCreated created{run.thread_id, run.turn_id, std::move(stored),
                                                                      now_utc()};
  co_await run.host.emit(kelvo_api::events::make_event<EventKind::ContextArtifactCreated>(std::move(created)));
}

// What "context.compaction_recorded" compares the result with.
struct CompactionStart {
  // Both figures are taken after pruning, so what pruning saved does not appear in the comparison;
  // the event carries the pruned count separately.
  std::uint64_t items = 0;
  std::uint32_t tokens = 0;
  // A steady clock, so a change to the system time cannot distort the duration.
  std::chrono::steady_clock::time_point at;
};

kelvo_api::events::KelvoEvent recorded_event(const Compaction& run, const CompactionStart& start,
                                             const TranscriptItems& compacted, bool file_backed, std::string strategy,
                                             std::uint32_t pruned_count) {
  kelvo_api::events::core_events::ContextCompactionRecorded event;
  event.thread_id = run.thread_id;
  event.turn_id = run.turn_id;
  event.original_item_count = start.items;
  event.original_estimated_tokens = start.tokens;
  event.compacted_item_count = compacted.size();
  event.compacted_estimated_tokens = estimate(compacted, run.images_as_text);
  event.file_backed = file_backed;
  event.strategy = std::move(strategy);
  event.pruned_tool_count = pruned_count;
  const auto elapsed = std::chrono::steady_clock::now() - start.at;
  // Raised to zero before the cast, since a negative count would turn into a huge unsigned one.
  event.duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0));
  event.timestamp = now_utc();
  return kelvo_api::events::make_event<EventKind::ContextCompactionRecorded>(std::move(event));
}

}  // namespace

// The ids, options and transcript are taken by value, so this frame owns what the steps refer to
// across their awaits. The caller must go on with the returned transcript, whether or not it was
// compacted. A tally comes back filled only if the first check skipped.
kelvo_base::Task<TranscriptItems> compact_transcript_with_threshold(
    CompactionHost& host, std::string thread_id, std::string turn_id, TranscriptItems transcript,
    compaction::CompactionOptions options, std::optional<std::uint32_t> threshold, std::string provider_id,
    std::string model_id, std::optional<TranscriptTally>* tally) {
  // One copy serves the whole run, so the decision to write an artifact and the flag in the
  // recorded event cannot disagree.
  const RuntimeConfig settings = host.config();
  const auto engine = host.engine_for(provider_id);
  const bool native = engine->requires_native_compaction();
  // Set before the options are first read, so the skip checks and the provider call both see it.
  if (native) options.ignore_boundaries = true;
  const Compaction run{host,
                       thread_id,
                       turn_id,
                       provider_id,
                       model_id,
                       options,
                       limits_for(settings, provider_id, model_id, threshold, native),
                       native,
                       !engine->tool_result_image_input(model_id)};

  Checked checked = co_await check_before_compacting(run, std::move(transcript), tally);
  // The move is written out because returning a member would otherwise copy it.
  if (checked.skipped) co_return std::move(checked.items);
  TranscriptItems working = std::move(checked.items);
  const std::uint32_t pruned = checked.pruned;

  // Measured now because the next step moves the items into the provider call. The clock starts
  // here as well, so the time spent on checks is not counted.
  const CompactionStart start{working.size(), estimate(working, run.images_as_text), std::chrono::steady_clock::now()};
  {
    kelvo_api::events::core_events::ContextCompactionStarted started{thread_id, turn_id, start.items, start.tokens,
                                                                     now_utc()};
    // Sent only once the checks have passed, so a transcript skipped by them never reports a
    // start.
    co_await host.emit(kelvo_api::events::make_event<EventKind::ContextCompactionStarted>(std::move(started)));
  }

  // The transcript goes in by move; an outcome that did not compact carries it back.
  auto native_call =
      compact_with_provider(host, provider_id, model_id, std::move(working), thread_id, turn_id, options);
  auto native_outcome = co_await std::move(native_call);
  if (auto* preempted = std::get_if<compaction::provider_outcome::Preempted>(&native_outcome)) {
    // New input came first, so the transcript returns uncompacted, and neither hysteresis nor a
    // recorded event follows.
    co_await emit_compaction_skipped(run, compaction::CompactionSkipReason::NewInput,
                                     estimate(preempted->transcript, run.images_as_text), std::nullopt);
    co_return std::move(preempted->transcript);
  }
  if (auto* compacted = std::get_if<compaction::provider_outcome::Compacted>(&native_outcome)) {
    // The provider's items are the whole result: no summary is written and no suffix is added
    // here.
    TranscriptItems result = std::move(compacted->items);
    host.record_compaction_hysteresis(thread_id, estimate(result, run.images_as_text));
    // Adds the two counts but stops at the 32-bit maximum. The room left is tested before adding,
    // because the sum itself could wrap: 3 and 2 give 5, while a full count stays full.
    const std::uint32_t count =
        pruned > kMaxU32 - compacted->reduced_tool_outputs ? kMaxU32 : pruned + compacted->reduced_tool_outputs;
    auto event = recorded_event(run, start, result, false, "provider_native", count);
    co_await host.emit(std::move(event));
    co_return result;
  }
  // The other two outcomes have returned by now; std::get would throw if a further kind were added
  // without a branch above.
  working = std::move(std::get<compaction::provider_outcome::Unavailable>(native_outcome).transcript);

  // The kept suffix is moved out of `working` once the summary and the
  // artifact are written, not copied: it holds the latest prompt. A suffix
  // that is the whole transcript is also the head to summarise.
  const std::size_t suffix_start = compaction::compaction_suffix_start(working);
  // This is a view into the working transcript, which must therefore stay unchanged until the
  // summary is written. With ten items and a suffix starting at 7, the head is the first seven.
  const std::span<const TranscriptItem> head =
      suffix_start == 0 ? std::span<const TranscriptItem>(working)
                        : std::span<const TranscriptItem>(working).first(suffix_start);
  WrittenSummary summary = co_await write_summary(run, working, head);
  // Runs while the working transcript is still complete, since the artifact has to hold the suffix
  // too.
  if (settings.file_backed_dynamic_context) co_await attach_transcript_artifact(run, working, summary);

  TranscriptItem item = tr::ContextCompactionRecord{std::move(summary.text)};
  // A copy is persisted, as the item itself opens the result. If this throws, the suffix has not
  // been moved yet and no recorded event has been sent.
  co_await host.persist_turn_item(thread_id, turn_id, item);
  TranscriptItems result;
  // Ten items with a suffix starting at 7 give four: the summary and the last three. A suffix
  // starting at 0 gives eleven, as every item is kept behind the summary.
  result.reserve(working.size() - suffix_start + 1);
  result.push_back(std::move(item));
  for (std::size_t i = suffix_start; i < working.size(); ++i) result.push_back(std::move(working[i]));
  // Frees the head and the emptied suffix items before the event is awaited.
  working.clear();
  // Both successful paths record the new size, and skipped ones do not.
  host.record_compaction_hysteresis(thread_id, estimate(result, run.images_as_text));
  auto event = recorded_event(run, start, result, settings.file_backed_dynamic_context, std::move(summary.strategy),
                              pruned);
  co_await host.emit(std::move(event));
  co_return result;
}

// Asks for the summary as one more message on the thread's last request, or on one assembled like
// it. It returns only a summary that was accepted; a missed deadline, a failed or unfinished
// stream, a tool call or a summary that saves too little is thrown as an error.
kelvo_base::Task<std::string> summarize_cached_transcript(CompactionHost& host, std::string thread_id,
                                                          std::string turn_id, std::string provider_id,
                                                          std::string model_id, TranscriptItems working,
                                                          std::chrono::steady_clock::time_point deadline) {
  auto request = co_await compaction_request_template(host, thread_id, turn_id, provider_id, model_id);
  const bool withheld = host.withholds_tool_result_images(provider_id, model_id);
  // The transcript is prepared with the same rule on withheld images and the instruction is added
  // last, so what comes before it can still match the cached prompt.
  request.transcript = tool_calls::request_transcript(working, withheld);
  request.transcript.emplace_back(tr::UserMessage::from_text(std::string(kIdleSummaryMessage)));
  const auto engine = host.engine_for(provider_id);
  // Checked right before sending, because building the template awaits and may use up the time
  // left. Reaching the deadline exactly is already too late. Once the stream is open, the deadline
  // is not looked at again.
  if (host.compaction_clock()->now() >= deadline) throw kelvo_base::Error("prompt cache window elapsed");
  kelvo_api::inference_engine::InferenceTurnContext context{thread_id, turn_id, nullptr};
  auto stream = co_await engine->stream_turn(std::move(context), std::move(request));
  std::string summary;
  std::optional<ie::TokenUsage> usage;
  for (;;) {
    auto next = co_await stream->next();
    if (!next) throw kelvo_base::Error("idle summary ended without completion");
    if (auto* delta = std::get_if<ie::MessageDelta>(&*next)) {
      summary += delta->text;
    } else if (std::holds_alternative<ie::ToolCallCompleted>(*next)) {
      // The request keeps its tools, so the model can still call one despite the instruction; such
      // an answer is not a summary.
      throw kelvo_base::Error("idle summary requested a tool");
    } else if (auto* reported = std::get_if<ie::TokenUsage>(&*next)) {
      // A later report replaces an earlier one, so the last before completion is charged.
      usage = *reported;
    } else if (auto* failed = std::get_if<ie::InferenceFailure>(&*next)) {
      throw kelvo_base::Error(failed->message);
    } else if (std::holds_alternative<ie::CompletionMetadata>(*next)) {
      break;
    }
  }
  // Releases the stream before the awaits that follow, as nothing more is read from it.
  stream.reset();
  // Charged before the summary is judged, because a refused one has used its tokens all the same.
  if (usage) co_await host.record_usage_outside_turn(thread_id, turn_id, *usage);
  // Measured against the whole transcript, since that is what the model was asked to summarise.
  if (!compaction::accept_llm_compaction_summary(working, summary,
                                                 compaction::extra_prompt_tokens(working, withheld))) {
    throw kelvo_base::Error("summary did not reduce context");
  }
  co_return summary;
}

}  // namespace kelvo_core::runtime::transcript_compaction
