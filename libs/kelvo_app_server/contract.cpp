/*
 * Turns stored thread state into the Thread, Turn and Item values a client receives, and reads a
 * client's turn input back into a message and its images. A snapshot enters at
 * protocol_turns_from_snapshot, which projects its item events, gives each turn record its items
 * from the projection or from its transcript, and sorts the turns by creation time. Four passes
 * then settle statuses in a fixed order, because later passes read or overwrite what earlier ones
 * set. A history turn takes the shorter path of protocol_history_turn, since its status is already
 * decided. The functions keep no state between calls.
 */
#include "kelvo_app_server/contract.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <variant>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/thread_projection_where.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_base/shared_parse.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_app_server {
namespace {

using kelvo_protocol::Item;
using kelvo_protocol::Turn;
namespace item = kelvo_api::thread;
namespace tx = kelvo_api::transcript;

// Unicode White_Space, as the title test needs it.
bool is_white_space(char32_t c) {
  // The 0x2000 to 0x200a range stops just before the zero-width space U+200B, which is not
  // White_Space, so a title made only of that character counts as visible.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Stops at the first character that is not white space. An invalid UTF-8 sequence counts as
// visible, so broken text is kept rather than taken for blank, and the position only moves on by
// the length of a valid character. Empty text gives false.
bool has_visible_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto decoded = kelvo_base::decode_utf8(text, pos);
    if (!decoded.valid || !is_white_space(decoded.value)) return true;
    pos += decoded.length;
  }
  return false;
}

// Pairs compare seconds first and nanoseconds only on a tie, which gives full time order.
bool earlier(const kelvo_base::DateTime& a, const kelvo_base::DateTime& b) {
  return std::pair(a.unix_seconds(), a.nanoseconds()) < std::pair(b.unix_seconds(), b.nanoseconds());
}

// Both nanosecond parts are made signed before subtracting, because the difference may be
// negative. From 10.9 s to 12.1 s gives 2 * 1000 + (-800) = 1200 ms. When the end lies before the
// start, as after a clock change, the result is 0 rather than a negative duration.
std::int64_t millis_between(const kelvo_base::DateTime& from, const kelvo_base::DateTime& to) {
  std::int64_t ms = (to.unix_seconds() - from.unix_seconds()) * 1000 +
                    (static_cast<std::int64_t>(to.nanoseconds()) - static_cast<std::int64_t>(from.nanoseconds())) /
                        1'000'000;
  return std::max<std::int64_t>(ms, 0);
}

}  // namespace

// Takes the metadata by value so that its strings and trees can be moved out; a field must not be
// read again after the line that moves it.
kelvo_protocol::Thread protocol_thread_from_metadata(kelvo_api::thread::ThreadMetadata m,
                                                     std::optional<std::vector<Turn>> turns,
                                                     kelvo_protocol::ThreadStatus status) {
  kelvo_protocol::Thread t;
  // Copies the title, because name takes the original further down, so this line must stay above
  // that move. A title of only white space gives the placeholder here, yet still reaches name
  // unchanged.
  t.preview = m.title && has_visible_text(*m.title) ? *m.title : "Untitled thread";
  t.id = std::move(m.thread_id);
  t.model_provider = m.provider.value_or("mock");
  t.model = m.model.value_or("mock");
  t.created_at = unix_seconds(m.created_at);
  t.updated_at = unix_seconds(m.updated_at);
  t.status = std::move(status);
  t.turns = std::move(turns);
  t.cwd = std::move(m.workspace);
  t.service_tier = std::move(m.service_tier);
  t.workspace_id = std::move(m.workspace_id);
  t.root_id = std::move(m.root_id);
  t.selection_mode = std::move(m.selection_mode);
  t.tool_allowlist = std::move(m.tool_allowlist);
  t.developer_instructions = std::move(m.developer_instructions);
  t.external_tools = std::move(m.external_tools);
  t.usage = std::move(m.usage);
  t.parent_thread_id = std::move(m.parent_thread_id);
  t.workspace_fork = std::move(m.workspace_fork);
  t.name = std::move(m.title);
  t.message_count = m.message_count;
  // Workspace and root paths go through a lossy UTF-8 conversion, so a path that is not valid
  // UTF-8 reaches the client altered and may not name the same file when sent back.
  if (m.runner_binding) {
    kelvo_protocol::ThreadRunnerParams runner;
    runner.provider_id = m.runner_binding->destination.provider_id;
    runner.config = m.runner_binding->destination.config;
    runner.workspace = kelvo_base::from_utf8_lossy(m.runner_binding->workspace);
    for (const auto& root : m.runner_binding->read_roots) runner.read_roots.push_back(kelvo_base::from_utf8_lossy(root));
    t.runner = std::move(runner);
  }
  return t;
}

// The active turn id decides the result: without one the default status is returned and the flags
// are dropped, even if some were passed.
kelvo_protocol::ThreadStatus thread_status_for_activity(std::optional<std::string> active_turn_id,
                                                        std::vector<std::string> flags) {
  kelvo_protocol::ThreadStatus status;
  if (!active_turn_id) return status;
  status.type = "running";
  status.active_turn_id = std::move(active_turn_id);
  status.active_flags = std::move(flags);
  return status;
}

// Knows only whether the record has an end time, so a failed or interrupted turn also comes out as
// "completed" here; restore_outcomes corrects that from the events. An open turn gets neither an
// end time nor a duration.
Turn protocol_turn_from_items(const kelvo_api::thread::TurnRecord& record, std::vector<Item> items) {
  Turn turn;
  turn.id = record.turn_id;
  turn.items = std::move(items);
  turn.status = record.completed_at ? "completed" : "inProgress";
  turn.started_at = unix_seconds(record.created_at);
  if (record.completed_at) {
    turn.completed_at = unix_seconds(*record.completed_at);
    turn.duration_ms = millis_between(record.created_at, *record.completed_at);
  }
  turn.usage = record.usage;
  turn.finish_reason = record.finish_reason;
  return turn;
}

// The call's id serves as both item id and tool call id, the same pair its result item gets, which
// is how settle_unfinished_tool_calls matches the two. The item stays in progress here whether or
// not a result exists.
Item tool_call_thread_item(const tx::ToolCallRecord& call) {
  item::ToolExecution execution;
  execution.id = call.id;
  execution.tool_call_id = call.id;
  execution.tool_name = call.name;
  execution.status = item::ThreadItemStatus::InProgress;
  // The tree the call's change preview shares too, for as long as either holds it.
  try {
    execution.input = kelvo_base::SharedJson(kelvo_base::shared_parse(call.arguments));
  } catch (const std::exception&) {
    // arguments that are not JSON: none
  }
  return execution;
}

// For turn "t1" and index 4 this gives "t1-compaction" when first is true and "t1-compaction-4"
// otherwise; the index is ignored for the first.
std::string compaction_item_id(std::string_view turn_id, std::size_t index, bool first) {
  std::string id = std::string(turn_id) + "-compaction";
  if (!first) id += "-" + std::to_string(index);
  return id;
}

// Takes the entry by value so that its texts can be moved into the item. Most ids are built from
// the turn id and the transcript index, so converting the same transcript again yields the same
// ids; tool calls and results keep their own id instead.
Item thread_item_from_transcript_item(std::string_view turn_id, std::size_t index, tx::TranscriptItem entry) {
  const std::string t(turn_id);
  const std::string i = std::to_string(index);
  const auto done = item::ThreadItemStatus::Completed;
  return kelvo_api::transcript::visit_item(
      [&](auto& e) -> Item {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, tx::UserMessage>) {
          return item::UserMessage{t + "-user-" + i, std::move(e.text), e.images.take(), done};
        } else if constexpr (std::is_same_v<E, tx::AssistantMessage>) {
          // The id is built before the next line moves the phase away. With turn "t1", index 3 and
          // no phase it is "t1-agent-final_answer-3", while the item's own phase stays empty.
          std::string id = t + "-agent-" + e.phase.value_or("final_answer") + "-" + i;
          return item::AgentMessage{std::move(id), std::move(e.text), std::move(e.phase), done};
        } else if constexpr (std::is_same_v<E, tx::ReasoningSummary>) {
          return item::Reasoning{t + "-reasoning-" + i, {}, {std::move(e.text)}, done};
        } else if constexpr (std::is_same_v<E, tx::ToolCallRecord>) {
          return tool_call_thread_item(e);
        } else if constexpr (std::is_same_v<E, tx::ToolResultRecord>) {
          item::ToolExecution exec{e.id, e.id, e.name.value_or("tool"),
                                   e.is_error ? item::ThreadItemStatus::Failed : done, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt};
          // A display payload fills the input of the result item. The result text then goes to
          // exactly one of error and output, chosen by the same flag that set the status.
          if (e.display_payload) exec.input = kelvo_base::SharedJson(std::move(*e.display_payload));
          (e.is_error ? exec.error : exec.output) = std::move(e.result);
          return exec;
        } else if constexpr (std::is_same_v<E, tx::ContextCompactionRecord>) {
          // Every compaction is named as the first one here, since a single entry cannot tell;
          // keep_later_compactions renames the later ones.
          return item::Compaction{compaction_item_id(turn_id, index, true), std::move(e.summary), done};
        } else if constexpr (std::is_same_v<E, tx::ErrorRecord>) {
          return item::Error{t + "-error-" + i, std::move(e.message), item::ThreadItemStatus::Failed};
        } else if constexpr (std::is_same_v<E, tx::ProviderMetadata>) {
          // The transcript's tree (a stream's chunks) under the item's tag,
          // shared by the stored record and the notification, not copied.
          const std::string_view tag = kelvo_base::JsonCodec<tx::TranscriptItem>::spec.names[entry.index()];
          return item::Raw{t + "-item-" + i, item::RawPayload::tagged(std::string(tag), std::move(e.value)), done};
        } else {
          kelvo_base::Json payload;
          try {
            payload = kelvo_base::to_json(entry);
          } catch (const std::exception&) {
            // An entry that cannot be serialised still gives an item, with a null payload.
            // Dropping it would shift the later items away from their transcript indexes.
            payload = nullptr;
          }
          return item::Raw{t + "-item-" + i, std::move(payload), done};
        }
      },
      entry);
}

// Adds only routing decisions, in projected order at the end of items, so existing positions do
// not move. The id test also sees items just added, so a decision projected twice is added once.
void merge_supplemental_projected_items(std::vector<Item>& items, std::vector<Item> projected) {
  for (auto& candidate : projected) {
    if (!std::holds_alternative<item::RoutingDecision>(candidate)) continue;
    const auto& id = item::item_id(candidate);
    bool present = std::any_of(items.begin(), items.end(), [&](const Item& it) { return item::item_id(it) == id; });
    if (!present) items.push_back(std::move(candidate));
  }
}

void restore_outcomes(std::vector<Turn>& turns, const std::vector<kelvo_api::events::EventEnvelope>& events) {
  using kelvo_api::events::EventKind;
  // Holds pointers into events, which must stay unchanged until the turns are updated. A later
  // terminal event of the same turn replaces an earlier one, so the last in event order decides.
  std::map<std::string, const kelvo_api::events::EventEnvelope*, std::less<>> last;
  for (const auto& envelope : events) {
    auto kind = envelope.event.variant();
    if (kind != EventKind::TurnCompleted && kind != EventKind::TurnFailed && kind != EventKind::TurnInterrupted) continue;
    if (auto turn_id = envelope.event.turn_id()) last[std::string(*turn_id)] = &envelope;
  }
  if (last.empty()) return;
  for (auto& turn : turns) {
    auto found = last.find(turn.id);
    if (found == last.end()) continue;
    const auto& event = found->second->event;
    if (const auto* done = kelvo_api::events::get_if<EventKind::TurnCompleted>(event)) {
      turn.status = "completed";
      turn.error.reset();
      turn.completed_at = unix_seconds(done->timestamp);
    } else if (const auto* failed = kelvo_api::events::get_if<EventKind::TurnFailed>(event)) {
      turn.status = "failed";
      // The duration computed from the record is dropped for a failed turn, and likewise for an
      // interrupted one; a completed turn keeps it.
      turn.duration_ms.reset();
      kelvo_base::Json error = kelvo_base::Json::object();
      error["message"] = failed->error;
      turn.error = std::move(error);
      turn.completed_at = unix_seconds(failed->timestamp);
    } else if (const auto* stopped = kelvo_api::events::get_if<EventKind::TurnInterrupted>(event)) {
      turn.status = "interrupted";
      turn.duration_ms.reset();
      turn.error.reset();
      turn.completed_at = unix_seconds(stopped->timestamp);
      // Usage from the record stays when the interruption carries none.
      if (stopped->usage) turn.usage = stopped->usage;
    }
  }
}

// A turn whose process ended while it ran has no terminal event; once a
// resume marked it "recovery_needed" it is over, and shows as interrupted
// rather than as running for good.
void restore_recovered(std::vector<Turn>& turns,
                       const std::vector<kelvo_api::extension_state::ExtensionStateRecord>& states) {
  using kelvo_api::lifecycle::TurnLifecycleState;
  std::map<std::string, const kelvo_api::lifecycle::TurnLifecycleRecord*, std::less<>> last;
  // Kept in a named local because the map stores pointers to its records.
  const kelvo_api::lifecycle::TurnLifecycleSnapshot lifecycle = kelvo_api::lifecycle::turn_lifecycle_snapshot(states);
  for (const auto& record : lifecycle.records) last[record.turn_id] = &record;
  for (auto& turn : turns) {
    // A turn that already has an outcome is left alone, so a terminal event applied by
    // restore_outcomes wins over the recovery mark.
    if (turn.status != "inProgress" && !turn.status.empty()) continue;
    auto found = last.find(turn.id);
    // Only the last lifecycle record counts: a turn marked for recovery and then given another
    // state is not changed here.
    if (found == last.end() || found->second->state != TurnLifecycleState::RecoveryNeeded) continue;
    turn.status = "interrupted";
    turn.duration_ms.reset();
    turn.completed_at = unix_seconds(found->second->timestamp);
  }
}

// An empty result means the turn may still be running, so its open calls are left as they are.
std::optional<std::string> unfinished_tool_call_error(std::string_view turn_status) {
  if (turn_status == "interrupted") return "interrupted before the call finished";
  if (turn_status == "failed") return "the turn failed before the call finished";
  if (turn_status == "completed") return "the turn ended before the call finished";
  return std::nullopt;
}

// Must run after the turn statuses are final, because the status picks the error text. With a call
// c1 in progress and a result c1 completed, c1 is in ended and the call item is not touched; a
// call c2 without a result becomes failed.
void settle_unfinished_tool_calls(std::vector<Turn>& turns) {
  for (auto& turn : turns) {
    const auto error = unfinished_tool_call_error(turn.status);
    if (!error) continue;
    // A call and its result are two items under one id: a call with a
    // result is not left open.
    std::set<std::string_view, std::less<>> ended;
    for (const auto& entry : turn.items) {
      const auto* call = std::get_if<item::ToolExecution>(&entry);
      if (call != nullptr && call->status != item::ThreadItemStatus::InProgress) ended.insert(call->id);
    }
    for (auto& entry : turn.items) {
      auto* call = std::get_if<item::ToolExecution>(&entry);
      if (call == nullptr || call->status != item::ThreadItemStatus::InProgress || ended.contains(call->id)) continue;
      call->status = item::ThreadItemStatus::Failed;
      // An error the call already carries says more than the general text, so it is kept.
      if (!call->error) call->error = *error;
    }
  }
}

// Every turn that runs records its start before anything else of it; records
// filed under an id that never started (a compaction asked for outside any
// turn, under a made-up id) belong to no running turn, so they show as done
// rather than as running for good.
namespace {
// Runs before restore_outcomes, so a terminal event can still replace the "completed" set here. It
// sets no end time.
void settle_unstarted(std::vector<Turn>& turns, const std::vector<kelvo_api::events::EventEnvelope>& events) {
  using kelvo_api::events::EventKind;
  std::set<std::string, std::less<>> started;
  for (const auto& envelope : events) {
    if (const auto* start = kelvo_api::events::get_if<EventKind::TurnStarted>(envelope.event)) {
      started.insert(start->turn_id);
    }
  }
  for (auto& turn : turns) {
    if (turn.status == "inProgress" && !started.contains(turn.id)) turn.status = "completed";
  }
}
}  // namespace

// A turn may compact more than once: a long turn, or every /compact on an
// idle thread, each filed under the one id "slash-compact". The first keeps
// "{turn}-compaction", the id of its live item; each later one is
// "{turn}-compaction-{index}" (its transcript index), as the history index
// names it, so that none repeats the first's id (compaction_item_id). The
// live items carry the later ones too, under the same ids; those a server
// did not announce (an older one, or one that failed to record them) are
// added from the transcript.
namespace {
// With compactions at transcript indexes 2 and 5 of turn "t1", the first keeps "t1-compaction" and
// the second becomes "t1-compaction-5". When not live, items must begin with one item per
// transcript entry, because items[i] is renamed in place. When live, the items come from the
// projection and their positions say nothing, so ids are compared instead.
void keep_later_compactions(const item::TurnRecord& record, bool live,
                            std::vector<Item>& items) {
  bool first = true;
  for (std::size_t i = 0; i < record.items.size(); ++i) {
    const auto* compaction = tx::item_if<tx::ContextCompactionRecord>(&record.items[i]);
    if (compaction == nullptr) continue;
    // The exchange yields true once, for the first compaction, which keeps its id.
    if (std::exchange(first, false)) continue;
    std::string id = compaction_item_id(record.turn_id, i, false);
    if (!live) {
      std::get<item::Compaction>(items[i]).id = std::move(id);
    } else if (std::none_of(items.begin(), items.end(), [&](const Item& it) { return item::item_id(it) == id; })) {
      items.push_back(item::Compaction{std::move(id), compaction->summary, item::ThreadItemStatus::Completed});
    }
  }
}
}  // namespace

namespace {
// The item events protocol_turns_from_snapshot folds: a completed turn's
// streamed text would be folded only to be thrown away (ShownItemEvents).
std::vector<item::ThreadItemTurnRecord> project_wanted_items(const kelvo_api::thread::ThreadSnapshot& snapshot) {
  const kelvo_api::thread::projection::ShownItemEvents shown(snapshot.turns, snapshot.item_events);
  // When nothing is to be left out, the plain projection avoids asking about each event.
  if (shown.all()) return kelvo_api::thread::projection::project_thread_item_events(snapshot.item_events);
  return kelvo_api::thread::projection::project_thread_item_events_where(
      snapshot.item_events, [&](const item::ThreadItemEvent& event) { return shown.folds(event); });
}
}  // namespace

// Fills in only a missing effect, looked up by tool name, so one already recorded on the item is
// never overwritten.
void announce_declared_effects(std::vector<Turn>& turns, const kelvo_api::tools::ToolRegistry& registry) {
  for (Turn& turn : turns) {
    for (Item& entry : turn.items) {
      auto* tool = std::get_if<item::ToolExecution>(&entry);
      if (tool != nullptr && !tool->effect) {
        tool->effect = kelvo_api::tools::announced_effect(registry.effect(tool->tool_name));
      }
    }
  }
}

std::vector<Turn> protocol_turns_from_snapshot(const kelvo_api::thread::ThreadSnapshot& snapshot) {
  auto projected = project_wanted_items(snapshot);
  struct Keyed {
    kelvo_base::DateTime key;
    Turn turn;
  };
  std::vector<Keyed> keyed;
  std::vector<bool> used(projected.size(), false);
  for (const auto& record : snapshot.turns) {
    // The size of projected serves as "no match", so the checks below compare against it before
    // indexing.
    std::size_t match = projected.size();
    for (std::size_t j = 0; j < projected.size(); ++j) {
      if (projected[j].turn_id == record.turn_id) {
        match = j;
        break;
      }
    }
    // Marks every projected record of this turn, not only the matched first one, so that none
    // comes back below as a turn of its own.
    for (std::size_t j = 0; j < projected.size(); ++j) {
      if (projected[j].turn_id == record.turn_id) used[j] = true;
    }
    std::vector<Item> items;
    // An open turn shows its projected items, which may be ahead of the transcript. A finished
    // turn, or one without a projection, is rebuilt from the transcript.
    const bool live = !record.completed_at && match < projected.size();
    if (live) {
      items = projected[match].items;
    } else {
      for (std::size_t i = 0; i < record.items.size(); ++i) {
        items.push_back(thread_item_from_transcript_item(record.turn_id, i, record.items[i]));
      }
      // Must follow the loop above: the additions go to the end, which keeps items[i] equal to
      // transcript entry i for keep_later_compactions.
      if (record.completed_at && match < projected.size()) merge_supplemental_projected_items(items, projected[match].items);
    }
    keep_later_compactions(record, live, items);
    keyed.push_back({record.created_at, protocol_turn_from_items(record, std::move(items))});
  }
  // Projected items without a turn record still give a turn, carrying only an id, items and a
  // start time, so that the client sees them.
  for (std::size_t j = 0; j < projected.size(); ++j) {
    if (used[j]) continue;
    Turn turn;
    turn.id = projected[j].turn_id;
    turn.items = projected[j].items;
    turn.started_at = unix_seconds(projected[j].created_at);
    keyed.push_back({projected[j].created_at, std::move(turn)});
  }
  // A stable sort keeps turns with equal creation times in the order they were added: records
  // first, then turns known only from the projection.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return earlier(a.key, b.key); });
  std::vector<Turn> turns;
  turns.reserve(keyed.size());
  for (auto& k : keyed) turns.push_back(std::move(k.turn));
  // The order matters: unstarted turns get a default outcome, terminal events override it,
  // recovery marks apply only to turns still open, and the tool calls are settled last from the
  // resulting status.
  settle_unstarted(turns, snapshot.events);
  restore_outcomes(turns, snapshot.events);
  restore_recovered(turns, snapshot.extension_states);
  settle_unfinished_tool_calls(turns);
  return turns;
}

// The status comes straight from the history, so none of the passes over a snapshot's turns are
// needed. A duration is given whenever there is an end time, whatever the status.
Turn protocol_history_turn(kelvo_api::thread::history::ThreadHistoryTurn history) {
  using S = kelvo_api::thread::history::ThreadHistoryTurnStatus;
  Turn turn;
  turn.id = std::move(history.turn_id);
  turn.items = std::move(history.items);
  switch (history.status) {
    case S::InProgress: turn.status = "inProgress"; break;
    case S::Completed: turn.status = "completed"; break;
    case S::Failed: turn.status = "failed"; break;
    case S::Interrupted: turn.status = "interrupted"; break;
  }
  if (history.error) turn.error = kelvo_base::Json(std::move(*history.error));
  turn.started_at = unix_seconds(history.created_at);
  if (history.completed_at) {
    turn.completed_at = unix_seconds(*history.completed_at);
    turn.duration_ms = millis_between(history.created_at, *history.completed_at);
  }
  turn.usage = std::move(history.usage);
  turn.finish_reason = std::move(history.finish_reason);
  return turn;
}

// Turns the validator's exception into an error answer; an empty result means the id was accepted.
std::optional<kelvo_protocol::JsonRpcError> check_client_thread_id(const std::string& thread_id) {
  try {
    kelvo_api::thread::validate_saved_thread_id(thread_id);
    return std::nullopt;
  } catch (const std::exception& e) {
    return invalid_params_error(e);
  }
}

// Joins the text entries with line breaks and skips the others: "fix", an image and "tests" give
// "fix\ntests". An empty text entry still counts as a line. When the joined text is blank the
// fallback is returned unchecked, or an empty string without one.
std::string protocol_turn_message(const std::vector<kelvo_protocol::TurnInputItem>& input,
                                  const std::optional<std::string>& fallback) {
  std::string joined;
  bool first = true;
  for (const auto& entry : input) {
    if (entry.type != "text" || !entry.text) continue;
    if (!first) joined += '\n';
    joined += *entry.text;
    first = false;
  }
  if (has_visible_text(joined)) return joined;
  return fallback.value_or("");
}

// Gives the same text as protocol_turn_message but moves a single text entry instead of copying
// it, so input's text and the fallback must not be read afterwards. The pointer stays valid
// because input is not resized.
std::string take_protocol_turn_message(std::vector<kelvo_protocol::TurnInputItem>& input,
                                       std::optional<std::string>& fallback) {
  kelvo_protocol::TurnInputItem* only = nullptr;
  for (auto& entry : input) {
    if (entry.type != "text" || !entry.text) continue;
    // Nothing has been moved yet at this point, so the joining function still sees the whole
    // input.
    if (only) return protocol_turn_message(input, fallback);  // several: joined anew either way
    only = &entry;
  }
  if (only && has_visible_text(*only->text)) return std::move(*only->text);
  return fallback ? std::move(*fallback) : std::string();
}

// Keeps the order of the input and accepts both type names; an image entry without a URL is
// skipped without an error. It reads no text, so it also works after take_protocol_turn_message
// has run.
std::vector<tx::InputImage> protocol_turn_images(const std::vector<kelvo_protocol::TurnInputItem>& input) {
  std::vector<tx::InputImage> images;
  for (const auto& entry : input) {
    if ((entry.type == "image" || entry.type == "input_image") && entry.image_url) {
      images.push_back(tx::InputImage{*entry.image_url});
    }
  }
  return images;
}

}  // namespace kelvo_app_server
