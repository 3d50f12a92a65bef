/*
 * Checks how Pi's JSON replies are turned into session entries, pages and branch points. The first
 * two tests feed parsed JSON straight to the conversion functions, so field rules and error texts
 * are checked without a process. The last test opens a real session over a scripted fake `pi` and
 * asks for the same data through it. That one shows which command goes out, and that both reads
 * are refused once a prompt has started a turn.
 */
#include "kelvo_ext_pi_backend/session_entries.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_ext_pi_backend/rpc.hpp"
#include "kelvo_ext_pi_backend/session.hpp"
#include "kelvo_ext_pi_backend/tests/fake_pi.hpp"

namespace kelvo_ext_pi_backend::session_entries {
namespace {

using kelvo_base::Json;
using kelvo_base::testing::error_of;

TEST(PiSessionEntries, ProjectsEachEntry) {
  struct Case {
    std::string json;
    se::BackendSessionEntry expected;
  };
  // Longer than the 512 characters a label may keep, so the fourth case shows 600 characters cut
  // to 512 instead of being refused.
  const std::string long_label(600, 'x');
  // Optional fields that are empty, absent or of the wrong JSON type come out as nullopt, and a
  // type that is unknown or not a string becomes "other". The role "system" is dropped while
  // "toolResult" is kept. A label entry with a target but a non-string label still yields an
  // update with no text; with an empty target it yields no update.
  const std::vector<Case> cases = {
      {R"({"id":"a","parentId":"p","type":"message","timestamp":"2024-01-01T00:00:00Z","message":{"role":"toolResult"}})",
       {"a", "p", "message", "2024-01-01T00:00:00Z", "toolResult", std::nullopt}},
      {R"({"id":"b","parentId":"","type":"weird","timestamp":"","message":{"role":"system"}})",
       {"b", std::nullopt, "other", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"id":"c","type":7})", {"c", std::nullopt, "other", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"id":"d","type":"label","targetId":"a","label":")" + long_label + R"("})",
       {"d", std::nullopt, "label", std::nullopt, std::nullopt, se::BackendSessionLabelUpdate{"a", std::string(512, 'x')}}},
      {R"({"id":"e","type":"label","targetId":"a","label":3})",
       {"e", std::nullopt, "label", std::nullopt, std::nullopt, se::BackendSessionLabelUpdate{"a", std::nullopt}}},
      {R"({"id":"f","type":"label","targetId":""})", {"f", std::nullopt, "label", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(entry(kelvo_base::parse_json(c.json)), c.expected) << c.json;
  // The ID is the one field here with no fallback: an empty one throws.
  EXPECT_EQ(error_of([] { entry(Json{{"id", ""}}); }), "Pi session entry omitted its ID");
}

TEST(PiSessionEntries, PagesAndBranchPoints) {
  // With three entries and a limit of 2, the page holds "1" and "2", and the cursor is the ID of
  // the last entry returned, "2". The leaf still names "3", which lies outside the page.
  const Json three = kelvo_base::parse_json(R"({"entries":[{"id":"1"},{"id":"2"},{"id":"3"}],"leafId":"3"})");
  auto page = project(three, 2);
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.next_cursor, "2");
  EXPECT_EQ(page.leaf_id, "3");
  // A limit equal to the number of entries leaves nothing over, so there is no cursor to follow.
  EXPECT_FALSE(project(three, 3).next_cursor);
  auto empty = project(kelvo_base::parse_json(R"({"entries":[],"leafId":""})"), 5);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_FALSE(empty.next_cursor);
  EXPECT_FALSE(empty.leaf_id);
  EXPECT_EQ(error_of([&] { project(three, 0); }), "native session entry limit must be positive");
  EXPECT_EQ(error_of([] { project(Json{{"entries", 1}}, 1); }), "Pi did not return native session entries");
  // One entry without an ID fails the whole page, although the entry before it is good.
  EXPECT_EQ(error_of([] { project(kelvo_base::parse_json(R"({"entries":[{"id":"1"},{}]})"), 5); }),
            "Pi session entry omitted its ID");

  // Empty text is a valid branch point and is kept; the table below shows that null text is an
  // error.
  EXPECT_EQ(branch_points(kelvo_base::parse_json(R"({"messages":[{"entryId":"u1","text":"hi"},{"entryId":"u2","text":""}]})")),
            (std::vector<kelvo_api::backend::BackendBranchPoint>{{"u1", "hi"}, {"u2", ""}}));
  const std::pair<const char*, const char*> bad[] = {
      {R"({})", "Pi did not return branch points"},
      {R"({"messages":[{"entryId":"u1","text":"a"},{"entryId":"","text":"b"}]})", "Pi did not report a branch point ID"},
      {R"({"messages":[{"entryId":"u1","text":null}]})", "Pi did not report branch point text"},
  };
  for (const auto& [json, message] : bad) EXPECT_EQ(error_of([&] { branch_points(kelvo_base::parse_json(json)); }), message);
}

// Takes the program by value so that the coroutine owns the string across its suspensions. The
// executor comes from the running coroutine, which ties the process to the runtime that drives the
// test.
kelvo_base::Task<std::unique_ptr<Session>> open(std::string program) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto rpc = Rpc::spawn(executor, program, ".", PiProcessMode::Persistent, std::nullopt);
  kelvo_api::backend::BackendStart start;
  start.workspace = ".";
  start.policy_mode = kelvo_api::backend::PolicyMode::Bypass;
  co_return co_await Session::connect(std::move(rpc), std::move(start), std::nullopt);
}

TEST(PiSessionEntries, TheSessionAsksPiBetweenTurns) {
  // Each line is a branch of a shell `case` on the command type. The prompt branch acknowledges
  // and emits no settling event, so a turn once started stays active for the rest of the test.
  testing::FakePi pi(R"(    get_entries) respond '{"entries":[{"id":"9","type":"message"}],"leafId":"9"}' ;;
    get_fork_messages) respond '{"messages":[{"entryId":"9","text":"again"}]}' ;;
    prompt) respond '{}' ;;)");
  // Declared after the fake and before the session: destruction runs in reverse, so the session
  // goes first, while its runtime and the fake still exist.
  kelvo_base::Runtime runtime;
  auto session = runtime.block_on(open(pi.program()));
  auto page = runtime.block_on(session->session_entries(std::string("5"), 10));
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.leaf_id, "9");
  EXPECT_EQ(runtime.block_on(session->branch_points()).at(0).text, "again");
  // Index 1, because opening the session has already sent one command. The cursor "5" travels as
  // `since`.
  EXPECT_NE(pi.commands().at(1).find(R"("type":"get_entries","since":"5")"), std::string::npos) << pi.commands().at(1);

  // From here a turn is active, and both reads that worked above must now be refused, each with
  // its own message.
  runtime.block_on(session->send("go", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(error_of([&] { runtime.block_on(session->session_entries(std::nullopt, 10)); }),
            "wait for the active Pi turn before reading session entries");
  EXPECT_EQ(error_of([&] { runtime.block_on(session->branch_points()); }),
            "wait for the active Pi turn before listing branch points");
}

}  // namespace
}  // namespace kelvo_ext_pi_backend::session_entries
