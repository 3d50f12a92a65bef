// A project's own hooks file runs nothing until the user trusts the folder:
// kelvo-desktop under Xvfb on a project whose UserPromptSubmit hook writes a
// marker, answered "Not now" by pointer, asked again at the next start,
// trusted by keyboard, and not asked at the start after.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop_program.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kQuestion = "Run this folder's hooks?";
// The server-build key of this machine, as the SSH transport names it.
#if defined(__aarch64__)
constexpr const char* kPlatform = "linux-aarch64";
#else
constexpr const char* kPlatform = "linux-x86_64";
#endif

class TrustProgramTest : public ProgramTest {
 protected:
  void quit() {
    ASSERT_EQ(ask("key ctrl+q"), "ok\n");
    ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
    desktop_ = -1;
    ::close(fd_);
    fd_ = -1;
  }
  // Whether the question has left the window within a few seconds (the
  // window redraws after the answer).
  bool question_gone(const std::string& question = kQuestion) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (a11y_with({}).find(question) == std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Whether the file is there within a few seconds: the window lets the
  // question go as it sends the answer, and the server (over ssh, another
  // process) writes the trusted list after that.
  static bool appears(const fs::path& file) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(file)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // One prompt and its whole turn (the hook runs as the prompt is
  // submitted, before the model is asked). Every turn gets the same reply,
  // so the turn's end is the model's next request answered and no
  // Interrupt button left.
  void turn(kelvo_fake_model_server::FakeModelServer& server, const std::string& prompt) {
    ASSERT_NE(a11y_with({"Message"}).find("Message"), std::string::npos) << logs();
    type(prompt);
    ASSERT_NE(a11y_with({prompt}, std::chrono::seconds(20)).find(prompt), std::string::npos) << logs();
    const std::size_t asked = server.requests().size();
    ASSERT_EQ(ask("key enter"), "ok\n");
    ASSERT_TRUE(server.wait_for_requests(asked + 1, std::chrono::seconds(30))) << logs();
    const std::string tree = a11y_idle_with({prompt, "hook answer"});
    ASSERT_EQ(tree.find("button - Interrupt\n"), std::string::npos) << tree << logs();
  }
};

TEST_F(TrustProgramTest, TheHooksOfAFolderRunOnlyOnceTheUserTrustsIt) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "hook answer";
  kelvo_fake_model_server::FakeModelServer server(options);
  use_provider(server.base_url());
  const fs::path marker = project() / "hook-ran";
  fs::create_directories(project() / ".kelvo");
  const fs::path hooks = project() / ".kelvo" / "hooks.json";
  std::ofstream(hooks) << R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"touch )"
                       << marker.string() << R"("}]}]}})";
  const fs::path store = home() / ".kelvo" / "trusted_workspaces.json";

  // Not now, by pointer: the turn runs, its hook does not.
  start();
  std::string tree = a11y_with({kQuestion, "Trust this folder", "Not now"});
  ASSERT_NE(tree.find(kQuestion), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find(fs::canonical(hooks).string()), std::string::npos) << tree;
  shot("trust-question");
  ASSERT_EQ(ask("click Not now"), "ok\n");
  ASSERT_TRUE(question_gone()) << a11y_with({});
  turn(server, "first prompt");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(store));
  quit();

  // Asked again; trusted by keyboard (Not now is chosen first): the hook
  // runs from the next prompt, with no restart of the daemon.
  start();
  tree = a11y_with({kQuestion});
  ASSERT_NE(tree.find(kQuestion), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key tab"), "ok\n");
  tree = a11y_with({"button selected Trust this folder"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("button selected Trust this folder"), std::string::npos) << tree;
  shot("trust-chosen");
  ASSERT_EQ(ask("key enter"), "ok\n");
  turn(server, "second prompt");
  EXPECT_TRUE(fs::exists(marker)) << logs();
  ASSERT_TRUE(appears(store)) << logs();
  EXPECT_NE(read_file(store).find(fs::canonical(project()).string()), std::string::npos) << read_file(store);
  quit();

  // Trusted folders are not asked about: by the end of a turn the answer
  // to the start's question has long come.
  fs::remove(marker);
  start();
  turn(server, "third prompt");
  tree = a11y_with({});
  EXPECT_EQ(tree.find(kQuestion), std::string::npos) << tree;
  EXPECT_TRUE(fs::exists(marker)) << logs();
  quit();
}

// The list cannot be written (a folder stands where its file goes): the
// question comes back saying so instead of closing as if trusted.
TEST_F(TrustProgramTest, ATrustThatCannotBeRecordedIsAskedAgainWithTheReason) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  fs::create_directories(project() / ".codex");
  std::ofstream(project() / ".codex" / "hooks.json") << R"({"hooks":{}})";
  fs::create_directories(home() / ".kelvo" / "trusted_workspaces.json");

  start();
  std::string tree = a11y_with({kQuestion});
  ASSERT_NE(tree.find(kQuestion), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find(fs::canonical(project() / ".codex" / "hooks.json").string()), std::string::npos) << tree;
  ASSERT_EQ(ask("click Trust this folder"), "ok\n");
  tree = a11y_with({"Could not trust this folder"});
  ASSERT_NE(tree.find("Could not trust this folder"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find(kQuestion), std::string::npos) << tree;
  ASSERT_EQ(ask("key escape"), "ok\n");
  EXPECT_TRUE(question_gone()) << a11y_with({});
  quit();
}

// A project on an SSH host: `ssh` on PATH is a fake that runs the remote
// side as another user would, in a scratch "remote" home with its own
// configuration and an environment of its own (nothing of the window's
// passes), and the build "installed" there is this kelvo-desktop, which is
// also the app server. The remote folder's hooks are asked about naming the
// host, kept off there by "Not now", asked about again by the restored tab,
// trusted by pointer, recorded in the remote home's trust list (never the
// local one, though the path exists here too), and run there.
class SshTrustProgramTest : public TrustProgramTest {
 protected:
  void SetUp() override {
    TrustProgramTest::SetUp();
    if (IsSkipped()) return;
    for (const fs::path& folder : {remote_home() / "work", remote_config(), remote_home() / "run", bin(), bundle()}) {
      fs::create_directories(folder);
    }
    fs::permissions(remote_home() / "run", fs::perms::owner_all);
    // The checksum and the upload read the whole executable; a launcher is small.
    const fs::path server = dir.path() / "server";
    std::ofstream(server) << "#!/bin/sh\n"
                             "case \"$1\" in --version) echo 'kelvo test server'; exit 0 ;; esac\n"
                             "exec '" << program().string() << "' \"$@\"\n";
    fs::permissions(server, fs::perms::owner_all);
    const fs::path packed = bundle() / (std::string(kPlatform) + ".gz");
    ASSERT_EQ(std::system(("gzip -1 -c '" + server.string() + "' > '" + packed.string() + "'").c_str()), 0);
    const std::string sum_file = (dir.path() / "server.sha256").string();
    ASSERT_EQ(std::system(("sha256sum '" + server.string() + "' > '" + sum_file + "'").c_str()), 0);
    const std::string build = read_file(sum_file).substr(0, 64);
    std::ofstream(bundle() / "manifest.json") << "{\"" << kPlatform << R"(":{"sha256":")" << build << R"("}})";
    std::ofstream(bin() / "ssh") << "#!/bin/sh\n"
                                    "for last; do :; done\n"
                                    "exec env -i HOME='" << remote_home().string() << "' PATH=/usr/bin:/bin"
                                 << " KELVO_CONFIG_DIR='" << remote_config().string() << "'"
                                 << " XDG_RUNTIME_DIR='" << (remote_home() / "run").string() << "'"
                                 << " ASAN_OPTIONS=detect_leaks=0 /bin/sh -c \"$last\"\n";
    fs::permissions(bin() / "ssh", fs::perms::owner_all);
    path = bin().string() + ":/usr/bin:/bin";
    extra_env = {"KELVO_ZINTO_SERVER_DIR=" + bundle().string()};
  }
  void TearDown() override {
    TrustProgramTest::TearDown();
    kill_daemons(remote_config());
    kill_daemons(remote_home());
  }
  fs::path remote_home() const { return dir.path() / "remote-home"; }
  fs::path remote_config() const { return dir.path() / "remote-config"; }
  fs::path bin() const { return dir.path() / "bin"; }
  fs::path bundle() const { return dir.path() / "bundle"; }
};

TEST_F(SshTrustProgramTest, ARemoteFoldersHooksAreAskedAboutAndTrustedOnItsHost) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "hook answer";
  kelvo_fake_model_server::FakeModelServer server(options);
  use_provider(server.base_url());
  fs::copy_file(config() / "config.toml", remote_config() / "config.toml");
  const fs::path work = fs::canonical(remote_home() / "work");
  const fs::path marker = remote_home() / "hook-ran";
  fs::create_directories(work / ".kelvo");
  std::ofstream(work / ".kelvo" / "hooks.json")
      << R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"touch )" << marker.string()
      << R"("}]}]}})";
  const fs::path remote_store = remote_home() / ".kelvo" / "trusted_workspaces.json";
  const std::string question = "Run this folder's hooks on box?";

  // Opened from the switcher, the remote folder is asked about by its host;
  // "Not now" (Escape) leaves its hooks off there.
  start();
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_NE(tree.find("input - Message\n"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("Run this folder's hooks"), std::string::npos) << tree;  // the local project has none
  ASSERT_EQ(ask("key ctrl+k"), "ok\n");
  const std::string address = "ssh://box" + work.string();
  type(address);
  tree = a11y_with({"Connect to " + address + "\n"});
  ASSERT_EQ(ask("click Connect to " + address), "ok\n");
  tree = a11y_with({question, "Trust this folder"}, std::chrono::seconds(90));
  ASSERT_NE(tree.find(question), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find((work / ".kelvo" / "hooks.json").string() + " can run commands on box"), std::string::npos)
      << tree;
  shot("trust-question-ssh");
  ASSERT_EQ(ask("key escape"), "ok\n");
  ASSERT_TRUE(question_gone(question)) << a11y_with({});
  tree = a11y_with({"tab selected work \u00b7 box"});
  ASSERT_NE(tree.find("tab selected work \u00b7 box"), std::string::npos) << tree;
  turn(server, "first remote prompt");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(remote_store));
  quit();

  // The restored tab asks again; trusted by pointer, the answer is kept in
  // the host's own list (the local list knows nothing of it, though the
  // same path exists here) and the hook runs there from the next prompt.
  start();
  tree = a11y_with({question}, std::chrono::seconds(90));
  ASSERT_NE(tree.find(question), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("click Trust this folder"), "ok\n");
  ASSERT_TRUE(question_gone(question)) << a11y_with({});
  ASSERT_TRUE(appears(remote_store)) << logs();
  EXPECT_NE(read_file(remote_store).find(work.string()), std::string::npos) << read_file(remote_store);
  EXPECT_FALSE(fs::exists(home() / ".kelvo" / "trusted_workspaces.json"));
  tree = a11y_with({"tab selected work \u00b7 box"});
  ASSERT_NE(tree.find("tab selected work \u00b7 box"), std::string::npos) << tree;
  turn(server, "second remote prompt");
  EXPECT_TRUE(fs::exists(marker)) << logs();
  quit();
}

}  // namespace
}  // namespace kelvo_desktop_test
