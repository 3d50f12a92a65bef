// A form surface on Qt's own text system, painted offscreen: typing into the
// field and pressing the button sends the typed text to the agent.
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvo_a2ui/view/tests/support.hpp"
#include "kelvo_ui/qt/painter.hpp"
#include "kelvo_ui/qt/text_system.hpp"
#include "kelvo_ui/testing/offscreen_app.hpp"

// fontconfig keeps its configuration until the process ends, by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace kelvo_a2ui::view_test {
namespace {

// offscreen_app hands back a reference, so each call can use the application without owning it.
QGuiApplication& app() { return kelvo_ui::testing::offscreen_app("kelvo_a2ui_views_tests"); }

TEST(QtSurface, TypedFormTextReachesTheAgentAndThePagePaints) {
  // Qt needs a QGuiApplication before fonts are used, so this must run before QtTextSystem is
  // built below.
  app();
  auto clock = std::make_shared<kelvo_ui::FakeClock>();
  auto executor = std::make_shared<kelvo_ui::UiExecutor>(clock);
  kelvo_ui::Window window(std::make_shared<kelvo_ui::qt::QtTextSystem>(), executor);
  document::Document doc;
  // The field's value and the button's context both point at /name. That shared path is the only
  // link between them: typing writes it and the press reads it.
  doc.append_json(Harness::surface(R"([{"id":"root","component":"Card","children":["title","name","send"]},
      {"id":"title","component":"Markdown","text":"**Book** a table"},
      {"id":"name","component":"TextField","label":"Name","value":{"@path":"/name"}},
      {"id":"send","component":"Button","label":"Send","onClick":{"event":{"name":"book","context":{"who":{"@path":"/name"}}}}}])"),
                  false);
  auto view = render::SurfaceView::create(std::move(doc), render::SurfaceTheme{});
  std::vector<document::Action> actions;
  view->subscribe([&](const document::Action& a) { actions.push_back(a); });
  window.set_size({480, 320});
  window.set_render([&](kelvo_ui::Window& w) { return view->render(w); });
  window.draw();

  // Queued work runs before needs_draw is asked, because that work may itself make a redraw
  // necessary.
  auto frame = [&] {
    executor->run_ready();
    if (window.needs_draw()) window.draw();
  };
  auto press = [&](kelvo_ui::Bounds b) {
    kelvo_ui::Point p{b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
    window.dispatch_mouse_down({kelvo_ui::MouseButton::Left, p, {}, 1});
    window.dispatch_mouse_up({kelvo_ui::MouseButton::Left, p, {}, 1});
    frame();
  };
  // Bounds are known only for what has been drawn, so this lookup relies on the draw above.
  auto field = window.bounds_of_id("editor");
  ASSERT_TRUE(field);
  press(*field);
  for (const char* c : {"A", "d", "a"}) {
    window.dispatch_key_down({{c, {}, c}, false});
    frame();
  }
  // Looked up after the typing, so that the press uses the position from the latest frame.
  auto send = window.bounds_of_id("activate");
  ASSERT_TRUE(send);
  press(*send);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].message.at("action").at("context").at("who"), Json("Ada"));

  // The image starts null with zero height, so if nothing were rendered the loops would not run
  // and painted would stay 0. Every fourth pixel in both directions is sampled: 480 by 320 pixels
  // would give 120 * 80 = 9600 samples.
  QImage image;
  kelvo_ui::qt::render_scene(window.scene(), window.size(), 1, image);
  int painted = 0;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) painted += qAlpha(image.pixel(x, y)) > 0;
  }
  EXPECT_GT(painted, 100);
  // The text is found without its asterisks, which shows that the Markdown was parsed and not
  // shown raw.
  EXPECT_NE(window.accessibility_tree().all_text().find("Book a table"), std::string::npos);
}

}  // namespace
}  // namespace kelvo_a2ui::view_test
