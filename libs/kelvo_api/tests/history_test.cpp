/*
 * Checks the stored form of a turn in a thread's history by reading JSON text, writing the record
 * back and comparing strings. One table covers the accepted forms, including shorter or reordered
 * input that comes out in the full standard form, and another covers the refused ones with their
 * messages. The status names are tested separately in both directions.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/thread_history.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::thread::history {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

// Spliced into the finished turn below. The text must match the writer's key order exactly, as
// that row expects its input back unchanged.
constexpr const char* kUsage =
    R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cached_prompt_tokens":2,)"
    R"("cache_creation_prompt_tokens":0,"reasoning_tokens":1})";

// Reading each text and writing the record back gives `written`.
TEST(ThreadHistoryTurn, ReadsAndWritesTheStoredForm) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;  // empty: the text itself
  };
  // Serves as an input and as the expected output of three other rows, since the writer fills in
  // null for absent values and fixes the key order.
  const std::string open_turn =
      R"({"turn_id":"u1","created_at":"2024-05-01T10:00:00Z","completed_at":null,"status":"inProgress",)"
      R"("error":null,"usage":null,"finish_reason":null,"items":[]})";
  // The finished turn keeps its fraction and its +02:00 offset when written. In the array form the
  // values stand in the order the keys are written, so moving a field would change the meaning of
  // such input.
  const Case cases[] = {
      {"open turn, every absent value null", open_turn, ""},
      {"finished turn",
       std::string(R"({"turn_id":"u2","created_at":"2024-05-01T10:00:00.25+02:00","completed_at":"2024-05-01T10:05:00Z",)"
                   R"("status":"failed","error":"provider unavailable","usage":)") +
           kUsage +
           R"(,"finish_reason":"stop","items":[{"type":"agentMessage","id":"m1","text":"hi","status":"completed"}]})",
       ""},
      {"missing optional keys read as absent",
       R"({"turn_id":"u1","created_at":"2024-05-01T10:00:00Z","completed_at":null,"status":"inProgress","items":[]})",
       open_turn},
      {"keys in any order, unknown keys ignored",
       R"({"items":[],"extra":{"a":1},"status":"inProgress","completed_at":null,"created_at":"2024-05-01T10:00:00Z","turn_id":"u1"})",
       open_turn},
      {"array of the fields in order",
       R"(["u1","2024-05-01T10:00:00Z",null,"inProgress",null,null,null,[]])", open_turn},
  };
  for (const Case& c : cases) {
    // Declared outside the macro so that the parsed turn can still be used by the comparison
    // below.
    ThreadHistoryTurn turn;
    ASSERT_NO_THROW(turn = from_json_text<ThreadHistoryTurn>(c.text)) << c.name;
    // An empty written field means that the input is already in standard form and must come back
    // unchanged.
    EXPECT_EQ(to_json_string(turn), c.written.empty() ? c.text : c.written) << c.name;
  }
}

TEST(ThreadHistoryTurn, StatusStrings) {
  // Each pair is tested for writing and for reading, so the two directions cannot drift apart.
  const std::pair<ThreadHistoryTurnStatus, const char*> statuses[] = {
      {ThreadHistoryTurnStatus::InProgress, R"("inProgress")"},
      {ThreadHistoryTurnStatus::Completed, R"("completed")"},
      {ThreadHistoryTurnStatus::Failed, R"("failed")"},
      {ThreadHistoryTurnStatus::Interrupted, R"("interrupted")"},
  };
  for (const auto& [status, text] : statuses) {
    EXPECT_EQ(to_json_string(status), text);
    EXPECT_EQ(from_json_text<ThreadHistoryTurnStatus>(text), status);
  }
}

TEST(ThreadHistoryTurn, RefusedForms) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // completed_at may be null but its key is required, while error, usage and finish_reason may be
  // missing altogether, as the table above shows. A repeated key is refused even when both values
  // agree.
  const Case cases[] = {
      {"completed_at must be present, even as null",
       R"({"turn_id":"u","created_at":"2024-05-01T10:00:00Z","status":"completed","items":[]})",
       "missing field `completed_at`"},
      {"items are required",
       R"({"turn_id":"u","created_at":"2024-05-01T10:00:00Z","completed_at":null,"status":"completed"})",
       "missing field `items`"},
      {"no turn id", R"({"created_at":"2024-05-01T10:00:00Z","completed_at":null,"status":"completed","items":[]})",
       "missing field `turn_id`"},
      {"no status", R"({"turn_id":"u","created_at":"2024-05-01T10:00:00Z","completed_at":null,"items":[]})",
       "missing field `status`"},
      {"unknown status",
       R"({"turn_id":"u","created_at":"2024-05-01T10:00:00Z","completed_at":null,"status":"cancelled","items":[]})",
       "unknown variant `cancelled`, expected one of `inProgress`, `completed`, `failed`, `interrupted`"},
      {"key given twice",
       R"({"turn_id":"u","created_at":"2024-05-01T10:00:00Z","completed_at":null,"status":"failed","status":"failed","items":[]})",
       "duplicate field `status`"},
  };
  for (const Case& c : cases) {
    try {
      (void)from_json_text<ThreadHistoryTurn>(c.text);
      // Without this, a text that was wrongly accepted would pass unnoticed, because the message
      // is compared only in the handler.
      ADD_FAILURE() << c.name << ": read";
    } catch (const kelvo_base::JsonError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvo_api::thread::history
