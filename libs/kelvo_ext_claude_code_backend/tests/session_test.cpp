// The pane and live sessions against the scripted interactive `claude`
// (tests/fake_claude/main.cc) in a real pseudo-terminal.
#include "kelvo_ext_claude_code_backend/session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <iterator>
#include <thread>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_claude_code_backend/backend.hpp"
#include "kelvo_ext_claude_code_backend/screen.hpp"
#include "kelvo_ext_claude_code_backend/tests/fake_claude.hpp"

namespace kelvo_ext_claude_code_backend {
namespace {

namespace fs = std::filesystem;
namespace ev = be::backend_event;
using kelvo_base::Task;
using kelvo_base::testing::error_of;
using kelvo_base::testing::ScopedEnv;
using testing::FakeClaude;

// Looks for the text anywhere inside a line, so a match need not be a whole argument.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

// Frames until `ok` holds (10 s at most).
template <typename F>
be::BackendTerminalFrame frame_until(Pane& pane, F ok) {
  // Declared outside the loop so that a timeout can still return the last frame seen.
  be::BackendTerminalFrame frame;
  for (int i = 0; i < 500; ++i) {
    frame = pane.frame();
    if (ok(frame)) return frame;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This records the failure without leaving the test; the caller goes on with a frame that does
  // not meet its condition.
  ADD_FAILURE() << "the screen never showed what was waited for";
  return frame;
}

TEST(Pane, RunsClaudeInAPrivateTerminal) {
  FakeClaude fake;
  // The child inherits the environment, so the log folder must be set before the pane starts.
  ScopedEnv log("KELVO_FAKE_CLAUDE_LOG", fake.log().string());
  ScopedEnv nested("CLAUDECODE", "1");
  kelvo_base::Runtime runtime;
  // The values reach the program as arguments: "opus" as --model=opus, "plan" as
  // --permission-mode=plan, "high" as --effort=high. The argument log is compared with them
  // further down.
  PaneStart start{fake.program(), fake.dir(), "opus", "high", "plan", {"--session-id", "s-1"}, "{}"};
  auto pane = Pane::start(start);
  // Copied now, because the folder is looked for again after the pane is destroyed.
  const fs::path state = pane->state_dir();
  EXPECT_EQ(state.filename().string().rfind("kelvo-claude-", 0), 0u);
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
  // The fake logs its arguments and switches its terminal to raw mode before it first draws, so a
  // ready composer means that both are done.
  auto frame = frame_until(*pane, [](const auto& f) { return screen::Composer::from_frame(f).ready; });
  EXPECT_EQ(frame.rows, 32);
  EXPECT_EQ(frame.columns, 100);
  EXPECT_EQ(frame.lines[0], "fake claude opus");
  ASSERT_TRUE(frame.cursor);
  EXPECT_FALSE(frame.closed);
  EXPECT_EQ(fake.lines("args"), (std::vector<std::string>{"--model=opus", "--permission-mode=plan", "--session-id",
                                                           "s-1", "--settings", "{}", "--effort=high"}));

  // Claude Code turned on application cursor keys and bracketed paste.
  runtime.block_on(pane->key("Up"));
  runtime.block_on(pane->paste("a\nb", false));
  runtime.block_on(pane->input(be::terminal::input::Text{"xy"}));
  // The refused calls here must not write anything either: the comparison of all typed bytes below
  // would show it.
  EXPECT_EQ(error_of([&] { runtime.block_on(pane->key("Bogus")); }), "unsupported terminal key \"Bogus\"");
  EXPECT_EQ(error_of([&] { runtime.block_on(pane->input(be::terminal::input::Text{"a\tb"})); }),
            "terminal text contains control characters; use terminal keys for controls");
  EXPECT_EQ(error_of([&] {
              runtime.block_on(pane->input(be::terminal::input::Command{be::terminal::BackendTerminalCommand::Tasks, {}}));
            }),
            "terminal commands require an idle Claude session");
  // The fake logs each read of its terminal: writes that arrive together are
  // one read, so the bytes are compared whole.
  auto typed = [&] {
    std::string all;
    for (const auto& line : fake.lines("input")) all += line;
    return all;
  };
  // The frame is not used; the helper only serves as a timed loop. Input keeps its order, so once
  // "xy" has arrived everything before it has too.
  frame_until(*pane, [&](const auto&) { return typed().ends_with("xy"); });
  // The log shows controls as text. Up arrives in its application form, and the newline travels
  // inside the paste brackets, where it does not submit the prompt.
  EXPECT_EQ(typed(), "\\x1bOA\\x1b[200~a\\x0ab\\x1b[201~xy");

  // Both ends of each range are allowed; the next loop goes one step past each of the four limits.
  for (auto [columns, rows] : {std::pair{20, 8}, std::pair{400, 200}}) {
    pane->resize(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows));
    EXPECT_EQ(pane->frame().columns, columns);
  }
  for (auto [columns, rows] : {std::pair{19, 8}, std::pair{401, 8}, std::pair{20, 7}, std::pair{20, 201}}) {
    EXPECT_EQ(error_of([&] { pane->resize(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows)); }),
              "terminal size must be 20\u2013400 columns by 8\u2013200 rows");
  }

  const int pid = pane->pid();
  runtime.block_on(pane->stop());
  frame = pane->frame();
  EXPECT_TRUE(frame.closed);
  // A program ended by a signal reports 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(frame.exit_code, 128 + SIGKILL);
  EXPECT_FALSE(frame.cursor);
  runtime.block_on(pane->stop());  // already gone: nothing to do
  // Signal 0 only asks whether the process exists. A child that ended but was not reaped would
  // still be found, so -1 shows that it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);
  pane.reset();
  // The state folder belongs to the pane object: it goes with the destructor.
  EXPECT_FALSE(fs::exists(state));
}

TEST(Pane, ReportsAProgramThatExitsAndRefusesRawMultilinePaste) {
  kelvo_base::Runtime runtime;
  kelvo_base::testing::TempDir dir;
  // The shell gets the arguments meant for the real program and rejects the first one, which gives
  // a quick, predictable exit.
  PaneStart start{"/bin/sh", dir.path(), "m", std::nullopt, "default", {"--session-id", "s"}, "{}"};
  auto pane = Pane::start(start);
  // No bracketed paste in a plain shell.
  EXPECT_EQ(error_of([&] { runtime.block_on(pane->paste("a\nb", false)); }),
            "Claude Code has not enabled multiline paste");
  auto frame = frame_until(*pane, [](const auto& f) { return f.closed; });
  EXPECT_EQ(frame.exit_code, 2);  // sh refuses "--model=m"
  EXPECT_FALSE(frame.cursor);
  // A program that cannot be launched makes start throw; there is no closed pane to look at.
  EXPECT_EQ(error_of([] { Pane::start(PaneStart{"/nonexistent/claude", "/", "m", {}, "default", {"a", "b"}, "{}"}); }),
            "launch Claude Code in a private PTY");
}

// A Claude Code that stops reading (stopped here) holds no thread: a write
// waits for it to read again and then arrives whole, in order.
TEST(Pane, AProgramThatStopsReadingGetsItsInputInOrderOnceItReadsAgain) {
  FakeClaude fake;
  ScopedEnv log("KELVO_FAKE_CLAUDE_LOG", fake.log().string());
  kelvo_base::Runtime runtime;
  auto pane = Pane::start(PaneStart{fake.program(), fake.dir(), "m", std::nullopt, "default", {"--session-id", "s"}, "{}"});
  // The fake must be up and in raw mode before it is stopped, or the signal would freeze its
  // start-up instead.
  frame_until(*pane, [](const auto& f) { return screen::Composer::from_frame(f).ready; });
  const auto typed = [&] {
    std::string all;
    for (const auto& line : fake.lines("input")) all += line;
    return all;
  };

  // SIGSTOP cannot be caught or ignored, so the fake surely stops reading and its terminal's input
  // fills up.
  ASSERT_EQ(::kill(pane->pid(), SIGSTOP), 0);
  // The number is copied so that the second thread does not touch the pane while this one is
  // writing to it.
  const int pid = pane->pid();
  // The wake-up needs its own thread: the paste below blocks this one until all its bytes are
  // taken.
  std::thread resume([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGCONT);
  });
  // The longest text allowed, far more than a terminal buffers. With the two six-byte brackets,
  // 262156 bytes have to go through.
  runtime.block_on(pane->paste(std::string(kMaxTerminalText, 'a'), false));
  resume.join();
  runtime.block_on(pane->input(be::terminal::input::Text{"xy"}));
  // Each escape byte is logged as four characters, so a bracket counts 9 here and the whole string
  // 9 + 262144 + 9 + 2 = 262164.
  const std::string expected = "\\x1b[200~" + std::string(kMaxTerminalText, 'a') + "\\x1b[201~xy";
  std::string all;
  // Waiting for the size is enough, and ">=" ends the wait even if too much arrives; the content
  // is compared once afterwards.
  frame_until(*pane, [&](const auto&) { return (all = typed()).size() >= expected.size(); });
  // Comparing inside EXPECT_TRUE keeps a failure message down to the two sizes instead of printing
  // both long strings.
  EXPECT_TRUE(all == expected) << all.size() << " bytes typed, " << expected.size() << " expected";

  runtime.block_on(pane->stop());
  EXPECT_EQ(pane->frame().exit_code, 128 + SIGKILL);
  pane.reset();
}

// Claude Code gets its terminal only, not this process's other descriptors
// (sockets opened without close-on-exec among them).
TEST(Pane, TheProgramGetsOnlyItsTerminal) {
  kelvo_base::testing::TempDir dir;
  const fs::path listed = dir.path() / "fds";
  const fs::path program = dir.path() / "list-fds";
  // The list is written under a ".part" name and renamed, so the wait for the file cannot end on a
  // partial one. "$$" is the script's own shell, not ls, and the sleep keeps the program alive
  // meanwhile.
  std::ofstream(program) << "#!/bin/sh\nls /proc/$$/fd > " << listed.string() << ".part && mv " << listed.string()
                         << ".part " << listed.string() << "\nsleep 5\n";
  fs::permissions(program, fs::perms::owner_all);
  // Opened before the pane starts, so the child would inherit it if the pane did not close it.
  const kelvo_base::testing::InheritableDescriptor held(300);
  auto pane = Pane::start(PaneStart{program, dir.path(), "m", std::nullopt, "default", {"--session-id", "s"}, "{}"});
  for (int i = 0; i < 500 && !fs::exists(listed); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(listed);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // ls sorts the numbers as text, so a descriptor 10 that the shell opens for its script would
  // stand between 1 and 2. Only the first two lines are therefore fixed.
  ASSERT_EQ(text.rfind("0\n1\n", 0), 0u) << text;
  // The newlines on both sides make this match a whole number and not part of a longer one.
  EXPECT_EQ(text.find("\n" + std::to_string(held.number()) + "\n"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------

Task<std::vector<be::BackendEvent>> until_completed(be::AgentBackendSession& session) {
  std::vector<be::BackendEvent> out;
  for (;;) {
    auto next = session.next_event();
    auto event = co_await std::move(next);
    out.push_back(std::move(*event));
    // An approval or a question also ends the wait: the turn cannot go on until it is answered, so
    // waiting for completion would hang. The caller answers and then calls this again for the
    // rest.
    if (std::holds_alternative<ev::TurnCompleted>(out.back()) ||
        std::holds_alternative<ev::ApprovalRequested>(out.back()) ||
        std::holds_alternative<ev::QuestionsRequested>(out.back())) {
      co_return out;
    }
  }
}

// Gives the first event of type T or null. The pointer leads into the vector, so the vector must
// stay alive and unchanged while it is used.
template <typename T>
const T* find_event(const std::vector<be::BackendEvent>& events) {
  for (const auto& e : events) {
    if (const T* found = std::get_if<T>(&e)) return found;
  }
  return nullptr;
}

// Gives each test its own fake program, work folder, thread store and runtime. Tests connect a
// session, send prompts through `turn`, and check the events against what the fake logged.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : log_("KELVO_FAKE_CLAUDE_LOG", fake_.log().string()) {
    fs::create_directories(work_);
  }
  // Without a thread id this opens a new thread; with one it reopens a stored thread.
  std::unique_ptr<be::AgentBackendSession> connect(std::optional<std::string> thread = std::nullopt,
                                                   be::PolicyMode mode = be::PolicyMode::Default,
                                                   std::optional<std::string> model = std::nullopt) {
    be::BackendStart start;
    start.workspace = work_.string();
    start.thread_id = std::move(thread);
    start.policy_mode = mode;
    start.model = std::move(model);
    return run(backend_.connect(std::move(start)));
  }
  template <typename T>
  T run(Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // Returns at the end of the turn or at the first request that needs an answer, whichever comes
  // first.
  std::vector<be::BackendEvent> turn(be::AgentBackendSession& session, std::string prompt) {
    run(session.send(std::move(prompt), std::nullopt, std::nullopt, std::nullopt));
    return run(until_completed(session));
  }
  // A frame once Claude Code's composer is ready for a prompt.
  be::BackendTerminalFrame ready(be::AgentBackendSession& session) {
    be::BackendTerminalFrame frame;
    // Tries for about 5 s. On a timeout the last frame is returned without a failure, so a test
    // that depends on it checks ready_for_turn itself.
    for (int i = 0; i < 250 && !frame.ready_for_turn; ++i) {
      frame = run(session.terminal_frame());
      if (!frame.ready_for_turn) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return frame;
  }

  // Members are built in this order and destroyed in reverse: the log variable and the work folder
  // use the fake, and the backend uses the store folder, so those must come first.
  FakeClaude fake_;
  ScopedEnv log_;
  fs::path work_ = fake_.dir() / "work";
  kelvo_base::testing::TempDir store_dir_;
  ClaudeCodeBackend backend_{fake_.program().string(), store_dir_.path() / "claude-code-threads"};
  kelvo_base::Runtime runtime_;
};

TEST_F(SessionTest, RunsATurnAndKeepsTheThread) {
  std::string thread;
  fs::path transcript;
  {
    auto session = connect(std::nullopt, be::PolicyMode::AcceptAll, "claude-code/anthropic/opus");
    // The id has to outlive the inner scope, as the thread is listed and reopened after this
    // session is gone.
    thread = session->thread_id();
    EXPECT_EQ(session->model(), "opus");
    EXPECT_EQ(session->reasoning(), "auto");
    EXPECT_TRUE(ready(*session).ready_for_turn);
    // The Windows line end is sent as a plain newline; the prompt log below shows a single \x0a
    // between the words.
    auto events = turn(*session, "hello\r\nworld");
    ASSERT_TRUE(find_event<ev::TurnStarted>(events));
    const auto* done = find_event<ev::TurnCompleted>(events);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, "completed");
    // The answer may arrive in several pieces, so only the joined text is compared.
    std::string text;
    for (const auto& e : events) {
      if (auto* d = std::get_if<ev::AgentDelta>(&e)) text += d->text;
    }
    EXPECT_EQ(text, "Hello from fake claude");
    const auto* usage = find_event<ev::Usage>(events);
    ASSERT_TRUE(usage);
    // The fake writes 10 input and 5 output tokens to its transcript before it runs the Stop hook,
    // which makes 15.
    EXPECT_EQ(usage->usage.total_tokens, 15u);
    EXPECT_EQ(fake_.lines("prompts"), (std::vector<std::string>{"hello\\x0aworld"}));
    EXPECT_TRUE(contains(fake_.lines("args"), "--permission-mode=acceptEdits"));

    const auto snapshot = session->snapshot();
    // The line break of the prompt becomes a space in the preview.
    EXPECT_EQ(snapshot.preview, "hello world");
    ASSERT_EQ(snapshot.turns.size(), 1u);
    EXPECT_EQ(snapshot.turns[0].status, "completed");
    // The two items are the prompt and the answer.
    EXPECT_EQ(snapshot.turns[0].items.size(), 2u);
    // A second session of the same thread is refused while this one lives.
    EXPECT_EQ(error_of([&] { connect(thread); }).rfind("cannot take ownership of Claude Code thread", 0), 0u);
    run(session->shutdown());
  }
  // An empty workspace does not filter, so the thread is listed although it belongs to the work
  // folder.
  auto listed = run(backend_.list_threads("", std::nullopt));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].thread_id, thread);
  EXPECT_EQ(listed[0].preview, "hello world");

  // Reopened, it resumes Claude Code's own session.
  auto again = connect(thread);
  // The turn is there straight after connecting, so it comes from the store and not from anything
  // the new program has shown.
  EXPECT_EQ(again->snapshot().turns.size(), 1u);
  // The fake empties its argument log at each start, so after this wait the log describes the
  // reopened program only.
  ready(*again);
  EXPECT_TRUE(contains(fake_.lines("args"), "--resume"));
  run(again->archive());
  again.reset();
  EXPECT_TRUE(run(backend_.list_threads("", std::nullopt)).empty());
  EXPECT_EQ(error_of([&] { connect(thread); }), "Claude Code thread is archived");
}

// The bridge abandons next_event whenever a command comes in. An abandoned
// observation pass still finishes and the next call takes its outcome: the
// prompt is typed once and no event is lost.
Task<std::vector<be::BackendEvent>> impatiently_until_completed(be::AgentBackendSession& session, int* abandoned) {
  std::vector<be::BackendEvent> out;
  for (;;) {
    auto next = session.next_event();
    // Impatient for a while, then patient: on a loaded machine a pass can
    // take longer than every 3 ms slice.
    if (*abandoned >= 200) {
      auto event = co_await std::move(next);
      out.push_back(std::move(*event));
      if (std::holds_alternative<ev::TurnCompleted>(out.back())) co_return out;
      continue;
    }
    // Index 1 means that the sleep won and the unfinished next_event was dropped; index 0 holds
    // the event.
    auto result = co_await kelvo_base::select(std::move(next), kelvo_base::sleep(std::chrono::milliseconds(3)));
    if (result.index() == 1) {
      ++*abandoned;
      continue;
    }
    out.push_back(std::move(*std::get<0>(std::move(result))));
    if (std::holds_alternative<ev::TurnCompleted>(out.back())) co_return out;
  }
}

TEST_F(SessionTest, AnAbandonedPassLosesNothing) {
  auto session = connect();
  run(session->send("hello", std::nullopt, std::nullopt, std::nullopt));
  int abandoned = 0;
  auto events = run(impatiently_until_completed(*session, &abandoned));
  // The fake sleeps 400 ms after it takes a prompt, many times the 3 ms slice, so calls are bound
  // to be dropped. With none dropped, the test would have shown nothing.
  EXPECT_GT(abandoned, 0);
  // A single logged line proves that a repeated pass did not type the prompt again.
  EXPECT_EQ(fake_.lines("prompts"), (std::vector<std::string>{"hello"}));
  ASSERT_TRUE(std::holds_alternative<ev::TurnStarted>(events.front()));
  EXPECT_EQ(std::get<ev::TurnCompleted>(events.back()).status, "completed");
  std::string text;
  for (const auto& e : events) {
    if (auto* d = std::get_if<ev::AgentDelta>(&e)) text += d->text;
  }
  EXPECT_EQ(text, "Hello from fake claude");
}

TEST_F(SessionTest, ToolsPermissionsAndQuestions) {
  auto session = connect();
  ready(*session);
  // The fake runs a PreToolUse and a PostToolUse hook with the same id; they come back as the
  // started and completed events.
  auto tool = turn(*session, "tool");
  const auto* started = find_event<ev::ToolStarted>(tool);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->call_id, "tu1");
  EXPECT_EQ(started->name, "Bash");
  const auto* finished = find_event<ev::ToolCompleted>(tool);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->summary, "file.txt");

  ready(*session);
  // The fake now sits in its permission hook until a reply file appears, so the events stop at the
  // request.
  auto asking = turn(*session, "perm");
  const auto* approval = find_event<ev::ApprovalRequested>(asking);
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->description, "Allow Claude Code to use Write?\n\n{\"file_path\":\"a.txt\"}");
  run(session->approve(approval->request_id, true));
  // An answered request is used up, so a second answer finds nothing to reply to.
  EXPECT_EQ(error_of([&] { run(session->approve(approval->request_id, true)); }), "Claude Code approval expired");
  auto rest = run(until_completed(*session));
  EXPECT_EQ(find_event<ev::TurnCompleted>(rest)->status, "completed");
  // The fake logs what its hook command printed, so this checks the reply as the program received
  // it.
  EXPECT_NE(fake_.lines("replies").at(0).find(R"("decision":{"behavior":"allow"})"), std::string::npos);

  ready(*session);
  auto question = turn(*session, "ask");
  const auto* asked = find_event<ev::QuestionsRequested>(question);
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->questions.size(), 1u);
  EXPECT_EQ(asked->questions[0].options, (std::vector<std::string>{"Red", "Blue"}));
  // answer_pairs is called on the concrete class, to pass in malformed sets of answers directly.
  auto* real = dynamic_cast<Session*>(session.get());
  // Two answers to the same question do not count as a full set, even though each is valid alone.
  EXPECT_EQ(error_of([&] { run(real->answer_pairs(asked->request_id, {{"1", "Red"}, {"1", "Blue"}})); }),
            "answer every Claude Code question");
  // Only question "1" was asked. The refusals here leave the request open, so the proper answer
  // below is still accepted.
  EXPECT_EQ(error_of([&] { run(real->answer_pairs(asked->request_id, {{"9", "Red"}})); }),
            "unknown Claude Code question 9");
  EXPECT_EQ(error_of([&] { run(real->answer_pairs(asked->request_id, {{"1", std::string(4097, 'x')}})); }),
            "invalid Claude Code answer");
  // Through the contract by question id, as the bridge answers.
  run(session->answer(asked->request_id, std::vector<std::pair<std::string, std::string>>{{"1", "Blue"}}));
  rest = run(until_completed(*session));
  EXPECT_EQ(find_event<ev::TurnCompleted>(rest)->status, "completed");
  std::string text;
  for (const auto& e : rest) {
    if (auto* d = std::get_if<ev::AgentDelta>(&e)) text += d->text;
  }
  // Question id "1" was turned back into the question's text, the key under which the fake looks
  // up the choice; otherwise it would say "nothing".
  EXPECT_EQ(text, "you picked Blue");
}

TEST_F(SessionTest, InterruptsAndRefusesWhatItCannotDo) {
  auto session = connect(std::nullopt, be::PolicyMode::Bypass);
  ready(*session);
  // Leading blanks do not hide a slash command.
  EXPECT_EQ(error_of([&] { run(session->send("  /help", std::nullopt, std::nullopt, std::nullopt)); }),
            "use Claude Code's native terminal for slash commands and shell mode");
  EXPECT_EQ(error_of([&] { run(session->send(" \n ", std::nullopt, std::nullopt, std::nullopt)); }),
            "Claude Code prompt is empty");
  // The policy is fixed when the thread is opened. Naming the same one again is fine, as the
  // "hang" prompt below does.
  EXPECT_EQ(error_of([&] { run(session->send("hi", be::PolicyMode::Plan, std::nullopt, std::nullopt)); }),
            "choose Claude Code permissions when opening the thread");
  EXPECT_EQ(error_of([&] { run(session->steer("fix")); }), "no active Claude Code turn to steer");
  EXPECT_EQ(error_of([&] { run(session->select_model(std::nullopt, "turbo")); }),
            "unsupported Claude Code effort \"turbo\"");
  EXPECT_EQ(error_of([&] { run(session->select_model(std::string("codex/openai/gpt"), std::nullopt)); }),
            "Claude Code backend cannot run model for backend \"codex\"");

  // This prompt keeps the fake busy until Escape, which holds the turn open for the steering and
  // the interrupt.
  const std::string id = run(session->send("hang", be::PolicyMode::Bypass, std::nullopt, std::nullopt));
  EXPECT_EQ(error_of([&] { run(session->send("again", std::nullopt, std::nullopt, std::nullopt)); }),
            "Claude Code already has an active Kelvo turn");
  // Steering lands once Claude Code works on the prompt.
  std::string steered;
  // Up to 100 tries, 50 ms apart. Steering is refused until the session sees the program working,
  // and any other error message fails the test.
  for (int i = 0; i < 100 && steered.empty(); ++i) {
    try {
      steered = run(session->steer("and quickly"));
    } catch (const kelvo_base::Error& e) {
      EXPECT_STREQ(e.what(), "Claude Code is not accepting steering input right now");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Steering joins the running turn and returns its id instead of opening a new one.
  EXPECT_EQ(steered, id);
  // The fake runs no Stop hook on Escape, so the end of the turn has to be found without one.
  run(session->interrupt());
  auto events = run(until_completed(*session));
  const auto* recorded = find_event<ev::UserMessageRecorded>(events);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->text, "and quickly");
  EXPECT_EQ(find_event<ev::TurnCompleted>(events)->status, "interrupted");
  const auto turns = session->snapshot().turns;
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].status, "interrupted");
  // Item 0 is the prompt itself; steering texts follow it, numbered from 1 under the id of the
  // turn.
  EXPECT_EQ(std::get<be::history_item::User>(turns[0].items[1]).id, id + "-steer-1");

  // A new effort restarts Claude Code with it; the model stays.
  ready(*session);
  // An empty model keeps the present one, so only the effort changes.
  run(session->select_model(std::nullopt, "high"));
  EXPECT_EQ(session->reasoning(), "high");
  ready(*session);  // the new Claude Code is up and has logged its arguments
  EXPECT_TRUE(contains(fake_.lines("args"), "--effort=high"));
  EXPECT_TRUE(contains(fake_.lines("args"), "--resume"));
}

TEST_F(SessionTest, FailuresAreRedactedAndTrustIsAsked) {
  // Plain, and numbered with the selection starting on "No".
  for (const char* form : {"1", "numbered"}) {
    // Set before connecting, since the child inherits it, and restored at the end of each pass.
    ScopedEnv trust("FAKE_CLAUDE_TRUST", form);
    auto session = connect();
    // The prompt is sent while the trust question is still open; it must be held back, and the
    // first request seen is the one about trust.
    run(session->send("fail", std::nullopt, std::nullopt, std::nullopt));
    auto asking = run(until_completed(*session));
    const auto* approval = find_event<ev::ApprovalRequested>(asking);
    ASSERT_TRUE(approval) << form;
    EXPECT_EQ(approval->description.rfind("Trust this workspace in Claude Code?\n\n", 0), 0u);
    // In the numbered form the selection starts on "No", so approving has to move it first: a bare
    // Enter would make the fake exit.
    run(session->approve(approval->request_id, true));
    auto events = run(until_completed(*session));
    const auto* done = find_event<ev::TurnCompleted>(events);
    ASSERT_TRUE(done) << form;
    // The event carries the error text with its credential masked, while the stored turn just says
    // "failed".
    EXPECT_EQ(done->status, "rate limited [redacted]");
    EXPECT_EQ(session->snapshot().turns.back().status, "failed");
    run(session->shutdown());
  }
}

TEST_F(SessionTest, AProgramThatExitsWhileStartingFailsTheStart) {
  // The fake prints this value and exits with 1 before it starts its session, so the connect has
  // to fail with those words.
  ScopedEnv refuse("FAKE_CLAUDE_REFUSE_BYPASS", "bypass is not for root token=abc123");
  const std::string failure = error_of([&] { connect(std::nullopt, be::PolicyMode::Bypass); });
  EXPECT_EQ(failure, "Claude Code exited while starting (exit code 1): bypass is not for root [redacted]");
  // The new thread is not kept: nothing to list, nothing left in the store.
  EXPECT_TRUE(run(backend_.list_threads(work_.string(), std::nullopt)).empty());
  EXPECT_TRUE(fs::is_empty(store_dir_.path() / "claude-code-threads"));
  // No process that was started may be left, not even one that has ended but was not reaped.
  for (const std::string& pid : fake_.lines("pids")) EXPECT_EQ(::kill(std::stoi(pid), 0), -1);

  // A kept thread stays kept, and opens under another policy.
  auto session = connect(std::nullopt, be::PolicyMode::AcceptAll);
  const std::string thread = session->thread_id();
  run(session->shutdown());
  session.reset();
  // A failed reopening must not remove a thread that was there before; the listing and the second
  // opening below confirm it.
  EXPECT_NE(error_of([&] { connect(thread, be::PolicyMode::Bypass); }).find("bypass is not for root"),
            std::string::npos);
  EXPECT_EQ(run(backend_.list_threads(work_.string(), std::nullopt)).size(), 1u);
  run(connect(thread, be::PolicyMode::AcceptAll)->shutdown());

  // Gone after start-up, a prompt is refused with the program's last words.
  auto other = std::make_shared<store::Store>(store_dir_.path() / "other");
  // The record is made by hand and its path resolved with canonical, which needs the work folder
  // to exist.
  store::Record record = store::Record::make(fs::canonical(work_), "default");
  // The lock is taken before the start and handed over to the session.
  auto lock = other->lock(record.id);
  // Started directly and not through the backend, so there is a session object whose program has
  // already gone.
  auto late = Session::start(other, record, std::move(lock), fake_.program(), be::PolicyMode::Bypass);
  // Both conditions are needed: the exit may be known before the last output has been read, and
  // the message below quotes that output.
  for (int i = 0; i < 250 && !(late->pane().frame().closed && late->pane().output_ended()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(error_of([&] { run(late->send("hi", std::nullopt, std::nullopt, std::nullopt)); }),
            "Claude Code exited. Unload and resume the thread to reopen it. Its last output: bypass is not for root "
            "[redacted]");
}

TEST(Backend, RegistersAndRefusesWhatItDoesNotOffer) {
  kelvo_base::Runtime runtime;
  kelvo_base::testing::TempDir dir;
  const ClaudeCodeBackendExtension extension(dir.path());
  const auto manifest = extension.manifest();
  EXPECT_EQ(manifest.id, "kelvo-ext-claude-code-backend");
  ASSERT_EQ(manifest.required_capabilities.size(), 1u);
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  // The capability is granted under the extension's own id before the extension is installed.
  builder.grant_capability(manifest.id, "process.claude-code-terminal");
  builder.install(extension);
  // build consumes the builder, hence the move.
  auto backend = std::move(builder).build()->agent_backend("claude-code");
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->has_terminal());
  EXPECT_EQ(error_of([&] { runtime.block_on(backend->connect_ephemeral({})); }),
            "ephemeral sessions are not supported by this backend");
  EXPECT_EQ(error_of([&] { runtime.block_on(backend->branch_thread("/", "t", std::nullopt, std::nullopt)); }),
            "conversation branching is not supported by this backend");
  // An unknown thread gives an empty result, not an error.
  EXPECT_FALSE(runtime.block_on(backend->read_saved_thread("x")));
  be::BackendStart start;
  start.thread_id = "not-a-uuid";
  EXPECT_THROW(runtime.block_on(backend->connect(start)), kelvo_base::Error);
  ClaudeCodeBackend missing(std::string("no-such-claude-program"), dir.path());
  // Cleared first, so that the malformed thread id cannot be what makes this connect fail.
  start = {};
  start.workspace = dir.path().string();
  EXPECT_EQ(error_of([&] { runtime.block_on(missing.connect(start)); }),
            "Claude Code terminal backend requires the authenticated claude CLI");
}

TEST(ModelIds, NormaliseForClaudeCode) {
  // A known prefix of this backend is removed together with its provider. With an unknown first
  // part only that part goes: "a/b/c/d" gives "b/c/d". An empty first part changes nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"  opus ", "opus"},
      {"claude-code/anthropic/opus", "opus"},
      {"claudecode/anthropic/sonnet", "sonnet"},
      {"anthropic/opus", "opus"},
      {"a/b/c/d", "b/c/d"},
      {"custom/x/y", "x/y"},  // not a built-in backend: everything after the first "/"
      {"/opus", "/opus"},
      {"", ""},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(normalize_claude_model_id(text), id) << text;
  // "pi" names another built-in backend, so it is refused and not stripped like "custom" above.
  EXPECT_EQ(error_of([] { normalize_claude_model_id("pi/openai/x"); }),
            "Claude Code backend cannot run model for backend \"pi\"");
  // Runs of whitespace shrink to one space and the ends are trimmed; longer text is cut to 80
  // characters.
  EXPECT_EQ(preview("  a \n\t b  "), "a b");
  EXPECT_EQ(preview(std::string(100, 'x')), std::string(80, 'x'));
  EXPECT_EQ(kelvo_base::to_json_string(requests::permission(false)),
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny",)"
            R"("message":"The user denied permission in Kelvo"}}})");
}

}  // namespace
}  // namespace kelvo_ext_claude_code_backend
