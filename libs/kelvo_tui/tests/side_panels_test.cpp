// The side panels over the scripted client: the pagewick progress text, the
// remote-access lines, the Chrome panel's keys, requests and drawing, and
// the /chrome, /remote and /pagewick commands that reach them.
#include <gtest/gtest.h>

#include <sstream>

#include "kelvo_base/json.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/panels/chrome.hpp"
#include "kelvo_tui/app/panels/pagewick.hpp"
#include "kelvo_tui/app/panels/plugin_browser.hpp"
#include "kelvo_tui/app/panels/remote.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "key_support.hpp"
#include "prompt_support.hpp"

namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_term::Buffer;
using kelvo_term::Rect;
using kelvo_tui::app::TuiApp;
using kelvo_tui::testing::ScriptedClient;
using Kind = kelvo_tui::app::timeline::TimelineItem::Kind;
namespace chrome = kelvo_tui::app::chrome;
namespace pagewick = kelvo_tui::app::pagewick;
namespace remote = kelvo_tui::app::remote;
namespace plugins = kelvo_tui::app::plugins;
namespace mp = kelvo_api::marketplace;

// Stripping trailing spaces makes the rows independent of the buffer's width. A blank row stays as
// an empty string, so the positions of the rows after it do not shift.
std::vector<std::string> trimmed_rows_of(const Buffer& buf) {
  std::vector<std::string> rows;
  std::istringstream in(buf.plain_text());
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    rows.push_back(line);
  }
  return rows;
}

// Counts rows, not occurrences: a row that holds the text twice adds one. Text wrapped over two
// rows is not found, so callers look for pieces that fit on one row.
std::size_t rows_holding(const std::vector<std::string>& rows, std::string_view text) {
  std::size_t n = 0;
  for (const auto& row : rows) n += row.find(text) != std::string::npos;
  return n;
}

// ---- pagewick ----------------------------------------------------------------

TEST(Pagewick, ProgressTextReadsTheDocumentLoosely) {
  // One character more than the workspace line shows: 96 letters are kept and "..." follows.
  const std::string root97(97, 'r');
  // Values of the wrong type are mixed in on purpose. The text "yes" does not count as checked,
  // and the number in logTail is skipped. All eight screenshot entries are counted, yet just the
  // first five are listed. Two runs share id 7 and the first supplies the details. A blank and a
  // number among the validation errors leave no validation section.
  const Json status = parse_json(R"({"root":")" + root97 + R"(","manifest":{"taskId":"t1","mode":"run",)"
                                 R"("verificationState":"verified"},"plan":{"checkedCount":1,"totalCount":2,)"
                                 R"("criticalPoints":[{"checked":true,"text":"login"},{"checked":"yes","text":"pay"}]},)"
                                 R"("latestRun":7,"runs":[{"runId":3},{"runId":7,"screenshots":["a","b","c","d","e","f",1,"g"],)"
                                 R"("log":{"finalDatum":"done"},"logTail":["one\u001b[31m",2,"two"]},{"runId":7}],)"
                                 R"("validationErrors":["  ",4]})");
  // The escape character is removed from the log line, but the printable rest of the colour
  // sequence, "[31m", stays.
  EXPECT_EQ(pagewick::render_pagewick_progress(status),
            "Pagewick t1 (run)\nworkspace: " + std::string(96, 'r') +
                "...\nstate: verified\ncritical points: 1/2\n- [x] login\n- [ ] pay\nlatest run: run_007\n"
                "screenshots: 8\n- screenshot a\n- screenshot b\n- screenshot c\n- screenshot d\n- screenshot e\n"
                "final datum: done\nlog tail:\none[31m\ntwo");

  // Not an object: five lines of defaults.
  EXPECT_EQ(pagewick::render_pagewick_progress(Json(3)),
            "Pagewick - (-)\nworkspace: -\nstate: pending\ncritical points: 0/0\nlatest run: none");

  // A run id written as text finds nothing; big ids are not padded down.
  EXPECT_EQ(pagewick::latest_run(parse_json(R"({"latestRun":"3","runs":[{"runId":3}]})")), nullptr);
  // Three digits are a minimum width: 7 is written as run_007 and 1234 as run_1234. An empty
  // logTail still gives the heading with an empty row under it, and one usable validation error is
  // enough to add that section.
  const Json big = parse_json(R"({"latestRun":1234,"runs":[{"runId":1234,"logTail":[]}],"validationErrors":["bad"]})");
  EXPECT_EQ(pagewick::render_pagewick_progress(big),
            "Pagewick - (-)\nworkspace: -\nstate: pending\ncritical points: 0/0\nlatest run: run_1234\n"
            "screenshots: 0\nfinal datum: missing\nlog tail:\n\nvalidation:\nbad");
}

// ---- remote ------------------------------------------------------------------

TEST(RemotePanel, UrlRanksLinesAndFingerprints) {
  std::vector<std::string> urls{"ws://127.0.0.1:9000", "ws://100.128.0.1:9000", "ws://192.168.1.5:9000",
                                "ws://100.64.0.1:9000", "ws://[::1]:9000", "ws://100.x.0.1:9000"};
  remote::sort_connect_urls(urls);
  EXPECT_EQ(urls, (std::vector<std::string>{"ws://100.64.0.1:9000", "ws://100.128.0.1:9000", "ws://100.x.0.1:9000",
                                            "ws://192.168.1.5:9000", "ws://127.0.0.1:9000", "ws://[::1]:9000"}));
  // The warning depends on there being an address other than loopback. One is enough, even next to
  // a loopback one, and an empty list gives none.
  EXPECT_FALSE(remote::tls_warning_for({"ws://127.0.0.1:1", "ws://[::1]:2"}));
  EXPECT_FALSE(remote::tls_warning_for({}));
  EXPECT_TRUE(remote::tls_warning_for({"ws://127.0.0.1:1", "ws://10.0.0.2:2"}));

  remote::RemotePanelSnapshot snapshot;
  // Set while the panel is stopped, to show that a stopped panel draws its two fixed lines and
  // leaves the token out.
  snapshot.token_preview = "abcd…";
  EXPECT_EQ(remote::render_remote_panel_lines(snapshot),
            (std::vector<std::string>{"Remote app-server: stopped",
                                      "Start remote mode to pair a phone or another local client."}));
  snapshot.running = true;
  snapshot.connected_clients = 2;
  snapshot.connect_urls = {"ws://10.0.0.2:5"};
  snapshot.pair_url = "http://10.0.0.2:5/pair";
  // The QR text is split at its line feed into separate panel lines, and the escape character is
  // dropped, so both rows come out as "##".
  snapshot.pairing_qr = "##\n#\x1b#";
  snapshot.tls_warning = std::string(remote::kTlsWarning);
  EXPECT_EQ(remote::render_remote_panel_lines(snapshot),
            (std::vector<std::string>{"Remote app-server: running", "Connected clients: 2", "Token: abcd…",
                                      "URL: ws://10.0.0.2:5", "pair: http://10.0.0.2:5/pair", "QR:", "##", "##",
                                      "Warning: " + std::string(remote::kTlsWarning)}));

  // All eight keys written, absent ones as null; only three needed to read.
  EXPECT_EQ(kelvo_base::to_json_string(kelvo_base::to_json(remote::RemotePanelSnapshot{})),
            R"({"running":false,"connectUrls":[],"tokenPreview":null,"pairingUrl":null,"pairUrl":null,)"
            R"("pairingQr":null,"connectedClients":0,"tlsWarning":null})");
  EXPECT_THROW(kelvo_base::from_json<remote::RemotePanelSnapshot>(parse_json(R"({"running":true})")),
               kelvo_base::JsonError);

  // Sixteen characters are the most shown whole. With seventeen, the first eight and the last
  // eight remain around an ellipsis, so here just the "8" in the middle is lost.
  EXPECT_EQ(remote::short_fingerprint(std::string(16, 'a')), std::string(16, 'a'));
  EXPECT_EQ(remote::short_fingerprint("0123456789abcdefX"), "01234567\u20269abcdefX");
  EXPECT_EQ(remote::short_fingerprint(std::string(32, 'a') + std::string(32, 'b')),
            "aaaaaaaa\u2026bbbbbbbb");
}

// ---- chrome: pure parts --------------------------------------------------------

TEST(ChromePanel, TabLabelsAndSummary) {
  kelvo_api::chrome::ChromeTab tab;
  // A title of spaces alone counts as no title.
  tab.title = "   ";
  EXPECT_EQ(chrome::chrome_tab_label(tab), "(untitled)");
  tab.title = "Docs";
  tab.url = "x";
  EXPECT_EQ(chrome::chrome_tab_label(tab), "Docs \u2014 x");
  tab.title = std::string(91, 'd');
  // Without an address the label is the title alone: 91 characters against a limit of 90, so one
  // is cut and "..." is added.
  tab.url.reset();
  EXPECT_EQ(chrome::chrome_tab_label(tab), std::string(90, 'd') + "...");

  // A default status gives just the two fixed lines. The remote address, capabilities, active tab
  // and last error each add a line once they are set, as the second half shows.
  kelvo_api::chrome::ChromeStatus status;
  EXPECT_EQ(chrome::chrome_status_summary(status),
            "Chrome: not connected\nClients: 0  \u00b7  enabled: no  \u00b7  mode: assist");
  status.connected = true;
  status.client_count = 1;
  status.enabled = true;
  status.mode = kelvo_api::chrome::ChromePermissionMode::Control;
  status.remote_addr = "127.0.0.1:5";
  status.capabilities = {"tabs", "page"};
  status.active_tab = kelvo_api::chrome::ChromeTab{};
  // The bell character must not reach the screen; the expected line ends at "boom".
  status.last_error = "boom\x07";
  EXPECT_EQ(chrome::chrome_status_summary(status),
            "Chrome: connected\nClients: 1  \u00b7  enabled: yes  \u00b7  mode: control\nRemote: 127.0.0.1:5\n"
            "Capabilities: tabs, page\nActive tab: (untitled)\nLast error: boom");
}

TEST(ChromePanel, PopupSizeAndDrawing) {
  // A small area is used whole. A large one gives 80 percent of each side, centred: 160 of 200
  // columns leaves 20 on the left, and 40 of 50 rows leaves 5 above.
  EXPECT_EQ(chrome::chrome_popup_rect(Rect{0, 0, 30, 10}), (Rect{0, 0, 30, 10}));
  EXPECT_EQ(chrome::chrome_popup_rect(Rect{0, 0, 200, 50}), (Rect{20, 5, 160, 40}));

  chrome::ChromePanelState panel;
  // An empty list is set, which differs from an unset optional: it stands for tabs that were
  // fetched and turned out to be none, and it draws "(no tabs)".
  panel.tab_labels = std::vector<std::string>{};
  panel.error = "chrome/status failed: down";
  Buffer buf(Rect{0, 0, 100, 30});
  const auto theme = kelvo_tui::app::Theme::builtin(true, true);
  chrome::render_chrome_panel(buf, buf.area(), panel, remote::RemotePanelSnapshot{}, theme);
  std::vector<std::string> rows = trimmed_rows_of(buf);
  EXPECT_EQ(rows_holding(rows, "Status unavailable."), 1u);
  EXPECT_EQ(rows_holding(rows, "Tabs (0)"), 1u);
  EXPECT_EQ(rows_holding(rows, "(no tabs)"), 1u);
  EXPECT_EQ(rows_holding(rows, "Remote app-server: stopped"), 1u);
  EXPECT_EQ(rows_holding(rows, "chrome/status failed: down"), 1u);

  kelvo_api::chrome::ChromeStatus status;
  panel.status = status;
  std::vector<std::string> labels(12, "tab");
  panel.tab_labels = labels;
  // Larger than the number of labels: the heading must take this count, 30, while just the 12
  // labels held are drawn as rows.
  panel.tab_count = 30;
  panel.error.reset();
  // A new buffer, so that rows left from the first drawing cannot be counted again.
  Buffer again(Rect{0, 0, 100, 40});
  chrome::render_chrome_panel(again, again.area(), panel, remote::RemotePanelSnapshot{}, theme);
  rows = trimmed_rows_of(again);
  EXPECT_EQ(rows_holding(rows, "Capabilities: none"), 1u);
  EXPECT_EQ(rows_holding(rows, "Active tab: none"), 1u);
  EXPECT_EQ(rows_holding(rows, "Tabs (30)"), 1u);
  EXPECT_EQ(rows_holding(rows, "\u2022 tab"), 12u);
}

// ---- chrome and the commands over the scripted client -------------------------

constexpr std::string_view kStatus =
    R"({"connected":false,"clientCount":0,"enabled":false,"capabilities":[],"mode":"observe"})";

// Runs the app against a scripted client. A test stores answers in results or errors under the
// method name, acts through type_enter, press_char or run, and reads what was sent with sent_now.
// The answers are looked up when a request is made, so a test may change them between key presses.
class SidePanels : public ::testing::Test {
 protected:
  void SetUp() override {
    client = kelvo_tui::testing::prompt_client();
    // Put in place before start_app, so that a request for the command list during the start finds
    // its answer.
    client->results["commands/list"] = parse_json(R"({"commands":[]})");
    app = kelvo_tui::testing::start_app(client);
  }
  // A fresh runtime drives one task to its end. block_on returns after the task has finished, so
  // the checks that follow see the requests it awaited.
  void run(kelvo_base::Task<void> task) {
    kelvo_base::Runtime runtime;
    runtime.block_on(std::move(task));
  }
  void type_enter(const std::string& text) {
    // A new composer replaces the old one, so text left by an earlier step cannot become a prefix
    // of this command.
    app->composer = kelvo_tui::app::composer::composer_textarea(app->theme);
    app->composer.insert_text(text);
    mark();
    run(press(kelvo_tui::testing::key_of(kelvo_term::KeyCode::Kind::Enter)));
  }
  void press_char(char32_t c, std::uint8_t modifiers = kelvo_term::kNone) {
    mark();
    run(press(kelvo_term::key(kelvo_term::KeyCode::character(c), modifiers)));
  }
  // The key is taken by value, so the coroutine frame holds its own copy however late the task
  // starts. The handler's result is dropped; tests judge by the app's state and the requests sent.
  kelvo_base::Task<void> press(kelvo_term::KeyEvent key) {
    auto pressing = kelvo_tui::app::handle_input_event(*app, kelvo_term::Event(key));
    (void)co_await std::move(pressing);
  }
  // Remembers a position in the client's list of requests instead of clearing it. The two typing
  // helpers call this themselves, so after two key presses sent_now covers just the second; use
  // run with an own mark to cover several.
  void mark() { sent_before = client->sent.size(); }
  // Gives one string per request since the last mark: the method, then a space and the JSON
  // parameters if there are any. Comparing whole lists also checks the order and that nothing
  // extra was sent.
  std::vector<std::string> sent_now() const {
    std::vector<std::string> out;
    for (std::size_t i = sent_before; i < client->sent.size(); ++i) {
      out.push_back(client->sent[i].method + (client->sent[i].params ? " " + kelvo_base::to_json_string(*client->sent[i].params) : ""));
    }
    return out;
  }
  // Reads the newest timeline item, so something must have been added first: back() on an empty
  // list is undefined.
  std::string last_text() const { return std::string(app->timeline.items().back().text()); }
  Kind last_kind() const { return app->timeline.items().back().kind(); }

  std::shared_ptr<ScriptedClient> client;
  std::unique_ptr<TuiApp> app;
  std::size_t sent_before = 0;
};

TEST_F(SidePanels, ChromePanelKeysSendAndRefresh) {
  client->results["chrome/status"] = parse_json(kStatus);
  type_enter("/chrome");
  ASSERT_TRUE(app->chrome_panel);
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"chrome/status {}"}));
  EXPECT_EQ(app->recent_events.back(), "slash command: /chrome panel");

  // m cycles from the current mode; e keeps it; each action refreshes.
  client->results["chrome/setMode"] = parse_json(kStatus);
  // The scripted status says observe, and the step after observe is assist.
  press_char(U'm');
  EXPECT_EQ(sent_now(), (std::vector<std::string>{R"(chrome/setMode {"mode":"assist"})", "chrome/status {}"}));
  client->results["chrome/enable"] = parse_json(kStatus);
  // Sends observe although m has just asked for assist: the scripted answers still report observe,
  // and the panel takes its mode from the answer, not from its own request.
  press_char(U'e');
  EXPECT_EQ(sent_now(), (std::vector<std::string>{R"(chrome/enable {"mode":"observe"})", "chrome/status {}"}));
  // Upper case and other keys do nothing, and never reach the composer.
  press_char(U'E');
  press_char(U'x');
  EXPECT_TRUE(sent_now().empty());
  EXPECT_EQ(kelvo_tui::app::composer::composer_text(app->composer), "");

  // A failed action shows its method; a later success clears the line, and
  // a failing refresh then sets the status line again.
  client->errors["chrome/disable"] = {-32000, "not enabled", std::nullopt};
  press_char(U'd');
  EXPECT_EQ(app->chrome_panel->error, "chrome/disable failed: not enabled");
  client->results["chrome/reconnect"] = parse_json(kStatus);
  // The reconnect succeeds but the refresh after it fails, so the disable message gives way to the
  // status message.
  client->errors["chrome/status"] = {-32000, "gone", std::nullopt};
  press_char(U'r');
  EXPECT_EQ(app->chrome_panel->error, "chrome/status failed: gone");
  // A failed refresh reports its error and keeps the last good status.
  ASSERT_TRUE(app->chrome_panel->status);

  // Tabs: the first 12 labels, the whole count.
  client->errors.erase("chrome/status");
  // Thirty tabs with ids 0 to 29; the comma is left out before the first.
  std::string tabs = R"({"tabs":[)";
  for (int i = 0; i < 30; ++i) tabs += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"title":"T"})";
  client->results["chrome/tabs/list"] = parse_json(tabs + "]}");
  press_char(U't');
  ASSERT_TRUE(app->chrome_panel->tab_labels);
  EXPECT_EQ(app->chrome_panel->tab_labels->size(), 12u);
  EXPECT_EQ(app->chrome_panel->tab_count, 30u);
  EXPECT_FALSE(app->chrome_panel->error);

  // Pairing without a listener of this UI's own says why; o has no link.
  press_char(U'p');
  EXPECT_EQ(app->chrome_panel->error, "pairing start failed: Remote pairing is owned by the attached daemon");
  press_char(U'o');
  EXPECT_EQ(app->chrome_panel->error, "no pair URL yet \u2014 press p to start pairing first");

  mark();
  run(press(kelvo_tui::testing::key_of(kelvo_term::KeyCode::Kind::Esc)));
  EXPECT_FALSE(app->chrome_panel);
}

TEST_F(SidePanels, ChromePanelWithoutStatusAsksForAssist) {
  // The very first status request fails, so the panel opens with an error and without a mode to
  // cycle from or to keep.
  client->errors["chrome/status"] = {-32601, "Method not found", std::nullopt};
  type_enter("/chrome panel");
  ASSERT_TRUE(app->chrome_panel);
  EXPECT_FALSE(app->chrome_panel->status);
  EXPECT_EQ(app->chrome_panel->error, "chrome/status failed: Method not found");
  press_char(U'm');
  // Looks at the first request alone, since an action is followed by a refresh.
  EXPECT_EQ(sent_now().front(), R"(chrome/setMode {"mode":"assist"})");
  press_char(U'e');
  // With a known status e would repeat its mode; without one it falls back to assist, the same as
  // m.
  EXPECT_EQ(sent_now().front(), R"(chrome/enable {"mode":"assist"})");
}

TEST_F(SidePanels, ChromeRemoteAndPagewickCommands) {
  struct Case {
    std::string typed;
    std::vector<std::string> sent;
    std::string text;  // the last timeline item
    Kind kind;
    std::optional<std::string> event;  // the newest status line when one is added
  };
  // One set of answers serves the whole table. chrome/disable is the one that fails, and its case
  // shows the error in the timeline instead of the summary.
  client->results["chrome/status"] = parse_json(kStatus);
  client->results["chrome/enable"] = parse_json(kStatus);
  client->errors["chrome/disable"] = {-32000, "no bridge", std::nullopt};
  client->results["pagewick/artifacts"] = parse_json(
      R"({"workspace":{"manifest":{"taskId":"t","mode":"m"},"latestRun":1,"runs":[{"runId":1,"logTail":[" "],)"
      R"("log":{"tail":["hidden"]}}]}})");
  const std::string summary = "Chrome: not connected\nClients: 0  \u00b7  enabled: no  \u00b7  mode: observe";
  const std::string stopped = "Remote app-server: stopped\nStart remote mode to pair a phone or another local client.";
  // Actions are case-sensitive: "Status" and "Stop" are unknown. Further words after a /chrome or
  // /remote action are ignored, but /pagewick takes one workspace, so "inspect a b" shows the
  // usage. A lone "tail" is read as a workspace name and inspected, which is why it is sent as the
  // workspace.
  const std::vector<Case> cases{
      {"/chrome status extra", {"chrome/status {}"}, summary, Kind::System, "slash command: /chrome status"},
      {"/chrome enable", {R"(chrome/enable {"mode":"assist"})"}, summary, Kind::System, "slash command: /chrome enable"},
      {"/chrome disable", {"chrome/disable {}"}, "chrome disable failed: no bridge", Kind::Error, std::nullopt},
      {"/chrome Status", {}, "unknown /chrome action: Status. Use status, enable, disable, reconnect, pair, or panel.",
       Kind::Error, std::nullopt},
      {"/chrome pair", {}, "chrome pair failed: Remote pairing is owned by the attached daemon", Kind::Error,
       std::nullopt},
      {"/remote stop now", {}, stopped, Kind::System, "slash command: /remote stop"},
      {"/remote status", {}, stopped, Kind::System, "slash command: /remote status"},
      {"/remote", {}, "remote status failed: Remote pairing is owned by the attached daemon", Kind::Error,
       std::nullopt},
      {"/remote Stop", {}, "unknown /remote action: Stop. Use start, stop, restart, regenerate, unpair, or status.",
       Kind::Error, std::nullopt},
      {"/pagewick", {}, "Usage: /pagewick [inspect|tail] <workspace>", Kind::System, "slash command: /pagewick"},
      {"/pagewick inspect a b", {}, "Usage: /pagewick [inspect|tail] <workspace>", Kind::System,
       "slash command: /pagewick"},
      {"/pagewick Tail ws", {}, "Usage: /pagewick [inspect|tail] <workspace>", Kind::System, "slash command: /pagewick"},
      {"/pagewick tail",
       {R"(pagewick/artifacts {"workspace":"tail","workspaceRoot":null})"},
       "Pagewick t (m)\nworkspace: -\nstate: pending\ncritical points: 0/0\nlatest run: run_001\nscreenshots: 0\n"
       "final datum: missing\nlog tail:\n ",
       Kind::System, "slash command: /pagewick inspect"},
      // A blank logTail does not fall back to log.tail.
      {"/pagewick tail ws", {R"(pagewick/artifacts {"workspace":"ws","workspaceRoot":null})"},
       "Pagewick log tail:\nNo retained Pagewick log tail.", Kind::System, "slash command: /pagewick tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // The app is shared by all the cases, so status lines are cleared before each one; the
    // timeline keeps growing and its last item is compared.
    app->recent_events.clear();
    type_enter(c.typed);
    EXPECT_EQ(sent_now(), c.sent);
    EXPECT_EQ(last_text(), c.text);
    EXPECT_EQ(last_kind(), c.kind);
    if (c.event) {
      ASSERT_FALSE(app->recent_events.empty());
      EXPECT_EQ(app->recent_events.back(), *c.event);
    } else if (c.kind == Kind::Error) {
      // Only the error's own status line.
      ASSERT_EQ(app->recent_events.size(), 1u);
      // rfind with position 0 can match at the start alone, which makes this a test for the
      // prefix.
      EXPECT_EQ(app->recent_events.back().rfind("error: ", 0), 0u);
    }
  }
  // latestRun names run 2 but the list holds just run 1, so no run is found. The timeline says so
  // and no status line is added.
  client->results["pagewick/artifacts"] = parse_json(R"({"workspace":{"latestRun":2,"runs":[{"runId":1}]}})");
  app->recent_events.clear();
  type_enter("/pagewick tail ws");
  EXPECT_EQ(last_text(), "Pagewick workspace has no latest run.");
  EXPECT_TRUE(app->recent_events.empty());
}

// ---- process rows -------------------------------------------------------------

TEST(ProcessMonitor, RowsAlignAndCut) {
  // The row keeps 8 characters of the process and thread ids, 28 cells of the folder and 72 of the
  // command. Here the id has 9 characters and the command 73, so both are cut, while the folder
  // fits exactly. A cut folder or command ends in "..."; a cut id does not.
  kelvo_api::processes::ProcessDescriptor p;
  p.process_id = "abcdefghi";
  p.state = kelvo_api::processes::Failed{};
  p.origin = kelvo_api::processes::ProcessOrigin::ShellTool;
  p.cwd = std::string(28, 'c');
  p.command_summary = std::string(73, 'x');
  p.thread_id = "thread-123456";
  EXPECT_EQ(kelvo_tui::app::slash::process_row(p), "abcdefgh failed   ShellTool     task:- thread:thread-1 cwd:" +
                                                        std::string(28, 'c') + " " + std::string(72, 'x') + "...");
  // A short id is not padded, unlike the state: "running" is filled up to the same width as
  // "failed" in the row above.
  p.process_id = "abcdef";
  // One more than the folder column holds, so 28 characters and "..." are shown.
  p.cwd = std::string(29, 'c');
  p.command_summary = "ls";
  p.state = kelvo_api::processes::Running{};
  EXPECT_EQ(kelvo_tui::app::slash::process_row(p),
            "abcdef running  ShellTool     task:- thread:thread-1 cwd:" + std::string(28, 'c') + "... ls");
  p.runner_session_id = "s1";
  // The detail view cuts nothing: the folder and the thread id appear whole. The runner line joins
  // two ids with a slash, and the one that is not set shows as a dash.
  EXPECT_EQ(kelvo_tui::app::slash::process_detail(p),
            "Process abcdef\nstate: running\norigin: ShellTool\ncommand: ls\ncwd: " + std::string(29, 'c') +
                "\ntask: -\nthread: thread-123456\nturn: -\nrunner: -/s1");
  // The cut columns count cells: fourteen wide characters fill the folder's 28.
  std::string folder;
  // Each character is two cells wide and three bytes long. Fifteen need 30 cells, so fourteen are
  // kept, and the expected text takes 14 * 3 = 42 bytes.
  for (int i = 0; i < 15; ++i) folder += "漢";
  p.cwd = folder;
  p.command_summary = "echo 全角ＡＢＣ";
  EXPECT_EQ(kelvo_tui::app::slash::process_row(p), "abcdef running  ShellTool     task:- thread:thread-1 cwd:" +
                                                       folder.substr(0, 14 * 3) + "... echo 全角ＡＢＣ");
}

// ---- plugin browser ------------------------------------------------------------

mp::MarketplacePluginVariant variant(std::string marketplace, std::string plugin = "p") {
  mp::MarketplacePluginVariant v;
  v.marketplace_id = std::move(marketplace);
  v.plugin_id = std::move(plugin);
  v.source = mp::plugin_source::Npm{"pkg", std::nullopt};
  return v;
}

// Entries of installed are "marketplace:plugin" keys such as "m1:p", compared with the variants.
// The name is used both for display and as the slug.
mp::DedupedMarketplacePlugin plugin(std::string name, std::vector<mp::MarketplacePluginVariant> variants,
                                    std::vector<std::string> installed = {}) {
  mp::DedupedMarketplacePlugin p;
  p.display_name = name;
  p.identity_key.canonical_slug = name;
  p.variants = std::move(variants);
  p.installed_variants = std::move(installed);
  return p;
}

using kelvo_tui::testing::ch;
using kelvo_tui::testing::code;

TEST(PluginBrowser, MovesTargetsAndTheTwoStepInstallAll) {
  using K = kelvo_term::KeyCode::Kind;
  plugins::PluginBrowserState state;
  // Each plugin has its own marketplace, m0 to m4, so a target such as "m1:p" tells which row it
  // came from.
  for (int i = 0; i < 5; ++i) state.plugins.push_back(plugin("p" + std::to_string(i), {variant("m" + std::to_string(i))}));
  struct Move {
    std::optional<std::size_t> from;
    kelvo_term::KeyEvent key;
    std::optional<std::size_t> to;
  };
  // Moves stop at the ends and do not wrap: k on row 0 stays there and j on row 4 stays too. A
  // missing selection counts as row 0, so Down leads to row 1.
  const Move moves[] = {{1, code(K::PageDown), 4}, {3, code(K::PageUp), 0}, {std::nullopt, code(K::Down), 1},
                        {0, ch(U'k'), 0},          {4, ch(U'j'), 4},        {2, code(K::Home), 0},
                        {2, code(K::End), 4}};
  for (const Move& m : moves) {
    state.list.selected = m.from;
    EXPECT_EQ(state.handle_key(m.key), plugins::BrowserVerdict::Handled);
    EXPECT_EQ(state.list.selected, m.to);
  }
  // The state installs nothing itself; it returns a verdict and leaves the work to its caller.
  EXPECT_EQ(state.handle_key(code(K::Enter)), plugins::BrowserVerdict::InstallSelected);
  EXPECT_EQ(state.handle_key(code(K::Esc)), plugins::BrowserVerdict::Close);

  // A, Down, A: two notices and nothing installed; a second A confirms.
  state.list.selected = 0;
  // The confirmation belongs to one plugin. The first A asks about row 0; after Down the next one
  // asks again, for "m1:p", instead of confirming. Shift with a capital A and a plain a act alike.
  EXPECT_EQ(state.handle_key(ch(U'A', kelvo_term::kShift)), plugins::BrowserVerdict::Handled);
  EXPECT_EQ(state.status.kind, plugins::PluginBrowserStatus::Kind::Notice);
  EXPECT_EQ(state.handle_key(code(K::Down)), plugins::BrowserVerdict::Handled);
  EXPECT_EQ(state.status.kind, plugins::PluginBrowserStatus::Kind::Notice);
  EXPECT_EQ(state.handle_key(ch(U'a')), plugins::BrowserVerdict::Handled);
  EXPECT_EQ(state.pending_install_all, "m1:p");
  // With Control held the key is consumed but does not confirm; the plain a after it does, and
  // that clears the pending key.
  EXPECT_EQ(state.handle_key(ch(U'a', kelvo_term::kControl)), plugins::BrowserVerdict::Handled);
  EXPECT_EQ(state.handle_key(ch(U'a')), plugins::BrowserVerdict::InstallAll);
  EXPECT_FALSE(state.pending_install_all);

  // Variant targets: the first not installed, else the first; none without variants.
  state.plugins = {plugin("two", {variant("m1"), variant("m2")}, {"m1:p"}),
                   plugin("all", {variant("m1"), variant("m2")}, {"m1:p", "m2:p"}), plugin("none", {})};
  state.list.selected = 0;
  // m1 is already installed, so the install goes to m2, while the plugin target stays with the
  // first variant.
  EXPECT_EQ(state.selected_install_target(), (std::pair<std::string, std::string>{"m2", "p"}));
  EXPECT_EQ(state.selected_plugin_target(), (std::pair<std::string, std::string>{"m1", "p"}));
  state.list.selected = 1;
  // With both variants installed the first is chosen again, which makes Enter a reinstall.
  EXPECT_EQ(state.selected_install_target(), (std::pair<std::string, std::string>{"m1", "p"}));
  state.list.selected = 2;
  // Clears the notice left by the earlier steps, so the Ready check below proves that a on a
  // plugin without variants asks nothing.
  state.status = {};
  EXPECT_FALSE(state.selected_install_target());
  EXPECT_EQ(state.handle_key(ch(U'a')), plugins::BrowserVerdict::Handled);
  EXPECT_EQ(state.status.kind, plugins::PluginBrowserStatus::Kind::Ready);

  // An empty list: moves clear the selection.
  state.plugins.clear();
  state.handle_key(code(K::Down));
  EXPECT_FALSE(state.list.selected);
}

TEST(PluginBrowser, Drawing) {
  const auto theme = kelvo_tui::app::Theme::builtin(true, true);
  EXPECT_EQ(plugins::plugin_browser_rect(Rect{0, 0, 30, 10}), (Rect{0, 0, 30, 10}));
  // Ninety percent of each side, centred: 180 columns leave 10 on the left, and 45 rows leave 5 to
  // share, of which 2 go above after rounding down.
  EXPECT_EQ(plugins::plugin_browser_rect(Rect{0, 0, 200, 50}), (Rect{10, 2, 180, 45}));

  plugins::PluginBrowserState empty;
  empty.status.kind = plugins::PluginBrowserStatus::Kind::Empty;
  Buffer buf(Rect{0, 0, 120, 30});
  plugins::render_plugin_browser(buf, buf.area(), empty, theme);
  std::vector<std::string> rows = trimmed_rows_of(buf);
  EXPECT_EQ(rows_holding(rows, "No installable plugins found"), 1u);
  EXPECT_EQ(rows_holding(rows, "No plugins found. Install or refresh marketplaces first."), 2u);

  EXPECT_EQ(plugins::source_text(mp::plugin_source::Npm{"pkg", std::nullopt}), "pkg");
  // A Git source with a subfolder is written as the address, a colon and the folder.
  EXPECT_EQ(plugins::source_text(mp::plugin_source::Git{"u", std::string("sub"), std::nullopt, std::nullopt}), "u:sub");
  EXPECT_EQ(plugins::component_names({}), "none");

  plugins::PluginBrowserState state;
  state.plugins = {plugin(std::string(30, 'n'), {variant("m1")}, {"m1:p"}), plugin("bare", {})};
  state.list.selected = 0;
  state.status = {plugins::PluginBrowserStatus::Kind::Installed, "installed m1:p"};
  Buffer drawn(Rect{0, 0, 120, 40});
  plugins::render_plugin_browser(drawn, drawn.area(), state, theme);
  rows = trimmed_rows_of(drawn);
  // Looks for the first ten letters alone, so the check holds even if the row cuts the 30-letter
  // name further along.
  EXPECT_EQ(rows_holding(rows, "1 variants \u00b7 " + std::string(30, 'n').substr(0, 10)), 1u);
  EXPECT_EQ(rows_holding(rows, "Source pkg"), 1u);
  EXPECT_EQ(rows_holding(rows, "Components none"), 1u);
  EXPECT_EQ(rows_holding(rows, "Posture unknown risk"), 1u);
  // The check mark comes from "m1:p" being in the installed list; the rest is the variant's kind,
  // marketplace, risk and plugin id.
  EXPECT_EQ(rows_holding(rows, "\u2713 Claude  m1  unknown risk  p"), 1u);
  EXPECT_EQ(rows_holding(rows, "installed m1:p"), 1u);
  // The selected plugin's one variant is installed, so the action is named as a reinstall.
  EXPECT_EQ(rows_holding(rows, "Reinstall selected"), 1u);
}

TEST_F(SidePanels, PluginBrowserInstallsAndRefreshes) {
  // Plugin a has two variants with m1 installed and m2 not, and plugin b has none. These cover an
  // install target that is not the first variant, and a row with nothing to install.
  const std::string listed = R"({"plugins":[)"
      R"({"identityKey":{"canonicalSlug":"a","normalizedName":"a"},"displayName":"A","variants":[)"
      R"({"marketplaceId":"m1","pluginId":"a","kind":"claude","source":{"kind":"npm","package":"x"},"risk":"passive"},)"
      R"({"marketplaceId":"m2","pluginId":"a","kind":"kelvo","source":{"kind":"npm","package":"x"},"risk":"passive"}],)"
      R"("installedVariants":["m1:a"]},)"
      R"({"identityKey":{"canonicalSlug":"b","normalizedName":"b"},"displayName":"B","variants":[]}]})";
  client->results["marketplaces/search"] = parse_json(listed);
  mark();
  run(kelvo_tui::app::plugins::open_plugin_browser(*app));
  ASSERT_TRUE(app->plugin_browser);
  EXPECT_EQ(app->plugin_browser->list.selected, 0u);
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"marketplaces/search {}"}));

  const std::string record =
      R"({"marketplaceId":"m2","pluginId":"a","identityKey":{"canonicalSlug":"a","normalizedName":"a"},)"
      R"("variantKey":"m2:a","installPath":"/x","state":"installed","installedAt":"2026-01-01T00:00:00Z"})";
  client->results["plugins/install"] = parse_json(R"({"plugin":)" + record + "}");
  mark();
  run(press(code(kelvo_term::KeyCode::Kind::Enter)));
  // Enter picks m2, the first variant not installed, and a successful install is followed by a new
  // search to refresh the list.
  EXPECT_EQ(sent_now(), (std::vector<std::string>{R"(plugins/install {"marketplaceId":"m2","pluginId":"a"})",
                                                  "marketplaces/search {}"}));
  // The message has to survive that refresh, which replaces the list.
  EXPECT_EQ(plugins::status_text(app->plugin_browser->status), "installed m2:a");
  EXPECT_EQ(app->recent_events.back(), "plugin installed: m2:a");

  // A failed refresh keeps the old list and the message; install all counts.
  client->errors["marketplaces/search"] = {-32000, "down", std::nullopt};
  client->results["plugins/install_all_variants"] = parse_json(R"({"plugins":[)" + record + "," + record + "]}");
  // The first press only asks and the second sends. press_char marks before each, so the requests
  // compared below belong to the second press.
  press_char(U'a');
  press_char(U'a');
  // Install-all names the plugin by its first variant, m1, not by the one still to be installed.
  EXPECT_EQ(sent_now(), (std::vector<std::string>{R"(plugins/install_all_variants {"marketplaceId":"m1","pluginId":"a"})",
                                                  "marketplaces/search {}"}));
  // The number is taken from the records in the answer, which holds the same record twice.
  EXPECT_EQ(plugins::status_text(app->plugin_browser->status), "installed 2 variants");
  EXPECT_EQ(app->plugin_browser->plugins.size(), 2u);

  client->errors["plugins/install"] = {-32000, "no disk", std::nullopt};
  press_char(U'x');  // consumed
  mark();
  run(press(code(kelvo_term::KeyCode::Kind::Enter)));
  EXPECT_EQ(plugins::status_text(app->plugin_browser->status), "install failed: no disk");
  // Enter on a plugin without variants sends nothing.
  mark();
  // Down moves to plugin b. Both presses follow a single mark, so the empty list covers the move
  // and the Enter.
  run(press(code(kelvo_term::KeyCode::Kind::Down)));
  run(press(code(kelvo_term::KeyCode::Kind::Enter)));
  EXPECT_TRUE(sent_now().empty());
  run(press(code(kelvo_term::KeyCode::Kind::Esc)));
  EXPECT_FALSE(app->plugin_browser);

  // Opening on a failed search shows the error in the browser.
  run(kelvo_tui::app::plugins::open_plugin_browser(*app));
  // The search error set earlier is still in force. The browser opens all the same, with the
  // message and without a selected row.
  EXPECT_EQ(plugins::status_text(app->plugin_browser->status), "marketplaces/search failed: down");
  EXPECT_FALSE(app->plugin_browser->list.selected);
}

}  // namespace
