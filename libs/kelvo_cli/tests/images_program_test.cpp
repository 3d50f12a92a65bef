// Prompts with pictures through the real program, as a user runs it under
// env -i against servers on loopback: `exec --image` delivers the file's
// bytes to every provider that takes images, a model the catalogue lists as
// text-only refuses it before its turn, and a thread that holds an image goes
// on with such a model. Also what the providers' requests carry that a real
// server checks: a keyless local server gets no authorization header, and a
// Bedrock tool round goes back with its signed thinking.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::RecordedRequest;
using Env = std::vector<std::pair<std::string, std::string>>;

// The first bytes of a PNG, then a mark of this test: its base64 is what a
// request must carry.
std::string picture() {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  bytes += "kelvo-image-test-pixels";
  return bytes;
}

class ImagesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(scratch_.path());
    for (const char* dir : {"home", "work"}) fs::create_directories(root_ / dir);
    kelvo_base::write_file_atomic(root_ / "work" / "shot.png", picture());
  }

  // A data and configuration folder of its own per name, holding `toml`.
  fs::path data(const std::string& name, const std::string& toml) {
    const fs::path dir = root_ / ("data-" + name);
    fs::create_directories(dir);
    kelvo_base::write_file_atomic(dir / "config.toml", toml, 0600);
    return dir;
  }

  kelvo_base::ProcessOutput run(const fs::path& data_dir, std::vector<std::string> words, Env extra = {}) {
    Env env{{"HOME", (root_ / "home").string()},
            {"KELVO_CONFIG_DIR", data_dir.string()},
            {"KELVO_DATA_DIR", data_dir.string()}};
    for (auto& entry : extra) env.push_back(std::move(entry));
    return runtime_.block_on(kelvo_base::run_process(kelvo_program_options(std::move(words), root_ / "work", env),
                                                     kRunLimit, ""));
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 1}};
};

bool any_body_holds(const std::vector<RecordedRequest>& requests, std::size_t from, const std::string& text) {
  for (std::size_t i = from; i < requests.size(); ++i) {
    if (requests[i].body.find(text) != std::string::npos) return true;
  }
  return false;
}

// The same over what a server received, WebSocket messages included (the
// OpenAI Responses API may be spoken over one).
bool server_received(const FakeModelServer& server, std::size_t from, const std::string& text) {
  if (any_body_holds(server.requests(), from, text)) return true;
  for (const auto& message : server.websocket_messages()) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ImagesProgram, ExecImageReachesEveryProviderThatTakesImages) {
  FakeModelServer plain;
  auto certificates = kelvo_fake_model_server::make_test_certificates(
      {"api.anthropic.com", "api.openai.com", "generativelanguage.googleapis.com"});
  kelvo_fake_model_server::FakeServerOptions tunnel_options;
  tunnel_options.certificate_pem = certificates.certificate_pem;
  tunnel_options.private_key_pem = certificates.private_key_pem;
  tunnel_options.tls_inside_tunnel = true;
  FakeModelServer tunnel(tunnel_options);
  kelvo_base::write_file_atomic(root_ / "ca.pem", certificates.ca_pem);
  const Env proxied{{"HTTPS_PROXY", tunnel.base_url()}, {"SSL_CERT_FILE", (root_ / "ca.pem").string()}};

  struct Case {
    std::string name;
    std::string toml;
    std::string model;  // empty: the configuration's own
    Env env;
    FakeModelServer* server;
  };
  std::vector<Case> cases = {
      {"chat-completions", fake_provider_toml(plain.base_url()), "", {}, &plain},
      {"responses", fake_provider_toml(plain.base_url(), "responses"), "", {}, &plain},
      {"openrouter", "", "kelvo/openrouter/anthropic/claude-fable-5.2",
       {{"OPENROUTER_API_KEY", "sk-or-test"}, {"KELVO_OPENROUTER_BASE_URL", plain.base_url() + "/api/v1"}}, &plain},
      {"xai", "", "kelvo/xai/grok-4.7", {{"XAI_API_KEY", "xai-test"}, {"KELVO_XAI_BASE_URL", plain.base_url() + "/v1"}},
       &plain},
      {"bedrock", "", "kelvo/bedrock/global.anthropic.claude-sonnet-4-5-20250929-v1:0",
       {{"AWS_BEARER_TOKEN_BEDROCK", "bedrock-test"}, {"AWS_REGION", "us-east-1"}, {"BEDROCK_BASE_URL", plain.base_url()}},
       &plain},
      {"anthropic", "", "kelvo/anthropic/claude-fable-5-2", {{"ANTHROPIC_API_KEY", "sk-ant-test"}}, &tunnel},
      {"openai", "", "kelvo/openai/gpt-6.2-astra", {{"OPENAI_API_KEY", "sk-test"}}, &tunnel},
      {"gemini", "", "kelvo/gemini/gemini-3.1-pro-preview", {{"GEMINI_API_KEY", "gemini-test"}}, &tunnel},
  };
  const std::string sent = kelvo_base::base64_encode(picture());
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.server == &tunnel) c.env.insert(c.env.end(), proxied.begin(), proxied.end());
    const std::size_t before = c.server->request_count();
    std::vector<std::string> words{"exec", "--image", "shot.png"};
    if (!c.model.empty()) words.insert(words.end(), {"--model", c.model});
    words.push_back("describe the picture");
    const auto out = run(data(c.name, c.toml), words, c.env);
    EXPECT_EQ(out.status.code, 0) << out.stderr_bytes;
    EXPECT_NE(out.stdout_bytes.find("hello from kelvo"), std::string::npos) << out.stdout_bytes << out.stderr_bytes;
    EXPECT_TRUE(server_received(*c.server, before, sent)) << "no request carried the picture";
  }
}

// A file that cannot be sent is named, and nothing is stored or sent.
TEST_F(ImagesProgram, ExecNamesAnImageItCannotRead) {
  FakeModelServer server;
  const fs::path dir = data("missing", fake_provider_toml(server.base_url()));
  const auto out = run(dir, {"exec", "--image", "nope.png", "describe"});
  EXPECT_NE(out.status.code, 0);
  EXPECT_NE(out.stderr_bytes.find("--image nope.png: No such file or directory"), std::string::npos)
      << out.stderr_bytes;
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(stored_thread_count(dir), 0u);
}

// A text-only catalogue model refuses the picture before its turn: nothing
// reaches the server and no thread is left behind.
TEST_F(ImagesProgram, ATextOnlyModelRefusesThePictureBeforeItsTurn) {
  FakeModelServer server;
  const fs::path dir = data("text-only", "");
  const auto out = run(dir, {"exec", "--model", "kelvo/openrouter/z-ai/glm-5.3", "--image", "shot.png", "describe"},
                       {{"OPENROUTER_API_KEY", "sk-or-test"},
                        {"KELVO_OPENROUTER_BASE_URL", server.base_url() + "/api/v1"}});
  EXPECT_NE(out.status.code, 0);
  EXPECT_NE(out.stderr_bytes.find("model z-ai/glm-5.3 of provider openrouter does not support image input; the "
                                  "prompt was not sent"),
            std::string::npos)
      << out.stderr_bytes;
  // Nothing went to the model (its provider's model list may be read).
  for (const auto& request : server.requests()) EXPECT_TRUE(request.path().ends_with("/models")) << request.target;
}

// A thread that holds a picture goes on after /model switches it to a
// text-only model: that model gets a placeholder in the picture's place, and
// the stored picture stays.
TEST_F(ImagesProgram, AThreadWithAPictureGoesOnWithATextOnlyModel) {
  FakeModelServer server;
  const fs::path dir = root_ / "config";
  fs::create_directories(dir);
  kelvo_base::write_file_atomic(dir / "config.toml", fake_provider_toml(server.base_url()), 0600);
  const auto first = run(dir, {"exec", "--image", "shot.png", "describe"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_bytes;
  const std::vector<std::string> ids = stored_thread_ids(dir);
  ASSERT_EQ(ids.size(), 1u);
  const std::size_t before = server.request_count();

  // As the terminal UI's /model does for the focused thread, then a prompt.
  kelvo_cli_test::AppServerChild app(root_, {"app-server"}, {},
                                     {"OPENROUTER_API_KEY=sk-or-test",
                                      "KELVO_OPENROUTER_BASE_URL=" + server.base_url() + "/api/v1"});
  const Json chosen = app.call(1, "model/select",
                               R"({"selection":{"type":"manual","provider":"openrouter","model":"z-ai/glm-5.3"},)"
                               R"("threadId":")" + ids[0] + R"("})");
  ASSERT_NE(chosen.find("result"), nullptr) << kelvo_base::to_json_string(chosen);
  const Json turn = app.call(2, "turn/start", R"({"threadId":")" + ids[0] + R"(","prompt":"and now?"})");
  ASSERT_NE(turn.find("result"), nullptr) << kelvo_base::to_json_string(turn);
  const std::string completed = kelvo_cli_test::completed_params(app.until("turn/completed"));
  EXPECT_EQ(completed.find("failed"), std::string::npos) << completed;
  EXPECT_EQ(app.finish(), 0);

  const auto requests = server.requests();
  ASSERT_GT(requests.size(), before);
  const std::string sent = kelvo_base::base64_encode(picture());
  EXPECT_FALSE(any_body_holds(requests, before, sent)) << "the text-only model was sent the picture";
  EXPECT_TRUE(any_body_holds(requests, before, "[image omitted: the model does not take images]"))
      << requests.back().body;
  EXPECT_TRUE(any_body_holds(requests, before, "z-ai/glm-5.3")) << requests.back().body;

  std::string stored;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "threads" / ids[0])) {
    if (entry.is_regular_file()) stored += read_all(entry.path());
  }
  EXPECT_NE(stored.find(sent), std::string::npos) << "the stored picture is gone";
}

// While a text-only model's turn runs, a picture steered into it, or sent as
// the thread's next prompt, is refused before anything of it is kept.
TEST_F(ImagesProgram, ATextOnlyModelsRunningTurnRefusesASteeredPicture) {
  FakeModelServer server;
  server.set_fallback([](const RecordedRequest& request) {
    if (request.path().ends_with("/models")) return kelvo_fake_model_server::model_list({"z-ai/glm-5.3"});
    auto stalled = kelvo_fake_model_server::responses_text("finally");
    stalled.stall_before_headers = true;
    return stalled;
  });
  const fs::path dir = root_ / "config";
  fs::create_directories(dir);
  kelvo_base::write_file_atomic(dir / "config.toml", "model = \"kelvo/openrouter/z-ai/glm-5.3\"\n", 0600);
  kelvo_cli_test::AppServerChild app(root_, {"app-server"}, {},
                                     {"OPENROUTER_API_KEY=sk-or-test",
                                      "KELVO_OPENROUTER_BASE_URL=" + server.base_url() + "/api/v1"});
  const std::string thread = kelvo_cli_test::start_thread_in_work(app, root_);
  ASSERT_FALSE(thread.empty());
  const Json turn = app.call(10, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"work on it"})");
  ASSERT_NE(turn.find("result"), nullptr) << kelvo_base::to_json_string(turn);
  const std::string turn_id = turn.at("result").at("turnId").get_string();
  ASSERT_TRUE(server.wait_for_requests(1));

  const std::string image = R"({"type":"image","imageUrl":"data:image/png;base64,UE5H"})";
  const Json steered = app.call(11, "turn/steer",
                                R"({"threadId":")" + thread + R"(","expectedTurnId":")" + turn_id +
                                    R"(","input":[{"type":"text","text":"and this"},)" + image + "]}");
  const Json queued =
      app.call(12, "turn/start", R"({"threadId":")" + thread + R"(","input":[{"type":"text","text":"and this"},)" +
                                     image + "]}");
  for (const Json* refused : {&steered, &queued}) {
    ASSERT_NE(refused->find("error"), nullptr) << kelvo_base::to_json_string(*refused);
    EXPECT_EQ(refused->at("error").at("code"), Json(-32602));
    EXPECT_NE(refused->at("error").at("message").get_string().find(
                  "model z-ai/glm-5.3 of provider openrouter does not support image input"),
              std::string::npos)
        << kelvo_base::to_json_string(*refused);
  }
  server.release_stalls();
  const Json read = app.call(13, "thread/read", R"({"threadId":")" + thread + R"(","includeTurns":true})");
  EXPECT_EQ(kelvo_base::to_json_string(read).find("and this"), std::string::npos) << kelvo_base::to_json_string(read);
  EXPECT_EQ(app.finish(), 0);
}

// A local server without a key is sent no authorization header at all.
TEST_F(ImagesProgram, AKeylessCustomProviderSendsNoAuthorization) {
  for (const std::string protocol : {"chat_completions", "responses"}) {
    SCOPED_TRACE(protocol);
    FakeModelServer server;
    const auto out = run(data("keyless-" + protocol, fake_provider_toml(server.base_url(), protocol)), {"exec", "say hi"});
    ASSERT_EQ(out.status.code, 0) << out.stderr_bytes;
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
      EXPECT_EQ(request.header("authorization"), std::nullopt) << request.target;
    }
  }
}

std::string bedrock_event(const std::string& type, const Json& payload) {
  return kelvo_fake_model_server::event_stream_message(
      {{":event-type", type}, {":content-type", "application/json"}, {":message-type", "event"}},
      kelvo_base::to_json_string(payload));
}

// An Anthropic model on Bedrock thinks, then calls a tool: the next request
// carries that thinking with its signature ahead of the tool use, or Bedrock
// would refuse the round.
TEST_F(ImagesProgram, ABedrockToolRoundGoesBackWithItsSignedThinking) {
  FakeModelServer server;
  kelvo_fake_model_server::ScriptedResponse round;
  round.headers.emplace_back("content-type", "application/vnd.amazon.eventstream");
  const std::vector<std::string> pieces = {
      bedrock_event("messageStart", Json{{"role", "assistant"}}),
      bedrock_event("contentBlockDelta",
                    Json{{"contentBlockIndex", 0}, {"delta", Json{{"reasoningContent", Json{{"text", "list first"}}}}}}),
      bedrock_event("contentBlockDelta", Json{{"contentBlockIndex", 0},
                                              {"delta", Json{{"reasoningContent", Json{{"signature", "c2lnbmVk"}}}}}}),
      bedrock_event("contentBlockStop", Json{{"contentBlockIndex", 0}}),
      bedrock_event("contentBlockStart",
                    Json{{"contentBlockIndex", 1},
                         {"start", Json{{"toolUse", Json{{"toolUseId", "tu_1"}, {"name", "list_files"}}}}}}),
      bedrock_event("contentBlockDelta",
                    Json{{"contentBlockIndex", 1}, {"delta", Json{{"toolUse", Json{{"input", R"({"path":"."})"}}}}}}),
      bedrock_event("contentBlockStop", Json{{"contentBlockIndex", 1}}),
      bedrock_event("messageStop", Json{{"stopReason", "tool_use"}}),
  };
  for (const auto& piece : pieces) {
    round.body.push_back({kelvo_fake_model_server::BodyStep::Kind::Bytes, piece, {}});
  }
  server.enqueue(round);
  const auto out = run(data("bedrock-tools", ""),
                       {"exec", "--model", "kelvo/bedrock/global.anthropic.claude-sonnet-4-5-20250929-v1:0",
                        "list the files"},
                       {{"AWS_BEARER_TOKEN_BEDROCK", "bedrock-test"},
                        {"AWS_REGION", "us-east-1"},
                        {"BEDROCK_BASE_URL", server.base_url()}});
  ASSERT_EQ(out.status.code, 0) << out.stderr_bytes;
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u) << out.stderr_bytes;
  const Json replay = requests[1].json();
  EXPECT_NE(replay.find("additionalModelRequestFields"), nullptr);
  const Json* assistant = nullptr;
  for (const Json& message : replay.at("messages").get_array()) {
    if (message.at("role") == Json("assistant")) assistant = &message;
  }
  ASSERT_NE(assistant, nullptr) << requests[1].body;
  const auto& content = assistant->at("content").get_array();
  ASSERT_GE(content.size(), 2u) << requests[1].body;
  EXPECT_EQ(kelvo_base::to_json_string(content[0]),
            R"({"reasoningContent":{"reasoningText":{"text":"list first","signature":"c2lnbmVk"}}})");
  EXPECT_NE(content.back().find("toolUse"), nullptr) << requests[1].body;
}

#endif

}  // namespace
