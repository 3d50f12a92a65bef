#include "kelvo_api/subagents/swarm_spec.hpp"

#include <unordered_map>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::subagents::swarm_spec {

namespace {

std::string render_prompt(std::string_view templ, std::string_view item) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = templ.find(kItemPlaceholder, pos);
    if (at == std::string_view::npos) break;
    out.append(templ, pos, at - pos);
    out.append(item);
    pos = at + kItemPlaceholder.size();
  }
  out.append(templ.substr(pos));
  return out;
}

}  // namespace

AgentSwarmValidationError::AgentSwarmValidationError(AgentSwarmValidationErrorKind kind)
    : AgentSwarmValidationError(kind, 0, 0) {}

AgentSwarmValidationError::AgentSwarmValidationError(AgentSwarmValidationErrorKind kind, std::uint64_t a,
                                                     std::uint64_t b)
    : kelvo_base::Error(message(kind, a, b)), kind_(kind), a_(a), b_(b) {}

AgentSwarmValidationError AgentSwarmValidationError::too_many_subagents(std::uint64_t requested, std::uint64_t max) {
  return AgentSwarmValidationError(AgentSwarmValidationErrorKind::TooManySubagents, requested, max);
}

AgentSwarmValidationError AgentSwarmValidationError::duplicate_prompt(std::uint64_t first_item,
                                                                      std::uint64_t second_item) {
  return AgentSwarmValidationError(AgentSwarmValidationErrorKind::DuplicatePrompt, first_item, second_item);
}

std::string AgentSwarmValidationError::message(AgentSwarmValidationErrorKind kind, std::uint64_t a,
                                               std::uint64_t b) {
  using K = AgentSwarmValidationErrorKind;
  switch (kind) {
    case K::EmptyDescription: return "description must not be empty";
    case K::EmptyItem: return "items must not contain empty values";
    case K::InvalidResumeEntry: return "resume_agent_ids entries must have non-empty ids and prompts";
    case K::TooFewItems: return "agent_swarm requires at least 2 items unless resume_agent_ids is provided";
    case K::TooManySubagents:
      return "agent_swarm supports at most " + std::to_string(b) + " subagents (got " + std::to_string(a) + ")";
    case K::MissingPromptTemplate: return "prompt_template is required when items are provided";
    case K::MissingItemPlaceholder:
      return "prompt_template must include the " + std::string(kItemPlaceholder) + " placeholder";
    case K::DuplicatePrompt:
      return "duplicate subagent prompts from items " + std::to_string(a) + " and " + std::to_string(b) +
             "; agent_swarm requires distinct subagents";
  }
  return "invalid agent_swarm request";
}

std::vector<AgentSwarmChildSpec> build_agent_swarm_specs(const AgentSwarmRequest& request,
                                                         const AgentSwarmConfig& config) {
  using K = AgentSwarmValidationErrorKind;
  if (kelvo_base::trim(request.description).empty()) throw AgentSwarmValidationError(K::EmptyDescription);

  std::vector<std::string_view> items;
  items.reserve(request.items.size());
  for (const std::string& item : request.items) {
    std::string_view trimmed = kelvo_base::trim(item);
    if (trimmed.empty()) throw AgentSwarmValidationError(K::EmptyItem);
    items.push_back(trimmed);
  }

  std::vector<std::pair<std::string_view, std::string_view>> resumes;
  resumes.reserve(request.resume_agent_ids.size());
  for (const auto& [id, prompt] : request.resume_agent_ids) {
    std::string_view trimmed_id = kelvo_base::trim(id);
    std::string_view trimmed_prompt = kelvo_base::trim(prompt);
    if (trimmed_id.empty() || trimmed_prompt.empty()) throw AgentSwarmValidationError(K::InvalidResumeEntry);
    resumes.emplace_back(trimmed_id, trimmed_prompt);
  }

  if (items.size() < 2 && resumes.empty()) throw AgentSwarmValidationError(K::TooFewItems);

  const std::uint64_t limit = swarm::effective_max_subagents(config.max_subagents);
  const std::uint64_t requested = static_cast<std::uint64_t>(items.size()) + resumes.size();
  if (requested > limit) throw AgentSwarmValidationError::too_many_subagents(requested, limit);

  std::string_view templ;
  if (request.prompt_template) templ = kelvo_base::trim(*request.prompt_template);
  if (!items.empty()) {
    if (templ.empty()) throw AgentSwarmValidationError(K::MissingPromptTemplate);
    if (templ.find(kItemPlaceholder) == std::string_view::npos) {
      throw AgentSwarmValidationError(K::MissingItemPlaceholder);
    }
  }

  std::vector<AgentSwarmChildSpec> specs;
  specs.reserve(requested);
  for (const auto& [id, prompt] : resumes) {
    specs.push_back({std::string(prompt), std::nullopt, std::string(id), specs.size() + 1,
                     AgentSwarmChildKind::Resume});
  }
  std::unordered_map<std::string, std::uint64_t> item_of_prompt;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::uint64_t n = i + 1;
    std::string prompt = render_prompt(templ, items[i]);
    auto [it, inserted] = item_of_prompt.emplace(prompt, n);
    if (!inserted) throw AgentSwarmValidationError::duplicate_prompt(it->second, n);
    specs.push_back({std::move(prompt), std::string(items[i]), std::nullopt, specs.size() + 1,
                     AgentSwarmChildKind::Spawn});
  }
  return specs;
}

}  // namespace kelvo_api::subagents::swarm_spec
