// An attached agent backend is asked first; what it declines goes to the
// method table.
#include <gtest/gtest.h>

#include <map>

#include "kelvo_app_server/tests/app_server_fixture.hpp"

namespace kelvo_app_server::testing {
namespace {

// A scripted backend session: answers the methods it was given a result
// for, for the threads it owns, and declines everything else.
class ScriptedBackendBridge final : public AgentBackendBridge {
 public:
  ScriptedBackendBridge(std::string owned_thread, std::map<std::string, MethodOutcome> script)
      : owned_thread_(std::move(owned_thread)), script_(std::move(script)) {}
  std::string backend_id() const override { return "codex"; }

  kelvo_base::Task<std::optional<MethodOutcome>> handle(const JsonRpcRequest& request) override {
    auto found = script_.find(request.method);
    if (found == script_.end()) co_return std::nullopt;
    if (request.method != "initialize") {
      const kelvo_base::Json* thread = request.params ? request.params->find("threadId") : nullptr;
      if (!thread || *thread != kelvo_base::Json(owned_thread_)) co_return std::nullopt;
    }
    ++answered;
    co_return found->second;
  }
  int answered = 0;

 private:
  std::string owned_thread_;
  std::map<std::string, MethodOutcome> script_;
};

TEST_F(AppServerTest, BackendBridgeAnswersFirstAndDeclinesTheRest) {
  std::map<std::string, MethodOutcome> script;
  script["initialize"] = kelvo_base::Json{{"backend", "codex"}, {"provider", "openai"}, {"model", "gpt"},
                                          {"cwd", nullptr}, {"backendCapabilities", kelvo_base::Json{{"terminal", true}}}};
  script["turn/start"] = kelvo_base::Json{{"turnId", "ext-turn"}};
  script["thread/stats"] = JsonRpcError{-32000, "backend session failed", std::nullopt};
  auto bridge = std::make_shared<ScriptedBackendBridge>("ext-1", script);
  server_->set_agent_backend(bridge);

  EXPECT_EQ(exchange(R"({"id":1,"method":"initialize"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"backend":"codex","provider":"openai","model":"gpt","cwd":null,"backendCapabilities":{"terminal":true}}})");
  EXPECT_EQ(exchange(R"({"id":2,"method":"turn/start","params":{"threadId":"ext-1"}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"turnId":"ext-turn"}})");
  EXPECT_EQ(exchange(R"({"id":3,"method":"thread/stats","params":{"threadId":"ext-1"}})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"backend session failed"}})");
  // Another thread's turn is the runtime's: the table answers.
  EXPECT_EQ(exchange(R"({"id":4,"method":"turn/start","params":{"threadId":"other"}})"),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"thread not found: other","data":{"details":"thread not found: other"}}})");
  EXPECT_EQ(bridge->answered, 3);
  // Settings are the server's own; they name the attached backend.
  EXPECT_EQ(call(R"({"id":6,"method":"settings/get"})").at("result").at("default_backend"), kelvo_base::Json("codex"));

  auto second = std::make_shared<ScriptedBackendBridge>("ext-2", std::map<std::string, MethodOutcome>{});
  server_->set_agent_backend(second);
  EXPECT_EQ(call(R"({"id":5,"method":"initialize"})").at("result").at("backend"), kelvo_base::Json("kelvo"));
  EXPECT_EQ(bridge->answered, 3);
}

}  // namespace
}  // namespace kelvo_app_server::testing
