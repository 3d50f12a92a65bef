// Choosing a model from the command palette as a user does: the real
// `kelvo` in a private tmux server with a custom provider at the fake model
// server; the next turn goes out with the chosen model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

// Drives the model, file and runner pickers with key presses and judges them by the screen text,
// the requests the fake model server recorded and the config.toml left on disk. The tests write
// their configuration or project files before start(), then wait for started() before sending
// keys. Ctrl+K opens the palette and Ctrl+P the provider popup. A key goes to whatever is open
// when it arrives, so most steps wait with shows() or hides() before the next key. Ctrl+D and
// exited() end each run.
class TuiPickersProgramTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiPickersProgramTest, PaletteModelRowSwitchesTheNextTurnsModel) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_fake_model_server::FakeModelServer server;
  // Queued before the prompt is sent, so the reply is ready when the turn asks for it. Its text is
  // in neither the prompt nor the configuration, so seeing it on the screen means the turn was
  // answered.
  server.enqueue(kelvo_fake_model_server::chat_completions_text("zebra answered"));
  // The default is the model that is not picked later, so a switch that did nothing would show up
  // as "fake-model" in the request.
  std::ofstream(root_ / "config" / "config.toml")
      << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \"" << server.base_url()
      << "/v1\"\nprotocol = \"chat_completions\"\nmodels = [\"fake-model\", \"zebra-coder\"]\n";

  start({});
  ASSERT_TRUE(started()) << screen();
  keys("C-k");
  ASSERT_TRUE(shows("Command palette")) << screen();
  type("zebra-coder");
  // The typed filter alone would already put "zebra-coder" on the screen; the full id, provider
  // included, can only come from the row.
  ASSERT_TRUE(shows("kelvo/fake/zebra-coder")) << screen();
  keys("Enter");
  ASSERT_TRUE(shows("switched model to kelvo/fake/zebra-coder")) << screen();
  EXPECT_TRUE(hides("Command palette")) << screen();

  type("hello zebra");
  keys("Enter");
  ASSERT_TRUE(shows("zebra answered")) << screen();
  const auto requests = server.requests();
  // Stops the test before requests[0] is read from an empty list, and shows that switching the
  // model sent no request of its own. The request names the model without its "kelvo/fake/"
  // prefix.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json().get_object().find("model")->get_string(), "zebra-coder") << requests[0].body;

  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
  // A manual choice is the default for later runs too.
  std::ifstream config(root_ / "config" / "config.toml");
  const std::string saved((std::istreambuf_iterator<char>(config)), {});
  EXPECT_NE(saved.find("zebra-coder"), std::string::npos) << saved;
}

TEST_F(TuiPickersProgramTest, PaletteFileRowMentionsAProjectFile) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  std::ofstream(root_ / "work" / "notes-for-zebra.md") << "notes\n";
  // Staging is enough for `git ls-files` to list the file; a commit would also need a user name
  // and address.
  ASSERT_EQ(std::system(("cd '" + (root_ / "work").string() + "' && git init -q && git add notes-for-zebra.md").c_str()), 0);
  start({});
  ASSERT_TRUE(started()) << screen();
  keys("C-k");
  ASSERT_TRUE(shows("Command palette")) << screen();
  type("notes-for");
  ASSERT_TRUE(shows("notes-for-zebra.md  Insert file mention")) << screen();
  keys("Enter");
  ASSERT_TRUE(hides("Command palette")) << screen();
  // The "@" tells the mention in the composer from the palette's row, which shows the bare file
  // name.
  EXPECT_TRUE(shows("@notes-for-zebra.md")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

TEST_F(TuiPickersProgramTest, ProviderPopupSwitchesTheModelAndSavesTheSpinner) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_text("popup answered"));
  std::ofstream(root_ / "config" / "config.toml")
      << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \"" << server.base_url()
      << "/v1\"\nprotocol = \"chat_completions\"\nmodels = [\"fake-model\", \"zebra-coder\"]\n";

  start({});
  ASSERT_TRUE(started()) << screen();
  keys("C-p");
  ASSERT_TRUE(shows("Menu (Enter select, Esc close)")) << screen();
  // Nothing is typed first: the entry selected when the menu opens is the one that leads to the
  // models.
  keys("Enter");
  ASSERT_TRUE(shows("models (Enter select, Esc back)")) << screen();
  type("zebra");
  // Enter acts on the filtered list, so the filter has to be on the screen first. "zebra" matches
  // "zebra-coder" and not "fake-model".
  ASSERT_TRUE(shows("/ zebra")) << screen();
  keys("Enter");
  ASSERT_TRUE(shows("switched model to kelvo/fake/zebra-coder")) << screen();
  EXPECT_TRUE(hides("models (Enter select")) << screen();

  type("hello popup");
  keys("Enter");
  ASSERT_TRUE(shows("popup answered")) << screen();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json().get_object().find("model")->get_string(), "zebra-coder") << requests[0].body;

  // Working spinner: the choice is written to config.toml.
  keys("C-p");
  ASSERT_TRUE(shows("Menu (Enter select, Esc close)")) << screen();
  type("spinner");
  keys("Enter");
  ASSERT_TRUE(shows("Working spinner (Enter select, Esc back)")) << screen();
  type("arc");
  keys("Enter");
  ASSERT_TRUE(shows("working spinner set to Arc.")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
  std::ifstream config(root_ / "config" / "config.toml");
  const std::string saved((std::istreambuf_iterator<char>(config)), {});
  // The configuration written above has no spinner key, so this text can only come from the
  // program's save. The message shows the name "Arc", the file holds the id 'arc'.
  EXPECT_NE(saved.find("spinner = 'arc'"), std::string::npos) << saved;
}

// The provider list names the server's default model; a thread started on
// another model keeps showing it after the popup was opened and closed.
TEST_F(TuiPickersProgramTest, OpeningTheProviderPopupKeepsTheThreadsModelInTheFooter) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  // No prompt is sent in this test, so it runs no fake model server. The default here and the
  // --model argument must differ, or the footer could not tell which one it shows.
  std::ofstream(root_ / "config" / "config.toml")
      << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \"http://127.0.0.1:9/v1\"\n"
      << "protocol = \"chat_completions\"\nmodels = [\"fake-model\", \"zebra-coder\"]\n";
  start({"--model", "kelvo/fake/zebra-coder"});
  ASSERT_TRUE(started()) << screen();
  ASSERT_TRUE(shows("zebra-coder \u2014")) << screen();
  keys("C-p");
  ASSERT_TRUE(shows("Menu (Enter select, Esc close)")) << screen();
  keys("Escape");
  ASSERT_TRUE(hides("Menu (Enter select, Esc close)")) << screen();
  // With its closing parenthesis this text differs from the one awaited before the popup, so a
  // footer left from then does not satisfy it.
  EXPECT_TRUE(shows("zebra-coder) \u2014")) << screen();
  EXPECT_EQ(screen().find("fake-model"), std::string::npos) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

// A runner picked from the palette gets the project folder as its working
// folder, which the server needs before it accepts the runner.
TEST_F(TuiPickersProgramTest, PaletteRunnerRowsSelectTheBuiltInRunners) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_fake_model_server::FakeModelServer server;
  use_fake_provider(server.base_url());
  start({});
  ASSERT_TRUE(started()) << screen();
  // Both runners are picked in one session, so the second pass also covers changing from one
  // runner to another. The awaited text holds the runner's name, so the first pass's
  // "runner:unix-local:configured" cannot satisfy the second.
  for (const std::string runner : {"unix-local", "docker"}) {
    keys("C-k");
    ASSERT_TRUE(shows("Command palette")) << screen();
    type("Runner: " + runner);
    ASSERT_TRUE(shows("Runner: " + runner)) << screen();
    keys("Enter");
    EXPECT_TRUE(shows("runner:" + runner + ":configured")) << screen();
    EXPECT_EQ(screen().find("runners/select failed"), std::string::npos) << screen();
  }
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

}  // namespace
