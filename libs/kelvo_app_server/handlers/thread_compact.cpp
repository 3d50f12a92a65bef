// "thread/compact": an immediate, forced compaction of a thread's stored
// transcript, outside the automatic ones. The thread's admission lock is held
// for the whole request, so no turn can start meanwhile; other requests
// ("turn/interrupt" among them) go on being answered while the model writes
// the summary.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>

#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/transcript_compaction.hpp"
#include "kelvo_core/threads/turn_claims.hpp"

namespace kelvo_app_server {

namespace compaction = kelvo_core::compaction;
using kelvo_api::transcript::TranscriptItem;

namespace {

// How long a compaction waits for a turn that has decided its end to leave.
constexpr std::chrono::seconds kFinishingTurnWait{5};

kelvo_base::Json compact_result(bool compacted, std::optional<std::string_view> reason, std::uint32_t before,
                                std::uint32_t after) {
  kelvo_base::Json result = kelvo_base::Json::object();
  result["compacted"] = compacted;
  if (reason) result["reason"] = std::string(*reason);
  result["estimatedTokensBefore"] = static_cast<std::uint64_t>(before);
  result["estimatedTokensAfter"] = static_cast<std::uint64_t>(after);
  return result;
}

std::optional<std::string> trimmed_nonempty(std::string_view text) {
  std::string_view trimmed = kelvo_base::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Whether another live process (a terminal UI, `kelvo exec resume`) runs a
// turn of the thread: its stored lifecycle says running and the turn is
// claimed. A summary written then would land inside that turn and leave its
// prompt out of every later request. A turn left by a process that ended is
// not claimed and does not count.
kelvo_base::Task<bool> runs_elsewhere(kelvo_core::runtime::Runtime& runtime, std::string thread_id) {
  using kelvo_api::lifecycle::TurnLifecycleState;
  const auto& store = runtime.thread_store();
  if (!store) co_return false;
  const std::filesystem::path root = store->local_thread_root();
  if (root.empty()) co_return false;
  const auto snapshot = co_await runtime.turn_lifecycle_snapshot(thread_id);
  for (const auto& record : snapshot.records) {
    const bool unfinished =
        record.state == TurnLifecycleState::Running || record.state == TurnLifecycleState::InterruptRequested;
    if (unfinished && kelvo_core::threads::turn_claimed(root, thread_id, record.turn_id)) co_return true;
  }
  co_return false;
}

}  // namespace

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_compact(kelvo_protocol::ThreadCompactParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  // An unknown thread is a bad request, not an empty transcript.
  if (auto error = co_await require_policy_thread(params.thread_id)) co_return std::move(*error);
  auto& runtime = *runtime_;
  std::optional<JsonRpcError> failure;
  kelvo_base::Json answer;
  try {
    auto admission = co_await runtime.thread_admission(params.thread_id);
    // A turn whose end is published may still be writing its last records
    // (and may schedule an idle compaction): a client that asks right after
    // "turn/completed" gets the compaction once that turn has left, with the
    // summary after its end in the log, not a refusal.
    bool running = false;
    try {
      auto waiting = kelvo_base::timeout(kFinishingTurnWait, runtime.steerable_turn_for_thread(params.thread_id));
      running = (co_await std::move(waiting)).has_value();
    } catch (const kelvo_base::TimeoutError&) {
      running = true;
    }
    runtime.cancel_idle_compaction(params.thread_id);

    std::string provider;
    std::string model;
    if (auto mode = co_await runtime.selection_mode_for_thread(params.thread_id)) {
      auto chosen = kelvo_api::inference_routing::concrete_selection(*mode);
      provider = std::move(chosen.provider);
      model = std::move(chosen.model_id);
    } else {
      auto config = runtime.config();
      provider = trimmed_nonempty(config.provider).value_or("");
      model = trimmed_nonempty(config.model).value_or("");
    }

    std::vector<TranscriptItem> history;
    if (const auto& store = runtime.thread_store()) {
      if (auto snapshot = co_await store->load_thread(params.thread_id)) {
        for (auto& record : snapshot->turns) {
          for (auto& item : record.items) history.push_back(std::move(item));
        }
      }
    }
    std::vector<TranscriptItem> transcript = compaction::trim_to_last_compaction_boundary(std::move(history));
    if (transcript.empty()) {
      answer = compact_result(false, "empty_transcript", 0, 0);
    } else {
      const bool withheld = runtime.withholds_tool_result_images(provider, model);
      auto estimate = [withheld](std::span<const TranscriptItem> items) {
        return compaction::estimate_prompt_tokens(items, compaction::extra_prompt_tokens(items, withheld));
      };
      const std::uint32_t before = estimate(transcript);
      if (!running) running = runtime.has_active_turn_for_thread(params.thread_id);
      if (!running) running = co_await runs_elsewhere(runtime, params.thread_id);
      if (running) {
        answer = compact_result(false, "turn_active", before, before);
      } else {
        compaction::CompactionOptions options;
        options.force = true;
        if (params.preserve_hint) options.preserve_hint = trimmed_nonempty(*params.preserve_hint);
        kelvo_core::runtime::transcript_compaction::RuntimeCompactionHost host(runtime);
        auto compacted = co_await kelvo_core::runtime::transcript_compaction::compact_transcript_with_threshold(
            host, params.thread_id, params.turn_id, std::move(transcript), std::move(options), std::nullopt,
            provider, model);
        const std::uint32_t after = estimate(compacted);
        const bool done = after < before ||
                          std::any_of(compacted.begin(), compacted.end(), compaction::is_compaction_boundary);
        answer = compact_result(done, std::nullopt, before, after);
      }
    }
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return MethodOutcome(std::move(answer));
}

namespace thread_compact {
void register_methods(RpcRouter& router) {
  register_typed(router, "thread/compact", &AppServer::handle_thread_compact);
}
}  // namespace thread_compact

}  // namespace kelvo_app_server
