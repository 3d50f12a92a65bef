/*
 * Keeps app.desktop_queue in step with the focused thread's prompt queue in the daemon and passes
 * on the user's changes. sync gives up an edit left on another thread, hands over local prompts
 * through transfer, and lists the rows when a refresh is due. New row lists go to replace_rows,
 * which also fetches missing previews. An edit starts in change, which gets a token, and ends in
 * finish_edit, which sends it back. Clearing next_refresh_at marks the rows as due for a new list.
 * When closing, flush hands over what it can within a time limit and writes out the rest.
 */
#include "kelvo_tui/app/surface/desktop_queue.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <set>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/file_context.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_base::Json;
using QueueRows = std::vector<std::pair<std::uint64_t, std::string>>;

// The daemon's turn input of a prompt: its text, then one item per image.
Json queue_input_json(const PendingPrompt& prompt) {
  // An empty text adds no item, so a prompt with two images and no text becomes two image items.
  std::vector<kelvo_protocol::TurnInputItem> input;
  if (!prompt.text.empty()) input.push_back({"text", prompt.text, std::nullopt, std::nullopt});
  for (const auto& image : prompt.images) input.push_back({"image", std::nullopt, std::nullopt, image.image_url});
  return kelvo_base::to_json(input);
}

kelvo_protocol::JsonRpcRequest queue_request(Json params) {
  kelvo_protocol::JsonRpcRequest request;
  request.id = Json(1);
  request.method = "desktop/queue";
  request.params = std::move(params);
  return request;
}

// The answer's result; throws kelvo_base::Error with the decoded error text.
kelvo_base::Task<Json> queue_ask(Session& app, Json params) {
  // The local shared_ptr keeps the client alive while the request is suspended, even if app.client
  // is replaced meanwhile.
  std::shared_ptr<kelvo_app_client::AppClient> client = app.client;
  auto sending = client->send_request(queue_request(std::move(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return take_result(std::move(response));
}

[[noreturn]] void bad_answer(std::string_view expected) {
  throw kelvo_base::Error("invalid desktop queue answer: expected " + std::string(expected));
}

// [[id, text], ...]: the rows, and the "previews" answer's [id, data URL].
QueueRows rows_of(const Json& result) {
  const kelvo_base::JsonArray* items = result.if_array();
  if (!items) bad_answer("an array of [id, text] pairs");
  QueueRows rows;
  rows.reserve(items->size());
  for (const Json& item : *items) {
    const kelvo_base::JsonArray* pair = item.if_array();
    // One malformed item rejects the whole answer, so no caller works with half a list.
    if (!pair || pair->size() != 2 || !(*pair)[0].is_uint() || !(*pair)[1].is_string()) {
      bad_answer("an array of [id, text] pairs");
    }
    rows.emplace_back(*(*pair)[0].as_u64(), (*pair)[1].get_string());
  }
  return rows;
}

std::vector<kelvo_protocol::TurnInputItem> items_of(const Json& result) {
  try {
    return kelvo_base::from_json<std::vector<kelvo_protocol::TurnInputItem>>(result);
  } catch (const kelvo_base::JsonError& error) {
    throw kelvo_base::Error(error.what());
  }
}

// Params in the daemon's member order: action, thread, then the rest.
Json queue_params(std::string_view action, const std::string& thread) {
  return Json{{"action", Json(std::string(action))}, {"threadId", Json(thread)}};
}

Json turn_or_null(const Session& app) { return app.active_turn_id ? Json(*app.active_turn_id) : Json(); }

void drop_row(DesktopQueue& queue, std::uint64_t id) {
  std::erase_if(queue.rows, [&](const auto& row) { return row.first == id; });
  queue.preview_paths.erase(id);
}

std::string error_text(const std::exception& error) { return error.what(); }

// A queued prompt taken back joins what the composer already holds, each
// attachment once.
void join_attachment(Session& app, PromptAttachment attachment) {
  if (std::find(app.attachments.begin(), app.attachments.end(), attachment) == app.attachments.end()) {
    app.attachments.push_back(std::move(attachment));
  }
}

constexpr auto kFlushPoll = std::chrono::milliseconds(10);

// One "desktop/queue" request that may run until `deadline` on the app's
// clock: its result, or none when it did not answer in time. Throws the
// decoded error text.
kelvo_base::Task<std::optional<Json>> ask_before(Session& app, Json params, Instant deadline) {
  auto asking = request_before(app.client, queue_request(std::move(params)), *app.clock, deadline);
  std::optional<kelvo_protocol::JsonRpcResponse> response = co_await std::move(asking);
  if (!response) co_return std::nullopt;
  co_return take_result(std::move(*response));
}

// The first local prompt whose thread has no start or steer in flight.
std::optional<std::size_t> free_prompt(const Session& app) {
  const std::string& focused = app.focused_thread_id();
  // Scanning from the front keeps each thread's own order, since a busy thread holds back all its
  // prompts. With prompts for A, B, B and a request pending for A, the result is index 1. A prompt
  // without a thread counts for the focused one.
  for (std::size_t i = 0; i < app.prompt_queue.prompts.size(); ++i) {
    const PendingPrompt& prompt = app.prompt_queue.prompts[i];
    const std::string& thread = prompt.thread_id ? *prompt.thread_id : focused;
    const bool busy = std::any_of(app.pending_turn_requests.begin(), app.pending_turn_requests.end(),
                                  [&](const PendingTurnRequest& r) { return r.thread_id == thread; });
    if (!busy) return i;
  }
  return std::nullopt;
}

// A closing tab keeps nothing after it ends: a prompt it could not hand
// over goes to standard error whole, for the user to send again.
void write_lost_prompt(std::ostream& out, const std::string& thread, const PendingPrompt& prompt,
                       const std::string& reason) {
  out << "kelvo: a queued prompt for thread " << thread << " was not handed to the desktop queue (" << reason
      << ")";
  if (!prompt.images.empty()) out << "; its " << prompt.images.size() << " image(s) are not kept";
  out << ". Its text:\n" << prompt.display << "\n";
}

}  // namespace

std::chrono::nanoseconds DesktopQueue::time_until_refresh(Instant now) const {
  // An unset refresh gives one full step here, although sync takes the same state as due at once;
  // a moment already past gives 0, not a negative wait.
  if (!next_refresh_at) return desktop_queue::kRefreshStep;
  if (*next_refresh_at <= now) return std::chrono::nanoseconds(0);
  return *next_refresh_at - now;
}

namespace desktop_queue {

// Refreshes fall on a grid counted from start. With a step of 1000 units and 2300 elapsed, the
// remainder is 300 and the result is now + 700. Exactly on the grid the remainder is 0 and a full
// step is added, so the result is always later than now. A now before start counts as 0 elapsed.
Instant next_refresh(Instant now, Instant start) {
  const std::int64_t step = kRefreshStep.count();
  const std::int64_t elapsed =
      now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() : 0;
  return now + std::chrono::nanoseconds(step - elapsed % step);
}

Instant next_refresh(Instant now) {
  static std::once_flag once;
  static Instant start;
  std::call_once(once, [&] { start = now; });
  return next_refresh(now, start);
}

bool in_use(const Session& app) { return app.remote_panel.attached; }

kelvo_base::Task<QueueRows> call(Session& app, Json params) {
  auto asking = queue_ask(app, std::move(params));
  Json result = co_await std::move(asking);
  co_return rows_of(result);
}

// Returns whether the rows changed, and asks for previews only where needed. Old rows 1:a, 2:b and
// new rows 1:a, 2:c, 3:d leave 1 unchanged with its preview kept, drop the preview of 2, and
// request 2 and 3. When 3 is the prompt just added, only 2 is requested.
kelvo_base::Task<bool> replace_rows(Session& app, QueueRows rows, const PendingPrompt* added) {
  DesktopQueue& queue = app.desktop_queue;
  if (rows == queue.rows) co_return false;
  // These views point into queue.rows and are dead once the rows are replaced below, so before
  // must not be read after that.
  std::map<std::uint64_t, std::string_view> before;
  for (const auto& [id, text] : queue.rows) before.emplace(id, text);
  std::set<std::uint64_t> unchanged;
  std::set<std::uint64_t> current;
  for (const auto& [id, text] : rows) {
    current.insert(id);
    auto found = before.find(id);
    if (found != before.end() && found->second == text) unchanged.insert(id);
  }
  std::erase_if(queue.preview_paths, [&](const auto& entry) { return !unchanged.contains(entry.first); });
  if (added && !rows.empty()) {
    // The daemon appends an added prompt: its own first image is the preview.
    const std::uint64_t last = rows.back().first;
    unchanged.insert(last);
    if (!added->image_paths.empty()) queue.preview_paths[last] = added->image_paths.front();
  }
  // The rows go in before the request, so they can be shown while previews are still on their way.
  queue.rows = std::move(rows);
  std::vector<std::uint64_t> wanted;
  for (const auto& [id, text] : queue.rows) {
    if (!unchanged.contains(id)) wanted.push_back(id);
  }
  if (wanted.empty()) co_return true;
  Json params = queue_params("previews", app.focused_thread_id());
  params.get_object().insert_or_assign("ids", kelvo_base::to_json(wanted));
  QueueRows previews;
  try {
    auto asking = queue_ask(app, std::move(params));
    Json result = co_await std::move(asking);
    previews = rows_of(result);
  } catch (const std::exception&) {
    // Previews are decoration: the rows stand without them.
    co_return true;
  }
  for (const auto& [id, url] : previews) {
    if (!current.contains(id) || unchanged.contains(id)) continue;
    if (auto path = app.desktop_queue.stored_images.materialize(url)) app.desktop_queue.preview_paths[id] = *path;
  }
  co_return true;
}

kelvo_base::Task<bool> transfer(Session& app) {
  bool changed = false;
  for (;;) {
    const std::optional<std::size_t> picked = free_prompt(app);
    if (!picked) co_return changed;
    std::optional<PendingPrompt> prompt = app.prompt_queue.remove(*picked);
    const std::string thread = prompt->thread_id ? *prompt->thread_id : app.focused_thread_id();
    Json params = queue_params("add", thread);
    params.get_object().insert_or_assign("display", Json(prompt->display));
    params.get_object().insert_or_assign("input", queue_input_json(*prompt));
    std::optional<QueueRows> rows;
    std::optional<std::string> failure;
    try {
      auto adding = call(app, std::move(params));
      rows = co_await std::move(adding);
    } catch (const std::exception& error) {
      failure = error_text(error);
    }
    if (!rows) {
      // An error does not prove that the daemon refused the prompt; it may have been added and
      // only the answer lost. Sending it again could queue it twice, so it is set aside for the
      // user to decide.
      app.prompt_admission.retain_recovery(thread, std::move(*prompt));
      app.record_error("Queue submission for " + thread + " could not be confirmed: " + *failure +
                       ". Check the queue and history before /retry or /retry discard.");
      app.desktop_queue.next_refresh_at.reset();
      changed = true;
      continue;
    }
    // The answer lists the rows of the prompt's own thread, which are only of use when that thread
    // is the one held here. It also counts as a refresh, so the next list can wait.
    if (app.desktop_queue.thread_id == thread) {
      app.desktop_queue.next_refresh_at = next_refresh(app.clock->now());
      auto replacing = replace_rows(app, std::move(*rows), &*prompt);
      // The await has to stand left of the || operator: with changed first, a true value would
      // skip the await.
      changed = (co_await std::move(replacing)) || changed;
    }
  }
}

kelvo_base::Task<bool> sync(Session& app) {
  const std::string thread = app.focused_thread_id();
  bool changed = false;
  if (app.desktop_queue.thread_id != thread) {
    // The cancel comes first because the reset below discards the token, and without it the row
    // could not be released before the edit expires.
    if (app.desktop_queue.edit) {
      auto cancelling = finish_edit(app, app.desktop_queue.edit->id, false);
      co_await std::move(cancelling);
    }
    changed = !app.desktop_queue.rows.empty();
    app.desktop_queue = DesktopQueue{};
    app.desktop_queue.thread_id = thread;
  }
  {
    auto moving = transfer(app);
    changed = (co_await std::move(moving)) || changed;
  }
  const Instant now = app.clock->now();
  if (app.desktop_queue.next_refresh_at && now < *app.desktop_queue.next_refresh_at) co_return changed;
  // Set before the request, so a failing daemon is asked again at the next step and not on each
  // sync.
  app.desktop_queue.next_refresh_at = next_refresh(now);
  Json params = queue_params("list", thread);
  // During an edit the list request carries the token, and a failure is reported as an unconfirmed
  // pause. Without an edit a failed list is silent and the old rows stay.
  if (app.desktop_queue.edit) params.get_object().insert_or_assign("token", Json(app.desktop_queue.edit->token));
  std::optional<QueueRows> rows;
  std::optional<std::string> failure;
  try {
    auto listing = call(app, std::move(params));
    rows = co_await std::move(listing);
  } catch (const std::exception& error) {
    failure = error_text(error);
  }
  std::optional<DesktopQueueEdit>& edit = app.desktop_queue.edit;
  if (!rows) {
    if (edit && !edit->error_shown) {
      app.record_error("Queue pause could not be confirmed: " + *failure);
      changed = true;
    }
    if (edit) edit->error_shown = true;
    co_return changed;
  }
  if (edit) {
    // error_shown limits a run of failures to one message. A list that succeeds clears it, which
    // counts as a change, and a later failure is reported again.
    changed = changed || edit->error_shown;
    edit->error_shown = false;
  }
  auto replacing = replace_rows(app, std::move(*rows), nullptr);
  changed = (co_await std::move(replacing)) || changed;
  co_return changed;
}

kelvo_base::Task<void> flush(Session& app) {
  auto flushing = flush(app, std::cerr);
  co_await std::move(flushing);
}

kelvo_base::Task<void> flush(Session& app, std::ostream& lost) {
  // One deadline covers the cancel request and the prompts together, so the limit does not grow
  // with the number of prompts.
  const Instant deadline = app.clock->now() + kFlushLimit;
  if (app.desktop_queue.edit) {
    // The daemon's row stays as it was; a lease that is not released here
    // expires by itself.
    const DesktopQueueEdit lease = *app.desktop_queue.edit;
    Json params = queue_params("cancelEdit", lease.thread_id);
    params.get_object().insert_or_assign("id", Json(lease.id));
    params.get_object().insert_or_assign("token", Json(lease.token));
    try {
      auto cancelling = ask_before(app, std::move(params), deadline);
      co_await std::move(cancelling);
    } catch (const std::exception&) {
      // the edit is dropped here either way; the lease lapses on its own
    }
    app.clear_prepared_prompt();
    app.desktop_queue.edit.reset();
  }
  // Each round settles finished turn requests, hands over the prompts whose threads are free, then
  // sleeps briefly if some are still held back. The deadline is checked after a round, so free
  // prompts get a try even when the cancel request used up the time.
  while (!app.prompt_queue.empty()) {
    auto finishing = app.finish_turn_requests_if_ready();
    co_await std::move(finishing);
    while (std::optional<std::size_t> picked = free_prompt(app)) {
      PendingPrompt prompt = *app.prompt_queue.remove(*picked);
      const std::string thread = prompt.thread_id ? *prompt.thread_id : app.focused_thread_id();
      std::string failure;
      // An error is tried once more, with the parameters built again because the first request
      // consumed them. A timeout ends the attempts, since the shared deadline has then passed.
      for (int attempt = 0; attempt < 2; ++attempt) {
        Json params = queue_params("add", thread);
        params.get_object().insert_or_assign("display", Json(prompt.display));
        params.get_object().insert_or_assign("input", queue_input_json(prompt));
        try {
          auto adding = ask_before(app, std::move(params), deadline);
          std::optional<Json> result = co_await std::move(adding);
          if (!result) {
            failure = "the desktop queue did not answer in time";
            break;
          }
          // Called for its check alone: a malformed answer throws and counts as a failed attempt.
          rows_of(*result);
          failure.clear();
          break;
        } catch (const std::exception& error) {
          failure = error_text(error);
        }
      }
      if (!failure.empty()) write_lost_prompt(lost, thread, prompt, failure);
    }
    if (app.prompt_queue.empty()) break;
    if (app.clock->now() >= deadline) {
      for (const PendingPrompt& prompt : app.prompt_queue.prompts) {
        write_lost_prompt(lost, prompt.thread_id ? *prompt.thread_id : app.focused_thread_id(), prompt,
                          "its thread's turn request did not finish in time");
      }
      app.prompt_queue.prompts.clear();
      break;
    }
    auto sleeping = kelvo_base::sleep(kFlushPoll);
    co_await std::move(sleeping);
  }
  lost.flush();
}

kelvo_base::Task<void> change(Session& app, std::uint64_t id, const NativeQueueAction& action) {
  DesktopQueue& queue = app.desktop_queue;
  const std::string thread = app.focused_thread_id();
  switch (action.kind) {
    case NativeQueueActionKind::Edit: {
      if (queue.edit || app.has_prepared_prompt()) co_return;
      Json params = queue_params("edit", thread);
      params.get_object().insert_or_assign("id", Json(id));
      // Filled only from a complete answer. On failure the composer, attachments and edit are left
      // as they were.
      std::pair<std::string, std::vector<kelvo_protocol::TurnInputItem>> taken;
      try {
        auto asking = queue_ask(app, std::move(params));
        Json result = co_await std::move(asking);
        const kelvo_base::JsonArray* pair = result.if_array();
        if (!pair || pair->size() != 2 || !(*pair)[0].is_string()) bad_answer("[token, input items]");
        taken = {(*pair)[0].get_string(), items_of((*pair)[1])};
      } catch (const std::exception& error) {
        app.record_error(error_text(error));
        co_return;
      }
      if (app.voice.recording) app.voice.cancel();
      app.desktop_queue.edit = DesktopQueueEdit{thread, std::move(taken.first), id, false};
      // A new text field replaces the old one, but app.attachments is kept and the row's
      // attachments join it, which is why join_attachment looks for duplicates.
      app.composer = composer::composer_textarea(app.theme);
      for (const kelvo_protocol::TurnInputItem& item : taken.second) {
        if (item.text) {
          // Attached documents go back into attachments, as they were sent.
          try {
            file_context::Edited edited = file_context::edit(*item.text);
            app.composer.insert_text(edited.text);
            for (PromptAttachment& attachment : edited.attachments) join_attachment(app, std::move(attachment));
          } catch (const std::exception&) {
            app.composer.insert_text(*item.text);
          }
        }
        if (item.image_url) {
          // Prefers a file in the lasting cache; if that fails, the data URL itself is attached,
          // so the image is not lost from the edit.
          if (auto path = stored_images::cache_inline(*item.image_url)) {
            join_attachment(app, PromptAttachment::file(*path));
          } else {
            join_attachment(app, PromptAttachment::image(*item.image_url));
          }
        }
      }
      co_return;
    }
    case NativeQueueActionKind::Remove:
    case NativeQueueActionKind::Steer: {
      // Both actions end with the row gone from the queue and differ only in the action sent.
      // items_of just checks the answer, and the refresh time is cleared on success and failure
      // alike, so the next sync fetches what the daemon really holds.
      const bool steer = action.kind == NativeQueueActionKind::Steer;
      Json params = queue_params(steer ? "steer" : "take", thread);
      params.get_object().insert_or_assign("id", Json(id));
      params.get_object().insert_or_assign("turnId", turn_or_null(app));
      try {
        auto asking = queue_ask(app, std::move(params));
        Json result = co_await std::move(asking);
        items_of(result);
        drop_row(app.desktop_queue, id);
      } catch (const std::exception& error) {
        app.record_error(error_text(error));
      }
      app.desktop_queue.next_refresh_at.reset();
      co_return;
    }
    case NativeQueueActionKind::Reorder: {
      Json params = queue_params("move", thread);
      params.get_object().insert_or_assign("id", Json(id));
      params.get_object().insert_or_assign("targetId", Json(action.target));
      params.get_object().insert_or_assign("after", Json(action.after));
      std::optional<QueueRows> rows;
      std::optional<std::string> failure;
      try {
        auto moving = call(app, std::move(params));
        rows = co_await std::move(moving);
      } catch (const std::exception& error) {
        failure = error_text(error);
      }
      if (!rows) {
        app.desktop_queue.next_refresh_at.reset();
        app.record_error(*failure);
        co_return;
      }
      // The order comes from the daemon's answer, not from a local move. Ids and texts are the
      // same after a pure reorder, so replace_rows keeps the previews and sends no further
      // request.
      auto replacing = replace_rows(app, std::move(*rows), nullptr);
      co_await std::move(replacing);
      co_return;
    }
  }
}

kelvo_base::Task<void> finish_edit(Session& app, std::uint64_t id, bool save) {
  if (!app.desktop_queue.edit || app.desktop_queue.edit->id != id) co_return;
  const DesktopQueueEdit lease = *app.desktop_queue.edit;
  // Saving needs the edit's thread in focus. Cancelling does not: sync cancels an edit after the
  // focus has already moved away.
  if (save && lease.thread_id != app.focused_thread_id()) co_return;
  Json params = queue_params(save ? "saveEdit" : "cancelEdit", lease.thread_id);
  params.get_object().insert_or_assign("id", Json(id));
  params.get_object().insert_or_assign("token", Json(lease.token));
  if (save) {
    if (kelvo_base::trim(app.composer.text()).empty() && app.attachments.empty()) {
      app.record_error("Add text or an attachment before saving.");
      co_return;
    }
    std::optional<PendingPrompt> prompt = app.prepare_prompt();
    if (!prompt) co_return;
    params.get_object().insert_or_assign("display", Json(prompt->display));
    params.get_object().insert_or_assign("input", queue_input_json(*prompt));
  }
  std::optional<QueueRows> rows;
  std::optional<std::string> failure;
  try {
    auto finishing = call(app, std::move(params));
    rows = co_await std::move(finishing);
  } catch (const std::exception& error) {
    failure = error_text(error);
  }
  if (!rows) {
    if (save) {
      // The edit stays open with its token so the user can save again. Setting error_shown keeps
      // sync from adding a second message, and the check is needed because the edit may be gone
      // after the wait.
      if (app.desktop_queue.edit) app.desktop_queue.edit->error_shown = true;
      app.record_error("Queue edit could not be confirmed: " + *failure);
      co_return;
    }
    // A failed cancel still falls through to the cleanup below: the edit is dropped here, and the
    // daemon frees the row when the lease runs out.
    app.record_error("The queue will resume when the edit expires: " + *failure);
  } else {
    // A saved row is fetched afresh, its preview too.
    if (save) std::erase_if(app.desktop_queue.rows, [&](const auto& row) { return row.first == id; });
    auto replacing = replace_rows(app, std::move(*rows), nullptr);
    co_await std::move(replacing);
  }
  app.clear_prepared_prompt();
  app.desktop_queue.edit.reset();
  app.desktop_queue.next_refresh_at.reset();
}

// The ids are taken by value so they live in the coroutine's frame. An error and an answer that is
// no string both give none, so the caller cannot tell them apart.
kelvo_base::Task<std::optional<std::string>> delivered(Session& app, std::string thread_id, std::string turn_id) {
  Json params = queue_params("delivered", thread_id);
  params.get_object().insert_or_assign("turnId", Json(std::move(turn_id)));
  try {
    auto asking = queue_ask(app, std::move(params));
    Json result = co_await std::move(asking);
    if (!result.is_string()) co_return std::nullopt;
    co_return result.get_string();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace desktop_queue
}  // namespace kelvo_tui::app
