// The method table of the provider, model and extension methods: providers,
// models and routing, speech, media, memory, slash commands, skills,
// packages, marketplaces and plugins, the browser bridge and sign-in. Rows
// whose service is not in this build keep their params kind and answer that
// absence (see unbuilt_methods.hpp).
#include "kelvo_api/registry.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/index_methods.hpp"
#include "kelvo_app_server/handlers/marketplace_methods.hpp"
#include "kelvo_app_server/handlers/package_methods.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_app_server/handlers/skill_chrome_methods.hpp"
#include "kelvo_app_server/handlers/signin_methods.hpp"
#include "kelvo_app_server/handlers/unbuilt_methods.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/chrome.hpp"
#include "kelvo_protocol/indexing.hpp"
#include "kelvo_protocol/knowledge_records.hpp"
#include "kelvo_protocol/marketplaces.hpp"
#include "kelvo_protocol/params.hpp"
#include "kelvo_protocol/speech.hpp"

namespace kelvo_app_server {
namespace {

using Params = std::optional<kelvo_base::Json>;


}  // namespace

namespace provider_methods {

// Binds each method name to its handler, and the helper has to fit the handler's signature:
// handle_model_list takes nothing and goes through register_no_params, while handle_model_select
// takes a ModelSelectParams and goes through register_typed. The name string is what a client
// sends, so renaming one breaks the clients that call it.
void register_provider_methods(RpcRouter& router) {
  register_no_params(router, "providers/list", &AppServer::handle_providers_list);
  register_typed(router, "providers/configure", &AppServer::handle_provider_configure);
  register_typed(router, "providers/clear", &AppServer::handle_provider_clear);
  register_typed(router, "providers/select", &AppServer::handle_provider_select);
  register_no_params(router, "model/list", &AppServer::handle_model_list);
  register_typed(router, "model/select", &AppServer::handle_model_select);
  // From here on the handlers are free functions rather than AppServer members, so the rows use
  // service_methods::typed and none in place of the register_ helpers.
  service_methods::typed(router, "inference/routing/metrics", &service_methods::inference_routing_metrics);
  service_methods::typed(router, "inference/routing/status", &service_methods::inference_routing_status);
  service_methods::none(router, "speech/providers/list", &service_methods::speech_providers_list_method);
  service_methods::none(router, "speech/synthesis/providers/list",
                        &service_methods::speech_synthesis_providers_list_method);
  service_methods::typed(router, "speech/synthesize", &service_methods::speech_synthesize_method);
  service_methods::typed(router, "speech/transcribe", &service_methods::speech_transcribe_method);
}

// Two families share this table: the commands rows reach AppServer members, the skills rows reach
// free functions of skill_chrome_methods. The chrome rows of that same namespace are added through
// register_extension_methods, not here.
void register_command_methods(RpcRouter& router) {
  register_raw(router, "commands/list", &AppServer::handle_commands_list);
  register_typed(router, "commands/expand", &AppServer::handle_commands_expand);
  register_typed(router, "commands/run", &AppServer::handle_commands_run);
  service_methods::typed(router, "skills/list", &skill_chrome_methods::skills_list);
  service_methods::typed(router, "skills/read", &skill_chrome_methods::skills_read);
  service_methods::typed(router, "skills/setEnabled", &skill_chrome_methods::skills_set_enabled);
  service_methods::typed(router, "skills/setExposure", &skill_chrome_methods::skills_set_exposure);
}

// Media and memory rows go to free functions of service_methods. The two provider lists take no
// params and use none; the other rows use typed. A new row has to follow the same split, because
// the helper must match the signature of its handler.
void register_media_memory_methods(RpcRouter& router) {
  service_methods::typed(router, "media/list", &service_methods::media_list);
  service_methods::typed(router, "media/read", &service_methods::media_read);
  service_methods::typed(router, "media/thumbnail", &service_methods::media_thumbnail);
  service_methods::typed(router, "media/delete", &service_methods::media_delete);
  service_methods::typed(router, "media/attachToTurn", &service_methods::media_attach_to_turn);
  service_methods::none(router, "media/image/providers/list", &service_methods::media_image_providers_list);
  service_methods::typed(router, "media/image/generate", &service_methods::media_image_generate);
  // "artifact/list" is registered with the artifact methods.
  // "artifact/read" is registered with the artifact methods.
  // "artifact/grep" is registered with the artifact methods.
  // "artifact/tail" is registered with the artifact methods.
  // "artifact/delete" is registered with the artifact methods.
  service_methods::typed(router, "memory/list", &service_methods::memory_list_method);
  service_methods::typed(router, "memory/read", &service_methods::memory_read_method);
  service_methods::typed(router, "memory/save", &service_methods::memory_save_method);
  service_methods::typed(router, "memory/update", &service_methods::memory_update_method);
  service_methods::typed(router, "memory/delete", &service_methods::memory_delete_method);
  service_methods::typed(router, "memory/query", &service_methods::memory_query_method);
  service_methods::none(router, "memory/provider/list", &service_methods::memory_provider_list_method);
  service_methods::typed(router, "memory/provider/set", &service_methods::memory_provider_set_method);
  service_methods::typed(router, "memory/recall/preview", &service_methods::memory_recall_preview_method);
}

// Only extensions/list is an AppServer member here. The discovery rows come from index_methods,
// and three further groups are added by their own registration functions, so a marketplace,
// package or chrome method belongs in those functions and not in this table.
void register_extension_methods(RpcRouter& router) {
  register_no_params(router, "extensions/list", &AppServer::handle_extensions_list);
  service_methods::typed(router, "discovery/groups", &index_methods::discovery_groups);
  service_methods::typed(router, "discovery/search", &index_methods::discovery_search);
  service_methods::typed(router, "discovery/read", &index_methods::discovery_read);
  // Refresh is bound without params, unlike the other discovery rows, so a client cannot name a
  // group or a query to limit it to.
  service_methods::none(router, "discovery/refresh", &index_methods::discovery_refresh);
  service_methods::typed(router, "discovery/promote", &index_methods::discovery_promote);
  service_methods::typed(router, "discovery/promoted/list", &index_methods::discovery_promoted_list);
  service_methods::typed(router, "discovery/promoted/clear", &index_methods::discovery_promoted_clear);
  // These three calls receive the same router as the rows above, so their method names share one
  // name space with them and must stay distinct.
  marketplace_methods::register_marketplace_methods(router);
  package_methods::register_package_methods(router);
  skill_chrome_methods::register_chrome_methods(router);
}

// Both sign-ins have the same three rows: login, status and logout. None of the six takes params,
// so the method name alone says which sign-in is meant; a further one needs three rows and
// handlers of its own rather than a new argument.
void register_auth_methods(RpcRouter& router) {
  service_methods::none(router, "auth/codex/login", &signin_methods::codex_login_method);
  service_methods::none(router, "auth/codex/status", &signin_methods::codex_status_method);
  service_methods::none(router, "auth/codex/logout", &signin_methods::codex_logout_method);
  service_methods::none(router, "auth/supergrok/login", &signin_methods::supergrok_login_method);
  service_methods::none(router, "auth/supergrok/status", &signin_methods::supergrok_status_method);
  service_methods::none(router, "auth/supergrok/logout", &signin_methods::supergrok_logout_method);
}

// Runs the five groups above on one router. A group that is not called here leaves its methods
// unregistered although its handlers still compile, so a new register function needs a line in
// this body too.
void register_methods(RpcRouter& router) {
  register_provider_methods(router);
  register_command_methods(router);
  register_media_memory_methods(router);
  register_extension_methods(router);
  register_auth_methods(router);
}

}  // namespace provider_methods
}  // namespace kelvo_app_server
