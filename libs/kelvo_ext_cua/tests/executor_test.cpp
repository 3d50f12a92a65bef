// One cua_* call from the runtime's hand to the tool result: the checks that
// refuse before anything reaches the driver, grounding of desktop input, the
// browser's bind/snapshot/ref discipline, the runner transport's envelope and
// result file, and the policy votes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

#include "cua_fixtures.hpp"
#include "kelvo_api/policy_mode_gate.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_cua/executor.hpp"
#include "kelvo_ext_cua/extension.hpp"
#include "kelvo_tools/testing/fake_runner_session.hpp"

namespace {

namespace cua = kelvo_ext_cua;
namespace rr = kelvo_api::remote_runner;
namespace tools = kelvo_api::tools;
using cua_test::ScriptedTransport;
using kelvo_api::policy_mode::PolicyMode;
using kelvo_base::Json;
using kelvo_base::parse_json;

// Wraps an observation as a driver reply. The error flag defaults to false, so a reply such as
// {"status":"refused"} carries no error flag and the executor has to judge it by its status.
cua::CuaResponse ok(Json observation, bool is_error = false) { return cua::CuaResponse{std::move(observation), is_error}; }

// Drives real tool executors against a scripted driver. A test calls use() to install its script,
// then call() for each tool call, then reads transport_ to see what reached the driver. use() has
// to come first, because the registry is empty until then.
class CuaExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    session_ = std::make_shared<kelvo_tools::testing::FakeRunnerSession>(scratch_.path());
    workspace_ = std::make_shared<rr::RemoteWorkspace>("/work", std::vector<std::string>{}, session_);
  }

  // Takes the config by value so that it can switch the tools on whatever the test passed. The
  // registry is replaced before contributing, so a second use() starts from an empty one. The
  // transport stays in a member so that tests can read its recorded calls.
  void use(ScriptedTransport::Handler handler, kelvo_config::CuaConfig config = {}) {
    config.enabled = true;
    transport_ = std::make_shared<ScriptedTransport>(std::move(handler));
    contributor_ = std::make_unique<cua::CuaToolContributor>(config, transport_);
    registry_ = tools::ToolRegistry();
    contributor_->contribute(registry_);
  }

  // The thread and turn ids have to equal those that call() puts on the tool call, since a
  // mismatch is refused before any other work. Tests copy this context and change one field to
  // provoke one refusal.
  tools::ToolExecutionContext context(PolicyMode mode = PolicyMode::Bypass) {
    tools::ToolExecutionContext ctx("thread-1", "turn-1", mode);
    ctx.remote_workspace = workspace_;
    return ctx;
  }

  // Runs one tool call to completion on the fixture's runtime. Without a context it builds the
  // default one. A given context is copied into the executor, so the caller can use it again.
  tools::ToolResult call(const std::string& name, const std::string& args,
                         std::optional<tools::ToolExecutionContext> ctx = std::nullopt) {
    tools::ToolCall c;
    // The counter is raised first, so the ids run call-1, call-2 and so on and stay distinct
    // within a test.
    c.id = "call-" + std::to_string(++calls_);
    c.name = name;
    c.arguments = parse_json(args);
    c.raw_arguments = args;
    c.thread_id = "thread-1";
    c.turn_id = "turn-1";
    auto executor = registry_.get(name);
    EXPECT_NE(executor, nullptr) << name;
    return runtime_.block_on(executor->execute(std::move(c), ctx ? *ctx : context()));
  }

  // Members are destroyed in reverse order: the registry, contributor, transport, workspace and
  // session handles are released before the runtime, and the scratch directory outlives them all.
  // Keep that order when adding a member that uses the runtime.
  kelvo_base::testing::TempDir scratch_;
  kelvo_base::Runtime runtime_;
  std::shared_ptr<kelvo_tools::testing::FakeRunnerSession> session_;
  std::shared_ptr<rr::RemoteWorkspace> workspace_;
  std::shared_ptr<ScriptedTransport> transport_;
  std::unique_ptr<cua::CuaToolContributor> contributor_;
  tools::ToolRegistry registry_;
  int calls_ = 0;
};

// A desktop whose window (pid 10, window 3) has two elements.
cua::CuaResponse desktop(const std::string& tool, const Json&) {
  if (tool == "get_window_state" || tool == "get_desktop_state") {
    // The capture id is built from the tool name, so a test can write it out:
    // "cap-get_window_state" or "cap-get_desktop_state". The 100 by 50 size sets the coordinate
    // limits, with (99,49) the last pixel inside.
    Json o = cua_test::screenshot_observation(100, 50, "cap-" + tool);
    o["snapshot_id"] = Json("s1");
    o["elements"] = parse_json(R"([{"element_token":"s1:0","frame":[0,0,1,1]}])");
    return ok(std::move(o));
  }
  // Process 10 has one window and process 11 has two, which is what the typing check tells apart.
  if (tool == "list_windows") return ok(parse_json(R"({"windows":[{"pid":10,"window_id":3},{"pid":11,"window_id":4},{"pid":11,"window_id":5}]})"));
  return ok(Json{{"status", "done"}});
}

TEST_F(CuaExecutorTest, RefusalsReachTheModelBeforeAnyDriverCall) {
  use(desktop);
  EXPECT_EQ(registry_.get("cua_launch_app"), nullptr);  // runner backend
  // An exact count, so adding or removing a tool for the runner backend has to change this number
  // too.
  EXPECT_EQ(registry_.size(), 19u);
  tools::ToolExecutionContext other = context();
  other.thread_id = "thread-2";
  tools::ToolExecutionContext plan = context(PolicyMode::Plan);
  tools::ToolExecutionContext late = context();
  // Zero seconds is an expired turn, not an absent deadline.
  late.deadline_seconds = 0;
  tools::ToolExecutionContext local = context();
  local.remote_workspace = nullptr;
  struct Case {
    const char* tool;
    const char* args;
    tools::ToolExecutionContext ctx;
    const char* error;
  };
  // Some rows break two rules, which fixes the order of the checks. The Plan mode click and the
  // "café" text both aim at a window nobody has observed, yet they get the mode and the Unicode
  // message, so those checks come before grounding.
  const Case cases[] = {
      {"cua_list_windows", "{}", other, "Cua tool context does not match the call"},
      {"cua_click", R"({"pid":10,"window_id":3,"element_token":"x:1"})", plan, "desktop input is disabled in Plan mode"},
      {"cua_list_windows", "{}", late, "insufficient turn time for desktop action"},
      {"cua_type_text", R"({"pid":10,"window_id":3,"text":"café"})", context(),
       "Cua 0.34 Linux typing cannot reliably insert Unicode; use cua_set_value for a grounded editable"},
      {"cua_list_windows", "{}", local,
       "Cua requires a thread bound to a graphical remote runner. Local desktop fallback is disabled."},
      {"cua_click", R"({"pid":10,"window_id":3,"element_token":"x:1"})", context(),
       "observe this target before using pixel or element input"},
      {"cua_browser_navigate", R"({"target_id":"t","tab_id":"a","url":"http://x"})", context(),
       "browser target/tab is not bound to this thread and runner; bind the native window again"},
  };
  for (const Case& c : cases) {
    tools::ToolResult r = call(c.tool, c.args, c.ctx);
    EXPECT_TRUE(r.is_error) << c.tool;
    EXPECT_EQ(r.output, c.error) << c.tool;
    // The data is compared whole: a refusal carries the untrusted mark and nothing else, with no
    // observation and no image.
    EXPECT_EQ(r.data, (Json{{"untrusted", true}}));
  }
  // Checked once after the loop, so it covers all the rows: none of the refusals cost a driver
  // call.
  EXPECT_TRUE(transport_->calls().empty());
  // One second left: the call proceeds with a budget of that second less
  // the milliseconds it took to get there (a loaded machine takes some).
  tools::ToolExecutionContext short_ctx = context();
  // The turn deadline caps the driver timeout. If reaching the driver takes 40 ms, the recorded
  // timeout is about 960.
  short_ctx.deadline_seconds = 1;
  EXPECT_FALSE(call("cua_list_windows", "{}", short_ctx).is_error);
  const std::vector<std::uint64_t> timeouts = transport_->timeouts();
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_LE(timeouts[0], 1000u);
  // The lower bound leaves just under 100 ms for getting to the driver, and shows that the
  // remaining time is passed on rather than some much smaller value.
  EXPECT_GT(timeouts[0], 900u);
}

// Follows one window through observing, three refused clicks, a pixel click and an element click.
// The steps depend on each other: later clicks use the captures and tokens that earlier calls
// returned.
TEST_F(CuaExecutorTest, DesktopInputActsOnlyWhereTheModelJustLooked) {
  use(desktop);
  tools::ToolResult seen = call("cua_get_window_state", R"({"pid":10,"window_id":3})");
  ASSERT_FALSE(seen.is_error) << seen.output;
  EXPECT_EQ(seen.data.at("__view_image").at("detail"), Json("original"));
  // The picture travels under __view_image, so its encoded bytes must not also appear in the text
  // output.
  EXPECT_EQ(seen.output.find("data:image"), std::string::npos);
  // The model gave no image size, so this limit was added by the executor.
  EXPECT_EQ(transport_->calls().back().arguments.at("max_image_dimension"), Json(1280));
  // The token is taken from the result, not from the script, because the executor gives the model
  // a token of its own. The driver's raw "s1:0" is refused below as foreign.
  const std::string token = seen.data.at("observation").at("elements").get_array()[0].at("element_token").get_string();

  // Coordinates count from zero, so on an image 100 pixels wide x=100 is the first value outside.
  EXPECT_EQ(call("cua_click", R"({"pid":10,"window_id":3,"x":100,"y":1,"capture_id":"cap-get_window_state"})").output,
            "coordinates exceed the grounding PNG");
  // The token itself is current here. Only the window differs from the one it was observed in, and
  // that is enough to refuse.
  EXPECT_EQ(call("cua_click", R"({"pid":10,"window_id":4,"element_token":")" + token + R"("})").output,
            "grounding belongs to another window or desktop");
  EXPECT_EQ(call("cua_click", R"({"pid":10,"window_id":3,"element_token":"s1:0"})").output,
            "stale or foreign element_token; observe again");
  // Clears the log so that the indexes below count from the next click. The three refusals did not
  // use up the capture, since the same capture id is accepted now.
  transport_->clear();
  tools::ToolResult clicked =
      call("cua_click", R"({"pid":10,"window_id":3,"x":99,"y":49,"capture_id":"cap-get_window_state"})");
  ASSERT_FALSE(clicked.is_error) << clicked.output;
  // One model call becomes two driver calls: the action, then a fresh capture of the same window.
  EXPECT_EQ(transport_->tools(), (std::vector<std::string>{"click", "get_window_state"}));
  EXPECT_EQ(clicked.data.at("observation"), (Json{{"status", "done"}}));
  EXPECT_TRUE(clicked.data.at("after_action").is_object());
  // The driver sees the element index alone, and a session label.
  const std::string after_token =
      clicked.data.at("after_action").at("elements").get_array()[0].at("element_token").get_string();
  // No separate observation is made in between: the after-action capture of the first click
  // supplies the token that grounds this one.
  tools::ToolResult second = call("cua_click", R"({"pid":10,"window_id":3,"element_token":")" + after_token + R"("})");
  ASSERT_FALSE(second.is_error) << second.output;
  // Index 2 is the second click, after the first click and its capture at 0 and 1.
  const Json sent = transport_->calls().at(2).arguments;
  // Whatever follows the first colon goes to the driver; the part before it is the executor's own
  // and is cut off.
  EXPECT_EQ(sent.at("element_token"), Json(after_token.substr(after_token.find(':') + 1)));
  EXPECT_TRUE(sent.at("session").get_string().starts_with("kelvo-"));

  // Typing checks that the application has exactly this one window.
  call("cua_get_window_state", R"({"pid":11,"window_id":4})");
  // Window 4 was just observed, so grounding is not the obstacle. Process 11 also owns window 5,
  // and that alone refuses the typing.
  EXPECT_EQ(call("cua_type_text", R"({"pid":11,"window_id":4,"text":"hi"})").output,
            "Cua 0.34 typing requires a single-window application; use cua_set_value for an exact editable");
}

// When the driver throws during an action, the input may or may not have happened. The result must
// then carry both the error and a new capture, so that the model can see the state instead of
// guessing.
TEST_F(CuaExecutorTest, AFailedActionStillShowsTheScreenAfterIt) {
  // Only the click throws; other tools fall through to the normal desktop, so the capture after
  // the failed click can succeed.
  use([](const std::string& tool, const Json& args) {
    if (tool == "click") throw kelvo_base::Error("Cua command timed out; input outcome may be uncertain.");
    return desktop(tool, args);
  });
  call("cua_get_desktop_state", "{}");
  tools::ToolResult moved = call("cua_move_cursor", R"({"x":1,"y":1,"capture_id":"cap-get_desktop_state"})");
  EXPECT_FALSE(moved.is_error);
  // Index 0 is the observation, 1 the cursor move and 2 the capture that follows it.
  const Json sent = transport_->calls().at(1).arguments;
  // The capture id serves the grounding check alone and is removed before sending; the desktop
  // scope is added in its place.
  EXPECT_EQ(sent.find("capture_id"), nullptr);
  EXPECT_EQ(sent.at("scope"), Json("desktop"));
  EXPECT_EQ(transport_->calls().at(2).tool, "get_desktop_state");

  call("cua_get_window_state", R"({"pid":10,"window_id":3})");
  tools::ToolResult clicked = call("cua_click", R"({"pid":10,"window_id":3,"element_token":")" +
                                                    std::string("x") + R"(:0"})");
  EXPECT_EQ(clicked.output, "stale or foreign element_token; observe again");
  // The pixel click passes the grounding checks and reaches the driver, which throws. The refused
  // click before it was stopped earlier, so it gives a plain message with no capture.
  tools::ToolResult timed_out =
      call("cua_click", R"({"pid":10,"window_id":3,"x":1,"y":1,"capture_id":"cap-get_window_state"})");
  EXPECT_TRUE(timed_out.is_error);
  EXPECT_EQ(timed_out.data.at("errors"), Json::array({Json("Cua command timed out; input outcome may be uncertain.")}));
  EXPECT_TRUE(timed_out.data.at("after_action").is_object());
}

// A browser with one bound window (pid 7, window 1) and one tab whose page
// offers a link (click) and a field (type).
struct FakeBrowser {
  // Counts started sessions, so a test can tell reuse of a session from a silent restart.
  int starts = 0;
  bool refuse_clicks = false;
  // The tab that snapshots claim to show. Changing it makes the driver answer for a tab other than
  // the one requested.
  std::string snapshot_tab = "tab-1";
  cua::CuaResponse operator()(const std::string& tool, const Json& args) {
    if (tool == "start_session") {
      ++starts;
      return ok(Json{{"status", "started"}});
    }
    if (tool == "end_session") return ok(Json{{"status", "ended"}});
    // One tool name serves two purposes: without a target_id the call binds a native window, with
    // one it takes a snapshot of a tab.
    if (tool == "get_browser_state" && args.find("target_id") == nullptr) {
      return ok(parse_json(R"({"status":"bound","target_id":"tgt","binding_quality":"exact","tabs":[{"tab_id":"tab-1"}]})"));
    }
    if (tool == "get_browser_state") {
      Json o = cua_test::screenshot_observation(20, 10, "driver-cap");
      o["target_id"] = Json("tgt");
      o["tab_id"] = Json(snapshot_tab);
      // Three shapes of action list: e1 offers only click, e2 mixes a number in with valid names,
      // and e3 gives a bare string instead of an array. Typing through e2 has to work despite the
      // number, while e3 offers nothing usable.
      o["refs"] = parse_json(R"([{"ref":"e1","actions":["click"]},{"ref":"e2","actions":["click","type",3]},{"ref":"e3","actions":"click"}])");
      return ok(std::move(o));
    }
    // Refused by status alone, with the error flag left false.
    if (tool == "browser_click" && refuse_clicks) return ok(Json{{"status", "refused"}});
    return ok(Json{{"status", "done"}});
  }
};

// Walks the required order: bind a window, snapshot its tab, then act on a ref from that snapshot.
// It tries skipping each stage, then shows how a wrong snapshot and the end of the session undo
// the earlier ones.
TEST_F(CuaExecutorTest, BrowserInputNeedsABoundTabAndAFreshRefThatDeclaresTheAction) {
  auto browser = std::make_shared<FakeBrowser>();
  // The script holds a shared pointer, not a copy, so flags the test changes later take effect on
  // the next driver call.
  use([browser](const std::string& tool, const Json& args) { return (*browser)(tool, args); });
  const std::string tab = R"("target_id":"tgt","tab_id":"tab-1")";
  EXPECT_EQ(call("cua_get_browser_state", "{}").output,
            "bind requires only pid/window_id; snapshot requires target_id/tab_id");
  ASSERT_FALSE(call("cua_get_browser_state", R"({"pid":7,"window_id":1})").is_error);
  EXPECT_EQ(call("cua_get_browser_state", "{" + tab + R"(,"pid":7})").output,
            "cannot combine native bind and browser snapshot targets");
  // Binding alone is not enough: the tab is known by now, but no refs have been handed out for it.
  EXPECT_EQ(call("cua_browser_click", "{" + tab + R"(,"ref":"e1"})").output, "snapshot this tab before browser input");
  tools::ToolResult snap = call("cua_get_browser_state", "{" + tab + "}");
  ASSERT_FALSE(snap.is_error) << snap.output;
  EXPECT_TRUE(snap.data.at("__view_image").is_object());
  // The driver called this capture "driver-cap"; the model gets an id made by the executor
  // instead.
  EXPECT_TRUE(snap.data.at("observation").at("capture_id").get_string().starts_with("kelvo-browser-"));
  const Json sent = transport_->calls().back().arguments;
  EXPECT_EQ(sent.at("snapshot_format"), Json("semantic_v2"));
  EXPECT_EQ(sent.at("include_screenshot"), Json(true));
  // Ref e1 exists in the current snapshot but declares only click, so typing through it is
  // refused.
  EXPECT_EQ(call("cua_browser_type", "{" + tab + R"(,"ref":"e1","text":"x"})").output,
            "browser ref is stale, foreign, or does not declare this action; snapshot again");
  // Takes a new snapshot first, so that the next refusal can only come from e3 itself and not from
  // missing or used refs.
  call("cua_get_browser_state", "{" + tab + "}");
  EXPECT_EQ(call("cua_browser_click", "{" + tab + R"(,"ref":"e3"})").output,
            "browser ref is stale, foreign, or does not declare this action; snapshot again");
  call("cua_get_browser_state", "{" + tab + "}");
  transport_->clear();
  tools::ToolResult typed = call("cua_browser_type", "{" + tab + R"(,"ref":"e2","text":"héllo"})");
  ASSERT_FALSE(typed.is_error) << typed.output;
  EXPECT_EQ(transport_->tools(), (std::vector<std::string>{"browser_type", "get_browser_state"}));
  EXPECT_TRUE(typed.data.at("after_action").is_object());
  // Binding, snapshots and typing have all shared one browser session.
  EXPECT_EQ(browser->starts, 1);
  // The after-action snapshot grounds the next input.
  browser->refuse_clicks = true;
  // Uses e1 without a new snapshot call. That the click gets as far as the driver's own refusal
  // shows that the after-action refs were accepted.
  tools::ToolResult refused = call("cua_browser_click", "{" + tab + R"(,"ref":"e1"})");
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.data.at("observation"), (Json{{"status", "refused"}}));
  EXPECT_TRUE(refused.data.at("after_action").is_object());
  // An after-action snapshot of another tab is an error result, not a snapshot.
  browser->snapshot_tab = "tab-2";
  tools::ToolResult moved = call("cua_browser_navigate", "{" + tab + R"(,"url":"http://127.0.0.1/"})");
  EXPECT_TRUE(moved.is_error);
  EXPECT_EQ(moved.data.at("capture_error"), Json("browser snapshot returned another target/tab"));
  // The mismatched snapshot left no usable refs behind, so the original tab needs a new snapshot
  // before input.
  EXPECT_EQ(call("cua_browser_click", "{" + tab + R"(,"ref":"e1"})").output, "snapshot this tab before browser input");
  ASSERT_FALSE(call("cua_end_browser_session", "{}").is_error);
  // Ending the session drops the binding as well as the refs, so even a snapshot is refused until
  // the window is bound again.
  EXPECT_EQ(call("cua_get_browser_state", "{" + tab + "}").output,
            "browser target/tab is not bound to this thread and runner; bind the native window again");
  call("cua_get_browser_state", R"({"pid":7,"window_id":1})");
  EXPECT_EQ(browser->starts, 2);
}

// The model passes flat profile fields. The executor validates them as a pair, then sends the
// driver a nested profile object.
TEST_F(CuaExecutorTest, PrepareRewritesTheProfileArguments) {
  auto browser = std::make_shared<FakeBrowser>();
  use([browser](const std::string& tool, const Json& args) { return (*browser)(tool, args); });
  // The default config does not allow existing profiles, so the mode is turned down before the
  // other arguments matter.
  EXPECT_EQ(call("cua_browser_prepare", R"({"pid":7,"window_id":1,"profile_mode":"existing_profile"})").output,
            "existing browser profile attachment requires cua.allow_existing_browser_profile=true and a driver "
            "launch-time existing-profile grant");
  EXPECT_EQ(call("cua_browser_prepare", R"({"pid":7,"window_id":1,"profile_mode":"isolated_new","profile_name":"a"})").output,
            "isolated_new cannot have profile_name");
  // The space in "a b" is what fails; "work_1" below passes with a letter, digit and underscore
  // mix.
  EXPECT_EQ(call("cua_browser_prepare", R"({"pid":7,"window_id":1,"profile_mode":"isolated_named","profile_name":"a b"})").output,
            "isolated_named requires a path-safe profile_name");
  ASSERT_FALSE(call("cua_browser_prepare", R"({"pid":7,"window_id":1,"profile_mode":"isolated_named","profile_name":"work_1"})").is_error);
  const Json sent = transport_->calls().back().arguments;
  // The flat mode and name become {"mode":"isolated_named","name":"work_1"}, and the original
  // profile_mode key must not be sent alongside it.
  EXPECT_EQ(sent.at("profile"), parse_json(R"({"mode":"isolated_named","name":"work_1"})"));
  EXPECT_EQ(sent.at("allow_launch"), Json(true));
  EXPECT_EQ(sent.find("profile_mode"), nullptr);
}

TEST(CuaPolicy, AsksBeforeDesktopInputAndForbidsItInPlanMode) {
  kelvo_base::Runtime runtime;
  cua::CuaPolicy policy;
  // Builds the smallest review that the policy needs, a tool name and a mode, and returns its
  // vote.
  auto vote = [&](const std::string& name, PolicyMode mode) {
    kelvo_api::context::PolicyReview review;
    auto call = std::make_shared<kelvo_api::tools::ToolCall>();
    call->name = name;
    review.call = std::move(call);
    review.mode = mode;
    return runtime.block_on(policy.review_tool(review));
  };
  using Vote = kelvo_api::context::PolicyVote;
  EXPECT_EQ(vote("cua_click", PolicyMode::Default), Vote(Vote::RequireApproval{"operate the thread's remote desktop"}));
  EXPECT_EQ(vote("cua_browser_navigate", PolicyMode::Plan), Vote(Vote::Deny{"desktop input is disabled in Plan mode"}));
  // In Bypass mode the policy casts the default vote, neither asking nor denying.
  EXPECT_EQ(vote("cua_click", PolicyMode::Bypass), Vote());
  // Plan mode still lets the model look: the two observing tools get the default vote. So do the
  // bare prefix and a name without it, which the policy does not treat as its own input tools.
  for (const char* name : {"cua_get_window_state", "cua_get_browser_state", "cua_", "click"}) {
    EXPECT_EQ(vote(name, PolicyMode::Plan), Vote()) << name;
  }
}

// A runner whose launcher prints `envelope` and leaves `file` as the result.
class LauncherSession final : public rr::RemoteRunnerSession {
 public:
  std::string envelope;  // "{path}" stands for the request's result path
  std::string file;
  int exit_code = 0;
  bool hang = false;
  // Written by the transport's tasks and its clean-ups on runtime threads.
  mutable std::mutex mutex;
  std::vector<rr::RunnerCommandRequest> commands_seen;
  std::vector<std::string> cancelled_seen;
  std::vector<std::string> read_paths_seen;
  // Returns a copy made under the lock, so the test can inspect it while runtime threads are still
  // adding entries.
  std::vector<rr::RunnerCommandRequest> commands() const {
    std::lock_guard lock(mutex);
    return commands_seen;
  }
  std::vector<std::string> cancelled() const {
    std::lock_guard lock(mutex);
    return cancelled_seen;
  }
  std::vector<std::string> read_paths() const {
    std::lock_guard lock(mutex);
    return read_paths_seen;
  }

  rr::RunnerSessionState state() const override {
    rr::RunnerSessionState s;
    s.provider_id = "p";
    s.session_id = "s";
    return s;
  }
  kelvo_base::Task<rr::RunnerCommandResult> run_command(rr::RunnerCommandRequest request) override {
    {
      std::lock_guard lock(mutex);
      // Recorded before anything can return or wait, so hung launches and clean-ups show up in the
      // list too.
      commands_seen.push_back(request);
    }
    rr::RunnerCommandResult result;
    result.command_id = request.command_id;
    // Clean-up succeeds at once, whatever hang or exit_code say, because those describe the
    // launcher only.
    if (request.program == "/bin/rm") co_return result;
    if (hang) {
      // Far longer than the budget of the timeout test, so the caller's deadline ends the wait and
      // not this sleep.
      auto sleeping = kelvo_base::sleep(std::chrono::seconds(30));
      co_await std::move(sleeping);
    }
    std::string text = envelope;
    // The third argument is the result path the transport chose. Replacing the six characters of
    // "{path}" with it produces an envelope that names the right file; an envelope without the
    // marker is printed as it stands.
    if (auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, request.args.at(2));
    result.stdout_text = text;
    result.exit_code = exit_code;
    co_return result;
  }
  kelvo_base::Task<bool> cancel_command(std::string id) override {
    std::lock_guard lock(mutex);
    cancelled_seen.push_back(id);
    co_return true;
  }
  kelvo_base::Task<std::string> read_file(std::string path) override {
    {
      std::lock_guard lock(mutex);
      // The record lets a test prove that a result was not read at all.
      read_paths_seen.push_back(path);
    }
    co_return file;
  }
  kelvo_base::Task<void> write_file(std::string, std::string) override { co_return; }
  kelvo_base::Task<rr::RunnerPortResult> expose_port(std::uint16_t port) override {
    co_return rr::loopback_port_result(port);
  }
  kelvo_base::Task<std::optional<rr::RunnerSnapshotRef>> snapshot() override { co_return std::nullopt; }
  kelvo_base::Task<void> close() override { co_return; }
};

// Each row runs one call through a new session and expects one exact error, or none. The checks
// after the call apply to every row, so clean-up is required after failures just as after success.
TEST(CuaRunnerTransport, ChecksTheEnvelopeAndResultFileAndCleansUp) {
  kelvo_base::Runtime runtime;
  runtime.start();
  const std::string good = R"({"driver_version":"0.34.0","is_error":false,"observation":{"a":1}})";
  struct Case {
    const char* name;
    std::string envelope;
    std::string file;
    int exit_code;
    const char* error;
  };
  // The first five rows carry a good result file, so their outcome rests on the exit code and
  // envelope alone. The remaining rows have an acceptable envelope and a faulty file. Each size
  // row goes over its limit: the envelope through 4096 bytes of padding, the file by a single
  // byte.
  const Case cases[] = {
      {"accepted", R"({"result_file":"{path}"})", good, 0, ""},
      {"launcher failed", R"({"result_file":"{path}"})", good, 3,
       "Cua launcher failed. Install/recover the pinned driver in this runner; no input retry was attempted."},
      {"no envelope", "", good, 0, "invalid Cua launcher envelope"},
      {"oversized envelope", R"({"result_file":"{path}","pad":")" + std::string(4096, 'p') + R"("})", good, 0,
       "invalid Cua launcher envelope"},
      {"foreign path", R"({"result_file":"/tmp/kelvo-cua-results/other.json"})", good, 0,
       "Cua returned a foreign result path"},
      {"other version", R"({"result_file":"{path}"})", R"({"driver_version":"0.34.1","is_error":false,"observation":{}})",
       0, "unsupported Cua driver version; expected 0.34.0"},
      {"numeric status", R"({"result_file":"{path}"})", R"({"driver_version":"0.34.0","is_error":0,"observation":{}})", 0,
       "missing Cua status"},
      {"array observation", R"({"result_file":"{path}"})",
       R"({"driver_version":"0.34.0","is_error":true,"observation":[]})", 0, "Cua observation must be an object"},
      {"oversized file", R"({"result_file":"{path}"})", std::string(cua::kMaxResultBytes + 1, ' '), 0,
       "Cua response exceeds 12 MiB"},
  };
  cua::RunnerCuaTransport transport("/opt/kelvo-cua/bin/cua-call");
  for (const Case& c : cases) {
    auto session = std::make_shared<LauncherSession>();
    session->envelope = c.envelope;
    session->file = c.file;
    session->exit_code = c.exit_code;
    cua::CuaTarget target{std::make_shared<rr::RemoteWorkspace>("/w", std::vector<std::string>{}, session)};
    std::string error;
    try {
      cua::CuaResponse response =
          runtime.block_on(transport.call(target, "click", parse_json(R"({"pid":1})"), 5000));
      // Reached only when the call returns; rows that expect an error leave through the catch
      // below.
      EXPECT_EQ(response.observation, parse_json(R"({"a":1})")) << c.name;
    } catch (const kelvo_base::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
    // Clean-up can still be running when the call returns, so this polls for the second command,
    // 200 times 5 ms or about a second at most.
    for (int i = 0; i < 200 && session->commands().size() < 2; ++i) ::usleep(5000);
    const std::vector<rr::RunnerCommandRequest> commands = session->commands();
    // Has to be an assertion that stops the test, because the lines below index both commands.
    ASSERT_EQ(commands.size(), 2u) << c.name;
    const rr::RunnerCommandRequest& launch = commands[0];
    EXPECT_EQ(launch.program, "/opt/kelvo-cua/bin/cua-call");
    EXPECT_EQ(launch.args.at(0), "click");
    EXPECT_EQ(launch.args.at(1), R"({"pid":1})");
    // Drops the four-character prefix of the command id. The rest ties the launch, its result file
    // and its clean-up together, so a changed id format would show here first.
    const std::string hex = launch.command_id.substr(4);
    EXPECT_EQ(launch.args.at(2), "/tmp/kelvo-cua-results/" + hex + ".json");
    const rr::RunnerCommandRequest& clean = commands[1];
    EXPECT_EQ(clean.command_id, "cua-clean-" + hex) << c.name;
    // The "--" keeps a path from being taken as an option, and "-f" makes an absent file no error,
    // which matters as the launcher may have left only one of the two files, or neither.
    EXPECT_EQ(clean.args, (std::vector<std::string>{"-f", "--", launch.args.at(2),
                                                    "/tmp/kelvo-cua-results/" + hex + ".tmp"}));
    // A launcher that has exited, even with a failure, is not cancelled.
    EXPECT_TRUE(session->cancelled().empty()) << c.name;
  }

  // A launcher that outlives its budget is cancelled by its command id and
  // its result is never read.
  auto session = std::make_shared<LauncherSession>();
  session->hang = true;
  cua::CuaTarget target{std::make_shared<rr::RemoteWorkspace>("/w", std::vector<std::string>{}, session)};
  std::string error;
  try {
    // A budget of 50 ms against a launcher that sleeps for 30 seconds.
    runtime.block_on(transport.call(target, "click", Json::object(), 50));
  } catch (const kelvo_base::Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Cua command timed out; input outcome may be uncertain. Observe before deciding another action.");
  // Like the clean-up, the cancel may arrive after the call has already thrown, so the test waits
  // for it.
  for (int i = 0; i < 200 && session->cancelled().empty(); ++i) ::usleep(5000);
  ASSERT_EQ(session->cancelled().size(), 1u);
  EXPECT_EQ(session->cancelled()[0], session->commands().at(0).command_id);
  EXPECT_TRUE(session->read_paths().empty());
  // The local transport is tried without a runner and with one. The message depends on which: a
  // target with a runner is refused for being remote, before the platform is mentioned.
  for (bool local : {true, false}) {
    cua::CuaTarget where;
    if (!local) where.runner = target.runner;
    std::string refused;
    try {
      runtime.block_on(cua::LocalMacosTransport().call(where, "click", Json::object(), 1000));
    } catch (const kelvo_base::Error& e) {
      refused = e.what();
    }
    EXPECT_EQ(refused, local ? "local-macos requires macOS" : "local macOS Cua transport cannot operate a remote runner");
  }
}

}  // namespace
