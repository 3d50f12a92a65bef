// A long record (an answer of many megabytes, a stream's chunks) goes to its
// log in pieces as its text is made: the line must be the one the whole text
// would give, numbered like any other, and a failure part way leaves the log
// as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <string>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/store_fixture.hpp"

namespace kelvo_ext_jsonl_thread_store::testing {
namespace {

namespace th = kelvo_api::thread;
namespace tr = kelvo_api::transcript;

// About `bytes` of text with escapes and characters of several bytes, so
// that pieces are cut inside runs that need care.
std::string long_text(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "line \"quoted\"\tand caf\xc3\xa9 \xe2\x82\xac\n";
  return text;
}

// A Chat Completions stream's kept chunks: many small members.
kelvo_base::Json chunks(std::size_t count) {
  kelvo_base::JsonArray list;
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back(kelvo_base::Json{
        {"id", "chatcmpl-1"},
        {"choices", kelvo_base::Json::array({kelvo_base::Json{{"delta", kelvo_base::Json{{"content", long_text(100)}}}}})}});
  }
  return kelvo_base::Json{{"chunks", kelvo_base::Json(std::move(list))}};
}

std::string line_of(const auto& record) { return kelvo_base::to_json_string(kelvo_base::to_json(record)) + "\n"; }

TEST_F(StoreTest, LongRecordsAreStoredAsTheirWholeTextWouldBe) {
  create("t1");
  const fs::path events = thread_path("t1") / "events.jsonl";
  const fs::path items = thread_path("t1") / "item_events.jsonl";
  const std::vector<kelvo_api::events::EventEnvelope> envelopes = {
      transcript_item_appended("t1", "u1", at(2), tr::TranscriptItem{tr::AssistantMessage{long_text(300'000), "final_answer"}}),
      transcript_item_appended("t1", "u1", at(3), tr::TranscriptItem{tr::ProviderMetadata{chunks(3'000)}}),
      transcript_item_appended("t1", "u1", at(4), tr::TranscriptItem{tr::AssistantMessage{"short", std::nullopt}}),
  };
  std::string expected;
  for (const auto& envelope : envelopes) {
    run(store_->append_event("t1", envelope));
    expected += line_of(envelope);
  }
  EXPECT_EQ(read(events), expected);

  // An event's payload writes itself into the record's buffer: it spills
  // through the record's sink too, so no piece holds the whole tree.
  std::size_t largest = 0;
  std::string buffer;
  (void)store::append_jsonl_record(
      events, "event", "serialize event record", buffer,
      [&](std::string& out, const kelvo_base::detail::JsonSpill& spill) {
        const kelvo_base::detail::JsonSpill measured = [&](std::string_view piece) {
          largest = std::max(largest, piece.size());
          spill(piece);
        };
        kelvo_base::write_json_direct(out, envelopes[1], measured);
      },
      false, false);
  expected += line_of(envelopes[1]);
  EXPECT_EQ(read(events), expected);
  EXPECT_GT(largest, 0u);
  EXPECT_LT(largest, 2 * kelvo_base::detail::kJsonSpillPiece);

  // Another process numbered the log on meanwhile: a long record is stored
  // after its numbers, its text changed to match.
  const th::ThreadItemEvent theirs = item_event("t1", "u1", 40, at(5), th::ItemDelta{"m1", th::AgentMessageText{"x", std::nullopt}});
  run(store_->append_numbered_item_event("t1", item_event("t1", "u1", 1, at(5), th::ItemDelta{"m1", th::AgentMessageText{"a", std::nullopt}})));
  append_raw(items, line_of(theirs));
  th::ThreadItemEvent message =
      item_event("t1", "u1", 2, at(6), th::ItemCompleted{th::AgentMessage{"m1", long_text(200'000), std::nullopt, std::nullopt}});
  th::ThreadItemEvent raw = item_event("t1", "u1", 3, at(7), th::ItemCompleted{th::Raw{"r1", chunks(2'000), std::nullopt}});
  EXPECT_EQ(run(store_->append_numbered_item_event("t1", message)), 41u);
  EXPECT_EQ(run(store_->append_numbered_item_event("t1", raw)), 42u);
  message.seq = 41;
  raw.seq = 42;
  const std::string log = read(items);
  ASSERT_GT(log.size(), 400'000u);
  EXPECT_TRUE(log.ends_with(line_of(theirs) + line_of(message) + line_of(raw)));
}

// The writer fails after pieces went down, or a write fails part way: the
// log is cut back to what it held, and the next record follows on.
TEST_F(StoreTest, ALongRecordThatFailsPartWayLeavesTheLogAsItWas) {
  create("t1");
  const fs::path log = thread_path("t1") / "events.jsonl";
  const auto first = turn_started("t1", "u1", at(1));
  run(store_->append_event("t1", first));
  const std::string before = read(log);
  const std::string text = long_text(500'000);

  const auto failing = [&](std::string& out, const kelvo_base::detail::JsonSpill& spill) {
    kelvo_base::write_json_direct(out, text, spill);
    throw std::runtime_error("no more");
  };
  std::string buffer;
  try {
    (void)store::append_jsonl_record(log, "event", "serialize event record", buffer, failing, false, false);
    ADD_FAILURE() << "the writer's failure was not passed on";
  } catch (const kelvo_base::Error& error) {
    EXPECT_EQ(error.format_chain(), "serialize event record: no more");
  }
  EXPECT_EQ(read(log), before);

  // A file size limit a little past the log's end: the first pieces go
  // down, a later one is refused (EFBIG, the signal ignored). Set on this
  // process and put back, rather than in a forked child: a child forked
  // from a process with running threads can stop on a lock one of them held.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto handler = std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{static_cast<rlim_t>(before.size() + 100'000), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string message = "no failure";
  try {
    std::string out;
    (void)store::append_jsonl_record(
        log, "event", "serialize event record", out,
        [&](std::string& into, const kelvo_base::detail::JsonSpill& spill) { kelvo_base::write_json_direct(into, text, spill); },
        false, false);
  } catch (const kelvo_base::Error& error) {
    message = error.format_chain();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, handler);
  EXPECT_TRUE(message.starts_with("append event record to ") && message.ends_with("File too large (os error 27)"))
      << message;
  EXPECT_EQ(read(log), before);

  const auto second = turn_started("t1", "u2", at(2));
  run(store_->append_event("t1", second));
  EXPECT_EQ(read(log), before + line_of(second));
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::testing
