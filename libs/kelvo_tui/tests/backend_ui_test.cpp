// What an external backend pushes into the UI: cleaning and bounds of its
// texts, the keyed maps, widgets in the frame, the window title, and which
// updates are applied (the Pi backend's, for this UI's thread and turn).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_api/events/event.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_tui/app/backend_ui.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/frame/layout.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "prompt_support.hpp"

namespace backend_ui_test {
namespace {

namespace bui = kelvo_tui::app::backend_ui;
using kelvo_api::backend::ui::BackendWidgetPlacement;
using kelvo_api::events::EventKind;
using kelvo_api::events::KelvoEvent;
using Kind = kelvo_tui::app::timeline::TimelineItem::Kind;

// Keeps what was flushed; the next write can be made to fail.
class TitleSink final : public kelvo_term::Backend {
 public:
  std::pair<std::uint16_t, std::uint16_t> size() override { return {80, 24}; }
  // Throws before anything is appended, so a failed write leaves no partial bytes behind for the
  // next flush.
  void write(std::string_view bytes) override {
    if (fail) throw kelvo_base::Error("write failed");
    pending.append(bytes);
  }
  // Moves the pending bytes over and empties them. A title that was written but not flushed would
  // thus be missing from take().
  void flush() override { flushed += std::exchange(pending, std::string()); }
  // Hands out the flushed bytes and forgets them, so each check sees what was written since the
  // one before.
  std::string take() { return std::exchange(flushed, std::string()); }
  bool fail = false;
  std::string pending;
  std::string flushed;
};

TEST(BackendUiText, ControlsGoBeforeTheCharactersAreCounted) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x9B31"
  // would be read as one escape, not as a byte and two digits. In the malformed row the cut-off
  // sequence E2 82 yields two replacement characters, one for each byte.
  const struct {
    const char* text;
    std::size_t maximum;
    const char* kept;
  } cases[] = {
      {"one\ntwo\tthree\r", 100, "onetwothree"},
      {"\x1b]0;evil\x07title", 100, "]0;eviltitle"},     // no sequence survives
      {"a\xC2\x9B" "31mb\x7F", 100, "a31mb"},             // C1 CSI and DEL
      {"\x01\x02\x03" "abcdef", 3, "abc"},               // controls do not use up the count
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"}, // characters, not bytes
      {"x\xFFy\xE2\x82", 100, "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD"},  // malformed bytes replaced
      {"\xF0\x9F\x98\x80!", 1, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(bui::plain_text(c.text, c.maximum), c.kept) << c.text;
  // The composer's variant keeps newlines and tabs, which the one-line texts lose, but still drops
  // escape, carriage return and the C1 control C2 85. It takes no maximum.
  EXPECT_EQ(bui::composer_plain_text("a\n\tb\x1b\r\xC2\x85"), "a\n\tb");
}

TEST(BackendUiText, KeyedMapsHoldSixteenKeys) {
  bui::KeyedMap<std::string> map;
  // This key consists of control characters alone. Cleaning leaves it empty, and an empty key is
  // not stored.
  bui::update_key<std::string>(map, "\x01\x1b\n", std::string("x"));
  EXPECT_TRUE(map.empty());
  // Fills the map with k100 to k115, exactly sixteen keys, so the next new key finds no room and
  // is dropped without pushing out an old one.
  for (int i = 0; i < 16; ++i) bui::update_key<std::string>(map, "k" + std::to_string(100 + i), std::string("v"));
  bui::update_key<std::string>(map, "new", std::string("v"));
  EXPECT_FALSE(map.contains("new"));
  bui::update_key<std::string>(map, "k\n100", std::string("replaced"));  // the cleaned key is the one present
  EXPECT_EQ(map.at("k100"), "replaced");
  EXPECT_EQ(map.size(), 16u);
  // No value means removal. That frees one place, which "new" can then take.
  bui::update_key<std::string>(map, "k101", std::nullopt);
  bui::update_key<std::string>(map, "new", std::string("v"));
  EXPECT_TRUE(map.contains("new"));
  EXPECT_EQ(map.size(), 16u);
  bui::update_key<std::string>(map, std::string(300, 'k'), std::string("v"));
  EXPECT_EQ(map.size(), 16u);  // a full map: the long key is not taken
  // With a place free, the key of 300 characters is accepted, cut to 128.
  bui::update_key<std::string>(map, "k102", std::nullopt);
  bui::update_key<std::string>(map, std::string(300, 'k'), std::string("v"));
  EXPECT_TRUE(map.contains(std::string(128, 'k')));
}

TEST(BackendUiText, TitleIsWrittenOnceAndTheDefaultComesBack) {
  bui::BackendUiState state;
  TitleSink out;
  EXPECT_FALSE(state.flush_title(out));  // nothing supplied, nothing written
  state.title = "Pi working";
  out.fail = true;
  EXPECT_THROW(state.flush_title(out), kelvo_base::Error);
  // A failed write must not count as applied, or the next flush would take the title as already
  // shown and skip it.
  EXPECT_FALSE(state.applied_title);
  out.fail = false;
  EXPECT_TRUE(state.flush_title(out));
  EXPECT_EQ(out.take(), "\x1b]0;Pi working\x07");
  // The title equals the one last applied, so nothing goes out. This keeps a flush on every frame
  // from repeating the sequence.
  EXPECT_FALSE(state.flush_title(out));
  EXPECT_EQ(out.take(), "");
  // Resetting drops the title, but the state still has to know that one was applied; otherwise the
  // next flush would not put the default back.
  state.reset();
  EXPECT_TRUE(state.flush_title(out));
  EXPECT_EQ(out.take(), "\x1b]0;Kelvo\x07");
  // Once the default is back, the state is quiet again, as it was before any title came.
  EXPECT_FALSE(state.flush_title(out));
  EXPECT_EQ(out.take(), "");
}

class BackendUiApp : public ::testing::Test {
 protected:
  void SetUp() override {
    client = kelvo_tui::testing::prompt_client();
    app = kelvo_tui::testing::start_app(client);
    app->with_agent_backend(kelvo_tui::app::AgentBackendChoice::Pi);
  }
  // The update as the server sends it, through the UI's event handling.
  void ui(const std::string& action, const std::string& thread = "thread-main") {
    deliver(EventKind::BackendUiUpdated, R"({"threadId":")" + thread + R"(","action":)" + action + "}");
  }
  // Builds the event from JSON and waits for the handler to finish, so the parsing of the payload
  // is tested too and its effects are visible on return.
  void deliver(EventKind kind, const std::string& payload) {
    KelvoEvent event = KelvoEvent::from_payload_json(kind, kelvo_base::parse_json(payload));
    kelvo_base::Runtime runtime;
    runtime.block_on(kelvo_tui::app::handle_server_event(*app, std::move(event), app->clock->now()));
  }
  // Needs at least one timeline item, as back() has no meaning on an empty list.
  std::string last_text() const { return std::string(app->timeline.items().back().text()); }

  std::shared_ptr<kelvo_tui::testing::ScriptedClient> client;
  std::unique_ptr<kelvo_tui::app::TuiApp> app;
};

TEST_F(BackendUiApp, ThisThreadsNoticesShowForEveryBackendAndEntriesForPiOnly) {
  const std::string status = R"({"kind":"status","key":"git","text":"main"})";
  // The backend is Pi at this point, so the foreign thread alone causes the update to be dropped.
  ui(status, "thread-other");
  EXPECT_TRUE(app->backend_ui.statuses.empty());
  app->agent_backend = kelvo_tui::app::AgentBackendChoice::Codex;
  ui(status);
  EXPECT_TRUE(app->backend_ui.statuses.empty());
  // Notices of every external backend are shown, signed with its name.
  const struct {
    // An error and a warning differ in both item kind and wording: the warning puts the word after
    // the backend's name and is a system item.
    kelvo_tui::app::AgentBackendChoice backend;
    const char* level;
    Kind kind;
    const char* line;
  } notices[] = {
      {kelvo_tui::app::AgentBackendChoice::Codex, "error", Kind::Error, "Codex: stream lost"},
      {kelvo_tui::app::AgentBackendChoice::Codex, "warning", Kind::System, "Codex warning: stream lost"},
      {kelvo_tui::app::AgentBackendChoice::ClaudeCode, "error", Kind::Error, "Claude Code: stream lost"},
  };
  for (const auto& n : notices) {
    app->agent_backend = n.backend;
    ui(std::string(R"({"kind":"notice","level":")") + n.level + R"(","message":"stream lost"})");
    EXPECT_EQ(app->timeline.items().back().kind(), n.kind) << n.line;
    EXPECT_EQ(last_text(), n.line);
  }
  // The built-in backend is not an external one, so its notice must leave the number of items
  // unchanged.
  const std::size_t shown = app->timeline.items().size();
  app->agent_backend = kelvo_tui::app::AgentBackendChoice::BuiltIn;
  ui(R"({"kind":"notice","level":"error","message":"x"})");
  EXPECT_EQ(app->timeline.items().size(), shown);
  app->agent_backend = kelvo_tui::app::AgentBackendChoice::Pi;
  ui(status);
  EXPECT_EQ(app->backend_ui.statuses.at("git"), "main");
  // The escape byte goes first, then the text is cut to 80 characters: "[1m" takes 3 of them and
  // 77 of the 100 letters remain. The same key also replaces the earlier "main".
  ui(R"({"kind":"status","key":"git","text":"\u001b[1m)" + std::string(100, 'b') + R"("})");
  EXPECT_EQ(app->backend_ui.statuses.at("git"), "[1m" + std::string(77, 'b'));
  ui(R"({"kind":"status","key":"git","text":"\n"})");
  EXPECT_EQ(app->backend_ui.statuses.at("git"), "");  // an emptied text is still an entry
  // An update without a text removes the key, unlike the one above whose text became empty.
  ui(R"({"kind":"status","key":"git"})");
  EXPECT_TRUE(app->backend_ui.statuses.empty());
}

TEST_F(BackendUiApp, NoticesGoToTheTimelineOnly) {
  // Compared at the end to show that notices do not appear among the recent events as well.
  const std::size_t events = app->recent_events.size();
  const struct {
    const char* level;
    Kind kind;
    const char* line;
  } cases[] = {{"info", Kind::System, "Pi: saved twofiles"},
               {"warning", Kind::System, "Pi warning: saved twofiles"},
               {"error", Kind::Error, "Pi: saved twofiles"}};
  for (const auto& c : cases) {
    // Cleaning puts nothing in place of a control character. The blank before "two" stays, but
    // newline and tab vanish, which joins "two" and "files".
    ui(std::string(R"({"kind":"notice","level":")") + c.level + R"(","message":"saved\u001b two\n\tfiles"})");
    EXPECT_EQ(app->timeline.items().back().kind(), c.kind) << c.level;
    EXPECT_EQ(last_text(), c.line) << c.level;
  }
  EXPECT_EQ(app->recent_events.size(), events);
}

TEST_F(BackendUiApp, WidgetsAreBoundedAndDrawnAroundTheComposer) {
  std::string six;
  // Builds "upper1" to "upper6" as quoted JSON strings with a comma before each but the first;
  // four of them are kept.
  for (int i = 1; i <= 6; ++i) six += std::string(i > 1 ? "," : "") + "\"upper" + std::to_string(i) + "\"";
  ui(R"({"kind":"widget","key":"b","lines":[)" + six + R"(],"placement":"aboveEditor"})");
  ASSERT_EQ(app->backend_ui.widgets.at("b").lines.size(), 4u);
  // Arrives after "b" but sorts before it, so the checks below can tell key order from order of
  // arrival.
  ui(R"({"kind":"widget","key":"a","lines":["alpha1","alpha2","alpha3"],"placement":"aboveEditor"})");
  ui(R"({"kind":"widget","key":"c","lines":[")" + std::string(300, 'w') + R"("],"placement":"belowEditor"})");
  EXPECT_EQ(app->backend_ui.widgets.at("c").lines.front(), std::string(240, 'w'));

  // Key order, at most 4 lines, never more than the budget.
  EXPECT_EQ(app->backend_ui.widget(BackendWidgetPlacement::AboveEditor, app->theme, 10).second, 4u);
  EXPECT_EQ(app->backend_ui.widget_height(BackendWidgetPlacement::AboveEditor, 10), 4u);
  // A budget below that cap wins: with 2 rows to give, 2 are used.
  EXPECT_EQ(app->backend_ui.widget_height(BackendWidgetPlacement::AboveEditor, 2), 2u);
  // The budget depends on the frame's height and reaches zero in a short one, here at 17 rows.
  EXPECT_EQ(kelvo_tui::app::frame::backend_widget_limit(30), 7u);
  EXPECT_EQ(kelvo_tui::app::frame::backend_widget_limit(17), 0u);
  // The native list does not apply the shared cap of four, so all 3 + 4 + 1 stored lines come
  // through.
  EXPECT_EQ(app->backend_ui.native_widgets(),
            (std::vector<std::string>{"alpha1", "alpha2", "alpha3", "upper1", "upper2", "upper3", "upper4", std::string(240, 'w')}));

  ui(R"({"kind":"status","key":"z","text":"lint ok"})");
  // Queue counts are accepted for the active turn, so its id has to match the one in the update
  // below.
  app->active_turn_id = "turn-1";
  deliver(EventKind::BackendQueueUpdated, R"({"threadId":"thread-main","turnId":"turn-1","pending":{"steering":2,"followUp":1}})");
  const auto draw = [&](std::uint16_t rows) {
    kelvo_term::TestBackend screen(100, rows);
    kelvo_term::Terminal terminal(screen);
    terminal.draw([&](kelvo_term::Frame& f) { app->render(f); });
    return screen.screen().plain_text();
  };
  // In 30 rows the four lines above the composer are alpha1 to alpha3 and upper1; the widget below
  // the editor follows them.
  const std::string tall = draw(30);
  const std::size_t first = tall.find("alpha1");
  ASSERT_NE(first, std::string::npos) << tall;
  EXPECT_NE(tall.find("upper1", first), std::string::npos);
  EXPECT_EQ(tall.find("upper2"), std::string::npos) << tall;  // 4 lines above the composer
  EXPECT_NE(tall.find("wwww", tall.find("upper1")), std::string::npos);
  EXPECT_NE(tall.find("  Pi queue: 2 steering, 1 follow-up  lint ok"), std::string::npos) << tall;
  // At 17 rows the widgets get no space, yet the status line is still drawn.
  const std::string short_frame = draw(17);
  EXPECT_EQ(short_frame.find("alpha1"), std::string::npos) << short_frame;
  EXPECT_NE(short_frame.find("lint ok"), std::string::npos);

  auto ends = kelvo_tui::app::NativeSurface::create();
  // The desktop view gets the status and the queue as separate lines, queue last, where the
  // terminal joins them in one row with the queue first.
  const auto view = kelvo_tui::app::native_view_state(*app, ends.surface);
  ASSERT_FALSE(view.backend_lines.empty());
  EXPECT_EQ(view.backend_lines.back(), "Pi queue: 2 steering, 1 follow-up");
  EXPECT_EQ(view.backend_lines[view.backend_lines.size() - 2], "lint ok");
}

TEST_F(BackendUiApp, QueueCountsBelongToTheActiveTurn) {
  const std::string update = R"({"threadId":"thread-main","turnId":"turn-1","pending":{"steering":1,"followUp":0}})";
  deliver(EventKind::BackendQueueUpdated, update);  // no turn runs
  EXPECT_FALSE(app->backend_ui.queue);
  // A turn is running now, but not the one the update names.
  app->active_turn_id = "turn-2";
  deliver(EventKind::BackendQueueUpdated, update);
  EXPECT_FALSE(app->backend_ui.queue);
  app->active_turn_id = "turn-1";
  deliver(EventKind::BackendQueueUpdated, update);
  ASSERT_TRUE(app->backend_ui.queue);
  // A zero count is still printed as long as the other one is not zero.
  EXPECT_EQ(app->backend_ui.queue_line(app->active_turn_id), "Pi queue: 1 steering, 0 follow-up");
  deliver(EventKind::BackendQueueUpdated,
          R"({"threadId":"thread-main","turnId":"turn-1","pending":{"steering":0,"followUp":0}})");
  ASSERT_TRUE(app->backend_ui.queue);  // stored, but nothing to show
  EXPECT_EQ(app->backend_ui.queue_line(app->active_turn_id), std::nullopt);
  // Makes the counts worth showing again, so the missing line below can come from nothing but the
  // different turn.
  app->backend_ui.queue->counts.follow_up = 3;
  EXPECT_EQ(app->backend_ui.queue_line(std::string("turn-3")), std::nullopt);  // its turn has ended
}

TEST_F(BackendUiApp, TitleAndComposerText) {
  ui(R"({"kind":"title","title":"fix\nbug"})");
  EXPECT_EQ(app->backend_ui.title, "fixbug");
  // A title that is empty after cleaning counts as no title, whereas an emptied status stays as an
  // entry.
  ui(R"({"kind":"title","title":"\u0007\u001b"})");
  EXPECT_FALSE(app->backend_ui.title);

  const std::string text = R"({"kind":"composerText","text":"line one\n\tline two\u001b[2J\r"})";
  // Text the user has already typed must not be overwritten by the backend.
  app->composer.insert_text("mine");
  ui(text);
  EXPECT_EQ(app->composer.text(), "mine");
  app->composer = kelvo_tui::app::composer::composer_textarea(app->theme);
  // An attachment alone also makes the composer count as in use, even though its text is empty.
  app->attachments = {kelvo_tui::app::PromptAttachment::image("data:image/png;base64,AA==")};
  ui(text);
  EXPECT_EQ(app->composer.text(), "");
  app->attachments.clear();
  ui(text);
  // Only the escape byte and the carriage return are gone; the rest of the sequence stays as plain
  // characters.
  EXPECT_EQ(app->composer.text(), "line one\n\tline two[2J");
}

TEST_F(BackendUiApp, PiModelUpdatesAdoptTheModel) {
  kelvo_tui::app::pickers::ProviderOption option;
  // The option carries the app's own provider id, so the context window can be found by that
  // provider and the reported model.
  option.provider_id = app->provider_id;
  option.model_id = "claude-x";
  option.context_window = 200000;
  app->provider_options = {option};
  const std::string provider_before = app->provider_id;
  deliver(EventKind::BackendModelUpdated,
          R"({"threadId":"thread-main","modelProvider":"anthropic","model":"claude-x","reasoning":"high"})");
  // The update names a provider other than "pi", so it is ignored although the model is a listed
  // one.
  EXPECT_NE(app->model_id, "claude-x");
  deliver(EventKind::BackendModelUpdated,
          R"({"threadId":"thread-main","turnId":"t","modelProvider":"pi","model":"claude-x","reasoning":"high"})");
  EXPECT_EQ(app->model_id, "claude-x");
  EXPECT_EQ(app->reasoning_effort, "high");
  // The "pi" in the update does not become the app's provider; model and reasoning alone are taken
  // over.
  EXPECT_EQ(app->provider_id, provider_before);
  EXPECT_EQ(app->model_context_window, std::optional<std::uint32_t>(200000));
  deliver(EventKind::BackendModelUpdated,
          R"({"threadId":"thread-main","modelProvider":"pi","model":"unlisted","reasoning":"off"})");
  // For a model that is not in the options the window is unknown. Keeping the earlier 200000 would
  // describe the wrong model.
  EXPECT_EQ(app->model_context_window, std::nullopt);
}

}  // namespace
}  // namespace backend_ui_test
