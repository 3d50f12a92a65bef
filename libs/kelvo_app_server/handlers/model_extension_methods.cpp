// The method table of the provider, model and extension methods: providers,
// models and routing, speech, media, memory, slash commands, skills,
// packages, marketplaces and plugins, the browser bridge and sign-in. Rows
// whose service is not in this build keep their params kind and answer that
// absence (see unbuilt_methods.hpp).
#include "kelvo_api/registry.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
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

MethodOutcome skills(AppServer&, const Params&) { return unbuilt::not_available("skill methods"); }
MethodOutcome packages(AppServer&, const Params&) { return unbuilt::not_available("package methods"); }
MethodOutcome marketplaces(AppServer&, const Params&) { return unbuilt::not_available("marketplace and plugin methods"); }
MethodOutcome chrome_control(AppServer&, const Params&) { return unbuilt::not_available("browser bridge controls"); }
MethodOutcome discovery(AppServer&, const Params&) { return unbuilt::not_available("discovery methods"); }

// The browser bridge starts switched off, and nothing here switches it on:
// relayed commands answer as the bridge does while it is off.
MethodOutcome chrome_relay(AppServer&, const Params&) {
  return JsonRpcError{-32011, "Chrome tools are not enabled for this session", std::nullopt};
}
MethodOutcome chrome_browsers(AppServer&, const Params&) {
  kelvo_base::Json result = kelvo_base::Json::object();
  result["browsers"] = kelvo_base::Json::array();
  return result;
}

}  // namespace

namespace provider_methods {

void register_provider_methods(RpcRouter& router) {
  register_no_params(router, "providers/list", &AppServer::handle_providers_list);
  register_typed(router, "providers/configure", &AppServer::handle_provider_configure);
  register_typed(router, "providers/clear", &AppServer::handle_provider_clear);
  register_typed(router, "providers/select", &AppServer::handle_provider_select);
  register_no_params(router, "model/list", &AppServer::handle_model_list);
  register_typed(router, "model/select", &AppServer::handle_model_select);
  service_methods::typed(router, "inference/routing/metrics", &service_methods::inference_routing_metrics);
  service_methods::typed(router, "inference/routing/status", &service_methods::inference_routing_status);
  service_methods::none(router, "speech/providers/list", &service_methods::speech_providers_list_method);
  service_methods::none(router, "speech/synthesis/providers/list",
                        &service_methods::speech_synthesis_providers_list_method);
  service_methods::typed(router, "speech/synthesize", &service_methods::speech_synthesize_method);
  service_methods::typed(router, "speech/transcribe", &service_methods::speech_transcribe_method);
}

void register_command_methods(RpcRouter& router) {
  register_raw(router, "commands/list", &AppServer::handle_commands_list);
  register_typed(router, "commands/expand", &AppServer::handle_commands_expand);
  register_typed(router, "commands/run", &AppServer::handle_commands_run);
  unbuilt::typed<kelvo_protocol::SkillsListParams>(router, "skills/list", &skills);
  unbuilt::typed_shape(router, "skills/read", "SkillsReadParams", &skills);
  unbuilt::typed<kelvo_protocol::SkillsSetEnabledParams>(router, "skills/setEnabled", &skills);
  unbuilt::typed<kelvo_protocol::SkillsSetExposureParams>(router, "skills/setExposure", &skills);
}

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

void register_extension_methods(RpcRouter& router) {
  register_no_params(router, "extensions/list", &AppServer::handle_extensions_list);
  unbuilt::typed_shape(router, "discovery/groups", "DiscoveryGroupsParams", &discovery);
  unbuilt::typed_shape(router, "discovery/search", "DiscoverySearchParams", &discovery);
  unbuilt::typed<kelvo_protocol::DiscoveryReadParams>(router, "discovery/read", &discovery);
  unbuilt::none(router, "discovery/refresh", &discovery);
  unbuilt::typed_shape(router, "discovery/promote", "DiscoveryPromoteParams", &discovery);
  unbuilt::typed_shape(router, "discovery/promoted/list", "DiscoveryPromotedListParams", &discovery);
  unbuilt::typed_shape(router, "discovery/promoted/clear", "DiscoveryPromotedClearParams", &discovery);
  unbuilt::none(router, "marketplaces/list", &marketplaces);
  unbuilt::typed_shape(router, "marketplaces/install_default", "MarketplacesInstallDefaultParams", &marketplaces);
  unbuilt::typed<kelvo_protocol::MarketplacesAddParams>(router, "marketplaces/add", &marketplaces);
  unbuilt::typed_shape(router, "marketplaces/remove", "MarketplacesRemoveParams", &marketplaces);
  unbuilt::typed_shape(router, "marketplaces/refresh", "MarketplacesRefreshParams", &marketplaces);
  unbuilt::typed<kelvo_protocol::MarketplacesSearchParams>(router, "marketplaces/search", &marketplaces);
  unbuilt::typed<kelvo_protocol::MarketplacePluginParams>(router, "marketplaces/plugin", &marketplaces);
  unbuilt::typed_shape(router, "plugins/preview_install", "PluginPreviewInstallParams", &marketplaces);
  unbuilt::typed_shape(router, "plugins/install", "PluginInstallParams", &marketplaces);
  unbuilt::typed_shape(router, "plugins/install_all_variants", "PluginInstallAllVariantsParams", &marketplaces);
  unbuilt::none(router, "plugins/list_installed", &marketplaces);
  unbuilt::typed_shape(router, "plugins/disable", "PluginDisableParams", &marketplaces);
  unbuilt::typed_shape(router, "plugins/uninstall", "PluginUninstallParams", &marketplaces);
  unbuilt::none(router, "packages/list", &packages);
  unbuilt::typed_shape(router, "packages/install", "PackagesInstallParams", &packages);
  unbuilt::typed_shape(router, "packages/remove", "PackagesRemoveParams", &packages);
  unbuilt::typed_shape(router, "packages/update", "PackagesUpdateParams", &packages);
  unbuilt::none(router, "packages/sync", &packages);
  unbuilt::typed_shape(router, "packages/set_enabled", "PackagesSetEnabledParams", &packages);
  unbuilt::typed_shape(router, "packages/approve_extensions", "PackagesApproveExtensionsParams", &packages);
  unbuilt::typed_shape(router, "packages/set_filters", "PackagesSetFiltersParams", &packages);
  unbuilt::none(router, "chrome/status", &chrome_control);
  unbuilt::typed_shape(router, "chrome/enable", "ChromeEnableParams", &chrome_control);
  unbuilt::none(router, "chrome/disable", &chrome_control);
  unbuilt::typed_shape(router, "chrome/setMode", "ChromeSetModeParams", &chrome_control);
  unbuilt::none(router, "chrome/reconnect", &chrome_control);
  unbuilt::none(router, "chrome/browsers/list", &chrome_browsers);
  unbuilt::none(router, "chrome/tabs/list", &chrome_relay);
  unbuilt::typed_shape(router, "chrome/tabs/activate", "ChromeTabActivateParams", &chrome_relay);
  unbuilt::typed<kelvo_protocol::ChromeNavigateParams>(router, "chrome/tabs/navigate", &chrome_relay);
  unbuilt::typed<kelvo_protocol::ChromeTabOpenParams>(router, "chrome/tabs/open", &chrome_relay);
  unbuilt::typed_shape(router, "chrome/tabs/close", "ChromeTabCloseParams", &chrome_relay);
  unbuilt::typed<kelvo_protocol::ChromeTabsGroupParams>(router, "chrome/tabs/group", &chrome_relay);
  unbuilt::typed<kelvo_protocol::ChromePageGetTextParams>(router, "chrome/page/getText", &chrome_relay);
  unbuilt::typed_shape(router, "chrome/debug/attach", "ChromeDebugAttachParams", &chrome_relay);
  unbuilt::typed_shape(router, "chrome/debug/detach", "ChromeDebugAttachParams", &chrome_relay);
  unbuilt::typed_shape(router, "chrome/recording/start", "ChromeRecordingStartParams", &chrome_relay);
  unbuilt::typed<kelvo_protocol::ChromeRecordingStopParams>(router, "chrome/recording/stop", &chrome_relay);
  unbuilt::typed<kelvo_protocol::ChromePageSnapshotParams>(router, "chrome/page/snapshot", &chrome_relay);
  unbuilt::typed_shape(router, "chrome/page/action", "ChromePageActionParams", &chrome_relay);
  unbuilt::typed<kelvo_protocol::ChromeDebugReadParams>(router, "chrome/debug/console", &chrome_relay);
  unbuilt::typed<kelvo_protocol::ChromeDebugReadParams>(router, "chrome/debug/network", &chrome_relay);
  unbuilt::typed<kelvo_protocol::ChromePermissionsListParams>(router, "chrome/permissions/list", &chrome_relay);
  unbuilt::typed<kelvo_protocol::ChromePermissionsUpdateParams>(router, "chrome/permissions/update", &chrome_relay);
}

void register_auth_methods(RpcRouter& router) {
  service_methods::none(router, "auth/codex/login", &signin_methods::codex_login_method);
  service_methods::none(router, "auth/codex/status", &signin_methods::codex_status_method);
  service_methods::none(router, "auth/codex/logout", &signin_methods::codex_logout_method);
  service_methods::none(router, "auth/supergrok/login", &signin_methods::supergrok_login_method);
  service_methods::none(router, "auth/supergrok/status", &signin_methods::supergrok_status_method);
  service_methods::none(router, "auth/supergrok/logout", &signin_methods::supergrok_logout_method);
}

void register_methods(RpcRouter& router) {
  register_provider_methods(router);
  register_command_methods(router);
  register_media_memory_methods(router);
  register_extension_methods(router);
  register_auth_methods(router);
}

}  // namespace provider_methods
}  // namespace kelvo_app_server
