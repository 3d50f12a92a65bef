/*
 * Runs one Cua tool call from its checks to the tool result. execute wraps run and turns
 * exceptions into error results; run checks the call, fixes its deadline, picks the backend and
 * the session label, locks that session and hands over to the launch, browser or desktop flow. The
 * flows fill CallState and reach the transport through driver(), which charges each step to the
 * one deadline. Calls with the same label share a Session: desktop input uses up its grounding and
 * clears the browser snapshots before it is sent, and a good capture afterwards grounds the next
 * input.
 */
#include "kelvo_ext_cua/executor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_ext_cua/render.hpp"
#include "kelvo_ext_cua/specs.hpp"

namespace kelvo_ext_cua {

namespace tools = kelvo_api::tools;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;
using kelvo_config::CuaBackend;

namespace {

constexpr const char* kAfterActionFailed = "After-action capture failed. Observe again before input; no action was retried.";
constexpr const char* kBrowserCaptureFailed =
    "Browser after-action capture failed; snapshot or bind again. No input was retried.";
constexpr const char* kLaunchHint =
    "Observe the returned exact window with cua_get_window_state before input. If no window is ready, use bounded "
    "cua_list_windows reads. No launch was retried.";

// One run's state, from the checks to the tool result.
struct CallState {
  std::string name;  // short
  Json arguments;
  // In milliseconds: the configured timeout, cut down to the turn's remaining time. It also caps
  // each single driver call.
  std::uint64_t timeout = 0;
  // One deadline for the whole call: each driver call gets what is left.
  std::chrono::steady_clock::time_point deadline;
  CuaTarget target;
  // Set only for the local macOS backend, which is how local() tells the backends apart. Holding
  // it here keeps the lease until the run is over.
  std::shared_ptr<LocalDesktopLease> lease;
  // Serves three ends: the key of the shared Session, the session name sent to the driver and the
  // scope that take_capture hashes into snapshot ids.
  std::string label;
  std::shared_ptr<Session> session;
  Json result = Json::object();
  // Collected by desktop_flow, so that a failed action and a failed capture after it can both be
  // reported.
  std::vector<std::string> errors;
  bool is_error = false;

  bool local() const { return lease != nullptr; }
  std::string_view driver_version() const { return target.is_local() ? kLocalDriverVersion : kRunnerDriverVersion; }
  // Only the local backend moves the desktop generation; a call to a remote runner leaves it as it
  // is.
  void bump() const {
    if (local()) bump_desktop_generation();
  }
};

Task<CuaResponse> driver(const CuaShared& shared, const CallState& state, std::string tool, Json args) {
  // Rounded up, so that 0.2 ms left counts as 1 ms and not as expired. If a 20000 ms call has used
  // 12300 ms, the next step gets 7700 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(state.deadline - shared.now());
  if (left.count() <= 0) {
    throw Error("Cua call ran out of time before its " + tool + " step; that step was not dispatched. Observe before "
                "deciding another action.");
  }
  // Overwrites any session already in the arguments, so the driver works under this run's label.
  args["session"] = Json(state.label);
  auto calling = shared.transport->call(state.target, std::move(tool), std::move(args),
                                        std::min(state.timeout, static_cast<std::uint64_t>(left.count())));
  co_return co_await std::move(calling);
}

// In UTF-8 the bytes of a non-ASCII character are all 0x80 or above, so a byte test is enough: "é"
// is C3 A9 and fails. The cast matters where char is signed.
bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_status(const Json& observation, std::string_view status) {
  const Json* value = observation.find("status");
  return value != nullptr && value->is_string() && value->get_string() == status;
}

// Must run after the call's own bump: the generation is read here, and an earlier reading would
// already be out of date when the next input is checked.
Grounding grounding_of(const Capture& capture, const Json& target, const CallState& state) {
  Grounding out;
  if (state.local()) out.local_generation = desktop_generation();
  out.capture_id = capture.capture_id;
  out.token_scope = capture.snapshot_id;
  out.width = capture.width;
  out.height = capture.height;
  out.target = target;
  return out;
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value != nullptr ? *value : Json(nullptr);
}

// The old grounding and snapshots go first, so they are gone even when the launch is refused or
// fails. A driver exception is not caught here; it ends in execute as an error result.
Task<void> launch_flow(const CuaShared& shared, CallState& state) {
  state.session->grounding.reset();
  state.session->browser.snapshots.clear();
  if (!state.local()) throw Error("application launch requires the local macOS backend");
  state.bump();
  auto calling = driver(shared, state, "launch_app", state.arguments);
  CuaResponse response = co_await std::move(calling);
  state.result["untrusted"] = Json(true);
  state.result["driver_version"] = Json(state.driver_version());
  state.result["observation"] = std::move(response.observation);
  state.result["next_action"] = Json(kLaunchHint);
  state.is_error = response.is_error;
}

// Works in a fixed order: check and use up the grounding, adapt the arguments for the driver, act,
// then capture again after input. Errors before the action is sent are thrown; errors from the
// action itself are collected, so the capture still takes place.
Task<void> desktop_flow(const CuaShared& shared, CallState& state) {
  const std::string& name = state.name;
  const bool observes = name == "get_window_state" || name == "get_desktop_state";
  const bool input = specs::is_input(name);
  Json observed = Json::object();
  // The target as the grounding stores it: the whole desktop for these two tools, otherwise pid
  // and window_id. The same value goes into the check before input and into the new grounding.
  if (name == "move_cursor" || name == "get_desktop_state") {
    observed["desktop"] = Json(true);
  } else {
    observed["pid"] = member_or_null(state.arguments, "pid");
    observed["window_id"] = member_or_null(state.arguments, "window_id");
  }
  Session& session = *state.session;
  if (input) {
    std::string refused =
        check_grounding(session.grounding, state.arguments, observed, state.local(), desktop_generation());
    if (!refused.empty()) throw Error(refused);
    // Dropped before the input is sent, not after it succeeds: a call that times out may still
    // have changed the screen, so the old capture must not ground another input.
    session.grounding.reset();
    session.browser.snapshots.clear();
    state.bump();
  }
  // A failed observation thus leaves no grounding at all, not the one from an earlier picture.
  if (observes) session.grounding.reset();

  Json args = state.arguments;
  // Removed from the copy only; check_grounding has already read capture_id from state.arguments.
  if (name == "drag" || name == "scroll" || name == "move_cursor") args.get_object().shift_remove("capture_id");
  if (name == "move_cursor") args["scope"] = Json("desktop");
  args["session"] = Json(state.label);
  // Undoes the scoping of take_capture for the driver: of "kelvo-HASH/s1:7" only "7" is sent on,
  // the part behind the first colon.
  if (Json* token = args.find("element_token"); token != nullptr && token->is_string()) {
    const std::string& text = token->get_string();
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) throw Error("invalid bound element token");
    *token = Json(text.substr(colon + 1));
  }
  // A limit given by the caller wins; the configured one only fills the gap.
  if (observes && args.find("max_image_dimension") == nullptr) {
    args["max_image_dimension"] = Json(shared.config.max_image_dimension);
  }
  state.result["untrusted"] = Json(true);
  state.result["driver_version"] = Json(state.driver_version());

  // With the runner backend, typing is sent only when the process has exactly one window and it is
  // the target. This lookup comes out of the same deadline as the typing.
  if (name == "type_text" && shared.config.backend == CuaBackend::Runner) {
    auto listing = driver(shared, state, "list_windows", Json::object());
    CuaResponse windows = co_await std::move(listing);
    const Json* list = windows.observation.find("windows");
    if (list == nullptr || !list->is_array()) throw Error("cannot verify typing target");
    std::size_t same_pid = 0;
    bool same_window = false;
    for (const Json& window : list->get_array()) {
      if (member_or_null(window, "pid") == observed.at("pid")) {
        ++same_pid;
        // Holds the answer for the last window of this pid, which is enough because the test below
        // also demands that there was just one.
        same_window = member_or_null(window, "window_id") == observed.at("window_id");
      }
    }
    // If pid 42 owns windows 7 and 8, same_pid is 2 and typing into either is refused. The
    // grounding is already used up by then, so a new observation is needed.
    if (same_pid != 1 || !same_window) {
      throw Error("Cua 0.34 typing requires a single-window application; use cua_set_value for an exact editable");
    }
  }

  std::optional<CuaResponse> response;
  std::string failure;
  // The failure is kept instead of thrown: the action may have taken effect before the error, and
  // the capture below shows the state it left.
  try {
    auto calling = driver(shared, state, name, std::move(args));
    response = co_await std::move(calling);
  } catch (const Error& error) {
    failure = error.what();
  }
  if (!response) {
    state.errors.push_back(failure);
    state.is_error = true;
  } else {
    state.is_error = response->is_error;
    if (observes && !response->is_error) {
      Checked<Capture> capture = take_capture(response->observation, state.label);
      // For a plain observation the picture is the whole point, so a bad one fails the call. After
      // input, further down, it only adds an error beside the action's own observation.
      if (!capture.ok()) throw Error(capture.error);
      state.result["__view_image"] = capture.value->view_image;
      session.grounding = grounding_of(*capture.value, observed, state);
    }
    // Moved only now, since take_capture has to remove the screenshot and rewrite the ids in place
    // first.
    state.result["observation"] = std::move(response->observation);
  }

  // Runs after a failed action as well. If the action used up the deadline, driver() throws before
  // sending and the capture counts as missing.
  if (input) {
    Json capture_args = Json::object();
    std::string tool = "get_window_state";
    if (name == "move_cursor") {
      tool = "get_desktop_state";
    } else {
      for (const auto& [key, value] : observed.get_object()) capture_args[key] = value;
    }
    capture_args["max_image_dimension"] = Json(shared.config.max_image_dimension);
    std::optional<CuaResponse> after;
    try {
      auto capturing = driver(shared, state, tool, std::move(capture_args));
      after = co_await std::move(capturing);
    } catch (const Error&) {
      // no capture after the action: handled below as a missing observation
    }
    // The call is marked as failed even if the action itself went well, because no grounding is
    // left for a next input.
    if (!after || after->is_error) {
      state.errors.push_back(kAfterActionFailed);
      state.is_error = true;
    } else {
      Checked<Capture> capture = take_capture(after->observation, state.label);
      if (!capture.ok()) {
        state.errors.push_back("After-action capture failed: " + capture.error + ". Observe again before input.");
        state.is_error = true;
      } else {
        state.result["__view_image"] = capture.value->view_image;
        session.grounding = grounding_of(*capture.value, observed, state);
        state.result["after_action"] = std::move(after->observation);
      }
    }
  }
  if (!state.errors.empty()) {
    Json list = Json::array();
    for (const std::string& e : state.errors) list.push_back(Json(e));
    state.result["errors"] = std::move(list);
  }
}

// Sorts the call into bind, prepare or work on a known tab, checks it, starts the driver session
// if needed, then acts. Exceptions from the checks and the start leave the flow; one from the main
// call becomes an entry in the result.
Task<void> browser_flow(const CuaShared& shared, CallState& state) {
  const std::string& name = state.name;
  Session& session = *state.session;
  BrowserSession& browser = session.browser;
  const bool input = browser_specs::is_input(name);
  if (input) session.grounding.reset();

  // The local state is cleared before the driver is asked, so even if ending fails, the next
  // browser call starts a session anew and has to bind again.
  if (name == "end_browser_session") {
    browser.started = false;
    browser.targets.clear();
    browser.snapshots.clear();
    state.bump();
    auto ending = driver(shared, state, "end_session", Json::object());
    CuaResponse response = co_await std::move(ending);
    state.result["untrusted"] = Json(true);
    state.result["observation"] = std::move(response.observation);
    state.is_error = response.is_error;
    co_return;
  }

  Json& args = state.arguments;
  // One tool does two jobs: without target_id it binds a native window, with target_id it takes a
  // snapshot of a tab.
  const bool is_bind = name == "get_browser_state" && args.find("target_id") == nullptr;
  std::optional<Tab> tab;
  if (!is_bind && name != "browser_prepare") {
    Checked<Tab> checked = browser.check_tab(args);
    if (!checked.ok()) throw Error(checked.error);
    tab = std::move(checked.value);
  }
  if (is_bind) {
    // For example, pid 42 with window_id 7 binds; adding a tab_id or a query to them is refused.
    const bool has_native = args.find("pid") != nullptr && args.find("window_id") != nullptr;
    const bool has_snapshot_members = args.find("tab_id") != nullptr || args.find("scope_ref") != nullptr ||
                                      args.find("query") != nullptr || args.find("continuation") != nullptr;
    if (!has_native || has_snapshot_members) {
      throw Error("bind requires only pid/window_id; snapshot requires target_id/tab_id");
    }
  } else if (tab && (args.find("pid") != nullptr || args.find("window_id") != nullptr)) {
    throw Error("cannot combine native bind and browser snapshot targets");
  }
  if (tab) {
    if (const Json* ref = args.find("ref"); ref != nullptr && ref->is_string()) {
      const std::string action = name == "browser_click" ? "click" : "type";
      if (name == "browser_click" || name == "browser_type") {
        std::string refused = check_ref(browser, *tab, ref->get_string(), action, state.local());
        if (!refused.empty()) throw Error(refused);
      }
    }
    // Comes after the ref check, which is given the browser state with this snapshot still in it.
    // From here on the tab has none until a new one is recorded.
    browser.snapshots.erase(*tab);
  }
  // Translates the flat profile_mode and profile_name into the driver's form: "isolated_named"
  // with "work" becomes a profile with mode "isolated_named" and name "work", while
  // "existing_profile" becomes a strategy.
  if (name == "browser_prepare") {
    const std::string mode = args.at("profile_mode").get_string();
    const Json* profile_name = args.find("profile_name");
    if (mode == "existing_profile") {
      if (!shared.config.allow_existing_browser_profile) {
        throw Error(
            "existing browser profile attachment requires cua.allow_existing_browser_profile=true and a driver "
            "launch-time existing-profile grant");
      }
      if (profile_name != nullptr) throw Error("existing_profile cannot name a driver-owned profile");
      args["strategy"] = Json{{"kind", "existing_profile"}};
    } else {
      Json profile = Json::object();
      profile["mode"] = Json(mode);
      if (mode == "isolated_named") {
        if (profile_name == nullptr || !profile_name->is_string() ||
            !browser_specs::is_path_safe_profile_name(profile_name->get_string())) {
          throw Error("isolated_named requires a path-safe profile_name");
        }
        profile["name"] = *profile_name;
      } else if (profile_name != nullptr) {
        throw Error("isolated_new cannot have profile_name");
      }
      args["profile"] = std::move(profile);
      args["allow_launch"] = Json(true);
    }
    // Removed only here, because profile_name points into args and is read above.
    args.get_object().shift_remove("profile_mode");
    args.get_object().shift_remove("profile_name");
    browser.targets.clear();
    browser.snapshots.clear();
  }
  if (input) {
    // Clears the snapshots of all tabs in the session, where the erase above dropped just the one
    // in use.
    browser.snapshots.clear();
    state.bump();
  }
  args["session"] = Json(state.label);
  if (name == "get_browser_state" && tab) {
    args["snapshot_format"] = Json("semantic_v2");
    args["include_screenshot"] = Json(true);
  }
  // Started on first use and remembered in the session. The flag is set only after a good answer,
  // so a failed start is tried again by the next call.
  if (!browser.started) {
    auto starting = driver(shared, state, "start_session", Json::object());
    CuaResponse started = co_await std::move(starting);
    if (started.is_error) {
      throw Error("Cua browser session could not start: " + kelvo_base::to_json_string(started.observation));
    }
    browser.started = true;
  }
  state.result["untrusted"] = Json(true);
  state.result["driver_version"] = Json(state.driver_version());
  std::optional<CuaResponse> response;
  std::string failure;
  try {
    auto calling = driver(shared, state, name, args);
    response = co_await std::move(calling);
  } catch (const Error& error) {
    failure = error.what();
  }
  if (!response) {
    state.result["errors"] = Json::array({Json(failure)});
    state.is_error = true;
  } else {
    // The driver can also refuse through a "refused" status without is_error. Both count as
    // failure here, so nothing is recorded from such an answer, though it is still returned.
    state.is_error = response->is_error || is_status(response->observation, "refused");
    if (!state.is_error) {
      std::string refused;
      if (is_bind) {
        refused = record_bind(browser, response->observation);
      } else if (name == "get_browser_state" && tab) {
        refused = record_snapshot(state.result, response->observation, browser, *tab, state.label, state.local());
      }
      if (!refused.empty()) throw Error(refused);
    }
    state.result["observation"] = std::move(response->observation);
  }
  // Runs even when the action failed, on the tab pair checked before it. prepare and bind have no
  // tab and take no snapshot here.
  if (tab && (name == "browser_navigate" || name == "browser_click" || name == "browser_type")) {
    Json snap_args = Json::object();
    snap_args["target_id"] = Json(tab->first);
    snap_args["tab_id"] = Json(tab->second);
    snap_args["snapshot_format"] = Json("semantic_v2");
    snap_args["include_screenshot"] = Json(true);
    std::optional<CuaResponse> after;
    try {
      auto capturing = driver(shared, state, "get_browser_state", std::move(snap_args));
      after = co_await std::move(capturing);
    } catch (const Error&) {
      // no snapshot after the action: handled below as a missing observation
    }
    if (!after || after->is_error || is_status(after->observation, "refused")) {
      state.result["capture_error"] = Json(kBrowserCaptureFailed);
      state.is_error = true;
    } else {
      std::string refused =
          record_snapshot(state.result, after->observation, browser, *tab, state.label, state.local());
      // Unlike the direct snapshot above, this does not throw: the action has been sent, and its
      // observation must still reach the caller.
      if (!refused.empty()) {
        state.result["capture_error"] = Json(refused);
        state.is_error = true;
      }
      state.result["after_action"] = std::move(after->observation);
    }
  }
}

}  // namespace

// The config is copied, not moved, into the first argument: the second one reads it too, and the
// order in which arguments are evaluated is not fixed.
CuaToolContributor::CuaToolContributor(kelvo_config::CuaConfig config)
    : CuaToolContributor(config, config.backend == CuaBackend::LocalMacos
                                     ? std::shared_ptr<const CuaTransport>(std::make_shared<LocalMacosTransport>())
                                     : std::make_shared<RunnerCuaTransport>(
                                           config.program.value_or(std::string(kelvo_config::kDefaultCuaProgram)))) {}

CuaToolContributor::CuaToolContributor(kelvo_config::CuaConfig config, std::shared_ptr<const CuaTransport> transport)
    : shared_(std::make_shared<CuaShared>()) {
  // Goes into the label of local sessions beside the thread id, so contributors with different ids
  // pass different label inputs for the same thread.
  shared_->instance_id = kelvo_base::new_uuid_v4();
  shared_->config = std::move(config);
  shared_->transport = std::move(transport);
}

void CuaToolContributor::contribute(tools::ToolRegistry& registry) const {
  shared_->config.validate();
  for (std::string_view name : desktop_tool_names()) {
    // Matches launch_flow, which throws without the local backend.
    if (name == "launch_app" && shared_->config.backend != CuaBackend::LocalMacos) continue;
    // The tools all hold the same CuaShared, so a desktop tool and a browser tool meet in the same
    // Session.
    registry.register_tool(std::make_shared<CuaTool>(std::string(name), shared_));
  }
  for (std::string_view name : browser_tool_names()) {
    registry.register_tool(std::make_shared<CuaTool>(std::string(name), shared_));
  }
}

tools::ToolSpec CuaTool::spec() const { return specs::spec(short_name_); }

Task<tools::ToolResult> CuaTool::execute(tools::ToolCall call, tools::ToolExecutionContext context) const {
  // Copied first, because the call is moved into run and a refusal still needs its id and name.
  const std::string call_id = call.id;
  const std::string tool_name = call.name;
  std::string failure;
  try {
    auto running = run(std::move(call), std::move(context));
    co_return co_await std::move(running);
  } catch (const std::exception& error) {  // kelvo_base::Error and the JSON reader's errors alike
    failure = error.what();
  }
  tools::ToolResult refused;
  refused.call_id = call_id;
  refused.name = tool_name;
  refused.output = std::move(failure);
  refused.data = Json{{"untrusted", true}};
  refused.is_error = true;
  co_return refused;
}

Task<tools::ToolResult> CuaTool::run(tools::ToolCall call, tools::ToolExecutionContext context) const {
  const CuaShared& shared = *shared_;
  if (context.thread_id != call.thread_id || context.turn_id != call.turn_id || spec().name != call.name) {
    throw Error("Cua tool context does not match the call");
  }
  CallState state;
  state.name = short_name_;
  Checked<Json> checked = specs::arguments(short_name_, call.arguments);
  if (!checked.ok()) throw Error(checked.error);
  state.arguments = std::move(*checked.value);
  if (specs::is_input(short_name_) && context.policy_mode == kelvo_api::policy_mode::PolicyMode::Plan) {
    throw Error("desktop input is disabled in Plan mode");
  }
  if (short_name_ == "type_text" && shared.config.backend == CuaBackend::Runner &&
      !is_ascii(state.arguments.at("text").get_string())) {
    throw Error("Cua 0.34 Linux typing cannot reliably insert Unicode; use cua_set_value for a grounded editable");
  }
  state.timeout = shared.config.timeout_ms;
  if (context.deadline_seconds) {
    // Saturates instead of wrapping, so a huge number of seconds cannot turn into a short timeout.
    // With 20000 ms configured and 5 seconds left, the call gets 5000 ms.
    state.timeout = std::min(state.timeout, kelvo_base::saturating_mul<std::uint64_t>(*context.deadline_seconds, 1000));
  }
  if (state.timeout < 1000) throw Error("insufficient turn time for desktop action");
  // Fixed before the waits for the lease and the session lock, so time spent waiting is taken from
  // the driver steps.
  state.deadline = kelvo_base::deadline_after(shared.now(), kelvo_base::milliseconds_limit(state.timeout));

  if (shared.config.backend == CuaBackend::LocalMacos) {
    if (context.remote_workspace) {
      throw Error("local-macos cannot target the host desktop from a remote runner thread; select backend = runner");
    }
    try {
      // The desktop lease is taken before the session lock. Keep this order: two calls taking them
      // the other way round could block each other.
      auto acquiring = kelvo_base::timeout(kelvo_base::milliseconds_limit(state.timeout), LocalDesktopLease::acquire());
      state.lease = co_await std::move(acquiring);
      state.target.lease = state.lease;
    } catch (const kelvo_base::TimeoutError&) {
      throw Error("local desktop remains busy; no action dispatched");
    }
    state.label = session_label(call.thread_id, "local-macos", shared.instance_id);
  } else {
    if (!context.remote_workspace) {
      throw Error("Cua requires a thread bound to a graphical remote runner. Local desktop fallback is disabled.");
    }
    state.target.runner = context.remote_workspace;
    const auto runner_state = context.remote_workspace->session()->state();
    // The runner's session id is part of the label input, so state is looked up per runner session
    // and not per thread alone.
    state.label = session_label(call.thread_id, runner_state.provider_id, runner_state.session_id);
  }
  auto finding = shared_->sessions.get(state.label);
  state.session = co_await std::move(finding);
  auto locking = state.session->mutex.lock();
  // Held until run returns, across every wait in the flow, so calls on one session run one after
  // another and cannot change its grounding or snapshots midway.
  kelvo_base::AsyncMutexGuard session_guard = co_await std::move(locking);

  if (short_name_ == "launch_app") {
    auto flow = launch_flow(shared, state);
    co_await std::move(flow);
  } else if (is_browser_tool(short_name_)) {
    auto flow = browser_flow(shared, state);
    co_await std::move(flow);
  } else {
    auto flow = desktop_flow(shared, state);
    co_await std::move(flow);
  }
  tools::ToolResult result;
  result.call_id = call.id;
  result.name = call.name;
  // The text has to be made before the next line moves state.result away.
  result.output = result_text(state.result);
  result.data = std::move(state.result);
  result.is_error = state.is_error;
  co_return result;
}

}  // namespace kelvo_ext_cua
