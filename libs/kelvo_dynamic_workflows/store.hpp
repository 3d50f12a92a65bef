// The files a workflow run keeps on disk: the checkpoints its script saved
// and a cache of its completed agents' results, each an append-only JSONL
// file in the run's folder:
//
//   ROOT/dynamic-workflows/runs/RUN-ID/checkpoints.jsonl
//   ROOT/dynamic-workflows/runs/RUN-ID/agent-results.jsonl
//
// One writer per run; no lock is taken. Every failure is a
// WorkflowRuntimeError of kind Store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_dynamic_workflows::store {

// One value a script saved under a key; byte_count is the length of the
// value's JSON text as the script measured it.
struct WorkflowCheckpoint {
  std::string key;
  kelvo_base::Json value;
  std::uint64_t byte_count = 0;
  friend bool operator==(const WorkflowCheckpoint&, const WorkflowCheckpoint&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowCheckpoint>) {
  using kelvo_base::field;
  using C = WorkflowCheckpoint;
  return kelvo_base::record<C>("WorkflowCheckpoint", field("key", &C::key), field("value", &C::value).with_default(),
                               field("byteCount", &C::byte_count));
}

// What makes two agent requests of one run the same request.
struct WorkflowAgentCacheKey {
  std::string run_id;
  std::string phase_id;
  std::string agent_id;
  std::string prompt_hash;
  std::optional<std::string> model;
  std::vector<std::string> tool_scope;
  friend bool operator==(const WorkflowAgentCacheKey&, const WorkflowAgentCacheKey&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowAgentCacheKey>) {
  using kelvo_base::field;
  using K = WorkflowAgentCacheKey;
  return kelvo_base::record<K>("WorkflowAgentCacheKey", field("runId", &K::run_id), field("phaseId", &K::phase_id),
                               field("agentId", &K::agent_id), field("promptHash", &K::prompt_hash),
                               field("model", &K::model).skip_if_absent(),
                               field("toolScope", &K::tool_scope).with_default());
}

struct WorkflowCachedAgentResult {
  WorkflowAgentCacheKey key;
  kelvo_api::subagents::dispatcher::SubagentResult result;
  kelvo_base::DateTime completed_at;  // written in UTC
  friend bool operator==(const WorkflowCachedAgentResult&, const WorkflowCachedAgentResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowCachedAgentResult>) {
  using kelvo_base::field;
  using R = WorkflowCachedAgentResult;
  return kelvo_base::record<R>("WorkflowCachedAgentResult", field("key", &R::key), field("result", &R::result),
                               field("completedAt", &R::completed_at));
}

class WorkflowCheckpointStore {
 public:
  explicit WorkflowCheckpointStore(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const noexcept { return root_; }
  // ROOT/dynamic-workflows/runs/RUN-ID. A run id must be one plain path
  // component: empty, ".", "..", or one holding "/" or NUL is refused.
  std::filesystem::path run_dir(const std::string& run_id) const;

  // In file order; no file: empty. Blank lines are skipped, and so is a last
  // line without its line feed (a write cut short); any other line that does
  // not read fails the whole read.
  std::vector<WorkflowCheckpoint> read_checkpoints(const std::string& run_id) const;
  void append_checkpoint(const std::string& run_id, const WorkflowCheckpoint& checkpoint) const;

  std::vector<WorkflowCachedAgentResult> read_agent_results(const std::string& run_id) const;
  // The newest result cached under an equal key.
  std::optional<WorkflowCachedAgentResult> find_agent_result(const std::string& run_id,
                                                             const WorkflowAgentCacheKey& key) const;
  void append_agent_result(const std::string& run_id, const WorkflowCachedAgentResult& result) const;
  // Drops every cached result of the agent; returns how many. The file is
  // replaced whole (temporary file and rename), never left half written.
  std::uint64_t invalidate_agent_results(const std::string& run_id, const std::string& agent_id) const;

 private:
  std::filesystem::path root_;
};

}  // namespace kelvo_dynamic_workflows::store
