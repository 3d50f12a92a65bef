// The method table of the automation, workflow and roadmap methods, with the
// neighbouring groups it carries (evaluation reports, usage statistics,
// knowledge, code and search indexes, retrieval). Rows whose service is not
// in this build keep their params kind and answer that absence (see
// unbuilt_methods.hpp).
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/automation_methods.hpp"
#include "kelvo_app_server/handlers/index_methods.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_app_server/handlers/unbuilt_methods.hpp"
#include "kelvo_app_server/handlers/workflow_methods.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_protocol/automations.hpp"
#include "kelvo_protocol/indexing.hpp"
#include "kelvo_protocol/knowledge_records.hpp"
#include "kelvo_protocol/params.hpp"
#include "kelvo_protocol/thread_actions.hpp"

namespace kelvo_app_server {
namespace {

using Params = std::optional<kelvo_base::Json>;


}  // namespace

namespace automation_methods {

void register_automation_methods(RpcRouter& router) {
  automations::register_automation_methods(router);  // the eight "automations/*" rows
  service_methods::typed(router, "eval/reports/list", &service_methods::eval_reports_list_method);
  service_methods::typed(router, "eval/report/read", &service_methods::eval_report_read_method);
  register_no_params(router, "forks/providers/list", &AppServer::handle_forks_providers_list);
  register_typed(router, "forks/list", &AppServer::handle_forks_list);
  register_typed(router, "forks/create", &AppServer::handle_forks_create);
  register_typed(router, "forks/remove", &AppServer::handle_forks_remove);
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

void register_workflow_methods(RpcRouter& router) { workflow_methods::register_workflow_methods(router); }

void register_roadmap_methods(RpcRouter& router) { workflow_methods::register_roadmap_methods(router); }

void register_methods(RpcRouter& router) {
  register_automation_methods(router);
  register_workflow_methods(router);
  register_roadmap_methods(router);
  // Two thread-table rows whose handlers are the roadmap ones.
  workflow_methods::register_thread_roadmap_methods(router);
}

}  // namespace automation_methods
}  // namespace kelvo_app_server
