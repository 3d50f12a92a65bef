#include "kelvo_tui/app/prompt_admission.hpp"

namespace kelvo_tui::app {

bool PromptAdmission::completed(std::string_view thread_id, std::string_view turn_id) const {
  return completed_.count(std::pair<std::string, std::string>(thread_id, turn_id)) != 0;
}

void PromptAdmission::record_completed(std::string thread_id, std::string turn_id) {
  completed_.emplace(std::move(thread_id), std::move(turn_id));
}

void PromptAdmission::record_accepted(std::string thread_id, AcceptedStart start) {
  accepted_.insert_or_assign(std::move(thread_id), std::move(start));
}

const AcceptedStart* PromptAdmission::accepted(std::string_view thread_id) const {
  auto found = accepted_.find(thread_id);
  return found == accepted_.end() ? nullptr : &found->second;
}

void PromptAdmission::clear_accepted(std::string_view thread_id, std::string_view turn_id) {
  auto found = accepted_.find(thread_id);
  if (found != accepted_.end() && found->second.turn_id == turn_id) accepted_.erase(found);
}

bool PromptAdmission::has_recovery(std::string_view thread_id) const {
  auto found = recovery_.find(thread_id);
  return found != recovery_.end() && !found->second.empty();
}

void PromptAdmission::retain_recovery(std::string thread_id, PendingPrompt prompt) {
  recovery_[std::move(thread_id)].push_back(std::move(prompt));
}

std::vector<PendingPrompt> PromptAdmission::take_recovery(std::string_view thread_id) {
  auto found = recovery_.find(thread_id);
  if (found == recovery_.end()) return {};
  std::vector<PendingPrompt> taken = std::move(found->second);
  recovery_.erase(found);
  return taken;
}

bool PromptAdmission::mark_rendered(std::string thread_id, std::uint64_t prompt_id) {
  return rendered_.emplace(std::move(thread_id), prompt_id).second;
}

void PromptAdmission::record_render_order(std::uint64_t prompt_id) {
  const std::uint64_t order = render_order_.size();
  render_order_.emplace(prompt_id, order);
}

std::optional<std::uint64_t> PromptAdmission::render_order(std::uint64_t prompt_id) const {
  auto found = render_order_.find(prompt_id);
  if (found == render_order_.end()) return std::nullopt;
  return found->second;
}

void PromptAdmission::observe(std::string_view kind, std::string_view thread_id, std::string_view turn_id) {
  if (kind == "turn.started") {
    clear_accepted(thread_id, turn_id);
  } else if (kind == "turn.completed" || kind == "turn.failed" || kind == "turn.interrupted") {
    clear_accepted(thread_id, turn_id);
    record_completed(std::string(thread_id), std::string(turn_id));
  }
}

}  // namespace kelvo_tui::app
