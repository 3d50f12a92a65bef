/*
 * Numbers prompts, keeps the last one compactly and serves one shared queue by thread. KeptPrompt
 * folds equal texts together on construction and unfolds them in prompt(). PromptQueue uses
 * visible_for both to take and to count, so count_for tells how many calls of pop_front_for in a
 * row would succeed for that thread.
 */
#include "kelvo_tui/app/input_queue.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace kelvo_tui::app {

namespace {
std::atomic<std::uint64_t> g_next_prompt_id{1};
}  // namespace

// Relaxed order is enough: the atomic add alone makes the ids unique, and no other data is
// published through them.
std::uint64_t next_prompt_id() { return g_next_prompt_id.fetch_add(1, std::memory_order_relaxed); }

KeptPrompt::KeptPrompt(PendingPrompt prompt) : kept_(std::move(prompt)) {
  // Both comparisons must come before text is moved out below. An empty text sets neither flag.
  display_is_text_ = !kept_.text.empty() && kept_.display == kept_.text;
  typed_is_text_ = !kept_.text.empty() && kept_.typed == kept_.text;
  if (display_is_text_) std::string().swap(kept_.display);
  if (typed_is_text_) std::string().swap(kept_.typed);
  text_ = kelvo_base::SharedText(std::exchange(kept_.text, std::string()));
}

PendingPrompt KeptPrompt::prompt() const {
  // The copy lacks the folded strings; the flags tell which ones to refill from text.
  PendingPrompt out = kept_;
  out.text = text_.str();
  if (display_is_text_) out.display = out.text;
  if (typed_is_text_) out.typed = out.text;
  return out;
}

bool visible_for(const PendingPrompt& prompt, std::string_view thread_id) {
  return !prompt.thread_id || *prompt.thread_id == thread_id;
}

void PromptQueue::insert(std::size_t position, PendingPrompt prompt) {
  position = std::min(position, prompts.size());
  prompts.insert(prompts.begin() + static_cast<std::ptrdiff_t>(position), std::move(prompt));
}

std::optional<PendingPrompt> PromptQueue::remove(std::size_t position) {
  if (position >= prompts.size()) return std::nullopt;
  PendingPrompt taken = std::move(prompts[position]);
  prompts.erase(prompts.begin() + static_cast<std::ptrdiff_t>(position));
  return taken;
}

std::optional<PendingPrompt> PromptQueue::pop_front_for(std::string_view thread_id) {
  // Prompts of other threads are stepped over and keep their place: with threads a, b, b queued,
  // asking for b takes the second.
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    if (visible_for(prompts[i], thread_id)) return remove(i);
  }
  return std::nullopt;
}

std::size_t PromptQueue::count_for(std::string_view thread_id) const {
  return static_cast<std::size_t>(
      std::count_if(prompts.begin(), prompts.end(), [&](const PendingPrompt& p) { return visible_for(p, thread_id); }));
}

std::string queue_status(std::size_t count) {
  return count == 1 ? std::string("queued 1 prompt") : "queued " + std::to_string(count) + " prompts";
}

}  // namespace kelvo_tui::app
