/*
 * Builds JSON-RPC requests, sends them from coroutines and unwraps the answers. A request goes
 * through one of two senders, and its response then goes to take_result, which turns an error
 * response into an exception. The bounded sender runs the plain one as a separate task and watches
 * the caller's clock beside it.
 */
#include "kelvo_tui/app/requests.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "kelvo_base/async/pending.hpp"
#include "kelvo_base/async/time.hpp"

namespace kelvo_tui::app {

kelvo_protocol::JsonRpcRequest make_request(std::string method, kelvo_base::Json params,
                                            std::optional<std::string> id) {
  kelvo_protocol::JsonRpcRequest request;
  // The id has to be built before `method` is moved on the next line; in the other order a request
  // without its own id would get an emptied string.
  request.id = kelvo_base::Json(id ? std::move(*id) : method);
  request.method = std::move(method);
  request.params = std::move(params);
  return request;
}

kelvo_base::Json take_result(kelvo_protocol::JsonRpcResponse response) {
  if (response.error) {
    // The server's message is for the user; its JSON-RPC code is not.
    throw kelvo_base::Error(response.error->message);
  }
  if (!response.result || response.result->is_null()) throw kelvo_base::Error("missing result");
  return std::move(*response.result);
}

namespace {

// How often the clock is looked at while the answer is awaited; an answer
// wakes the wait at once.
constexpr std::chrono::milliseconds kBoundedRequestPoll(20);

}  // namespace

kelvo_base::Task<kelvo_protocol::JsonRpcResponse> owned_request(std::shared_ptr<kelvo_app_client::AppClient> client,
                                                                kelvo_protocol::JsonRpcRequest request) {
  // `client` and `request` live in this coroutine's frame, which keeps the client alive until the
  // answer is in.
  auto sending = client->send_request(std::move(request));
  co_return co_await std::move(sending);
}

kelvo_base::Task<std::optional<kelvo_protocol::JsonRpcResponse>> request_before(
    std::shared_ptr<kelvo_app_client::AppClient> client, kelvo_protocol::JsonRpcRequest request,
    const TuiClock& clock, Instant deadline) {
  kelvo_base::Pending<kelvo_protocol::JsonRpcResponse> answer;
  const auto executor = co_await boost::asio::this_coro::executor;
  answer.start(executor, owned_request(std::move(client), std::move(request)));
  while (!answer.finished()) {
    const Instant now = clock.now();
    if (now >= deadline) co_return std::nullopt;  // `answer` cancels the request as it goes
    // The wait is cut to the time left: 50 ms before the deadline, the steps are 20, 20 and about
    // 10 ms.
    const auto step = std::min<std::chrono::nanoseconds>(kBoundedRequestPoll, deadline - now);
    auto waiting = kelvo_base::select(answer.ready(), kelvo_base::sleep(step));
    co_await std::move(waiting);
  }
  co_return answer.take();
}

}  // namespace kelvo_tui::app
