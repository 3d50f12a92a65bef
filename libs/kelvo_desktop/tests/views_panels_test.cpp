// The session's option panels as the window draws them: which controls a
// snapshot gives, what each click sends, and that nothing is sent once the
// owner of the actions is gone.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/views/panels.hpp"
#include "kelvo_ui/text.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_desktop_panels_test {
namespace {

namespace ui = kelvo_ui;
namespace dm = kelvo_desktop::model;
namespace panels = kelvo_desktop::views::panels;

// Shapes as the test text system does and notes, per text, whether it was
// asked for whole in the fixed-width font and whether without wrapping.
class ShapeLog final : public ui::TextSystem {
 public:
  using TextSystem::shape;
  std::shared_ptr<const ui::ShapedText> shape(std::string_view text, const ui::TextStyle::Resolved& style,
                                              std::optional<float> wrap_width,
                                              const std::vector<ui::TextHighlight>& highlights) override {
    const bool mono = highlights.size() == 1 && highlights[0].monospace && highlights[0].start == 0 &&
                      highlights[0].end == text.size();
    seen[std::string(text)] = {mono, style.white_space == ui::WhiteSpace::NoWrap};
    return inner_.shape(text, style, wrap_width, highlights);
  }
  std::map<std::string, std::pair<bool, bool>> seen;

 private:
  ui::MonospaceTextSystem inner_;
};

struct PanelHarness {
  std::shared_ptr<ui::FakeClock> clock = std::make_shared<ui::FakeClock>();
  std::shared_ptr<ui::UiExecutor> executor = std::make_shared<ui::UiExecutor>(clock);
  std::shared_ptr<ShapeLog> shapes = std::make_shared<ShapeLog>();
  ui::Window window{shapes, executor};
  ui::FocusHandle focus;
  dm::ChromeColors colors = dm::chrome_colors(std::nullopt);
  std::shared_ptr<panels::PanelActions> actions = std::make_shared<panels::PanelActions>();
  std::vector<std::string> sent;
  dm::Panel shown;

  explicit PanelHarness(dm::Panel p, bool live = false) : shown(std::move(p)) {
    actions->back = [this](const std::string&, const std::optional<std::string>&) { sent.push_back("escape"); };
    actions->step = [this](const std::string& r, bool skip) { sent.push_back("step " + r + (skip ? " skip" : " back")); };
    actions->option = [this](const std::string& t, const std::string& l, const std::optional<std::string>& r,
                             std::size_t i) {
      sent.push_back("option " + t + "/" + l + "/" + r.value_or("-") + "/" + std::to_string(i));
    };
    window.set_size({900, 700});
    window.set_render([this, live](ui::Window&) {
      ui::Element root = ui::div();
      // As the pane does: the dialog over the conversation, else the panel
      // in its place.
      root.size_full().flex_col();
      if (shown.confirm) {
        root.child(panels::confirmation(shown, colors, actions));
      } else {
        root.child(panels::panel(shown, colors, focus, actions, std::make_shared<ui::ScrollHandle>(), 0, live));
      }
      return root;
    });
    window.draw();
  }
  const ui::AccessNode* node(std::string_view name) const { return window.accessibility_tree().find_by_name(name); }
  // The carets drawn: 1.5 px bars a line tall.
  std::vector<ui::Bounds> carets() const {
    std::vector<ui::Bounds> out;
    for (const auto& p : window.scene().primitives) {
      const auto* q = std::get_if<ui::QuadPrimitive>(&p);
      if (q && q->bounds.size.width == 1.5F && q->bounds.size.height >= 12) out.push_back(q->bounds);
    }
    return out;
  }
  bool has_id(const ui::ElementId& id) const { return window.bounds_of_id(id).has_value(); }
  void click(const ui::ElementId& id) {
    const auto b = window.bounds_of_id(id);
    ASSERT_TRUE(b) << id.to_string();
    const ui::Point p{b->origin.x + b->size.width / 2, b->origin.y + b->size.height / 2};
    window.dispatch_mouse_down({ui::MouseButton::Left, p, {}, 1});
    window.dispatch_mouse_up({ui::MouseButton::Left, p, {}, 1});
    if (window.needs_draw()) window.draw();
  }
};

dm::Panel questions(std::size_t current, std::size_t total, std::optional<std::string> request = "req-1") {
  dm::Panel p;
  p.title = "Which database?";
  p.description = "Pick one";
  p.options = {{"Postgres", true}, {"SQLite", true}, {"Later", false}};
  p.request = std::move(request);
  p.progress = std::pair{current, total};
  return p;
}

TEST(QuestionPanel, NavigationControlsFollowTheQuestionSequence) {
  struct Case {
    dm::Panel panel;
    bool back, row, previous;
    const char* skip;  // the skip control's label, or ""
  };
  dm::Panel menu;
  menu.title = "Menu";
  const Case cases[] = {
      {menu, true, false, false, ""},
      {questions(1, 3), false, true, false, "Skip remaining"},
      {questions(2, 3), false, true, true, "Skip remaining"},
      {questions(3, 3), false, true, true, "Skip question"},
      {questions(2, 3, std::nullopt), false, false, false, ""},
  };
  for (const Case& c : cases) {
    PanelHarness h(c.panel);
    SCOPED_TRACE(c.panel.title + " " + std::to_string(c.panel.progress ? c.panel.progress->first : 0));
    EXPECT_EQ(h.has_id("back"), c.back);
    EXPECT_EQ(h.has_id("previous"), c.previous);
    EXPECT_EQ(h.has_id("skip"), *c.skip != '\0');
    if (*c.skip) {
      EXPECT_TRUE(h.node(c.skip));
    }
    if (c.row) {
      const std::string n = std::to_string(c.panel.progress->first);
      EXPECT_NE(h.window.accessibility_tree().all_text().find("Question " + n + " of 3"), std::string::npos)
          << h.window.accessibility_tree().all_text();
    }
  }
}

TEST(QuestionPanel, ClicksSendWhatTheSessionChecks) {
  PanelHarness h(questions(2, 3));
  h.click(ui::ElementId("option", 1));
  h.click(ui::ElementId("option", 1));  // twice before a new snapshot: two messages
  h.click(ui::ElementId("option", 2));  // disabled: nothing
  h.click("previous");
  h.click("skip");
  EXPECT_EQ(h.sent, (std::vector<std::string>{"option Which database?/SQLite/req-1/1",
                                              "option Which database?/SQLite/req-1/1", "step req-1 back",
                                              "step req-1 skip"}));

  dm::Panel menu;
  menu.title = "Menu";
  menu.options = {{"One", true}};
  PanelHarness m(menu);
  m.click("back");
  m.click(ui::ElementId("option", 0));
  EXPECT_EQ(m.sent, (std::vector<std::string>{"escape", "option Menu/One/-/0"}));
  // The actions' owner has gone: a click does nothing.
  m.actions.reset();
  m.click(ui::ElementId("option", 0));
  EXPECT_EQ(m.sent.size(), 2u);
}

TEST(QuestionPanel, DescriptionInputAndHighlight) {
  dm::Panel p = questions(1, 1);
  p.description.clear();
  p.input = dm::PanelInput{"Type an answer", ""};
  p.selected = 7;  // past the end: nothing highlighted
  PanelHarness h(p);
  EXPECT_FALSE(h.has_id("description"));
  const ui::AccessNode* input = h.node("Type an answer");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->info.role, ui::Role::TextInput);
  EXPECT_NE(h.window.accessibility_tree().all_text().find("Type an answer"), std::string::npos);

  EXPECT_TRUE(h.carets().empty()) << "no caret while the keys are elsewhere";

  p.input->value = "mine";
  p.description = "Why";
  p.selected = 0;
  PanelHarness v(p, true);
  EXPECT_TRUE(v.has_id("description"));
  EXPECT_EQ(v.node("Type an answer")->info.description, "mine");
  // Taking the keys, the box shows its caret after the value ("mine" in
  // 6 px characters, inside its 1 px border and 8 px padding).
  const auto box = v.window.bounds_of_id(ui::ElementId("panel-input"));
  ASSERT_TRUE(box);
  ASSERT_EQ(v.carets().size(), 1u);
  EXPECT_FLOAT_EQ(v.carets()[0].origin.x, box->origin.x + 9 + 24);
}

TEST(QuestionPanel, AScreenDescriptionKeepsItsColumnsInAFixedWidthFont) {
  // A terminal's screen (the Claude Code menu) against a menu's prose.
  const std::string screen = "\u276F 1. Fix the build       running\n  2. Write the docs      done";
  for (const bool monospace : {true, false}) {
    SCOPED_TRACE(monospace);
    dm::Panel p;
    p.title = "Claude Code \u00b7 /tasks";
    p.description = screen;
    p.monospace = monospace;
    PanelHarness h(p);
    EXPECT_TRUE(h.has_id("description"));
    EXPECT_TRUE(h.node(screen));  // read out whole either way
    ASSERT_TRUE(h.shapes->seen.contains(screen));
    EXPECT_EQ(h.shapes->seen[screen], std::make_pair(monospace, monospace));
    EXPECT_FALSE(h.shapes->seen["Claude Code \u00b7 /tasks"].first);  // the title stays in the window's font
  }
}

TEST(ConfirmationDialog, CardTitleDetailAndButtons) {
  dm::Panel p;
  p.title = "Run `rm -rf build`?";
  p.options = {{"Yes", true}, {"No", true}};
  p.selected = 1;
  p.confirm = true;
  PanelHarness h(p);
  // Shown and read without the marks; the click still names the session's title.
  const ui::AccessNode* card = h.node("Run rm -rf build?");
  ASSERT_TRUE(card);
  EXPECT_FALSE(h.node("Run `rm -rf build`?"));
  EXPECT_TRUE(h.has_id("confirmation"));
  EXPECT_TRUE(h.has_id("confirmation-detail"));  // even with no description
  h.click(ui::ElementId("option", 0));
  ASSERT_FALSE(h.sent.empty());
  EXPECT_EQ(h.sent.back(), "option Run `rm -rf build`?/Yes/-/0");

  dm::Panel none;
  none.title = "Nothing to pick";
  none.confirm = true;
  PanelHarness empty(none);
  EXPECT_FALSE(empty.has_id(ui::ElementId("option", 0)));
  EXPECT_TRUE(empty.has_id("confirmation"));
}

// An approval opens with nothing chosen: the card names the keys that choose,
// under its buttons, and is read out with them.
TEST(ConfirmationDialog, TheCardNamesTheKeysThatChoose) {
  dm::Panel p;
  p.title = "Run `make`?";
  p.options = {{"Approve", true}, {"Deny", true}};
  p.selected = 2;
  p.confirm = true;
  PanelHarness without(p);
  EXPECT_FALSE(without.has_id("confirmation-keys"));
  p.hint = "Left / Right select   Enter choose   Y/N";
  PanelHarness h(p);
  ASSERT_TRUE(h.has_id("confirmation-keys"));
  EXPECT_TRUE(h.node("Left / Right select   Enter choose   Y/N"));
  const auto keys = h.window.bounds_of_id("confirmation-keys");
  const auto approve = h.window.bounds_of_id(ui::ElementId("option", 0));
  ASSERT_TRUE(keys && approve);
  EXPECT_GE(keys->origin.y, approve->origin.y + approve->size.height);
}

// A command too long for the card scrolls on its own: the lines after it
// (the folder) stay in view above the buttons, and the command is read whole.
TEST(ConfirmationDialog, ALongCommandScrollsAboveTheFolderItRunsIn) {
  std::string command;
  for (int i = 1; i <= 40; ++i) command += "\n  echo line " + std::to_string(i);
  struct Case {
    std::string description;
    std::string detail, after;  // after: "" for no separate line
  };
  const Case cases[] = {
      {"Run it." + std::string("\nCommand:") + command + "\nIn: /work\nFile: a.txt", "Run it.\nCommand:" + command,
       "In: /work\nFile: a.txt"},
      {"Command:\n  ls\nIn: /work", "Command:\n  ls", "In: /work"},
      {"Run it.\nCommand:\n  ls", "Run it.\nCommand:\n  ls", ""},
      {"No command here.\nIn: /work", "No command here.\nIn: /work", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description.substr(0, 40));
    dm::Panel p;
    p.title = "Run `exec_command`?";
    p.description = c.description;
    p.options = {{"Approve", true}, {"Deny", true}};
    p.confirm = true;
    PanelHarness h(p);
    EXPECT_TRUE(h.node(c.detail));
    EXPECT_EQ(h.has_id("confirmation-after"), !c.after.empty());
    if (c.after.empty()) continue;
    ASSERT_TRUE(h.node(c.after));
    const auto card = h.window.bounds_of_id("confirmation");
    const auto after = h.window.bounds_of_id("confirmation-after");
    const auto deny = h.window.bounds_of_id(ui::ElementId("option", 1));
    ASSERT_TRUE(card && after && deny);
    // Inside the card, above its buttons, with room of its own.
    EXPECT_GE(after->origin.y, card->origin.y);
    EXPECT_LE(after->origin.y + after->size.height, deny->origin.y);
    EXPECT_LE(deny->origin.y + deny->size.height, card->origin.y + card->size.height);
    EXPECT_GT(after->size.height, 0);
  }
}

TEST(ConfirmationDialog, CodeSpansDropTheirMarks) {
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* title;
    const char* text;
    Spans code;
  };
  const Case cases[] = {
      {"Run `shell`?", "Run shell?", {{4, 9}}},
      {"plain", "plain", {}},
      {"`a` and `bc`", "a and bc", {{0, 1}, {6, 8}}},
      {"one ` mark", "one ` mark", {}},      // unpaired: kept
      {"empty `` pair", "empty  pair", {}},  // nothing to set in code type
  };
  for (const Case& c : cases) {
    const panels::CodeSpans got = panels::code_spans(c.title);
    EXPECT_EQ(got.text, c.text) << c.title;
    EXPECT_EQ(got.code, c.code) << c.title;
  }
}

}  // namespace
}  // namespace kelvo_desktop_panels_test
