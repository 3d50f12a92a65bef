// /chrome, /remote and /pagewick: the browser bridge, remote access and a
// pagewick workspace's progress, each shown as timeline lines (or the
// Chrome panel).
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/panels/chrome.hpp"
#include "kelvo_tui/app/panels/pagewick.hpp"
#include "kelvo_tui/app/panels/remote.hpp"
#include "kelvo_tui/app/panels/remote_actions.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::slash {

namespace {

// Puts a line break between lines but not after the last: "a" and "b" give "a\nb", and an empty
// list gives an empty string.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Later words are dropped without an error, so "/chrome status now" acts as "/chrome status".
// Blank input yields an empty string, which the callers treat as a bare command.
std::string first_word(std::string_view args) {
  std::vector<std::string> w = words(args);
  return w.empty() ? std::string() : std::move(w.front());
}

}  // namespace

// Opens the panel for a bare command, starts remote access for "pair", and turns the remaining
// actions into one chrome request whose status reply is summarised. An event is logged on the
// paths that succeed.
kelvo_base::Task<void> run_chrome(Session& app, std::string args) {
  const std::string sub = first_word(args);
  if (sub.empty() || sub == "panel") {
    auto opening = chrome::open_chrome_panel(app);
    co_await std::move(opening);
    app.push_event("slash command: /chrome panel");
    co_return;
  }
  if (sub == "pair") {
    try {
      auto starting = remote::start(app);
      co_await std::move(starting);
    } catch (const std::exception& error) {
      app.record_error(std::string("chrome pair failed: ") + error.what());
      co_return;
    }
    // Taken after the start has finished, so that the lines describe the state it left behind. The
    // pair URL is optional and its line is left out when there is none.
    const remote::RemotePanelSnapshot snapshot = remote::current_snapshot(app);
    if (snapshot.pair_url) app.timeline.push_system("1-click pair URL: " + frame::display_safe(*snapshot.pair_url));
    app.timeline.push_system(joined_lines(remote::render_remote_panel_lines(snapshot)));
    app.push_event("slash command: /chrome pair");
    co_return;
  }
  std::string method;
  kelvo_base::Json params = kelvo_base::Json::object();
  if (sub == "status" || sub == "disable" || sub == "reconnect") {
    // These three actions share their names with the server methods and send an empty object;
    // "status" becomes "chrome/status".
    method = "chrome/" + sub;
  } else if (sub == "enable") {
    method = "chrome/enable";
    // Enabling is the one action with a parameter: the request carries {"mode": "assist"}.
    kelvo_base::JsonObject mode;
    mode.insert_or_assign("mode", kelvo_base::Json("assist"));
    params = kelvo_base::Json(std::move(mode));
  } else {
    app.record_error("unknown /chrome action: " + frame::display_safe(sub) +
                     ". Use status, enable, disable, reconnect, pair, or panel.");
    // Set for an unknown action here and in /remote, together with the error, before returning
    // without an event.
    app.slash.restore_typed = true;
    co_return;
  }
  try {
    // The method and params are moved away here, so the messages below are built from sub.
    auto asking = chrome::chrome_request(app, std::move(method), std::move(params));
    kelvo_api::chrome::ChromeStatus status = co_await std::move(asking);
    app.timeline.push_system(chrome::chrome_status_summary(status));
    app.push_event("slash command: /chrome " + sub);
  } catch (const std::exception& error) {
    app.record_error("chrome " + sub + " failed: " + error.what());
  }
}

// Every accepted action ends by printing the panel's lines, so the user sees the resulting state.
// An unknown action or an exception returns earlier, without those lines and without an event.
kelvo_base::Task<void> run_remote(Session& app, std::string args) {
  std::string action = first_word(args);
  const bool bare = action.empty();
  // The substitution gives the messages and the event a name to show; the saved bare flag keeps an
  // empty command apart from a typed "status", which starts nothing.
  if (bare) action = "status";
  RemotePanelController& panel = app.remote_panel;
  try {
    if (bare) {
      // A bare /remote opens remote access; the user hears what that means
      // before the listener is reachable from the network.
      if (!panel.is_running()) {
        // The warning is about the panel's own listen address, so it is looked up only when the
        // panel is not attached.
        if (!panel.attached) {
          if (std::optional<std::string> warning = remote::tls_warning_for({panel.listen})) {
            app.timeline.push_system("Warning: " + *warning);
          }
        }
        auto starting = remote::start(app);
        co_await std::move(starting);
      }
    } else if (action == "status") {
      // Only reports: asking for the state never opens a listener.
      if (panel.attached) {
        auto asking = panel.update_attached("status");
        co_await std::move(asking);
      }
    } else if (action == "start") {
      auto starting = remote::start(app);
      co_await std::move(starting);
    } else if (action == "stop") {
      auto stopping = remote::stop(app);
      co_await std::move(stopping);
    } else if (action == "restart") {
      // The stop is awaited before the start begins. If stopping throws, the start is skipped and
      // the error is reported as "remote restart failed".
      auto stopping = remote::stop(app);
      co_await std::move(stopping);
      auto starting = remote::start(app);
      co_await std::move(starting);
    } else if (action == "regenerate" || action == "unpair") {
      auto rotating = remote::rotate_pairing(app);
      co_await std::move(rotating);
    } else {
      app.record_error("unknown /remote action: " + frame::display_safe(action) +
                       ". Use start, stop, restart, regenerate, unpair, or status.");
      app.slash.restore_typed = true;
      co_return;
    }
  } catch (const std::exception& error) {
    app.record_error("remote " + action + " failed: " + error.what());
    co_return;
  }
  app.timeline.push_system(joined_lines(panel.panel_lines()));
  app.push_event("slash command: /remote " + action);
}

// A single word is taken as the workspace, even "tail" or "inspect"; these act as modes only when
// a second word follows. "/pagewick tail docs" shows the log tail of docs, and "/pagewick docs"
// shows its progress.
kelvo_base::Task<void> run_pagewick(Session& app, std::string args) {
  const std::vector<std::string> w = words(args);
  bool tail = false;
  std::string workspace;
  if (w.size() == 1) {
    workspace = w[0];
  } else if (w.size() == 2 && (w[0] == "inspect" || w[0] == "tail")) {
    tail = w[0] == "tail";
    workspace = w[1];
  } else {
    app.timeline.push_system("Usage: /pagewick [inspect|tail] <workspace>");
    app.push_event("slash command: /pagewick");
    co_return;
  }
  // Kept outside the try because run and the log arrays found below are pointers to JSON that must
  // stay alive while they are rendered.
  kelvo_base::Json status;
  try {
    auto reading = pagewick::pagewick_artifacts(app.client, std::move(workspace));
    status = co_await std::move(reading);
  } catch (const std::exception& error) {
    app.record_error(std::string("pagewick/artifacts failed: ") + error.what());
    co_return;
  }
  if (!tail) {
    app.timeline.push_system(pagewick::render_pagewick_progress(status));
    app.push_event("slash command: /pagewick inspect");
    co_return;
  }
  const kelvo_base::Json* run = pagewick::latest_run(status);
  if (run == nullptr) {
    app.timeline.push_system("Pagewick workspace has no latest run.");
    co_return;
  }
  std::string lines;
  // Two layouts are accepted: a "logTail" array directly in the run, or "tail" inside "log". The
  // first one found is used even if it is empty.
  if (const kelvo_base::JsonArray* log = pagewick::lines_at(*run, {"logTail"})) {
    lines = pagewick::render_string_lines(*log);
  } else if (const kelvo_base::JsonArray* nested = pagewick::lines_at(*run, {"log", "tail"})) {
    lines = pagewick::render_string_lines(*nested);
  }
  // Covers a run with neither array as well as one whose lines are all blank.
  if (kelvo_base::trim(lines).empty()) lines = "No retained Pagewick log tail.";
  app.timeline.push_system("Pagewick log tail:\n" + lines);
  app.push_event("slash command: /pagewick tail");
}

}  // namespace kelvo_tui::app::slash
