// Prompts as users send them: a desktop tab's UI run headless over the real
// in-process server steers a running turn and queues the next prompt; the
// real `kelvo` in tmux turns a pasted image path into an attachment.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/local_client.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "native_view.hpp"
#include "support.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_testing::native_key;
using kelvo_cli_testing::view_where;

using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using namespace kelvo_tui::app;

// The server's client, keeping each request's method and whether it was
// answered without an error.
class RecordingClient final : public kelvo_app_client::AppClient {
 public:
  explicit RecordingClient(std::shared_ptr<kelvo_app_client::AppClient> inner) : inner_(std::move(inner)) {}
  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    const std::string method = request.method;
    auto sending = inner_->send_request(std::move(request));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    std::lock_guard lock(mutex_);
    answered_.push_back(method + (response.error ? " error: " + response.error->message : " ok"));
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return inner_->subscribe_events(); }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override {
    return inner_->subscribe_notifications();
  }
  std::vector<std::string> answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  std::shared_ptr<kelvo_app_client::AppClient> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> answered_;
};

kelvo_term::Event key_of(kelvo_term::KeyCode::Kind kind) { return kelvo_term::key(kelvo_term::KeyCode::of(kind)); }

template <typename Sender>
void type(Sender& input, std::string_view text) {
  for (char c : text) input.send(native_input::Event{native_key(static_cast<char32_t>(c))});
}

bool has_message(const NativeViewState& state, std::string_view text) {
  return std::any_of(state.messages.begin(), state.messages.end(),
                     [&](const NativeMessage& m) { return m.text.find(text) != std::string::npos; });
}


kelvo_base::Task<void> enter_queues_during_a_turn(kelvo_fake_model_server::FakeModelServer& server) {
  kelvo_config::Config config = kelvo_config::parse_config_toml(
      "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \"" + server.base_url() +
      "/v1\"\nprotocol = \"chat_completions\"\nmodels = [\"fake-model\"]\n");
  auto building = kelvo::bootstrap::build_runtime_with_config(std::move(config), kelvo::args::CliOptions{});
  kelvo::bootstrap::BuiltRuntime built = co_await std::move(building);
  auto app_server = kelvo_app_server::AppServer::create(built.runtime);
  auto client = std::make_shared<RecordingClient>(std::make_shared<kelvo_app_server::LocalAppClient>(app_server));
  const std::filesystem::path project = std::filesystem::current_path();
  auto starting = TuiApp::start_in_project(client, ProjectRoot(project_root::Local{project}), "", tui_startup::New{},
                                           nullptr);
  std::unique_ptr<TuiApp> app = co_await std::move(starting);
  app->policy_mode = kelvo_api::policy_mode::PolicyMode::Bypass;

  auto [surface, view, input] = NativeSurface::create();
  auto loop = kelvo_base::spawn(run_surface(*app, &surface, std::nullopt, false));
  input.send(native_input::Event{native_key('l', kelvo_term::kControl)});  // the status lines into the view

  type(input, "first prompt");
  input.send(native_input::Event{key_of(kelvo_term::KeyCode::Kind::Enter)});
  // The first model answer asked for the command: the turn now waits on it.
  auto running = view_where(view, [](const NativeViewState& s) {
    const auto seen = [&](std::string_view kind) {
      return std::any_of(s.status_messages.begin(), s.status_messages.end(),
                         [&](const std::string& line) { return line.starts_with(kind); });
    };
    return s.active_turn_id && seen("tool.call_started") && !seen("tool.call_completed");
  });
  EXPECT_TRUE(co_await std::move(running));

  // On the desktop, Enter with text during a turn queues the prompt for the
  // next turn instead of steering the running one.
  type(input, "queued next");
  input.send(native_input::Event{key_of(kelvo_term::KeyCode::Kind::Enter)});
  auto queued = view_where(view, [](const NativeViewState& s) {
    return std::find(s.status_messages.begin(), s.status_messages.end(), "queued 1 prompt") != s.status_messages.end();
  });
  SharedViewState queued_state = co_await std::move(queued);
  EXPECT_TRUE(queued_state);
  if (queued_state) {
    EXPECT_FALSE(has_message(*queued_state, "steer: queued next"));
  }

  auto finished = view_where(view, [](const NativeViewState& s) { return has_message(s, "second done") && !s.active_turn_id; });
  SharedViewState done = co_await std::move(finished);
  EXPECT_TRUE(done);
  const std::vector<std::string> answered = client->answered();
  EXPECT_EQ(std::find(answered.begin(), answered.end(), "turn/steer ok"), answered.end())
      << kelvo_base::join(answered, ", ");
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 3u);
  if (requests.size() == 3) {
    // The running turn never saw the queued prompt; the turn after it did.
    EXPECT_EQ(requests[1].body.find("queued next"), std::string::npos) << requests[1].body;
    EXPECT_NE(requests[2].body.find("queued next"), std::string::npos) << requests[2].body;
  }
  { auto dropped = std::move(input); }
  auto joining = loop.join();
  co_await std::move(joining);
}

TEST(TuiPromptsHeadless, EnterDuringATurnQueuesThePromptForTheNextTurn) {
  kelvo_cli_testing::ScratchWorkspace scratch;
  kelvo_fake_model_server::FakeModelServer server;
  // The command holds the turn for 4 s (its yield is longer): time to type.
  server.enqueue(chat_completions_tool_call("call_sleep", "exec_command",
                                            Json{{"cmd", "sleep 4"}, {"yield_time_ms", 20000}}));
  server.enqueue(chat_completions_text("first done"));
  server.enqueue(chat_completions_text("second done"));
  kelvo_base::Runtime runtime;
  runtime.block_on(enter_queues_during_a_turn(server));
}

class TuiPromptsProgramTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiPromptsProgramTest, APastedImagePathIsSentAsAnImage) {
  if (!kelvo_cli_test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  using kelvo_cli_test::shell_quoted;
  kelvo_fake_model_server::FakeModelServer server;
  // The Responses protocol takes image input.
  server.enqueue(kelvo_fake_model_server::responses_text("a fine picture"));
  use_fake_provider(server.base_url(), "responses");
  std::ofstream(root_ / "work" / "my shot.png", std::ios::binary) << "PNGBYTES";

  start({});
  ASSERT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("Ask Kelvo to work on this repo") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  // A bracketed paste of a quoted relative name: an attachment, not text.
  tmux("set-buffer -b shot " + shell_quoted("'my shot.png'"));
  tmux("paste-buffer -p -b shot -t ui");
  tmux("send-keys -t ui -l " + shell_quoted("describe it"));
  ASSERT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("describe it") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  EXPECT_EQ(tmux("capture-pane -p -t ui").find("'my shot.png'"), std::string::npos) << tmux("capture-pane -p -t ui");
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("a fine picture") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  EXPECT_NE(tmux("capture-pane -p -t ui").find("attached image: my shot.png"), std::string::npos)
      << tmux("capture-pane -p -t ui");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("data:image/png;base64," + kelvo_base::base64_encode("PNGBYTES")), std::string::npos)
      << requests[0].body;
  tmux("send-keys -t ui C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
}

// A model the catalogue lists as text-only refuses the prompt that carries
// the image and stores none of it, so the thread's next, text-only prompt is
// answered.
TEST_F(TuiPromptsProgramTest, AnImageForAModelWithoutImageInputIsRefusedAndTheThreadGoesOn) {
  if (!kelvo_cli_test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  using kelvo_cli_test::shell_quoted;
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "plain answer";
  kelvo_fake_model_server::FakeModelServer server(options);
  std::ofstream(root_ / "config" / "config.toml") << "model = \"kelvo/openrouter/z-ai/glm-5.3\"\n";
  extra_env_ = " OPENROUTER_API_KEY=sk-or-test KELVO_OPENROUTER_BASE_URL=" + shell_quoted(server.base_url() + "/api/v1");
  std::ofstream(root_ / "work" / "shot.png", std::ios::binary) << "PNGBYTES";

  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  tmux("set-buffer -b shot " + shell_quoted("shot.png"));
  tmux("paste-buffer -p -b shot -t ui");
  type("what is in it");
  ASSERT_TRUE(shows("what is in it")) << screen();
  keys("Enter");
  // The refusal wraps across rows at its words: read the screen as one
  // text, each run of blanks and row breaks as one blank.
  const auto unwrapped = [&] {
    std::string text;
    for (char c : screen()) {
      const bool blank = c == ' ' || c == '\n';
      if (!blank || text.empty() || text.back() != ' ') text += blank ? ' ' : c;
    }
    return text;
  };
  ASSERT_TRUE(eventually([&] { return unwrapped().find("The prompt is back in the composer") != std::string::npos; }))
      << screen();
  EXPECT_NE(unwrapped().find("model z-ai/glm-5.3 of provider openrouter does not support image input"),
            std::string::npos)
      << screen();
  // Nothing went to the model (its provider's model list may be read).
  for (const auto& request : server.requests()) EXPECT_TRUE(request.path().ends_with("/models")) << request.target;

  // The text and the image came back; the line is cleared, and Backspace in
  // the empty composer, pressed twice, detaches the image.
  EXPECT_TRUE(shows("▌ what is in it")) << screen();
  EXPECT_TRUE(shows("image shot.png")) << screen();
  keys("C-u");
  ASSERT_TRUE(hides("▌ what is in it")) << screen();
  keys("BSpace");
  ASSERT_TRUE(shows("Backspace again removes it")) << screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  keys("BSpace");
  ASSERT_TRUE(hides("attached images")) << screen();
  keys("C-l");
  EXPECT_TRUE(shows("detached image shot.png")) << screen();
  keys("C-l");
  type("just text");
  keys("Enter");
  ASSERT_TRUE(shows("plain answer")) << screen();
  // Only the text prompt was sent (a model list may be asked for too).
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.body.find("data:image/png"), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find("what is in it"), std::string::npos) << request.body;
  }
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
}

}  // namespace
