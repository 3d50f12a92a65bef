/*
 * Fills a tool registry with the built-in coding tools, in a fixed order and over one workspace
 * and one local backend. Each `contribute` also makes a new command session store, hands it to the
 * exec tools and remembers it weakly, so that the kill methods can later reach the sessions of
 * every registry still alive. The list of stores is the state that changes after setup, and
 * `sessions_mutex_` guards it. A separate small contributor offers the `echo` tool.
 */
#include "kelvo_tools/tool_set.hpp"

#include <iostream>

#include "kelvo_base/error.hpp"
#include "kelvo_tools/exec/session.hpp"
#include "kelvo_tools/files.hpp"
#include "kelvo_tools/search/discovery_tools.hpp"
#include "kelvo_tools/search/search_tools.hpp"

namespace kelvo_tools {

namespace tools = kelvo_api::tools;
using kelvo_base::Json;

tools::ToolSpec make_spec(std::string name, std::string description, Json parameters) {
  return tools::ToolSpec{std::move(name), std::move(description), std::move(parameters)};
}

// Only this factory sets the search and discovery hooks; a contributor made through the
// constructor lacks those tools until the setters are called. An unusable root throws before
// anything is built.
std::shared_ptr<BuiltinCodingToolsContributor> BuiltinCodingToolsContributor::new_with_path_scope_and_shell(
    const std::filesystem::path& root, ToolPathScope path_scope, std::string shell) {
  auto contributor = std::make_shared<BuiltinCodingToolsContributor>(Workspace::new_with_scope(root, path_scope),
                                                                     std::move(shell));
  contributor->set_search_registration(search::register_tools);
  contributor->set_discovery_registration(discovery::register_tools);
  return contributor;
}

// The backend is built from the member `workspace_`, since the parameter has been moved from by
// then. This relies on `workspace_` being declared before `backend_`.
BuiltinCodingToolsContributor::BuiltinCodingToolsContributor(Workspace workspace, std::string shell)
    : workspace_(std::move(workspace)),
      shell_(std::move(shell)),
      backend_(std::make_shared<LocalWorkspaceBackend>(workspace_)) {}

void BuiltinCodingToolsContributor::contribute(tools::ToolRegistry& registry) const {
  file_tools::register_tools(registry, workspace_, backend_);
  if (search_) search_(registry, workspace_, backend_);
  shell::register_tools(registry, workspace_, shell_, backend_);
  auto sessions = std::make_shared<ExecSessionManager>();
  {
    // Held for the list alone and released before the exec tools register. Stores whose owners are
    // gone are dropped here, which keeps the list from growing with every call.
    std::lock_guard lock(sessions_mutex_);
    std::erase_if(session_stores_, [](const auto& weak) { return weak.expired(); });
    // Kept as a weak pointer, so the contributor does not prolong a store's life.
    session_stores_.push_back(sessions);
  }
  exec::register_tools(registry, workspace_, shell_, sessions, backend_);
  patch_tool::register_tools(registry, workspace_, backend_);
  edit::register_tools(registry, workspace_, backend_);
  workflow::register_tools(registry);
  media::register_tools(registry);
  view_image::register_tools(registry, workspace_, backend_);
  artifacts::register_tools(registry);
  if (discovery_) discovery_(registry);
}

void BuiltinCodingToolsContributor::kill_thread_sessions(std::string_view thread_id) const {
  std::lock_guard lock(sessions_mutex_);
  for (const auto& weak : session_stores_) {
    // lock() keeps the store alive during the call, even if its last other owner lets go
    // meanwhile.
    if (auto store = weak.lock()) store->kill_thread_sessions(thread_id);
  }
}

// An exception leaving a noexcept function would end the process, so a failed kill is reported on
// stderr and the unload goes on.
void BuiltinCodingToolsContributor::thread_unloaded(std::string_view thread_id) const noexcept {
  try {
    kill_thread_sessions(thread_id);
  } catch (const std::exception& error) {
    std::cerr << "kelvo: failed to stop the command sessions of thread " << thread_id << ": "
              << kelvo_base::error_chain_text(error) << '\n';
  }
}

void BuiltinCodingToolsContributor::kill_all_sessions() const {
  std::lock_guard lock(sessions_mutex_);
  for (const auto& weak : session_stores_) {
    if (auto store = weak.lock()) store->kill_all();
  }
}

namespace {

class EchoTool final : public tools::ToolExecutor {
 public:
  tools::ToolSpec spec() const override {
    return make_spec("echo", "Returns the provided text argument unchanged.",
                     Json{{"type", "object"},
                          {"required", Json::array({"text"})},
                          {"properties",
                           Json{{"text", Json{{"type", "string"}, {"description", "Text to return."}}}}}});
  }
  tools::ToolExecutionMode execution_mode() const override { return kSharedMode; }
  kelvo_base::Task<tools::ToolResult> execute(tools::ToolCall call, tools::ToolExecutionContext) const override {
    // Without a string `text` the raw arguments are echoed: `{"text": 5}` comes back as that JSON
    // text, not as an error.
    const Json* text = call.arguments.is_object() ? call.arguments.find("text") : nullptr;
    std::string out = text != nullptr && text->is_string() ? text->get_string() : call.raw_arguments.str();
    Json metadata{{"text", out}};
    co_return files::result(call, out, std::move(metadata), false);
  }
};

class EchoToolContributor final : public tools::ToolContributor {
 public:
  std::string id() const override { return "builtin-echo"; }
  void contribute(tools::ToolRegistry& registry) const override {
    registry.register_tool(std::make_shared<EchoTool>());
  }
};

}  // namespace

std::shared_ptr<tools::ToolContributor> echo_tool_contributor() { return std::make_shared<EchoToolContributor>(); }

}  // namespace kelvo_tools
