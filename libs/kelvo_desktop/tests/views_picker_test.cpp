// The desktop's own folder picker window as drawn on the element layer:
// what it shows while listing and after, its keys, clicks, pastes and drops,
// and that the answer goes out once.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/views/picker_window.hpp"
#include "kelvo_ui/text.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_desktop_picker_test {
namespace {

namespace fs = std::filesystem;
namespace ui = kelvo_ui;
namespace dm = kelvo_desktop::model;
namespace pp = kelvo_desktop::model::path_picker;
using kelvo_desktop::views::PickerView;

// The node whose element's global id ends in `id`.
const ui::AccessNode* node_with_id(const ui::AccessNode& n, const std::string& id) {
  // The id must match whole or from a separator ("/", ">" or a space) on, so "confirm" finds
  // "picker/confirm" but not "reconfirm". A node is tested before its children, so the first match
  // in tree order wins; the pointer lives only as long as the tree it points into.
  if (n.id == id || n.id.ends_with("/" + id) || n.id.ends_with(">" + id) || n.id.ends_with(" " + id)) return &n;
  for (const ui::AccessNode& c : n.children) {
    if (const ui::AccessNode* hit = node_with_id(c, id)) return hit;
  }
  return nullptr;
}

// Runs a PickerView in a window without a display. Listing requests are queued instead of run, so
// a test can look at the picker while it is still loading and then call list() to let the folder's
// content arrive.
struct PickerHarness {
  struct Listing {
    fs::path folder;
    pp::PickKind kind;
    bool hidden;
    std::function<void(PickerView::Listing)> done;
  };
  std::shared_ptr<ui::FakeClock> clock = std::make_shared<ui::FakeClock>();
  std::shared_ptr<ui::UiExecutor> executor = std::make_shared<ui::UiExecutor>(clock);
  ui::Window window{std::make_shared<ui::MonospaceTextSystem>(), executor};
  std::shared_ptr<ui::MemoryClipboard> clipboard = std::make_shared<ui::MemoryClipboard>();
  std::vector<Listing> listings;
  // One entry per answer the view gives: the chosen paths, or nullopt for a cancel. Its size is
  // what shows that an answer went out once.
  std::vector<std::optional<std::vector<fs::path>>> answers;
  std::unique_ptr<PickerView> view;

  PickerHarness(pp::PickKind kind, const fs::path& start, std::optional<fs::path> home = std::nullopt) {
    // Built in the constructor's body, once listings and answers exist, because the view's
    // callbacks push into them. The lambdas hold `this`, so a harness has to stay where it was
    // constructed.
    view = std::make_unique<PickerView>(
        kind, start, dm::chrome_colors(std::nullopt), std::move(home),
        [this](const fs::path& folder, pp::PickKind k, bool hidden, std::function<void(PickerView::Listing)> done) {
          listings.push_back({folder, k, hidden, std::move(done)});
        },
        [this](std::optional<std::vector<fs::path>> paths) { answers.push_back(std::move(paths)); });
    window.set_clipboard(clipboard);
    window.set_size({540, 424});
    window.set_render([this](ui::Window& w) { return view->render(w); });
    window.focus(view->focus());
    // The first draw fills the accessibility tree and the bounds that the lookups and clicks read.
    window.draw();
  }
  // The newest listing runs for real.
  void list() {
    ASSERT_FALSE(listings.empty());
    // Taken out and the queue cleared before `done` runs, so a request made by the callback is
    // kept for the next list(). Older requests are dropped unanswered.
    Listing l = std::move(listings.back());
    listings.clear();
    PickerView::Listing result;
    try {
      result = pp::entries(l.folder, l.kind, l.hidden);
    } catch (const std::exception& e) {
      // A folder that can't be read reaches the view as a message in place of entries.
      result = std::string(e.what());
    }
    l.done(std::move(result));
    window.draw();
  }
  std::string text_of(const ui::ElementId& id) const {
    const ui::AccessNode* n = node_with_id(window.accessibility_tree(), id.to_string());
    return n ? n->info.name : "<none>";
  }
  const ui::AccessNode* node(std::string_view name) const { return window.accessibility_tree().find_by_name(name); }
  bool confirm_active() const {
    const ui::AccessNode* n = node_with_id(window.accessibility_tree(), "confirm");
    // A button that isn't in the tree counts as inactive too.
    return n && n->info.description != "Unavailable";
  }
  void click(const ui::ElementId& id) {
    // The bounds come from the last draw, so a row has to be drawn before it can be clicked; the
    // press and release both land on its centre.
    const auto b = window.bounds_of_id(id);
    ASSERT_TRUE(b) << id.to_string();
    const ui::Point p{b->origin.x + b->size.width / 2, b->origin.y + b->size.height / 2};
    window.dispatch_mouse_down({ui::MouseButton::Left, p, {}, 1});
    window.dispatch_mouse_up({ui::MouseButton::Left, p, {}, 1});
    if (window.needs_draw()) window.draw();
  }
  void key(std::string name, bool ctrl = false, bool shift = false) {
    ui::KeyDownEvent e;
    e.keystroke.key = std::move(name);
    e.keystroke.modifiers.control = ctrl;
    e.keystroke.modifiers.shift = shift;
    window.dispatch_key_down(e);
    if (window.needs_draw()) window.draw();
  }
};

class PickerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {".git", "Src", "app", "app/inner"}) fs::create_directories(root() / d);
    std::ofstream(root() / "notes.txt") << "n";
    std::ofstream(root() / "app" / "b.txt") << "b";
  }
  // Only the temporary folder is made canonical, since "top" doesn't exist yet when SetUp first
  // asks. Without this, a symlink in the temporary path could make the path comparisons fail.
  fs::path root() const { return fs::canonical(dir.path()) / "top"; }
  kelvo_base::testing::TempDir dir;
};

TEST_F(PickerWindowTest, AFolderRequestListsBrowsesByKeysAndClicksAndAnswersTheFolderOnce) {
  fs::create_directories(root());
  PickerHarness h(pp::PickKind::Folders, root());
  // While listing: the line, and no confirming yet.
  EXPECT_EQ(h.text_of("picker-empty"), "Loading\u2026");
  EXPECT_FALSE(h.confirm_active());
  EXPECT_EQ(h.text_of("picker-directory"), root().string());
  h.list();
  ASSERT_TRUE(h.node("app"));
  ASSERT_TRUE(h.node("Src"));
  EXPECT_FALSE(h.node(".git"));
  EXPECT_FALSE(h.node("notes.txt"));
  EXPECT_EQ(h.text_of("picker-status"), "Paste a path with Ctrl+V or drop it here");
  EXPECT_TRUE(h.confirm_active());

  // Hidden folders on Ctrl+Shift+.; Down then Enter enters the first row.
  h.key(">", true, true);
  // list() fails on an empty queue, so this also checks that the key asked for a new listing.
  h.list();
  EXPECT_TRUE(h.node(".git"));
  h.key("down");
  h.key("enter");
  EXPECT_EQ(h.view->browser().folder(), root() / ".git");
  h.list();
  EXPECT_EQ(h.text_of("picker-empty"), "No subfolders");
  h.key("backspace");
  h.list();
  EXPECT_EQ(h.view->browser().folder(), root());

  // A click on a folder row enters it; confirming with nothing chosen
  // answers the current folder, once.
  h.click(ui::ElementId("zinto-path", 1));  // .git, app, Src: app
  h.list();
  EXPECT_EQ(h.text_of("picker-directory"), (root() / "app").string());
  h.click("confirm");
  ASSERT_EQ(h.answers.size(), 1U);
  EXPECT_EQ(h.answers[0], (std::optional<std::vector<fs::path>>{{root() / "app"}}));
  EXPECT_TRUE(h.view->finished());
  // Neither cancelling key nor button may add a second answer after the view has finished.
  h.key("escape");
  h.click("cancel");
  EXPECT_EQ(h.answers.size(), 1U);
}

TEST_F(PickerWindowTest, PastesDropsAndRefusalsShowInTheStatusLineAndCancelAnswersNone) {
  const fs::path home = root();
  PickerHarness h(pp::PickKind::Folders, root() / "Src", home);
  h.list();
  // "~/app" with a line end: the home folder's app, entered as one folder.
  h.clipboard->write(ui::ClipboardItem::from_text("~/app\r\n"));
  h.key("v", true);
  // The folder changes as soon as the path is pasted, before its listing has arrived.
  EXPECT_EQ(h.view->browser().folder(), root() / "app");
  h.list();
  // A dropped file is refused: the message, and no confirming until a
  // choice clears it.
  ASSERT_TRUE(h.window.dispatch_file_drop({{(root() / "notes.txt").string()}}, {270, 200}));
  // The drop goes straight to the window, so the redraw that click() and key() do themselves is
  // needed here.
  h.window.draw();
  EXPECT_EQ(h.text_of("picker-status"), "Choose an existing project folder.");
  EXPECT_FALSE(h.confirm_active());
  h.click("confirm");
  EXPECT_TRUE(h.answers.empty());
  // Home goes to the home folder; Escape answers none.
  h.click("home");
  EXPECT_EQ(h.view->browser().folder(), home);
  h.list();
  h.key("escape");
  ASSERT_EQ(h.answers.size(), 1U);
  EXPECT_EQ(h.answers[0], std::nullopt);
}

TEST_F(PickerWindowTest, AFilesRequestConfirmsOnlyAChosenFile) {
  PickerHarness h(pp::PickKind::Files, root());
  h.list();
  EXPECT_TRUE(h.node("notes.txt"));
  // Unlike a folder request, a files request can't fall back to the current folder.
  EXPECT_FALSE(h.confirm_active());  // nothing chosen
  const auto* confirm = node_with_id(h.window.accessibility_tree(), "confirm");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->info.name, "Add files");
  // Row numbers count the rows shown: with .git hidden, app is 0 and Src is 1, which makes the
  // file 2.
  h.click(ui::ElementId("zinto-path", 2));  // app, Src, notes.txt
  EXPECT_EQ(h.text_of("picker-status"), (root() / "notes.txt").string());
  ASSERT_TRUE(h.confirm_active());
  h.key("enter");
  ASSERT_EQ(h.answers.size(), 1U);
  EXPECT_EQ(h.answers[0], (std::optional<std::vector<fs::path>>{{root() / "notes.txt"}}));
}

}  // namespace
}  // namespace kelvo_desktop_picker_test
