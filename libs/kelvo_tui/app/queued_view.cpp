// The prompts queued for the focused thread as the views show them, and the
// user's edits of one of them: back into the composer, delete, steer into
// the running turn, and the desktop's reordering.
#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/file_context.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app {

std::vector<std::pair<std::size_t, const PendingPrompt*>> Session::visible_queued_prompts() const {
  std::vector<std::pair<std::size_t, const PendingPrompt*>> out;
  const std::string& focused = focused_thread_id();
  for (std::size_t i = 0; i < prompt_queue.prompts.size(); ++i) {
    if (visible_for(prompt_queue.prompts[i], focused)) out.emplace_back(i, &prompt_queue.prompts[i]);
  }
  return out;
}

bool Session::steer_queued_prompt(std::size_t position) {
  if (!active_turn_id) return false;
  std::optional<PendingPrompt> prompt = prompt_queue.remove(position);
  if (!prompt) return false;
  steer_prepared_prompt(std::move(*prompt));
  push_event(queue_status(prompt_queue.count_for(focused_thread_id())));
  return true;
}

bool Session::delete_queued_prompt(std::size_t position) {
  if (!prompt_queue.remove(position)) return false;
  push_event(queue_status(prompt_queue.count_for(focused_thread_id())));
  return true;
}

bool Session::edit_queued_prompt_by_index(std::size_t position) {
  std::optional<PendingPrompt> prompt = prompt_queue.remove(position);
  if (!prompt) return false;
  if (!prompt->images.empty()) {
    prompt_queue.insert(position, std::move(*prompt));
    record_error("queued image prompts cannot be edited in place yet.");
    return false;
  }
  // The composer gets what the user typed and attached, never the prepared
  // text: its file context and roadmap preamble would be added a second time
  // when it is sent again.
  std::string typed = std::move(prompt->typed);
  std::vector<PromptAttachment> restored = std::move(prompt->attachments);
  if (typed.empty() && restored.empty() && !prompt->text.empty()) {
    // A prompt not prepared from this composer: its context, if any, back
    // into attachments.
    try {
      file_context::Edited edited = file_context::edit(prompt->text);
      typed = std::move(edited.text);
      restored = std::move(edited.attachments);
    } catch (const std::exception&) {
      typed = prompt->text;
    }
  }
  composer = composer::composer_textarea(theme);
  composer.insert_text(typed);
  for (PromptAttachment& attachment : restored) {
    if (std::find(attachments.begin(), attachments.end(), attachment) == attachments.end()) {
      attachments.push_back(std::move(attachment));
    }
  }
  slash_selection = 0;
  timeline.focus_item(std::nullopt);
  timeline.reset_view();
  push_event(queue_status(prompt_queue.count_for(focused_thread_id())));
  return true;
}

bool Session::can_edit_queued_prompt() const {
  if (timeline.focus_follows()) return false;
  if (!kelvo_base::trim(composer.text()).empty()) return false;
  return prompt_queue.count_for(focused_thread_id()) != 0;
}

bool Session::edit_latest_queued_prompt() {
  const auto visible = visible_queued_prompts();
  if (visible.empty()) return false;
  return edit_queued_prompt_by_index(visible.back().first);
}

bool Session::change_local_queue(std::uint64_t prompt_id, const NativeQueueAction& action) {
  const auto visible = visible_queued_prompts();
  const auto position_of = [&](std::uint64_t id) -> std::optional<std::size_t> {
    for (const auto& [position, prompt] : visible) {
      if (prompt->id == id) return position;
    }
    return std::nullopt;
  };
  const std::optional<std::size_t> source = position_of(prompt_id);
  if (!source) return false;
  switch (action.kind) {
    case NativeQueueActionKind::Edit: return edit_queued_prompt_by_index(*source);
    case NativeQueueActionKind::Remove: return delete_queued_prompt(*source);
    case NativeQueueActionKind::Steer: return steer_queued_prompt(*source);
    case NativeQueueActionKind::Reorder: break;
  }
  const std::optional<std::size_t> target = position_of(action.target);
  if (!target || *target == *source) return false;
  std::optional<PendingPrompt> moved = prompt_queue.remove(*source);
  const std::size_t at = *target + (action.after ? 1 : 0) - (*source < *target ? 1 : 0);
  prompt_queue.insert(at, std::move(*moved));
  return true;
}

}  // namespace kelvo_tui::app
