// The command palette inside the application, over a scripted app client:
// opening and population, the keys while it is open, the selection rules,
// theme preview and application, the palette's own requests and the
// desktop's palette commands.
#include <gtest/gtest.h>

#include <set>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_protocol/automations.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/frame/dialogs.hpp"
#include "kelvo_tui/app/palette/native.hpp"
#include "kelvo_tui/app/palette/population.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/theme/discovery.hpp"
#include "key_support.hpp"
#include "prompt_support.hpp"
#include "scripted_client.hpp"
#include "stepping_clock.hpp"

namespace {

namespace fs = std::filesystem;
namespace palette = kelvo_tui::app::palette;
namespace pa = palette::palette_action;
namespace native_input = kelvo_tui::app::native_input;
using kelvo_base::Json;
using kelvo_term::KeyCode;
using kelvo_tui::app::TuiApp;
using kelvo_tui::testing::ScriptedClient;
using Kind = KeyCode::Kind;

using kelvo_tui::testing::press;

// Builds the answer through the protocol's own result type and serialises it, so a change to the
// wire shape carries over to the tests. The single project command exists alongside the palette's
// built-in commands.
Json commands_result() {
  kelvo_protocol::CommandsListResult result;
  kelvo_protocol::CommandDescriptor review;
  review.name = "review";
  review.description = "Review the diff";
  review.source = "project";
  result.commands.push_back(review);
  return kelvo_base::to_json(result);
}

// The description holds a line break and two spaces of indentation on purpose: "Does\n  lint" must
// come out in a palette row as "Does lint". The id and the path are both derived from the name, so
// two skills with different names never collide.
kelvo_api::skills::SkillDescriptor skill(std::string name) {
  kelvo_api::skills::SkillDescriptor s;
  s.id = "workspace:" + name;
  s.name = name;
  s.canonical_path = "/skills/" + name + "/SKILL.md";
  s.source = kelvo_api::skills::skill_source::Workspace{};
  s.description = "Does\n  " + name;
  return s;
}

// Serves as the answer to skills/list and also to skills/setEnabled, since both reply with a list
// of skills. An empty vector gives a valid answer with zero skills, which is different from a
// failed request.
Json skills_result(std::vector<kelvo_api::skills::SkillDescriptor> skills) {
  kelvo_protocol::SkillsListResult result;
  result.skills = std::move(skills);
  return kelvo_base::to_json(result);
}

// Holds an app started on a scratch project over a scripted client. Tests drive it with keys or
// direct calls, then read its public state, its status lines and the requests the client recorded.
class PaletteApp : public ::testing::Test {
 protected:
  // The client's answers and the theme files are in place before the app starts. The data folder
  // is deliberately not created here: tests check that the state file is absent until a theme is
  // applied, and one puts a plain file at that path.
  void SetUp() override {
    client_ = kelvo_tui::testing::new_thread_client("thread-1", project().string());
    client_->results["commands/list"] = commands_result();
    client_->results["skills/list"] = skills_result({skill("lint")});
    fs::create_directories(project());
    theme_file("dusk", "#112233");
    theme_file("dawn", "#445566", "--error: #778899;");
    app_ = runtime_.block_on(TuiApp::start_in_project(client_, kelvo_tui::app::ProjectRoot(kelvo_tui::app::project_root::Local{project()}), "",
                                                      kelvo_tui::app::tui_startup::New{}, nullptr));
    // Points theme handling at the scratch data folder, so applying a theme writes the state file
    // there and not in the folder of whoever runs the tests.
    app_->theme_env = kelvo_config::env_from_map({{"KELVO_DATA_DIR", data().string()}});
    // Starting the app sends requests of its own. Dropping them here lets a test compare the full
    // list of methods with what its own actions sent.
    client_->sent.clear();
  }

  fs::path project() const { return scratch_.path() / "project"; }
  fs::path data() const { return scratch_.path() / "data"; }
  fs::path state_file() const { return data() / "state.toml"; }

  // Writes a one-rule style sheet named after the theme's id. For dawn the result is ":root {
  // --accent: #445566; --error: #778899; }", while dusk sets no error colour; the preview test
  // depends on that difference.
  void theme_file(const std::string& id, const std::string& accent, const std::string& extra = "") {
    fs::create_directories(project() / "themes");
    kelvo_base::write_file_atomic(project() / "themes" / (id + ".css"),
                                  ":root { --accent: " + accent + "; " + extra + " }");
  }

  // Blocks until the handler has finished, so whatever the key set off and awaited, such as the
  // requests made on opening, is complete when this returns and can be checked at once.
  void key(kelvo_term::KeyEvent event) { runtime_.block_on(app_->handle_key_event(event)); }
  // Sends one key press per byte, so the text has to be ASCII: a multi-byte character would arrive
  // as several wrong keys.
  void type(std::string_view text) {
    for (char c : text) key(press(static_cast<char32_t>(c)));
  }
  // Ctrl+K opens the palette only while it is closed. With the palette already open the same key
  // moves the selection up, so tests close it with Esc or Enter before opening it again.
  void open() { key(press(U'k', kelvo_term::kControl)); }

  // Folds neighbouring entries of the same source into one name, in stored order. A source whose
  // entries were split into two groups would show up twice, so comparing this list also checks
  // that each source's rows stay together.
  std::vector<std::string> sources() const {
    std::vector<std::string> out;
    for (const auto& entry : app_->palette_entries) {
      if (out.empty() || out.back() != entry.source) out.push_back(entry.source);
    }
    return out;
  }
  std::string selected_title() const {
    const auto matches = app_->palette_matches();
    const std::size_t i = app_->palette_list_state.selected.value_or(0);
    return i < matches.size() ? matches[i].entry->item.title : "<none>";
  }
  std::vector<std::string> events() const { return {app_->recent_events.begin(), app_->recent_events.end()}; }
  // Entries straight into the palette, for the selection rules.
  void set_entries(std::vector<std::pair<std::string, std::string>> rows) {
    // Nothing is requested and nothing else is reset: the query and the source filter stay as the
    // test left them, unlike on a real opening.
    app_->palette_entries.clear();
    for (auto& [source, title] : rows) {
      palette::PaletteEntry e;
      e.source = source;
      e.source_title = source;
      e.item.id = title;
      e.item.title = title;
      // Accepting such a row puts its title into the composer, which lets a test see from the
      // composer's text whether an entry was carried out and which one.
      e.action = pa::InsertText{title};
      app_->palette_entries.push_back(std::move(e));
    }
    app_->palette_open = true;
    // Starts with no row selected. A move treats that as row 0, so the first step down lands on
    // row 1.
    app_->palette_list_state.select(std::nullopt);
  }

  // Members are destroyed in reverse order of declaration: the app goes first, then the client,
  // then the runtime, and the scratch folder last. Reordering them could leave the app alive after
  // something it uses is gone.
  kelvo_base::testing::TempDir scratch_;
  kelvo_base::Runtime runtime_;
  std::shared_ptr<ScriptedClient> client_;
  std::unique_ptr<TuiApp> app_;
};

TEST_F(PaletteApp, PaletteKeyPopulatesTheBuiltSourcesInOrder) {
  // A leftover query and filter are planted first, to show that opening clears both and does not
  // just find them empty.
  app_->palette_query = "stale";
  app_->palette_source_filter = "themes";
  open();
  EXPECT_TRUE(app_->palette_open);
  EXPECT_FALSE(app_->provider_menu_open);
  EXPECT_EQ(app_->palette_query, "");
  EXPECT_EQ(app_->palette_source_filter, std::nullopt);
  // The whole sequence is compared, so a request added, dropped or moved in the population makes
  // this fail.
  EXPECT_EQ(client_->methods(),
            (std::vector<std::string>{"commands/list", "thread/list", "agents/list", "providers/list",
                                      "speech/providers/list", "settings/get", "runners/list", "marketplaces/list",
                                      "packages/list", "skills/list", "processes/list"}));
  EXPECT_EQ(client_->params_of("commands/list"), "{\"threadId\":\"thread-1\"}");
  // Finished processes are listed too.
  EXPECT_EQ(client_->params_of("processes/list"), "{\"includeCompleted\":true}");
  // This is the stored order, with commands first. The list on screen is sorted separately, which
  // is why the row selected below comes from the chrome source, though that is stored near the
  // end.
  EXPECT_EQ(sources(), (std::vector<std::string>{"commands", "files", "modes", "themes", "workflow-imports", "skills",
                                                 "media", "memories", "knowledge", "remote", "chrome", "roadmaps"}));
  EXPECT_EQ(app_->palette_list_state.selected, 0u);
  // With an empty query the list goes by source title, then row title.
  EXPECT_EQ(selected_title(), "Chrome browser plugin");

  const auto& rows = app_->palette_entries;
  // The first stored theme row is dawn although dusk was written first, so the rows do not follow
  // the order in which the files were created.
  const auto theme_row = std::find_if(rows.begin(), rows.end(), [](const auto& e) { return e.source == "themes"; });
  ASSERT_NE(theme_row, rows.end());
  EXPECT_EQ(theme_row->item.title, "Theme: dawn");
  // The detail starts with the colours the file defines, here the accent and the error colour,
  // followed by two spaces and the file's path.
  EXPECT_EQ(theme_row->item.detail, "[#445566 #778899]  " + (project() / "themes" / "dawn.css").string());
  const auto toggle = std::find_if(rows.begin(), rows.end(), [](const auto& e) { return e.item.id.starts_with("skill-toggle-"); });
  ASSERT_NE(toggle, rows.end());
  // The title names what accepting the row would do, not the present state: an enabled skill
  // offers "Disable".
  EXPECT_EQ(toggle->item.title, "Disable skill: lint");
  EXPECT_EQ(toggle->item.detail, "Does lint");
}

TEST_F(PaletteApp, FailedSkillListLeavesItsSourceOutAndEnabledSetNarrows) {
  // SetUp has already scripted good answers for both methods. An error registered for the same
  // method takes precedence, so the results need not be removed.
  client_->errors["skills/list"] = kelvo_protocol::JsonRpcError{-32000, "no skills", std::nullopt};
  client_->errors["commands/list"] = kelvo_protocol::JsonRpcError{-32000, "down", std::nullopt};
  open();
  EXPECT_EQ(sources(), (std::vector<std::string>{"commands", "files", "modes", "themes", "workflow-imports", "media",
                                                 "memories", "knowledge", "remote", "chrome", "roadmaps"}));
  // The command catalogue fails silently: the built-in commands stand alone.
  EXPECT_EQ(app_->palette_entries.front().item.title, "/agent-swarm");
  const std::vector<std::string> said = events();
  EXPECT_NE(std::find(said.begin(), said.end(), "skills/list unavailable: no skills"), said.end());

  key(press(Kind::Esc));
  client_->sent.clear();
  // Narrows the palette to a source that yields no rows here, so the list is empty and has no
  // selection. Compared with the eleven requests of a full opening, speech/providers/list and
  // packages/list drop out; the other nine are still sent, skills/list and processes/list among
  // them.
  app_->enabled_palette_sources = {"runners"};
  open();
  EXPECT_TRUE(app_->palette_open);
  EXPECT_TRUE(app_->palette_entries.empty());
  EXPECT_EQ(app_->palette_list_state.selected, std::nullopt);
  EXPECT_EQ(app_->palette_list_state.offset, 0u);
  // Lists behind sources that are not built are not asked for.
  EXPECT_EQ(client_->methods(), (std::vector<std::string>{"commands/list", "thread/list", "agents/list",
                                                          "providers/list", "settings/get", "runners/list",
                                                          "marketplaces/list", "skills/list", "processes/list"}));
}

TEST_F(PaletteApp, EachFailedRequestSaysOneStatusLine) {
  client_->results["thread/list"] = kelvo_base::parse_json(R"({"data":[],"nextCursor":null})");
  client_->results["processes/list"] = kelvo_base::parse_json(R"({"processes":[]})");
  // An answer arrives here, but with a string where a list belongs. That counts as a failure like
  // an error reply does; its wording comes from the decoding, so the check below compares the
  // prefix alone.
  client_->results["agents/list"] = kelvo_base::parse_json(R"({"agents":"not a list"})");
  client_->errors["providers/list"] = kelvo_protocol::JsonRpcError{-32000, "no providers", std::nullopt};
  client_->errors["commands/list"] = kelvo_protocol::JsonRpcError{-32000, "down", std::nullopt};
  // Of the eleven requests, thread/list, skills/list and processes/list are answered and
  // commands/list fails without a line. That leaves seven status lines.
  open();
  EXPECT_TRUE(app_->palette_open);
  const std::vector<std::string> lines = events();
  // Answered requests say nothing, the catalogue refresh fails silently and
  // every other failure gives its line, in request order.
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("agents/list unavailable: ")) << lines[0];
  EXPECT_EQ(lines[1], "providers/list unavailable: no providers");
  EXPECT_EQ(lines[2], "speech/providers/list unavailable: Method not found");
  EXPECT_EQ(lines[3], "settings/get unavailable: Method not found");
  EXPECT_EQ(lines[4], "runners/list unavailable: Method not found");
  EXPECT_EQ(lines[5], "marketplaces/list unavailable: Method not found");
  EXPECT_EQ(lines[6], "packages/list unavailable: Method not found");
  const std::vector<std::string> built = sources();
  // With providers/list and settings/get both failing, no models rows are built; the source is
  // absent and not shown empty.
  EXPECT_TRUE(std::find(built.begin(), built.end(), "models") == built.end());

  // Each population says its own failures again; the status keeps the
  // newest twelve lines.
  key(press(Kind::Esc));
  // Seven more lines make fourteen in total. With room for twelve, the two oldest fall out and the
  // newest stays at the back.
  open();
  EXPECT_EQ(events().size(), 12u);
  EXPECT_EQ(events().back(), "packages/list unavailable: Method not found");
}

// Forwards to the scripted client, but never answers the methods in `silent`.
class SilentMethods final : public kelvo_app_client::AppClient {
 public:
  SilentMethods(std::shared_ptr<ScriptedClient> inner, std::set<std::string> silent)
      : inner_(std::move(inner)), silent_(std::move(silent)) {}
  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    // The request is held before it reaches the inner client, so a request given up during the
    // wait is never recorded there. That is why the silent methods are missing from the list of
    // sent requests in the test below.
    if (silent_.contains(request.method)) {
      // An hour is far beyond the limit the test measures, so it is the caller that ends the wait,
      // by giving the request up.
      auto sleeping = kelvo_base::sleep(std::chrono::hours(1));
      co_await std::move(sleeping);
    }
    auto forwarding = inner_->send_request(std::move(request));
    co_return co_await std::move(forwarding);
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return inner_->subscribe_events(); }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }

 private:
  std::shared_ptr<ScriptedClient> inner_;
  std::set<std::string> silent_;
};

TEST_F(PaletteApp, SilentRequestsAreGivenUpAndThePaletteOpensWithTheRest) {
  static kelvo_tui::testing::SteppingClock clock;  // outlives the fixture's app
  // The app and the test read the same clock, so the time measured around the opening is the time
  // the app's limits are counted in.
  app_->clock = &clock;
  const std::shared_ptr<kelvo_app_client::AppClient> silent =
      std::make_shared<SilentMethods>(client_, std::set<std::string>{"skills/list", "thread/list"});
  app_->client = silent;
  const kelvo_tui::Instant began = clock.now();
  open();
  // Each silent request is given up after its own limit, not sooner.
  const auto waited = clock.now() - began;
  // Two requests are silent. A wait of at least two limits shows they are given up one after the
  // other, as waiting for both at once would take about one; staying under three shows that the
  // answered requests add no full limit.
  EXPECT_GE(waited, 2 * palette::kPopulationRequestLimit);
  EXPECT_LT(waited, 3 * palette::kPopulationRequestLimit);
  EXPECT_TRUE(app_->palette_open);
  // Every request after the silent ones was still sent.
  EXPECT_EQ(client_->methods(), (std::vector<std::string>{"commands/list", "agents/list", "providers/list",
                                                          "speech/providers/list", "settings/get", "runners/list",
                                                          "marketplaces/list", "packages/list", "processes/list"}));
  EXPECT_EQ(sources(), (std::vector<std::string>{"commands", "files", "modes", "themes", "workflow-imports", "media",
                                                 "memories", "knowledge", "remote", "chrome", "roadmaps"}));
  // One line per request given up, never two.
  const std::vector<std::string> lines = events();
  ASSERT_GE(lines.size(), 2u);
  // commands/list goes first and is answered, so the line for thread/list, the second request,
  // leads the status. Requests without a scripted answer add lines too, which is why the total is
  // only bounded from below.
  EXPECT_EQ(lines.front(), "thread/list unavailable: timed out");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "thread/list unavailable: timed out"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "skills/list unavailable: timed out"), 1);
  // The app's own client is back once the palette is open.
  EXPECT_EQ(app_->client, silent);
}

TEST_F(PaletteApp, KeysFilterCycleAndClose) {
  open();
  type("dusk");
  EXPECT_EQ(app_->palette_query, "dusk");
  EXPECT_EQ(selected_title(), "Theme: dusk");
  key(press(Kind::Backspace));
  EXPECT_EQ(app_->palette_query, "dus");
  key(press(U'x', kelvo_term::kControl));  // other control keys do nothing
  EXPECT_EQ(app_->palette_query, "dus");
  app_->palette_query.clear();

  // Tab walks the sources in alphabetical order, not in stored order. From no filter it goes
  // through all twelve names, and the thirteenth press returns to no filter.
  key(press(Kind::Tab));
  EXPECT_EQ(app_->palette_source_filter, "chrome");
  for (const char* next : {"commands", "files", "knowledge", "media", "memories", "modes", "remote", "roadmaps",
                           "skills", "themes", "workflow-imports"}) {
    key(press(Kind::Tab));
    EXPECT_EQ(app_->palette_source_filter, next);
  }
  key(press(Kind::Tab));
  EXPECT_EQ(app_->palette_source_filter, std::nullopt);

  key(press(Kind::Esc));
  EXPECT_FALSE(app_->palette_open);
  EXPECT_FALSE(app_->palette_entries.empty());  // kept until the next opening

  // Enter with no match closes the palette.
  open();
  // Text that matches nothing clears the selection, so Enter has no entry to carry out.
  type("zzzzqqq");
  EXPECT_TRUE(app_->palette_matches().empty());
  EXPECT_EQ(app_->palette_list_state.selected, std::nullopt);
  key(press(Kind::Enter));
  EXPECT_FALSE(app_->palette_open);
}

TEST_F(PaletteApp, SelectionWrapsClampsAndPastesOnOneLine) {
  set_entries({{"a", "1"}, {"a", "2"}, {"a", "3"}, {"a", "4"}, {"a", "5"}});
  // Moves wrap modulo the five rows, also by more than one full round: from 0 by 7 is 7, which is
  // row 2; from 2 by -13 is -11, which is row 4. No selection counts as row 0, so a step up from
  // there lands on row 4.
  struct Move {
    std::optional<std::size_t> from;
    std::int64_t delta;
    std::size_t to;
  } moves[] = {{0, -1, 4}, {4, 1, 0}, {0, 7, 2}, {std::nullopt, 1, 1}, {std::nullopt, -1, 4}, {2, -13, 4}};
  for (const Move& m : moves) {
    app_->palette_list_state.selected = m.from;
    app_->move_palette_selection(m.delta);
    EXPECT_EQ(app_->palette_list_state.selected, m.to) << m.delta;
  }
  // Ctrl+J and Ctrl+K move too.
  app_->palette_list_state.selected = 0;
  key(press(U'j', kelvo_term::kControl));
  EXPECT_EQ(app_->palette_list_state.selected, 1u);
  // Ctrl+K brings the selection from row 1 back to 0, and Up then wraps it to 4.
  key(press(U'k', kelvo_term::kControl));
  key(press(Kind::Up));
  EXPECT_EQ(app_->palette_list_state.selected, 4u);

  std::vector<std::pair<std::string, std::string>> ten;
  for (int i = 0; i < 10; ++i) ten.emplace_back("a", "row" + std::to_string(i));
  set_entries(ten);
  app_->palette_list_state.selected = 7;
  // Shrinks the list behind the selection's back, leaving index 7 pointing past three rows.
  // Clamping moves it to the last row, 2, and neither wraps it nor clears it.
  app_->palette_entries.resize(3);
  app_->clamp_palette_selection();
  EXPECT_EQ(app_->palette_list_state.selected, 2u);

  // With no rows there is nothing to wrap around. A move must then drop the selection and reset
  // the scroll offset.
  set_entries({});
  app_->palette_list_state.offset = 4;
  app_->move_palette_selection(1);
  EXPECT_EQ(app_->palette_list_state.selected, std::nullopt);
  EXPECT_EQ(app_->palette_list_state.offset, 0u);

  // Each carriage return, line feed and tab becomes one space, so "\r\n" leaves two spaces between
  // a and b, and the tab leaves one between b and c.
  runtime_.block_on(app_->handle_input_event(kelvo_term::PasteEvent{"a\r\nb\tc"}));
  EXPECT_EQ(app_->palette_query, "a  b c");
  // While the effort page is shown the query is frozen: pasting, typing and Backspace all leave it
  // unchanged.
  app_->native_picker = "effort";
  app_->paste_palette_query("x");
  type("y");
  key(press(Kind::Backspace));
  EXPECT_EQ(app_->palette_query, "a  b c");
}

TEST_F(PaletteApp, ThreadsWithABlankQueryKeepStoredOrderAndTheEffortPageIgnoresTheQuery) {
  set_entries({{"threads", "zulu"}, {"threads", "alpha"}, {"other", "alpha"}});
  app_->palette_source_filter = "threads";
  // Three spaces count as an empty query. Under the threads filter that keeps the stored order, so
  // zulu stays ahead of alpha where sorting by title would swap them.
  app_->palette_query = "   ";
  auto matches = app_->palette_matches();
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].entry->item.title, "zulu");
  // A real query ranks the rows again, and alpha comes to the front.
  app_->palette_query = "a";
  EXPECT_EQ(app_->palette_matches().front().entry->item.title, "alpha");
  // On the effort page the filter alone decides: both threads rows remain under a query that fits
  // neither, and with no filter set there are no matches at all.
  app_->native_picker = "effort";
  app_->palette_query = "nothing like it";
  EXPECT_EQ(app_->palette_matches().size(), 2u);
  app_->palette_source_filter.reset();
  EXPECT_TRUE(app_->palette_matches().empty());
}

TEST_F(PaletteApp, MovingOverThemesPreviewsThemAndEscRestores) {
  const kelvo_tui::app::Theme before = app_->theme;
  open();
  type("Theme: d");  // both themes; "dawn" sorts first
  EXPECT_EQ(selected_title(), "Theme: dawn");
  // Typing alone already previews the selected row; no arrow key is needed.
  EXPECT_EQ(app_->theme.accent, kelvo_term::Color::rgb(0x44, 0x55, 0x66));
  key(press(Kind::Down));
  EXPECT_EQ(selected_title(), "Theme: dusk");
  EXPECT_EQ(app_->theme.accent, kelvo_term::Color::rgb(0x11, 0x22, 0x33));
  // Nothing of the first preview stays under the second.
  EXPECT_NE(app_->theme.error, kelvo_term::Color::rgb(0x77, 0x88, 0x99));
  // Esc puts back the theme in force before the palette opened. A preview sets no active id and
  // writes no state file, so there is nothing else to undo.
  key(press(Kind::Esc));
  EXPECT_EQ(app_->theme, before);
  EXPECT_EQ(app_->active_theme_id, std::nullopt);
  EXPECT_FALSE(fs::exists(state_file()));

  // Moving off the themes ends the preview too.
  open();
  // This leaves dusk as the previewed theme.
  type("Theme: du");
  EXPECT_NE(app_->theme, before);
  // Four Backspaces cut "Theme: du" to "Theme", and the typing that follows makes the query
  // "Theme/rev". The selection is then no longer on a theme, so the original colours must be back
  // while the palette is still open.
  for (int i = 0; i < 4; ++i) key(press(Kind::Backspace));
  type("/rev");
  EXPECT_EQ(app_->theme, before);
}

TEST_F(PaletteApp, EnterOnAThemeAppliesAndRemembersIt) {
  open();
  type("dusk");
  // Unlike a preview, Enter changes three things: the colours, the active id and the state file.
  key(press(Kind::Enter));
  EXPECT_FALSE(app_->palette_open);
  EXPECT_EQ(app_->theme.accent, kelvo_term::Color::rgb(0x11, 0x22, 0x33));
  EXPECT_EQ(app_->active_theme_id, "dusk");
  EXPECT_EQ(kelvo_tui::theme::read_active_theme_from(state_file()), "dusk");
  EXPECT_EQ(events().back(), "theme: switched to dusk");

  // The next opening marks it active.
  open();
  type("dusk");
  EXPECT_EQ(selected_title(), "Theme: dusk (active)");
  // Esc returns to the theme that was applied, not to the one the app started with, because the
  // preview is undone to what was in force at this opening.
  key(press(Kind::Esc));
  EXPECT_EQ(app_->active_theme_id, "dusk");
  EXPECT_EQ(app_->theme.accent, kelvo_term::Color::rgb(0x11, 0x22, 0x33));
}

TEST_F(PaletteApp, ApplyingReportsMissingThemesAndUnwritableStateFiles) {
  const kelvo_tui::app::Theme before = app_->theme;
  // The id is looked up before anything changes, so an unknown theme costs one status line and
  // leaves the colours, the active id and the state file untouched.
  app_->apply_theme_by_id("nope");
  EXPECT_EQ(events(), (std::vector<std::string>{"theme: cannot load nope (not found or bad CSS)"}));
  EXPECT_EQ(app_->theme, before);
  EXPECT_EQ(app_->active_theme_id, std::nullopt);
  EXPECT_FALSE(fs::exists(state_file()));

  // The data folder is a file: the theme is in force, but not remembered.
  kelvo_base::write_file_atomic(data(), "not a folder");
  // Drops the line from the missing theme, so the two lines of the next call can be checked by
  // position.
  app_->recent_events.clear();
  app_->apply_theme_by_id("dawn");
  // The failure to save is reported first and the switch after it. The save failing does not undo
  // the theme or its active id.
  ASSERT_EQ(events().size(), 2u);
  EXPECT_TRUE(events()[0].starts_with("theme: persist failed: ")) << events()[0];
  EXPECT_EQ(events()[1], "theme: switched to dawn");
  EXPECT_EQ(app_->active_theme_id, "dawn");
}

TEST_F(PaletteApp, RequestActionsReportTheirOutcome) {
  // The count in the status line is taken from the skills in the answer, so this empty list gives
  // "0 skills" although a skill was named in the request.
  client_->results["skills/setEnabled"] = skills_result({});
  runtime_.block_on(app_->execute_palette_action(
      pa::SetSkillEnabled{kelvo_api::skills::skill_selector::Path{"/skills/lint/SKILL.md"}, false}));
  // Pins the exact wire form: the selector's kind is the outer key, and its value is wrapped in an
  // object of its own.
  EXPECT_EQ(client_->params_of("skills/setEnabled"),
            "{\"selector\":{\"path\":{\"path\":\"/skills/lint/SKILL.md\"}},\"enabled\":false}");
  client_->errors["skills/setExposure"] = kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt};
  runtime_.block_on(app_->execute_palette_action(pa::SetSkillExposure{
      kelvo_api::skills::skill_selector::Name{"lint"}, kelvo_api::skills::SkillExposure::DirectOnly}));

  // When the status request fails, the command stops there and automations/list is never sent;
  // "<not sent>" is what params_of gives for a method with no recorded request.
  client_->errors["automations/status"] = kelvo_protocol::JsonRpcError{-1, "off", std::nullopt};
  runtime_.block_on(app_->show_automations_status());
  EXPECT_EQ(client_->params_of("automations/list"), "<not sent>");
  // The error has to go, since it would otherwise win over the result scripted next.
  client_->errors.erase("automations/status");
  // The leased count is left at its default, which the summary prints as leased=0. The number of
  // definitions comes from the second request, the empty list.
  kelvo_protocol::AutomationsStatusResult status;
  status.scheduler_enabled = true;
  status.active_runs = 1;
  status.due_count = 2;
  client_->results["automations/status"] = kelvo_base::to_json(status);
  client_->results["automations/list"] = kelvo_base::parse_json("{\"automations\":[]}");
  runtime_.block_on(app_->show_automations_status());

  // One comparison covers all four calls, so their lines must also appear in the order the calls
  // were made, with nothing in between.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "skills: updated enabled state (0 skills)",
                          "skills/setExposure failed: Method not found",
                          "automations/status failed: off",
                          "automations: scheduler enabled; 0 definitions; active=1, due=2, leased=0",
                      }));
}

TEST_F(PaletteApp, ThreadAndVoiceModelEntriesOpenTheThreadAndSaveTheModel) {
  // The thread row loads the thread in place: its failure comes from the load.
  client_->errors["thread/resume"] = kelvo_protocol::JsonRpcError{-32000, "store offline", std::nullopt};
  runtime_.block_on(
      kelvo_tui::testing::answered(*app_, app_->execute_palette_action(pa::OpenThread{"thread-2"})));
  // The thread was asked for by the id the entry carried, so the failure reported next belongs to
  // that load.
  EXPECT_NE(client_->params_of("thread/resume").find("thread-2"), std::string::npos);
  EXPECT_EQ(events().back(), "error: thread resume failed: store offline");

  ::setenv("KELVO_CONFIG_DIR", data().c_str(), 1);
  // The variable sends the saved configuration to the scratch data folder. It belongs to the whole
  // process, so it is set around this one call and removed straight after, before other tests can
  // see it.
  runtime_.block_on(app_->execute_palette_action(pa::SetVoiceModel{"openai", "whisper-1"}));
  ::unsetenv("KELVO_CONFIG_DIR");
  EXPECT_EQ(app_->voice.provider, "openai");
  EXPECT_EQ(app_->voice.model, "whisper-1");
  EXPECT_EQ(events().back(), "voice model: openai/whisper-1");
  const std::string saved = kelvo_base::read_file(data() / "config.toml");
  EXPECT_NE(saved.find("whisper-1"), std::string::npos) << saved;
}

TEST_F(PaletteApp, AcceptingClosesThePaletteAndCarriesTheEntryOut) {
  // The draft makes the result visible: the composer has to end up empty, and it would not if the
  // accepted command were merely inserted.
  app_->composer.insert_text("draft");
  open();
  type("/clear");
  key(press(Kind::Enter));
  EXPECT_FALSE(app_->palette_open);
  // The command ran, in place of being left in the composer to send.
  EXPECT_EQ(app_->composer.text(), "");

  // Gives the mode change an answer, so accepting the row below completes. The reason sent with
  // the request identifies the palette as its origin.
  client_->results["thread/set_mode"] = kelvo_base::parse_json("{}");
  open();
  type("plan mode");
  EXPECT_EQ(selected_title(), "plan mode");
  key(press(Kind::Enter));
  EXPECT_NE(client_->params_of("thread/set_mode").find("\"reason\":\"palette mode switcher\""), std::string::npos)
      << client_->params_of("thread/set_mode");

  // ShowSkills reopens on the skills alone, whatever the filter was.
  app_->palette_source_filter = "themes";
  // A query and a filter from elsewhere are planted, as both must be replaced when the skills are
  // shown.
  app_->palette_query = "x";
  runtime_.block_on(app_->accept_palette_action(pa::ShowSkills{}));
  EXPECT_TRUE(app_->palette_open);
  EXPECT_EQ(app_->palette_query, "");
  EXPECT_EQ(app_->palette_source_filter, "skills");
  // The fixture's one skill gives three rows under this source, the toggle among them.
  EXPECT_EQ(app_->palette_matches().size(), 3u);
}

TEST_F(PaletteApp, DesktopCommandsOpenFilterAndChooseByIds) {
  using kelvo_tui::app::handle_native_command;
  runtime_.block_on(handle_native_command(*app_, native_input::OpenPalette{}));
  EXPECT_TRUE(app_->palette_open);
  // Choosing a source also puts the selection back on the first row, so it cannot point into the
  // list shown before.
  runtime_.block_on(handle_native_command(*app_, native_input::SetPaletteSource{"modes"}));
  EXPECT_EQ(app_->palette_source_filter, "modes");
  EXPECT_EQ(app_->palette_list_state.selected, 0u);

  const auto view = kelvo_tui::app::native_palette_view(*app_);
  ASSERT_TRUE(view);
  // There are four rows under modes, which is also why drawing later clamps a selection of 10 to
  // row 3.
  ASSERT_EQ(view->rows.size(), 4u);
  EXPECT_EQ(view->rows[0].source, "modes");
  // The current mode (default) is marked active.
  EXPECT_TRUE(std::any_of(view->rows.begin(), view->rows.end(),
                          [](const auto& r) { return r.id == "default" && r.active; }));
  // Every source stays listed while one filters, sorted, each once.
  EXPECT_GT(view->sources.size(), 2u);
  EXPECT_TRUE(std::is_sorted(view->sources.begin(), view->sources.end()));
  EXPECT_EQ(std::adjacent_find(view->sources.begin(), view->sources.end()), view->sources.end());
  for (const char* source : {"modes", "commands"}) {
    EXPECT_TRUE(std::any_of(view->sources.begin(), view->sources.end(),
                            [&](const auto& s) { return s.first == source && !s.second.empty(); }))
        << source;
  }

  // An entry outside the current matches is stale: nothing happens.
  runtime_.block_on(handle_native_command(*app_, native_input::ChoosePaletteEntry{"commands", "clear"}));
  EXPECT_TRUE(app_->palette_open);
  app_->composer.insert_text("draft");
  // Lifting the filter brings the commands back among the matches, so the same pair of source and
  // id that was ignored a moment ago is now accepted and run.
  runtime_.block_on(handle_native_command(*app_, native_input::SetPaletteSource{std::nullopt}));
  runtime_.block_on(handle_native_command(*app_, native_input::ChoosePaletteEntry{"commands", "clear"}));
  EXPECT_FALSE(app_->palette_open);
  EXPECT_EQ(app_->composer.text(), "");
  // A closed palette gives no view at all, as opposed to a view without rows.
  EXPECT_EQ(kelvo_tui::app::native_palette_view(*app_), std::nullopt);

  // A dialog that opened since keeps the desktop's palette commands out.
  app_->confirm_dialog = kelvo_tui::app::ConfirmDialogState::confirmation(
      kelvo_tui::app::ConfirmDialogState::Kind::Quit);
  runtime_.block_on(handle_native_command(*app_, native_input::OpenPalette{}));
  EXPECT_FALSE(app_->palette_open);
}

// The window's Up, Down and Return over the palette act only while the
// palette it showed still has the keys: on the same page and with no panel
// in front. Return takes the session's selection, where text typed just
// before it has moved it (InsertText puts the entry into the composer).
TEST_F(PaletteApp, TheWindowsPaletteKeysActOnlyOnThePaletteTheyName) {
  using kelvo_tui::app::handle_native_command;
  set_entries({{"commands", "alpha"}, {"commands", "beta"}, {"commands", "gamma"}});
  const auto run = [&](kelvo_tui::app::NativeInput input) {
    runtime_.block_on(handle_native_command(*app_, std::move(input)));
  };
  // The first field names the page the window was showing, with nullopt for the plain list; the
  // second is true for down. No row is selected yet, which counts as row 0, so the move lands on
  // beta.
  run(native_input::MovePaletteSelection{std::nullopt, true});
  EXPECT_EQ(selected_title(), "beta");
  run(native_input::MovePaletteSelection{std::string("models"), true});  // another page
  run(native_input::AcceptPaletteSelection{std::string("models")});
  EXPECT_EQ(selected_title(), "beta");
  EXPECT_TRUE(app_->palette_open);
  app_->shortcuts_open = true;  // a panel in front has the keys
  run(native_input::MovePaletteSelection{std::nullopt, true});
  run(native_input::AcceptPaletteSelection{std::nullopt});
  EXPECT_EQ(selected_title(), "beta");
  EXPECT_TRUE(app_->palette_open);
  // Had either Return been carried out, the entry's title would be in the composer.
  EXPECT_EQ(app_->composer.text(), "");
  app_->shortcuts_open = false;
  // The query leaves gamma as the match, so Return takes gamma although the last highlight the
  // window moved to was beta.
  type("gam");  // typed as keys: the selection follows the query
  run(native_input::AcceptPaletteSelection{std::nullopt});
  EXPECT_FALSE(app_->palette_open);
  EXPECT_EQ(app_->composer.text(), "gamma");
  // A late Return once the palette has closed changes nothing.
  run(native_input::AcceptPaletteSelection{std::nullopt});
  EXPECT_EQ(app_->composer.text(), "gamma");
}

// Down, Up and Return over the palette are its operations, whether the
// terminal's keys or the window's commands call them: the theme preview
// follows the highlight both ways, and Return applies the one highlighted.
TEST_F(PaletteApp, TheKeysAndTheWindowsCommandsMoveAndAcceptAlike) {
  using kelvo_tui::app::handle_native_command;
  const kelvo_term::Color dawn = kelvo_term::Color::rgb(0x44, 0x55, 0x66);
  const kelvo_term::Color dusk = kelvo_term::Color::rgb(0x11, 0x22, 0x33);
  const kelvo_tui::app::Theme before = app_->theme;
  // The same steps run once through keys and once through commands, with the same expectations, so
  // any difference between the two ways in shows up under its trace name.
  for (const bool by_key : {true, false}) {
    SCOPED_TRACE(by_key ? "keys" : "commands");
    const auto move = [&](bool down) {
      if (by_key) {
        key(press(down ? Kind::Down : Kind::Up));
      } else {
        runtime_.block_on(handle_native_command(*app_, native_input::MovePaletteSelection{std::nullopt, down}));
      }
    };
    open();
    type("Theme: d");
    ASSERT_EQ(selected_title(), "Theme: dawn");
    move(true);
    EXPECT_EQ(selected_title(), "Theme: dusk");
    EXPECT_EQ(app_->theme.accent, dusk);
    move(true);  // past the last row: round to the first
    EXPECT_EQ(selected_title(), "Theme: dawn");
    EXPECT_EQ(app_->theme.accent, dawn);
    // dawn is the first row, so moving up wraps to dusk and the preview has to follow backwards as
    // well.
    move(false);
    EXPECT_EQ(app_->theme.accent, dusk);
    if (by_key) {
      key(press(Kind::Enter));
    } else {
      runtime_.block_on(handle_native_command(*app_, native_input::AcceptPaletteSelection{std::nullopt}));
    }
    EXPECT_FALSE(app_->palette_open);
    EXPECT_EQ(app_->active_theme_id, "dusk");
    EXPECT_EQ(app_->theme.accent, dusk);
    // Back to no theme chosen, for the other road.
    app_->theme = before;
    // The second pass must start like the first. With dusk still active its row would read "Theme:
    // dusk (active)" and the title checks would fail.
    app_->active_theme_id.reset();
    fs::remove(state_file());
  }
}

}  // namespace

namespace {

TEST_F(PaletteApp, PaletteDrawsUnderTheConfirmDialog) {
  open();
  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 100, 40});
  kelvo_term::Frame f(buf, buf.area());
  app_->render(f);
  // Reads the buffer by reference, so each call reflects the latest frame. The line break after
  // each row keeps text from matching across the edge of two rows.
  auto text = [&buf] {
    std::string all;
    for (std::uint16_t y = 0; y < 40; ++y) {
      for (std::uint16_t x = 0; x < 100; ++x) all += buf.at(x, y).symbol;
      all += '\n';
    }
    return all;
  };
  EXPECT_NE(text().find(" Command palette "), std::string::npos);
  EXPECT_EQ(buf.at(7, 11).symbol, "╭");

  // Each frame clamps the selection to its matches.
  for (int i = 0; i < 7; ++i) key(press(Kind::Tab));  // chrome, commands, files, knowledge, media, memories, modes
  ASSERT_EQ(app_->palette_source_filter, "modes");
  // Sets the index directly, past the end of the four rows, so that nothing but the drawing can
  // correct it.
  app_->palette_list_state.selected = 10;
  app_->render(f);
  EXPECT_EQ(app_->palette_list_state.selected, 3u);

  app_->confirm_dialog = kelvo_tui::app::ConfirmDialogState::confirmation(
      kelvo_tui::app::ConfirmDialogState::Kind::Quit);
  // Keeps a copy of the frame drawn without the dialog, as the next render overwrites the buffer
  // in place. The palette stays open throughout.
  kelvo_term::Buffer before = buf;
  app_->render(f);
  // The dialog is drawn last: the palette's box is covered where they meet.
  const kelvo_term::Rect box = kelvo_tui::app::frame::dialog_box(buf.area(), 8);
  // Compares two neighbouring cells at the dialog's left edge, joined into one string, so a change
  // in either is enough to show that the dialog covers what the palette drew there.
  EXPECT_NE(buf.at(box.x, box.y + 2).symbol + buf.at(box.x + 1, box.y + 2).symbol,
            before.at(box.x, box.y + 2).symbol + before.at(box.x + 1, box.y + 2).symbol);
}

}  // namespace
