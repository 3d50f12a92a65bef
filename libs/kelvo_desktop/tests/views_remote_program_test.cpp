// The switcher's SSH set-up in the real kelvo-desktop under Xvfb: the local
// project is a GitHub checkout, `ssh` on PATH is a fake that runs the
// checkout script with /bin/sh in a scratch "remote" home (and refuses any
// other command), and the prepared checkout opens as a remote project.
#include <gtest/gtest.h>

#include "desktop_program.hpp"
#include "kelvo_ext_mcp/tests/loopback_mcp.hpp"

namespace kelvo_desktop_test {
namespace {

namespace fs = std::filesystem;

// The command passes only if its shell exits with 0. ASSERT_EQ returns from this helper alone, so
// after a failure the caller still runs its next lines, with the test already marked failed.
void run_sh(const std::string& script) { ASSERT_EQ(std::system((script + " >/dev/null 2>&1").c_str()), 0) << script; }

// Both sides of a remote set-up live under one scratch directory: the local project and home from
// the base fixture, and a second home that stands for the other machine.
class RemoteProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so a skip has to
    // be checked here before anything is built on it.
    if (IsSkipped()) return;
    // The two origins name the same GitHub repository in different spellings: an https URL with
    // capitals here, and the scp-like form in lower case with ".git" in the remote home. Comparing
    // them as plain text would find no match.
    run_sh("cd '" + project().string() + "' && git init -q . && git remote add origin https://github.com/Owner/Repo");
    fs::create_directories(remote_home() / "Repo");
    run_sh("cd '" + (remote_home() / "Repo").string() +
           "' && git init -q . && git remote add origin git@github.com:owner/repo.git");
    // This alias is the "box" that the set-up row and the remote tab's title show.
    fs::create_directories(home() / ".ssh");
    std::ofstream(home() / ".ssh" / "config") << "Host box\n";
    fs::create_directories(bin());
    // The empty loop leaves the final argument in "last", which is where ssh's callers put the
    // remote command. A command holding ZINTO_DIR runs with HOME moved to the remote home, and
    // through exec its exit status becomes the fake's own. Anything else gets an error and 255,
    // the status ssh keeps for its own failures.
    std::ofstream(bin() / "ssh") << "#!/bin/sh\n"
                                    "for last; do :; done\n"
                                    "case \"$last\" in *ZINTO_DIR*) HOME='"
                                 << remote_home().string()
                                 << "' exec /bin/sh -c \"$last\" ;; esac\n"
                                    "echo 'ssh: connect to host box: Connection refused' >&2\n"
                                    "exit 255\n";
    fs::permissions(bin() / "ssh", fs::perms::owner_all);
    // The fake's folder comes first so that it hides an installed ssh, while git and sh are still
    // found behind it.
    path = bin().string() + ":/usr/bin:/bin";
  }
  fs::path remote_home() const { return dir.path() / "remote-home"; }
  fs::path bin() const { return dir.path() / "bin"; }
};

TEST_F(RemoteProgramTest, SettingUpAProjectOverSshOpensTheRemoteCheckout) {
  start();
  // The line break in a wanted part ties it to the end of a tree line, so "SSH\n" below is not met
  // by "Set up project via SSH (…)" or other longer text. Each wait also ensures that the next
  // click has its target.
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_NE(tree.find("input - Message\n"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key ctrl+k"), "ok\n");
  type("sandboxes");
  tree = a11y_with({"Sandboxes\n"});
  ASSERT_EQ(ask("click Sandboxes"), "ok\n");
  tree = a11y_with({"SSH\n"});
  ASSERT_EQ(ask("click SSH"), "ok\n");
  tree = a11y_with({"Set up project via SSH\n"});
  ASSERT_EQ(ask("click Set up project via SSH"), "ok\n");
  tree = a11y_with({"Set up project on box\n"});
  ASSERT_NE(tree.find("Set up project on box\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Set up project on box"), "ok\n");
  tree = a11y_with({"tab selected Repo \u00b7 box\n"});
  EXPECT_NE(tree.find("tab selected Repo \u00b7 box\n"), std::string::npos) << tree << logs();
  // Opening the checkout must also close the switcher, whose input would otherwise still be in the
  // tree.
  EXPECT_EQ(tree.find("input - Switch to"), std::string::npos) << tree;
}

// The Lumo page drives a fake `lumo` in ~/.local/bin that logs its
// arguments: the machine list, a machine's own rows, and Connect opening the
// machine as a remote project.
TEST_F(RemoteProgramTest, TheLumoPageListsMachinesAndConnects) {
  // The PATH from SetUp does not include this folder, so the program has to look in ~/.local/bin
  // itself.
  const fs::path tool = home() / ".local" / "bin" / "lumo";
  fs::create_directories(tool.parent_path());
  // The subcommand is the third argument, after "--no-update --json". A plain "Fetching" line
  // precedes the JSON, so output that is not all JSON must still be read. Arguments are logged
  // before the case, which records failing calls too.
  std::ofstream(tool) << "#!/bin/sh\n"
                         "echo \"$*\" >> '" << (dir.path() / "lumo.log").string() << "'\n"
                         "case \"$3\" in\n"
                         "  list) echo 'Fetching'; echo '{\"sandboxes\":[{\"id\":\"lm_a1\",\"state\":\"running\","
                         "\"name\":\"devbox\",\"visibility\":\"private\"}]}' ;;\n"
                         "  *) echo 'no such machine' >&2; exit 1 ;;\n"
                         "esac\n";
  fs::permissions(tool, fs::perms::owner_all);
  start();
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_NE(tree.find("input - Message\n"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key ctrl+k"), "ok\n");
  type("lumo");
  a11y_with({"Sandboxes\n"});
  ASSERT_EQ(ask("click Sandboxes"), "ok\n");
  a11y_with({"Lumo\n"});
  ASSERT_EQ(ask("click Lumo"), "ok\n");
  tree = a11y_with({"devbox\n", "Refresh machines\n"});
  ASSERT_NE(tree.find("devbox\n"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("New Lumo machine\u2026\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("click devbox"), "ok\n");
  tree = a11y_with({"Connect to devbox\n"});
  EXPECT_NE(tree.find("Open Lumo desktop\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Connect to devbox"), "ok\n");
  // The tab carries the machine's id, lm_a1, although its row was listed as "devbox".
  tree = a11y_with({"tab selected lm_a1\n"});
  EXPECT_NE(tree.find("tab selected lm_a1\n"), std::string::npos) << tree << logs();
  const std::string argv = read_file(dir.path() / "lumo.log");
  // rfind from position 0 is a prefix test: the listing must be the first call logged, and later
  // calls are left open.
  EXPECT_EQ(argv.rfind("--no-update --json list --all\n", 0), 0U) << argv;
}

// The ComputeSDK page against a loopback stand-in of the service's MCP
// endpoint: the key from COMPUTE_API_KEY, the first page of sandboxes, one
// sandbox's rows, Connect opening it as a remote project, and the MCP
// session ended after the listing.
TEST_F(RemoteProgramTest, TheComputePageListsSandboxesAndConnects) {
  kelvo_ext_mcp_test::LoopbackMcp service;
  service.call_result = [](const std::string& tool, const kelvo_base::Json&) {
    // Tools other than the listing answer with an MCP error result.
    if (tool != "list_sandboxes") return kelvo_base::Json{{"content", kelvo_base::Json::array()}, {"isError", true}};
    // "content" is empty, so the row can only come from "structuredContent".
    return kelvo_base::parse_json(
        R"({"content":[],"structuredContent":{"sandboxes":[{"id":"sb1","provider":"e2b","status":"running","label":"Build box"}]}})");
  };
  std::string base = service.url();
  base.resize(base.size() - 4);  // without "/mcp"
  // The environment must be complete before start(), as a running process does not see later
  // changes.
  extra_env = {"COMPUTE_API_KEY=csdk_test_key_0123456789", "KELVO_COMPUTESDK_API=" + base};
  start();
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_NE(tree.find("input - Message\n"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key ctrl+k"), "ok\n");
  type("computesdk");
  a11y_with({"Sandboxes\n"});
  ASSERT_EQ(ask("click Sandboxes"), "ok\n");
  a11y_with({"ComputeSDK\n"});
  ASSERT_EQ(ask("click ComputeSDK"), "ok\n");
  tree = a11y_with({"Build box\n", "Refresh sandboxes\n"});
  ASSERT_NE(tree.find("Build box\n"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("ComputeSDK API key\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Build box"), "ok\n");
  tree = a11y_with({"Connect to sandbox\n"});
  EXPECT_NE(tree.find("Delete sandbox\u2026\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Connect to sandbox"), "ok\n");
  tree = a11y_with({"tab selected sb1\n"});
  EXPECT_NE(tree.find("tab selected sb1\n"), std::string::npos) << tree << logs();
  const std::vector<std::string> methods = service.methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "tools/call"), methods.end());
  // The recorded methods hold HTTP's DELETE beside JSON-RPC names; that request is how an MCP
  // client ends its session over HTTP.
  EXPECT_NE(std::find(methods.begin(), methods.end(), "DELETE"), methods.end());
  const auto requests = service.requests();
  // front() on an empty list is undefined, so this check has to be fatal.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header("authorization").value_or(""), "Bearer csdk_test_key_0123456789");
}

}  // namespace
}  // namespace kelvo_desktop_test
