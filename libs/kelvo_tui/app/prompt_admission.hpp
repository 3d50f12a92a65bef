// What the UI remembers about prompts it sent: turns already finished, starts
// the server accepted but the UI has not yet seen begin, prompts kept after a
// failed request (for /retry), and which prompts were echoed and in what order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_tui/app/input_queue.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_tui::app {

struct AcceptedStart {
  std::string turn_id;
  Instant next_check{};  // when its receipt is next checked
};

class PromptAdmission {
 public:
  bool completed(std::string_view thread_id, std::string_view turn_id) const;
  void record_completed(std::string thread_id, std::string turn_id);

  // Replaces an earlier accepted start of the same thread.
  void record_accepted(std::string thread_id, AcceptedStart start);
  const AcceptedStart* accepted(std::string_view thread_id) const;
  void clear_accepted(std::string_view thread_id, std::string_view turn_id);

  bool has_recovery(std::string_view thread_id) const;
  void retain_recovery(std::string thread_id, PendingPrompt prompt);
  std::vector<PendingPrompt> take_recovery(std::string_view thread_id);

  // False when the key was already there: a prompt is echoed once per thread.
  bool mark_rendered(std::string thread_id, std::uint64_t prompt_id);
  void record_render_order(std::uint64_t prompt_id);
  std::optional<std::uint64_t> render_order(std::uint64_t prompt_id) const;
  // True the first time a prompt's steer is refused.
  bool mark_requeued(std::uint64_t prompt_id) { return requeued_.insert(prompt_id).second; }

  // A turn that began or ended on a thread settles its accepted start.
  void observe(std::string_view kind, std::string_view thread_id, std::string_view turn_id);

 private:
  std::set<std::pair<std::string, std::string>, std::less<>> completed_;
  std::map<std::string, AcceptedStart, std::less<>> accepted_;
  std::map<std::string, std::vector<PendingPrompt>, std::less<>> recovery_;
  std::set<std::pair<std::string, std::uint64_t>> rendered_;
  std::map<std::uint64_t, std::uint64_t> render_order_;
  std::set<std::uint64_t> requeued_;
};

}  // namespace kelvo_tui::app
