// The retrieval router: reads the turn's prompt with fixed keyword rules,
// names the kind of question it asks and recommends which retrieval tools to
// reach for first, as a plan carried in one context block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/context.hpp"
#include "kelvo_api/retrieval.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_context {

inline constexpr std::string_view kRetrievalRouterId = "retrieval-router";

bool looks_like_command_failure(std::string_view text);
bool looks_like_exact_search(std::string_view text);
// The item id of the first promoted-capability block that a prompt word
// occurs in; `lowered_prompt` is the prompt in ASCII lower case.
std::optional<std::string> matching_promoted_capability(std::string_view lowered_prompt,
                                                        const std::vector<kelvo_api::context::ContextBlock>& blocks);

kelvo_api::retrieval::RetrievalRoutePlan route_retrieval(const kelvo_api::context::ContextQuery& query,
                                                         const std::vector<kelvo_api::context::ContextBlock>& blocks,
                                                         kelvo_base::DateTime now = kelvo_base::DateTime::now_utc());

// The router's block for a plan; none when it recommends and avoids nothing.
std::optional<kelvo_api::context::ContextBlock> route_block(const kelvo_api::retrieval::RetrievalRoutePlan& plan);

class RetrievalRouterPlanner final : public kelvo_api::context::ContextPlanner {
 public:
  std::string id() const override { return std::string(kRetrievalRouterId); }
  kelvo_base::Task<std::vector<kelvo_api::context::ContextBlock>> plan(
      kelvo_api::context::ContextQuery query, std::vector<kelvo_api::context::ContextBlock> blocks) override;
  // The same, without the coroutine: the router never waits.
  std::vector<kelvo_api::context::ContextBlock> plan_now(const kelvo_api::context::ContextQuery& query,
                                                         std::vector<kelvo_api::context::ContextBlock> blocks) const;
};

}  // namespace kelvo_context
