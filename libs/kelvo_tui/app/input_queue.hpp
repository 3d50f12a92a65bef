// Prepared prompts and the one local queue of prompts waiting for their
// thread, shared by every thread of the UI: each prompt carries its thread.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/transcript.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_tui/app/attachments.hpp"

namespace kelvo_tui::app {

struct PendingPrompt {
  std::string display;  // what the timeline and the queue show
  std::string text;     // what the model is sent
  std::vector<kelvo_api::transcript::InputImage> images;
  std::vector<std::filesystem::path> image_paths;
  // Unset when prepared; a prompt without a thread belongs to every thread.
  std::optional<std::string> thread_id;
  std::uint64_t id = 0;
  // What the user typed and attached, so that editing a queued prompt gives
  // back the composer as it was rather than the prepared text.
  std::string typed;
  std::vector<PromptAttachment> attachments;
  friend bool operator==(const PendingPrompt&, const PendingPrompt&) = default;
};

// Process-wide, increasing, the first is 1.
std::uint64_t next_prompt_id();

// The last prompt sent, kept to send again: a text it shows or was typed as
// that is the text it sends is held once (a long paste is all three), and
// the timeline's row of it shares that buffer.
class KeptPrompt {
 public:
  explicit KeptPrompt(PendingPrompt prompt);
  // The prompt as it was kept.
  PendingPrompt prompt() const;
  // What the timeline shows of it, sharing the kept buffer where it can.
  kelvo_base::SharedText display() const { return display_is_text_ ? text_ : kelvo_base::SharedText(kept_.display); }
  std::uint64_t id() const { return kept_.id; }
  const std::optional<std::string>& thread_id() const { return kept_.thread_id; }
  void set_thread_id(std::optional<std::string> thread) { kept_.thread_id = std::move(thread); }

 private:
  PendingPrompt kept_;  // text, and display and typed where they are the text, left empty
  kelvo_base::SharedText text_;
  bool display_is_text_ = false;
  bool typed_is_text_ = false;
};

class PromptQueue {
 public:
  void push(PendingPrompt prompt) { prompts.push_back(std::move(prompt)); }
  // At the position, or at the back past the end.
  void insert(std::size_t position, PendingPrompt prompt);
  std::optional<PendingPrompt> remove(std::size_t position);
  // The first prompt visible for the thread (its own or without thread).
  std::optional<PendingPrompt> pop_front_for(std::string_view thread_id);
  std::size_t count_for(std::string_view thread_id) const;
  bool empty() const { return prompts.empty(); }

  std::deque<PendingPrompt> prompts;
};

bool visible_for(const PendingPrompt& prompt, std::string_view thread_id);
// "queued 1 prompt", else "queued {} prompts".
std::string queue_status(std::size_t count);

}  // namespace kelvo_tui::app
