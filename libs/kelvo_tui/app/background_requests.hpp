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
#include <string_view>
#include <variant>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_protocol/rpc.hpp"
#include "kelvo_tui/app/requests.hpp"

namespace kelvo_tui::app {

class Session;

class TuiApp;

// What a request (or a piece of work) came to: its value, or what it threw.
template <typename T>
class Finished {
 public:
  explicit Finished(T value) : outcome_(std::move(value)) {}
  explicit Finished(std::exception_ptr failure) : outcome_(std::move(failure)) {}
  // The value, or the exception rethrown, as awaiting the work in place
  // would have given them.
  T take() {
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome_)) std::rethrow_exception(*failure);
    return std::move(std::get<T>(outcome_));
  }

 private:
  std::variant<T, std::exception_ptr> outcome_;
};
using Answer = Finished<kelvo_protocol::JsonRpcResponse>;

// Runs in the loop, like any handler, with the answer.
using AnswerHandler = std::function<kelvo_base::Task<void>(Session&, Answer)>;
// The same, saying whether the view changed: a screen read again unchanged
// asks for no redraw. An AnswerHandler's answer always redraws.
using ViewAnswerHandler = std::function<kelvo_base::Task<bool>(Session&, Answer)>;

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

// The key of the requests that replace the UI's thread (a Pi branch, a
// thread picked to resume): they land one after the other, in the order
// picked, and the UI shows the thread it had until then.
inline constexpr std::string_view kThreadSwitchKey = "thread switch";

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
  // asked for land in the order chosen): a later one is held here, not
  // started, until the one before it is answered.
  std::optional<kelvo_base::Task<kelvo_protocol::JsonRpcResponse>> held;
  kelvo_base::JoinHandle<void> task;
  ViewAnswerHandler then;
};

namespace detail {

template <typename T>
kelvo_base::Task<kelvo_protocol::JsonRpcResponse> carried(kelvo_base::Task<T> work,
                                                          std::shared_ptr<std::optional<T>> box) {
  box->emplace(co_await std::move(work));
  co_return kelvo_protocol::JsonRpcResponse{};
}

}  // namespace detail

// Work of several requests that a handler awaited as one (reading a thread
// to resume it) sent the same way: `work` runs from a task of its own,
// after the earlier requests of `key`, and `then` runs in the loop with
// what it came to. `app` is generic so that TuiApp is complete here.
// `then(app, Finished<T>)` gives a Task<void>.
template <typename T, typename App, typename Then>
void run_in_background(App& app, std::string key, kelvo_base::Task<T> work, Then then) {
  auto box = std::make_shared<std::optional<T>>();
  app.send_in_background(
      std::move(key), detail::carried(std::move(work), box),
      AnswerHandler([box, then = std::move(then)](App& app, Answer answer) -> kelvo_base::Task<void> {
        std::optional<Finished<T>> outcome;
        try {
          answer.take();
          outcome.emplace(std::move(**box));
        } catch (...) {
          outcome.emplace(std::current_exception());
        }
        auto handling = then(app, std::move(*outcome));
        co_await std::move(handling);
      }));
}

}  // namespace kelvo_tui::app
