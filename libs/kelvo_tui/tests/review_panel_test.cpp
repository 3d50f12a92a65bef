// The review panel: its keys, texts, drawing and desktop form, and
// publishing the kept findings of a completed review over the scripted client.
#include <gtest/gtest.h>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/review_panel.hpp"
#include "kelvo_tui/app/state.hpp"
#include "key_support.hpp"
#include "prompt_support.hpp"

namespace {

namespace rv = kelvo_api::review;
using kelvo_base::Json;
using kelvo_term::KeyCode;
using kelvo_tui::app::ReviewPanelKeyResult;
using kelvo_tui::app::ReviewPanelState;
using kelvo_tui::app::ReviewPanelStatus;
using kelvo_tui::testing::ch;
using kelvo_tui::testing::code;

rv::ReviewFinding review_finding(std::string title, rv::ReviewPriority priority = rv::ReviewPriority::P1,
                                 std::uint32_t start = 12, std::uint32_t end = 12) {
  rv::ReviewFinding finding;
  finding.title = std::move(title);
  finding.body = "why it matters";
  finding.priority = priority;
  finding.code_location.absolute_file_path = "/src/a.cpp";
  finding.code_location.line_range = {start, end};
  return finding;
}

// The titles carry their index, so a drawn row or a line of text can be traced back to its
// finding.
rv::ReviewOutput review_output(std::size_t count) {
  rv::ReviewOutput output;
  for (std::size_t i = 0; i < count; ++i) output.findings.push_back(review_finding("finding " + std::to_string(i)));
  return output;
}

// Joins the symbols of one row. A symbol such as the border takes several bytes, so a position in
// this string is not a column; the tests search it for text and use buf.at when the column
// matters.
std::string review_row(const kelvo_term::Buffer& buf, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = buf.area().x; x < buf.area().right(); ++x) out += buf.at(x, y).symbol;
  return out;
}

// The row of `buf` holding `text`, or -1.
int review_row_of(const kelvo_term::Buffer& buf, std::string_view text) {
  for (std::uint16_t y = 0; y < buf.area().height; ++y) {
    if (review_row(buf, y).find(text) != std::string::npos) return y;
  }
  return -1;
}

TEST(ReviewPanelKeys, SelectionMovesStayInsideTheList) {
  struct Case {
    std::size_t from;
    kelvo_term::KeyEvent key;
    std::size_t to;
  };
  // Five findings have the indexes 0 to 4. Moves stop at the ends and do not wrap: Down on 4 stays
  // on 4, and a page down from 3 lands on 4.
  const Case cases[] = {
      {4, code(KeyCode::Kind::Down), 4},     {0, code(KeyCode::Kind::Up), 0},
      {1, ch(U'j'), 2},                      {2, ch(U'k'), 1},
      {3, code(KeyCode::Kind::PageDown), 4}, {1, code(KeyCode::Kind::PageUp), 0},
      {1, code(KeyCode::Kind::End), 4},      {3, code(KeyCode::Kind::Home), 0},
      // A key with Control held does nothing.
      {1, ch(U'j', kelvo_term::kControl), 1},
  };
  for (const Case& c : cases) {
    ReviewPanelState panel = ReviewPanelState::make("rev", review_output(5));
    panel.list.select(c.from);
    // The result is Handled even for a key that changes nothing, so it says nothing about whether
    // the panel changed.
    EXPECT_EQ(panel.handle_key(c.key), ReviewPanelKeyResult::Handled);
    EXPECT_EQ(panel.list.selected, c.to) << "from " << c.from;
  }
}

TEST(ReviewPanelKeys, KeepingDetailAndClosing) {
  ReviewPanelState panel = ReviewPanelState::make("rev", review_output(3));
  EXPECT_EQ(panel.list.selected, 0u);
  EXPECT_EQ(panel.status_text(), "3 of 3 findings kept.");
  // Space flips only the selected finding, here the first.
  panel.handle_key(ch(U' '));
  EXPECT_EQ(panel.kept, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(panel.status_text(), "2 of 3 findings kept.");
  panel.handle_key(ch(U'd'));
  EXPECT_EQ(panel.kept_indexes(), (std::vector<std::uint64_t>{}));
  panel.set_error("boom");
  // Capital letters work like small ones. Keeping all also clears the error set just before, so
  // the status returns to its default and the text shows the count again.
  panel.handle_key(ch(U'A'));
  EXPECT_EQ(panel.status, ReviewPanelStatus{});
  EXPECT_EQ(panel.kept_indexes(), (std::vector<std::uint64_t>{0, 1, 2}));

  // Enter opens the detail; moving shows the next finding; Esc goes back, then closes.
  panel.handle_key(code(KeyCode::Kind::Enter));
  EXPECT_TRUE(panel.show_detail);
  panel.handle_key(code(KeyCode::Kind::Down));
  EXPECT_EQ(panel.list.selected, 1u);
  EXPECT_TRUE(panel.show_detail);
  // The same key gives Handled here and Close below. The difference is the open detail, which has
  // to be left first.
  EXPECT_EQ(panel.handle_key(code(KeyCode::Kind::Esc)), ReviewPanelKeyResult::Handled);
  EXPECT_FALSE(panel.show_detail);
  // The key only returns a result; sending the request is left to the code that called handle_key.
  EXPECT_EQ(panel.handle_key(ch(U'P')), ReviewPanelKeyResult::Publish);
  EXPECT_EQ(panel.handle_key(code(KeyCode::Kind::Esc)), ReviewPanelKeyResult::Close);

  // Without findings nothing is ever selected and keep-all keeps the status.
  ReviewPanelState empty = ReviewPanelState::make("rev", review_output(0));
  EXPECT_EQ(empty.status.kind, ReviewPanelStatus::Kind::NothingToPublish);
  // End is the telling key here: a last index taken as count minus one would wrap round to a huge
  // value for an empty list.
  for (auto key : {code(KeyCode::Kind::Down), code(KeyCode::Kind::End), ch(U'a'), ch(U' '), code(KeyCode::Kind::Enter)}) {
    empty.handle_key(key);
  }
  EXPECT_FALSE(empty.list.selected.has_value());
  EXPECT_EQ(empty.list.offset, 0u);
  EXPECT_FALSE(empty.show_detail);
  EXPECT_EQ(empty.status_text(), "Nothing to publish. Press Esc to close.");
}

TEST(ReviewPanelTexts, TranscriptLocationsAndPublishSummary) {
  rv::ReviewOutput output;
  // The title's own "[P1]" and the outer spaces are removed, so the priority is not shown twice.
  // Of the colour code only the escape byte goes; its "[31m" stays as harmless text.
  output.findings.push_back(review_finding("  [P1]  Null check\x1b[31m missing ", rv::ReviewPriority::P1, 12, 12));
  output.findings.push_back(review_finding("Leak", rv::ReviewPriority::P0, 12, 18));
  EXPECT_EQ(kelvo_tui::app::findings_transcript("changes vs main", output),
            "Review of changes vs main:\n- [P1] Null check[31m missing \u2014 /src/a.cpp:12\n"
            "- [P0] Leak \u2014 /src/a.cpp:12-18");
  EXPECT_EQ(kelvo_tui::app::findings_transcript("x", review_output(0)), "Review of x:\nNo findings.");
  rv::ReviewOutput blank = review_output(0);
  // An explanation of only white space is trimmed to nothing but still takes its line, unlike one
  // that was never set, which adds no line in the case above.
  blank.overall_explanation = "  \t ";
  EXPECT_EQ(kelvo_tui::app::findings_transcript("x", blank), "Review of x:\n\nNo findings.");
  blank.overall_explanation = " Looks fine. ";
  EXPECT_EQ(kelvo_tui::app::findings_transcript("x", blank), "Review of x:\nLooks fine.\nNo findings.");

  struct Case {
    std::uint64_t published;
    std::size_t skipped;
    std::optional<std::string> url;
    std::string summary;
  };
  // The skipped part appears only when its count is not zero, and the address goes before the
  // closing full stop.
  const Case cases[] = {
      {2, 1, std::nullopt, "Published 2 finding(s) via github (1 skipped)."},
      {0, 0, std::nullopt, "Published 0 finding(s) via github."},
      {3, 0, "https://x/pr/1", "Published 3 finding(s) via github \u2014 https://x/pr/1."},
  };
  for (const Case& c : cases) {
    rv::ReviewPublishResult result;
    result.publisher_id = "github";
    result.published_findings = c.published;
    // Only the number of skipped entries matters to the summary, so default entries will do.
    result.skipped.resize(c.skipped);
    result.url = c.url;
    EXPECT_EQ(kelvo_tui::app::publish_summary(result), c.summary);
  }
}

TEST(ReviewPanelDrawing, PopupListDetailAndStatus) {
  const kelvo_tui::app::Theme theme = kelvo_tui::app::Theme::builtin(true, true);
  rv::ReviewOutput output = review_output(3);
  // The prefix is in small letters, yet the row below shows a single "[P2]", so it is stripped
  // whatever its case. The 80 letters are more than a row can hold.
  output.findings[1].title = "[p2] " + std::string(80, 'w');
  output.findings[1].priority = rv::ReviewPriority::P2;
  // 0.75 can be held exactly in binary, so the text drawn for it has no rounding to allow for.
  output.findings[0].confidence_score = 0.75F;
  ReviewPanelState panel = ReviewPanelState::make("rev", output);
  // Drops finding 0, which stays selected. The first frame thus shows a dropped, selected row
  // above kept ones.
  panel.handle_key(ch(U' '));

  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 80, 24});
  kelvo_tui::app::render_review_panel(buf, buf.area(), panel, theme);
  // 64 × 16, centred: columns 8 to 71, rows 4 to 19.
  EXPECT_EQ(review_row(buf, 4).substr(0, 8), std::string(8, ' '));
  // Column 8 holds the corner and column 9 a space, so the title starts in column 10.
  EXPECT_EQ(buf.at(10, 4).symbol, "R");
  EXPECT_NE(review_row(buf, 4).find("\u256d Review findings (Space keep/drop, a all, d none, Enter"),
            std::string::npos);
  // The bottom right corner is drawn, and the cell next to it is untouched.
  EXPECT_NE(buf.at(71, 19).symbol, " ");
  EXPECT_EQ(buf.at(72, 19).symbol, " ");
  const int first = review_row_of(buf, "[ ] [P1] finding 0");
  ASSERT_EQ(first, 5) << buf.plain_text();
  EXPECT_NE(review_row(buf, 5).find("\u203a [ ] [P1] finding 0"), std::string::npos);
  EXPECT_NE(review_row(buf, 6).find("        /src/a.cpp:12"), std::string::npos) << review_row(buf, 6);
  // The dropped finding's title is muted, a kept one's is text; the
  // selected row is drawn in the selection colours.
  const int second = review_row_of(buf, "[x] [P2] ");
  // Each finding takes two rows, title and location, so the second one starts at row 7 when the
  // first is at row 5.
  ASSERT_EQ(second, 7);
  // On a finding's title row, column 13 lies in the check box, 17 in the priority and 22 in the
  // title.
  EXPECT_EQ(buf.at(13, 7).fg, theme.accent_soft);
  EXPECT_EQ(buf.at(17, 7).fg, theme.accent_soft);  // P2's colour
  EXPECT_EQ(buf.at(22, 7).fg, theme.text);
  EXPECT_EQ(buf.at(22, 5).bg, theme.selection_bg);
  // Moves the selection off the dropped finding, because its muted colour can only be seen when
  // the row is not drawn as selected.
  panel.handle_key(code(KeyCode::Kind::Down));
  // Clears the last frame, so text left over from it cannot satisfy a check on the next one.
  buf.reset();
  kelvo_tui::app::render_review_panel(buf, buf.area(), panel, theme);
  EXPECT_EQ(buf.at(22, 5).fg, theme.muted);
  // Only the state moves back. The checks below still read the frame drawn with finding 1
  // selected; the return matters for the detail further down.
  panel.handle_key(code(KeyCode::Kind::Up));
  // W = 62 − 16 = 46: the long title is cut to 46 characters and "...".
  EXPECT_NE(review_row(buf, second).find("[x] [P2] " + std::string(46, 'w') + "..."), std::string::npos);
  // Row 18 is the last one inside the border, which ends at row 19.
  EXPECT_NE(review_row(buf, 18).find("2 of 3 findings kept."), std::string::npos) << buf.plain_text();

  // The detail of the selected finding, with its confidence.
  panel.handle_key(code(KeyCode::Kind::Enter));
  buf.reset();
  kelvo_tui::app::render_review_panel(buf, buf.area(), panel, theme);
  // The detail puts title and location on rows 5 and 6, then the body on row 8 and the confidence
  // on row 10, with one row left between the parts.
  EXPECT_NE(review_row(buf, 5).find("[P1] finding 0"), std::string::npos);
  EXPECT_NE(review_row(buf, 6).find("/src/a.cpp:12"), std::string::npos);
  EXPECT_NE(review_row(buf, 8).find("why it matters"), std::string::npos);
  EXPECT_NE(review_row(buf, 10).find("confidence 0.75"), std::string::npos) << buf.plain_text();

  // An error status is drawn in the error colour; the popup never passes a 30-column screen.
  panel.set_error("no findings are kept; press space or a before publishing");
  kelvo_term::Buffer narrow(kelvo_term::Rect{0, 0, 30, 12});
  kelvo_tui::app::render_review_panel(narrow, narrow.area(), panel, theme);
  // The popup reaches from column 0 to column 29, the whole width of the screen.
  EXPECT_NE(narrow.at(0, 1).symbol, " ");
  EXPECT_NE(narrow.at(29, 1).symbol, " ");
  // Searched by its first words, as the full message is longer than the 28 columns inside the
  // border.
  const int status = review_row_of(narrow, "no findings are");
  // A text that was not found gives -1, so this check also guards the cast to an unsigned row
  // below.
  ASSERT_GT(status, 0);
  EXPECT_EQ(narrow.at(1, static_cast<std::uint16_t>(status)).fg, theme.error);

  ReviewPanelState none = ReviewPanelState::make("rev", review_output(0));
  buf.reset();
  kelvo_tui::app::render_review_panel(buf, buf.area(), none, theme);
  // Greater than 0 rules out both -1 for a missing text and the screen's top row, which lies above
  // the popup.
  EXPECT_GT(review_row_of(buf, "The reviewer reported no findings."), 0);
  EXPECT_GT(review_row_of(buf, "Nothing to publish. Press Esc to close."), 0);
}

TEST(ReviewPanelDrawing, DesktopForm) {
  ReviewPanelState panel = ReviewPanelState::make("rev", review_output(2));
  panel.handle_key(ch(U' '));
  kelvo_tui::app::NativePanel native = panel.native();
  EXPECT_EQ(native.title, "Review findings");
  // The first line is kept for the status and is empty while there is none; the selected finding's
  // location and body follow it.
  EXPECT_EQ(native.body, "\n/src/a.cpp:12\nwhy it matters");
  ASSERT_EQ(native.options.size(), 2u);
  // A minus sign marks a dropped finding and a check mark a kept one. The priority is in small
  // letters here, unlike in the terminal form.
  EXPECT_EQ(native.options[0].label, "\u2212  p1 \u00b7 finding 0");
  EXPECT_EQ(native.options[1].label, "\u2713  p1 \u00b7 finding 1");
  EXPECT_EQ(native.selected, 0u);
  ASSERT_EQ(native.keys.size(), 4u);
  EXPECT_EQ(native.keys[3].label, "Publish kept findings");
  panel.set_published("Published 1 finding(s) via github.");
  // rfind with position 0 tests only the start of the text, so this means that the body begins
  // with the published line.
  EXPECT_EQ(panel.native().body.rfind("Published 1 finding(s) via github.\n", 0), 0u);
  EXPECT_EQ(ReviewPanelState::make("rev", review_output(0)).native().body, "No findings\n");
}

// A completed review of the main thread opens the panel; its keys reach it
// through the UI's key dispatch and "p" publishes what is kept.
class ReviewPanelPublishing : public ::testing::Test {
 protected:
  // The fixture keeps its own pointer to the client, so a test can script answers and read the
  // requests while the app uses the same object.
  void SetUp() override {
    client = kelvo_tui::testing::prompt_client();
    app = kelvo_tui::testing::start_app(client);
  }
  // Delivers the completion as a server event and runs the handler to its end, so the panel can be
  // checked as soon as this returns. The thread id is a parameter because only the main thread's
  // completion opens the panel.
  void complete(std::size_t findings, const std::string& thread = "thread-main") {
    Json payload = kelvo_base::parse_json(
        R"({"turnId":"t1","reviewId":"rev-9","reviewThreadId":"rt","timestamp":"2026-01-01T00:00:00Z"})");
    payload.get_object().insert_or_assign("threadId", Json(thread));
    payload.get_object().insert_or_assign("output", kelvo_base::to_json(review_output(findings)));
    runtime.block_on(kelvo_tui::app::handle_server_event(
        *app, kelvo_api::events::KelvoEvent::from_payload_json(kelvo_api::events::EventKind::ReviewCompleted, payload),
        app->clock->now()));
  }
  void press(kelvo_term::KeyEvent key) { runtime.block_on(kelvo_tui::app::handle_input_event(*app, key)); }

  // Members are destroyed in reverse order: first the app, then this pointer to the client, and
  // the runtime last. The runtime therefore outlives the app that was run on it.
  kelvo_base::Runtime runtime;
  std::shared_ptr<kelvo_tui::testing::ScriptedClient> client;
  std::unique_ptr<kelvo_tui::app::TuiApp> app;
};

TEST_F(ReviewPanelPublishing, KeptFindingsGoToThePublisher) {
  complete(5, "another-thread");
  EXPECT_FALSE(app->review_panel);
  complete(5);
  ASSERT_TRUE(app->review_panel);
  // The findings are also written to the timeline, under the id from the event. Only the start of
  // the text is compared.
  EXPECT_EQ(std::string(app->timeline.items().back().text()).rfind("Review of rev-9:\n- [P1] finding 0", 0), 0u);

  // Nothing kept: no request, an error status.
  const std::size_t before = client->sent.size();
  press(ch(U'd'));
  press(ch(U'p'));
  EXPECT_EQ(client->sent.size(), before);
  EXPECT_EQ(app->review_panel->status_text(), "no findings are kept; press space or a before publishing");

  // Findings 1 and 3 kept; without --publish no publisher is named.
  press(code(KeyCode::Kind::Down));
  // The selection was on 0, so one Down leads to 1, and two more lead to 3. Space does not move
  // it, or the indexes sent would differ.
  press(ch(U' '));
  press(code(KeyCode::Kind::Down));
  press(code(KeyCode::Kind::Down));
  press(ch(U' '));
  client->errors["review/publish"] = {-32000, "publisher offline", std::nullopt};
  press(ch(U'p'));
  EXPECT_EQ(client->params_of("review/publish"), R"({"reviewId":"rev-9","findingIndexes":[1,3],"dryRun":false})");
  EXPECT_EQ(app->review_panel->status_text(), "review/publish failed: publisher offline");
  // A failed publish keeps the panel open and the choice as it was, so the same findings can be
  // sent again.
  EXPECT_EQ(app->review_panel->kept_indexes(), (std::vector<std::uint64_t>{1, 3}));

  client->errors.erase("review/publish");
  // The skipped entry names finding 0, which was never sent, so the summary's counts come from the
  // server's answer and not from what is kept in the panel.
  client->results["review/publish"] = kelvo_base::parse_json(
      R"({"publisherId":"github","publishedFindings":2,"skipped":[{"findingIndex":0,"reason":"dup"}]})");
  app->slash.review_publisher = "github";
  // Forgets the earlier requests, so the params checked next can only belong to the second
  // attempt.
  client->sent.clear();
  press(ch(U'P'));
  EXPECT_EQ(client->params_of("review/publish"),
            R"({"reviewId":"rev-9","publisherId":"github","findingIndexes":[1,3],"dryRun":false})");
  EXPECT_EQ(app->review_panel->status.kind, ReviewPanelStatus::Kind::Published);
  EXPECT_EQ(app->review_panel->status_text(), "Published 2 finding(s) via github (1 skipped).");
  // The same sentence goes to the panel's status and to the timeline, where it remains after the
  // panel is closed.
  EXPECT_EQ(app->timeline.items().back().text(), "Published 2 finding(s) via github (1 skipped).");
  EXPECT_EQ(app->recent_events.back(), "review published: github");

  // A new completion replaces the panel; Ctrl+C closes it as Esc does.
  complete(2);
  // The earlier choice of 1 and 3 is not carried over: a new panel starts with all its findings
  // kept.
  EXPECT_EQ(app->review_panel->kept_indexes(), (std::vector<std::uint64_t>{0, 1}));
  press(ch(U'c', kelvo_term::kControl));
  EXPECT_FALSE(app->review_panel);
  // The panel takes Ctrl+C for itself, so no confirm dialog opens behind it.
  EXPECT_FALSE(app->confirm_dialog);
  // A panel that was closed does not stop the next completion from opening one.
  complete(1);
  press(code(KeyCode::Kind::Esc));
  EXPECT_FALSE(app->review_panel);
}

}  // namespace
