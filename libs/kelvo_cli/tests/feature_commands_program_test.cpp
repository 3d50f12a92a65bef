// Feature subcommands through the real `kelvo` under `env -i`: an httpJson
// marketplace catalogue fetched from a loopback server (and one over the
// size cap refused), an installed local-folder package's skill and command
// reaching the registries, `kelvo workflows` against the in-process
// workflow methods, `kelvo agent-node serve` enrolling a controller by its
// pairing token, and `kelvo pagewick` refusing bad words.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_tui/theme/discovery.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

// Creates the missing parent folders first, since an ofstream does not. An existing file is
// replaced, and the temporary stream closes at the end of its statement, so a program started next
// reads the whole text.
void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a fresh scratch tree with its own home, config and work folders. Runs within one
// test share them, so what one command stores the next can read: `marketplace add` followed by
// `marketplace refresh` depends on this.
class FeatureCommandsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    // Needs the folder to exist. Links are resolved here because tests compare whole paths, and a
    // temporary folder reached through a link would otherwise not match its resolved form.
    root_ = fs::canonical(scratch_.path());
  }

  // Runs the program to its end and hands back its output whatever the exit code, so the tests
  // that expect a refusal call this one directly instead of `ok`.
  kelvo_base::ProcessOutput kelvo(std::vector<std::string> words) {
    std::vector<std::pair<std::string, std::string>> env{{"HOME", (root_ / "home").string()},
                                                         {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                                         {"KELVO_DATA_DIR", (root_ / "config").string()}};
    auto options = kelvo_program_options(std::move(words), root_ / "work", std::move(env));
    auto output = runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    // EXPECT and not ASSERT: ASSERT returns without a value, which a function that returns the
    // output cannot do.
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }
  // Passes a copy of the words on, so they are still there for the failure message. At least one
  // word is needed, as `at(0)` throws on an empty list. Standard output comes back even after a
  // failure, so the caller's own comparison is reported too.
  std::string ok(std::vector<std::string> words) {
    auto run = kelvo(words);
    EXPECT_EQ(run.status.code, 0) << words.at(0) << " " << (words.size() > 1 ? words[1] : "") << ": "
                                  << run.stderr_bytes;
    return run.stdout_bytes;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(FeatureCommandsProgram, HttpJsonCatalogueComesFromTheLoopbackServerUnderItsCap) {
  const std::string catalogue =
      R"({"name":"web","plugins":[{"name":"lint","description":"Lints code","version":"1.0.0",)"
      R"("source":{"source":"github","repo":"acme/lint"}}]})";
  // After the catalogue its fallback reads: the server's thread stops first.
  kelvo_fake_model_server::FakeModelServer server;
  server.set_fallback([&](const kelvo_fake_model_server::RecordedRequest& request) {
    if (request.target == "/catalog.json") return kelvo_fake_model_server::ScriptedResponse::text(200, catalogue);
    if (request.target == "/huge.json") {
      // 9 << 20 is 9437184 spaces, 9437186 bytes with the brackets, which is over the cap of
      // 8388608 (8 << 20). The body is still a valid empty JSON array, so only its size can be the
      // reason for the refusal.
      return kelvo_fake_model_server::ScriptedResponse::text(200, "[" + std::string(9u << 20, ' ') + "]");
    }
    return kelvo_fake_model_server::ScriptedResponse::text(404, "{}");
  });
  EXPECT_EQ(ok({"marketplace", "add", "web", "--kind", "claude", "--http-json", server.base_url() + "/catalog.json"}),
            "added\tweb\tClaude\tweb\n");
  // The last field is built from the plugin's source: `github` with `acme/lint` becomes
  // `github-com-acme-lint`. The count line says "1 plugins" even for one.
  EXPECT_EQ(ok({"marketplace", "refresh", "web"}), "refreshed\tweb\t1 plugins\nlint\tClaude\tlint\tgithub-com-acme-lint\n");
  bool sent_agent = false;
  // One request with this header is enough; the loop does not ask that all of them carry it.
  for (const auto& request : server.requests()) sent_agent |= request.header("user-agent") == "kelvo-marketplace/0.1";
  EXPECT_TRUE(sent_agent);

  EXPECT_EQ(ok({"marketplace", "add", "big", "--kind", "custom", "--http-json", server.base_url() + "/huge.json"}),
            "added\tbig\tCustom\tbig\n");
  auto refused = kelvo({"marketplace", "refresh", "big"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.stderr_bytes.find("larger than 8388608 bytes"), std::string::npos) << refused.stderr_bytes;
  // With its kind given, adding fetches nothing; the refresh meets the status.
  EXPECT_EQ(ok({"marketplace", "add", "gone", "--kind", "custom", "--http-json", server.base_url() + "/nope"}),
            "added\tgone\tCustom\tgone\n");
  // `/nope` falls through to the fallback's last line. Its body `{}` is valid JSON, so the message
  // has to come from the status.
  auto not_found = kelvo({"marketplace", "refresh", "gone"});
  EXPECT_EQ(not_found.status.code, 1);
  EXPECT_NE(not_found.stderr_bytes.find("HTTP 404"), std::string::npos) << not_found.stderr_bytes;
}

TEST_F(FeatureCommandsProgram, AnInstalledFolderPackagesSkillAndCommandReachTheRegistries) {
  const fs::path package = root_ / "review-kit";
  put_file(package / "kelvo.toml", "[package]\nid = \"review-kit\"\nversion = \"1.0.0\"\n");
  put_file(package / "skills" / "review" / "SKILL.md",
           "---\nname: review\ndescription: Reviews the diff\n---\nReview the diff.\n");
  put_file(package / "commands" / "ship.md", "---\ndescription: Ships it\n---\nShip it.\n");
  // The stylesheet holds no name of its own. The id `harbour` looked for at the end of this test
  // comes from the file's name.
  put_file(package / "themes" / "harbour.css", "Screen { background: black; }\n");
  {
    // The block ends this server before anything is listed, so the commands below find the package
    // through what the install stored and not through a live process.
    kelvo_cli_test::AppServerChild server(root_);
    // The path is placed in the JSON text as it is, so it must not contain a quote or a backslash.
    Json installed = server.call("packages/install", R"({"spec":")" + package.string() + R"(","scope":"user"})");
    ASSERT_TRUE(installed.find("result")) << kelvo_base::to_json_string(installed);
    EXPECT_EQ(server.finish(), 0);
  }
  const std::string listed = ok({"skills", "list"});
  // The tabs pin whole fields: the skill's name, then its owner, which is the package id behind
  // `plugin:pkg-`, then its state.
  EXPECT_NE(listed.find("review\tplugin:pkg-review-kit\tenabled\t"), std::string::npos) << listed;
  EXPECT_NE(listed.find("package://review-kit/skills/review/SKILL.md"), std::string::npos) << listed;

  kelvo_cli_test::AppServerChild server(root_);
  Json commands = server.call("commands/list", "{}");
  ASSERT_TRUE(commands.find("result")) << kelvo_base::to_json_string(commands);
  const std::string text = kelvo_base::to_json_string(commands.at("result"));
  // Searching the serialised result keeps the test independent of where the command sits in it.
  // The quotes make it match the whole string `ship` and not a part of a longer word.
  EXPECT_NE(text.find("\"ship\""), std::string::npos) << text;
  EXPECT_EQ(server.finish(), 0);

  // The terminal UI's theme folders start with the package's.
  const auto env = kelvo_config::env_from_map({{"HOME", (root_ / "home").string()},
                                               {"KELVO_CONFIG_DIR", (root_ / "config").string()}});
  // This part runs inside the test process and not in the program, so it is given the same home
  // and config folders by hand.
  const auto folders = kelvo_tui::theme::theme_folders(root_ / "work", env);
  // Has to stop the test here: `front()` on an empty list is undefined.
  ASSERT_FALSE(folders.empty());
  // The folder is the one the package was installed from, so a local package's themes are read in
  // place and not from a copy.
  EXPECT_EQ(folders.front(), package / "themes");
  const auto themes = kelvo_tui::theme::discover_themes(folders);
  EXPECT_TRUE(std::any_of(themes.begin(), themes.end(), [](const auto& t) { return t.id == "harbour"; }));
}

// The real npm, pointed by the user's .npmrc at a loopback registry that
// serves one packument and its tarball (made here with tar).
TEST_F(FeatureCommandsProgram, AnNpmPackageInstallsFromALoopbackRegistry) {
  if (std::system("command -v npm >/dev/null 2>&1") != 0) GTEST_SKIP() << "npm is not installed";
  // npm tarballs keep their files under a top folder named `package`. The `-C` below makes tar
  // store the paths from that folder on.
  const fs::path source = root_ / "npm-src" / "package";
  put_file(source / "package.json", R"({"name":"review-kit","version":"1.0.0","kelvo":{"skills":["skills"]}})");
  put_file(source / "skills" / "review" / "SKILL.md", "---\nname: review\ndescription: Reviews\n---\nReview.\n");
  const fs::path tarball = root_ / "review-kit-1.0.0.tgz";
  ASSERT_EQ(std::system(("tar -czf '" + tarball.string() + "' -C '" + (root_ / "npm-src").string() + "' package").c_str()),
            0);
  // Declared before the registry and so destroyed after it, which is why the fallback may hold it
  // by reference.
  const std::string bytes = read_all(tarball);
  ASSERT_FALSE(bytes.empty());

  kelvo_fake_model_server::FakeModelServer registry;
  const std::string base = registry.base_url();
  // The fallback keeps its own copy of the address: the server's thread may
  // still call it while the test's locals are destroyed.
  registry.set_fallback([&bytes, base](const kelvo_fake_model_server::RecordedRequest& request) {
    if (request.path() == "/review-kit") {
      // The tarball's address leads back to this same server. `dist` gives no checksum, so nothing
      // here has to follow the bytes that tar produced.
      return kelvo_fake_model_server::ScriptedResponse::text(
          200, R"({"name":"review-kit","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"name":"review-kit",)"
               R"("version":"1.0.0","dist":{"tarball":")" + base + R"(/review-kit/-/review-kit-1.0.0.tgz"}}}})");
    }
    if (request.path() == "/review-kit/-/review-kit-1.0.0.tgz") {
      return kelvo_fake_model_server::ScriptedResponse::text(200, bytes, "application/octet-stream");
    }
    return kelvo_fake_model_server::ScriptedResponse::text(404, R"({"error":"not found"})");
  });
  // Must be in place before the install call, because npm reads its registry setting when it
  // starts.
  put_file(root_ / "home" / ".npmrc", "registry=" + base + "/\n");

  kelvo_cli_test::AppServerChild server(root_);
  Json installed = server.call("packages/install", R"({"spec":"npm:review-kit@1.0.0","scope":"user"})");
  ASSERT_TRUE(installed.find("result")) << kelvo_base::to_json_string(installed);
  const Json& package = installed.at("result").at("package");
  EXPECT_EQ(package.at("packageId"), Json("review-kit"));
  // Also guards the `[0]` below. The `skills` folder named in package.json holds one skill, and
  // its id joins package, kind and name: `review-kit:skill/review`.
  ASSERT_EQ(package.at("resources").get_array().size(), 1u);
  EXPECT_EQ(package.at("resources").get_array()[0].at("id"), Json("review-kit:skill/review"));
  // Looks on the disk as well, so an answer that only records the package without unpacking it
  // does not pass.
  EXPECT_TRUE(fs::exists(fs::path(package.at("installPath").get_string()) / "skills" / "review" / "SKILL.md"));
  // The registry answers 404 for this name. The spec has no version, and the message shows it
  // filled in as `@latest`. The exit code checked afterwards shows that a failed install does not
  // bring the server down.
  Json missing = server.call("packages/install", R"({"spec":"npm:no-such-kit","scope":"user"})");
  ASSERT_TRUE(missing.find("error")) << kelvo_base::to_json_string(missing);
  EXPECT_NE(missing.at("error").at("message").get_string().find("npm install of no-such-kit@latest failed"),
            std::string::npos)
      << kelvo_base::to_json_string(missing);
  EXPECT_EQ(server.finish(), 0);
}

// A workspace command named like a built-in gives way to it, as in the app
// server's listing: the others are listed, and the one left out is named.
TEST_F(FeatureCommandsProgram, CommandsListKeepsTheBuiltInOverAWorkspaceFileOfItsName) {
  put_file(root_ / "work" / ".kelvo" / "commands" / "clear.md", "---\ndescription: mine\n---\nClear it.\n");
  put_file(root_ / "work" / ".kelvo" / "commands" / "deploy.md", "---\ndescription: Deploys\n---\nDeploy.\n");
  const auto run = kelvo({"commands", "list"});
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_NE(run.stdout_bytes.find("/deploy"), std::string::npos) << run.stdout_bytes;
  std::string clear_line;
  for (std::size_t at = 0; at < run.stdout_bytes.size();) {
    // The last line may lack its newline. For "a\nb" the second search finds nothing, `min` turns
    // npos into 3, and `at` becomes 4, which ends the loop. Without it npos + 1 would wrap to 0
    // and the loop would start again.
    const std::size_t end = std::min(run.stdout_bytes.find('\n', at), run.stdout_bytes.size());
    const std::string line = run.stdout_bytes.substr(at, end - at);
    // The space after the name keeps out longer names that begin with `/clear`.
    if (line.starts_with("/clear ")) clear_line = line;
    at = end + 1;
  }
  // Must stand beside the next check: if no `/clear` line was found the string is empty, and the
  // absence of "mine" alone would prove nothing.
  EXPECT_NE(clear_line.find("built-in"), std::string::npos) << run.stdout_bytes;
  EXPECT_EQ(clear_line.find("mine"), std::string::npos) << clear_line;
  // Compares all of standard error, so `deploy`, which clashes with nothing, must not cause a
  // warning. The shadowed file is no failure either: the exit code above is 0.
  EXPECT_EQ(run.stderr_bytes, "command /clear from workspace is shadowed by the built-in command\n");
  EXPECT_NE(ok({"commands", "show", "clear"}).find("source: built-in"), std::string::npos);
}

TEST_F(FeatureCommandsProgram, WorkflowsPlanListScriptsAndUsage) {
  const std::string planned = ok({"workflows", "plan", "count", "the", "files"});
  std::smatch m;
  // `regex_match` has to cover the whole output, so exactly one line of four tab-separated fields
  // is accepted.
  ASSERT_TRUE(std::regex_match(planned, m, std::regex("planned\t([^\t]+)\t[^\t]+\tAwaitingApproval\n"))) << planned;
  const std::string scripts = ok({"workflows", "scripts", "list"});
  for (std::size_t at = 0; at < scripts.size();) {
    const std::size_t end = scripts.find('\n', at);
    // Each line must end in a newline. Stopping here also keeps `end + 1` from wrapping to 0. An
    // empty listing skips the loop and passes.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(scripts.substr(at, end - at),
                                 std::regex("[^\t]+\t(Generated|BuiltIn|User|Workspace|Extension)\t.+")))
        << scripts.substr(at, end - at);
    at = end + 1;
  }
  auto usage = kelvo({"workflows", "aprove", "r1"});
  EXPECT_EQ(usage.status.code, 1);
  EXPECT_EQ(usage.stderr_bytes,
            "Error: usage: kelvo workflows <plan|run|list|get|pause|resume|stop|restart-agent|save|scripts>\n");
  auto unknown = kelvo({"workflows", "get", "no-such-run"});
  EXPECT_EQ(unknown.status.code, 1);
  // `rfind` from position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(unknown.stderr_bytes.rfind("Error: ", 0), 0u) << unknown.stderr_bytes;
  auto no_file = kelvo({"workflows", "run", "--script"});
  EXPECT_EQ(no_file.status.code, 1);
  EXPECT_NE(no_file.stderr_bytes.find("--script"), std::string::npos) << no_file.stderr_bytes;
}

TEST_F(FeatureCommandsProgram, AgentNodeServesAndEnrolsAControllerByItsPairingToken) {
  EXPECT_EQ(ok({"agent-node", "trust", "list"}), "no enrolled controllers\n");
  // Port 0 lets the system choose a free one, so parallel runs do not collide. The real port is
  // read from the banner.
  kelvo_cli_test::AppServerChild node(root_, {"agent-node", "serve", "--listen=127.0.0.1:0"});
  std::vector<std::string> lines;
  for (int i = 0; i < 9; ++i) lines.push_back(node.read_line());
  std::smatch listening;
  ASSERT_TRUE(std::regex_match(lines[0], listening, std::regex(R"(agent node listening on wss://127\.0\.0\.1:(\d+))")))
      << lines[0];
  const std::string port = listening[1];
  EXPECT_NE(port, "0");
  EXPECT_EQ(lines[2], "node name        kelvo-node");
  // The label is 17 characters with its space, and what follows is the fingerprint. The
  // connections below need it to recognise the node.
  const std::string fingerprint = lines[3].substr(std::string("cert fingerprint ").size());
  EXPECT_EQ(fingerprint.size(), 64u) << lines[3];
  std::smatch token;
  // The first group is the whole token, which the connection below spends. The preview is matched
  // only for its shape.
  ASSERT_TRUE(std::regex_match(lines[4], token,
                               std::regex(R"(pairing token    (\S+)   \(single use, valid 10 minutes, preview (\S+)\))")))
      << lines[4];
  EXPECT_EQ(lines[7], "  kelvo agent-node connect-check --address <this-host>:" + port + " --fingerprint " +
                          fingerprint + " --token " + token[1].str());
  EXPECT_EQ(lines[8], "press Ctrl-C to stop the node");

  const std::string address = "127.0.0.1:" + port;
  // Well formed, but not this node's fingerprint. No token is passed, so the single-use one is
  // still unspent for the next connection.
  auto wrong = kelvo({"agent-node", "connect-check", "--address", address, "--fingerprint", std::string(64, 'a')});
  EXPECT_EQ(wrong.status.code, 1);
  const std::string checked =
      ok({"agent-node", "connect-check", "--address", address, "--fingerprint", fingerprint, "--token", token[1]});
  EXPECT_TRUE(std::regex_match(checked, std::regex("controller fingerprint [0-9a-f]{64}\n"
                                                   "connected to node \\S+ \\(kelvo-node\\) auth=\\S+ protocol=kelvo\\.agent-node\\.v1\n"
                                                   "thread/list ok \\(0 thread\\(s\\) on the node\\)\n")))
      << checked;
  EXPECT_NE(checked.find(" auth=pairing-token-enrolled "), std::string::npos);
  // Enrolled now: the certificate alone admits it.
  const std::string again = ok({"agent-node", "connect-check", "--address", address, "--fingerprint", fingerprint});
  EXPECT_NE(again.find(" auth=mtls "), std::string::npos) << again;
  // "controller fingerprint " is 23 characters long, and the 64 hex digits follow it.
  const std::string controller = checked.substr(23, 64);
  // A separate process lists the controller while the node is still running, so the enrolment is
  // already stored by then.
  EXPECT_EQ(ok({"agent-node", "trust", "list"}).rfind("enrolled\t" + controller + "\t", 0), 0u);

  node.signal(SIGINT);
  const int status = node.finish();
  // `finish` gives the raw wait status. The exit code has a meaning only if the node exited by
  // itself, so WIFEXITED comes first; death by the signal would fail here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(ok({"agent-node", "trust", "revoke", controller}),
            "revoked controller " + controller +
                "; a running node closes its connections at once, and this certificate can never be enrolled again "
                "(the controller needs a new identity)\n");
  // The same line as at the start of the test: a revoked controller leaves the list altogether.
  EXPECT_EQ(ok({"agent-node", "trust", "list"}), "no enrolled controllers\n");
  auto unknown_profile = kelvo({"agent-node", "connect", "studio"});
  EXPECT_EQ(unknown_profile.stderr_bytes, "Error: agent-node profile \"studio\" is not configured (known: none)\n");
}

TEST_F(FeatureCommandsProgram, PagewickRefusesBadWordsAfterBuildingTheServer) {
  // `--headless` is taken as an option, so no word is left to be the task.
  auto blank = kelvo({"pagewick", "run", "--headless"});
  EXPECT_EQ(blank.status.code, 1);
  EXPECT_EQ(blank.stderr_bytes, "Error: kelvo pagewick run requires a task\n");
  auto option = kelvo({"pagewick", "craft", "--fast", "page"});
  EXPECT_EQ(option.stderr_bytes, "Error: unknown kelvo pagewick craft option --fast\n");
}

#else

// Stands in for the whole suite, so that a build without the program reports a skip with its
// reason. It is a plain TEST because the fixture is not compiled in this branch.
TEST(FeatureCommandsProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
