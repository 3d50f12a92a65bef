/*
 * Runs one browser tool call against a headless Chromium that keeps running between calls. What
 * must survive a call lies in browser.json in the session's folder and, for element refs, in
 * attributes on the page itself; each call reads the file again, checks that the process is still
 * the right one and opens a new connection. A client starts or prepares the browser, binds a
 * window to get a target id and its tabs, takes a snapshot to get refs, then clicks or types by
 * ref. Refs live in the document, so a new snapshot or a page load makes the old ones stale.
 */
#include "kelvo_ext_cua/browser_driver/driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "kelvo_base/async.hpp"
#include "kelvo_base/child_signals.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_ext_cua/browser_driver/cdp.hpp"
#include "kelvo_ext_cua/specs.hpp"
#include "kelvo_ext_cua/transport.hpp"

namespace kelvo_ext_cua::browser_driver {

namespace fs = std::filesystem;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// Marks every actionable element with a fresh ref and describes the page.
constexpr const char* kSnapshotScript = R"JS((() => {
  const query = __QUERY__;
  for (const old of document.querySelectorAll('[data-kelvo-ref]')) old.removeAttribute('data-kelvo-ref');
  const selector = 'a[href],button,input,textarea,select,summary,[role=button],[role=link],[role=checkbox],' +
                   '[role=textbox],[onclick],[contenteditable=""],[contenteditable=true]';
  const refs = [];
  const lines = ['# ' + document.title, location.href];
  let n = 0;
  for (const el of document.querySelectorAll(selector)) {
    if (el.disabled || !el.getClientRects().length) continue;
    const tag = el.tagName.toLowerCase();
    const type = (el.getAttribute('type') || '').toLowerCase();
    const role = el.getAttribute('role') || (tag === 'a' ? 'link' : tag === 'input' ? (type || 'textbox') : tag);
    const name = (el.getAttribute('aria-label') || el.innerText || el.value || el.placeholder || el.title ||
                  el.getAttribute('name') || '').trim().replace(/\s+/g, ' ').slice(0, 200);
    const typeable = tag === 'textarea' || el.isContentEditable || role === 'textbox' ||
        (tag === 'input' && !['button','submit','reset','checkbox','radio','image','file','hidden','range','color']
                                 .includes(type));
    const actions = ['click'];
    if (typeable) actions.push('type');
    if (query && !name.toLowerCase().includes(query.toLowerCase())) continue;
    const ref = 'e' + (++n);
    el.setAttribute('data-kelvo-ref', ref);
    const item = {ref, role, name, actions};
    if (typeable) item.value = String(el.value ?? el.innerText ?? '').slice(0, 2000);
    refs.push(item);
    lines.push('- [' + ref + '] ' + role + ' "' + name + '"');
  }
  return {url: location.href, title: document.title, refs, tree_markdown: lines.join('\n'),
          page_text: (document.body ? document.body.innerText : '').slice(0, 4000)};
})())JS";

// What one call leaves for the next in browser.json. The pid also names the browser's process
// group, which is why signals go to -pid, and profile_dir serves to recognise the process as well
// as to find its data.
struct BrowserInfo {
  int pid = 0;
  std::uint16_t port = 0;
  std::string ws_path;
  std::string profile_dir;
  std::string profile_mode = "isolated_new";
};

// The keys must match those load_browser reads, or a running browser will no longer be found.
Json to_json(const BrowserInfo& info) {
  return Json{{"pid", info.pid},
              {"port", static_cast<std::uint64_t>(info.port)},
              {"ws_path", info.ws_path},
              {"profile_dir", info.profile_dir},
              {"profile_mode", info.profile_mode}};
}

// The envelope shared by the tool answers: the outcome in is_error, the details in the
// observation.
Json result(bool is_error, Json observation) {
  Json out = Json::object();
  out["driver_version"] = Json(kRunnerDriverVersion);
  out["is_error"] = Json(is_error);
  out["observation"] = std::move(observation);
  return out;
}

// A refusal has is_error false: the request was turned down, but the driver works. Only the status
// tells it from success, whereas failed() also sets is_error.
Json refused(std::string reason) { return result(false, Json{{"status", "refused"}, {"reason", std::move(reason)}}); }
Json failed(std::string reason) { return result(true, Json{{"status", "failed"}, {"reason", std::move(reason)}}); }

// Gives an empty string for a missing member and for one of another type, so callers cannot tell
// these from a member that is really empty.
std::string text_member(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value != nullptr && value->is_string() ? value->get_string() : std::string();
}

// The label becomes a folder name under the state root. Without '/' and '.' among the accepted
// characters it can neither climb out nor name a nested path.
bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 128) return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Exists and has not ended (a zombie has).
bool process_running(int pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled. The test for
  // positive pids comes first because kill treats 0 and negative values as process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string stat_text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the one that ends it. The state letter follows two characters on: in "42 (chrome) Z 1" that
  // is the Z.
  const std::size_t close = stat_text.rfind(')');
  return !(close != std::string::npos && close + 2 < stat_text.size() && stat_text[close + 2] == 'Z');
}

// Alive and still the Chromium of this profile (a reused pid is not).
bool is_alive(const BrowserInfo& info) {
  if (!process_running(info.pid)) return false;
  std::ifstream cmdline("/proc/" + std::to_string(info.pid) + "/cmdline");
  // The arguments are separated by NUL bytes. Reading through iterators into a std::string keeps
  // them, so the search below covers the whole command line and not just the first word.
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  return args.find("--user-data-dir=" + info.profile_dir) != std::string::npos;
}

// Returns a browser only if it is running now. A missing file, an unreadable one and a dead
// process all look the same to callers, which then launch anew or report that nothing runs.
std::optional<BrowserInfo> load_browser(const fs::path& session_dir) {
  auto text = kelvo_base::read_file_if_exists(session_dir / "browser.json");
  if (!text) return std::nullopt;
  try {
    Json doc = kelvo_base::parse_json(*text);
    BrowserInfo info;
    info.pid = static_cast<int>(doc.at("pid").as_i64().value_or(0));
    // The state file is plain JSON, so a missing or mistyped number falls back to 0; a pid of 0
    // then fails the liveness check below.
    info.port = static_cast<std::uint16_t>(doc.at("port").as_u64().value_or(0));
    info.ws_path = text_member(doc, "ws_path");
    info.profile_dir = text_member(doc, "profile_dir");
    info.profile_mode = text_member(doc, "profile_mode");
    if (!is_alive(info)) return std::nullopt;
    return info;
  } catch (const std::exception&) {  // a torn or foreign state file: start afresh
    return std::nullopt;
  }
}

Task<void> pause(std::chrono::milliseconds period) {
  auto sleeping = kelvo_base::sleep(period);
  co_await std::move(sleeping);
}

// SIGTERM to the browser's group, then SIGKILL when it lingers.
Task<void> stop_browser(const BrowserInfo& info) {
  // Checked before any signal, since the recorded pid may by now belong to an unrelated process.
  if (!is_alive(info)) co_return;
  ::kill(-info.pid, SIGTERM);
  // Waits up to 40 times 50 ms, about two seconds, and leaves early once the browser has gone.
  for (int i = 0; i < 40 && is_alive(info); ++i) {
    auto waiting = pause(std::chrono::milliseconds(50));
    co_await std::move(waiting);
  }
  // Asks again rather than relying on the loop's end, because the browser may have exited during
  // the last pause.
  if (is_alive(info)) ::kill(-info.pid, SIGKILL);
}

// Starts the program in a session (and process group) of its own, its
// standard streams on /dev/null, as a grandchild that init adopts: the
// browser outlives this call and leaves no zombie behind. The pid, or -1.
int start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    // The search happens before the fork, so the new process only needs execv with a finished
    // path. An empty PATH entry means the current directory, by Unix custom.
    path.clear();
    const char* search = std::getenv("PATH");
    for (std::string_view dir : kelvo_base::split(search != nullptr ? search : "/usr/bin:/bin", ":")) {
      fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        path = candidate.string();
        break;
      }
    }
    if (path.empty()) return -1;
  }
  // argv points into the strings of words, so words must be complete before the pointers are taken
  // and must stay unchanged until execv.
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  // The pipe brings the grandchild's pid back to this process. Close-on-exec keeps the browser
  // from inheriting either end.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return -1;
  }
  // The middle process forks once more, reports the pid and exits at once. That orphans the
  // grandchild, and waitpid below has only this short-lived process to collect.
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();  // its own session and group, named by its pid
      // Signal settings made by this program would otherwise partly carry over into the browser,
      // since ignored and blocked signals survive exec.
      kelvo_base::reset_signals_in_child();
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // When the second fork fails this is -1, which travels through the pipe as the function's own
    // failure value.
    const int value = static_cast<int>(grandchild);
    (void)!::write(pipe_fds[1], &value, sizeof value);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int pid = -1;
  // A short read means the middle process ended without reporting, and counts as a failure too. A
  // valid pid proves only that the fork worked: a failed execv shows up later, when launch_browser
  // finds the process gone.
  if (::read(pipe_fds[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) pid = -1;
  ::close(pipe_fds[0]);
  int status = 0;
  // Collects the middle process, and tries again when a signal interrupts the wait.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

// Starts Chromium on the given profile, waits until it has published its debugging address, and
// records it. Throws when the process cannot be started, dies early or exceeds the step timeout.
Task<BrowserInfo> launch_browser(const DriverOptions& options, const fs::path& session_dir, fs::path profile_dir,
                                 std::string mode) {
  fs::create_directories(profile_dir);
  // A file left by an earlier run on this profile would be taken for the new browser's address, so
  // it has to go before the start.
  fs::remove(profile_dir / "DevToolsActivePort");
  kelvo_base::ProcessOptions process;
  process.program = options.chromium;
  // Port 0 lets Chromium pick a free port, which it then writes to DevToolsActivePort in the
  // profile folder. The --user-data-dir argument is also what is_alive looks for, so its form must
  // stay the same in both places.
  process.args = {"--headless=new",
                  "--remote-debugging-port=0",
                  "--remote-debugging-address=127.0.0.1",
                  "--user-data-dir=" + profile_dir.string(),
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-gpu",
                  "--disable-dev-shm-usage",
                  "--window-size=1024,768",
                  "about:blank"};
  // Chromium's sandbox cannot start as root (a container's usual user).
  if (::geteuid() == 0) process.args.insert(process.args.begin(), "--no-sandbox");
  BrowserInfo info;
  info.pid = start_detached(process.program, process.args);
  if (info.pid <= 0) throw Error("could not start " + options.chromium);
  info.profile_dir = profile_dir.string();
  info.profile_mode = std::move(mode);
  const auto deadline = kelvo_base::deadline_after(kelvo_base::milliseconds_limit(options.step_timeout_ms));
  for (;;) {
    // The first line holds the port and the second the WebSocket path, for example 41573 and
    // /devtools/browser/ plus an id. With fewer than two lines the loop goes on waiting.
    if (auto port_file = kelvo_base::read_file_if_exists(profile_dir / "DevToolsActivePort")) {
      auto lines = kelvo_base::split_lines(*port_file);
      if (lines.size() >= 2) {
        info.port = static_cast<std::uint16_t>(std::strtoul(std::string(lines[0]).c_str(), nullptr, 10));
        info.ws_path = std::string(lines[1]);
        break;
      }
    }
    // Only liveness here: until it has exec'd, the new process still shows this program's command line.
    if (!process_running(info.pid) || std::chrono::steady_clock::now() > deadline) {
      // Ends the whole group, helper processes included, so that a browser that started too slowly
      // does not stay behind without a record.
      if (info.pid > 0) ::kill(-info.pid, SIGKILL);
      throw Error("Chromium did not open its debugging port (is " + options.chromium + " installed?)");
    }
    auto waiting = pause(std::chrono::milliseconds(50));
    co_await std::move(waiting);
  }
  // Written only once port and path are known, so later calls never load a browser they cannot
  // address. The atomic write keeps a concurrent reader from seeing half a file.
  kelvo_base::write_file_atomic(session_dir / "browser.json", kelvo_base::to_json_string(to_json(info)));
  co_return info;
}

// One open tab. The id names the tab to the protocol, while window_id groups tabs into windows and
// stays 0 when the browser reports none.
struct PageTarget {
  std::string id;
  std::string title;
  std::string url;
  std::int64_t window_id = 0;
};

// Lists the tabs with their windows. The target list carries no window, so each tab costs one more
// round trip, made in turn because calls on a connection must not overlap.
Task<std::vector<PageTarget>> page_targets(CdpConnection& cdp) {
  auto listing = cdp.call("Target.getTargets");
  Json targets = co_await std::move(listing);
  std::vector<PageTarget> out;
  const Json* infos = targets.find("targetInfos");
  if (infos == nullptr || !infos->is_array()) co_return out;
  for (const Json& item : infos->get_array()) {
    // Targets also include workers and other kinds that have no tab of their own.
    if (text_member(item, "type") != "page") continue;
    PageTarget page;
    page.id = text_member(item, "targetId");
    page.title = text_member(item, "title");
    page.url = text_member(item, "url");
    Json params = Json::object();
    params["targetId"] = Json(page.id);
    auto asking = cdp.call("Browser.getWindowForTarget", std::move(params));
    Json window = co_await std::move(asking);
    page.window_id = window.find("windowId") != nullptr ? window.at("windowId").as_i64().value_or(0) : 0;
    out.push_back(std::move(page));
  }
  co_return out;
}

// For pid 4242 and window 7 this gives "chromium:4242:7". With the pid in it, a binding made to an
// earlier browser process stops matching once a new one runs under another pid.
std::string target_id_of(int pid, std::int64_t window_id) {
  return "chromium:" + std::to_string(pid) + ":" + std::to_string(window_id);
}

Task<std::string> attach(CdpConnection& cdp, const std::string& target_id) {
  Json params = Json::object();
  params["targetId"] = Json(target_id);
  // In flat mode later commands reach the page over this same connection, simply by carrying the
  // session id.
  params["flatten"] = Json(true);
  auto attaching = cdp.call("Target.attachToTarget", std::move(params));
  Json attached = co_await std::move(attaching);
  co_return text_member(attached, "sessionId");
}

// Runs an expression in the page and returns its value as JSON, waiting first if it yields a
// promise. A result without a value, such as undefined, comes back as null.
Task<Json> evaluate(CdpConnection& cdp, const std::string& session, std::string expression) {
  Json params = Json::object();
  params["expression"] = Json(std::move(expression));
  params["returnByValue"] = Json(true);
  params["awaitPromise"] = Json(true);
  auto evaluating = cdp.call("Runtime.evaluate", std::move(params), session);
  Json reply = co_await std::move(evaluating);
  // A script that throws still produces a normal reply, so CdpConnection::call does not raise it
  // and it has to be detected here.
  if (const Json* thrown = reply.find("exceptionDetails"); thrown != nullptr) {
    throw Error("page script failed: " + text_member(*thrown, "text"));
  }
  const Json* value = reply.find("result");
  Json out = value != nullptr && value->find("value") != nullptr ? value->at("value") : Json(nullptr);
  co_return out;
}

// Reads a big-endian 32-bit number, the byte order PNG uses: bytes 00 00 04 00 give 1024. Returns
// 0 when the data ends too soon.
std::uint32_t png_edge(const std::string& png, std::size_t at) {
  if (png.size() < at + 4) return 0;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
  return v;
}

// The page's tab: bound to a window of this browser and present in it.
struct TabRef {
  PageTarget page;
  std::string session;
};

class Driver {
 public:
  // session_dir_ is built from options_ and label_, so those two must stay declared before it:
  // members are initialised in order of declaration.
  Driver(DriverOptions options, std::string label)
      : options_(std::move(options)), label_(std::move(label)), session_dir_(options_.state_root / label_) {}

  // Tool and arguments are held by reference across suspensions; run_driver_tool keeps both alive
  // in its own frame until this task has finished.
  Task<Json> run(const std::string& tool, const Json& args) {
    if (tool == "start_session") {
      auto ensuring = ensure_browser();
      BrowserInfo info = co_await std::move(ensuring);
      co_return result(false, Json{{"status", "started"}, {"pid", info.pid}});
    }
    if (tool == "end_session") {
      if (auto info = load_browser(session_dir_)) {
        // The browser is stopped before its files go, since a live one would keep writing to the
        // profile.
        auto stopping = stop_browser(*info);
        co_await std::move(stopping);
        std::error_code ec;
        // Only a profile made for this session is deleted. A named one stays, so that a later
        // session can open it again.
        if (info->profile_mode == "isolated_new") fs::remove_all(info->profile_dir, ec);
      }
      std::error_code ec;
      fs::remove(session_dir_ / "browser.json", ec);
      co_return result(false, Json{{"status", "ended"}});
    }
    if (tool == "list_apps" || tool == "list_windows") {
      // Listing never starts a browser: without a running one the answer is an empty list, not a
      // failure.
      auto info = load_browser(session_dir_);
      Json windows = Json::array();
      if (info) {
        auto connecting = connect(*info);
        std::unique_ptr<CdpConnection> cdp = co_await std::move(connecting);
        auto listing = page_targets(*cdp);
        std::vector<PageTarget> pages = co_await std::move(listing);
        std::map<std::int64_t, std::pair<std::string, std::size_t>> by_window;
        for (const PageTarget& page : pages) {
          auto& entry = by_window[page.window_id];
          // The first tab seen gives the window its title and every tab raises the count. Tabs "A"
          // and "B" in window 7 become one entry titled "A" with tab_count 2.
          if (entry.second++ == 0) entry.first = page.title;
        }
        for (const auto& [window_id, entry] : by_window) {
          windows.push_back(Json{{"pid", info->pid},
                                 {"window_id", window_id},
                                 {"app_name", "Chromium"},
                                 {"title", entry.first},
                                 {"tab_count", static_cast<std::uint64_t>(entry.second)}});
        }
        auto closing = cdp->close();
        co_await std::move(closing);
      }
      if (tool == "list_apps") {
        Json apps = Json::array();
        if (info) apps.push_back(Json{{"name", "Chromium"}, {"pid", info->pid}, {"running", true}});
        co_return result(false, Json{{"apps", std::move(apps)}});
      }
      co_return result(false, Json{{"windows", std::move(windows)}});
    }
    if (tool == "browser_prepare") {
      auto preparing = prepare(args);
      co_return co_await std::move(preparing);
    }
    if (tool == "get_browser_state" || tool == "browser_navigate" || tool == "browser_click" ||
        tool == "browser_type") {
      // These tools need a browser that already runs. Starting one here would give a blank page on
      // which the caller's target and refs mean nothing.
      auto info = load_browser(session_dir_);
      if (!info) co_return failed("the browser of this session is not running; start the session again");
      auto connecting = connect(*info);
      std::unique_ptr<CdpConnection> cdp = co_await std::move(connecting);
      auto acting = act(*cdp, *info, tool, args);
      // If the action throws, the orderly close is skipped and the connection is dropped along
      // with its owner; run_driver_tool turns the exception into a failed answer.
      Json answer = co_await std::move(acting);
      auto closing = cdp->close();
      co_await std::move(closing);
      co_return answer;
    }
    co_return result(true, Json{{"status", "unsupported"},
                                {"reason", "this driver serves the browser tools only; " + tool + " needs a desktop driver"}});
  }

 private:
  // Returns the session's live browser if there is one, whatever profile it uses, and launches one
  // otherwise. Callers that need a certain profile must stop an unsuitable browser first, as
  // prepare does.
  Task<BrowserInfo> ensure_browser(std::optional<std::string> named = std::nullopt) {
    fs::create_directories(session_dir_);
    ::chmod(session_dir_.c_str(), 0700);
    if (auto info = load_browser(session_dir_)) co_return *info;
    // Named profiles lie beside the sessions, under the state root, so any session can use them by
    // name; an unnamed one lies inside its session's folder.
    fs::path profile = named ? options_.state_root / "profiles" / *named : session_dir_ / "profile";
    auto launching = launch_browser(options_, session_dir_, profile, named ? "isolated_named" : "isolated_new");
    co_return co_await std::move(launching);
  }

  Task<std::unique_ptr<CdpConnection>> connect(const BrowserInfo& info) {
    auto connecting =
        CdpConnection::connect("ws://127.0.0.1:" + std::to_string(info.port) + info.ws_path);
    co_return co_await std::move(connecting);
  }

  // Makes sure the session's browser runs on the requested kind of profile, replacing a running
  // one that does not fit. Any strategy argument is refused, whatever its value.
  Task<Json> prepare(const Json& args) {
    const Json* strategy = args.find("strategy");
    if (strategy != nullptr) co_return refused("this driver has no launch-time grant to attach an existing profile");
    const Json* profile = args.find("profile");
    const std::string mode = profile != nullptr ? text_member(*profile, "mode") : "isolated_new";
    std::optional<std::string> name;
    if (mode == "isolated_named") {
      name = profile != nullptr ? text_member(*profile, "name") : std::string();
      // The name becomes a folder of the state root: nothing but a plain name.
      if (!browser_specs::is_path_safe_profile_name(*name)) co_return refused("the profile name is not path-safe");
    }
    // A change of mode needs a restart, because ensure_browser would hand back the running browser
    // unchanged. The branch after it covers two named profiles with different folders.
    if (auto running = load_browser(session_dir_); running && running->profile_mode != mode) {
      auto stopping = stop_browser(*running);
      co_await std::move(stopping);
    } else if (running && mode == "isolated_named" && running->profile_dir != (options_.state_root / "profiles" / *name).string()) {
      auto stopping = stop_browser(*running);
      co_await std::move(stopping);
    }
    auto ensuring = ensure_browser(name);
    BrowserInfo info = co_await std::move(ensuring);
    co_return result(false, Json{{"status", "prepared"}, {"prepared_pid", info.pid}, {"profile_mode", mode}});
  }

  // Finds the tab the caller bound earlier and attaches to it. Tab id and target id must both
  // match, so a tab that has moved to another window or a target from a previous browser yields
  // nothing.
  Task<std::optional<TabRef>> find_tab(CdpConnection& cdp, const BrowserInfo& info, const Json& args) {
    auto listing = page_targets(cdp);
    std::vector<PageTarget> pages = co_await std::move(listing);
    const std::string target = text_member(args, "target_id");
    const std::string tab = text_member(args, "tab_id");
    for (PageTarget& page : pages) {
      if (page.id == tab && target_id_of(info.pid, page.window_id) == target) {
        auto attaching = attach(cdp, page.id);
        std::string session = co_await std::move(attaching);
        co_return TabRef{std::move(page), std::move(session)};
      }
    }
    co_return std::nullopt;
  }

  // Carries out one page tool. Without a target_id, get_browser_state binds a window; all other
  // requests need a tab that is still where it was bound, and clicks and typing also need a ref
  // that is still on the page.
  Task<Json> act(CdpConnection& cdp, const BrowserInfo& info, const std::string& tool, const Json& args) {
    if (tool == "get_browser_state" && args.find("target_id") == nullptr) {
      // A missing pid becomes 0 and is refused below, since a loaded browser has a positive pid.
      const std::int64_t pid = args.find("pid") != nullptr ? args.at("pid").as_i64().value_or(0) : 0;
      const std::int64_t window = args.find("window_id") != nullptr ? args.at("window_id").as_i64().value_or(0) : 0;
      if (pid != info.pid) co_return refused("no Chromium of this session runs as pid " + std::to_string(pid));
      auto listing = page_targets(cdp);
      std::vector<PageTarget> pages = co_await std::move(listing);
      Json tabs = Json::array();
      for (const PageTarget& page : pages) {
        if (page.window_id != window) continue;
        // The list is still empty when its first entry is built, so that entry alone is marked
        // active.
        tabs.push_back(Json{{"tab_id", page.id}, {"title", page.title}, {"url", page.url}, {"active", tabs.size() == 0}});
      }
      if (tabs.size() == 0) co_return refused("window " + std::to_string(window) + " has no tabs in this browser");
      co_return result(false, Json{{"status", "bound"},
                                   {"target_id", target_id_of(info.pid, window)},
                                   {"binding_quality", "exact"},
                                   {"tabs", std::move(tabs)}});
    }
    auto finding = find_tab(cdp, info, args);
    std::optional<TabRef> tab = co_await std::move(finding);
    if (!tab) co_return refused("the tab is no longer open in the bound window; bind again");
    if (tool == "get_browser_state") {
      auto snapping = snapshot(cdp, *tab, args);
      co_return co_await std::move(snapping);
    }
    if (tool == "browser_navigate") {
      Json params = Json::object();
      params["url"] = args.at("url");
      auto navigating = cdp.call("Page.navigate", std::move(params), tab->session);
      Json navigated = co_await std::move(navigating);
      // A navigation that fails, for instance on an unknown host, still gets a normal reply. The
      // failure shows only in errorText.
      if (std::string error = text_member(navigated, "errorText"); !error.empty()) {
        co_return result(true, Json{{"status", "failed"}, {"reason", error}, {"url", args.at("url")}});
      }
      auto loading = wait_loaded(cdp, tab->session);
      co_await std::move(loading);
      co_return result(false, Json{{"status", "navigated"}, {"url", args.at("url")}});
    }
    const std::string ref = text_member(args, "ref");
    // Encoding the ref as JSON makes it a JavaScript string literal; for e3 the selector reads
    // [data-kelvo-ref="e3"]. The script scrolls before it measures, as scrolling moves the element
    // within the viewport. A box at left 100 with width 40 gives x = 120.
    const std::string locate = "(() => { const el = document.querySelector('[data-kelvo-ref=\"' + " +
                               kelvo_base::to_json_string(Json(ref)) +
                               " + '\"]'); if (!el) return null; el.scrollIntoView({block: 'center'}); "
                               "const r = el.getBoundingClientRect(); return {x: r.left + r.width / 2, y: r.top + "
                               "r.height / 2}; })()";
    auto locating = evaluate(cdp, tab->session, locate);
    Json point = co_await std::move(locating);
    // The script returns null when no element carries the ref, as happens after the page has been
    // replaced.
    if (!point.is_object()) co_return refused("ref " + ref + " is not on the page any more; snapshot again");
    if (tool == "browser_click") {
      const std::string route = text_member(args, "input_route");
      // This route calls click() on the element itself, so it works even when something covers the
      // element. The answer comes without waiting for a load and says that the effect was not
      // checked.
      if (route == "dom_event") {
        auto clicking = evaluate(cdp, tab->session,
                                 "document.querySelector('[data-kelvo-ref=\"' + " + kelvo_base::to_json_string(Json(ref)) +
                                     " + '\"]').click()");
        co_await std::move(clicking);
        co_return result(false, Json{{"status", "clicked"}, {"ref", ref}, {"effect", "unverifiable"}});
      }
      // The default route sends mouse input to the element's centre, where it hits whatever lies
      // on top. The page gets a click only from the press and release together, so both must be
      // sent, in this order.
      for (const char* type : {"mousePressed", "mouseReleased"}) {
        Json params = Json::object();
        params["type"] = Json(type);
        params["x"] = point.at("x");
        params["y"] = point.at("y");
        params["button"] = Json("left");
        params["clickCount"] = Json(1);
        auto pressing = cdp.call("Input.dispatchMouseEvent", std::move(params), tab->session);
        co_await std::move(pressing);
      }
      auto settling = wait_loaded(cdp, tab->session);
      co_await std::move(settling);
      co_return result(false, Json{{"status", "clicked"}, {"ref", ref}});
    }
    // browser_type
    const bool replace = args.find("replace") != nullptr && args.at("replace").as_bool().value_or(false);
    std::string focus = "(() => { const el = document.querySelector('[data-kelvo-ref=\"' + " +
                        kelvo_base::to_json_string(Json(ref)) + " + '\"]'); el.focus(); ";
    // Without replace the text is added to what the field already holds.
    if (replace) {
      // Assigning value from a script fires no event, so one is sent by hand for page code that
      // tracks the field's content.
      focus += "if ('value' in el) { el.value = ''; el.dispatchEvent(new Event('input', {bubbles: true})); } "
               "else if (el.isContentEditable) el.textContent = ''; ";
    }
    focus += "return true; })()";
    auto focusing = evaluate(cdp, tab->session, focus);
    co_await std::move(focusing);
    const std::string text = text_member(args, "text");
    if (text_member(args, "mode") == "keystrokes") {
      // Sends one event per character, not per byte: "é" takes two bytes, goes out whole and moves
      // the position by 2. Splitting it would put invalid UTF-8 into the message.
      for (std::size_t at = 0; at < text.size();) {
        const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, at);
        Json params = Json::object();
        params["type"] = Json("char");
        params["text"] = Json(text.substr(at, c.length));
        auto typing = cdp.call("Input.dispatchKeyEvent", std::move(params), tab->session);
        co_await std::move(typing);
        at += c.length;
      }
    } else {
      // Any other mode, or none, inserts the whole text in one step, without separate key events.
      Json params = Json::object();
      params["text"] = Json(text);
      auto inserting = cdp.call("Input.insertText", std::move(params), tab->session);
      co_await std::move(inserting);
    }
    co_return result(false, Json{{"status", "typed"}, {"ref", ref}});
  }

  // Waits until the document reports that it is complete, or until the step timeout. Running out
  // of time is not an error: the task just returns, and the caller answers as usual.
  Task<void> wait_loaded(CdpConnection& cdp, const std::string& session) {
    const auto deadline = kelvo_base::deadline_after(kelvo_base::milliseconds_limit(options_.step_timeout_ms));
    // A click may start a navigation a moment later.
    auto settling = pause(std::chrono::milliseconds(100));
    co_await std::move(settling);
    while (std::chrono::steady_clock::now() < deadline) {
      // Created afresh in each round, so after a failed evaluation it is no string and the loop
      // tries again instead of trusting an earlier state.
      Json state;
      try {
        auto asking = evaluate(cdp, session, "document.readyState");
        state = co_await std::move(asking);
      } catch (const Error&) {
        // The page's context is being replaced by the navigation.
      }
      if (state.is_string() && state.get_string() == "complete") co_return;
      auto waiting = pause(std::chrono::milliseconds(50));
      co_await std::move(waiting);
    }
  }

  // Has the page number its actionable elements and describe itself, then adds a picture unless
  // the caller declines it. The attributes set here are what later clicks and typing look up.
  Task<Json> snapshot(CdpConnection& cdp, const TabRef& tab, const Json& args) {
    std::string script = kSnapshotScript;
    const std::string query = text_member(args, "query");
    // The placeholder is 9 characters long and gives way to a JSON string, so quotes in the query
    // cannot end the literal. An absent query becomes an empty one, which turns the filter off.
    script.replace(script.find("__QUERY__"), 9, kelvo_base::to_json_string(Json(query)));
    auto describing = evaluate(cdp, tab.session, script);
    Json page = co_await std::move(describing);
    if (!page.is_object()) co_return failed("the page could not be described");
    Json observation = Json::object();
    observation["status"] = Json("ok");
    observation["target_id"] = Json(text_member(args, "target_id"));
    observation["tab_id"] = Json(tab.page.id);
    for (const char* key : {"url", "title", "tree_markdown", "refs", "page_text"}) {
      if (Json* value = page.find(key)) observation[key] = std::move(*value);
    }
    observation["snapshot_format"] = Json("semantic_v2");
    const bool screenshot = args.find("include_screenshot") == nullptr || args.at("include_screenshot").as_bool().value_or(true);
    if (screenshot) {
      Json params = Json::object();
      params["format"] = Json("png");
      auto capturing = cdp.call("Page.captureScreenshot", std::move(params), tab.session);
      Json shot = co_await std::move(capturing);
      std::string data = text_member(shot, "data");
      // 44 base64 characters decode to 33 bytes: the 8-byte PNG signature and the 25-byte IHDR
      // chunk. That holds the width at offset 16 and the height at 20, so the whole image need not
      // be decoded.
      auto header = kelvo_base::try_base64_decode(std::string_view(data).substr(0, 44));
      observation["screenshot_png_b64"] = Json(data);
      observation["screenshot_mime_type"] = Json("image/png");
      // An undecodable header reports a size of 0 by 0 rather than failing the snapshot.
      observation["screenshot_width"] = Json(header ? png_edge(*header, 16) : 0U);
      observation["screenshot_height"] = Json(header ? png_edge(*header, 20) : 0U);
      observation["capture_id"] = Json("driver-" + kelvo_base::new_uuid_v4());
    }
    co_return result(false, std::move(observation));
  }

  DriverOptions options_;
  std::string label_;
  fs::path session_dir_;
};

}  // namespace

// A variable that is set but empty counts as unset. The default folder carries the user id, so
// user 1000 gets /tmp/kelvo-cua-browser-1000 and users do not collide.
DriverOptions driver_options_from_environment() {
  DriverOptions options;
  if (const char* home = std::getenv("KELVO_CUA_BROWSER_HOME"); home != nullptr && *home != '\0') {
    options.state_root = home;
  } else {
    options.state_root = "/tmp/kelvo-cua-browser-" + std::to_string(::geteuid());
  }
  if (const char* chromium = std::getenv("KELVO_CUA_CHROMIUM"); chromium != nullptr && *chromium != '\0') {
    options.chromium = chromium;
  }
  return options;
}

namespace {

// The default root lies in the shared /tmp: another local user could have
// made it first (or left a link there) to read or plant browser profiles.
void ensure_private_state_root(const fs::path& root) {
  if (root.has_parent_path()) fs::create_directories(root.parent_path());
  // The last folder is made with mkdir so that it has mode 0700 from the start. One that already
  // exists is accepted here and examined below.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("cannot create the browser state folder " + root.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  // lstat does not follow links, so a symbolic link fails the directory test even when it points
  // to a folder of this user.
  if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw Error("the browser state folder " + root.string() + " is not a folder of this user");
  }
  // Takes away access for group and others on an existing folder: mode 0755 has the bits 0055 set
  // here and becomes 0700.
  if ((info.st_mode & 0077) != 0) ::chmod(root.c_str(), 0700);
}

}  // namespace

// Bad arguments and an unusable state root leave as exceptions, before the driver touches the
// session. Once the driver runs, its exceptions become a failed answer with the message as reason.
Task<Json> run_driver_tool(DriverOptions options, std::string tool, Json arguments) {
  if (!arguments.is_object()) throw Error("driver arguments must be a JSON object");
  const std::string label = text_member(arguments, "session");
  if (!is_label(label)) throw Error("driver arguments need a session label of lower-case letters, digits and '-'");
  // Must come before the move in the next statement, which takes the options away.
  ensure_private_state_root(options.state_root);
  Driver driver(std::move(options), label);
  try {
    auto running = driver.run(tool, arguments);
    co_return co_await std::move(running);
  } catch (const std::exception& error) {
    co_return failed(error.what());
  }
}

}  // namespace kelvo_ext_cua::browser_driver
