// The Responses WebSocket transport: a connection that stays open between
// turns of one conversation, so that a later turn sends only the input items
// that are new since the previous response.
//
//   if (auto stream = co_await response_websocket::try_websocket_stream(params, body, state, search)) ...
//   else  // unavailable (cooling down, refused, unreachable): send over SSE
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_ext_openai_responses/response_events.hpp"
#include "kelvo_http_kit/websocket.hpp"

namespace kelvo_ext_openai_responses {

struct ClientToolSearchContext;
struct WrittenInput;

namespace response_websocket {

namespace pe = kelvo_api::provider_error;

// KELVO_RESPONSES_TRANSPORT "websocket" / "http" (exactly); otherwise the
// OpenAI API and ChatGPT hosts use the WebSocket.
bool websocket_requested(std::string_view base_url);

struct SessionKey {
  std::string base_url;
  std::string conversation_id;
  std::string api_key;
  std::vector<std::pair<std::string, std::string>> headers;
  bool operator==(const SessionKey&) const = default;
};

// What the next request is compared with. Both trees are shared, never
// copied: the items with the response's record, the body with the stream
// that sent it (with a long answer, each is the answer's size).
struct LastResponse {
  kelvo_base::SharedJson output;  // the response's items, an array
  std::string response_id;
  kelvo_base::SharedJson request;  // the full body, not the incremental message

  // The items (none unless `output` is an array).
  std::span<const kelvo_base::Json> items() const noexcept {
    if (const auto* array = output.if_array()) return *array;
    return {};
  }
};

// One reusable connection. `lock` is held by one turn from before it connects
// or reuses the socket until its stream ends; the other fields are read and
// written only under it.
struct Session {
  kelvo_base::AsyncMutex lock;
  std::unique_ptr<kelvo_http_kit::WebSocket> socket;  // idle between turns only
  std::optional<LastResponse> last_response;
  std::optional<std::string> turn_state;
  std::optional<std::string> provider_request_id;
  std::optional<std::chrono::steady_clock::time_point> disabled_until;
};

inline constexpr std::chrono::seconds kCoolDown{300};
inline constexpr std::size_t kPruneAt = 64;
inline constexpr std::size_t kMaxMessageBytes = 16u << 20;
inline constexpr std::size_t kWriteBufferBytes = 128u << 10;

// The process-wide pool's session for `key` (created empty on first use;
// idle sessions are pruned when 64 or more are held and one is added).
std::shared_ptr<Session> session(SessionKey key);
std::size_t session_pool_size();

struct ConnectionParams {
  std::string base_url;
  std::string api_key;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string conversation_id;
  std::string provider_label = {};  // as failures name it
};

// "ws(s)://.../responses" for a base URL. Throws kelvo_base::Error.
std::string websocket_url(std::string_view base_url);

// The connected socket, or null when the WebSocket is unavailable (the
// session then cools down for 300 s). A refusal other than 404, 405, 426 or
// 501 throws its http_failure (pe::ProviderFailureError); bad URLs and
// headers throw kelvo_base::Error. The caller holds the session's lock.
kelvo_base::Task<std::unique_ptr<kelvo_http_kit::WebSocket>> connect_websocket(ConnectionParams params, Session& session);

// A StreamInterrupted failure of an open socket; forgets the last response
// and starts the cool-down.
pe::ProviderFailure socket_failure(Session& session, std::string message);

// The "response.create" message: only the new input and
// "previous_response_id" when the body continues `previous`.
kelvo_base::Json incremental_request(const kelvo_base::Json& body, const std::optional<LastResponse>& previous);

bool is_stale_previous_response_error(const kelvo_base::Json& event);

// The turn over the session of `params`, or none when the WebSocket is
// unavailable (the caller then uses SSE). Throws what connect_websocket throws.
// With `written`, the body's kept input is sent as its kept text (the first
// message only; it is let go of once written).
kelvo_base::Task<std::optional<kelvo_api::inference_engine::InferenceEventStreamPtr>> try_websocket_stream(
    ConnectionParams params, kelvo_base::SharedJson body, ResponsesStreamState state,
    std::shared_ptr<ClientToolSearchContext> context = nullptr, std::shared_ptr<const WrittenInput> written = nullptr);

}  // namespace response_websocket
}  // namespace kelvo_ext_openai_responses
