// The program as a new user first meets it, under an empty environment:
// asking for help, and a mistyped word, start nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using Words = std::vector<std::string>;

// Gives each test its own empty home, config and work folders. Unlike a helper that checks as it
// runs, `run` and `run_each` only collect results, so each test has to look at `timed_out` and the
// status itself.
class FrontDoorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    // The error messages are compared with paths built from `root_`, and the program may report a
    // resolved path, so links are resolved here once.
    root_ = fs::canonical(scratch_.path());
  }

  kelvo_base::ProcessOutput run(Words words, Env env = {}) {
    // The caller's variables come first and the three scratch folders are appended after them, so
    // every run made through here names all three.
    env.insert(env.end(), {{"HOME", (root_ / "home").string()},
                           {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                           {"KELVO_DATA_DIR", (root_ / "config").string()}});
    auto options = kelvo_program_options(std::move(words), root_ / "work", std::move(env));
    return runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
  }

  // Every line at once: a run's time is mostly the program's start.
  std::vector<kelvo_base::ProcessOutput> run_each(const std::vector<Words>& lines) {
    // Sized before any thread starts: each thread writes only its own element, so no lock is
    // needed and nothing is moved while they run. Results keep the order of `lines`, whichever run
    // ends first.
    std::vector<kelvo_base::ProcessOutput> results(lines.size());
    std::vector<std::thread> runs;
    // `i` is captured by value because the loop changes it while threads are running. The
    // references stay valid since all threads are joined before the return. The runs share the
    // same folders at the same time, so the lines must not depend on one another.
    for (std::size_t i = 0; i < lines.size(); ++i) runs.emplace_back([&, i] { results[i] = run(lines[i]); });
    for (auto& t : runs) t.join();
    return results;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

std::string joined(const Words& words) {
  std::string out;
  // Puts a space before every word but the first: {"resume", "-h"} gives "resume -h".
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST_F(FrontDoorProgram, HelpPrintsThePageAndStartsNoTerminalUiOrThread) {
  // Help is also asked for behind an option with its value and behind `resume`. Both must give the
  // same general page, not a usage of their own.
  const std::vector<Words> lines = {{"--help"}, {"-h"}, {"help"}, {"--mode", "default", "--help"}, {"resume", "-h"}};
  const auto results = run_each(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& result = results[i];
    const std::string label = joined(lines[i]);
    EXPECT_FALSE(result.timed_out) << label;
    EXPECT_EQ(result.status.code, 0) << label << ": " << result.stderr_bytes;
    EXPECT_EQ(result.stderr_bytes, "") << label;
    EXPECT_EQ(result.stdout_bytes.rfind("Kelvo is an AI coding agent", 0), 0u) << label;
    for (const char* part : {"\nSubcommands:\n", "  exec ", "  app-server ", "  zinto ", "\nOptions:\n", "--model",
                             "--config-dir", "docs/"}) {
      EXPECT_NE(result.stdout_bytes.find(part), std::string::npos) << label << " lacks " << part;
    }
  }
  // Counted after all the runs are joined, so one thread stored by any of them is seen. The next
  // check is stricter: not even the folder for threads may be made.
  EXPECT_EQ(stored_thread_count(root_ / "config"), 0u);
  EXPECT_FALSE(fs::exists(root_ / "config" / "threads"));
}

TEST_F(FrontDoorProgram, EverySubcommandAnswersHelpWithItsUsage) {
  // Singular and plural spellings are listed separately where both are accepted, so each is run.
  // `resume` is left out, as its help is the general page tested above.
  const Words words = {"exec",     "skill",     "skills",     "tasks",       "ps",           "automation", "automations",
                       "eval",     "pagewick",  "workflow",   "workflows",   "roadmap",      "marketplace",
                       "marketplaces", "plugin", "plugins",   "setup",       "memory",       "media",      "knowledge",
                       "speech",   "thread",    "forks",      "runners",     "chrome",       "stats",      "agent-node",
                       "acp",      "team",      "replay",     "app-server",  "auth",         "zinto",      "install",
                       "remove",   "update",    "package",    "packages",    "commands"};
  std::vector<Words> lines;
  for (const std::string& word : words) lines.push_back({word, "--help"});
  // The forms that would start a server, a sign-in's listener or a window.
  lines.push_back({"app-server", "--remote", "--help"});
  // Everything the server needs to start is given, port included, so only the `-h` at the end
  // holds it back.
  lines.push_back({"app-server", "--remote", "--listen", "ws://127.0.0.1:0", "-h"});
  lines.push_back({"auth", "login", "codex", "--help"});
  lines.push_back({"agent-node", "serve", "-h"});
  lines.push_back({"help", "memory"});
  const auto results = run_each(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& result = results[i];
    const std::string label = joined(lines[i]);
    // A form that overlooked the help flag and began to serve would not end by itself, and would
    // show up here.
    EXPECT_FALSE(result.timed_out) << label;
    EXPECT_EQ(result.status.code, 0) << label << ": " << result.stderr_bytes;
    EXPECT_EQ(result.stderr_bytes, "") << label;
    // Three openings are accepted, each only at the very start of the output, so a warning or
    // banner before it fails.
    const bool usage = result.stdout_bytes.rfind("usage: kelvo", 0) == 0 ||
                       result.stdout_bytes.rfind("Usage:", 0) == 0 ||
                       result.stdout_bytes.rfind("Kelvo packages:", 0) == 0;
    EXPECT_TRUE(usage) << label << ": " << result.stdout_bytes;
    EXPECT_TRUE(result.stdout_bytes.ends_with("\n")) << label;
  }
  EXPECT_EQ(stored_thread_count(root_ / "config"), 0u);
}

// The screens that these commands print without an action are their help.
TEST_F(FrontDoorProgram, HelpOfAScreenCommandIsItsScreen) {
  std::vector<Words> lines;
  for (const char* word : {"thread", "forks", "runners", "stats", "agent-node"}) {
    lines.push_back({word});
    // Keeps the lines in pairs, the bare command at an even index and its help right after it. The
    // loop below steps by two for this reason: `forks` is at 2 and `forks --help` at 3.
    lines.push_back({word, "--help"});
  }
  const auto results = run_each(lines);
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(results[i].status.code, 0) << lines[i][0] << ": " << results[i].stderr_bytes;
    EXPECT_EQ(results[i + 1].stdout_bytes, results[i].stdout_bytes) << lines[i][0];
  }
}

// A command that refuses a missing or unknown action with its usage gives
// that same usage as its help.
TEST_F(FrontDoorProgram, HelpOfACommandIsTheUsageItRefusesWith) {
  // `before_usage` is the text that stands between "Error: " and the usage when the command is
  // refused. It is empty where the usage follows directly.
  struct Case {
    Words refused;
    std::string before_usage;
  };
  // Most commands are refused when given alone; `memory`, `skills` and `chrome` are given an
  // unknown action instead. Only `chrome` names the bad word before its usage.
  const std::vector<Case> cases = {
      {{"tasks"}, ""},
      {{"memory", "frobnicate"}, ""},
      {{"skills", "frobnicate"}, ""},
      {{"automations"}, ""},
      {{"eval"}, ""},
      {{"pagewick"}, ""},
      {{"workflow"}, ""},
      {{"workflows"}, ""},
      {{"marketplace"}, ""},
      {{"plugin"}, ""},
      {{"setup"}, ""},
      {{"media"}, ""},
      {{"knowledge"}, ""},
      {{"speech"}, ""},
      {{"chrome", "frobnicate"}, "unknown chrome subcommand \"frobnicate\"; "},
      {{"team"}, ""},
      {{"replay"}, ""},
      {{"install"}, ""},
      {{"remove"}, ""},
      {{"commands"}, ""},
  };
  std::vector<Words> lines;
  for (const Case& c : cases) {
    lines.push_back(c.refused);
    // The first refused word is the command itself, so every case needs at least one word.
    lines.push_back({c.refused[0], "--help"});
  }
  const auto results = run_each(lines);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Two lines were added for each case, so case 3 has its refusal at 6 and its help at 7.
    const auto& refusal = results[2 * i];
    const auto& help = results[2 * i + 1];
    const std::string label = joined(cases[i].refused);
    EXPECT_NE(refusal.status.code, 0) << label;
    EXPECT_EQ(help.status.code, 0) << label << ": " << help.stderr_bytes;
    // The same text goes to standard error when refused and to standard output as help. Both end
    // alike, newline included, so changing one without the other fails here.
    EXPECT_EQ(refusal.stderr_bytes, "Error: " + cases[i].before_usage + help.stdout_bytes) << label;
  }
}

TEST_F(FrontDoorProgram, AWordACommandDoesNotKnowIsRefusedWithItsUsage) {
  // `first_line` must match a whole line, while `usage` is only the start of what follows it.
  struct Case {
    Words words;
    std::string first_line;
    std::string usage;
  };
  // The forms that could start a server carry a valid listen address, so the unknown option is the
  // only thing left to refuse.
  const std::vector<Case> cases = {
      {{"app-server", "frobnicate"}, "kelvo app-server: unknown argument \"frobnicate\"", "usage: kelvo app-server"},
      {{"app-server", "--remote", "--listen", "ws://127.0.0.1:0", "--frobnicate"},
       "kelvo app-server: unknown option \"--frobnicate\"", "usage: kelvo app-server"},
      {{"acp", "frobnicate"}, "kelvo acp: unknown argument \"frobnicate\"", "usage: kelvo acp"},
      {{"ps", "frobnicate"}, "kelvo ps: no process or action \"frobnicate\"", "usage: kelvo ps"},
      {{"ps", "--confirm", "stop-all"}, "kelvo ps: unknown option \"--confirm\"", "usage: kelvo ps"},
      {{"agent-node", "serve", "--listen", "127.0.0.1:0", "--frobnicate"},
       "kelvo agent-node serve: unknown option \"--frobnicate\"", "Usage:"},
  };
  std::vector<Words> lines;
  for (const Case& c : cases) lines.push_back(c.words);
  const auto results = run_each(lines);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& result = results[i];
    const std::string label = joined(cases[i].words);
    EXPECT_FALSE(result.timed_out) << label;
    // A word that is not known ends with 2, whereas the configuration mistakes tested below end
    // with 1.
    EXPECT_EQ(result.status.code, 2) << label << ": " << result.stderr_bytes;
    EXPECT_EQ(result.stdout_bytes, "") << label;
    // The newline placed between the two parts means nothing may follow the first line's text, and
    // the usage must begin on the second line.
    EXPECT_EQ(result.stderr_bytes.rfind(cases[i].first_line + "\n" + cases[i].usage, 0), 0u)
        << label << ": " << result.stderr_bytes;
    // No listener's banner, and so no pairing token.
    EXPECT_EQ(result.stderr_bytes.find("listening"), std::string::npos) << label;
  }
}

// Each mistake a new user makes is answered by one line that names what to
// change: the file and key, the variable, the folder.
TEST_F(FrontDoorProgram, MistakesAreAnsweredByOneLineThatSaysWhatToFix) {
  const std::string config = (root_ / "config" / "config.toml").string();
  // Ends in a newline while its table is still open, so a key appended to it belongs to
  // [providers.local]. Root keys such as `model` must go before it for the same reason.
  const std::string local_table =
      "[providers.local]\nbase_url = \"http://127.0.0.1:9/v1\"\nprotocol = \"chat_completions\"\nmodels = "
      "[\"m\"]\n";
  struct Case {
    std::string label;
    std::string toml;
    Env env;
    int status;
    std::string line;  // the whole of standard error, or its first line when `first_line`
    bool first_line = false;
  };
  // Places in the messages are counted from 1. In the case without a scheme, `base_url` is on the
  // third line, and `base_url = ` takes 11 characters, so its value starts at column 12. The
  // misspelt root key is the only case that ends with 0: it is warned about and the run goes on.
  const std::vector<Case> cases = {
      {"misspelt root key", "modle = \"kelvo/local/my-model\"\n", {}, 0,
       "warning: " + config + ":1: unknown key `modle` (did you mean `model`?)"},
      {"provider table in the singular", "[provider.local]\nbase_url = \"http://127.0.0.1:9/v1\"\n", {}, 1,
       "Error: " + config +
           ": TOML parse error at line 1, column 1: key `provider`: invalid type: table, expected a string (a "
           "provider's table is [providers.local], with an s; provider = \"...\" names the default provider)"},
      {"misspelt provider", "model = \"kelvo/locl/m\"\n" + local_table, {}, 1,
       "Error: no provider \"locl\" is configured: config.toml configures \"local\" (did you mean \"local\"?); to "
       "use \"locl\", add a [providers.locl] table with base_url"},
      {"base_url without a scheme",
       "model = \"kelvo/local/m\"\n[providers.local]\nbase_url = \"127.0.0.1:8080/v1\"\nmodels = [\"m\"]\n", {}, 1,
       "Error: " + config +
           ": TOML parse error at line 3, column 12: key `providers.local.base_url`: base_url \"127.0.0.1:8080/v1\" "
           "needs a scheme: write \"http://127.0.0.1:8080/v1\" (or https://)"},
      {"automatic pick with nothing usable", "provider = \"auto\"\n" + local_table, {}, 1,
       "Error: provider = \"auto\" found no provider with credentials: set ANTHROPIC_API_KEY, OPENAI_API_KEY, "
       "GEMINI_API_KEY or OPENROUTER_API_KEY, sign in with `kelvo auth login codex`, give a custom provider's table "
       "an api_key (or api_key_env), or name a model with --model"},
      {"unset api_key_env", "model = \"kelvo/local/m\"\n" + local_table + "api_key_env = \"HOSTED_KEY\"\n", {}, 1,
       "warning: HOSTED_KEY, which api_key_env of [providers.local] names, is not set: requests to \"local\" go "
       "without an API key",
       true},
  };
  // One after another and not through `run_each`, because all cases rewrite the same config.toml.
  for (const Case& c : cases) {
    std::ofstream(config, std::ios::trunc) << c.toml;
    // Sets the mode outright, so the file is the same whatever umask the test runs under.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    const auto result = run({"exec", "say hi"}, c.env);
    EXPECT_FALSE(result.timed_out) << c.label;
    EXPECT_EQ(result.status.code, c.status) << c.label << ": " << result.stderr_bytes;
    const std::string& err = result.stderr_bytes;
    if (c.first_line) {
      // This run goes on after its warning and fails later, so more lines may follow. Without a
      // newline `find` gives npos and `substr` takes the whole text.
      EXPECT_EQ(err.substr(0, err.find('\n')), c.line) << c.label;
    } else {
      EXPECT_EQ(err, c.line + "\n") << c.label;
    }
  }
}

TEST_F(FrontDoorProgram, AFolderThatCannotServeIsNamedInOneLine) {
  // Does nothing if the file is not there; `remove` then only returns false.
  fs::remove(root_ / "config" / "config.toml");
  // Removed under the shell that stands in it.
  auto options = kelvo_program_options({"exec", "say hi"}, root_ / "work",
                                       {{"HOME", (root_ / "home").string()},
                                        {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                        {"KELVO_DATA_DIR", (root_ / "config").string()}});
  // The word `sh` becomes the script's $0, so "$@" starts with the program and keeps "say hi" as
  // one argument. `exec` puts the program in the shell's place, inside the folder just removed,
  // and its status is the one returned. This must come before `options.program` is overwritten, as
  // the old value is copied here.
  options.args.insert(options.args.begin(),
                      {"-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$@\"", "sh", options.program});
  options.program = "/bin/sh";
  const auto deleted = runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
  EXPECT_EQ(deleted.status.code, 1) << deleted.stderr_bytes;
  // The folder can no longer be opened, yet the message must still give its full path.
  EXPECT_EQ(deleted.stderr_bytes, "Error: the working folder " + (root_ / "work" / "gone").string() +
                                      " no longer exists: cd to a folder that exists and run kelvo again\n");

  std::ofstream(root_ / "a-file") << "not a folder";
  // KELVO_CONFIG_DIR is not set here, so the data folder is the only one named by a variable of
  // its own.
  auto options_file = kelvo_program_options({"exec", "say hi"}, root_ / "work",
                                            {{"HOME", (root_ / "home").string()},
                                             {"KELVO_DATA_DIR", (root_ / "a-file").string()}});
  const auto file = runtime_.block_on(kelvo_base::run_process(options_file, kRunLimit, ""));
  EXPECT_EQ(file.status.code, 1) << file.stderr_bytes;
  EXPECT_EQ(file.stderr_bytes, "Error: KELVO_DATA_DIR names " + (root_ / "a-file").string() +
                                   ", which is not a folder: point it at a folder (one that does not exist yet is "
                                   "created)\n");
}

#endif  // KELVO_PROGRAM

}  // namespace
