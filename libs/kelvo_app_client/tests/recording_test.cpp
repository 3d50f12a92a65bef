// What a recorded transcript keeps of a request: secrets are masked, the
// request itself reaches the server unchanged.
#include <gtest/gtest.h>

#include "kelvo_app_client/recording.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_app_client::transcript {
namespace {

// Stands in for the wrapped client. It stores the serialized request it was handed and replies
// with an empty result under the same id, so the test can compare what passed through with what
// was recorded.
class EchoClient final : public AppClient {
 public:
  kelvo_base::Task<JsonRpcResponse> send_request(JsonRpcRequest request) override {
    seen = kelvo_base::to_json_string(request);
    JsonRpcResponse response;
    response.jsonrpc = "2.0";
    response.id = request.id;
    response.result = kelvo_base::Json::object();
    co_return response;
  }
  std::unique_ptr<AppEventReceiver> subscribe_events() override { return nullptr; }
  std::unique_ptr<AppNotificationReceiver> subscribe_notifications() override { return nullptr; }
  std::string seen;
};

TEST(RecordingAppClient, MasksTokensKeysAndCommandEnvironments) {
  // Each case pairs a request with the exact params text expected in the transcript. Key order
  // counts, because the text is searched for as a substring. In the first case TOKEN_X is masked
  // while the null DROP entry stays null.
  struct Case {
    const char* request;
    const char* recorded_params;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"command/exec","params":{"command":["env"],"env":{"TOKEN_X":"s3cret","DROP":null}}})",
       R"({"command":["env"],"env":{"TOKEN_X":"<redacted>","DROP":null}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"turn/start","params":{"threadId":"t","mcpAuthToken":"abc"}})",
       R"({"threadId":"t","mcpAuthToken":"<redacted>"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"providers/configure","params":{"provider":"p","api_key":"sk-1"}})",
       R"({"provider":"p","api_key":"<redacted>"})"},
  };
  kelvo_base::Runtime loop;
  for (const auto& c : cases) {
    auto inner = std::make_shared<EchoClient>();
    TranscriptRecorder recorder;
    RecordingAppClient client(inner, recorder, "test");
    auto request = kelvo_base::from_json_text<JsonRpcRequest>(c.request);
    (void)loop.block_on(client.send_request(request));
    // Both sides go through the same serializer, so spacing in the raw case text cannot cause a
    // mismatch.
    EXPECT_EQ(inner->seen, kelvo_base::to_json_string(request)) << "the server sees the request as sent";
    std::string jsonl = recorder.jsonl();
    EXPECT_NE(jsonl.find(c.recorded_params), std::string::npos) << jsonl;
    // All three secrets are searched for in every transcript. abc keeps its quotes so that only a
    // whole JSON string matches, not those letters inside a longer word.
    for (const char* secret : {"s3cret", "\"abc\"", "sk-1"}) EXPECT_EQ(jsonl.find(secret), std::string::npos) << jsonl;
  }
}

}  // namespace
}  // namespace kelvo_app_client::transcript
