// The review panel's state and keys, its terminal popup and desktop form,
// publishing, and the texts a finished review leaves in the timeline.
#include "kelvo_tui/app/review_panel.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "kelvo_base/text.hpp"
#include "kelvo_protocol/params.hpp"
#include "kelvo_term/layout.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

namespace rv = kelvo_api::review;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;
using ReviewKeyKind = kelvo_term::KeyCode::Kind;

constexpr std::string_view kReviewPanelTitle =
    " Review findings (Space keep/drop, a all, d none, Enter detail, p publish, Esc close) ";
constexpr std::string_view kNothingKept = "no findings are kept; press space or a before publishing";

std::string review_priority_upper(rv::ReviewPriority priority) {
  return kelvo_base::to_ascii_upper(rv::display_text(priority));
}

// P3 leaves the switch and shares the muted style with any value outside the enum, so the function
// has a style for whatever number it receives.
Style review_priority_style(rv::ReviewPriority priority, const Theme& t) {
  switch (priority) {
    case rv::ReviewPriority::P0: return Style{}.with_fg(t.error).add(Modifier::Bold);
    case rv::ReviewPriority::P1: return Style{}.with_fg(t.shell).add(Modifier::Bold);
    case rv::ReviewPriority::P2: return Style{}.with_fg(t.accent_soft).add(Modifier::Bold);
    case rv::ReviewPriority::P3: break;
  }
  return Style{}.with_fg(t.muted);
}

std::string review_title(const rv::ReviewFinding& finding) { return frame::display_safe(finding.display_title()); }

}  // namespace

// --- texts -----------------------------------------------------------------

std::string finding_location(const rv::ReviewFinding& finding) {
  const auto& where = finding.code_location;
  std::string text = frame::display_safe(where.absolute_file_path) + ":" + std::to_string(where.line_range.start);
  // The end line is printed whenever it differs from the start, so equal ends give the short form.
  if (where.line_range.end != where.line_range.start) text += "-" + std::to_string(where.line_range.end);
  return text;
}

std::string findings_transcript(std::string_view label, const rv::ReviewOutput& output) {
  std::string text = "Review of " + frame::display_safe(label) + ":";
  if (output.overall_explanation) {
    text += "\n" + frame::display_safe(kelvo_base::trim(*output.overall_explanation), true);
  }
  // The heading and any explanation are already in the text here, so a review without findings
  // still shows the reviewer's overall words.
  if (output.findings.empty()) return text + "\nNo findings.";
  for (const auto& finding : output.findings) {
    text += "\n- [" + review_priority_upper(finding.priority) + "] " + review_title(finding) + " \u2014 " +
            finding_location(finding);
  }
  return text;
}

std::string publish_summary(const rv::ReviewPublishResult& result) {
  std::string text = "Published " + std::to_string(result.published_findings) + " finding(s) via " +
                     frame::display_safe(result.publisher_id);
  if (!result.skipped.empty()) text += " (" + std::to_string(result.skipped.size()) + " skipped)";
  if (result.url) text += " \u2014 " + frame::display_safe(*result.url);
  return text + ".";
}

// --- state -----------------------------------------------------------------

ReviewPanelState ReviewPanelState::make(std::string review_id, rv::ReviewOutput output) {
  // Sets up the rule the other methods rely on: `kept` holds exactly one flag per finding, and
  // flag i belongs to output.findings[i]. Code that adds or removes findings later must change
  // both together, because native() and the drawing code index `kept` with the finding's position.
  ReviewPanelState panel;
  panel.review_id = std::move(review_id);
  panel.kept.assign(output.findings.size(), true);
  // Without findings the list keeps no selection, which in turn stops accept() from opening a
  // detail and toggle_selected() from touching a flag.
  if (output.findings.empty()) {
    panel.status.kind = ReviewPanelStatus::Kind::NothingToPublish;
  } else {
    panel.list.select(0);
  }
  // Moved last, since the size and emptiness of output.findings are read above.
  panel.output = std::move(output);
  return panel;
}

void ReviewPanelState::move_selection(std::int64_t delta) {
  const std::size_t count = output.findings.size();
  // Must come before `last` is worked out: count - 1 on an unsigned zero would wrap to the largest
  // value.
  if (count == 0) {
    list.select(std::nullopt);
    return;
  }
  const std::int64_t last = static_cast<std::int64_t>(count - 1);
  // Each comparison is made against the distance left, not against the sum. With 5 findings and
  // row 1 selected, last is 4; a delta of 10 exceeds the 3 rows left and gives 4, and a delta of
  // -10 is below -1 and gives 0.
  const std::int64_t from = static_cast<std::int64_t>(list.selected.value_or(0));
  // Home and End move by the largest deltas; the sum must not overflow.
  std::int64_t to = delta < 0 ? (delta < -from ? 0 : from + delta) : (delta > last - from ? last : from + delta);
  // The clamp also covers a stored selection beyond the last finding, where the remaining distance
  // would be negative.
  list.select(static_cast<std::size_t>(std::clamp<std::int64_t>(to, 0, last)));
}

// Going back to the default status replaces an earlier error or published message with the running
// count of kept findings, because status_text() shows a stored message until the status changes.
void ReviewPanelState::toggle_selected() {
  if (!list.selected || *list.selected >= kept.size()) return;
  kept[*list.selected] = !kept[*list.selected];
  status = ReviewPanelStatus{};
}

void ReviewPanelState::set_all(bool keep) {
  std::fill(kept.begin(), kept.end(), keep);
  // With no findings the status is left alone, so pressing "a" or "d" does not turn "Nothing to
  // publish" into "0 of 0 findings kept."
  if (!kept.empty()) status = ReviewPanelStatus{};
}

// Returns zero-based positions in output.findings, in ascending order; flags true, false, true
// give 0 and 2. review_publish sends them as finding_indexes together with the review id, so the
// findings must stay in the order they arrived in.
std::vector<std::uint64_t> ReviewPanelState::kept_indexes() const {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i]) out.push_back(i);
  }
  return out;
}

std::size_t ReviewPanelState::kept_count() const { return static_cast<std::size_t>(std::count(kept.begin(), kept.end(), true)); }

void ReviewPanelState::set_published(std::string message) {
  status = ReviewPanelStatus{ReviewPanelStatus::Kind::Published, std::move(message)};
}

void ReviewPanelState::set_error(std::string message) {
  status = ReviewPanelStatus{ReviewPanelStatus::Kind::Error, std::move(message)};
}

// Changes only the panel itself; closing and publishing are returned as results for
// carry_out_review to perform. Any key with Control held is swallowed here, so Ctrl+P does not
// publish and Ctrl+D does not drop everything.
ReviewPanelKeyResult ReviewPanelState::handle_key(const kelvo_term::KeyEvent& key) {
  if ((key.modifiers & kelvo_term::kControl) != 0) return ReviewPanelKeyResult::Handled;
  switch (key.code.kind) {
    case ReviewKeyKind::Up: move(PanelMove::Up); break;
    case ReviewKeyKind::Down: move(PanelMove::Down); break;
    case ReviewKeyKind::PageUp: move(PanelMove::PageUp); break;
    case ReviewKeyKind::PageDown: move(PanelMove::PageDown); break;
    case ReviewKeyKind::Home: move(PanelMove::Home); break;
    case ReviewKeyKind::End: move(PanelMove::End); break;
    case ReviewKeyKind::Enter: accept(); break;
    case ReviewKeyKind::Esc: return close();
    case ReviewKeyKind::Char: return shortcut(key.code.ch);
    default: break;
  }
  return ReviewPanelKeyResult::Handled;
}

void ReviewPanelState::move(PanelMove direction) {
  // The negative of the largest value still fits in the type, so Home can use -kFar; the smallest
  // value could not be negated in the same way.
  constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max();
  switch (direction) {
    case PanelMove::Up: move_selection(-1); break;
    case PanelMove::Down: move_selection(1); break;
    case PanelMove::PageUp: move_selection(-10); break;
    case PanelMove::PageDown: move_selection(10); break;
    case PanelMove::Home: move_selection(-kFar); break;
    case PanelMove::End: move_selection(kFar); break;
    default: break;
  }
}

void ReviewPanelState::accept() {
  // The selection is missing when there are no findings, and then the detail stays shut and the
  // next Escape closes the panel at once.
  if (list.selected) show_detail = !show_detail;
}

// Works in two steps: the first Escape leaves the detail and returns Handled, the second returns
// Close. The panel object is destroyed by carry_out_review, not here.
ReviewPanelKeyResult ReviewPanelState::close() {
  if (!show_detail) return ReviewPanelKeyResult::Close;
  show_detail = false;
  return ReviewPanelKeyResult::Handled;
}

ReviewPanelKeyResult ReviewPanelState::shortcut(char32_t key) {
  switch (key) {
    case U'k': move(PanelMove::Up); break;
    case U'j': move(PanelMove::Down); break;
    case U' ': toggle_selected(); break;
    case U'a':
    case U'A': set_all(true); break;
    case U'd':
    case U'D': set_all(false); break;
    case U'p':
    // Only asks for publishing. The empty-selection check and the server call are in
    // review_publish, so this result is returned even when no finding is kept.
    case U'P': return ReviewPanelKeyResult::Publish;
    default: break;
  }
  return ReviewPanelKeyResult::Handled;
}

std::string ReviewPanelState::status_text() const {
  switch (status.kind) {
    case ReviewPanelStatus::Kind::Selecting:
      return std::to_string(kept_count()) + " of " + std::to_string(output.findings.size()) + " findings kept.";
    case ReviewPanelStatus::Kind::NothingToPublish: return "Nothing to publish. Press Esc to close.";
    case ReviewPanelStatus::Kind::Error:
    case ReviewPanelStatus::Kind::Published: break;
  }
  // Error and Published share this path and show the message they were set with.
  return status.message;
}

// Builds the whole panel anew from the current state. Unlike the terminal popup it does not look
// at show_detail: the selected finding's location and body are put in the text whether or not the
// detail is open.
NativePanel ReviewPanelState::native() const {
  NativePanel panel;
  panel.title = "Review findings";
  std::string status_line;
  if (status.kind == ReviewPanelStatus::Kind::Error || status.kind == ReviewPanelStatus::Kind::Published) {
    status_line = status.message;
  } else if (status.kind == ReviewPanelStatus::Kind::NothingToPublish) {
    status_line = "No findings";
  }
  std::string detail;
  if (list.selected && *list.selected < output.findings.size()) {
    const rv::ReviewFinding& finding = output.findings[*list.selected];
    detail = finding_location(finding) + "\n" + frame::display_safe(finding.body, true);
  }
  // The status has the first line to itself even when it is empty, as it is while selecting, so
  // the detail begins on the second line.
  panel.body = status_line + "\n" + detail;
  // One option per finding in the same order, which lets list.selected serve unchanged as the
  // panel's selected index.
  for (std::size_t i = 0; i < output.findings.size(); ++i) {
    const rv::ReviewFinding& finding = output.findings[i];
    panel.options.push_back(NativePanelOption{std::string(kept[i] ? "\u2713" : "\u2212") + "  " +
                                                  std::string(rv::display_text(finding.priority)) + " \u00b7 " +
                                                  review_title(finding),
                                              true});
  }
  panel.keys = {{"Space", "Keep or drop selected"}, {"a", "Keep all"}, {"d", "Drop all"}, {"p", "Publish kept findings"}};
  panel.selected = list.selected;
  return panel;
}

// --- drawing ---------------------------------------------------------------

void render_review_panel(kelvo_term::Buffer& buf, Rect area, ReviewPanelState& panel, const Theme& t) {
  // The popup takes 80% of the width and 70% of the height, at least 40 by 10, but no more than
  // the area. An area of 120 by 40 gives 96 by 28; a width of 45 gives 36, raised to 40; a width
  // of 30 gives 24, raised to 40 and cut back to 30. The product is computed as int, so it does
  // not overflow 16 bits.
  std::uint16_t width = static_cast<std::uint16_t>(area.width * 80 / 100);
  std::uint16_t height = static_cast<std::uint16_t>(area.height * 70 / 100);
  width = std::min<std::uint16_t>(std::max<std::uint16_t>(width, 40), area.width);
  height = std::min<std::uint16_t>(std::max<std::uint16_t>(height, 10), area.height);
  // Half of the spare space goes to the left and top: 120 columns with a popup of 96 start it 12
  // columns in. The intersection keeps the cell loop below inside the buffer when the area reaches
  // past it.
  const Rect popup = Rect{static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
                          static_cast<std::uint16_t>(area.y + (area.height - height) / 2), width, height}
                         .intersection(buf.area());
  if (popup.empty()) return;
  // Clears what was drawn beneath, so that old text and styles do not show through cells the popup
  // leaves untouched.
  for (std::uint16_t y = popup.y; y < popup.bottom(); ++y) {
    for (std::uint16_t x = popup.x; x < popup.right(); ++x) buf.at(x, y).reset();
  }
  const Style body_style = Style{}.with_fg(t.text).with_bg(t.dialog_bg);
  kelvo_term::Block block;
  block.borders(t.borders ? kelvo_term::borders::kAll : kelvo_term::borders::kNone)
      .border_type(t.border_shape)
      .border_style(Style{}.with_fg(t.dialog))
      .style(body_style)
      .title(Line(Span(kReviewPanelTitle, Style{}.with_fg(t.accent).add(Modifier::Bold))));
  const Rect inner = block.inner(popup);
  block.render(popup, buf);
  // On a very small popup the border can use up all the room; the frame then stays and nothing is
  // drawn inside it.
  if (inner.empty()) return;
  const std::vector<Rect> rows =
      kelvo_term::Layout::vertical({kelvo_term::Constraint::min(3), kelvo_term::Constraint::length(1)}).split(inner);
  const Rect body = rows[0];
  const Rect status_row = rows[1];
  const auto& findings = panel.output.findings;

  if (!panel.show_detail) {
    if (findings.empty()) {
      kelvo_term::Paragraph(kelvo_term::Text(Line("The reviewer reported no findings.", Style{}.with_fg(t.muted))))
          .style(body_style)
          .wrap(kelvo_term::Wrap{true})
          .render(body, buf);
    } else {
      // Text is cut to the body width less 16 columns, but to no fewer than 12: a width of 80
      // gives 64, a width of 20 gives 4, raised to 12. The comparison comes first because a
      // negative difference would become a huge size_t.
      const std::size_t cut = std::max<std::size_t>(body.width > 16 ? body.width - 16 : 0, 12);
      std::vector<kelvo_term::Text> items;
      items.reserve(findings.size());
      for (std::size_t i = 0; i < findings.size(); ++i) {
        const rv::ReviewFinding& finding = findings[i];
        const bool kept = panel.kept[i];
        std::vector<Line> lines;
        // Each finding is one list item of two lines, title above location, so the list's
        // selection counts findings and not screen rows.
        lines.emplace_back(std::vector<Span>{
            Span(kept ? "[x] " : "[ ] ", Style{}.with_fg(t.accent_soft).add(Modifier::Bold)),
            Span("[" + review_priority_upper(finding.priority) + "] ", review_priority_style(finding.priority, t)),
            Span(frame::truncate(review_title(finding), cut), Style{}.with_fg(kept ? t.text : t.muted))});
        lines.emplace_back(Span("      " + frame::truncate(finding_location(finding), cut), Style{}.with_fg(t.subtle)));
        items.emplace_back(std::move(lines));
      }
      kelvo_term::List(std::move(items))
          .style(body_style)
          .highlight_style(Style{}.with_fg(t.selection_fg).with_bg(t.selection_bg))
          .highlight_symbol("\u203a ")
          .render(body, buf, panel.list);
    }
  } else if (panel.list.selected && *panel.list.selected < findings.size()) {
    const rv::ReviewFinding& finding = findings[*panel.list.selected];
    std::vector<Line> lines;
    lines.emplace_back(std::vector<Span>{
        Span("[" + review_priority_upper(finding.priority) + "] ", review_priority_style(finding.priority, t)),
        Span(review_title(finding), Style{}.with_fg(t.text).add(Modifier::Bold))});
    lines.emplace_back(finding_location(finding), Style{}.with_fg(t.subtle));
    lines.emplace_back("");
    // The body is split first and made displayable row by row, so its line breaks become separate
    // lines. A trailing carriage return is removed from each row, so text with CRLF endings leaves
    // no stray character.
    for (std::string_view row : kelvo_base::split(finding.body, "\n")) {
      if (row.ends_with('\r')) row.remove_suffix(1);
      lines.emplace_back(frame::display_safe(row), Style{}.with_fg(t.text));
    }
    if (finding.confidence_score) {
      char score[32];
      // Two decimals are shown, so 0.853 reads "confidence 0.85"; snprintf never writes past the
      // 32-byte buffer.
      std::snprintf(score, sizeof score, "confidence %.2f", static_cast<double>(*finding.confidence_score));
      lines.emplace_back("");
      lines.emplace_back(std::string(score), Style{}.with_fg(t.muted));
    }
    kelvo_term::Paragraph(kelvo_term::Text(std::move(lines)))
        .style(body_style)
        .wrap(kelvo_term::Wrap{false})
        .render(body, buf);
  }

  Style status_style = Style{}.with_fg(t.muted);
  if (panel.status.kind == ReviewPanelStatus::Kind::Error) status_style = Style{}.with_fg(t.error).add(Modifier::Bold);
  if (panel.status.kind == ReviewPanelStatus::Kind::Published) {
    status_style = Style{}.with_fg(t.accent_soft).add(Modifier::Bold);
  }
  kelvo_term::Paragraph(kelvo_term::Text(Line(frame::display_safe(panel.status_text()), status_style)))
      .style(body_style)
      .render(status_row, buf);
}

// --- publishing and keys -----------------------------------------------------

kelvo_base::Task<void> review_publish(Session& app) {
  // Everything needed from the panel is copied before the call is awaited. The panel can be closed
  // while the coroutine is suspended, which is why each later use tests app.review_panel again.
  if (!app.review_panel) co_return;
  std::vector<std::uint64_t> kept = app.review_panel->kept_indexes();
  // Nothing is sent without a kept finding; the message shows in the status line until a flag
  // changes.
  if (kept.empty()) {
    app.review_panel->set_error(std::string(kNothingKept));
    co_return;
  }
  kelvo_protocol::ReviewPublishParams params;
  params.review_id = app.review_panel->review_id;
  // Without --publish the server picks the publisher.
  params.publisher_id = app.slash.review_publisher;
  params.finding_indexes = std::move(kept);
  params.dry_run = false;
  rv::ReviewPublishResult result;
  try {
    auto publishing = slash::call<rv::ReviewPublishResult>(app.client, "review/publish", kelvo_base::to_json(params));
    result = co_await std::move(publishing);
  } catch (const std::exception& error) {
    // The kept flags stay: "p" tries again.
    if (app.review_panel) app.review_panel->set_error(std::string("review/publish failed: ") + error.what());
    co_return;
  }
  // The panel gets a copy before the string is moved into the timeline, so these steps must keep
  // their order. The timeline entry is written even if the panel was closed in the meantime, so
  // the result is still recorded.
  std::string summary = publish_summary(result);
  if (app.review_panel) app.review_panel->set_published(summary);
  app.timeline.push_system(std::move(summary));
  app.push_event("review published: " + slash::plain_text(result.publisher_id, false));
}

kelvo_base::Task<void> handle_review_panel_key(Session& app, kelvo_term::KeyEvent key) {
  if (!app.review_panel) co_return;
  // Tested before handle_key, which swallows every Control combination and would otherwise leave
  // Ctrl+C without effect. It closes the panel at once, even from the detail.
  if ((key.modifiers & kelvo_term::kControl) != 0 && key.code.kind == ReviewKeyKind::Char && key.code.ch == U'c') {
    app.review_panel.reset();
    co_return;
  }
  // handle_key runs to its end first and has already changed the selection, flags or detail; only
  // its result is then carried out, and that may reset the panel.
  auto carrying = carry_out_review(app, app.review_panel->handle_key(key));
  co_await std::move(carrying);
}

kelvo_base::Task<void> carry_out_review(Session& app, ReviewPanelKeyResult result) {
  if (!app.review_panel) co_return;
  switch (result) {
    // Resetting destroys the whole state, including the kept flags and the review's findings.
    case ReviewPanelKeyResult::Close: app.review_panel.reset(); break;
    case ReviewPanelKeyResult::Publish: {
      auto publishing = review_publish(app);
      co_await std::move(publishing);
      break;
    }
    case ReviewPanelKeyResult::Handled: break;
  }
}

}  // namespace kelvo_tui::app
