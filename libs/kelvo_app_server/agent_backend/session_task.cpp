#include "kelvo_app_server/agent_backend/session_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <string>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_app_server/agent_backend/model_refs.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_app_server/item_stream.hpp"
#include "kelvo_base/answer_bytes.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/prompt_accounting.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server::agent_backend {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::KelvoEvent;
using kelvo_api::events::make_event;
using kelvo_base::DateTime;
using kelvo_base::Task;
namespace ce = kelvo_api::events::core_events;
namespace we = kelvo_api::events::workspace_events;
namespace de = kelvo_api::events::domain_events;
namespace ev = be::backend_event;
namespace ie = kelvo_api::inference_events;
namespace ti = kelvo_api::thread;
using kelvo_protocol::Turn;

constexpr const char* kAgentTool = "Agent tool";
constexpr const char* kMaxAnswerVariable = "KELVO_BACKEND_MAX_ANSWER_BYTES";

// One event to publish: `live` ones go on the bus only, the others the full
// way through the runtime (persisted when their kind is kept).
struct Outgoing {
  KelvoEvent event;
  bool live = false;
};

struct TaskState {
  std::string backend_id;
  // Shared with the event read in flight, which may still unwind after the
  // task has dropped its own reference.
  std::shared_ptr<be::AgentBackendSession> session;
  std::shared_ptr<ThreadSnapshot> snapshot;
  std::shared_ptr<kelvo_core::runtime::Runtime> runtime;
  std::shared_ptr<PendingRequests> pending;
  bool live_only = false;
  std::string thread_id;
  bool pi = false;
  std::string active_turn;
  std::map<std::string, std::string> tool_output;
  std::optional<ie::TokenUsage> turn_usage;
  // The answer's deltas fold into the snapshot's text in place.
  ti::SharedTextBuilder answer_text;
  // The text the running turn has streamed, bounded as a provider's answer
  // is: a backend that streams without end would fill memory and disk.
  std::string counted_turn;
  std::uint64_t turn_text_bytes = 0;
  std::uint64_t max_turn_text_bytes = kelvo_base::max_answer_bytes_from_env(kMaxAnswerVariable);
  // While a turn's start waits for the backend, an interrupt is taken from
  // the channel; the commands taken with it wait here, in order.
  kelvo_base::MpscReceiver<Command>* commands = nullptr;
  std::shared_ptr<SessionInbox> inbox;
  std::deque<Command> held;
  bool start_interrupted = false;
  // A Shutdown came while a call waited: it is held first, and the calls
  // made until it is handled are not watched again.
  bool stopping = false;
};

// True once the running turn's streamed text would pass its bound.
bool past_answer_bound(TaskState& st, const be::BackendEvent& event) {
  if (st.active_turn.empty()) return false;
  const std::string* text = nullptr;
  if (const auto* d = std::get_if<ev::AgentDelta>(&event)) {
    text = &d->text;
  } else if (const auto* r = std::get_if<ev::ReasoningDelta>(&event)) {
    text = &r->text;
  }
  if (!text) return false;
  if (st.counted_turn != st.active_turn) {
    st.counted_turn = st.active_turn;
    st.turn_text_bytes = 0;
  }
  if (text->size() > st.max_turn_text_bytes - st.turn_text_bytes) return true;
  st.turn_text_bytes += text->size();
  return false;
}

// Pending requests are kept per thread: two sessions may number their
// requests alike, and one must neither take over nor drop the other's.
void store_pending(TaskState& st, const std::string& id, PendingRequest request) {
  std::unique_lock lock(st.pending->mutex);
  auto [found, inserted] = st.pending->by_id.try_emplace(id, request);
  if (!inserted && found->second.thread_id == st.thread_id) found->second = std::move(request);
}

void remove_pending(TaskState& st, const std::string& id) {
  std::unique_lock lock(st.pending->mutex);
  auto found = st.pending->by_id.find(id);
  if (found != st.pending->by_id.end() && found->second.thread_id == st.thread_id) st.pending->by_id.erase(found);
}

// Publishes the events in order and leaves the vector empty, its room kept
// for the next event's.
Task<void> publish_all(TaskState& st, std::vector<Outgoing>& events) {
  // A run of live events goes on the bus at once; it is sent before the
  // next stored one, so the order stays as given.
  std::vector<KelvoEvent> live;
  auto send_live = [&] {
    if (live.size() == 1) {
      st.runtime->event_bus().send(std::move(live.front()));
    } else if (!live.empty()) {
      st.runtime->event_bus().send_all(std::move(live));
    }
    live.clear();
  };
  for (auto& out : events) {
    if (out.live || st.live_only) {
      live.push_back(std::move(out.event));
      continue;
    }
    send_live();
    try {
      co_await st.runtime->emit_only(std::move(out.event));
    } catch (const std::exception&) {
      // A failed publication is dropped; the next event goes on normally.
    }
  }
  send_live();
  events.clear();
}

Task<void> publish(TaskState& st, std::vector<Outgoing> events) { co_await publish_all(st, events); }

Turn* find_turn(kelvo_protocol::Thread& thread, const std::string& turn_id) {
  if (!thread.turns || turn_id.empty()) return nullptr;
  for (auto& turn : *thread.turns) {
    if (turn.id == turn_id) return &turn;
  }
  return nullptr;
}

ti::ToolExecution* find_tool(Turn& turn, const std::string& call_id) {
  for (auto& item : turn.items) {
    if (auto* tool = std::get_if<ti::ToolExecution>(&item); tool && tool->id == call_id) return tool;
  }
  return nullptr;
}

std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size() && seen < count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++seen;
  }
  return text.substr(0, i);
}

void bump_message_count(kelvo_protocol::Thread& thread) {
  std::uint32_t count = thread.message_count.value_or(0);
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  thread.message_count = count;
}

KelvoEvent transcript_item(const std::string& thread_id, const std::string& turn_id,
                           kelvo_api::transcript::TranscriptItem item, const DateTime& now) {
  we::TranscriptItemAppended e;
  e.thread_id = thread_id;
  e.turn_id = turn_id;
  e.item_type = std::holds_alternative<kelvo_api::transcript::UserMessage>(item) ? "user_message" : "assistant_message";
  e.item = std::move(item);
  e.timestamp = now;
  return make_event<EventKind::TranscriptItemAppended>(std::move(e));
}

KelvoEvent inference(const TaskState& st, ie::InferenceEvent event, const DateTime& now) {
  ce::InferenceEventReceived e{st.thread_id, st.active_turn, std::move(event), now};
  return make_event<EventKind::InferenceEventReceived>(std::move(e));
}

// Copies the session's current model into the snapshot (write lock held by
// the caller); the "backend.model_updated" event when anything changed.
std::optional<KelvoEvent> update_thread_model(TaskState& st, kelvo_protocol::Thread& thread,
                                              const std::optional<std::string>& turn_id) {
  auto split = split_backend_model(st.backend_id, st.session->model(), {});
  std::string reasoning = st.session->reasoning().value_or("");
  kelvo_api::inference_routing::ModelSelectionMode mode =
      kelvo_api::inference_routing::model_selection_mode::Manual{split.provider, split.model, st.session->reasoning()};
  if (thread.model_provider == split.provider && thread.model == split.model && thread.selection_mode &&
      *thread.selection_mode == mode) {
    return std::nullopt;
  }
  thread.model_provider = split.provider;
  thread.model = split.model;
  thread.selection_mode = std::move(mode);
  ce::BackendModelUpdated e{st.thread_id, turn_id, split.provider, split.model, std::move(reasoning)};
  return make_event<EventKind::BackendModelUpdated>(std::move(e));
}

// Ends a turn in the snapshot and the pending map; the tool, transcript and
// terminal events it implies, in publishing order.
std::vector<Outgoing> finish_turn(TaskState& st, const std::string& turn_id, const std::string& status_text,
                                  bool disconnected, const std::string& disconnect_text,
                                  std::optional<ie::TokenUsage> usage, const DateTime& now) {
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> error_kind;
  if (disconnected) {
    status = "failed";
    // A backend's error text may quote a key: it is stored with the thread.
    error = kelvo_api::reliability::redact_secret_like_text(disconnect_text);
    error_kind = "backend_disconnected";
  } else if (status_text == "completed" || status_text == "interrupted") {
    status = status_text;
  } else {
    status = "failed";
    error = kelvo_api::reliability::redact_secret_like_text(status_text);
    error_kind = "backend_failed";
  }

  std::vector<ce::ToolCallCompleted> failed_tools;
  std::optional<kelvo_base::SharedText> agent_text;  // the snapshot's, shared
  {
    std::unique_lock lock(st.snapshot->mutex);
    auto& thread = st.snapshot->thread;
    thread.status = kelvo_protocol::ThreadStatus{};
    if (Turn* turn = find_turn(thread, turn_id)) {
      turn->status = status;
      turn->completed_at = now.unix_seconds();
      if (error) turn->error = kelvo_base::Json{{"message", *error}};
      for (auto& item : turn->items) {
        if (auto* agent = std::get_if<ti::AgentMessage>(&item)) {
          agent->status = ti::ThreadItemStatus::Completed;
          if (!agent_text) agent_text = agent->text;
        } else if (auto* reasoning = std::get_if<ti::Reasoning>(&item)) {
          reasoning->status = ti::ThreadItemStatus::Completed;
        } else if (auto* tool = std::get_if<ti::ToolExecution>(&item);
                   tool && disconnected && tool->status == ti::ThreadItemStatus::InProgress) {
          tool->status = ti::ThreadItemStatus::Failed;
          tool->error = error;
          failed_tools.push_back(
              ce::ToolCallCompleted{st.thread_id, turn_id, tool->id, tool->tool_name, tool->input, true, tool->output, now,
                                    std::nullopt});
        }
      }
    }
  }
  {
    std::unique_lock lock(st.pending->mutex);
    std::erase_if(st.pending->by_id, [&](const auto& entry) { return entry.second.thread_id == st.thread_id; });
  }

  std::vector<Outgoing> out;
  for (auto& tool : failed_tools) out.push_back({make_event<EventKind::ToolCallCompleted>(std::move(tool))});
  if (agent_text) {
    kelvo_api::transcript::AssistantMessage message{*agent_text, std::nullopt};
    out.push_back({transcript_item(st.thread_id, turn_id, std::move(message), now)});
  }
  if (error) {
    we::TurnFailed e{st.thread_id, turn_id, *error, error_kind, usage, now};
    out.push_back({make_event<EventKind::TurnFailed>(std::move(e))});
  } else if (status == "interrupted") {
    we::TurnInterrupted e{st.thread_id, turn_id, usage, now};
    out.push_back({make_event<EventKind::TurnInterrupted>(std::move(e))});
  } else {
    we::TurnCompleted e{st.thread_id, turn_id, usage, std::nullopt, now};
    out.push_back({make_event<EventKind::TurnCompleted>(std::move(e))});
  }
  return out;
}

void start_turn_in_snapshot(TaskState& st, const std::string& turn_id, const DateTime& now,
                            std::vector<Outgoing>& out) {
  st.active_turn = turn_id;
  st.turn_usage.reset();
  std::optional<ti::UserMessage> user;
  {
    std::unique_lock lock(st.snapshot->mutex);
    auto& thread = st.snapshot->thread;
    if (!thread.turns) thread.turns.emplace();
    Turn* turn = find_turn(thread, turn_id);
    if (!turn) {
      Turn fresh;
      fresh.id = turn_id;
      fresh.items_view = "full";
      fresh.status = "inProgress";
      fresh.started_at = now.unix_seconds();
      thread.turns->push_back(std::move(fresh));
      turn = &thread.turns->back();
    }
    thread.status = thread_status_for_activity(turn_id, {});
    for (const auto& item : turn->items) {
      if (const auto* message = std::get_if<ti::UserMessage>(&item)) {
        user = *message;
        break;
      }
    }
  }
  ce::TurnStarted started;
  started.thread_id = st.thread_id;
  started.turn_id = turn_id;
  started.timestamp = now;
  out.push_back({make_event<EventKind::TurnStarted>(std::move(started))});
  if (user) {
    kelvo_api::transcript::UserMessage message{user->text, user->images};
    out.push_back({transcript_item(st.thread_id, turn_id, std::move(message), now)});
  }
}

// The events about the session rather than a turn's contents: its name, its
// notices and queue, a turn's start and end. False for any other event.
bool translate_session_event(TaskState& st, be::BackendEvent& event, const DateTime& now, std::vector<Outgoing>& out) {
  auto& snapshot = *st.snapshot;
  const std::string& turn_id = st.active_turn;
  const bool active = !turn_id.empty();

  if (auto* e = std::get_if<ev::NameChanged>(&event)) {
    std::unique_lock lock(snapshot.mutex);
    snapshot.thread.name = e->name;
    snapshot.thread.updated_at = std::max(snapshot.thread.updated_at, now.unix_seconds());
    return true;
  }
  if (auto* e = std::get_if<ev::UiAction>(&event)) {
    be::ui::BackendUiUpdate update{st.thread_id, active ? std::optional<std::string>(turn_id) : std::nullopt,
                                   std::move(e->action)};
    out.push_back({make_event<EventKind::BackendUiUpdated>(std::move(update)), true});
    return true;
  }
  if (auto* e = std::get_if<ev::Error>(&event)) {
    // A backend's error is about the session, not words of the answer: as
    // answer text it would show inside the reply, differ from the stored
    // answer, and be dropped between turns. It goes out as an error notice,
    // with or without a turn.
    be::ui::action::Notice notice;
    notice.level = be::ui::BackendUiLevel::Error;
    notice.message = std::move(e->message);
    be::ui::BackendUiUpdate update{st.thread_id, active ? std::optional<std::string>(turn_id) : std::nullopt,
                                   be::ui::BackendUiAction(std::move(notice))};
    out.push_back({make_event<EventKind::BackendUiUpdated>(std::move(update)), true});
    return true;
  }
  if (auto* e = std::get_if<ev::QueueCounts>(&event)) {
    if (active) {
      be::queue::BackendQueueUpdate update{st.thread_id, turn_id, e->counts};
      out.push_back({make_event<EventKind::BackendQueueUpdated>(std::move(update)), true});
    }
    return true;
  }
  if (auto* e = std::get_if<ev::TurnStarted>(&event)) {
    start_turn_in_snapshot(st, e->turn_id, now, out);
    return true;
  }
  if (auto* e = std::get_if<ev::TurnAttached>(&event)) {
    start_turn_in_snapshot(st, e->turn_id, now, out);
    return true;
  }
  if (auto* e = std::get_if<ev::TurnCompleted>(&event)) {
    std::string finished = e->turn_id;
    st.active_turn.clear();
    auto usage = std::exchange(st.turn_usage, std::nullopt);
    auto ending = finish_turn(st, finished, e->status, false, "", std::move(usage), now);
    for (auto& one : ending) out.push_back(std::move(one));
    return true;
  }
  return false;
}

// The running turn's copy in the snapshot takes the event's contents.
void update_turn_snapshot(TaskState& st, const be::BackendEvent& event) {
  auto& snapshot = *st.snapshot;
  const std::string& turn_id = st.active_turn;
  std::unique_lock lock(snapshot.mutex);
  auto& thread = snapshot.thread;
  if (!thread.turns) thread.turns.emplace();
  Turn* turn = find_turn(thread, turn_id);
  if (!turn) return;
  if (auto* d = std::get_if<ev::AgentDelta>(&event)) {
    // Compared in place: a burst of deltas builds no id per delta.
    constexpr std::string_view kSuffix = "-agent-final_answer";
    auto is_answer = [&](const std::string& id) {
      return id.size() == turn_id.size() + kSuffix.size() && id.starts_with(turn_id) && id.ends_with(kSuffix);
    };
    ti::AgentMessage* agent = nullptr;
    for (auto& item : turn->items) {
      if (auto* a = std::get_if<ti::AgentMessage>(&item); a && is_answer(a->id)) agent = a;
    }
    if (!agent) {
      turn->items.push_back(ti::AgentMessage{turn_id + std::string(kSuffix), "", std::string("final_answer"),
                                             ti::ThreadItemStatus::InProgress});
      agent = &std::get<ti::AgentMessage>(turn->items.back());
    }
    st.answer_text.append(agent->text, d->text);
  } else if (auto* r = std::get_if<ev::ReasoningDelta>(&event)) {
    auto* last = turn->items.empty() ? nullptr : std::get_if<ti::Reasoning>(&turn->items.back());
    if (last && !last->content.empty()) {
      last->content.back() += r->text;
    } else {
      ti::Reasoning item;
      item.id = turn_id + "-reasoning-" + std::to_string(turn->items.size());
      item.content.push_back(r->text);
      item.status = ti::ThreadItemStatus::InProgress;
      turn->items.push_back(std::move(item));
    }
  } else if (auto* u = std::get_if<ev::Usage>(&event)) {
    turn->usage = u->usage;
  } else if (auto* t = std::get_if<ev::ToolStarted>(&event)) {
    turn->items.push_back(
        ti::ToolExecution{t->call_id, t->call_id, t->name, ti::ThreadItemStatus::InProgress, t->input, {}, {}, {}});
  } else if (auto* o = std::get_if<ev::ToolOutput>(&event)) {
    if (auto* tool = find_tool(*turn, o->call_id)) tool->output = tool->output.value_or("") + o->output;
  } else if (auto* c = std::get_if<ev::ToolCompleted>(&event)) {
    if (auto* tool = find_tool(*turn, c->call_id)) {
      tool->status = c->failed ? ti::ThreadItemStatus::Failed : ti::ThreadItemStatus::Completed;
      if (!tool->output) tool->output = c->summary;
    }
  } else if (auto* f = std::get_if<ev::FileChanged>(&event)) {
    kelvo_base::Json payload{{"type", "fileChange"}, {"path", f->path}, {"changeType", f->change}};
    turn->items.push_back(ti::Raw{"file-" + std::to_string(turn->items.size()), std::move(payload),
                                  ti::ThreadItemStatus::Completed});
  }
}

void publish_user_message(TaskState& st, const ev::UserMessageRecorded& m, const DateTime& now,
                          std::vector<Outgoing>& out) {
  auto& snapshot = *st.snapshot;
  const std::string& turn_id = st.active_turn;
  bool added = false;
  {
    std::unique_lock lock(snapshot.mutex);
    if (Turn* turn = find_turn(snapshot.thread, turn_id)) {
      std::uint64_t n = std::max<std::uint64_t>(1, turn->items.size());
      turn->items.push_back(ti::UserMessage{streamed_user_item_id(turn_id, n), m.text, m.images, std::nullopt});
      bump_message_count(snapshot.thread);
      added = true;
    }
  }
  if (added) {
    kelvo_api::transcript::UserMessage message{m.text, m.images};
    out.push_back({transcript_item(st.thread_id, turn_id, std::move(message), now)});
  }
}

Outgoing compaction_completed(const TaskState& st, const ev::CompactionCompleted& c, const DateTime& now) {
  const std::string& turn_id = st.active_turn;
  if (c.compaction.compacted) {
    ce::ContextCompactionRecorded e;
    e.thread_id = st.thread_id;
    e.turn_id = turn_id;
    e.original_estimated_tokens = c.compaction.tokens_before;
    e.compacted_estimated_tokens = c.compaction.tokens_after;
    e.strategy = "backend";
    e.timestamp = now;
    return {make_event<EventKind::ContextCompactionRecorded>(std::move(e))};
  }
  ce::ContextCompactionSkipped e;
  e.thread_id = st.thread_id;
  e.turn_id = turn_id;
  e.reason = c.compaction.reason.value_or("backend skipped compaction");
  e.estimated_tokens = c.compaction.tokens_before;
  e.timestamp = now;
  return {make_event<EventKind::ContextCompactionSkipped>(std::move(e))};
}

Outgoing retry_recorded(const TaskState& st, const ev::RetryScheduled& r, const DateTime& now) {
  auto& snapshot = *st.snapshot;
  kelvo_api::reliability::ReliabilityRetryRecorded e;
  e.context.thread_id = st.thread_id;
  e.context.turn_id = st.active_turn;
  {
    std::shared_lock lock(snapshot.mutex);
    e.context.provider = snapshot.thread.model_provider;
    e.context.model = snapshot.thread.model;
  }
  e.attempt = r.attempt;
  e.max_attempts = r.max_attempts;
  e.delay_ms = r.delay_ms;
  e.details.message = kelvo_api::reliability::redact_secret_like_text(r.message);
  e.details.redacted = true;
  e.timestamp = now;
  return {make_event<EventKind::ReliabilityRetryRecorded>(std::move(e))};
}

// A finished tool call, its output the summary or else what it streamed.
Outgoing tool_call_completed(TaskState& st, const ev::ToolCompleted& c, const DateTime& now) {
  auto& snapshot = *st.snapshot;
  const std::string& turn_id = st.active_turn;
  std::optional<std::string> buffered;
  if (auto found = st.tool_output.find(c.call_id); found != st.tool_output.end()) {
    buffered = std::move(found->second);
    st.tool_output.erase(found);
  }
  std::optional<kelvo_base::Json> input;
  {
    std::shared_lock lock(snapshot.mutex);
    if (Turn* turn = find_turn(snapshot.thread, turn_id)) {
      if (auto* tool = find_tool(*turn, c.call_id)) input = tool->input;
    }
  }
  ce::ToolCallCompleted e{st.thread_id, turn_id,  c.call_id, c.name,
                          std::move(input), c.failed, c.summary ? c.summary : buffered, now, std::nullopt};
  return {make_event<EventKind::ToolCallCompleted>(std::move(e))};
}

// A question the backend withdrew is resolved with no answer, once.
void publish_request_expired(TaskState& st, const ev::RequestExpired& x, const DateTime& now,
                             std::vector<Outgoing>& out) {
  bool removed = false;
  {
    std::unique_lock lock(st.pending->mutex);
    auto found = st.pending->by_id.find(x.request_id);
    if (found != st.pending->by_id.end() && found->second.thread_id == st.thread_id) {
      st.pending->by_id.erase(found);
      removed = true;
    }
  }
  if (removed) {
    ce::UserInputResolved e{st.thread_id, st.active_turn, x.request_id, kelvo_base::Json(), now};
    out.push_back({make_event<EventKind::UserInputResolved>(std::move(e))});
  }
}

// The events a turn's content event publishes, once the snapshot holds it.
void publish_turn_event(TaskState& st, be::BackendEvent& event, const DateTime& now, std::vector<Outgoing>& out) {
  const std::string& turn_id = st.active_turn;
  const bool active = !turn_id.empty();
  // The snapshot holds its own copy by now: the text moves on.
  if (auto* d = std::get_if<ev::AgentDelta>(&event)) {
    out.push_back({inference(st, ie::MessageDelta{std::move(d->text), std::nullopt}, now)});
  } else if (auto* r = std::get_if<ev::ReasoningDelta>(&event)) {
    out.push_back({inference(st, ie::ReasoningDelta{std::move(r->text)}, now)});
  } else if (auto* m = std::get_if<ev::UserMessageRecorded>(&event)) {
    publish_user_message(st, *m, now, out);
  } else if (std::holds_alternative<ev::CompactionStarted>(event)) {
    ce::ContextCompactionStarted e;
    e.thread_id = st.thread_id;
    e.turn_id = turn_id;
    e.timestamp = now;
    out.push_back({make_event<EventKind::ContextCompactionStarted>(std::move(e))});
  } else if (auto* c = std::get_if<ev::CompactionCompleted>(&event)) {
    out.push_back(compaction_completed(st, *c, now));
  } else if (auto* r = std::get_if<ev::RetryScheduled>(&event)) {
    if (active) out.push_back(retry_recorded(st, *r, now));
  } else if (auto* u = std::get_if<ev::Usage>(&event)) {
    st.turn_usage = u->usage;
    out.push_back({inference(st, u->usage, now)});
  } else if (auto* p = std::get_if<ev::ProviderMetadata>(&event)) {
    out.push_back({inference(st, ie::ProviderMetadata{kelvo_base::Json(p->metadata)}, now)});
  } else if (auto* t = std::get_if<ev::ToolStarted>(&event)) {
    // The backend's own tool: its effect is not known here.
    ce::ToolCallRequested e{st.thread_id, turn_id, t->call_id, t->name, t->input, now, std::nullopt};
    out.push_back({make_event<EventKind::ToolCallRequested>(std::move(e))});
  } else if (auto* o = std::get_if<ev::ToolOutput>(&event)) {
    st.tool_output[o->call_id] += o->output;
    de::ToolOutputDelta e{st.thread_id, turn_id, o->call_id, o->output, now};
    out.push_back({make_event<EventKind::ToolOutputDelta>(std::move(e))});
  } else if (auto* c = std::get_if<ev::ToolCompleted>(&event)) {
    out.push_back(tool_call_completed(st, *c, now));
  } else if (auto* f = std::get_if<ev::FileChanged>(&event)) {
    we::FileChanged e{st.thread_id, turn_id, f->path, f->change, now};
    out.push_back({make_event<EventKind::FileChanged>(std::move(e))});
  } else if (auto* a = std::get_if<ev::ApprovalRequested>(&event)) {
    ce::ApprovalRequested e{st.thread_id, turn_id, a->request_id, a->request_id, kAgentTool, a->description, now};
    store_pending(st, a->request_id, PendingRequest{st.thread_id, e});
    out.push_back({make_event<EventKind::ApprovalRequested>(std::move(e))});
  } else if (auto* q = std::get_if<ev::QuestionsRequested>(&event)) {
    ce::UserInputRequested e{st.thread_id, turn_id, q->request_id, questions_json(q->questions), now};
    store_pending(st, q->request_id, PendingRequest{st.thread_id, e});
    out.push_back({make_event<EventKind::UserInputRequested>(std::move(e))});
  } else if (auto* x = std::get_if<ev::RequestExpired>(&event)) {
    publish_request_expired(st, *x, now, out);
  }
}

// The snapshot and pending-map changes of one backend event, and the events
// to publish for it, in order.
void translate(TaskState& st, be::BackendEvent& event, const DateTime& now, std::vector<Outgoing>& out) {
  if (translate_session_event(st, event, now, out)) return;
  // Snapshot update, then publication.
  update_turn_snapshot(st, event);
  publish_turn_event(st, event, now, out);
}

template <class T>
Task<Reply<T>> settle(Task<T> task) {
  Reply<T> reply;
  try {
    reply.value = co_await std::move(task);
  } catch (...) {
    reply.failure = std::current_exception();
  }
  co_return reply;
}

Task<Reply<Nothing>> settle_void(Task<void> task) {
  Reply<Nothing> reply;
  try {
    co_await std::move(task);
    reply.value = Nothing{};
  } catch (...) {
    reply.failure = std::current_exception();
  }
  co_return reply;
}

template <class T>
Reply<T> refusal(const char* message) {
  return Reply<T>{std::nullopt, std::make_exception_ptr(kelvo_base::Error(message))};
}

template <class T>
void deliver(ReplySender<T>& sender, Reply<T> reply) {
  (void)sender.send(std::move(reply));  // a caller that went away is no error
}

// A backend call running beside the command channel: what it gave, once it
// has, and the signal that calls it off.
template <class T>
struct CallInFlight {
  std::optional<Reply<T>> reply;
  boost::asio::cancellation_signal stop;
  bool called_off = false;
};

// What a command gets when a stop came before its backend call answered.
std::exception_ptr stopped_before_answer() {
  return std::make_exception_ptr(kelvo_base::Error("backend session shut down before it answered"));
}

template <class T>
Task<void> run_call(Task<Reply<T>> call, std::shared_ptr<CallInFlight<T>> flight,
                    std::shared_ptr<SessionInbox> inbox) {
  flight->reply = co_await std::move(call);
  inbox->wake.hand_over_one();
}

// Starts the call on the task's strand. Only Pi's calls are bound to the
// flight's signal; other backends' calls run to their end, as they always
// have. The completion handler holds the flight, so that the signal
// outlives the spawned call: Asio still clears the call's slot after the
// reply is in, and a signal destroyed by then has had its memory recycled
// (for the event reader's stop, say, which that clear then undid).
template <class T>
std::shared_ptr<CallInFlight<T>> start_call(const TaskState& st, const kelvo_base::Executor& executor,
                                            Task<Reply<T>> call) {
  auto flight = std::make_shared<CallInFlight<T>>();
  auto running = run_call(std::move(call), flight, st.inbox);
  if (st.pi) {
    boost::asio::co_spawn(executor, std::move(running),
                          boost::asio::bind_cancellation_slot(flight->stop.slot(),
                                                              [flight](const std::exception_ptr&) {}));
  } else {
    boost::asio::co_spawn(executor, std::move(running), boost::asio::detached);
  }
  return flight;
}

// A stop taken from the channel while a call waits: the call is called off
// (a backend that never answers must not hold the program's end), and the
// Shutdown goes first once the call has unwound. The commands taken before
// it stay held; nothing more is taken, and nothing more asked of the
// session before its shutdown.
template <class T>
void stop_call(TaskState& st, CallInFlight<T>& flight, Command shutdown) {
  st.held.push_front(std::move(shutdown));
  st.stopping = true;
  flight.called_off = true;
  flight.stop.emit(boost::asio::cancellation_type::terminal);
}

// The finished call's reply; a failure after a stop called it off is told
// as the stop.
template <class T>
Reply<T> outcome(CallInFlight<T>& flight) {
  if (flight.called_off && flight.reply->failure) flight.reply->failure = stopped_before_answer();
  return std::move(*flight.reply);
}

// The next command taken while the call waits, a Shutdown aside (it stops
// the call); none once the call has finished.
template <class T>
Task<std::optional<Command>> take_beside(TaskState& st, CallInFlight<T>& flight) {
  while (!flight.reply) {
    // No more held than the channel itself holds: past that, senders wait.
    std::optional<Command> next;
    if (!st.stopping && st.held.size() < kCommandCapacity) next = st.commands->try_recv();
    if (!next) {
      co_await st.inbox->wake.notified();
    } else if (std::holds_alternative<command::Shutdown>(*next)) {
      stop_call(st, flight, std::move(*next));
    } else {
      co_return next;
    }
  }
  co_return std::nullopt;
}

// Waits for a backend call while the channel is still watched for a stop;
// the other commands taken meanwhile wait, in order. The caller is answered
// with the call's outcome.
template <class T>
Task<Reply<T>> settle_beside_stop(TaskState& st, Task<Reply<T>> call) {
  if (st.stopping) {
    // The session is about to shut down: nothing more is asked of it.
    co_return Reply<T>{std::nullopt, stopped_before_answer()};
  }
  if (!st.commands || !st.inbox) co_return co_await std::move(call);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto flight = start_call(st, executor, std::move(call));
  for (;;) {
    auto taking = take_beside(st, *flight);
    auto next = co_await std::move(taking);
    if (!next) break;
    st.held.push_back(std::move(*next));
  }
  co_return outcome(*flight);
}

template <class T>
Task<Reply<T>> settle_unless_stopped(TaskState& st, Task<T> task) {
  return settle_beside_stop(st, settle(std::move(task)));
}

Task<Reply<Nothing>> settle_unless_stopped(TaskState& st, Task<void> task) {
  return settle_beside_stop(st, settle_void(std::move(task)));
}

// The events the reader took from the session and the loop has not handled
// yet, in order, then how the stream ended. The reader writes here itself,
// so an event the session handed over just as the read was called off is
// kept rather than lost with the read. The reader runs on the task's own
// strand, so only one of the two touches this at a time.
struct EventQueue {
  std::vector<be::BackendEvent> events;
  bool ended = false;          // the stream ended after the queued events
  std::exception_ptr failure;  // the stream failed after the queued events
  bool reading = false;        // a reader is running
  boost::asio::cancellation_signal stop_reading;
  bool has() const { return !events.empty() || ended || failure != nullptr; }
};

// The most events the reader queues before it stops for the loop: a burst
// is handed over in batches, one wake-up each, and a waiting command never
// waits longer than one batch.
constexpr std::size_t kEventBatch = 256;

// Takes every event the session has ready, up to a batch, then waits for
// the next one; stops with a full batch or the stream's end. Wakes the task
// for its first event and when it stops.
Task<void> read_events(std::shared_ptr<be::AgentBackendSession> session, std::shared_ptr<EventQueue> queue,
                       std::shared_ptr<SessionInbox> inbox) {
  try {
    while (queue->events.size() < kEventBatch) {
      auto event = co_await session->next_event();
      if (!event) {
        queue->ended = true;
        break;
      }
      queue->events.push_back(std::move(*event));
      if (queue->events.size() == 1) inbox->wake.hand_over_one();
    }
  } catch (...) {
    queue->failure = std::current_exception();
  }
}

// Started on the task's strand, the reader runs at once up to its first real
// wait: the events the session holds are queued before this returns. Its
// own cancellation signal, emitted on this strand, calls it off without a
// hop through the runtime.
void start_reading(const kelvo_base::Executor& executor, const std::shared_ptr<be::AgentBackendSession>& session,
                   const std::shared_ptr<EventQueue>& queue, const std::shared_ptr<SessionInbox>& inbox) {
  queue->reading = true;
  boost::asio::co_spawn(executor, read_events(session, queue, inbox),
                        boost::asio::bind_cancellation_slot(queue->stop_reading.slot(),
                                                            [queue, inbox](const std::exception_ptr&) {
                                                              queue->reading = false;
                                                              inbox->wake.hand_over_one();
                                                            }));
}

// The session runs one operation at a time: the read is called off before
// the task calls the session for anything else. A failure the calling off
// caused is no failure; the events read before it stay queued.
Task<void> call_off_read(EventQueue& queue, SessionInbox& inbox) {
  if (!queue.reading) co_return;
  queue.stop_reading.emit(boost::asio::cancellation_type::terminal);
  // The reader's resumption is queued on this strand by now: one turn behind
  // it, a reader that simply unwinds has ended, with no wake-up of its own.
  // One that takes longer wakes the task when it ends. A command's wake
  // taken here is not lost: the loop looks at the channel before it waits.
  co_await kelvo_base::yield_now();
  while (queue.reading) co_await inbox.wake.notified();
  queue.failure = nullptr;
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return full_error_text(e);
  } catch (...) {
    // not a std::exception: the generic text stands
    return "backend event stream failed";
  }
}

// A task that ends while a turn runs ends the turn as interrupted first, so
// that clients see it end and its pending approvals and questions go.
Task<void> interrupt_active_turn(TaskState& st) {
  if (st.active_turn.empty()) co_return;
  std::string turn_id = std::exchange(st.active_turn, std::string());
  auto usage = std::exchange(st.turn_usage, std::nullopt);
  auto out = finish_turn(st, turn_id, "interrupted", false, "", std::move(usage), DateTime::now_utc());
  co_await publish(st, std::move(out));
}

// The start holds the session itself: it may still unwind after the task
// has let go of it.
Task<Reply<std::string>> send_start(std::shared_ptr<be::AgentBackendSession> session, be::UserMessage message,
                                    std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode,
                                    std::optional<std::string> model, std::optional<std::string> reasoning) {
  auto send = session->send_message(std::move(message), policy_mode, std::move(model), std::move(reasoning));
  co_return co_await settle(std::move(send));
}

// Sends a new turn's message while still taking interrupts: a backend slow
// to answer the start (or one that never does) must not leave the user's
// interrupt, and the turn start holding the connect lock, waiting with it.
// The interrupt answers both at once: the start as interrupted, the
// interrupt with nothing cleared. The backend call itself is only called
// off by a stop, which shuts the backend down next, so nothing half-written
// reaches a backend that goes on; other commands wait for it, as they would
// have.
Task<Reply<std::string>> send_beside_interrupts(TaskState& st, command::StartTurn& c,
                                                std::optional<std::string> reasoning) {
  const auto executor = co_await boost::asio::this_coro::executor;
  st.start_interrupted = false;
  auto flight =
      start_call(st, executor, send_start(st.session, c.message, c.policy_mode, c.model, std::move(reasoning)));
  for (;;) {
    auto taking = take_beside(st, *flight);
    auto next = co_await std::move(taking);
    if (!next) break;
    auto* interrupt = std::get_if<command::Interrupt>(&*next);
    if (!interrupt || interrupt->turn_id) {
      st.held.push_back(std::move(*next));
      continue;
    }
    if (!st.start_interrupted) {
      st.start_interrupted = true;
      deliver(c.reply, refusal<std::string>("turn interrupted before the backend started it"));
    }
    deliver(interrupt->reply, Reply<be::BackendQueuedText>{be::BackendQueuedText{}, nullptr});
  }
  co_return outcome(*flight);
}

// A turn's start: the context budget first, then the message; the turn the
// backend started joins the snapshot.
Task<void> start_turn(TaskState& st, command::StartTurn& c) {
  auto& session = *st.session;
  const auto config = st.runtime->config();
  std::optional<std::string> reasoning = c.reasoning;
  if (!reasoning && st.pi) reasoning = config.reasoning;
  ProviderModel pm = split_backend_model(st.backend_id, c.model.value_or(session.model()), {});
  if (auto budgets = kelvo_core::context_window::model_context_budgets(config, pm.provider, pm.model)) {
    auto budget = session.set_context_budget(budgets->context_window, budgets->auto_compact_token_limit);
    auto done = co_await settle_unless_stopped(st, std::move(budget));
    if (done.failure) {
      deliver(c.reply, Reply<std::string>{std::nullopt, done.failure});
      co_return;
    }
  }
  Reply<std::string> reply;
  bool interrupted = false;
  if (st.active_turn.empty() && st.commands && st.inbox) {
    auto waiting = send_beside_interrupts(st, c, reasoning);
    reply = co_await std::move(waiting);
    interrupted = st.start_interrupted;
  } else {
    auto send = session.send_message(c.message, c.policy_mode, c.model, reasoning);
    reply = co_await settle_unless_stopped(st, std::move(send));
  }
  std::vector<Outgoing> out;
  if (reply.value && *reply.value != st.active_turn) {
    const std::string& turn_id = *reply.value;
    st.active_turn = turn_id;
    const auto now = DateTime::now_utc();
    std::unique_lock lock(st.snapshot->mutex);
    auto& thread = st.snapshot->thread;
    if (st.pi || st.backend_id == "claude-code") {
      if (auto updated = update_thread_model(st, thread, turn_id)) out.push_back({std::move(*updated), true});
    }
    bump_message_count(thread);
    if (thread.preview.empty()) thread.preview = first_chars(c.message.text, 80);
    if (!thread.turns) thread.turns.emplace();
    Turn turn;
    turn.id = turn_id;
    turn.items_view = "full";
    turn.status = "inProgress";
    turn.started_at = now.unix_seconds();
    turn.items.push_back(ti::UserMessage{turn_id + "-user", c.message.text, c.message.images, std::nullopt});
    thread.turns->push_back(std::move(turn));
  }
  co_await publish(st, std::move(out));
  if (!interrupted) {
    deliver(c.reply, std::move(reply));
  } else if (reply.value) {
    // The backend started the turn after all: it is stopped as asked, and
    // ends when the backend reports its end.
    auto op = session.interrupt_with_queue();
    (void)co_await settle_unless_stopped(st, std::move(op));
  }
}

// The commands on the running turn's input: steering, follow-ups, the
// interrupt, the queue and a pending retry. False for any other command.
Task<bool> turn_queue_command(TaskState& st, Command& cmd) {
  auto& session = *st.session;
  auto matches = [&st](const std::string& turn_id) { return !st.active_turn.empty() && st.active_turn == turn_id; };

  if (auto* c = std::get_if<command::Steer>(&cmd)) {
    if (st.active_turn.empty()) {
      deliver(c->reply, refusal<std::string>("no active turn to steer"));
    } else if (st.active_turn != c->expected_turn_id) {
      deliver(c->reply, refusal<std::string>("active turn changed while steering"));
    } else {
      auto steer = session.steer_message(c->message);
      auto reply = co_await settle_unless_stopped(st, std::move(steer));
      if (reply.value && *reply.value != st.active_turn) reply = refusal<std::string>("active turn changed while steering");
      deliver(c->reply, std::move(reply));
    }
    co_return true;
  }
  if (auto* c = std::get_if<command::FollowUp>(&cmd)) {
    if (!matches(c->turn_id)) {
      deliver(c->reply, refusal<be::QueuedInputDisposition>("no matching active turn for a follow-up"));
    } else {
      auto op = session.follow_up_message(c->message);
      deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    }
    co_return true;
  }
  if (auto* c = std::get_if<command::Interrupt>(&cmd)) {
    if (c->turn_id && *c->turn_id != st.active_turn) {
      deliver(c->reply, refusal<be::BackendQueuedText>("active backend turn changed"));
    } else {
      auto op = session.interrupt_with_queue();
      deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    }
    co_return true;
  }
  if (auto* c = std::get_if<command::ClearQueue>(&cmd)) {
    if (!matches(c->turn_id)) {
      deliver(c->reply, refusal<be::BackendQueuedText>("no matching active turn for clearing the queue"));
    } else {
      auto op = session.clear_queue();
      deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    }
    co_return true;
  }
  if (auto* c = std::get_if<command::AbortRetry>(&cmd)) {
    if (!matches(c->turn_id)) {
      deliver(c->reply, refusal<Nothing>("no matching active turn for cancelling a retry"));
    } else {
      auto op = session.abort_retry();
      deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    }
    co_return true;
  }
  co_return false;
}

// The model the backend now uses, as it reports it.
Task<void> select_model(TaskState& st, command::SelectModel& c) {
  auto& session = *st.session;
  auto op = session.select_model(wire_model(st.backend_id, c.provider, c.model), c.reasoning);
  auto done = co_await settle_unless_stopped(st, std::move(op));
  if (done.failure) {
    deliver(c.reply, Reply<SelectedBackendModel>{std::nullopt, done.failure});
    co_return;
  }
  std::vector<Outgoing> out;
  {
    std::unique_lock lock(st.snapshot->mutex);
    if (auto updated = update_thread_model(st, st.snapshot->thread, std::nullopt)) {
      out.push_back({std::move(*updated), true});
    }
  }
  co_await publish(st, std::move(out));
  auto now_in_use = split_backend_model(st.backend_id, session.model(), {});
  deliver(c.reply, Reply<SelectedBackendModel>{
                        SelectedBackendModel{now_in_use.provider, now_in_use.model, session.reasoning()}, nullptr});
}

Task<void> rename_thread(TaskState& st, command::Rename& c) {
  auto& session = *st.session;
  auto op = session.rename(c.name);
  auto done = co_await settle_unless_stopped(st, std::move(op));
  if (done.failure) {
    deliver(c.reply, Reply<std::string>{std::nullopt, done.failure});
    co_return;
  }
  // The backend may trim or otherwise adjust the name: what it applied is
  // what the thread shows and the client is told.
  const auto backend_snapshot = session.snapshot();
  std::string applied = backend_snapshot.name.value_or(c.name);
  {
    std::unique_lock lock(st.snapshot->mutex);
    st.snapshot->thread.name = applied;
    st.snapshot->thread.updated_at = std::max(st.snapshot->thread.updated_at, backend_snapshot.updated_at);
  }
  deliver(c.reply, Reply<std::string>{std::move(applied), nullptr});
}

// A request whose answer the backend took leaves the pending map, and its
// resolution is published.
Task<void> publish_resolved(TaskState& st, const std::string& request_id, KelvoEvent resolved) {
  remove_pending(st, request_id);
  std::vector<Outgoing> out;
  out.push_back({std::move(resolved)});
  co_await publish(st, std::move(out));
}

Task<void> resolve_approval(TaskState& st, command::Approve& c) {
  auto& session = *st.session;
  auto op = session.approve(c.approval_id, c.approved);
  auto reply = co_await settle_unless_stopped(st, std::move(op));
  if (reply.value) {
    ce::ApprovalResolved e{st.thread_id,  st.active_turn, c.approval_id, c.approval_id,
                           kAgentTool,    c.approved,    DateTime::now_utc()};
    KelvoEvent resolved = make_event<EventKind::ApprovalResolved>(std::move(e));
    co_await publish_resolved(st, c.approval_id, std::move(resolved));
  }
  deliver(c.reply, std::move(reply));
}

Task<void> resolve_questions(TaskState& st, command::Answer& c) {
  auto& session = *st.session;
  // By question id: a backend never matches an answer to a question by
  // its position.
  auto op = session.answer(c.request_id, c.answers);
  auto reply = co_await settle_unless_stopped(st, std::move(op));
  if (reply.value) {
    kelvo_base::JsonArray pairs;
    for (const auto& [question, answer] : c.answers) pairs.push_back(kelvo_base::Json::array({question, answer}));
    ce::UserInputResolved e{st.thread_id, st.active_turn, c.request_id, kelvo_base::Json(std::move(pairs)),
                            DateTime::now_utc()};
    KelvoEvent resolved = make_event<EventKind::UserInputResolved>(std::move(e));
    co_await publish_resolved(st, c.request_id, std::move(resolved));
  }
  deliver(c.reply, std::move(reply));
}

// Handles one command; true when the task ends.
Task<bool> handle_command(TaskState& st, Command cmd) {
  auto& session = *st.session;
  if (auto* c = std::get_if<command::StartTurn>(&cmd)) {
    co_await start_turn(st, *c);
    co_return false;
  }
  const bool queued = co_await turn_queue_command(st, cmd);
  if (queued) co_return false;
  if (auto* c = std::get_if<command::SelectModel>(&cmd)) {
    co_await select_model(st, *c);
    co_return false;
  }
  if (auto* c = std::get_if<command::ListCommands>(&cmd)) {
    auto op = session.list_commands();
    deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    co_return false;
  }
  if (auto* c = std::get_if<command::BranchPoints>(&cmd)) {
    auto op = session.branch_points();
    deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    co_return false;
  }
  if (auto* c = std::get_if<command::SessionEntries>(&cmd)) {
    auto op = session.session_entries(c->cursor, c->limit);
    deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    co_return false;
  }
  if (auto* c = std::get_if<command::Rename>(&cmd)) {
    co_await rename_thread(st, *c);
    co_return false;
  }
  if (auto* c = std::get_if<command::Stats>(&cmd)) {
    auto op = session.session_stats();
    deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    co_return false;
  }
  if (auto* c = std::get_if<command::Automation>(&cmd)) {
    auto op = session.automation(c->update);
    deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    co_return false;
  }
  if (auto* c = std::get_if<command::QueueModes>(&cmd)) {
    auto op = session.queue_modes();
    deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    co_return false;
  }
  if (auto* c = std::get_if<command::SetQueueModes>(&cmd)) {
    auto op = session.set_queue_modes(c->update);
    deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    co_return false;
  }
  if (auto* c = std::get_if<command::ExportHtml>(&cmd)) {
    auto op = session.export_html();
    deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    co_return false;
  }
  if (auto* c = std::get_if<command::Compact>(&cmd)) {
    auto op = session.compact(c->instructions, c->policy_mode);
    deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    co_return false;
  }
  if (auto* c = std::get_if<command::TerminalRead>(&cmd)) {
    auto op = session.terminal_frame();
    auto reply = co_await settle_unless_stopped(st, std::move(op));
    if (reply.value) {
      const auto backend_snapshot = session.snapshot();
      std::unique_lock lock(st.snapshot->mutex);
      if (st.snapshot->thread.preview.empty()) st.snapshot->thread.preview = backend_snapshot.preview;
      st.snapshot->thread.updated_at = std::max(st.snapshot->thread.updated_at, backend_snapshot.updated_at);
    }
    deliver(c->reply, std::move(reply));
    co_return false;
  }
  if (auto* c = std::get_if<command::TerminalInput>(&cmd)) {
    auto op = session.terminal_input(c->input);
    deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    co_return false;
  }
  if (auto* c = std::get_if<command::TerminalResize>(&cmd)) {
    auto op = session.terminal_resize(c->columns, c->rows);
    deliver(c->reply, co_await settle_unless_stopped(st, std::move(op)));
    co_return false;
  }
  if (auto* c = std::get_if<command::Shutdown>(&cmd)) {
    auto op = session.shutdown();
    auto reply = co_await settle_void(std::move(op));
    st.session.reset();
    co_await interrupt_active_turn(st);
    deliver(c->reply, std::move(reply));
    co_return true;
  }
  if (auto* c = std::get_if<command::Archive>(&cmd)) {
    auto op = session.archive();
    auto reply = co_await settle_unless_stopped(st, std::move(op));
    const bool ended = reply.value.has_value();
    if (ended) co_await interrupt_active_turn(st);
    deliver(c->reply, std::move(reply));
    co_return ended;
  }
  if (auto* c = std::get_if<command::Approve>(&cmd)) {
    co_await resolve_approval(st, *c);
    co_return false;
  }
  if (auto* c = std::get_if<command::Answer>(&cmd)) {
    co_await resolve_questions(st, *c);
    co_return false;
  }
  co_return false;
}

}  // namespace

CommandSender::CommandSender(kelvo_base::MpscSender<Command> sender, std::shared_ptr<SessionInbox> inbox)
    : sender_(std::move(sender)), inbox_(std::move(inbox)) {
  inbox_->senders.fetch_add(1, std::memory_order_relaxed);
}

CommandSender::CommandSender(const CommandSender& other) : sender_(other.sender_), inbox_(other.inbox_) {
  if (inbox_) inbox_->senders.fetch_add(1, std::memory_order_relaxed);
}

CommandSender::CommandSender(CommandSender&& other) noexcept
    : sender_(std::move(other.sender_)), inbox_(std::move(other.inbox_)) {
  other.sender_.reset();
}

CommandSender& CommandSender::operator=(CommandSender other) noexcept {
  std::swap(sender_, other.sender_);
  std::swap(inbox_, other.inbox_);
  return *this;
}

CommandSender::~CommandSender() { release(); }

void CommandSender::release() noexcept {
  // The channel's own count drops first: the task that wakes finds it closed.
  sender_.reset();
  auto inbox = std::move(inbox_);
  if (inbox && inbox->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) inbox->wake.hand_over_one();
}

Task<void> CommandSender::send(Command command) {
  if (!sender_ || !inbox_) throw kelvo_base::ChannelClosed();
  // The send holds the channel itself; the inbox is kept for after it.
  auto sending = sender_->send(std::move(command));
  auto inbox = inbox_;
  co_await std::move(sending);
  inbox->wake.hand_over_one();
}

bool CommandSender::is_closed() const { return !sender_ || sender_->is_closed(); }

std::pair<CommandSender, kelvo_base::MpscReceiver<Command>> command_channel(
    const std::shared_ptr<SessionInbox>& inbox) {
  auto [tx, rx] = kelvo_base::mpsc_channel<Command>(kCommandCapacity);
  return {CommandSender(std::move(tx), inbox), std::move(rx)};
}

be::UserMessage backend_message(const std::optional<std::string>& fallback,
                                const std::vector<kelvo_protocol::TurnInputItem>& input) {
  be::UserMessage message;
  for (const auto& item : input) {
    const bool text = item.type == "text" && !item.path && !item.image_url;
    const bool image = item.type == "image" && item.image_url && !item.path;
    if (!text && !image) {
      throw kelvo_base::Error("external backends accept text and inline images, not file paths or other input items");
    }
    if (image) message.images.push_back(kelvo_api::transcript::InputImage{*item.image_url});
  }
  message.text = protocol_turn_message(input, fallback);
  return message;
}

kelvo_base::Json questions_json(const std::vector<be::BackendQuestion>& questions) {
  kelvo_base::JsonArray out;
  for (const auto& q : questions) {
    kelvo_base::JsonArray options;
    for (const auto& option : q.options) options.push_back(kelvo_base::Json{{"label", option}, {"description", ""}});
    kelvo_base::Json question{{"id", q.id}, {"header", "Agent"}, {"question", q.question},
                              {"options", kelvo_base::Json(std::move(options))}};
    if (q.text_input) question["textInput"] = kelvo_base::to_json(*q.text_input);
    out.push_back(std::move(question));
  }
  return kelvo_base::Json(std::move(out));
}

Task<void> run_session(SessionTaskInputs inputs) {
  TaskState st;
  st.backend_id = std::move(inputs.backend_id);
  st.session = std::move(inputs.session);
  st.snapshot = std::move(inputs.snapshot);
  st.runtime = std::move(inputs.runtime);
  st.pending = std::move(inputs.pending);
  st.live_only = inputs.live_only;
  st.thread_id = st.session->thread_id();
  st.pi = st.backend_id == "pi";
  auto commands = std::move(inputs.commands);

  auto inbox = std::move(inputs.inbox);
  st.commands = &commands;
  st.inbox = inbox;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto queue = std::make_shared<EventQueue>();
  std::vector<be::BackendEvent> batch;
  std::vector<Outgoing> out;
  // After events a waiting command goes first, after a command the queued
  // events: neither a flood of events nor one of commands starves the other.
  bool after_command = false;
  for (;;) {
    std::optional<Command> command;
    bool closed = false;
    // A reader that stopped (a full batch) is started anew once its events
    // are handled; one that starts now queues what the session holds before
    // a command is even looked at, so after a command a ready event goes
    // first.
    if (!queue->has() && !queue->reading) start_reading(executor, st.session, queue, inbox);
    if (!(after_command && queue->has())) {
      if (!st.held.empty()) {
        command = std::move(st.held.front());
        st.held.pop_front();
      } else {
        command = commands.try_recv();
      }
      closed = !command && commands.is_closed();
    }
    if (!command && !closed && !queue->has()) {
      // Whatever comes next wakes this one wait: a command, the last sender
      // going, or the reader's first event.
      co_await inbox->wake.notified();
      continue;
    }

    if (command || closed) {
      after_command = true;
      co_await call_off_read(*queue, *inbox);
      if (closed) {
        // Every sender is gone (unloaded, or the handle was replaced): nobody
        // can reach this session any more.
        auto op = st.session->shutdown();
        (void)co_await settle_void(std::move(op));
        co_await interrupt_active_turn(st);
        co_return;
      }
      auto handled = handle_command(st, std::move(*command));
      if (co_await std::move(handled)) co_return;
      continue;
    }
    // The command's handler resumes as this task's continuation: it answers
    // before the events queued behind its command go out, not after them.
    if (after_command) co_await kelvo_base::yield_now();
    after_command = false;

    batch.clear();
    batch.swap(queue->events);
    bool past_bound = false;
    for (auto& event : batch) {
      const bool delta =
          std::holds_alternative<ev::AgentDelta>(event) || std::holds_alternative<ev::ReasoningDelta>(event);
      if (delta && past_answer_bound(st, event)) {
        past_bound = true;
        break;
      }
      // A run of text deltas goes out together, after their translation:
      // the subscribers then wake once for many. Any other event goes out
      // with what it implies before the next one is looked at.
      if (!delta && !out.empty()) co_await publish_all(st, out);
      if (st.pi && std::holds_alternative<ev::TurnCompleted>(event)) {
        co_await call_off_read(*queue, *inbox);
        auto refresh = st.session->refresh_model_selection();
        auto refreshed = co_await settle_void(std::move(refresh));
        if (refreshed.value) {
          std::optional<KelvoEvent> updated;
          {
            std::unique_lock lock(st.snapshot->mutex);
            updated = update_thread_model(st, st.snapshot->thread, std::get<ev::TurnCompleted>(event).turn_id);
          }
          if (updated) {
            out.push_back({std::move(*updated), true});
            co_await publish_all(st, out);
          }
        }
      }
      translate(st, event, DateTime::now_utc(), out);
      if (!delta) co_await publish_all(st, out);
    }
    if (!out.empty()) co_await publish_all(st, out);
    if (past_bound) {
      // The backend is stopped as well: asked to stop its turn, one that
      // streams without end might not.
      co_await call_off_read(*queue, *inbox);
      commands.close();
      auto op = st.session->shutdown();
      (void)co_await settle_void(std::move(op));
      std::string turn_id = std::exchange(st.active_turn, std::string());
      auto usage = std::exchange(st.turn_usage, std::nullopt);
      const std::string text = st.backend_id + " answer exceeded " + std::to_string(st.max_turn_text_bytes) +
                               " bytes (" + kMaxAnswerVariable + "); the backend was stopped";
      auto ending = finish_turn(st, turn_id, "failed", true, text, std::move(usage), DateTime::now_utc());
      co_await publish(st, std::move(ending));
      co_return;
    }
    // A burst goes out a batch at a time, this task giving way between
    // batches so that the subscribers keep up.
    if (batch.size() >= kEventBatch) co_await kelvo_base::yield_now();
    if (!queue->events.empty() || (!queue->ended && !queue->failure)) continue;

    // The backend's conversation is gone: a running turn ends as
    // disconnected, and later commands find the channel closed.
    co_await call_off_read(*queue, *inbox);
    std::string stream_failure = queue->failure ? failure_text(queue->failure) : std::string();
    commands.close();
    if (!st.active_turn.empty()) {
      std::string turn_id = std::exchange(st.active_turn, std::string());
      auto usage = std::exchange(st.turn_usage, std::nullopt);
      std::string text = stream_failure.empty() ? "backend session ended" : stream_failure;
      auto ending = finish_turn(st, turn_id, "failed", true, text, std::move(usage), DateTime::now_utc());
      co_await publish(st, std::move(ending));
    }
    co_return;
  }
}

}  // namespace kelvo_app_server::agent_backend
