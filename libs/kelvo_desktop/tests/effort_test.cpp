#include "kelvo_desktop/model/effort.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

namespace ef = kelvo_desktop::model::effort;

TEST(Effort, LevelNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Auto"},          {"off", "Off"},       {"none", "Off"},      {"xhigh", "Extra high"},
      {"medium", "Medium"},  {"ultra", "Ultra"},   {"\xc3\xa9lan", "\xc3\x89lan"}, {"\xc3\x9f", "SS"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(ef::effort_name(id), name) << id;
}

TEST(Effort, SliderPositionsAndTheLevelShown) {
  // Four levels on a 256 px slider: centres at 14, 90, 166 and 242 px.
  for (std::size_t j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(ef::level_centre(j, 4, 256), 14 + 76 * j);
  EXPECT_EQ(ef::slider_index(100, 0, 256, 4), 1U);  // t = 86/228 = 0.377
  EXPECT_EQ(ef::slider_index(1000 + 242, 1000, 256, 4), 3U);
  EXPECT_EQ(ef::slider_index(-50, 0, 256, 4), 0U);
  EXPECT_EQ(ef::slider_index(400, 0, 256, 4), 3U);
  // 20 px wide: the divisor is 1, not -8.
  EXPECT_EQ(ef::slider_index(15, 0, 20, 3), 2U);
  EXPECT_EQ(ef::slider_index(14, 0, 20, 3), 0U);
  EXPECT_EQ(ef::slider_index(200, 0, 256, 1), 0U);

  const std::vector<std::string> levels = {"low", "medium", "high"};
  EXPECT_EQ(ef::displayed_level(levels, "medium", 2, 0), "high");         // the preview first
  EXPECT_EQ(ef::displayed_level(levels, "medium", std::nullopt, 0), "low");  // then the selection
  EXPECT_EQ(ef::displayed_level(levels, "x", 9, std::nullopt), "high");     // clamped
  EXPECT_EQ(ef::displayed_level({}, "high", std::nullopt, std::nullopt), "high");  // none listed: in use
  EXPECT_EQ(ef::displayed_level({}, "", 3, 1), "");
}

TEST(Effort, TheUltraTrackSplitsItsGradientAndSparklesOnlyWhenWide) {
  const ef::track::Paint start = ef::track::paint(10, 20, 200, 24, 0);
  EXPECT_FLOAT_EQ(start.left.w, 96);  // 200 * 0.48
  EXPECT_FLOAT_EQ(start.right.x, 106);
  EXPECT_FLOAT_EQ(start.left.w + start.right.w, 200);
  EXPECT_TRUE(start.left.rounded_left);
  EXPECT_FALSE(start.right.rounded_left);
  EXPECT_EQ(start.left.to, start.right.from);  // c3 joins the segments
  ASSERT_EQ(start.sparkles.size(), 24U);
  for (const auto& s : start.sparkles) {
    EXPECT_GE(s.cx, 10 + 12 - 0.01F);
    EXPECT_LE(s.cx, 10 + 200 - 12 + 0.01F);
    EXPECT_GE(s.brightness, 0);
  }
  // Sparkle 0 starts at the right end (p = 0) and is invisible there.
  EXPECT_FLOAT_EQ(start.sparkles[0].cx, 10 + 12 + 176);
  EXPECT_FLOAT_EQ(start.sparkles[0].brightness, 0);
  // A quarter on, the split has moved right and sparkle 0 has moved left.
  const ef::track::Paint later = ef::track::paint(10, 20, 200, 24, 0.25F);
  EXPECT_FLOAT_EQ(later.left.w, 150);  // 200 * 0.75
  EXPECT_LT(later.sparkles[0].cx, start.sparkles[0].cx);
  EXPECT_TRUE(ef::track::paint(0, 0, 24, 24, 0.5F).sparkles.empty());
}

class EffortWorkspace : public ::testing::Test {
 protected:
  EffortWorkspace()
      : ws(WorkspaceStart{target::Local{"/work/app"}, dir.path() / "desktop" / "s", {}, 1080}, SavedSession{},
           attacher, sink, err) {
    ws.apply_view(1, view_of("t"));
  }
  // The session's effort page over four levels, `selected` the one in use.
  void open_page(std::size_t selected = 1) {
    ws.apply_view(1, with(view_of("t"), [&](TabView& v) {
      palette::View page;
      page.page = "effort";
      page.selected = selected;
      for (const char* id : {"none", "low", "medium", "high"}) page.entries.push_back({"effort", id, id, {}, "Reasoning", false});
      v.palette = page;
      v.picker_open = true;
      v.effort = "low";
      v.effort_levels = {"none", "low", "medium", "high"};
    }));
  }
  std::vector<TabInput> sent() {
    auto& inputs = attacher.log(1).inputs;
    std::vector<TabInput> out = inputs;
    inputs.clear();
    return out;
  }
  static KeyPress key(std::string name) { return KeyPress{std::move(name), std::nullopt, {}}; }

  kelvo_base::testing::TempDir dir;
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  Workspace ws;
};

TEST_F(EffortWorkspace, ADragSendsOneChoiceWithTheLevelUnderTheRelease) {
  open_page();
  sent();
  ws.effort_drag(3);  // a move without a press
  ws.effort_release(3);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(ws.displayed_effort(*ws.tab(1)), "low");

  ws.effort_press(0);
  EXPECT_EQ(ws.displayed_effort(*ws.tab(1)), "none");  // previewed, not sent
  ws.effort_drag(2);
  ws.effort_drag(3);
  EXPECT_TRUE(sent().empty());
  ws.effort_release(2);
  EXPECT_EQ(sent(), (std::vector<TabInput>{tab_input::ChoosePaletteEntry{"effort", "medium"}}));
  ws.effort_release(1);  // the drag has ended
  EXPECT_TRUE(sent().empty());

  // The page gone, the preview goes with it: the trigger shows the effort in use.
  ws.apply_view(1, with(view_of("t"), [](TabView& v) { v.effort = "medium"; }));
  EXPECT_FALSE(ws.tab(1)->effort_choice);
  EXPECT_EQ(ws.displayed_effort(*ws.tab(1)), "medium");
  // Without the page nothing is chosen.
  ws.apply_effort(1);
  ws.effort_press(1);
  ws.effort_release(1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(EffortWorkspace, KeysPreviewApplyOpenModelsAndClose) {
  EXPECT_FALSE(ws.effort_key(key("up")));  // no page: the key goes on
  open_page();
  sent();
  EXPECT_TRUE(ws.effort_key(key("up")));
  EXPECT_TRUE(ws.effort_key(key("up")));
  EXPECT_TRUE(ws.effort_key(key("up")));  // held at the last level
  EXPECT_EQ(ws.displayed_effort(*ws.tab(1)), "high");
  EXPECT_TRUE(ws.effort_key(key("q")));  // swallowed
  EXPECT_TRUE(sent().empty());
  ws.effort_key(key("enter"));
  EXPECT_EQ(sent(), (std::vector<TabInput>{tab_input::ChoosePaletteEntry{"effort", "high"}}));
  ws.effort_key(key("tab"));
  EXPECT_TRUE(ws.tab(1)->effort_models_focus);
  ws.effort_key(key("space"));
  EXPECT_EQ(sent(), (std::vector<TabInput>{tab_input::OpenModelPicker{}}));
  ws.effort_key(key("home"));
  EXPECT_FALSE(ws.tab(1)->effort_models_focus);
  ws.effort_key(key("escape"));
  EXPECT_EQ(sent(), (std::vector<TabInput>{tab_input::DismissPopup{}}));
  ws.apply_effort(7);  // outside the levels
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace kelvo_desktop_test
