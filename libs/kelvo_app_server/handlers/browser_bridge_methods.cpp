// "chrome/*": the browser bridge. Control methods change the process's
// bridge and answer its status; the others relay one command to the
// browser extension and answer its reply, each bridge failure with its own
// code (-32010 to -32015).
#include <array>
#include <memory>

#include "kelvo_api/chrome.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/skill_chrome_methods.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_app_server::skill_chrome_methods {
namespace {

namespace ch = kelvo_api::chrome;
using kelvo_base::Json;

constexpr std::array<std::string_view, 8> kPageActions = {"click",  "type",       "keypress",  "scroll",
                                                           "select", "screenshot", "highlight", "eval"};

Json status_value() { return kelvo_base::to_json(ch::bridge()->status()); }

kelvo_base::Task<MethodOutcome> dispatch(std::string command, Json params) {
  std::optional<JsonRpcError> failure;
  Json reply;
  try {
    auto sending = ch::bridge()->dispatch(std::move(command), std::move(params));
    reply = co_await std::move(sending);
  } catch (const ch::ChromeError& e) {
    failure = JsonRpcError{e.jsonrpc_code(), e.what(), std::nullopt};
  }
  if (failure) co_return std::move(*failure);
  co_return MethodOutcome(std::move(reply));
}

// A failed push is not the caller's concern: the mode is set either way.
kelvo_base::Task<void> push_mode(ch::ChromePermissionMode mode) {
  Json params = Json::object();
  params["mode"] = kelvo_base::to_json(mode);
  try {
    auto sending = ch::bridge()->dispatch("session/mode", std::move(params));
    co_await std::move(sending);
  } catch (const std::exception&) {
    // no extension connected: nobody to tell
  }
}

std::variant<ch::ChromePermissionMode, JsonRpcError> parse_mode(const std::string& text) {
  if (auto mode = ch::parse_permission_mode(text)) return *mode;
  return invalid_params(ch::unknown_permission_mode_message(text));
}

kelvo_base::Task<MethodOutcome> chrome_status(AppServer&) { co_return status_value(); }

kelvo_base::Task<MethodOutcome> chrome_enable(AppServer&, ChromeEnableParams params) {
  if (params.mode) {
    auto parsed = parse_mode(*params.mode);
    if (auto* error = std::get_if<JsonRpcError>(&parsed)) co_return std::move(*error);
    const auto mode = std::get<ch::ChromePermissionMode>(parsed);
    ch::bridge()->set_mode(mode);
    ch::bridge()->set_enabled(true);
    auto pushing = push_mode(mode);
    co_await std::move(pushing);
  }
  ch::bridge()->set_enabled(true);
  co_return status_value();
}

kelvo_base::Task<MethodOutcome> chrome_disable(AppServer&) {
  ch::bridge()->set_enabled(false);
  co_return status_value();
}

kelvo_base::Task<MethodOutcome> chrome_set_mode(AppServer&, ChromeSetModeParams params) {
  auto parsed = parse_mode(params.mode);
  if (auto* error = std::get_if<JsonRpcError>(&parsed)) co_return std::move(*error);
  const auto mode = std::get<ch::ChromePermissionMode>(parsed);
  ch::bridge()->set_mode(mode);
  auto pushing = push_mode(mode);
  co_await std::move(pushing);
  co_return status_value();
}

kelvo_base::Task<MethodOutcome> chrome_browsers_list(AppServer&) {
  if (!ch::bridge()->status().connected) {
    Json result = Json::object();
    result["browsers"] = Json::array();
    co_return result;
  }
  auto sending = dispatch("browsers/list", Json());
  co_return co_await std::move(sending);
}

kelvo_base::Task<MethodOutcome> chrome_tabs_list(AppServer&) {
  auto sending = dispatch("tabs/list", Json());
  co_return co_await std::move(sending);
}

// A relayed method whose command parameters are its params record.
template <class P>
struct Relay {
  template <const char* Command>
  static kelvo_base::Task<MethodOutcome> call(AppServer&, P params) {
    Json encoded;
    try {
      encoded = kelvo_base::to_json(params);
    } catch (const std::exception& e) {
      co_return invalid_params(e.what());
    }
    auto sending = dispatch(Command, std::move(encoded));
    co_return co_await std::move(sending);
  }
};

kelvo_base::Task<MethodOutcome> chrome_tabs_group(AppServer& server, kelvo_protocol::ChromeTabsGroupParams params);

// "chrome/page/action": the action is checked, the request's other keys
// are sent as its arguments.
class PageActionHandler final : public RpcMethodHandler {
 public:
  kelvo_base::Task<MethodOutcome> call(AppServer&, std::optional<Json> params) const override {
    ChromePageActionParams record;
    MethodOutcome error;
    if (!detail::take_params(detail::AbsentParams::Refuse, params, record, error)) {
      return ready_outcome(std::move(error));
    }
    const std::string action(kelvo_base::trim(record.action));
    bool known = false;
    for (auto name : kPageActions) known = known || name == action;
    if (!known) {
      std::string expected;
      for (auto name : kPageActions) {
        if (!expected.empty()) expected += ", ";
        expected += name;
      }
      return ready_outcome(
          invalid_params("unsupported page action " + kelvo_base::debug_quote(action) + "; expected one of " + expected));
    }
    Json arguments = Json::object();
    if (const auto* object = params->if_object()) {
      for (const auto& [key, value] : *object) {
        if (key != "action") arguments[key] = value;
      }
    }
    return dispatch("page/" + action, std::move(arguments));
  }
};

kelvo_base::Task<MethodOutcome> chrome_tabs_group(AppServer&, kelvo_protocol::ChromeTabsGroupParams params) {
  if (params.tab_ids.empty()) co_return invalid_params("tabIds must contain at least one tab id");
  auto sending = dispatch("tabs/group", kelvo_base::to_json(params));
  co_return co_await std::move(sending);
}

constexpr char kTabOpen[] = "tab/open";
constexpr char kTabActivate[] = "tab/activate";
constexpr char kTabNavigate[] = "tab/navigate";
constexpr char kTabClose[] = "tab/close";
constexpr char kPageGetText[] = "page/getText";
constexpr char kPageSnapshot[] = "page/snapshot";
constexpr char kDebugAttach[] = "debug/attach";
constexpr char kDebugDetach[] = "debug/detach";
constexpr char kDebugConsole[] = "debug/console/read";
constexpr char kDebugNetwork[] = "debug/network/read";
constexpr char kRecordingStart[] = "recording/start";
constexpr char kRecordingStop[] = "recording/stop";
constexpr char kPermissionsGet[] = "permissions/get";
constexpr char kPermissionsSet[] = "permissions/set";

template <class P, const char* Command>
void relay(RpcRouter& router, std::string_view method) {
  register_typed_function<P>(router, method, &Relay<P>::template call<Command>);
}

}  // namespace

void register_chrome_methods(RpcRouter& router) {
  namespace pr = kelvo_protocol;
  register_no_params_function(router, "chrome/status", &chrome_status);
  register_typed_function<ChromeEnableParams>(router, "chrome/enable", &chrome_enable);
  register_no_params_function(router, "chrome/disable", &chrome_disable);
  register_typed_function<ChromeSetModeParams>(router, "chrome/setMode", &chrome_set_mode);
  register_no_params_function(router, "chrome/reconnect", &chrome_status);
  register_no_params_function(router, "chrome/browsers/list", &chrome_browsers_list);
  register_no_params_function(router, "chrome/tabs/list", &chrome_tabs_list);
  relay<ChromeTabActivateParams, kTabActivate>(router, "chrome/tabs/activate");
  relay<pr::ChromeNavigateParams, kTabNavigate>(router, "chrome/tabs/navigate");
  relay<pr::ChromeTabOpenParams, kTabOpen>(router, "chrome/tabs/open");
  relay<ChromeTabCloseParams, kTabClose>(router, "chrome/tabs/close");
  register_typed_function<pr::ChromeTabsGroupParams>(router, "chrome/tabs/group", &chrome_tabs_group);
  relay<pr::ChromePageGetTextParams, kPageGetText>(router, "chrome/page/getText");
  relay<ChromeDebugAttachParams, kDebugAttach>(router, "chrome/debug/attach");
  relay<ChromeDebugAttachParams, kDebugDetach>(router, "chrome/debug/detach");
  relay<ChromeRecordingStartParams, kRecordingStart>(router, "chrome/recording/start");
  relay<pr::ChromeRecordingStopParams, kRecordingStop>(router, "chrome/recording/stop");
  relay<pr::ChromePageSnapshotParams, kPageSnapshot>(router, "chrome/page/snapshot");
  router.insert_handler("chrome/page/action", std::make_shared<PageActionHandler>());
  relay<pr::ChromeDebugReadParams, kDebugConsole>(router, "chrome/debug/console");
  relay<pr::ChromeDebugReadParams, kDebugNetwork>(router, "chrome/debug/network");
  relay<pr::ChromePermissionsListParams, kPermissionsGet>(router, "chrome/permissions/list");
  relay<pr::ChromePermissionsUpdateParams, kPermissionsSet>(router, "chrome/permissions/update");
}

}  // namespace kelvo_app_server::skill_chrome_methods
