// Confirming accepted starts. A "turn/start" answer says only that the
// server took the prompt; until the turn is seen starting or ending its
// thread is held. A start whose turn never shows up is read back with
// "thread/read" every 2 seconds, one read at a time: the turn found running
// or finished settles it, and two successful reads that find neither
// release the thread, so that the UI is never stuck on a lost turn.
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

constexpr auto kReceiptInterval = std::chrono::seconds(2);
constexpr auto kReceiptLimit = std::chrono::seconds(5);
constexpr std::uint32_t kUnconfirmedReadsToRelease = 2;

using kelvo_api::lifecycle::TurnLifecycleState;

// Past "interrupt_requested": the turn is over.
bool finished_state(TurnLifecycleState state) {
  return state != TurnLifecycleState::Running && state != TurnLifecycleState::InterruptRequested;
}

kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_receipt(std::shared_ptr<kelvo_app_client::AppClient> client,
                                                               kelvo_protocol::JsonRpcRequest request) {
  auto sending = client->send_request(std::move(request));
  co_return co_await std::move(sending);
}

}  // namespace

void Session::observe_prompt_admission(const kelvo_api::events::KelvoEvent& event) {
  using kelvo_api::events::EventKind;
  if (const auto* update = kelvo_api::events::get_if<EventKind::TurnLifecycleUpdated>(event)) {
    if (finished_state(update->state)) prompt_admission.note_completed(update->thread_id, update->turn_id);
    return;
  }
  const auto thread = event.thread_id();
  const auto turn = event.turn_id();
  if (thread && turn) prompt_admission.observe(event.kind(), *thread, *turn);
}

bool Session::prompt_receipt_pending() const {
  return prompt_admission.receipt_check.has_value() || prompt_admission.has_accepted();
}

kelvo_base::Task<bool> Session::poll_prompt_receipt() {
  bool changed = false;
  const Instant now = clock->now();
  if (prompt_admission.receipt_check) {
    ReceiptCheck& running = *prompt_admission.receipt_check;
    if (!running.task.is_finished() && now - running.started_at < kReceiptLimit) co_return false;
    ReceiptCheck check = std::move(running);
    prompt_admission.receipt_check.reset();
    if (!check.task.is_finished()) check.task.abort();
    // A lost, failed or unreadable answer leaves the start for its next check.
    std::optional<kelvo_protocol::ThreadReadResult> result;
    try {
      auto joining = check.task.join();
      kelvo_protocol::JsonRpcResponse response = co_await std::move(joining);
      result = decode_response<kelvo_protocol::ThreadReadResult>(std::move(response));
    } catch (const std::exception&) {
      // left for the next check, as said above
    }
    if (result) {
      const bool finished = std::any_of(result->lifecycle.records.begin(), result->lifecycle.records.end(),
                                        [&](const kelvo_api::lifecycle::TurnLifecycleRecord& record) {
                                          return record.thread_id == check.thread_id &&
                                                 record.turn_id == check.turn_id && finished_state(record.state);
                                        });
      if (finished) {
        prompt_admission.note_completed(check.thread_id, check.turn_id);
        changed = true;
      } else if (result->thread && result->thread->status.active_turn_id == check.turn_id) {
        prompt_admission.drop_accepted(check.thread_id);
        if (check.thread_id == focused_thread_id() && !active_turn_id) {
          active_turn_id = check.turn_id;
          turn_timer.clear();
          turn_timer.start(now);
          sync_active_turn_wait(now);
        }
        changed = true;
      } else if (AcceptedStart* start = prompt_admission.accepted_mut(check.thread_id);
                 start != nullptr && start->turn_id == check.turn_id &&
                 ++start->unconfirmed_reads >= kUnconfirmedReadsToRelease) {
        prompt_admission.drop_accepted(check.thread_id);
        record_error("turn " + short_id(check.turn_id) + " could not be confirmed; thread released");
        changed = true;
      }
    }
  }
  if (!prompt_admission.receipt_check) {
    if (auto due = prompt_admission.first_due(now)) {
      auto& [thread, start] = *due;
      start->next_check = now + kReceiptInterval;
      kelvo_base::Json params = kelvo_base::Json::object();
      params["threadId"] = thread;
      params["includeTurns"] = false;
      auto request = make_request("thread/read", std::move(params), std::string("prompt-receipt"));
      ReceiptCheck check;
      check.thread_id = thread;
      check.turn_id = start->turn_id;
      check.started_at = now;
      check.task = kelvo_base::spawn(send_receipt(client, std::move(request)));
      prompt_admission.receipt_check = std::move(check);
    }
  }
  co_return changed;
}

}  // namespace kelvo_tui::app
