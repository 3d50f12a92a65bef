#include "kelvo_tui/app/status.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::app {
namespace {

namespace ie = kelvo_api::inference_events;
using kelvo_api::lifecycle::TurnCleanupState;
using kelvo_api::lifecycle::TurnLifecycleState;

// A reasoning line longer than this is never taken as a heading: a model that
// streams a long paragraph starting with "*" must not be buffered forever.
constexpr std::size_t kMaxReasoningLineBytes = 512;
constexpr std::size_t kSummaryChars = 160;

// The inner text of a bold heading ("**Plan**") on the first non-blank line.
std::optional<std::string> bold_heading(std::string_view text) {
  for (std::string_view raw : kelvo_base::split_lines(text)) {
    std::string_view line = kelvo_base::trim(raw);
    if (line.empty()) continue;
    if (line.size() < 4 || !line.starts_with("**") || !line.ends_with("**")) return std::nullopt;
    std::string_view inner = kelvo_base::trim(line.substr(2, line.size() - 4));
    if (inner.empty()) return std::nullopt;
    return std::string(inner);
  }
  return std::nullopt;
}

const std::string* string_member(const kelvo_base::Json& value, std::string_view key) {
  const kelvo_base::Json* member = value.find(key);
  return member == nullptr ? nullptr : member->if_string();
}

}  // namespace

std::optional<std::string> summary_line(std::string_view text) {
  for (std::string_view raw : kelvo_base::split_lines(text)) {
    std::string_view line = kelvo_base::trim(raw);
    if (line.empty()) continue;
    if (auto heading = bold_heading(line)) return heading;
    std::string out(kelvo_base::truncate_chars(line, kSummaryChars));
    if (out.size() < line.size()) out += "...";
    return out;
  }
  return std::nullopt;
}

void WorkingStatus::start_line() {
  line.clear();
  line_done = false;
}

void WorkingStatus::collect_reasoning(std::string_view text) {
  while (!text.empty()) {
    std::size_t cut = text.find('\n');
    cut = cut == std::string_view::npos ? text.size() : cut + 1;
    const std::string_view piece = text.substr(0, cut);
    text.remove_prefix(cut);

    if (!line_done) {
      std::string_view add = piece;
      if (line.empty()) {
        add = kelvo_base::trim_start(piece);
        // Only a line that opens with "*" can become a heading.
        if (!add.empty() && add.front() != '*') line_done = true;
      }
      if (!line_done) {
        if (line.size() + add.size() > kMaxReasoningLineBytes) {
          line_done = true;
        } else {
          line.append(add);
          if (auto heading = bold_heading(line)) {
            reasoning_heading = std::move(heading);
            reasoning_summary.reset();
            line_done = true;
          }
        }
      }
    }
    if (piece.ends_with('\n')) start_line();
  }
}

void WorkingStatus::observe(const ie::InferenceEvent& event, std::string_view backend_id) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ie::MessageDelta> || std::is_same_v<E, ie::ToolCallStarted> ||
                      std::is_same_v<E, ie::CompletionMetadata>) {
          start_line();
        } else if constexpr (std::is_same_v<E, ie::ReasoningDelta>) {
          collect_reasoning(e.text);
        } else if constexpr (std::is_same_v<E, ie::OutputItemCompleted>) {
          const std::string* type = string_member(e.item, "type");
          if (type == nullptr || *type != "reasoning") return;
          start_line();
          const kelvo_base::Json* summary = e.item.find("summary");
          const kelvo_base::JsonArray* parts = summary == nullptr ? nullptr : summary->if_array();
          if (parts == nullptr) return;
          for (auto it = parts->rbegin(); it != parts->rend(); ++it) {
            const std::string* part_type = string_member(*it, "type");
            const std::string* part_text = string_member(*it, "text");
            if (part_type == nullptr || *part_type != "summary_text" || part_text == nullptr) continue;
            if (auto line_text = summary_line(*part_text)) {
              reasoning_summary = std::move(line_text);
              return;
            }
          }
        } else if constexpr (std::is_same_v<E, ie::ProviderMetadata>) {
          if (backend_id != kClaudeCodeBackend) return;
          if (const std::string* status = string_member(e.value, "claude_code_working_status")) {
            claude_code_status = summary_line(*status);
          }
        }
      },
      event);
}

void WorkingStatus::resume(const kelvo_protocol::Thread& thread,
                           std::span<const kelvo_api::lifecycle::TurnLifecycleRecord> records) {
  const std::optional<std::string>& active = thread.status.active_turn_id;
  if (!active) {
    for (const auto& record : records) {
      if (record.thread_id == thread.id && record.state == TurnLifecycleState::RecoveryNeeded) {
        recovery_note = std::string(kRecoveryNeeded);
        break;
      }
    }
    return;
  }

  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->thread_id != thread.id || it->turn_id != *active) continue;
    if (it->state == TurnLifecycleState::InterruptRequested) {
      recovery_note = std::string(it->cleanup == TurnCleanupState::TimedOut ? kCleanupTimedOut : kInterruptCleaningUp);
    } else if (it->state == TurnLifecycleState::RecoveryNeeded) {
      recovery_note = std::string(kRecoveryNeeded);
    } else {
      recovery_note.reset();
    }
    break;
  }

  if (!thread.turns) return;
  const kelvo_protocol::Turn* turn = nullptr;
  for (auto it = thread.turns->rbegin(); it != thread.turns->rend(); ++it) {
    if (it->id == *active) {
      turn = &*it;
      break;
    }
  }
  if (turn == nullptr) return;
  for (auto item = turn->items.rbegin(); item != turn->items.rend(); ++item) {
    const auto* reasoning = std::get_if<kelvo_api::thread::Reasoning>(&*item);
    if (reasoning == nullptr) continue;
    for (auto text = reasoning->summary.rbegin(); text != reasoning->summary.rend(); ++text) {
      if (auto found = summary_line(*text)) {
        reasoning_summary = std::move(found);
        return;
      }
    }
  }
  reasoning_summary.reset();
}

}  // namespace kelvo_tui::app
