// A streamable-HTTP MCP server on 127.0.0.1 for the tests, on top of the
// fake model server: it answers initialize, tools/list and tools/call, can
// hand out a session id, reply by event stream, expire its session once,
// and records every request.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_ext_mcp/config.hpp"
#include "kelvo_ext_mcp/http_client.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace kelvo_ext_mcp_test {

using kelvo_base::Json;
using kelvo_fake_model_server::RecordedRequest;
using kelvo_fake_model_server::ScriptedResponse;

class LoopbackMcp {
 public:
  // Settings read on the server's thread; set them before the requests.
  std::optional<std::string> session_id = std::string("sess-1");
  std::atomic<bool> sse{false};
  std::atomic<bool> sse_left_open{false};  // the stream stays open after the reply
  std::atomic<int> expire_next{0};         // answer this many session requests with 404
  std::atomic<int> delete_status{200};
  Json tools = Json::array({Json{{"name", "search"}, {"description", "Searches"}}, Json{{"name", "write"}}});
  // tools/call: the result for (tool, arguments); an echo of the arguments by default.
  std::function<Json(const std::string&, const Json&)> call_result;
  // Replaces the whole answer to a method when set (name -> response).
  std::function<std::optional<ScriptedResponse>(const RecordedRequest&, const Json&)> override_reply;

  LoopbackMcp() {
    server_.set_fallback([this](const RecordedRequest& request) { return answer(request); });
  }

  // Handing out the address publishes the settings made before it: the
  // requests come from other threads or processes, through sockets, which
  // order nothing between this thread's writes and the server's reads.
  std::string url() const {
    std::lock_guard lock(settings_mutex_);
    return server_.base_url() + "/mcp";
  }
  kelvo_ext_mcp::McpServerConfig config(std::string name = "docs") const {
    kelvo_ext_mcp::McpServerConfig c;
    c.name = std::move(name);
    c.url = url();
    return c;
  }
  static kelvo_ext_mcp::McpHttpClientOptions options() {
    kelvo_ext_mcp::McpHttpClientOptions o;
    o.http = kelvo_fake_model_server::direct_client();
    return o;
  }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The JSON-RPC methods received in order ("DELETE" for a DELETE).
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.method == "DELETE") {
        out.push_back("DELETE");
        continue;
      }
      Json body = r.json();
      out.push_back(body.at("method").get_string());
    }
    return out;
  }
  kelvo_fake_model_server::FakeModelServer& server() { return server_; }

 private:
  ScriptedResponse reply(const Json& id, Json payload, bool is_error = false) const {
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {is_error ? "error" : "result", std::move(payload)}};
    ScriptedResponse response;
    if (sse) {
      std::vector<std::string> pieces{
          kelvo_fake_model_server::sse_frame(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})"),
          kelvo_fake_model_server::sse_frame(kelvo_base::to_json_string(message))};
      response = ScriptedResponse::event_stream(std::move(pieces));
      response.header("content-type", "text/event-stream");
      if (sse_left_open) response.then_stall();
    } else {
      response = ScriptedResponse::text(200, kelvo_base::to_json_string(message));
    }
    return response;
  }

  // GCC 12 at -O3 sees a string temporary of this function's as maybe uninitialized when it is inlined into the
  // desktop's program tests (a false positive: every path constructs it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  ScriptedResponse answer(const RecordedRequest& request) {
    { std::lock_guard lock(settings_mutex_); }  // sees the settings published by url()
    if (request.method == "DELETE") return ScriptedResponse::text(static_cast<std::uint16_t>(delete_status.load()), "");
    Json body = request.json();
    if (override_reply) {
      if (auto custom = override_reply(request, body)) return std::move(*custom);
    }
    const std::string& method = body.at("method").get_string();
    if (!body.contains("id")) return ScriptedResponse::text(202, "");
    const Json& id = body.at("id");
    if (method == "initialize") {
      ScriptedResponse response = reply(id, Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}});
      if (session_id) response.header("mcp-session-id", *session_id);
      return response;
    }
    if (request.header("mcp-session-id") && expire_next.load() > 0) {
      expire_next.fetch_sub(1);
      return ScriptedResponse::text(404, "gone");
    }
    if (method == "tools/list") return reply(id, Json{{"tools", tools}});
    if (method == "tools/call") {
      const Json& params = body.at("params");
      std::string tool = params.at("name").get_string();
      Json result = call_result ? call_result(tool, params.at("arguments"))
                                : Json{{"content", Json::array({Json{{"type", "text"},
                                                                     {"text", kelvo_base::to_json_string(
                                                                                  params.at("arguments"))}}})}};
      return reply(id, std::move(result));
    }
    return reply(id, Json{{"code", -32601}, {"message", "no " + method}}, true);
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  mutable std::mutex settings_mutex_;
  kelvo_fake_model_server::FakeModelServer server_;
};

}  // namespace kelvo_ext_mcp_test
