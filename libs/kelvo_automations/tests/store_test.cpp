/*
 * Runs the store, the tick and the supervisor handle against a real SQLite file in a temporary
 * directory. The fixture opens stores on that file, and a test may open a second connection to
 * race for a lease, damage a row or read a column the store does not return. Time comes in as
 * plain unix seconds or from a manual clock, so lease expiry and tick windows are exact. The tick
 * tests follow last_checked_at from one tick to the next, since it decides where the next window
 * starts.
 */
#include "kelvo_automations/kelvo_automations.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <filesystem>

#include "kelvo_base/error.hpp"

namespace kelvo_automations {
namespace {

namespace fs = std::filesystem;
namespace api = kelvo_api::automations;
using kelvo_base::DateTime;
using store::AutomationStore;

DateTime t(std::int64_t unix) { return DateTime::from_unix(unix); }

// The policy's limit of 1000 is far above the due times used here, so in the tick tests only
// max_due_per_tick cuts runs. The default hourly interval puts due times on multiples of 3600.
api::AutomationDefinition automation(std::string id, api::AutomationSchedule schedule = api::Interval{3600},
                                     api::CatchUpPolicy policy = api::RunAllMissed{1000}) {
  api::AutomationDefinition d;
  d.id = std::move(id);
  d.name = "n";
  d.project.cwd = "/work";
  d.schedule = std::move(schedule);
  d.catch_up = std::move(policy);
  d.enabled = true;
  d.created_at = t(0);
  d.updated_at = t(0);
  return d;
}

// The key is built by the same function the expansion uses, so occurrence("a", 100) can be looked
// up as "a:100".
model::ScheduledOccurrence occurrence(const std::string& id, std::int64_t at, model::OccurrenceAction action = model::Run{}) {
  return {id, schedule::occurrence_key(id, t(at)), t(at), std::move(action)};
}

class Store : public ::testing::Test {
 protected:
  // Runs after the test body has returned, so the stores local to it have closed their connections
  // before the directory goes.
  ~Store() override { fs::remove_all(dir_); }
  AutomationStore open() {
    fs::create_directories(dir_);
    return AutomationStore::open(dir_ / "automations.sqlite3");
  }
  // Opens its own connection for each query, read-only by SQLiteCpp's default, so it sees only
  // what the store has committed. The query must yield a row: execAndGet throws otherwise.
  std::int64_t column(const std::string& sql) {
    SQLite::Database db((dir_ / "automations.sqlite3").string());
    return db.execAndGet(sql).getInt64();
  }
  // The process id and the test name keep tests that run side by side out of each other's files.
  fs::path dir_ = fs::temp_directory_path() / ("kelvo-automations-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(Store, AutomationsOccurrencesAndRunsKeepTheirRows) {
  AutomationStore store = open();
  // Stored in the order b, a, so that the listing below shows sorting by id and not by insertion.
  store.upsert_automation(automation("b"), std::nullopt);
  store.upsert_automation(automation("a"), t(50));
  EXPECT_FALSE(store.get_automation("missing").has_value());
  const auto all = store.list_automations();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].definition.id, "a");
  EXPECT_EQ(all[0].last_checked_at, t(50));
  EXPECT_EQ(all[1].last_checked_at, std::nullopt);

  // Recorded out of time order on purpose: the listing must start with 100. The second write of
  // key a:200 turns it into a skip, which leaves 100 and 300 scheduled.
  store.record_occurrence(occurrence("a", 300), t(1000));
  store.record_occurrence(occurrence("a", 100), t(1000));
  store.record_occurrence(occurrence("a", 200), t(1000));
  store.record_occurrence(occurrence("a", 200, model::Skip{"why"}), t(2000));  // same key: state and reason only
  EXPECT_EQ(column("SELECT created_at FROM automation_occurrences WHERE occurrence_key = 'a:200'"), 1000);
  EXPECT_EQ(store.count_occurrences_by_state("skipped"), 1u);
  // A limit of 0 means no rows, not "no limit"; for list_runs below, nullopt stands for no limit.
  EXPECT_TRUE(store.list_scheduled_occurrences(0).empty());
  const auto scheduled = store.list_scheduled_occurrences(10);
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[0].second.occurrence_key, "a:100");
  EXPECT_EQ(scheduled[0].first.id, "a");
  EXPECT_TRUE(store.set_occurrence_state("a:100", "leased", std::nullopt));
  EXPECT_FALSE(store.set_occurrence_state("nope", "leased", std::nullopt));

  api::AutomationRunSummary run;
  run.run_id = "r1";
  run.automation_id = "a";
  run.occurrence_key = "a:100";
  run.scheduled_for = t(100);
  run.state = api::AutomationRunState::Running;
  store.upsert_run(run, t(1000));
  run.state = api::AutomationRunState::Completed;
  // A second upsert of the same run id updates the state but must leave the occurrence key as
  // first stored, which the count for a:100 checks.
  run.occurrence_key = "changed";
  store.upsert_run(run, t(1100));
  EXPECT_EQ(store.get_run("r1")->state, api::AutomationRunState::Completed);
  EXPECT_EQ(column("SELECT COUNT(*) FROM automation_runs WHERE occurrence_key = 'a:100'"), 1);
  EXPECT_EQ(store.count_runs_by_states({api::AutomationRunState::Completed, api::AutomationRunState::Running}), 1u);
  EXPECT_EQ(store.list_runs("a", std::nullopt).size(), 1u);
  EXPECT_TRUE(store.list_runs("a", 0).empty());

  // Deleting the automation takes everything of it along.
  ASSERT_TRUE(store.acquire_lease("r2", "a", "a:300", "s", "desktop", t(1000), 60));
  // At this point "a" owns occurrences, a run and a lease, while "b" owns none, so the whole
  // tables must come out empty.
  EXPECT_TRUE(store.delete_automation("a"));
  EXPECT_EQ(column("SELECT COUNT(*) FROM automation_occurrences"), 0);
  EXPECT_EQ(column("SELECT COUNT(*) FROM automation_runs"), 0);
  EXPECT_EQ(store.count_leases(), 0u);
}

TEST_F(Store, UnreadableRowsFailTheRead) {
  AutomationStore store = open();
  store.upsert_automation(automation("a"), std::nullopt);
  {
    // Opened read-write explicitly, and in a block of its own so that the connection is closed
    // before the store reads again.
    SQLite::Database db((dir_ / "automations.sqlite3").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE automations SET definition_json = '{broken'");
  }
  // One unreadable definition fails the whole listing; the row is not left out silently.
  EXPECT_THROW(store.list_automations(), kelvo_base::Error);
  {
    SQLite::Database db((dir_ / "automations.sqlite3").string(), SQLite::OPEN_READWRITE);
    // The definition is made readable again, so the out-of-range last_checked_at is the only thing
    // left to fail. The JSON sits between single quotes in the SQL and must not contain one
    // itself.
    db.exec("UPDATE automations SET definition_json = '" + kelvo_base::to_json_string(automation("a")) +
            "', last_checked_at = 99999999999999999");
  }
  try {
    store.list_automations();
    FAIL();
  } catch (const kelvo_base::Error& e) {
    // The store wraps the cause in messages of its own, so the text looked for is at the end of
    // the chain, not in what().
    EXPECT_NE(std::string(e.chain().back()).find("invalid unix timestamp"), std::string::npos) << e.what();
  }
}

TEST_F(Store, TwoConnectionsRaceForOneLease) {
  AutomationStore first = open();
  AutomationStore second = AutomationStore::open(dir_ / "automations.sqlite3");
  first.upsert_automation(automation("a"), std::nullopt);
  first.record_occurrence(occurrence("a", 100), t(100));
  // Taken at 1000 for 900 seconds, the lease runs out at 1900: at 1899 the other connection is
  // still refused, at 1900 recovery frees the occurrence.
  const auto won = first.acquire_lease("run-1", "a", "a:100", "desktop-main", "desktop", t(1000), 900);
  ASSERT_TRUE(won);
  EXPECT_EQ(won->expires_at, t(1900));
  EXPECT_FALSE(second.acquire_lease("run-2", "a", "a:100", "other", "server", t(1899), 900));
  EXPECT_FALSE(second.acquire_lease("run-1", "a", "a:200", "other", "server", t(1000), 900));  // run id taken
  // Marks the occurrence as leased, so the later count of one "scheduled" row shows that recovery
  // changed the state back.
  first.set_occurrence_state("a:100", "leased", std::nullopt);
  // From expires_at on the lease is gone: recovery puts the occurrence back.
  EXPECT_EQ(second.recover_expired_leases(t(1899)), 0u);
  EXPECT_EQ(second.recover_expired_leases(t(1900)), 1u);
  EXPECT_EQ(first.count_occurrences_by_state("scheduled"), 1u);
  EXPECT_EQ(first.count_leases(), 0u);
  EXPECT_TRUE(second.acquire_lease("run-2", "a", "a:100", "other", "server", t(1900), 900));
  // The result tells whether a lease was there to release, so the second call for the same run
  // gives false.
  EXPECT_TRUE(second.release_lease("run-2"));
  EXPECT_FALSE(second.release_lease("run-2"));
}

TEST_F(Store, TickCapsRunsNotSkipsAndResumesWhereItStopped) {
  AutomationStore store = open();
  const std::int64_t hour = 3600;
  const std::int64_t now = 1000 * hour;
  // Thirty hourly times are due, from 29 hours ago up to now. The first ten end at 20 hours ago;
  // the eleventh Run triggers the cut, and last_checked_at stays at that tenth time.
  store.upsert_automation(automation("all"), t(now - 30 * hour));
  store.upsert_automation(automation("latest", api::Interval{3600}, api::RunLatestOnly{}), t(now - 30 * hour));
  auto off = automation("off");
  // A disabled automation still counts as checked and its last_checked_at moves to now, though
  // nothing is recorded for it.
  off.enabled = false;
  store.upsert_automation(off, t(now - 30 * hour));
  kelvo_base::ManualClock clock(t(now));
  supervisor::AutomationSupervisorConfig config;  // max_due_per_tick 10

  supervisor::TickReport report = supervisor::run_due_tick(store, config, clock);
  EXPECT_EQ(report.automations_checked, 3u);
  EXPECT_EQ(report.occurrences_scheduled, 11u);  // 10 of "all", the one run of "latest"
  EXPECT_EQ(report.occurrences_skipped, 29u);    // every skip of "latest": they never push out its run
  EXPECT_EQ(store.get_automation("all")->last_checked_at, t(now - 20 * hour));  // the last recorded due time
  EXPECT_EQ(store.get_automation("latest")->last_checked_at, t(now));
  EXPECT_EQ(store.get_automation("off")->last_checked_at, t(now));
  // The next ticks at the same instant pick up the 20 runs that were cut.
  report = supervisor::run_due_tick(store, config, clock);
  EXPECT_EQ(report.occurrences_scheduled, 10u);
  // Exactly ten runs are left. The cap is reached but no further Run follows, so nothing is cut
  // and last_checked_at moves to now.
  report = supervisor::run_due_tick(store, config, clock);
  EXPECT_EQ(report.occurrences_scheduled, 10u);
  EXPECT_EQ(store.get_automation("all")->last_checked_at, t(now));
  EXPECT_EQ(store.count_occurrences_by_state("scheduled"), 31u);
  // Repeating the window records no duplicates.
  EXPECT_EQ(supervisor::run_due_tick(store, config, clock).occurrences_recorded, 0u);
}

TEST_F(Store, ABadAutomationIsReportedAndTheOthersStillExpand) {
  AutomationStore store = open();
  // The store accepts the malformed expression; it fails only when the tick expands it. The id
  // sorts first, so the good automation is handled after the failure.
  store.upsert_automation(automation("a-bad", api::Cron{"not cron", "UTC"}), t(0));
  store.upsert_automation(automation("b-good"), t(0));
  kelvo_base::ManualClock clock(t(3 * 3600));
  const supervisor::TickReport report = supervisor::run_due_tick(store, {}, clock);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].automation_id, "a-bad");
  EXPECT_EQ(report.failed[0].error, "invalid cron expression `not cron`");
  // Due at hours 1, 2 and 3, which is under the default cap of 10.
  EXPECT_EQ(report.occurrences_scheduled, 3u);
  EXPECT_EQ(store.get_automation("a-bad")->last_checked_at, t(0));  // tried again next tick
  EXPECT_EQ(store.get_automation("b-good")->last_checked_at, t(3 * 3600));
}

TEST_F(Store, DroppingTheHandleStopsTheLoop) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  auto [tx, rx] = kelvo_base::oneshot<bool>();
  // The receiver is a parameter, not a capture: the lambda object is gone at the end of this
  // statement, while parameters live on in the coroutine's frame.
  auto loop = [](kelvo_base::OneshotReceiver<bool> stop) -> kelvo_base::Task<void> {
    auto waiting = stop.recv();
    co_await std::move(waiting);
  }(std::move(rx));
  auto task = kelvo_base::spawn(runtime, std::move(loop));
  // The handle takes `task` over and does not wait for the loop when dropped, so a second handle
  // is kept to join it.
  auto watcher = task;
  {
    supervisor::AutomationSupervisorHandle handle(std::move(tx), std::move(task));
    // Moved twice: only the last owner stops the loop, the emptied ones drop quietly.
    supervisor::AutomationSupervisorHandle moved(std::move(handle));
    supervisor::AutomationSupervisorHandle assigned;
    assigned = std::move(moved);
  }
  // Returns only once the loop has ended; had no owner stopped it, the loop would still be waiting
  // for its signal and this call would block.
  EXPECT_NO_THROW(watcher.join_blocking());
  // A handle whose loop already ended drops quietly.
  supervisor::AutomationSupervisorHandle done(std::nullopt, std::nullopt);
}

}  // namespace
}  // namespace kelvo_automations
