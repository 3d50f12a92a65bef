// The provider popup over a scripted app server, driven by keys: opening,
// titles, movement, Esc, clearing keys and signing out, the API-key prompt,
// Enter on its rows, provider choice with sign-in, and the drawn rows.
#include <gtest/gtest.h>

#include <thread>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/palette/entries.hpp"
#include "kelvo_tui/app/pickers/menu_items.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "key_support.hpp"
#include "pickers_support.hpp"
#include "scripted_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace pk = kelvo_tui::app::pickers;
namespace mi = pk::menu_item;
using kelvo_base::Json;
using kelvo_term::KeyCode;
using kelvo_tui::app::TuiApp;
using kelvo_tui::testing::ScriptedClient;
using pk::ProviderMenu;
using Kind = KeyCode::Kind;

using kelvo_tui::testing::press;

using kelvo_tui::testing::provider;

// Local (no auth, two models, "big" with efforts), DeepSeek (key missing),
// Codex (not signed in) and Mystery (signed in, no sign-in row).
kelvo_protocol::ProvidersListResult providers() {
  // The active model must be one of the models below, because the Models menu opens with its row
  // highlighted.
  kelvo_protocol::ProvidersListResult list;
  list.active_provider = "local";
  list.active_model = "tiny";
  auto local = provider("local", "Local", pk::ProviderAuthType::None, true, {"tiny", "big"});
  // Index 1 is "big". Its efforts are what put the Reasoning menu between choosing the model and
  // sending the selection.
  local.models[1].supported_reasoning = {{"low", "Quick"}, {"high", "Deep"}};
  // Tests reach into this list by position, local at 0 and codex at 2, so a new provider belongs
  // at the end.
  list.providers = {local, provider("deepseek", "DeepSeek", pk::ProviderAuthType::ApiKey, false, {"ds-chat"}),
                    provider("codex", "Codex", pk::ProviderAuthType::OAuth, false, {"gpt-5"}),
                    provider("mystery", "Mystery", pk::ProviderAuthType::OAuth, true, {})};
  return list;
}

// Builds the server's reply to model/select. The choice appears twice, in the plain fields and in
// the manual selection mode, so both are filled from the same arguments and cannot disagree.
Json select_answer(std::string provider, std::string model, std::optional<std::string> reasoning) {
  kelvo_protocol::ModelSelectResult result;
  result.provider = provider;
  result.model = model;
  result.reasoning = reasoning;
  result.selection_mode = kelvo_api::inference_routing::model_selection_mode::Manual{provider, model, reasoning};
  return kelvo_base::to_json(result);
}

// Gives each test its own app, scripted server and project folder. Calls into the app run to
// completion on runtime_, so a test can check the state right after a key; a sign-in is the
// exception and needs settle_sign_in.
class ProviderPopup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist before the app starts in it, and the client is given the same path
    // for its thread.
    fs::create_directories(scratch_.path() / "project");
    client_ = kelvo_tui::testing::new_thread_client("thread-1", (scratch_.path() / "project").string());
    app_ = runtime_.block_on(TuiApp::start_in_project(
        client_, kelvo_tui::app::ProjectRoot(kelvo_tui::app::project_root::Local{scratch_.path() / "project"}), "",
        kelvo_tui::app::tui_startup::New{}, nullptr));
    // A method with no entry in results is answered with "Method not found", which several tests
    // use as their failure case.
    client_->results["providers/list"] = kelvo_base::to_json(providers());
    // Starting the app sends requests and may log events. Both records are emptied so that tests
    // see just what their own keys cause.
    client_->sent.clear();
    app_->recent_events.clear();
  }

  void key(kelvo_term::KeyEvent event) { runtime_.block_on(app_->handle_key_event(event)); }
  // Sends one key for each char, so it is good for ASCII alone: a multi-byte character would
  // arrive as several wrong keys.
  void type(std::string_view text) {
    for (char c : text) key(press(static_cast<char32_t>(c)));
  }
  // Ctrl+P is a toggle. With the popup already open this closes it, and two calls in a row reopen
  // it with a freshly fetched list.
  void open() { key(press(U'p', kelvo_term::kControl)); }
  std::string highlighted() const {
    const auto rows = app_->filtered_provider_menu_items();
    if (!app_->provider_list_state.selected || *app_->provider_list_state.selected >= rows.size()) return "<none>";
    return pk::label(rows[*app_->provider_list_state.selected]);
  }
  // Moves the highlight to the row with this label.
  void highlight(std::string_view wanted) {
    // Writes the selection directly and sends no key, so it must search the same filtered rows
    // that Enter will use. The first row with the label wins.
    const auto rows = app_->filtered_provider_menu_items();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (pk::label(rows[i]) == wanted) {
        app_->provider_list_state.selected = i;
        return;
      }
    }
    // Ends this helper but not the test that called it. The test goes on with the old highlight,
    // so later failures there may just follow from this one.
    FAIL() << "no row " << wanted;
  }
  // Collects notices and system lines in timeline order, so back() is the newest message shown to
  // the user.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& item : app_->timeline.items()) {
      if (std::holds_alternative<kelvo_tui::app::timeline::Notice>(item.value) ||
          std::holds_alternative<kelvo_tui::app::timeline::System>(item.value)) {
        out.emplace_back(item.text());
      }
    }
    return out;
  }
  // Copies the log into a vector. Calling back() on it needs at least one event, which holds where
  // the step before must have logged one.
  std::vector<std::string> events() const { return {app_->recent_events.begin(), app_->recent_events.end()}; }
  // What the loop does each round until the spawned sign-in has answered.
  void settle_sign_in() {
    // Polls at most 1000 times and sleeps a millisecond when nothing has arrived, so a sign-in
    // that never answers fails the check below instead of hanging the run.
    for (int i = 0; i < 1000 && app_->pending_sign_in; ++i) {
      if (!runtime_.block_on(app_->poll_provider_sign_in())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(app_->pending_sign_in);
  }

  // Members are destroyed in reverse order: the app goes first, while the client, the runtime and
  // the folder still exist. Keep app_ last.
  kelvo_base::testing::TempDir scratch_;
  kelvo_base::Runtime runtime_;
  std::shared_ptr<ScriptedClient> client_;
  std::unique_ptr<TuiApp> app_;
};

TEST_F(ProviderPopup, OpensOnTheMainMenuAndClosesWithCtrlP) {
  open();
  ASSERT_TRUE(app_->provider_menu_open) << ::testing::PrintToString(events());
  // Opening costs exactly one request.
  EXPECT_EQ(client_->methods(), (std::vector<std::string>{"providers/list"}));
  EXPECT_EQ(app_->provider_popup_title(), " Menu (Enter select, Esc close) ");
  EXPECT_EQ(highlighted(), "Models");
  EXPECT_EQ(app_->provider_menu_items.size(), 12u);
  key(press(Kind::Up));  // wraps
  EXPECT_EQ(highlighted(), "Plugin marketplaces");
  // The second Ctrl+P finds the popup open and closes it, so the open() further down starts from a
  // closed popup again.
  open();
  EXPECT_FALSE(app_->provider_menu_open);

  // The good result from SetUp is still in place; an entry in errors takes precedence over it.
  client_->errors["providers/list"] = kelvo_protocol::JsonRpcError{-32000, "down", std::nullopt};
  open();
  // Without a list there is nothing to show, so the popup stays closed and the reason goes to the
  // event log.
  EXPECT_FALSE(app_->provider_menu_open);
  EXPECT_EQ(events().back(), "error: providers/list failed: down");
}

// The list's active model is the server's default for new threads: a thread
// running a model of its own keeps it in the footer; one that names none
// takes the list's.
TEST_F(ProviderPopup, OpeningKeepsTheThreadsOwnModel) {
  // The first three values are what the thread runs before the popup opens, the last three what
  // must be left afterwards. An empty effort is filled with the list's "low" when the thread runs
  // the list's own model, as in the second case. A thread on mock-model keeps its empty effort,
  // since "low" belongs to another model.
  const struct {
    std::string provider, model, reasoning;
    std::string want_provider, want_model, want_reasoning;
  } cases[] = {
      {"mock", "mock-model", "", "mock", "mock-model", ""},
      {"local", "tiny", "", "local", "tiny", "low"},
      {"local", "tiny", "high", "local", "tiny", "high"},
      {"", "", "", "local", "tiny", "low"},
  };
  kelvo_protocol::ProvidersListResult list = providers();
  list.active_reasoning = "low";
  client_->results["providers/list"] = kelvo_base::to_json(list);
  for (const auto& c : cases) {
    app_->provider_id = c.provider;
    app_->model_id = c.model;
    app_->reasoning_effort = c.reasoning;
    open();
    ASSERT_TRUE(app_->provider_menu_open);
    EXPECT_EQ(app_->provider_id, c.want_provider) << c.provider << "/" << c.model;
    EXPECT_EQ(app_->model_id, c.want_model) << c.provider << "/" << c.model;
    EXPECT_EQ(app_->reasoning_effort, c.want_reasoning) << c.provider << "/" << c.model;
    // Closes the popup again; otherwise the next round's open() would close it instead of fetching
    // the list.
    open();
  }
}

TEST_F(ProviderPopup, CtrlKMovesInThePopupAndThePaletteClosesIt) {
  open();
  // Ctrl+K moves up while the popup is open, here from the first row round to the last, and must
  // not open the palette as well.
  key(press(U'k', kelvo_term::kControl));
  EXPECT_EQ(highlighted(), "Plugin marketplaces");
  EXPECT_FALSE(app_->palette_open);
  // Called directly, because the popup takes Ctrl+K for itself.
  runtime_.block_on(app_->open_palette(std::nullopt));
  EXPECT_TRUE(app_->palette_open);
  EXPECT_FALSE(app_->provider_menu_open);
}

TEST_F(ProviderPopup, FilterThenEscClearsThenGoesBack) {
  open();
  key(press(Kind::Enter));  // Models
  ASSERT_EQ(app_->provider_menu, ProviderMenu::Models);
  EXPECT_EQ(highlighted(), "kelvo/local/tiny");  // the active model
  type("big");
  EXPECT_EQ(highlighted(), "kelvo/local/big");
  // The text is added to the filter, which now reads "bigzzz" and matches nothing.
  type("zzz");
  EXPECT_EQ(highlighted(), "<none>");
  // Moving in an empty list must leave the selection empty rather than point at a row that is not
  // there.
  key(press(Kind::Down));
  EXPECT_EQ(highlighted(), "<none>");
  // Esc undoes one thing at a time: first the filter, then the submenu, then the popup. Here the
  // menu has to stay where it is.
  key(press(Kind::Esc));
  EXPECT_EQ(app_->provider_menu, ProviderMenu::Models);
  EXPECT_TRUE(app_->provider_query.empty());
  key(press(Kind::Esc));
  EXPECT_EQ(app_->provider_menu, ProviderMenu::Main);
  key(press(Kind::Esc));
  EXPECT_FALSE(app_->provider_menu_open);
}

TEST_F(ProviderPopup, DownSkipsHeadingsAndWraps) {
  open();
  key(press(Kind::Enter));
  // Down walks every selectable row once and comes back round; headings
  // are never highlighted.
  std::vector<std::string> seen = {highlighted()};
  // Runs until the first row comes round again; the size check lets the loop start while first and
  // last are the same entry. The limit of 20 stops it if the highlight never returns, and the
  // assertion below then fails.
  for (int i = 0; i < 20 && (seen.size() == 1 || seen.back() != seen.front()); ++i) {
    key(press(U'j', kelvo_term::kControl));
    seen.push_back(highlighted());
  }
  ASSERT_EQ(seen.back(), "kelvo/local/tiny");
  EXPECT_EQ(seen[1], "kelvo/local/big");
  // The last entry repeats the first, so the one before it is the bottom row of the menu.
  EXPECT_EQ(seen[seen.size() - 2], "Back");
  for (const auto& label : seen) EXPECT_EQ(label.find("\u2500"), std::string::npos) << label;
  key(press(Kind::Up));
  EXPECT_EQ(highlighted(), "Back");
}

TEST_F(ProviderPopup, ModelWithEffortsOpensReasoningThenSelects) {
  client_->results["model/select"] = select_answer("local", "big", "high");
  open();
  key(press(Kind::Enter));
  highlight("kelvo/local/big");
  key(press(Kind::Enter));
  ASSERT_EQ(app_->provider_menu, ProviderMenu::Reasoning);
  // Choosing a model that has efforts just opens the next menu; nothing is sent until an effort is
  // chosen.
  EXPECT_EQ(client_->params_of("model/select"), "<not sent>");
  // The menu opens on its first effort, "low - Quick", so one step down reaches "high - Deep".
  key(press(Kind::Down));
  EXPECT_EQ(highlighted(), "high - Deep");
  key(press(Kind::Enter));
  EXPECT_FALSE(app_->provider_menu_open);
  // The request is compared as text, so the order of its fields counts as well.
  EXPECT_EQ(client_->params_of("model/select"),
            R"({"selection":{"type":"manual","backend":"kelvo","provider":"local","model":"big","reasoning":"high"}})");
  EXPECT_EQ(app_->model_id, "big");
  EXPECT_EQ(app_->reasoning_effort, "high");
}

// On the desktop Enter on an effort shows the model switch (no panel) before
// the selection is sent; Enter on "Back" shows nothing of the kind.
TEST_F(ProviderPopup, OnTheDesktopAnEffortChoiceShowsTheSwitchFirst) {
  client_->results["model/select"] = select_answer("local", "big", "high");
  // Holds both ends: the app publishes through the surface, and the test reads the latest state
  // from the view.
  auto ends = kelvo_tui::app::NativeSurface::create();
  kelvo_tui::app::present_on_desktop(*app_, ends.surface);
  const auto desktop_key = [&](kelvo_term::KeyEvent event) { runtime_.block_on(app_->handle_key_event(event)); };
  const auto published = [&] {
    const auto latest = ends.view.borrow();
    // Empty until something has been published, which is how the step on Back shows that no switch
    // was announced.
    return latest ? *latest : kelvo_tui::app::SharedViewState();
  };
  open();
  key(press(Kind::Enter));
  highlight("kelvo/local/big");
  key(press(Kind::Enter));
  ASSERT_EQ(app_->provider_menu, ProviderMenu::Reasoning);
  highlight("Back");
  desktop_key(press(Kind::Enter));
  EXPECT_FALSE(published());

  // Back has returned to the Models menu, so the model's row can be found again without reopening
  // the popup.
  highlight("kelvo/local/big");
  key(press(Kind::Enter));
  ASSERT_EQ(app_->provider_menu, ProviderMenu::Reasoning);
  highlight("high - Deep");
  desktop_key(press(Kind::Enter));
  // Keeps hold of the published state, which does not follow the app's later changes. That is why
  // it can still show the old model while the app already runs "big".
  const kelvo_tui::app::SharedViewState shown = published();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->switching_model);
  EXPECT_FALSE(shown->panel);
  EXPECT_NE(shown->model_details.model, "big");  // published before the choice applied
  EXPECT_EQ(app_->model_id, "big");
}

// The key is typed into provider_query, the same field that holds the filter. It therefore has to
// be emptied on every way out, or it would turn up as filter text in the next menu.
TEST_F(ProviderPopup, ApiKeyProviderAsksForTheKeyAndNeverKeepsIt) {
  client_->results["providers/configure"] = Json({{"provider", "deepseek"}, {"authenticated", true}});
  open();
  highlight("Providers");
  key(press(Kind::Enter));
  ASSERT_EQ(app_->provider_menu, ProviderMenu::Providers);
  EXPECT_EQ(highlighted(), "Local");  // the active provider
  highlight("DeepSeek - paste API key");
  // What the title says about Delete depends on the highlighted row: "reset" for DeepSeek, "sign
  // out" for an OAuth provider such as Mystery, and "clear" for Local.
  EXPECT_EQ(app_->provider_popup_title(), " Providers (Enter select, Delete reset, Esc back) ");
  key(press(Kind::Enter));
  ASSERT_EQ(app_->provider_menu, ProviderMenu::ApiKey);
  EXPECT_EQ(notices().back(), "open https://platform.deepseek.com/api_keys and copy an API key for DeepSeek.");
  type("sk-1");
  // Esc forgets the key before anything else.
  key(press(Kind::Esc));
  EXPECT_TRUE(app_->provider_query.empty());
  // The spaces around the key must be gone from the request below.
  type(" sk-2 ");
  key(press(Kind::Enter));
  EXPECT_EQ(client_->params_of("providers/configure"), R"({"provider":"deepseek","api_key":"sk-2"})");
  EXPECT_TRUE(app_->provider_query.empty());
  // The menu also lets go of the provider it was asking for, so later typing cannot be taken as a
  // key.
  EXPECT_FALSE(app_->api_key_provider);
  EXPECT_EQ(app_->provider_menu, ProviderMenu::Main);  // reopened on a fresh list
  EXPECT_EQ(notices().back(), "configured API key for DeepSeek.");

  // An empty key sends nothing.
  highlight("Providers");
  key(press(Kind::Enter));
  highlight("DeepSeek - paste API key");
  key(press(Kind::Enter));
  // Emptied after the way into the prompt, so the check below covers Enter alone.
  client_->sent.clear();
  key(press(Kind::Enter));
  EXPECT_TRUE(client_->sent.empty());
  EXPECT_EQ(events().back(), "error: API key is required.");
}

// Ctrl+D belongs to the providers list only while nothing covers it; the
// quit shortcut may take it everywhere else.
TEST_F(ProviderPopup, TheProvidersListInFrontOwnsCtrlD) {
  // With the popup closed there is no list that could own the key.
  EXPECT_FALSE(app_->provider_list_in_front());
  open();
  EXPECT_FALSE(app_->provider_list_in_front());  // the main menu
  highlight("Providers");
  key(press(Kind::Enter));
  ASSERT_EQ(app_->provider_menu, ProviderMenu::Providers);
  EXPECT_TRUE(app_->provider_list_in_front());
  app_->confirm_dialog = kelvo_tui::app::ConfirmDialogState::confirmation(kelvo_tui::app::ConfirmDialogState::Kind::Quit);
  EXPECT_FALSE(app_->provider_list_in_front());
  // Removed before the palette is opened, so that each cover is shown to be enough by itself.
  app_->confirm_dialog.reset();
  app_->palette_open = true;
  EXPECT_FALSE(app_->provider_list_in_front());
}

TEST_F(ProviderPopup, OAuthSignInOutcomes) {
  struct Case {
    const char* name;
    // With no answer the client reports an unknown method, which is the failing case.
    std::optional<Json> answer;
    std::vector<std::string> methods;
    // The reply names no effort, so the text after "with reasoning" is empty and just the full
    // stop follows.
    std::string last_notice;
    bool open_after;
  } cases[] = {
      {"signed in with an account: selected",
       Json({{"signed_in", true}, {"account_id", "me"}}),
       {"auth/codex/login", "model/select", "model/select"},
       "switched model to kelvo/codex/gpt-5 with reasoning .",
       false},
      {"not signed in: nothing selected, still on Providers",
       Json({{"signed_in", false}}),
       {"auth/codex/login"},
       "signed out of Codex.",
       true},
      {"unknown method: not selected, closed", std::nullopt, {"auth/codex/login"}, "opening browser for Codex sign-in.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the previous round's answer; without this the last case would sign in instead of
    // failing.
    client_->results.erase("auth/codex/login");
    if (c.answer) client_->results["auth/codex/login"] = *c.answer;
    client_->results["model/select"] = select_answer("codex", "gpt-5", std::nullopt);
    open();
    highlight("Providers");
    key(press(Kind::Enter));
    // The label is the same in every round, even after a successful sign-in, because the scripted
    // list goes on reporting codex as not authenticated.
    highlight("Codex - sign in");
    // Emptied here so that the method list starts with the login and leaves out the providers/list
    // request from opening.
    client_->sent.clear();
    key(press(Kind::Enter));
    // The sign-in runs in the background: the popup stays and takes keys.
    EXPECT_EQ(notices().back(), "opening browser for Codex sign-in.");
    // Checked before settling: the key handler has returned while the login is still waiting for
    // its answer.
    ASSERT_TRUE(app_->pending_sign_in);
    EXPECT_TRUE(app_->provider_menu_open);
    settle_sign_in();
    EXPECT_EQ(client_->methods(), c.methods);
    EXPECT_EQ(client_->params_of("auth/codex/login"), "{}");
    EXPECT_EQ(notices().back(), c.last_notice);
    EXPECT_EQ(app_->provider_menu_open, c.open_after);
    if (c.open_after) {
      EXPECT_EQ(app_->provider_menu, ProviderMenu::Providers);
    }
    // Leaves the popup closed whichever way the round ended. If it was open, the first call closes
    // it; if it was closed, the first call opens it and the second closes it.
    open();
    if (app_->provider_menu_open) open();
  }
  // The failure goes to the event log, not the timeline, which is why the last notice of that
  // round is still the one about the browser.
  EXPECT_EQ(events().back(), "error: Codex auth failed: Method not found");
}

TEST_F(ProviderPopup, EscLeavesARunningSignIn) {
  client_->results["auth/codex/login"] = Json({{"signed_in", true}});
  client_->results["model/select"] = select_answer("codex", "gpt-5", std::nullopt);
  open();
  highlight("Providers");
  key(press(Kind::Enter));
  highlight("Codex - sign in");
  key(press(Kind::Enter));
  // While a sign-in is pending Esc closes the whole popup instead of going back one menu, and it
  // does not cancel the request.
  key(press(Kind::Esc));
  EXPECT_FALSE(app_->provider_menu_open);
  EXPECT_EQ(events().back(), "sign-in for Codex is still running on the server");
  settle_sign_in();
  // The answer still takes effect with the popup closed: the app moves to codex.
  EXPECT_EQ(app_->provider_id, "codex");
}

TEST_F(ProviderPopup, DeleteClearsOrSignsOutThenReloads) {
  client_->results["providers/clear"] = Json({{"provider", "deepseek"}});
  client_->results["auth/codex/logout"] = Json::object();
  open();
  highlight("Providers");
  key(press(Kind::Enter));
  highlight("DeepSeek - paste API key");
  client_->sent.clear();
  key(press(Kind::Delete));
  // The clear has to come before the reload, or the menu would show the state from before it.
  EXPECT_EQ(client_->methods(), (std::vector<std::string>{"providers/clear", "providers/list"}));
  EXPECT_EQ(notices().back(), "Cleared API key for DeepSeek.");
  // The highlight stays on the same provider after the reload instead of jumping back to the
  // active one.
  EXPECT_EQ(highlighted(), "DeepSeek - paste API key");

  // An OAuth provider without a sign-in row: an error, and still a reload.
  highlight("Mystery");
  EXPECT_EQ(app_->provider_popup_title(), " Providers (Enter select, Delete sign out, Esc back) ");
  client_->sent.clear();
  // Ctrl+D does the same as Delete in this list.
  key(press(U'd', kelvo_term::kControl));
  // No logout request goes out for a provider without a sign-in row; the reload happens all the
  // same.
  EXPECT_EQ(client_->methods(), (std::vector<std::string>{"providers/list"}));
  EXPECT_EQ(events().back(), "error: provider mystery requires OAuth; no logout flow is available");

  auto signed_in = providers();
  signed_in.providers[2].authenticated = true;
  client_->results["providers/list"] = kelvo_base::to_json(signed_in);
  // The first call closes the popup and the second opens it with the list that was just replaced.
  open();
  open();
  highlight("Providers");
  key(press(Kind::Enter));
  // Signed in without an auth detail, so the label is the bare name.
  highlight("Codex");
  client_->sent.clear();
  key(press(Kind::Delete));
  EXPECT_EQ(client_->methods(), (std::vector<std::string>{"auth/codex/logout", "providers/list"}));
  EXPECT_EQ(client_->params_of("auth/codex/logout"), "{}");
  EXPECT_EQ(notices().back(), "Logged out of Codex.");
  EXPECT_EQ(events().back(), "logged out of: codex");
}

TEST_F(ProviderPopup, SettingsRowsFlipThroughTheServer) {
  // The reply says the setting is on although the request will ask for off, so the test can tell
  // which of the two the app believes.
  client_->results["settings/set_file_backed_dynamic_context"] = Json({{"enabled", true}});
  client_->results["settings/set_default_mode"] = Json({{"default_mode", "plan"}});
  open();
  highlight("Settings");
  key(press(Kind::Enter));
  ASSERT_EQ(app_->provider_menu, ProviderMenu::Settings);
  ASSERT_EQ(app_->provider_menu_items.size(), 11u);
  // The row's position is fixed here because the editor test below reads the label at index 9.
  EXPECT_TRUE(std::holds_alternative<mi::ContextWindow>(app_->provider_menu_items[9]));
  highlight("File-backed dynamic context: on");
  key(press(Kind::Enter));
  // The answer decides, not the request.
  EXPECT_EQ(client_->params_of("settings/set_file_backed_dynamic_context"), R"({"enabled":false})");
  EXPECT_TRUE(app_->file_backed_dynamic_context);
  EXPECT_EQ(notices().back(), "file-backed dynamic context enabled.");
  EXPECT_FALSE(app_->provider_menu_open);

  open();
  highlight("Settings");
  key(press(Kind::Enter));
  highlight("Default mode: Plan");
  key(press(Kind::Enter));
  EXPECT_EQ(client_->params_of("settings/set_default_mode"), R"({"mode":"plan"})");
  // The new default also applies to the running app, and the main menu shows it when it is opened
  // again.
  EXPECT_EQ(app_->policy_mode, kelvo_api::policy_mode::PolicyMode::Plan);
  open();
  EXPECT_EQ(pk::label(app_->provider_menu_items[1]), "Plan mode: on");
}

TEST_F(ProviderPopup, ContextWindowEditorSavesThroughTheServer) {
  client_->results["settings/set_model_context_window"] =
      Json({{"model_context_window", 272000}, {"config_path", "/c/config.toml"}});
  open();
  highlight("Settings");
  key(press(Kind::Enter));
  highlight("GPT/Codex context window: default (500,000 tokens)");
  key(press(Kind::Enter));
  ASSERT_EQ(app_->provider_menu, ProviderMenu::ContextWindow);
  EXPECT_EQ(app_->provider_popup_title(), " GPT/Codex context window ");
  // Not a whole number, so the editor refuses it itself: the message appears and no request is
  // sent.
  type("12k");
  key(press(Kind::Enter));
  EXPECT_EQ(app_->context_settings.error, "Enter a positive whole number up to 4294967295, or clear to use default.");
  EXPECT_EQ(client_->params_of("settings/set_model_context_window"), "<not sent>");
  // Empties the input; otherwise the pasted digits would follow the rejected text.
  key(press(U'u', kelvo_term::kControl));
  // A paste often brings spaces and a line end with it. They must neither spoil the number nor
  // reach the server.
  app_->handle_paste(" 272000\n");
  key(press(Kind::Enter));
  EXPECT_EQ(client_->params_of("settings/set_model_context_window"), R"({"model_context_window":272000})");
  EXPECT_EQ(app_->context_settings.configured_window, 272000u);
  // Saving goes back to Settings, where the row already shows the new value, rather than closing
  // the popup.
  EXPECT_EQ(app_->provider_menu, ProviderMenu::Settings);
  EXPECT_EQ(pk::label(app_->provider_menu_items[9]), "GPT/Codex context window: 272,000 tokens");
  // Searching backwards from position 0 can match just at the start, so this checks the beginning
  // of the notice. The limit that follows depends on the current model and is left open.
  EXPECT_EQ(notices().back().rfind("GPT/Codex context window: 272,000 tokens (saved). Current model effective limit: ", 0),
            0u);

  // A failed save keeps the editor, its text and the message.
  client_->errors["settings/set_model_context_window"] = kelvo_protocol::JsonRpcError{-32000, "locked", std::nullopt};
  highlight("GPT/Codex context window: 272,000 tokens");
  key(press(Kind::Enter));
  // Ctrl+R saves at once, without Enter. The scripted error makes that save fail.
  key(press(U'r', kelvo_term::kControl));
  EXPECT_EQ(app_->provider_menu, ProviderMenu::ContextWindow);
  EXPECT_EQ(app_->context_settings.error, "Could not save context window: locked");
  // Nothing was typed this time: the editor opened with the saved number in it, and the failed
  // save left it there.
  EXPECT_EQ(app_->context_settings.input, "272000");
}

TEST_F(ProviderPopup, MarketplaceRowKeepsTheDraft) {
  app_->composer.insert_text("half typed");
  open();
  highlight("Plugin marketplaces");
  key(press(Kind::Enter));
  EXPECT_EQ(app_->provider_menu_items.size(), 10u);
  EXPECT_EQ(highlighted(), "Browse installable plugins");
  highlight("Cursor Marketplace - Cursor (cursor-plugins)");
  key(press(Kind::Enter));
  EXPECT_FALSE(app_->provider_menu_open);
  // The row does not run the command but writes it into the composer, ready to be sent.
  EXPECT_EQ(app_->composer.text(), "/marketplace refresh cursor-plugins");
  // The text that stood in the composer is set aside, so choosing a row does not cost the user an
  // unfinished message.
  EXPECT_EQ(app_->kept_draft, "half typed");
}

TEST_F(ProviderPopup, RunnersFailureLeavesBack) {
  open();
  highlight("Runners");
  key(press(Kind::Enter));
  EXPECT_EQ(app_->provider_menu, ProviderMenu::Runners);
  // The menu opens even though its list could not be fetched. Back is the row to land on, so the
  // user is not stuck in an empty menu.
  EXPECT_EQ(highlighted(), "Back");
  EXPECT_EQ(events().back(), "error: runners/list failed: Method not found");
  key(press(Kind::Enter));
  EXPECT_EQ(app_->provider_menu, ProviderMenu::Main);
}

TEST_F(ProviderPopup, DrawsMarkersAndNoControls) {
  auto list = providers();
  // A provider name comes from the server and may contain terminal control characters. Drawn
  // unchanged, this one could recolour the user's terminal.
  list.providers[0].name = "Lo\x1b[31mcal";
  client_->results["providers/list"] = kelvo_base::to_json(list);
  open();
  highlight("Providers");
  key(press(Kind::Enter));
  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 100, 30});
  app_->render_provider_popup(buf, buf.area());
  std::string screen;
  for (std::uint16_t y = 0; y < 30; ++y) {
    for (std::uint16_t x = 0; x < 100; ++x) screen += buf.at(x, y).symbol;
    // Ends every screen row, so a search below cannot match text that runs from one row into the
    // next.
    screen += '\n';
  }
  EXPECT_EQ(screen.find('\x1b'), std::string::npos);
  // Local is highlighted as the active provider, which is why the title says "clear" here.
  EXPECT_NE(screen.find("Providers (Enter select, Delete clear, Esc back)"), std::string::npos);
  EXPECT_NE(screen.find("\u2022 DeepSeek - paste API key"), std::string::npos);
  EXPECT_NE(screen.find("\u2039 Back"), std::string::npos);
  EXPECT_NE(screen.find(" / type to filter"), std::string::npos);
}

TEST_F(ProviderPopup, PaletteProcessRowsDoWhatPsDoes) {
  namespace pa = kelvo_tui::app::palette::palette_action;
  // None of these methods has a scripted reply, so each action fails, and the error names the
  // request it made.
  const std::pair<kelvo_tui::app::palette::PaletteAction, const char*> cases[] = {
      {pa::ShowProcesses{}, "processes/list"},
      {pa::ShowProcess{"proc-1"}, "processes/get"},
      {pa::StopProcess{"proc-1"}, "processes/stop"},
  };
  for (const auto& [action, method] : cases) {
    // Emptied in each round, so the list holds one request per action and the last check sees the
    // stop request alone.
    client_->sent.clear();
    runtime_.block_on(app_->execute_palette_action(action));
    EXPECT_EQ(client_->methods(), (std::vector<std::string>{method}));
    EXPECT_EQ(events().back(), "error: " + std::string(method) + " failed: Method not found");
  }
  EXPECT_NE(client_->params_of("processes/stop").find("proc-1"), std::string::npos);
}

}  // namespace
