/*
 * Keeps one Codex thread alive over a channel and translates both ways: prompts, approvals and
 * answers become requests or replies, and incoming messages become backend events. Opening starts
 * or resumes the thread and records its id, model and any running turn. After that, next_event
 * drives everything: it reads a message, lets dispatch update the turn, usage and streaming state,
 * and hands out the queued events one by one. The active turn id, set by dispatch or by a send,
 * decides whether a prompt steers or starts a turn. Server requests needing a person wait in a map
 * until approve or answer replies.
 */
#include "kelvo_ext_codex_backend/session.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_ext_codex_backend/backend.hpp"
#include "kelvo_ext_codex_backend/mapping.hpp"

namespace kelvo_ext_codex_backend {

namespace ev = be::backend_event;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// A missing member reads as a shared null, so lookups can be chained without checks. The reference
// points into the value passed in, which must outlive it.
const Json& member(const Json& value, std::string_view key) {
  static const Json kNull;
  const Json* found = value.is_object() ? value.find(key) : nullptr;
  return found ? *found : kNull;
}

const std::string* text(const Json& value, std::string_view key) { return member(value, key).if_string(); }

Json text_input(std::string text) {
  kelvo_base::JsonArray input;
  input.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
  return Json(std::move(input));
}

// Requests named here are recorded and answered later by a person; next_event refuses any other
// request at once. A method added here also needs a branch in record_request, or it is treated as
// a plain accept or decline.
bool is_user_request(std::string_view method) {
  return method == "item/tool/requestUserInput" || method == "item/commandExecution/requestApproval" ||
         method == "item/fileChange/requestApproval" || method == "item/permissions/requestApproval";
}

}  // namespace

Task<std::unique_ptr<CodexSession>> CodexSession::open(std::unique_ptr<CodexChannel> channel, be::BackendStart start) {
  std::unique_ptr<CodexSession> session(new CodexSession(std::move(channel)));
  Json result;
  if (start.thread_id) {
    // A resumed thread runs under the same policy as a new one would.
    Json params{{"threadId", *start.thread_id},
                {"approvalPolicy", approval_policy(start.policy_mode)},
                {"sandbox", thread_sandbox(start.policy_mode)}};
    auto resuming = session->channel_->request("thread/resume", std::move(params));
    result = co_await std::move(resuming);
  } else {
    Json params{{"cwd", start.workspace},
                {"serviceName", "kelvo"},
                {"approvalPolicy", approval_policy(start.policy_mode)},
                {"sandbox", thread_sandbox(start.policy_mode)}};
    if (start.model) {
      std::string model = normalize_codex_model_id(*start.model);
      // A model id that normalizes to nothing is left out of the request instead of being sent as
      // an empty string.
      if (!model.empty()) params["model"] = Json(std::move(model));
    }
    auto starting = session->channel_->request("thread/start", std::move(params));
    result = co_await std::move(starting);
  }
  const std::string* id = text_at(result, "/thread/id");
  // Every later request names the thread, so a response without its id makes the session useless
  // and fails the opening.
  if (!id) throw Error("Codex thread response had no thread.id");
  session->thread_id_ = *id;
  const std::string* model = text(result, "model");
  session->model_ = model ? *model : std::string();
  const std::string* effort = text(result, "reasoningEffort");
  // The effort falls back to "medium" when the response names none, while an unknown model stays
  // empty.
  session->reasoning_ = effort ? *effort : std::string("medium");
  session->snapshot_ = mapping::snapshot_from_thread(member(result, "thread"));
  // Searched from the newest turn back, so a resumed thread that is still working gets its latest
  // running turn as the active one, and the next prompt steers it instead of starting another.
  for (auto it = session->snapshot_.turns.rbegin(); it != session->snapshot_.turns.rend(); ++it) {
    if (it->status == "inProgress") {
      session->active_turn_id_ = it->id;
      break;
    }
  }
  co_return session;
}

Task<std::string> CodexSession::send(std::string prompt, std::optional<be::PolicyMode> policy_mode,
                                     std::optional<std::string> model, std::optional<std::string> reasoning) {
  if (active_turn_id_) {
    // Steering adds the prompt to the running turn, and expectedTurnId names the turn it is meant
    // for. The policy, model and reasoning arguments have no effect on this path.
    Json params{{"threadId", thread_id_}, {"expectedTurnId", *active_turn_id_}, {"input", text_input(prompt)}};
    auto steering = channel_->request("turn/steer", std::move(params));
    co_await std::move(steering);
    co_return *active_turn_id_;
  }
  Json params{{"threadId", thread_id_}, {"input", text_input(prompt)}};
  // Without a policy mode neither member is sent. Here the sandbox is an object with a "type",
  // where thread/start and thread/resume take a "sandbox" member.
  if (policy_mode) {
    params["approvalPolicy"] = Json(approval_policy(*policy_mode));
    params["sandboxPolicy"] = Json{{"type", sandbox_kind(*policy_mode)}};
  }
  std::string model_id;
  if (model) {
    model_id = normalize_codex_model_id(*model);
    if (!model_id.empty()) params["model"] = Json(model_id);
  }
  if (reasoning) params["effort"] = Json(*reasoning);
  auto starting = channel_->request("turn/start", std::move(params));
  Json result = co_await std::move(starting);
  // Recorded only after the request has succeeded, so a refused turn leaves the previous model and
  // effort in place.
  if (!model_id.empty()) model_ = model_id;
  if (reasoning) reasoning_ = *reasoning;
  // A "turn/started" that arrives during the request waits in the backlog until next_event handles
  // it, so the id normally comes from the response. If it was set in the meantime, that id is
  // kept.
  if (!active_turn_id_) {
    const std::string* turn = text_at(result, "/turn/id");
    if (!turn) throw Error("Codex turn response had no turn id");
    active_turn_id_ = *turn;
  }
  co_return *active_turn_id_;
}

Task<std::string> CodexSession::steer(std::string prompt) {
  // With no turn running this starts a new one under the thread's current settings, since send
  // makes that choice.
  auto sending = send(std::move(prompt), std::nullopt, std::nullopt, std::nullopt);
  co_return co_await std::move(sending);
}

Task<void> CodexSession::interrupt() {
  // Nothing to interrupt counts as success. The active id is not cleared here; that happens when
  // "turn/completed" is dispatched.
  if (!active_turn_id_) co_return;
  auto asking = channel_->request("turn/interrupt", Json{{"threadId", thread_id_}, {"turnId", *active_turn_id_}});
  co_await std::move(asking);
}

Task<void> CodexSession::archive() {
  auto asking = channel_->request("thread/archive", Json{{"threadId", thread_id_}});
  co_await std::move(asking);
}

Task<void> CodexSession::set_context_budget(std::uint32_t context_window, std::uint32_t compaction_limit) {
  // The same pair of limits again costs no requests; the flag tells a pair really applied from the
  // initial values.
  if (budget_applied_ && applied_budget_ == std::pair(context_window, compaction_limit)) co_return;
  // Leaving the thread would disturb a running turn, so nothing is changed or recorded, and a
  // later call with the same limits still applies them.
  if (active_turn_id_) co_return;
  // Cleared before the first request, so if either one fails the next call goes through both steps
  // again instead of trusting the old pair.
  budget_applied_ = false;
  auto leaving = channel_->request("thread/unsubscribe", Json{{"threadId", thread_id_}});
  co_await std::move(leaving);
  Json config{{"model_context_window", context_window}, {"model_auto_compact_token_limit", compaction_limit}};
  auto resuming = channel_->request("thread/resume", Json{{"threadId", thread_id_}, {"config", std::move(config)}});
  Json result = co_await std::move(resuming);
  const std::string* id = text_at(result, "/thread/id");
  // The session's state belongs to one thread, so any other id is an error, and the budget stays
  // marked as not applied.
  if (!id || *id != thread_id_) throw Error("Codex resumed a different thread while updating the context budget");
  budget_applied_ = true;
  applied_budget_ = {context_window, compaction_limit};
}

// ---------------------------------------------------------------------------
// Approvals and questions

std::optional<be::BackendEvent> CodexSession::record_request(const std::string& method, const Json& message) {
  const Json* id = message.find("id");
  if (!id) return std::nullopt;
  const Json& params = member(message, "params");
  // The session's users get a fresh key, while the server's own id is kept as raw JSON in the
  // pending entry and sent back unchanged, whatever its type.
  std::string key = kelvo_base::new_uuid_v4();
  PendingApproval pending{*id, Json(), Json(), {}};
  if (method == "item/tool/requestUserInput") {
    const Json& questions = member(params, "questions");
    std::vector<be::BackendQuestion> asked;
    if (questions.is_array()) {
      for (const Json& element : questions.get_array()) {
        const std::string* qid = text(element, "id");
        const std::string* question = text(element, "question");
        // A question without an id or text is left out of both lists, so ids and questions stay at
        // matching positions for answers given by order.
        if (!qid || !question) continue;
        be::BackendQuestion q;
        q.id = *qid;
        q.question = *question;
        const Json& options = member(element, "options");
        if (options.is_array()) {
          for (const Json& option : options.get_array()) {
            if (const std::string* label = text(option, "label")) q.options.push_back(*label);
          }
        }
        pending.question_ids.push_back(q.id);
        asked.push_back(std::move(q));
      }
    }
    pending_requests_[key] = std::move(pending);
    if (!questions.is_array()) return std::nullopt;
    return ev::QuestionsRequested{std::move(key), std::move(asked)};
  }
  if (method == "item/permissions/requestApproval") {
    const Json* permissions = params.is_object() ? params.find("permissions") : nullptr;
    // Accepting grants exactly the permissions that were asked for, and declining grants an empty
    // set. The other approvals take a "decision" word instead.
    pending.accept_result = Json{{"permissions", permissions ? *permissions : Json::object()}};
    pending.decline_result = Json{{"permissions", Json::object()}};
  } else {
    pending.accept_result = Json{{"decision", "accept"}};
    pending.decline_result = Json{{"decision", "decline"}};
  }
  pending_requests_[key] = std::move(pending);
  // The key was copied into the map above, so it can be moved into the event here.
  return ev::ApprovalRequested{std::move(key), mapping::approval_description(method, params)};
}

Task<void> CodexSession::approve(std::string request_id, bool approved) {
  auto found = pending_requests_.find(request_id);
  if (found == pending_requests_.end()) throw Error("approval request expired");
  PendingApproval pending = std::move(found->second);
  // Removed before the write is awaited, so a second approval of the same request finds nothing
  // and throws instead of replying twice. A failed write does not bring the entry back.
  pending_requests_.erase(found);
  auto writing = channel_->write(
      Json{{"id", pending.request_id}, {"result", approved ? pending.accept_result : pending.decline_result}});
  co_await std::move(writing);
}

Task<void> CodexSession::answer(std::string request_id, std::vector<std::string> answers) {
  // The bridge gives the answers in the order of the questions asked.
  std::vector<std::pair<std::string, std::string>> pairs;
  auto found = pending_requests_.find(request_id);
  if (found != pending_requests_.end()) {
    const auto& ids = found->second.question_ids;
    // Pairs answers with question ids by position and stops at the shorter list: three answers to
    // two questions give two pairs. An unknown request gives no pairs, and answer_pairs then
    // throws.
    for (std::size_t i = 0; i < answers.size() && i < ids.size(); ++i) pairs.emplace_back(ids[i], answers[i]);
  }
  auto answering = answer_pairs(std::move(request_id), std::move(pairs));
  co_await std::move(answering);
}

Task<void> CodexSession::answer(std::string request_id, std::vector<std::pair<std::string, std::string>> answers) {
  // These answers already name their questions, so their order does not matter.
  auto answering = answer_pairs(std::move(request_id), std::move(answers));
  co_await std::move(answering);
}

Task<void> CodexSession::answer_pairs(std::string request_id, std::vector<std::pair<std::string, std::string>> answers) {
  auto found = pending_requests_.find(request_id);
  if (found == pending_requests_.end()) throw Error("question request expired");
  PendingApproval pending = std::move(found->second);
  // As in approve, the entry goes before the write, so each request gets at most one reply.
  pending_requests_.erase(found);
  Json by_question = Json::object();
  for (auto& [question, text] : answers) {
    kelvo_base::JsonArray list;
    list.push_back(Json(std::move(text)));
    // The answer "yes" to question "q1" is sent as {"answers":{"q1":{"answers":["yes"]}}}. If a
    // question appears twice, the later answer replaces the earlier one.
    by_question[question] = Json{{"answers", Json(std::move(list))}};
  }
  auto writing = channel_->write(Json{{"id", pending.request_id}, {"result", Json{{"answers", std::move(by_question)}}}});
  co_await std::move(writing);
}

// ---------------------------------------------------------------------------
// Events

std::vector<be::BackendEvent> CodexSession::item_completed(const Json& params) {
  std::vector<be::BackendEvent> out;
  const Json* item = params.is_object() ? params.find("item") : nullptr;
  if (!item) return out;
  const std::string id = mapping::string_at(*item, "id");
  const std::string type = mapping::string_at(*item, "type");
  if (type == "agentMessage") {
    // Erasing nothing means no delta was seen for this message, so its full text goes out as a
    // single delta. If it was streamed, the text is not repeated, and since a message is no tool,
    // no event follows.
    if (streamed_message_ids_.erase(id) == 0) {
      if (const std::string* t = text(*item, "text")) out.push_back(ev::AgentDelta{*t});
      return out;
    }
  }
  if (type == "fileChange") {
    const Json& changes = member(*item, "changes");
    if (changes.is_array()) {
      for (const Json& change : changes.get_array()) {
        const std::string* path = text(change, "path");
        if (!path) continue;
        // One event per changed path; a change without a kind is reported as "update".
        const std::string* kind = text_at(change, "/kind/type");
        out.push_back(ev::FileChanged{*path, kind ? *kind : std::string("update")});
      }
    }
  }
  if (type == "commandExecution") {
    // The same rule for command output: the collected text is sent only if none was streamed, and
    // erasing the id keeps the set from growing over a long session.
    if (streamed_output_ids_.erase(id) == 0) {
      const std::string* output = text(*item, "aggregatedOutput");
      if (output && !output->empty()) out.push_back(ev::ToolOutput{id, *output});
    }
  }
  // Added last, so file changes and output reach the listener before the event that closes the
  // tool.
  if (auto finished = mapping::tool_event(*item, true)) out.push_back(std::move(*finished));
  return out;
}

// Updates the session's state and gives the events for one message, without awaiting or writing
// anything. Responses and other messages without a method give none.
std::vector<be::BackendEvent> CodexSession::dispatch(const Json& message) {
  std::vector<be::BackendEvent> out;
  const std::string* method_text = text(message, "method");
  if (!method_text) return out;
  const std::string& method = *method_text;
  const Json& params = member(message, "params");
  if (method == "turn/started") {
    // The usage baseline belongs to a single turn, so each start clears it before that turn's
    // token counts arrive.
    usage_baseline_.reset();
    if (const std::string* turn = text_at(params, "/turn/id")) {
      active_turn_id_ = *turn;
      out.push_back(ev::TurnStarted{*turn});
    } else {
      active_turn_id_.reset();
    }
  } else if (method == "turn/completed") {
    // The tracked id comes first and the one in the message is only a fallback. It is cleared
    // either way, so the next send starts a new turn; with no id from either source there is no
    // event.
    std::optional<std::string> turn = std::exchange(active_turn_id_, std::nullopt);
    if (!turn) {
      if (const std::string* named = text_at(params, "/turn/id")) turn = *named;
    }
    if (!turn) return out;
    const std::string* status_text = text_at(params, "/turn/status");
    std::string status = status_text ? *status_text : std::string("completed");
    // A status "failed" with the error "quota" becomes "failed: quota".
    if (const std::string* error = text_at(params, "/turn/error/message")) status += ": " + *error;
    out.push_back(ev::TurnCompleted{std::move(*turn), std::move(status)});
  } else if (method == "item/started") {
    if (const Json* item = params.is_object() ? params.find("item") : nullptr) {
      if (auto started = mapping::tool_event(*item, false)) out.push_back(std::move(*started));
    }
  } else if (method == "item/completed") {
    out = item_completed(params);
  } else if (method == "item/agentMessage/delta") {
    // Remembered so that item_completed does not send the whole message again after its pieces.
    if (const std::string* item = text(params, "itemId")) streamed_message_ids_.insert(*item);
    if (const std::string* delta = text(params, "delta")) out.push_back(ev::AgentDelta{*delta});
  } else if (method == "item/commandExecution/outputDelta") {
    std::string item = mapping::string_at(params, "itemId");
    // Marks the command as streamed even if this delta is empty, so its collected output is not
    // sent at completion.
    streamed_output_ids_.insert(item);
    out.push_back(ev::ToolOutput{std::move(item), mapping::string_at(params, "delta")});
  } else if (method == "thread/tokenUsage/updated") {
    // The baseline kept since the turn's start goes along with each update.
    out = usage::usage_event(usage_baseline_, params);
  } else if (method == "error") {
    const std::string* text_error = text_at(params, "/error/message");
    out.push_back(ev::Error{text_error ? *text_error : std::string("Codex error")});
  } else if (method == "warning" || method == "configWarning" || method == "kelvo/error") {
    const Json* message_member = params.is_object() ? params.find("message") : nullptr;
    const std::string* summary = text(params, "summary");
    // The text is the message if it is a string, else the summary if there is no message at all,
    // else the method's name, so the event is never without a text.
    std::string said = method;
    if (message_member && message_member->is_string()) {
      said = message_member->get_string();
    } else if (!message_member && summary) {
      said = *summary;
    }
    if (method == "kelvo/error") {
      out.push_back(ev::Error{std::move(said)});
    } else {
      // A warning is advice about the session (an unknown model, a config
      // key): a warning-level notice, where an Error would show as an error.
      be::ui::action::Notice notice;
      notice.level = be::ui::BackendUiLevel::Warning;
      notice.message = std::move(said);
      out.push_back(ev::UiAction{std::move(notice)});
    }
  } else if (is_user_request(method)) {
    if (auto event = record_request(method, message)) out.push_back(std::move(*event));
  } else if (message.find("id")) {
    // Only a request, which has an id, is reported here; next_event sends its refusal. Unknown
    // notifications are passed over in silence.
    out.push_back(ev::Error{"Codex requires an unsupported client action: " + method});
  }
  return out;
}

Task<std::optional<be::BackendEvent>> CodexSession::next_event() {
  for (;;) {
    // One message may give several events, and they are all handed out before the next message is
    // read. Messages that give none just lead to another round.
    if (!queued_events_.empty()) {
      be::BackendEvent event = std::move(queued_events_.front());
      queued_events_.pop_front();
      co_return event;
    }
    auto receiving = channel_->next_message();
    Json message = co_await std::move(receiving);
    // Mapped before anything is awaited: an abandoned call loses nothing.
    for (auto& event : dispatch(message)) queued_events_.push_back(std::move(event));
    const Json* id = message.find("id");
    const std::string* method = text(message, "method");
    // A message with both an id and a method is a request the server waits on, so it must get a
    // reply. Its events are queued already, so if this write fails the next call still delivers
    // them.
    if (id && method && !is_user_request(*method)) {
      // The code -32601 is JSON-RPC's "method not found", and the server's id is returned as it
      // came.
      Json refusal{{"id", *id}, {"error", Json{{"code", -32601}, {"message", kUnsupportedRequest}}}};
      auto writing = channel_->write(std::move(refusal));
      co_await std::move(writing);
    }
  }
}

}  // namespace kelvo_ext_codex_backend
