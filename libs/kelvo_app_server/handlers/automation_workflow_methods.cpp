// The method table of the automation, workflow and roadmap methods, with the
// neighbouring groups it carries (evaluation reports, usage statistics,
// knowledge, code and search indexes, retrieval). Rows whose service is not
// in this build keep their params kind and answer that absence (see
// unbuilt_methods.hpp).
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/index_methods.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_app_server/handlers/unbuilt_methods.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_protocol/automations.hpp"
#include "kelvo_protocol/indexing.hpp"
#include "kelvo_protocol/knowledge_records.hpp"
#include "kelvo_protocol/params.hpp"
#include "kelvo_protocol/workflows.hpp"
#include "kelvo_protocol/workflows_params.hpp"

namespace kelvo_app_server {
namespace {

using Params = std::optional<kelvo_base::Json>;

MethodOutcome automations(AppServer&, const Params&) { return unbuilt::not_available("automation methods"); }
MethodOutcome workflow_imports(AppServer&, const Params&) { return unbuilt::not_available("workflow import methods"); }
MethodOutcome workflow_runs(AppServer&, const Params&) { return unbuilt::not_available("workflow run methods"); }
MethodOutcome roadmaps(AppServer&, const Params&) { return unbuilt::not_available("roadmap methods"); }

}  // namespace

namespace automation_methods {

void register_automation_methods(RpcRouter& router) {
  unbuilt::with_default<kelvo_protocol::AutomationsListParams>(router, "automations/list", &automations);
  unbuilt::typed<kelvo_protocol::AutomationsCreateParams>(router, "automations/create", &automations);
  unbuilt::typed<kelvo_protocol::AutomationsUpdateParams>(router, "automations/update", &automations);
  unbuilt::typed<kelvo_protocol::AutomationsDeleteParams>(router, "automations/delete", &automations);
  unbuilt::typed<kelvo_protocol::AutomationsRunNowParams>(router, "automations/runNow", &automations);
  unbuilt::typed<kelvo_protocol::AutomationsRunsParams>(router, "automations/runs", &automations);
  unbuilt::typed<kelvo_protocol::AutomationsCancelRunParams>(router, "automations/cancelRun", &automations);
  unbuilt::none(router, "automations/status", &automations);
  service_methods::typed(router, "eval/reports/list", &service_methods::eval_reports_list_method);
  service_methods::typed(router, "eval/report/read", &service_methods::eval_report_read_method);
  // "forks/providers/list" is registered with the fork methods.
  // "forks/list" is registered with the fork methods.
  // "forks/create" is registered with the fork methods.
  // "forks/remove" is registered with the fork methods.
  service_methods::typed(router, "stats/summary", &service_methods::stats_summary);
  service_methods::typed(router, "stats/tools", &service_methods::stats_tools);
  service_methods::typed(router, "stats/tokens", &service_methods::stats_tokens);
  service_methods::typed(router, "stats/sessions", &service_methods::stats_sessions);
  service_methods::typed(router, "stats/backfill", &service_methods::stats_backfill);
  service_methods::typed(router, "stats/export", &service_methods::stats_export);
  // The knowledge methods are registered with the workspace methods.
  service_methods::typed(router, "index/status", &index_methods::code_index_status);
  service_methods::typed(router, "index/rebuild", &index_methods::code_index_rebuild);
  service_methods::typed(router, "index/search", &index_methods::code_index_search);
  service_methods::typed(router, "index/readChunk", &index_methods::code_index_read_chunk);
  service_methods::typed(router, "index/proofs/list", &index_methods::code_index_proofs_list);
  service_methods::typed(router, "search_index/status", &index_methods::search_index_status_method);
  service_methods::typed(router, "search_index/warmup", &index_methods::search_index_warmup);
  service_methods::typed(router, "search_index/rebuild", &index_methods::search_index_rebuild);
  service_methods::typed(router, "search_index/clear", &index_methods::search_index_clear);
  // The retrieval methods are registered with the workspace methods.
}

void register_workflow_methods(RpcRouter& router) {
  unbuilt::typed_shape(router, "workflow/scan", "WorkflowScanParams", &workflow_imports);
  unbuilt::typed_shape(router, "workflow/preview", "WorkflowPreviewParams", &workflow_imports);
  unbuilt::typed_shape(router, "workflow/enable", "WorkflowEnableParams", &workflow_imports);
  unbuilt::typed_shape(router, "workflow/ignore", "WorkflowIgnoreParams", &workflow_imports);
  unbuilt::typed_shape(router, "workflow/refresh", "WorkflowRefreshParams", &workflow_imports);
  unbuilt::typed_shape(router, "workflow/remove", "WorkflowRemoveParams", &workflow_imports);
  unbuilt::typed<kelvo_protocol::WorkflowsPlanParams>(router, "workflows/plan", &workflow_runs);
  unbuilt::typed<kelvo_protocol::WorkflowsApproveParams>(router, "workflows/approve", &workflow_runs);
  unbuilt::typed<kelvo_protocol::WorkflowsListParams>(router, "workflows/list", &workflow_runs);
  unbuilt::typed<kelvo_protocol::WorkflowsGetParams>(router, "workflows/get", &workflow_runs);
  unbuilt::typed<kelvo_protocol::WorkflowsPauseParams>(router, "workflows/pause", &workflow_runs);
  unbuilt::typed<kelvo_protocol::WorkflowsResumeParams>(router, "workflows/resume", &workflow_runs);
  unbuilt::typed<kelvo_protocol::WorkflowsStopParams>(router, "workflows/stop", &workflow_runs);
  unbuilt::typed<kelvo_protocol::WorkflowsRestartAgentParams>(router, "workflows/restartAgent", &workflow_runs);
  unbuilt::typed<kelvo_protocol::WorkflowsSaveParams>(router, "workflows/save", &workflow_runs);
  unbuilt::typed<kelvo_protocol::WorkflowsScriptsListParams>(router, "workflows/scripts/list", &workflow_runs);
  unbuilt::typed<kelvo_protocol::WorkflowsScriptsReadParams>(router, "workflows/scripts/read", &workflow_runs);
  unbuilt::typed<kelvo_protocol::WorkflowsScriptsDeleteParams>(router, "workflows/scripts/delete", &workflow_runs);
}

void register_roadmap_methods(RpcRouter& router) {
  unbuilt::none(router, "roadmap/list", &roadmaps);
  unbuilt::typed_shape(router, "roadmap/read", "RoadmapPathParams", &roadmaps);
  unbuilt::typed_shape(router, "roadmap/create", "RoadmapCreateParams", &roadmaps);
  unbuilt::typed_shape(router, "roadmap/patch", "RoadmapPatchParams", &roadmaps);
  unbuilt::typed_shape(router, "roadmap/task/update", "RoadmapTaskUpdateParams", &roadmaps);
  unbuilt::typed_shape(router, "roadmap/validate", "RoadmapValidateParams", &roadmaps);
  unbuilt::typed_shape(router, "roadmap/thread/list", "RoadmapPathParams", &roadmaps);
  unbuilt::typed_shape(router, "roadmap/thread/spawn", "RoadmapThreadParams", &roadmaps);
  unbuilt::typed_shape(router, "roadmap/thread/attach", "RoadmapThreadParams", &roadmaps);
}

void register_methods(RpcRouter& router) {
  register_automation_methods(router);
  register_workflow_methods(router);
  register_roadmap_methods(router);
}

}  // namespace automation_methods
}  // namespace kelvo_app_server
