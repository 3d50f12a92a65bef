// apply_patch: several files changed by one patch, answered with one hunk
// record per changed file and whether the records are exact.
#include "kelvo_tools/files.hpp"
#include "kelvo_tools/hunk_output.hpp"
#include "kelvo_tools/tool_set.hpp"

namespace kelvo_tools {

namespace tools = kelvo_api::tools;
namespace patch = kelvo_edit_core::patch;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

struct ApplyPatchArgs {
  std::string patch;
};
constexpr auto json_record(kelvo_base::JsonTag<ApplyPatchArgs>) {
  return kelvo_base::record<ApplyPatchArgs>("ApplyPatchArgs", kelvo_base::field("patch", &ApplyPatchArgs::patch));
}

// What the registered tool keeps between calls. Each call receives its own copy, with the backend
// shared through the pointer.
struct PatchState {
  Workspace workspace;
  std::shared_ptr<WorkspaceBackend> backend;
};

// Converts an outcome's hunks in order, numbering them from 0 so that their ids end in -hunk-1,
// -hunk-2 and so on. Used for complete and partial outcomes alike; one without hunks gives an
// empty array, not null.
Json hunk_records(const tools::ToolExecutionContext& context, const tools::ToolCall& call,
                  const patch::PatchOutcome& outcome) {
  Json records = Json::array();
  std::size_t index = 0;
  for (auto& hunk : outcome.hunks_with_max_diff_lines(kelvo_api::plan_review::kMaxHunkDiffLines)) {
    records.push_back(kelvo_base::to_json(hunk_output::from_core(context, call, index++, std::move(hunk))));
  }
  return records;
}

Task<tools::ToolResult> apply(PatchState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_workspace();
  ApplyPatchArgs args;
  std::optional<std::string> invalid;
  try {
    args = files::parse<ApplyPatchArgs>(call);
  } catch (const kelvo_base::Error& e) {
    // Undecodable arguments become an error result with the kind invalid_arguments instead of an
    // exception leaving the tool, so a client can tell them from a patch that failed to apply.
    invalid = e.what();
  }
  if (invalid) {
    Json metadata{{"error", Json{{"kind", "invalid_arguments"}, {"message", *invalid}}}};
    co_return files::result(call, "failed to apply patch: " + *invalid, std::move(metadata), true);
  }
  auto backend = backend_from_context_or_fallback(context, state.workspace, state.backend);
  std::optional<patch::PatchOutcome> outcome;
  std::string label;
  std::string message;
  // These starting values are what a failure reports unless it brings a partial outcome: no
  // records, and changes marked exact.
  Json hunks = Json::array();
  bool exact = true;
  try {
    // The patch text is moved into the backend, so args.patch must not be read after this line,
    // not even for an error message.
    outcome = co_await backend->apply_patch(std::move(args.patch));
  } catch (const patch::ParseError& e) {
    label = "apply_patch verification failed";
    message = e.what();
  } catch (const patch::PatchFailure& e) {
    label = "failed to apply patch";
    message = e.what();
    // A patch can fail after some of its files were changed. The partial outcome lists those
    // changes, so they still reach the client as hunk records beside the error.
    hunks = hunk_records(context, call, e.partial());
    exact = e.partial().exact;
  } catch (const kelvo_base::Error& e) {
    label = "failed to apply patch";
    message = e.what();
  }
  // Set only when apply_patch returned without throwing; after any of the handlers above it is
  // empty and the failure result below is built.
  if (outcome) {
    Json metadata{{"hunks", hunk_records(context, call, *outcome)}, {"changesExact", outcome->exact}};
    co_return files::result(call, outcome->summary, std::move(metadata), false);
  }
  // Carries the same hunks and changesExact keys as a success, so a reader can handle both results
  // alike and look for error separately.
  Json metadata{{"hunks", std::move(hunks)},
                {"changesExact", exact},
                {"error", Json{{"kind", "apply_patch_failed"}, {"message", message}}}};
  co_return files::result(call, label + ": " + message, std::move(metadata), true);
}

}  // namespace

namespace patch_tool {

void register_tools(tools::ToolRegistry& registry, const Workspace& workspace,
                    const std::shared_ptr<WorkspaceBackend>& backend) {
  PatchState state{workspace, backend};
  Json properties{
      {"patch", Json{{"type", "string"}, {"description", "Patch text to apply from the workspace root."}}}};
  auto spec = make_spec("apply_patch",
                        "Edit files using the *** Begin Patch / *** End Patch format with Add File, Delete File, "
                        "Update File, and optional Move to and @@ context markers.",
                        object_schema(std::move(properties), {"patch"}));
  // The tool is registered with the ChangesFiles effect, which has to stay in step with what apply
  // does, since a patch adds, edits, moves and deletes files.
  registry.register_tool(std::make_shared<FunctionTool>(
      std::move(spec), kExclusiveMode,
      [state](tools::ToolCall call, tools::ToolExecutionContext context) {
        return apply(state, std::move(call), std::move(context));
      },
      tools::ToolEffect::ChangesFiles));
}

}  // namespace patch_tool

}  // namespace kelvo_tools
