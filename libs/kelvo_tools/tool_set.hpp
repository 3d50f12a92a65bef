// The built-in coding tools and the contributors that hand them to a turn's
// tool registry.
//
//   auto tools = BuiltinCodingToolsContributor::new_with_path_scope_and_shell(root, ToolPathScope::Global, "bash");
//   registry_builder.tool_contributor(tools);
//
// Every `contribute` creates fresh tool objects over the contributor's one
// shared local backend; the command tools of one `contribute` share one exec
// session store, and `update_plan` gets a plan state of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/tools.hpp"
#include "kelvo_tools/backend.hpp"
#include "kelvo_tools/workspace.hpp"

namespace kelvo_tools {

class ExecSessionManager;

// A tool whose behaviour is a function; the built-in tools are made this way
// so that their state is passed by value into each call.
class FunctionTool final : public kelvo_api::tools::ToolExecutor {
 public:
  using Execute = std::function<kelvo_base::Task<kelvo_api::tools::ToolResult>(kelvo_api::tools::ToolCall,
                                                                               kelvo_api::tools::ToolExecutionContext)>;
  FunctionTool(kelvo_api::tools::ToolSpec spec, kelvo_api::tools::ToolExecutionMode mode, Execute execute,
               kelvo_api::tools::ToolEffect effect = kelvo_api::tools::ToolEffect::None)
      : spec_(std::move(spec)), mode_(mode), effect_(effect), execute_(std::move(execute)) {}

  kelvo_api::tools::ToolSpec spec() const override { return spec_; }
  kelvo_api::tools::ToolExecutionMode execution_mode() const override { return mode_; }
  kelvo_api::tools::ToolEffect effect() const override { return effect_; }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override {
    return execute_(std::move(call), std::move(context));
  }

 private:
  kelvo_api::tools::ToolSpec spec_;
  kelvo_api::tools::ToolExecutionMode mode_;
  kelvo_api::tools::ToolEffect effect_;
  Execute execute_;
};

// The two modes the built-in tools answer: shared (beside other shared
// calls) and exclusive (alone).
inline constexpr kelvo_api::tools::ToolExecutionMode kSharedMode = kelvo_api::tools::ToolExecutionMode::Parallel;
inline constexpr kelvo_api::tools::ToolExecutionMode kExclusiveMode = kelvo_api::tools::ToolExecutionMode::Serial;

kelvo_api::tools::ToolSpec make_spec(std::string name, std::string description, kelvo_base::Json parameters);

// Per-module registration, in the order the tool set uses. Each throws the
// registry's first refusal; tools registered before it stay.
namespace file_tools {
void register_tools(kelvo_api::tools::ToolRegistry& registry, const Workspace& workspace,
                    const std::shared_ptr<WorkspaceBackend>& backend);
}
namespace search {
// A hook for the grep and glob tools, which live in their own module; the
// tool set calls it third when it is set.
using Register = std::function<void(kelvo_api::tools::ToolRegistry&, const Workspace&,
                                    const std::shared_ptr<WorkspaceBackend>&)>;
}
namespace shell {
void register_tools(kelvo_api::tools::ToolRegistry& registry, const Workspace& workspace, const std::string& shell,
                    const std::shared_ptr<WorkspaceBackend>& backend);
}
namespace exec {
void register_tools(kelvo_api::tools::ToolRegistry& registry, const Workspace& workspace, const std::string& shell,
                    const std::shared_ptr<ExecSessionManager>& sessions,
                    const std::shared_ptr<WorkspaceBackend>& backend);
}
namespace patch_tool {
void register_tools(kelvo_api::tools::ToolRegistry& registry, const Workspace& workspace,
                    const std::shared_ptr<WorkspaceBackend>& backend);
}
namespace edit {
void register_tools(kelvo_api::tools::ToolRegistry& registry, const Workspace& workspace,
                    const std::shared_ptr<WorkspaceBackend>& backend);
}
namespace workflow {
// update_plan, the goal tools, then request_user_input.
void register_tools(kelvo_api::tools::ToolRegistry& registry);
}
namespace media {
void register_tools(kelvo_api::tools::ToolRegistry& registry);
}
namespace view_image {
void register_tools(kelvo_api::tools::ToolRegistry& registry, const Workspace& workspace,
                    const std::shared_ptr<WorkspaceBackend>& backend);
}
namespace artifacts {
void register_tools(kelvo_api::tools::ToolRegistry& registry);
}

class BuiltinCodingToolsContributor final : public kelvo_api::tools::ToolContributor {
 public:
  // Throws the workspace's error ("workspace root does not exist: ...").
  static std::shared_ptr<BuiltinCodingToolsContributor> new_with_path_scope_and_shell(
      const std::filesystem::path& root, ToolPathScope path_scope, std::string shell);

  BuiltinCodingToolsContributor(Workspace workspace, std::string shell);

  std::string id() const override { return "builtin-coding-tools"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override;

  // The grep/glob and discovery registrations, set by whoever builds those
  // modules; absent, those tools are left out.
  void set_search_registration(search::Register registration) { search_ = std::move(registration); }
  void set_discovery_registration(std::function<void(kelvo_api::tools::ToolRegistry&)> registration) {
    discovery_ = std::move(registration);
  }

  const Workspace& workspace() const noexcept { return workspace_; }
  const std::shared_ptr<WorkspaceBackend>& backend() const noexcept { return backend_; }

  // Kills the command sessions a thread started, in every registry this
  // contributor filled (for a thread being unloaded); kill_all_sessions for
  // shutdown.
  void kill_thread_sessions(std::string_view thread_id) const;
  void kill_all_sessions() const;
  // The runtime's unload hook: the thread's sessions die with it.
  void thread_unloaded(std::string_view thread_id) const noexcept override;

 private:
  Workspace workspace_;
  std::string shell_;
  std::shared_ptr<WorkspaceBackend> backend_;
  search::Register search_;
  std::function<void(kelvo_api::tools::ToolRegistry&)> discovery_;
  mutable std::mutex sessions_mutex_;
  mutable std::vector<std::weak_ptr<ExecSessionManager>> session_stores_;
};

// The contributor of the single tool "echo".
std::shared_ptr<kelvo_api::tools::ToolContributor> echo_tool_contributor();

}  // namespace kelvo_tools
