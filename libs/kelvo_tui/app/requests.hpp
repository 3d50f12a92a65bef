// How the UI sends its requests and reads their answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/rpc.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_tui::app {

// A request whose id names its purpose (the method name unless a caller
// gives another). `params` is always sent, {} when the method needs nothing:
// the server refuses a typed method's request without them.
kelvo_protocol::JsonRpcRequest make_request(std::string method, kelvo_base::Json params,
                                            std::optional<std::string> id = std::nullopt);

// The result, or throws kelvo_base::Error: an error response as its message
// followed by its code in parentheses, a response without result as
// "missing result".
kelvo_base::Json take_result(kelvo_protocol::JsonRpcResponse response);

// Sends the request; the task owns what it uses, so that it may be spawned
// and outlive its caller.
kelvo_base::Task<kelvo_protocol::JsonRpcResponse> owned_request(std::shared_ptr<kelvo_app_client::AppClient> client,
                                                                kelvo_protocol::JsonRpcRequest request);

// The response, or none when `deadline` on `clock` passed first, so that a
// silent server cannot hold a step that must end (a closing tab's flush,
// the palette's population) and the limit runs on a fake clock in tests.
// The request is then cancelled; it owns what it uses, so it may end after
// the caller. Throws what the client throws.
kelvo_base::Task<std::optional<kelvo_protocol::JsonRpcResponse>> request_before(
    std::shared_ptr<kelvo_app_client::AppClient> client, kelvo_protocol::JsonRpcRequest request,
    const TuiClock& clock, Instant deadline);

template <typename T>
T decode_response(kelvo_protocol::JsonRpcResponse response) {
  kelvo_base::Json result = take_result(std::move(response));
  try {
    return kelvo_base::from_json<T>(result);
  } catch (const kelvo_base::JsonError& error) {
    throw kelvo_base::Error(error.what());
  }
}

// Sends and decodes; none on any failure (for requests whose failure falls
// back to a default).
template <typename T>
kelvo_base::Task<std::optional<T>> request_or_none(kelvo_app_client::AppClient& client,
                                                   kelvo_protocol::JsonRpcRequest request) {
  try {
    auto sending = client.send_request(std::move(request));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    co_return decode_response<T>(std::move(response));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace kelvo_tui::app
