#include <limits>

#include "kelvo_api/context.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/retrieval.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/context_assembly.hpp"
#include "kelvo_core/runtime/sampling_host.hpp"
#include "kelvo_core/runtime/turn_state.hpp"

namespace kelvo_core::runtime::turn_engine {

namespace {

namespace ctx = kelvo_api::context;
using kelvo_api::events::EventKind;

constexpr std::size_t kContextQueryPromptBytes = 64 * 1024;

std::uint32_t quarter_tokens(std::size_t bytes) {
  const std::uint64_t tokens = (static_cast<std::uint64_t>(bytes) + 3) / 4;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
}

// The question put to the turn's providers and planners. A prompt pasted
// with megabytes of log in it would be copied into every call and searched
// whole; its head is what they can use.
ctx::ContextQuery context_query(const StartTurnRequest& request, const std::string& turn_id) {
  return ctx::ContextQuery{request.thread_id, turn_id,
                           std::string(kelvo_base::truncate_bytes(request.prompt, kContextQueryPromptBytes)),
                           request.workspace};
}

}  // namespace

void prepare_context_planners(const kelvo_api::extension::ExtensionRegistry& registry, const StartTurnRequest& request,
                              const std::string& turn_id) {
  const auto planners = registry.services().context_planners;
  if (planners.empty()) return;
  const ctx::ContextQuery query = context_query(request, turn_id);
  for (const auto& planner : planners) planner->prepare(query);
}

bool context_block_enters_transcript(const kelvo_api::context::ContextBlockKind& kind) {
  return std::holds_alternative<ctx::Instruction>(kind) || std::holds_alternative<ctx::RepositoryFact>(kind) ||
         std::holds_alternative<ctx::Memory>(kind) || std::holds_alternative<ctx::Knowledge>(kind) ||
         std::holds_alternative<ctx::RetrievedDocument>(kind) || std::holds_alternative<ctx::PriorSummary>(kind) ||
         std::holds_alternative<ctx::EntrypointHint>(kind);
}

kelvo_base::Task<std::vector<kelvo_api::context::ContextBlock>> assemble_context_blocks(
    TurnEvents& events, const kelvo_api::extension::ExtensionRegistry& registry, TurnSkills skills,
    const StartTurnRequest& request, const std::string& turn_id) {
  // Providers and planners search with the prompt's words.
  const ctx::ContextQuery query = context_query(request, turn_id);
  // Skills first, so that the planners see them with the providers' blocks.
  std::vector<ctx::ContextBlock> blocks = co_await skill_context_blocks(events, std::move(skills), request, turn_id);
  // Copies of the handles: the registry is immutable, but the loops await.
  const auto providers = registry.services().context_providers;
  for (const auto& provider : providers) {
    auto added = co_await provider->blocks(query);
    for (auto& block : added) {
      kelvo_api::events::core_events::ContextBlockAdded event;
      event.thread_id = request.thread_id;
      event.turn_id = turn_id;
      event.block_type = ctx::display_name(block.kind);
      event.byte_count = block.text.size();
      event.estimated_tokens = quarter_tokens(block.text.size());
      event.priority = block.priority;
      event.timestamp = kelvo_base::DateTime::now_utc();
      co_await events.emit(kelvo_api::events::make_event<EventKind::ContextBlockAdded>(std::move(event)));
      blocks.push_back(std::move(block));
    }
  }
  const auto planners = registry.services().context_planners;
  for (const auto& planner : planners) blocks = co_await planner->plan(query, std::move(blocks));

  for (const auto& block : blocks) {
    if (!std::holds_alternative<ctx::EntrypointHint>(block.kind)) continue;
    kelvo_api::events::core_events::ContextEntrypointCandidatesInjected event;
    event.thread_id = request.thread_id;
    event.turn_id = turn_id;
    const auto* count = block.metadata.is_object() ? block.metadata.find("candidate_count") : nullptr;
    event.candidate_count = count == nullptr ? 0 : count->as_u64().value_or(0);
    event.block_byte_count = block.text.size();
    event.estimated_tokens = quarter_tokens(block.text.size());
    event.timestamp = kelvo_base::DateTime::now_utc();
    co_await events.emit(kelvo_api::events::make_event<EventKind::ContextEntrypointCandidatesInjected>(std::move(event)));
  }
  for (const auto& block : blocks) {
    if (!std::holds_alternative<ctx::RetrievalHint>(block.kind)) continue;
    const auto* plan = block.metadata.is_object() ? block.metadata.find("retrievalPlan") : nullptr;
    if (plan == nullptr) continue;
    std::optional<kelvo_api::retrieval::RetrievalRoutePlanned> planned;
    try {
      planned = kelvo_api::retrieval::RetrievalRoutePlanned{kelvo_base::from_json<kelvo_api::retrieval::RetrievalRoutePlan>(*plan)};
    } catch (const std::exception&) {
      continue;  // a plan that does not decode is skipped
    }
    co_await events.emit(kelvo_api::events::make_event<EventKind::RetrievalRoutePlanned>(std::move(*planned)));
  }
  co_return blocks;
}

}  // namespace kelvo_core::runtime::turn_engine
