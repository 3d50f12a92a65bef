/*
 * Applies what an external agent backend sends for the UI (notices, statuses, widgets, a title,
 * composer text, queue counts, model changes) to the session, and turns the stored parts into
 * terminal output. The Session methods at the end first drop updates for another thread or an
 * unsuitable backend; the visitor then cleans the text and stores it in BackendUiState, or sends
 * it to the timeline or composer. Rendering reads that state later, so text must be cleaned on the
 * way in: the output methods write it as it stands.
 */
#include "kelvo_tui/app/backend_ui.hpp"

#include <algorithm>
#include <variant>

#include "kelvo_api/events/core_events_runtime.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/context_window.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::backend_ui {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `at` and its scalar value;
// 0 when the bytes there are malformed (overlong, surrogate, cut short).
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upward would exceed U+10FFFF, so
  // neither counts as a lead; nor does a stray continuation byte, 0x80 to 0xBF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
  } else {
    return 0;
  }
  // The lead byte's payload: 5, 4 or 3 bits.
  char32_t value = lead & (0x7F >> length);
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum catches overlong forms the lead byte lets through, such as E0 80 80, which decodes
  // to 0. ED A0 80 is refused as the surrogate U+D800, and F4 90 80 80 as 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

std::string cleaned(std::string_view text, std::size_t maximum, bool keep_breaks) {
  // Written through a pointer into room for the worst case (a kept character
  // is at most 4 bytes, a replaced byte becomes 3), then cut to size: these
  // texts are cleaned on every backend update.
  const std::size_t room = maximum >= text.size() ? text.size() * 3 : std::min(text.size() * 3, maximum * 4);
  // When the maximum covers the whole text it is not multiplied, which matters for npos, where the
  // product would wrap. Otherwise, 1000 bytes with a maximum of 200 get min(3000, 800) = 800
  // bytes.
  std::string out(room, '\0');
  char* to = out.data();
  std::size_t kept = 0;
  std::size_t i = 0;
  // The maximum counts characters written, not bytes read; dropped control characters use none of
  // it.
  while (i < text.size() && kept < maximum) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      const bool control = lead < 0x20 || lead == 0x7F;
      if (!control || (keep_breaks && (lead == '\n' || lead == '\t'))) {
        *to++ = static_cast<char>(lead);
        ++kept;
      }
      ++i;
      continue;
    }
    char32_t value = 0;
    const std::size_t length = decode_at(text, i, value);
    if (length == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one and no valid character
      // after a broken sequence is lost: E2 82 41 gives two replacements and then "A".
      for (char byte : kReplacement) *to++ = byte;
      ++kept;
      ++i;
      continue;
    }
    // U+0080 to U+009F are control characters too, and some terminals act on them as they do on
    // escape sequences, so they are dropped whole.
    if (value > 0x9F) {
      for (std::size_t k = 0; k < length; ++k) *to++ = text[i + k];
      ++kept;
    }
    i += length;
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

}  // namespace

std::string plain_text(std::string_view text, std::size_t maximum) { return cleaned(text, maximum, false); }

std::string composer_plain_text(std::string_view text) { return cleaned(text, std::string::npos, true); }

// The applied title is left alone on purpose of the comparison in flush_title: after a reset, a
// title still showing differs from the empty one, and the next flush puts the default back.
void BackendUiState::reset() {
  title.reset();
  queue.reset();
  statuses.clear();
  widgets.clear();
}

bool BackendUiState::flush_title(kelvo_term::Backend& out) {
  if (title == applied_title) return false;
  // OSC 0 sets the window title and BEL ends it. The visitor stores titles through plain_text,
  // which removes ESC and BEL, so a title cannot end the sequence early.
  std::string sequence = "\x1b]0;";
  sequence += title ? std::string_view(*title) : kDefaultTitle;
  sequence += '\x07';
  out.write(sequence);
  out.flush();
  applied_title = title;
  return true;
}

// Must count the same lines that widget() produces for the same placement and budget, or the
// reserved rows and the drawn text disagree.
std::uint16_t BackendUiState::widget_height(kelvo_api::backend::ui::BackendWidgetPlacement placement,
                                            std::uint16_t budget) const {
  const std::size_t most = std::min<std::size_t>(budget, kMaxWidgetLines);
  std::size_t taken = 0;
  for (const auto& [key, widget] : widgets) {
    if (taken >= most) break;
    // With room for 5 lines, widgets of 3 and 4 lines take 3 + min(4, 2) = 5. The break above
    // keeps the subtraction from going below zero.
    if (widget.placement == placement) taken += std::min(widget.lines.size(), most - taken);
  }
  return static_cast<std::uint16_t>(taken);
}

std::pair<kelvo_term::Paragraph, std::uint16_t> BackendUiState::widget(
    kelvo_api::backend::ui::BackendWidgetPlacement placement, const Theme& theme, std::uint16_t budget) const {
  const std::size_t most = std::min<std::size_t>(budget, kMaxWidgetLines);
  const kelvo_term::Style style = kelvo_term::Style{}.with_fg(theme.subtle);
  std::vector<kelvo_term::Line> lines;
  for (const auto& [key, widget] : widgets) {
    if (widget.placement != placement) continue;
    for (const std::string& line : widget.lines) {
      if (lines.size() >= most) break;
      lines.emplace_back(kelvo_term::Span(line, style));
    }
    // The inner break leaves only the current widget's lines; this one ends the walk over the
    // widgets.
    if (lines.size() >= most) break;
  }
  const auto count = static_cast<std::uint16_t>(lines.size());
  return {kelvo_term::Paragraph(kelvo_term::Text(std::move(lines))), count};
}

// Neither placement nor line budget applies here: widgets of both kinds come first, then the
// statuses.
std::vector<std::string> BackendUiState::native_widgets() const {
  std::vector<std::string> out;
  for (const auto& [key, widget] : widgets) out.insert(out.end(), widget.lines.begin(), widget.lines.end());
  for (const auto& [key, text] : statuses) out.push_back(text);
  return out;
}

std::optional<std::string> BackendUiState::queue_line(const std::optional<std::string>& active_turn_id) const {
  // Counts are tied to the turn they were reported for, so those left from an earlier turn stay
  // hidden without having to be cleared.
  if (!queue || !active_turn_id || queue->turn_id != *active_turn_id) return std::nullopt;
  if (queue->counts.steering == 0 && queue->counts.follow_up == 0) return std::nullopt;
  return "Pi queue: " + std::to_string(queue->counts.steering) + " steering, " +
         std::to_string(queue->counts.follow_up) + " follow-up";
}

}  // namespace kelvo_tui::app::backend_ui

namespace kelvo_tui::app {

namespace {

namespace bui = kelvo_api::backend::ui;

// The name a backend's notices are signed with.
std::string_view notice_source(AgentBackendChoice backend) {
  switch (backend) {
    case AgentBackendChoice::Codex: return "Codex";
    case AgentBackendChoice::Antigravity: return "Antigravity";
    case AgentBackendChoice::ClaudeCode: return "Claude Code";
    case AgentBackendChoice::BuiltIn:
    case AgentBackendChoice::Pi: break;
  }
  return "Pi";
}

struct BackendActionVisitor {
  Session& app;

  void operator()(const bui::action::Notice& notice) const {
    const std::string message = backend_ui::plain_text(notice.message, backend_ui::kNoticeChars);
    const std::string source(notice_source(app.agent_backend));
    switch (notice.level) {
      case bui::BackendUiLevel::Info: app.timeline.push_system(source + ": " + message); break;
      case bui::BackendUiLevel::Warning: app.timeline.push_system(source + " warning: " + message); break;
      case bui::BackendUiLevel::Error: app.timeline.push_error(source + ": " + message); break;
    }
  }
  void operator()(const bui::action::Status& status) const {
    std::optional<std::string> value;
    // A missing text is passed on as nullopt and an empty one as an empty string, so update_key
    // can tell them apart.
    if (status.text) value = backend_ui::plain_text(*status.text, backend_ui::kStatusChars);
    backend_ui::update_key(app.backend_ui.statuses, status.key, std::move(value));
  }
  void operator()(const bui::action::Widget& widget) const {
    std::optional<backend_ui::Widget> value;
    if (widget.lines) {
      backend_ui::Widget kept{widget.placement, {}};
      // Limited before cleaning, so lines beyond the limit cost nothing.
      const std::size_t count = std::min(widget.lines->size(), backend_ui::kMaxWidgetLines);
      kept.lines.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        kept.lines.push_back(backend_ui::plain_text((*widget.lines)[i], backend_ui::kWidgetLineChars));
      }
      value = std::move(kept);
    }
    backend_ui::update_key(app.backend_ui.widgets, widget.key, std::move(value));
  }
  void operator()(const bui::action::Title& title) const {
    std::string text = backend_ui::plain_text(title.title, backend_ui::kTitleChars);
    // Checked after cleaning: a title made only of control characters also returns the window to
    // the default.
    if (text.empty()) {
      app.backend_ui.title.reset();
    } else {
      app.backend_ui.title = std::move(text);
    }
  }
  void operator()(const bui::action::ComposerText& composer) const {
    // Never over what the user is writing or attaching.
    if (!app.composer.text().empty() || !app.attachments.empty()) return;
    app.composer = composer::composer_textarea(app.theme);
    // Unlike plain_text, this keeps newlines and tabs and sets no length limit.
    app.composer.insert_text(backend_ui::composer_plain_text(composer.text));
  }
};

}  // namespace

void Session::apply_backend_ui(const kelvo_api::backend::ui::BackendUiUpdate& update) {
  if (update.thread_id != thread_id || agent_backend == AgentBackendChoice::BuiltIn) return;
  // Every external backend's notices are shown (Codex's warnings, a
  // backend's errors); the entries beside the composer are Pi's alone.
  if (agent_backend != AgentBackendChoice::Pi && !std::holds_alternative<bui::action::Notice>(update.action)) return;
  std::visit(BackendActionVisitor{*this}, update.action);
}

void Session::apply_backend_queue(const kelvo_api::backend::queue::BackendQueueUpdate& update) {
  if (agent_backend != AgentBackendChoice::Pi || update.thread_id != thread_id) return;
  // A late report for a finished turn must not replace the counts of the running one.
  if (!active_turn_id || *active_turn_id != update.turn_id) return;
  backend_ui.queue = backend_ui::QueueState{update.turn_id, update.pending};
}

void Session::apply_backend_model(const kelvo_api::events::core_events::BackendModelUpdated& update) {
  if (agent_backend != AgentBackendChoice::Pi || update.model_provider != "pi") return;
  if (update.thread_id != focused_thread_id()) return;
  model_id = update.model;
  reasoning_effort = update.reasoning;
  // Must follow the assignment of model_id, which the lookup reads; otherwise the window would
  // belong to the previous model.
  model_context_window = context_window_from_options(provider_options, provider_id, model_id);
}

}  // namespace kelvo_tui::app
