// The Lumo page: its rows per screen, the tool's output read, every action
// against a fake `lumo` script that logs its arguments, and the busy screen
// taking only its own run's outcome.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/model/lumo.hpp"
#include "kelvo_desktop/model/switcher_choices.hpp"
#include "kelvo_desktop/tests/background_fake.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

namespace fs = std::filesystem;
namespace sw = kelvo_desktop::model::switcher;
namespace lm = kelvo_desktop::model::lumo;

// Name and visibility default to absent, so a case states just the fields its rows depend on. An
// absent name and an empty one are separate inputs; the list case below uses both, and both fall
// back to the id as the label.
lm::Machine machine(std::string id, std::string state, std::optional<std::string> name = std::nullopt,
                    std::optional<std::string> visibility = std::nullopt) {
  return lm::Machine{std::move(id), std::move(state), std::move(name), std::move(visibility)};
}

// Joins each row as "title | detail", so a whole screen compares as one list of strings. An empty
// detail still leaves the separator, which is why an expected row can read "Cancel | ".
std::vector<std::string> titles(const std::vector<sw::Row>& rows) {
  std::vector<std::string> out;
  for (const sw::Row& r : rows) out.push_back(r.title + " | " + r.detail);
  return out;
}

TEST(LumoRows, EachScreensRowsAndTheFilter) {
  using V = std::vector<std::string>;
  // Here q is the filter text. The query "bill" keeps the create row because its detail holds
  // "Billable", so the detail is searched as well as the title, and letter case does not matter.
  const struct {
    const char* name;
    lm::Screen screen;
    const char* q;
    V rows;
  } cases[] = {
      {"list labels by name, else id",
       lm::screen::MachineList{{machine("lm_a1", "running", "dev"), machine("lm_b2", "stopped", ""),
                                machine("lm_c3", "idle")}},
       "",
       {"dev | running \u00B7 lm_a1", "lm_b2 | stopped \u00B7 lm_b2", "lm_c3 | idle \u00B7 lm_c3",
        "New Lumo machine\u2026 | Private \u00B7 1 hour", "Refresh machines | Lumo"}},
      {"running machine", lm::screen::Detail{machine("lm_a1", "ready", "dev", "private")}, "",
       {"Connect to dev | private", "Set up current GitHub project and connect | Git clone",
        "Open Lumo desktop | Browser \u2197", "Stop machine\u2026 | Snapshot", "All Lumo machines | \u2039"}},
      {"stopped machine", lm::screen::Detail{machine("lm_b2", "stopped")}, "",
       {"Resume and connect to lm_b2 | Billable", "All Lumo machines | \u2039"}},
      {"other state", lm::screen::Detail{machine("lm_c3", "creating")}, "", {"All Lumo machines | \u2039"}},
      {"create filtered", lm::screen::CreateConfirm{}, "bill",
       {"Create private machine and open project | 1 hour \u00B7 Billable"}},
      {"stop confirm", lm::screen::StopConfirm{machine("lm_a1", "running")}, "",
       {"Cancel | ", "Stop lm_a1 and snapshot | Ends running jobs"}},
      {"failed", lm::screen::Failed{"Lumo list failed."}, "",
       {"Lumo list failed. \u00B7 Retry | Lumo", "Sign in to Lumo with Google | Browser",
        "Sign in to Lumo with GitHub | Browser", "Install Lumo CLI | Instructions \u2197"}},
      {"setup failed", lm::screen::SetupFailed{"No origin"}, "",
       {"No origin | Setup failed", "View Lumo machines | \u203A"}},
      {"busy is never filtered", lm::screen::Busy{nullptr, "Loading Lumo machines\u2026", false}, "zzz",
       {"Loading Lumo machines\u2026 | "}},
  };
  for (const auto& c : cases) EXPECT_EQ(titles(lm::rows(c.screen, c.q)), c.rows) << c.name;
  // The connect row opens the machine as a remote project.
  const auto detail = lm::rows(lm::screen::Detail{machine("lm_a1", "running")}, "");
  EXPECT_EQ(detail[0].choice.kind, sw::ChoiceKind::Connect);
  EXPECT_EQ(detail[0].choice.text, "lumo://lm_a1");
}

TEST(LumoClient, OutputLinesMarkersAndLinks) {
  // Progress text may surround the JSON, and when several lines parse the last one wins: here b,
  // not a.
  EXPECT_EQ(lm::client::last_json("Fetching\n{\"a\":1}\nnoise\n{\"b\":2}\n"), kelvo_base::parse_json("{\"b\":2}"));
  // Output without any JSON line gives an empty result instead of an exception.
  EXPECT_FALSE(lm::client::last_json("progress only\n\n"));
  // Either stream can carry the signed-out answer, and plain lines around it are skipped.
  EXPECT_TRUE(lm::client::signed_out("", "warning\n{\"status\": 401}\n"));
  EXPECT_TRUE(lm::client::signed_out("{\"code\":\"unauthorized\"}", ""));
  // Another code does not count, and neither does a status given as the string "401": it has to be
  // a number.
  EXPECT_FALSE(lm::client::signed_out("{\"code\":\"forbidden\"}", "{\"status\":\"401\"}"));
  const auto url = [](const char* json) { return lm::client::web_url(kelvo_base::parse_json(json), "url"); };
  EXPECT_EQ(url(R"({"url":"https://lumo.dev/login/abc"})"), "https://lumo.dev/login/abc");
  // Refused in turn: the bare host with and without a slash, a longer host that merely begins with
  // lumo.dev, plain http, a value that is not a string, and a missing key.
  for (const char* bad : {R"({"url":"https://lumo.dev/"})", R"({"url":"https://lumo.dev"})",
                          R"({"url":"https://lumo.dev.evil.com/x"})", R"({"url":"http://lumo.dev/x"})", R"({"url":7})",
                          R"({})"}) {
    EXPECT_THROW((void)url(bad), kelvo_base::Error) << bad;
  }
}

// A fake `lumo`: logs its arguments, answers each subcommand.
class LumoToolTest : public ::testing::Test {
 protected:
  // The folder "plain" holds no git checkout, which the Create and Setup cases rely on. The script
  // picks its answer by its third argument: "--no-update" comes from the context, "--json" is
  // added by the client, and then the subcommand follows. An extra leading argument would shift
  // that position and leave the calls unanswered.
  LumoToolTest() {
    fs::create_directories(dir.path() / "plain");
    // The stream is a temporary, so the script is written out and closed by the end of this
    // statement, before anything runs it. The script appends to the log, so successive runs pile
    // up in order.
    std::ofstream(tool) << "#!/bin/sh\n"
                           "echo \"$*\" >> '" << log.string() << "'\n"
                           "case \"$3\" in\n"
                           "  list) echo 'Fetching machines'\n"
                           "        echo '{\"sandboxes\":[{\"id\":\"lm_a1\",\"state\":\"running\",\"name\":\"dev\"},"
                           "{\"id\":\"lm_b2\",\"state\":\"stopped\",\"name\":null}]}' ;;\n"
                           "  new) echo '{\"sandbox\":{\"id\":\"lm_new1\"}}' ;;\n"
                           "  login) case \"$*\" in *--wait*) echo '{}' ;; *) echo '{\"url\":\"https://lumo.dev/auth/x\"}' ;; esac ;;\n"
                           "  desktop) echo '{\"viewerUrl\":\"https://elsewhere.example/x\"}' ;;\n"
                           "  stop) echo '{\"status\":401}' >&2; exit 1 ;;\n"
                           "  resume) echo '{\"code\":\"gone\"}'; exit 3 ;;\n"
                           "esac\n";
    // Without the execute bit the script could not be started as a program.
    fs::permissions(tool, fs::perms::owner_all);
    cx.lumo_cli.program = tool.string();
    cx.lumo_cli.args = {"--no-update"};
    // Records each destination before judging it, so a rejected one would be listed too. The ids
    // the script returns contain an underscore and therefore pass.
    cx.check_destination = [this](const std::string& d) {
      checked.push_back(d);
      if (d.find('_') == std::string::npos) throw kelvo_base::Error("Invalid Lumo destination");
    };
  }
  // Blocks until the asynchronous action has finished, so the tests can read its outcome, or catch
  // its exception, in a straight line.
  lm::Outcome perform(lm::Kind kind, std::string text = {}, bool google = false) {
    return runtime.block_on(lm::perform(lm::Action{kind, google, std::nullopt, std::move(text)},
                                        dir.path() / "plain", cx));
  }
  // Turns a failure into its message. The SignedOut handler stands first because handlers are
  // tried in order, and its prefix lets a test tell a signed-out answer from other errors. A call
  // that succeeds gives "no error", which then fails the comparison.
  std::string error_of(lm::Kind kind, std::string text = {}) {
    try {
      (void)perform(kind, std::move(text));
    } catch (const lm::client::SignedOut& e) {
      return std::string("signed out: ") + e.what();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  // The script echoes its arguments once per run, so each line is one run of the tool.
  std::vector<std::string> logged() {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  kelvo_base::testing::TempDir dir;
  // Both paths are built from dir, so dir has to be declared before them: members are initialised
  // in declaration order.
  const fs::path tool = dir.path() / "lumo";
  const fs::path log = dir.path() / "argv.log";
  sw::RemoteContext cx;
  std::vector<std::string> checked;
};

TEST_F(LumoToolTest, EachActionRunsItsCommandAndReadsItsAnswer) {
  const auto list = std::get<lm::outcome::Machines>(perform(lm::Kind::Refresh));
  // The "Fetching machines" line is skipped, and a JSON null name reads as absent.
  EXPECT_EQ(list.machines, (std::vector<lm::Machine>{machine("lm_a1", "running", "dev"), machine("lm_b2", "stopped")}));
  // Listing checks the destination of each machine it returns, in list order.
  EXPECT_EQ(checked, (std::vector<std::string>{"lumo://lm_a1", "lumo://lm_b2"}));
  // Not a GitHub checkout: the new machine opens without one.
  EXPECT_EQ(std::get<lm::outcome::OpenTarget>(perform(lm::Kind::Create)).target, "lumo://lm_new1");
  const auto link = std::get<lm::outcome::OpenLink>(perform(lm::Kind::StartSignIn, "google", true));
  EXPECT_EQ(link.url, "https://lumo.dev/auth/x");
  EXPECT_EQ(link.kind, lm::Link::SignInGoogle);
  // Waiting for the sign-in runs two commands, the login wait and then a fresh list, and that is
  // why it yields machines.
  EXPECT_TRUE(std::holds_alternative<lm::outcome::Machines>(perform(lm::Kind::AwaitSignIn, "github")));
  // The script answers with a link on another host, which the client refuses to pass on.
  EXPECT_EQ(error_of(lm::Kind::Desktop, "lm_a1"), "Lumo did not return a valid browser link");
  // The 401 arrives on the error stream with exit code 1 and becomes SignedOut, not the general
  // failure seen for resume below.
  EXPECT_EQ(error_of(lm::Kind::Stop, "lm_a1"), "signed out: Sign in to Lumo");
  EXPECT_EQ(error_of(lm::Kind::Resume, "lm_b2"), "Lumo resume failed. Check sign-in and machine status.");
  // Setup stops before it starts the tool, so it leaves no line in the log below.
  EXPECT_EQ(error_of(lm::Kind::Setup, "lumo://lm_a1"), "Open a GitHub checkout with an origin first");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "--no-update --json list --all",
                          "--no-update --json new --visibility private --no-env --name kelvo-zinto --ttl 3600",
                          "--no-update --json login --google",
                          "--no-update --json login --wait",
                          "--no-update --json list --all",
                          "--no-update --json desktop lm_a1",
                          "--no-update --json stop lm_a1",
                          "--no-update --json resume lm_b2",
                      }));
  // Changed only after the log is compared. A program that cannot be found is reported as a hint
  // to install it.
  cx.lumo_cli.program = (dir.path() / "missing").string();
  EXPECT_EQ(error_of(lm::Kind::Refresh), "Install the Lumo CLI to continue");
}

TEST_F(LumoToolTest, TheBusyScreenTakesOnlyItsOwnRunsOutcome) {
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  Workspace ws(WorkspaceStart{target::Local{(dir.path() / "plain").string()}, dir.path() / "state", {}, 1080},
               SavedSession{}, attacher, sink, err);
  auto background = std::make_shared<DeferredBackground>();
  // An empty optional stands for a closed switcher: cx.close resets it, and cx.current then
  // returns null.
  std::optional<sw::Switcher> open;
  open.emplace(sw::Page::Providers);
  cx.background = background;
  cx.current = [&]() -> sw::Switcher* { return open ? &*open : nullptr; };
  cx.close = [&] { open.reset(); };
  auto rows = [&] { return titles(sw::choices(ws, *open)); };
  // Reads the rows anew on each call, because the screen changes between choices. A failed ASSERT
  // leaves just this lambda, not the whole test.
  auto choose = [&](std::size_t i) {
    const auto all = sw::choices(ws, *open);
    ASSERT_LT(i, all.size());
    sw::choose(ws, *open, all[i].choice, std::nullopt, nullptr, &cx);
  };

  sw::choose(ws, *open, sw::Choice{sw::ChoiceKind::LumoAction, {}, 0}, std::nullopt, nullptr, &cx);
  EXPECT_EQ(rows(), std::vector<std::string>{"Loading Lumo machines\u2026 | "});
  choose(0);  // the busy row does nothing
  // The count is still one, so choosing the busy row started no second run.
  EXPECT_EQ(background->spawned(), 1U);
  background->finish(0, runtime);
  // Two machines, then the "New" and "Refresh" rows, which puts Refresh at index 3.
  ASSERT_EQ(rows().size(), 4U);
  EXPECT_EQ(rows()[0], "dev | running \u00B7 lm_a1");

  // Refresh, then "New" before it answers: the late list is dropped.
  choose(3);
  const auto busy = rows();
  open->set_page(sw::Page::Lumo);
  // Swaps the screen while run 1 is still pending, so its answer comes back to a screen that did
  // not start it.
  open->lumo = std::make_shared<const sw::LumoScreen>(sw::LumoScreen{lm::screen::CreateConfirm{}});
  background->finish(1, runtime);
  EXPECT_EQ(rows()[0], "Cancel | ");
  // Stop answers "signed out": the sign-in screen.
  open->lumo = std::make_shared<const sw::LumoScreen>(sw::LumoScreen{lm::screen::StopConfirm{machine("lm_a1", "running")}});
  choose(1);
  EXPECT_EQ(rows(), std::vector<std::string>{"Stopping machine and saving snapshot\u2026 | "});
  background->finish(2, runtime);
  EXPECT_EQ(rows(), (std::vector<std::string>{"Sign in to Lumo with Google | Browser", "Sign in to Lumo with GitHub | Browser"}));
  // Create from a folder without a checkout opens the new machine.
  open->lumo = std::make_shared<const sw::LumoScreen>(sw::LumoScreen{lm::screen::CreateConfirm{}});
  // Index 0 is Cancel, so 1 is the create row.
  choose(1);
  background->finish(3, runtime);
  // Opening the machine closes the switcher through cx.close, and the workspace moves from the
  // local folder to the new address.
  EXPECT_FALSE(open);
  ASSERT_NE(ws.active_project(), nullptr);
  EXPECT_EQ(std::get<target::Ssh>(ws.active_project()->target).address, "lumo://lm_new1");
}

}  // namespace
}  // namespace kelvo_desktop_test
