/*
 * Drives the clipboard code against shell scripts posing as the clipboard programs and tmux, and
 * against a pseudo-terminal for the escape-sequence route. The fixture points PATH at a scratch
 * folder: install() writes scripts there, copy() runs one copy to its end, and calls() and
 * logged() read back what the scripts recorded. That log outlives a single copy, so tests looping
 * over cases empty it between them. Background jobs need the runtime started first and are then
 * polled until they can be collected. The last table feeds finished copies straight to
 * report_copy, with no program involved.
 */
#include "kelvo_tui/app/clipboard.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// Missing deletes the script, so starting it fails. Ok, Fail and Killed all read their whole input
// first and differ in how they end: status 0, status 1 or SIGKILL. Hang leaves its input unread
// and sleeps.
enum class Fake { Missing, Ok, Fail, Killed, Hang };

// A pseudo-terminal standing in for the UI's terminal; the master side reads
// what the copy wrote.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    // Raw mode stops the terminal from rewriting output (a newline would become CR LF), so the
    // master side reads the exact bytes written to the slave.
    termios mode{};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  std::string drain() {
    std::string out;
    char buffer[4096];
    pollfd ready{master, POLLIN, 0};
    // Waits up to 200 ms for the first bytes, then 20 ms for more, so the sequence is collected
    // even if it arrives in pieces. A check that nothing was written costs the full 200 ms.
    while (::poll(&ready, 1, out.empty() ? 200 : 20) > 0) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// Fake clipboard programs first (and alone) on PATH: each logs its name,
// arguments and input in the log folder, then behaves as told.
class ClipboardCopy : public ::testing::Test {
 protected:
  // PATH holds this one folder, so a clipboard program installed on the machine can't be found. It
  // is also why the scripts call cat and sleep by absolute path.
  ClipboardCopy() : path_("PATH", bin_.string()) {
    fs::create_directories(bin_);
    fs::create_directories(log_);
  }

  void install(const std::string& name, Fake behaviour) {
    const fs::path script = bin_ / name;
    if (behaviour == Fake::Missing) {
      fs::remove(script);
      return;
    }
    const std::string log = log_.string();
    // The name is logged before anything else happens, so programs that fail, hang or get killed
    // are counted too, and the lines stand in starting order.
    std::string text = "#!/bin/sh\necho " + name + " >> '" + log + "/calls'\n";
    // exec keeps the shell's pid, so the number in the pid file is that of the sleeping process.
    // The 30 s sleep is well beyond the roughly 10 s that gone() polls, so a program ending by
    // itself doesn't pass for one that was killed.
    if (behaviour == Fake::Hang) {
      // Never reads its input and never ends.
      text += "echo $$ > '" + log + "/" + name + ".pid'\nexec /bin/sleep 30\n";
    } else {
      text += "for a in \"$@\"; do echo \"$a\"; done > '" + log + "/" + name + ".args'\n";
      // cat ends when the writer closes the pipe, so the input is fully logged before the script
      // exits or kills itself.
      text += "/bin/cat > '" + log + "/" + name + ".in'\n";
      if (behaviour == Fake::Killed) text += "kill -9 $$\n";
      text += behaviour == Fake::Fail ? "exit 1\n" : "exit 0\n";
    }
    kelvo_base::write_file_atomic(script, text, 0700);
  }
  void install_all(Fake wl, Fake xclip, Fake xsel, Fake tmux) {
    install("wl-copy", wl);
    install("xclip", xclip);
    install("xsel", xsel);
    install("tmux", tmux);
  }

  // No log file means that no program started, which gives an empty list. The text ends in a
  // newline, so splitting leaves an empty last piece that is dropped.
  std::vector<std::string> calls() const {
    auto text = kelvo_base::read_file_if_exists(log_ / "calls");
    std::vector<std::string> out;
    if (!text) return out;
    for (auto line : kelvo_base::split(*text, "\n")) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }
  std::string logged(const std::string& file) const {
    return kelvo_base::read_file_if_exists(log_ / file).value_or("<none>");
  }
  // The pid a hanging fake wrote, once it has started.
  pid_t wait_for_pid(const std::string& name) const {
    for (int i = 0; i < 2000; ++i) {
      auto text = kelvo_base::read_file_if_exists(log_ / (name + ".pid"));
      // The shell creates the file before echo fills it, so existence isn't enough: std::stoi
      // throws on an empty text. The final newline shows that the number is complete.
      if (text && text->ends_with("\n")) return std::stoi(*text);
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << name << " never started";
    return -1;
  }
  static bool gone(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
      // Signal 0 delivers nothing and just tests whether the pid exists. A killed child that
      // hasn't been waited for still exists, so ESRCH also shows that it was reaped.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The variables come from the case's map, so a TMUX or TERM_PROGRAM set where the tests run
  // doesn't change the outcome. The fd of -1 stands for no terminal.
  static CopyContext context(Env env, int fd = -1, std::chrono::milliseconds limit = 10'000ms) {
    CopyContext out;
    out.env = kelvo_config::env_from_map(std::move(env));
    out.terminal_fd = fd;
    out.time_limit = limit;
    return out;
  }
  CopyResult copy(std::string text, CopyContext ctx) { return runtime_.block_on(run_copy(std::move(text), ctx)); }

  // Polls for about 10 s (2000 tries, 5 ms apart). On giving up it records a failure and returns
  // an empty result, so a stuck job fails the test and doesn't hang it.
  FinishedCopy wait_finished(std::optional<ClipboardJob>& slot) {
    for (int i = 0; i < 2000; ++i) {
      if (auto finished = runtime_.block_on(take_finished(slot))) return *finished;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the copy never finished";
    return {};
  }

  // The order of these members matters: bin_ and log_ are built from dir_, and path_ from bin_.
  // The runtime comes last and so is destroyed first, while PATH and the scratch folder are still
  // in place.
  kelvo_base::testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path log_ = dir_.path() / "log";
  kelvo_base::testing::ScopedEnv path_;
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

// Programs are tried in the order wl-copy, xclip, xsel until one works. With TMUX set, even to an
// empty value, tmux is loaded as well, whatever the programs did, and its error is joined on with
// "; ". In "nothing works" two programs are missing and leave no log line, xsel exits with 1 and
// tmux dies from signal 9, so the calls are xsel and tmux and both errors appear.
TEST_F(ClipboardCopy, ProgramsAndTmuxTable) {
  struct Case {
    const char* name;
    Fake wl, xclip, xsel, tmux;
    Env env;
    std::vector<std::string> calls;
    std::optional<std::string> error;
  };
  using F = Fake;
  const std::string none = "no clipboard command available";
  const Case cases[] = {
      {"first program works", F::Ok, F::Ok, F::Ok, F::Ok, {}, {"wl-copy"}, std::nullopt},
      {"wl-copy missing, xclip works, xsel not started", F::Missing, F::Ok, F::Ok, F::Ok, {}, {"xclip"},
       std::nullopt},
      {"each fails", F::Fail, F::Killed, F::Fail, F::Ok, {}, {"wl-copy", "xclip", "xsel"}, none},
      {"tmux works but no program does", F::Missing, F::Missing, F::Missing, F::Ok, {{"TMUX", ""}}, {"tmux"},
       none},
      {"program works, tmux fails", F::Ok, F::Ok, F::Ok, F::Fail, {{"TMUX", "/tmp/s,1,0"}}, {"wl-copy", "tmux"},
       "tmux exited with exit status: 1"},
      {"nothing works", F::Missing, F::Missing, F::Fail, F::Killed, {{"TMUX", "x"}}, {"xsel", "tmux"},
       none + "; tmux exited with signal: 9 (SIGKILL)"},
      // Not a terminal: the voma terminal's OSC 52 is not used.
      {"voma without a terminal", F::Missing, F::Missing, F::Ok, F::Ok, {{"TERM_PROGRAM", "voma"}}, {"xsel"},
       std::nullopt},
  };
  const std::map<std::string, std::string> args = {
      {"wl-copy", ""},
      {"xclip", "-selection\nclipboard\n"},
      {"xsel", "--clipboard\n--input\n"},
      {"tmux", "load-buffer\n-\n"},
  };
  // Newlines and multi-byte characters show that the text arrives byte for byte, with its final
  // newline kept.
  const std::string text = "line one\nligne deux \xc3\xa9 \xe2\x9c\x93\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts append to the calls file, so a leftover log would add the previous case's
    // programs to this one.
    fs::remove_all(log_);
    fs::create_directories(log_);
    install_all(c.wl, c.xclip, c.xsel, c.tmux);
    CopyResult result = copy(text, context(c.env));
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(calls(), c.calls);
    for (const std::string& program : c.calls) {
      EXPECT_EQ(logged(program + ".in"), text) << program;
      EXPECT_EQ(logged(program + ".args"), args.at(program)) << program;
    }
  }
}

// Empty text is still a copy: the programs are started and get an input that ends at once.
TEST_F(ClipboardCopy, EmptyTextAndMissingTmux) {
  install_all(Fake::Missing, Fake::Ok, Fake::Ok, Fake::Ok);
  EXPECT_TRUE(copy("", context({{"TMUX", "1"}})).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"xclip", "tmux"}));
  EXPECT_EQ(logged("xclip.in"), "");
  EXPECT_EQ(logged("tmux.in"), "");

  install_all(Fake::Missing, Fake::Missing, Fake::Missing, Fake::Missing);
  CopyResult result = copy("x", context({{"TMUX", "1"}}));
  ASSERT_TRUE(result.error);
  // The rest of the message depends on the system's error text, so just the start is compared.
  EXPECT_TRUE(result.error->starts_with("no clipboard command available; failed to start tmux: ")) << *result.error;
}

// The sequence is used when TERM_PROGRAM is exactly "voma" or TERM is exactly "xterm-voma", and
// TMUX is not set at all. No program is started then; otherwise the copy takes the usual route
// through wl-copy.
TEST_F(ClipboardCopy, VomaTerminalGetsOsc52) {
  install_all(Fake::Ok, Fake::Ok, Fake::Ok, Fake::Ok);
  struct Case {
    const char* name;
    Env env;
    bool osc;
  };
  const Case cases[] = {
      {"TERM_PROGRAM", {{"TERM_PROGRAM", "voma"}}, true},
      {"TERM after another TERM_PROGRAM", {{"TERM_PROGRAM", "other"}, {"TERM", "xterm-voma"}}, true},
      {"TERM with a suffix", {{"TERM", "xterm-voma-256color"}}, false},
      {"case matters", {{"TERM_PROGRAM", "Voma"}}, false},
      {"inside tmux", {{"TERM_PROGRAM", "voma"}, {"TMUX", ""}}, false},
  };
  const std::string text = "copy \xe2\x9c\x93 me";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log_);
    fs::create_directories(log_);
    Pty pty;
    EXPECT_TRUE(copy(text, context(c.env, pty.slave)).ok());
    if (c.osc) {
      EXPECT_EQ(pty.drain(), "\x1b]52;c;" + kelvo_base::base64_encode(text) + "\x07");
      EXPECT_TRUE(calls().empty());
    } else {
      EXPECT_EQ(pty.drain(), "");
      // Just the first call is compared, since the case inside tmux also runs tmux after wl-copy.
      EXPECT_EQ(calls().front(), "wl-copy");
    }
  }

  Pty pty;
  EXPECT_TRUE(copy("", context({{"TERM_PROGRAM", "voma"}}, pty.slave)).ok());
  EXPECT_EQ(pty.drain(), "\x1b]52;c;\x07");
}

TEST_F(ClipboardCopy, FailedTerminalWriteIsReported) {
  install_all(Fake::Ok, Fake::Ok, Fake::Ok, Fake::Ok);
  Pty pty;
  // A terminal that takes nothing more: the write fails (EAGAIN) once its
  // buffer is full, as no one reads the other side.
  ::fcntl(pty.slave, F_SETFL, ::fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
  // 1 MiB of text becomes 1,398,104 base64 characters, far more than the terminal buffers.
  EXPECT_EQ(copy(std::string(1 << 20, 'x'), context({{"TERM_PROGRAM", "voma"}}, pty.slave)).error,
            "sending text to the Voma clipboard");
  // A failed terminal write is final: the copy doesn't go on to the programs, though all of them
  // would work here.
  EXPECT_TRUE(calls().empty());
}

TEST(TerminalClipboard, WritesOneSequenceAndFlushes) {
  struct Recorder final : ByteWriter {
    std::vector<std::string> writes;
    bool flushed = false;
    bool fail = false;
    void write(std::string_view bytes) override {
      if (fail) throw kelvo_base::Error("Broken pipe (os error 32)");
      writes.emplace_back(bytes);
    }
    void flush() override { flushed = true; }
  };
  Recorder ok;
  write_terminal_clipboard(ok, "hi?>");
  // The bytes of "hi?" encode to "aGk/" and the lone ">" to "Pg==", so this input covers both the
  // "/" of the standard alphabet and the padding. The sequence must come as a single write.
  EXPECT_EQ(ok.writes, (std::vector<std::string>{"\x1b]52;c;aGk/Pg==\x07"}));
  EXPECT_TRUE(ok.flushed);

  Recorder broken;
  broken.fail = true;
  EXPECT_THROW(write_terminal_clipboard(broken, "x"), kelvo_base::Error);
  EXPECT_FALSE(broken.flushed);
}

TEST_F(ClipboardCopy, TimeLimitKillsAProgramThatNeverReads) {
  install_all(Fake::Hang, Fake::Ok, Fake::Ok, Fake::Ok);
  // More than a pipe holds, so the write blocks as well as the wait.
  CopyResult result = copy(std::string(1 << 20, 'x'), context({}, -1, 300ms));
  EXPECT_EQ(result.error, "clipboard command timed out");
  // Running out of time ends the whole copy. xclip would succeed here but is not tried.
  EXPECT_EQ(calls(), std::vector<std::string>{"wl-copy"});
  EXPECT_TRUE(gone(wait_for_pid("wl-copy")));
}

// The slot holds one job until take_finished collects it, so the second start is refused whether
// or not the first has finished by then. The refused call must leave the first job's text,
// generation and thread as they were.
TEST_F(ClipboardCopy, OneJobAtATime) {
  install_all(Fake::Ok, Fake::Ok, Fake::Ok, Fake::Ok);
  runtime_.start();
  std::optional<ClipboardJob> slot;
  EXPECT_TRUE(start_copy(slot, runtime_.executor(), "first", true, 4, "thread-1", context({})));
  EXPECT_FALSE(start_copy(slot, runtime_.executor(), "second", false, 5, "thread-2", context({})));
  FinishedCopy finished = wait_finished(slot);
  EXPECT_FALSE(slot);
  EXPECT_TRUE(finished.result.ok());
  EXPECT_TRUE(finished.source_copy);
  EXPECT_EQ(finished.generation, 4u);
  EXPECT_EQ(finished.thread_id, "thread-1");
  EXPECT_EQ(logged("wl-copy.in"), "first");
  EXPECT_EQ(calls(), std::vector<std::string>{"wl-copy"});
  EXPECT_FALSE(runtime_.block_on(take_finished(slot))) << "nothing left to collect";
}

TEST_F(ClipboardCopy, AbortedAndDroppedJobsKillTheirProgram) {
  install_all(Fake::Hang, Fake::Ok, Fake::Ok, Fake::Ok);
  runtime_.start();
  std::optional<ClipboardJob> slot;
  ASSERT_TRUE(start_copy(slot, runtime_.executor(), "x", false, 0, "t", context({})));
  // Waiting for the pid makes sure that the program is running. An abort before that could leave
  // nothing to kill, and the check would prove little.
  const pid_t first = wait_for_pid("wl-copy");
  slot->task.abort();
  FinishedCopy finished = wait_finished(slot);
  EXPECT_EQ(finished.result.error, "clipboard task failed: task aborted");
  EXPECT_TRUE(gone(first));

  // Without this, wait_for_pid would return the first program's pid, which is already gone, and
  // the last check would pass without testing anything.
  fs::remove(log_ / "wl-copy.pid");
  ASSERT_TRUE(start_copy(slot, runtime_.executor(), "x", false, 0, "t", context({})));
  const pid_t second = wait_for_pid("wl-copy");
  slot.reset();  // the UI state is torn down
  EXPECT_TRUE(gone(second));
}

// The open thread is "t1" and the current generation is 3. A result for another thread is
// discarded, success or not. A successful source copy closes the mode if it is still open and the
// generations match: 3 closes it, while 2 belongs to an earlier opening and leaves it open. A
// failure sets the status, and in a source copy the mode's own error too.
TEST(ClipboardReport, WhatTheUiShows) {
  struct Case {
    const char* name;
    bool source_copy;
    std::uint64_t generation;
    const char* thread;
    std::optional<std::string> error;
    bool mode_open;
    CopyReport expected;
  };
  const std::string failed = "Clipboard copy failed: no clipboard command available";
  const Case cases[] = {
      {"selection copied", false, 0, "t1", std::nullopt, false, {false, false, true, std::nullopt, "selection copied"}},
      {"source copy closes", true, 3, "t1", std::nullopt, true, {false, true, true, std::nullopt, "selection copied"}},
      {"older opening stays", true, 2, "t1", std::nullopt, true, {false, false, true, std::nullopt, "selection copied"}},
      {"mode already closed", true, 3, "t1", std::nullopt, false, {false, false, true, std::nullopt, "selection copied"}},
      {"other thread", true, 3, "t2", std::nullopt, true, {true, false, false, std::nullopt, ""}},
      {"other thread, failed", false, 0, "t2", "no clipboard command available", false,
       {true, false, false, std::nullopt, ""}},
      {"failure in source copy", true, 3, "t1", "no clipboard command available", true,
       {false, false, false, failed, failed}},
      {"failure elsewhere", false, 3, "t1", "no clipboard command available", true,
       {false, false, false, std::nullopt, failed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinishedCopy finished{c.source_copy, c.generation, c.thread, CopyResult{c.error}};
    CopyReport report = report_copy(finished, "t1", c.mode_open, 3);
    EXPECT_EQ(report.discarded, c.expected.discarded);
    EXPECT_EQ(report.close_source_copy, c.expected.close_source_copy);
    EXPECT_EQ(report.arm_copied, c.expected.arm_copied);
    EXPECT_EQ(report.source_copy_error, c.expected.source_copy_error);
    EXPECT_EQ(report.status, c.expected.status);
  }
}

}  // namespace
}  // namespace kelvo_tui::app::clipboard
