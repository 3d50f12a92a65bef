// The arguments of one "agent_swarm" call and the check that turns them
// into the ordered list of children to launch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::subagents::swarm_spec {

using swarm::AgentSwarmChildKind;
using swarm::AgentSwarmConfig;

inline constexpr std::string_view kItemPlaceholder = "{{item}}";

// The arguments of one call, read from the model's JSON (snake_case keys;
// never written by the system).
struct AgentSwarmRequest {
  std::string description;  // of the whole swarm
  // The configured role of every spawned child; the tool checks it against
  // the configured roles, build_agent_swarm_specs does not read it.
  std::optional<std::string> subagent_type;
  std::optional<std::string> prompt_template;  // "{{item}}" stands for the item
  std::vector<std::string> items;              // one spawned child each
  // Existing sub-agent id -> the prompt that continues it, in byte order of
  // the ids as received.
  std::map<std::string, std::string> resume_agent_ids;
  friend bool operator==(const AgentSwarmRequest&, const AgentSwarmRequest&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentSwarmRequest>) {
  using kelvo_base::field;
  using R = AgentSwarmRequest;
  return kelvo_base::record<R>("AgentSwarmRequest", field("description", &R::description),
                               field("subagent_type", &R::subagent_type).skip_if_absent(),
                               field("prompt_template", &R::prompt_template).skip_if_absent(),
                               field("items", &R::items).with_default(),
                               field("resume_agent_ids", &R::resume_agent_ids).with_default());
}

// One child to launch (no JSON form).
struct AgentSwarmChildSpec {
  std::string prompt;                   // rendered template, or the trimmed continuation prompt
  std::optional<std::string> item;      // trimmed; spawned children only
  std::optional<std::string> agent_id;  // trimmed; resumed children only
  std::uint64_t index = 0;              // 1-based position in the list, resumed children first
  AgentSwarmChildKind kind = AgentSwarmChildKind::Spawn;
  friend bool operator==(const AgentSwarmChildSpec&, const AgentSwarmChildSpec&) = default;
};

enum class AgentSwarmValidationErrorKind : std::uint8_t {
  EmptyDescription,
  EmptyItem,
  InvalidResumeEntry,
  TooFewItems,
  TooManySubagents,
  MissingPromptTemplate,
  MissingItemPlaceholder,
  DuplicatePrompt,
};

// Why a request was refused; what() is the text the tool reports to the
// model, e.g. "agent_swarm supports at most 1 subagents (got 2)".
class AgentSwarmValidationError : public kelvo_base::Error {
 public:
  explicit AgentSwarmValidationError(AgentSwarmValidationErrorKind kind);
  static AgentSwarmValidationError too_many_subagents(std::uint64_t requested, std::uint64_t max);
  static AgentSwarmValidationError duplicate_prompt(std::uint64_t first_item, std::uint64_t second_item);

  AgentSwarmValidationErrorKind kind() const noexcept { return kind_; }
  // TooManySubagents
  std::uint64_t requested() const noexcept { return a_; }
  std::uint64_t max() const noexcept { return b_; }
  // DuplicatePrompt: 1-based item numbers
  std::uint64_t first_item() const noexcept { return a_; }
  std::uint64_t second_item() const noexcept { return b_; }

  static std::string message(AgentSwarmValidationErrorKind kind, std::uint64_t a, std::uint64_t b);

 private:
  AgentSwarmValidationError(AgentSwarmValidationErrorKind kind, std::uint64_t a, std::uint64_t b);
  AgentSwarmValidationErrorKind kind_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

// Checks a request and returns its children: the resumed ones in id order,
// then one per item in item order. Only config.max_subagents is read.
// Throws AgentSwarmValidationError for the first failing check; never
// returns a partial list.
std::vector<AgentSwarmChildSpec> build_agent_swarm_specs(const AgentSwarmRequest& request,
                                                         const AgentSwarmConfig& config);

}  // namespace kelvo_api::subagents::swarm_spec
