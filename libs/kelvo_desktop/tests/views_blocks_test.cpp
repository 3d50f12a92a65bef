// A reply's code blocks, tables and links on the offscreen platform: the
// code panel's header and copy, its colours, long lines and wide tables
// scrolling sideways inside their frame, and a link's click.
#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/markdown/markdown.hpp"
#include "kelvo_desktop/markdown/selection.hpp"
#include "kelvo_desktop/tests/fakes.hpp"
#include "kelvo_desktop/views/conversation_parts.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"
#include "kelvo_ui/qt/text_system.hpp"
#include "kelvo_ui/testing/offscreen_app.hpp"

namespace kelvo_desktop_test {
namespace {

namespace ui = kelvo_ui;
namespace md = kelvo_desktop::markdown;
namespace conv = kelvo_desktop::conversation;
namespace views = kelvo_desktop::views;

const kelvo_desktop::model::ChromeColors kDarkChrome{
    kelvo_desktop::model::rgb_hex(0x1A1917), kelvo_desktop::model::rgb_hex(0x3A3935),
    kelvo_desktop::model::rgb_hex(0x2A2925), kelvo_desktop::model::rgb_hex(0xE2E3E7),
    kelvo_desktop::model::rgb_hex(0xE2E3E7), kelvo_desktop::model::rgb_hex(0x8A8985)};

TEST(CodeSyntaxRuns, ColourTokensOnlyWithALanguageAndUpTo64KiB) {
  const auto accent = kelvo_desktop::model::rgb_hex(0xF38ACE);
  const auto runs = views::syntax_runs("fn main() { let x = 1; }", "rust", kDarkChrome, accent);
  ASSERT_FALSE(runs.empty());
  bool keyword_in_accent = false;
  for (const auto& r : runs) {
    if (r.start == 0 && r.end == 2) keyword_in_accent = r.style.color == accent;
  }
  EXPECT_TRUE(keyword_in_accent) << "\"fn\" takes the theme's accent";
  EXPECT_TRUE(views::syntax_runs("fn main() {}", "", kDarkChrome, accent).empty());

  std::string big = "let x = 1;\n";
  while (big.size() < 65536) big += "x";
  big.resize(65536);
  EXPECT_FALSE(views::syntax_runs(big, "rust", kDarkChrome, accent).empty());
  big += "x";
  EXPECT_TRUE(views::syntax_runs(big, "rust", kDarkChrome, accent).empty());

  // An accent that is the text colour leaves keywords purple instead.
  const auto plain = views::syntax_runs("fn main() {}", "rust", kDarkChrome, kDarkChrome.text);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.front().style.color,
            kelvo_desktop::model::readable_ink(kDarkChrome.background, kelvo_desktop::model::rgb_hex(0xC3A3FF),
                                               kelvo_desktop::model::rgb_hex(0x7134AE)));
}

// A thread's short replies keep their parses while recently drawn and a
// few more; the rest go and come back the same. A long reply's parse, whose
// parts are its rows, stays.
TEST(TranscriptParses, IdleShortRepliesGoOldestFirstAndComeBackTheSame) {
  const auto accent = kelvo_desktop::model::rgb_hex(0xF38ACE);
  views::TranscriptState st;
  auto reply = [](std::string text) {
    conv::Message m;
    m.role = "Kelvo";
    m.text = std::move(text);
    return std::make_shared<const conv::Message>(std::move(m));
  };
  std::vector<conv::SharedMessage> replies;
  for (int i = 0; i < 100; ++i) replies.push_back(reply("Reply **" + std::to_string(i) + "** with `code`"));
  std::string long_text;
  while (long_text.size() < 6000) long_text += "A paragraph of the long reply.\n\n";
  const conv::SharedMessage long_reply = reply(long_text);
  views::begin_parse_frame(st, 32);
  const std::vector<md::Block> first = *views::parsed_of(st, replies[0], accent).blocks;
  views::parsed_of(st, long_reply, accent);
  // Frame f draws reply f alone.
  for (std::size_t f = 1; f < replies.size(); ++f) {
    views::begin_parse_frame(st, 32);
    views::parsed_of(st, replies[f], accent);
  }
  views::begin_parse_frame(st, 32);
  std::set<std::size_t> kept;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (st.parsed.contains(replies[i].get())) kept.insert(i);
  }
  std::set<std::size_t> expected;
  for (std::size_t i = 66; i < 100; ++i) expected.insert(i);  // the last two frames' and 32 more
  EXPECT_EQ(kept, expected);
  EXPECT_TRUE(st.parsed.contains(long_reply.get()));

  const views::ParsedMessage& again = views::parsed_of(st, replies[0], accent);
  EXPECT_EQ(*again.blocks, first);
  EXPECT_EQ(again.parts.size(), again.versions.size());
  EXPECT_EQ(*again.blocks, md::parse(replies[0]->text, accent));

  // Within the budget nothing goes, however old.
  views::TranscriptState few;
  for (std::size_t i = 0; i < 10; ++i) views::parsed_of(few, replies[i], accent);
  for (int f = 0; f < 50; ++f) views::begin_parse_frame(few, 32);
  EXPECT_EQ(few.parsed.size(), 10u);
}

// An open tool row's details are made once per record and view its texts:
// the same record gives the same details, a new record of the same call
// moves them onto it (the old one may go), a changed call makes them anew.
TEST(ToolCallDetails, AreMadeOncePerRecordAndViewItsTexts) {
  views::TranscriptState st;
  auto record = [](std::string input, std::string output) {
    conv::Message m;
    m.role = "Tool";
    conv::ToolCall call;
    call.id = "c1";
    call.input = std::move(input);
    call.output = std::move(output);
    m.tool_calls.push_back(std::move(call));
    return std::make_shared<const conv::Message>(std::move(m));
  };
  const std::string input = R"({"path":"a.txt","note":")" + std::string(1 << 20, 'x') + R"("})";
  conv::SharedMessage first = record(input, "done");
  const auto made = views::details_of(st, first, first->tool_calls.front()).sections;
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ(views::details_of(st, first, first->tool_calls.front()).sections, made);  // not made again
  EXPECT_EQ((*made)[0].text.data(), first->tool_calls.front().input.data());

  conv::SharedMessage second = record(input, "done");
  const auto moved = views::details_of(st, second, second->tool_calls.front()).sections;
  first.reset();  // the views must not lean on the record they were made from
  ASSERT_EQ(moved->size(), 2u);
  EXPECT_EQ((*moved)[0].text, input);
  EXPECT_EQ((*moved)[0].text.data(), second->tool_calls.front().input.data());
  EXPECT_EQ((*moved)[1].text, "done");
  EXPECT_EQ((*moved)[0].raw, (*made)[0].raw);
  EXPECT_EQ((*moved)[0].fields, (*made)[0].fields);

  const conv::SharedMessage third = record(input, "changed");
  const auto anew = views::details_of(st, third, third->tool_calls.front()).sections;
  ASSERT_EQ(anew->size(), 2u);
  EXPECT_EQ((*anew)[1].text, "changed");
  EXPECT_EQ((*anew)[1].raw, "changed");
}

TEST(TableColumnWidths, FollowTheLongestCellUpTo32Characters) {
  auto cell = [](std::string text) {
    md::Block b;
    b.text = std::move(text);
    return b;
  };
  md::kind::Table table;
  table.alignments = {md::Align::Left, md::Align::Right};
  table.rows = {{cell("a"), cell("b"), cell("c")}, {cell(std::string(50, 'x')), cell("0123456789")}};
  const auto columns = views::table_columns(table);
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0], (views::TableColumn{120, 32, md::Align::Left}));
  EXPECT_EQ(columns[1], (views::TableColumn{92, 10, md::Align::Right}));
  EXPECT_EQ(columns[2], (views::TableColumn{64, 6, md::Align::None}));
  // Characters, not bytes: twelve "é" are twelve.
  std::string accents;
  for (int i = 0; i < 12; ++i) accents += "\u00E9";
  table.rows = {{cell(accents)}};
  EXPECT_EQ(views::table_columns(table)[0].weight, 12);
}

class BlocksViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvo_ui::testing::offscreen_app("kelvo_desktop_views_tests");
    std::filesystem::create_directories(dir.path() / "proj");
    WorkspaceStart st{target::Local{(dir.path() / "proj").string()}, dir.path() / "state", {}, 1080};
    ws = std::make_unique<Workspace>(std::move(st), SavedSession{}, attacher, sink, err);
    views::AppActions actions;
    actions.reveal = [this](std::string path) { revealed.push_back(std::move(path)); };
    view = std::make_unique<views::WorkspaceView>(*ws, std::move(actions));
    view->set_url_opener([this](const std::string& url) { opened.push_back(url); });
    window = std::make_shared<ui::Window>(std::make_shared<ui::qt::QtTextSystem>(), executor);
    window->set_size({1080, 720});
    window->set_clipboard(clipboard);
    window->set_render([this](ui::Window& w) { return view->render(w); });
    view->focus().focus(*window);
  }
  void show(const std::string& reply) {
    auto v = std::make_shared<TabView>();
    v->thread_id = "t1";
    v->backend = "kelvo";
    v->title = "Thread";
    v->messages = {message("You", "show me"), message("Kelvo", reply)};
    v->items = v->messages.size();
    v->status = "Ready";
    ws->apply_view(ws->active_tab, v);
    frames();
  }
  void frames() {
    for (int i = 0; i < 3; ++i) {
      window->refresh();
      window->draw();
    }
  }
  ui::Bounds bounds(const ui::ElementId& id) const {
    auto b = window->bounds_of_id(id);
    EXPECT_TRUE(b.has_value()) << id.to_string();
    return b.value_or(ui::Bounds{});
  }
  void press(ui::Point p, ui::Modifiers m = {}) {
    window->dispatch_mouse_move({p, std::nullopt, m});
    window->dispatch_mouse_down({ui::MouseButton::Left, p, m, 1});
  }
  void release(ui::Point p, ui::Modifiers m = {}) {
    window->dispatch_mouse_up({ui::MouseButton::Left, p, m, 1});
    frames();
  }
  void click(ui::Point p) {
    press(p);
    release(p);
  }
  static ui::Point centre(const ui::Bounds& b) { return {b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2}; }

  kelvo_base::testing::TempDir dir;
  std::shared_ptr<ui::FakeClock> clock = std::make_shared<ui::FakeClock>();
  std::shared_ptr<ui::UiExecutor> executor = std::make_shared<ui::UiExecutor>(clock);
  std::shared_ptr<ui::MemoryClipboard> clipboard = std::make_shared<ui::MemoryClipboard>();
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  std::unique_ptr<Workspace> ws;
  std::unique_ptr<views::WorkspaceView> view;
  std::shared_ptr<ui::Window> window;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;

  // The shaped text drawn for a segment that starts with `prefix`, and where.
  const ui::TextPrimitive* drawn(std::string_view prefix) const {
    for (const auto& p : window->scene().primitives) {
      if (const auto* t = std::get_if<ui::TextPrimitive>(&p)) {
        if (t->text->text.starts_with(prefix)) return t;
      }
    }
    return nullptr;
  }
  // The middle of the character at byte `at` of that text, in the window.
  ui::Point char_point(const ui::TextPrimitive& t, std::size_t at) const {
    const auto p = t.text->position_for_index(at);
    EXPECT_TRUE(p);
    const ui::Point top = p.value_or(ui::Point{});
    return {t.bounds.origin.x + top.x + 2, t.bounds.origin.y + top.y + t.text->line_height / 2};
  }
  // Runs what the reveal's background resolution posts back, a bounded while.
  void settle(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      executor->run_ready();
      frames();
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

// The dots of a label that wraps run on both of its lines and stop before
// the web link's arrow; each is 1.5 px, 3.5 px from the next.
TEST(LinkDots, FollowTheLabelOverItsLinesAndSkipTheArrow) {
  ui::MonospaceTextSystem text_system;
  ui::TextStyle::Resolved style;
  style.font_size = 10;
  style.line_height = 20;
  const std::vector<md::Block> blocks = md::parse("go [abcdef ghij](https://a.org) end", {1, 1, 1, 1});
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].links.size(), 1u);
  // Five-pixel characters wrapped at 50 px: "go abcdef " then "ghij" and its arrow.
  const auto shaped = text_system.shape(blocks[0].text, style, 50.0F);
  ASSERT_GE(shaped->lines.size(), 2u);
  const auto dots = views::link_dots(*shaped, {100, 200}, blocks[0].links, 0);
  ASSERT_FALSE(dots.empty());
  std::set<float> rows;
  for (const auto& d : dots) {
    rows.insert(d.box.origin.y);
    EXPECT_EQ(d.box.size.width, 1.5F);
    EXPECT_TRUE(d.hovered);
  }
  ASSERT_EQ(rows.size(), 2u) << "dots on both lines of the label";
  // (20 - 8 - 2) / 2 + 8 + 0.618 × 2 below each line's top.
  EXPECT_NEAR(*rows.begin(), 200 + 13 + 1.236F, 0.01F);
  EXPECT_NEAR(dots[1].box.origin.x - dots[0].box.origin.x, 3.5F, 0.01F);
  // "abcdef" starts at x 15 (after "go "); "ghij" ends at 20 on the second line.
  EXPECT_NEAR(dots.front().box.origin.x, 115, 0.01F);
  for (const auto& d : dots) {
    if (d.box.origin.y != *rows.begin()) {
      EXPECT_LE(d.box.origin.x + 1.5F, 120.001F) << "no dots under the arrow";
    }
  }
  EXPECT_FALSE(views::link_dots(*shaped, {0, 0}, blocks[0].links, std::nullopt).front().hovered);
}

// The marks a segment's runs give: each run's own style, the monospace font
// where one of the block's code spans holds it, the accent where a link
// does. Checked against a look at every font and link for every run, over
// blocks with code spans, links (a code span inside one), emphasis and an
// arrow, for runs with no selection, with selections that cut them, and
// with runs and ranges that come out of text order.
TEST(SegmentMarks, MatchALookAtEveryFontAndLinkForEveryRun) {
  const kelvo_desktop::model::Rgba accent{0.9F, 0.4F, 0.7F, 1};
  auto every_range = [&](const md::Block& b, const std::vector<md::StyleRun>& runs) {
    std::vector<ui::TextHighlight> out;
    for (const md::StyleRun& r : runs) {
      ui::TextHighlight h;
      h.start = r.start;
      h.end = r.end;
      if (r.style.weight) h.weight = *r.style.weight >= 700 ? ui::FontWeight::Bold : ui::FontWeight::Semibold;
      if (r.style.background) h.background = views::ui_color(*r.style.background);
      h.italic = r.style.italic.value_or(false);
      h.strikethrough = r.style.strikethrough.has_value();
      for (const md::FontRun& f : b.fonts) h.monospace = h.monospace || (f.start <= r.start && r.end <= f.end);
      for (const md::Link& l : b.links) {
        if (l.start <= r.start && r.end <= l.end) h.color = views::ui_color(accent);
      }
      if (h.weight || h.background || h.italic || h.strikethrough || h.monospace || h.color) out.push_back(h);
    }
    return out;
  };
  std::string spans;
  for (int i = 0; i < 40; ++i) spans += "`x" + std::to_string(i) + "` and [l" + std::to_string(i) + "](src/a.rs) ";
  std::vector<md::Block> blocks;
  for (const char* text : {"plain words only", "a `code` b **bold `x`** c *it* ~~gone~~",
                           "see [the `span` label](https://a.org) then `after` and https://b.org/x done",
                           "[one](a.rs)[two](b.rs) `c``d` [`whole`](c.rs)"}) {
    const auto parsed = md::parse(text, accent);
    ASSERT_EQ(parsed.size(), 1u) << text;
    blocks.push_back(parsed[0]);
  }
  blocks.push_back(md::parse(spans, accent).at(0));
  // Ranges out of order, as no parse makes them: looked at in full.
  md::Block shuffled = blocks[2];
  std::reverse(shuffled.fonts.begin(), shuffled.fonts.end());
  std::reverse(shuffled.links.begin(), shuffled.links.end());
  blocks.push_back(shuffled);
  md::Block nested = blocks[1];
  nested.fonts.push_back({0, nested.text.size(), "monospace"});
  blocks.push_back(nested);

  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const md::Block& b = blocks[k];
    const std::size_t n = b.text.size();
    std::vector<std::vector<md::StyleRun>> cases{b.runs};
    for (const auto& [from, to] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, n}, {1, 2}, {n / 3, 2 * n / 3}, {0, n / 2}, {n / 2, n}, {n - 1, n}}) {
      // The runs cut at a selection's ends.
      std::vector<md::StyleRun> cut;
      for (const md::StyleRun& r : b.runs) {
        std::size_t at = r.start;
        for (const std::size_t p : {from, to}) {
          if (p > at && p < r.end) {
            cut.push_back({at, p, r.style});
            at = p;
          }
        }
        cut.push_back({at, r.end, r.style});
      }
      cases.push_back(std::move(cut));
    }
    cases.emplace_back(b.runs.rbegin(), b.runs.rend());  // runs asked about back to front
    for (std::size_t c = 0; c < cases.size(); ++c) {
      EXPECT_EQ(views::highlights(b, cases[c], accent), every_range(b, cases[c])) << "block " << k << ", case " << c;
    }
  }
}

// Plain text gets no run of its own (a reply of many short lines would hold
// one per line), and that changes no mark: the same marks come from the
// runs with an empty-style run in every gap between them, cut where links
// start and end, as a run per piece of text gave. A dropped run that a link
// colours shows here as a mark missing.
TEST(SegmentMarks, ComeOutTheSameWithoutRunsForPlainText) {
  const kelvo_desktop::model::Rgba accent{0.9F, 0.4F, 0.7F, 1};
  struct Case {
    const char* markdown;
    std::size_t runs;  // what the parse keeps
  };
  const Case cases[] = {
      {"plain words only\nover two lines", 0},
      {"a `code` b **bold `x`** c *it* ~~gone~~", 5},
      {"see [the `span` label](https://a.org) then `after` and https://b.org/x done", 5},
      {"[one](a.rs)[two](b.rs) `c``d` [`whole`](c.rs) and [a **b** c](mailto:x@y)", 5},
      {"| a | [b](https://c.org) |\n|---|---|\n| `d` | e |\n", 2},
      {"```\nplain code\n```\n\n> quoted [q](https://q.org) text\n", 1},
  };
  for (const Case& c : cases) {
    std::vector<md::Block> blocks;
    for (md::Block& b : md::parse(c.markdown, accent)) {
      if (const auto* table = std::get_if<md::kind::Table>(&b.kind)) {
        for (const auto& row : table->rows) blocks.insert(blocks.end(), row.begin(), row.end());
      } else {
        blocks.push_back(std::move(b));
      }
    }
    std::size_t kept = 0;
    for (const md::Block& b : blocks) {
      kept += b.runs.size();
      std::vector<std::size_t> cuts{0, b.text.size()};
      for (const md::StyleRun& r : b.runs) cuts.insert(cuts.end(), {r.start, r.end});
      for (const md::Link& l : b.links) cuts.insert(cuts.end(), {l.start, l.end, l.full_end});
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      std::vector<md::StyleRun> filled;
      for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const auto own = std::find_if(b.runs.begin(), b.runs.end(),
                                      [&](const md::StyleRun& r) { return r.start <= cuts[i] && cuts[i + 1] <= r.end; });
        if (own == b.runs.end()) filled.push_back({cuts[i], cuts[i + 1], {}});
      }
      filled.insert(filled.end(), b.runs.begin(), b.runs.end());
      std::sort(filled.begin(), filled.end(), [](const auto& x, const auto& y) { return x.start < y.start; });
      EXPECT_EQ(views::highlights(b, b.runs, accent), views::highlights(b, filled, accent))
          << c.markdown << " / " << b.text;
      for (const md::StyleRun& r : b.runs) {
        const bool linked = std::any_of(b.links.begin(), b.links.end(),
                                        [&](const md::Link& l) { return l.start <= r.start && r.end <= l.end; });
        EXPECT_TRUE(linked || r.style != md::RunStyle{}) << c.markdown << " keeps a plain run at " << r.start;
      }
    }
    EXPECT_EQ(kept, c.runs) << c.markdown;
  }
  // A reply of many short plain lines: one paragraph, no runs at all.
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "l" + std::to_string(i) + "\n";
  const auto many = md::parse(lines, accent);
  ASSERT_EQ(many.size(), 1u);
  EXPECT_TRUE(many[0].runs.empty());
}

// A file link control-clicked inside the project is revealed; one that
// climbs out, or is missing, shows why instead and copies nothing; the
// tooltip offers the reveal only while a project root is there.
TEST_F(BlocksViewTest, ACtrlClickRevealsAFileLinkOnlyInsideTheProject) {
  std::filesystem::create_directories(dir.path() / "proj" / "notes");
  std::ofstream(dir.path() / "proj" / "notes" / "a.md") << "# a\n";
  std::ofstream(dir.path() / "outside.txt") << "x\n";
  show("Open [notes](notes/a.md) or [out](../outside.txt) or [gone](notes/gone.md).\n");
  const ui::TextPrimitive* t = drawn("Open notes");
  ASSERT_NE(t, nullptr);
  const std::string text = t->text->text;
  const ui::Point on_notes = char_point(*t, text.find("notes"));
  const ui::Point on_out = char_point(*t, text.find("out"));
  const ui::Point on_gone = char_point(*t, text.find("gone"));

  // Dots under the labels in the muted colour; under the pointer, the text colour.
  auto dot_colours = [this] {
    std::set<std::tuple<float, float, float>> out;
    for (const auto& p : window->scene().primitives) {
      const auto* q = std::get_if<ui::QuadPrimitive>(&p);
      if (q && q->bounds.size.width == 1.5F && q->bounds.size.height == 1.5F && q->radius.top_left == 0.75F) {
        out.insert({q->background.r, q->background.g, q->background.b});
      }
    }
    return out;
  };
  const ui::Rgba muted = views::ui_color(view->colors().muted);
  const ui::Rgba ink = views::ui_color(view->colors().text);
  EXPECT_EQ(dot_colours(), (std::set<std::tuple<float, float, float>>{{muted.r, muted.g, muted.b}}));
  window->dispatch_mouse_move({on_notes, std::nullopt, {}});
  frames();
  EXPECT_TRUE(dot_colours().contains({ink.r, ink.g, ink.b})) << "the hovered link's dots";
  clock->advance(ui::kTooltipDelay + std::chrono::milliseconds(10));
  executor->run_ready();
  frames();
  const std::string tip = window->accessibility_tree().all_text();
  EXPECT_NE(tip.find("notes/a.md\nClick to copy path \u00B7 Ctrl-click to reveal"), std::string::npos) << tip;

  ui::Modifiers ctrl;
  ctrl.control = true;
  press(on_notes, ctrl);
  release(on_notes, ctrl);
  settle([this] { return !revealed.empty(); });
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0], std::filesystem::canonical(dir.path() / "proj" / "notes" / "a.md").string());
  EXPECT_FALSE(clipboard->read()) << "a reveal copies nothing";

  for (const ui::Point at : {on_out, on_gone}) {
    press(at, ctrl);
    release(at, ctrl);
    settle([this] { return window->accessibility_tree().find_by_name("Couldn\u2019t reveal this file") != nullptr; });
    const std::string all = window->accessibility_tree().all_text();
    EXPECT_NE(all.find("Only existing paths in this project can be revealed. Click the link to copy the path."),
              std::string::npos)
        << all;
    EXPECT_FALSE(clipboard->read());
    click(centre(bounds(ui::ElementId("warning-ok"))));
    EXPECT_EQ(window->accessibility_tree().find_by_name("Couldn\u2019t reveal this file"), nullptr);
  }
  EXPECT_EQ(revealed.size(), 1u);

  // Without the control key the path is copied as written.
  click(on_out);
  ASSERT_TRUE(clipboard->read());
  EXPECT_EQ(clipboard->read()->text(), "../outside.txt");
}

// In a remote project no file can be revealed: the tooltip does not offer
// it and a control-click only copies the path.
TEST_F(BlocksViewTest, InARemoteProjectACtrlClickOnlyCopies) {
  view.reset();
  WorkspaceStart st{target::Ssh{"ssh://build-host/src"}, dir.path() / "state-remote", {}, 1080};
  ws = std::make_unique<Workspace>(std::move(st), SavedSession{}, attacher, sink, err);
  views::AppActions actions;
  actions.reveal = [this](std::string path) { revealed.push_back(std::move(path)); };
  view = std::make_unique<views::WorkspaceView>(*ws, std::move(actions));
  view->focus().focus(*window);
  show("Open [notes](notes/a.md).\n");
  const ui::TextPrimitive* t = drawn("Open notes");
  ASSERT_NE(t, nullptr);
  const ui::Point on_notes = char_point(*t, 5);
  window->dispatch_mouse_move({on_notes, std::nullopt, {}});
  clock->advance(ui::kTooltipDelay + std::chrono::milliseconds(10));
  executor->run_ready();
  frames();
  const std::string tip = window->accessibility_tree().all_text();
  EXPECT_NE(tip.find("notes/a.md\nClick to copy path"), std::string::npos) << tip;
  EXPECT_EQ(tip.find("Ctrl-click"), std::string::npos) << tip;
  ui::Modifiers ctrl;
  ctrl.control = true;
  press(on_notes, ctrl);
  release(on_notes, ctrl);
  ASSERT_TRUE(clipboard->read());
  EXPECT_EQ(clipboard->read()->text(), "notes/a.md");
  EXPECT_TRUE(revealed.empty());
}

TEST_F(BlocksViewTest, ACodeBlockHasItsHeaderCopiesItsTextAndScrollsALongLineSideways) {
  const std::string line = "let value = compute(" + std::string(300, 'a') + ");";
  show("Here:\n\n```rust title\n" + line + "\n```\n");
  const std::string all = window->accessibility_tree().all_text();
  EXPECT_NE(all.find("rust"), std::string::npos) << all;
  EXPECT_EQ(all.find("title"), std::string::npos) << "only the first word of the fence's info" << all;
  const ui::Bounds panel = bounds(ui::ElementId("code-1", 1));
  const ui::Bounds body = bounds(ui::ElementId("code-body-1", 1));
  EXPECT_LE(panel.size.width, 740.0F);
  EXPECT_LT(body.size.height, 40.0F) << "the long line is one line, not wrapped";

  click(centre(bounds(ui::ElementId("copy-code-1", 1))));
  ASSERT_TRUE(clipboard->read());
  EXPECT_EQ(clipboard->read()->text(), line + "\n") << "copied with its final line break";

  // A sideways wheel moves the body's line, not the header; an up-or-down
  // wheel over it moves nothing sideways.
  const ui::Bounds copy_before = bounds(ui::ElementId("copy-code-1", 1));
  window->dispatch_scroll_wheel({centre(body), {0, 40}, {}});
  frames();
  window->dispatch_scroll_wheel({centre(body), {120, 0}, {}});
  frames();
  const ui::Bounds moved_body = bounds(ui::ElementId("code-body-1", 1));
  EXPECT_FLOAT_EQ(moved_body.origin.x, body.origin.x) << "the body's frame stays";
  const auto& sideways = window->bounds_of_id(ui::ElementId("copy-code-1", 1));
  ASSERT_TRUE(sideways);
  EXPECT_FLOAT_EQ(sideways->origin.x, copy_before.origin.x) << "the header stays";
  // The code text itself moved by the wheel's 120 px.
  bool moved = false;
  for (const auto& p : window->scene().primitives) {
    if (const auto* t = std::get_if<ui::TextPrimitive>(&p)) {
      if (!t->text->lines.empty() && t->text->lines[0].display.starts_with("let value")) {
        moved = std::abs(t->bounds.origin.x - (body.origin.x + 12 - 120)) < 1.0F;
      }
    }
  }
  EXPECT_TRUE(moved);
}

// From the composer the keys reach "Copy code" and then the body: Enter
// copies, Left, Right, Home and End move a long line, Escape goes back. A
// click copies without taking the keys from the composer.
TEST_F(BlocksViewTest, TheKeysReachCopyCodeAndScrollALongLineSideways) {
  const std::string line = "let value = compute(" + std::string(300, 'a') + ");";
  show("Here:\n\n```rust\n" + line + "\n```\n");
  auto key = [this](std::string name, bool shift = false) {
    ui::KeyDownEvent e;
    e.keystroke.key = std::move(name);
    e.keystroke.modifiers.shift = shift;
    window->dispatch_key_down(e);
    frames();
  };
  auto focused = [this]() -> std::string {
    std::function<std::string(const ui::AccessNode&)> find = [&](const ui::AccessNode& n) -> std::string {
      if (n.focused) return n.info.name;
      for (const auto& c : n.children) {
        if (std::string f = find(c); !f.empty()) return f;
      }
      return {};
    };
    return find(window->accessibility_tree());
  };
  auto code_x = [this] {
    for (const auto& p : window->scene().primitives) {
      const auto* t = std::get_if<ui::TextPrimitive>(&p);
      if (t && t->text->text.starts_with("let value")) return t->bounds.origin.x;
    }
    return -1.0F;
  };
  const ui::Bounds copy = bounds(ui::ElementId("copy-code-1", 1));
  click(centre(copy));
  EXPECT_TRUE(view->focus().is_focused(*window)) << "a click leaves the keys in the composer";
  clipboard->write(ui::ClipboardItem::from_text(""));

  key("f6");
  EXPECT_EQ(focused(), "Copy code");
  // The ring: its border in the text colour while the keys hold it.
  bool ringed = false;
  for (const auto& p : window->scene().primitives) {
    const auto* q = std::get_if<ui::QuadPrimitive>(&p);
    ringed = ringed || (q && q->bounds == bounds(ui::ElementId("copy-code-1", 1)) &&
                        q->border_color == views::ui_color(view->colors().text) && q->border.top == 1);
  }
  EXPECT_TRUE(ringed);
  key("enter");
  ASSERT_TRUE(clipboard->read());
  EXPECT_EQ(clipboard->read()->text(), line + "\n");
  EXPECT_TRUE(attacher.log(ws->active_tab).inputs.empty()) << "the keys reached no session";

  key("tab");
  EXPECT_EQ(focused(), "rust code");
  const float start = code_x();
  key("right");
  key("right");
  EXPECT_NEAR(code_x(), start - 80, 0.5F);
  key("left");
  EXPECT_NEAR(code_x(), start - 40, 0.5F);
  key("end");
  const float end = code_x();
  EXPECT_LT(end, start - 1000) << "the line's end is in view";
  key("right");
  EXPECT_FLOAT_EQ(code_x(), end) << "no further than the end";
  key("home");
  EXPECT_FLOAT_EQ(code_x(), start);
  key("tab", true);
  EXPECT_EQ(focused(), "Copy code");
  key("escape");
  EXPECT_TRUE(view->focus().is_focused(*window));
  EXPECT_TRUE(attacher.log(ws->active_tab).inputs.empty());
}

TEST_F(BlocksViewTest, AWideTableKeepsItsColumnsAndScrollsInsideItsFrame) {
  window->set_size({420, 720});
  std::string header = "|";
  std::string rule = "|";
  std::string row = "|";
  for (int i = 0; i < 6; ++i) {
    header += " column number " + std::to_string(i) + " |";
    rule += "---|";
    row += " " + std::to_string(i * 11) + " |";
  }
  show(header + "\n" + rule + "\n" + row + "\n");
  const ui::Bounds frame = bounds(ui::ElementId("table-1", 0));
  const auto grid = window->bounds_of_id(ui::ElementId("table-grid"));
  ASSERT_TRUE(grid);
  // Six columns of 16 characters: 6 × (7 × 14 + 22) px, wider than the frame.
  EXPECT_FLOAT_EQ(grid->size.width, 720);
  EXPECT_LT(frame.size.width, 400);
  // A table of two rows and six columns for assistive technology; the
  // header row heads the columns.
  const ui::AccessNode* table = nullptr;
  std::function<void(const ui::AccessNode&)> find = [&](const ui::AccessNode& n) {
    if (n.info.role == ui::Role::Table) table = &n;
    for (const auto& c : n.children) find(c);
  };
  const ui::AccessNode tree = window->accessibility_tree();
  find(tree);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->info.grid, (ui::GridSpot{2, 6}));
  ASSERT_EQ(table->children.size(), 2u);
  ASSERT_EQ(table->children[1].children.size(), 6u);
  const ui::AccessNode& head = table->children[0].children[3];
  EXPECT_EQ(head.info.role, ui::Role::ColumnHeader);
  EXPECT_EQ(head.info.cell, (ui::GridSpot{0, 3}));
  EXPECT_EQ(head.info.name, "column number 3");
  const ui::AccessNode& cell = table->children[1].children[4];
  EXPECT_EQ(cell.info.role, ui::Role::Cell);
  EXPECT_EQ(cell.info.cell, (ui::GridSpot{1, 4}));
  EXPECT_EQ(cell.info.name, "44");

  window->dispatch_scroll_wheel({centre(frame), {200, 0}, {}});
  frames();
  const auto scrolled = window->bounds_of_id(ui::ElementId("table-grid"));
  ASSERT_TRUE(scrolled);
  EXPECT_NEAR(scrolled->origin.x, grid->origin.x - 200, 0.5F);
  EXPECT_FLOAT_EQ(bounds(ui::ElementId("table-1", 0)).origin.x, frame.origin.x);
}

TEST_F(BlocksViewTest, AWebLinkOpensOnAPlainClickAndAFileLinkCopiesItsPath) {
  show("See [the docs](https://example.com/docs) or [notes](notes/a.md).\n");
  const ui::Bounds text = bounds(ui::ElementId("links-1", 0));
  // "See " is four characters; the label starts just after them.
  const ui::Point on_docs{text.origin.x + 45, text.origin.y + text.size.height / 2};
  const ui::Point on_see{text.origin.x + 3, text.origin.y + text.size.height / 2};
  click(on_see);
  EXPECT_TRUE(opened.empty());
  click(on_docs);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://example.com/docs");
  // Resting on the link shows its address; off the link, no tip.
  window->dispatch_mouse_move({on_docs, std::nullopt, {}});
  clock->advance(ui::kTooltipDelay + std::chrono::milliseconds(10));
  executor->run_ready();
  frames();
  EXPECT_NE(window->accessibility_tree().all_text().find("https://example.com/docs"), std::string::npos)
      << window->accessibility_tree().all_text();
  // A press on the link and a release elsewhere selects; it opens nothing.
  press(on_docs);
  window->dispatch_mouse_move({on_see, ui::MouseButton::Left, {}});
  release(on_see);
  EXPECT_EQ(opened.size(), 1u);
  // Clicked with nothing selected, the file link copies its path.
  click(on_see);
  bool copied = false;
  for (float x = text.origin.x + 100; x < text.origin.x + 260 && !copied; x += 4) {
    click({x, text.origin.y + text.size.height / 2});
    copied = clipboard->read() && clipboard->read()->text() == "notes/a.md";
  }
  EXPECT_TRUE(copied);
  for (const std::string& url : opened) EXPECT_EQ(url, "https://example.com/docs") << "a file link never reaches the opener";
}

// A command's row starts where the reply's text does, not in the margin.
TEST_F(BlocksViewTest, AToolRowStartsInTheTextColumn) {
  conv::ToolCall run;
  run.id = "c1";
  run.title = "Run";
  run.subject = "echo hi";
  run.output = "hi";
  run.is_command = true;
  run.status = conv::ToolStatus::Done;
  auto v = std::make_shared<TabView>();
  v->thread_id = "t1";
  v->backend = "kelvo";
  v->messages = {message("You", "go"), message("Tool", "", {run}), message("Kelvo", "Done.")};
  v->items = v->messages.size();
  v->status = "Ready";
  ws->apply_view(ws->active_tab, v);
  frames();
  const ui::Bounds row = bounds(ui::ElementId("call/c1"));
  const ui::Bounds text = bounds(ui::ElementId("markdown", 2));
  EXPECT_FLOAT_EQ(row.origin.x, text.origin.x);
}

// The slash commands matching the draft stand as chips above the composer,
// the selected one always among them; a chip sends its command.
TEST_F(BlocksViewTest, SlashChipsShowAroundTheSelectionAndSendTheirCommand) {
  struct Case {
    std::size_t matches;
    std::size_t selected;
    float height;
    std::vector<std::size_t> shown;
  };
  for (const Case& c : {Case{8, 6, 720, {2, 3, 4, 5, 6, 7}}, Case{8, 6, 300, {5, 6}}, Case{3, 0, 720, {0, 1, 2}},
                        Case{3, 0, 300, {0, 1}}, Case{3, 9, 720, {}}}) {
    window->set_size({1080, c.height});
    ws->window_height = c.height;
    auto v = std::make_shared<TabView>();
    v->thread_id = "t1";
    v->backend = "kelvo";
    v->messages = {message("You", "hi")};
    v->items = 1;
    v->composer = "/";
    for (std::size_t i = 0; i < c.matches; ++i) v->slash_matches.push_back("cmd" + std::to_string(i));
    v->selected_completion = c.selected;
    ws->apply_view(ws->active_tab, v);
    frames();
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < c.matches; ++i) {
      if (window->bounds_of_id(ui::ElementId("suggestion", i))) shown.push_back(i);
    }
    EXPECT_EQ(shown, c.shown) << c.matches << " matches, selected " << c.selected << ", height " << c.height;
  }
  window->set_size({1080, 720});
  ws->window_height = 720;
  auto v = std::make_shared<TabView>();
  v->thread_id = "t1";
  v->messages = {message("You", "hi")};
  v->items = 1;
  v->slash_matches = {"model", "plan"};
  ws->apply_view(ws->active_tab, v);
  frames();
  click(centre(bounds(ui::ElementId("suggestion", 1))));
  const auto& inputs = attacher.log(ws->active_tab).inputs;
  ASSERT_FALSE(inputs.empty());
  const auto* chosen = std::get_if<tab_input::ChooseSlashCommand>(&inputs.back());
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->name, "plan");
}

// The plan chip counts the steps and toggles the plan with Ctrl+T; the
// plan's lines show while the session shows them, chip or not.
TEST_F(BlocksViewTest, ThePlanChipTogglesThePlanAndItsLinesShow) {
  auto v = std::make_shared<TabView>();
  v->thread_id = "t1";
  v->messages = {message("You", "hi")};
  v->items = 1;
  v->plan_steps = {"[x] read the code", "[ ] fix it"};
  ws->apply_view(ws->active_tab, v);
  frames();
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("toggle-plan")));
  std::string all = window->accessibility_tree().all_text();
  EXPECT_NE(all.find("[ ] fix it"), std::string::npos) << all;

  auto counted = std::make_shared<TabView>(*v);
  counted->plan_step_count = 2;
  ws->apply_view(ws->active_tab, counted);
  frames();
  all = window->accessibility_tree().all_text();
  EXPECT_NE(all.find("Plan \u00b7 2 steps"), std::string::npos) << all;
  click(centre(bounds(ui::ElementId("toggle-plan"))));
  const auto& inputs = attacher.log(ws->active_tab).inputs;
  ASSERT_FALSE(inputs.empty());
  EXPECT_TRUE(std::holds_alternative<tab_input::TogglePlan>(inputs.back()));
}

}  // namespace
}  // namespace kelvo_desktop_test
