// The composer's mention popup and completion menus as the keys drive them:
// an application over a scripted client and a small project folder, keys
// through the real dispatch, frames drawn headless.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_protocol/marketplaces.hpp"
#include "kelvo_protocol/workspace_files.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/frame/completion_menus.hpp"
#include "kelvo_tui/app/slash/catalog.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/clock.hpp"
#include "key_support.hpp"
#include "prompt_support.hpp"
#include "scripted_client.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using kelvo_tui::app::TuiApp;
using kelvo_tui::testing::ScriptedClient;
using Kind = KeyCode::Kind;
namespace app = kelvo_tui::app;
namespace frame = kelvo_tui::app::frame;

using kelvo_tui::testing::ch;
using kelvo_tui::testing::code;

kelvo_api::skills::SkillDescriptor skill(std::string name, std::string description) {
  kelvo_api::skills::SkillDescriptor out;
  out.id = "workspace:" + name;
  out.name = std::move(name);
  out.description = std::move(description);
  return out;
}

kelvo_protocol::CommandDescriptor command(std::string name) {
  kelvo_protocol::CommandDescriptor out;
  out.name = std::move(name);
  return out;
}

kelvo_api::marketplace::InstalledPluginRecord plugin(std::string marketplace, std::string id,
                                                     kelvo_api::marketplace::MarketplaceInstallState state) {
  kelvo_api::marketplace::InstalledPluginRecord out;
  out.marketplace_id = std::move(marketplace);
  out.plugin_id = std::move(id);
  out.state = state;
  return out;
}

Json file_answer(std::vector<std::string> paths) {
  kelvo_protocol::WorkspaceFilesQueryResult result;
  for (std::string& path : paths) {
    kelvo_protocol::WorkspaceFileQueryMatch match;
    match.entry.path = std::move(path);
    result.matches.push_back(std::move(match));
  }
  return kelvo_base::to_json(result);
}

class ComposerPopup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kelvo-composer-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    for (const char* file : {"src/main.md", "src/lib.md", "README.md", "docs/mailbox.txt"}) {
      fs::create_directories((dir / file).parent_path());
      std::ofstream(dir / file) << "x";
    }
    client = std::make_shared<ScriptedClient>();
  }
  void TearDown() override { fs::remove_all(dir); }

  void start(app::ProjectRoot root) {
    app::ThreadParts parts;
    parts.thread_id = "thread_1";
    the_app = runtime.block_on(TuiApp::from_thread_parts(client, std::move(root), nullptr, std::move(parts)));
    client->sent.clear();
  }
  void start_local() { start(app::ProjectRoot(app::project_root::Local{dir})); }

  // Two apps on one surface's features, with the same files to mention and
  // commands to pick: one driven by keys, the other by what stands for them.
  std::array<std::unique_ptr<TuiApp>, 2> paired_apps(const app::SurfaceFeatures& features) {
    std::array<std::unique_ptr<TuiApp>, 2> apps;
    for (auto& one : apps) {
      start_local();
      one = std::move(the_app);
      one->features = features;
      one->pending_file_completions.reset();
      one->file_completions = {{"main.md"}, {"mail.md"}, {"map.md"}};
      for (int i = 0; i < 4; ++i) one->command_catalog.push_back(command("cmd" + std::to_string(i)));
    }
    return apps;
  }

  void press(KeyEvent key, bool native = false) {
    the_app->features = native ? app::SurfaceFeatures::desktop() : app::SurfaceFeatures::terminal();
    if (native) {
      runtime.block_on(the_app->handle_composer_area_key(key));
    } else {
      runtime.block_on(the_app->handle_key_event(key));
    }
  }
  void type(std::string_view text, bool native = false) {
    for (char c : text) press(ch(static_cast<char32_t>(c)), native);
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    if (auto shown = the_app->mention_matches()) {
      for (const auto& row : shown->rows) out.push_back(row.label);
    }
    return out;
  }
  std::size_t selected() const { return the_app->mention_matches().value().selected; }
  std::size_t sent(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& r : client->sent) n += r.method == method;
    return n;
  }
  std::vector<std::string> draw(std::uint16_t w, std::uint16_t h) {
    kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, w, h});
    kelvo_term::Frame f(buf, buf.area());
    the_app->render(f);
    std::vector<std::string> rows;
    std::istringstream in(buf.plain_text());
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
  }

  fs::path dir;
  std::shared_ptr<ScriptedClient> client;
  kelvo_base::Runtime runtime;
  std::unique_ptr<TuiApp> the_app;
};

bool has_row(const std::vector<std::string>& rows, std::string_view text) {
  for (const auto& row : rows) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ComposerPopup, TypingFillsTheFilePopupAndKeysMoveTheSelection) {
  start_local();
  type("@ma");
  EXPECT_EQ(labels(), (std::vector<std::string>{"src/main.md", "docs/mailbox.txt"}));
  press(code(Kind::Down));
  EXPECT_EQ(selected(), 1u);
  // A new query refills the popup from its first row.
  type("i");
  EXPECT_EQ(selected(), 0u);
  press(code(Kind::Up));  // from the first row to the last
  EXPECT_EQ(selected(), 1u);
  press(code(Kind::Down));
  EXPECT_EQ(selected(), 0u);
  press(ch(U'j', kelvo_term::kControl | kelvo_term::kShift));
  EXPECT_EQ(selected(), 1u);
  // Ctrl+K opens the palette before the composer sees it; the popup itself
  // takes it as Up.
  EXPECT_TRUE(the_app->handle_mention_key(ch(U'k', kelvo_term::kControl)));
  EXPECT_EQ(selected(), 0u);
  // A cursor move that leaves the token hides the popup at once; coming
  // back opens a fresh one.
  press(code(Kind::Down));
  press(code(Kind::Left));
  EXPECT_FALSE(the_app->mention_matches());
  press(code(Kind::Right));
  EXPECT_EQ(selected(), 0u);
  EXPECT_EQ(the_app->composer.text(), "@mai");
}

TEST_F(ComposerPopup, AcceptingReplacesTheTokenAndHandlesWhatFollows) {
  struct Case {
    std::string typed;
    int lefts;  // cursor moves back before accepting
    KeyEvent accept;
    std::string text;
    std::size_t column;
  };
  const Case cases[] = {
      {"see @ma", 0, code(Kind::Tab), "see @src/main.md ", 17},
      {"see @ma world", 6, code(Kind::Tab), "see @src/main.md world", 17},
      {"@ma,", 1, code(Kind::Enter), "@src/main.md,", 12},
  };
  for (const Case& c : cases) {
    start_local();
    type(c.typed);
    for (int i = 0; i < c.lefts; ++i) press(code(Kind::Left));
    ASSERT_TRUE(the_app->mention_matches()) << c.typed;
    press(c.accept);
    EXPECT_EQ(the_app->composer.text(), c.text);
    EXPECT_EQ(the_app->composer.cursor(), (std::pair<std::size_t, std::size_t>{0, c.column})) << c.typed;
    EXPECT_FALSE(the_app->mentions.popup) << c.typed;
    // The accepting key went no further: nothing was submitted.
    EXPECT_EQ(sent("turn/start"), 0u);
  }
}

TEST_F(ComposerPopup, ModifiedKeysPassAndEscClosesWithAnyModifier) {
  start_local();
  type("@ma");
  press(code(Kind::Esc, kelvo_term::kShift));
  EXPECT_FALSE(the_app->mention_matches());
  EXPECT_FALSE(the_app->confirm_dialog);  // Esc was the popup's, not a quit
  type("i");
  ASSERT_TRUE(the_app->mention_matches());
  press(code(Kind::Enter, kelvo_term::kShift));
  EXPECT_EQ(the_app->composer.text(), "@mai\n");
  EXPECT_FALSE(the_app->mention_matches());
}

TEST_F(ComposerPopup, TheLocalWalkIsCachedUntilTheStateIsReset) {
  start_local();
  type("@lib");
  EXPECT_EQ(labels(), (std::vector<std::string>{"src/lib.md"}));
  std::ofstream(dir / "library.txt") << "x";
  press(code(Kind::Backspace));
  EXPECT_EQ(labels(), (std::vector<std::string>{"src/lib.md"}));
  the_app->mentions = {};
  type("b");
  EXPECT_EQ(labels(), (std::vector<std::string>{"src/lib.md", "library.txt"}));
}

TEST_F(ComposerPopup, SkillsComeFromTheServerElseFromStartUp) {
  // An empty answer is asked again at every new query.
  client->results["skills/list"] = kelvo_base::parse_json(R"({"skills":[],"diagnostics":[]})");
  start_local();
  the_app->skills.clear();
  the_app->workspace_id = "ws_1";
  type("$ab");
  EXPECT_EQ(sent("skills/list"), 3u);
  // The skills of the project folder the UI works in.
  EXPECT_EQ(client->params_of("skills/list"),
            R"({"workspaceId":"ws_1","cwd":)" + kelvo_base::to_json_string(kelvo_base::Json(dir.string())) + "}");
  EXPECT_FALSE(the_app->mention_matches());

  // A failing request falls back to the skills loaded at start-up, once.
  client->results.erase("skills/list");
  the_app->mentions = {};
  the_app->skills = {skill("deploy", "Ship it"), skill("my skill", "  ")};
  client->sent.clear();
  type(" $d");
  type("e");
  EXPECT_EQ(sent("skills/list"), 1u);
  ASSERT_TRUE(the_app->mention_matches());
  EXPECT_TRUE(the_app->mention_matches()->skill);
  EXPECT_EQ(the_app->mention_matches()->rows,
            (std::vector<kelvo_tui::app::mention::MentionMatch>{{"$deploy", "deploy", "Ship it"}}));
  press(code(Kind::Tab));
  EXPECT_EQ(the_app->composer.text(), "$ab $deploy ");
}

TEST_F(ComposerPopup, ARemoteProjectAsksTheServerAtEveryQuery) {
  client->results["workspace/files/query"] = file_answer({"lib/abc.rs", "abc"});
  start(app::ProjectRoot(app::project_root::Remote{"/srv/project"}));
  the_app->workspace_id = "ws_1";
  type("@ab");
  EXPECT_EQ(sent("workspace/files/query"), 3u);
  EXPECT_EQ(client->params_of("workspace/files/query"),
            R"({"workspaceId":"ws_1","rootId":null,"query":"","limit":80})");
  EXPECT_EQ(kelvo_base::to_json_string(*client->sent.back().params),
            R"({"workspaceId":"ws_1","rootId":null,"query":"ab","limit":80})");
  // Re-scored here: the shorter, better match first.
  EXPECT_EQ(labels(), (std::vector<std::string>{"abc", "lib/abc.rs"}));

  // A failing query shows nothing for it.
  client->results.erase("workspace/files/query");
  type("c");
  EXPECT_FALSE(the_app->mention_matches());
}

TEST_F(ComposerPopup, TheDesktopMergesPluginsAndPublishesTwoLineRows) {
  using State = kelvo_api::marketplace::MarketplaceInstallState;
  kelvo_protocol::PluginListInstalledResult installed;
  installed.plugins = {plugin("m1", "mailer", State::Installed), plugin("m2", "mapper", State::Disabled)};
  client->results["plugins/list_installed"] = kelvo_base::to_json(installed);
  start_local();
  type("@ma", true);
  // Asked once, when the file popup opened fresh.
  EXPECT_EQ(sent("plugins/list_installed"), 1u);
  EXPECT_EQ(labels(), (std::vector<std::string>{"mailer", "src/main.md", "docs/mailbox.txt"}));

  app::NativeSurface::Ends ends = app::NativeSurface::create();
  app::NativeViewState view = app::native_view_state(*the_app, ends.surface);
  ASSERT_EQ(view.mentions.size(), 3u);
  EXPECT_EQ(view.mentions[0].label, "@mailer\nPlugin · m1");
  EXPECT_EQ(view.mentions[1].label, "@main.md\nFile · src/main.md");
  EXPECT_EQ(view.mention_selected, 0u);

  // The desktop picks a row by its insert text.
  runtime.block_on(app::handle_native_command(*the_app, app::native_input::AcceptMention{"@docs/mailbox.txt"}));
  EXPECT_EQ(the_app->composer.text(), "@docs/mailbox.txt ");
  EXPECT_TRUE(app::native_view_state(*the_app, ends.surface).mentions.empty());
  // The desktop's super+Backspace deletes back to the line's start.
  type(" @RE", true);
  ASSERT_TRUE(the_app->mention_matches());
  press(code(Kind::Backspace, kelvo_term::kSuper), true);
  EXPECT_EQ(the_app->composer.text(), "");
  EXPECT_FALSE(the_app->mention_matches());
  EXPECT_FALSE(the_app->mentions.popup);
}

TEST_F(ComposerPopup, TheFrameDrawsTheMentionMenuInPlaceOfTheInlineMenu) {
  start_local();
  type("@");
  std::vector<std::string> rows = draw(80, 30);
  EXPECT_TRUE(has_row(rows, " Files @ mention  tab/enter insert  up/down select"));
  EXPECT_TRUE(has_row(rows, " > README.md"));
  EXPECT_FALSE(has_row(rows, "File mentions"));

  // Without the popup the inline menu shows the same query's files.
  the_app->mentions.popup.reset();
  rows = draw(80, 30);
  EXPECT_TRUE(has_row(rows, " File mentions  tab/enter insert @file  up/down select"));
  EXPECT_FALSE(has_row(rows, "@ mention"));
}

TEST_F(ComposerPopup, InlineCompletionKeysWrapInTheirWindowAndReplaceTheText) {
  start_local();
  // These files in place of the folder's own, as if listed already.
  the_app->pending_file_completions.reset();
  for (int i = 0; i < 15; ++i) the_app->file_completions.push_back({"f" + std::to_string(100 + i) + ".txt"});
  // Set directly, so that no mention popup opens first.
  the_app->composer.set_text("  @f1");
  press(code(Kind::Up));  // from the first of the 12 to the last
  EXPECT_EQ(the_app->inline_completion_selection, 11u);
  press(code(Kind::Down));
  EXPECT_EQ(the_app->inline_completion_selection, 0u);
  press(code(Kind::Down));
  // A narrower query clamps the selection before Tab accepts.
  the_app->composer.set_text("@f100");
  press(code(Kind::Tab));
  EXPECT_EQ(the_app->composer.text(), "@f100.txt ");
  EXPECT_EQ(the_app->inline_completion_selection, 0u);
  EXPECT_FALSE(the_app->inline_completion_matches());
}

TEST_F(ComposerPopup, SlashMenuRefreshesTheCatalogueAndCompletesWithTab) {
  kelvo_protocol::CommandsListResult catalog;
  for (int i = 0; i < 20; ++i) catalog.commands.push_back(command("cmd" + std::to_string(10 + i)));
  client->results["commands/list"] = kelvo_base::to_json(catalog);
  start_local();
  the_app->command_catalog.clear();
  type("/");
  // Asked in the background: the menu keeps the catalogue held until the
  // loop takes the answer.
  EXPECT_TRUE(the_app->command_catalog.empty());
  runtime.block_on(kelvo_tui::testing::collect_answers(*the_app));
  EXPECT_EQ(sent("commands/list"), 1u);
  // The server's twenty beside the built-in commands.
  EXPECT_EQ(the_app->command_catalog.size(), 20u + kelvo_tui::app::commands::built_in_command_catalog().size());
  EXPECT_EQ(the_app->composer.text(), "/");
  press(code(Kind::Up));  // wraps within the first 18
  EXPECT_EQ(the_app->slash_selection, 17u);
  press(code(Kind::Down));
  EXPECT_EQ(the_app->slash_selection, 0u);
  type("cmd1");
  press(code(Kind::Down));
  press(code(Kind::Tab));
  EXPECT_EQ(the_app->composer.text(), "/cmd11 ");
  EXPECT_EQ(the_app->slash_selection, 0u);
  EXPECT_FALSE(the_app->slash_command_matches());
}

TEST(CompletionMenus, RowsAreCappedAndSelectionsClamped) {
  const app::Theme theme = app::Theme::builtin(true, false);
  std::vector<app::InlineCompletionItem> files;
  for (int i = 0; i < 15; ++i) files.push_back(app::inline_completion_item::File{{"f" + std::to_string(i)}});
  std::vector<kelvo_term::Line> menu = frame::inline_completion_menu(app::InlineCompletionKind::File, files, 14, theme);
  ASSERT_EQ(menu.size(), 13u);
  EXPECT_EQ(menu[12].spans[0].content, " > ");
  EXPECT_EQ(menu[12].spans[1].content, "@f11");
  EXPECT_TRUE(frame::inline_completion_menu(std::nullopt, files, 0, theme).empty());

  menu = frame::inline_completion_menu(app::InlineCompletionKind::Skill,
                                       {app::inline_completion_item::Skill{skill("deploy", std::string(100, 'd'))}}, 0,
                                       theme);
  EXPECT_EQ(menu[1].spans[2].content, " - " + std::string(72, 'd') + "...");

  std::vector<kelvo_protocol::CommandDescriptor> commands;
  for (int i = 0; i < 25; ++i) commands.push_back(command("c" + std::to_string(i)));
  commands[20].description = "twenty";
  commands[0].argument_hint = "<file>";
  std::vector<kelvo_term::Line> slash = frame::slash_command_menu(commands, 20, theme);
  ASSERT_EQ(slash.size(), 19u);
  EXPECT_EQ(slash[18].spans[0].content, " > ");
  EXPECT_EQ(slash[1].spans.size(), 3u);
  EXPECT_EQ(slash[1].spans[2].content, " <file>");
  kelvo_term::Line preview = frame::slash_preview_line(commands, 20, theme);
  ASSERT_EQ(preview.spans.size(), 3u);
  EXPECT_EQ(preview.spans[1].content, "/c20");
  EXPECT_EQ(preview.spans[2].content, " -> twenty");
  // No hint in the preview line.
  EXPECT_EQ(frame::slash_preview_line(commands, 0, theme).spans.size(), 2u);
}

// The composer area takes a terminal's editing keys and a window's edits in
// one order: the same steps, made once as keys and once as edits, leave the
// same draft and the same lists over it, under either surface's parts.
TEST_F(ComposerPopup, KeysAndEditsMeetTheComposerAreaInOneOrder) {
  using kelvo_term::TextEdit;
  using EditKind = TextEdit::Kind;
  kelvo_tui::FakeClock clock;
  const auto state = [](const app::Session& s) {
    std::ostringstream out;
    out << '"' << s.composer.text() << "\" at " << s.composer.cursor().second;
    if (auto shown = s.mention_matches()) out << ", mention row " << shown->selected << " of " << shown->rows.size();
    out << ", command row " << s.slash_selection << ", inline row " << s.inline_completion_selection << ", "
        << s.attachments.size() << " attached" << (s.marked_attachment ? " (marked)" : "")
        << (s.shortcuts_open ? ", shortcuts" : "") << (s.agent_activity.visible ? ", agent activity" : "");
    return out.str();
  };
  for (const app::SurfaceFeatures& features : {app::SurfaceFeatures::terminal(), app::SurfaceFeatures::desktop()}) {
    auto apps = paired_apps(features);
    for (auto& one : apps) {
      one->clock = &clock;
      one->voice.enabled = true;
      one->voice_recorder_starter = [](std::string_view) -> app::voice::Recorder {
        throw kelvo_base::Error("no recorder here");
      };
    }
    TuiApp& keys = *apps[0];
    TuiApp& edits = *apps[1];
    const bool terminal = features.inline_completions;
    int step = 0;
    const auto expect_same = [&] {
      ++step;
      EXPECT_EQ(state(keys), state(edits)) << (terminal ? "terminal" : "desktop") << " parts, step " << step;
    };
    // One step: the terminal's key, and the window's edit for it (none: the
    // window sends that key too).
    const auto press = [&](KeyEvent key, std::optional<TextEdit> edit) {
      runtime.block_on(keys.handle_key_event(key));
      if (edit) {
        runtime.block_on(edits.edit_text(std::move(*edit)));
      } else {
        runtime.block_on(edits.key_event(key));
      }
      expect_same();
    };
    const auto type = [&](std::string_view text) {
      for (char c : text) press(ch(static_cast<char32_t>(c)), TextEdit::typed(std::string(1, c)));
    };
    const auto both = [&](const std::function<void(app::Session&)>& change) {
      change(keys);
      change(edits);
    };
    const KeyEvent up = code(Kind::Up);
    const KeyEvent down = code(Kind::Down);
    const KeyEvent backspace = code(Kind::Backspace);

    // Space over the empty composer dictates where the surface lets it (the
    // recorder fails), and types once there is text.
    press(ch(U' '), TextEdit::typed(" "));
    EXPECT_EQ(keys.composer.text(), terminal ? "" : " ");
    type("a ");
    for (int i = 0; i < 3; ++i) press(backspace, TextEdit::of(EditKind::DeleteBack));
    // Left over the empty composer opens the agents' activity.
    press(code(Kind::Left), TextEdit::of(EditKind::MoveLeft));
    EXPECT_TRUE(keys.agent_activity.visible);
    both([](app::Session& s) { s.agent_activity.close(); });
    // The mention popup takes the arrows, then (closed by a modified Escape,
    // a key on both) the inline list where there is one.
    type("@ma");
    for (const KeyEvent& key : {down, down, up}) {
      press(key, TextEdit::of(key.code.kind == Kind::Up ? EditKind::MoveUp : EditKind::MoveDown));
    }
    EXPECT_EQ(keys.mention_matches().value().selected, 1U);
    press(code(Kind::Esc, kelvo_term::kShift), std::nullopt);
    for (int i = 0; i < 2; ++i) press(down, TextEdit::of(EditKind::MoveDown));
    EXPECT_EQ(keys.inline_completion_selection, terminal ? 2U : 0U);
    for (int i = 0; i < 3; ++i) press(backspace, TextEdit::of(EditKind::DeleteBack));
    // The command menu.
    type("/");
    for (const KeyEvent& key : {up, down, down}) {
      press(key, TextEdit::of(key.code.kind == Kind::Up ? EditKind::MoveUp : EditKind::MoveDown));
    }
    EXPECT_EQ(keys.slash_selection, 1U);
    press(backspace, TextEdit::of(EditKind::DeleteBack));
    // "?" over the blank draft, and Up's kept draft.
    type("?");
    EXPECT_TRUE(keys.shortcuts_open);
    both([](app::Session& s) {
      s.shortcuts_open = false;
      s.kept_draft = "kept";
    });
    press(up, TextEdit::of(EditKind::MoveUp));
    EXPECT_EQ(keys.composer.text(), "kept");
    press(code(Kind::Backspace, kelvo_term::kSuper), TextEdit::of(EditKind::Clear));
    // Backspace over attachments: a mark, a held press, a press of its own.
    both([](app::Session& s) { s.attachments = {app::PromptAttachment::file("/tmp/a.png")}; });
    for (int i = 0; i < 2; ++i) press(backspace, TextEdit::of(EditKind::DeleteBack));
    clock.advance(std::chrono::seconds(1));
    press(backspace, TextEdit::of(EditKind::DeleteBack));
    EXPECT_TRUE(keys.attachments.empty());
  }
}

// What a panel's operation leaves to the composer area below it does what
// its key does there: the same steps, made once as keys and once as
// operations, leave the same draft, lists and timeline focus, under either
// surface's parts.
TEST_F(ComposerPopup, OperationsBelowAPanelMeetTheComposerAreaAsTheirKeys) {
  using Op = app::PanelOp;
  using Move = app::PanelMove;
  const auto state = [](const app::Session& s) {
    std::ostringstream out;
    out << '"' << s.composer.text() << "\" at " << s.composer.cursor().second;
    if (auto shown = s.mention_matches()) out << ", mention row " << shown->selected << " of " << shown->rows.size();
    out << ", command row " << s.slash_selection << ", inline row " << s.inline_completion_selection;
    if (s.timeline.focus_follows()) out << ", timeline at " << s.timeline.focused().value_or(99);
    out << (s.agent_activity.visible ? ", agent activity" : "") << (s.confirm_dialog ? ", confirmation" : "");
    return out.str();
  };
  for (const app::SurfaceFeatures& features : {app::SurfaceFeatures::terminal(), app::SurfaceFeatures::desktop()}) {
    auto apps = paired_apps(features);
    for (auto& one : apps) {
      for (const char* error : {"one", "two", "three"}) one->timeline.push_error(error);
    }
    TuiApp& keys = *apps[0];
    TuiApp& ops = *apps[1];
    int step = 0;
    const auto press = [&](KeyEvent key, Op op) {
      runtime.block_on(keys.take_composer_area_key(key));
      runtime.block_on(ops.operate_lower_panel(op));
      ++step;
      EXPECT_EQ(state(keys), state(ops)) << (features.inline_completions ? "terminal" : "desktop") << " parts, step "
                                         << step;
    };
    const auto type = [&](std::string_view text) {
      for (char c : text) press(ch(static_cast<char32_t>(c)), Op{Op::Kind::Shortcut, Move::Down, static_cast<char32_t>(c)});
    };
    const auto move = [&](Kind kind, Move direction) { press(code(kind), Op{Op::Kind::Move, direction}); };
    const Op accept{Op::Kind::Accept};
    const Op close{Op::Kind::Close};

    // Left over the empty composer opens the agents' activity.
    move(Kind::Left, Move::Left);
    EXPECT_TRUE(keys.agent_activity.visible);
    keys.agent_activity.close();
    ops.agent_activity.close();
    // The caret's moves, Backspace, and a shifted shortcut typed as itself.
    type("ab");
    move(Kind::Home, Move::Home);
    press(ch(U'X', kelvo_term::kShift), Op{Op::Kind::Shortcut, Move::Down, U'X', true});
    move(Kind::End, Move::End);
    press(code(Kind::Backspace), Op{Op::Kind::Back});
    EXPECT_EQ(keys.composer.text(), "Xa");
    // The keys that edit nothing leave the draft.
    press(kelvo_term::key(KeyCode::function(2), kelvo_term::kNone), Op{Op::Kind::Submit});
    press(code(Kind::BackTab, kelvo_term::kShift), Op{Op::Kind::Move, Move::Previous});
    move(Kind::PageUp, Move::PageUp);
    // Return sends the draft.
    press(code(Kind::Enter), accept);
    EXPECT_EQ(keys.composer.text(), "");
    // The mention popup takes the moves and Escape closes it; Tab takes the
    // inline list's row where there is one.
    type("@ma");
    move(Kind::Down, Move::Down);
    move(Kind::Down, Move::Down);
    move(Kind::Up, Move::Up);
    EXPECT_EQ(keys.mention_matches().value().selected, 1U);
    press(code(Kind::Esc), close);
    EXPECT_FALSE(keys.mention_matches());
    move(Kind::Down, Move::Down);
    press(code(Kind::Tab), Op{Op::Kind::Move, Move::Next});
    for (auto* one : {&keys, &ops}) one->composer.set_text("");
    // Tab completes the command menu's row.
    type("/cmd");
    move(Kind::Down, Move::Down);
    press(code(Kind::Tab), Op{Op::Kind::Move, Move::Next});
    EXPECT_EQ(keys.composer.text(), "/cmd1 ");
    for (auto* one : {&keys, &ops}) one->composer.set_text("");
    // Over the empty composer Tab focuses the timeline where the surface
    // lets it; "k", the pages and the ends step it, Escape gives it back,
    // and then asks to quit.
    press(code(Kind::Tab), Op{Op::Kind::Move, Move::Next});
    EXPECT_EQ(keys.timeline.focus_follows(), features.timeline_takes_focus);
    type("k");
    move(Kind::Home, Move::Home);
    move(Kind::PageDown, Move::PageDown);
    move(Kind::End, Move::End);
    type("kk");
    press(code(Kind::Esc), close);
    press(code(Kind::Esc), close);
    EXPECT_TRUE(keys.confirm_dialog);
  }
}

}  // namespace
