// Requests a key handler sends without awaiting their answers. A backend
// may answer late or never (a Codex that holds an interrupt queues every
// later command of its thread behind it), and the loop must go on drawing
// and reading keys meanwhile. What the handler did with the answer runs in
// the loop once the answer (or the failure) comes, as the interrupt's did:
// until then the UI shows the state before the answer.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_protocol/rpc.hpp"
#include "kelvo_tui/app/requests.hpp"

namespace kelvo_tui::app {

class TuiApp;

// What a request came to: its response, or what the client threw.
class Answer {
 public:
  explicit Answer(kelvo_protocol::JsonRpcResponse response) : outcome_(std::move(response)) {}
  explicit Answer(std::exception_ptr failure) : outcome_(std::move(failure)) {}
  // The response, or the client's exception rethrown, as awaiting the
  // request in place would have given them.
  kelvo_protocol::JsonRpcResponse take();

 private:
  std::variant<kelvo_protocol::JsonRpcResponse, std::exception_ptr> outcome_;
};

// Runs in the loop, like any handler, with the answer.
using AnswerHandler = std::function<kelvo_base::Task<void>(TuiApp&, Answer)>;
// The same, saying whether the view changed: a screen read again unchanged
// asks for no redraw. An AnswerHandler's answer always redraws.
using ViewAnswerHandler = std::function<kelvo_base::Task<bool>(TuiApp&, Answer)>;

// The handler of an answer decoded as T: `shown(app, result)` runs with it,
// and a failure is recorded as "<failing> failed: <message>".
template <typename T, typename Shown>
AnswerHandler decoded_answer(std::string failing, Shown shown) {
  // `app` is generic so that TuiApp is complete where this is used.
  return [failing = std::move(failing), shown = std::move(shown)](auto& app, Answer answer) -> kelvo_base::Task<void> {
    std::optional<T> result;
    try {
      result.emplace(decode_response<T>(answer.take()));
    } catch (const std::exception& error) {
      app.record_error(failing + " failed: " + error.what());
      co_return;
    }
    shown(app, std::move(*result));
  };
}

struct BackgroundRequest {
  // Names what the request is for, so that a handler can tell that the same
  // thing is already asked (an approval answered twice).
  std::string key;
  // Filled by the request's task, from any thread, before it wakes the loop.
  struct Slot {
    std::mutex mutex;
    std::optional<Answer> answer;
  };
  std::shared_ptr<Slot> slot;
  // Requests of one key go out one at a time, in the order sent (the modes
  // asked for land in the order chosen): a later one is held here until
  // the one before it is answered.
  std::optional<kelvo_protocol::JsonRpcRequest> held;
  kelvo_base::JoinHandle<void> task;
  ViewAnswerHandler then;
};

}  // namespace kelvo_tui::app
