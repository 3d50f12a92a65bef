/*
 * Answers queue requests by action name and runs the loop that turns stored prompts into turns.
 * Both sides share the store, the edit leases and the history of delivered prompts under one
 * mutex, and actions that may free a prompt for delivery signal the loop through the notifier. For
 * each ready thread the loop asks the app server whether the thread is idle, then takes the mutex
 * again, marks the first prompt, starts the turn and removes the prompt. A first prompt that
 * carries an error holds back its whole thread until a request clears, removes or reorders it.
 */
#include "kelvo_cli/desktop_daemon/queue.hpp"

#include <iostream>
#include <set>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/thread_params.hpp"

namespace kelvo::desktop_daemon::queue {
namespace {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::JsonArray;

// Absent params, params that are no object and a missing key all give null, so callers need one
// check. The pointer refers into params and lasts only as long as they do.
const Json* member(const std::optional<Json>& params, std::string_view key) {
  return params && params->is_object() ? params->find(key) : nullptr;
}

std::optional<std::int64_t> integer(const std::optional<Json>& params, std::string_view key) {
  const Json* value = member(params, key);
  if (!value || !value->is_integer()) return std::nullopt;
  return value->as_i64();
}

std::int64_t require_id(const std::optional<Json>& params, std::string_view key, std::string_view missing) {
  auto id = integer(params, key);
  if (!id) throw Error(std::string(missing));
  return *id;
}

// The reference points into params. request() owns them in its coroutine frame, so it stays valid
// across that coroutine's awaits.
const std::string& require_string(const std::optional<Json>& params, std::string_view key, std::string_view missing) {
  const Json* value = member(params, key);
  if (!value || !value->is_string()) throw Error(std::string(missing));
  return value->get_string();
}

// An empty array is refused like a missing one, so neither "add" nor "saveEdit" can store a prompt
// with nothing to send.
const JsonArray& require_input(const std::optional<Json>& params) {
  const Json* value = member(params, "input");
  if (!value || !value->is_array() || value->get_array().empty()) throw Error("Missing input");
  return value->get_array();
}

// Each row becomes a two-element array: id 7 labelled "run tests" is written as [7, "run tests"].
Json rows_json(const std::vector<std::pair<std::int64_t, std::string>>& rows) {
  JsonArray out;
  out.reserve(rows.size());
  for (const auto& [id, label] : rows) out.push_back(Json::array({Json(id), Json(label)}));
  return Json(std::move(out));
}

JsonArray input_items(const Json& input) {
  const JsonArray* items = input.if_array();
  return items ? *items : JsonArray{};
}

// The first data-URL image of the input items.
std::optional<std::string> preview_of(const Json& input) {
  const JsonArray* items = input.if_array();
  if (!items) return std::nullopt;
  for (const Json& item : *items) {
    const Json* type = item.find("type");
    const Json* url = item.find("imageUrl");
    if (!type || *type != Json("image") || !url || !url->is_string()) continue;
    const std::string& text = url->get_string();
    if (text.size() > 10 && text.starts_with("data:image/")) return text;
  }
  return std::nullopt;
}

}  // namespace

// The returned function holds the shared pointer, so the app server lives at least as long as the
// function.
ServerRequests requests_of(std::shared_ptr<kelvo_app_server::AppServer> server) {
  return [server = std::move(server)](kelvo_protocol::JsonRpcRequest request) {
    return server->handle_request(std::move(request));
  };
}

// Plain new is used because the constructor is private and make_shared could not reach it. The
// clock decides when edit leases end; an empty one is replaced by the steady clock.
std::shared_ptr<Queue> Queue::open(ServerRequests server, const std::filesystem::path& path, Clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::shared_ptr<Queue>(new Queue(std::move(server), Store::open(path), std::move(clock)));
}

Queue::Queue(ServerRequests server, Store store, Clock clock)
    : server_(std::move(server)), clock_(std::move(clock)), store_(std::move(store)) {}

// Leases end lazily: no timer runs, and an expired one is dropped when somebody next asks. The
// result is a copy, so it stays usable after edits_ changes.
std::optional<Queue::Edit> Queue::editing(const std::string& thread) {
  if (edits_.empty()) return std::nullopt;
  auto found = edits_.find(thread);
  if (found == edits_.end()) return std::nullopt;
  if (clock_() >= found->second.deadline) {
    edits_.erase(found);
    return std::nullopt;
  }
  return found->second;
}

// Takes no mutex itself, so it may be called with mutex_ held, as steering does, or without it.
// Each call awaits its own answer, which is why a fixed id is enough.
kelvo_base::Task<Json> Queue::rpc(std::string method, Json params) {
  kelvo_protocol::JsonRpcRequest request;
  request.id = Json(1);
  request.method = std::move(method);
  request.params = std::move(params);
  auto answering = server_(std::move(request));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(answering);
  if (response.error) throw Error(response.error->message);
  if (!response.result) throw Error("App-server returned an empty result");
  co_return std::move(*response.result);
}

// Prompts held back by an error count too, since the store looks for rows of whatever state.
kelvo_base::Task<bool> Queue::is_empty() {
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  co_return store_.is_empty();
}

kelvo_base::Task<Json> Queue::request(std::optional<Json> params) {
  const Json* thread_value = member(params, "threadId");
  if (!thread_value || !thread_value->is_string()) throw Error("Missing threadId");
  const std::string thread = thread_value->get_string();

  // Held until the answer is ready, so each action is one step as seen by deliver() and by other
  // requests.
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);

  const Json* action_value = member(params, "action");
  std::string action = action_value && action_value->is_string() ? action_value->get_string() : std::string();
  // The lease covers the whole thread, not just the edited prompt, because moving or removing its
  // neighbours would also change the queue under the editor. Adding and listing stay possible.
  if ((action == "edit" || action == "move" || action == "take" || action == "steer") && editing(thread)) {
    throw Error("This queue is being edited in another window");
  }

  if (action == "add") {
    const JsonArray& input = require_input(params);
    const std::string& display = require_string(params, "display", "Missing display");
    store_.add(thread, display, input);
    wake();
    co_return rows_json(store_.rows(thread));
  }
  if (action == "list") {
    // Listing with a token also renews the lease: a window that lists every 20 seconds keeps it,
    // as each call sets the deadline to 60 seconds from now. Without a token the lease is left
    // alone.
    const Json* token = member(params, "token");
    if (token && token->is_string()) {
      auto live = editing(thread);
      if (!live || live->token != token->get_string()) throw Error(std::string(kEditExpired));
      edits_[thread].deadline = clock_() + kEditLease;
    }
    co_return rows_json(store_.rows(thread));
  }
  if (action == "edit") {
    std::int64_t id = require_id(params, "id", "Missing queue ID");
    // Throws when the prompt is gone, before a lease is made for it.
    QueuedPrompt prompt = store_.prompt(thread, id);
    std::string token = store_.edit_token();
    edits_[thread] = Edit{token, clock_() + kEditLease, id};
    co_return Json::array({Json(token), std::move(prompt.input)});
  }
  if (action == "move") {
    std::int64_t id = require_id(params, "id", "Missing queue ID");
    std::int64_t target = require_id(params, "targetId", "Missing targetId");
    const Json* after = member(params, "after");
    if (!after || !after->is_bool()) throw Error("Missing after");
    store_.move_prompt(thread, id, target, after->get_bool());
    wake();
    co_return rows_json(store_.rows(thread));
  }
  if (action == "take") {
    std::int64_t id = require_id(params, "id", "Missing queue ID");
    // Read before the removal, which deletes the input together with the row.
    QueuedPrompt prompt = store_.prompt(thread, id);
    store_.remove(thread, id);
    wake();
    co_return std::move(prompt.input);
  }
  if (action == "steer") {
    std::int64_t id = require_id(params, "id", "Missing queue ID");
    QueuedPrompt prompt = store_.prompt(thread, id);
    const Json* turn = member(params, "turnId");
    if (!turn || !turn->is_string()) throw Error("Steering requires an active turn");
    // Set only after the turn id is known to be present. If the call below throws, the prompt
    // keeps this text and stays held, since the turn may or may not have received it.
    store_.set_error(thread, id, std::string(kDeliveryInterrupted));
    Json steer{{"threadId", Json(thread)}, {"expectedTurnId", *turn}, {"input", prompt.input}};
    // Held across the call, so that no window edits the prompt meanwhile.
    auto steering = rpc("turn/steer", std::move(steer));
    co_await std::move(steering);
    store_.remove(thread, id);
    wake();
    co_return std::move(prompt.input);
  }
  if (action == "saveEdit" || action == "cancelEdit") {
    std::int64_t id = require_id(params, "id", "Missing queue ID");
    const std::string& token = require_string(params, "token", "Missing edit token");
    auto live = editing(thread);
    // Id and token must both match a live lease. Without a match "saveEdit" fails, while
    // "cancelEdit" changes nothing and still returns the rows.
    bool matches = live && live->id == id && live->token == token;
    if (action == "saveEdit") {
      if (!matches) throw Error(std::string(kEditExpired));
      const JsonArray& input = require_input(params);
      const std::string& display = require_string(params, "display", "Missing display");
      // Also clears the prompt's error, so it can be delivered again. The lease is erased only
      // afterwards, so a failed write leaves it in place for another try.
      store_.replace(thread, id, display, input);
      edits_.erase(thread);
      wake();
    } else if (matches) {
      edits_.erase(thread);
      wake();
    }
    co_return rows_json(store_.rows(thread));
  }
  if (action == "previews") {
    const Json* ids_value = member(params, "ids");
    std::vector<std::int64_t> ids;
    try {
      ids = kelvo_base::from_json<std::vector<std::int64_t>>(ids_value ? *ids_value : Json());
    } catch (const kelvo_base::JsonError& error) {
      throw Error(error.what());
    }
    std::set<std::int64_t> wanted(ids.begin(), ids.end());
    JsonArray out;
    // Walking the thread's own rows gives queue order and silently skips ids that are gone or
    // belong to another thread.
    for (const auto& [id, label] : store_.rows(thread)) {
      if (!wanted.contains(id)) continue;
      QueuedPrompt prompt = store_.prompt(thread, id);
      if (auto url = preview_of(prompt.input)) out.push_back(Json::array({Json(id), Json(*url)}));
    }
    co_return Json(std::move(out));
  }
  if (action == "delivered") {
    const std::string& turn = require_string(params, "turnId", "Missing turnId");
    // Searched from the newest entry. A turn that has dropped out of the history gives null, just
    // like an unknown one.
    for (auto it = delivered_.rbegin(); it != delivered_.rend(); ++it) {
      if (std::get<0>(*it) == thread && std::get<1>(*it) == turn) co_return Json(std::get<2>(*it));
    }
    co_return Json();
  }
  throw Error("Unknown queue action");
}

// Works in three steps: a short look at the lease, the app-server checks without the mutex so that
// windows are still served, then the send under the mutex.
kelvo_base::Task<void> Queue::deliver(const std::string& thread, std::set<std::string>& unresumed) {
  {
    auto locking = mutex_.lock();
    auto guard = co_await std::move(locking);
    if (editing(thread)) co_return;
  }
  std::optional<std::string> failure;
  if (unresumed.contains(thread)) {
    try {
      auto resuming = rpc("thread/resume", Json{{"threadId", Json(thread)}, {"limit", Json(1)}});
      co_await std::move(resuming);
      // Erased only on success, so a thread whose resume failed is resumed again at its next
      // delivery attempt.
      unresumed.erase(thread);
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (!failure) {
    try {
      auto reading = rpc("thread/read", Json{{"threadId", Json(thread)}, {"includeTurns", Json(false)}});
      Json result = co_await std::move(reading);
      kelvo_protocol::ThreadReadResult read;
      try {
        read = kelvo_base::from_json<kelvo_protocol::ThreadReadResult>(result);
      } catch (const kelvo_base::JsonError& error) {
        throw Error(error.what());
      }
      if (!read.thread) throw Error("Thread unavailable");
      const auto& status = read.thread->status;
      // A busy thread is no failure: the prompt stays unmarked and a later pass looks again.
      if (status.type != "idle" || status.active_turn_id) co_return;
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }

  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  try {
    // Lease and head are read anew because requests may have run during the checks. If prompt 8
    // was moved ahead of prompt 5 meanwhile, 8 is sent.
    if (editing(thread)) co_return;
    std::optional<QueuedPrompt> head = store_.head(thread);
    if (!head || head->error) co_return;
    if (failure) {
      // With an error on its head the thread is no longer ready, so the loop does not repeat the
      // failing call on every pass.
      store_.set_error(thread, head->id, *failure);
      co_return;
    }
    // Marked before sending: a crash before the removal leaves it held, never sent twice.
    store_.set_error(thread, head->id, std::string(kDeliveryInterrupted));
    std::optional<Json> started;
    std::string start_failure;
    try {
      auto starting = rpc("turn/start", Json{{"threadId", Json(thread)}, {"input", Json(input_items(head->input))}});
      started = co_await std::move(starting);
    } catch (const std::exception& error) {
      start_failure = error.what();
    }
    if (!started) {
      // Replaces the interruption mark with the actual reason. The prompt stays first and held,
      // and is not retried by itself.
      store_.set_error(thread, head->id, start_failure);
      co_return;
    }
    store_.remove(thread, head->id);
    const Json* turn_id = started->find("turnId");
    if (turn_id && turn_id->is_string()) {
      delivered_.emplace_back(thread, turn_id->get_string(), head->display);
      if (delivered_.size() > kDeliveredHistory) delivered_.pop_front();
    }
  } catch (const std::exception& error) {
    // Logged rather than thrown, so a store failure in one thread does not stop delivery for the
    // others.
    std::cerr << "Could not dispatch Zinto follow-up: " << kelvo_base::error_chain_text(error) << "\n";
  }
}

kelvo_base::Task<void> Queue::run(bool resume) {
  std::set<std::string> unresumed;
  if (resume) {
    auto locking = mutex_.lock();
    auto guard = co_await std::move(locking);
    // Taken once at the start: threads that get their first prompt later are not resumed.
    unresumed = store_.threads();
  }
  for (;;) {
    std::vector<std::string> ready;
    bool read_failed = false;
    {
      // This scope releases the mutex before deliver(), which locks it itself.
      auto locking = mutex_.lock();
      auto guard = co_await std::move(locking);
      try {
        ready = store_.ready_threads();
      } catch (const std::exception& error) {
        std::cerr << "Could not read Zinto queue: " << kelvo_base::error_chain_text(error) << "\n";
        // Keeps a failed read apart from an empty queue, which would wait for a wake without
        // limit; this way the read is tried again after the poll interval.
        read_failed = true;
      }
    }
    if (!read_failed && ready.empty()) {
      auto woken = wake_.notified();
      co_await std::move(woken);
      continue;
    }
    for (const std::string& thread : ready) {
      auto delivering = deliver(thread, unresumed);
      co_await std::move(delivering);
    }
    // The timer is needed because a thread turning idle or a lease running out calls no wake().
    // Whichever comes first, the wake or the interval (200 ms by default), starts the next pass.
    auto woken = wake_.notified();
    auto sleeping = kelvo_base::sleep(poll_interval_);
    auto waiting = kelvo_base::select(std::move(woken), std::move(sleeping));
    co_await std::move(waiting);
  }
}

}  // namespace kelvo::desktop_daemon::queue
