// tmux handling against a fake `tmux` on PATH: a shell script that logs
// every call and answers from files the test writes.
#include "kelvo_tui/runtime_io/tmux.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/error.hpp"

namespace kelvo_tui::runtime_io::tmux {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Sets or unsets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary folder holding the fake tmux (bin/tmux), its answers and its
// log, and a TMPDIR for respawn scripts.
class FakeTmux {
 public:
  FakeTmux() {
    char pattern[] = "/tmp/kelvo-tmux-test-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directory(root_ / "bin");
    fs::create_directory(root_ / "tmp");
    const std::string d = root_.string();
    write_file(root_ / "bin" / "tmux",
               "#!/bin/sh\n"
               "d='" + d + "'\n"
               "line=\n"
               "for a in \"$@\"; do line=\"$line[$a]\"; done\n"
               "printf '%s\\n' \"$line\" >> \"$d/log\"\n"
               "case \"$1\" in\n"
               "  display-message) f=display ;;\n"
               "  show-options) f=\"show-$3\" ;;\n"
               "  set-option) f=\"set-$2\" ;;\n"
               "  respawn-pane) f=respawn ;;\n"
               "  *) f=other ;;\n"
               "esac\n"
               "if [ \"$1\" = respawn-pane ]; then\n"
               "  for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/respawn-args\"\n"
               "  while [ \"$1\" != -- ]; do shift; done\n"
               "  cp \"$5\" \"$d/script-copy\"\n"
               "  stat -c '%a' \"$5\" \"${5%/*}\" > \"$d/perms\"\n"
               "fi\n"
               "if [ -f \"$d/$f.out\" ]; then cat \"$d/$f.out\"; fi\n"
               "if [ -f \"$d/$f.err\" ]; then cat \"$d/$f.err\" >&2; fi\n"
               "if [ -f \"$d/$f.status\" ]; then exit \"$(cat \"$d/$f.status\")\"; fi\n"
               "case \"$f\" in display|show-*) [ -f \"$d/$f.out\" ] || exit 1 ;; esac\n"
               "exit 0\n");
    fs::permissions(root_ / "bin" / "tmux", fs::perms::owner_all);
    env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    env_.set("TMPDIR", (root_ / "tmp").string());
    env_.set("TMUX", "/tmp/fake-tmux-socket,1,0");
    env_.unset("TMUX_PANE");
    env_.unset(kKeysReadyVar);
    env_.unset(kPrevExtendedKeysVar);
    env_.unset(kPrevExtendedKeysFormatVar);
  }
  ~FakeTmux() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // What `tmux <cmd>` prints ("display", "show-extended-keys", ...).
  void answer(const std::string& call, const std::string& output) { write_file(root_ / (call + ".out"), output); }
  void complain(const std::string& call, const std::string& text) { write_file(root_ / (call + ".err"), text); }
  void status(const std::string& call, int code) { write_file(root_ / (call + ".status"), std::to_string(code)); }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(root_ / "log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool ran() const { return fs::exists(root_ / "log"); }
  void clear_log() { fs::remove(root_ / "log"); }
  const fs::path& root() const { return root_; }
  fs::path tmp() const { return root_ / "tmp"; }
  ScopedEnv& env() { return env_; }

 private:
  fs::path root_;
  ScopedEnv env_;
};

const std::vector<std::string> kApplyCalls = {
    "[set-option][extended-keys][always]",
    "[set-option][extended-keys-format][csi-u]",
};

TEST(TmuxOptions, ShowTrimsDecodesAndMapsFailureToNone) {
  FakeTmux tmux;
  struct Case {
    std::optional<std::string> output;  // none: tmux exits 1 without output
    int status;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"  on \n", 0, "on"},
      {"csi-u\n", 0, "csi-u"},
      {" \n\t", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"always\n", 1, std::nullopt},
      {"a\xff" "b\n", 0, "a\xEF\xBF\xBD" "b"},
      {std::nullopt, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove(tmux.root() / "show-extended-keys.out");
    if (c.output) tmux.answer("show-extended-keys", *c.output);
    tmux.status("show-extended-keys", c.status);
    EXPECT_EQ(tmux_show_option("extended-keys"), c.expected) << c.output.value_or("<none>");
  }
  EXPECT_EQ(tmux.log().front(), "[show-options][-qv][extended-keys]");

  EXPECT_TRUE(tmux_set_option("extended-keys", "always"));
  tmux.status("set-extended-keys", 1);
  EXPECT_FALSE(tmux_set_option("extended-keys", "always"));
  EXPECT_EQ(tmux.log().back(), "[set-option][extended-keys][always]");

  // No tmux on the search path at all.
  tmux.env().set("PATH", "/nonexistent");
  EXPECT_FALSE(tmux_set_option("extended-keys", "always"));
  EXPECT_EQ(tmux_show_option("extended-keys"), std::nullopt);
}

// tmux 3.3 has no extended-keys-format: its complaint never reaches the
// terminal, the call only fails.
TEST(TmuxOptions, AnOptionTmuxLacksFailsWithoutAWordOnTheTerminal) {
  FakeTmux tmux;
  tmux.complain("set-extended-keys-format", "invalid option: extended-keys-format\n");
  tmux.status("set-extended-keys-format", 1);
  tmux.complain("show-extended-keys-format", "invalid option: extended-keys-format\n");
  tmux.status("show-extended-keys-format", 1);
  ::testing::internal::CaptureStderr();
  const bool set = tmux_set_option("extended-keys-format", "csi-u");
  const std::optional<std::string> shown = tmux_show_option("extended-keys-format");
  {
    TmuxExtendedKeysGuard guard = TmuxExtendedKeysGuard::apply();
    EXPECT_TRUE(guard.active());  // extended-keys itself was set
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(set);
  EXPECT_EQ(shown, std::nullopt);
  EXPECT_EQ(said, "");
}

TEST(TmuxOptions, OutsideTmuxNothingRuns) {
  FakeTmux tmux;
  tmux.env().unset("TMUX");
  EXPECT_NO_THROW(tmux_ensure_extended_keys_for_shift_enter());
  {
    TmuxExtendedKeysGuard guard = TmuxExtendedKeysGuard::apply();
    EXPECT_FALSE(guard.active());
    EXPECT_EQ(guard.prev_extended_keys(), std::nullopt);
    EXPECT_EQ(guard.prev_extended_keys_format(), std::nullopt);
    guard.restore();
  }
  EXPECT_FALSE(tmux.ran());
  EXPECT_EQ(std::getenv(kPrevExtendedKeysVar), nullptr);

  // An empty TMUX still means inside tmux.
  tmux.env().set("TMUX", "");
  { TmuxExtendedKeysGuard guard = TmuxExtendedKeysGuard::apply(); }
  EXPECT_TRUE(tmux.ran());
}

TEST(TmuxGuard, RemembersValuesAndRestoresOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> inherited_keys;
    std::optional<std::string> inherited_format;
    std::optional<std::string> shown_keys;
    std::optional<std::string> shown_format;
    std::vector<std::string> expected_shows;
    std::string expected_keys;
    std::string expected_format;
  };
  const Case cases[] = {
      {"shown values", std::nullopt, std::nullopt, "on\n", "xterm\n",
       {"[show-options][-qv][extended-keys]", "[show-options][-qv][extended-keys-format]"}, "on", "xterm"},
      {"nothing shown", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       {"[show-options][-qv][extended-keys]", "[show-options][-qv][extended-keys-format]"}, "off", "xterm"},
      {"inherited from before a respawn", "off", "xterm", "always\n", "csi-u\n", {}, "off", "xterm"},
      {"inherited value not UTF-8", "\xff", "csi-u", "on\n", "xterm\n", {"[show-options][-qv][extended-keys]"}, "on",
       "csi-u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTmux tmux;
    if (c.inherited_keys) tmux.env().set(kPrevExtendedKeysVar, *c.inherited_keys);
    if (c.inherited_format) tmux.env().set(kPrevExtendedKeysFormatVar, *c.inherited_format);
    if (c.shown_keys) tmux.answer("show-extended-keys", *c.shown_keys);
    if (c.shown_format) tmux.answer("show-extended-keys-format", *c.shown_format);
    {
      TmuxExtendedKeysGuard guard = TmuxExtendedKeysGuard::apply();
      EXPECT_TRUE(guard.active());
      EXPECT_EQ(guard.prev_extended_keys(), c.expected_keys);
      EXPECT_EQ(guard.prev_extended_keys_format(), c.expected_format);
      std::vector<std::string> expected = c.expected_shows;
      expected.insert(expected.end(), kApplyCalls.begin(), kApplyCalls.end());
      EXPECT_EQ(tmux.log(), expected);
      tmux.clear_log();

      TmuxExtendedKeysGuard moved = std::move(guard);
      EXPECT_FALSE(guard.active());
      moved.restore();
      EXPECT_EQ(tmux.log(), (std::vector<std::string>{"[set-option][extended-keys][" + c.expected_keys + "]",
                                                      "[set-option][extended-keys-format][" + c.expected_format +
                                                          "]"}));
      tmux.clear_log();
      moved.restore();
    }
    // Neither the second restore nor the destructors ran tmux again.
    EXPECT_FALSE(tmux.ran());
  }
}

TEST(TmuxGuard, ActiveWhenOneSetSucceedsAndRestoresOnDrop) {
  FakeTmux tmux;
  tmux.status("set-extended-keys-format", 1);
  {
    TmuxExtendedKeysGuard guard = TmuxExtendedKeysGuard::apply();
    EXPECT_TRUE(guard.active());
    tmux.clear_log();
  }
  EXPECT_EQ(tmux.log(), (std::vector<std::string>{"[set-option][extended-keys][off]",
                                                  "[set-option][extended-keys-format][xterm]"}));
}

TEST(TmuxGuard, InactiveWhenNoSetSucceeds) {
  FakeTmux tmux;
  tmux.status("set-extended-keys", 1);
  tmux.status("set-extended-keys-format", 1);
  {
    TmuxExtendedKeysGuard guard = TmuxExtendedKeysGuard::apply();
    EXPECT_FALSE(guard.active());
    EXPECT_EQ(guard.prev_extended_keys(), std::nullopt);
    EXPECT_EQ(guard.prev_extended_keys_format(), std::nullopt);
    tmux.clear_log();
  }
  EXPECT_FALSE(tmux.ran());
}

TEST(TmuxEnsure, PaneAlreadyExtendedWithOptionsOnChangesNothing) {
  FakeTmux tmux;
  tmux.answer("display", "Ext 1\n");
  tmux.answer("show-extended-keys", "always\n");
  tmux.answer("show-extended-keys-format", "csi-u\n");
  tmux_ensure_extended_keys_for_shift_enter();
  EXPECT_EQ(tmux.log(), (std::vector<std::string>{"[display-message][-p][#{pane_key_mode}]",
                                                  "[show-options][-qv][extended-keys]",
                                                  "[show-options][-qv][extended-keys-format]"}));
  EXPECT_EQ(std::getenv(kPrevExtendedKeysVar), nullptr);
  EXPECT_EQ(std::getenv(kPrevExtendedKeysFormatVar), nullptr);
}

TEST(TmuxEnsure, PaneExtendedWithOptionsOffSetsThemAndKeepsInheritedValues) {
  FakeTmux tmux;
  tmux.answer("display", "  Ext 2\n");
  tmux.answer("show-extended-keys", "on\n");
  tmux_ensure_extended_keys_for_shift_enter();
  EXPECT_EQ(tmux.log(), (std::vector<std::string>{"[display-message][-p][#{pane_key_mode}]",
                                                  "[show-options][-qv][extended-keys]",
                                                  "[show-options][-qv][extended-keys-format]", kApplyCalls[0],
                                                  kApplyCalls[1]}));
  EXPECT_STREQ(std::getenv(kPrevExtendedKeysVar), "on");
  EXPECT_STREQ(std::getenv(kPrevExtendedKeysFormatVar), "xterm");

  // A second run (values now "always") leaves the first values in place.
  tmux.answer("show-extended-keys", "always\n");
  tmux.answer("show-extended-keys-format", "xterm\n");
  tmux_ensure_extended_keys_for_shift_enter();
  EXPECT_STREQ(std::getenv(kPrevExtendedKeysVar), "on");
  EXPECT_STREQ(std::getenv(kPrevExtendedKeysFormatVar), "xterm");

  // A respawned copy skips the set-up entirely.
  tmux.clear_log();
  tmux.env().set(kKeysReadyVar, "1");
  tmux_ensure_extended_keys_for_shift_enter();
  EXPECT_FALSE(tmux.ran());
}

TEST(TmuxEnsure, FailedRespawnRemovesTheScriptAndGoesOn) {
  FakeTmux tmux;
  tmux.answer("display", "\n");  // tmux 3.3a reads the pane key mode empty
  tmux.status("respawn", 1);
  EXPECT_NO_THROW(tmux_ensure_extended_keys_for_shift_enter());
  ASSERT_TRUE(fs::exists(tmux.root() / "respawn-args"));
  EXPECT_EQ(read_file(tmux.root() / "perms"), "600\n700\n");
  EXPECT_TRUE(fs::is_empty(tmux.tmp()));
  EXPECT_STREQ(std::getenv(kPrevExtendedKeysVar), "off");
  EXPECT_STREQ(std::getenv(kPrevExtendedKeysFormatVar), "xterm");
}

TEST(TmuxEnsure, RespawnThatCannotStartTmuxIsAnErrorAndLeavesNoScript) {
  FakeTmux tmux;
  tmux.env().set("PATH", "/nonexistent");
  try {
    tmux_ensure_extended_keys_for_shift_enter();
    ADD_FAILURE() << "expected an error";
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "failed to start tmux: No such file or directory (os error 2)");
  }
  EXPECT_TRUE(fs::is_empty(tmux.tmp()));
}

TEST(TmuxEnsure, RespawnFolderThatCannotBeMadeIsAnError) {
  FakeTmux tmux;
  tmux.env().set("TMPDIR", (tmux.root() / "missing").string());
  EXPECT_THROW(tmux_ensure_extended_keys_for_shift_enter(), kelvo_base::Error);
  EXPECT_FALSE(fs::exists(tmux.root() / "respawn-args"));
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> args = split_nul(read_file("/proc/self/cmdline"));
  args.erase(args.begin());
  return args;
}

TEST(TmuxEnsure, SuccessfulRespawnEndsTheProcessWithStatusZero) {
  FakeTmux tmux;
  tmux.answer("display", "VI\n");
  tmux.env().set("KELVO_TEST_QUOTED", "it's");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      tmux_ensure_extended_keys_for_shift_enter();
    } catch (...) {
      _exit(2);
    }
    _exit(3);  // went on after a respawn
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> args = split_nul(read_file(tmux.root() / "respawn-args"));
  ASSERT_GE(args.size(), 12u);
  const std::string script = args[10];
  const std::regex script_path(std::regex_replace(tmux.tmp().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                  R"(\$&)") +
                               "/kelvo-tmux-respawn-" + std::to_string(child) + "-[0-9]+/env\\.sh");
  EXPECT_TRUE(std::regex_match(script, script_path)) << script;
  EXPECT_EQ(args, respawn_pane_arguments(script, fs::read_symlink("/proc/self/exe").string(), own_arguments(),
                                         fs::current_path().string()));
  EXPECT_EQ(read_file(tmux.root() / "perms"), "600\n700\n");

  // The script carries the environment of the child after its changes.
  const std::string text = read_file(tmux.root() / "script-copy");
  EXPECT_NE(text.find("export KELVO_TMUX_PREV_EXTENDED_KEYS='off'\n"), std::string::npos);
  EXPECT_NE(text.find("export KELVO_TMUX_PREV_EXTENDED_KEYS_FORMAT='xterm'\n"), std::string::npos);
  EXPECT_NE(text.find("export KELVO_TEST_QUOTED='it'\\''s'\n"), std::string::npos);
  EXPECT_EQ(text.find("export TMUX="), std::string::npos);
  // Nobody ran the script, so the test cleans up after the fake tmux.
  fs::remove_all(fs::path(script).parent_path());
}

// ---- a real tmux --------------------------------------------------------
//
// The test binary itself runs in a private tmux server's pane: started with
// KELVO_TUI_TEST_TMUX_OUT set, it does the set-up (tmux 3.3a shows no pane
// key mode, so the pane is respawned once), then, in the respawned copy,
// writes what it inherited and what the guard did to the options.

const char* const kChildOutVar = "KELVO_TUI_TEST_TMUX_OUT";

void append_line(const std::string& path, const std::string& key, const char* value) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << key << "=" << (value ? std::string("[") + value + "]" : std::string("<unset>")) << "\n";
}

bool run_as_tmux_pane_child() {
  const char* out = std::getenv(kChildOutVar);
  if (out == nullptr) return false;
  const std::string path = out;
  try {
    tmux_ensure_extended_keys_for_shift_enter();
  } catch (const std::exception& e) {
    append_line(path, "error", e.what());
    _exit(1);
  }
  append_line(path, "ready", std::getenv(kKeysReadyVar));
  append_line(path, "prev", std::getenv(kPrevExtendedKeysVar));
  append_line(path, "prev_format", std::getenv(kPrevExtendedKeysFormatVar));
  append_line(path, "quoted", std::getenv("KELVO_TUI_TEST_QUOTED"));
  append_line(path, "cwd", fs::current_path().c_str());
  {
    TmuxExtendedKeysGuard guard = TmuxExtendedKeysGuard::apply();
    append_line(path, "active", guard.active() ? "yes" : "no");
    append_line(path, "during", tmux_show_option("extended-keys").value_or("<none>").c_str());
  }
  append_line(path, "after", tmux_show_option("extended-keys").value_or("<none>").c_str());
  const char* tmpdir = std::getenv("TMPDIR");
  append_line(path, "scripts_left", tmpdir && fs::is_empty(tmpdir) ? "none" : "some");
  append_line(path, "done", "");
  _exit(0);
}

// Before gtest runs: a pane child does its part and ends there.
const bool kIsTmuxPaneChild = run_as_tmux_pane_child();

int run_command(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TmuxReal, PaneRespawnsOnceInheritsTheEnvironmentAndRestoresTheOption) {
  ASSERT_FALSE(kIsTmuxPaneChild);
  if (run_command({"tmux", "-V"}) != 0) GTEST_SKIP() << "tmux is not installed";
  FakeTmux dirs;  // only for its folders and a clean environment
  dirs.env().set("PATH", "/usr/bin:/bin");
  dirs.env().unset("TMUX");
  const std::string socket = (dirs.root() / "sock").string();
  const std::string out = (dirs.root() / "out").string();
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  ASSERT_EQ(run_command({"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24",
                         "env", std::string(kChildOutVar) + "=" + out, "KELVO_TUI_TEST_QUOTED=it's\nnew", exe,
                         "--gtest_list_tests"}),
            0);
  std::string text;
  for (int i = 0; i < 400 && text.find("done=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = read_file(out);
  }
  run_command({"tmux", "-S", socket, "kill-server"});
  const std::string before_value = "off";  // a fresh server's default
  EXPECT_EQ(text,
            "ready=[1]\n"
            "prev=[" + before_value + "]\n"
            "prev_format=[xterm]\n"
            "quoted=[it's\nnew]\n"
            "cwd=[" + fs::current_path().string() + "]\n"
            "active=[yes]\n"
            "during=[always]\n"
            "after=[" + before_value + "]\n"
            "scripts_left=[none]\n"
            "done=[]\n");
}

TEST(TmuxRespawn, ArgumentsInOrder) {
  EXPECT_EQ(respawn_pane_arguments("/tmp/d/env.sh", "/usr/bin/kelvo", {"--model", "a b", "it's"}, "/work/p q"),
            (std::vector<std::string>{"respawn-pane", "-k", "-e", "KELVO_TMUX_KEYS_READY=1", "-c", "/work/p q", "--",
                                      "/bin/sh", "-c",
                                      ". \"$0\"; /bin/rm -f -- \"$0\"; /bin/rmdir -- \"${0%/*}\" 2>/dev/null; "
                                      "exec \"$@\"",
                                      "/tmp/d/env.sh", "/usr/bin/kelvo", "--model", "a b", "it's"}));
  EXPECT_EQ(respawn_pane_arguments("/s", "/e", {}, std::nullopt),
            (std::vector<std::string>{"respawn-pane", "-k", "-e", "KELVO_TMUX_KEYS_READY=1", "--", "/bin/sh", "-c",
                                      ". \"$0\"; /bin/rm -f -- \"$0\"; /bin/rmdir -- \"${0%/*}\" 2>/dev/null; "
                                      "exec \"$@\"",
                                      "/s", "/e"}));
}

const std::vector<std::string> kTrickyEnvironment = {
    "PLAIN=value",
    "QUOTED=it's 'quoted'",
    "LINES=one\ntwo\n",
    "BYTES=\xff\xfe\x80 \xc3\x28",
    "SHELLY=$HOME `id` \"x\" \\n",
    "EMPTY=",
    "_under_1=ok",
    "EQ=a=b",
    "1DIGIT=no",
    "DASH-ED=no",
    "DOT.TED=no",
    "caf\xc3\xa9=no",
    "TMUX=/tmp/sock,1,0",
    "TMUX_PANE=%3",
    "KELVO_TMUX_KEYS_READY=1",
    "=nameless",
    "NOEQUALS",
};

TEST(TmuxRespawn, ScriptExportsOnlyValidNamesWithSingleQuotesEscaped) {
  EXPECT_EQ(respawn_script(kTrickyEnvironment),
            "export PLAIN='value'\n"
            "export QUOTED='it'\\''s '\\''quoted'\\'''\n"
            "export LINES='one\ntwo\n'\n"
            "export BYTES='\xff\xfe\x80 \xc3\x28'\n"
            "export SHELLY='$HOME `id` \"x\" \\n'\n"
            "export EMPTY=''\n"
            "export _under_1='ok'\n"
            "export EQ='a=b'\n");
}

TEST(TmuxRespawn, ScriptRunBySlashBinShRestoresTheEnvironmentByteForByte) {
  char pattern[] = "/tmp/kelvo-tmux-script-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const fs::path script = dir / "env.sh";
  write_file(script, respawn_script(kTrickyEnvironment));
  const std::string command =
      "env -i /bin/sh -c '. \"$0\"; exec /usr/bin/env -0' '" + script.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0);
  fs::remove_all(dir);

  std::map<std::string, std::string> restored;
  for (const std::string& entry : split_nul(out)) {
    std::size_t eq = entry.find('=');
    restored[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  const std::map<std::string, std::string> expected = {
      {"PLAIN", "value"},      {"QUOTED", "it's 'quoted'"}, {"LINES", "one\ntwo\n"},
      {"BYTES", "\xff\xfe\x80 \xc3\x28"}, {"SHELLY", "$HOME `id` \"x\" \\n"}, {"EMPTY", ""},
      {"_under_1", "ok"},      {"EQ", "a=b"},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(restored.count(name)) << name;
    EXPECT_EQ(restored[name], value) << name;
  }
  for (const char* skipped : {"TMUX", "TMUX_PANE", "KELVO_TMUX_KEYS_READY"}) EXPECT_FALSE(restored.count(skipped));
}

}  // namespace
}  // namespace kelvo_tui::runtime_io::tmux
