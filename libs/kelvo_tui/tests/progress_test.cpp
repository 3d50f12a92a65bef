/*
 * Checks the terminal progress indicator: the escape sequence for a state, and the reporter that
 * sends it when the state changes. The tests set the reporter's current state, and flush compares
 * it with last_emitted and returns whether it wrote. RecordingBackend takes the terminal's place
 * and keeps written bytes pending until a flush succeeds, so a failed write and a failed flush can
 * be tried separately. The reporter tests take the first flush's bytes out before they look at
 * later ones.
 */
#include "kelvo_tui/app/progress.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_term/terminal.hpp"

namespace kelvo_tui::app {
namespace {

// Records what reached the terminal; can be told to fail its next write or
// flush.
class RecordingBackend final : public kelvo_term::Backend {
 public:
  std::pair<std::uint16_t, std::uint16_t> size() override { return {80, 24}; }
  void write(std::string_view bytes) override {
    if (fail_write) throw kelvo_base::Error("write failed");
    pending.append(bytes);
  }
  // A throw leaves pending as it was, so bytes from a write before a failed flush stay there until
  // something clears them.
  void flush() override {
    if (fail_flush) throw kelvo_base::Error("flush failed");
    written += pending;
    pending.clear();
  }
  std::string take() { return std::exchange(written, std::string()); }

  bool fail_write = false;
  bool fail_flush = false;
  std::string pending;
  std::string written;
};

TEST(TerminalProgress, OscSequences) {
  struct Case {
    TerminalProgress state;
    const char* bytes;
  } cases[] = {
      {TerminalProgress::NoTurn, "\x1b]9;4;0;0\x1b\\"},   {TerminalProgress::Working, "\x1b]9;4;3;0\x1b\\"},
      {TerminalProgress::Approval, "\x1b]9;4;4;0\x1b\\"}, {TerminalProgress::Question, "\x1b]9;4;4;0\x1b\\"},
      {TerminalProgress::Done, "\x1b]9;4;0;0\x1b\\"},     {TerminalProgress::Failed, "\x1b]9;4;2;0\x1b\\"},
  };
  for (const auto& c : cases) {
    // Each sequence is 11 bytes: 2 of introducer, 7 of payload such as 9;4;3;0 and 2 of
    // terminator, hence size() - 4 below.
    const std::string seq = osc_sequence(c.state);
    EXPECT_EQ(seq, c.bytes);
    // The payload between the introducer and the terminator holds no controls.
    const std::string payload = seq.substr(2, seq.size() - 4);
    // Without the cast, a byte of 0x80 or above would be negative where char is signed and would
    // fail the check.
    for (char ch : payload) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << kelvo_base::debug_quote(seq);
  }
}

TEST(ProgressReporter, WritesOnlyWhenTheStateChanged) {
  RecordingBackend out;
  ProgressReporter reporter;
  // The first flush clears whatever indicator a previous program left.
  EXPECT_TRUE(reporter.flush(out));
  EXPECT_EQ(out.take(), "\x1b]9;4;0;0\x1b\\");
  EXPECT_FALSE(reporter.flush(out));
  EXPECT_EQ(out.take(), "");

  struct Step {
    TerminalProgress state;
    const char* bytes;  // "" when nothing is written
  } steps[] = {
      {TerminalProgress::Working, "\x1b]9;4;3;0\x1b\\"},
      {TerminalProgress::Working, ""},
      {TerminalProgress::Approval, "\x1b]9;4;4;0\x1b\\"},
      // Same code, different state: written again.
      {TerminalProgress::Question, "\x1b]9;4;4;0\x1b\\"},
      {TerminalProgress::Done, "\x1b]9;4;0;0\x1b\\"},
      {TerminalProgress::NoTurn, "\x1b]9;4;0;0\x1b\\"},
      {TerminalProgress::Failed, "\x1b]9;4;2;0\x1b\\"},
      {TerminalProgress::Failed, ""},
  };
  for (const auto& s : steps) {
    reporter.current = s.state;
    const std::string want = s.bytes;
    EXPECT_EQ(reporter.flush(out), !want.empty());
    EXPECT_EQ(out.take(), want);
    EXPECT_EQ(reporter.last_emitted, s.state);
  }
}

TEST(ProgressReporter, AFailedWriteIsTriedAgain) {
  for (bool fail_flush : {false, true}) {
    RecordingBackend out;
    ProgressReporter reporter;
    reporter.flush(out);
    out.take();

    reporter.current = TerminalProgress::Working;
    (fail_flush ? out.fail_flush : out.fail_write) = true;
    EXPECT_THROW(reporter.flush(out), kelvo_base::Error);
    // last_emitted must not move on when flush throws; were it Working here, the next flush would
    // see no change and write nothing.
    EXPECT_EQ(reporter.last_emitted, TerminalProgress::NoTurn);

    out.fail_write = out.fail_flush = false;
    // After a failed flush the sequence is still pending, and the retry would add a second copy to
    // it.
    out.pending.clear();
    EXPECT_TRUE(reporter.flush(out));
    EXPECT_EQ(out.take(), "\x1b]9;4;3;0\x1b\\");
    EXPECT_EQ(reporter.last_emitted, TerminalProgress::Working);
  }
}

}  // namespace
}  // namespace kelvo_tui::app
