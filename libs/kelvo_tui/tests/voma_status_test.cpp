/*
 * Checks the escape sequences that report a turn's state and title to the terminal, from the
 * decision to report at all to the clearing at the end. Most tests give a VomaStatus a backend
 * that collects bytes in a Host, call report() and compare the exact output. The status remembers
 * what it last wrote, so the order of reports within a test matters. Another test runs the code in
 * a child process on a real pseudo-terminal or a pipe, and the last one covers the cleaning of
 * titles.
 */
#include "kelvo_tui/app/voma_status.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app {
namespace {

// Appends what is written to a string that outlives the status; fails every
// write and flush while `fail` is set.
class SinkBackend final : public kelvo_term::Backend {
 public:
  // Keeps references, not copies: the sink can be read after the status is gone, and a test can
  // switch failure on after handing the backend over. Both must outlive the backend.
  SinkBackend(std::string& sink, const bool& fail) : sink_(sink), fail_(fail) {}
  std::pair<std::uint16_t, std::uint16_t> size() override { return {80, 24}; }
  void write(std::string_view bytes) override {
    if (fail_) throw kelvo_base::Error("write failed");
    // Bytes wait here until flush(), so a report that forgot to flush would show up as missing
    // output.
    pending_.append(bytes);
  }
  void flush() override {
    if (fail_) throw kelvo_base::Error("flush failed");
    sink_ += pending_;
    pending_.clear();
  }

 private:
  std::string& sink_;
  const bool& fail_;
  std::string pending_;
};

// Owns the output and the failure switch that its backends refer to. Declare it before the
// VomaStatus, so that it is destroyed later and can still receive the clearing sequence.
struct Host {
  std::string out;
  bool fail = false;
  std::unique_ptr<kelvo_term::Backend> backend() { return std::make_unique<SinkBackend>(out, fail); }
  // Empties the output while returning it, so each comparison sees only what was written since the
  // last one.
  std::string take() { return std::exchange(out, {}); }
};

// Base64 without the trailing "=" signs, the form in which the sequence carries its text fields.
std::string b64(std::string_view text) {
  std::string s = kelvo_base::base64_encode(text);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Builds the expected status sequence. Title and message are encoded because a raw ":" would read
// as a field separator and a BEL would end the sequence early; Base64 contains neither.
std::string status(std::string_view word_and_kind, std::string_view title, std::string_view msg) {
  return "\x1b]7501;state=" + std::string(word_and_kind) + ":title=" + b64(title) + ":msg=" + b64(msg) + "\x07";
}

TEST(VomaStatusDetect, NeedsVomaBlockOutsideTmuxOnATerminal) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  // An empty VOMA_BLOCK counts as unset, but TMUX counts as soon as it exists, even when empty.
  // Thread titles are switched off by exactly "0"; "00" and an empty value leave them on.
  struct Case {
    const char* name;
    Vars vars;
    bool terminal;
    std::optional<bool> want_thread_titles;  // nothing: no status
  } cases[] = {
      {"unset", {}, true, std::nullopt},
      {"empty", {{"VOMA_BLOCK", ""}}, true, std::nullopt},
      {"inside tmux", {{"VOMA_BLOCK", "1"}, {"TMUX", ""}}, true, std::nullopt},
      {"redirected", {{"VOMA_BLOCK", "1"}}, false, std::nullopt},
      {"titles default", {{"VOMA_BLOCK", "1"}}, true, true},
      {"titles off", {{"VOMA_BLOCK", "1"}, {"KELVO_VOMA_THREAD_TITLES", "0"}}, true, false},
      {"titles 1", {{"VOMA_BLOCK", "1"}, {"KELVO_VOMA_THREAD_TITLES", "1"}}, true, true},
      {"titles empty", {{"VOMA_BLOCK", "1"}, {"KELVO_VOMA_THREAD_TITLES", ""}}, true, true},
      {"titles 00", {{"VOMA_BLOCK", "1"}, {"KELVO_VOMA_THREAD_TITLES", "00"}}, true, true},
  };
  for (const Case& c : cases) {
    Host host;
    auto status = VomaStatus::detect(kelvo_config::env_from_map(c.vars), c.terminal, host.backend());
    // Stops the test on a mismatch, so the wanted value dereferenced below is known to exist.
    ASSERT_EQ(status.has_value(), c.want_thread_titles.has_value()) << c.name;
    if (status) {
      EXPECT_EQ(status->thread_titles(), *c.want_thread_titles) << c.name;
    }
  }
}

TEST(VomaStatusReport, WritesTitleAndStatusThenOnlyChanges) {
  Host host;
  {
    // Thread titles are off here, so "my thread" must appear nowhere; the window title and the
    // status both say "Kelvo".
    VomaStatus voma(host.backend(), false);
    voma.report(std::string("my thread"), "abc123", TerminalProgress::Working);
    EXPECT_EQ(host.take(), "\x1b]2;Kelvo\x07" + status("working:id=kelvo:app=kelvo", "Kelvo", "Working on a turn"));
    // "Kelvo" / "Working on a turn" in Base64 without padding.
    EXPECT_EQ(b64("Kelvo"), "S2Vsdm8");
    EXPECT_EQ(b64("Working on a turn"), "V29ya2luZyBvbiBhIHR1cm4");

    // The same report again changes nothing and so writes nothing.
    voma.report(std::string("my thread"), "abc123", TerminalProgress::Working);
    EXPECT_EQ(host.take(), "");
  }
  // The inner scope has ended, and the destructor has cleared the status and emptied the window
  // title.
  EXPECT_EQ(host.take(), "\x1b]7501;state=clear:id=kelvo\x07\x1b]2;\x07");
}

TEST(VomaStatusReport, EachStateHasItsWordKindAndMessage) {
  struct Case {
    TerminalProgress state;
    const char* word_and_kind;
    const char* msg;
  } cases[] = {
      {TerminalProgress::NoTurn, "idle:id=kelvo:app=kelvo", "Ready"},
      {TerminalProgress::Working, "working:id=kelvo:app=kelvo", "Working on a turn"},
      {TerminalProgress::Approval, "blocked:id=kelvo:app=kelvo:kind=permission", "Tool approval required"},
      {TerminalProgress::Question, "blocked:id=kelvo:app=kelvo:kind=question", "Waiting for your answer"},
      {TerminalProgress::Done, "done:id=kelvo:app=kelvo", "Turn finished"},
      {TerminalProgress::Failed, "error:id=kelvo:app=kelvo", "Turn failed"},
  };
  Host host;
  VomaStatus voma(host.backend(), true);
  // The first report writes the title along with the status, so this state is checked here and
  // skipped in the loop, where repeating it would write nothing.
  voma.report(std::string("Fix the parser"), "t1", TerminalProgress::NoTurn);
  EXPECT_EQ(host.take(), "\x1b]2;Kelvo: Fix the parser\x07" +
                             status("idle:id=kelvo:app=kelvo", "Fix the parser", "Ready"));
  for (const Case& c : cases) {
    if (c.state == TerminalProgress::NoTurn) continue;
    // Same title, new state: the status again, the window title not.
    voma.report(std::string("Fix the parser"), "t1", c.state);
    EXPECT_EQ(host.take(), status(c.word_and_kind, "Fix the parser", c.msg)) << c.word_and_kind;
  }
}

TEST(VomaStatusReport, FallsBackToTheThreadLabelWhenTheTitleCleansToNothing) {
  for (std::optional<std::string> title : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("  \t "),
                                           std::optional<std::string>("\x1b\x07\x01")}) {
    Host host;
    VomaStatus voma(host.backend(), true);
    // The literal is split because "\x1b12" would be read as one long hex escape. The thread label
    // is cleaned like a title, so its escape character disappears and "ab12" remains.
    voma.report(title, "ab\x1b" "12", TerminalProgress::Done);
    EXPECT_EQ(host.take(), "\x1b]2;Kelvo: Thread ab12\x07" + status("done:id=kelvo:app=kelvo", "Thread ab12",
                                                                         "Turn finished"));
  }
}

TEST(VomaStatusReport, AFailedWriteIsReturnedAndRetriedNextTime) {
  Host host;
  VomaStatus voma(host.backend(), false);
  host.fail = true;
  EXPECT_THROW(voma.report(std::nullopt, "t", TerminalProgress::Working), kelvo_base::Error);
  // Nothing is remembered from a failed write. Otherwise the next report would find the title
  // unchanged and leave it out.
  EXPECT_EQ(voma.last_title(), std::nullopt);
  host.fail = false;
  voma.report(std::nullopt, "t", TerminalProgress::Working);
  EXPECT_EQ(host.take(), "\x1b]2;Kelvo\x07" + status("working:id=kelvo:app=kelvo", "Kelvo", "Working on a turn"));
}

TEST(VomaStatusDrop, ClearsOnlyAfterSomethingWasWrittenAndIgnoresErrors) {
  // A status that never reported has nothing to clear and must leave the terminal untouched.
  Host host;
  { VomaStatus voma(host.backend(), true); }
  EXPECT_EQ(host.out, "");
  {
    VomaStatus voma(host.backend(), true);
    voma.report(std::nullopt, "t", TerminalProgress::Working);
    host.take();
    host.fail = true;  // the clear fails; the drop must not throw
  }
  EXPECT_EQ(host.out, "");
  host.fail = false;
  {
    VomaStatus first(host.backend(), true);
    first.report(std::nullopt, "t", TerminalProgress::Working);
    host.take();
    // Both objects are destroyed at the end of this scope. If the moved-from one cleared as well,
    // the sequence would appear twice below.
    VomaStatus moved(std::move(first));  // only the survivor clears
  }
  EXPECT_EQ(host.take(), "\x1b]7501;state=clear:id=kelvo\x07\x1b]2;\x07");
}

// Runs `child` in a forked process whose standard output is a new
// pseudo-terminal (or a pipe), and gives every byte it wrote there.
std::string output_of_child(bool on_terminal, void (*child)()) {
  int master = -1;
  int pipe_fds[2] = {-1, -1};
  pid_t pid = 0;
  if (on_terminal) {
    // The child gets the new terminal as its standard output, and the parent reads what it writes
    // through the master side.
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  } else {
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid = ::fork();
    if (pid == 0) ::dup2(pipe_fds[1], STDOUT_FILENO);
    master = pipe_fds[0];
  }
  // The child leaves through _exit, so it never returns into the test runner and runs none of its
  // exit handlers.
  if (pid == 0) {
    child();
    ::_exit(0);
  }
  // The parent has to close its own copy of the write end; while that stays open, read() would
  // never report the end of the pipe.
  if (!on_terminal) ::close(pipe_fds[1]);
  std::string out;
  char chunk[512];
  // Reads to the end before waiting for the child, since a child blocked on a full buffer would
  // never exit.
  for (;;) {
    ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EOF, or EIO once the terminal's last writer has gone
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// The status is destroyed when this function returns, so the clearing sequence is written before
// the child exits.
void report_once_on_stdout() {
  std::optional<VomaStatus> voma = VomaStatus::detect(kelvo_config::env_from_map({{"VOMA_BLOCK", "1"}}));
  if (voma) voma->report(std::string("Fix it"), "t1", TerminalProgress::Question);
}

TEST(VomaStatusOnStdout, WritesTheSequencesToATerminalAndNothingToAPipe) {
  const std::string title = "\x1b]2;Kelvo: Fix it\x07";
  EXPECT_EQ(output_of_child(true, report_once_on_stdout),
            title + status("blocked:id=kelvo:app=kelvo:kind=question", "Fix it", "Waiting for your answer") +
                "\x1b]7501;state=clear:id=kelvo\x07\x1b]2;\x07");
  // Standard output is a pipe here, so detect() gives no status and redirected output stays free
  // of escape sequences.
  EXPECT_EQ(output_of_child(false, report_once_on_stdout), "");
}

TEST(CleanTitle, KeepsOneSafeShortLine) {
  const std::string a56(56, 'a');
  const std::string a57(57, 'a');
  std::string e60;  // two-byte characters: 60 chars, 120 bytes
  for (int i = 0; i < 60; ++i) e60 += "\u00e9";
  std::string cjk41;  // 41 four-byte characters: within 56 chars, over 160 bytes
  for (int i = 0; i < 41; ++i) cjk41 += "\U0001F600";
  // A long title is cut so that the three dots still fit: 53 + 3 = 56 characters. The byte limit
  // works alike: 39 four-byte characters make 156 bytes, 159 with the dots, while 40 would make
  // 163 and pass 160. Spaces left at the cut are trimmed, so 52 letters and a space end as 52
  // letters and the dots.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "  Fix the parser  ", "Fix the parser"},
      {"first line", "first\nsecond", "first"},
      {"carriage return", "first\rsecond", "first"},
      {"line separator", "first\u2028second", "first"},
      {"next line", "first\u0085second", "first"},
      {"controls dropped", "a\x1b]2;evil\x07" "b\x7f\u0090c", "a]2;evilbc"},
      {"bidi dropped", "\u202Eabc\u2066d\u200E\u200F\u061C\u2069e", "abcde"},
      {"empty", "", ""},
      {"only controls", "\x01\x02\x1b", ""},
      {"exactly 56", a56, a56},
      {"57 cut to 53", a57, std::string(53, 'a') + "..."},
      {"trailing space before cut", std::string(52, 'a') + " " + std::string(10, 'b'), std::string(52, 'a') + "..."},
      {"multibyte by chars", e60, e60.substr(0, 106) + "..."},
      {"bytes limit", cjk41, cjk41.substr(0, 156) + "..."},
      {"inner space kept, outer trimmed", " \x01 a b \x01 ", "a b"},
      {"invalid utf8 replaced", "a\xff" "b", "a\uFFFDb"},
  };
  for (const Case& c : cases) {
    std::string got = clean_title(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    // Both limits are checked for every case, since either one can be the first to apply:
    // characters for "é", bytes for the four-byte ones.
    EXPECT_LE(kelvo_base::char_count(got), 56U) << c.name;
    EXPECT_LE(got.size(), 160U) << c.name;
  }
}

}  // namespace
}  // namespace kelvo_tui::app
