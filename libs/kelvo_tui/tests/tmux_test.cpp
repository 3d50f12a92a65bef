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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/error.hpp"

namespace kelvo_tui::runtime_io::tmux {
namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as an empty string. log() and the wait for the real tmux pane
// both depend on this.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  // Truncating lets a test answer the same call differently later on.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets or unsets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Goes backwards so that a variable changed twice ends at its first value. If PATH is set by
  // FakeTmux and again by a test, the fake PATH comes back first and then the original.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // No value means the variable did not exist, which differs from an empty one, so it is
      // removed again.
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    // Must run before setenv, since it saves the value that is about to be replaced.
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
    // Copies the text at once, because the pointer from getenv may not survive a later setenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  // One entry for each change, oldest first. A name may appear more than once.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary folder holding the fake tmux (bin/tmux), its answers and its
// log, and a TMPDIR that must stay empty.
class FakeTmux {
 public:
  FakeTmux() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kelvo-tmux-test-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directory(root_ / "bin");
    fs::create_directory(root_ / "tmp");
    const std::string d = root_.string();
    // The script writes its arguments to the log as one line, each in brackets. It then picks a
    // name for the call: "display", "show-" plus the third argument, as the option follows -qv, or
    // "set-" plus the second. Files with that name give its output, its error text and its exit
    // code. Without a status file, a display or show call that has no answer exits 1, and other
    // calls exit 0.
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
               "  *) f=other ;;\n"
               "esac\n"
               "if [ -f \"$d/$f.out\" ]; then cat \"$d/$f.out\"; fi\n"
               "if [ -f \"$d/$f.err\" ]; then cat \"$d/$f.err\" >&2; fi\n"
               "if [ -f \"$d/$f.status\" ]; then exit \"$(cat \"$d/$f.status\")\"; fi\n"
               "case \"$f\" in display|show-*) [ -f \"$d/$f.out\" ] || exit 1 ;; esac\n"
               "exit 0\n");
    // Needs the execute permission, or the search along PATH would not run it.
    fs::permissions(root_ / "bin" / "tmux", fs::perms::owner_all);
    // The fake comes first so that it wins over an installed tmux. The system folders stay because
    // the script calls cat.
    env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    env_.set("TMPDIR", (root_ / "tmp").string());
    env_.set("TMUX", "/tmp/fake-tmux-socket,1,0");
    // Clears what the test run itself may have inherited. It also records these variables in env_,
    // so whatever the code under test exports into them is undone when the FakeTmux goes away.
    env_.unset("TMUX_PANE");
    env_.unset(kKeysReadyVar);
    env_.unset(kPrevExtendedKeysVar);
    env_.unset(kPrevExtendedKeysFormatVar);
  }
  ~FakeTmux() {
    // A destructor must not throw, so errors from the clean-up are dropped. The environment is put
    // back afterwards, when the member env_ is destroyed.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // What `tmux <cmd>` prints ("display", "show-extended-keys", ...).
  void answer(const std::string& call, const std::string& output) { write_file(root_ / (call + ".out"), output); }
  // Text the fake writes to stderr for this call.
  void complain(const std::string& call, const std::string& text) { write_file(root_ / (call + ".err"), text); }
  // The exit code given here wins over the script's own rule, even when an answer exists.
  void status(const std::string& call, int code) { write_file(root_ / (call + ".status"), std::to_string(code)); }
  // Calls in the order they were made, one string each, such as
  // "[show-options][-qv][extended-keys]". Without a log the list is empty.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(root_ / "log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The script creates the log on its first call, so the file's existence shows that tmux was
  // started.
  bool ran() const { return fs::exists(root_ / "log"); }
  void clear_log() { fs::remove(root_ / "log"); }
  const fs::path& root() const { return root_; }
  fs::path tmp() const { return root_ / "tmp"; }
  ScopedEnv& env() { return env_; }

 private:
  fs::path root_;
  ScopedEnv env_;
};

// The guard's calls once it knows what to restore: it reads the current
// value, keeps "always" and sets "on" otherwise.
std::vector<std::string> apply_calls(const std::string& keys) {
  // `keys` is the value the guard is expected to set. The format is set to csi-u in every case.
  return {"[show-options][-qv][extended-keys]", "[set-option][extended-keys][" + keys + "]",
          "[set-option][extended-keys-format][csi-u]"};
}

TEST(TmuxOptions, ShowTrimsDecodesAndMapsFailureToNone) {
  FakeTmux tmux;
  struct Case {
    std::optional<std::string> output;  // none: tmux exits 1 without output
    int status;
    std::optional<std::string> expected;
  };
  // Output that is empty after trimming counts as no value, and so does any output with a failing
  // exit code. The invalid byte \xff turns into the replacement character, three bytes in UTF-8.
  // That literal is split because "b" would otherwise be read as part of the hex escape.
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
    // Takes away the answer of the case before, so that the case without output really has none.
    fs::remove(tmux.root() / "show-extended-keys.out");
    if (c.output) tmux.answer("show-extended-keys", *c.output);
    tmux.status("show-extended-keys", c.status);
    EXPECT_EQ(tmux_show_option("extended-keys"), c.expected) << c.output.value_or("<none>");
  }
  EXPECT_EQ(tmux.log().front(), "[show-options][-qv][extended-keys]");

  EXPECT_TRUE(tmux_set_option("extended-keys", "always"));
  tmux.status("set-extended-keys", 1);
  EXPECT_FALSE(tmux_set_option("extended-keys", "always"));
  // The refused call was still made, so false comes from the exit code and not from skipping tmux.
  EXPECT_EQ(tmux.log().back(), "[set-option][extended-keys][always]");

  // No tmux on the search path at all.
  tmux.env().set("PATH", "/nonexistent");
  // A program that cannot be found is reported like a failing one: false here and no value below.
  EXPECT_FALSE(tmux_set_option("extended-keys", "always"));
  EXPECT_EQ(tmux_show_option("extended-keys"), std::nullopt);
}

// tmux 3.3 has no extended-keys-format: its complaint never reaches the
// terminal, the call only fails.
TEST(TmuxOptions, AnOptionTmuxLacksFailsWithoutAWordOnTheTerminal) {
  FakeTmux tmux;
  // The option is refused for both setting and showing, with a message and exit code 1 each time.
  tmux.complain("set-extended-keys-format", "invalid option: extended-keys-format\n");
  tmux.status("set-extended-keys-format", 1);
  tmux.complain("show-extended-keys-format", "invalid option: extended-keys-format\n");
  tmux.status("show-extended-keys-format", 1);
  ::testing::internal::CaptureStderr();
  const bool set = tmux_set_option("extended-keys-format", "csi-u");
  const std::optional<std::string> shown = tmux_show_option("extended-keys-format");
  {
    // The block ends before the capture does, so the calls made when the guard is dropped are
    // checked for stray output as well.
    TmuxExtendedKeysGuard guard = TmuxExtendedKeysGuard::apply();
    EXPECT_TRUE(guard.active());  // extended-keys itself was set
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(set);
  EXPECT_EQ(shown, std::nullopt);
  // The capture covers the whole process's stderr, so text printed by the fake tmux itself would
  // be seen here.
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
    // Restoring an inactive guard is allowed and does nothing. The check below would notice a
    // call.
    guard.restore();
  }
  EXPECT_FALSE(tmux.ran());
  // Outside tmux the set-up must not export any saved values either.
  EXPECT_EQ(std::getenv(kPrevExtendedKeysVar), nullptr);

  // An empty TMUX still means inside tmux.
  tmux.env().set("TMUX", "");
  { TmuxExtendedKeysGuard guard = TmuxExtendedKeysGuard::apply(); }
  EXPECT_TRUE(tmux.ran());
}

TEST(TmuxGuard, RemembersValuesAndRestoresOnce) {
  // The inherited values come from the environment, the shown ones from tmux. `expected_shows`
  // lists the reads needed to find the old values, before the calls from apply_calls.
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
  // A usable inherited value wins and spares the read. One that is not UTF-8 is ignored and tmux
  // is asked instead. When there is neither, "off" and "xterm" are remembered.
  const Case cases[] = {
      {"shown values", std::nullopt, std::nullopt, "on\n", "xterm\n",
       {"[show-options][-qv][extended-keys]", "[show-options][-qv][extended-keys-format]"}, "on", "xterm"},
      {"nothing shown", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       {"[show-options][-qv][extended-keys]", "[show-options][-qv][extended-keys-format]"}, "off", "xterm"},
      {"inherited from the set-up", "off", "xterm", "always\n", "csi-u\n", {}, "off", "xterm"},
      {"inherited value not UTF-8", "\xff", "csi-u", "on\n", "xterm\n", {"[show-options][-qv][extended-keys]"}, "on",
       "csi-u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that neither the log, the answers nor the environment carry
    // over.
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
      // What gets set depends on the current value and what gets restored on the remembered one.
      // In the inherited case tmux shows "always", so "always" is set again, but "off" is what
      // comes back at the end.
      const auto apply = apply_calls(c.shown_keys == "always\n" ? "always" : "on");
      // In the first case this makes five calls: keys and format are read to be remembered, keys
      // are read again, then both are set.
      expected.insert(expected.end(), apply.begin(), apply.end());
      EXPECT_EQ(tmux.log(), expected);
      tmux.clear_log();

      TmuxExtendedKeysGuard moved = std::move(guard);
      // The moved-from guard must give up its duty, or its destructor would restore a second time.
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
  // Setting the format fails while setting the keys works. One success is enough to make the guard
  // active.
  tmux.status("set-extended-keys-format", 1);
  {
    TmuxExtendedKeysGuard guard = TmuxExtendedKeysGuard::apply();
    EXPECT_TRUE(guard.active());
    tmux.clear_log();
  }
  // The drop writes both options back, also the one whose set had failed. The values are the
  // fallbacks, since the fake shows none.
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
    // With nothing changed there is nothing to put back, so the old values are not kept.
    EXPECT_EQ(guard.prev_extended_keys(), std::nullopt);
    EXPECT_EQ(guard.prev_extended_keys_format(), std::nullopt);
    // Emptied just before the block ends, so that the check below sees only what the drop does.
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
  // Three reads and no set: the pane reports an extended mode, "always" counts as on, and the
  // format is csi-u already.
  EXPECT_EQ(tmux.log(), (std::vector<std::string>{"[display-message][-p][#{pane_key_mode}]",
                                                  "[show-options][-qv][extended-keys]",
                                                  "[show-options][-qv][extended-keys-format]"}));
  EXPECT_EQ(std::getenv(kPrevExtendedKeysVar), nullptr);
  EXPECT_EQ(std::getenv(kPrevExtendedKeysFormatVar), nullptr);
}

TEST(TmuxEnsure, PaneExtendedWithOptionsOffSetsThemAndKeepsInheritedValues) {
  FakeTmux tmux;
  tmux.answer("display", "  Ext 2\n");
  // The keys are on already, but the format has no answer. That alone makes the set-up write both
  // options.
  tmux.answer("show-extended-keys", "on\n");
  tmux_ensure_extended_keys_for_shift_enter();
  EXPECT_EQ(tmux.log(), (std::vector<std::string>{"[display-message][-p][#{pane_key_mode}]",
                                                  "[show-options][-qv][extended-keys]",
                                                  "[show-options][-qv][extended-keys-format]",
                                                  "[set-option][extended-keys][on]",
                                                  "[set-option][extended-keys-format][csi-u]"}));
  // The old values are exported into this process's environment, where
  // TmuxExtendedKeysGuard::apply looks for them. The format falls back to "xterm" because tmux
  // showed none.
  EXPECT_STREQ(std::getenv(kPrevExtendedKeysVar), "on");
  EXPECT_STREQ(std::getenv(kPrevExtendedKeysFormatVar), "xterm");

  // A second run (values now "always") leaves the first values in place.
  tmux.answer("show-extended-keys", "always\n");
  tmux.answer("show-extended-keys-format", "xterm\n");
  tmux_ensure_extended_keys_for_shift_enter();
  EXPECT_STREQ(std::getenv(kPrevExtendedKeysVar), "on");
  EXPECT_STREQ(std::getenv(kPrevExtendedKeysFormatVar), "xterm");

  // A copy started with KELVO_TMUX_KEYS_READY skips the set-up entirely.
  tmux.clear_log();
  tmux.env().set(kKeysReadyVar, "1");
  tmux_ensure_extended_keys_for_shift_enter();
  EXPECT_FALSE(tmux.ran());
}

TEST(TmuxEnsure, ExtendedKeysAlwaysStaysAnythingElseBecomesOn) {
  EXPECT_EQ(extended_keys_to_set("off"), "on");
  EXPECT_EQ(extended_keys_to_set("on"), "on");
  EXPECT_EQ(extended_keys_to_set("always"), "always");
  // An empty value is treated like any other that is not "always".
  EXPECT_EQ(extended_keys_to_set(""), "on");
}

// The pane's process is the user's shell or the program the user started:
// it is never respawned, whatever the pane's key mode reads.
TEST(TmuxEnsure, APaneNotInAnExtendedKeyModeIsNeverRespawned) {
  // A null `keys` means the show call fails, as it does for the format in all three cases.
  struct Case {
    const char* display;  // nullptr: display-message fails
    const char* keys;
    std::string expected_keys;
  };
  const Case cases[] = {
      {"\n", nullptr, "on"},  // tmux 3.3a reads the pane key mode empty
      {"VT10x\n", "off\n", "on"},
      {nullptr, "always\n", "always"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "<fails>");
    FakeTmux tmux;
    if (c.display) tmux.answer("display", c.display);
    if (c.keys) tmux.answer("show-extended-keys", c.keys);
    EXPECT_NO_THROW(tmux_ensure_extended_keys_for_shift_enter());
    // Reading the mode, whether empty, of another kind or failed, leads to the same two reads and
    // two sets. A respawn would appear as a further call.
    EXPECT_EQ(tmux.log(), (std::vector<std::string>{"[display-message][-p][#{pane_key_mode}]",
                                                    "[show-options][-qv][extended-keys]",
                                                    "[show-options][-qv][extended-keys-format]",
                                                    "[set-option][extended-keys][" + c.expected_keys + "]",
                                                    "[set-option][extended-keys-format][csi-u]"}));
    // Nothing was written to TMPDIR along the way.
    EXPECT_TRUE(fs::is_empty(tmux.tmp()));
  }
}

// ---- a real tmux --------------------------------------------------------
//
// The test binary itself runs in a private tmux server's pane: started with
// KELVO_TUI_TEST_TMUX_OUT set, it does the set-up and writes, from the same
// process, what the environment holds and what the guard did to the
// options.

const char* const kChildOutVar = "KELVO_TUI_TEST_TMUX_OUT";

// Opens and closes the file for each line, so a line is on disk when the call returns and _exit
// cannot lose it. A missing variable reads "<unset>" and an empty one "[]".
void append_line(const std::string& path, const std::string& key, const char* value) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << key << "=" << (value ? std::string("[") + value + "]" : std::string("<unset>")) << "\n";
}

// Runs while the constant below is initialised, so before main. It returns false in a normal test
// run. With the variable set it never returns but ends the process with _exit, so gtest does not
// start in the pane.
bool run_as_tmux_pane_child() {
  const char* out = std::getenv(kChildOutVar);
  if (out == nullptr) return false;
  // Copied because the set-up may change the environment, and the pointer from getenv may not
  // outlast that.
  const std::string path = out;
  const std::string pid = std::to_string(getpid());
  try {
    tmux_ensure_extended_keys_for_shift_enter();
  } catch (const std::exception& e) {
    // No "done" line follows an error, so the waiting test uses up its time and then shows this
    // text in the failed comparison.
    append_line(path, "error", e.what());
    _exit(1);
  }
  // The id was taken before the set-up, so "yes" means that the set-up returned in the process
  // that called it.
  append_line(path, "same_process", std::to_string(getpid()) == pid ? "yes" : "no");
  append_line(path, "ready", std::getenv(kKeysReadyVar));
  append_line(path, "prev", std::getenv(kPrevExtendedKeysVar));
  append_line(path, "prev_format", std::getenv(kPrevExtendedKeysFormatVar));
  {
    // The block drops the guard before "after" is read, so that line shows the restored value.
    TmuxExtendedKeysGuard guard = TmuxExtendedKeysGuard::apply();
    append_line(path, "active", guard.active() ? "yes" : "no");
    append_line(path, "during", tmux_show_option("extended-keys").value_or("<none>").c_str());
  }
  append_line(path, "after", tmux_show_option("extended-keys").value_or("<none>").c_str());
  append_line(path, "done", "");
  _exit(0);
}

// Before gtest runs: a pane child does its part and ends there.
const bool kIsTmuxPaneChild = run_as_tmux_pane_child();

// Runs a program with its output thrown away and returns its exit code, or -1 if it did not exit
// normally.
int run_command(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which stay alive until exec replaces the
    // process. The closing null marks the end of the list for execvp.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    // Reached when exec fails. It ends the child at once, so it cannot go on running tests as a
    // copy of the parent. The code is not 0, which is how a missing tmux leads to the skip.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TmuxReal, TheSameProcessSetsTheOptionOnAndRestoresIt) {
  ASSERT_FALSE(kIsTmuxPaneChild);
  // Must come before the FakeTmux, whose PATH would offer the fake and make tmux look installed.
  if (run_command({"tmux", "-V"}) != 0) GTEST_SKIP() << "tmux is not installed";
  FakeTmux dirs;  // only for its folders and a clean environment
  // Drops the folder with the fake, so that the real tmux is found. Without TMUX the new session
  // is not taken for a nested one.
  dirs.env().set("PATH", "/usr/bin:/bin");
  dirs.env().unset("TMUX");
  // A socket of its own keeps this server apart from one the user may be running.
  const std::string socket = (dirs.root() / "sock").string();
  const std::string out = (dirs.root() / "out").string();
  // The path of the running test binary, which is started again inside the pane.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  // Starts a detached 80 by 24 session without a configuration file, so the options have their
  // defaults. `env` passes the output path to the child. If the child did reach main, the gtest
  // flag would make it list the tests and not run them.
  ASSERT_EQ(run_command({"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24",
                         "env", std::string(kChildOutVar) + "=" + out, exe,
                         "--gtest_list_tests"}),
            0);
  std::string text;
  // Waits up to 400 times 50 ms, about 20 seconds, and stops as soon as the last line is there.
  // Until the child has written something the file reads as empty.
  for (int i = 0; i < 400 && text.find("done=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = read_file(out);
  }
  // Done before the comparison, so a failing check leaves no server behind. The result is ignored
  // because the server may already be gone once its only pane has ended.
  run_command({"tmux", "-S", socket, "kill-server"});
  const std::string before_value = "off";  // a fresh server's default
  // "on" while the guard lives and "off" before and after show that the option was changed and put
  // back. "ready" stays unset because the set-up does not export that variable.
  EXPECT_EQ(text,
            "same_process=[yes]\n"
            "ready=<unset>\n"
            "prev=[" + before_value + "]\n"
            "prev_format=[xterm]\n"
            "active=[yes]\n"
            "during=[on]\n"
            "after=[" + before_value + "]\n"
            "done=[]\n");
}

}  // namespace
}  // namespace kelvo_tui::runtime_io::tmux
