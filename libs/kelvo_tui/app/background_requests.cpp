/*
 * Runs requests as spawned tasks and brings their answers back to the loop. Each send appends an
 * entry to `background_requests`; its task fills the entry's slot and wakes the loop, and
 * finish_background_requests_if_ready() then takes the entry out and runs its handler. Only the
 * slot is guarded by a mutex; the list has no lock, so the task must not touch it.
 */
#include "kelvo_tui/app/background_requests.hpp"

#include <algorithm>
#include <cstddef>

#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

// The request's outcome goes into the slot before the loop is woken, so the
// loop that wakes finds it there.
kelvo_base::Task<void> answer_into(kelvo_base::Task<kelvo_protocol::JsonRpcResponse> sending,
                                   std::shared_ptr<BackgroundRequest::Slot> slot, std::function<void()> wake) {
  std::optional<Answer> answer;
  try {
    answer.emplace(co_await std::move(sending));
  } catch (...) {
    // A failure travels as an answer too; Answer::take() rethrows it inside the handler.
    answer.emplace(std::current_exception());
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->answer = std::move(answer);
  }
  // The lock is released by now, so the woken loop need not wait for it. Calling an empty
  // std::function would throw.
  if (wake) wake();
}

}  // namespace

namespace {

ViewAnswerHandler redrawing(AnswerHandler then) {
  return [then = std::move(then)](Session& app, Answer answer) -> kelvo_base::Task<bool> {
    auto handling = then(app, std::move(answer));
    co_await std::move(handling);
    co_return true;
  };
}

}  // namespace

void Session::send_in_background(std::string key, kelvo_protocol::JsonRpcRequest request, AnswerHandler then) {
  send_in_background(std::move(key), std::move(request), redrawing(std::move(then)));
}

void Session::send_in_background(std::string key, kelvo_base::Task<kelvo_protocol::JsonRpcResponse> sending,
                                AnswerHandler then) {
  send_in_background(std::move(key), std::move(sending), redrawing(std::move(then)));
}

void Session::send_in_background(std::string key, kelvo_protocol::JsonRpcRequest request, ViewAnswerHandler then) {
  send_in_background(std::move(key), owned_request(client, std::move(request)), std::move(then));
}

void Session::send_in_background(std::string key, kelvo_base::Task<kelvo_protocol::JsonRpcResponse> sending,
                                ViewAnswerHandler then) {
  BackgroundRequest sent;
  sent.key = std::move(key);
  sent.slot = std::make_shared<BackgroundRequest::Slot>();
  // Checked before the new entry is appended, so it can't find itself. Of three sends under one
  // key, the first starts and the other two are held.
  if (background_request_pending(sent.key)) {
    sent.held = std::move(sending);
  } else {
    sent.task = kelvo_base::spawn(answer_into(std::move(sending), sent.slot, wake_loop));
  }
  sent.then = std::move(then);
  background_requests.push_back(std::move(sent));
}

void Session::send_next_held(std::string_view key) {
  for (BackgroundRequest& request : background_requests) {
    // Entries are appended in sending order, so the first held match is the oldest.
    if (request.key != key || !request.held) continue;
    kelvo_base::Task<kelvo_protocol::JsonRpcResponse> sending = std::move(*request.held);
    request.held.reset();
    request.task = kelvo_base::spawn(answer_into(std::move(sending), request.slot, wake_loop));
    return;
  }
}

bool Session::background_request_pending(std::string_view key) const {
  return std::any_of(background_requests.begin(), background_requests.end(),
                     [&](const BackgroundRequest& request) { return request.key == key; });
}

kelvo_base::Task<bool> Session::finish_background_requests_if_ready() {
  bool handled = false;  // a view changed
  std::size_t at = 0;
  // The size is read again on each pass, since a handler may append to the list or clear it while
  // awaited.
  while (at < background_requests.size()) {
    std::optional<Answer> answer;
    {
      std::lock_guard lock(background_requests[at].slot->mutex);
      answer = std::move(background_requests[at].slot->answer);
    }
    if (!answer) {
      ++at;
      continue;
    }
    // Out of the list before its handler runs: the handler may send more.
    ViewAnswerHandler then = std::move(background_requests[at].then);
    const std::string key = std::move(background_requests[at].key);
    // `at` stays put: the following entry moves into this place.
    background_requests.erase(background_requests.begin() + static_cast<std::ptrdiff_t>(at));
    // Goes out without waiting for the handler; what the handler sends under this key queues
    // behind it.
    send_next_held(key);
    auto handling = then(*this, std::move(*answer));
    handled |= co_await std::move(handling);
  }
  co_return handled;
}

void Session::abort_background_requests() {
  for (BackgroundRequest& request : background_requests) {
    // A held entry has no spawned task to abort. Handlers of dropped entries never run.
    if (request.task.valid()) request.task.abort();
  }
  background_requests.clear();
}

}  // namespace kelvo_tui::app
