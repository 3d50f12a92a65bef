/*
 * Pins the validation rules of the task ledger and the JSON forms of its snapshot and update
 * event. A table of small ledgers is run through a helper that returns the error text or an empty
 * string, which fixes both the wording and the failure reported when several rules are broken. The
 * JSON tests cover reading items as objects or as positional arrays, while writing gives objects.
 * The status alias S and the task helper keep the tables short.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/task_ledger.hpp"

namespace kelvo_api::task_ledger {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;
using S = TaskLedgerStatus;

// Arguments follow the member order. Evidence is unset by default, which differs from the set but
// empty string used in one row below.
TaskLedgerItem task(std::string id, std::string content, S status, std::optional<std::string> evidence = {}) {
  return {std::move(id), std::move(content), status, std::move(evidence)};
}

// "" when the snapshot passes, else the error's message.
std::string failure(const std::vector<TaskLedgerItem>& tasks, bool require_evidence) {
  try {
    // validate reports by throwing, so getting past this call means that the ledger passed. Other
    // exception types are not caught and fail the test.
    TaskLedgerSnapshot{tasks}.validate(require_evidence);
    return "";
  } catch (const TaskLedgerError& e) {
    return e.what();
  }
}

TEST(TaskLedgerValidation, FirstFailureWins) {
  struct Case {
    const char* name;
    std::vector<TaskLedgerItem> tasks;
    bool require_evidence;
    const char* error;
  };
  const Case cases[] = {
      {"empty ledger", {}, true, ""},
      {"blank id", {task("   ", "c", S::Pending)}, false, "task ledger id must not be empty"},
      {"id before content", {task("", "", S::Pending)}, false, "task ledger id must not be empty"},
      {"blank content (unicode space)", {task("1", "\u3000\u00a0\n", S::Pending)}, false,
       "task ledger content must not be empty"},
      {"ids differing in a blank", {task("a", "c", S::Pending), task(" a", "c", S::Pending)}, false, ""},
      {"duplicate id", {task("task-1", "c", S::Pending), task("x", "c", S::Blocked), task("task-1", "d", S::Pending)},
       false, "duplicate task ledger id \"task-1\""},
      {"own failure before duplicate", {task("a", "c", S::Pending), task("a", " ", S::Pending)}, false,
       "task ledger content must not be empty"},
      {"completed without evidence, not required", {task("a", "c", S::Completed)}, false, ""},
      {"completed without evidence", {task("a", "c", S::Completed)}, true,
       "completed task ledger item \"a\" requires evidence"},
      {"evidence only blanks", {task("a", "c", S::Completed, "\n \n")}, true,
       "completed task ledger item \"a\" requires evidence"},
      {"pending with empty evidence", {task("a", "c", S::Pending, "")}, true, ""},
      {"one in progress", {task("a", "c", S::InProgress), task("b", "c", S::Completed, "log")}, true, ""},
      {"two in progress", {task("a", "c", S::InProgress), task("b", "c", S::Pending), task("c", "c", S::InProgress)},
       false, "task ledger accepts at most one in_progress task"},
      {"empty content before in-progress rule",
       {task("a", "c", S::InProgress), task("b", "", S::Pending), task("c", "c", S::InProgress)}, false,
       "task ledger content must not be empty"},
      {"quoted id escapes", {task("say \"hi\"\\", "c", S::Completed)}, true,
       "completed task ledger item \"say \\\"hi\\\"\\\\\" requires evidence"},
      {"control characters", {task("t\tab\n\x01", "c", S::Pending), task("t\tab\n\x01", "c", S::Pending)}, false,
       "duplicate task ledger id \"t\\tab\\n\\u{1}\""},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.tasks, c.require_evidence), c.error) << c.name;
}

TEST(TaskLedgerValidation, ErrorCarriesKindAndSubject) {
  try {
    TaskLedgerSnapshot{{task("a", "c", S::Completed)}}.validate(true);
    FAIL() << "accepted";
  } catch (const TaskLedgerError& e) {
    EXPECT_EQ(e.kind(), TaskLedgerErrorKind::MissingEvidence);
    // The subject is the bare id, without the quotes and escapes it gets in the message.
    EXPECT_EQ(e.subject(), "a");
  }
  // An item can be validated alone. The flag governs just the evidence rule; the empty id in the
  // next check is refused even with false.
  EXPECT_NO_THROW(task("a", "c", S::Completed).validate(false));
  EXPECT_THROW(task("", "c", S::Pending).validate(false), TaskLedgerError);
}

TEST(TaskLedgerSnapshot, CompletedCount) {
  EXPECT_EQ(TaskLedgerSnapshot{}.completed_count(), 0u);
  // The blocked task is not counted, which leaves two of three.
  const TaskLedgerSnapshot s{{task("a", "c", S::Completed), task("b", "c", S::Blocked), task("c", "c", S::Completed)}};
  EXPECT_EQ(s.completed_count(), 2u);
}

TEST(TaskLedgerJson, FormsAndRefusals) {
  // The array form lists id, content, status and evidence in that order, and evidence may be
  // missing at the end, as in the third item. A null evidence and a missing one are both written
  // without the key.
  const TaskLedgerSnapshot s = from_json_text<TaskLedgerSnapshot>(
      R"({"tasks":[{"id":"1","content":"c","status":"in_progress","evidence":null,"note":1},["2","d","completed","ran tests"],)"
      R"(["3","e","blocked"]]})");
  EXPECT_EQ(to_json_string(s),
            R"({"tasks":[{"id":"1","content":"c","status":"in_progress"},{"id":"2","content":"d","status":"completed","evidence":"ran tests"},)"
            R"({"id":"3","content":"e","status":"blocked"}]})");
  // The outer array is the snapshot in positional form and the inner one its empty task list.
  EXPECT_EQ(from_json_text<TaskLedgerSnapshot>(R"([[]])").tasks.size(), 0u);

  struct Case {
    const char* text;
    const char* error;
  };
  // Two elements are too few because status is still missing; the message names the full count of
  // 4, though three are enough to read an item. A repeated key is refused, so neither value of id
  // silently wins.
  const Case cases[] = {
      {R"({"tasks":[{"id":"1","content":"c","status":"done"}]})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`, `blocked`"},
      {R"({"tasks":[{"id":"1","content":"c","status":"in-progress"}]})",
       "unknown variant `in-progress`, expected one of `pending`, `in_progress`, `completed`, `blocked`"},
      {R"({"tasks":[["1","c"]]})", "invalid length 2, expected struct TaskLedgerItem with 4 elements"},
      {R"([])", "invalid length 0, expected struct TaskLedgerSnapshot with 1 elements"},
      {R"({})", "missing field `tasks`"},
      {R"({"tasks":[{"id":"1","id":"2","content":"c","status":"pending"}]})", "duplicate field `id`"},
      {R"({"tasks":["x"]})", "invalid type: string \"x\", expected struct TaskLedgerItem"},
      {R"("x")", "invalid type: string \"x\", expected struct TaskLedgerSnapshot"},
  };
  for (const Case& c : cases) {
    try {
      (void)from_json_text<TaskLedgerSnapshot>(c.text);
      // Does not end the test, so the rows after this one are still tried.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
}

TEST(TaskLedgerUpdated, EveryKeyWritten) {
  // completed_count is stored in the event and set by hand here, to agree with the one completed
  // task.
  TaskLedgerUpdated e{"t", "u", {task("1", "c", S::Completed, "ok")}, 1, kelvo_base::DateTime::from_unix(0)};
  const std::string text = to_json_string(e);
  EXPECT_EQ(text,
            R"({"thread_id":"t","turn_id":"u","tasks":[{"id":"1","content":"c","status":"completed","evidence":"ok"}],)"
            R"("completed_count":1,"timestamp":"1970-01-01T00:00:00Z"})");
  // Reading the written text must restore the event in full, evidence and timestamp included.
  EXPECT_EQ(from_json_text<TaskLedgerUpdated>(text), e);
}

}  // namespace
}  // namespace kelvo_api::task_ledger
