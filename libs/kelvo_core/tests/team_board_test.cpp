// The team message board: its file form, the rules of each action with
// their messages, paging and notices, and the agent_message_board tool.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_core/runtime/agent_control.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/message_board.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/tool_calls/execution_lease.hpp"
#include "kelvo_core/tests/turn_engine_fixture.hpp"

namespace kelvo_core::runtime {
namespace {

namespace mb = teams::message_board;
using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberRole;
using kelvo_api::teams::TeamMemberStatus;
using kelvo_api::teams::TeamState;
using kelvo_base::Json;

// A lead, two idle teammates and a closed one, with no board set. Changes name a member by id,
// such as "a", while queries name the thread, such as "t-a".
TeamState board_team() {
  TeamState team;
  team.id = "team-b";
  team.lead_thread_id = "t-lead";
  team.members.push_back(teams::members::lead_member("t-lead", std::nullopt, std::nullopt,
                                                     kelvo_api::policy_mode::PolicyMode::Default));
  for (const char* id : {"a", "b", "gone"}) {
    TeamMemberDescriptor m;
    m.id = id;
    m.name = id;
    m.role = TeamMemberRole::Teammate;
    m.thread_id = std::string("t-") + id;
    // "gone" stays in the member list but is closed, which lets the tests tell a closed member
    // from one that does not exist.
    m.status = std::string(id) == "gone" ? TeamMemberStatus::Closed : TeamMemberStatus::Idle;
    team.members.push_back(m);
  }
  return team;
}

// The result, or the error's message.
std::string change(TeamState& team, const std::string& member, const std::string& arguments,
                   std::set<std::string, std::less<>>* notified = nullptr) {
  // The change is applied to a copy that replaces team only once it has succeeded, so a refusal
  // leaves both team and notified as they were. On success notified is overwritten, not added to.
  std::set<std::string, std::less<>> sent;
  try {
    TeamState copy = team;
    // Parsing, decoding and applying share one try block, so the text returned may be the error of
    // whichever step refused.
    Json result = mb::apply_board_change(copy, member, mb::decode_board_action(kelvo_base::parse_json(arguments)), sent);
    team = std::move(copy);
    if (notified) *notified = sent;
    return kelvo_base::to_json_string(result);
  } catch (const kelvo_base::Error& error) {
    return error.what();
  }
}
// The reading side takes the team as const and identifies the caller by thread id. Errors come
// back as text here too, so a test can compare results and refusals alike.
std::string query(const TeamState& team, const std::string& thread, const std::string& arguments) {
  try {
    return kelvo_base::to_json_string(
        mb::read_board_action(mb::decode_board_action(kelvo_base::parse_json(arguments)), team, thread));
  } catch (const kelvo_base::Error& error) {
    return error.what();
  }
}
std::string field(const std::string& json, const char* key) {
  const Json value = kelvo_base::parse_json(json);
  const Json* found = value.find(key);
  return found && found->as_str() ? std::string(*found->as_str()) : "<none>";
}

// The inputs cover an absent or unknown action, an absent or malformed post id, a key the action
// does not take, a value of the wrong type and a completion without evidence. All are refused by
// decoding alone, before any team is involved.
TEST(TeamBoardTest, DecodingRefusesWhatAnActionDoesNotTake) {
  for (const char* bad : {R"({})", R"({"action":"delete"})", R"({"action":"read_post"})",
                          R"({"action":"read_post","post_id":"x"})",
                          R"({"action":"read_post","post_id":"00000000-0000-4000-8000-000000000000","channel":"g"})",
                          R"({"action":"post","text":1})", R"({"action":"complete","post_id":"00000000-0000-4000-8000-000000000000"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(mb::decode_board_action(kelvo_base::parse_json(bad)), kelvo_base::Error);
  }
  // An extra channel is tolerated here although read_post refuses one, so strictness about unused
  // keys depends on the action.
  EXPECT_NO_THROW(mb::decode_board_action(kelvo_base::parse_json(R"({"action":"list_channels","channel":"x"})")));
}

TEST(TeamBoardTest, ChannelsPostsClaimsAndTheirRefusals) {
  TeamState team = board_team();
  // The general channel is there although the team has no board yet, and nobody is subscribed to
  // it from the start.
  EXPECT_EQ(query(team, "t-a", R"({"action":"list_channels"})"),
            R"({"channels":[{"channel":"general","description":"","subscribed":false}]})");
  // Being listed in the team is not enough to read: the closed member is turned away as well.
  EXPECT_EQ(query(team, "t-gone", R"({"action":"list_channels"})"), "caller is not an active member of this team");

  // All of these come from "a", an active member, so the refusal is due to the arguments and not
  // to the caller. A text made of blanks counts as empty.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"action":"create_channel","channel":"general"})", "channel already exists"},
      {R"({"action":"create_channel","channel":"General"})",
       "use a channel name of 1 to 48 lowercase ASCII letters, digits, hyphens or underscores, starting with a letter"},
      {R"({"action":"subscribe","channel":"nope"})", "unknown channel \"nope\""},
      {R"({"action":"post","text":"  "})", "board text must be nonempty and fit within 8192 bytes as JSON text"},
      {R"({"action":"post","text":"hi","notify":["gone"]})", "agent must be a non-closed member of this team"},
      {R"({"action":"claim","post_id":"00000000-0000-4000-8000-000000000000"})",
       "unknown board post 00000000-0000-4000-8000-000000000000"},
  };
  for (const auto& [arguments, message] : refusals) {
    SCOPED_TRACE(arguments);
    const auto before = team;
    EXPECT_EQ(change(team, "a", arguments), message);
    EXPECT_EQ(team, before);
  }
  // A closed member is refused for changes as well, with a message that differs from the one for
  // queries.
  EXPECT_EQ(change(team, "gone", R"({"action":"subscribe","channel":"general"})"),
            "agent must be a non-closed member of this team");

  EXPECT_EQ(change(team, "b", R"({"action":"create_channel","channel":"review","description":"diffs"})"),
            R"({"channel":"review","description":"diffs"})");
  // Makes b a subscriber, so that the next post reaches it by two routes.
  EXPECT_EQ(change(team, "b", R"({"action":"subscribe","channel":"review"})"), R"({"channel":"review","subscribed":true})");
  // A post reaches the subscribers and those named, once each, never its author.
  std::set<std::string, std::less<>> notified;
  // b is both subscribed and named but counted once, lead is only named, and a is dropped as the
  // author despite naming itself. That leaves two notices. The \t is a JSON escape, so the stored
  // text holds a real tab.
  const std::string post = change(team, "a", R"({"action":"post","channel":"review","text":"fix\tit","claimable":true,"notify":["b","lead","a"]})",
                                  &notified);
  const std::string id = field(post, "id");
  EXPECT_EQ(notified, (std::set<std::string, std::less<>>{"b", "lead"}));
  // Stops the test if there are no notices, as the next line reads the first one by index.
  ASSERT_EQ(team.mailbox.size(), 2u);
  // The notice carries the post's id and channel but not its text, so a member has to read the
  // post to learn what it says.
  EXPECT_EQ(team.mailbox[0].text, "New board post " + id + " in #review. Use agent_message_board read_post to read it.");
  // The reply names no channel. It is refused because it does not take over the review channel of
  // the post it answers.
  EXPECT_EQ(change(team, "a", R"({"action":"post","text":"re","reply_to":")" + id + R"("})"),
            "replies must use the original channel");

  // Claim, hand off, complete.
  EXPECT_EQ(change(team, "a", R"({"action":"release","post_id":")" + id + R"("})"),
            "only the current claimant may update this post");
  // Searches for a fragment because the result also holds values made at run time, such as the
  // post's id.
  EXPECT_NE(change(team, "a", R"({"action":"claim","post_id":")" + id + R"("})").find(R"("work":{"status":"claimed","owner":"a"})"),
            std::string::npos);
  // A claimed post is closed to further claims, even from the member who already holds it.
  EXPECT_EQ(change(team, "a", R"({"action":"claim","post_id":")" + id + R"("})"), "post is not open for claims");
  EXPECT_EQ(change(team, "a", R"({"action":"handoff","post_id":")" + id + R"(","target":"a"})"),
            "handoff target must be another agent");
  EXPECT_NE(change(team, "a", R"({"action":"handoff","post_id":")" + id + R"(","target":"b"})", &notified)
                .find(R"("owner":"b")"),
            std::string::npos);
  // Only the new owner is told of a handoff. The lead, notified of the post earlier, is not in
  // this set.
  EXPECT_EQ(notified, (std::set<std::string, std::less<>>{"b"}));
  // Evidence follows the same rule as post text: blanks alone are not enough.
  EXPECT_EQ(change(team, "b", R"({"action":"complete","post_id":")" + id + R"(","evidence":" "})"),
            "board text must be nonempty and fit within 8192 bytes as JSON text");
  // Accepted from b because the handoff made it the claimant. The result is not looked at here;
  // the read below shows that it took effect.
  change(team, "b", R"({"action":"complete","post_id":")" + id + R"(","evidence":"tests pass"})");
  // read_post shows the evidence, the preview does not; control characters
  // show as spaces.
  EXPECT_NE(query(team, "t-a", R"({"action":"read_post","post_id":")" + id + R"("})").find(R"("evidence":"tests pass")"),
            std::string::npos);
  const std::string listed = query(team, "t-a", R"({"action":"list_posts","channel":"review"})");
  EXPECT_EQ(listed.find("evidence"), std::string::npos) << listed;
  // The post was made with a tab between the words, and the preview shows a blank in its place.
  EXPECT_NE(listed.find(R"("text_preview":"fix it")"), std::string::npos) << listed;

  // The board survives the team file.
  const TeamState reread = kelvo_base::from_json<TeamState>(kelvo_base::parse_json(kelvo_base::to_json_string(kelvo_base::to_json(team))));
  // Compares the complete answer for the post, so a field lost on the way through JSON shows up as
  // a difference.
  EXPECT_EQ(query(reread, "t-a", R"({"action":"read_post","post_id":")" + id + R"("})"),
            query(team, "t-a", R"({"action":"read_post","post_id":")" + id + R"("})"));
}

TEST(TeamBoardTest, ListingPagesNewestFirstAndSearchesLiterally) {
  TeamState team = board_team();
  std::vector<std::string> ids;
  // Posts n0 to n10 and keeps their ids in that order, so ids[0] is the oldest and ids[10] the
  // newest.
  for (int i = 0; i < 11; ++i) ids.push_back(field(change(team, "a", R"({"action":"post","text":"n)" + std::to_string(i) + R"("})"), "id"));
  change(team, "a", R"({"action":"post","text":"A.B here"})");
  change(team, "a", R"({"action":"post","text":"axb"})");
  // Case is ignored, so "a.b" finds "A.B here". The dot is an ordinary character and not a
  // wildcard, so "axb" stays out.
  const std::string found = query(team, "t-b", R"({"action":"list_posts","query":"a.b"})");
  EXPECT_NE(found.find("A.B here"), std::string::npos);
  EXPECT_EQ(found.find("axb"), std::string::npos);

  // Neither of the two later posts contains an n, which leaves exactly the eleven numbered ones to
  // page through.
  const std::string first = query(team, "t-b", R"({"action":"list_posts","query":"n"})");
  const Json page = kelvo_base::parse_json(first);
  // Without a limit a page holds ten posts, here n10 down to n1.
  ASSERT_EQ(page.at("posts").size(), 10u);
  EXPECT_EQ(page.at("posts")[0].at("id").get_string(), ids[10]);
  // The cursor is the id of the last post shown, n1, and it is exclusive: asking for what lies
  // before it yields n0 and not n1 again.
  EXPECT_EQ(page.at("next_before").get_string(), ids[1]);
  const Json rest = kelvo_base::parse_json(query(team, "t-b", R"({"action":"list_posts","query":"n","before":")" + ids[1] + R"("})"));
  ASSERT_EQ(rest.at("posts").size(), 1u);
  EXPECT_EQ(rest.at("posts")[0].at("id").get_string(), ids[0]);
  // A null cursor marks the last page, so a caller can stop without fetching an empty one.
  EXPECT_TRUE(rest.at("next_before").is_null());
  // Limits outside 1 to 25 are refused, not pulled into range.
  EXPECT_EQ(query(team, "t-b", R"({"action":"list_posts","limit":26})"), "limit must be between 1 and 25");
  EXPECT_EQ(query(team, "t-b", R"({"action":"list_posts","limit":0})"), "limit must be between 1 and 25");
  EXPECT_EQ(query(team, "t-b", R"({"action":"list_posts","before":"00000000-0000-4000-8000-000000000000"})"),
            "unknown board cursor 00000000-0000-4000-8000-000000000000");
}

TEST(TeamBoardTest, TextsAreMeasuredAsJson) {
  // The quotes around a JSON string are not counted: 8192 plain letters exactly fill a limit of
  // 8192.
  EXPECT_TRUE(mb::encoded_text_fits(std::string(8192, 'a'), 8192));
  EXPECT_FALSE(mb::encoded_text_fits(std::string(8193, 'a'), 8192));
  // Each quote character is escaped to two bytes, so 4097 of them take 8194 and go over the limit.
  EXPECT_FALSE(mb::encoded_text_fits(std::string(4097, '"'), 8192));
  // Only 8000 characters, but each newline is written as two bytes: 7800 + 400 = 8200, which is
  // over 8192.
  EXPECT_FALSE(mb::encoded_text_fits(std::string(7800, 'a') + std::string(200, '\n'), 8192));
}

// The scratch base is listed first on purpose: bases are constructed in this order and destroyed
// in reverse, so what it holds is ready before the engine fixture and outlives it.
class BoardToolTest : public ScratchBeforeEngine, public TurnEngineTest {
 protected:
  void SetUp() override {
    // Puts the team files under the scratch folder, so that the tests do not write into a shared
    // directory.
    build(true, [this](RuntimeConfig& config) { config.team_data_dir = scratch_.path() / "teams"; });
  }
  // Goes through the runtime's tool entry point and not the board functions, so results and
  // refusals appear as a model's tool call would get them. The default thread is the one later
  // expected to lead the team.
  kelvo_api::tools::ToolResult call(const std::string& arguments, const std::string& thread = "thread-1") {
    return run(runtime_->execute_agent_control_tool(thread, "turn-x", "call-board", "agent_message_board",
                                                    kelvo_base::parse_json(arguments)));
  }
};

TEST_F(BoardToolTest, AThreadWithoutATeamReadsAnEmptyBoardAndItsFirstChangeStartsOne) {
  const auto channels = call(R"({"action":"list_channels"})");
  ASSERT_FALSE(channels.is_error) << channels.output;
  EXPECT_EQ(channels.output, R"({"channels":[{"channel":"general","description":"","subscribed":false}]})");
  EXPECT_EQ(call(R"({"action":"list_posts"})").output, R"({"posts":[],"next_before":null})");
  // Reading must not create anything: both queries were answered from an empty board without a
  // team behind them.
  EXPECT_TRUE(run(runtime_->team_manager().list()).empty());

  const auto created = call(R"({"action":"create_channel","channel":"review"})");
  ASSERT_FALSE(created.is_error) << created.output;
  EXPECT_EQ(created.output, R"({"channel":"review","description":""})");
  const auto teams = run(runtime_->team_manager().list());
  ASSERT_EQ(teams.size(), 1u);
  // The thread that made the first change becomes the lead of the team started for it.
  EXPECT_EQ(teams[0].lead_thread_id, "thread-1");
  ASSERT_TRUE(teams[0].board);

  // These arguments decode well and break a rule of the board, which gives the kind
  // message_board_error. The unknown action below fails in decoding and is reported as
  // invalid_arguments.
  const auto bad = call(R"({"action":"post","text":"x","notify":["nobody"]})");
  EXPECT_EQ(kelvo_base::to_json_string(bad.data),
            R"({"error":{"kind":"message_board_error","message":"unknown agent target \"nobody\""}})");
  EXPECT_EQ(kelvo_base::to_json_string(*call(R"({"action":"delete"})").data.find("error")->find("kind")),
            R"("invalid_arguments")");
}

// The calling turn can stop waiting (an interrupt cancels its tool call)
// while the change waits for the team operation lock: the change still runs
// to its end, once, on its own task.
TEST_F(BoardToolTest, AChangeWhoseCallerStopsWaitingStillLands) {
  // Starts the team beforehand, so that the late change has only the lock to wait for and not a
  // team to create.
  ASSERT_FALSE(call(R"({"action":"create_channel","channel":"first"})").is_error);
  // Taken with try_lock so that the test fails at once if the lock is not free, where a blocking
  // wait could hang.
  auto held = runtime_->team_operation_lock().try_lock();
  ASSERT_TRUE(held);
  auto caller = kelvo_base::spawn(loop_, runtime_->execute_agent_control_tool(
                                             "thread-1", "turn-x", "call-late", "agent_message_board",
                                             kelvo_base::parse_json(R"({"action":"create_channel","channel":"late"})")));
  // The call's first wait is for its change's task, which it has started by
  // then: the abort lands on that wait.
  caller.abort();
  // The aborted call still ends with an ordinary error result, so joining it does not throw.
  const auto abandoned = caller.join_blocking();
  EXPECT_TRUE(abandoned.is_error);
  EXPECT_EQ(*abandoned.data.find("error")->find("kind"), Json("message_board_error"));
  // Queries do not need the team operation lock, otherwise this one would wait forever on the lock
  // the test itself holds.
  const std::string before = call(R"({"action":"list_channels"})").output;
  EXPECT_EQ(before.find("late"), std::string::npos) << "nothing changes while the lock is held: " << before;
  held->unlock();
  // The change runs on a task this test cannot join: look until it shows.
  const std::string landed = R"({"channels":[{"channel":"first","description":"","subscribed":false},)"
                             R"({"channel":"general","description":"","subscribed":false},)"
                             R"({"channel":"late","description":"","subscribed":false}]})";
  std::string channels;
  // Looks up to 2000 times with 5 ms in between, so it gives up after roughly ten seconds at the
  // earliest. The first look comes without a pause, and each one also runs the loop.
  for (int i = 0; i < 2000 && channels != landed; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    channels = call(R"({"action":"list_channels"})").output;
  }
  // Repeats the comparison after the loop, so that running out of attempts fails the test and
  // shows the last listing seen.
  EXPECT_EQ(channels, landed);
}

TEST_F(BoardToolTest, ALapsedExecutionLeaseRefusesQueriesAndChanges) {
  runtime_->set_execution_lease(tool_calls::RuntimeExecutionLease::create());  // revoked until given an expiry
  // One query and one change, because both have to be refused while the lease does not hold.
  for (const char* arguments : {R"({"action":"list_channels"})", R"({"action":"create_channel","channel":"x"})"}) {
    const auto refused = call(arguments);
    EXPECT_EQ(kelvo_base::to_json_string(refused.data),
              R"({"error":{"kind":"message_board_error","message":"runtime execution lease expired or revoked"}})")
        << arguments;
  }
  // A first change would normally start a team, so an empty list shows that the lease is checked
  // before that happens.
  EXPECT_TRUE(run(runtime_->team_manager().list()).empty()) << "a refused change starts no team";
}

}  // namespace
}  // namespace kelvo_core::runtime
