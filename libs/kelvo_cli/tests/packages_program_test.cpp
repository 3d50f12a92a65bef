// `kelvo app-server` under `env -i` installing a package from a local bare
// git repository (by file://) into the project's scope, listing it with its
// resources and removing it again.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app_server_child.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

// Each test lays out a scratch tree with home, config and work folders, starts an app-server child
// on it, sends one JSON request at a time and checks both the answers and the files left on disk.
// Fixture files go through put; the package tests also turn them into a tagged repository with
// package_remote before the server is started. Within a test the calls build on each other, so
// their order matters: a remove needs the earlier install, and finish() comes last to check the
// exit status.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A package "review-kit" in a bare repository <root>/remote.git, tagged v1;
// the spec that installs it.
std::string package_remote(const fs::path& root) {
  // This work tree is only the source of the clone; the returned spec names the bare remote.git
  // next to it.
  const fs::path repo = root / "repo";
  put(repo / "kelvo.toml", "[package]\nid = \"review-kit\"\nversion = \"1.0.0\"\n");
  put(repo / "skills" / "review" / "SKILL.md", "---\nname: review\n---\nReview the diff.\n");
  put(repo / "commands" / "ship.md", "Ship it.\n");
  // The identity is given on the command line, so the commit does not depend on a git
  // configuration of the machine.
  const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@example.com ";
  // The steps are joined with &&, so any failed one makes the whole status nonzero. It has to be
  // EXPECT_EQ: the ASSERT macros return without a value, which a function returning a string
  // cannot do.
  EXPECT_EQ(std::system(("git init -q -b main '" + repo.string() + "' && " + git + "add -A && " + git +
                         "commit -q -m one && " + git + "tag v1 && git clone -q --bare '" + repo.string() + "' '" +
                         (root / "remote.git").string() + "'")
                            .c_str()),
            0);
  return "git:file://" + (root / "remote.git").string() + "@v1";
}

TEST(PackagesProgram, InstallsFromALocalGitRepositoryAndRemovesIt) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  // Resolves symbolic links, so the paths built from root can be compared with those the server
  // reports.
  const fs::path root = fs::canonical(scratch.path());
  const std::string spec = package_remote(root);

  kelvo_cli_test::AppServerChild server(root);
  Json installed = server.call("packages/install", R"({"spec":")" + spec + R"(","scope":"project"})");
  // ASSERT rather than EXPECT, because the lines below reach into "result"; on failure the whole
  // answer is printed.
  ASSERT_TRUE(installed.find("result")) << kelvo_base::to_json_string(installed);
  // A reference into installed, which must stay alive and unchanged while package is used. Later
  // answers therefore get their own variables.
  const Json& package = installed.at("result").at("package");
  EXPECT_EQ(package.at("packageId"), Json("review-kit"));
  EXPECT_EQ(package.at("scope"), Json("project"));
  EXPECT_EQ(package.at("shadowedByProject"), Json(false));
  std::vector<std::string> resources;
  for (const auto& r : package.at("resources").get_array()) resources.push_back(r.at("id").get_string());
  // The comparison includes the order: the skill comes before the command. An id is the package
  // id, a colon, the kind and the name, and "ship" is the file name ship.md without its extension.
  EXPECT_EQ(resources, (std::vector<std::string>{"review-kit:skill/review", "review-kit:command/ship"}));
  const fs::path store = root / "work" / ".kelvo" / "packages" / "git" / "local";
  ASSERT_TRUE(package.find("installPath"));
  // Only the parent folder is compared, which leaves the name of the package's own folder open.
  EXPECT_EQ(fs::path(package.at("installPath").get_string()).parent_path(), store);
  EXPECT_TRUE(fs::exists(root / "work" / ".kelvo" / "packages.json"));

  Json listed = server.call("packages/list", "null");
  ASSERT_TRUE(listed.find("result")) << kelvo_base::to_json_string(listed);
  ASSERT_EQ(listed.at("result").at("packages").get_array().size(), 1u);
  EXPECT_EQ(listed.at("result").at("packages").get_array()[0].at("resources").get_array().size(), 2u);

  // Approving a project package is this user's decision: the committed file
  // stays byte for byte.
  const std::string committed = read_all(root / "work" / ".kelvo" / "packages.json");
  {
    // The approve command runs as a second process while the server is still up; this runtime
    // serves that one run and ends with the block.
    kelvo_base::Runtime runtime{{.worker_threads = 1}};
    auto approve = kelvo_program_options({"packages", "approve", "review-kit"}, root / "work",
                                         {{"HOME", (root / "home").string()},
                                          {"KELVO_CONFIG_DIR", (root / "config").string()},
                                          {"KELVO_DATA_DIR", (root / "config").string()}});
    auto approved = runtime.block_on(kelvo_base::run_process(approve, kRunLimit, ""));
    EXPECT_EQ(approved.status.code, 0) << approved.stderr_bytes;
  }
  EXPECT_EQ(read_all(root / "work" / ".kelvo" / "packages.json"), committed);

  // On a git command line --upload-pack is an option that names a program to run, so a spec of
  // this form must be answered with an error instead of an install.
  Json refused = server.call("packages/install", R"({"spec":"git:--upload-pack=touch x","scope":"user"})");
  ASSERT_TRUE(refused.find("error")) << kelvo_base::to_json_string(refused);
  // JSON-RPC leaves -32000 to -32099 to the server's own errors.
  EXPECT_EQ(refused.at("error").at("code"), Json(-32000));

  Json removed = server.call("packages/remove", R"({"specOrId":"review-kit"})");
  ASSERT_TRUE(removed.find("result")) << kelvo_base::to_json_string(removed);
  EXPECT_EQ(removed.at("result").at("removed").at("packageId"), Json("review-kit"));
  // fs::is_empty throws for a path that does not exist, so this also requires that the store
  // folder itself outlives the package.
  EXPECT_TRUE(fs::is_empty(store));
  // The same request again must now fail. It passes no scope, and the message speaks of user scope
  // although the package had been in the project's.
  Json missing = server.call("packages/remove", R"({"specOrId":"review-kit"})");
  EXPECT_EQ(missing.at("error").at("message"), Json("package \"review-kit\" is not installed in user scope"));
  EXPECT_EQ(server.finish(), 0);
}

// The git that an install runs starts as it would from a shell: SIGPIPE and
// SIGXFSZ at their defaults (kelvo itself ignores both) and nothing blocked.
TEST(PackagesProgram, GitStartsWithDefaultSignals) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work", "bin"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  const std::string spec = package_remote(root);
  // An ignored signal stays ignored and a blocked one stays blocked across exec, so the masks the
  // wrapper reads from its own status are those the real git starts with. It appends, because one
  // install may run git more than once.
  const fs::path marks = root / "signals";
  // The shell's own builtins read its status: a forked reader (grep) can see
  // the shell between vfork and exec, when dash has every signal blocked.
  put(root / "bin" / "git", "#!/bin/sh\nwhile read -r l; do case \"$l\" in Sig[IB]*) echo \"$l\";; esac; done "
                            "< /proc/$$/status >> '" + marks.string() + "'\nexec /usr/bin/git \"$@\"\n");
  // A file written by put is not executable, and the wrapper has to be before it can be run as
  // git.
  fs::permissions(root / "bin" / "git", fs::perms::owner_all);

  // The repository was made earlier with the test's own git, so the marks file holds only runs
  // started by this server.
  kelvo_cli_test::AppServerChild server(root, {"app-server"}, root / "bin");
  Json installed = server.call("packages/install", R"({"spec":")" + spec + R"(","scope":"project"})");
  ASSERT_TRUE(installed.find("result")) << kelvo_base::to_json_string(installed);
  EXPECT_EQ(server.finish(), 0);

  const std::string seen = read_all(marks);
  // Without this check an empty marks file would skip the loop below and the test would pass with
  // nothing examined.
  ASSERT_NE(seen.find("SigIgn:"), std::string::npos) << "git never ran through bin/git";
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    // A line reads like "SigIgn:", a tab and hex digits; stoull skips the tab and reads base 16.
    const std::uint64_t mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    if (line.starts_with("SigBlk:")) {
      EXPECT_EQ(mask, 0u) << seen;
    } else if (line.starts_with("SigIgn:")) {
      // Signal n is bit n - 1. On Linux SIGPIPE is 13 and SIGXFSZ is 25, so the bits are 0x1000
      // and 0x1000000 and the mask is 0x1001000. Other ignored signals are tolerated, while the
      // blocked mask above must be zero as a whole.
      const std::uint64_t pipe_and_size = (std::uint64_t{1} << (SIGPIPE - 1)) | (std::uint64_t{1} << (SIGXFSZ - 1));
      EXPECT_EQ(mask & pipe_and_size, 0u) << seen;
    }
  }
}

// A marketplace in a local folder: added, searched, a plugin installed into
// the plugin cache with its marker, and the errors a client meets.
TEST(PackagesProgram, MarketplacePluginFromALocalFolder) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  const fs::path market = root / "market";
  // The plugin's source is relative to the market folder, so ./plugins/lint is the folder the next
  // put fills.
  put(market / ".claude-plugin" / "marketplace.json",
      R"({"name":"acme","plugins":[{"name":"lint","source":"./plugins/lint","description":"Lints code",)"
      R"("version":"1.0.0"}]})");
  put(market / "plugins" / "lint" / ".claude-plugin" / "plugin.json", R"({"name":"lint"})");

  kelvo_cli_test::AppServerChild server(root);
  Json added = server.call("marketplaces/add", R"({"id":"acme","displayName":"Acme","source":{"kind":"localPath",)"
                                               R"("path":")" + market.string() + R"("}})");
  ASSERT_TRUE(added.find("result")) << kelvo_base::to_json_string(added);
  // The request says only localPath; the kind "claude" is worked out by the server.
  EXPECT_EQ(added.at("result").at("marketplace").at("kind"), Json("claude"));
  EXPECT_EQ(added.at("result").at("marketplace").at("state"), Json("installed"));
  // The id is repeated with another displayName, so a new name does not make it a new marketplace.
  // JSON-RPC defines -32602 as invalid params.
  Json again = server.call("marketplaces/add", R"({"id":"acme","displayName":"A","source":{"kind":"localPath",)"
                                               R"("path":")" + market.string() + R"("}})");
  EXPECT_EQ(again.at("error").at("code"), Json(-32602));
  EXPECT_EQ(again.at("error").at("message"), Json("Invalid params: duplicate marketplace `acme`"));

  // The query is in capitals and the plugin's name in small letters, so the search has to ignore
  // case.
  Json found = server.call("marketplaces/search", R"({"query":"LINT"})");
  ASSERT_TRUE(found.find("result")) << kelvo_base::to_json_string(found);
  ASSERT_EQ(found.at("result").at("plugins").get_array().size(), 1u);

  Json installed = server.call("plugins/install", R"({"marketplaceId":"acme","pluginId":"lint"})");
  ASSERT_TRUE(installed.find("result")) << kelvo_base::to_json_string(installed);
  // The cache path is marketplace id, plugin name, version. The 1.0.0 can only come from
  // marketplace.json, as the plugin.json written above has no version.
  const fs::path folder = root / "config" / "plugins" / "cache" / "acme" / "lint" / "1.0.0";
  EXPECT_EQ(installed.at("result").at("plugin").at("installPath"), Json(folder.string()));
  EXPECT_TRUE(fs::exists(folder / "install-preview.json"));
  Json listed = server.call("plugins/list_installed", "null");
  EXPECT_EQ(listed.at("result").at("plugins").get_array().size(), 1u);

  Json missing = server.call("plugins/preview_install", R"({"marketplaceId":"acme","pluginId":"nope"})");
  EXPECT_EQ(kelvo_base::to_json_string(missing.at("error")), R"({"code":-32004,"message":"plugin not found"})");
  // This test never added cursor-plugins, so the server must know it from the start. Its removal
  // is kept as a "removedByUser" entry in the stored file.
  Json removed = server.call("marketplaces/remove", R"({"marketplaceId":"cursor-plugins"})");
  EXPECT_EQ(removed.at("result").at("removed"), Json(true));
  // Read while the server still runs, so the change has to be on disk by the time the remove is
  // answered.
  std::string stored = kelvo_base::read_file(root / "config" / "marketplaces.json");
  EXPECT_NE(stored.find("\"removedByUser\""), std::string::npos);
  EXPECT_EQ(server.finish(), 0);
}

#else

// Keeps the suite visible as skipped in a build without KELVO_PROGRAM, rather than absent.
TEST(PackagesProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
