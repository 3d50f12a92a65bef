// What the UI remembers about prompts it sent: turns already finished, starts
// the server accepted but the UI has not yet seen begin (and the one
// "thread/read" that checks such a start), prompts kept after a failed
// request (for /retry), and which prompts were echoed and in what order.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_protocol/rpc.hpp"
#include "kelvo_tui/app/input_queue.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_tui::app {

struct AcceptedStart {
  std::string turn_id;
  Instant next_check{};  // when its receipt is next checked
  // Successful reads in a row that showed the turn neither running nor
  // finished; two release the thread.
  std::uint32_t unconfirmed_reads = 0;
};

// The one "thread/read" in flight that checks an accepted start.
struct ReceiptCheck {
  std::string thread_id;
  std::string turn_id;
  Instant started_at{};
  kelvo_base::JoinHandle<kelvo_protocol::JsonRpcResponse> task;
};

class PromptAdmission {
 public:
  static constexpr std::size_t kCompletedCap = 256;

  bool completed(std::string_view thread_id, std::string_view turn_id) const;
  // Records a finished turn (the oldest of more than 256 dropped) and drops
  // the thread's accepted start for it.
  void note_completed(std::string thread_id, std::string turn_id);

  // Replaces an earlier accepted start of the same thread.
  void record_accepted(std::string thread_id, AcceptedStart start);
  const AcceptedStart* accepted(std::string_view thread_id) const;
  AcceptedStart* accepted_mut(std::string_view thread_id);
  // Drops the thread's accepted start when it is for this turn.
  void clear_accepted(std::string_view thread_id, std::string_view turn_id);
  // Drops the thread's accepted start whatever its turn.
  void drop_accepted(std::string_view thread_id);
  bool has_accepted() const { return !accepted_.empty(); }
  // The first accepted start (in map order) whose check is due.
  std::optional<std::pair<std::string, AcceptedStart*>> first_due(Instant now);

  bool has_recovery(std::string_view thread_id) const;
  // Keeps a failed prompt; a thread's retained prompts stay in echo order.
  void retain_recovery(std::string thread_id, PendingPrompt prompt);
  // The thread's first retained prompt, removed.
  std::optional<PendingPrompt> take_recovery(std::string_view thread_id);
  // Back at the front (a /retry that cannot send yet).
  void restore_recovery_front(std::string thread_id, PendingPrompt prompt);

  // False when the key was already there: a prompt is echoed once per thread.
  bool mark_rendered(std::string thread_id, std::uint64_t prompt_id);
  // Forgets which prompts were echoed for the thread (a reloaded timeline).
  void reset_rendered_thread(std::string_view thread_id);
  void record_render_order(std::uint64_t prompt_id);
  std::optional<std::uint64_t> render_order(std::uint64_t prompt_id) const;
  // True the first time a prompt's steer is refused.
  bool mark_requeued(std::uint64_t prompt_id) { return requeued_.insert(prompt_id).second; }

  // A turn that began or ended on a thread settles its accepted start.
  void observe(std::string_view kind, std::string_view thread_id, std::string_view turn_id);

  std::optional<ReceiptCheck> receipt_check;

 private:
  // A finished turn; the turns of one thread share its id's text.
  struct CompletedTurn {
    std::shared_ptr<const std::string> thread_id;
    std::string turn_id;
  };
  std::deque<CompletedTurn> completed_;
  std::map<std::string, AcceptedStart, std::less<>> accepted_;
  std::deque<std::pair<std::string, PendingPrompt>> retained_;
  // Both kept sorted by prompt id: ids only grow, so an entry is nearly
  // always appended, and a long session's prompts cost a few bytes each.
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> rendered_;  // by thread
  std::vector<std::pair<std::uint64_t, std::uint64_t>> render_order_;       // (prompt id, order)
  std::set<std::uint64_t> requeued_;
};

}  // namespace kelvo_tui::app
