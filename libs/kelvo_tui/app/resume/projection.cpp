/*
 * Turns stored thread turns into the items a timeline shows, and derives what else a resumed
 * thread needs: its title, message count, last completed turn and warnings. Projection carries
 * state from one read to the next through SeenTurns, which the caller keeps, so that overlapping
 * pages do not repeat items. The split then divides projected items into those shown now and those
 * held for scrolling. The other functions work from their arguments alone.
 */
#include "kelvo_tui/app/resume/projection.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "kelvo_api/thread_title.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::resume {

namespace {

namespace thread = kelvo_api::thread;
using kelvo_api::lifecycle::TurnLifecycleSnapshot;
using kelvo_api::lifecycle::TurnLifecycleState;

bool blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

// Gives a pointer into `item`, or null when it is no agent message or its text is blank; a blank
// message does not count as a turn's answer.
const thread::AgentMessage* answer_of(const kelvo_protocol::Item& item) {
  const auto* message = std::get_if<thread::AgentMessage>(&item);
  return message != nullptr && !blank(message->text) ? message : nullptr;
}

// The thread's active turn is not settled even if its own status already says completed, nor is a
// completed turn that carries an error.
bool settled(const kelvo_protocol::Turn& turn, const std::optional<std::string>& active_turn_id) {
  return turn.status == "completed" && !turn.error && (!active_turn_id || turn.id != *active_turn_id);
}

}  // namespace

// Keeps the order of turns and items and records in `seen` what it returns, so the same `seen`
// must be passed for successive reads of one thread.
std::vector<ResumeItem> take_unseen_items(std::vector<kelvo_protocol::Turn> turns,
                                          const std::optional<std::string>& active_turn_id, SeenTurns& seen) {
  std::vector<ResumeItem> out;
  std::size_t total = 0;
  for (const auto& turn : turns) total += turn.items.size();
  out.reserve(total);
  seen.reserve(seen.size() + turns.size());
  for (auto& turn : turns) {
    const bool is_settled = settled(turn, active_turn_id);
    const auto turn_id = std::make_shared<const std::string>(turn.id);
    SeenTurn& record = seen[turn.id];

    std::optional<std::size_t> answer_at;
    // Scans backwards for the last agent message with text, since that one is the turn's answer
    // and may carry the completion.
    for (std::size_t i = turn.items.size(); i-- > 0;) {
      if (answer_of(turn.items[i]) != nullptr) {
        answer_at = i;
        break;
      }
    }
    // Read before the flag is set, so that a turn split over two reads gets one completion. If the
    // newer page held its final answer, an earlier message of the same turn on the older page is
    // not marked as an answer too.
    const bool had_answer = record.has_answer;
    if (answer_at) record.has_answer = true;
    const bool completion_due = answer_at && !had_answer && is_settled;

    std::optional<timeline::MessageCompletion> completion;
    if (completion_due) {
      completion.emplace();
      completion->label = turn_id;
      // A negative duration is a broken record: the reply shows no time.
      if (turn.duration_ms && *turn.duration_ms >= 0) {
        completion->elapsed = std::chrono::milliseconds(*turn.duration_ms);
      }
    }

    const bool shows_error = std::any_of(turn.items.begin(), turn.items.end(), [](const kelvo_protocol::Item& item) {
      return std::holds_alternative<thread::Error>(item);
    });
    // Each round of a turn streams its message and reasoning under the same
    // id, so one read may hold several items of an id: only an id an
    // earlier read showed is skipped.
    std::unordered_set<std::string> repeatable;
    for (std::size_t i = 0; i < turn.items.size(); ++i) {
      kelvo_protocol::Item& item = turn.items[i];
      const std::string& id = thread::item_id(item);
      const bool agent =
          std::holds_alternative<thread::AgentMessage>(item) || std::holds_alternative<thread::Reasoning>(item);
      // Within one read, two messages with id "m1" are both kept, while a tool call "t1" stored
      // twice is kept once. In the next read `repeatable` starts empty, so "m1" is then skipped.
      if (!record.item_ids.insert(id).second && !(agent && repeatable.contains(id))) continue;
      if (agent) repeatable.insert(id);
      // `id` was obtained from `item` as a reference, so it must not be read after this move.
      ResumeItem resumed{std::move(item), turn_id, std::nullopt};
      if (completion && answer_at == i) {
        const auto* message = std::get_if<thread::AgentMessage>(&resumed.item);
        // An answer whose status is set to something other than completed is shown without the
        // completion, even in a settled turn.
        if (message != nullptr && (!message->status || *message->status == thread::ThreadItemStatus::Completed)) {
          resumed.completion = completion;
        }
      }
      out.push_back(std::move(resumed));
    }
    // A failed turn shows why, as it did live: its stored error becomes an
    // error item after its own items (unless one is there already).
    if (turn.status == "failed" && turn.error && !shows_error) {
      std::string message;
      // The text is taken from an error that is a plain string, else from its "message" string,
      // else from the whole error as JSON, so an unfamiliar shape still shows something.
      if (const auto* text = turn.error->if_string()) {
        message = *text;
      } else if (const kelvo_base::Json* inner = turn.error->find("message"); inner && inner->if_string()) {
        message = *inner->if_string();
      } else {
        message = kelvo_base::to_json_string(*turn.error);
      }
      thread::Error error{turn.id + "-error", std::move(message), thread::ThreadItemStatus::Failed};
      // The made-up id, "t7-error" for turn "t7", is recorded like a stored one, so another read
      // of the same turn does not add the error again. A blank message adds no item.
      if (!blank(error.message) && record.item_ids.insert(error.id).second) {
        out.push_back(ResumeItem{kelvo_protocol::Item(std::move(error)), turn_id, std::nullopt});
      }
    }
  }
  return out;
}

SplitItems split_resume_items(std::vector<ResumeItem> items, bool prefer_compaction) {
  SplitItems split;
  const std::size_t count = items.size();
  // A short list is shown whole, even if it holds a compaction.
  if (count <= kRecentItems) {
    split.recent = std::move(items);
    return split;
  }
  // With a limit of 160 and 200 items the cut is at 40. A compaction at index 100 has 99 items
  // after it, so the cut moves to 101; one at index 20 has 179 after it, too many, and the cut
  // stays at 40.
  std::size_t at = count - kRecentItems;
  if (prefer_compaction) {
    for (std::size_t i = count; i-- > 0;) {
      if (std::holds_alternative<thread::Compaction>(items[i].item)) {
        if (count - i - 1 <= kRecentItems) at = i + 1;
        // The search ends at the latest compaction whether or not it fits; an older one would have
        // still more items after it.
        break;
      }
    }
  }
  const auto cut = items.begin() + static_cast<std::ptrdiff_t>(at);
  split.recent.assign(std::make_move_iterator(cut), std::make_move_iterator(items.end()));
  // Removes the slots whose items were just moved out, leaving `items` as the older part in its
  // original order.
  items.erase(cut, items.end());
  split.older = std::move(items);
  return split;
}

std::string title_from_prompt(std::string_view text) { return kelvo_api::title_from_user_text(text).value_or(""); }

std::optional<std::string> title_from_thread(const kelvo_protocol::Thread& thread) {
  if (!thread.turns) return std::nullopt;
  for (const auto& turn : *thread.turns) {
    for (const auto& item : turn.items) {
      const auto* prompt = std::get_if<thread::UserMessage>(&item);
      if (prompt == nullptr) continue;
      const std::string_view text = kelvo_base::trim(prompt->text);
      if (text.empty()) continue;
      // The first user prompt that is not blank decides, and later ones are not tried. If no title
      // can be made of it, the result is an empty string, not none.
      return title_from_prompt(text);
    }
  }
  return std::nullopt;
}

std::uint64_t message_count_from_thread(const kelvo_protocol::Thread& thread) {
  // The stored count is preferred because the turns at hand may be just one page of the thread;
  // the count below covers user and agent messages in those turns alone.
  if (thread.message_count) return *thread.message_count;
  if (!thread.turns) return 0;
  std::uint64_t count = 0;
  for (const auto& turn : *thread.turns) {
    for (const auto& item : turn.items) {
      if (std::holds_alternative<thread::UserMessage>(item) || std::holds_alternative<thread::AgentMessage>(item)) {
        ++count;
      }
    }
  }
  return count;
}

std::optional<std::string> last_completed_turn(const kelvo_protocol::Thread& thread,
                                               const TurnLifecycleSnapshot& lifecycle) {
  const std::optional<std::string>& active = thread.status.active_turn_id;
  if (thread.turns) {
    // Goes from the newest turn back, so the first settled one is the latest. The lifecycle
    // records are consulted when the turns give none.
    for (auto turn = thread.turns->rbegin(); turn != thread.turns->rend(); ++turn) {
      if (settled(*turn, active)) return turn->id;
    }
  }
  // A page may hold no settled turn (only the running one): the lifecycle
  // records still know the last one that finished.
  const kelvo_api::lifecycle::TurnLifecycleRecord* latest = nullptr;
  for (const auto& record : lifecycle.records) {
    if (record.thread_id != thread.id || record.state != TurnLifecycleState::Completed) continue;
    // The active turn is left out here as well, in line with settled().
    if (active && record.turn_id == *active) continue;
    // On equal instants the later record wins.
    if (latest == nullptr || record.timestamp >= latest->timestamp) latest = &record;
  }
  if (latest == nullptr) return std::nullopt;
  return latest->turn_id;
}

std::string reasoning_blocks_text(const std::vector<std::string>& blocks) {
  std::string out;
  for (const auto& block : blocks) {
    // Empty blocks are skipped so that they leave no extra gap: "a", "" and "b" become "a" and "b"
    // with one blank line between them.
    if (block.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += block;
  }
  return out;
}

std::string routing_decision_summary(const thread::RoutingDecision& item) {
  using kelvo_api::inference_routing::InferenceRoutingOutcome;
  const auto& decision = item.decision.decision;
  // Also the wording for an outcome value that matches none of the cases below.
  std::string_view verb = "kept";
  switch (decision.outcome) {
    case InferenceRoutingOutcome::Selected: verb = "selected"; break;
    case InferenceRoutingOutcome::Escalated: verb = "escalated to"; break;
    case InferenceRoutingOutcome::Fallback: verb = "fell back to"; break;
    case InferenceRoutingOutcome::Abstained: verb = "kept"; break;
  }
  const auto& selection = item.decision.selected_selection;
  std::string text = "Auto " + std::string(verb) + " " + selection.provider + " / " + selection.model;
  if (decision.reasoning) {
    // Reasoning that is enabled without a level reads "(thinking on)"; without any reasoning entry
    // the text ends after the model.
    text += decision.reasoning->enabled ? " (thinking " + decision.reasoning->level.value_or("on") + ")"
                                        : std::string(" (thinking off)");
  }
  return text;
}

std::optional<std::string> lifecycle_recovery_warning(std::string_view thread_id,
                                                      const TurnLifecycleSnapshot& lifecycle) {
  std::vector<std::string> lines;
  const auto recovering = static_cast<std::uint64_t>(
      std::count_if(lifecycle.records.begin(), lifecycle.records.end(),
                    [](const auto& record) { return record.state == TurnLifecycleState::RecoveryNeeded; }));
  if (recovering > 0) {
    lines.push_back("Recovery warning: " + std::to_string(recovering) + " " +
                    (recovering == 1 ? "turn was" : "turns were") +
                    " reconciled after an interrupted runtime. Verify results before continuing.");
  }
  if (const std::uint64_t corrupt = lifecycle.corrupt_record_count; corrupt > 0) {
    lines.push_back("Lifecycle warning: " + std::to_string(corrupt) + " corrupt lifecycle " +
                    (corrupt == 1 ? "record was" : "records were") + " skipped. Inspect with `kelvo thread lifecycle " +
                    std::string(thread_id) + " --json`.");
  }
  // Both warnings can apply and then form one notice of two lines, recovery first. With both
  // counts at zero there is no notice.
  if (lines.empty()) return std::nullopt;
  return kelvo_base::join(lines, "\n");
}

}  // namespace kelvo_tui::app::resume
