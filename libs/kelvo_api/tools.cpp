/*
 * Turns tool specs into the forms offered to models and discovery, assembles the context a call
 * runs in, and keeps the registry that maps names to executors. Registration asks a tool for its
 * spec and marks the cached spec list stale; the next request for specs normalises the lot again.
 * Late tools are looked up through the attached set and have their own cached list, rebuilt when
 * that set or its generation changes. Both lists share one mutex, and collect_specs merges them
 * into the sorted result that callers receive. Registration and attaching change the registry
 * itself without a lock, so they must not overlap with readers.
 */
#include "kelvo_api/tools.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "kelvo_api/discovery.hpp"
#include "kelvo_api/late_tools.hpp"
#include "kelvo_api/tool_schema.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::tools {

// ---------------------------------------------------------------------------
// Records

ToolSpec ToolSpec::normalized_for_model() const {
  kelvo_base::SharedJson normalized = tool_schema::normalized_shared(parameters);
  // When normalisation hands back the very same tree, returning a copy of this spec keeps that
  // tree shared instead of giving each caller its own.
  if (normalized.shared() == parameters.shared()) return *this;
  return ToolSpec{name, description, std::move(normalized)};
}

ToolSpec ToolSpec::normalized_for_model_profile(const inference_request::ModelHarnessProfile&) const {
  // Neither schema policy reshapes the schema beyond the canonical order.
  return normalized_for_model();
}

// The item carries no schema content, only the path as a URI, so the caller has to have written
// the schema there. For group "files" and a tool named "read", the id is "tool:files/read" and the
// group id "tools:files".
discovery::DiscoveryCatalogItem ToolSpec::discovery_item(std::string_view group, std::string_view schema_path) const {
  discovery::DiscoveryCatalogItem item;
  item.id = "tool:" + std::string(group) + "/" + name;
  item.group_id = "tools:" + std::string(group);
  item.source.kind = discovery::DiscoverySourceKind::InternalTools;
  item.source.id = std::string(group);
  item.source.display_name = std::string(group);
  item.source.auth_state = discovery::DiscoveryAuthState::NotRequired;
  item.name = name;
  item.title = name;
  item.description = description;
  discovery::DiscoverySchemaReference schema;
  schema.format = discovery::DiscoverySchemaFormat::JsonSchema;
  schema.uri = std::string(schema_path);
  item.schema = std::move(schema);
  item.tags = {"tool"};
  return item;
}

namespace tool_choice {

// Writes the bare name only; the variant's external tagging wraps it, so a choice of "grep" ends
// up as {"Specific": "grep"}.
kelvo_base::Json json_write(const Specific& choice) { return kelvo_base::Json(choice.name); }

Specific json_read(kelvo_base::JsonTag<Specific>, const kelvo_base::Json& json) {
  return Specific{kelvo_base::from_json<std::string>(json)};
}

}  // namespace tool_choice

// ---------------------------------------------------------------------------
// Execution context

namespace {

// The context comes in by value, so a builder called on an lvalue pays for one copy and one called
// on a temporary only moves. M and V are deduced separately because the value may differ in type
// from the field: a plain ModelSelection is assigned to an optional one.
template <class M, class V>
ToolExecutionContext with_field(ToolExecutionContext context, M ToolExecutionContext::*member, V value) {
  context.*member = std::move(value);
  return context;
}

// Hands out its own reference, so the service outlives the context if the tool keeps the pointer
// longer.
template <class H>
std::shared_ptr<H> require(const std::shared_ptr<H>& handle, const char* message) {
  if (!handle) throw kelvo_base::Error(message);
  return handle;
}

}  // namespace

// Inside the initialisers the names in parentheses mean the parameters, which hide the fields of
// the same name.
ToolExecutionContext::ToolExecutionContext(std::string thread_id, std::string turn_id,
                                           policy_mode::PolicyMode policy_mode)
    : thread_id(std::move(thread_id)), turn_id(std::move(turn_id)), policy_mode(policy_mode) {}

ToolExecutionContext ToolExecutionContext::with_command_shell(std::string_view shell) const& {
  // The copy is a temporary, so this picks the overload below, and the rule for blank shells stays
  // in one place.
  return ToolExecutionContext(*this).with_command_shell(shell);
}
ToolExecutionContext ToolExecutionContext::with_command_shell(std::string_view shell) && {
  // An empty or blank shell keeps what was configured before.
  if (!kelvo_base::trim(shell).empty()) command_shell = std::string(shell);
  // Inside the method *this is an lvalue even when called on a temporary; without the move the
  // whole context would be copied.
  return std::move(*this);
}

ToolExecutionContext ToolExecutionContext::with_workspace_handle(std::shared_ptr<ScopedWorkspaceHandle> value) const& {
  return with_field(*this, &ToolExecutionContext::workspace, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_workspace_handle(std::shared_ptr<ScopedWorkspaceHandle> value) && {
  // Moving *this empties the context the builder was called on, so a caller who moved a named
  // context in must go on with the result.
  return with_field(std::move(*this), &ToolExecutionContext::workspace, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_remote_workspace(
    std::shared_ptr<remote_runner::RemoteWorkspace> value) const& {
  return with_field(*this, &ToolExecutionContext::remote_workspace, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_remote_workspace(
    std::shared_ptr<remote_runner::RemoteWorkspace> value) && {
  return with_field(std::move(*this), &ToolExecutionContext::remote_workspace, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_process_runner(std::shared_ptr<ScopedProcessRunner> value) const& {
  return with_field(*this, &ToolExecutionContext::process_runner, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_process_runner(std::shared_ptr<ScopedProcessRunner> value) && {
  return with_field(std::move(*this), &ToolExecutionContext::process_runner, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_subagent_trace_sink(
    std::shared_ptr<trace::SubagentTraceSink> value) const& {
  return with_field(*this, &ToolExecutionContext::subagent_trace_sink, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_subagent_trace_sink(
    std::shared_ptr<trace::SubagentTraceSink> value) && {
  return with_field(std::move(*this), &ToolExecutionContext::subagent_trace_sink, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_context_artifacts(
    std::shared_ptr<artifacts::ContextArtifactAccess> value) const& {
  return with_field(*this, &ToolExecutionContext::context_artifacts, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_context_artifacts(
    std::shared_ptr<artifacts::ContextArtifactAccess> value) && {
  return with_field(std::move(*this), &ToolExecutionContext::context_artifacts, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_goal_controller(
    std::shared_ptr<goals::ThreadGoalController> value) const& {
  return with_field(*this, &ToolExecutionContext::goal_controller, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_goal_controller(std::shared_ptr<goals::ThreadGoalController> value) && {
  return with_field(std::move(*this), &ToolExecutionContext::goal_controller, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_swarm_progress_sink(
    std::shared_ptr<subagents::swarm::AgentSwarmProgressSink> value) const& {
  return with_field(*this, &ToolExecutionContext::swarm_progress_sink, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_swarm_progress_sink(
    std::shared_ptr<subagents::swarm::AgentSwarmProgressSink> value) && {
  return with_field(std::move(*this), &ToolExecutionContext::swarm_progress_sink, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_parent_model_selection(model_ref::ModelSelection value) const& {
  return with_field(*this, &ToolExecutionContext::parent_model_selection, std::move(value));
}
ToolExecutionContext ToolExecutionContext::with_parent_model_selection(model_ref::ModelSelection value) && {
  return with_field(std::move(*this), &ToolExecutionContext::parent_model_selection, std::move(value));
}

std::shared_ptr<ScopedWorkspaceHandle> ToolExecutionContext::require_workspace() const {
  return require(workspace, "workspace handle is not available");
}
std::shared_ptr<ScopedProcessRunner> ToolExecutionContext::require_process_runner() const {
  return require(process_runner, "process runner is not available");
}
std::shared_ptr<goals::ThreadGoalController> ToolExecutionContext::require_goal_controller() const {
  return require(goal_controller, "goal controller is not available");
}
std::shared_ptr<artifacts::ContextArtifactAccess> ToolExecutionContext::require_context_artifacts() const {
  return require(context_artifacts, "context artifact store is not available");
}

// ---------------------------------------------------------------------------
// Registry

namespace {

// Runs before the executor is dereferenced for its spec. It returns the caller's own pointer,
// which the caller can still move into the registry afterwards.
const std::shared_ptr<ToolExecutor>& checked(const std::shared_ptr<ToolExecutor>& executor) {
  if (!executor) throw std::invalid_argument("tool executor is null");
  return executor;
}

}  // namespace

// Serves assignment of one registry to another: the target must forget specs built from its former
// tools. It takes no lock, relying on the caller holding the registry exclusively.
void ToolRegistry::SpecCache::reset() {
  ready.store(false, std::memory_order_release);
  registered.clear();
  late_source = nullptr;
  late_generation = 0;
  late.clear();
}

void ToolRegistry::register_tool(std::shared_ptr<ToolExecutor> executor) {
  ToolSpec spec = checked(executor)->spec();
  if (tools_.contains(spec.name)) {
    throw kelvo_base::Error("tool " + kelvo_base::debug_quote(spec.name) + " is already registered");
  }
  // The key needs its own string: the spec is moved into the entry while the arguments are built,
  // so a key taken from spec.name by reference could already be empty.
  std::string name = spec.name;
  tools_.emplace(std::move(name), Registered{std::move(executor), std::move(spec)});
  // Only the flag drops here; the old list stays until registered_specs rebuilds it, which also
  // invalidates references it returned earlier.
  cache_.ready.store(false, std::memory_order_release);
}

void ToolRegistry::replace(std::shared_ptr<ToolExecutor> executor) {
  ToolSpec spec = checked(executor)->spec();
  std::string name = spec.name;
  // Unlike register_tool, an existing entry is overwritten, executor and spec together, so the two
  // stay matched.
  tools_.insert_or_assign(std::move(name), Registered{std::move(executor), std::move(spec)});
  cache_.ready.store(false, std::memory_order_release);
}

std::shared_ptr<ToolExecutor> ToolRegistry::get(std::string_view name) const {
  auto it = tools_.find(name);
  if (it != tools_.end()) return it->second.executor;
  // Late tools are asked only after the registered ones miss, which is what lets a registered name
  // win.
  return late_ ? late_->get(name) : nullptr;
}

// An unknown name and a tool that declares no effect give the same answer; a caller who must tell
// them apart should use get.
ToolEffect ToolRegistry::effect(std::string_view name) const {
  auto tool = get(name);
  return tool ? tool->effect() : ToolEffect::None;
}

void ToolRegistry::attach_late(std::shared_ptr<const LateTools> late) {
  // Attaching the same set again passes, and so does null, which detaches the current set and
  // leaves room for a different one.
  if (late_ && late && late_ != late) throw std::logic_error("the tool registry has late tools attached already");
  late_ = std::move(late);
  // A set attached anew may sit where a dropped one was.
  std::lock_guard lock(cache_.mutex);
  // Clearing the source alone is enough: late_specs compares it first, and an attached set never
  // equals null, so the next call rebuilds even if the generations happen to match.
  cache_.late_source = nullptr;
}

const std::vector<ToolSpec>& ToolRegistry::registered_specs() const {
  // Normalised here rather than at registration: the extension registry
  // registers every tool once more into a scratch registry, only to check
  // the names, which never asks for specs.
  if (cache_.ready.load(std::memory_order_acquire)) return cache_.registered;
  std::lock_guard lock(cache_.mutex);
  // Another thread may have built the list while this one waited for the mutex, hence the second
  // look. Relaxed order suffices because the mutex already orders the two threads.
  if (!cache_.ready.load(std::memory_order_relaxed)) {
    // Removes the stale list, or a partial one left when an earlier build threw before setting the
    // flag.
    cache_.registered.clear();
    cache_.registered.reserve(tools_.size());
    for (const auto& [name, registered] : tools_) cache_.registered.push_back(registered.spec.normalized_for_model());
    // Set last: a thread that sees true reads the list without the lock, so the list must be
    // complete and stay untouched from here on.
    cache_.ready.store(true, std::memory_order_release);
  }
  return cache_.registered;
}

std::vector<ToolSpec> ToolRegistry::late_specs() const {
  if (!late_) return {};
  // Read before the tools: a change in between only makes the kept list
  // newer than its generation says, and the next call builds it again.
  const std::uint64_t generation = late_->generation();
  std::lock_guard lock(cache_.mutex);
  if (cache_.late_source != late_.get() || cache_.late_generation != generation) {
    // Collected aside first, so that if a tool throws, the kept list still matches its source and
    // generation. The mutex is held meanwhile and is not recursive, so a late tool's spec() must
    // not ask this registry for specs.
    std::vector<ToolSpec> specs;
    for (const auto& executor : late_->tools()) specs.push_back(executor->spec().normalized_for_model());
    cache_.late = std::move(specs);
    cache_.late_source = late_.get();
    cache_.late_generation = generation;
  }
  // Returned as a copy, made before the lock is released, since another thread may replace the
  // list right after.
  return cache_.late;
}

template <class Keep>
std::vector<ToolSpec> ToolRegistry::collect_specs(const Keep& keep) const {
  const std::vector<ToolSpec>& registered = registered_specs();
  std::vector<ToolSpec> late = late_specs();
  std::vector<ToolSpec> out;
  out.reserve(registered.size() + late.size());
  for (const ToolSpec& spec : registered) {
    // Copied, not moved, because this list is the shared cache; the late list below is this call's
    // own and can be moved from.
    if (keep(spec)) out.push_back(spec);
  }
  // The registered specs come from a map ordered by name and filtering keeps that order, so no
  // sort is needed here.
  if (late.empty()) return out;
  for (auto& spec : late) {
    // The name check looks at the registry, not at the filtered output, so a registered tool hides
    // its late namesake even when the filter left it out.
    if (!tools_.contains(spec.name) && keep(spec)) out.push_back(std::move(spec));
  }
  // Late specs were appended at the end: registered "a" and "d" with late "b" give a, d, b, which
  // becomes a, b, d.
  std::stable_sort(out.begin(), out.end(), [](const ToolSpec& a, const ToolSpec& b) { return a.name < b.name; });
  return out;
}

std::vector<ToolSpec> ToolRegistry::specs() const {
  return collect_specs([](const ToolSpec&) { return true; });
}

std::vector<ToolSpec> ToolRegistry::specs_for_edit_tool_with_schema_policy(std::optional<std::string_view> edit_tool,
                                                                           inference_request::ToolSchemaPolicy) const {
  // Models that edit with patches get no whole-file editing tools beside it.
  const bool patch_editing = edit_tool && *edit_tool == "patch";
  // The filter sees late tools as well, so a late "write_file" is also withheld from a
  // patch-editing model.
  return collect_specs([patch_editing](const ToolSpec& spec) {
    return !(patch_editing && (spec.name == "edit" || spec.name == "write_file" || spec.name == "multi_edit"));
  });
}

}  // namespace kelvo_api::tools
