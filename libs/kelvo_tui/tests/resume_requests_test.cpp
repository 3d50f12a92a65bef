/*
 * Runs the requests that reopen a thread, page back through its history and list its commands
 * against a scripted client, and checks both what is sent and what is made of the answers. A read
 * starts with thread/resume; its error, or an answer without a thread, decides whether thread/read
 * or thread/history/read follows. The helper `read` folds each outcome, failures included, into
 * one line of text so that tables can compare it. The client answers a method without a script
 * with "Method not found", so each test scripts the methods its path needs before it starts the
 * read.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_tui/app/thread_resume.hpp"
#include "resume_client.hpp"

namespace {

using namespace kelvo_tui::app::resume;
using kelvo_tui::testing::PagedClient;
using kelvo_tui::testing::page_answer;
using kelvo_tui::testing::resume_answer;
using kelvo_tui::testing::thread_of_turns;

// The read's outcome: its failure text, or its thread id, turn count and cursor.
std::string read(const std::shared_ptr<PagedClient>& client, std::string id = "th") {
  kelvo_base::Runtime runtime;
  // A failed read leaves block_on as an exception. Turning it into text lets the failing cases
  // share a table with the others.
  try {
    ResumedThread got = runtime.block_on(kelvo_tui::app::resume::read_thread(client, std::move(id)));
    // A thread without a turn list prints "turns=none", while one with an empty list prints
    // "turns=0".
    std::string out = got.thread ? got.thread->id + " turns=" +
                                       (got.thread->turns ? std::to_string(got.thread->turns->size()) : "none")
                                 : std::string("no thread");
    return out + " cursor=" + got.cursor.value_or("none");
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

// Builds a thread/read answer. Passing std::nullopt gives a valid answer that holds no thread,
// which is not the same as an error.
kelvo_base::Json snapshot(std::optional<kelvo_protocol::Thread> thread) {
  kelvo_protocol::ThreadReadResult result;
  result.thread = std::move(thread);
  result.lifecycle.corrupt_record_count = 3;
  return kelvo_base::to_json(result);
}

TEST(ResumeRequests, ResumeAsksForTheNewest160AndChecksThePage) {
  struct Case {
    const char* name;
    kelvo_base::Json answer;
    const char* outcome;
  };
  // has_more decides what the cursor means. When it is false, a cursor that was sent is ignored,
  // so nothing older is asked for. When it is true, a missing cursor fails the read, since the
  // older items could not be reached and the history would look complete.
  const Case cases[] = {
      {"more with a cursor", resume_answer(thread_of_turns("th", 0, 2), "c1", true), "th turns=2 cursor=c1"},
      {"nothing more, cursor dropped", resume_answer(thread_of_turns("th", 0, 2), "c1", false),
       "th turns=2 cursor=none"},
      {"more without cursor", resume_answer(thread_of_turns("th", 0, 2), "", true),
       "error: history page is missing its next cursor"},
      {"more with no before", resume_answer(thread_of_turns("th", 0, 2), std::nullopt, true),
       "error: history page is missing its next cursor"},
      {"another thread", resume_answer(thread_of_turns("other", 0, 2), "c1", true),
       "error: history response references another thread"},
  };
  for (const Case& c : cases) {
    // A new client for each case, so the first recorded request is the one this case sent.
    auto client = std::make_shared<PagedClient>();
    client->answer("thread/resume", c.answer);
    EXPECT_EQ(read(client), c.outcome) << c.name;
    // Compared as text, so the order of the keys counts too. The newest page is asked for without
    // any "before" key.
    EXPECT_EQ(client->params_of("thread/resume"), R"({"threadId":"th","limit":160})") << c.name;
  }
}

TEST(ResumeRequests, ServersThatCannotResumeOrPageFallBack) {
  // Cannot page: the whole thread at once and no cursor.
  for (const kelvo_protocol::JsonRpcError& error :
       {kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt},
        kelvo_protocol::JsonRpcError{-32000, "thread history requires a thread store", std::nullopt},
        kelvo_protocol::JsonRpcError{-32603, "thread/resume is unsupported by this backend", std::nullopt},
        kelvo_protocol::JsonRpcError{1, "thread store does not support bounded history pagination", std::nullopt}}) {
    auto client = std::make_shared<PagedClient>();
    client->answer("thread/resume", error);
    // 300 turns are more than the 160 of a page, which shows that this fallback is not cut to the
    // page limit.
    client->answer("thread/read", snapshot(thread_of_turns("th", 0, 300)));
    EXPECT_EQ(read(client), "th turns=300 cursor=none") << error.message;
    // The exact list also shows that the paged history is not tried once the server has said it
    // cannot page.
    EXPECT_EQ(client->methods(), (std::vector<std::string>{"thread/resume", "thread/read"}));
    EXPECT_EQ(client->params_of("thread/read"), R"({"threadId":"th","includeTurns":true})");
  }

  // May read but not resume: the newest page and a snapshot without turns.
  auto scoped = std::make_shared<PagedClient>();
  // The code alone does not choose this path: the same -32012 with only "forbidden" is a plain
  // failure further down.
  scoped->answer("thread/resume", kelvo_protocol::JsonRpcError{-32012, "forbidden: missing_scope", std::nullopt});
  scoped->answer("thread/history/read", page_answer(thread_of_turns("th", 5, 3), "c5", true));
  // The snapshot's turn list is empty, so the three turns and the cursor "c5" in the result must
  // come from the page.
  scoped->answer("thread/read", snapshot(thread_of_turns("th", 0, 0)));
  EXPECT_EQ(read(scoped), "th turns=3 cursor=c5");
  EXPECT_EQ(scoped->params_of("thread/history/read"), R"({"threadId":"th","limit":160})");
  EXPECT_EQ(scoped->params_of("thread/read"), R"({"threadId":"th","includeTurns":false})");

  // A page without thread takes the snapshot's; a failed snapshot fails the read.
  auto bare = std::make_shared<PagedClient>();
  bare->answer("thread/resume", kelvo_protocol::JsonRpcError{-32012, "forbidden: missing_scope", std::nullopt});
  bare->answer("thread/history/read", page_answer(std::nullopt, std::nullopt, false));
  bare->answer("thread/read", snapshot(thread_of_turns("th", 0, 1)));
  // The page held no thread, so this one turn can only come from the snapshot.
  EXPECT_EQ(read(bare), "th turns=1 cursor=none");
  auto failing = std::make_shared<PagedClient>();
  failing->answer("thread/resume", kelvo_protocol::JsonRpcError{-32012, "forbidden: missing_scope", std::nullopt});
  failing->answer("thread/history/read", page_answer(thread_of_turns("th", 0, 1), std::nullopt, false));
  failing->answer("thread/read", kelvo_protocol::JsonRpcError{-32000, "store offline", std::nullopt});
  // The page was good and held the thread, yet the failed snapshot decides the outcome.
  EXPECT_EQ(read(failing), "error: store offline");

  // Any other error is the read's error, in the server's words.
  for (const kelvo_protocol::JsonRpcError& error :
       {kelvo_protocol::JsonRpcError{-32012, "forbidden", std::nullopt},
        kelvo_protocol::JsonRpcError{-32000, "Thread history requires a thread store", std::nullopt}}) {
    // The second error differs from an accepted one above only in its capital T, so the messages
    // are matched with regard to case.
    auto client = std::make_shared<PagedClient>();
    client->answer("thread/resume", error);
    EXPECT_EQ(read(client), "error: " + error.message);
    // No second request may follow, or its answer could hide the server's refusal.
    EXPECT_EQ(client->methods(), std::vector<std::string>{"thread/resume"});
  }
}

TEST(ResumeRequests, AResumeWithoutThreadAsksForASnapshot) {
  auto client = std::make_shared<PagedClient>();
  // The resume succeeds but holds no thread, so the fallback here depends on the content of the
  // answer and not on an error.
  client->answer("thread/resume", resume_answer(std::nullopt, std::nullopt, false));
  client->answer("thread/read", snapshot(thread_of_turns("th", 0, 1)));
  EXPECT_EQ(read(client), "th turns=1 cursor=none");

  auto unknown = std::make_shared<PagedClient>();
  unknown->answer("thread/resume", resume_answer(std::nullopt, std::nullopt, false));
  unknown->answer("thread/read", snapshot(std::nullopt));
  // When the snapshot holds no thread either, the read succeeds with an empty result, and the
  // caller has to check for the thread.
  EXPECT_EQ(read(unknown), "no thread cursor=none");
}

TEST(ResumeRequests, OlderPagesAsk120BeforeTheCursor) {
  auto client = std::make_shared<PagedClient>();
  client->answer("thread/history/read", page_answer(std::nullopt, std::nullopt, false));
  client->answer("commands/list", kelvo_base::parse_json(R"({"commands":[]})"));
  kelvo_base::Runtime runtime;
  runtime.block_on(request_history_page(client, "th", std::string("c9")));
  // Without a cursor this asks for the newest page, so the limit is 160 again and not 120.
  runtime.block_on(request_history_page(client, "th", std::nullopt));
  // The number picks among the requests of this one method in the order sent: 0 is the call with
  // the cursor, 1 the one without.
  EXPECT_EQ(client->params_of("thread/history/read", 0), R"({"threadId":"th","before":"c9","limit":120})");
  EXPECT_EQ(client->params_of("thread/history/read", 1), R"({"threadId":"th","limit":160})");
  EXPECT_TRUE(runtime.block_on(commands_list(client, "th")).commands.empty());
  EXPECT_EQ(client->params_of("commands/list"), R"({"threadId":"th"})");
}

}  // namespace
