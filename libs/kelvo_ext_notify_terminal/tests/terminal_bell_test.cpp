/*
 * Tests the bell sink with a counting writer and a clock set by hand, so no test sleeps. The
 * fixture owns the writer, clock and runtime, and its sinks refer back to them. The real writer is
 * tested separately by pointing the process's standard error at a pipe, then at a descriptor that
 * cannot be written.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_ext_notify_terminal/terminal_bell.hpp"

namespace {

using kelvo_api::notifications::Notification;
using kelvo_api::notifications::NotificationKind;
using kelvo_api::notifications::NotificationKindName;
using kelvo_ext_notify_terminal::TerminalBellSink;
using namespace std::chrono_literals;

NotificationKind fixed(NotificationKindName name) { return NotificationKind::fixed(name); }

Notification of(NotificationKind kind) {
  Notification notification;
  notification.kind = std::move(kind);
  return notification;
}

class CountingWriter final : public kelvo_ext_notify_terminal::TerminalBellWriter {
 public:
  void write_bell() const override {
    if (fail) throw kelvo_base::Error("stderr is gone");
    ++bells;
  }
  // Mutable because write_bell() is const, atomic because deliveries may run on two worker
  // threads.
  mutable std::atomic<int> bells{0};
  std::atomic<bool> fail{false};
};

class TerminalBell : public ::testing::Test {
 protected:
  std::shared_ptr<TerminalBellSink> sink(std::vector<NotificationKind> kinds) {
    // The clock captures the fixture, so a sink must not be used after the test that made it.
    return std::make_shared<TerminalBellSink>(std::move(kinds), writer_, [this] { return now_.load(); });
  }
  void deliver(const std::shared_ptr<TerminalBellSink>& s, NotificationKind kind) {
    runtime_.block_on(s->deliver(of(std::move(kind))));
  }

  std::shared_ptr<CountingWriter> writer_ = std::make_shared<CountingWriter>();
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point(100s)};
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(TerminalBell, RingsOnlyForItsKinds) {
  auto idle = sink({fixed(NotificationKindName::TurnIdle), NotificationKind::custom_kind("deploy_done")});
  deliver(idle, fixed(NotificationKindName::TaskCompleted));
  // A custom kind has to match whole: "deploy" is only a prefix of the configured "deploy_done".
  deliver(idle, NotificationKind::custom_kind("deploy"));
  EXPECT_EQ(writer_->bells, 0);
  deliver(idle, NotificationKind::custom_kind("deploy_done"));
  EXPECT_EQ(writer_->bells, 1);
  // Moves from 100 s to 105 s, past the quiet interval that the custom kind's bell began.
  now_ = now_.load() + 5s;
  deliver(idle, fixed(NotificationKindName::TurnIdle));
  EXPECT_EQ(writer_->bells, 2);

  // A new sink has its own last bell time, so only the empty kind list can keep this one silent.
  auto none = sink({});
  now_ = now_.load() + 5s;
  deliver(none, fixed(NotificationKindName::TurnIdle));
  EXPECT_EQ(writer_->bells, 2);
}

TEST_F(TerminalBell, RingsAtMostOnceEveryTwoSeconds) {
  auto bell = sink({fixed(NotificationKindName::NeedsInput)});
  deliver(bell, fixed(NotificationKindName::NeedsInput));
  now_ = now_.load() + 1s;
  deliver(bell, fixed(NotificationKindName::NeedsInput));
  EXPECT_EQ(writer_->bells, 1);
  now_ = now_.load() + 1s;  // two seconds after the first bell
  deliver(bell, fixed(NotificationKindName::NeedsInput));
  EXPECT_EQ(writer_->bells, 2);

  // Simultaneous notifications ring once.
  now_ = now_.load() + 10s;
  // The sink is a parameter rather than a capture, so the coroutine keeps its own copy of the
  // pointer.
  auto many = [](std::shared_ptr<TerminalBellSink> s) -> kelvo_base::Task<void> {
    std::vector<kelvo_base::JoinHandle<void>> handles;
    // All eight are started before the first is joined, so that they can overlap. The clock stands
    // at 112 s: the first to get the lock rings, and the other seven then see zero seconds
    // elapsed.
    for (int i = 0; i < 8; ++i) handles.push_back(kelvo_base::spawn(s->deliver(of(fixed(NotificationKindName::NeedsInput)))));
    for (auto& handle : handles) {
      auto joining = handle.join();
      co_await std::move(joining);
    }
  };
  runtime_.block_on(many(bell));
  EXPECT_EQ(writer_->bells, 3);
}

TEST_F(TerminalBell, AFailedWriteIsReturnedAndRetriedAtOnce) {
  auto bell = sink({fixed(NotificationKindName::TaskFailed)});
  writer_->fail = true;
  EXPECT_EQ(kelvo_base::testing::error_of([&] { deliver(bell, fixed(NotificationKindName::TaskFailed)); }),
            "stderr is gone");
  writer_->fail = false;
  // The clock has not moved since the failure, so this bell shows that a failed write starts no
  // interval.
  deliver(bell, fixed(NotificationKindName::TaskFailed));
  EXPECT_EQ(writer_->bells, 1);
}

TEST(StderrBellWriter, WritesOneBelAndReportsAFailedWrite) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Keeps the real standard error so that it can be put back before the checks.
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(pipe_fds[1], STDERR_FILENO), 0);
  kelvo_ext_notify_terminal::StderrBellWriter().write_bell();
  // The installed writer: a pipe is no terminal, so nothing is written.
  kelvo_ext_notify_terminal::StderrBellWriter(true).write_bell();
  // Writing to a descriptor opened read-only fails, which forces the error path.
  int read_only = open("/dev/null", O_RDONLY);
  dup2(read_only, STDERR_FILENO);
  std::string failure = kelvo_base::testing::error_of([] { kelvo_ext_notify_terminal::StderrBellWriter().write_bell(); });
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(read_only);
  // Standard error no longer refers to the pipe, so this closes the last write end: the read below
  // would return 0 rather than block if no bell had been written.
  close(pipe_fds[1]);
  char bytes[4] = {};
  // The buffer has room for four bytes, so a result of 1 also rules out a second bell from the
  // terminal-only writer.
  EXPECT_EQ(read(pipe_fds[0], bytes, sizeof bytes), 1);
  EXPECT_EQ(bytes[0], '\a');
  close(pipe_fds[0]);
  // Only the prefix is compared, as the rest is the system's own error text.
  EXPECT_EQ(failure.rfind("failed to write the terminal bell: ", 0), 0u) << failure;
}

TEST(TerminalNotifyExtension, ManifestAndInstall) {
  kelvo_ext_notify_terminal::TerminalNotifyExtension extension({fixed(NotificationKindName::TurnIdle)});
  EXPECT_EQ(kelvo_base::to_json_string(extension.manifest()),
            R"({"id":"kelvo-ext-notify-terminal","name":"Terminal Notification Sink","version":"0.1.0",)"
            R"("api_version":"0.1.0","description":"Terminal bell notification sink",)"
            R"("provides":[{"NotificationSink":"terminal-bell"}],"required_capabilities":[{"id":"terminal.write"}]})");
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(extension);
  ASSERT_EQ(builder.services().notification_sinks.size(), 1u);
  EXPECT_EQ(builder.services().notification_sinks[0]->id(), "terminal-bell");
}

}  // namespace
