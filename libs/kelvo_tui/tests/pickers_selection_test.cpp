// Model, routing and runner choices over a scripted app server: the
// "model/select" sequences per backend, what the UI takes from the answer,
// the failure reports, and the palette's model rows end to end.
#include <gtest/gtest.h>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_protocol/models.hpp"
#include "kelvo_protocol/teams.hpp"
#include "kelvo_tui/app/pickers/selection.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/clock.hpp"
#include "prompt_support.hpp"
#include "scripted_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace palette = kelvo_tui::app::palette;
namespace pa = palette::palette_action;
using kelvo_base::Json;
using kelvo_term::KeyCode;
using kelvo_tui::app::AgentBackendChoice;
using kelvo_tui::app::TuiApp;
using kelvo_tui::testing::ScriptedClient;

// The scripted server, with "model/select" answered per request: a
// request for a thread may fail on its own.
class SelectClient final : public kelvo_app_client::AppClient {
 public:
  // Answers from its canned results and errors and records requests in sent. Every call this class
  // does not answer itself goes through it, so tests script and inspect it directly.
  ScriptedClient base;
  // While set, it answers each "model/select" whose params carry a threadId. The request for the
  // default has no threadId and still gets the scripted answer, which lets a test fail the second
  // step alone.
  std::optional<kelvo_protocol::JsonRpcError> thread_update_error;

  // The check reads the request before it is moved into base. Params are optional, so they are
  // tested before the lookup of threadId.
  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    if (request.method == "model/select" && thread_update_error && request.params &&
        request.params->contains("threadId")) {
      // The early return bypasses base, so the request has to be recorded here; otherwise
      // sent_params would miss the one that failed.
      base.sent.push_back(request);
      kelvo_protocol::JsonRpcResponse response;
      response.id = request.id;
      response.error = *thread_update_error;
      co_return response;
    }
    auto sending = base.send_request(std::move(request));
    co_return co_await std::move(sending);
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return base.subscribe_events(); }
  // The app gets a null notification receiver; the tests drive it through direct calls, key events
  // and scripted answers instead.
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }
};

// Builds the JSON of a "model/select" answer. The route is an option id and its label: with one
// the selection mode is Auto, without one it is Manual and repeats the three values. Provider,
// model and reasoning fill the top-level fields in both cases, so a routed answer still names a
// concrete model.
Json select_result(std::string provider, std::string model, std::string reasoning,
                   std::optional<std::pair<std::string, std::string>> route = std::nullopt) {
  kelvo_protocol::ModelSelectResult result;
  result.provider = provider;
  result.model = model;
  result.reasoning = reasoning;
  if (route) {
    kelvo_api::inference_routing::model_selection_mode::Auto automatic;
    automatic.option_id = route->first;
    automatic.label = route->second;
    result.selection_mode = automatic;
  } else {
    result.selection_mode = kelvo_api::inference_routing::model_selection_mode::Manual{provider, model, reasoning};
  }
  return kelvo_base::to_json(result);
}

// Starts a real TuiApp on a scratch project, with SelectClient in place of the server. Members are
// destroyed in reverse order of declaration: the app goes first, while the client, the runtime and
// the folder still exist.
class PickerSelection : public ::testing::Test {
 protected:
  // A derived fixture that overrides this has to call it first, as it creates client_ and app_.
  void SetUp() override {
    fs::create_directories(scratch_.path() / "project");
    auto scripted = kelvo_tui::testing::new_thread_client("thread-1", (scratch_.path() / "project").string());
    client_ = std::make_shared<SelectClient>();
    // Just the canned results are copied from the helper's client. Later changes to answers or
    // errors must be made on client_->base, the one the app talks to.
    client_->base.results = scripted->results;
    app_ = runtime_.block_on(TuiApp::start_in_project(
        client_, kelvo_tui::app::ProjectRoot(kelvo_tui::app::project_root::Local{scratch_.path() / "project"}), "",
        kelvo_tui::app::tui_startup::New{}, nullptr));
    // Start-up requests and events are dropped because the tests compare whole lists exactly. The
    // timeline is not cleared, so a notice left there by start-up would show up in notices().
    client_->base.sent.clear();
    app_->recent_events.clear();
  }

  // Blocks until the action's task has finished, so the checks that follow see the requests it
  // awaited and the state it left.
  void act(palette::PaletteAction action) { runtime_.block_on(app_->execute_palette_action(std::move(action))); }
  // Returns the params of each request with this method as JSON text, in sending order. Comparing
  // text makes key order count and tells a key that is left out from one sent as null. The params
  // are dereferenced unchecked, so the method asked for must be one that is sent with params.
  std::vector<std::string> sent_params(std::string_view method) const {
    std::vector<std::string> out;
    for (const auto& request : client_->base.sent) {
      if (request.method == method) out.push_back(kelvo_base::to_json_string(*request.params));
    }
    return out;
  }
  // Collects the text of Notice and System items and skips other timeline items. Nothing here
  // clears the timeline, so the list grows through a test and back() is the latest notice.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& item : app_->timeline.items()) {
      if (std::holds_alternative<kelvo_tui::app::timeline::Notice>(item.value) ||
          std::holds_alternative<kelvo_tui::app::timeline::System>(item.value)) {
        out.emplace_back(item.text());
      }
    }
    return out;
  }
  // Copies the events whole, in their stored order. Tests that reuse the app clear recent_events
  // between steps to keep exact comparisons short.
  std::vector<std::string> events() const { return {app_->recent_events.begin(), app_->recent_events.end()}; }

  kelvo_base::testing::TempDir scratch_;
  kelvo_base::Runtime runtime_;
  std::shared_ptr<SelectClient> client_;
  std::unique_ptr<TuiApp> app_;
};

// Pins which "model/select" requests a choice sends, and in what order. Where the backend shares
// the default, the default goes first without a threadId and the thread follows with the same
// selection; the other rows expect the thread's request alone. Optional parts that were not
// chosen, such as an effort or a model, are missing from the JSON.
TEST_F(PickerSelection, RequestSequencePerBackendAndChoice) {
  struct Case {
    const char* name;
    AgentBackendChoice backend;
    palette::PaletteAction action;
    // The complete params expected for this choice, in order; an extra request fails the
    // comparison just as a missing one does.
    std::vector<std::string> requests;
  } cases[] = {
      {"reasoning row, native backend: default, then the thread",
       AgentBackendChoice::BuiltIn,
       pa::SelectModel{"openai", "gpt-x", "high"},
       {R"({"selection":{"type":"manual","backend":"kelvo","provider":"openai","model":"gpt-x","reasoning":"high"}})",
        R"({"selection":{"type":"manual","backend":"kelvo","provider":"openai","model":"gpt-x","reasoning":"high"},"threadId":"thread-1"})"}},
      {"model without effort leaves reasoning out",
       AgentBackendChoice::Codex,
       pa::SelectModel{"openai", "gpt-x", std::nullopt},
       {R"({"selection":{"type":"manual","backend":"codex","provider":"openai","model":"gpt-x"}})",
        R"({"selection":{"type":"manual","backend":"codex","provider":"openai","model":"gpt-x"},"threadId":"thread-1"})"}},
      {"pi keeps its own default",
       AgentBackendChoice::Pi,
       pa::SelectModel{"openai", "gpt-x", "high"},
       {R"({"selection":{"type":"manual","backend":"pi","provider":"openai","model":"gpt-x","reasoning":"high"},"threadId":"thread-1"})"}},
      {"provider alone: the thread only, no model",
       AgentBackendChoice::BuiltIn,
       pa::SelectModel{"local", "", std::nullopt},
       {R"({"selection":{"type":"manual","backend":"kelvo","provider":"local"},"threadId":"thread-1"})"}},
      {"routing option",
       AgentBackendChoice::BuiltIn,
       pa::SelectRoutingOption{"fast"},
       {R"({"selection":{"type":"auto","option_id":"fast"}})",
        R"({"selection":{"type":"auto","option_id":"fast"},"threadId":"thread-1"})"}},
      {"routing option on claude code",
       AgentBackendChoice::ClaudeCode,
       pa::SelectRoutingOption{"fast"},
       {R"({"selection":{"type":"auto","option_id":"fast"},"threadId":"thread-1"})"}},
  };
  // One answer serves all rows, even those that ask for something else, because only the outgoing
  // requests are checked here.
  client_->base.results["model/select"] = select_result("openai", "gpt-x", "high");
  for (Case& c : cases) {
    // The rows share one app and one client, so requests from the row before must be dropped
    // first.
    client_->base.sent.clear();
    app_->agent_backend = c.backend;
    act(c.action);
    EXPECT_EQ(sent_params("model/select"), c.requests) << c.name;
  }
}

// The app takes provider, model, effort and route from the server's answer. A choice that sends
// two requests, one for the default and one for the thread, still yields a single notice and a
// single event.
TEST_F(PickerSelection, AnswerBecomesTheActiveModelWithOneNotice) {
  client_->base.results["model/select"] = select_result("openai", "gpt-4.1", "medium");
  // Set by hand so that the check below shows the choice closing the popup.
  app_->provider_menu_open = true;
  act(pa::SelectModel{"openai", "gpt-4.1", std::nullopt});
  EXPECT_EQ(app_->provider_id, "openai");
  EXPECT_EQ(app_->model_id, "gpt-4.1");
  EXPECT_EQ(app_->reasoning_effort, "medium");
  EXPECT_FALSE(app_->provider_menu_open);
  EXPECT_EQ(app_->model_route, std::nullopt);
  // The effort the server answered, not the one asked for (none).
  EXPECT_EQ(notices(), (std::vector<std::string>{"switched model to kelvo/openai/gpt-4.1 with reasoning medium."}));
  EXPECT_EQ(events(), (std::vector<std::string>{"model selected: kelvo/openai/gpt-4.1 (medium)"}));

  // A routed answer still carries gpt-x as its model, but the notice shows the route's label in
  // place of backend, provider and model.
  client_->base.results["model/select"] = select_result("openai", "gpt-x", "low", std::make_pair("fast", "Fast lane"));
  act(pa::SelectRoutingOption{"fast"});
  EXPECT_EQ(app_->model_route, std::make_optional(std::make_pair(std::string("fast"), std::string("Fast lane"))));
  EXPECT_EQ(notices().back(), "switched model to Fast lane with reasoning low.");
}

// The context window belongs to the model the server answered with, and is looked up again on each
// successful selection.
TEST_F(PickerSelection, ContextWindowFromTheProviderListElseTheCatalogue) {
  kelvo_protocol::ProvidersListResult list;
  kelvo_protocol::ProviderDescriptor local;
  local.id = "local";
  kelvo_api::inference_engine::ModelDescriptor m;
  m.id = "m1";
  m.context_window = 32000;
  local.models.push_back(m);
  list.providers.push_back(local);
  // Placed on the app directly, so the lookup has a provider list without a fetch. It holds one
  // model, m1, with a window of 32000.
  app_->provider_list = list;
  client_->base.results["model/select"] = select_result("local", "m1", "none");
  act(pa::SelectModel{"local", "m1", std::nullopt});
  EXPECT_EQ(app_->model_context_window, 32000u);
  // An id that is found nowhere clears the window; keeping the 32000 of the model before would
  // describe the wrong model.
  client_->base.results["model/select"] = select_result("local", "unknown-model", "none");
  act(pa::SelectModel{"local", "unknown-model", std::nullopt});
  EXPECT_EQ(app_->model_context_window, std::nullopt);
}

// Covers the two points where a selection can fail. If the first request fails, nothing changes
// and the second is not sent; if the thread's request fails, the first one has already taken
// effect.
TEST_F(PickerSelection, FailuresAreReportedAndKeepWhatTheyMust) {
  // Known starting values, so the check below can tell a kept model from one that was overwritten.
  app_->provider_id = "mock";
  app_->model_id = "mock-model";
  client_->base.errors["model/select"] = kelvo_protocol::JsonRpcError{-32000, "no such model", std::nullopt};
  app_->provider_menu_open = true;
  act(pa::SelectModel{"openai", "gpt-x", std::nullopt});
  EXPECT_EQ(app_->model_id, "mock-model");
  EXPECT_FALSE(app_->provider_menu_open);
  EXPECT_EQ(events(), (std::vector<std::string>{"error: model/select failed: no such model"}));
  // One request, not two: after the default is refused the thread's update is not attempted.
  EXPECT_EQ(sent_params("model/select").size(), 1u);

  // The default changed but the thread did not: the new model stays, and no
  // "switched model" notice claims success.
  client_->base.errors.clear();
  client_->base.results["model/select"] = select_result("openai", "gpt-x", "high");
  // Hits just the request with a threadId. The default request before it gets the gpt-x answer,
  // which is why model_id changes below although an error is reported.
  client_->thread_update_error = kelvo_protocol::JsonRpcError{-32602, "thread gone", std::nullopt};
  app_->recent_events.clear();
  act(pa::SelectModel{"openai", "gpt-x", std::nullopt});
  EXPECT_EQ(app_->model_id, "gpt-x");
  EXPECT_EQ(events(), (std::vector<std::string>{"error: model/select thread update failed: thread gone"}));
  // Looks through the whole timeline, so it also proves that the first failure above left no
  // success notice.
  for (const std::string& notice : notices()) EXPECT_FALSE(notice.starts_with("switched model to")) << notice;
}

// The config depends on the runner and the project folder. With /home/u/proj, unix-local uses that
// path as both root and working_dir, while docker keeps it as root but works in /workspace, the
// path inside the container.
TEST(PickedRunnerConfig, GivesEachBuiltInRunnerAWorkingFolder) {
  namespace pk = kelvo_tui::app::pickers;
  const std::optional<std::string> project = "/home/u/proj";
  struct Case {
    const char* provider;
    std::optional<std::string> folder;
    const char* config;
  };
  // The last two rows cover a missing folder and an empty one: both give JSON null, not a config
  // with an empty root. The "null" here is the serialized text of that value.
  const Case cases[] = {
      {"unix-local", project, R"({"root":"/home/u/proj","working_dir":"/home/u/proj"})"},
      {"docker", project, R"({"root":"/home/u/proj","working_dir":"/workspace"})"},
      {"computesdk", project, "null"},  // its own settings; the server says what it lacks
      {"docker", std::nullopt, "null"},
      {"unix-local", std::string(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelvo_base::to_json_string(pk::picked_runner_config(c.provider, c.folder)), c.config) << c.provider;
  }
}

// The event names the runner that was picked, while the notice shows the status the server
// answered with, so the two can differ. The three steps are an answer without an active runner,
// one with a runner, and an error.
TEST_F(PickerSelection, RunnerSelection) {
  // Left as constructed, so it names no active runner; the notice below then reads "runner:local"
  // even though docker was picked.
  kelvo_protocol::RunnersSelectResult none;
  client_->base.results["runners/select"] = kelvo_base::to_json(none);
  act(pa::SelectRunner{"docker", "docker"});
  // The project folder is mounted where the container's tools work.
  const std::string project = (scratch_.path() / "project").string();
  // The expected text is joined around the project path because the scratch folder differs from
  // run to run. The path goes in as it is, so it must hold no character that JSON would escape.
  EXPECT_EQ(sent_params("runners/select"),
            (std::vector<std::string>{R"({"destination_id":"docker","provider_id":"docker","config":{"root":")" +
                                      project +
                                      R"(","working_dir":"/workspace"},"manifest":{"entries":[],"mounts":[]}})"}));
  EXPECT_EQ(notices().back(), "runner:local");
  EXPECT_EQ(events(), (std::vector<std::string>{"runner selected: docker via docker"}));

  kelvo_protocol::RunnersSelectResult bound;
  // The label joins the runner and its state, giving "runner:docker:configured" below.
  bound.active = kelvo_protocol::RunnerStatus{"docker", "docker", "configured", std::nullopt};
  client_->base.results["runners/select"] = kelvo_base::to_json(bound);
  act(pa::SelectRunner{"docker", "docker"});
  EXPECT_EQ(notices().back(), "runner:docker:configured");

  // The message contains quotes to show that the server's text reaches the event unchanged.
  client_->base.errors["runners/select"] = kelvo_protocol::JsonRpcError{-32602, "unknown runner provider \"x\"", std::nullopt};
  app_->recent_events.clear();
  act(pa::SelectRunner{"x", "x"});
  EXPECT_EQ(events(), (std::vector<std::string>{"error: runners/select failed: unknown runner provider \"x\""}));
}

// Runs the whole path by key events: Ctrl+K opens the palette, the typed text narrows its rows,
// and Enter sends the selection. The typed text is the model's id, with a hyphen where its name
// has a space.
TEST_F(PickerSelection, PaletteFindsAModelByNameAndEnterSelectsIt) {
  kelvo_protocol::ProvidersListResult list;
  list.active_provider = "local";
  // A different model is active at first, so ending on zebra-coder proves that the filter and
  // Enter made the choice.
  list.active_model = "first";
  kelvo_protocol::ProviderDescriptor local;
  local.id = "local";
  kelvo_api::inference_engine::ModelDescriptor first;
  first.id = "first";
  kelvo_api::inference_engine::ModelDescriptor second;
  second.id = "zebra-coder";
  second.name = "Zebra Coder";
  local.models = {first, second};
  list.providers = {local};
  // Both answers are in place before the first key, because the model rows and the selection
  // depend on them.
  client_->base.results["providers/list"] = kelvo_base::to_json(list);
  client_->base.results["model/select"] = select_result("local", "zebra-coder", "none");
  // Finishes handling one key before the next is sent, so the query grows in typing order and
  // Enter acts on the complete text.
  auto press = [&](kelvo_term::KeyEvent key) { runtime_.block_on(app_->handle_key_event(key)); };
  press(kelvo_term::key(KeyCode::character(U'k'), kelvo_term::kControl));
  ASSERT_TRUE(app_->palette_open);
  for (char c : std::string("zebra-coder")) press(kelvo_term::key(KeyCode::character(static_cast<char32_t>(c))));
  press(kelvo_term::key(KeyCode::of(KeyCode::Kind::Enter)));
  EXPECT_FALSE(app_->palette_open);
  // The last request is the thread's. It has no reasoning key because the row's model lists no
  // efforts, although the server's answer says "none".
  EXPECT_EQ(sent_params("model/select").back(),
            R"({"selection":{"type":"manual","backend":"kelvo","provider":"local","model":"zebra-coder"},"threadId":"thread-1"})");
  EXPECT_EQ(app_->model_id, "zebra-coder");
}

// Settings follow the server's answer rather than the request. Each change adds one event and one
// notice, and a refused change leaves the old value in place.
TEST_F(PickerSelection, SettingsTakeTheServersAnswer) {
  using kelvo_api::inference_request::HostedWebSearchMode;
  kelvo_protocol::WebSearchSettings web;
  web.mode = HostedWebSearchMode::Cached;  // asked for live, the server keeps cached
  // The same answer serves both web search requests below. The first asks for live and is told
  // cached; the second then sends "cached" as its mode, which shows that the app adopted the
  // answer.
  client_->base.results["settings/set_web_search"] = Json{{"web_search", kelvo_base::to_json(web)}};
  client_->base.results["settings/set_shell"] =
      Json{{"shell", kelvo_base::to_json(kelvo_protocol::ShellSettings{"/bin/zsh", {"/bin/bash", "/bin/zsh"}})}};
  client_->base.results["settings/set_search_index"] = Json{{"search_index", Json{{"enabled", false}}}};
  app_->provider_menu_open = true;
  act(pa::SetWebSearchMode{HostedWebSearchMode::Live});
  // The scripted answer sets just the mode, yet the event and the notice name the external
  // provider, so that label comes from the choice itself.
  act(pa::SetWebSearchProvider{"tavily"});
  // A short name goes out and the server answers with the full path, /bin/zsh, which is what the
  // app stores and shows.
  act(pa::SetCommandShell{"zsh"});
  // Opened again right before the toggle, so the check below does not depend on whether the
  // actions above closed the popup.
  app_->provider_menu_open = true;
  act(pa::SetSearchIndex{false});
  EXPECT_EQ(sent_params("settings/set_web_search"),
            (std::vector<std::string>{R"({"mode":"live"})", R"({"mode":"cached","external_provider":"tavily"})"}));
  EXPECT_EQ(sent_params("settings/set_shell"), (std::vector<std::string>{R"({"shell":"zsh"})"}));
  EXPECT_EQ(app_->shell, "/bin/zsh");
  EXPECT_EQ(app_->shell_options, (std::vector<std::string>{"/bin/bash", "/bin/zsh"}));
  EXPECT_FALSE(app_->instant_regex_search);
  // The search-index toggle leaves the popup open.
  EXPECT_TRUE(app_->provider_menu_open);
  EXPECT_EQ(events(), (std::vector<std::string>{"web search provider selected: Cached hosted",
                                                "web search provider selected: tavily (external)",
                                                "shell command shell selected: /bin/zsh",
                                                "instant regex search: disabled"}));
  // Notices in the order of the four actions. Among them, the external search provider is the one
  // that asks for a restart.
  EXPECT_EQ(notices(), (std::vector<std::string>{"web search provider set to Cached hosted.",
                                                 "web search provider set to tavily (external). Restart Kelvo to apply.",
                                                 "shell command shell set to /bin/zsh.",
                                                 "instant regex search disabled."}));

  // The earlier results for these methods are still scripted; an entry in errors takes precedence
  // over them.
  client_->base.errors["settings/set_shell"] = kelvo_protocol::JsonRpcError{-32602, "shell is required", std::nullopt};
  client_->base.errors["settings/set_search_index"] = kelvo_protocol::JsonRpcError{-32000, "read only", std::nullopt};
  app_->recent_events.clear();
  // The blank name is not stopped in the app: the reported text is the server's own, so the
  // request did go out.
  act(pa::SetCommandShell{" "});
  act(pa::SetSearchIndex{true});
  // Both values are still those of the successful round: the path from the earlier answer, and
  // false although true was asked for.
  EXPECT_EQ(app_->shell, "/bin/zsh");
  EXPECT_FALSE(app_->instant_regex_search);
  EXPECT_EQ(events(), (std::vector<std::string>{"error: failed to set shell command shell: shell is required",
                                                "error: failed to set instant regex search: read only"}));
}

// Covers two kinds of popup row that do not select a chat model: one asks the server to resume a
// thread, the other changes the voice model.
TEST_F(PickerSelection, PopupThreadAndVoiceModelRowsOpenTheThreadAndSaveTheModel) {
  namespace mi = kelvo_tui::app::pickers::menu_item;
  // Makes the given row the popup's single, selected item and runs the popup's own selection, so
  // the dispatch by row type is tested and not just the action behind it. The list is replaced on
  // each call, which keeps index 0 valid.
  auto choose = [&](kelvo_tui::app::pickers::ProviderMenuItem row) {
    app_->provider_menu_items = {std::move(row)};
    app_->provider_menu_open = true;
    app_->provider_list_state.selected = 0;
    runtime_.block_on(kelvo_tui::testing::answered(*app_, app_->select_current_provider_menu_item()));
  };
  // The resume is made to fail, so the test needs no scripted thread; the request and the reported
  // error are enough to show that the row was dispatched.
  client_->base.errors["thread/resume"] = kelvo_protocol::JsonRpcError{-32000, "store offline", std::nullopt};
  kelvo_protocol::Thread thread;
  thread.id = "thread-2";
  choose(mi::Thread{std::make_shared<const kelvo_protocol::Thread>(thread)});
  EXPECT_EQ(sent_params("thread/resume").size(), 1u);
  EXPECT_EQ(events().back(), "error: thread resume failed: store offline");

  ::setenv("KELVO_CONFIG_DIR", scratch_.path().c_str(), 1);
  // The config folder variable is set just around this call, so that a config saved by the choice
  // lands in the scratch folder and not in the user's own.
  choose(mi::VoiceModelChoice{"openai", "whisper-1", "Whisper"});
  ::unsetenv("KELVO_CONFIG_DIR");
  EXPECT_FALSE(app_->provider_menu_open);
  EXPECT_EQ(app_->voice.model, "whisper-1");
  EXPECT_EQ(events().back(), "voice model: openai/whisper-1");
}

// Text inserted from a palette row replaces what the composer holds. A draft that was there is set
// aside in kept_draft, and Up swaps it back in and empties the slot, so it is restored once.
TEST_F(PickerSelection, PaletteRowKeepsTheDraftForUp) {
  app_->composer.insert_text("half-written prompt");
  act(pa::InsertText{"/imagegen "});
  EXPECT_EQ(app_->composer.text(), "/imagegen ");
  EXPECT_EQ(events(), (std::vector<std::string>{"draft kept: press Up to restore"}));
  runtime_.block_on(app_->handle_key_event(kelvo_term::key(KeyCode::of(KeyCode::Kind::Up))));
  EXPECT_EQ(app_->composer.text(), "half-written prompt");
  EXPECT_EQ(app_->kept_draft, std::nullopt);
  // A blank composer keeps nothing.
  app_->composer = kelvo_term::TextArea();
  // The event from the first half is dropped, so an empty list below proves that a blank composer
  // causes no "draft kept" message.
  app_->recent_events.clear();
  act(pa::InsertText{"Use the reviewer subagent to "});
  EXPECT_EQ(app_->composer.text(), "Use the reviewer subagent to ");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(app_->kept_draft, std::nullopt);
}

// --- the desktop's picker pages

kelvo_base::Task<void> open_model_page(TuiApp& app, std::string page) {
  // Wraps a plain call in a task so that block_on can run it inside the runtime. The page is taken
  // by value and lives in the coroutine's frame; the app is a reference and must outlive the task.
  app.open_native_model_picker(std::move(page));
  co_return;
}

// Waits for the model-list fetch to end, then takes it as the loop would.
kelvo_base::Task<bool> settle_model_list(TuiApp& app) {
  // Waits in steps of 1 ms of real time, up to 5000 of them, so a stuck fetch cannot hang the
  // test. With no task the loop ends at once. The app's fake clock does not move meanwhile, so
  // waiting does not age the kept list.
  for (int i = 0; i < 5000 && app.model_list_task && !app.model_list_task->is_finished(); ++i) {
    co_await kelvo_base::sleep(std::chrono::milliseconds(1));
  }
  // The finished fetch changes the app only when it is polled. The result is true when a shown
  // page took the list and false when the page was closed before.
  auto polling = app.poll_native_model_list();
  co_return co_await std::move(polling);
}

// Two models that differ on purpose. m1 has a name, the efforts low and high, and high as default;
// m2 has nothing but an id, so choosing it needs no effort page unless a test adds efforts.
kelvo_protocol::ProvidersListResult acme_models() {
  kelvo_protocol::ProvidersListResult list;
  list.active_provider = "acme";
  list.active_model = "m1";
  kelvo_protocol::ProviderDescriptor acme;
  acme.id = "acme";
  acme.name = "Acme";
  kelvo_api::inference_engine::ModelDescriptor one;
  one.id = "m1";
  one.name = "Model One";
  one.default_reasoning = "high";
  one.supported_reasoning = {{"low", "Quick"}, {"high", "Deep"}};
  kelvo_api::inference_engine::ModelDescriptor two;
  two.id = "m2";
  acme.models = {one, two};
  list.providers = {acme};
  return list;
}

// Puts the app on acme/m1 at effort low, with the list above as the server's answer. The current
// effort differs from m1's default, high, so tests can tell which of the two a page used.
class NativePickerPages : public PickerSelection {
 protected:
  void SetUp() override {
    PickerSelection::SetUp();
    // The app reads the time from here, so a test decides how old the kept model list is.
    app_->clock = &clock_;
    app_->provider_id = "acme";
    app_->model_id = "m1";
    app_->reasoning_effort = "low";
    client_->base.results["providers/list"] = kelvo_base::to_json(acme_models());
  }
  // Opens a page and lets its list arrive, so the loading state is already over on return. Tests
  // that check that state, or close the page early, call the two steps themselves.
  void open(std::string page) {
    runtime_.block_on(open_model_page(*app_, std::move(page)));
    runtime_.block_on(settle_model_list(*app_));
  }
  // Row titles in the order the palette ranks them for the current query, which is also the order
  // that palette_list_state.selected indexes.
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& match : app_->palette_matches()) out.push_back(match.entry->item.title);
    return out;
  }
  // Counts the list fetches since SetUp cleared the record. An unchanged count after opening a
  // page means that the kept list was used.
  std::size_t model_lists() const {
    return static_cast<std::size_t>(std::count_if(client_->base.sent.begin(), client_->base.sent.end(),
                                                  [](const auto& r) { return r.method == "providers/list"; }));
  }
  // Builds the current view against a surface of its own, so calling it does not disturb what a
  // test has published on another one.
  kelvo_tui::app::NativeViewState view() const {
    auto ends = kelvo_tui::app::NativeSurface::create();
    return kelvo_tui::app::native_view_state(*app_, ends.surface);
  }

  kelvo_tui::FakeClock clock_;
};

TEST_F(NativePickerPages, ModelsOncePerModelAndTheListKeptThirtySeconds) {
  // Opened without settling, so that the loading flag and its text can be seen before the list is
  // taken.
  runtime_.block_on(open_model_page(*app_, "models"));
  EXPECT_TRUE(app_->model_list_loading);
  ASSERT_TRUE(view().palette);
  EXPECT_EQ(view().palette->empty_text, "Loading models...");
  EXPECT_TRUE(runtime_.block_on(settle_model_list(*app_)));
  EXPECT_FALSE(app_->model_list_loading);
  EXPECT_EQ(model_lists(), 1u);

  // One row per model, named, with the provider and id beside the name and
  // the efforts searchable; the current model is selected and active.
  const std::string one = app_->provider_options.at(0).label;
  EXPECT_EQ(titles(), (std::vector<std::string>{one, app_->provider_options.at(1).label}));
  const auto& first = *app_->palette_matches().front().entry;
  EXPECT_EQ(first.item.detail, "Acme · m1");
  EXPECT_NE(std::find(first.item.keywords.begin(), first.item.keywords.end(), "high"), first.item.keywords.end());
  EXPECT_EQ(app_->palette_list_state.selected, std::optional<std::size_t>(0));
  auto v = view();
  ASSERT_EQ(v.palette->rows.size(), 2u);
  EXPECT_TRUE(v.palette->rows[0].active);
  EXPECT_FALSE(v.palette->rows[1].active);
  // The models page gives the current effort but no list of efforts; the third field is filled on
  // the effort page below.
  EXPECT_EQ(v.model_details, (kelvo_tui::app::NativeModelDetails{one, "low", {}}));

  // Within 30 s the efforts page fills from the kept list: the current
  // model's efforts, its current one selected.
  clock_.advance(std::chrono::seconds(29));
  open("effort");
  EXPECT_EQ(model_lists(), 1u);
  EXPECT_EQ(titles(), (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(app_->palette_list_state.selected, std::optional<std::size_t>(0));
  // Moving the selection is enough to change the effort in the view's details to "high"; nothing
  // has been accepted or sent yet.
  app_->palette_list_state.selected = 1;
  EXPECT_EQ(view().model_details, (kelvo_tui::app::NativeModelDetails{one, "high", {"low", "high"}}));

  // 29 + 1 makes exactly 30 s since the fetch, and the count goes to 2: at an age of 30 s the list
  // is already too old.
  clock_.advance(std::chrono::seconds(1));
  open("models");
  EXPECT_EQ(model_lists(), 2u);
}

TEST_F(NativePickerPages, EffortSelectionRoutingAndPermissions) {
  open("models");
  // Another model: its default effort; one whose efforts hold neither: the
  // first; none at all: no selection and the page's own empty text.
  kelvo_tui::app::pickers::ProviderOption other = app_->provider_options.at(0);
  // With another id the option is not the current model, so the app's effort low does not apply.
  // Its own default, high, is selected instead, at index 1 of low and high.
  other.model_id = "m9";
  app_->show_native_efforts(other);
  EXPECT_EQ(app_->palette_list_state.selected, std::optional<std::size_t>(1));
  // medium is not among low and high, so the selection falls back to index 0.
  other.reasoning = "medium";
  app_->show_native_efforts(other);
  EXPECT_EQ(app_->palette_list_state.selected, std::optional<std::size_t>(0));
  other.reasoning_efforts.clear();
  app_->show_native_efforts(other);
  EXPECT_FALSE(app_->palette_list_state.selected);
  EXPECT_EQ(view().palette->empty_text, "Model manages reasoning");

  // Under a routing option no model is in effect, and the details name it.
  app_->model_route = std::make_pair(std::string("auto-1"), std::string("Auto (fast)"));
  // provider_id and model_id still say acme/m1, yet its row is not active: a route takes
  // precedence over them.
  open("models");
  EXPECT_FALSE(view().palette->rows.at(0).active);
  EXPECT_EQ(view().model_details.model, "Auto (fast)");
  app_->model_route.reset();

  // Chosen because Plan ranks last of the four rows, so a selection stuck at the first row would
  // fail the check at the end.
  app_->policy_mode = kelvo_api::policy_mode::PolicyMode::Plan;
  app_->open_native_permissions();
  // The page lists the matches of an empty query, ranked by title.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Accept All", "Approve", "Bypass", "Plan"}));
  const auto matches = app_->palette_matches();
  for (const auto& match : matches) {
    EXPECT_EQ(match.entry->source_title, "Permissions");
    // The warning text must belong to the Bypass row alone; the other branch makes sure that no
    // other mode shows it.
    if (match.entry->item.title == "Bypass") {
      EXPECT_EQ(match.entry->item.detail, "Skip checks and approval prompts for tools");
    } else {
      EXPECT_NE(match.entry->item.detail, "Skip checks and approval prompts for tools");
    }
  }
  EXPECT_EQ(app_->palette_list_state.selected, std::optional<std::size_t>(3));  // Plan, in effect
}

// Return on the desktop's models page, as the key and as the window's
// command: a model with several efforts opens their page; a page with no
// row to take stays open (the list may still be coming), on both pages.
TEST_F(NativePickerPages, ReturnOnTheModelsPageOpensTheEffortsOrStays) {
  // Desktop features turn on the effort page step; with the terminal's features a choice is sent
  // directly.
  app_->features = kelvo_tui::app::SurfaceFeatures::desktop();
  // Both passes share one app and one request record, so the check for no "model/select" in the
  // second pass also covers the first.
  for (const bool by_key : {true, false}) {
    SCOPED_TRACE(by_key ? "Return" : "AcceptPaletteSelection");
    // The key acts on whatever page is open, while the window's command names the page it was sent
    // from; both must end in the same state.
    const auto accept = [&](std::string page) {
      if (by_key) {
        runtime_.block_on(app_->handle_key_event(kelvo_term::key(kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Enter))));
      } else {
        runtime_.block_on(kelvo_tui::app::handle_native_command(
            *app_, kelvo_tui::app::native_input::AcceptPaletteSelection{std::move(page)}));
      }
    };
    open("models");
    app_->palette_list_state.selected = 0;  // Model One: low and high
    accept("models");
    EXPECT_TRUE(app_->palette_open);
    EXPECT_EQ(app_->native_picker, std::optional<std::string>("effort"));
    EXPECT_EQ(titles(), (std::vector<std::string>{"low", "high"}));
    EXPECT_TRUE(sent_params("model/select").empty());

    // A copy of the model without efforts gives an effort page with no rows, so there is nothing
    // for Return to take.
    kelvo_tui::app::pickers::ProviderOption none = app_->provider_options.at(0);
    none.reasoning_efforts.clear();
    app_->show_native_efforts(none);
    accept("effort");
    EXPECT_TRUE(app_->palette_open);
    EXPECT_EQ(app_->native_picker, std::optional<std::string>("effort"));

    open("models");
    // Matches no row, which leaves the models page as empty as one whose list has not arrived.
    app_->palette_query = "no such model";
    ASSERT_TRUE(app_->palette_matches().empty());
    accept("models");
    EXPECT_TRUE(app_->palette_open);
    EXPECT_EQ(app_->native_picker, std::optional<std::string>("models"));
    // The page is still open by design, so it is closed here to give the next pass a clean start.
    app_->close_palette();
  }
}

// Choosing on the desktop's model pages: a model with several efforts
// opens its effort page first; the choice then shows the desktop a view
// marked as switching model, without a panel, before the selection is sent.
TEST_F(NativePickerPages, AChoiceShowsTheSwitchBeforeItIsSent) {
  client_->base.results["model/select"] = select_result("acme", "m1", "high");
  auto ends = kelvo_tui::app::NativeSurface::create();
  // Reads the latest view on the surface, or an empty pointer if none was published, so tests can
  // check that nothing was shown yet.
  const auto published = [&] {
    const auto latest = ends.view.borrow();
    return latest ? *latest : kelvo_tui::app::SharedViewState();
  };
  open("models");
  kelvo_tui::app::present_on_desktop(*app_, ends.surface);
  // No effort is given and m1 has two, so this opens the effort page; nothing is sent or
  // published.
  runtime_.block_on(app_->accept_palette_action(pa::SelectModel{"acme", "m1", std::nullopt}));
  EXPECT_EQ(app_->native_picker, std::optional<std::string>("effort"));
  EXPECT_TRUE(sent_params("model/select").empty());
  EXPECT_FALSE(published());

  // With the effort given there is nothing left to ask: the palette closes, the switching view is
  // published and the selection is sent.
  runtime_.block_on(app_->accept_palette_action(pa::SelectModel{"acme", "m1", "high"}));
  EXPECT_FALSE(app_->palette_open);
  const kelvo_tui::app::SharedViewState shown = published();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->switching_model);
  EXPECT_FALSE(shown->panel);
  EXPECT_EQ(shown->model_details.effort, "low");  // still the effort from before the switch
  // Counted rather than written as a number, since how many requests a choice needs depends on the
  // backend. The total at the end builds on it.
  const std::size_t per_choice = sent_params("model/select").size();
  EXPECT_GE(per_choice, 1u);
  EXPECT_EQ(app_->reasoning_effort, "high");
  // The next regular view no longer says so.
  EXPECT_FALSE(view().switching_model);

  // A model with one effort takes it at once; without a surface nothing is
  // published and nothing is redirected.
  open("models");
  // The scripted m2 has no efforts, so one is added to the option directly. The action below names
  // no effort, yet the request carries "only".
  app_->provider_options.at(1).reasoning_efforts = {{"only", "The one"}};
  runtime_.block_on(app_->accept_palette_action(pa::SelectModel{"acme", "m2", std::nullopt}));
  EXPECT_NE(sent_params("model/select").back().find(R"("reasoning":"only")"), std::string::npos)
      << sent_params("model/select").back();
  open("models");
  app_->features = kelvo_tui::app::SurfaceFeatures::terminal();
  // With the hook cleared and the terminal's features set, the same effortless choice of m1 that
  // opened the effort page above is now sent directly.
  app_->on_model_switch = nullptr;
  runtime_.block_on(app_->accept_palette_action(pa::SelectModel{"acme", "m1", std::nullopt}));
  EXPECT_FALSE(app_->palette_open);
  // Three choices were sent: m1 at high, m2, and m1 again. The first attempt, which opened the
  // effort page, adds nothing; at two requests per choice the total is 6.
  EXPECT_EQ(sent_params("model/select").size(), 3 * per_choice);
}

TEST_F(NativePickerPages, AFailedListIsReportedOnlyWhileAPageShows) {
  // The canned list is removed so that the error is the one scripted answer left for this method.
  client_->base.results.erase("providers/list");
  client_->base.errors["providers/list"] = kelvo_protocol::JsonRpcError{-32000, "offline", std::nullopt};
  open("models");
  EXPECT_TRUE(app_->model_list_failed);
  // The event carries the server's message, while the page's empty text below tells the user how
  // to try again.
  EXPECT_EQ(events().back(), "error: Could not load models: offline");
  EXPECT_EQ(view().palette->empty_text, "Could not load models. Reopen the picker to try again.");

  // Closed before the answer: nothing is said.
  app_->recent_events.clear();
  // Opened without settling, so the page can be closed while its fetch is still to be taken.
  runtime_.block_on(open_model_page(*app_, "models"));
  EXPECT_FALSE(app_->model_list_failed);  // a new page clears it
  app_->close_palette();
  // The fetch is still taken after the page closed, but its failure is dropped: no event, and the
  // failed flag stays false.
  EXPECT_FALSE(runtime_.block_on(settle_model_list(*app_)));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(app_->model_list_failed);
}

// Labels made without an app. Without a runner status the label is "runner:local"; without a
// selection mode it is backend, provider and model joined by slashes.
TEST(PickerLabels, RunnerStatusAndSelectionLabels) {
  namespace pickers = kelvo_tui::app::pickers;
  EXPECT_EQ(pickers::runner_status_label(std::nullopt), "runner:local");
  EXPECT_EQ(pickers::model_selection_mode_label(std::nullopt, "kelvo", "openai", "gpt-x"), "kelvo/openai/gpt-x");
  kelvo_api::inference_routing::model_selection_mode::Auto automatic;
  // The line break becomes a space, so a label supplied by the server stays on one line.
  automatic.label = "Cheap\nand fast";
  // In Auto mode the option's label replaces the joined names, even though backend, provider and
  // model are passed in.
  EXPECT_EQ(pickers::model_selection_mode_label(kelvo_api::inference_routing::ModelSelectionMode{automatic}, "kelvo",
                                                "openai", "gpt-x"),
            "Cheap and fast");
}

}  // namespace
