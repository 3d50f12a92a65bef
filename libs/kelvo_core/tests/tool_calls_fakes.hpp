// Fakes for the tool-call tests: a routing host that records what routing
// asks of the runtime, and tools whose spec, mode and behaviour a test sets.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/tool_calls/execution_lease.hpp"
#include "kelvo_core/tool_calls/results.hpp"
#include "kelvo_core/tool_calls/routing_host.hpp"

namespace kelvo_core::tool_calls::testing {

// Blocks the calling thread on one task and returns its value. Each call builds a new Runtime and
// drops it on return, so anything that must last between calls has to live in the test's own
// objects.
template <class T>
T run(kelvo_base::Task<T> task) {
  kelvo_base::Runtime runtime;
  return runtime.block_on(std::move(task));
}

using ToolBody = std::function<kelvo_base::Task<kelvo_api::tools::ToolResult>(kelvo_api::tools::ToolCall)>;

// A tool that logs each call and its context before answering. With a body, the body's result is
// returned as it is; without one, the answer echoes the arguments, so raw arguments of {} give the
// output "ran {}".
class FakeTool final : public kelvo_api::tools::ToolExecutor {
 public:
  FakeTool(std::string name, kelvo_base::Json parameters,
           kelvo_api::tools::ToolExecutionMode mode = kelvo_api::tools::ToolExecutionMode::Serial, ToolBody body = {})
      : name_(std::move(name)), parameters_(std::move(parameters)), mode_(mode), body_(std::move(body)) {}

  kelvo_api::tools::ToolSpec spec() const override { return {name_, "test tool", parameters_}; }
  kelvo_api::tools::ToolExecutionMode execution_mode() const override { return mode_; }
  kelvo_api::tools::ToolEffect effect() const override { return effect_; }
  // Before the tool is registered: what it declares it does.
  void declare(kelvo_api::tools::ToolEffect effect) { effect_ = effect; }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override {
    {
      // execute is const, so the logs are mutable, and calls running in parallel may append at the
      // same time. The block closes before body_ is awaited, so the lock is not held across a
      // suspension and a body can read calls() without a deadlock.
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      contexts_.push_back(context);
    }
    if (body_) co_return co_await body_(std::move(call));
    kelvo_api::tools::ToolResult result;
    result.call_id = call.id;
    result.name = call.name;
    result.output = "ran " + call.raw_arguments;
    co_return result;
  }

  std::vector<kelvo_api::tools::ToolCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<kelvo_api::tools::ToolExecutionContext> contexts() const {
    std::lock_guard lock(mutex_);
    return contexts_;
  }

 private:
  std::string name_;
  kelvo_base::Json parameters_;
  kelvo_api::tools::ToolExecutionMode mode_;
  kelvo_api::tools::ToolEffect effect_ = kelvo_api::tools::ToolEffect::None;
  ToolBody body_;
  mutable std::mutex mutex_;
  mutable std::vector<kelvo_api::tools::ToolCall> calls_;
  mutable std::vector<kelvo_api::tools::ToolExecutionContext> contexts_;
};

// {"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}
inline kelvo_base::Json path_schema() {
  return kelvo_base::Json{{"type", "object"},
                          {"properties", kelvo_base::Json{{"path", kelvo_base::Json{{"type", "string"}}}}},
                          {"required", kelvo_base::Json::array({"path"})},
                          {"additionalProperties", false}};
}

// A workspace whose version control lists `changed` (a test adds to it
// while a command "runs"), and a resolver that always chooses it.
class ChangingVcs final : public kelvo_api::version_control::VcsProvider,
                          public kelvo_api::version_control::VcsProviderResolver {
 public:
  using Files = std::vector<kelvo_api::version_control::VcsChangedFile>;
  // Appends without looking for the path, so changing one file twice lists it twice. Only the path
  // is set; the other fields of the record keep their defaults.
  void change(std::string path) {
    std::lock_guard lock(mutex_);
    kelvo_api::version_control::VcsChangedFile file;
    file.path = std::move(path);
    changed_.push_back(std::move(file));
  }

  std::string id() const override { return "fake-vcs"; }
  std::string display_name() const override { return "Fake"; }
  kelvo_base::Task<std::optional<kelvo_api::version_control::VcsProviderResolution>> resolve_provider(
      std::filesystem::path, std::optional<std::string>) const override {
    kelvo_api::version_control::VcsProviderResolution resolution;
    // The provider is this same object, reached through self_, so lock() gives null unless the
    // object came from make().
    resolution.provider = self_.lock();
    co_return resolution;
  }
  kelvo_base::Task<kelvo_api::version_control::VcsChangesWithBase> changes_with_base(
      std::filesystem::path) const override {
    // The base is a fixed pair, and list_changes_against_base ignores the base it is given, so all
    // three listings return the same files whatever they are asked to compare with.
    co_return kelvo_api::version_control::VcsChangesWithBase{kelvo_api::version_control::VcsBase{std::string("main"),
                                                                                                 std::string("abc")},
                                                             files()};
  }
  kelvo_base::Task<Files> list_changes_against_base(std::filesystem::path,
                                                    kelvo_api::version_control::VcsBase) const override {
    co_return files();
  }
  kelvo_base::Task<Files> list_changes(std::filesystem::path) const override { co_return files(); }
  // From here to sync each operation throws instead of giving an empty answer, so code that relies
  // on one gets an error and not a believable but made-up value.
  kelvo_base::Task<std::optional<kelvo_api::version_control::VcsDetectionClaim>> detect(
      std::filesystem::path) const override {
    throw kelvo_base::Error("not asked");
  }
  kelvo_base::Task<kelvo_api::version_control::VcsStatus> status(std::filesystem::path) const override {
    throw kelvo_base::Error("not asked");
  }
  kelvo_base::Task<kelvo_api::version_control::VcsFileListing> list_files(std::filesystem::path) const override {
    throw kelvo_base::Error("not asked");
  }
  kelvo_base::Task<kelvo_api::version_control::VcsStatusWithChanges> status_with_changes(
      std::filesystem::path) const override {
    throw kelvo_base::Error("not asked");
  }
  kelvo_base::Task<kelvo_api::version_control::VcsChangedContentPage> read_changed_content(
      std::filesystem::path, std::string, std::uint32_t, std::uint32_t,
      std::optional<kelvo_api::version_control::VcsChangeArea>, bool) const override {
    throw kelvo_base::Error("not asked");
  }
  kelvo_base::Task<kelvo_api::version_control::VcsOperationResult> select(
      std::filesystem::path, std::vector<std::string>,
      kelvo_api::version_control::VcsSelectionGranularity) const override {
    throw kelvo_base::Error("not asked");
  }
  kelvo_base::Task<kelvo_api::version_control::VcsSnapshot> create_snapshot(std::filesystem::path, std::string,
                                                                          std::vector<std::string>) const override {
    throw kelvo_base::Error("not asked");
  }
  kelvo_base::Task<kelvo_api::version_control::VcsOperationResult> restore(std::filesystem::path,
                                                                          std::vector<std::string>) const override {
    throw kelvo_base::Error("not asked");
  }
  kelvo_base::Task<std::vector<kelvo_api::version_control::VcsLineOfWork>> list_lines(
      std::filesystem::path) const override {
    throw kelvo_base::Error("not asked");
  }
  kelvo_base::Task<kelvo_api::version_control::VcsOperationResult> switch_line(std::filesystem::path,
                                                                              std::string) const override {
    throw kelvo_base::Error("not asked");
  }
  kelvo_base::Task<kelvo_api::version_control::VcsOperationResult> sync(
      std::filesystem::path, kelvo_api::version_control::VcsSyncOperation) const override {
    throw kelvo_base::Error("not asked");
  }

  static std::shared_ptr<ChangingVcs> make() {
    // self_ can be set only once a shared_ptr owns the object, hence the two steps. It is weak
    // because a shared pointer to itself would keep the object alive for ever.
    auto vcs = std::make_shared<ChangingVcs>();
    vcs->self_ = vcs;
    return vcs;
  }

 private:
  // Copies under the lock, so a listing already handed out stays as it was when change() runs
  // later; a listing taken before a command and one taken after it can then differ.
  Files files() const {
    std::lock_guard lock(mutex_);
    return changed_;
  }
  mutable std::mutex mutex_;
  Files changed_;
  std::weak_ptr<const ChangingVcs> self_;
};

// A RoutingHost held in memory. A test sets the public fields to choose the answers; the private
// logs fill as routing calls the overrides, and are read back as copies. mutex_ guards the logs,
// the pending external calls and, through set_mode, the mode. The other settings are read without
// it, so set them before routing starts.
class FakeHost : public RoutingHost {
 public:
  RoutingSettings settings_value;
  std::map<std::string, std::shared_ptr<kelvo_api::tools::ToolExecutor>, std::less<>> tools;
  std::vector<std::shared_ptr<kelvo_api::context::PolicyContributor>> contributors;
  std::shared_ptr<RuntimeExecutionLease> lease;
  bool allow_local = true;
  runtime::ThreadTurnOverrides overrides;
  kelvo_api::policy_mode::PolicyMode mode = kelvo_api::policy_mode::PolicyMode::Default;
  PreToolUseOutcome pre_tool_use;
  // Runs while the "PreToolUse" handlers would run.
  std::function<void(FakeHost&)> during_pre_tool_use;
  // The call the handlers were lent, kept past their run when asked.
  bool keep_lent_call = false;
  std::shared_ptr<const kelvo_api::tools::ToolCall> lent_to_hooks;
  // Per thread_call_facts: whether routing offered its earlier metadata read.
  std::vector<bool> facts_reused;
  bool fail_persist = false;
  bool artifact_store = true;
  RemoteRoute route = remote_route::Unbound{};
  std::shared_ptr<ChangingVcs> vcs;  // no version control when null

  // std::move is only a cast here: the key is read from tool before the assignment empties the
  // pointer. A second tool of the same name replaces the first.
  void add_tool(std::shared_ptr<kelvo_api::tools::ToolExecutor> tool) { tools[tool->spec().name] = std::move(tool); }

  // --- what routing did
  std::vector<std::string> kinds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) out.emplace_back(event.kind());
    return out;
  }
  std::vector<kelvo_api::events::KelvoEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  template <kelvo_api::events::EventKind K>
  std::vector<kelvo_api::events::EventPayload<K>> payloads() const {
    std::lock_guard lock(mutex_);
    std::vector<kelvo_api::events::EventPayload<K>> out;
    for (const auto& event : events_) {
      if (const auto* payload = kelvo_api::events::get_if<K>(event)) out.push_back(*payload);
    }
    return out;
  }
  std::vector<kelvo_api::transcript::ToolResultRecord> persisted() const {
    std::lock_guard lock(mutex_);
    std::vector<kelvo_api::transcript::ToolResultRecord> out;
    for (const auto& item : items_) {
      if (const auto* record = kelvo_api::transcript::item_if<kelvo_api::transcript::ToolResultRecord>(&item))
        out.push_back(*record);
    }
    return out;
  }
  // The kinds of the persisted transcript items, in order ("ToolCall", "ToolResult", ...).
  std::vector<std::string> item_kinds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // Relies on the order of the alternatives in TranscriptItem: index 3 is the tool call and 4
    // the tool result. If an alternative is put in before them, these numbers must move too.
    for (const auto& item : items_) out.push_back(item.index() == 3 ? "ToolCall" : item.index() == 4 ? "ToolResult" : "other");
    return out;
  }
  std::vector<kelvo_api::artifacts::NewContextArtifact> artifacts() const {
    std::lock_guard lock(mutex_);
    return artifacts_;
  }
  // Holds the root of the latest request. It is empty both before any request and after one that
  // carried no root, so an empty value alone does not prove that none was made.
  std::optional<std::string> permission_root() const {
    std::lock_guard lock(mutex_);
    return permission_root_;
  }

  // Completes once an event of the kind has been emitted.
  kelvo_base::Task<void> wait_for(std::string kind) {
    for (;;) {
      // The waiter is taken before the scan. If it were taken afterwards, an event emitted between
      // the two would notify with nobody waiting, and this task could sleep for good.
      auto woken = emitted_.notified();
      {
        // The scan covers past events, so waiting for a kind already emitted completes at once.
        // The lock ends with this block because emit needs it while this task waits.
        std::lock_guard lock(mutex_);
        for (const auto& event : events_) {
          if (event.kind() == kind) co_return;
        }
      }
      // A wake-up does not say which event came, and registering an external call notifies too, so
      // the loop scans again.
      co_await std::move(woken);
    }
  }

  // --- RoutingHost
  RoutingSettings settings() const override { return settings_value; }
  std::shared_ptr<const kelvo_api::version_control::VcsProviderResolver> vcs_resolver() const override {
    return vcs;
  }
  std::shared_ptr<kelvo_api::tools::ToolExecutor> find_tool(std::string_view name) const override {
    auto found = tools.find(name);
    return found == tools.end() ? nullptr : found->second;
  }
  std::vector<std::shared_ptr<kelvo_api::context::PolicyContributor>> policy_contributors() const override {
    return contributors;
  }
  std::shared_ptr<RuntimeExecutionLease> execution_lease() const override { return lease; }
  bool allows_local_workspace_execution() const override { return allow_local; }
  // The event is logged before the notification, and the lock is released in between, so a woken
  // waiter finds the event and can take the mutex.
  kelvo_base::Task<void> emit(kelvo_api::events::KelvoEvent event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    emitted_.notify_waiters();
    co_return;
  }
  // Goes through emit, so events() and kinds() show durable and plain events in one sequence,
  // without telling them apart.
  kelvo_base::Task<void> emit_durable(kelvo_api::events::KelvoEvent event) override {
    co_await emit(std::move(event));
  }
  kelvo_base::Task<void> persist_turn_item(std::string, std::string,
                                           kelvo_api::transcript::TranscriptItem item) override {
    // Throws before anything is logged, so a refused item does not appear in persisted() or
    // item_kinds().
    if (fail_persist) throw kelvo_base::Error("thread store is full");
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    co_return;
  }
  kelvo_base::Task<runtime::ThreadTurnOverrides> thread_turn_overrides(std::string) override { co_return overrides; }
  kelvo_base::Task<kelvo_api::policy_mode::PolicyMode> effective_policy_mode(std::string) override {
    std::lock_guard lock(mutex_);
    co_return mode;
  }
  // Takes the same lock as effective_policy_mode, so a test can switch the mode while a call is in
  // flight; a read that comes later gets the new one.
  void set_mode(kelvo_api::policy_mode::PolicyMode next) {
    std::lock_guard lock(mutex_);
    mode = next;
  }
  kelvo_base::Task<PreToolUseOutcome> run_pre_tool_use(
      std::optional<std::string>, std::string, std::string,
      std::shared_ptr<const kelvo_api::tools::ToolCall> call) override {
    // Keeping the pointer shares ownership, so the call outlives the handlers' run. Without the
    // flag, this host's reference goes when the coroutine ends.
    if (keep_lent_call) lent_to_hooks = std::move(call);
    // Runs with mutex_ not held, so the callback may call set_mode or take_any_external. It also
    // runs before pre_tool_use is copied out, so an outcome it sets is the one returned.
    if (during_pre_tool_use) during_pre_tool_use(*this);
    co_return pre_tool_use;
  }
  kelvo_base::Task<void> run_post_tool_use(std::optional<std::string>, std::string, std::string, std::string,
                                           std::string, std::string output) override {
    std::lock_guard lock(mutex_);
    post_outputs.push_back(std::move(output));
    co_return;
  }
  kelvo_base::Task<void> run_permission_request(std::optional<std::string> root, std::string, std::string,
                                                std::string, kelvo_base::Json) override {
    std::lock_guard lock(mutex_);
    permission_root_ = std::move(root);
    co_return;
  }
  kelvo_api::tools::ToolExecutionContext tool_execution_context(std::string thread_id, std::string turn_id,
                                                                kelvo_api::policy_mode::PolicyMode mode_in,
                                                                std::optional<std::string>,
                                                                std::optional<std::string>) override {
    return kelvo_api::tools::ToolExecutionContext(std::move(thread_id), std::move(turn_id), mode_in);
  }
  kelvo_base::Task<std::optional<kelvo_api::model_ref::ModelSelection>> parent_model_selection(
      std::string, RoutingSettings) override {
    co_return std::nullopt;
  }
  kelvo_base::Task<RemoteRoute> remote_route_for_thread(std::string) override { co_return route; }
  kelvo_base::Task<ThreadCallFacts> thread_call_facts(std::string thread_id, RoutingSettings settings, bool remote,
                                                      std::optional<ThreadCallMetadata> reuse) override {
    {
      // has_value() is noted first because reuse is moved into the base class call below, which
      // works out the facts themselves. The lock is dropped before that await.
      std::lock_guard lock(mutex_);
      facts_reused.push_back(reuse.has_value());
    }
    co_return co_await RoutingHost::thread_call_facts(std::move(thread_id), std::move(settings), remote,
                                                      std::move(reuse));
  }
  kelvo_base::Task<std::shared_ptr<kelvo_api::remote_runner::RemoteWorkspace>> remote_workspace(
      std::string, kelvo_api::remote_runner::ThreadRunnerBinding) override {
    // With no workspace set, routing meets a thrown error and not a null pointer, as it would with
    // a runner that does not answer.
    if (!bound_workspace) throw kelvo_base::Error("runner is asleep");
    co_return bound_workspace;
  }
  std::shared_ptr<kelvo_api::remote_runner::RemoteWorkspace> bound_workspace;
  kelvo_base::Task<std::optional<kelvo_api::artifacts::ContextArtifact>> store_context_artifact(
      kelvo_api::artifacts::NewContextArtifact artifact) override {
    // Without a store the caller gets no artifact, and nothing is logged for artifacts() to show.
    if (!artifact_store) co_return std::nullopt;
    kelvo_api::artifacts::ContextArtifact stored;
    stored.id = "art-1";
    // Kind, label and size are read while artifact is still whole, as it is moved into the log
    // below. The id and the line count are constants: content of 3 lines is still reported as 7,
    // and two artifacts share one id.
    stored.kind = artifact.kind;
    stored.label = artifact.label;
    stored.byte_count = artifact.content.size();
    stored.line_count = 7;
    std::lock_guard lock(mutex_);
    artifacts_.push_back(std::move(artifact));
    co_return stored;
  }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute_agent_control_tool(std::string, std::string,
                                                                            std::string call_id, std::string name,
                                                                            kelvo_base::Json) override {
    // The fixed text lets a test see that the call was sent here and not to a FakeTool, whose
    // default output starts with "ran ".
    kelvo_api::tools::ToolResult result;
    result.call_id = std::move(call_id);
    result.name = std::move(name);
    result.output = "agents listed";
    co_return result;
  }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute_event_tool(std::string, std::string call_id,
                                                                    std::string name, kelvo_base::Json) override {
    kelvo_api::tools::ToolResult result;
    result.call_id = std::move(call_id);
    result.name = std::move(name);
    result.output = "{}";
    co_return result;
  }
  kelvo_base::Task<void> register_pending_external_tool_call(std::string request_id,
                                                             runtime::PendingExternalToolCall call) override {
    // Takes over a call that the new one pushes out of its slot. It is declared outside the block,
    // so the old call is destroyed after the lock is released and its destructor does not run
    // under mutex_.
    std::optional<runtime::PendingExternalToolCall> displaced;
    {
      std::lock_guard lock(mutex_);
      auto& slot = external_[request_id];
      displaced = std::move(slot);
      slot = std::move(call);
    }
    emitted_.notify_waiters();
    co_return;
  }
  kelvo_base::Task<std::optional<runtime::PendingExternalToolCall>> take_pending_external_tool_call(
      std::string request_id) override {
    std::lock_guard lock(mutex_);
    auto found = external_.find(request_id);
    // An empty slot counts as no call. A filled one is erased as it is taken, so a second take
    // with the same id gets nullopt unless the id was registered again.
    if (found == external_.end() || !found->second) co_return std::nullopt;
    auto taken = std::move(found->second);
    external_.erase(found);
    co_return taken;
  }
  // The one pending external call, taken out (as "tools/resolve" does).
  std::optional<runtime::PendingExternalToolCall> take_any_external() {
    std::lock_guard lock(mutex_);
    // Slots are visited in order of request id and the first filled one is returned. erase ends
    // the iterator's validity, so the loop must be left right after it.
    for (auto it = external_.begin(); it != external_.end(); ++it) {
      if (!it->second) continue;
      auto taken = std::move(it->second);
      external_.erase(it);
      return taken;
    }
    return std::nullopt;
  }

  // One entry for each run_post_tool_use call, in call order, so its size is the number of runs.
  std::vector<std::string> post_outputs;

 private:
  mutable std::mutex mutex_;
  std::vector<kelvo_api::events::KelvoEvent> events_;
  std::vector<kelvo_api::transcript::TranscriptItem> items_;
  std::vector<kelvo_api::artifacts::NewContextArtifact> artifacts_;
  std::optional<std::string> permission_root_;
  std::map<std::string, std::optional<runtime::PendingExternalToolCall>> external_;
  kelvo_base::Notify emitted_;
};

}  // namespace kelvo_core::tool_calls::testing
