// The user-input dialog: questions parsed from a request, walked with keys,
// the answers sent back, and the dialog drawn.
#include <gtest/gtest.h>

#include <sstream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/native_commands.hpp"
#include "kelvo_tui/app/panel_commands.hpp"
#include "kelvo_tui/app/frame/dialogs.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "key_support.hpp"
#include "prompt_support.hpp"
#include "scripted_client.hpp"

namespace {

using kelvo_base::Json;
using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using kelvo_tui::app::TuiApp;
using kelvo_tui::app::UserInputAction;
using kelvo_tui::app::UserInputDialogState;
using kelvo_tui::testing::ScriptedClient;
using Kind = KeyCode::Kind;

using kelvo_tui::testing::ch;
using kelvo_tui::testing::code;

// Builds a dialog from a JSON list of questions. If none is kept, the expectation records the
// failure with the JSON, and an empty state is returned so that the empty optional is never
// dereferenced.
UserInputDialogState dialog_of(std::string_view questions) {
  auto state = UserInputDialogState::from_event("req", "turn", kelvo_base::parse_json(questions));
  EXPECT_TRUE(state) << questions;
  return state ? std::move(*state) : UserInputDialogState{};
}

// The answers as JSON text. Comparing text checks the order of the keys as well as their values,
// and "{}" means nothing is committed.
std::string answers_of(const UserInputDialogState& state) { return kelvo_base::to_json_string(Json(state.answers)); }

// --- parsing

TEST(UserInputParsing, QuestionsAreKeptDroppedOrDefaulted) {
  struct Case {
    const char* json;
    // One "id|header|question|options|text" per kept question; text is
    // "-" without a text input, else "placeholder/prefill/multiline".
    std::vector<std::string> kept;
  };
  // A question survives only if it has a usable option or a complete text input; a bad option is
  // dropped without taking its question along. A missing id becomes "answer" while an empty one
  // stays empty, and a missing or mistyped question text becomes "Select an option". In the array
  // form all three elements are needed with the right types, which is why "b" and "c" vanish.
  const Case cases[] = {
      {R"({"question":"not a list"})", {}},
      {R"([])", {}},
      {R"([{"question":"no options"},{"options":[{"description":"no label"},3]},{"textInput":null},7])", {}},
      // Both options and a text input: a text question.
      {R"([{"id":"q","header":"H","question":"Why?","options":[{"label":"A"}],
           "textInput":{"placeholder":"p","prefill":"f","multiline":true}}])",
       {"q|H|Why?|A|p/f/1"}},
      // A text input without "multiline" is no text input.
      {R"([{"options":[{"label":"A","description":"d"}],"textInput":{"placeholder":"p","prefill":""}},
          {"textInput":{"placeholder":"p","prefill":""}}])",
       {"answer||Select an option|A:d|-"}},
      // The array form; wrong types fall back to defaults, "" is taken.
      {R"([{"id":"","header":5,"question":null,"textInput":["p","x",false]},
          {"id":"b","textInput":["p","x"]},{"id":"c","textInput":["p",1,false]}])",
       {"||Select an option||p/x/0"}},
      {R"([{"options":[{"label":"A","description":7},{"label":"B"},{"label":1}]}])",
       {"answer||Select an option|A,B|-"}},
  };
  for (const Case& c : cases) {
    // When nothing is kept there is no state at all, so the list below stays empty and rejected
    // input goes through the same comparison as accepted input.
    auto state = UserInputDialogState::from_event("r", "t", kelvo_base::parse_json(c.json));
    std::vector<std::string> kept;
    if (state) {
      for (const auto& q : state->questions) {
        std::string options;
        for (const auto& o : q.options) {
          if (!options.empty()) options += ',';
          // The description is added only when there is one, so an option whose description had
          // the wrong type reads as its bare label, like "A" in the last case.
          options += o.label + (o.description.empty() ? "" : ":" + o.description);
        }
        std::string text = "-";
        if (q.text_input) {
          text = q.text_input->placeholder + "/" + q.text_input->prefill + "/" +
                 (q.text_input->multiline ? "1" : "0");
        }
        kept.push_back(q.id + "|" + q.header + "|" + q.question + "|" + options + "|" + text);
      }
    }
    EXPECT_EQ(kept, c.kept) << c.json;
    // An empty dialog must never be handed out: a state exists exactly when at least one question
    // was kept.
    EXPECT_EQ(state.has_value(), !c.kept.empty()) << c.json;
  }
}

TEST(UserInputParsing, EditorStartsWithThePrefillAndTheCursorAtItsEnd) {
  struct Case {
    const char* prefill;
    std::vector<std::string> lines;
    std::pair<std::size_t, std::size_t> cursor;
  };
  // The cursor is a row and a column, both counted from zero. "two\nwords" ends on row 1 after
  // five characters, giving {1, 5}; a trailing newline opens an empty last row, giving {1, 0}.
  const Case cases[] = {
      {"two\nwords", {"two", "words"}, {1, 5}},
      {"", {""}, {0, 0}},
      {"end\n", {"end", ""}, {1, 0}},
  };
  for (const Case& c : cases) {
    kelvo_tui::app::UserInputQuestion q;
    q.text_input = kelvo_api::backend::BackendTextInput{"type here", c.prefill, true};
    auto editor = kelvo_tui::app::user_input_editor(q);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->lines(), c.lines) << c.prefill;
    EXPECT_EQ(editor->cursor(), c.cursor) << c.prefill;
  }
  // A question without a text input gets no editor, and callers have to expect that.
  EXPECT_FALSE(kelvo_tui::app::user_input_editor(kelvo_tui::app::UserInputQuestion{}));
}

// --- walking the questions

TEST(UserInputWalk, CommitsVisitsAndGoesBack) {
  // A text question stands between two choice questions, so the walk has to create an editor, drop
  // it and bring it back.
  UserInputDialogState s = dialog_of(R"([
    {"id":"color","options":[{"label":"red"},{"label":"blue"}]},
    {"id":"why","textInput":{"placeholder":"","prefill":"because","multiline":false}},
    {"id":"size","options":[{"label":"S"},{"label":"M"},{"label":"L"}]}])");
  EXPECT_FALSE(s.editor);
  s.selected_choice = 1;
  // False means that questions remain. The commit stores "blue", moves on and opens the next
  // question's editor with its prefill.
  EXPECT_FALSE(s.commit_current());
  EXPECT_EQ(s.current, 1u);
  ASSERT_TRUE(s.editor);
  EXPECT_EQ(s.editor->text(), "because");
  // This edit is not committed before stepping back, so it survives only if previous() puts the
  // text aside.
  s.editor->insert_text(" I can");
  // Back: the first answer is forgotten and its highlighted option restored.
  s.previous();
  EXPECT_EQ(s.current, 0u);
  EXPECT_EQ(s.selected_choice, 1u);
  EXPECT_EQ(answers_of(s), "{}");
  EXPECT_FALSE(s.editor);
  s.selected_choice = 0;
  s.commit_current();
  // The edited answer waited in the stash.
  EXPECT_EQ(s.editor->text(), "because I can");
  EXPECT_FALSE(s.commit_current());
  // The highlight starts at the first option on a newly reached question; it is not carried over
  // from the one before.
  EXPECT_EQ(s.selected_choice, 0u);
  s.selected_choice = 2;
  // True tells the caller that every question is answered. The position stays on the last question
  // and does not run past the end.
  EXPECT_TRUE(s.commit_current());
  EXPECT_EQ(s.current, 2u);
  EXPECT_EQ(answers_of(s), R"({"color":"red","why":"because I can","size":"L"})");
  s.previous();
  s.previous();
  s.previous();  // nothing before the first
  EXPECT_EQ(s.current, 0u);
}

// Both nameless questions get the default id "answer", so the second commit replaces "a" with "b".
// The key is written once and keeps its place ahead of "z".
TEST(UserInputWalk, TwoQuestionsWithoutIdShareOneAnswerKey) {
  UserInputDialogState s = dialog_of(R"([{"options":[{"label":"a"}]},{"options":[{"label":"b"}]},
                                        {"id":"z","options":[{"label":"c"}]}])");
  s.commit_current();
  s.commit_current();
  s.commit_current();
  EXPECT_EQ(answers_of(s), R"({"answer":"b","z":"c"})");
}

TEST(UserInputKeys, TextQuestionKeys) {
  struct Case {
    bool multiline;
    KeyEvent key;
    UserInputAction::Kind action;
    std::string text;  // the editor's text afterwards, from "ab"
  };
  using A = UserInputAction::Kind;
  // Enter sends a single-line answer but has to add a line in a multiline one, where Ctrl+Enter or
  // F2 sends instead. F2 means nothing for a single line. A key that yields an action leaves the
  // text alone; the others may edit it.
  const Case cases[] = {
      {false, code(Kind::Enter), A::Commit, "ab"},
      {true, code(Kind::Enter), A::None, "ab\n"},
      {true, code(Kind::Enter, kelvo_term::kControl), A::Commit, "ab"},
      {true, kelvo_term::key(KeyCode::function(2)), A::Commit, "ab"},
      {false, kelvo_term::key(KeyCode::function(2)), A::None, "ab"},
      {false, code(Kind::Esc), A::Skip, "ab"},
      {true, code(Kind::Esc), A::Skip, "ab"},
      {false, ch('c'), A::None, "abc"},
      {false, code(Kind::Backspace), A::None, "a"},
  };
  for (const Case& c : cases) {
    // The raw string stops right after "multiline": so that the flag can be joined in as a JSON
    // literal, without quotes.
    UserInputDialogState s = dialog_of(std::string(R"([{"textInput":{"placeholder":"","prefill":"ab","multiline":)") +
                                       (c.multiline ? "true" : "false") + "}}]");
    EXPECT_EQ(kelvo_tui::app::text_user_input_action(s, c.key).kind, c.action);
    EXPECT_EQ(s.editor->text(), c.text);
  }
}

TEST(UserInputKeys, PasteFlattensSingleLineAnswersOnly) {
  UserInputDialogState single = dialog_of(R"([{"textInput":{"placeholder":"","prefill":"","multiline":false}}])");
  kelvo_tui::app::dialog::paste_user_input(single, "a\r\nb");
  // The carriage return and the newline each become a space, hence the two spaces between "a" and
  // "b", and the answer stays on one line.
  EXPECT_EQ(single.editor->lines(), std::vector<std::string>{"a  b"});
  UserInputDialogState multi = dialog_of(R"([{"textInput":{"placeholder":"","prefill":"","multiline":true}}])");
  kelvo_tui::app::dialog::paste_user_input(multi, "a\nb");
  EXPECT_EQ(multi.editor->text(), "a\nb");
  UserInputDialogState choice = dialog_of(R"([{"options":[{"label":"x"}]}])");
  // With a choice on screen there is no editor to paste into; the paste must neither crash nor
  // create one.
  kelvo_tui::app::dialog::paste_user_input(choice, "a");
  EXPECT_FALSE(choice.editor);
}

// --- through the application

// Every "thread/resolve_user_input" sent, as its parameters.
std::vector<std::string> resolutions(const ScriptedClient& client) {
  std::vector<std::string> out;
  for (const auto& r : client.sent) {
    if (r.method == "thread/resolve_user_input") out.push_back(kelvo_base::to_json_string(*r.params));
  }
  return out;
}

// Runs the whole application against a scripted client and a hand-driven clock. Tests open a
// dialog, press keys and then look at the requests the client recorded. Time moves only when a
// test advances the clock, so the waiting after a dialog opens can be checked exactly.
struct UserInputApp : ::testing::Test {
  std::shared_ptr<ScriptedClient> client = kelvo_tui::testing::new_thread_client("0123456789abcdef", "");
  std::unique_ptr<TuiApp> app;
  kelvo_tui::FakeClock clock;
  kelvo_base::Runtime runtime;

  void SetUp() override {
    // The reply for the ordinary case, in which the request was still pending. Tests that need a
    // refusal or an error replace it before pressing the committing key.
    client->results["thread/resolve_user_input"] = kelvo_base::parse_json(R"({"resolved":true})");
    app = runtime.block_on(TuiApp::start_in_project(client, kelvo_tui::app::ProjectRoot(), "",
                                                    kelvo_tui::app::tui_startup::New{}, nullptr));
    // The application keeps a pointer to this clock, so advancing the fixture's clock moves the
    // application's time.
    app->clock = &clock;
  }

  // Opens the dialog as a request does, then lets the key guard pass.
  void open(std::string_view questions, std::string request_id = "0123456789abcdef-req") {
    app->user_input_dialog = UserInputDialogState::from_event(std::move(request_id), "turn_1",
                                                              kelvo_base::parse_json(questions));
    // A failed ASSERT leaves only this function; the calling test still goes on.
    ASSERT_TRUE(app->user_input_dialog);
    // Tells the application that a dialog is open at this moment. The 300 ms added next are just
    // enough for keys to reach the dialog; at 299 ms they would still go to the composer.
    app->sync_active_turn_wait(clock.now());
    clock.advance(std::chrono::milliseconds(300));
  }
  // Blocks until the key's handler has finished, so a test can check state and sent requests on
  // the next line.
  void press(KeyEvent key) { runtime.block_on(kelvo_tui::testing::answered(*app, app->handle_key_event(key))); }
};

// Two choice questions followed by a text question, so one fixture covers both ways of answering
// and the change from one to the other.
constexpr const char* kThree = R"([
  {"id":"a","question":"First?","options":[{"label":"a1"},{"label":"a2"},{"label":"a3"}]},
  {"id":"b","question":"Second?","options":[{"label":"b1"},{"label":"b2"}]},
  {"id":"c","question":"Third?","textInput":{"placeholder":"say","prefill":"","multiline":false}}])";

TEST_F(UserInputApp, ChoiceKeysMoveJumpAndWrap) {
  open(kThree);
  // This reference points into the optional, so it holds only while the dialog stays open. None of
  // the keys below commits or skips.
  const UserInputDialogState& s = *app->user_input_dialog;
  // The steps run in order on one dialog, so each expected index depends on the step before.
  // Ctrl+J and Ctrl+K move like Down and Up and wrap as well: from 2 down to 0, then up to 2
  // again.
  const std::pair<KeyEvent, std::size_t> steps[] = {
      {code(Kind::Up), 2},     // wraps to the last
      {code(Kind::Down), 0},   // and back to the first
      {ch('3'), 2},            // highlights without committing
      {ch('7'), 2},            // no seventh option
      {ch('j', kelvo_term::kControl), 0},
      {ch('k', kelvo_term::kControl), 2},
      {ch('x'), 2},
  };
  for (const auto& [key, selected] : steps) {
    press(key);
    EXPECT_EQ(s.selected_choice, selected);
    EXPECT_EQ(s.current, 0u);
  }
  EXPECT_TRUE(resolutions(*client).empty());
}

// Keys typed as the dialog opens were meant for the composer: they go there,
// each restarting the wait, and a "1" in them picks no option. Other keys
// meanwhile are dropped; once typing has paused, keys answer.
TEST_F(UserInputApp, KeysTypedAsItOpensStayInTheComposerUntilTypingPauses) {
  // Starts from an empty composer, so that its text afterwards is exactly what was typed here.
  app->composer = kelvo_term::TextArea();
  // The dialog is opened by hand because open() would also let the 300 ms pass, and this test is
  // about that time.
  app->user_input_dialog = UserInputDialogState::from_event(
      "r1", "turn_1", kelvo_base::parse_json(R"([{"options":[{"label":"x"},{"label":"y"}]}])"));
  app->sync_active_turn_wait(clock.now());
  // Six keys 250 ms apart take 1.5 s, far longer than one wait of 300 ms. They still reach the
  // composer because no single gap is long enough. The "2" would otherwise highlight the second
  // option.
  for (char32_t c : std::u32string(U"pick 2")) {
    clock.advance(std::chrono::milliseconds(250));
    press(ch(c));
  }
  // Escape would skip the question if it reached the dialog. Within the wait it is dropped, so
  // nothing is sent.
  press(code(Kind::Esc));
  // One millisecond short of the wait: the "!" still belongs to the composer and starts the wait
  // afresh.
  clock.advance(std::chrono::milliseconds(299));
  press(ch('!'));
  EXPECT_TRUE(resolutions(*client).empty());
  EXPECT_EQ(app->composer.text(), "pick 2!");
  ASSERT_TRUE(app->user_input_dialog);
  EXPECT_EQ(app->user_input_dialog->selected_choice, 0u);
  // The full 300 ms after the last typed key, so Enter now commits the option highlighted from the
  // start.
  clock.advance(std::chrono::milliseconds(300));
  press(code(Kind::Enter));
  EXPECT_EQ(resolutions(*client), std::vector<std::string>{R"({"requestId":"r1","answers":{"answer":"x"}})"});
  EXPECT_FALSE(app->user_input_dialog);
  EXPECT_EQ(app->composer.text(), "pick 2!");
}

TEST_F(UserInputApp, AnsweringEveryQuestionSendsAllAnswersInOrder) {
  open(kThree);
  // The digit only highlights "a2"; the Enter after it commits. The second Enter then takes "b1",
  // since the highlight starts over on each choice question.
  press(ch('2'));
  press(code(Kind::Enter));
  press(code(Kind::Enter));
  for (char32_t c : std::u32string(U"ok")) press(ch(c));
  press(code(Kind::Enter));
  EXPECT_EQ(resolutions(*client),
            std::vector<std::string>{R"({"requestId":"0123456789abcdef-req","answers":{"a":"a2","b":"b1","c":"ok"}})"});
  EXPECT_FALSE(app->user_input_dialog);
}

// Questions that were not reached are missing from the answers instead of being sent empty: only
// "a" was committed when Escape came.
TEST_F(UserInputApp, EscSkipsTheRestAndSendsWhatWasCommitted) {
  open(kThree);
  press(code(Kind::Enter));
  press(code(Kind::Esc));
  EXPECT_EQ(resolutions(*client),
            std::vector<std::string>{R"({"requestId":"0123456789abcdef-req","answers":{"a":"a1"}})"});
}

// The desktop's Escape over a question is its own: it sends the step back.
TEST_F(UserInputApp, DesktopEscGoesBackAQuestion) {
  // Sends the step back as a native command, not as a key, because an Escape key press would skip
  // the remaining questions.
  const auto back = [&] {
    runtime.block_on(kelvo_tui::testing::answered(
        *app, kelvo_tui::app::handle_native_command(*app, kelvo_tui::app::native_input::PanelBack{})));
  };
  open(kThree);
  // Highlights the third option, so the index 2 checked after stepping back shows that the choice
  // was restored and not reset to the first.
  press(ch('3'));
  press(code(Kind::Enter));
  back();
  ASSERT_TRUE(app->user_input_dialog);
  EXPECT_EQ(app->user_input_dialog->current, 0u);
  EXPECT_EQ(app->user_input_dialog->selected_choice, 2u);
  EXPECT_EQ(answers_of(*app->user_input_dialog), "{}");
  back();  // nothing before the first
  EXPECT_TRUE(resolutions(*client).empty());
}

TEST_F(UserInputApp, FailedSendKeepsTheDialogAndNotPendingClosesIt) {
  // The scripted error makes the send fail after the last question was answered, the one moment
  // when answers could get lost.
  client->errors["thread/resolve_user_input"] = kelvo_protocol::JsonRpcError{-32000, "gone away", std::nullopt};
  open(R"([{"id":"a","options":[{"label":"x"}]},{"id":"b","options":[{"label":"y"},{"label":"z"}]}])");
  press(code(Kind::Enter));
  press(code(Kind::Down));
  press(code(Kind::Enter));
  ASSERT_TRUE(app->user_input_dialog);
  EXPECT_EQ(app->timeline.items().back().text(), "thread/resolve_user_input failed: gone away");
  // Still on the last question with its choice; only earlier answers held.
  EXPECT_EQ(app->user_input_dialog->current, 1u);
  EXPECT_EQ(app->user_input_dialog->selected_choice, 1u);
  // The answer to "b" is not held after the failed send. Pressing Enter again commits it anew, so
  // the user can still change the choice first.
  EXPECT_EQ(answers_of(*app->user_input_dialog), R"({"a":"x"})");

  client->errors.clear();
  // False means that the request is no longer waiting for an answer. Trying again cannot help
  // then, so the dialog closes, unlike after an error.
  client->results["thread/resolve_user_input"] = kelvo_base::parse_json(R"({"resolved":false})");
  press(code(Kind::Enter));
  // The retry carries the full set of answers, including the one taken back after the failure.
  EXPECT_EQ(resolutions(*client).back(), R"({"requestId":"0123456789abcdef-req","answers":{"a":"x","b":"z"}})");
  // The notice shortens the request id to its first eight characters.
  EXPECT_EQ(app->timeline.items().back().text(), "user input not pending: 01234567");
  EXPECT_FALSE(app->user_input_dialog);
}

// --- drawing

std::vector<std::string> draw(const UserInputDialogState& state, std::uint16_t width, std::uint16_t height) {
  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, width, height});
  kelvo_tui::app::frame::render_user_input_dialog(buf, buf.area(), state,
                                                  kelvo_tui::app::Theme::builtin(std::nullopt, false));
  std::vector<std::string> rows;
  std::istringstream in(buf.plain_text());
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

// Looks within single rows, so text that wraps onto a second row is not found. Tests that use it
// need an area wide enough for the whole phrase.
bool shows(const std::vector<std::string>& rows, std::string_view text) {
  for (const auto& row : rows) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(UserInputDrawing, TitleQuestionBodyAndHintFollowTheCurrentQuestion) {
  UserInputDialogState s = dialog_of(R"([
    {"question":"Pick\u009b one","options":[{"label":"go\u001b[2J"}]},
    {"question":"Say","textInput":{"placeholder":"type here","prefill":"","multiline":false}},
    {"question":"Tell","textInput":{"placeholder":"","prefill":"line one\nline two","multiline":true}}])");
  struct Step {
    const char* title;
    std::vector<const char*> shown;
  };
  // Control characters from the request must not reach the terminal: U+009B vanishes from "Pick
  // one", and the option keeps "[2J" as harmless plain text once its escape character is gone. The
  // hint changes with the kind of question, since Enter selects, sends or adds a line.
  const Step steps[] = {
      {" Your input (1/3) ", {"Pick one", "› 1. go[2J", "↑/↓ move · 1-9 jump · Enter select · Esc skip"}},
      {" Your input (2/3) ", {"Say", "type here", "Enter send · Esc skip"}},
      {" Your input (3/3) ", {"Tell", "line one", "line two", "Enter newline · F2 send · Esc skip"}},
  };
  for (const Step& step : steps) {
    const std::vector<std::string> rows = draw(s, 100, 40);
    EXPECT_TRUE(shows(rows, step.title)) << step.title;
    for (const char* text : step.shown) EXPECT_TRUE(shows(rows, text)) << step.title << ": " << text;
    for (const auto& row : rows) EXPECT_EQ(row.find('\x1b'), std::string::npos) << row;
    // Moves to the next question for the next step; on the last one it only stores the answer.
    s.commit_current();
  }
}

TEST(UserInputDrawing, ManyOptionsInASmallScreenStayInside) {
  // Forty options need more rows than any of the areas drawn below, so the list cannot be shown
  // whole. The loop puts a comma before each option except the first to keep the JSON valid.
  std::string questions = R"([{"question":"Which?","options":[)";
  for (int i = 0; i < 40; ++i) {
    questions += std::string(i ? "," : "") + R"({"label":"option )" + std::to_string(i) + "\"}";
  }
  questions += "]}]";
  const UserInputDialogState s = dialog_of(questions);
  // The sizes go down to a single cell, where a border alone does not fit; drawing has to cope
  // with that and leave the number of rows unchanged.
  for (const auto& [w, h] : {std::pair<std::uint16_t, std::uint16_t>{30, 5}, {10, 3}, {1, 1}, {80, 20}}) {
    const std::vector<std::string> rows = draw(s, w, h);
    EXPECT_EQ(rows.size(), h);
  }
  // A 20-row area gives an 18-row box: its title on row 1.
  const std::vector<std::string> rows = draw(s, 80, 20);
  EXPECT_NE(rows[1].find(" Your input "), std::string::npos) << rows[1];
  // The two rows left over by the box are split evenly, so the row above it stays blank.
  EXPECT_EQ(rows[0].find_first_not_of(' '), std::string::npos);
}

TEST(UserInputDrawing, TheEditorsCursorIsAReversedCellAfterItsText) {
  const UserInputDialogState s =
      dialog_of(R"([{"question":"Say","textInput":{"placeholder":"","prefill":"ok","multiline":false}}])");
  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 80, 24});
  kelvo_tui::app::frame::render_user_input_dialog(buf, buf.area(), s,
                                                  kelvo_tui::app::Theme::builtin(std::nullopt, false));
  std::optional<std::pair<std::uint16_t, std::uint16_t>> reversed;
  for (std::uint16_t y = 0; y < 24; ++y) {
    // The column runs from 1 to 78, so both neighbours read below lie inside the 80 columns.
    for (std::uint16_t x = 1; x + 1 < 80; ++x) {
      if (buf.at(x - 1, y).symbol == "o" && buf.at(x, y).symbol == "k") {
        // The mask picks out the reversed bit alone, so other modifiers on the cell do not matter.
        // Each "ok" on the screen is checked, so the dialog's other text must not contain one.
        EXPECT_NE(buf.at(x + 1, y).modifier & kelvo_term::Modifier::Reversed, kelvo_term::Modifier::None);
        reversed = {x, y};
      }
    }
  }
  // Without this check the test would pass even if the text had never been drawn.
  EXPECT_TRUE(reversed);
}

}  // namespace
