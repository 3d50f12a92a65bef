/*
 * Turns the event stream of the active turn, or a resumed thread's records, into short status
 * texts, and holds small helpers for drawing those texts and matching keys. Streamed reasoning is
 * gathered line by line until a bold heading appears, while completed reasoning items and resumed
 * turns go through summary_line, which tries the same heading parser first. The partial line and
 * its settled flag persist between events, so events must arrive in stream order. The span, time
 * and key helpers keep no state and depend on their arguments alone.
 */
#include "kelvo_tui/app/status.hpp"

#include <algorithm>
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
  // Only the first non-blank line is judged: plain text there ends the search even if a heading
  // follows. The minimum of four bytes stops "***" from matching with overlapping markers, and
  // "****" fails later because its inner text is empty. For "**Plan**", eight bytes, the substring
  // takes four bytes from offset 2.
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

// The result points into the given JSON value, so it must not outlive it. A missing member and one
// that is not a string both give null.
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
    // The cut text is a prefix of the line, so comparing byte sizes shows whether anything was
    // dropped, even with multi-byte characters. A line of 200 characters ends up as 160 plus the
    // three dots.
    if (out.size() < line.size()) out += "...";
    return out;
  }
  return std::nullopt;
}

void WorkingStatus::start_line() {
  line.clear();
  line_done = false;
}

// Deltas may split a line anywhere, so text without a line break stays in the buffer for the next
// call. "**Pl" followed by "an**" gives the heading "Plan" on the second call, without waiting for
// the line to end.
void WorkingStatus::collect_reasoning(std::string_view text) {
  while (!text.empty()) {
    std::size_t cut = text.find('\n');
    cut = cut == std::string_view::npos ? text.size() : cut + 1;
    const std::string_view piece = text.substr(0, cut);
    text.remove_prefix(cut);

    if (!line_done) {
      std::string_view add = piece;
      if (line.empty()) {
        // Leading blanks are dropped only while the buffer is empty. A piece of blanks alone
        // leaves it empty, so the next piece still gets the opening "*" test.
        add = kelvo_base::trim_start(piece);
        // Only a line that opens with "*" can become a heading.
        if (!add.empty() && add.front() != '*') line_done = true;
      }
      if (!line_done) {
        // The limit is tested before appending, so the buffer never grows past it: 500 bytes held
        // plus 13 new ones settles the line, plus 12 is still collected.
        if (line.size() + add.size() > kMaxReasoningLineBytes) {
          line_done = true;
        } else {
          line.append(add);
          if (auto heading = bold_heading(line)) {
            reasoning_heading = std::move(heading);
            // A new heading discards the summary of earlier reasoning.
            reasoning_summary.reset();
            line_done = true;
          }
        }
      }
    }
    // Runs for settled lines too; otherwise one plain line would block headings on all later
    // lines.
    if (piece.ends_with('\n')) start_line();
  }
}

void WorkingStatus::observe(const ie::InferenceEvent& event, std::string_view backend_id) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ie::MessageDelta> || std::is_same_v<E, ie::ToolCallStarted> ||
                      std::is_same_v<E, ie::CompletionMetadata>) {
          // These events end the reasoning run, so a half-collected line must not join with later
          // reasoning. A heading already found is kept.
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
          // Parts are read from the last backwards, and the first one with a non-blank line wins.
          // If none has one, the earlier summary stays.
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
            // A blank status string clears the stored status, while a missing or non-string member
            // leaves it alone.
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
    // With no active turn, one matching record anywhere in the span is enough, whatever its turn.
    // Without a match the note is left as it was, which is why the status must be reset
    // beforehand.
    for (const auto& record : records) {
      if (record.thread_id == thread.id && record.state == TurnLifecycleState::RecoveryNeeded) {
        recovery_note = std::string(kRecoveryNeeded);
        break;
      }
    }
    return;
  }

  // The last record in the span for this thread and turn decides alone; earlier ones are not
  // consulted, and a state not handled here clears the note.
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
  // Walks items and their summary texts backwards, so the latest usable reasoning text is shown.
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

std::vector<kelvo_term::Span> working_status_spans(std::string_view text, std::uint64_t tick, const Theme& theme) {
  const kelvo_term::Style plain = kelvo_term::Style{}.with_fg(theme.working);
  const std::size_t n = kelvo_base::char_count(text);
  const std::uint64_t phase = tick % 6;
  if (n == 0 || phase >= 4) return {kelvo_term::Span(std::string(text), plain)};
  // With 20 characters the centre moves through 0, 5, 10 and 15. At 5, characters 3 to 7 are lit,
  // giving three spans; at 0 the highlight is cut to the first three characters.
  const std::size_t centre = std::min<std::size_t>(static_cast<std::size_t>(phase) * n / 4, n - 1);
  const kelvo_term::Style sheen = kelvo_term::Style{}.with_fg(theme.working_sheen).add(kelvo_term::Modifier::Bold);

  std::vector<kelvo_term::Span> spans;
  std::string run;
  bool run_lit = false;
  std::size_t index = 0;
  for (std::size_t at = 0; at < text.size(); ++index) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, at);
    // A decoded length of zero would stall the loop, so each pass advances by at least one byte.
    const std::size_t length = std::max<std::size_t>(c.length, 1);
    // The larger index comes first in the subtraction because unsigned values would wrap below
    // zero.
    const bool lit = (index > centre ? index - centre : centre - index) < 3;
    if (lit != run_lit && !run.empty()) {
      spans.emplace_back(std::move(run), run_lit ? sheen : plain);
      run.clear();
    }
    run_lit = lit;
    run.append(text.substr(at, length));
    at += length;
  }
  if (!run.empty()) spans.emplace_back(std::move(run), run_lit ? sheen : plain);
  return spans;
}

std::string format_working_elapsed(std::chrono::nanoseconds elapsed) {
  // Fractions of a second are cut off, and a negative duration counts as 0.
  const std::int64_t s = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 0);
  if (s >= 3600) {
    return std::to_string(s / 3600) + "h " + std::to_string(s / 60 % 60) + "m " + std::to_string(s % 60) + "s";
  }
  if (s >= 60) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return std::to_string(s) + "s";
}

std::string finishing_activity(std::chrono::nanoseconds since_answer) {
  return "Finishing the turn, answered " + format_working_elapsed(since_answer) + " ago";
}

bool CopiedHelper::visible(Instant now) const {
  const auto passed = now < copied_at ? std::chrono::nanoseconds::zero() : now - copied_at;
  return std::chrono::duration_cast<std::chrono::seconds>(passed).count() < 2;
}

bool is_raw_tool_name(std::string_view text) {
  // all_of is true for an empty range, so empty text has to be refused first.
  if (kelvo_base::trim(text).empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

namespace {

using KeyKind = kelvo_term::KeyCode::Kind;

// Tests the control bit alone, so further modifiers do not prevent a match, but the character must
// be equal exactly, case included.
bool control_char(const kelvo_term::KeyEvent& key, char32_t c) {
  return (key.modifiers & kelvo_term::kControl) != 0 && key.code.kind == KeyKind::Char && key.code.ch == c;
}

}  // namespace

bool composer_queue_key(const kelvo_term::KeyEvent& key, bool prompt_prepared) {
  // Compares the whole modifier set, so a Shift+Tab reported as Tab with shift is left for the
  // policy mode check.
  return prompt_prepared && key.code.kind == KeyKind::Tab && key.modifiers == kelvo_term::kNone;
}

bool is_dialog_menu_next_key(const kelvo_term::KeyEvent& key) {
  return key.code.kind == KeyKind::Down || control_char(key, U'j');
}

bool is_dialog_menu_previous_key(const kelvo_term::KeyEvent& key) {
  return key.code.kind == KeyKind::Up || control_char(key, U'k');
}

bool is_plan_panel_toggle_key(const kelvo_term::KeyEvent& key) { return control_char(key, U't'); }

bool is_policy_mode_shortcut_key_in(const keymap::Keymap& keymap, const kelvo_term::KeyEvent& key) {
  if (keymap.matches(keymap::Action::CycleMode, key)) return true;
  if (key.code.kind != KeyKind::Tab || (key.modifiers & kelvo_term::kShift) == 0) return false;
  // Only the key code changes in the copy; shift stays set in the modifiers when the binding is
  // tried again.
  kelvo_term::KeyEvent back_tab = key;
  back_tab.code = kelvo_term::KeyCode::of(KeyKind::BackTab);
  return keymap.matches(keymap::Action::CycleMode, back_tab);
}

}  // namespace kelvo_tui::app
