/*
 * Checks turn lifecycle records from their JSON form up to the snapshot made from a list of stored
 * states. A record is packed by extension_state into a turn-scoped state, and from_extension_state
 * unpacks it, passes over states of other kinds or throws on damaged ones. The list functions
 * build on the same rules: they keep the newest record of each turn by instant and count the
 * damaged ones, and the snapshot adds the counts held in corruption markers. Tests build a good
 * record, pack it, spoil one part of the packed state and look at what comes out. Two tests set a
 * reference beside the code under test: the plain record reader and a simple fold.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kelvo_api/lifecycle.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_api::lifecycle {
namespace {

using extension_state::ExtensionStateRecord;
using kelvo_base::DateTime;
using kelvo_base::from_json_text;
using kelvo_base::Json;
using kelvo_base::parse_rfc3339;
using kelvo_base::to_json_string;

// Cleanup and ownership keep their defaults and the reason stays absent. The thread is fixed to
// thread-1, which the scopes and markers built by hand in the tests below name again.
TurnLifecycleRecord make_record(std::string turn_id, std::string_view timestamp,
                                TurnLifecycleState state = TurnLifecycleState::Running) {
  TurnLifecycleRecord r;
  r.thread_id = "thread-1";
  r.turn_id = std::move(turn_id);
  r.state = state;
  r.timestamp = parse_rfc3339(timestamp);
  return r;
}

// Returns a state of its own, which the tests then change in one place to make a damaged or
// foreign entry.
ExtensionStateRecord stored(const TurnLifecycleRecord& r) { return r.extension_state(); }

// Replaces the whole value of a proper marker, so its key, extension id and scope remain those of
// a marker and the value alone decides what it adds to the count.
ExtensionStateRecord marker_with_value(Json value) {
  ExtensionStateRecord m = turn_lifecycle_corruption_marker("thread-1", 0);
  m.value = std::move(value);
  return m;
}

TEST(TurnLifecycleRecord, DefaultsAndKeyOrder) {
  // The keys come in another order than the written one, and cleanup, reason and ownership are
  // left out. Writing restores the fixed order and spells out the two defaults, but leaves an
  // absent reason out. The time keeps its +02:00 offset and is not turned into UTC.
  const TurnLifecycleRecord minimal = from_json_text<TurnLifecycleRecord>(
      R"({"timestamp":"2024-05-01T10:00:00+02:00","state":"running","turnId":"u1","threadId":"t1"})");
  EXPECT_EQ(minimal.cleanup, TurnCleanupState::NotRequested);
  EXPECT_EQ(minimal.ownership, TurnCleanupOwnership::RuntimeTaskOnly);
  EXPECT_FALSE(minimal.reason.has_value());
  EXPECT_EQ(to_json_string(minimal),
            R"({"threadId":"t1","turnId":"u1","state":"running","cleanup":"not_requested",)"
            R"("ownership":"runtime_task_only","timestamp":"2024-05-01T10:00:00+02:00"})");

  // With a reason present, its key stands between cleanup and ownership. That place also counts in
  // the array form, where fields are told apart by position alone.
  TurnLifecycleRecord full = minimal;
  full.state = TurnLifecycleState::InterruptRequested;
  full.cleanup = TurnCleanupState::TimedOut;
  full.reason = TurnLifecycleReason::DeadlineExceeded;
  full.ownership = TurnCleanupOwnership::ProviderCleanupConfirmed;
  const std::string text = to_json_string(full);
  EXPECT_EQ(text,
            R"({"threadId":"t1","turnId":"u1","state":"interrupt_requested","cleanup":"timed_out",)"
            R"("reason":"deadline_exceeded","ownership":"provider_cleanup_confirmed",)"
            R"("timestamp":"2024-05-01T10:00:00+02:00"})");
  EXPECT_EQ(from_json_text<TurnLifecycleRecord>(text), full);
}

TEST(TurnLifecycleRecord, ReaderRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads
  };
  // The array row lists its values in the order in which the fields are written: thread, turn,
  // state, cleanup, reason, ownership, timestamp. Moving a field in the record would change what
  // such an array means. Cleanup, reason and ownership may be missing, but when present they must
  // hold a known word.
  const Case cases[] = {
      {"null reason is absent", R"({"threadId":"t","turnId":"u","state":"failed","reason":null,"timestamp":"2024-01-01T00:00:00Z"})", nullptr},
      {"unknown keys skipped", R"({"threadId":"t","turnId":"u","state":"failed","extra":[1],"timestamp":"2024-01-01T00:00:00Z"})", nullptr},
      {"array form", R"(["t","u","completed","completed","shutdown","provider_cleanup_pending","2024-01-01T00:00:00Z"])", nullptr},
      {"missing turn id", R"({"threadId":"t","state":"failed","timestamp":"2024-01-01T00:00:00Z"})", "missing field `turnId`"},
      {"missing timestamp", R"({"threadId":"t","turnId":"u","state":"failed"})", "missing field `timestamp`"},
      {"duplicate key", R"({"threadId":"t","turnId":"u","turnId":"v","state":"failed","timestamp":"2024-01-01T00:00:00Z"})",
       "duplicate field `turnId`"},
      {"state names are case-sensitive", R"({"threadId":"t","turnId":"u","state":"Running","timestamp":"2024-01-01T00:00:00Z"})",
       "unknown variant `Running`, expected one of `running`, `interrupt_requested`, `interrupted`, `completed`, "
       "`failed`, `recovery_needed`"},
      {"bad cleanup", R"({"threadId":"t","turnId":"u","state":"failed","cleanup":"done","timestamp":"2024-01-01T00:00:00Z"})",
       "unknown variant `done`, expected one of `not_requested`, `requested`, `completed`, `timed_out`, `unknown`"},
      {"bad ownership", R"({"threadId":"t","turnId":"u","state":"failed","ownership":"runtime","timestamp":"2024-01-01T00:00:00Z"})",
       "unknown variant `runtime`, expected one of `runtime_task_only`, `provider_cleanup_pending`, "
       "`provider_cleanup_confirmed`"},
      {"bad reason", R"({"threadId":"t","turnId":"u","state":"failed","reason":"crash","timestamp":"2024-01-01T00:00:00Z"})",
       "unknown variant `crash`, expected one of `user_interrupt`, `shutdown`, `deadline_exceeded`, "
       "`provider_failure`, `runtime_restart`, `runtime_failure`"},
      {"not a date-time", R"({"threadId":"t","turnId":"u","state":"failed","timestamp":"yesterday"})", "invalid date-time \"yesterday\": expected a four-digit year"},
      {"not an object", R"("running")", "invalid type: string \"running\", expected struct TurnLifecycleRecord"},
  };
  for (const Case& c : cases) {
    try {
      from_json_text<TurnLifecycleRecord>(c.text);
      // Reached when the text was read: a row that names an error fails here, as nothing was
      // thrown.
      EXPECT_EQ(c.error, nullptr) << c.name;
    } catch (const kelvo_base::JsonError& e) {
      // Has to come before the comparison below, because comparing a string with a null pointer is
      // undefined. A row that should have read but threw ends the test here with the reader's
      // message.
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

TEST(LifecycleRecords, SnapshotAndMetricsForms) {
  // The count stands apart from the list: two damaged records are reported beside one good one,
  // and the damaged ones leave no entry among the records.
  TurnLifecycleSnapshot snapshot{{make_record("u1", "2024-01-01T00:00:00Z")}, 2};
  const std::string text = to_json_string(snapshot);
  EXPECT_EQ(text,
            R"({"records":[{"threadId":"thread-1","turnId":"u1","state":"running","cleanup":"not_requested",)"
            R"("ownership":"runtime_task_only","timestamp":"2024-01-01T00:00:00Z"}],"corruptRecordCount":2})");
  EXPECT_EQ(from_json_text<TurnLifecycleSnapshot>(text), snapshot);
  // Neither key has a default, so even an empty list or a count of 0 must be written out to be
  // read again.
  EXPECT_THROW(from_json_text<TurnLifecycleSnapshot>(R"({"records":[]})"), kelvo_base::JsonError);
  EXPECT_THROW(from_json_text<TurnLifecycleSnapshot>(R"({"corruptRecordCount":0})"), kelvo_base::JsonError);

  // Counters that are not set start at 0 and are written as 0, so a reader finds each key whether
  // or not the event it counts has happened.
  LifecycleMetricsSnapshot metrics;
  metrics.shutdown_drain_count = 1;
  metrics.shutdown_drain_duration_ms_total = 250;
  metrics.provider_cleanup_unknown_count = 10;
  EXPECT_EQ(to_json_string(metrics),
            R"({"shutdownDrainCount":1,"cleanShutdownCount":0,"deadlineExceededCount":0,)"
            R"("persistenceFailedCount":0,"restartReconciliationCount":0,"lifecyclePersistenceFailureCount":0,)"
            R"("shutdownDrainDurationMsTotal":250,"providerCleanupConfirmedCount":0,)"
            R"("providerCleanupTimedOutCount":0,"providerCleanupUnknownCount":10})");
}

// The form made with shared texts is to_json's, value for value and byte
// for byte, whatever the records hold.
TEST(LifecycleRecords, SnapshotJsonWithSharedTextsIsTheSnapshotsForm) {
  // Departs from the defaults in each field that has one, and its time has both a fraction and an
  // offset.
  TurnLifecycleRecord interrupted = make_record("u2", "2024-01-01T00:00:01.5+02:00", TurnLifecycleState::Interrupted);
  interrupted.reason = TurnLifecycleReason::UserInterrupt;
  interrupted.cleanup = TurnCleanupState::TimedOut;
  interrupted.ownership = TurnCleanupOwnership::ProviderCleanupPending;
  // A second thread among records of the first: the form must give each record its own thread id,
  // not the one of its neighbour.
  TurnLifecycleRecord other_thread = make_record("u3", "2024-01-02T00:00:00Z", TurnLifecycleState::Failed);
  other_thread.thread_id = "thread-2";
  other_thread.reason = TurnLifecycleReason::ProviderFailure;
  // The quote and the line feed in the turn id need escapes in the text, while the thread id holds
  // a character past ASCII.
  TurnLifecycleRecord escaped = make_record("u\"4\n", "2024-01-03T00:00:00.123456789Z", TurnLifecycleState::Completed);
  escaped.thread_id = "thread-\u00e9";
  // Times whose texts the answer writes itself: the ends of the years it
  // writes, days around leap days and the epoch, fractions with and
  // without trailing zeros; and ones it leaves to the general writer.
  TurnLifecycleSnapshot times;
  // For example, 951782400 to 951868799 is the whole of 29 February 2000 and 951868800 the first
  // second of March. 253402300799 is the last second of year 9999, the latest that has a date-time
  // text.
  const std::int64_t seconds[] = {-62167219200, -62167219199, -62162208001, -86401, -86400, -1, 0, 1, 86399,
                                  951782400,    951868799,    951868800,    4107542399, 1709164800, 1709251199,
                                  1767225599,   253402300799, 253402214400, -2203891200, 1798930276};
  const std::uint32_t nanos[] = {0, 1, 10, 120, 500000000, 123456789, 999999999, 100000, 208785074};
  std::size_t n = 0;
  // Pairs each of the 20 seconds with each of the 9 fractions, which gives 180 records named t0 to
  // t179.
  for (const std::int64_t second : seconds) {
    for (const std::uint32_t nano : nanos) {
      TurnLifecycleRecord r = make_record("t" + std::to_string(n++), "2024-01-01T00:00:00Z");
      // The counter has already moved on when it is tested, so the name's number is one less than
      // the n seen here. Each seventh record gets an offset if its second lies strictly between
      // the two bounds: the first is t69, with n at 70 and second 1. Keeping away from the ends
      // means the offset cannot push the local date out of the range under test.
      const bool offset = n % 7 == 0 && second > 0 && second < 4107542399;
      r.timestamp = DateTime::from_unix(second, nano, offset ? std::int16_t{-150} : std::int16_t{0});
      times.records.push_back(std::move(r));
    }
  }
  const std::vector<TurnLifecycleSnapshot> cases = {
      {},
      times,
      {{make_record("u1", "2024-01-01T00:00:00Z")}, 0},
      {{make_record("u1", "2024-01-01T00:00:00Z"), interrupted, other_thread, make_record("u5", "2024-01-04T00:00:00Z"),
        escaped, make_record("u6", "2024-01-05T00:00:00Z", TurnLifecycleState::RecoveryNeeded)},
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const TurnLifecycleSnapshot& snapshot : cases) {
    // The call takes its snapshot by move, so it gets a copy and the original stays whole for the
    // three comparisons that follow.
    TurnLifecycleSnapshot taken = snapshot;
    const Json shared = turn_lifecycle_snapshot_json(std::move(taken));
    EXPECT_EQ(shared, kelvo_base::to_json(snapshot));
    EXPECT_EQ(to_json_string(shared), to_json_string(snapshot));
    EXPECT_EQ(kelvo_base::from_json<TurnLifecycleSnapshot>(shared), snapshot);
  }
}

TEST(TurnLifecycleRecord, PacksAsTurnScopedExtensionState) {
  // The thread and turn ids appear twice in the packed form, in the scope and inside the value.
  // Unpacking compares the two places, so packing must fill both from the same record.
  TurnLifecycleRecord r = make_record("u1", "2024-01-01T00:00:00Z", TurnLifecycleState::Completed);
  EXPECT_EQ(to_json_string(r.extension_state()),
            R"({"extension_id":"kelvo.lifecycle","key":"turn_lifecycle",)"
            R"("scope":{"Turn":{"thread_id":"thread-1","turn_id":"u1"}},"schema_version":1,)"
            R"("value":{"threadId":"thread-1","turnId":"u1","state":"completed","cleanup":"not_requested",)"
            R"("ownership":"runtime_task_only","timestamp":"2024-01-01T00:00:00Z"}})");
  EXPECT_EQ(TurnLifecycleRecord::from_extension_state(r.extension_state()), r);

  // A timestamp past year 9999 has no date-time text: nothing is packed.
  r.timestamp = DateTime::from_unix(253402300800);
  // 253402300800 is one second past the end of year 9999. The failure is added by hand after the
  // call, so returning normally fails the test, and an exception of an unrelated type is not
  // swallowed by the catch.
  try {
    r.extension_state();
    ADD_FAILURE() << "packed a record without a date-time text";
  } catch (const kelvo_base::Error&) {
  }
}

TEST(TurnLifecycleRecord, UnpackingChecksInOrder) {
  const ExtensionStateRecord good = stored(make_record("u1", "2024-01-01T00:00:00Z"));
  struct Case {
    const char* name;
    ExtensionStateRecord state;
    const char* error;  // nullptr: not a lifecycle record
  };
  // Each call changes a fresh copy of the good state, so a row differs from it in just what its
  // lambda sets and the rows do not add up.
  auto with = [&](auto change) {
    ExtensionStateRecord s = good;
    change(s);
    return s;
  };
  // Two outcomes are told apart. A state with another extension id or key is not a turn record and
  // gives nothing, while one that claims to be a turn record but breaks a rule throws. The scope's
  // turn and thread are each made wrong in a row of their own, so checking just one of them would
  // not pass.
  const Case cases[] = {
      {"other extension", with([](auto& s) { s.extension_id = "kelvo.goals"; }), nullptr},
      {"other key", with([](auto& s) { s.key = "turn_lifecycle_v2"; }), nullptr},
      {"corruption marker", turn_lifecycle_corruption_marker("thread-1", 3), nullptr},
      // The version is looked at before the value.
      {"schema version 2", with([](auto& s) { s.schema_version = 2; s.value = nullptr; }),
       "unsupported turn lifecycle schema version 2"},
      {"unreadable value", with([](auto& s) { s.value = Json{{"threadId", "thread-1"}}; }), "missing field `turnId`"},
      {"thread scope", with([](auto& s) { s.scope = extension_state::Thread{"thread-1"}; }),
       "turn lifecycle records must use turn scope"},
      {"scope of another turn", with([](auto& s) { s.scope = extension_state::Turn{"thread-1", "u2"}; }),
       "turn lifecycle record scope does not match its embedded thread and turn identifiers"},
      {"scope of another thread", with([](auto& s) { s.scope = extension_state::Turn{"thread-2", "u1"}; }),
       "turn lifecycle record scope does not match its embedded thread and turn identifiers"},
  };
  for (const Case& c : cases) {
    try {
      std::optional<TurnLifecycleRecord> r = TurnLifecycleRecord::from_extension_state(c.state);
      EXPECT_EQ(c.error, nullptr) << c.name;
      // No row here holds a usable record, so a call that returns must return nothing.
      EXPECT_FALSE(r.has_value()) << c.name;
    } catch (const kelvo_base::Error& e) {
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

// The record reader's answer for a stored value, as the record or its error.
std::string reader_answer(const Json& value) {
  try {
    return to_json_string(kelvo_base::from_json<TurnLifecycleRecord>(value));
  } catch (const kelvo_base::JsonError& e) {
    // The prefix keeps an error apart from a record's text, so the two answers can be compared as
    // plain strings.
    return std::string("error: ") + e.what();
  }
}

// The counterpart of the function above for a whole state. The answer "none" matches neither a
// record nor an error, so a state wrongly passed over shows up as a difference.
std::string unpacked_answer(const ExtensionStateRecord& state) {
  try {
    std::optional<TurnLifecycleRecord> record = TurnLifecycleRecord::from_extension_state(state);
    return record ? to_json_string(*record) : "none";
  } catch (const kelvo_base::Error& e) {
    return std::string("error: ") + e.what();
  }
}

// Values read off the stored form without the record reader must read as
// that reader reads them, whatever their shape, and fail with its words.
TEST(TurnLifecycleRecord, UnpackingReadsValuesAsTheRecordReader) {
  const std::string stamp = R"("timestamp":"2024-01-01T00:00:00.5+02:00")";
  // Opens with the ids that the state's scope also names, so a value that reads well passes the
  // scope check too. Otherwise the scope error would hide whether the two readers agree.
  const auto value = [&](std::string_view fields) {
    return std::string(R"({"threadId":"thread-1","turnId":"u1",)") + std::string(fields) + "}";
  };
  std::vector<std::string> values = {
      value(R"("state":"running","cleanup":"not_requested","ownership":"runtime_task_only",)" + stamp),
      value(R"("state":"failed","cleanup":"unknown","reason":"provider_failure","ownership":"provider_cleanup_pending",)" +
            stamp),
      value(R"("state":"completed",)" + stamp),
      value(R"("state":"completed","reason":null,)" + stamp),
      value(R"("extra":{"a":[1]},"state":"completed",)" + stamp),
      std::string(R"({"timestamp":"2024-01-01T00:00:00Z","state":"interrupted","turnId":"u1","threadId":"thread-1"})"),
      value(R"("state":"running",)" + stamp),
      value(R"("state":"running",)" + stamp),
      value(R"("state":"running","state":"failed",)" + stamp),
      value(R"("state":"running","cleanup":"requested","cleanup":"requested",)" + stamp),
      value(R"("state":"running",)" + stamp + "," + stamp),
      value(R"("state":"Running",)" + stamp),
      value(R"("state":1.0,)" + stamp),
      value(R"("state":{"running":null},)" + stamp),
      value(R"("state":"running","cleanup":null,)" + stamp),
      value(R"("state":"running","ownership":7,)" + stamp),
      value(R"("state":"running","reason":"bored",)" + stamp),
      value(R"("state":"running","reason":false,)" + stamp),
      value(R"("state":"running","timestamp":"2024-13-01T00:00:00Z")"),
      value(R"("state":"running","timestamp":1704067200)"),
      value(R"("state":"running","timestamp":null)"),
      value(R"("state":"running")"),
      value(stamp),
      std::string(R"({"turnId":"u1","state":"running",)") + stamp + "}",
      std::string(R"({"threadId":7,"turnId":"u1","state":"running",)") + stamp + "}",
      std::string(R"(["thread-1","u1","completed","completed","shutdown","provider_cleanup_pending","2024-01-01T00:00:00Z"])"),
      "{}",
      "null",
  };
  // Time texts in the written form and near it, each read as the reader
  // reads it or refused as it refuses it.
  for (const char* time : {"2027-01-04T23:04:36.208785074Z", "2024-02-29T23:59:59.5Z", "2023-02-29T00:00:00Z",
                           "1900-02-29T00:00:00Z", "2000-02-29T12:00:00.120Z", "2024-04-31T00:00:00Z",
                           "2024-04-30T00:00:00Z", "0000-01-01T00:00:00Z", "0000-03-01T00:00:00Z",
                           "9999-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.000000001Z", "1600-03-01T00:00:00Z",
                           "1970-01-01T00:00:00.0000000001Z", "1970-01-01T00:00:00.Z", "2024-01-01t10:00:00z",
                           "2024-01-01 10:00:00Z", "2024-01-01T10:00:60Z", "2024-12-31T23:59:60.999999999Z",
                           "2024-01-01T24:00:00Z", "2024-01-01T10:60:00Z", "2024-00-01T10:00:00Z",
                           "2024-01-00T10:00:00Z", "2024-13-01T10:00:00Z", "2024-01-01T10:00:00", "2024-01-01T10:00:00ZZ",
                           "2024-1-01T10:00:00Z", "2024-01-01T10:00:00-00:00", "2024-01-01T10:00:0aZ",
                           "2024-01-01T10:00:00.12a4Z", "2024-01-01T10:00:00,5Z"}) {
    // The rest of the record is in order, so the time text alone decides whether it is read.
    values.push_back(value(std::string(R"("state":"running","timestamp":")") + time + "\""));
  }
  for (const std::string& text : values) {
    ExtensionStateRecord state = stored(make_record("u1", "2024-01-01T00:00:00Z"));
    state.value = kelvo_base::parse_json_marking_duplicates(text);
    // Both answers come from the same parsed value, so a difference between them lies in the
    // reading and not in the parsing.
    const std::string expected = reader_answer(state.value);
    EXPECT_EQ(unpacked_answer(state), expected) << text;
  }
}

TEST(LatestTurnLifecycleRecords, NewestPerTurnByInstant) {
  const TurnLifecycleRecord first = make_record("u1", "2024-01-01T10:00:00Z", TurnLifecycleState::Running);
  const TurnLifecycleRecord same_time = make_record("u1", "2024-01-01T10:00:00Z", TurnLifecycleState::Completed);
  const TurnLifecycleRecord older = make_record("u1", "2024-01-01T09:00:00Z", TurnLifecycleState::Failed);
  // 12:00+02:00 is 10:00Z: earlier than 11:00Z although its text is larger.
  const TurnLifecycleRecord offset_early = make_record("u2", "2024-01-01T11:00:00Z", TurnLifecycleState::Completed);
  const TurnLifecycleRecord offset_late = make_record("u2", "2024-01-01T12:00:00+02:00", TurnLifecycleState::Failed);

  // The order of the list matters. The completed record for u1 follows the running one with the
  // same instant and takes its place, while the failed one comes later still but is an hour older
  // and changes nothing.
  const LatestTurnLifecycleRecords latest = latest_turn_lifecycle_records(
      {stored(first), stored(same_time), stored(older), stored(offset_early), stored(offset_late)});
  ASSERT_EQ(latest.records.size(), 2u);
  EXPECT_EQ(latest.records.at("u1"), same_time);     // ties go to the later one in the list
  EXPECT_EQ(latest.records.at("u2"), offset_early);  // an earlier instant never replaces
  EXPECT_EQ(latest.failed_count, 0u);
}

TEST(TurnLifecycleSnapshot, RecordsInByteOrderAndDamageCounted) {
  // The first two states claim to be turn records but break a rule, so each adds one to the
  // corrupt count. The other two belong to another extension or another key and are passed over
  // without being counted.
  ExtensionStateRecord bad_version = stored(make_record("u9", "2024-01-01T00:00:00Z"));
  bad_version.schema_version = 2;
  ExtensionStateRecord thread_scoped = stored(make_record("u8", "2024-01-01T00:00:00Z"));
  thread_scoped.scope = extension_state::Thread{"thread-1"};
  ExtensionStateRecord foreign = stored(make_record("u7", "2024-01-01T00:00:00Z"));
  foreign.extension_id = "other";
  ExtensionStateRecord other_key = stored(make_record("u6", "2024-01-01T00:00:00Z"));
  other_key.key = "turn_lifecycle_extra";

  const TurnLifecycleSnapshot snapshot = turn_lifecycle_snapshot({
      stored(make_record("b", "2024-01-01T00:00:00Z")),
      bad_version,
      stored(make_record("a", "2024-01-01T00:00:00Z")),
      thread_scoped,
      stored(make_record("B", "2024-01-01T00:00:00Z")),
      foreign,
      other_key,
      turn_lifecycle_corruption_marker("thread-1", 5),
  });
  std::vector<std::string> turns;
  for (const auto& r : snapshot.records) turns.push_back(r.turn_id);
  EXPECT_EQ(turns, (std::vector<std::string>{"B", "a", "b"}));  // upper case sorts first
  // 5 from the marker and 2 from the state with the wrong version and the one with the wrong
  // scope.
  EXPECT_EQ(snapshot.corrupt_record_count, 5u + 2u);

  EXPECT_EQ(turn_lifecycle_snapshot({}), (TurnLifecycleSnapshot{{}, 0}));
}

// A log of many turns with damage spread through it gives the snapshot that
// the plain fold of each record in turn gives: each turn's newest record by
// instant (a tie to the later), in turn-id order, every unusable one counted.
// The ids share long beginnings, are shorter than others' beginnings and
// hold bytes past ASCII, as byte order has to see them.
TEST(TurnLifecycleSnapshot, AgreesWithTheRecordByRecordFold) {
  std::vector<ExtensionStateRecord> states;
  // The first two are the same instant, since 12:00+02:00 is 10:00Z. The third is one nanosecond
  // earlier and the fourth one later, so comparing texts or whole seconds would pick wrong
  // records.
  const char* stamps[] = {"2024-01-01T10:00:00Z", "2024-01-01T12:00:00+02:00", "2024-01-01T09:59:59.999999999Z",
                          "2024-01-01T10:00:00.000000001Z"};
  const char* turns[] = {"turn-0",          "turn-10",         "turn-1",  "t",        "T",
                         "turn-12345678-b", "turn-12345678-a", "turn-1234567", "turn-123456789", "turn-\u00e9",
                         "turn-\u00e9a",   "turn-~",          "turn-2"};
  // Twenty groups of three, each for one turn. As 7 and 13 share no factor, the first 13 groups
  // reach each turn once and the last 7 return to earlier ones: i from 3 to 5 gives index 7, and i
  // of 39 is back at index 0.
  for (int i = 0; i < 60; ++i) {
    // Runs of one turn in a row, and turns that come back later.
    const std::string turn = turns[(i / 3 * 7) % 13];
    // The remainders stay within the six states, five cleanups and six reasons, so each cast gives
    // a named value. They have to follow if one of these enums gets shorter.
    TurnLifecycleRecord r = make_record(turn, stamps[i % 4], static_cast<TurnLifecycleState>(i % 6));
    r.cleanup = static_cast<TurnCleanupState>(i % 5);
    if (i % 3 == 0) r.reason = static_cast<TurnLifecycleReason>(i % 6);
    ExtensionStateRecord s = stored(r);
    // Version damage falls on 5, 16, 27, 38 and 49, scope damage on 3, 20, 37 and 54. No index is
    // hit twice, so each spoiled state counts once.
    if (i % 11 == 5) s.schema_version = 2;
    if (i % 17 == 3) s.scope = extension_state::Turn{"thread-1", "elsewhere"};
    // Not damage: a readable value in array form, whose time is about an hour past the four
    // stamps, so it wins its turn. The ones at 4 and 42 share a turn and an instant, and the later
    // takes the place.
    if (i % 19 == 4) s.value = kelvo_base::parse_json(R"(["thread-1",")" + turn + R"(","failed","unknown",null,"runtime_task_only","2024-01-01T11:00:00Z"])");
    // Needs the value to be an object still. The line above makes arrays at 4, 23 and 42, this one
    // runs at 6, 29 and 52, so they do not meet; new divisors must keep them apart.
    if (i % 23 == 6) s.value.get_object().insert_or_assign("state", Json("lost"));
    if (i % 29 == 7) s.key = "other";
    states.push_back(std::move(s));
    if (i % 31 == 8) states.push_back(turn_lifecycle_corruption_marker("thread-1", 2));
  }
  // The map compares its string keys as unsigned bytes, so walking it later gives the records in
  // the byte order the snapshot promises, with bytes past ASCII after the plain letters.
  std::map<std::string, TurnLifecycleRecord> newest;
  std::uint64_t failed = 0;
  std::uint64_t markers = 0;
  for (const ExtensionStateRecord& s : states) {
    // Adds 2 without reading the value, because the markers in this list were built with that
    // count. The two constants must change together.
    if (s.key == kTurnLifecycleCorruptionKey) markers += 2;
    if (s.extension_id != kLifecycleExtensionId || s.key != kTurnLifecycleKey) continue;
    // Wrong version, unreadable value and mismatched scope all end in the one catch below, so a
    // state adds at most one to the count however much is wrong with it.
    try {
      if (s.schema_version != kTurnLifecycleSchemaVersion) throw kelvo_base::Error("version");
      TurnLifecycleRecord r = kelvo_base::from_json<TurnLifecycleRecord>(s.value);
      const auto& scope = std::get<extension_state::Turn>(s.scope);
      if (scope.turn_id != r.turn_id || scope.thread_id != r.thread_id) throw kelvo_base::Error("scope");
      auto it = newest.find(r.turn_id);
      if (it == newest.end()) {
        newest.emplace(r.turn_id, r);
      } else if (r.timestamp >= it->second.timestamp) {
        it->second = r;
      }
    } catch (const std::exception&) {
      ++failed;
    }
  }
  TurnLifecycleSnapshot expected;
  for (const auto& [turn, record] : newest) expected.records.push_back(record);
  expected.corrupt_record_count = markers + failed;
  // Guards the test itself: if the damage above stopped taking effect, the comparisons would still
  // hold but prove nothing about counting. With these indices 12 states fail and the two markers
  // add 4, so the snapshot counts 16.
  ASSERT_GT(failed, 0u);
  EXPECT_EQ(turn_lifecycle_snapshot(states), expected);
  const LatestTurnLifecycleRecords latest = latest_turn_lifecycle_records(states);
  EXPECT_EQ(latest.records, newest);
  // This result counts the 12 unusable states alone; the markers' 4 enter in the snapshot.
  EXPECT_EQ(latest.failed_count, failed);
}

TEST(TurnLifecycleSnapshot, MarkerValues) {
  struct Case {
    const char* value;
    std::uint64_t adds;
  };
  // A whole count from 0 up is taken as it is, so a marker may add nothing. A value without such a
  // count still stands for some damage and adds 1 instead of being dropped or throwing.
  const Case cases[] = {
      {R"({"count":0})", 0}, {R"({"count":5})", 5},     {R"({})", 1},      {R"({"count":-1})", 1},
      {R"({"count":2.5})", 1}, {R"({"count":"3"})", 1}, {R"([5])", 1},     {R"(null)", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(turn_lifecycle_snapshot({marker_with_value(kelvo_base::parse_json(c.value))}).corrupt_record_count,
              c.adds)
        << c.value;
  }
  // Neither the scope nor the version of a marker is checked.
  ExtensionStateRecord odd = turn_lifecycle_corruption_marker("thread-1", 4);
  odd.scope = extension_state::Global{};
  odd.schema_version = 7;
  EXPECT_EQ(turn_lifecycle_snapshot({odd}).corrupt_record_count, 4u);
}

TEST(TurnLifecycleSnapshot, CorruptCountSaturates) {
  ExtensionStateRecord bad = stored(make_record("u1", "2024-01-01T00:00:00Z"));
  bad.schema_version = 9;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The largest count plus 3 plus the one bad state would wrap around to 3. The sum has to stay at
  // the largest value through both kinds of addition, the marker's and the single record's.
  const TurnLifecycleSnapshot snapshot = turn_lifecycle_snapshot(
      {turn_lifecycle_corruption_marker("thread-1", max), turn_lifecycle_corruption_marker("thread-1", 3), bad});
  EXPECT_EQ(snapshot.corrupt_record_count, max);
}

TEST(TurnLifecycleCorruptionMarker, Form) {
  // The marker is scoped to the thread and names no turn, which also keeps it apart from the
  // turn-scoped records it is stored among.
  EXPECT_EQ(to_json_string(turn_lifecycle_corruption_marker("thread-1", 3)),
            R"({"extension_id":"kelvo.lifecycle","key":"turn_lifecycle_corruption",)"
            R"("scope":{"Thread":{"thread_id":"thread-1"}},"schema_version":1,"value":{"count":3}})");
}

}  // namespace
}  // namespace kelvo_api::lifecycle
