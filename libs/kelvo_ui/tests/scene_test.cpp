// What two frames paint differently, and where painting a region can start.
#include "kelvo_ui/scene.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kelvo_ui {
namespace {

QuadPrimitive solid_quad(Bounds b, std::uint32_t rgb) {
  QuadPrimitive q;
  q.bounds = b;
  q.background = Rgba::hex(rgb);
  return q;
}

std::shared_ptr<const ShapedText> fake_shape(Size size) {
  auto t = std::make_shared<ShapedText>();
  t->size = size;
  t->style.font_size = 12;
  t->line_height = 16;
  return t;
}

// A 400x300 window: its background, a box, a label, and a clip at the
// right holding a box that runs out of it.
struct DamageFrame {
  std::vector<Primitive> prims;
  DamageFrame() {
    static const auto label = fake_shape({80, 16});
    prims = {solid_quad({{0, 0}, {400, 300}}, 0x101010),
             solid_quad({{10, 10}, {50, 20}}, 0xff0000),
             TextPrimitive{{{10, 40}, {100, 16}}, label, Rgba::hex(0xffffff)},
             PushClip{{{200, 0}, {100, 100}}, {}},
             solid_quad({{250, 50}, {100, 100}}, 0x00ff00),
             PopClip{}};
  }
  Scene scene() const { return Scene{prims}; }
};

const Bounds kDamageWindow{{0, 0}, {400, 300}};

TEST(SceneDamage, ComparedFramesTable) {
  struct Case {
    std::string name;
    std::function<void(std::vector<Primitive>&)> change;
    std::optional<Bounds> want;
  };
  const Case cases[] = {
      {"nothing changed", [](auto&) {}, std::nullopt},
      // The label's box and what its glyphs may overhang (3/4 of its line and the edge
      // pixel), within the window.
      {"text reshaped", [](auto& p) { std::get<TextPrimitive>(p[2]).text = fake_shape({80, 16}); },
       Bounds{{0, 27}, {123, 42}}},
      {"text recoloured", [](auto& p) { std::get<TextPrimitive>(p[2]).color = Rgba::hex(0x00ffff); },
       Bounds{{0, 27}, {123, 42}}},
      {"box moved: old and new place", [](auto& p) { std::get<QuadPrimitive>(p[1]).bounds.origin.x = 30; },
       Bounds{{9, 9}, {72, 22}}},
      {"box given a shadow", [](auto& p) { std::get<QuadPrimitive>(p[1]).shadow = Shadow::Large; },
       Bounds{{1, 5}, {68, 38}}},
      {"box inserted", [](auto& p) { p.insert(p.begin() + 2, solid_quad({{100, 100}, {10, 10}}, 0x0000ff)); },
       Bounds{{99, 99}, {12, 12}}},
      {"box removed", [](auto& p) { p.erase(p.begin() + 1); }, Bounds{{9, 9}, {52, 22}}},
      {"change inside a clip: only what shows", [](auto& p) { std::get<QuadPrimitive>(p[4]).background.g = 0.5f; },
       Bounds{{249, 49}, {51, 51}}},
      {"clip widened: what its content shows, before and after",
       [](auto& p) { std::get<PushClip>(p[3]).bounds.size.width = 160; }, Bounds{{249, 49}, {102, 51}}},
      {"hidden wholly by its clip", [](auto& p) { std::get<QuadPrimitive>(p[4]).bounds.origin.x = 320; },
       Bounds{{249, 49}, {51, 51}}},
      {"change out of every clip",
       [](auto& p) { p.insert(p.begin() + 4, solid_quad({{320, 10}, {10, 10}}, 0x0000ff)); }, std::nullopt},
      {"outside the window", [](auto& p) { p.push_back(solid_quad({{500, 10}, {10, 10}}, 0x0000ff)); }, std::nullopt},
      {"pushes and pops that do not pair up: all of it", [](auto& p) { p.push_back(PopClip{}); }, kDamageWindow},
  };
  for (const auto& c : cases) {
    DamageFrame before;
    DamageFrame after;
    c.change(after.prims);
    EXPECT_EQ(scene_damage(before.scene(), after.scene(), kDamageWindow), c.want) << c.name;
  }
}

// A faded group whose opacity changes repaints what the group holds, and
// shared primitives after a change that now sit in another clip count too.
TEST(SceneDamage, GroupsThatChangeAroundSharedPrimitives) {
  const auto box = solid_quad({{10, 10}, {50, 20}}, 0xff0000);
  const Scene faded{{solid_quad({{0, 0}, {400, 300}}, 0x101010), PushOpacity{0.5f}, box, PopOpacity{}}};
  Scene fainter = faded;
  std::get<PushOpacity>(fainter.primitives[1]).opacity = 0.25f;
  EXPECT_EQ(scene_damage(faded, fainter, kDamageWindow), (Bounds{{9, 9}, {52, 22}}));

  // The box ends both frames in the same place of the list, but inside the
  // left clip in one and the right clip in the other.
  const auto moved = solid_quad({{90, 60}, {40, 40}}, 0x00ff00);
  const auto other = solid_quad({{0, 0}, {5, 5}}, 0x0000ff);
  const Scene in_right{{PushClip{{{0, 0}, {100, 100}}, {}}, other, PopClip{}, PushClip{{{100, 0}, {100, 100}}, {}},
                        solid_quad({{150, 10}, {5, 5}}, 0x00ffff), moved, PopClip{}}};
  const Scene in_left{
      {PushClip{{{0, 0}, {100, 100}}, {}}, other, solid_quad({{150, 10}, {5, 5}}, 0xffff00), moved, PopClip{}}};
  const auto damage = scene_damage(in_right, in_left, kDamageWindow);
  ASSERT_TRUE(damage);
  EXPECT_TRUE(damage->encloses({{89, 59}, {11, 41}})) << "its part in the left clip";
  EXPECT_TRUE(damage->encloses({{100, 59}, {31, 41}})) << "its part in the right clip";
}

TEST(SceneCover, PaintingStartsAtTheLastOpaqueSquareQuadOverTheRegion) {
  auto rounded = solid_quad({{0, 0}, {400, 300}}, 0x202020);
  rounded.radius = Corners::all(8);
  auto translucent = solid_quad({{0, 0}, {400, 48}}, 0x202020);
  translucent.background.a = 0.5f;
  auto gradient = solid_quad({{0, 100}, {400, 50}}, 0x303030);
  gradient.background_bottom = Rgba::hex(0x000000);
  const Scene scene{{solid_quad({{0, 0}, {400, 300}}, 0x101010),  // 0: the window
                     solid_quad({{0, 48}, {400, 252}}, 0x181818),  // 1: a pane
                     translucent,                                  // 2
                     PushClip{{{0, 0}, {400, 300}}, {}},
                     solid_quad({{0, 0}, {400, 300}}, 0x000000),  // 4: inside a clip
                     PopClip{},
                     rounded,    // 6
                     gradient}};  // 7
  EXPECT_EQ(opaque_cover(scene, {{0, 0}, {400, 300}}), 0u);
  EXPECT_EQ(opaque_cover(scene, {{10, 60}, {20, 20}}), 1u);
  EXPECT_EQ(opaque_cover(scene, {{10, 10}, {20, 20}}), 0u) << "the bar lets the window show";
  EXPECT_EQ(opaque_cover(scene, {{10, 110}, {20, 20}}), 7u) << "an opaque gradient covers";
  EXPECT_EQ(opaque_cover(Scene{{translucent}}, {{10, 10}, {20, 20}}), std::nullopt);
}

}  // namespace
}  // namespace kelvo_ui
