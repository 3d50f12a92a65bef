// The desktop window's commands on a tab's UI: drafts put back, themes
// chosen and previewed, the composer cursor, pickers dismissed, pasted
// images, slash suggestions, the thread switcher and tool details. Each acts
// only while what it names still matches, and a dialog keeps them out.
#include <gtest/gtest.h>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "prompt_support.hpp"
#include "scripted_client.hpp"

namespace kelvo_tui_native_commands_test {
namespace {

namespace fs = std::filesystem;
namespace native_input = kelvo_tui::app::native_input;
using kelvo_tui::app::PromptAttachment;
using kelvo_tui::app::TuiApp;

struct NativeCommands : ::testing::Test {
  kelvo_base::testing::TempDir scratch;
  std::shared_ptr<kelvo_tui::testing::ScriptedClient> client;
  kelvo_base::Runtime runtime;
  std::unique_ptr<TuiApp> app;

  fs::path project() const { return scratch.path() / "project"; }
  fs::path config() const { return scratch.path() / "config"; }

  void SetUp() override {
    fs::create_directories(project() / "themes");
    for (const auto& [id, accent] : {std::pair{"dusk", "#112233"}, std::pair{"dawn", "#445566"},
                                     std::pair{"noon", "#778899"}}) {
      kelvo_base::write_file_atomic(project() / "themes" / (std::string(id) + ".css"),
                                    std::string(":root { --accent: ") + accent + "; }");
    }
    client = kelvo_tui::testing::new_thread_client("thread-1", project().string());
    app = runtime.block_on(TuiApp::start_in_project(
        client, kelvo_tui::app::ProjectRoot(kelvo_tui::app::project_root::Local{project()}), "",
        kelvo_tui::app::tui_startup::New{}, nullptr));
    app->theme_env = kelvo_config::env_from_map(
        {{"KELVO_DATA_DIR", (scratch.path() / "data").string()}, {"KELVO_CONFIG_DIR", config().string()}});
    client->sent.clear();
  }
  void send(kelvo_tui::app::NativeInput input) {
    runtime.block_on(kelvo_tui::app::handle_native_command(*app, std::move(input)));
  }
  std::optional<std::string> theme() const { return app->active_theme_id; }
};

TEST_F(NativeCommands, ThemesPreviewedThenChosenKeepTheChoiceAndWriteNothing) {
  const kelvo_tui::app::Theme before = app->theme;
  // Moving over A, B and C keeps what was in force before A as the backup.
  for (const char* id : {"dusk", "dawn", "noon"}) send(native_input::PreviewTheme{std::string(id)});
  EXPECT_EQ(theme(), "noon");
  send(native_input::ApplyTheme{"dawn"});
  EXPECT_EQ(theme(), "dawn");
  EXPECT_FALSE(app->desktop_theme_backup);
  // No preview runs: ending one changes nothing.
  send(native_input::PreviewTheme{std::nullopt});
  EXPECT_EQ(theme(), "dawn");

  // A missing theme ends the preview before it silently; choosing one says so.
  send(native_input::PreviewTheme{std::string("dusk")});
  send(native_input::PreviewTheme{std::string("missing")});
  EXPECT_EQ(theme(), "dawn");
  send(native_input::ApplyTheme{"missing"});
  EXPECT_EQ(theme(), "dawn");
  ASSERT_FALSE(app->recent_events.empty());
  EXPECT_EQ(app->recent_events.back(), "theme: cannot load missing (not found or bad CSS)");
  EXPECT_FALSE(fs::exists(scratch.path() / "data" / "state.toml"));
  (void)before;
}

TEST_F(NativeCommands, ADraftComesBackOnlyIntoAnEmptyComposerOfItsThread) {
  const auto files = [](std::vector<std::string> paths) {
    std::vector<PromptAttachment> out;
    for (std::string& path : paths) out.push_back(PromptAttachment::file(std::move(path)));
    return out;
  };
  const struct {
    const char* thread;
    const char* typed;
    std::vector<std::string> had;
    const char* composer;
    std::vector<std::string> attachments;
  } cases[] = {
      {"thread-1", "", {}, "half a thought\nline two", {"/tmp/a.png", "/tmp/b.txt"}},
      // The draft's files join those attached since, each once.
      {"thread-1", "", {"/tmp/kept.txt"}, "half a thought\nline two", {"/tmp/kept.txt", "/tmp/a.png", "/tmp/b.txt"}},
      {"thread-1", "", {"/tmp/b.txt"}, "half a thought\nline two", {"/tmp/b.txt", "/tmp/a.png"}},
      {"thread-1", "typed since", {}, "typed since", {}},
      {"another", "", {"/tmp/kept.txt"}, "", {"/tmp/kept.txt"}},
  };
  for (const auto& c : cases) {
    app->composer.set_text(c.typed);
    app->attachments = files(c.had);
    send(native_input::RestoreDraft{{"/tmp/a.png", "/tmp/b.txt"}, c.thread, "half a thought\nline two"});
    EXPECT_EQ(app->composer.text(), c.composer) << c.thread << " " << c.typed;
    EXPECT_EQ(app->attachments, files(c.attachments)) << c.thread << " " << c.typed;
  }
}

TEST_F(NativeCommands, ComposerClicksMoveTheCursorWithinItsGrid) {
  app->composer.set_text("one\ntwo\nthree");
  send(native_input::ComposerClick{"thread-1", 1, 2, false});
  EXPECT_EQ(app->composer.cursor(), (std::pair<std::size_t, std::size_t>{1, 2}));
  // Far past the text: held inside it, as a click on row 65535 would be.
  send(native_input::ComposerClick{"thread-1", 70000, 3, false});
  EXPECT_EQ(app->composer.cursor(), (std::pair<std::size_t, std::size_t>{2, 3}));
  // Another thread's composer, or one under the palette, is not this one.
  send(native_input::ComposerClick{"another", 0, 0, false});
  EXPECT_EQ(app->composer.cursor(), (std::pair<std::size_t, std::size_t>{2, 3}));
}

TEST_F(NativeCommands, ShiftClicksExtendTheSelectionFromItsAnchor) {
  app->composer.set_text("one\ntwo\nthree");
  send(native_input::ComposerClick{"thread-1", 0, 1, false});
  // The first Shift+click starts the selection at the old cursor; later ones
  // keep that anchor, on either side of it.
  const struct {
    std::uint64_t row, column;
    bool extend;
    std::string selected;
  } cases[] = {
      {1, 2, true, "ne\ntw"},
      {2, 1, true, "ne\ntwo\nt"},
      {0, 0, true, "o"},
      {1, 1, false, ""},
  };
  for (const auto& c : cases) {
    send(native_input::ComposerClick{"thread-1", c.row, c.column, c.extend});
    EXPECT_EQ(app->composer.selected_text(), c.selected) << c.row << "," << c.column;
    EXPECT_EQ(app->composer.cursor(), (std::pair<std::size_t, std::size_t>{c.row, c.column}));
  }
}

TEST_F(NativeCommands, SlashSuggestionsReplaceTheComposerOnlyWhenStillMatching) {
  app->composer.set_text("/comp");
  send(native_input::InsertCommand{"no-such-command"});
  EXPECT_EQ(app->composer.text(), "/comp");
  send(native_input::InsertCommand{"compact"});
  EXPECT_EQ(app->composer.text(), "/compact ");
}

TEST_F(NativeCommands, PastedImagesAttachOnceAndFailuresAreRecorded) {
  send(native_input::PasteImage{"PNGDATA", "png"});
  send(native_input::PasteImage{"PNGDATA", "png"});
  ASSERT_EQ(app->attachments.size(), 1u);
  const std::string stored = app->attachments[0].path.string();
  EXPECT_EQ(stored.rfind((config() / "desktop" / "attachments").string(), 0), 0u) << stored;
  EXPECT_EQ(kelvo_base::read_file(app->attachments[0].path), "PNGDATA");
  send(native_input::PasteImage{"", "png"});
  EXPECT_EQ(app->attachments.size(), 1u);
  ASSERT_FALSE(app->timeline.items().empty());
  EXPECT_EQ(app->timeline.items().back().text(), "Paste image: Invalid clipboard image");
}

TEST_F(NativeCommands, DismissClosesThePickerPageElseTheMentionList) {
  app->palette_open = true;
  app->native_picker = "models";
  send(native_input::DismissPopup{});
  EXPECT_FALSE(app->palette_open);
  EXPECT_FALSE(app->native_picker);
}

TEST_F(NativeCommands, TheThreadSwitcherOpensThePaletteOnThreads) {
  client->results["thread/list"] = kelvo_base::parse_json(R"({"data":[],"nextCursor":null})");
  app->palette_query = "old query";
  send(native_input::OpenThreads{});
  EXPECT_TRUE(app->palette_open);
  EXPECT_EQ(app->palette_source_filter, "threads");
  EXPECT_EQ(app->palette_query, "");
}

TEST_F(NativeCommands, AToolRowOpensItsDetailOnlyWhileTheCallIsInTheTimeline) {
  send(native_input::OpenToolDetail{"call-1"});
  EXPECT_FALSE(app->tool_detail);
  app->timeline.record_tool_requested("call-1", "shell", R"({"command":"ls"})");
  send(native_input::OpenToolDetail{"call-1"});
  ASSERT_TRUE(app->tool_detail);
  EXPECT_EQ(app->tool_detail->detail.call_id, "call-1");
  // The open detail is a dialog: composer commands wait until it closes.
  app->composer.set_text("/comp");
  send(native_input::InsertCommand{"compact"});
  EXPECT_EQ(app->composer.text(), "/comp");
}

// The desktop's own mode key names the command: it cycles the policy mode
// where the terminal's mode key would, and a dialog that is no approval
// keeps it out (a question would take Shift+Tab as its own key).
TEST_F(NativeCommands, TheModeCommandCyclesWhereTheTerminalsModeKeyDoes) {
  client->results["thread/set_mode"] = kelvo_base::parse_json(R"({"mode":"accept_all"})");
  app->confirm_dialog =
      kelvo_tui::app::ConfirmDialogState::confirmation(kelvo_tui::app::ConfirmDialogState::Kind::Quit);
  const auto cycle = [&] {
    runtime.block_on(kelvo_tui::testing::answered(
        *app, kelvo_tui::app::handle_native_command(*app, native_input::CyclePolicyMode{})));
  };
  cycle();
  EXPECT_EQ(client->params_of("thread/set_mode"), "<not sent>");
  app->confirm_dialog.reset();
  cycle();
  EXPECT_EQ(client->params_of("thread/set_mode"),
            R"({"threadId":"thread-1","mode":"accept_all","reason":"tui mode switcher"})");
  EXPECT_EQ(app->policy_mode, kelvo_api::policy_mode::PolicyMode::AcceptAll);
}

// Over a tool approval the mode command cycles the modes, as the terminal's
// mode key does there, and leaves the approval waiting; a question keeps it
// out.
TEST_F(NativeCommands, TheModeCommandCyclesOverAToolApproval) {
  using Confirm = kelvo_tui::app::ConfirmDialogState;
  client->results["thread/set_mode"] = kelvo_base::parse_json(R"({"mode":"accept_all"})");
  const auto cycle = [&] {
    runtime.block_on(kelvo_tui::testing::answered(
        *app, kelvo_tui::app::handle_native_command(*app, native_input::CyclePolicyMode{})));
  };
  auto question = kelvo_tui::app::UserInputDialogState::from_event(
      "req-1", "turn-1", kelvo_base::parse_json(R"([{"id":"why","textInput":{"placeholder":"","prefill":"","multiline":false}}])"));
  ASSERT_TRUE(question);
  app->user_input_dialog = std::move(*question);
  cycle();
  EXPECT_EQ(client->params_of("thread/set_mode"), "<not sent>");
  app->user_input_dialog.reset();

  app->open_tool_approval(Confirm{"t1", "ap-1", "shell", std::nullopt});
  cycle();
  EXPECT_EQ(client->params_of("thread/set_mode"),
            R"({"threadId":"thread-1","mode":"accept_all","reason":"tui mode switcher"})");
  EXPECT_EQ(app->policy_mode, kelvo_api::policy_mode::PolicyMode::AcceptAll);
  ASSERT_TRUE(app->confirm_dialog);
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
}

// A session alone holds no terminal keymap: it publishes the keys the user
// bound to its palette and policy mode, and whether such a key acts now, for
// the window's key map to call those commands by; the keys themselves, sent
// to it, are the focused part's. Its help panel names the bound mode keys.
TEST(DesktopSession, PublishesTheBoundKeysAndLeavesTheirMeaningToTheWindow) {
  kelvo_base::testing::TempDir config;
  kelvo_base::write_file_atomic(config.path() / "config.toml",
                                "[tui.keymap]\n\"palette/open\" = \"f2\"\n\"mode/cycle\" = [\"f3\", \"ctrl+y\"]\n");
  kelvo_base::testing::ScopedEnv config_dir("KELVO_CONFIG_DIR", config.path().string());
  kelvo_base::Runtime runtime;
  auto client = kelvo_tui::testing::new_thread_client("thread-1");
  client->results["thread/set_mode"] = kelvo_base::parse_json(R"({"mode":"accept_all"})");
  std::unique_ptr<kelvo_tui::app::Session> session = runtime.block_on(kelvo_tui::app::Session::start_in_project(
      client, kelvo_tui::app::ProjectRoot(), "", kelvo_tui::app::tui_startup::New{}, nullptr));
  ASSERT_TRUE(session);
  kelvo_tui::app::NativeSurface::Ends ends = kelvo_tui::app::NativeSurface::create();
  auto state = kelvo_tui::app::native_view_state(*session, ends.surface);
  EXPECT_EQ(state.command_keys,
            (kelvo_session::CommandKeys{{{"f2"}}, {{"f3"}, {"ctrl+y"}}}));
  EXPECT_TRUE(state.palette_key_acts);
  EXPECT_TRUE(state.mode_key_acts);

  for (const std::uint8_t n : {std::uint8_t{2}, std::uint8_t{3}}) {
    runtime.block_on(session->handle_input_event(kelvo_term::key(kelvo_term::KeyCode::function(n))));
  }
  EXPECT_FALSE(session->palette_open);
  EXPECT_EQ(client->params_of("thread/set_mode"), "<not sent>");
  runtime.block_on(kelvo_tui::app::handle_native_command(*session, native_input::OpenPalette{}));
  EXPECT_TRUE(session->palette_open);
  session->close_open_palette();

  // The shortcuts panel in front takes every key: nothing bound acts.
  session->shortcuts_open = true;
  state = kelvo_tui::app::native_view_state(*session, ends.surface);
  EXPECT_FALSE(state.palette_key_acts);
  EXPECT_FALSE(state.mode_key_acts);
  ASSERT_TRUE(state.panel);
  EXPECT_NE(state.panel->body.find("\nf3 / ctrl+y    cycle mode\n"), std::string::npos) << state.panel->body;

  // Over a tool approval the mode's keys act, as a terminal's do there; over
  // any other confirmation nothing bound acts.
  session->shortcuts_open = false;
  session->open_tool_approval(kelvo_tui::app::ConfirmDialogState{"t1", "ap-1", "shell", std::nullopt});
  state = kelvo_tui::app::native_view_state(*session, ends.surface);
  EXPECT_FALSE(state.palette_key_acts);
  EXPECT_TRUE(state.mode_key_acts);
  session->confirm_dialog =
      kelvo_tui::app::ConfirmDialogState::confirmation(kelvo_tui::app::ConfirmDialogState::Kind::Quit);
  state = kelvo_tui::app::native_view_state(*session, ends.surface);
  EXPECT_FALSE(state.palette_key_acts);
  EXPECT_FALSE(state.mode_key_acts);
}

TEST_F(NativeCommands, AnOpenDialogKeepsComposerAndPickerCommandsOut) {
  app->confirm_dialog =
      kelvo_tui::app::ConfirmDialogState::confirmation(kelvo_tui::app::ConfirmDialogState::Kind::Quit);
  app->composer.set_text("/comp");
  send(native_input::InsertCommand{"compact"});
  send(native_input::RestoreDraft{{}, "thread-1", "ignored"});
  send(native_input::OpenThreads{});
  send(native_input::Submit{});
  EXPECT_EQ(app->composer.text(), "/comp");
  EXPECT_FALSE(app->palette_open);
  EXPECT_TRUE(client->sent.empty());
  // Themes still pass: the window's own theme picker is not behind the dialog.
  send(native_input::ApplyTheme{"dusk"});
  EXPECT_EQ(theme(), "dusk");
}

// A desktop tab holds the session alone, with no terminal view: the window's
// keys and pastes reach it as the terminal's do, its commands are calls on
// it, and the terminal's own input (the super keys, the mouse) changes
// nothing.
TEST(DesktopSession, TakesKeysPastesAndCommandsWithoutATerminalView) {
  kelvo_base::Runtime runtime;
  auto client = kelvo_tui::testing::new_thread_client("thread-1");
  std::unique_ptr<kelvo_tui::app::Session> session = runtime.block_on(kelvo_tui::app::Session::start_in_project(
      client, kelvo_tui::app::ProjectRoot(), "", kelvo_tui::app::tui_startup::New{}, nullptr));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->thread_id, "thread-1");
  const auto input = [&](kelvo_term::Event event) {
    return runtime.block_on(session->handle_input_event(std::move(event)));
  };
  EXPECT_FALSE(input(kelvo_term::PasteEvent{"draft"}));
  EXPECT_FALSE(input(kelvo_term::key(kelvo_term::KeyCode::character(U'!'))));
  kelvo_term::KeyEvent super = kelvo_term::key(kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Modifier));
  super.code.modifier_key = kelvo_term::ModifierKey::LeftSuper;
  EXPECT_FALSE(input(super));
  EXPECT_FALSE(input(kelvo_term::MouseEvent{kelvo_term::MouseEvent::Kind::ScrollUp}));
  EXPECT_FALSE(input(kelvo_term::FocusLost{}));
  EXPECT_EQ(session->composer.text(), "draft!");
  runtime.block_on(kelvo_tui::app::handle_native_command(*session, native_input::ClearDraft{"draft!"}));
  EXPECT_TRUE(session->composer.is_empty());
}

}  // namespace
}  // namespace kelvo_tui_native_commands_test

namespace kelvo_tui_native_commands_test {
namespace {

using kelvo_term::TextEdit;
using EditKind = kelvo_term::TextEdit::Kind;

// A desktop tab's editing keys and typed text are edits of the field with
// the keys, carried out as that field's own keys would: the composer (with
// the parts over it), a question's answer and the palette's query.
struct DesktopEdits : ::testing::Test {
  kelvo_base::Runtime runtime;
  std::shared_ptr<kelvo_tui::testing::ScriptedClient> client = kelvo_tui::testing::new_thread_client("thread-1");
  std::unique_ptr<kelvo_tui::app::Session> session;
  kelvo_tui::FakeClock clock;

  void SetUp() override {
    session = runtime.block_on(kelvo_tui::app::Session::start_in_project(
        client, kelvo_tui::app::ProjectRoot(), "", kelvo_tui::app::tui_startup::New{}, nullptr));
    session->features = kelvo_tui::app::SurfaceFeatures::desktop();
    session->clock = &clock;
  }
  void edit(TextEdit edit) {
    runtime.block_on(kelvo_tui::app::handle_native_command(*session, native_input::EditText{std::move(edit)}));
  }
  void edit(EditKind kind, bool select = false) { edit(TextEdit::of(kind, select)); }
};

TEST_F(DesktopEdits, TheComposerTakesTypingDeletionsMovesAndUndo) {
  edit(TextEdit::typed("fix the parser"));
  EXPECT_EQ(session->composer.text(), "fix the parser");
  edit(EditKind::DeleteWordBack);
  EXPECT_EQ(session->composer.text(), "fix the ");
  edit(EditKind::MoveLineStart);
  edit(EditKind::MoveWordRight, true);
  edit(TextEdit::typed("mend"));  // typed over the selection
  EXPECT_EQ(session->composer.text(), "mend the ");
  edit(EditKind::Newline);
  edit(EditKind::MoveTextEnd);
  edit(TextEdit::typed("now"));
  EXPECT_EQ(session->composer.text(), "mend\n the now");
  edit(EditKind::Undo);
  EXPECT_EQ(session->composer.text(), "mend\n the ");
  edit(EditKind::Redo);
  EXPECT_EQ(session->composer.text(), "mend\n the now");
  edit(EditKind::DeleteToLineStart);
  EXPECT_EQ(session->composer.text(), "mend\n");
}

TEST_F(DesktopEdits, ThePartsOverTheComposerTakeTheirEditsFirst) {
  // "?" over a blank draft opens the shortcuts, and types nothing.
  edit(TextEdit::typed("?"));
  EXPECT_TRUE(session->shortcuts_open);
  EXPECT_TRUE(session->composer.is_empty());
  session->shortcuts_open = false;
  // Backspace over an empty composer marks the newest attachment; a second
  // press of its own takes it off, a held one never does.
  session->attachments = {kelvo_tui::app::PromptAttachment::file("/tmp/a.png")};
  edit(EditKind::DeleteBack);
  edit(EditKind::DeleteBack);
  EXPECT_EQ(session->attachments.size(), 1U);
  clock.advance(std::chrono::seconds(1));
  edit(EditKind::DeleteBack);
  EXPECT_TRUE(session->attachments.empty());
  // Up over the empty composer brings back the draft a palette row replaced.
  session->kept_draft = "kept draft";
  edit(EditKind::MoveUp);
  EXPECT_EQ(session->composer.text(), "kept draft");
  // An edit made while a dialog without a field has the keys is not its.
  session->confirm_dialog =
      kelvo_tui::app::ConfirmDialogState::confirmation(kelvo_tui::app::ConfirmDialogState::Kind::Quit);
  edit(TextEdit::typed("x"));
  EXPECT_EQ(session->composer.text(), "kept draft");
}

// Typed text is the composer's: over a tool approval just opened it goes
// there, and once the approval's guard has passed a late "y" is dropped
// rather than taken as the approval's answer (its own keys and buttons
// answer it).
TEST_F(DesktopEdits, TypingNeverAnswersAToolApproval) {
  using Confirm = kelvo_tui::app::ConfirmDialogState;
  session->open_tool_approval(Confirm{"t1", "ap-1", "shell", std::nullopt});
  edit(TextEdit::typed("y"));
  EXPECT_EQ(session->composer.text(), "y");
  clock.advance(std::chrono::seconds(1));
  edit(TextEdit::typed("y"));
  edit(EditKind::Newline);
  EXPECT_EQ(session->composer.text(), "y");
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  EXPECT_TRUE(session->confirm_dialog);
}

TEST_F(DesktopEdits, AQuestionsAnswerAndThePalettesQueryTakeTheirEdits) {
  auto dialog = kelvo_tui::app::UserInputDialogState::from_event(
      "req-1", "turn-1",
      kelvo_base::parse_json(R"([{"id":"why","textInput":{"placeholder":"","prefill":"so","multiline":false}}])"));
  ASSERT_TRUE(dialog);
  session->user_input_dialog = std::move(*dialog);
  // Just opened, typing was meant for the composer.
  session->user_input_dialog->opened_at = clock.now();
  edit(TextEdit::typed("a"));
  edit(EditKind::MoveLeft);  // no typing: nothing
  EXPECT_EQ(session->composer.text(), "a");
  clock.advance(std::chrono::seconds(5));
  edit(TextEdit::typed(" it goes"));
  edit(EditKind::DeleteWordBack);
  edit(TextEdit::typed("on"));
  ASSERT_TRUE(session->user_input_dialog->editor);
  EXPECT_EQ(session->user_input_dialog->editor->text(), "so it on");
  EXPECT_EQ(session->composer.text(), "a");
  session->user_input_dialog.reset();

  runtime.block_on(kelvo_tui::app::handle_native_command(*session, native_input::OpenPalette{}));
  ASSERT_TRUE(session->palette_open);
  edit(TextEdit::typed("th\xc3\xa9"));
  edit(EditKind::DeleteBack);
  edit(EditKind::MoveLeft);  // the query has no cursor
  EXPECT_EQ(session->palette_query, "th");
  EXPECT_EQ(session->composer.text(), "a");
}

}  // namespace
}  // namespace kelvo_tui_native_commands_test
