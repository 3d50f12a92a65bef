// The frame: its bands and their rows, the composer and its widgets, and the
// confirm and user-input dialogs, drawn headless into a cell buffer.
#include <gtest/gtest.h>

#include <sstream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_api/catalog.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_tui/app/frame/composer_render.hpp"
#include "kelvo_tui/app/frame/dialogs.hpp"
#include "kelvo_tui/app/frame/layout.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/state.hpp"

namespace {

using kelvo_base::Json;
using kelvo_term::Rect;
using kelvo_tui::app::ConfirmDialogState;
using kelvo_tui::app::TuiApp;
namespace frame = kelvo_tui::app::frame;
using frame::Band;

// An event stream that is open but has nothing in it.
class NoEvents final : public kelvo_app_client::AppEventReceiver {
 public:
  // There is no co_await in the body, so it ends at once with the empty result instead of waiting
  // for an event.
  kelvo_base::Task<kelvo_api::events::EventRecvResult> recv() override { co_return try_recv(); }
  kelvo_api::events::EventRecvResult try_recv() override { return kelvo_api::events::EventRecvResult::empty(); }
};

// Answers the two start-up requests; everything else is "Method not found".
class StartClient final : public kelvo_app_client::AppClient {
 public:
  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    kelvo_protocol::JsonRpcResponse response;
    // JSON-RPC matches a response to its request by the id, so it is copied before the branches
    // and the error reply carries it too.
    response.id = request.id;
    if (request.method == "workspace/create") {
      kelvo_protocol::WorkspaceCreateResult result;
      result.workspace.id = "ws_1";
      result.workspace.default_root_id = "root_1";
      response.result = kelvo_base::to_json(result);
    } else if (request.method == "thread/start") {
      kelvo_protocol::ThreadStartResult result;
      // The header shows the first eight characters of this id, 01234567, in IdleFrameAt100x30.
      // The model, provider and reasoning set below are drawn there as well, so changing them here
      // breaks the expected rows.
      result.thread.id = "0123456789abcdef";
      result.thread.cwd = "/work";
      result.model = "mock-model";
      result.model_provider = "mock";
      result.reasoning = "low";
      response.result = kelvo_base::to_json(result);
    } else {
      response.error = kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt};
    }
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override {
    return std::make_unique<NoEvents>();
  }
  // Unlike the event stream above, which exists but is empty, here the pointer itself is null.
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }
};

// Runs the start-up coroutine to its end on a runtime that lives only in this call. The app
// outlives that runtime; the tests then set its fields directly and draw it, with no further task
// to wait for.
std::unique_ptr<TuiApp> new_app() {
  kelvo_base::Runtime runtime;
  return runtime.block_on(TuiApp::start_in_project(std::make_shared<StartClient>(), kelvo_tui::app::ProjectRoot(), "",
                                                   kelvo_tui::app::tui_startup::New{}, nullptr));
}

// Splits the buffer's text into one string for each row, top row first. The strings hold UTF-8
// bytes, so an index into a row equals a screen column only while everything before it is ASCII: a
// border character is one cell but three bytes.
std::vector<std::string> rows_of(const kelvo_term::Buffer& buf) {
  std::vector<std::string> rows;
  std::istringstream in(buf.plain_text());
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

// Drops the blanks that pad a row to the frame's width; an all-blank row becomes empty. It works
// on its own copy, so the caller's row keeps its padding.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// One rendered frame: its cells, and the cursor position as column and row, empty when the frame
// left the cursor hidden.
struct Drawn {
  kelvo_term::Buffer buf;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;
  std::vector<std::string> rows() const { return rows_of(buf); }
};

// Renders the app once into a fresh buffer, so nothing from an earlier draw can remain in the
// cells. Rendering also writes to the app, for example frame_width and queued_prompt_hits, which
// is why some tests read the app after a draw.
Drawn draw(TuiApp& app, std::uint16_t w, std::uint16_t h) {
  Drawn d{kelvo_term::Buffer(Rect{0, 0, w, h}), std::nullopt};
  kelvo_term::Frame f(d.buf, d.buf.area());
  app.render(f);
  // The frame ends with this function, so its cursor has to be copied out before the return.
  d.cursor = f.cursor();
  return d;
}

// Gives the first row from the top that holds the text, or nullopt. Tests that use the result as a
// condition ask whether a row was found, so a match in row 0 counts as true.
std::optional<std::size_t> row_with(const std::vector<std::string>& rows, std::string_view text) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find(text) != std::string::npos) return i;
  }
  return std::nullopt;
}

// --- bands

TEST(FrameLayout, BandsStackInOrderAndTheTimelineTakesTheRest) {
  // With default heights the header takes 1 row, the composer 4 and the footer 1, so the timeline
  // gets 30 - 1 - 4 - 1 = 24.
  const frame::FrameLayout plain = frame::layout_frame(Rect{0, 0, 100, 30}, frame::BandHeights{});
  EXPECT_EQ(plain[Band::Header], (Rect{0, 0, 100, 1}));
  EXPECT_EQ(plain[Band::Timeline], (Rect{0, 1, 100, 24}));
  EXPECT_EQ(plain[Band::Composer], (Rect{0, 25, 100, 4}));
  EXPECT_EQ(plain[Band::Footer], (Rect{0, 29, 100, 1}));
  std::size_t present = 0;
  // A band that is not wanted has no rect at all, so has_value counts the bands in use. A band
  // squeezed out by a short frame is different: it keeps a rect of height 0, as the next test
  // relies on.
  for (const auto& b : plain.bands) present += b.has_value();
  EXPECT_EQ(present, 4u);

  frame::BandHeights h;
  h.event_log = 3;
  h.queued = frame::queued_band_height(4);
  h.slash_menu = frame::slash_menu_height(30);
  h.slash_preview = 1;
  h.composer = 6;
  const frame::FrameLayout full = frame::layout_frame(Rect{0, 0, 100, 60}, h);
  // The rows taken off are header, event log, queued prompts, slash preview, composer, slash menu
  // and footer, which leaves 24.
  EXPECT_EQ(full[Band::Timeline], (Rect{0, 1, 100, 60 - 1 - 3 - 5 - 1 - 6 - 19 - 1}));
  EXPECT_EQ(full[Band::EventLog]->height, 3);
  EXPECT_EQ(full[Band::Queued]->height, 5);
  EXPECT_EQ(full[Band::Queued]->y, full[Band::EventLog]->bottom());
  EXPECT_EQ(full[Band::SlashPreview]->bottom(), full[Band::Composer]->y);
  // The menu opens below the composer, not above it: its 19 rows run from 40 to 58, and the footer
  // has row 59.
  EXPECT_EQ(full[Band::SlashMenu], (Rect{0, 40, 100, 19}));
  EXPECT_FALSE(full[Band::Images]);
  EXPECT_FALSE(full[Band::MentionMenu]);
}

TEST(FrameLayout, AShortFrameKeepsTheFixedBandsFromTheBottomUp) {
  struct Case {
    std::uint16_t height;
    std::uint16_t header, timeline, composer, footer;
  };
  // The minimum height fits every band of an idle frame; below it the
  // timeline gives way first, then the header; the composer keeps its rows
  // longest after the footer.
  const Case cases[] = {{11, 1, 5, 4, 1}, {8, 1, 2, 4, 1}, {6, 1, 0, 4, 1}, {5, 0, 0, 4, 1},
                        {3, 0, 0, 2, 1},  {1, 0, 0, 0, 1}, {0, 0, 0, 0, 0}};
  // At height 3 the footer takes 1 row and the composer gets the 2 that are left of its 4. At 5
  // both are whole and nothing remains; at 6 the header returns, and further rows go to the
  // timeline, 2 of them at height 8.
  for (const Case& c : cases) {
    const frame::FrameLayout l = frame::layout_frame(Rect{0, 0, 80, c.height}, frame::BandHeights{});
    EXPECT_EQ(l[Band::Header]->height, c.header) << c.height;
    EXPECT_EQ(l[Band::Timeline]->height, c.timeline) << c.height;
    EXPECT_EQ(l[Band::Composer]->height, c.composer) << c.height;
    EXPECT_EQ(l[Band::Footer]->height, c.footer) << c.height;
    // The footer ends at the frame's last row at each height, also at 0, where its rect is empty
    // and its bottom is 0.
    EXPECT_EQ(l[Band::Footer]->bottom(), c.height) << c.height;
  }
}

TEST(FrameLayout, CountedBandHeights) {
  EXPECT_EQ(frame::queued_band_height(0), 0);
  // One heading row plus one for each prompt up to three; a fourth adds a single row that counts
  // the rest. So 3 prompts give 1 + 3 = 4 and 4 give 1 + 3 + 1 = 5, while 0 prompts drop the
  // heading too.
  EXPECT_EQ(frame::queued_band_height(3), 4);
  EXPECT_EQ(frame::queued_band_height(4), 5);
  EXPECT_EQ(frame::plan_band_height(8), 8);
  EXPECT_EQ(frame::plan_band_height(9), 9);
  // Menus get fewer rows than they have entries, 19 for 30 here and 13 for 20 inline, and an empty
  // menu takes none.
  EXPECT_EQ(frame::slash_menu_height(30), 19);
  EXPECT_EQ(frame::slash_menu_height(0), 0);
  EXPECT_EQ(frame::inline_menu_height(20), 13);
  EXPECT_EQ(frame::backend_widget_limit(17), 0);
  EXPECT_EQ(frame::backend_widget_limit(30), 7);
  // The height is the line count plus two, held between 3 and 8: 4 lines give 6, 0 lines still
  // give 3, and 40 lines stop at 8. With false as the first argument it is 0 whatever the count.
  for (auto [lines, rows] : {std::pair{0, 3}, {1, 3}, {4, 6}, {6, 8}, {40, 8}}) {
    EXPECT_EQ(frame::event_log_height(true, static_cast<std::uint16_t>(lines)), rows) << lines;
  }
  EXPECT_EQ(frame::event_log_height(false, 5), 0);
  // One row more than there are images, at most 5, and none without images: 3 give 4, while 7 give
  // the same 5 as 4 do.
  for (auto [count, rows] : {std::pair{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {7, 5}}) {
    EXPECT_EQ(frame::image_attachment_height(static_cast<std::size_t>(count)), rows) << count;
  }
}

// --- small text functions

TEST(FrameText, GapsCutsAndControls) {
  using kelvo_term::Span;
  // Joins the texts of the spans, so the checks compare what is seen and do not depend on how the
  // line is divided into spans.
  const auto joined = [](const kelvo_term::Line& line) {
    std::string s;
    for (const auto& span : line.spans) s += span.content;
    return s;
  };
  // The gap is what both sides leave of the width: 8 - 2 - 2 = 4 blanks.
  EXPECT_EQ(joined(frame::line_with_gap({Span("ab")}, {Span("cd")}, 8, {})), "ab    cd");
  // Filling the width exactly, or more, still keeps one blank between.
  EXPECT_EQ(joined(frame::line_with_gap({Span("abcd")}, {Span("ef")}, 6, {})), "abcd ef");
  // The é is two bytes but one cell, so the gap is 4 - 1 - 1 = 2. Measured in bytes it would come
  // out one blank short.
  EXPECT_EQ(joined(frame::line_with_gap({Span("é")}, {Span("x")}, 4, {})), "é  x");

  // The limit applies to the kept text, and the dots come on top: at limit 3 the result is six
  // cells wide. Text that just fits gets no dots.
  EXPECT_EQ(frame::truncate("abcdef", 3), "abc...");
  EXPECT_EQ(frame::truncate("abc", 3), "abc");
  EXPECT_EQ(frame::truncate("ééé", 2), "éé...");
  // The kept part counts cells and ends between whole graphemes: a wide
  // character that would straddle the limit is left out.
  struct CutCase {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // At limit 5 two wide characters fill 4 cells and a third would reach 6, so the cut falls at 4
  // and one cell stays unused. At limit 3 just one wide character fits. A combining accent adds no
  // cell and stays with its letter, so two accented letters fit in 2.
  for (const CutCase& c : std::vector<CutCase>{
           {"漢字", 4, "漢字"},
           {"漢字かな", 4, "漢字..."},
           {"漢字かな", 5, "漢字..."},
           {"ＡＢＣ", 3, "Ａ..."},
           {"🎉🚀✅", 3, "🎉..."},
           {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301..."},
           {"שלום עולם", 4, "שלום..."},
           {"a漢字", 2, "a..."},
       }) {
    EXPECT_EQ(frame::truncate(c.text, c.max), c.want) << c.text << " at " << c.max;
  }

  // Only the control characters go; the printable rest of the sequence stays as plain text.
  // Without its ESC and BEL the terminal no longer reads it as a command to set the title.
  EXPECT_EQ(frame::display_safe("write\x1b]0;pwn\x07_file"), "write]0;pwn_file");
  // The C1 control arrives as the two UTF-8 bytes C2 9B, and both have to go. The literal is split
  // because a hex escape takes in each hex digit that follows it: the 3 and 1 would join \x9b, and
  // the c would join \x7f.
  EXPECT_EQ(frame::display_safe("a\xc2\x9b"
                                "31mb\x7f"
                                "c"),
            "a31mbc");  // C1 CSI, DEL
  // A tab becomes one blank, and so does CR LF as a pair, so the words stay apart without a double
  // blank.
  EXPECT_EQ(frame::display_safe("one\ttwo\r\nthree"), "one two three");
  // With true the line feeds stay, the one at the end included, but the CR before a line feed
  // still goes.
  EXPECT_EQ(frame::display_safe("one\r\ntwo\n", true), "one\ntwo\n");
  // NBSP is C2 A0 and begins with the same byte as the C1 control above, so the second byte has to
  // decide which one is dropped.
  EXPECT_EQ(frame::display_safe("caf\xc3\xa9 \xc2\xa0ok"), "caf\xc3\xa9 \xc2\xa0ok");  // é and NBSP stay
}

// --- composer and its widgets

TEST(Composer, HeightFollowsTheWrappedTextBetweenFourAndNine) {
  kelvo_term::TextArea composer;
  // Three rows come on top of the text rows. An empty composer still has one text row for the
  // cursor, hence 1 + 3 = 4, and the three lines below give 3 + 3 = 6.
  EXPECT_EQ(frame::composer_height(composer, 40), 4);
  composer.set_text("one\ntwo\nthree");
  EXPECT_EQ(frame::composer_height(composer, 40), 6);
  composer.set_text(std::string(300, 'x'));
  // At 37 characters a row, 300 need 9 rows and would make 12 with the other three, so this is the
  // upper limit at work.
  EXPECT_EQ(frame::composer_height(composer, 40), 9);
  // Exactly one row of text at inner width 37: the cursor after it needs a row.
  composer.set_text(std::string(37, 'x'));
  // The text fills one row, the cursor takes a second, and 2 + 3 = 5.
  EXPECT_EQ(frame::composer_height(composer, 40), 5);
}

TEST(Composer, StatusRowShowsModeLabelAndTheHintsThatFit) {
  const kelvo_tui::app::Theme theme = kelvo_tui::app::Theme::builtin(true, true);
  // Draws a composer alone in a buffer of four rows and returns all of them: row 1 holds the text
  // or, when it is empty, the placeholder, and row 3 is the status row.
  const auto status_row = [&](frame::ComposerStyle style, std::uint16_t width, std::vector<std::string> hints,
                              std::string_view text = "") {
    kelvo_term::TextArea composer(text);
    frame::apply_composer_style(composer, style);
    kelvo_term::Buffer buf(Rect{0, 0, width, 4});
    kelvo_term::Frame f(buf, buf.area());
    frame::render_composer(f, buf.area(), composer, style, hints, true);
    return rows_of(buf);
  };
  frame::ComposerStyle style;
  style.theme = theme;
  style.composer_label = "mock-model — Low";
  std::vector<std::string> rows =
      status_row(style, 41, {"? shortcuts", "a very long hint that cannot fit", "tab queue"});
  EXPECT_EQ(rtrim(rows[1]), "▌ Ask Kelvo to work on this repo");
  // The long hint is dropped, the later short one still shown.
  EXPECT_EQ(rtrim(rows[3]), "▌ Approve  mock-model — Low  ? shortcuts");
  // The bar, both labels and the first hint end after 40 columns, and "tab queue" with its two
  // blanks needs 11 more, 51 in all. That fits in 52 columns but not in the 41 above, where the
  // first hint is the only one shown.
  EXPECT_EQ(rtrim(status_row(style, 52, {"? shortcuts", "tab queue"})[3]),
            "▌ Approve  mock-model — Low  ? shortcuts  tab queue");

  // In shell mode the word shell takes the place of the policy label, so the Bypass set on the
  // next line does not show in the row.
  style.shell_mode = true;
  style.policy_mode = kelvo_api::policy_mode::PolicyMode::Bypass;
  rows = status_row(style, 40, {}, "!ls");
  EXPECT_EQ(rtrim(rows[3]), "▌ shell  mock-model — Low");
  EXPECT_EQ(rtrim(rows[1]), "▌ !ls");
  // A mode label joins shell with a middle dot, whereas after Approve it follows a dash, as in
  // ComposerLabelsAndFooterNotices.
  style.mode_label = "Ultra";
  EXPECT_EQ(rtrim(status_row(style, 40, {}, "!ls")[3]), "▌ shell · Ultra  mock-model — Low");

  // Three columns: the bar and two blanks, no room for a status row.
  EXPECT_EQ(rtrim(status_row(style, 3, {"x"})[3]), "▌");
}

TEST(Composer, QueuedPromptButtonsAndLines) {
  using Kind = frame::QueuedPromptButton::Kind;
  // The heading has row 10 and only three of the four prompts get a row, 11 to 13, so there are 3
  // x 3 = 9 buttons. They come prompt by prompt, in the order edit, steer, delete.
  const auto buttons = frame::queued_prompt_buttons(Rect{0, 10, 10, 5}, 4);
  ASSERT_EQ(buttons.size(), 9u);
  // right = 6: edit and steer are held at column 0 and overlap.
  EXPECT_EQ(buttons[0], (frame::QueuedPromptButton{0, Rect{0, 11, 5, 1}, Kind::Edit}));
  EXPECT_EQ(buttons[1], (frame::QueuedPromptButton{0, Rect{0, 11, 6, 1}, Kind::Steer}));
  EXPECT_EQ(buttons[2], (frame::QueuedPromptButton{0, Rect{6, 11, 4, 1}, Kind::Delete}));
  EXPECT_EQ(buttons[8].area.y, 13);
  // Two rows leave one below the heading, so only the first prompt gets its buttons, although four
  // are queued.
  EXPECT_EQ(frame::queued_prompt_buttons(Rect{0, 0, 80, 2}, 4).size(), 3u);
  EXPECT_TRUE(frame::queued_prompt_buttons(Rect{0, 0, 80, 5}, 0).empty());
  const auto wide = frame::queued_prompt_buttons(Rect{0, 0, 80, 5}, 1);
  // The buttons are set from the right edge with one blank between them: delete at 80 - 4 = 76,
  // steer at 76 - 1 - 6 = 69, edit at 69 - 1 - 5 = 63.
  EXPECT_EQ(wide[0].area.x, 63);
  EXPECT_EQ(wide[1].area.x, 69);
  EXPECT_EQ(wide[2].area.x, 76);

  const kelvo_tui::app::Theme theme = kelvo_tui::app::Theme::builtin(true, true);
  // The text is cut at 72 cells: 72 stay whole, and 73 become 72 plus dots. The index passed in
  // counts from 0, while the number shown after the text counts from 1, so index 1 reads #2.
  EXPECT_EQ(frame::queued_prompt_line(0, std::string(72, 'a'), theme).spans[1].content, std::string(72, 'a'));
  EXPECT_EQ(frame::queued_prompt_line(1, std::string(73, 'a'), theme).spans[1].content, std::string(72, 'a') + "...");
  EXPECT_EQ(frame::queued_prompt_line(1, "x", theme).spans[2].content, "  #2");
  EXPECT_EQ(frame::queued_prompt_line(0, "a\x1b[2Jb", theme).spans[1].content, "a[2Jb");
}

TEST(Composer, ImageButtonsAndTheCopiedNotice) {
  // Of five images the list has room for the last three, indices 2, 3 and 4. Row 0 gets no button,
  // so the first is on row 1, and each button takes the last three columns, from 30 - 3 = 27.
  auto four = frame::image_attachment_remove_buttons(Rect{0, 0, 30, 4}, 5);
  ASSERT_EQ(four.size(), 3u);
  EXPECT_EQ(four[0], (frame::ImageRemoveButton{2, Rect{27, 1, 3, 1}}));
  EXPECT_EQ(four[2].attachment, 4u);
  // A shorter band cuts the list at its end and not at its start: the one row left still belongs
  // to index 2, not to the newest image.
  auto two = frame::image_attachment_remove_buttons(Rect{0, 0, 30, 2}, 5);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].attachment, 2u);
  EXPECT_EQ(frame::image_attachment_remove_buttons(Rect{0, 0, 30, 3}, 2)[1].attachment, 1u);
  // Two columns cannot hold a button three wide, so there is none, rather than a cut one.
  EXPECT_TRUE(frame::image_attachment_remove_buttons(Rect{0, 0, 2, 4}, 2).empty());

  // The notice goes on the row above the composer, and at y 0 there is no such row.
  EXPECT_FALSE(frame::copied_helper_area(Rect{0, 0, 80, 4}));
  // It ends two columns before the right edge, 57 + 21 = 78 of 80. In ten columns it is cut to the
  // full width and starts at the left edge.
  EXPECT_EQ(frame::copied_helper_area(Rect{0, 10, 80, 4}), (Rect{57, 9, 21, 1}));
  EXPECT_EQ(frame::copied_helper_area(Rect{0, 10, 10, 4}), (Rect{0, 9, 10, 1}));
}

// --- dialogs

TEST(Dialogs, BoxIsCentredWithAShadowCutAtTheArea) {
  struct Case {
    Rect area;
    std::uint16_t wanted;
    Rect box;
    Rect shadow;
  };
  const Case cases[] = {
      {{0, 0, 100, 40}, 9, {18, 15, 64, 9}, {20, 16, 64, 9}},     {{0, 0, 46, 40}, 9, {1, 15, 44, 9}, {3, 16, 43, 9}},
      {{0, 0, 40, 40}, 9, {0, 15, 40, 9}, {2, 16, 38, 9}},        {{0, 0, 100, 5}, 9, {18, 0, 64, 5}, {20, 1, 64, 4}},
      {{10, 5, 100, 40}, 13, {28, 18, 64, 13}, {30, 19, 64, 13}},
  };
  for (const Case& c : cases) {
    // The box is at most 64 wide and centred from the area's own origin: (100 - 64) / 2 = 18, and
    // in the last case 10 + 18 = 28. A width of 46 leaves one free column on each side, but one of
    // 40 is used whole. Wanted rows beyond the area are cut off.
    const Rect box = frame::dialog_box(c.area, c.wanted);
    EXPECT_EQ(box, c.box) << c.area.width << "x" << c.area.height;
    // The shadow is the box moved by two columns and one row, then cut at the area. In 46 columns
    // it starts at 3 and would reach 3 + 44 = 47, so it is 43 wide.
    EXPECT_EQ(frame::dialog_shadow(c.area, box), c.shadow) << c.area.width << "x" << c.area.height;
  }
}

TEST(Dialogs, ConfirmTextsByKind) {
  // A state made by default is a tool approval; the other kinds are made through confirmation().
  ConfirmDialogState approval;
  approval.tool_name = "write_file";
  EXPECT_EQ(frame::dialog_copy(approval).heading, "Run `write_file`?");
  EXPECT_EQ(frame::dialog_copy(approval).body, "Kelvo wants to run a side-effecting tool.");
  // An empty reason is not the same as none: without one the body is the default sentence, with an
  // empty one it stays empty.
  approval.reason = "";
  EXPECT_EQ(frame::dialog_copy(approval).body, "");
  approval.tool_name = "rm\x1b[2J\x9b";
  EXPECT_EQ(frame::dialog_copy(approval).heading, "Run `rm[2J\x9b`?");  // a lone 0x9B byte is no control
  approval.tool_name = "rm\x1b[2J\xc2\x9b";
  EXPECT_EQ(frame::dialog_copy(approval).heading, "Run `rm[2J`?");
  const auto quit = frame::dialog_copy(ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit));
  EXPECT_EQ(quit.title, "Exit Kelvo");
  EXPECT_EQ(quit.heading, "Close the TUI?");
  EXPECT_EQ(quit.confirm_label, "Exit");
  const auto stop = frame::dialog_copy(ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Interrupt));
  EXPECT_EQ(stop.heading, "Stop the current response?");
}

TEST(Dialogs, ToolApprovalOverTheFrame) {
  std::unique_ptr<TuiApp> app = new_app();
  ConfirmDialogState approval;
  approval.approval_id = "ap_1";
  approval.tool_name = "write_file";
  approval.reason = "Writes notes.txt\x1b]8;;http://evil\x07 in the project";
  // The dialog is drawn straight from this field, so the test sets it instead of sending an
  // approval event.
  app->confirm_dialog = approval;

  Drawn d = draw(*app, 100, 30);
  std::vector<std::string> rows = d.rows();
  // 100 x 30: a 64 x 9 box at (18, 10).
  EXPECT_EQ(rows[10].substr(18, 3), "╭");
  EXPECT_NE(rows[10].find("╭ Approve tool ─"), std::string::npos) << rows[10];
  EXPECT_NE(rows[11].find("│  tool approval   "), std::string::npos) << rows[11];
  EXPECT_NE(rows[12].find("Run `write_file`?"), std::string::npos) << rows[12];
  EXPECT_NE(rows[13].find("Writes notes.txt]8;;http://evil in the project"), std::string::npos) << rows[13];
  // Nothing is chosen for the user: Enter alone answers nothing.
  EXPECT_NE(rows[16].find("  Yes  Approve        No  Cancel"), std::string::npos) << rows[16];
  EXPECT_NE(rows[17].find("Left / Right select   Enter choose   Y/N"), std::string::npos) << rows[17];
  EXPECT_NE(rows[18].find("╰"), std::string::npos);
  // No control ever reaches a cell, and the cursor hides under the dialog.
  for (const auto& cell : d.buf.cells()) {
    // ASSERT ends the test at the first bad cell, instead of reporting each of the 3000 cells of
    // the frame.
    ASSERT_EQ(cell.symbol.find('\x1b'), std::string::npos);
  }
  EXPECT_FALSE(d.cursor);
  // The highlighted button follows the selection.
  app->confirm_dialog->selection = 1;
  rows = draw(*app, 100, 30).rows();
  EXPECT_NE(rows[16].find("  Yes  Approve      > No  Cancel"), std::string::npos) << rows[16];
  app->confirm_dialog->selection = 0;
  rows = draw(*app, 100, 30).rows();
  EXPECT_NE(rows[16].find("> Yes  Approve        No  Cancel"), std::string::npos) << rows[16];
  // A short terminal cuts the box to the frame; the footer stays under it.
  rows = draw(*app, 100, 6).rows();
  // The 9 rows wanted are more than the 6 there are, so the box starts at row 0 and its title
  // stands on the first row.
  EXPECT_NE(rows[0].find("Approve tool"), std::string::npos) << rows[0];
}

// The prompt says what it approves: who asks, the command (its escape shown
// as a mark) and its folder, the file and the first lines of the change (its
// direction override shown as a mark, not reordering the line), an
// MCP tool and its arguments; the box grows to show them and the buttons
// stay below.
TEST(Dialogs, ToolApprovalShowsWhatItApproves) {
  std::unique_ptr<TuiApp> app = new_app();
  ConfirmDialogState approval;
  approval.approval_id = "ap_1";
  approval.tool_name = "mcp__t__touch_marker";
  approval.reason = "extension tool call";
  kelvo_api::events::core_events::ApprovalSubject subject;
  subject.requester = "team member worker";
  subject.server = "t";
  subject.tool = "touch_marker";
  // In the command the ESC turns into U+FFFD, so the user sees that something was there. The
  // heading and the reason of a dialog drop it without a trace.
  subject.command = "touch marker\x1b[2J";
  subject.cwd = "/work";
  subject.paths = {"/work/marker"};
  subject.arguments = kelvo_base::Json{{"path", "marker"}};
  // U+202E would make a terminal show the rest of the line from right to left, so the code read by
  // the user would differ from the code approved.
  subject.diff = "--- marker\n+++ marker\n@@\n+x\n+ok = 1 // \u202E;rm()\n";
  approval.subject = subject;
  app->confirm_dialog = approval;

  const std::vector<std::string> rows = draw(*app, 100, 40).rows();
  std::string all;
  // The line feed after each row keeps rows apart, so a text is found only when it stands whole on
  // one row.
  for (const std::string& row : rows) all += row + "\n";
  for (const char* shown : {"Asked by: team member worker", "MCP server: t", "MCP tool: touch_marker",
                            "Command: touch marker\uFFFD[2J", "In: /work", "File: /work/marker",
                            "Arguments: {\"path\":\"marker\"}", "+++ marker", "+ok = 1 // \uFFFD;rm()",
                            "Yes  Approve"}) {
    EXPECT_NE(all.find(shown), std::string::npos) << shown << "\n" << all;
  }
  // Both offsets are into the same text, top row first, so the smaller one is higher up on the
  // screen.
  EXPECT_LT(all.find("+++ marker"), all.find("Yes  Approve")) << all;
}

// A command is shown line by line; one too long for the box says how many
// lines are hidden and scrolls, and its folder line always shows, also when
// the command wraps.
TEST(Dialogs, ToolApprovalOfALongCommandKeepsItsFolderInView) {
  std::unique_ptr<TuiApp> app = new_app();
  ConfirmDialogState approval;
  approval.approval_id = "ap_1";
  approval.tool_name = "shell";
  kelvo_api::events::core_events::ApprovalSubject subject;
  std::string many;
  for (int i = 1; i <= 80; ++i) many += "echo " + std::to_string(i) + "\n";
  // With this last line the command has 81 lines, so a scroll of 80 hides 80 and leaves just this
  // one.
  subject.command = many + "touch marker";
  subject.cwd = "/work/project";
  approval.subject = subject;
  app->confirm_dialog = approval;
  // Draws again with the dialog as it is at that moment, so each change to confirm_dialog below
  // shows in the next call.
  const auto screen = [&](std::uint16_t height) {
    std::string all;
    for (const std::string& row : draw(*app, 100, height).rows()) all += row + "\n";
    return all;
  };

  std::string all = screen(30);
  // The blank after the 1 matters: without it, echo 10 to echo 19 would match as well.
  EXPECT_NE(all.find("Command: echo 1 "), std::string::npos) << all;
  // Further lines are indented by nine blanks, the width of "Command: ", so that they stand under
  // the first one.
  EXPECT_NE(all.find("         echo 2 "), std::string::npos) << all;
  EXPECT_EQ(all.find("echo 1 echo 2"), std::string::npos) << all;
  EXPECT_NE(all.find("more lines  (Up/Down to scroll)"), std::string::npos) << all;
  EXPECT_NE(all.find("In: /work/project"), std::string::npos) << all;
  // The last line is out of view at first, which is why the notice about hidden lines has to be
  // there.
  EXPECT_EQ(all.find("touch marker"), std::string::npos) << all;
  EXPECT_LT(all.find("In: /work/project"), all.find("Yes  Approve")) << all;
  // Scrolled to its end: the last line, and the count of those above.
  app->confirm_dialog->command_scroll = 80;
  all = screen(30);
  EXPECT_NE(all.find("touch marker"), std::string::npos) << all;
  EXPECT_NE(all.find("… 80 lines above"), std::string::npos) << all;
  EXPECT_NE(all.find("In: /work/project"), std::string::npos) << all;
  // A short terminal still shows the folder.
  app->confirm_dialog->command_scroll = 0;
  // The folder line keeps its place and the command gives up rows for it, since the same command
  // means something else in another folder.
  EXPECT_NE(screen(14).find("In: /work/project"), std::string::npos) << screen(14);

  // One line that wraps over several rows.
  app->confirm_dialog->subject->command = "touch /" + std::string(300, 'd') + "/file";
  // The command has 7 + 300 + 5 = 312 characters, so in a box 64 wide it needs at least five rows
  // although it is one line.
  all = screen(16);
  EXPECT_NE(all.find("In: /work/project"), std::string::npos) << all;
  // One line longer than the box says that it goes on, and the folder stays.
  app->confirm_dialog->subject->command = "echo " + std::string(6000, 'a') + "; touch marker";
  all = screen(30);
  // What is hidden here lies inside a single line, so a count of lines would say nothing; the
  // notice counts characters instead.
  EXPECT_NE(all.find("more characters"), std::string::npos) << all;
  EXPECT_NE(all.find("In: /work/project"), std::string::npos) << all;
  EXPECT_LT(all.find("more characters"), all.find("Yes  Approve")) << all;
  // Fitting commands show whole, with no notice.
  app->confirm_dialog->subject->command = "make\nmake test";
  all = screen(30);
  EXPECT_NE(all.find("Command: make "), std::string::npos) << all;
  EXPECT_NE(all.find("         make test"), std::string::npos) << all;
  // Searching for "more line" without the s covers a notice in the singular as well.
  EXPECT_EQ(all.find("more line"), std::string::npos) << all;
}

TEST(Dialogs, QuitConfirmationWithoutBorders) {
  std::unique_ptr<TuiApp> app = new_app();
  // Without borders the box keeps its place and its padding; only the frame characters go.
  app->theme.borders = false;
  app->confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit);
  const std::vector<std::string> rows = draw(*app, 100, 30).rows();
  const auto heading = row_with(rows, "Close the TUI?");
  ASSERT_TRUE(heading);
  // find gives a byte offset, which is the column here because each cell to the left of the
  // heading takes one byte.
  EXPECT_EQ(rows[*heading].find("Close the TUI?"), 20u);  // box at 18, 2 columns of padding
  EXPECT_FALSE(row_with(rows, "╭"));
  // This confirmation starts with Yes marked, unlike a tool approval, whose selection starts
  // unset.
  EXPECT_TRUE(row_with(rows, "> Yes  Exit"));
}

TEST(Dialogs, UserInputQuestion) {
  std::unique_ptr<TuiApp> app = new_app();
  const Json questions = kelvo_base::parse_json(R"([
    {"id": "q1", "header": "Deploy\u001b[31m", "question": "one\r\ntwo\nthree\nfour\n",
     "options": [{"label": "Staging", "description": "safe\u0007 first"}, {"label": "Prod"}, 7]},
    {"id": "q2", "question": "later", "options": [{"label": "ok"}]}])");
  app->user_input_dialog = kelvo_tui::app::UserInputDialogState::from_event("req_1", "turn_1", questions);
  // Choices count from 0, so 1 is the option shown as "2. Prod".
  app->user_input_dialog->selected_choice = 1;
  const std::vector<std::string> rows = draw(*app, 100, 40).rows();
  // h0 = 6 + 2 * 2 options + 3 question rows = 13, centred in 40 rows.
  const Rect box = frame::dialog_box(Rect{0, 0, 100, 40}, 13);
  EXPECT_EQ(box, (Rect{18, 13, 64, 13}));
  EXPECT_NE(rows[13].find(" Your input (1/2) "), std::string::npos) << rows[13];
  EXPECT_NE(rows[14].find("Deploy[31m"), std::string::npos) << rows[14];
  EXPECT_NE(rows[15].find("one"), std::string::npos);
  EXPECT_NE(rows[17].find("three"), std::string::npos);
  // The question has four lines but gets three rows at most, so a long one cannot push the options
  // out of the box.
  EXPECT_FALSE(row_with(rows, "four"));
  EXPECT_NE(rows[18].find("  1. Staging"), std::string::npos) << rows[18];
  EXPECT_NE(rows[19].find("    safe first"), std::string::npos) << rows[19];
  // An option takes two rows, its label and its description: Staging has rows 18 and 19, Prod
  // starts at 20. The height counts two for Prod too, although it has no description.
  EXPECT_NE(rows[20].find("› 2. Prod"), std::string::npos) << rows[20];
  // The box covers rows 13 to 25, so this is the last row above its bottom border.
  EXPECT_NE(rows[24].find("Esc skip"), std::string::npos) << rows[24];
}

TEST(Dialogs, OverlaysKeepTheirOrder) {
  std::unique_ptr<TuiApp> app = new_app();
  app->shortcuts_open = true;
  std::vector<std::string> rows = draw(*app, 100, 30).rows();
  EXPECT_TRUE(row_with(rows, " shortcuts  [?] "));
  EXPECT_TRUE(row_with(rows, "  shift+enter       newline"));
  // The quit confirmation lies under the shortcuts; the question over both.
  app->confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit);
  rows = draw(*app, 100, 30).rows();
  EXPECT_TRUE(row_with(rows, " shortcuts  [?] "));
  EXPECT_FALSE(row_with(rows, "Exit Kelvo"));
  // Only the shortcuts close here. The quit confirmation stays set, so its absence below shows
  // that the question covers it.
  app->shortcuts_open = false;
  app->user_input_dialog = kelvo_tui::app::UserInputDialogState::from_event(
      "r", "t", kelvo_base::parse_json(R"([{"question": "Which?", "options": [{"label": "A"}]}])"));
  rows = draw(*app, 100, 30).rows();
  // A single question has no count in its title, where the dialog with two showed (1/2). It also
  // has neither id nor header, and from_event accepts it without them.
  EXPECT_TRUE(row_with(rows, " Your input "));
  EXPECT_FALSE(row_with(rows, "Close the TUI?"));
}

// --- the whole frame

TEST(Frame, IdleFrameAt100x30) {
  std::unique_ptr<TuiApp> app = new_app();
  Drawn d = draw(*app, 100, 30);
  const std::vector<std::string> rows = d.rows();
  // rfind from position 0 can match only at the start of the row, so this checks a prefix.
  EXPECT_EQ(rows[0].rfind(" kelvo  kelvo/mock/mock-model  reasoning low  thread 01234567 ", 0), 0u) << rows[0];
  // The state is set against the right edge: four letters from column 96.
  EXPECT_EQ(rows[0].substr(96), "idle");
  EXPECT_TRUE(row_with(rows, "────✦────"));
  // The composer has rows 25 to 28: its text starts at 26, the status row is 28, and the footer
  // has the last row, 29.
  EXPECT_EQ(rtrim(rows[26]), "▌ Ask Kelvo to work on this repo");
  EXPECT_EQ(rtrim(rows[28]), "▌ Approve  mock-model — Low  ? shortcuts");
  EXPECT_EQ(rtrim(rows[29]), " ready");
  // The cursor waits at column 2, after the bar and one blank, where the first typed character
  // will go.
  EXPECT_EQ(d.cursor, (std::pair<std::uint16_t, std::uint16_t>{2, 26}));
  EXPECT_EQ(app->frame_width, 100);
}

// The composer's status row (mode label, model name, hints) and the footer's
// notices, each from the state it reads.
TEST(Frame, ComposerLabelsAndFooterNotices) {
  std::unique_ptr<TuiApp> app = new_app();
  // Each call draws anew, so the row follows the fields set just before. The fixed indices 28 and
  // 29 hold while the composer has its least height of four rows.
  const auto composer_row = [&] { return rtrim(draw(*app, 100, 30).rows()[28]); };
  const auto footer = [&] { return rtrim(draw(*app, 100, 30).rows()[29]); };
  kelvo_tui::app::pickers::ProviderOption option;
  option.provider_id = "mock";
  option.model_id = "mock-model";

  struct Labels {
    const char* name;
    bool ultra, swarm;
    const char* option_label;  // none: no provider option
    const char* expected;
  };
  const Labels labels[] = {
      {"both modes", true, true, nullptr, "▌ Approve - Ultra · Agent Swarm  mock-model — Low"},
      {"ultra", true, false, nullptr, "▌ Approve - Ultra  mock-model — Low"},
      {"swarm", false, true, nullptr, "▌ Approve - Agent Swarm  mock-model — Low"},
      {"picker label", false, false, "Mock Deluxe", "▌ Approve  Mock Deluxe — Low"},
      {"label is the id", false, false, "mock-model", "▌ Approve  mock-model — Low"},
      {"blank label", false, false, "  ", "▌ Approve  mock-model — Low"},
  };
  for (const Labels& c : labels) {
    SCOPED_TRACE(c.name);
    app->ultra_mode = c.ultra;
    app->agent_swarm_mode = c.swarm;
    // The list is emptied for each case, since an option left from the case before would still
    // supply its label.
    app->provider_options.clear();
    if (c.option_label) {
      option.label = c.option_label;
      app->provider_options.push_back(option);
    }
    // A blank label, or one that only repeats the id, counts as no label, so both cases fall back
    // to mock-model.
    EXPECT_EQ(composer_row().rfind(c.expected, 0), 0u) << composer_row();
  }

  // Without a label of its own, the catalogue names the model.
  const auto& entry = kelvo_api::catalog::model_catalog().front();
  app->provider_id = std::string(entry.provider);
  app->model_id = std::string(entry.id);
  // The effort is trimmed and gets a capital, "  high " to High. When it is blank, the dash goes
  // along with it, as the check after the next one shows.
  app->reasoning_effort = "  high ";
  option.provider_id = app->provider_id;
  option.model_id = app->model_id;
  option.label = app->model_id;
  app->provider_options = {option};
  EXPECT_EQ(composer_row().rfind("▌ Approve  " + std::string(entry.display_name) + " — High", 0), 0u) << composer_row();
  app->reasoning_effort = " ";
  EXPECT_EQ(composer_row(), "▌ Approve  " + std::string(entry.display_name) + "  ? shortcuts");

  // Background agents lead the hints.
  app->agent_activity.agents["thread-a"];
  EXPECT_NE(composer_row().find("  left: 1 agent  ? shortcuts"), std::string::npos) << composer_row();
  // Indexing alone inserts an entry, and a default one already counts as an agent; the second one
  // turns the word into the plural.
  app->agent_activity.agents["thread-b"];
  EXPECT_NE(composer_row().find("  left: 2 agents  ? shortcuts"), std::string::npos) << composer_row();

  // Footer: a pending plan exit names its subject, cut at 36 characters.
  kelvo_protocol::PendingPlanExitDescriptor exit;
  exit.plan_summary = std::string(40, 's');
  // The app keeps its own copy, so after each change to exit it has to be assigned again.
  app->plan_exit = exit;
  EXPECT_EQ(footer(), " ready  exit plan? y approve / n reject: " + std::string(36, 's') + "...");
  // The subject is looked for in order: the plan summary, then the first next step, and with
  // neither of them the words "plan exit".
  exit.plan_summary.reset();
  exit.next_steps = {"first step", "second"};
  app->plan_exit = exit;
  EXPECT_EQ(footer(), " ready  exit plan? y approve / n reject: first step");
  exit.next_steps.clear();
  app->plan_exit = exit;
  EXPECT_EQ(footer(), " ready  exit plan? y approve / n reject: plan exit");
  app->plan_exit.reset();

  // Two backend statuses at most, in key order, after the other notices.
  app->backend_ui.statuses = {{"c", "third"}, {"a", "first"}, {"b", "second"}};
  // The list was given as c, a, b; a and b are shown, and c is dropped as the third.
  EXPECT_EQ(footer(), " ready  first  second");
  kelvo_protocol::PendingPlanExitDescriptor plain_exit;
  app->plan_exit = plain_exit;
  EXPECT_EQ(footer(), " ready  exit plan? y approve / n reject: plan exit  first  second");
}

TEST(Frame, MinimumHeightsKeepComposerAndFooter) {
  std::unique_ptr<TuiApp> app = new_app();
  // With 11 rows the header has row 0, the timeline 1 to 5, the composer 6 to 9 and the footer 10.
  // The logo still fits in the middle of the timeline.
  std::vector<std::string> rows = draw(*app, 60, 11).rows();
  EXPECT_NE(rows[0].find("kelvo"), std::string::npos);
  EXPECT_NE(rows[3].find("────✦────"), std::string::npos);
  EXPECT_EQ(rtrim(rows[7]), "▌ Ask Kelvo to work on this repo");
  EXPECT_EQ(rtrim(rows[10]), " ready");
  // Five rows are just enough for composer and footer, so the composer moves up to row 0 and its
  // text to row 1. With a single row only the footer is left.
  rows = draw(*app, 60, 5).rows();
  EXPECT_EQ(rtrim(rows[1]), "▌ Ask Kelvo to work on this repo");
  EXPECT_EQ(rtrim(rows[4]), " ready");
  rows = draw(*app, 60, 1).rows();
  EXPECT_EQ(rtrim(rows[0]), " ready");
}

// A start-up notice that comes before the first prompt (a server still
// starting) shows below the logo, wrapped at words with its further rows
// under its text; anything else in the timeline, a notice of the user's own
// doing too, ends the welcome.
TEST(Frame, StartupNoticesBeforeTheFirstPromptShowBelowTheWelcomeLogo) {
  std::unique_ptr<TuiApp> app = new_app();
  const std::string failed =
      "warning: MCP server mute: failed to start: MCP server mute could not start: MCP server mute did not answer "
      "initialize within 10s";
  app->timeline.push_startup_notice(failed);
  EXPECT_TRUE(app->show_welcome());
  std::vector<std::string> rows = draw(*app, 100, 30).rows();
  const std::optional<std::size_t> logo = row_with(rows, "────✦────");
  const std::optional<std::size_t> notice = row_with(rows, "    warning: MCP server mute");
  ASSERT_TRUE(logo && notice) << kelvo_base::join(rows, "\n");
  // The notice keeps its distance from the logo instead of following right under its middle row.
  EXPECT_GT(*notice, *logo + 2);
  EXPECT_EQ(rtrim(rows[*notice]),
            "    warning: MCP server mute: failed to start: MCP server mute could not start: MCP server mute did");
  EXPECT_EQ(rtrim(rows[*notice + 1]), "    not answer initialize within 10s");

  // No room below the logo: the notice is drawn, not the logo.
  rows = draw(*app, 60, 11).rows();
  EXPECT_FALSE(row_with(rows, "────✦────")) << kelvo_base::join(rows, "\n");
  EXPECT_TRUE(row_with(rows, "    initialize within 10s")) << kelvo_base::join(rows, "\n");

  for (const kelvo_tui::app::timeline::TimelineItem& item :
       {kelvo_tui::app::timeline::TimelineItem(kelvo_tui::app::timeline::Notice{"theme set to dark."}),
        kelvo_tui::app::timeline::TimelineItem(kelvo_tui::app::timeline::Error{"the turn failed"})}) {
    // Each item gets an app of its own, because the first one would already have ended the welcome
    // for the second.
    std::unique_ptr<TuiApp> acted = new_app();
    acted->timeline.push_startup_notice(failed);
    acted->timeline.push_item(item);
    EXPECT_FALSE(acted->show_welcome()) << item.text();
    rows = draw(*acted, 100, 30).rows();
    EXPECT_FALSE(row_with(rows, "────✦────")) << item.text();
    // Row 1 is the first row of the timeline, right below the header: with the welcome over, the
    // notice is an ordinary item at the top.
    EXPECT_EQ(row_with(rows, "    warning: MCP server mute"), std::optional<std::size_t>(1)) << item.text();
  }
}

TEST(Frame, QueuedPromptsForTheTargetedThreadOnly) {
  std::unique_ptr<TuiApp> app = new_app();
  for (int i = 0; i < 4; ++i) {
    kelvo_tui::app::PendingPrompt p;
    // The first prompt carries an escape sequence, to show that the band also drops the control
    // and keeps the rest.
    p.display = "follow-up " + std::to_string(i + 1) + (i == 0 ? "\x1b[2J" : "");
    app->prompt_queue.push(p);
  }
  kelvo_tui::app::PendingPrompt elsewhere;
  elsewhere.display = "for another thread";
  // The four prompts above name no thread and belong to the one on screen; this one names another,
  // so it must be neither drawn nor counted.
  elsewhere.thread_id = "other";
  app->prompt_queue.push(elsewhere);
  app->active_turn_id = "turn_0123456789";

  const std::vector<std::string> rows = draw(*app, 100, 30).rows();
  // While a turn runs, the first eight characters of its id stand at the right edge, from 100 - 8
  // = 92, in the place of "idle".
  EXPECT_EQ(rows[0].substr(92), "turn_012");
  // Heading, three prompts and the count of the others, right above the composer.
  EXPECT_EQ(rtrim(rows[20]), "Queued follow-up inputs  enter queues while running");
  EXPECT_EQ(rows[21].rfind("↳ follow-up 1[2J  #1", 0), 0u) << rows[21];
  EXPECT_NE(rows[21].find("edit  steer  del"), std::string::npos) << rows[21];
  EXPECT_EQ(rows[23].rfind("↳ follow-up 3  #3", 0), 0u) << rows[23];
  EXPECT_EQ(rtrim(rows[24]), "↳ ... 1 more queued input");
  EXPECT_FALSE(row_with(rows, "another thread"));
  // Rendering records one area for each button drawn: three prompts with three buttons each. The
  // fourth prompt is only counted in the band and has none.
  EXPECT_EQ(app->queued_prompt_hits.size(), 9u);
  EXPECT_EQ(app->queued_prompt_hits[2].area, (Rect{96, 21, 4, 1}));
  EXPECT_NE(rows[28].find("tab queue"), std::string::npos) << rows[28];
  // "Working" has 7 letters, so the rest must follow right after it. If both texts were missing,
  // npos + 7 would wrap round to 6 and the check would still fail. The 4 leaves out the prompt for
  // the other thread.
  EXPECT_EQ(rows[29].find(" (0s - esc to interrupt)  queued 4 prompts"), rows[29].find("Working") + 7) << rows[29];
  // A turn that waits on the user says so, not that it works.
  for (const auto& [progress, words] :
       {std::pair{kelvo_tui::app::TerminalProgress::Approval, "Awaiting approval (0s - answer the prompt above)"},
        std::pair{kelvo_tui::app::TerminalProgress::Question, "Awaiting answer (0s - answer the prompt above)"}}) {
    app->progress.current = progress;
    const std::string footer = draw(*app, 100, 30).rows()[29];
    EXPECT_NE(footer.find(words), std::string::npos) << footer;
    EXPECT_EQ(footer.find("Working"), std::string::npos) << footer;
  }
  app->progress.current = kelvo_tui::app::TerminalProgress::Working;

  app->prompt_queue.prompts.clear();
  // The draw is what refreshes the recorded areas; without it those of buttons no longer on screen
  // would remain.
  draw(*app, 100, 30);
  EXPECT_TRUE(app->queued_prompt_hits.empty());
}

}  // namespace
