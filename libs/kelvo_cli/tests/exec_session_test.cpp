/*
 * Drives one exec run against a fake app client and checks both sides of it: the requests sent and
 * the text written. A mock client queues the notifications of one turn, run_exec_session consumes
 * them until that turn ends, and the callbacks of SessionIo collect the output. Most session tests
 * change the queue or the stored thread before the run. The later tests feed ExecOutput directly,
 * without a session, to pin how it keeps the last message, when it counts a turn as messages only
 * and how it writes shared values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/exec/output.hpp"
#include "kelvo_cli/exec/session.hpp"
#include "support.hpp"

namespace {

using kelvo_base::Json;
using kelvo_cli_testing::FakeAppClient;
using kelvo_base::testing::TempDir;
using kelvo_protocol::JsonRpcNotification;
using kelvo_protocol::JsonRpcRequest;
using kelvo_protocol::JsonRpcResponse;

JsonRpcNotification note(std::string method, Json params) {
  JsonRpcNotification n;
  n.method = std::move(method);
  n.params = std::move(params);
  return n;
}

// Wraps an event in the envelope of an item notification. The thread and turn ids are what the
// session filters by; seq and eventId are the same for all events, and repeated values must not
// make it drop one.
Json item_event(const char* thread, const char* turn, Json event) {
  return Json{{"seq", std::uint64_t{1}}, {"eventId", "e"}, {"threadId", thread}, {"turnId", turn},
              {"timestamp", "2026-01-01T00:00:00Z"}, {"event", std::move(event)}};
}

// Queues a whole turn in order: its start, a delta of another thread, three deltas that join to
// "hello from kelvo", a skip of three notifications and the turn's end. The end must stay last,
// because several tests take it off the back and put their own notifications before it. The status
// is that of the turn's end.
std::shared_ptr<FakeAppClient> mock_turn_client(const char* status = "completed") {
  auto client = std::make_shared<FakeAppClient>();
  client->set("workspace/create", Json{{"id", "ws-1"}, {"defaultRootId", "root-1"}});
  client->set("thread/start", Json{{"thread", Json{{"id", "th-1"}}}});
  client->set("turn/start", Json{{"turnId", "tu-1"}});
  client->set("turn/interrupt", Json::object());
  // The stored message has the same text as the deltas. Tests that need to tell the two sources
  // apart replace this answer.
  Json final_item{{"type", "agentMessage"}, {"id", "m1"}, {"text", "hello from kelvo"}};
  client->set("thread/read", Json{{"thread", Json{{"id", "th-1"}, {"turns", Json::array({Json{{"id", "tu-1"}, {"items", Json::array({final_item})}}})}}}});
  auto push = [&](JsonRpcNotification n) { client->notifications.emplace_back(std::move(n)); };
  push(note("turn/started", Json{{"threadId", "th-1"}, {"turn", Json{{"id", "tu-1"}, {"status", "inProgress"}}}}));
  // Another thread's item is ignored.
  push(note("item/agentMessage/delta",
            item_event("th-2", "tu-9", Json{{"type", "itemDelta"}, {"itemId", "x"},
                                             {"delta", Json{{"type", "agentMessageText"}, {"delta", "nope"}}}})));
  for (const char* piece : {"hello", " from", " kelvo"}) {
    push(note("item/agentMessage/delta",
              item_event("th-1", "tu-1", Json{{"type", "itemDelta"}, {"itemId", "m1"},
                                               {"delta", Json{{"type", "agentMessageText"}, {"delta", piece}}}})));
  }
  // The skip comes after the deltas and no completed item follows it, so by default a session
  // can't be sure that the message it streamed is whole.
  client->notifications.push_back(kelvo_app_client::NotificationRecvResult::lagged(3));
  push(note("turn/completed", Json{{"threadId", "th-1"}, {"turn", Json{{"id", "tu-1"}, {"status", status}}}}));
  return client;
}

struct Captured {
  std::string out;
  std::string err;
};

// The writers keep a reference to captured, which therefore has to outlive the run. The interrupt
// flag is copied, because its coroutine runs after this function has returned.
kelvo::exec::SessionIo io_into(Captured& captured, bool interrupt_now = false) {
  kelvo::exec::SessionIo io;
  io.write_stdout = [&](std::string_view t) { captured.out += t; };
  io.write_stderr = [&](std::string_view t) { captured.err += t; };
  // A fixed folder, so that the parameters of workspace/create can be compared as text.
  io.working_folder = [] { return std::string("/work/project"); };
  io.interrupted = [interrupt_now]() -> kelvo_base::Task<bool> {
    if (interrupt_now) co_return true;
    // An hour is far longer than a test takes, so without interrupt_now no interrupt arrives
    // during the turn.
    co_return co_await kelvo_base::sleep_or_cancelled(std::chrono::hours(1));
  };
  return io;
}

// In plain mode stdout carries the answer alone, without even a newline at its end; all else goes
// to stderr.
TEST(ExecSession, PlainRunPrintsOnlyTheFinalMessage) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  auto client = mock_turn_client();
  Captured captured;
  runtime.block_on(kelvo::exec::run_exec_session(client, kelvo::exec::ExecCli{}, std::string("say hi"),
                                                 "kelvo/mock/mock", io_into(captured)));
  EXPECT_EQ(captured.out, "hello from kelvo");
  EXPECT_EQ(captured.err, "warning: skipped 3 app-server notifications\n");
  std::vector<std::string> methods;
  for (const auto& r : client->sent) methods.push_back(r.method);
  // The skipped notifications may have told of a goal: its state is asked.
  EXPECT_EQ(methods, (std::vector<std::string>{"workspace/create", "thread/start", "turn/start", "thread/goal/get",
                                               "thread/read"}));
  EXPECT_EQ(kelvo_base::to_json_string(*client->sent[0].params),
            R"({"roots":[{"path":"/work/project"}],"defaultRootPath":"/work/project"})");
  EXPECT_EQ(kelvo_base::to_json_string(*client->sent[1].params),
            R"({"workspaceId":"ws-1","rootId":"root-1","model":"kelvo/mock/mock","modelProvider":null,"reasoning":null,"ephemeral":false})");
  // The prompt travels in its own member while the input list stays empty.
  EXPECT_EQ(kelvo_base::to_json_string(*client->sent[2].params),
            R"({"threadId":"th-1","input":[],"prompt":"say hi","taskLedgerRequired":false})");
}

// "AUTO" in capitals is still understood as the automatic choice: the model is sent as null, with
// a selection beside it. No prompt was given, so that is null as well.
TEST(ExecSession, JsonModeStreamsEventsAndAutoModelSendsASelection) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  auto client = mock_turn_client();
  Captured captured;
  kelvo::exec::ExecCli cli;
  cli.json = true;
  runtime.block_on(kelvo::exec::run_exec_session(client, cli, std::nullopt, "AUTO", io_into(captured)));
  // In this mode the skip becomes an error event in the stream, at the place where it happened.
  // The usage is all zeros because the mock's turn reports none.
  EXPECT_EQ(captured.out,
            "{\"type\":\"thread.started\",\"thread_id\":\"th-1\"}\n"
            "{\"type\":\"turn.started\",\"turn_id\":\"tu-1\"}\n"
            "{\"type\":\"item.updated\",\"item\":{\"id\":\"m1\",\"type\":\"agentMessage\",\"delta\":\"hello\",\"status\":\"inProgress\"}}\n"
            "{\"type\":\"item.updated\",\"item\":{\"id\":\"m1\",\"type\":\"agentMessage\",\"delta\":\" from\",\"status\":\"inProgress\"}}\n"
            "{\"type\":\"item.updated\",\"item\":{\"id\":\"m1\",\"type\":\"agentMessage\",\"delta\":\" kelvo\",\"status\":\"inProgress\"}}\n"
            "{\"type\":\"error\",\"message\":\"warning: skipped 3 app-server notifications\"}\n"
            "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":0,\"cached_input_tokens\":0,\"cache_creation_input_tokens\":0,\"output_tokens\":0,\"reasoning_output_tokens\":0}}\n");
  EXPECT_EQ(kelvo_base::to_json_string(*client->sent[1].params),
            R"({"workspaceId":"ws-1","rootId":"root-1","model":null,"modelProvider":null,"reasoning":null,"ephemeral":false,"selection":{"type":"auto","option_id":"auto"}})");
  EXPECT_EQ(kelvo_base::to_json_string(*client->sent[2].params),
            R"({"threadId":"th-1","input":[],"prompt":null,"taskLedgerRequired":false})");
}

TEST(ExecSession, FailedTurnStillWritesTheLastMessageFileAndPrintsNothing) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  TempDir dir;
  auto client = mock_turn_client("failed");
  Captured captured;
  kelvo::exec::ExecCli cli;
  // The folder "nested" doesn't exist yet, so the run has to create it before it can write the
  // file.
  cli.output_last_message = dir.path() / "nested" / "last.txt";
  try {
    runtime.block_on(kelvo::exec::run_exec_session(client, cli, std::string("hi"), "kelvo/mock/mock", io_into(captured)));
    // Reached only if the session returns normally, which a failed turn must not let it do: the
    // turn's status comes back as the error's message.
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "failed");
  }
  EXPECT_EQ(captured.out, "");
  std::FILE* f = std::fopen((dir.path() / "nested" / "last.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buffer[64] = {};
  std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  // The text reaches the file although the turn failed, and nothing of it goes to stdout.
  EXPECT_EQ(std::string(buffer, n), "hello from kelvo");
}

TEST(ExecSession, InterruptSendsTurnInterruptAndEndsWithInterrupted) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  auto client = mock_turn_client();
  // With the queue empty, the turn can end only through the notification that the fake sends once
  // turn/interrupt is requested.
  client->notifications.clear();
  // The interrupted turn ends a moment after the interrupt is answered.
  client->notes_on["turn/interrupt"] = {
      note("turn/completed", Json{{"threadId", "th-1"}, {"turn", Json{{"id", "tu-1"}, {"status", "interrupted"}}}})};
  Captured captured;
  kelvo::exec::ExecCli cli;
  cli.json = true;
  try {
    runtime.block_on(
        kelvo::exec::run_exec_session(client, cli, std::string("hi"), "kelvo/mock/mock", io_into(captured, true)));
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "interrupted");
  }
  // Positions 0 to 2 are the requests that set up the workspace, the thread and the turn, so the
  // interrupt is the first thing sent after them.
  EXPECT_EQ(client->sent[3].method, "turn/interrupt");
  EXPECT_EQ(client->sent[4].method, "thread/read");
  EXPECT_FALSE(client->live->take().has_value()) << "the session waits for the turn's end before it reads the thread";
  EXPECT_NE(captured.out.find("{\"type\":\"turn.failed\",\"error\":\"interrupted\""), std::string::npos);
}

// The run's end pauses a goal the run left active (as unloading the thread
// does), and says so; a run that heard of no goal asks nothing.
TEST(ExecSession, TheEndPausesAGoalLeftActiveAndAsksNothingWithoutOne) {
  // Two runs that differ only in one goal notification: the first must send nothing about goals,
  // the second must ask for the goal's state and unload the thread.
  kelvo_base::Runtime runtime({.worker_threads = 1});
  // The skip is taken out because it makes the session ask for the goal by itself, as the plain
  // run shows, and would blur the difference tested here.
  const auto without_lag = [] {
    auto client = mock_turn_client();
    std::erase_if(client->notifications, [](const auto& received) { return received.is_lagged(); });
    return client;
  };
  const auto methods_of = [](const FakeAppClient& client) {
    std::vector<std::string> methods;
    for (const auto& r : client.sent) methods.push_back(r.method);
    return methods;
  };
  auto quiet = without_lag();
  Captured none;
  runtime.block_on(kelvo::exec::run_exec_session(quiet, kelvo::exec::ExecCli{}, std::string("hi"), "m", io_into(none)));
  // The thread is still read at the end: no completed item arrived, so the final message had to be
  // fetched from the store.
  EXPECT_EQ(methods_of(*quiet),
            (std::vector<std::string>{"workspace/create", "thread/start", "turn/start", "thread/read"}));
  EXPECT_EQ(none.err, "");

  auto client = without_lag();
  // Put in right after the turn's start, so the session hears of the goal while the turn is
  // running.
  client->notifications.emplace(client->notifications.begin() + 1,
                               note("thread/goal/updated", Json{{"threadId", "th-1"}, {"goal", Json::object()}}));
  // The notification holds an empty goal; that it is active is learned only from this answer.
  client->set("thread/goal/get", Json{{"goal", Json{{"threadId", "th-1"}, {"status", "active"}}}});
  client->set("thread/unload", Json::object());
  Captured captured;
  runtime.block_on(
      kelvo::exec::run_exec_session(client, kelvo::exec::ExecCli{}, std::string("hi"), "m", io_into(captured)));
  // The unload comes before the read, so the final message has to be readable from a thread that
  // is already unloaded.
  EXPECT_EQ(methods_of(*client), (std::vector<std::string>{"workspace/create", "thread/start", "turn/start",
                                                           "thread/goal/get", "thread/unload", "thread/read"}));
  EXPECT_EQ(kelvo_base::to_json_string(*client->sent[4].params), R"({"threadId":"th-1"})");
  EXPECT_EQ(captured.err, "note: the thread's goal is paused at the end of the run; kelvo resume th-1 goes on with it\n");
}

TEST(ExecSession, ResumeChecksTheThreadAndTheLatestNeedsOne) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  Captured captured;
  auto missing = mock_turn_client();
  // A null thread is how the fake says that the id is unknown. The session must turn it into an
  // error that names the id.
  missing->set("thread/read", Json{{"thread", Json()}});
  kelvo::exec::ExecCli cli;
  cli.resume = kelvo::exec::ResumeThread{"abc"};
  try {
    runtime.block_on(kelvo::exec::run_exec_session(missing, cli, std::nullopt, "m", io_into(captured)));
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "thread \"abc\" was not found");
  }
  auto empty = mock_turn_client();
  // An empty list leaves nothing to resume. This has to end in an error and not fall back to
  // starting a new thread.
  empty->set("thread/list", Json{{"data", Json::array()}});
  cli.resume = kelvo::exec::ResumeLatest{};
  try {
    runtime.block_on(kelvo::exec::run_exec_session(empty, cli, std::nullopt, "m", io_into(captured)));
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "no previous thread found");
  }
  auto latest = mock_turn_client();
  latest->set("thread/list", Json{{"data", Json::array({Json{{"id", "th-1"}}})}});
  runtime.block_on(kelvo::exec::run_exec_session(latest, cli, std::string("more"), "m", io_into(captured)));
  // A resumed run goes straight from finding the thread to starting the turn, with no
  // workspace/create and no thread/start between them.
  EXPECT_EQ(latest->sent[0].method, "thread/list");
  EXPECT_EQ(latest->sent[1].method, "turn/start");
}

// Nobody can answer during such a run, so each request that waits for a client is answered at once
// with a refusal. The turn then goes on and ends as usual.
TEST(ExecSession, ApprovalsQuestionsAndExternalToolsAreDeclinedInsteadOfWaiting) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  auto client = mock_turn_client();
  client->set("thread/resolve_approval", Json{{"resolved", true}});
  client->set("thread/resolve_user_input", Json{{"resolved", true}});
  client->set("tools/resolve", Json{{"resolved", true}});
  // The turn's end is held back and queued again after the requests; left where it was, it would
  // end the session before they were read.
  auto completed = std::move(client->notifications.back());
  client->notifications.pop_back();
  client->notifications.emplace_back(note("thread/approvalRequested",
                                          Json{{"threadId", "th-1"}, {"turnId", "tu-1"}, {"approvalId", "ap-1"},
                                               {"toolId", "c1"}, {"toolName", "shell"}}));
  client->notifications.emplace_back(note("thread/userInputRequested",
                                          Json{{"threadId", "th-1"}, {"turnId", "tu-1"}, {"requestId", "rq-1"},
                                               {"questions", Json::array()}}));
  // Another turn's request is not ours to answer.
  client->notifications.emplace_back(note("thread/toolExecutionRequested",
                                          Json{{"threadId", "th-1"}, {"turnId", "tu-0"}, {"requestId", "rq-0"},
                                               {"call", Json{{"id", "c0"}, {"name", "deploy"}}}}));
  client->notifications.emplace_back(note("thread/toolExecutionRequested",
                                          Json{{"threadId", "th-1"}, {"turnId", "tu-1"}, {"requestId", "rq-2"},
                                               {"call", Json{{"id", "c2"}, {"name", "deploy"}, {"arguments", "{}"}}}}));
  client->notifications.push_back(std::move(completed));
  Captured captured;
  runtime.block_on(kelvo::exec::run_exec_session(client, kelvo::exec::ExecCli{}, std::string("hi"), "m", io_into(captured)));
  std::vector<std::string> methods;
  for (const auto& r : client->sent) methods.push_back(r.method);
  // There is one tools/resolve for two tool requests: rq-0 belongs to turn tu-0 and gets no
  // answer. The goal is asked for because of the skip in the mock's queue.
  EXPECT_EQ(methods, (std::vector<std::string>{"workspace/create", "thread/start", "turn/start", "thread/resolve_approval",
                                               "thread/resolve_user_input", "tools/resolve", "thread/goal/get",
                                               "thread/read"}));
  EXPECT_EQ(kelvo_base::to_json_string(*client->sent[3].params), R"({"approvalId":"ap-1","approved":false})");
  // The question is settled with an empty set of answers, which frees the turn without making up a
  // reply.
  EXPECT_EQ(kelvo_base::to_json_string(*client->sent[4].params), R"({"requestId":"rq-1","answers":{}})");
  // The refusal goes back as a tool result marked as an error, so its text says why the tool did
  // not run.
  EXPECT_EQ(kelvo_base::to_json_string(*client->sent[5].params),
            R"({"requestId":"rq-2","output":"kelvo exec cannot run the external tool deploy; no client is attached to run it","isError":true})");
  // The warnings follow the order of the queue, where the skip stands before the requests.
  EXPECT_EQ(captured.err,
            "warning: skipped 3 app-server notifications\n"
            "warning: declined approval for shell: kelvo exec cannot ask for approval; run with --mode bypass to allow it\n"
            "warning: the model asked a question; kelvo exec cannot answer it\n"
            "warning: declined external tool deploy: kelvo exec cannot run external tools\n");
  EXPECT_EQ(captured.out, "hello from kelvo");
}

// Builds the event for a message item. The kind has to agree with the method it is sent under:
// "itemStarted" with item/started and "itemCompleted" with item/completed.
Json agent_item_event(const char* kind, const char* id, const char* text) {
  return item_event("th-1", "tu-1", Json{{"type", kind}, {"item", Json{{"type", "agentMessage"}, {"id", id}, {"text", text}}}});
}

JsonRpcNotification agent_delta(const char* id, const char* piece) {
  return note("item/agentMessage/delta",
              item_event("th-1", "tu-1", Json{{"type", "itemDelta"}, {"itemId", id},
                                               {"delta", Json{{"type", "agentMessageText"}, {"delta", piece}}}}));
}

// The stored turn is read back only when the notifications leave the final
// message open; the store's text (here "stored answer") then wins.
TEST(ExecSession, TheFinalMessageIsReadBackOnlyWhenTheNotificationsLeftItOpen) {
  struct Case {
    const char* name;
    std::vector<kelvo_app_client::NotificationRecvResult> notes;
    bool reads;
    const char* printed;
  };
  std::vector<Case> cases;
  // The notes are added through cases.back(), looked up anew each time, since a push_back may move
  // the elements of the vector.
  cases.push_back({"completed item", {}, false, "hello from kelvo"});
  cases.back().notes.emplace_back(note("item/started", agent_item_event("itemStarted", "m1", "")));
  cases.back().notes.emplace_back(agent_delta("m1", "hello from kelvo"));
  cases.back().notes.emplace_back(note("item/completed", agent_item_event("itemCompleted", "m1", "hello from kelvo")));
  // The message m1 is complete, but m2 began streaming after it and is now the last one. With no
  // completion of its own its text isn't settled, so the store is asked.
  cases.push_back({"a later message only streamed", {}, true, "stored answer"});
  cases.back().notes.emplace_back(note("item/completed", agent_item_event("itemCompleted", "m1", "first")));
  cases.back().notes.emplace_back(agent_delta("m2", "second"));
  cases.push_back({"a later message started", {}, true, "stored answer"});
  cases.back().notes.emplace_back(note("item/completed", agent_item_event("itemCompleted", "m1", "first")));
  cases.back().notes.emplace_back(note("item/started", agent_item_event("itemStarted", "m2", "")));
  // The skip may have hidden a later message, so the completed m1 can't be taken as the last.
  cases.push_back({"skipped notifications after the completion", {}, true, "stored answer"});
  cases.back().notes.emplace_back(note("item/completed", agent_item_event("itemCompleted", "m1", "first")));
  cases.back().notes.push_back(kelvo_app_client::NotificationRecvResult::lagged(2));
  // The lost deltas do no harm, because the completion that follows them carries the whole text.
  cases.push_back({"skipped deltas before the completion", {}, false, "hello from kelvo"});
  cases.back().notes.emplace_back(note("item/started", agent_item_event("itemStarted", "m1", "")));
  cases.back().notes.push_back(kelvo_app_client::NotificationRecvResult::lagged(5));
  cases.back().notes.emplace_back(agent_delta("m1", " kelvo"));
  cases.back().notes.emplace_back(note("item/completed", agent_item_event("itemCompleted", "m1", "hello from kelvo")));
  cases.push_back({"no message at all", {}, true, "stored answer"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_base::Runtime runtime({.worker_threads = 1});
    auto client = mock_turn_client();
    // Id and text differ from all that is streamed, so the printed text shows which source was
    // used.
    Json stored{{"type", "agentMessage"}, {"id", "m9"}, {"text", "stored answer"}};
    client->set("thread/read", Json{{"thread", Json{{"id", "th-1"}, {"turns", Json::array({Json{{"id", "tu-1"}, {"items", Json::array({stored})}}})}}}});
    // Keeps the mock's turn end and replaces everything before it with the notes of the case.
    auto completed = std::move(client->notifications.back());
    client->notifications.clear();
    for (auto& n : c.notes) client->notifications.push_back(std::move(n));
    client->notifications.push_back(std::move(completed));
    Captured captured;
    runtime.block_on(kelvo::exec::run_exec_session(client, kelvo::exec::ExecCli{}, std::string("hi"), "m", io_into(captured)));
    EXPECT_EQ(captured.out, c.printed);
    // The read, if there is one, is the last request of the run; otherwise turn/start or a
    // question about the goal comes last.
    EXPECT_EQ(client->sent.back().method == "thread/read", c.reads);
  }
}

// Deltas that streamed across skipped notifications may have lost pieces
// in between: unless a completed item or the stored turn gives the message
// whole, it is left out (with a warning where it would have shown), never
// handed on with holes.
TEST(ExecSession, AMessageThatStreamedAcrossASkipIsNotHandedOnWithHoles) {
  using kelvo_app_client::NotificationRecvResult;
  const std::string warning =
      "warning: the final message is left out: skipped app-server notifications held parts of it, and the stored "
      "turn has no complete one\n";
  // A case without a file leaves output_last_message unset. The expected stdout and file text are
  // given apart, since a failed turn prints nothing but still writes its file.
  struct Case {
    const char* name;
    std::vector<NotificationRecvResult> notes;
    const char* status = "completed";
    bool file = true;
    std::string printed;
    std::string written;
    bool warned = false;
  };
  std::vector<Case> cases;
  // Starts a new case with no notes. The helpers below add to the case started last, so the notes
  // of a case must follow its own add and come before the next one.
  auto add = [&](const char* name, const char* status, bool file, std::string printed, std::string written,
                 bool warned) {
    cases.push_back({name, {}, status, file, std::move(printed), std::move(written), warned});
  };
  auto skip = [&] { cases.back().notes.push_back(NotificationRecvResult::lagged(7)); };
  auto started = [&](const char* id) {
    cases.back().notes.emplace_back(note("item/started", agent_item_event("itemStarted", id, "")));
  };
  auto delta = [&](const char* id, const char* piece) { cases.back().notes.emplace_back(agent_delta(id, piece)); };

  // Joined blindly, the parts would read "piece 1 piece 9", with the middle missing. The turn
  // failed, but the file would have shown the text, so the warning is due.
  add("a stream broken off after a skip", "failed", true, "", "", true);
  started("m1");
  delta("m1", "piece 1 ");
  skip();
  delta("m1", "piece 9");
  // A failed turn prints no message and no file was asked for, so nothing is withheld from anyone
  // and no warning may appear.
  add("the same without a file shows nothing to leave out", "failed", false, "", "", false);
  started("m1");
  delta("m1", "piece 1 ");
  skip();
  delta("m1", "piece 9");
  // Only a late delta of m1 arrives. Without its start, the session can't know what came before
  // "piece 9".
  add("a message whose start was skipped", "completed", true, "", "", true);
  skip();
  delta("m1", "piece 9");
  // The skip can only have cost parts of m0. The start of m1 comes after it, so both deltas of m1
  // are there and its text can be used without the store.
  add("a skip before the message began", "completed", true, "piece 1 piece 2", "piece 1 piece 2", false);
  delta("m0", "earlier");
  skip();
  started("m1");
  delta("m1", "piece 1 ");
  delta("m1", "piece 2");
  // The completion brings the whole text in spite of the gap. It goes to the file alone, because
  // the turn failed.
  add("a completion after the skip gives it whole", "failed", true, "", "piece 1 piece 2", false);
  started("m1");
  delta("m1", "piece 1 ");
  skip();
  cases.back().notes.emplace_back(note("item/completed", agent_item_event("itemCompleted", "m1", "piece 1 piece 2")));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_base::Runtime runtime({.worker_threads = 1});
    TempDir dir;
    auto client = mock_turn_client(c.status);
    // The stored turn holds no message (a failed stream keeps none).
    client->set("thread/read",
                Json{{"thread",
                      Json{{"id", "th-1"}, {"turns", Json::array({Json{{"id", "tu-1"}, {"items", Json::array()}}})}}}});
    auto completed = std::move(client->notifications.back());
    client->notifications.clear();
    for (auto& n : c.notes) client->notifications.push_back(std::move(n));
    client->notifications.push_back(std::move(completed));
    kelvo::exec::ExecCli cli;
    if (c.file) cli.output_last_message = dir.path() / "last.txt";
    Captured captured;
    try {
      runtime.block_on(kelvo::exec::run_exec_session(client, cli, std::string("hi"), "m", io_into(captured)));
      // A normal return is right only for a completed turn; any other status must come back as an
      // error with the status as its message.
      EXPECT_STREQ(c.status, "completed");
    } catch (const kelvo_base::Error& error) {
      EXPECT_STREQ(error.what(), c.status);
    }
    EXPECT_EQ(captured.out, c.printed);
    if (c.file) {
      // The file is written even when the message is left out, and is then empty, so its reader
      // finds a file in every case.
      EXPECT_EQ(kelvo_base::read_file(dir.path() / "last.txt"), c.written);
    }
    EXPECT_EQ(captured.err.find(warning) != std::string::npos, c.warned) << captured.err;
  }
}

// A script reads exec's failure as one line: the message, no JSON-RPC code
// and no data blob.
TEST(ExecSession, RequestErrorsAreOneLineWithoutTheCode) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  Captured captured;
  auto client = mock_turn_client();
  // With its entry removed, the fake answers the first request of the session with an error, so
  // the run ends before any thread exists.
  client->results.erase("workspace/create");
  try {
    runtime.block_on(kelvo::exec::run_exec_session(client, kelvo::exec::ExecCli{}, std::nullopt, "m", io_into(captured)));
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "Method not found");
  }
}

// The last message is kept in one place while it streams; each way its
// text is replaced or dropped must still leave the message a reader saw,
// whether an item's text comes in the params or shared beside them.
TEST(ExecOutput, TheLastMessageFollowsDeltasStartsAndCompletions) {
  // One notification in short form: "delta" stands for item/agentMessage/delta, other methods are
  // used as they are. The phase is put on an item only where it is set.
  struct Step {
    const char* method;
    const char* id;
    std::string text;  // the delta, or the item's text
    const char* phase = nullptr;
  };
  // Streamed past several of the blocks a long text is kept in, in deltas
  // that do not fit them evenly.
  std::string long_answer;
  // Runs until the text has at least 3,145,733 bytes, five over 3 MiB. The counter makes each
  // stretch different, so a lost, repeated or swapped block would show in the comparison.
  for (int i = 0; long_answer.size() < (std::size_t{3} << 20) + 5; ++i) long_answer += std::to_string(i) + "\u00e9,";
  std::vector<Step> long_deltas;
  // Cuts by bytes, so a delta can end between the two bytes of an accented letter, and the parts
  // must still join exactly. At 4093 bytes each this makes 769 deltas, the last one shorter.
  for (std::size_t at = 0; at < long_answer.size(); at += 4093) {
    long_deltas.push_back({"delta", "m1", long_answer.substr(at, 4093)});
  }
  // Copies the long stream and adds one closing step, so that the cases differ only in how the
  // stream ends.
  auto long_then = [&](Step last) {
    std::vector<Step> steps = long_deltas;
    steps.push_back(std::move(last));
    return steps;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"deltas join", {{"delta", "m1", "ab"}, {"delta", "m1", "cd"}}, "abcd"},
      {"a start without text keeps what streamed",
       {{"delta", "m1", "ab"}, {"item/started", "m1", ""}}, "ab"},
      {"a completion replaces the streamed text",
       {{"delta", "m1", "ab"}, {"item/completed", "m1", "final"}}, "final"},
      {"a completion of the streamed text keeps it",
       {{"delta", "m1", "ab"}, {"delta", "m1", "cd"}, {"item/completed", "m1", "abcd"}}, "abcd"},
      {"a completion of another message keeps the one streaming",
       {{"delta", "m2", "xy"}, {"item/completed", "m1", "done"}}, "xy"},
      {"a later message wins", {{"delta", "m1", "ab"}, {"delta", "m2", "c"}}, "c"},
      {"a started message streams on", {{"item/started", "m2", "x"}, {"delta", "m2", "y"}}, "xy"},
      {"a reasoning start of the same id keeps the answer",
       {{"delta", "m1", "ab"}, {"item/started", "m1", "thinking", "reasoning"}}, "ab"},
      {"a finished reasoning item keeps the answer",
       {{"delta", "m1", "ab"}, {"item/completed", "m1", "thought", "reasoning"}}, "ab"},
      {"the completed message stays after other deltas start and stop",
       {{"delta", "m1", "ab"}, {"item/completed", "m1", "done"}, {"item/started", "m1", ""}}, "done"},
      {"nothing streamed", {}, std::nullopt},
      {"a long answer streams whole", long_deltas, long_answer},
      {"a long answer's completion of the same text", long_then({"item/completed", "m1", long_answer}), long_answer},
      {"a long answer's completion of another text", long_then({"item/completed", "m1", long_answer + "!"}),
       long_answer + "!"},
      {"a long answer started with text streams on",
       {{"item/started", "m1", long_answer}, {"delta", "m1", long_answer}}, long_answer + long_answer},
  };
  // Each case runs once with the text in the params and once with it beside them; the results have
  // to be the same.
  for (const bool shared : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shared ? ", shared" : ", in the params"));
      std::string printed;
      TempDir dir;
      const std::filesystem::path last_file = dir.path() / "last.txt";
      kelvo::exec::ExecOutput output(false, last_file, [&](std::string_view text) { printed += text; });
      for (const Step& step : c.steps) {
        const std::string method = step.method;
        Json event;
        std::optional<kelvo_protocol::SharedParamsValue> item_text;
        if (method == "delta") {
          Json delta{{"type", "agentMessageText"}, {"delta", step.text}};
          event = Json{{"type", "itemDelta"}, {"itemId", step.id}, {"delta", std::move(delta)}};
        } else {
          // In the shared form the item's text is null and the real text travels apart, with the
          // path that says where it belongs. Reading the params alone would find no text.
          Json item{{"type", "agentMessage"}, {"id", step.id}, {"text", shared ? Json() : Json(step.text)}};
          if (shared) {
            item_text = kelvo_protocol::SharedParamsValue{{"event", "item", "text"}, kelvo_base::SharedText(step.text)};
          }
          // The item's type remains agentMessage, so the phase is all that marks it as reasoning
          // and keeps it from replacing the answer with the same id.
          if (step.phase != nullptr) item["phase"] = step.phase;
          event =
              Json{{"type", method == "item/started" ? "itemStarted" : "itemCompleted"}, {"item", std::move(item)}};
        }
        (void)output.process_notification(method == "delta" ? "item/agentMessage/delta" : method,
                                          item_event("th-1", "tu-1", std::move(event)), "th-1", "tu-1",
                                          item_text ? &*item_text : nullptr);
      }
      // Compared as an optional, so "no message" and "an empty message" stay different here. In
      // the printed text and the file both come out as empty.
      EXPECT_EQ(output.last_message(), c.expected);
      output.finish(std::nullopt);
      EXPECT_EQ(printed, c.expected.value_or(""));
      EXPECT_EQ(kelvo_base::read_file(last_file), c.expected.value_or(""));
    }
  }
}

// The JSON stream writes an item's shared text or raw payload where it
// stands, in pieces: the same lines, printed text and last message as the
// notification made whole gives, for every kind of shared value exec meets.
// A run ends early only when its turn held nothing but messages and raw
// provider records; any other item of the turn (a tool's, a command's, a
// file change) says otherwise, another turn's items say nothing.
TEST(ExecOutput, OnlyMessagesUntilTheTurnHoldsAnotherKindOfItem) {
  struct Item {
    const char* method;
    const char* type;
    const char* turn = "tu-1";
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    bool only_messages;
  };
  // The start or the completion of another kind of item is enough by itself, and a message that
  // follows it doesn't turn the answer back to true.
  const std::vector<Case> cases = {
      {"nothing yet", {}, true},
      {"a plain answer",
       {{"item/completed", "userMessage"}, {"item/started", "agentMessage"}, {"item/completed", "raw"},
        {"item/started", "reasoning"}, {"item/completed", "agentMessage"}},
       true},
      {"a tool call", {{"item/completed", "userMessage"}, {"item/started", "toolExecution"}}, false},
      {"a command only completed", {{"item/completed", "commandExecution"}, {"item/started", "agentMessage"}}, false},
      {"a file change", {{"item/started", "fileChange"}}, false},
      {"another turn's tool", {{"item/started", "toolExecution", "tu-9"}, {"item/started", "agentMessage"}}, true},
  };
  for (const Case& c : cases) {
    // The answer has to be the same in both modes, since it depends on the items and not on how
    // they are printed.
    for (const bool json : {false, true}) {
      std::string out;
      kelvo::exec::ExecOutput output(json, std::nullopt, [&](std::string_view t) { out += t; });
      for (const Item& item : c.items) {
        const bool started = std::string_view(item.method) == "item/started";
        // All items carry the same id, so only their type and turn can make the difference.
        Json event{{"type", started ? "itemStarted" : "itemCompleted"},
                   {"item", Json{{"id", "i1"}, {"type", item.type}, {"text", "t"}}}};
        output.process_notification(item.method, item_event("th-1", item.turn, std::move(event)), "th-1", "tu-1");
      }
      EXPECT_EQ(output.only_messages(), c.only_messages) << c.name << (json ? " (json)" : "");
    }
  }
}

TEST(ExecOutput, TheJsonStreamWritesASharedValueWhereItStands) {
  // Holds a quote, a backslash, a newline, a control character and a two-byte letter, so the
  // escaping is tested wherever a long value is split into pieces.
  std::string long_text = "quote \" backslash \\ newline \n \u00e9 \x01 ";
  while (long_text.size() < 3 * kelvo_base::detail::kJsonSpillPiece) long_text += long_text;
  Json chunks = Json::array();
  // Forty chunks of up to 9000 bytes of content make a record that is large through its many
  // nested parts and not through one long string.
  for (int i = 0; i < 40; ++i) {
    chunks.push_back(Json{{"id", "c"}, {"choices", Json::array({Json{{"delta", Json{{"content", long_text.substr(0, 9000)}}}}})}});
  }
  const Json record{{"chunks", std::move(chunks)}, {"usage", Json()}};
  // The path in "at" leads to the null member of the item that the shared value belongs in;
  // "in_place" says whether the stream may write the value there directly.
  struct Case {
    const char* name;
    const char* method;
    Json item;  // the shared member null
    std::vector<std::string> at;
    std::variant<kelvo_base::SharedJson, kelvo_base::SharedText> value;
    bool in_place;
  };
  // The first four rows are written in place, among them one with a member after the text, which
  // must still follow it. In the last two the JSON stream builds the member differently from the
  // item, so the value can't simply be put where it stands.
  const std::vector<Case> cases = {
      {"a long answer's text", "item/completed",
       Json{{"id", "m1"}, {"type", "agentMessage"}, {"text", Json()}, {"status", "completed"}},
       {"event", "item", "text"}, kelvo_base::SharedText(long_text), true},
      {"a short message's text, its phase after it", "item/started",
       Json{{"id", "m2"}, {"type", "agentMessage"}, {"text", Json()}, {"phase", "commentary"}},
       {"event", "item", "text"}, kelvo_base::SharedText("say \"hi\""), true},
      {"a user's prompt", "item/completed", Json{{"id", "u1"}, {"type", "userMessage"}, {"text", Json()}},
       {"event", "item", "text"}, kelvo_base::SharedText(long_text), true},
      {"a stream's chunks", "item/completed",
       Json{{"id", "r1"}, {"type", "raw"}, {"payload", Json{{"chat_completions", Json()}}}},
       {"event", "item", "payload", "chat_completions"}, kelvo_base::SharedJson(record), true},
      {"a reasoning item's text is not the event's", "item/completed",
       Json{{"id", "x1"}, {"type", "reasoning"}, {"text", Json()}, {"content", Json::array({"a"})}},
       {"event", "item", "text"}, kelvo_base::SharedText("b"), false},
      {"a tool's payload is its input", "item/completed",
       Json{{"id", "t1"}, {"type", "toolExecution"}, {"input", Json::object()}, {"payload", Json{{"k", Json()}}}},
       {"event", "item", "payload", "k"}, kelvo_base::SharedJson(Json{{"v", 1}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json event{{"type", std::string(c.method) == "item/started" ? "itemStarted" : "itemCompleted"}, {"item", c.item}};
    const JsonRpcNotification shared("2.0", c.method, item_event("th-1", "tu-1", event),
                                     kelvo_protocol::SharedParamsValue{c.at, c.value});
    // Asserted, because the comparison below means something only for notifications that are
    // written in place. The others are done after this check.
    ASSERT_EQ(kelvo::exec::writes_shared_in_place(shared), c.in_place);
    if (!c.in_place) continue;
    struct Run {
      std::vector<std::string> pieces;
      std::string printed;
      std::optional<std::string> last;
    };
    // Sends one notification through a fresh JSON-mode output and collects all that a user could
    // see: the pieces as written, their joined text and the last-message file.
    auto run = [&](const JsonRpcNotification& n) {
      Run out;
      TempDir dir;
      kelvo::exec::ExecOutput output(true, dir.path() / "last.txt",
                                     [&](std::string_view piece) { out.pieces.emplace_back(piece); });
      (void)output.process_notification(n.method, n.params, "th-1", "tu-1", n.shared ? &*n.shared : nullptr);
      output.finish(std::nullopt);
      for (const std::string& piece : out.pieces) out.printed += piece;
      out.last = kelvo_base::read_file(dir.path() / "last.txt");
      return out;
    };
    // Works on a copy, so that the original keeps its shared value for the second run and for the
    // last check.
    JsonRpcNotification whole = shared;
    kelvo_protocol::make_params_whole(whole);
    const Run held = run(whole);
    const Run written = run(shared);
    // Compared as a plain truth value, so that a mismatch doesn't print both long texts.
    EXPECT_TRUE(written.printed == held.printed);
    EXPECT_EQ(written.last, held.last);
    // Two pieces' worth is the upper limit for one write, which a long value gathered into a
    // single string would exceed. The limit applies only to the in-place run, not to the one made
    // whole.
    for (const std::string& piece : written.pieces) EXPECT_LE(piece.size(), 2 * kelvo_base::detail::kJsonSpillPiece);
    // The value is the one shared, left as it was.
    EXPECT_TRUE(kelvo_protocol::whole_params(shared) == whole.params);
  }
}

}  // namespace
