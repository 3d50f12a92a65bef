/*
 * Checks when a shaped text is reused and when it is let go, both on a bare cache and through
 * whole window frames. A counting text system puts the cache in front of fixed-width shaping and
 * counts the shapings of each text. The frame harness draws numbered pages through it, so the
 * cache sees frames begin and end as a window makes them. Tests then compare the counts, or the
 * returned pointers, before and after other frames have passed.
 */
#include "kelvo_ui/shape_cache.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelvo_ui/window.hpp"

namespace kelvo_ui {
namespace {

// Fixed-width shaping behind the cache, counting what it shapes.
class CountingTextSystem final : public TextSystem {
 public:
  explicit CountingTextSystem(ShapeCache::Limits limits) : cache(limits) {}
  using TextSystem::shape;
  std::shared_ptr<const ShapedText> shape(std::string_view text, const TextStyle::Resolved& style,
                                          std::optional<float> wrap, const std::vector<TextHighlight>& hl) override {
    // The count goes up inside the callback, so a text answered from the cache leaves it as it
    // was. Shaping uses the style the cache hands back, not the caller's, because the cache takes
    // the colour out of it.
    return cache.shape(text, style, wrap, hl, [&](const TextStyle::Resolved& s) {
      ++shapes[std::string(text)];
      return inner.shape(text, s, wrap, hl);
    });
  }
  void end_frame() override { cache.end_frame(); }
  int total() const {
    int n = 0;
    for (const auto& [text, count] : shapes) n += count;
    return n;
  }

  ShapeCache cache;
  MonospaceTextSystem inner;
  std::map<std::string, int> shapes;
};

std::string row_label(char page, int i) { return std::string(1, page) + " row " + std::to_string(i); }

// A page of `count` one-line texts.
Element text_page(char name, int count) {
  Element root = div().id("root").size_full().flex_col();
  for (int i = 0; i < count; ++i) root.child(text(row_label(name, i)).h(px(2)));
  return root;
}

struct FrameHarness {
  explicit FrameHarness(ShapeCache::Limits limits) : texts(std::make_shared<CountingTextSystem>(limits)) {
    window.set_size({400, 300});
    // The page and row count are read when the window draws, so draw() has to set both before it
    // asks for the frame.
    window.set_render([this](Window&) { return text_page(shown, count); });
  }
  void draw(char name, int n) {
    shown = name;
    count = n;
    window.refresh();
    window.draw();
  }

  // Declared before the window, whose initialiser passes it on; members are built in the order
  // they stand here.
  std::shared_ptr<CountingTextSystem> texts;
  std::shared_ptr<UiExecutor> executor = std::make_shared<UiExecutor>(std::make_shared<FakeClock>());
  Window window{texts, executor};
  char shown = 'a';
  int count = 0;
};

TEST(ShapeCache, AFrameNeverReshapesItsOwnTextsHoweverMany) {
  // Far more texts than the idle budget holds, and than a count bound
  // alone would keep.
  FrameHarness h({.recent_frames = 2, .idle_budget_bytes = 0});
  h.draw('a', 3000);
  const int first = h.texts->total();
  ASSERT_GE(first, 3000);
  for (const auto& [text, count] : h.texts->shapes) ASSERT_LE(count, 2) << text;  // measured, then placed
  // The budget is zero, so the texts can only last because a recent frame used them.
  for (int frame = 0; frame < 5; ++frame) h.draw('a', 3000);
  EXPECT_EQ(h.texts->total(), first);
  EXPECT_EQ(h.texts->cache.idle_bytes(), 0u);
}

TEST(ShapeCache, TextsOfRecentFramesStayAndOlderOnesAreLetGoBeyondTheBudget) {
  // What page a's texts weigh once idle.
  std::size_t a_bytes = 0;
  {
    // A budget of 1 GiB lets nothing go. Three frames of page b push page a out of the two recent
    // frames, so the idle bytes are then the weight of page a alone.
    FrameHarness h({.recent_frames = 2, .idle_budget_bytes = std::size_t{1} << 30});
    h.draw('a', 100);
    for (int i = 0; i < 3; ++i) h.draw('b', 100);
    a_bytes = h.texts->cache.idle_bytes();
    ASSERT_GT(a_bytes, 0u);
  }
  struct Case {
    const char* name;
    std::size_t budget;
    int frames_between;              // frames of page b before page a is shown again
    int reshaped_min, reshaped_max;  // of page a's 100 texts
  };
  // With page a in frame 0, one frame between makes the next showing frame 2, which still looks
  // back to frame 0. Two between make it frame 3, which looks back only to 1 and 2. A budget of
  // two fifths keeps about 40 of the 100 rows, so about 60 are shaped again; the range leaves room
  // for labels of unequal length.
  const std::vector<Case> cases = {
      {"one frame between keeps them", 0, 1, 0, 0},
      {"two frames between let them go", 0, 2, 100, 100},
      {"a budget for all keeps them", a_bytes, 5, 0, 0},
      {"a budget for some keeps the most recent", a_bytes * 2 / 5, 5, 50, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameHarness h({.recent_frames = 2, .idle_budget_bytes = c.budget});
    h.draw('a', 100);
    const auto first = h.texts->shapes;
    for (int i = 0; i < c.frames_between; ++i) h.draw('b', 100);
    EXPECT_LE(h.texts->cache.idle_bytes(), c.budget);
    h.draw('a', 100);
    // The ones let go are the least recently used: the page's first rows.
    int reshaped = 0;
    for (int i = 0; i < 100; ++i) {
      const std::string t = row_label('a', i);
      // The first frame may shape a text twice, to measure and to place it, so only the increase
      // since then counts.
      const int again = h.texts->shapes[t] - first.at(t);
      EXPECT_GE(again, 0);
      if (again > 0) {
        // The counter equals the index only while the reshaped rows run unbroken from row 0; a
        // kept row followed by a reshaped one fails here.
        EXPECT_EQ(reshaped, i) << t << " reshaped after a row that was kept";
        ++reshaped;
      }
    }
    EXPECT_GE(reshaped, c.reshaped_min);
    EXPECT_LE(reshaped, c.reshaped_max);
  }
}

TEST(ShapeCache, ATextStaysWhileOneOfTheTwoFramesBeforeUsedIt) {
  ShapeCache cache({.recent_frames = 2, .idle_budget_bytes = 0});
  MonospaceTextSystem mono;
  int shaped = 0;
  auto get = [&](std::string_view text) {
    return cache.shape(text, {}, std::nullopt, {}, [&](const TextStyle::Resolved& s) {
      ++shaped;
      return mono.shape(text, s, std::nullopt);
    });
  };
  auto kept = get("kept");  // frame 0
  cache.end_frame();
  cache.end_frame();
  EXPECT_EQ(get("kept"), kept);  // frame 2
  cache.end_frame();
  cache.end_frame();
  EXPECT_EQ(get("kept"), kept);  // frame 4
  EXPECT_EQ(shaped, 1);
  cache.end_frame();
  cache.end_frame();
  // Last used in frame 4, the text is one of the two frames back from frame 6. The next
  // end_frame() begins frame 7, which looks back only to 5 and 6.
  EXPECT_EQ(cache.size(), 1u);  // frame 6 may still use it
  cache.end_frame();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.idle_bytes(), 0u);
  // Shaped again as new, with the same result.
  auto again = get("kept");
  // The old shape is still held by "kept", so the new one can't reuse its address and the pointers
  // are sure to differ.
  EXPECT_NE(again, kept);
  EXPECT_EQ(shaped, 2);
  EXPECT_EQ(again->text, "kept");
  EXPECT_EQ(again->size, kept->size);
  EXPECT_EQ(again->lines.size(), kept->lines.size());
}

TEST(ShapeCache, ColourIsNotPartOfTheKeyAndEveryOtherFieldIs) {
  ShapeCache cache;
  MonospaceTextSystem mono;
  int shaped = 0;
  auto get = [&](std::string_view text, TextStyle::Resolved style, std::optional<float> wrap,
                 std::vector<TextHighlight> hl) {
    return cache.shape(text, style, wrap, hl, [&](const TextStyle::Resolved& s) {
      ++shaped;
      // A shape is shared by callers of different colours, so it must not carry the colour of
      // whoever asked first.
      EXPECT_EQ(s.color, Rgba{});
      return mono.shape(text, s, wrap, hl);
    });
  };
  TextStyle::Resolved red;
  red.color = Rgba{1, 0, 0, 1};
  TextStyle::Resolved bold;
  bold.weight = FontWeight::Bold;
  TextHighlight code;
  code.end = 2;
  code.monospace = true;
  get("ab", {}, 100.0f, {});
  get("ab", red, 100.0f, {});
  EXPECT_EQ(shaped, 1);
  get("ab", bold, 100.0f, {});
  get("ab", {}, 50.0f, {});
  get("ab", {}, std::nullopt, {});
  get("ab", {}, 100.0f, {code});
  get("abc", {}, 100.0f, {});
  // One shape for the first call and one for each of the five that change a single field: weight,
  // wrap width, no wrap, highlight and text.
  EXPECT_EQ(shaped, 6);
  // Long texts are hashed by samples: one that differs from another of its
  // length by a byte between them is a key of its own all the same, and
  // each finds its own shape again.
  std::string long_text(100000, 'x');
  std::string other = long_text;
  other[50100] = 'y';
  const auto first = get(long_text, {}, 100.0f, {});
  const auto second = get(other, {}, 100.0f, {});
  EXPECT_EQ(shaped, 8);
  EXPECT_EQ(get(long_text, {}, 100.0f, {}), first);
  EXPECT_EQ(get(other, {}, 100.0f, {}), second);
  EXPECT_EQ(second->text, other);
  EXPECT_EQ(shaped, 8);
}

TEST(ShapeCache, WithoutFramesTheCountBoundsIt) {
  // No frame ever ends here, so no text grows old and the idle budget has nothing to act on; of 40
  // different texts the capacity keeps 16.
  ShapeCache cache({.recent_frames = 2, .idle_budget_bytes = 0, .capacity = 16});
  MonospaceTextSystem mono;
  for (int i = 0; i < 40; ++i) {
    const std::string t = "text " + std::to_string(i);
    cache.shape(t, {}, std::nullopt, {}, [&](const TextStyle::Resolved& s) { return mono.shape(t, s, std::nullopt); });
  }
  EXPECT_EQ(cache.size(), 16u);
}

}  // namespace
}  // namespace kelvo_ui
