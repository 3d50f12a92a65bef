/*
 * Reads threads from the server by JSON-RPC requests and turns the answers into a thread, its
 * lifecycle state and a cursor for older history. The main path is resume::read_thread, which asks
 * to resume the thread and, depending on how the server refuses, falls back to a history page with
 * a snapshot or to a single full read. Paged answers pass through resumed_thread, which checks the
 * thread's id and the cursor before a caller sees them. The functions share no state; each request
 * carries the thread's id.
 */
#include "kelvo_tui/app/thread_resume.hpp"

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_tui/app/requests.hpp"

namespace kelvo_tui::app {

// Unlike resume::read_thread, this sets no page limit, tries no other request when resuming fails,
// and hands on the server's cursor fields as they came.
kelvo_base::Task<std::optional<kelvo_protocol::ThreadResumeResult>> read_thread(
    std::shared_ptr<kelvo_app_client::AppClient> client, std::string thread_id) {
  kelvo_protocol::ThreadResumeParams params;
  params.thread_id = std::move(thread_id);
  auto sending = client->send_request(make_request("thread/resume", kelvo_base::to_json(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  auto result = decode_response<kelvo_protocol::ThreadResumeResult>(std::move(response));
  if (!result.thread) co_return std::nullopt;
  co_return result;
}

std::uint64_t message_item_count(const kelvo_protocol::Thread& thread) {
  std::uint64_t count = 0;
  if (!thread.turns) return 0;
  for (const auto& turn : *thread.turns) {
    for (const auto& item : turn.items) {
      // Rests on the order of the item type's alternatives: the two message kinds must stay first,
      // or the count changes without any compile error.
      if (item.index() <= 1) ++count;  // UserMessage, AgentMessage
    }
  }
  return count;
}

}  // namespace kelvo_tui::app

namespace kelvo_tui::app::resume {

namespace {

using Client = std::shared_ptr<kelvo_app_client::AppClient>;

// Messages by which a server says it keeps no pageable history.
bool cannot_page(const kelvo_protocol::JsonRpcError& error) {
  // -32601 is JSON-RPC's "method not found". The other cases are known only by their exact text,
  // so a server that words them differently gets no full read and its error reaches the caller.
  return error.code == -32601 || error.message == "thread history requires a thread store" ||
         error.message == "thread/resume is unsupported by this backend" ||
         error.message == "thread store does not support bounded history pagination";
}

// Code and text must both match; another error with the same code does not lead to read_bounded.
bool missing_scope(const kelvo_protocol::JsonRpcError& error) {
  return error.code == -32012 && error.message == "forbidden: missing_scope";
}

// Stands in for resuming when the client lacks the scope for it. The history page supplies the
// turns and the cursor; the snapshot supplies the lifecycle state, and the thread itself if the
// page names none.
kelvo_base::Task<ResumedThread> read_bounded(Client client, std::string thread_id) {
  // Both requests are in flight together; each is awaited before either
  // answer is looked at, so neither is dropped half-way.
  auto page_request = request_history_page(client, thread_id, std::nullopt);
  auto snapshot_request = read_thread_snapshot(client, thread_id, false);
  auto page_task = kelvo_base::spawn(std::move(page_request));
  auto snapshot_task = kelvo_base::spawn(std::move(snapshot_request));
  std::exception_ptr page_error;
  std::exception_ptr snapshot_error;
  kelvo_protocol::JsonRpcResponse page_response;
  kelvo_protocol::ThreadReadResult snapshot;
  try {
    auto joining = page_task.join();
    page_response = co_await std::move(joining);
  } catch (...) {
    page_error = std::current_exception();
  }
  try {
    auto joining = snapshot_task.join();
    snapshot = co_await std::move(joining);
  } catch (...) {
    snapshot_error = std::current_exception();
  }
  // When both requests fail, the page's failure is the one thrown, whether it was raised while
  // waiting or is found on decoding; the snapshot's comes after it.
  if (page_error) std::rethrow_exception(page_error);
  auto page = decode_response<kelvo_protocol::ThreadHistoryReadResult>(std::move(page_response));
  if (snapshot_error) std::rethrow_exception(snapshot_error);
  // The page's thread is preferred because the snapshot was asked for without turns.
  std::optional<kelvo_protocol::Thread> thread = page.thread ? std::move(page.thread) : std::move(snapshot.thread);
  co_return resumed_thread(thread_id, std::move(thread), page.before, page.has_more, std::move(snapshot.lifecycle));
}

}  // namespace

kelvo_base::Task<kelvo_protocol::ThreadReadResult> read_thread_snapshot(Client client, std::string thread_id,
                                                                        bool include_turns) {
  kelvo_protocol::ThreadReadParams params{std::move(thread_id), include_turns};
  auto sending = client->send_request(make_request("thread/read", kelvo_base::to_json(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<kelvo_protocol::ThreadReadResult>(std::move(response));
}

kelvo_base::Task<kelvo_protocol::JsonRpcResponse> request_history_page(Client client, std::string thread_id,
                                                                       std::optional<std::string> cursor) {
  kelvo_protocol::ThreadHistoryReadParams params;
  params.thread_id = std::move(thread_id);
  params.limit = cursor ? kOlderPageLimit : kFirstPageLimit;
  params.before = std::move(cursor);
  auto sending = client->send_request(make_request("thread/history/read", kelvo_base::to_json(params)));
  // Left undecoded so that an error answer does not throw here: read_bounded decodes it only once
  // both of its requests have ended.
  co_return co_await std::move(sending);
}

kelvo_base::Task<kelvo_protocol::CommandsListResult> commands_list(Client client, std::string thread_id) {
  kelvo_base::JsonObject params;
  params.insert_or_assign("threadId", kelvo_base::Json(std::move(thread_id)));
  auto sending = client->send_request(make_request("commands/list", kelvo_base::Json(std::move(params))));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<kelvo_protocol::CommandsListResult>(std::move(response));
}

// With has_more false the cursor is dropped even if one was sent. With has_more true, "abc" is
// returned as it is, while an absent or empty cursor throws, since returning none would make a
// cut-off history look complete.
std::optional<std::string> page_cursor(bool has_more, const std::optional<std::string>& before) {
  if (!has_more) return std::nullopt;
  if (!before || before->empty()) throw kelvo_base::Error("history page is missing its next cursor");
  return before;
}

// An absent thread is not an error and skips the id check, but the cursor rule still holds: no
// thread, has_more true and no cursor throws.
ResumedThread resumed_thread(const std::string& thread_id, std::optional<kelvo_protocol::Thread> thread,
                             const std::optional<std::string>& before, bool has_more,
                             kelvo_api::lifecycle::TurnLifecycleSnapshot lifecycle) {
  if (thread && thread->id != thread_id) throw kelvo_base::Error("history response references another thread");
  ResumedThread out;
  out.cursor = page_cursor(has_more, before);
  out.thread = std::move(thread);
  out.lifecycle = std::move(lifecycle);
  return out;
}

kelvo_base::Task<ResumedThread> read_thread(Client client, std::string thread_id) {
  kelvo_protocol::ThreadResumeParams params;
  // Copied, not moved, because the fallbacks and the final id check below still need the id.
  params.thread_id = thread_id;
  params.limit = kFirstPageLimit;
  auto sending = client->send_request(make_request("thread/resume", kelvo_base::to_json(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  // Only two kinds of refusal have another way to read the thread; any other error goes on to
  // decode_response below.
  if (response.error) {
    if (missing_scope(*response.error)) {
      auto reading = read_bounded(client, thread_id);
      co_return co_await std::move(reading);
    }
    if (cannot_page(*response.error)) {
      auto reading = read_thread_snapshot(client, thread_id, true);
      kelvo_protocol::ThreadReadResult snapshot = co_await std::move(reading);
      // The snapshot was asked for with every turn, so the cursor stays absent and no older page
      // is requested.
      ResumedThread whole;
      whole.thread = std::move(snapshot.thread);
      whole.lifecycle = std::move(snapshot.lifecycle);
      co_return whole;
    }
  }
  auto resumed = decode_response<kelvo_protocol::ThreadResumeResult>(std::move(response));
  if (!resumed.thread) {
    // The thread may still be readable though not resumable. A server
    // without "thread/read" has no snapshot to give: the thread is unknown.
    kelvo_protocol::ThreadReadParams read_params{thread_id, false};
    auto sending_read = client->send_request(make_request("thread/read", kelvo_base::to_json(read_params)));
    kelvo_protocol::JsonRpcResponse read_response = co_await std::move(sending_read);
    // Only "method not found" leaves the thread absent. Any other error is handed to
    // decode_response, so a failed read is not mistaken for an unknown thread.
    if (!read_response.error || read_response.error->code != -32601) {
      resumed.thread = decode_response<kelvo_protocol::ThreadReadResult>(std::move(read_response)).thread;
    }
  }
  // The cursor and lifecycle come from the resume answer even when the thread came from
  // "thread/read", which was asked for without turns.
  co_return resumed_thread(thread_id, std::move(resumed.thread), resumed.before, resumed.has_more,
                           std::move(resumed.lifecycle));
}

}  // namespace kelvo_tui::app::resume
