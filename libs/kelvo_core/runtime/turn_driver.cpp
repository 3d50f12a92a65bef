// The turn driver: preparation, the round loop with its round preparation,
// and the completion of a turn.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/browser_routing.hpp"
#include "kelvo_api/catalog.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/late_tools.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/instructions.hpp"
#include "kelvo_core/runtime/eager_tools.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/reliability_guard.hpp"
#include "kelvo_core/runtime/tool_advertisement.hpp"
#include "kelvo_core/runtime/transcript_compaction.hpp"
#include "kelvo_core/runtime/turn_host.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/runtime/turn_state.hpp"
#include "kelvo_core/tool_calls/tool_images.hpp"
#include "kelvo_core/runtime/prompt_accounting.hpp"
#include "kelvo_core/runtime/tools_starting.hpp"
#include "kelvo_core/runtime/model_fallback.hpp"

namespace kelvo_core::runtime::turn_engine {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::inference_request::AgentInferenceRequest;
using kelvo_api::lifecycle::TurnLifecycleReason;
using kelvo_api::lifecycle::TurnLifecycleState;
using kelvo_api::transcript::ToolCallRecord;
using kelvo_api::transcript::ToolResultRecord;
using kelvo_api::transcript::TranscriptItem;
using kelvo_api::transcript::UserMessage;

std::uint32_t saturating_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<kelvo_api::transcript::InputImage> images_of(const std::vector<std::string>& references) {
  std::vector<kelvo_api::transcript::InputImage> images;
  images.reserve(references.size());
  for (const auto& reference : references) images.push_back({reference});
  return images;
}

// How many answers in a row may only repeat answered calls before the turn
// ends: one or two are a provider's replay, more a model stuck in a loop.
constexpr std::uint32_t kMaxReplayRounds = 3;

// Spare buffers above this many items are freed rather than kept, and
// those kept hold at most this many items' room between them.
constexpr std::size_t kMaxSpareTranscriptItems = std::size_t{1} << 15;
// Threads whose buffers are kept.
constexpr std::size_t kMaxSpareTranscripts = 4;

using SpareTranscript = TurnRegistry::SpareTranscript;

// The buffer that holds `thread_id`'s kept history, else an emptied one,
// else, once as many threads' are kept as may be, the least recently kept;
// none otherwise (another thread's kept history is not taken from it).
SpareTranscript take_spare_transcript(TurnRegistry& turns, const std::string& thread_id) {
  std::lock_guard lock(turns.spare_transcript_mutex);
  auto& spares = turns.spare_transcripts;
  if (spares.empty()) return {};
  auto it = std::find_if(spares.begin(), spares.end(),
                         [&](const SpareTranscript& s) { return s.history && s.history->thread_id == thread_id; });
  if (it == spares.end()) {
    it = std::find_if(spares.begin(), spares.end(), [](const SpareTranscript& s) { return !s.history; });
  }
  if (it == spares.end()) {
    if (spares.size() < kMaxSpareTranscripts) return {};
    it = spares.end() - 1;
  }
  SpareTranscript spare = std::move(*it);
  spares.erase(it);
  return spare;
}

// A transcript that still holds its kept history is kept whole, for the
// thread's next turn; any other is emptied.
void keep_spare_transcript(TurnRegistry& turns, kelvo_api::transcript::SharedItems items,
                           std::optional<KeptHistorySpan> history) {
  if (!history) items.clear();
  if (items.capacity() > kMaxSpareTranscriptItems) {
    if (history) turns.histories.give_back(items, *history);
    return;
  }
  std::vector<SpareTranscript> displaced;  // handed back and freed after the lock
  {
    std::lock_guard lock(turns.spare_transcript_mutex);
    auto& spares = turns.spare_transcripts;
    // One emptied buffer is enough, the roomier; and a thread's older one
    // (its turn took another meanwhile) is behind this one.
    for (auto it = spares.begin(); it != spares.end();) {
      const bool same = history ? it->history && it->history->thread_id == history->thread_id : !it->history;
      if (same && !history && it->items.capacity() >= items.capacity()) return;
      if (same) {
        displaced.push_back(std::move(*it));
        it = spares.erase(it);
      } else {
        ++it;
      }
    }
    spares.insert(spares.begin(), SpareTranscript{std::move(items), std::move(history)});
    // The least recently kept go past the count or the room.
    std::size_t room = 0;
    std::size_t kept = 0;
    for (; kept < spares.size() && kept < kMaxSpareTranscripts; ++kept) {
      if (room + spares[kept].items.capacity() > kMaxSpareTranscriptItems) break;
      room += spares[kept].items.capacity();
    }
    for (std::size_t i = kept; i < spares.size(); ++i) displaced.push_back(std::move(spares[i]));
    spares.resize(kept);
  }
  for (SpareTranscript& spare : displaced) {
    if (spare.history) turns.histories.give_back(spare.items, *spare.history);
  }
}

bool has_successful_ledger_update(const TranscriptItems& transcript) {
  return std::any_of(transcript.begin(), transcript.end(), [](const TranscriptItem& item) {
    const auto* result = kelvo_api::transcript::item_if<ToolResultRecord>(&item);
    return result != nullptr && !result->is_error && result->name == "task_ledger.update";
  });
}

// The round's instructions: the request's bundle with the thread's
// developer instructions, the request's context text and the mode overlays,
// in that order (the goal section and the web-tool section follow later).
kelvo_api::inference_request::InstructionBundle round_instructions(const TurnState& turn,
                                                                   kelvo_api::policy_mode::PolicyMode mode,
                                                                   const std::optional<std::string>& reasoning_level) {
  namespace in = kelvo_core::instructions;
  using kelvo_api::inference_request::RuntimeProfile;
  auto bundle = turn.request.instructions;
  if (turn.overrides.developer_instructions) {
    bundle = in::apply_thread_developer_instructions(std::move(bundle), *turn.overrides.developer_instructions);
  }
  if (turn.request.developer_context) {
    const std::string_view trimmed = kelvo_base::trim(*turn.request.developer_context);
    if (!trimmed.empty()) bundle.developer_context = std::string(trimmed);
  }
  bundle = in::apply_runtime_profile(std::move(bundle), turn.runtime_profile);
  if (turn.harness_profile) bundle = in::apply_model_instruction_overlay(std::move(bundle), *turn.harness_profile);
  if (turn.request.task_ledger_required && turn.runtime_profile == RuntimeProfile::Eval &&
      !has_successful_ledger_update(turn.transcript)) {
    bundle = in::apply_task_ledger_required(std::move(bundle));
  }
  if (mode == kelvo_api::policy_mode::PolicyMode::Plan) bundle = in::apply_plan_mode(std::move(bundle));
  if (turn.agent_swarm_mode) {
    bundle = in::apply_agent_swarm_mode(std::move(bundle));
    bundle = in::apply_codex_multi_agent_mode(std::move(bundle), true);
  } else {
    const auto* entry = kelvo_api::catalog::lookup_provider_model(turn.provider, turn.model);
    const bool supports_ultra =
        entry != nullptr && model_policy::model_supports_reasoning(turn.provider, turn.model, "ultra");
    if (supports_ultra || turn.ultra_mode) {
      bundle = in::apply_codex_multi_agent_mode(std::move(bundle), turn.ultra_mode || reasoning_level == "ultra");
    }
  }
  return bundle;
}

kelvo_base::Json optional_json(const auto& value) {
  if (!value) return kelvo_base::Json(nullptr);
  return kelvo_base::Json(*value);
}

kelvo_base::Json model_profile_metadata(const kelvo_api::inference_request::ModelHarnessProfile& profile) {
  kelvo_base::Json out = kelvo_base::Json::object();
  out["modelRef"] = profile.model_ref().to_string();
  out["backend"] = profile.backend;
  out["provider"] = profile.provider;
  out["model"] = profile.model;
  out["editTool"] = optional_json(profile.edit_tool);
  out["schemaPolicy"] = kelvo_base::to_json(profile.schema_policy);
  out["instructionOverlay"] = kelvo_base::to_json(profile.instruction_overlay);
  out["parallelToolCalls"] = optional_json(profile.parallel_tool_calls);
  out["autoCompactTokenLimit"] = optional_json(profile.auto_compact_token_limit);
  return out;
}

}  // namespace

bool deadline_passed(const TurnState& turn) {
  return turn.deadline && kelvo_base::DateTime::now_utc().to_time_point<std::chrono::system_clock::time_point>() >=
                              turn.deadline->to_time_point<std::chrono::system_clock::time_point>();
}

// What the runtime's tool of a name declares it does; valid while the
// runtime lives, which outlasts its turns.
static std::function<kelvo_api::tools::ToolEffect(std::string_view)> tool_effects(const TurnHost& host) {
  return [tools = &host.tool_registry()](std::string_view name) { return tools->effect(name); };
}

kelvo_base::Task<void> fail_turn_with_error(SamplingHost& host, std::string thread_id, std::string turn_id,
                                            std::string message, std::optional<std::string> error_kind) {
  // An interruption that took the turn first ends it instead.
  if (!host.claim_turn_end(turn_id)) co_return;
  kelvo_api::transcript::TranscriptItem error_item = kelvo_api::transcript::ErrorRecord{message};
  co_await host.persist_turn_item(thread_id, turn_id, std::move(error_item));
  kelvo_api::events::workspace_events::TurnFailed failed;
  failed.thread_id = thread_id;
  failed.turn_id = turn_id;
  failed.error = message;
  failed.error_kind = std::move(error_kind);
  failed.timestamp = kelvo_base::DateTime::now_utc();
  co_await host.emit(kelvo_api::events::make_event<EventKind::TurnFailed>(std::move(failed)));
  std::optional<std::string> no_result;
  std::optional<std::string> failure_text(std::move(message));
  co_await host.close_team_member_turn(std::move(thread_id), std::move(turn_id),
                                       kelvo_api::teams::TeamMemberStatus::Failed, std::move(no_result),
                                       std::move(failure_text));
}

std::vector<QueuedTurnSteer> drain_turn_steers(TurnRegistry& turns, const std::string& turn_id) {
  std::shared_lock lock(turns.active_mutex);
  auto found = turns.active.find(turn_id);
  if (found == turns.active.end()) return {};
  std::vector<QueuedTurnSteer> steers;
  std::lock_guard steers_lock(*found->second.steers_mutex);
  steers.swap(*found->second.steers);
  return steers;
}

kelvo_base::Task<void> append_steers(TurnHost& host, TurnState& turn, std::vector<QueuedTurnSteer> steers) {
  for (auto& steer : steers) {
    if (steer.announced) co_await steer.announced->wait();
    std::optional<MailboxDeliveryAck> ack = std::move(steer.mailbox_ack);
    TranscriptItem message = UserMessage{std::move(steer.text), std::move(steer.images)};
    co_await persist_and_append(host, turn, std::move(message));
    // Team mail counts as delivered only once it is in the transcript.
    if (ack) {
      auto mark = host.mark_mailbox_messages_delivered(std::move(ack->team_id), std::move(ack->message_ids),
                                                       turn.turn_id);
      co_await std::move(mark);
    }
  }
}

namespace {

// The eval deadline of a turn starting now, and the time kept back before
// it for the turn's finalization.
struct TurnDeadline {
  std::optional<kelvo_base::DateTime> deadline;
  std::uint64_t reserve = 30;
};

TurnDeadline deadline_of(const RuntimeConfig& config) {
  std::optional<kelvo_base::DateTime> deadline;
  std::uint64_t reserve = 30;
  if (config.eval_deadline_seconds) {
    const std::uint64_t seconds = *config.eval_deadline_seconds;
    if (seconds != 0) {
      // A deadline past what the system clock holds is kept at its last second, as
      // it is compared on that clock; it is never reached either way.
      constexpr std::int64_t kLatest =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
      const std::int64_t now = kelvo_base::DateTime::now_utc().unix_seconds();
      const std::uint64_t room = now < kLatest ? static_cast<std::uint64_t>(kLatest - now) : 0;
      deadline = kelvo_base::DateTime::from_unix(now + static_cast<std::int64_t>(std::min(seconds, room)));
    }
    if (seconds < 120) reserve = std::max<std::uint64_t>(seconds / 4, 1);
  }
  return TurnDeadline{deadline, reserve};
}

// The turn's provider and model: the request's, the thread's selection or
// the settings'; its reasoning effort, checked, goes into `config`.
struct TurnModel {
  std::string provider;
  std::string model;
  std::optional<AutomaticSelection> automatic;
};

kelvo_base::Task<TurnModel> choose_turn_model(TurnHost& host, const StartTurnRequest& request,
                                              RuntimeConfig& config) {
  const auto mode = co_await host.selection_mode_for_thread(request.thread_id);
  std::optional<kelvo_api::model_ref::ModelRef> concrete;
  std::optional<std::string> mode_reasoning;
  std::optional<AutomaticSelection> automatic;
  if (mode) {
    concrete = kelvo_api::inference_routing::concrete_selection(*mode);
    std::visit([&](const auto& variant) { mode_reasoning = variant.reasoning; }, *mode);
    if (const auto* routed = std::get_if<kelvo_api::inference_routing::model_selection_mode::Auto>(&*mode);
        routed != nullptr && !request.provider && !request.model) {
      automatic = AutomaticSelection{routed->router_id, routed->profile, true};
    }
  }
  std::string provider = request.provider ? *request.provider : concrete ? concrete->provider : config.provider;
  std::string model = request.model ? *request.model : concrete ? concrete->model_id : config.model;
  if (auto effort = request.reasoning ? request.reasoning : mode_reasoning) {
    model_policy::validate_reasoning_effort(provider, model, *effort);
    config.reasoning = std::move(effort);
  }
  co_return TurnModel{std::move(provider), std::move(model), std::move(automatic)};
}

// Whether a hook ran.
kelvo_base::Task<bool> run_prompt_submit_hooks(TurnHost& host, const StartTurnRequest& request,
                                               const std::string& turn_id) {
  // The prompt is copied into the hook input only when a hook will read it.
  const std::string& prompt = request.prompt;
  bool ran = false;
  auto hooks_run = host.run_lifecycle_hooks(request.thread_id, turn_id, "UserPromptSubmit", request.workspace,
                                            [&prompt, &ran] {
                                              ran = true;
                                              kelvo_base::Json input = kelvo_base::Json::object();
                                              input["prompt"] = prompt;
                                              return input;
                                            });
  co_await std::move(hooks_run);
  co_return ran;
}

// The thread's stored history, appended to `transcript` after the turn's
// first `history_from` items (its context blocks) through the history
// cache; `held` is what a spare buffer already holds of it. Only what
// follows the last compaction boundary stays.
struct TurnHistory {
  std::optional<KeptHistorySpan> history;
  std::optional<TranscriptTally> tally;
  // The prompt's text as the store keeps it (empty: it keeps none).
  kelvo_base::SharedText stored_prompt;
};

// The text of `record`'s user message equal to `prompt`: the store's turns
// keep the logged prompt, which every later turn's history shares, and the
// turn's own transcript then holds that one buffer rather than a second
// (a pasted prompt may be megabytes).
kelvo_base::SharedText stored_prompt_of(const kelvo_api::thread::TurnRecord& record,
                                        const kelvo_base::SharedText& prompt) {
  if (prompt.empty()) return {};
  for (const TranscriptItem& item : record.items) {
    const auto* message = std::get_if<UserMessage>(&item);
    if (message != nullptr && message->text.size() == prompt.size() && message->text == prompt) return message->text;
  }
  return {};
}

// A take of the thread's history begun beside the turn's start ends before
// the turns are read again: the fold it holds would be copied whole to take
// the turn's own records.
kelvo_base::Task<void> finish_history_ahead(TurnRegistry& turns, const std::string& thread_id) {
  kelvo_base::JoinHandle<void> ahead;
  {
    std::lock_guard lock(turns.histories_ahead_mutex);
    auto found = turns.histories_ahead.find(thread_id);
    if (found == turns.histories_ahead.end()) co_return;
    ahead = std::move(found->second);
    turns.histories_ahead.erase(found);
  }
  try {
    co_await ahead.join();
  } catch (const std::exception&) {
    // Nothing was taken: the history is taken from the turns read below,
    // whose read reports what fails.
  }
}

kelvo_base::Task<TurnHistory> load_turn_history(TurnHost& host, const StartTurnRequest& request,
                                                const std::string& turn_id, kelvo_api::transcript::SharedItems& items,
                                                const std::optional<KeptHistorySpan>& held,
                                                std::size_t history_from) {
  // The items before the history, and what they hold of it, stay unless the
  // history changed beneath them (noted below where it did).
  TranscriptItems& transcript = items.edit(held ? held->from + held->count : history_from);
  // What the transcript holds of the kept history, once the cache filled it.
  std::optional<KeptHistorySpan> history;
  bool filled = false;
  // The transcript's price, taken from the kept history's when the history
  // comes whole (a compaction boundary trims it: priced afresh then).
  std::optional<TranscriptTally> tally;
  kelvo_base::SharedText stored_prompt;
  if (const auto& store = host.thread_store()) {
    // This turn's prompt is logged already and is not read back. The turns
    // are the store's own kept ones: only their items are copied, once.
    co_await finish_history_ahead(host.turn_registry(), request.thread_id);
    auto load = store->load_shared_turns_except(request.thread_id, turn_id);
    auto shared = co_await std::move(load);
    if (shared) {
      const std::vector<kelvo_api::thread::TurnRecord>& records = *shared->turns;
      // Turn ids are unique among the records, and the turn being prepared is
      // the last one or near it: found once, from the end, rather than
      // compared against every record's id.
      std::size_t except = records.size();
      for (std::size_t i = records.size(); i-- > 0;) {
        if (records[i].turn_id == shared->except_turn_id) {
          except = i;
          break;
        }
      }
      if (except < records.size()) stored_prompt = stored_prompt_of(records[except], request.prompt);
      std::size_t trailing = 0;
      for (std::size_t i = except + 1; i < records.size(); ++i) trailing += records[i].items.size();
      // Room for the turn's own items too: a grown transcript would be moved whole.
      prompt_accounting::PromptTally history_prices;
      KeptHistorySpan span = held.value_or(KeptHistorySpan{request.thread_id, 0, history_from, 0});
      bool boundary = host.turn_registry().histories.append(request.thread_id, shared->turns, except, transcript,
                                                             trailing + 32, &history_prices, &span);
      if (!held || span.stamp != held->stamp || span.count < held->count) (void)items.edit(history_from);
      filled = true;
      const std::size_t trailing_from = transcript.size();
      // Turns recorded after the one being prepared (rare) are not kept.
      compaction::BoundaryScan is_boundary;
      for (std::size_t i = except + 1; i < records.size(); ++i) {
        const auto& items = records[i].items;
        const std::size_t from = transcript.size();
        transcript.insert(transcript.end(), items.begin(), items.end());
        bool calls = false;
        for (const auto& item : items) {
          if (!boundary) boundary = is_boundary(item);
          calls = calls || kelvo_api::transcript::is_item<ToolCallRecord>(item);
        }
        if (calls) close_unanswered_calls(transcript, from);
      }
      if (boundary) {
        // Only what follows the last compaction boundary reaches the model.
        const auto begin = transcript.begin() + static_cast<std::ptrdiff_t>(history_from);
        TranscriptItems history(std::make_move_iterator(begin), std::make_move_iterator(transcript.end()));
        (void)items.edit(history_from);
        transcript.erase(begin, transcript.end());
        history = compaction::trim_to_last_compaction_boundary(std::move(history));
        transcript.insert(transcript.end(), std::make_move_iterator(history.begin()),
                          std::make_move_iterator(history.end()));
      } else {
        // Only the history's metadata depends on the order it is priced
        // in; the context blocks before it are plain messages.
        const std::span<const TranscriptItem> items(transcript);
        tally.emplace();
        tally->prices = std::move(history_prices);
        tally->add(items.first(history_from));
        tally->add(items.subspan(trailing_from));
        history = span;
      }
      shared.reset();
    }
  }
  // No history this time: what a spare buffer held of one goes.
  if (!filled) {
    (void)items.edit(history_from);
    transcript.erase(transcript.begin() + static_cast<std::ptrdiff_t>(history_from), transcript.end());
  }
  co_return TurnHistory{std::move(history), std::move(tally), std::move(stored_prompt)};
}

}  // namespace

kelvo_base::Task<TurnState> prepare_turn(TurnHost& host, StartTurnRequest request,
                                         std::string turn_id, std::optional<MailboxDeliveryAck> mailbox_ack,
                                         bool goal_turn, std::shared_ptr<const std::string> prompt_text) {
  host.ensure_execution_authority();
  // An admitted start moved the prompt into its logged event: the request,
  // the transcript and the verification gate share that text.
  if (prompt_text && (request.prompt.empty() || *prompt_text == request.prompt.str())) {
    request.prompt = kelvo_base::SharedText(prompt_text);
  }
  if (auto goals = host.goal_controller()) co_await goals->begin_turn(request.thread_id, turn_id, goal_turn);
  // A hook may have changed the work tree since the planners were told at
  // the turn's start: told again, they see what it did.
  if (co_await run_prompt_submit_hooks(host, request, turn_id)) host.prepare_context(request, turn_id);
  // The prompt carries the member's mail: it is delivered now.
  if (mailbox_ack) {
    auto mark = host.mark_mailbox_messages_delivered(std::move(mailbox_ack->team_id),
                                                     std::move(mailbox_ack->message_ids), turn_id);
    co_await std::move(mark);
  }
  RuntimeConfig config = host.config();
  const TurnDeadline turn_deadline = deadline_of(config);
  const std::optional<kelvo_base::DateTime>& deadline = turn_deadline.deadline;
  const std::uint64_t reserve = turn_deadline.reserve;

  TurnModel chosen = co_await choose_turn_model(host, request, config);
  std::string provider = std::move(chosen.provider);
  std::string model = std::move(chosen.model);
  std::optional<AutomaticSelection> automatic = std::move(chosen.automatic);

  // A compaction recorded while the turn prepares shows as a moved generation.
  const std::uint64_t compaction_generation = host.compaction_generation(request.thread_id);

  kelvo_api::events::core_events::ContextAssemblyStarted started{request.thread_id, turn_id,
                                                                 kelvo_base::DateTime::now_utc()};
  co_await host.emit(kelvo_api::events::make_event<EventKind::ContextAssemblyStarted>(std::move(started)));

  TranscriptItems blocks;
  for (auto& block : co_await host.assemble_context_blocks(request, turn_id)) {
    if (context_block_enters_transcript(block.kind)) blocks.emplace_back(UserMessage::from_text(std::move(block.text)));
  }
  // A finished turn's buffer; one that holds this thread's kept history
  // (after as many context blocks as this turn has) keeps it, for the
  // history cache to bring up to date, and takes this turn's blocks.
  auto [transcript, held] = take_spare_transcript(host.turn_registry(), request.thread_id);
  if (held && held->thread_id == request.thread_id && held->from == blocks.size() &&
      transcript.size() >= held->from + held->count) {
    const std::size_t history_end = held->from + held->count;
    TranscriptItems& items = transcript.edit(history_end);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(history_end), items.end());
    // A block equal to the one in its place stays: what a provider kept of
    // the last request then still begins this one's.
    std::size_t same = 0;
    while (same < blocks.size() && items[same] == blocks[same]) ++same;
    if (same < blocks.size()) {
      (void)transcript.edit(same);
      std::move(blocks.begin() + static_cast<std::ptrdiff_t>(same), blocks.end(),
                items.begin() + static_cast<std::ptrdiff_t>(same));
    }
  } else {
    // Another thread's history, or one this turn cannot build on: the cache
    // takes its items back.
    if (held) host.turn_registry().histories.give_back(transcript, *held);
    held.reset();
    TranscriptItems& items = transcript.edit();
    items.clear();
    items.insert(items.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
  }
  const std::size_t history_from = blocks.size();
  auto loading = load_turn_history(host, request, turn_id, transcript, held, history_from);
  TurnHistory kept = co_await std::move(loading);
  std::optional<KeptHistorySpan>& history = kept.history;
  std::optional<TranscriptTally>& tally = kept.tally;
  // The transcript and the gate take the request's prompt, whose buffer they
  // share; the request keeps none of it past this point.
  if (kept.stored_prompt.shared()) request.prompt = std::move(kept.stored_prompt);
  prompt_text = request.prompt.shared();
  if (!prompt_text) prompt_text = std::make_shared<const std::string>();
  transcript.emplace_back(UserMessage{std::move(request.prompt), images_of(request.images)});
  if (tally) tally->add(std::span<const TranscriptItem>(&transcript.back(), 1));
  request.prompt.clear();

  ThreadTurnOverrides overrides = co_await host.thread_turn_overrides(request.thread_id);

  TurnState turn(std::move(config), std::move(request), std::move(turn_id));
  turn.base_provider = provider;
  turn.base_model = model;
  turn.provider = std::move(provider);
  turn.model = std::move(model);
  turn.transcript = TurnTranscript(std::move(transcript), std::move(tally), std::move(history));
  turn.turn_start_index = turn.transcript.size() - 1;
  turn.overrides = std::move(overrides);
  turn.harness_profile = model_policy::model_profile_for_provider_model(turn.config, turn.provider, turn.model);
  turn.deadline = deadline;
  turn.finalization_reserve_seconds = reserve;
  turn.agent_swarm_mode = host.agent_swarm_mode_for_thread(turn.thread_id());
  turn.ultra_mode = host.ultra_mode_for_thread(turn.thread_id());
  turn.runtime_profile = turn.config.runtime_profile;
  // The gate keeps the prompt for its blocking prompt; the request's copy
  // went into the transcript.
  turn.verification.emplace(std::move(prompt_text), true, tool_effects(host));
  turn.automatic_selection = std::move(automatic);
  turn.compaction_changed = host.compaction_generation(turn.thread_id()) != compaction_generation;
  co_return turn;
}

// The context budget of a custom Chat provider: false when the turn was
// failed because even the latest input does not fit.
static kelvo_base::Task<bool> fit_custom_chat_budget(TurnHost& host, TurnState& turn, AgentInferenceRequest& request,
                                                     std::uint64_t window) {
  const std::uint32_t w = saturating_u32(window);
  const std::uint32_t out = request.output.max_tokens.value_or(2048);
  request.output.max_tokens = out;
  const std::uint32_t reserve =
      std::max({std::uint32_t{2048}, w / 4, kelvo_base::saturating_add(out, std::uint32_t{512})});
  const std::uint32_t budget = reserve < w ? w - reserve : 0;
  const std::uint32_t overhead = model_policy::custom_chat_request_overhead(request);
  // The latest user message, counted where it is (it may be a long prompt).
  std::span<const TranscriptItem> latest;
  for (auto it = turn.transcript.items().rbegin(); it != turn.transcript.items().rend(); ++it) {
    if (std::holds_alternative<UserMessage>(*it)) {
      latest = std::span<const TranscriptItem>(&*it, 1);
      break;
    }
  }
  const std::uint32_t latest_tokens = compaction::estimate_prompt_tokens(latest);
  const std::string model = turn.model;
  const std::string window_text = std::to_string(w);
  if (kelvo_base::saturating_add(overhead, latest_tokens) >= budget) {
    co_await fail_turn_with_error(host, turn.thread_id(), turn.turn_id,
                                  "custom Chat model " + model + " context window (" + window_text +
                                      " tokens) is too small for the current instructions, tools and latest user "
                                      "input; reduce the input or configured tools (no history was dropped)");
    co_return false;
  }
  const std::uint32_t available = budget - overhead;
  if (compaction::estimate_prompt_tokens(turn.transcript) > available) {
    const std::uint64_t generation = host.compaction_generation(turn.thread_id());
    auto options = host.compaction_options_for_turn(turn.thread_id(), !turn.compaction_changed);
    turn.transcript = co_await transcript_compaction::compact_transcript_with_threshold(
        host.compaction_host(), turn.thread_id(), turn.turn_id, turn.transcript.take(), std::move(options),
        std::max<std::uint32_t>(available, 1), turn.provider, turn.model);
    if (host.compaction_generation(turn.thread_id()) != generation) turn.compaction_changed = true;
    request.transcript = tool_calls::request_transcript(
        turn.transcript, host.withholds_tool_result_images(turn.provider, turn.model));
    if (tool_calls::model_takes_text_only(turn.provider, turn.model)) {
      tool_calls::omit_user_images(request.transcript.edit());
    }
  }
  if (kelvo_base::saturating_add(overhead, compaction::estimate_prompt_tokens(turn.transcript)) > budget) {
    co_await fail_turn_with_error(host, turn.thread_id(), turn.turn_id,
                                  "custom Chat model " + model + " context window (" + window_text +
                                      " tokens) remains too small after local compaction; reduce the input or "
                                      "configured tools");
    co_return false;
  }
  co_return true;
}

namespace {

using kelvo_api::inference_request::ReasoningConfig;
using kelvo_api::inference_request::SpeedPolicyDecision;

// The round's tool list, recomputed only when the model changes.
struct RoundTools {
  std::optional<std::pair<std::string, std::string>> tools_for;
  // Tools of MCP servers that answered after the turn began join its next request.
  std::uint64_t tools_late_generation = 0;
  std::vector<kelvo_api::tools::ToolSpec> tools;
};

// Model choice: a fallback's pending choice, a routing decision, or the
// turn's base model.
kelvo_base::Task<RoundRouting> choose_round_model(TurnHost& host, TurnState& turn,
                                                  std::uint32_t round_index) {
  std::optional<kelvo_api::inference_request::ReasoningConfig> selected_reasoning;
  std::optional<kelvo_api::inference_routing::InferenceRoutingDecision> routing_decision;
  if (auto pending = std::exchange(turn.pending_model_choice, std::nullopt)) {
    turn.provider = pending->provider;
    turn.model = pending->model;
    if (const auto* effort = std::get_if<model_fallback::reasoning_clamp::Effort>(&pending->clamp)) {
      selected_reasoning = kelvo_api::inference_request::ReasoningConfig{true, effort->effort};
    } else if (std::holds_alternative<model_fallback::reasoning_clamp::Off>(pending->clamp)) {
      selected_reasoning = kelvo_api::inference_request::ReasoningConfig{false, std::nullopt};
    }
  } else if (turn.routes()) {
    auto routed = co_await route_round(host, turn, round_index);
    routing_decision = std::move(routed.decision);
    selected_reasoning = std::move(routed.reasoning);
  } else if (turn.provider != turn.base_provider || turn.model != turn.base_model) {
    turn.provider = turn.base_provider;
    turn.model = turn.base_model;
  }
  co_return RoundRouting{std::move(routing_decision), std::move(selected_reasoning)};
}

kelvo_base::Task<void> refresh_round_tools(TurnHost& host, TurnState& turn, std::uint32_t round_index,
                                           RoundTools& cache) {
  auto& tools_for = cache.tools_for;
  auto& tools_late_generation = cache.tools_late_generation;
  auto& tools = cache.tools;
  const auto& late_tools = host.tool_registry().late();
  if (round_index == 0 && late_tools) {
    // Servers still starting get until their start-up limit: one that
    // answers in time has its tools in the turn's first request.
    auto starting = await_starting_tools(host, turn.thread_id(), turn.turn_id, *late_tools);
    co_await std::move(starting);
  }
  const std::uint64_t late_generation = late_tools ? late_tools->generation() : 0;
  if (!tools_for || tools_for->first != turn.provider || tools_for->second != turn.model ||
      tools_late_generation != late_generation) {
    tools = tool_advertisement::filtered_tool_specs(host, turn.config, turn.model, turn.provider, turn.harness_profile,
                                                    turn.overrides.tool_allowlist, turn.overrides.external_tools);
    tools_for.emplace(turn.provider, turn.model);
    tools_late_generation = late_generation;
  }
}

// A switch to another model leaves the model a note of what it takes over.
kelvo_base::Task<void> note_model_switch(TurnHost& host, TurnState& turn,
                                         const std::vector<kelvo_api::tools::ToolSpec>& tools) {
  if (!turn.last_selection ||
      turn.last_selection->provider != kelvo_api::model_ref::normalize_provider_id(turn.provider) ||
      turn.last_selection->model != turn.model) {
    if (auto summary =
            model_policy::model_switch_summary(turn.transcript, turn.harness_profile, turn.provider, turn.model, tools)) {
      TranscriptItem note = UserMessage::from_text(std::move(*summary));
      co_await persist_and_append(host, turn, std::move(note));
    }
    turn.last_selection = kelvo_api::model_ref::ModelSelection::kelvo(turn.provider, turn.model);
  }
}

kelvo_base::Task<void> announce_context_assembled(TurnHost& host, TurnState& turn) {
  kelvo_api::events::core_events::ContextAssemblyCompleted completed;
  completed.thread_id = turn.thread_id();
  completed.turn_id = turn.turn_id;
  completed.block_count = turn.transcript.size();
  const TranscriptTally& tally = turn.transcript.tally();
  completed.total_byte_count = tally.prices.text_bytes();
  const bool withheld = host.withholds_tool_result_images(turn.provider, turn.model);
  completed.estimated_tokens = tally.estimated_tokens(withheld);
  completed.prompt_estimated_tokens = completed.estimated_tokens;
  completed.timestamp = kelvo_base::DateTime::now_utc();
  co_await host.emit(kelvo_api::events::make_event<EventKind::ContextAssemblyCompleted>(std::move(completed)));
}

// The round's reasoning: the chosen one, the model's configured level, or
// the speed policy's.
ReasoningConfig round_reasoning(const TurnState& turn, std::optional<ReasoningConfig> selected_reasoning,
                                const std::optional<SpeedPolicyDecision>& speed_decision) {
  kelvo_api::inference_request::ReasoningConfig reasoning;
  if (selected_reasoning) {
    reasoning = std::move(*selected_reasoning);
  } else if (auto level = model_policy::reasoning_for_model(turn.config, turn.provider, turn.model)) {
    reasoning.enabled = true;
    reasoning.level = std::move(level);
  }
  if (speed_decision && speed_decision->applied_reasoning) {
    reasoning.enabled = true;
    reasoning.level = speed_decision->applied_reasoning;
  }
  return reasoning;
}

kelvo_base::Task<void> announce_inference_started(TurnHost& host, const TurnState& turn, std::string engine_id,
                                                  const ReasoningConfig& reasoning,
                                                  const std::optional<SpeedPolicyDecision>& speed_decision,
                                                  std::optional<std::uint64_t> remaining) {
  kelvo_api::events::core_events::InferenceStarted started;
  started.thread_id = turn.thread_id();
  started.turn_id = turn.turn_id;
  started.engine_id = std::move(engine_id);
  started.model = *turn.last_selection;
  started.reasoning = reasoning;
  started.speed_policy = speed_decision;
  started.deadline_remaining_seconds = remaining;
  started.timestamp = kelvo_base::DateTime::now_utc();
  co_await host.emit(kelvo_api::events::make_event<EventKind::InferenceStarted>(std::move(started)));
}

// The round's tools and tool choice: none while finalizing, the task ledger
// first where an eval turn must update it, otherwise the round's list.
void choose_request_tools(const TurnHost& host, const TurnState& turn, AgentInferenceRequest& inference,
                          const std::vector<kelvo_api::tools::ToolSpec>& tools, bool tool_calls_supported) {
  using kelvo_api::inference_request::RuntimeProfile;
  std::vector<kelvo_api::tools::ToolSpec> ledger_first;
  if (turn.request.task_ledger_required && turn.runtime_profile == RuntimeProfile::Eval &&
      !turn.finalization_started && !has_successful_ledger_update(turn.transcript) && tool_calls_supported) {
    ledger_first = tool_advertisement::task_ledger_tool_specs(host.tool_registry(), turn.harness_profile);
  }
  if (turn.finalization_started) {
    inference.tool_choice = kelvo_api::tools::tool_choice::None{};
  } else if (!ledger_first.empty()) {
    inference.tools = std::move(ledger_first);
    inference.tool_choice = kelvo_api::tools::tool_choice::Specific{"task_ledger.update"};
  } else {
    inference.tools = tools;
    if (tools.empty()) {
      inference.tool_choice = kelvo_api::tools::tool_choice::None{};
    } else {
      inference.tool_choice = kelvo_api::tools::tool_choice::Auto{};
    }
  }
}

// The round's runtime hints: profile, tier, workspace, search and retries.
void set_request_runtime(const TurnState& turn, AgentInferenceRequest& inference, const ReasoningConfig& reasoning,
                         bool parallel, std::optional<std::uint64_t> remaining,
                         const std::optional<SpeedPolicyDecision>& speed_decision) {
  inference.reasoning = reasoning;
  inference.runtime.profile = turn.runtime_profile;
  inference.runtime.parallel_tool_calls = parallel;
  inference.runtime.deadline_remaining_seconds = remaining;
  inference.runtime.service_tier = turn.request.service_tier ? turn.request.service_tier : turn.overrides.service_tier;
  inference.runtime.workspace = turn.request.workspace;
  // "disabled" keeps the provider's own hosted web search out of the round.
  inference.runtime.hosted_web_search.mode = turn.config.hosted_web_search;
  inference.runtime.tool_search = model_policy::tool_search_for_provider_model(turn.config, turn.provider, turn.model);
  inference.runtime.speed_policy = speed_decision;
  {
    const auto& settings = turn.config.reliability;
    kelvo_api::reliability::ReliabilityRequestPolicy policy;
    policy.provider_retry_max_attempts = settings.provider_retry_max_attempts;
    policy.provider_retry_initial_backoff_ms = settings.provider_retry_initial_backoff_ms;
    policy.provider_retry_backoff_factor = settings.provider_retry_backoff_factor;
    policy.retry_empty_provider_body = settings.retry_empty_provider_body;
    policy.provider_retry_status_codes = settings.provider_retry_status_codes;
    inference.runtime.reliability = std::move(policy);
  }
}

// What the round asks its engine, but its budget.
struct RoundRequestInputs {
  const std::vector<kelvo_api::tools::ToolSpec>& tools;
  const ReasoningConfig& reasoning;
  const std::optional<SpeedPolicyDecision>& speed_decision;
  const std::optional<kelvo_api::inference_routing::InferenceRoutingDecision>& routing_decision;
  std::optional<std::uint64_t> remaining;
  bool parallel = false;
  bool tool_calls_supported = false;
};

kelvo_base::Task<AgentInferenceRequest> build_round_request(TurnHost& host, const TurnState& turn,
                                                            RoundRequestInputs in) {
  const std::string& thread_id = turn.thread_id();
  const auto& tools = in.tools;
  const auto& reasoning = in.reasoning;
  const auto& speed_decision = in.speed_decision;
  const auto& routing_decision = in.routing_decision;
  const auto& remaining = in.remaining;
  AgentInferenceRequest inference;
  inference.model = *turn.last_selection;
  const auto mode = co_await host.effective_policy_mode_for_thread(thread_id);
  inference.instructions = round_instructions(turn, mode, reasoning.level);
  if (auto goals = host.goal_controller()) {
    inference.instructions = co_await goals->apply_goal_instructions(thread_id, std::move(inference.instructions), mode);
  }
  inference.transcript = turn.transcript.share();
  // Earlier images go to a text-only model as placeholders, so a thread
  // that holds some goes on after a switch to such a model.
  if (tool_calls::model_takes_text_only(turn.provider, turn.model)) {
    tool_calls::omit_user_images(inference.transcript.edit());
  }
  inference.metadata = kelvo_base::Json::object();
  if (speed_decision) inference.metadata["speedPolicy"] = kelvo_base::to_json(*speed_decision);
  if (routing_decision) inference.metadata["inferenceRouting"] = kelvo_base::to_json(*routing_decision);
  if (remaining) inference.metadata["deadlineRemainingSeconds"] = kelvo_base::Json(*remaining);

  choose_request_tools(host, turn, inference, tools, in.tool_calls_supported);
  {
    std::vector<std::string> names;
    names.reserve(inference.tools.size());
    for (const auto& spec : inference.tools) names.push_back(spec.name);
    inference.instructions = instructions::apply_parallel_web_tools(std::move(inference.instructions), names);
    inference.instructions.developer =
        kelvo_api::browser_routing::apply_browser_routing_to_developer(std::move(inference.instructions.developer), names);
  }
  if (turn.finalization_started || turn.deadline_completion_pending) {
    kelvo_base::Json deadline = kelvo_base::Json::object();
    deadline["reserveSeconds"] = kelvo_base::Json(turn.finalization_reserve_seconds);
    deadline["remainingSeconds"] = optional_json(remaining);
    inference.metadata[turn.finalization_started ? "deadlineFinalization" : "deadlineScoreableCompletion"] =
        std::move(deadline);
  }
  if (turn.harness_profile) {
    inference.metadata["modelProfile"] = model_profile_metadata(*turn.harness_profile);
  }
  set_request_runtime(turn, inference, reasoning, in.parallel, remaining, speed_decision);
  co_return inference;
}

void keep_latest_request(TurnRegistry& turns, const std::string& thread_id, AgentInferenceRequest& inference) {
  // Kept as compaction's request template, which brings a transcript of
  // its own: this one is set aside rather than copied (it holds the
  // whole conversation, a long prompt included).
  kelvo_api::transcript::SharedItems sent = std::move(inference.transcript);
  {
    std::lock_guard lock(turns.latest_requests_mutex);
    turns.latest_requests.insert_or_assign(thread_id, inference);
  }
  inference.transcript = std::move(sent);
}

// What the driver does after a round that made no tool calls.
enum class AfterAnswer { Complete, NextRound, Ended };

// The answer's checks, in their order: another model after a refusal, a
// model stuck on replayed calls, a continuation, late steers and the guards.
kelvo_base::Task<AfterAnswer> check_answer(TurnHost& host, TurnState& turn,
                                           StreamRoundOutput& round, std::uint32_t round_index,
                                           std::uint32_t& replay_rounds,
                                           kelvo_base::WatchReceiver<std::uint64_t>& steer_signal,
                                           bool verification_tool) {
  const std::string& thread_id = turn.thread_id();
  // An answer ends a row of repeats: whatever pushes the turn on after it
  // bounds itself.
  if (!round.replayed_call_seen) replay_rounds = 0;
  if (turn.fallback_enabled()) {
    std::optional<std::string> reason;
    if (auto marker = model_fallback::detect_safety_interruption(round.reasoning, round.text)) {
      reason = "upstream safety interruption (" + *marker + ")";
    } else if (auto phrase = model_fallback::detect_unproductive_refusal(
                   round.text, turn.transcript, static_cast<std::size_t>(turn.turn_start_index),
                   tool_effects(host))) {
      reason = "model refusal (" + *phrase + ")";
    }
    if (reason && co_await host.activate_model_fallback(turn, std::move(*reason), true, false, round_index, true)) {
      co_return AfterAnswer::NextRound;
    }
  }
  if (round.replayed_call_seen && !round.continuation_requested && ++replay_rounds > kMaxReplayRounds) {
    co_await persist_pending_compaction_metadata(host, turn, round);
    co_await fail_turn_with_error(host, thread_id, turn.turn_id,
                                  "the model repeated tool call " + round.replayed_call_id +
                                      ", which this thread already answered, in " + std::to_string(replay_rounds) +
                                      " answers in a row; the turn was ended instead of asking it again");
    co_return AfterAnswer::Ended;
  }
  if (round.continuation_requested || round.replayed_call_seen) {
    co_await persist_pending_compaction_metadata(host, turn, round);
    co_return AfterAnswer::NextRound;
  }
  (void)steer_signal.borrow_and_update();
  if (auto late = drain_turn_steers(host.turn_registry(), turn.turn_id); !late.empty()) {
    co_await persist_pending_compaction_metadata(host, turn, round);
    co_await append_steers(host, turn, std::move(late));
    co_return AfterAnswer::NextRound;
  }
  if (co_await host.answer_guards(turn, round, verification_tool)) co_return AfterAnswer::NextRound;
  co_return AfterAnswer::Complete;
}

// Completion: the answer is the turn's result, its end is recorded and
// announced, and an idle compaction is scheduled where it pays.
kelvo_base::Task<void> complete_turn(TurnHost& host, TurnState& turn, StreamRoundOutput round,
                                     std::optional<std::chrono::steady_clock::time_point> cache_expiry) {
  const std::string thread_id = turn.thread_id();
  if (turn.finalization_started && kelvo_base::trim(round.text).empty() && round.message_segments.empty()) {
    round.text = "Deadline finalization completed without model text. " + turn_partial_result(turn.transcript);
  }
  // An answer whose turn the thread no longer holds is no answer: another
  // process may have archived or deleted it, or the disk refused a record
  // (the records the store still held back are written first, so that
  // their failures count too).
  const auto require_stored = [&] {
    if (const auto& store = host.thread_store()) store->write_deferred_events();
    if (auto failure = host.turn_registry().write_failure(turn.turn_id)) {
      throw kelvo_base::Error("turn could not be saved to thread " + thread_id + ": " + *failure);
    }
  };
  require_stored();
  // The end is decided here, before the team hears of it or it is recorded:
  // an interruption from now on (a drain at shutdown, a late
  // "turn/interrupt") leaves the turn completed instead of recording a stop
  // over its end. One that took the turn first ends it as interrupted, so
  // nothing of the completion may be told. Once a client hears
  // "turn.completed", a prompt it sends starts the next turn (after this
  // one's end) instead of steering this one.
  if (!host.turn_registry().claim_end(turn.turn_id)) co_return;
  // A member's team hears of the end before "turn.completed"; when that
  // fails, the turn fails instead of completing.
  {
    std::optional<std::string> result;
    // The transcript shares the answer: only a member's report pays for a
    // copy of it.
    auto membership = host.team_membership(thread_id);
    const bool member = (co_await std::move(membership)).has_value();
    if (member && !round.text.empty()) result = std::move(round.text).take();
    std::optional<std::string> no_error;
    auto report = host.complete_team_member_turn_with_result(
        thread_id, turn.turn_id, kelvo_api::teams::TeamMemberStatus::Completed, std::move(result),
        std::move(no_error));
    co_await std::move(report);
  }
  auto [cleanup, ownership] = co_await host.await_provider_turn_cleanup(turn.turn_id);
  {
    TurnRegistry& turns = host.turn_registry();
    std::shared_lock lock(turns.active_mutex);
    auto found = turns.active.find(turn.turn_id);
    if (found != turns.active.end()) found->second.drain->completed.store(true, std::memory_order_release);
  }
  co_await host.record_turn_lifecycle_with_ownership(thread_id, turn.turn_id, TurnLifecycleState::Completed,
                                                     std::nullopt, cleanup, ownership);
  // The completed record too: a turn whose end the thread lacks fails
  // before "turn.completed" is stored, never with it in the log.
  require_stored();
  if (cache_expiry && !round.compaction_committed &&
      (cleanup == kelvo_api::lifecycle::TurnCleanupState::Completed ||
       ownership == kelvo_api::lifecycle::TurnCleanupOwnership::RuntimeTaskOnly)) {
    // Only a prompt that filled more than 35 % of the window is worth it.
    const auto window =
        kelvo_api::catalog::effective_model_context_window(turn.provider, turn.model, turn.config.model_context_window);
    if (window && std::uint64_t{round.context_tokens} * 100 > std::uint64_t{*window} * 35) {
      host.schedule_idle_compaction(thread_id, turn.turn_id, turn.provider, turn.model, turn.transcript,
                                    *cache_expiry);
    }
  }
  kelvo_api::events::workspace_events::TurnCompleted completed;
  completed.thread_id = thread_id;
  completed.turn_id = turn.turn_id;
  completed.finish_reason = turn.last_finish_reason;
  completed.timestamp = kelvo_base::DateTime::now_utc();
  // A transcript that holds its kept history is kept as it is, before the
  // client hears of the end and starts the next turn; any other is emptied
  // after.
  std::optional<KeptHistorySpan> history = turn.transcript.history();
  const bool holds_history = history.has_value();
  if (holds_history) keep_spare_transcript(host.turn_registry(), turn.transcript.take_shared(), std::move(history));
  co_await host.emit_stored_turn_end(kelvo_api::events::make_event<EventKind::TurnCompleted>(std::move(completed)));
  if (!holds_history) keep_spare_transcript(host.turn_registry(), turn.transcript.take_shared(), std::nullopt);
}

}  // namespace

kelvo_base::Task<bool> run_turn(std::shared_ptr<Runtime> runtime, StartTurnRequest request, std::string turn_id,
                                std::optional<MailboxDeliveryAck> mailbox_ack, bool goal_turn,
                                kelvo_base::WatchReceiver<std::uint64_t> steer_signal,
                                std::shared_ptr<const std::string> prompt_text) {
  using kelvo_api::inference_request::RuntimeProfile;
  // The turn reaches the runtime through its host alone.
  const std::unique_ptr<TurnHost> owned_host = make_runtime_turn_host(std::move(runtime));
  TurnHost& host = *owned_host;
  TurnState turn = co_await prepare_turn(host, std::move(request), std::move(turn_id), std::move(mailbox_ack),
                                         goal_turn, std::move(prompt_text));
  const std::string thread_id = turn.thread_id();

  RoundTools round_tools;
  std::uint32_t round_counter = 0;
  // Rounds in a row whose only calls repeated calls the thread already
  // answered: each is sampled again, and a model that keeps doing so would
  // be asked for ever.
  std::uint32_t replay_rounds = 0;
  for (;;) {
    const std::uint32_t round_index = round_counter++;

    if (deadline_passed(turn)) {
      co_await host.fail_turn_due_to_deadline(thread_id, turn.turn_id, turn.transcript, *turn.deadline);
      co_return true;
    }
    // Seen before draining: a steer queued after this bumps the signal again.
    (void)steer_signal.borrow_and_update();
    co_await append_steers(host, turn, drain_turn_steers(host.turn_registry(), turn.turn_id));
    if (co_await host.eval_deadline_guards(turn)) continue;

    RoundRouting choice = co_await choose_round_model(host, turn, round_index);

    auto engine = host.engine_for(turn.provider);
    const auto capabilities = engine->capabilities();
    turn.harness_profile = model_policy::model_profile_for_provider_model(turn.config, turn.provider, turn.model);
    co_await refresh_round_tools(host, turn, round_index, round_tools);
    const std::vector<kelvo_api::tools::ToolSpec>& tools = round_tools.tools;
    const bool parallel = model_policy::parallel_tool_calls_for_model(turn.config, turn.provider, turn.model);
    const bool verification_tool = std::any_of(tools.begin(), tools.end(), [](const kelvo_api::tools::ToolSpec& spec) {
      return spec.name == "verification_review";
    });

    co_await note_model_switch(host, turn, tools);

    co_await host.compact_turn_if_needed(turn);

    if (round_index == 0) co_await announce_context_assembled(host, turn);

    const auto speed_decision =
        turn.speed.decision(turn.runtime_profile,
                            kelvo_api::model_ref::ModelRef{"kelvo", turn.last_selection->provider, turn.model},
                            turn.config.speed_policy);
    const ReasoningConfig reasoning = round_reasoning(turn, std::move(choice.reasoning), speed_decision);
    {
      TurnRegistry& turns = host.turn_registry();
      std::unique_lock lock(turns.selections_mutex);
      turns.selections.insert_or_assign(turn.turn_id, *turn.last_selection);
    }
    // Any hit ends the turn: under the interactive profile the decision
    // says "request_continuation", but another call would pass the limit.
    if (auto hit = record_model_call(turn.reliability, turn.config.reliability,
                                     turn.runtime_profile == RuntimeProfile::Interactive)) {
      co_await host.fail_turn_due_to_reliability_limit(thread_id, turn.turn_id, turn.provider, turn.model,
                                                       std::move(*hit), turn.transcript);
      co_return true;
    }

    const std::optional<std::uint64_t> remaining =
        deadline_remaining_seconds(turn.deadline, kelvo_base::DateTime::now_utc());
    co_await announce_inference_started(host, turn, engine->id(), reasoning, speed_decision, remaining);

    RoundRequestInputs inputs{tools, reasoning, speed_decision, choice.decision, remaining, parallel,
                              capabilities.tool_calls};
    AgentInferenceRequest inference = co_await build_round_request(host, turn, inputs);
    if (auto budget = turn.config.custom_chat_provider_budgets.find(turn.provider);
        budget != turn.config.custom_chat_provider_budgets.end() && budget->second.context_window > 0) {
      if (!co_await fit_custom_chat_budget(host, turn, inference, budget->second.context_window)) co_return true;
    }
    keep_latest_request(host.turn_registry(), thread_id, inference);
    // When the provider's cache of this prompt runs out; an idle thread is
    // compacted shortly before then.
    std::optional<std::chrono::steady_clock::time_point> cache_expiry;
    if (auto lifetime = engine->prompt_cache_lifetime(inference)) {
      cache_expiry = host.compaction_host().compaction_clock()->now() + *lifetime;
    }

    auto eager = std::make_shared<EagerTools>(*host.tool_routing().host, inference.tools,
                                              turn.overrides.external_tools, parallel);
    SamplingOutcome outcome = co_await sample_inference_round(host, turn, engine, steer_signal,
                                                              std::move(inference), std::move(eager), round_index);
    if (std::holds_alternative<sampling::Resample>(outcome)) continue;
    if (std::holds_alternative<sampling::TurnEnded>(outcome)) co_return true;
    StreamRoundOutput round = std::move(std::get<sampling::Output>(outcome).output);

    if (!round.text.empty() || !round.message_segments.empty()) {
      turn.speed.answer_rounds = kelvo_base::saturating_add(turn.speed.answer_rounds, std::uint32_t{1});
    }
    if (!round.tool_calls.empty()) {
      replay_rounds = 0;
      turn.speed.tool_rounds = kelvo_base::saturating_add(turn.speed.tool_rounds, std::uint32_t{1});
      if (co_await execute_tool_round(host, turn, std::move(round), parallel)) co_return true;
      continue;
    }

    const AfterAnswer after =
        co_await check_answer(host, turn, round, round_index, replay_rounds, steer_signal, verification_tool);
    if (after == AfterAnswer::NextRound) continue;
    if (after == AfterAnswer::Ended) co_return true;

    co_await complete_turn(host, turn, std::move(round), cache_expiry);
    co_return false;
  }
}

}  // namespace kelvo_core::runtime::turn_engine
