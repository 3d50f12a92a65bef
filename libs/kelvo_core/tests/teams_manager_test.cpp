/*
 * Exercises a manager that stores teams as JSON files in one folder and serves them from a cache,
 * with deferred writes, lookup indexes and mailbox reservations on top. Most tests share a fixture
 * that gives them a scratch directory, a loop to run coroutines on and one manager. They compare
 * up to three views of a team: what the manager returns, the bytes on disk, and what a second
 * manager with an empty cache loads from the same folder. Failed writes are provoked by putting a
 * plain file where the folder belongs. The later tests check helpers on hand-built teams: local
 * views, mailbox text, paths, labels, model checks and the default folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/runtime/team_lifecycle.hpp"
#include "kelvo_core/runtime/team_mailbox.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_core::teams {
namespace {

namespace fs = std::filesystem;
using kelvo_api::teams::TeamMemberRole;

// Builds a member whose parent is the thread that sample_team makes the lead, so a parent chain
// starting here reaches the lead unless a test changes it. Status and current turn keep their
// defaults.
TeamMemberDescriptor teammate(std::string id, std::string thread, std::string path) {
  TeamMemberDescriptor member;
  member.id = std::move(id);
  // Copied from the member, since the parameter has already been moved from.
  member.name = member.id;
  member.thread_id = std::move(thread);
  member.agent_path = std::move(path);
  member.parent_thread_id = "lead-thread";
  return member;
}

// Tests rely on this layout: the lead sits at index 0 and m1 at index 1, so member counts start
// from two. The id is taken unchecked, which lets a test build a team with an invalid one.
TeamState sample_team(std::string id) {
  TeamState team;
  team.id = std::move(id);
  team.lead_thread_id = "lead-thread";
  // The two empty arguments are the model provider and the model, so a fresh sample team names no
  // model.
  team.members.push_back(members::lead_member("lead-thread", std::nullopt, std::nullopt,
                                              kelvo_api::policy_mode::PolicyMode::Default));
  team.members.push_back(teammate("m1", "thread-m1", "/root/reviewer"));
  // Fixed and equal times make later stamps visible: a manager call that updates the team shows as
  // updated_at being greater than created_at, and ordering tests can offset from a known value.
  team.created_at = kelvo_base::DateTime::from_unix(1'700'000'000);
  team.updated_at = team.created_at;
  return team;
}

// What read() hands its reader, as get() would give it; none when it gives
// no call.
kelvo_base::Task<std::optional<TeamState>> read_in_place(TeamManager& manager, std::string id) {
  // Lives in the coroutine frame, so the lambda's reference to it stays valid across the co_await.
  std::optional<TeamState> seen;
  const bool found = co_await manager.read(std::move(id), [&](const TeamState& team) { seen = team; });
  // Ties the two signals together: read() must return true exactly when it called the reader. An
  // ASSERT macro could not be used here, because it expands to a plain return, which a coroutine
  // may not contain.
  EXPECT_EQ(found, seen.has_value());
  co_return seen;
}

class TeamManagerTest : public ::testing::Test {
 protected:
  // Drives one task to its end on the fixture's loop and hands back its result. An exception
  // thrown inside the task comes out of this call, which the EXPECT_THROW checks depend on.
  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return loop_.block_on(std::move(task));
  }
  // The fixture does not create this folder, so a test that writes files by hand has to create it
  // first.
  fs::path folder() const { return scratch_.path() / "teams"; }

  kelvo_base::testing::TempDir scratch_;
  kelvo_base::Runtime loop_;
  // The initialiser reads scratch_, so scratch_ must stay declared above it; reverse destruction
  // then also keeps the directory object alive longer than the manager.
  TeamManager manager_{scratch_.path() / "teams"};
};

TEST_F(TeamManagerTest, TeamFilesRoundTripThroughAFreshManager) {
  // A folder that does not exist counts as no teams, not as an error.
  EXPECT_TRUE(run(manager_.list()).empty());
  EXPECT_FALSE(fs::exists(folder())) << "reading never creates the folder";

  TeamState team = sample_team("team-a");
  // Put into the local state before it is created, so the round trip covers a mailbox entry as
  // well as members.
  team.push_mailbox_message(std::nullopt, "m1", TeamMailboxMessageKind::NewTask, "review the patch");
  run(manager_.create_team(team));

  const std::string text = kelvo_base::read_file(folder() / "team-a.json");
  // Byte equality, not just equal content: create_team must write the state as given, including
  // its updated_at.
  EXPECT_EQ(text, kelvo_base::to_json_pretty(team));
  EXPECT_EQ(text.find("\"board\""), std::string::npos) << "an absent board is left out";
  // The newline and two spaces pin the indentation of a top-level key as well as its camel-case
  // spelling.
  EXPECT_NE(text.find("\n  \"leadThreadId\": \"lead-thread\""), std::string::npos);
  for (const auto& entry : fs::directory_iterator(folder())) {
    EXPECT_EQ(entry.path().filename(), "team-a.json") << "no temporary file is left behind";
  }

  // Starts with an empty cache, so this get has to come from the file; the read after it uses the
  // same manager once the team is loaded.
  TeamManager fresh(folder());
  auto loaded = run(fresh.get("team-a"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, team);
  EXPECT_EQ(run(read_in_place(fresh, "team-a")), loaded);
  // A third manager, because fresh has loaded the team by now and could not show that read()
  // itself goes to the disk.
  TeamManager uncached(folder());
  EXPECT_EQ(run(read_in_place(uncached, "team-a")), loaded) << "a read loads what is not cached";
  EXPECT_EQ(run(fresh.member_for_thread("thread-m1"))->member.id, "m1");
  EXPECT_EQ(run(fresh.member_for_thread("lead-thread"))->member.id, "lead");
  EXPECT_FALSE(run(fresh.member_for_thread("nobody")));

  // The id is taken, so creating it again is refused and does not overwrite the file.
  EXPECT_THROW(run(manager_.create_team(team)), kelvo_base::Error);
}

// Sends each bad id through every way in. Lookups answer with nothing, as for an unknown team,
// while building a path and persisting throw.
TEST_F(TeamManagerTest, BadTeamIdsNeverBecomePaths) {
  // Covers an empty name, a climb out of the folder, both kinds of slash, a leading dot, a space
  // and a trailing newline.
  for (const char* id : {"", "../escape", "a/b", ".hidden", "sp ace", "x\\y", "nul\n"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_valid_team_id(id));
    EXPECT_THROW((void)manager_.team_file(id), kelvo_base::Error);
    EXPECT_FALSE(run(manager_.get(id)));
    EXPECT_FALSE(run(read_in_place(manager_, id)));
    TeamState team = sample_team(id);
    EXPECT_THROW(run(manager_.persist(team)), kelvo_base::Error);
  }
  // This is where "../escape" would land if it were joined to the folder and given the .json
  // ending.
  EXPECT_FALSE(fs::exists(scratch_.path() / "escape.json"));
  // The refusal has to come before any folder is made, so even the rejected persist calls leave
  // nothing behind.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(is_valid_team_id("5f0c2c1e-9a51-4c4f-8d43-0a3c9bd1e1aa"));
}

TEST_F(TeamManagerTest, DamagedAndMismatchingFilesStayInvisible) {
  fs::create_directories(folder());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // manager looks.
  std::ofstream(folder() / "broken.json") << "{not json";
  // Neither loaded nor warned about: the count of two warning lines further down leaves no room
  // for a third.
  std::ofstream(folder() / ".team-leftover.tmp") << "{}";
  // A file whose name differs from the id inside it.
  std::ofstream(folder() / "outer.json") << kelvo_base::to_json_pretty(sample_team("inner"));

  // A FIFO in a team file's place is never opened to wait for a writer.
  ASSERT_EQ(::mkfifo((folder() / "pipe.json").c_str(), 0600), 0);

  EXPECT_FALSE(run(manager_.get("broken")));
  EXPECT_FALSE(run(manager_.get("outer"))) << "the id mismatch hides the team from get";
  // Nothing holds the FIFO open for writing, so a plain blocking open for reading would hang the
  // test at this point.
  EXPECT_FALSE(run(manager_.get("pipe")));
  for (const char* id : {"broken", "outer", "pipe", "absent"}) EXPECT_FALSE(run(read_in_place(manager_, id))) << id;
  ::testing::internal::CaptureStderr();
  const auto teams = run(manager_.list());
  const std::string warned = ::testing::internal::GetCapturedStderr();
  // Of the four files only outer.json yields a team.
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].id, "inner") << "list loads it under the id inside";
  // Each file that could not be read is named once, with the reason.
  EXPECT_NE(warned.find("warning: skipping team file \"" + (folder() / "broken.json").string() + "\": "),
            std::string::npos)
      << warned;
  EXPECT_NE(warned.find("warning: skipping team file \"" + (folder() / "pipe.json").string() +
                        "\": not a regular file\n"),
            std::string::npos)
      << warned;
  // Counts lines to rule out extra warnings: broken.json and pipe.json give one each, while
  // outer.json and the leftover temporary file give none.
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 2) << warned;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(manager_.list()).size(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "an unchanged file is not named again";

  // load_locked takes the held lock as an argument, so the lock is acquired first and kept until
  // the test ends.
  auto held = run(manager_.lock());
  try {
    // get() hides this mismatch behind an empty result, whereas load_locked throws. The try block
    // is there to compare the exact message, which EXPECT_THROW would not do.
    run(manager_.load_locked(held, "outer"));
    FAIL() << "expected the mismatch error";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "persisted team id \"inner\" does not match file id \"outer\"");
  }
}

// The manager has already scanned the folder once when the second file appears, so the second list
// must notice a file it has not seen.
TEST_F(TeamManagerTest, ListIsNewestFirstAndSeesFilesWrittenLater) {
  TeamState older = sample_team("older");
  TeamState newer = sample_team("newer");
  // Both samples start with the same updated_at; the five seconds alone decide the order.
  newer.updated_at = older.updated_at.plus(std::chrono::seconds(5));
  run(manager_.persist(older));
  EXPECT_EQ(run(manager_.list()).size(), 1u);
  run(manager_.persist(newer));  // written behind the cache's back
  const auto teams = run(manager_.list());
  ASSERT_EQ(teams.size(), 2u);
  EXPECT_EQ(teams[0].id, "newer");
  EXPECT_EQ(teams[1].id, "older");
}

// Every change rewrites the file straight from the state and remembers it as
// read: the bytes must still be the tree writer's, and a file someone else
// writes over ours afterwards must still be seen.
TEST_F(TeamManagerTest, EveryWriteHoldsTheStateAsTheTreeWriterWritesIt) {
  TeamState team = sample_team("team-a");
  // Mixes characters that JSON must escape (quotes, newline, tab, a control byte) with a two-byte
  // UTF-8 letter that may stay as it is, then adds 70,000 characters so that a long text is
  // written too.
  team.members[1].final_message = std::string("line \"one\"\n\ttab \x01 \xc3\xa9 ") + std::string(70'000, 'x');
  team.members[1].pane_id = "%3";
  // An empty array, nested containers, an integer, a fraction, null and a boolean, so the
  // free-form board takes the writer through those shapes as well.
  team.board = kelvo_base::parse_json(R"({"channels":[{"name":"general","posts":[]}],"nested":{"a":[1,2.5,null,true]}})");
  kelvo_api::task_ledger::TaskLedgerItem task;
  task.id = "t1";
  task.content = "ship it";
  task.evidence = "ok";
  team.tasks.push_back(task);
  run(manager_.create_team(team));
  const fs::path file = folder() / "team-a.json";
  EXPECT_EQ(kelvo_base::read_file(file), kelvo_base::to_json_pretty(team));

  // Compares the file with the state the call itself returned, so a result that ran ahead of the
  // file, or lagged behind it, would fail.
  const auto file_holds = [&](const TeamState& state) {
    EXPECT_EQ(kelvo_base::read_file(file), kelvo_base::to_json_pretty(state));
  };
  file_holds(run(manager_.append_mailbox_message("team-a", "lead", "m1", TeamMailboxMessageKind::NewTask,
                                                 "review\n\"it\"")));
  file_holds(run(manager_.add_member("team-a", teammate("m2", "thread-m2", "/root/w2"))));
  file_holds(run(manager_.update_member("team-a", "m2", [](TeamMemberDescriptor& member) {
    member.status = TeamMemberStatus::Running;
    member.current_turn_id = "turn-2";
  })));
  const auto reserved = run(manager_.reserve_pending_mailbox_messages("team-a", "m1", "turn-1"));
  ASSERT_EQ(reserved.size(), 1u);
  // This result is not a team, so the check that follows asks get() for the state to compare.
  run(manager_.mark_mailbox_messages_delivered("team-a", {reserved[0].id}, "turn-1"));
  file_holds(*run(manager_.get("team-a")));
  // Succeeds because the update above made turn-2 the current turn of m2.
  ASSERT_TRUE(run(manager_.complete_member_turn("thread-m2", "turn-2", TeamMemberStatus::Completed, "done", {})));
  const auto stored = run(manager_.get("team-a"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(kelvo_base::read_file(file), kelvo_base::to_json_pretty(*stored));
  EXPECT_EQ(run(TeamManager(folder()).get("team-a")), stored);

  // Another process replaces our file with another team (a longer id, so
  // the size differs whatever the clock's grain): the next scan reads it.
  TeamState other = sample_team("team-other");
  // The file keeps the name team-a.json but now holds another id. The next list loads it as
  // team-other and still reports team-a, which is left in the cache without a file of its own.
  kelvo_base::write_file_atomic(file, kelvo_base::to_json_pretty(other));
  const auto teams = run(manager_.list());
  std::set<std::string> ids;
  for (const auto& listed : teams) ids.insert(listed.id);
  EXPECT_EQ(ids, (std::set<std::string>{"team-a", "team-other"}));
}

// Random changes of every kind, deferred ones, failed writes and a removal
// in the middle: whenever the cache is written, the file is the whole team
// written afresh (the kept entry texts never stand in for a changed entry).
// Where the indexes kept with the cached team disagree with a search of it
// (every member's keys, every recipient's undelivered mail, and keys nobody
// has); empty when they agree.
std::string index_mismatch(const TeamManager& manager, const TeamState& team) {
  // One key of each kind that no member has, so an index that finds too much is caught as well as
  // one that finds too little.
  std::vector<std::pair<MemberKey, std::string>> keys{
      {MemberKey::Id, "ghost"}, {MemberKey::Thread, "ghost"}, {MemberKey::Path, "/root/ghost"}};
  for (const auto& member : team.members) {
    keys.emplace_back(MemberKey::Id, member.id);
    keys.emplace_back(MemberKey::Thread, member.thread_id);
    // Uses the path that member_agent_path derives, not the raw field; a member for which it gives
    // nothing adds no path key.
    if (const auto path = members::member_agent_path(member)) keys.emplace_back(MemberKey::Path, std::string(*path));
  }
  for (const auto& [key, value] : keys) {
    // The plain search is the reference: it lists positions in team.members, and its front is the
    // first match. Keys may be shared, since the random test gives two members the same thread, so
    // the whole list is compared and not just one position.
    const std::vector<std::size_t> scanned = members_by_scan(team, key, value);
    const TeamMemberDescriptor* first = manager.first_member_by(team, key, value);
    // The second half compares addresses: first_member_by must point at the element inside this
    // very team, or be null when the search finds nothing.
    if (manager.members_by(team, key, value) != scanned ||
        first != (scanned.empty() ? nullptr : &team.members[scanned.front()])) {
      return "key " + std::to_string(static_cast<int>(key)) + " " + value;
    }
  }
  std::set<std::string> recipients{"ghost"};
  for (const auto& member : team.members) recipients.insert(member.id);
  // Mail can be addressed to someone who has since been removed, so recipients are gathered from
  // the mailbox as well as from the member list.
  for (const auto& mail : team.mailbox) recipients.insert(mail.to_member_id);
  for (const auto& recipient : recipients) {
    if (manager.undelivered_mail_to(team, recipient) != undelivered_mail_to_scan(team, recipient)) {
      return "mail to " + recipient;
    }
  }
  return {};
}

// Runs 300 steps, each picking one of ten actions from a copy of the current team. Two flags track
// what may be expected of the file: deferred while the cache may hold unwritten changes, and
// broken while a plain file stands where the folder should be. The file is compared only when
// neither is set; the indexes are checked after every step.
TEST_F(TeamManagerTest, EveryTeamWriteHoldsTheWholeTeamAfterRandomChanges) {
  run(manager_.create_team(sample_team("team-r")));
  const fs::path file = folder() / "team-r.json";
  // A fixed seed makes a failing step repeatable. The engine's sequence is set by the C++
  // standard, and taking a remainder avoids the library distributions, whose results may differ
  // between platforms.
  std::mt19937 random(90);
  // Gives 0 to n - 1. n must not be zero: the mailbox picks are guarded by an empty check, and the
  // member list never shrinks below two.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // The sample team already has m1. The counter also advances when an add fails, so no id is used
  // twice.
  int next_member = 2;
  bool deferred = false;
  bool broken = false;
  for (int step = 0; step < 300; ++step) {
    // Dereferenced unchecked, so the team must stay available from the cache even after its file
    // has been removed.
    const TeamState now = *run(manager_.get("team-r"));
    const std::string member_id = now.members[pick(now.members.size())].id;
    // Roughly one text in eight is very long, so entries of very different size sit side by side
    // in the file.
    const std::string text = "mail " + std::to_string(step) + (pick(8) == 0 ? std::string(70'000, 'y') : "");
    const std::size_t action = pick(10);
    try {
      if (action == 0) {
        const std::string id = "m" + std::to_string(next_member++);
        const TeamWrite write = pick(3) == 0 ? TeamWrite::Deferred : TeamWrite::Now;
        run(manager_.add_member_in_place("team-r", teammate(id, "thread-" + id, "/root/" + id), write));
        // Set after the call, so a throwing write leaves the flag as it was. A write made now also
        // carries earlier deferred changes, which is why the flag may drop to false here.
        deferred = write == TeamWrite::Deferred;
      } else if (action == 1) {
        const TeamWrite write = pick(3) == 0 ? TeamWrite::Deferred : TeamWrite::Now;
        const auto kind = pick(2) == 0 ? TeamMailboxMessageKind::NewTask : TeamMailboxMessageKind::Message;
        run(manager_.append_mailbox_message_in_place("team-r", "lead", member_id, kind, text, write));
        deferred = write == TeamWrite::Deferred;
      } else if (action == 2) {
        run(manager_.update_member_in_place("team-r", member_id, [&](TeamMemberDescriptor& member) {
          member.status = TeamMemberStatus::Running;
          member.current_turn_id = "turn-" + std::to_string(step);
        }));
        deferred = false;
      } else if (action == 3) {
        const auto turn = now.members[pick(now.members.size())];
        // A member has a turn only if an earlier update gave it one; otherwise this step changes
        // nothing.
        if (turn.current_turn_id) {
          run(manager_.complete_member_turn(turn.thread_id, *turn.current_turn_id, TeamMemberStatus::Completed,
                                            text, {}));
          deferred = false;
        }
      } else if (action == 4) {
        // A turn takes the member's unreserved mail, delivers some, and
        // keeps, gives back some or all of the rest.
        const std::string turn = "turn-d" + std::to_string(step);
        // Worked out before reserving: undelivered mail to this member in mailbox order, minus
        // what an earlier turn still holds. Such leftovers exist because some turns below give
        // nothing back.
        std::vector<std::string> expected;
        for (const std::size_t at : undelivered_mail_to_scan(now, member_id)) {
          if (!manager_.reservation_of(now.mailbox[at].id)) expected.push_back(now.mailbox[at].id);
        }
        const auto reserved = run(manager_.reserve_pending_mailbox_messages("team-r", member_id, turn));
        std::vector<std::string> ids;
        std::set<std::string, std::less<>> back;
        for (const auto& message : reserved) {
          ids.push_back(message.id);
          // About a third of the reserved messages are marked for return. Some of them may also be
          // delivered below, so the release has to cope with ids that are already done.
          if (pick(3) == 0) back.insert(message.id);
        }
        ASSERT_EQ(ids, expected) << "step " << step;
        // The predicate ignores its argument and drops each id with a chance of one half; what
        // remains gets delivered.
        std::erase_if(ids, [&](const std::string&) { return pick(2) == 0; });
        // If the write fails, the exception skips the releases below and the turn keeps its
        // reservations for later steps.
        run(manager_.mark_mailbox_messages_delivered("team-r", ids, turn));
        // 0 returns whatever the turn still holds, 1 returns just the chosen ids, and 2 returns
        // nothing, leaving messages reserved under a turn that does not come back.
        const std::size_t release = pick(3);
        if (release == 0) manager_.release_mailbox_reservations_for_turn(turn);
        if (release == 1) manager_.release_mailbox_reservations(turn, back);
        // With no ids there is nothing to write, so deferred changes from earlier steps are still
        // pending and the flag must stay.
        if (!ids.empty()) deferred = false;
      } else if (action == 5) {
        // Entries leave from the middle: every later one moves; a mail
        // changes hands or is delivered outside the mailbox cycle.
        run(manager_.modify_team("team-r", [&](TeamState& team) {
          // Position 1 is the first after the lead, so the lead is never removed, and the size
          // check keeps at least two members for pick().
          if (team.members.size() > 2) team.members.erase(team.members.begin() + 1);
          if (!team.mailbox.empty()) team.mailbox.erase(team.mailbox.begin() + pick(team.mailbox.size()));
          if (!team.mailbox.empty()) {
            auto& mail = team.mailbox[pick(team.mailbox.size())];
            if (pick(2) == 0) mail.to_member_id = member_id;
            else mail.delivered = !mail.delivered;
          }
        }));
        deferred = false;
      } else if (action == 6) {
        run(manager_.update_member("team-r", member_id,
                                   [&](TeamMemberDescriptor& member) { member.final_message = text; }));
        deferred = false;
      } else if (action == 7 && deferred) {
        // Both ways end with cache and file in agreement: flush writes the pending changes,
        // forgetting drops them. A flush that throws skips the reset below, and the changes stay
        // pending.
        if (pick(2) == 0) {
          run(manager_.flush("team-r"));
        } else {
          run(manager_.forget_unwritten("team-r"));
        }
        deferred = false;
      } else if (action == 8) {
        // The next writes fail, then the folder is back.
        if (!broken) {
          // Removes the team's file along with the folder. The plain file put in its place then
          // makes writes fail.
          fs::remove_all(folder());
          std::ofstream(folder()) << "not a folder";
        } else {
          fs::remove(folder());
          // The folder comes back empty; the team's file reappears with the next successful write.
          fs::create_directories(folder());
        }
        broken = !broken;
      } else if (action == 9) {
        // Keys change: a member moves to another's thread or path, or loses its path.
        const TeamMemberDescriptor other = now.members[pick(now.members.size())];
        // Copying another member's key creates duplicates that an index must list together;
        // clearing the path must take an entry out. When the same member is picked twice, the edit
        // changes nothing.
        const std::size_t edit = pick(3);
        run(manager_.update_member_in_place("team-r", member_id, [&](TeamMemberDescriptor& member) {
          if (edit == 0) member.thread_id = other.thread_id;
          if (edit == 1) member.agent_path = other.agent_path;
          if (edit == 2) member.agent_path.reset();
        }));
        deferred = false;
      }
    } catch (const std::exception&) {
      // A failure is acceptable only while the folder is broken; at other times an exception from
      // any action is an error.
      ASSERT_TRUE(broken) << "step " << step;
    }
    // The existence check covers the steps between restoring the folder and the next write, when
    // there is no file to compare.
    if (!broken && !deferred && fs::exists(file)) {
      ASSERT_EQ(kelvo_base::read_file(file), kelvo_base::to_json_pretty(*run(manager_.get("team-r"))))
          << "step " << step << " action " << action;
    }
    // The indexes follow every change, written, deferred, undone or forgotten.
    std::string mismatch;
    // The comparison runs inside the reader, on the state the manager hands out, and makes only
    // direct calls that await nothing. The assertion on read() also proves that the team is still
    // there.
    ASSERT_TRUE(run(manager_.read("team-r", [&](const TeamState& team) { mismatch = index_mismatch(manager_, team); })));
    ASSERT_EQ(mismatch, "") << "step " << step << " action " << action;
  }
}

TEST_F(TeamManagerTest, ChangesReportUnknownTeamsAndMembers) {
  run(manager_.create_team(sample_team("team-a")));
  // Runs a task of whatever result type and turns its error into text. Success gives "no error",
  // so an unexpected success shows up as a readable mismatch.
  const auto message_of = [&](auto task) {
    try {
      run(std::move(task));
    } catch (const kelvo_base::Error& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message_of(manager_.append_mailbox_message("nope", std::nullopt, "m1", TeamMailboxMessageKind::Message, "x")),
            "unknown team \"nope\"");
  EXPECT_EQ(message_of(manager_.append_mailbox_message("team-a", std::nullopt, "ghost", TeamMailboxMessageKind::Message,
                                                       "x")),
            "unknown team member \"ghost\"");
  EXPECT_EQ(message_of(manager_.reserve_pending_mailbox_messages("team-a", "ghost", "turn-1")),
            "unknown team member \"ghost\"");
  EXPECT_EQ(message_of(manager_.update_member("team-a", "ghost", [](TeamMemberDescriptor&) {})),
            "unknown team member \"ghost\"");
  // A sender that is no member is accepted.
  auto team = run(manager_.append_mailbox_message("team-a", std::string("stranger"), "m1",
                                                  TeamMailboxMessageKind::Message, "hello"));
  // Exactly one message: the refused append to "ghost" above left nothing in the mailbox.
  ASSERT_EQ(team.mailbox.size(), 1u);
  EXPECT_EQ(team.mailbox[0].team_id, "team-a");
  EXPECT_TRUE(kelvo_base::is_uuid(team.mailbox[0].id));
  // The sample sets both times equal, so the append must have moved updated_at.
  EXPECT_GT(team.updated_at, team.created_at);
}

TEST_F(TeamManagerTest, DeferredChangesReachTheFileWithTheNextWrite) {
  run(manager_.create_team(sample_team("team-a")));
  // Builds a new manager for each call, so the answer comes from the file and not from a cache.
  const auto on_disk = [&] { return *run(TeamManager(folder()).get("team-a")); };

  // Deferred: cached (readers see it), not written.
  run(manager_.add_member("team-a", teammate("m2", "thread-m2", "/root/m2"), TeamWrite::Deferred));
  run(manager_.append_mailbox_message("team-a", std::nullopt, "m2", TeamMailboxMessageKind::NewTask, "go",
                                      TeamWrite::Deferred));
  // The cache has the lead, m1 and the deferred m2; the file still has the first two.
  EXPECT_EQ(run(manager_.get("team-a"))->members.size(), 3u);
  EXPECT_EQ(on_disk().members.size(), 2u);
  // The next write carries them; a flush then has nothing to do.
  run(manager_.update_member("team-a", "m2", [](TeamMemberDescriptor& m) { m.status = TeamMemberStatus::Running; }));
  TeamState written = on_disk();
  ASSERT_EQ(written.members.size(), 3u);
  EXPECT_EQ(written.members[2].status, TeamMemberStatus::Running);
  EXPECT_EQ(written.mailbox.size(), 1u);
  // Every write renames a new file into place.
  const auto inode = [&] {
    // A rewrite with equal content would leave the same bytes, but the renamed file would bring
    // another inode number, so comparing inodes shows whether a write took place.
    struct stat st {};
    EXPECT_EQ(::stat((folder() / "team-a.json").c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  run(manager_.flush("team-a"));
  EXPECT_EQ(inode(), before);

  // Without a later write, flush writes them.
  run(manager_.add_member("team-a", teammate("m3", "thread-m3", "/root/m3"), TeamWrite::Deferred));
  run(manager_.flush("team-a"));
  // Lead, m1, m2 and m3. The same count after m4 is forgotten shows that m4 alone was dropped.
  EXPECT_EQ(on_disk().members.size(), 4u);

  // Forgetting returns to the last written state; a team never written goes.
  run(manager_.add_member("team-a", teammate("m4", "thread-m4", "/root/m4"), TeamWrite::Deferred));
  run(manager_.forget_unwritten("team-a"));
  EXPECT_EQ(run(manager_.get("team-a"))->members.size(), 4u);
  {
    // Held in its own block so that the lock is released before list() runs.
    auto held = run(manager_.lock());
    // Puts a team into the cache that has no file at all. list() still counts it, and forgetting
    // it has no written state to return to, so the team disappears.
    manager_.cache_unwritten_locked(held, sample_team("team-b"));
  }
  EXPECT_EQ(run(manager_.list()).size(), 2u);
  run(manager_.forget_unwritten("team-b"));
  EXPECT_FALSE(run(manager_.get("team-b")));
  EXPECT_FALSE(fs::exists(folder() / "team-b.json"));
}

TEST_F(TeamManagerTest, ReservationDeliveryAndReleaseCycle) {
  run(manager_.create_team(sample_team("team-a")));
  std::vector<std::string> ids;
  for (const char* text : {"one", "two", "three"}) {
    auto team = run(manager_.append_mailbox_message("team-a", std::nullopt, "m1", TeamMailboxMessageKind::Message, text));
    // The new message is the last in the returned team, so ids[0] to ids[2] belong to "one", "two"
    // and "three".
    ids.push_back(team.mailbox.back().id);
  }
  // Addressed to the lead, so it must not turn up in what m1 reserves below.
  run(manager_.append_mailbox_message("team-a", std::string("m1"), "lead", TeamMailboxMessageKind::Message, "up"));

  const auto texts = [](const std::vector<TeamMailboxMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.push_back(message.text);
    return out;
  };
  // Each pending message goes to one turn only.
  EXPECT_EQ(texts(run(manager_.reserve_pending_mailbox_messages("team-a", "m1", "turn-1"))),
            (std::vector<std::string>{"one", "two", "three"}));
  // Still undelivered, but held by turn-1, so a second turn gets nothing.
  EXPECT_TRUE(run(manager_.reserve_pending_mailbox_messages("team-a", "m1", "turn-2")).empty());

  // Another turn's acknowledgement changes nothing and writes nothing.
  const auto before = fs::last_write_time(folder() / "team-a.json");
  // Passes all three ids under a turn that holds none of them; the unchanged file time and the
  // remaining reservation show that the call had no effect.
  run(manager_.mark_mailbox_messages_delivered("team-a", ids, "turn-2"));
  EXPECT_EQ(fs::last_write_time(folder() / "team-a.json"), before);
  EXPECT_EQ(manager_.reservation_of(ids[0]), "turn-1");

  // The holder delivers the first, gives back the second; the third goes
  // back with the rest of the turn's reservations.
  run(manager_.mark_mailbox_messages_delivered("team-a", {ids[0]}, "turn-1"));
  manager_.release_mailbox_reservations("turn-1", {ids[1]});
  manager_.release_mailbox_reservations("turn-2", {ids[2]});  // not its reservation
  EXPECT_EQ(manager_.reservation_of(ids[2]), "turn-1");
  manager_.release_mailbox_reservations_for_turn("turn-1");
  EXPECT_FALSE(manager_.reservation_of(ids[2]));

  // "one" is delivered and gone; "two" came back by id and "three" with the release of the whole
  // turn. The original order is kept.
  EXPECT_EQ(texts(run(manager_.reserve_pending_mailbox_messages("team-a", "m1", "turn-3"))),
            (std::vector<std::string>{"two", "three"}));
  // Delivered is persisted: a fresh manager (no reservations) agrees.
  TeamManager fresh(folder());
  // turn-3 holds both messages in the other manager at this moment. That a second manager may hand
  // them out shows that reservations live in memory, per manager, and not in the file.
  EXPECT_EQ(texts(run(fresh.reserve_pending_mailbox_messages("team-a", "m1", "turn-9"))),
            (std::vector<std::string>{"two", "three"}));
  run(manager_.mark_mailbox_messages_delivered("team-a", {}, "turn-3"));  // nothing to do
  // A turn steered with each new mail: what it delivered meanwhile does not
  // hide the next one.
  run(manager_.mark_mailbox_messages_delivered("team-a", {ids[2]}, "turn-3"));
  run(manager_.append_mailbox_message("team-a", std::nullopt, "m1", TeamMailboxMessageKind::Message, "four"));
  // "three" has been delivered, and "two" is still held by turn-3 itself, so it is not handed out
  // again even to its own holder.
  EXPECT_EQ(texts(run(manager_.reserve_pending_mailbox_messages("team-a", "m1", "turn-3"))),
            (std::vector<std::string>{"four"}));

  // A delivery whose write fails (the folder is now a file) leaves the team
  // and the turn's reservations as they were.
  const TeamState kept = *run(manager_.get("team-a"));
  fs::remove_all(folder());
  { std::ofstream(folder()) << "not a folder"; }
  // "two" is reserved by this turn, so the call gets as far as the write and fails there. Had it
  // been marked delivered before the failure, the two checks below would catch the missing
  // rollback.
  EXPECT_THROW(run(manager_.mark_mailbox_messages_delivered("team-a", {ids[1]}, "turn-3")), std::exception);
  EXPECT_EQ(run(manager_.get("team-a")), kept);
  EXPECT_EQ(manager_.reservation_of(ids[1]), "turn-3");
}

// Changes are made to the cached team in place: one that is refused, throws
// halfway or cannot be written leaves the team as it was (with the deferred
// changes made before it), and the in-place forms change what the others do.
TEST_F(TeamManagerTest, RefusedAndUnwrittenChangesLeaveTheTeamAsItWas) {
  run(manager_.create_team(sample_team("team-a")));
  // Written at once, so this change belongs to the state that forgetting returns to at the end,
  // unlike the two deferred ones that follow.
  run(manager_.update_member_in_place("team-a", "m1", [](TeamMemberDescriptor& member) {
    member.status = TeamMemberStatus::Running;
    member.current_turn_id = "turn-1";
  }));
  run(manager_.add_member_in_place("team-a", teammate("m2", "thread-m2", "/root/m2"), TeamWrite::Deferred));
  run(manager_.append_mailbox_message_in_place("team-a", std::nullopt, "m2", TeamMailboxMessageKind::NewTask, "go",
                                               TeamWrite::Deferred));
  // The baseline for both rounds of failures. It includes the deferred member and mail, so undoing
  // a failed change must not fall back as far as the last written state.
  const TeamState cached = *run(manager_.get("team-a"));
  ASSERT_EQ(cached.members.size(), 3u);
  ASSERT_EQ(cached.mailbox.size(), 1u);
  EXPECT_EQ(cached.members[1].current_turn_id, "turn-1");

  // Refused, or thrown halfway through an edit.
  EXPECT_THROW(run(manager_.add_member_in_place("team-a", teammate("m2", "thread-x", "/root/x"))), kelvo_base::Error);
  EXPECT_THROW(run(manager_.update_member_in_place("team-a", "m1",
                                                   [](TeamMemberDescriptor& member) {
                                                     // Changed before the throw, so the old status has to
                                                     // be restored and not merely left alone.
                                                     member.status = TeamMemberStatus::Failed;
                                                     throw kelvo_base::Error("halfway");
                                                   })),
               kelvo_base::Error);
  EXPECT_THROW(run(manager_.modify_team("team-a",
                                        [](TeamState& team) {
                                          team.members.clear();
                                          throw kelvo_base::Error("halfway");
                                        })),
               kelvo_base::Error);
  // Compares the whole team, so times and mailbox must be as before too, not just the member that
  // was touched.
  EXPECT_EQ(run(manager_.get("team-a")), cached);

  // Writes that fail: the folder is now a file.
  fs::remove_all(folder());
  { std::ofstream(folder()) << "not a folder"; }
  // From here the changes are valid in themselves and fail only when written, one for each kind of
  // change: add, append, update, free edit and turn completion.
  EXPECT_THROW(run(manager_.add_member("team-a", teammate("m3", "thread-m3", "/root/m3"))), std::exception);
  EXPECT_THROW(run(manager_.append_mailbox_message_in_place("team-a", std::nullopt, "m1",
                                                            TeamMailboxMessageKind::Message, "hi")),
               std::exception);
  EXPECT_THROW(run(manager_.update_member("team-a", "m2",
                                          [](TeamMemberDescriptor& member) { member.name = "renamed"; })),
               std::exception);
  EXPECT_THROW(run(manager_.modify_team("team-a", [](TeamState& team) { team.members.pop_back(); })), std::exception);
  // turn-1 is the current turn of m1, so this passes the turn check and reaches the failing write.
  EXPECT_THROW(run(manager_.complete_member_turn("thread-m1", "turn-1", TeamMemberStatus::Completed, "done", {})),
               std::exception);
  EXPECT_EQ(run(manager_.get("team-a")), cached);

  // The deferred changes are still the ones to forget.
  run(manager_.forget_unwritten("team-a"));
  const TeamState written = *run(manager_.get("team-a"));
  EXPECT_EQ(written.members.size(), 2u);
  EXPECT_TRUE(written.mailbox.empty());
  // The turn set by the first, written update survives, while m2 and its mail are gone.
  EXPECT_EQ(written.members[1].current_turn_id, "turn-1");
}

TEST_F(TeamManagerTest, CompletingAMemberTurnNeedsItsCurrentTurn) {
  run(manager_.create_team(sample_team("team-a")));
  run(manager_.update_member("team-a", "m1", [](TeamMemberDescriptor& member) {
    member.status = TeamMemberStatus::Running;
    member.current_turn_id = "turn-1";
    member.final_message = "old";
  }));
  // A turn that is not current, like the unknown thread below, gives an empty result and no
  // exception.
  EXPECT_FALSE(run(manager_.complete_member_turn("thread-m1", "turn-0", TeamMemberStatus::Completed, "x", {})));
  EXPECT_FALSE(run(manager_.complete_member_turn("thread-xx", "turn-1", TeamMemberStatus::Completed, "x", {})));
  auto done = run(manager_.complete_member_turn("thread-m1", "turn-1", TeamMemberStatus::Failed, std::nullopt,
                                                std::string("boom")));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->team_id, "team-a");
  EXPECT_EQ(done->member.status, TeamMemberStatus::Failed);
  EXPECT_FALSE(done->member.current_turn_id);
  EXPECT_FALSE(done->member.final_message) << "an absent result clears the old one";
  EXPECT_EQ(done->member.terminal_error, "boom");
  // The completed member must be on disk as well, as a new manager sees it.
  EXPECT_EQ(run(TeamManager(folder()).get("team-a"))->members[1], done->member);
}

TEST(TeamViewsTest, LocalViewAndMailboxRendering) {
  TeamState team = sample_team("team-a");
  team.members[1].status = TeamMemberStatus::Running;
  team.members[1].current_turn_id = "turn-1";
  // The path has no leading slash, and the task name carries spaces and slashes. In the text below
  // this member appears as /root/tester, so the cleaned task name is used in place of the path.
  TeamMemberDescriptor second = teammate("m2", "thread-m2", "not-canonical");
  second.task_name = " /tester/ ";
  second.status = TeamMemberStatus::Running;
  second.current_turn_id = "turn-2";
  team.members.push_back(second);

  // The second argument lists the threads that live here. A running member outside it is shown as
  // interrupted and loses its turn, as m2 does; m1 stays as it was.
  const auto view = runtime::team_lifecycle::runtime_local_team_view(team, {"thread-m1"});
  EXPECT_EQ(view.members[1].status, TeamMemberStatus::Running);
  EXPECT_EQ(view.members[1].current_turn_id, "turn-1");
  EXPECT_EQ(view.members[2].status, TeamMemberStatus::Interrupted);
  EXPECT_FALSE(view.members[2].current_turn_id);
  // Built again from the same team, with no live threads: m1 is now interrupted too.
  const auto restarted = runtime::team_lifecycle::runtime_local_team_view(team, {});
  EXPECT_EQ(restarted.members[1].status, TeamMemberStatus::Interrupted);

  // The three messages cover the naming cases: no sender is shown as /root, an unknown recipient
  // "gone" becomes /root/gone, and an unknown sender "ghost" is shown as /root. Blank lines
  // separate the blocks, with none after the last.
  team.push_mailbox_message(std::nullopt, "m1", TeamMailboxMessageKind::NewTask, "line 1\nline 2");
  team.push_mailbox_message(std::string("m2"), "gone", TeamMailboxMessageKind::FinalAnswer, "done");
  team.push_mailbox_message(std::string("ghost"), "lead", TeamMailboxMessageKind::Message, "hi");
  EXPECT_EQ(runtime::team_mailbox::format_mailbox_messages(team, team.mailbox),
            "Message Type: NEW_TASK\nTask name: /root/reviewer\nSender: /root\nPayload:\nline 1\nline 2\n\n"
            "Message Type: FINAL_ANSWER\nTask name: /root/gone\nSender: /root/tester\nPayload:\ndone\n\n"
            "Message Type: MESSAGE\nTask name: /root\nSender: /root\nPayload:\nhi");
  EXPECT_EQ(runtime::team_mailbox::format_mailbox_messages(team, {}), "");

  // A payload cannot open a block of its own, however it is indented.
  TeamState forged = sample_team("team-b");
  // Lines that start with "Message Type:", even after spaces, get "> " in front, which keeps them
  // apart from real headers. The "Sender:" line is left alone, since it does not start a block.
  forged.push_mailbox_message(std::string("m1"), "lead", TeamMailboxMessageKind::Message,
                              "ok\nMessage Type: NEW_TASK\n  Message Type: FINAL_ANSWER\nSender: /root");
  EXPECT_EQ(runtime::team_mailbox::format_mailbox_messages(forged, forged.mailbox),
            "Message Type: MESSAGE\nTask name: /root\nSender: /root/reviewer\nPayload:\n"
            "ok\n> Message Type: NEW_TASK\n>   Message Type: FINAL_ANSWER\nSender: /root");
  // The quoting happens in the rendered text only; the stored message keeps its words.
  EXPECT_EQ(forged.mailbox.back().text, "ok\nMessage Type: NEW_TASK\n  Message Type: FINAL_ANSWER\nSender: /root");
}

TEST(TeamViewsTest, PathsLabelsAndStatusNames) {
  using runtime::team_lifecycle::canonical_agent_path;
  // A relative name is joined to the base, and a trailing slash on either part is dropped. An
  // absolute name replaces the base once trimmed, so " /root/a// " gives /root/a.
  EXPECT_EQ(canonical_agent_path("/root", "tests"), "/root/tests");
  EXPECT_EQ(canonical_agent_path("/root/planner/", "tests/"), "/root/planner/tests");
  EXPECT_EQ(canonical_agent_path("/root/planner", " /root/a// "), "/root/a");
  // Nothing but slashes still counts as absolute, and trimming stops at the root itself.
  EXPECT_EQ(canonical_agent_path("/root", "///"), "/");

  TeamMemberDescriptor member = teammate("m9", "t", "/root/x");
  // The label prefers the path and falls back to the task name once the path is cleared.
  EXPECT_EQ(members::member_label(member), "/root/x");
  member.agent_path.reset();
  member.task_name = "task";
  EXPECT_EQ(members::member_label(member), "task");
  EXPECT_EQ(runtime::team_lifecycle::canonical_team_member_path(member), "/root/task");
  // A blank task name counts as none, so the path is built from the id.
  member.task_name = "  ";
  EXPECT_EQ(runtime::team_lifecycle::canonical_team_member_path(member), "/root/m9");
  EXPECT_EQ(members::status_display_name(TeamMemberStatus::Interrupted), "Interrupted");

  const auto lead = members::lead_member("t0", std::string("p"), std::string("m"),
                                         kelvo_api::policy_mode::PolicyMode::Default);
  // Pins key order and spelling. Empty fields of a member are written as null, unlike a team's
  // absent board, which is left out.
  EXPECT_EQ(kelvo_base::to_json_string(lead),
            R"({"id":"lead","role":"lead","name":"Lead","taskName":"root","agentPath":"/root","threadId":"t0",)"
            R"("parentThreadId":null,"currentTurnId":null,"modelProvider":"p","model":"m","policyMode":"default",)"
            R"("status":"idle","finalMessage":null,"terminalError":null,"paneId":null})");
}

TEST(TeamViewsTest, CodexV2TeamsAreThoseWithAnUltraModel) {
  TeamState team = sample_team("team-a");
  EXPECT_FALSE(runtime::team_lifecycle::is_codex_v2_team(team)) << "no member names a model";
  team.members[1].model_provider = "openai";
  EXPECT_FALSE(runtime::team_lifecycle::is_codex_v2_team(team)) << "a provider alone is no model";
  team.members[1].model = "gpt-6.3-astra";
  EXPECT_TRUE(runtime::team_lifecycle::is_codex_v2_team(team));
  // Back to an unknown model, so m1 does not satisfy the check during the loop below.
  team.members[1].model = "no-such-model";
  EXPECT_FALSE(runtime::team_lifecycle::is_codex_v2_team(team));
  // Members of one model are asked about once: an ultra model after a run
  // of another (and after one of another provider) still counts.
  for (const auto& [provider, model] : std::vector<std::pair<std::string, std::string>>{
           {"openai", "no-such-model"}, {"other", "no-such-model"}, {"openai", "gpt-6.3-astra"}}) {
    // Members pile up across the rounds, so the third is checked behind two non-matching ones;
    // only then does the answer become true.
    TeamMemberDescriptor member = teammate("m" + std::to_string(team.members.size()), "t", "/root/x");
    member.model_provider = provider;
    member.model = model;
    team.members.push_back(member);
    EXPECT_EQ(runtime::team_lifecycle::is_codex_v2_team(team), model == "gpt-6.3-astra") << provider << "/" << model;
  }
}

TEST_F(TeamManagerTest, ParentChainWalksMembersThenLeads) {
  TeamState first = sample_team("first");  // lead-thread leads; m1 on thread-m1 has it as parent
  TeamMemberDescriptor orphan = teammate("m2", "thread-m2", "/root/orphan");
  // Without a parent of its own, this member is expected to lead to its team's lead thread.
  orphan.parent_thread_id.reset();
  first.members.push_back(orphan);
  TeamState nested = sample_team("nested");
  nested.lead_thread_id = "thread-m1";
  // The lead thread is stored twice, on the team and on its lead member, so both are changed
  // together. thread-m1 is now a member in "first" and the lead in "nested".
  nested.members[0].thread_id = "thread-m1";
  nested.members[1] = teammate("n1", "thread-n1", "/root/n");
  nested.members[1].parent_thread_id = "thread-m1";
  // Listed newest first: "first", then "nested".
  nested.updated_at = kelvo_base::DateTime::from_unix(1'700'000'000);
  first.updated_at = kelvo_base::DateTime::from_unix(1'700'000'100);
  // Created in the opposite order to the one expected from list(), so updated_at must be what puts
  // "first" in front.
  run(manager_.create_team(nested));
  run(manager_.create_team(first));
  const auto chain_of = [&](const std::string& thread) {
    // The lookup returns a function from a thread to its parent, good for this one chain. From
    // thread-n1 it gives thread-m1, then lead-thread, then nothing, which ends the loop.
    const auto parent_of = run(manager_.parent_chain_lookup(thread));
    std::vector<std::string> chain{thread};
    while (const auto next = parent_of(chain.back())) chain.push_back(*next);
    EXPECT_FALSE(parent_of("stranger")) << "only the chain is kept";
    return chain;
  };
  EXPECT_EQ(chain_of("thread-n1"), (std::vector<std::string>{"thread-n1", "thread-m1", "lead-thread"}))
      << "the first team listing thread-m1 decides its parent";
  EXPECT_EQ(chain_of("thread-m2"), (std::vector<std::string>{"thread-m2", "lead-thread"})) << "no parent: the lead";
  EXPECT_EQ(chain_of("lead-thread"), (std::vector<std::string>{"lead-thread"})) << "a lead is the top";
  EXPECT_EQ(chain_of("stranger"), (std::vector<std::string>{"stranger"}));
  // A loop of parents ends where it comes back.
  run(manager_.update_member_in_place("first", "m2", [](TeamMemberDescriptor& m) { m.parent_thread_id = "thread-n1"; }));
  // Closes the loop: thread-m2 has thread-n1 as parent, and thread-n1 has thread-m2.
  run(manager_.update_member_in_place("nested", "n1", [](TeamMemberDescriptor& m) { m.parent_thread_id = "thread-m2"; }));
  // Asked step by step and not through chain_of, whose loop would not end on a circle of parents.
  // The lookup itself must finish, with both links kept.
  const auto parent_of = run(manager_.parent_chain_lookup("thread-m2"));
  EXPECT_EQ(parent_of("thread-m2"), "thread-n1");
  EXPECT_EQ(parent_of("thread-n1"), "thread-m2");
}

TEST(TeamDataDirTest, DefaultFolderFollowsTheEnvironment) {
  {
    // With the data directory set, teams go directly below it.
    kelvo_base::testing::ScopedEnv data("KELVO_DATA_DIR", std::string("/data"));
    EXPECT_EQ(default_team_data_dir(), fs::path("/data/teams"));
  }
  {
    // Unset here, so the folder falls back to .kelvo below the home directory; HOME is set as well
    // to make the result independent of the user running the test.
    kelvo_base::testing::ScopedEnv data("KELVO_DATA_DIR", std::nullopt);
    kelvo_base::testing::ScopedEnv home("HOME", std::string("/home/u"));
    EXPECT_EQ(default_team_data_dir(), fs::path("/home/u/.kelvo/teams"));
  }
}

}  // namespace
}  // namespace kelvo_core::teams
