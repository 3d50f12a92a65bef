// Handlers of the skill methods ("skills/*") over the runtime's skill list
// and the [skills] rules of config.toml, and of the browser bridge methods
// ("chrome/*") over the process's bridge. The params records that the
// protocol library does not define are declared here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_api/skills.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/chrome.hpp"
#include "kelvo_protocol/skills_commands.hpp"

namespace kelvo_app_server::skill_chrome_methods {

// ---------------------------------------------------------------------------
// Skills

struct SkillsReadParams {
  kelvo_api::skills::SkillSelector selector;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillsReadParams>) {
  return kelvo_base::record<SkillsReadParams>("SkillsReadParams",
                                              kelvo_base::field("selector", &SkillsReadParams::selector));
}

kelvo_base::Task<MethodOutcome> skills_list(AppServer& server, kelvo_protocol::SkillsListParams params);
kelvo_base::Task<MethodOutcome> skills_read(AppServer& server, SkillsReadParams params);
kelvo_base::Task<MethodOutcome> skills_set_enabled(AppServer& server, kelvo_protocol::SkillsSetEnabledParams params);
kelvo_base::Task<MethodOutcome> skills_set_exposure(AppServer& server, kelvo_protocol::SkillsSetExposureParams params);

// ---------------------------------------------------------------------------
// Browser bridge

struct ChromeEnableParams {
  std::optional<std::string> mode;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeEnableParams>) {
  return kelvo_base::record<ChromeEnableParams>(
      "ChromeEnableParams", kelvo_base::field("mode", &ChromeEnableParams::mode).skip_if_absent());
}
struct ChromeSetModeParams {
  std::string mode;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeSetModeParams>) {
  return kelvo_base::record<ChromeSetModeParams>("ChromeSetModeParams",
                                                 kelvo_base::field("mode", &ChromeSetModeParams::mode));
}
// "chrome/tabs/activate" and "chrome/tabs/close": a required tab.
struct ChromeTabActivateParams {
  std::int64_t tab_id = 0;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeTabActivateParams>) {
  return kelvo_base::record<ChromeTabActivateParams>(
      "ChromeTabActivateParams", kelvo_base::field("tabId", &ChromeTabActivateParams::tab_id));
}
struct ChromeTabCloseParams {
  std::int64_t tab_id = 0;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeTabCloseParams>) {
  return kelvo_base::record<ChromeTabCloseParams>("ChromeTabCloseParams",
                                                  kelvo_base::field("tabId", &ChromeTabCloseParams::tab_id));
}
// "chrome/debug/attach", "chrome/debug/detach" and "chrome/recording/start":
// an optional tab.
struct ChromeDebugAttachParams {
  std::optional<std::int64_t> tab_id;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeDebugAttachParams>) {
  return kelvo_base::record<ChromeDebugAttachParams>(
      "ChromeDebugAttachParams", kelvo_base::field("tabId", &ChromeDebugAttachParams::tab_id).skip_if_absent());
}
struct ChromeRecordingStartParams {
  std::optional<std::int64_t> tab_id;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeRecordingStartParams>) {
  return kelvo_base::record<ChromeRecordingStartParams>(
      "ChromeRecordingStartParams", kelvo_base::field("tabId", &ChromeRecordingStartParams::tab_id).skip_if_absent());
}
// "chrome/page/action": the action; the request's other keys are its
// arguments, taken from the raw params.
struct ChromePageActionParams {
  std::string action;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromePageActionParams>) {
  return kelvo_base::record<ChromePageActionParams>("ChromePageActionParams",
                                                    kelvo_base::field("action", &ChromePageActionParams::action));
}

// Registers the 23 "chrome/*" rows in table order.
void register_chrome_methods(RpcRouter& router);

}  // namespace kelvo_app_server::skill_chrome_methods
