// Context blocks: the pieces of prompt context that the runtime assembles for
// a turn, and the two services that make them. Providers add blocks; planners
// then reshape the whole list, each planner's output feeding the next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::context {

// The kinds of block. Twelve are plain names; `Other` carries a free kind
// name and is written {"Other": "name"}.
struct Instruction {
  friend bool operator==(const Instruction&, const Instruction&) = default;
};
struct RepositoryFact {
  friend bool operator==(const RepositoryFact&, const RepositoryFact&) = default;
};
struct Memory {
  friend bool operator==(const Memory&, const Memory&) = default;
};
struct Knowledge {
  friend bool operator==(const Knowledge&, const Knowledge&) = default;
};
struct RetrievedDocument {
  friend bool operator==(const RetrievedDocument&, const RetrievedDocument&) = default;
};
struct Environment {
  friend bool operator==(const Environment&, const Environment&) = default;
};
struct ToolAvailability {
  friend bool operator==(const ToolAvailability&, const ToolAvailability&) = default;
};
struct SafetyPolicy {
  friend bool operator==(const SafetyPolicy&, const SafetyPolicy&) = default;
};
struct TaskMetadata {
  friend bool operator==(const TaskMetadata&, const TaskMetadata&) = default;
};
struct PriorSummary {
  friend bool operator==(const PriorSummary&, const PriorSummary&) = default;
};
struct EntrypointHint {
  friend bool operator==(const EntrypointHint&, const EntrypointHint&) = default;
};
struct RetrievalHint {
  friend bool operator==(const RetrievalHint&, const RetrievalHint&) = default;
};
struct Other {
  std::string name;
  friend bool operator==(const Other&, const Other&) = default;
};
// The payload of `Other` is the bare name string.
kelvo_base::Json json_write(const Other& other);
Other json_read(kelvo_base::JsonTag<Other>, const kelvo_base::Json& json);
std::string json_expecting(kelvo_base::JsonTag<Other>);

using ContextBlockKind = std::variant<Instruction, RepositoryFact, Memory, Knowledge, RetrievedDocument, Environment,
                                      ToolAvailability, SafetyPolicy, TaskMetadata, PriorSummary, EntrypointHint,
                                      RetrievalHint, Other>;
constexpr auto json_variant(kelvo_base::JsonTag<ContextBlockKind>) {
  return kelvo_base::externally_tagged<ContextBlockKind>(
      "ContextBlockKind", {"Instruction", "RepositoryFact", "Memory", "Knowledge", "RetrievedDocument", "Environment",
                           "ToolAvailability", "SafetyPolicy", "TaskMetadata", "PriorSummary", "EntrypointHint",
                           "RetrievalHint", "Other"});
}

// The kind as the context events name it: the plain name, or Other("name")
// with the name quoted and escaped as in debug output.
std::string display_name(const ContextBlockKind& kind);

// One block of assembled prompt context.
struct ContextBlock {
  std::string id;
  ContextBlockKind kind;
  std::string text;
  // Built-in planners order by descending priority, keeping equal ones in order.
  std::int32_t priority = 0;
  std::optional<std::uint32_t> token_estimate;
  // Maker-specific; the runtime reads "candidate_count" of entrypoint hints
  // and "retrievalPlan" of retrieval hints.
  kelvo_base::Json metadata;
  friend bool operator==(const ContextBlock&, const ContextBlock&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextBlock>) {
  using kelvo_base::field;
  using B = ContextBlock;
  return kelvo_base::record<B>("ContextBlock", field("id", &B::id), field("kind", &B::kind),
                               field("text", &B::text), field("priority", &B::priority),
                               field("token_estimate", &B::token_estimate), field("metadata", &B::metadata));
}

// The question put to providers and planners for one turn.
struct ContextQuery {
  std::string thread_id;
  std::string turn_id;
  std::string prompt;
  // The folder the turn works in, when it names one.
  std::optional<std::string> workspace_root;
  friend bool operator==(const ContextQuery&, const ContextQuery&) = default;
};

// A source of context blocks, registered in the extension registry under its
// id. Several turns may ask one provider at once: implementations must not
// rely on being called one at a time. Arguments are taken by value so that
// they outlive the coroutine's suspensions.
class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual std::string id() const = 0;
  // The blocks for this turn, possibly none; throws kelvo_base::Error.
  virtual kelvo_base::Task<std::vector<ContextBlock>> blocks(ContextQuery query) = 0;
};

// Reshapes the turn's list of blocks (filters, reorders, adds hints). The
// same concurrency rule as for providers holds.
class ContextPlanner {
 public:
  virtual ~ContextPlanner() = default;
  virtual std::string id() const = 0;
  // The planned list, which replaces the one given; throws kelvo_base::Error.
  virtual kelvo_base::Task<std::vector<ContextBlock>> plan(ContextQuery query, std::vector<ContextBlock> blocks) = 0;
  // Told as the turn's context assembly begins, before the providers run and
  // before `plan` is called for the same turn: a planner may start slow work
  // that depends only on the query, so that it runs beside the providers.
  // Must return at once and never throw; what it starts must not change what
  // `plan` answers.
  virtual void prepare(const ContextQuery& /*query*/) noexcept {}
};

}  // namespace kelvo_api::context
