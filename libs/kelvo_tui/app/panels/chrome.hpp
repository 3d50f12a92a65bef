// The Chrome-extension panel: the browser bridge's connection, permission
// mode, capabilities, active tab, a short tab list and the pairing link, with
// one-key actions. Every action awaits its request on the UI task, so the
// panel never has two of its own in flight.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/chrome.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/panels/remote.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app {
class Session;
class TuiApp;
}

namespace kelvo_tui::app::chrome {

// Present exactly while the panel is open.
struct ChromePanelState {
  // Absent when the status read at opening failed.
  std::optional<kelvo_api::chrome::ChromeStatus> status;
  // The first 12 tabs of the last successful listing; absent until one.
  std::optional<std::vector<std::string>> tab_labels;
  std::size_t tab_count = 0;
  std::optional<std::string> error;
};

// The result of "chrome/tabs/list"; a missing "tabs" reads as none.
struct ChromeTabsResult {
  std::vector<kelvo_api::chrome::ChromeTab> tabs;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeTabsResult>) {
  using kelvo_base::field;
  return kelvo_base::record<ChromeTabsResult>("ChromeTabsResult", field("tabs", &ChromeTabsResult::tabs).with_default());
}

// "(untitled)" for a blank title, " — " and the URL when there is one, cut
// to 90 characters with "...".
std::string chrome_tab_label(const kelvo_api::chrome::ChromeTab& tab);
// The status as lines: connection, clients/enabled/mode, then remote
// address, capabilities, active tab and last error when present.
std::string chrome_status_summary(const kelvo_api::chrome::ChromeStatus& status);
// The mode "m" asks for: observe, assist, control and round.
std::string_view next_mode(const std::optional<kelvo_api::chrome::ChromeStatus>& status);

// One request of the "chrome/" family decoded as a status; throws with the
// client's or decode_response's text.
kelvo_base::Task<kelvo_api::chrome::ChromeStatus> chrome_request(Session& app, std::string method,
                                                                 kelvo_base::Json params);
// The action, then a fresh status; failures go to the panel's error line.
kelvo_base::Task<void> chrome_action(Session& app, std::string method, kelvo_base::Json params);
// Opens (or reopens, fresh) the panel on a new status read.
kelvo_base::Task<void> open_chrome_panel(Session& app);
// A new status when open; a failure replaces the error line, never clears it.
kelvo_base::Task<void> refresh_chrome_panel(Session& app);
kelvo_base::Task<void> chrome_list_tabs(Session& app);
// The open panel's keys: p o e d m r t and Esc; every other key is consumed.
kelvo_base::Task<void> handle_chrome_panel_key(Session& app, kelvo_term::KeyEvent key);

// What the panel's keys do, one letter each.
enum class ChromeAction : std::uint8_t { Pair, OpenPairPage, Enable, Disable, ChangeMode, Reconnect, ListTabs };
struct ChromeActionKey {
  ChromeAction action;
  char32_t key;
  std::string_view label;
};
// In the order the panel lists them.
std::span<const ChromeActionKey> chrome_action_keys();
std::optional<ChromeAction> chrome_action_for(char32_t key);
kelvo_base::Task<void> run_chrome_action(Session& app, ChromeAction action);
// Escape: the panel closes.
void close_chrome_panel(Session& app);
// The palette's one-click pairing: open, start pairing, open its page.
kelvo_base::Task<void> chrome_pair_oneclick(Session& app);

// The popup: 80 % of the area, at least 40 × 12, never beyond the area.
kelvo_term::Rect chrome_popup_rect(kelvo_term::Rect area);
std::vector<kelvo_term::Line> chrome_panel_lines(const ChromePanelState& panel,
                                                 const remote::RemotePanelSnapshot& snapshot, const Theme& theme);
void render_chrome_panel(kelvo_term::Buffer& buf, kelvo_term::Rect area, const ChromePanelState& panel,
                         const remote::RemotePanelSnapshot& snapshot, const Theme& theme);

}  // namespace kelvo_tui::app::chrome
