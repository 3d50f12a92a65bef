// The review panel: the findings of the last code review of the main thread,
// each kept or dropped by the user, read in detail, and the kept ones
// published with "review/publish". Also the review's text for the timeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/review.hpp"
#include "kelvo_api/review_publish.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/widgets/list.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app {

class Session;

class TuiApp;

enum class ReviewPanelKeyResult : std::uint8_t { Close, Handled, Publish };

struct ReviewPanelStatus {
  enum class Kind : std::uint8_t { Selecting, NothingToPublish, Error, Published };
  Kind kind = Kind::Selecting;
  std::string message;  // Error and Published
  friend bool operator==(const ReviewPanelStatus&, const ReviewPanelStatus&) = default;
};

struct ReviewPanelState {
  // The selected finding and the first one drawn; drawing moves the offset
  // so that the selection shows. Nothing is selected without findings.
  kelvo_term::ListState list;
  ReviewPanelStatus status;
  std::string review_id;
  kelvo_api::review::ReviewOutput output;
  std::vector<bool> kept;  // one flag per finding
  bool show_detail = false;

  // Every finding kept and the first one selected.
  static ReviewPanelState make(std::string review_id, kelvo_api::review::ReviewOutput output);

  ReviewPanelKeyResult handle_key(const kelvo_term::KeyEvent& key);
  // The list's moves; Left, Right, Tab and Shift+Tab do nothing.
  void move(PanelMove direction);
  // Return: shows or hides the selected finding's detail.
  void accept();
  // Escape: the detail hides, else the panel closes.
  ReviewPanelKeyResult close();
  // k and j move, Space keeps or drops the selected finding, A keeps all,
  // D drops all, P publishes.
  ReviewPanelKeyResult shortcut(char32_t key);
  void toggle_selected();
  void set_all(bool keep);
  std::vector<std::uint64_t> kept_indexes() const;
  void set_published(std::string message);
  void set_error(std::string message);
  std::size_t kept_count() const;
  // The status line's text.
  std::string status_text() const;
  // The desktop's form of the panel.
  NativePanel native() const;

 private:
  void move_selection(std::int64_t delta);
};

// "path:12" for one line, "path:12-18" for a range.
std::string finding_location(const kelvo_api::review::ReviewFinding& finding);

// "Review of <label>:", the overall explanation when there is one, then one
// "- [P1] title — location" line per finding or "No findings.".
std::string findings_transcript(std::string_view label, const kelvo_api::review::ReviewOutput& output);

// "Published 2 finding(s) via github (1 skipped) — <url>."
std::string publish_summary(const kelvo_api::review::ReviewPublishResult& result);

void render_review_panel(kelvo_term::Buffer& buf, kelvo_term::Rect area, ReviewPanelState& panel,
                         const Theme& theme);

// Publishes the open panel's kept findings to the publisher /review named
// (the server's choice without one).
kelvo_base::Task<void> review_publish(Session& app);

// A key while the panel is open: Ctrl+C and Esc close it, "p" publishes.
kelvo_base::Task<void> handle_review_panel_key(Session& app, kelvo_term::KeyEvent key);
// What a key's result asks: closing the panel or publishing.
kelvo_base::Task<void> carry_out_review(Session& app, ReviewPanelKeyResult result);

}  // namespace kelvo_tui::app
