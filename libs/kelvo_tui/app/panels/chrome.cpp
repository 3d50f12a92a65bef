/*
 * Keeps the state of the Chrome panel, carries out its actions and draws it. A key is looked up in
 * one table and run as an action, which sends a request through the session's client or starts
 * pairing through the remote module. The answer or the error lands in app.chrome_panel, and
 * actions that talk to the server end by asking for the status again. The panel can be closed
 * while a request is awaited, so results are stored only if a panel is there once the answer
 * comes. Drawing works from that stored state and a snapshot of the pairing, and sends nothing
 * itself.
 */
#include "kelvo_tui/app/panels/chrome.hpp"

#include <algorithm>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/frame/fg.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/panels/browser_launcher.hpp"
#include "kelvo_tui/app/panels/remote_actions.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::chrome {

namespace {

namespace kc = kelvo_api::chrome;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;

Style bold(kelvo_term::Color c) { return Style{}.with_fg(c).add(Modifier::Bold); }
std::string safe(std::string_view text) { return frame::display_safe(text); }

// The name the mode has in JSON, so the text shown and the "mode" parameter sent to the server are
// the same word.
std::string mode_name(kc::ChromePermissionMode mode) { return kelvo_base::to_json(mode).get_string(); }

// Makes each item displayable but adds the separator as given: "a" and "b" with ", " give "a, b",
// and an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += between;
    out += safe(items[i]);
  }
  return out;
}

// The value is drawn as it comes, so callers pass text from outside through safe() first.
Line kv(std::string_view label, std::string value, const Theme& t) {
  return Line(std::vector<Span>{Span(std::string(label) + ": ", bold(t.accent_soft)), Span(std::move(value), fg(t.text))});
}

// Passing nullopt clears the error. Without a panel this does nothing, which lets a task report a
// failure after the panel was closed.
void set_error(Session& app, std::optional<std::string> error) {
  if (app.chrome_panel) app.chrome_panel->error = std::move(error);
}

// The pairing page goes to the system browser without waiting; a browser
// that cannot start is not the panel's business.
void open_pair_page(Session& app, const std::string& url) {
  try {
    // An opener set on the session takes precedence over the system browser. The fallback needs
    // the executor of a running runtime; with neither, no page opens.
    if (app.url_opener) {
      app.url_opener(url);
    } else if (kelvo_base::Runtime* runtime = kelvo_base::Runtime::current()) {
      browser::open_url_in_browser(url, runtime->executor());
    }
  } catch (const std::exception&) {
    // not the panel's business, as said above
  }
}

}  // namespace

// A missing or blank title becomes "(untitled)", and an absent or empty URL leaves out the dash.
// The limit of 90 applies to title and URL together, so a long title can push the URL out of the
// label.
std::string chrome_tab_label(const kc::ChromeTab& tab) {
  std::string title = "(untitled)";
  if (tab.title && !kelvo_base::trim(*tab.title).empty()) title = safe(*tab.title);
  std::string label = title;
  if (tab.url && !tab.url->empty()) label += " \u2014 " + safe(*tab.url);
  return frame::truncate(label, 90);
}

// Optional fields add a line only when they are set, unlike the panel's own lines, which write
// "none" for missing capabilities or a missing active tab.
std::string chrome_status_summary(const kc::ChromeStatus& status) {
  std::string text = std::string("Chrome: ") + (status.connected ? "connected" : "not connected");
  text += "\nClients: " + std::to_string(status.client_count) + "  \u00b7  enabled: " + (status.enabled ? "yes" : "no") +
          "  \u00b7  mode: " + mode_name(status.mode);
  if (status.remote_addr) text += "\nRemote: " + safe(*status.remote_addr);
  if (!status.capabilities.empty()) text += "\nCapabilities: " + join(status.capabilities, ", ");
  if (status.active_tab) text += "\nActive tab: " + chrome_tab_label(*status.active_tab);
  if (status.last_error) text += "\nLast error: " + safe(*status.last_error);
  return text;
}

// Cycles observe, assist, control and back to observe. With no status known it starts at "assist",
// the mode Enable falls back to as well.
std::string_view next_mode(const std::optional<kc::ChromeStatus>& status) {
  if (!status) return "assist";
  switch (status->mode) {
    case kc::ChromePermissionMode::Observe: return "assist";
    case kc::ChromePermissionMode::Assist: return "control";
    case kc::ChromePermissionMode::Control: return "observe";
  }
  // Reached only for a value outside the listed modes.
  return "assist";
}

// Catches nothing: each caller turns an exception into an error on the panel, with its own
// wording.
kelvo_base::Task<kc::ChromeStatus> chrome_request(Session& app, std::string method, kelvo_base::Json params) {
  auto sending = app.client->send_request(make_request(std::move(method), std::move(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<kc::ChromeStatus>(std::move(response));
}

// Sends a request whose answer is a new status, then refreshes whether it worked or not. A
// successful refresh does not touch the error, so a failed action's message stays visible; if the
// refresh fails too, its message replaces the first.
kelvo_base::Task<void> chrome_action(Session& app, std::string method, kelvo_base::Json params) {
  try {
    // The method is copied, not moved, because the catch below names it in the message.
    auto asking = chrome_request(app, method, std::move(params));
    kc::ChromeStatus status = co_await std::move(asking);
    // Looked up again after the await, as the panel may have been closed in the meantime.
    if (app.chrome_panel) {
      app.chrome_panel->status = std::move(status);
      app.chrome_panel->error.reset();
    }
  } catch (const std::exception& error) {
    set_error(app, method + " failed: " + error.what());
  }
  auto refreshing = refresh_chrome_panel(app);
  co_await std::move(refreshing);
}

// Builds the new state aside and stores it once the status request has ended, so the panel appears
// with either a status or an error. A panel already open is replaced, along with its tab list.
kelvo_base::Task<void> open_chrome_panel(Session& app) {
  app.provider_menu_open = false;
  ChromePanelState panel;
  try {
    auto asking = chrome_request(app, "chrome/status", kelvo_base::Json::object());
    panel.status = co_await std::move(asking);
  } catch (const std::exception& error) {
    panel.error = std::string("chrome/status failed: ") + error.what();
  }
  app.chrome_panel = std::move(panel);
}

kelvo_base::Task<void> refresh_chrome_panel(Session& app) {
  // Without a panel there is nothing to update, so no request is sent.
  if (!app.chrome_panel) co_return;
  try {
    auto asking = chrome_request(app, "chrome/status", kelvo_base::Json::object());
    kc::ChromeStatus status = co_await std::move(asking);
    // Replaces the status alone: the error and the tab list stay as they were. When the request
    // fails, the last known status stays on the panel beside the new error.
    if (app.chrome_panel) app.chrome_panel->status = std::move(status);
  } catch (const std::exception& error) {
    set_error(app, std::string("chrome/status failed: ") + error.what());
  }
}

kelvo_base::Task<void> chrome_list_tabs(Session& app) {
  try {
    auto sending = app.client->send_request(make_request("chrome/tabs/list", kelvo_base::Json::object()));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    ChromeTabsResult listed = decode_response<ChromeTabsResult>(std::move(response));
    if (app.chrome_panel) {
      std::vector<std::string> labels;
      // At most 12 tabs get a label while tab_count keeps the full number: with 30 tabs the
      // heading reads "Tabs (30)" above 12 lines.
      for (std::size_t i = 0; i < listed.tabs.size() && i < 12; ++i) labels.push_back(chrome_tab_label(listed.tabs[i]));
      app.chrome_panel->tab_labels = std::move(labels);
      app.chrome_panel->tab_count = listed.tabs.size();
      app.chrome_panel->error.reset();
    }
  } catch (const std::exception& error) {
    set_error(app, std::string("chrome/tabs/list failed: ") + error.what());
  }
  auto refreshing = refresh_chrome_panel(app);
  co_await std::move(refreshing);
}

// The table is static, so the returned span stays valid after the call. The panel's title, the
// pair URL line and the "press p" message spell these keys out by hand and must change along with
// it.
std::span<const ChromeActionKey> chrome_action_keys() {
  static constexpr ChromeActionKey keys[] = {
      {ChromeAction::Pair, U'p', "Pair browser"},      {ChromeAction::OpenPairPage, U'o', "Open pairing page"},
      {ChromeAction::Enable, U'e', "Enable"},          {ChromeAction::Disable, U'd', "Disable"},
      {ChromeAction::ChangeMode, U'm', "Change permissions"}, {ChromeAction::Reconnect, U'r', "Reconnect"},
      {ChromeAction::ListTabs, U't', "List tabs"}};
  return keys;
}

// Compares the character exactly, so an uppercase "P" finds no action. Both
// handle_chrome_panel_key and operate_panel come through here, which keeps typed keys and desktop
// commands in step.
std::optional<ChromeAction> chrome_action_for(char32_t key) {
  for (const ChromeActionKey& entry : chrome_action_keys()) {
    if (entry.key == key) return entry.action;
  }
  return std::nullopt;
}

// Does not cancel a request in flight; when its answer arrives and no panel is open, the answer is
// dropped.
void close_chrome_panel(Session& app) { app.chrome_panel.reset(); }

kelvo_base::Task<void> handle_chrome_panel_key(Session& app, kelvo_term::KeyEvent key) {
  if (!app.chrome_panel) co_return;
  using Kind = kelvo_term::KeyCode::Kind;
  if (key.code.kind == Kind::Esc) {
    close_chrome_panel(app);
    co_return;
  }
  if (key.code.kind != Kind::Char) co_return;
  const std::optional<ChromeAction> action = chrome_action_for(key.code.ch);
  if (!action) co_return;
  auto acting = run_chrome_action(app, *action);
  co_await std::move(acting);
}

kelvo_base::Task<void> run_chrome_action(Session& app, ChromeAction action) {
  // The Enable and ChangeMode cases read the panel before their first await and rely on this
  // check.
  if (!app.chrome_panel) co_return;
  // Builds the parameter object, such as {"mode": "assist"}.
  auto mode_params = [](std::string_view mode) {
    kelvo_base::JsonObject params;
    params.insert_or_assign("mode", kelvo_base::Json(std::string(mode)));
    return kelvo_base::Json(std::move(params));
  };
  switch (action) {
    case ChromeAction::Pair: {
      try {
        auto starting = remote::start(app);
        co_await std::move(starting);
        // Cleared before the refresh below, so that a failure of the refresh is still shown.
        set_error(app, std::nullopt);
      } catch (const std::exception& error) {
        set_error(app, std::string("pairing start failed: ") + error.what());
      }
      auto refreshing = refresh_chrome_panel(app);
      co_await std::move(refreshing);
      break;
    }
    case ChromeAction::OpenPairPage: {
      // Sends no request: the URL comes from the pairing already under way, and without one the
      // message points to the key that starts it.
      const remote::RemotePanelSnapshot snapshot = remote::current_snapshot(app);
      if (!snapshot.pair_url) {
        set_error(app, "no pair URL yet \u2014 press p to start pairing first");
      } else {
        open_pair_page(app, *snapshot.pair_url);
        set_error(app, std::nullopt);
      }
      break;
    }
    case ChromeAction::Enable: {
      // Sends the last known mode along, so that enabling asks for no other mode than the one
      // shown.
      const std::string mode = app.chrome_panel->status ? mode_name(app.chrome_panel->status->mode) : "assist";
      auto acting = chrome_action(app, "chrome/enable", mode_params(mode));
      co_await std::move(acting);
      break;
    }
    case ChromeAction::Disable: {
      auto acting = chrome_action(app, "chrome/disable", kelvo_base::Json::object());
      co_await std::move(acting);
      break;
    }
    case ChromeAction::ChangeMode: {
      // The next mode follows from the status last received: if that says assist, the request
      // carries "control".
      auto acting = chrome_action(app, "chrome/setMode", mode_params(next_mode(app.chrome_panel->status)));
      co_await std::move(acting);
      break;
    }
    case ChromeAction::Reconnect: {
      auto acting = chrome_action(app, "chrome/reconnect", kelvo_base::Json::object());
      co_await std::move(acting);
      break;
    }
    case ChromeAction::ListTabs: {
      auto listing = chrome_list_tabs(app);
      co_await std::move(listing);
      break;
    }
  }
}

// Opens the panel first so that a failure of the later steps has a place to be shown. If pairing
// does not start, the browser page is skipped, but the status is still refreshed.
kelvo_base::Task<void> chrome_pair_oneclick(Session& app) {
  auto opening = open_chrome_panel(app);
  co_await std::move(opening);
  bool started = true;
  try {
    auto starting = remote::start(app);
    co_await std::move(starting);
  } catch (const std::exception& error) {
    set_error(app, std::string("pairing start failed: ") + error.what());
    started = false;
  }
  if (started) {
    const remote::RemotePanelSnapshot snapshot = remote::current_snapshot(app);
    if (!snapshot.pair_url) {
      // This message outlasts the refresh below when that succeeds, since a refresh clears no
      // error.
      set_error(app, "pairing started but no pair URL was available");
    } else {
      open_pair_page(app, *snapshot.pair_url);
      set_error(app, std::nullopt);
    }
  }
  auto refreshing = refresh_chrome_panel(app);
  co_await std::move(refreshing);
}

// Takes 80 percent of the area, at least 40 by 12 cells but never more than the area has, and
// centres it. An area of 100 by 30 gives 80 by 24 at an offset of 10 and 3; one of 30 by 10 is
// filled completely, because the minimum is cut back to the area.
Rect chrome_popup_rect(Rect area) {
  const auto w = static_cast<std::uint16_t>(
      std::min<std::uint32_t>(area.width, std::max<std::uint32_t>(area.width * 80u / 100u, 40u)));
  const auto h = static_cast<std::uint16_t>(
      std::min<std::uint32_t>(area.height, std::max<std::uint32_t>(area.height * 80u / 100u, 12u)));
  return Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2), static_cast<std::uint16_t>(area.y + (area.height - h) / 2),
              w, h};
}

std::vector<Line> chrome_panel_lines(const ChromePanelState& panel, const remote::RemotePanelSnapshot& snapshot,
                                     const Theme& t) {
  std::vector<Line> lines;
  lines.emplace_back(Span("Connection", bold(t.accent)));
  // A missing status replaces only the connection details; the tabs, the pairing and the error are
  // still listed below.
  if (!panel.status) {
    lines.emplace_back(Span("Status unavailable.", fg(t.muted)));
  } else {
    const kc::ChromeStatus& s = *panel.status;
    lines.push_back(kv("Connected", s.connected ? "yes" : "no", t));
    lines.push_back(kv("Clients", std::to_string(s.client_count), t));
    if (s.remote_addr) lines.push_back(kv("Remote addr", safe(*s.remote_addr), t));
    if (s.browser) lines.push_back(kv("Browser", safe(s.browser->name) + " (" + safe(s.browser->kind) + ")", t));
    lines.push_back(kv("Enabled", s.enabled ? "yes" : "no", t));
    lines.push_back(kv("Mode", mode_name(s.mode), t));
    lines.push_back(kv("Capabilities", s.capabilities.empty() ? std::string("none") : join(s.capabilities, ", "), t));
    lines.push_back(kv("Active tab", s.active_tab ? chrome_tab_label(*s.active_tab) : std::string("none"), t));
  }
  // Unset means the tabs were never listed for this panel, and the section is left out. An empty
  // list means the browser reported none, and "(no tabs)" is shown. The labels were made
  // displayable by chrome_tab_label.
  if (panel.tab_labels) {
    lines.emplace_back();
    lines.emplace_back(Span("Tabs (" + std::to_string(panel.tab_count) + ")", bold(t.accent)));
    if (panel.tab_labels->empty()) lines.emplace_back(Span("(no tabs)", fg(t.muted)));
    for (const std::string& label : *panel.tab_labels) {
      lines.emplace_back(std::vector<Span>{Span("\u2022 ", fg(t.subtle)), Span(label, fg(t.text))});
    }
  }
  lines.emplace_back();
  lines.emplace_back(Span("Pairing", bold(t.accent)));
  if (snapshot.pair_url) {
    lines.emplace_back(std::vector<Span>{Span("1-click pair URL (press o): ", bold(t.accent_soft)),
                                         Span(safe(*snapshot.pair_url), fg(t.text))});
  }
  for (std::string& line : remote::render_remote_panel_lines(snapshot)) lines.emplace_back(Span(std::move(line), fg(t.text)));
  if (panel.error) {
    // The error text can carry a message from outside, so it passes through safe() here, where it
    // is drawn, and not where it is stored.
    lines.emplace_back();
    lines.emplace_back(Span(safe(*panel.error), bold(t.error)));
  }
  return lines;
}

void render_chrome_panel(kelvo_term::Buffer& buf, Rect area, const ChromePanelState& panel,
                         const remote::RemotePanelSnapshot& snapshot, const Theme& t) {
  // Cut to the buffer so that the loop below addresses no cell outside it, even if the area given
  // is larger.
  const Rect popup = chrome_popup_rect(area).intersection(buf.area());
  for (std::uint16_t y = popup.y; y < popup.bottom(); ++y) {
    // Clears what was drawn behind the popup, which would otherwise show through wherever the
    // panel writes nothing.
    for (std::uint16_t x = popup.x; x < popup.right(); ++x) buf.at(x, y).reset();
  }
  Style border = fg(t.dialog);
  Style body = fg(t.text);
  // A theme without a background leaves the styles without one, so no background colour is forced
  // on the popup.
  if (t.background) {
    border = border.with_bg(*t.background);
    body = body.with_bg(*t.background);
  }
  kelvo_term::Block block;
  block.borders(t.borders ? kelvo_term::borders::kAll : kelvo_term::borders::kNone)
      .border_type(t.border_shape)
      .border_style(border)
      .style(body)
      .title(Line(Span(" Chrome browser plugin (p pair \u00b7 o open \u00b7 e enable \u00b7 d disable \u00b7 m mode \u00b7 r "
                       "reconnect \u00b7 t tabs \u00b7 Esc close) ",
                       bold(t.accent))));
  // The text goes into what the block leaves inside its borders and title, so it does not
  // overwrite them.
  const Rect inner = block.inner(popup);
  block.render(popup, buf);
  kelvo_term::Paragraph(kelvo_term::Text(chrome_panel_lines(panel, snapshot, t)))
      .style(body)
      .wrap(kelvo_term::Wrap{false})
      .render(inner, buf);
}

}  // namespace kelvo_tui::app::chrome
