// Agent-to-UI surfaces in the conversation on the offscreen platform: an
// assistant's "a2ui" block drawn as a live surface, what the per-tab cache
// keeps while a block streams, and the user's actions reaching the tab's
// session as composer text only while nothing else takes the input.
#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/tests/fakes.hpp"
#include "kelvo_desktop/views/surfaces.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"
#include "kelvo_ui/qt/text_system.hpp"
#include "kelvo_ui/testing/offscreen_app.hpp"

namespace kelvo_desktop_surfaces_test {
namespace {

namespace ui = kelvo_ui;
namespace dm = kelvo_desktop::model;
namespace surfaces = kelvo_desktop::views::surfaces;
namespace conv = kelvo_desktop::conversation;
using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_desktop_test::message;

void qt_app() { kelvo_ui::testing::offscreen_app("kelvo_desktop_views_tests"); }

const std::string kCreate = R"({"version":"1.0","createSurface":{"surfaceId":"s"}})";
const std::string kForm =
    R"({"version":"1.0","updateComponents":{"surfaceId":"s","components":[)"
    R"({"id":"root","component":"Column","children":["name","go"]},)"
    R"({"id":"name","component":"TextField","label":"Your name","value":{"@path":"/name"}},)"
    R"({"id":"go","component":"Button","label":"Greet","onClick":{"event":{"name":"greet","context":{"who":{"@path":"/name"}}}}}]}})";
const std::string kData = R"({"version":"1.0","updateDataModel":{"surfaceId":"s","path":"/name","value":"Ada"}})";

std::string fenced(const std::string& json) { return "Here is a form:\n\n```a2ui\n" + json + "\n```\n"; }

TEST(SurfaceDraft, ActionTextsAndTheSpaceBeforeThem) {
  struct Case {
    const char* action;
    const char* text;
  };
  const Case cases[] = {
      {R"({"action":{"name":"go","userMessage":"Book it","context":{"n":1}}})", "Action \u00B7 Book it {\"n\":1}"},
      {R"({"action":{"name":"go","userMessage":"  ","context":{}}})", "Action \u00B7 go"},
      {R"({"action":{"name":5,"context":{"big":1e16,"s":"x"}}})", "Action \u00B7 Action {\"big\":1e+16,\"s\":\"x\"}"},
      {R"({"action":{"context":[1]}})", "Action \u00B7 Action"},
  };
  for (const Case& c : cases) EXPECT_EQ(surfaces::draft(parse_json(c.action)), c.text) << c.action;
  EXPECT_EQ(surfaces::paste_text("", "A"), "A");
  EXPECT_EQ(surfaces::paste_text("hello", "A"), " A");
  EXPECT_EQ(surfaces::paste_text("hello\n", "A"), "A");
  EXPECT_EQ(surfaces::paste_text("hello ", "A"), "A");
}

TEST(SurfaceCache, StreamedTailsRebuildsSizesAndRoots) {
  qt_app();
  surfaces::Cache cache;
  const kelvo_a2ui::render::SurfaceTheme theme;
  // Streaming: a surface without components shows (it is still coming).
  auto first = cache.surface(0, 0, kCreate, true, theme);
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.entries().front().consumed, kCreate.size());
  // Appended text feeds only the tail to the same view.
  auto grown = cache.surface(0, 0, kCreate + kForm.substr(0, 40), true, theme);
  EXPECT_EQ(grown, first);
  grown = cache.surface(0, 0, kCreate + kForm, true, theme);
  EXPECT_EQ(grown, first);
  ASSERT_TRUE(first->document().find("s"));
  EXPECT_TRUE(first->document().find("s")->component("root"));
  // Changed earlier text builds a new view.
  auto rebuilt = cache.surface(0, 0, kCreate + kData + kForm, true, theme);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(cache.entries().size(), 1u);

  // Finished without a root: drawn as code, the entry stays.
  EXPECT_FALSE(cache.surface(1, 0, kCreate, false, theme));
  EXPECT_EQ(cache.entries().size(), 2u);
  // Text that does not apply: none, and its entry is gone.
  EXPECT_FALSE(cache.surface(2, 0, R"({"version":"1.0","deleteSurface":{"surfaceId":"nope"}})", false, theme));
  EXPECT_EQ(cache.entries().size(), 2u);
  auto kept = cache.surface(0, 0, kCreate + kData + kForm, false, theme);
  ASSERT_TRUE(kept);
  // A later failing block drops the entry; the next call starts afresh.
  EXPECT_FALSE(cache.surface(0, 0, kCreate + kData + kForm + kCreate, false, theme));
  EXPECT_EQ(cache.entries().size(), 1u);

  // The size limit: exactly 2 MiB is taken, one byte more is code.
  std::string big = kCreate + kData + kForm;
  big.append(surfaces::kMaxSource - big.size(), ' ');
  EXPECT_TRUE(cache.surface(3, 0, big, false, theme));
  big.push_back(' ');
  EXPECT_FALSE(cache.surface(4, 0, big, false, theme));

  // At most 32 views, newest first.
  for (std::size_t i = 0; i < 40; ++i) cache.surface(10 + i, 0, kCreate, true, theme);
  EXPECT_EQ(cache.entries().size(), surfaces::kCacheLimit);
  EXPECT_EQ(cache.entries().front().message, 49u);
}

class SurfaceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    std::filesystem::create_directories(dir.path() / "alpha");
    kelvo_desktop_test::SavedSession s;
    kelvo_desktop_test::SavedTab a = kelvo_desktop_test::record("a1");
    a.folder = (dir.path() / "alpha").string();
    s.tabs = {a};
    dm::WorkspaceStart st{dm::target::Local{(dir.path() / "alpha").string()}, dir.path() / "state", {}, 1080};
    ws = std::make_unique<dm::Workspace>(std::move(st), std::move(s), attacher, sink, err);
    view = std::make_unique<kelvo_desktop::views::WorkspaceView>(*ws);
    window = std::make_shared<ui::Window>(std::make_shared<ui::qt::QtTextSystem>(), executor);
    window->set_size({1080, 720});
    window->set_render([this](ui::Window& w) { return view->render(w); });
    view->focus().focus(*window);
    tab = ws->active_tab;
  }
  void publish(const std::string& answer, const std::function<void(dm::TabView&)>& change = {}) {
    ws->apply_view(tab, kelvo_desktop_test::with(kelvo_desktop_test::view_of("a1"), [&](dm::TabView& v) {
      v.messages = {message("You", "a form please"), message("Kelvo", answer)};
      if (change) change(v);
    }));
    settle();
  }
  void settle() {
    for (int i = 0; i < 4; ++i) {
      executor->run_ready();
      window->refresh();
      window->draw();
    }
  }
  const ui::AccessNode* node(std::string_view name) { return window->accessibility_tree().find_by_name(name); }
  // The first button or input so named (a field's label shares its name).
  const ui::AccessNode* control(std::string_view name) {
    std::function<const ui::AccessNode*(const ui::AccessNode&)> find = [&](const ui::AccessNode& n) -> const ui::AccessNode* {
      if ((n.info.role == ui::Role::Button || n.info.role == ui::Role::TextInput) && n.info.name == name) return &n;
      for (const ui::AccessNode& c : n.children) {
        if (const ui::AccessNode* hit = find(c)) return hit;
      }
      return nullptr;
    };
    return find(window->accessibility_tree());
  }
  void click(std::string_view name) {
    const ui::AccessNode* n = control(name);
    ASSERT_TRUE(n) << name << "\n" << window->accessibility_tree().all_text();
    const ui::Point p{n->bounds.origin.x + n->bounds.size.width / 2, n->bounds.origin.y + n->bounds.size.height / 2};
    window->dispatch_mouse_move({p, std::nullopt, {}});
    window->dispatch_mouse_down({ui::MouseButton::Left, p, {}, 1});
    window->dispatch_mouse_up({ui::MouseButton::Left, p, {}, 1});
    settle();
  }
  std::vector<std::string> pastes() {
    std::vector<std::string> out;
    for (const auto& in : attacher.log(tab).inputs) {
      if (const auto* p = std::get_if<dm::tab_input::Paste>(&in)) out.push_back(p->text);
    }
    return out;
  }

  kelvo_base::testing::TempDir dir;
  std::shared_ptr<ui::FakeClock> clock = std::make_shared<ui::FakeClock>();
  std::shared_ptr<ui::UiExecutor> executor = std::make_shared<ui::UiExecutor>(clock);
  kelvo_desktop_test::FakeAttacher attacher;
  kelvo_desktop_test::RecordingSink sink;
  std::ostringstream err;
  std::unique_ptr<dm::Workspace> ws;
  std::unique_ptr<kelvo_desktop::views::WorkspaceView> view;
  std::shared_ptr<ui::Window> window;
  std::uint64_t tab = 0;
};

TEST_F(SurfaceHostTest, AnAssistantBlockIsALiveSurfaceWhoseActionsBecomeComposerText) {
  publish(fenced(kCreate + kForm + kData));
  ASSERT_TRUE(node("Agent surface")) << window->accessibility_tree().all_text();
  ASSERT_TRUE(node("Greet"));
  EXPECT_TRUE(node("Here is a form:"));
  click("Greet");
  ASSERT_EQ(pastes(), std::vector<std::string>{"Action \u00B7 greet {\"who\":\"Ada\"}"});

  // Typed into the surface's field, characters stay out of the composer.
  click("Your name");
  for (const char* c : {"end", "x"}) {
    window->dispatch_key_down({ui::Keystroke{c, {}, std::string(c).size() == 1 ? c : ""}, false});
    settle();
  }
  for (const auto& in : attacher.log(tab).inputs) EXPECT_FALSE(std::holds_alternative<dm::tab_input::Key>(in));
  click("Greet");
  ASSERT_EQ(pastes().size(), 2u);
  EXPECT_EQ(pastes()[1], "Action \u00B7 greet {\"who\":\"Adax\"}");

  // Typed text in the composer gets a space before the action's text.
  publish(fenced(kCreate + kForm + kData), [](dm::TabView& v) { v.composer = "so"; });
  click("Greet");
  ASSERT_EQ(pastes().size(), 3u);
  EXPECT_EQ(pastes()[2], " Action \u00B7 greet {\"who\":\"Adax\"}");

  // An open panel or palette of the session takes the input: dropped.
  publish(fenced(kCreate + kForm + kData), [](dm::TabView& v) { v.picker_open = true; });
  click("Greet");
  EXPECT_EQ(pastes().size(), 3u);
}

TEST_F(SurfaceHostTest, OnlyTheAssistantsA2uiBlocksBecomeSurfaces) {
  // A user's block and another language are drawn as code.
  ws->apply_view(tab, kelvo_desktop_test::with(kelvo_desktop_test::view_of("a1"), [&](dm::TabView& v) {
    v.messages = {message("You", fenced(kCreate + kForm)),
                  message("Kelvo", "```json\n" + kCreate + kForm + "\n```\n")};
  }));
  settle();
  EXPECT_FALSE(node("Agent surface"));
  EXPECT_FALSE(node("Greet"));
  // A finished block that does not apply is drawn as code too.
  publish(fenced(kForm));
  EXPECT_FALSE(node("Agent surface"));
  // Another thread in the tab starts its cache afresh.
  publish(fenced(kCreate + kForm));
  ASSERT_TRUE(node("Agent surface"));
  ws->apply_view(tab, kelvo_desktop_test::with(kelvo_desktop_test::view_of("a2"), [&](dm::TabView& v) {
    v.messages = {message("Kelvo", "plain")};
  }));
  settle();
  EXPECT_FALSE(node("Agent surface"));
}

}  // namespace
}  // namespace kelvo_desktop_surfaces_test
