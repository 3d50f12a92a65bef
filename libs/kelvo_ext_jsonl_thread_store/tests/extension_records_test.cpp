/*
 * Holds a quick parser for stored extension-state lines against the general JSON record reader,
 * which serves as the reference. One test runs a table of single lines, valid and broken, through
 * both readers and compares what they give back. The other reads 300 lines into one growing list,
 * then compares each record with the reference and with the text it came from. Order matters in
 * both: texts met in earlier lines may be shared by later records, so lines that repeat a text are
 * placed after the line that brings it.
 */
#include "kelvo_ext_jsonl_thread_store/store/extension_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/line_edit.hpp"

namespace kelvo_ext_jsonl_thread_store::store {
namespace {

namespace es = kelvo_api::extension_state;

// Turns the reader's exception into an empty optional, so that a refused line can be compared as a
// plain value with what the quick reader gives.
std::optional<es::ExtensionStateRecord> full_read(std::string_view line) {
  try {
    return kelvo_base::from_json_text<es::ExtensionStateRecord>(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The quick reader's record of a line, or nothing where it leaves the line
// to the full reader: then the list it appends to is as it was.
std::optional<es::ExtensionStateRecord> quick_read(std::string_view line) {
  // The list starts with one record in it, because an empty list could not show a refused read
  // that cleared or changed what was already there.
  const es::ExtensionStateRecord before{"kept", "k", es::Global{}, 3, kelvo_base::Json("v")};
  std::vector<es::ExtensionStateRecord> into = {before};
  if (!read_extension_record(line, into)) {
    EXPECT_EQ(into, std::vector<es::ExtensionStateRecord>{before});
    return std::nullopt;
  }
  // A line that is taken adds exactly one record, behind the one already there, which must be
  // untouched.
  EXPECT_EQ(into.size(), 2u);
  EXPECT_EQ(into.front(), before);
  return into.back();
}

// A record line is read straight into its record only where the record
// reader takes it, and then to the same record; any other line is left to
// the record reader.
TEST(ExtensionRecordsTest, ALineIsTakenOnlyWhereTheRecordReaderTakesItAndReadsAlike) {
  const std::string value = R"({"threadId":"t1","state":"running","n":-3,"cost":0.00012,"e":1e300,"whole":2.0,)"
                            R"("big":18446744073709551615,"on":true,"off":null,"list":[1,"two",[],{},{"x":"\u00e9"}]})";
  // Pastes its arguments in as raw JSON, which is how malformed versions such as 1.0, "1" in
  // quotes or 01 get into a line. An empty v means the large default value, so a line with no
  // value at all has to be made by editing a finished line instead.
  const auto line = [&](std::string_view scope, std::string_view version = "1", std::string_view v = {}) {
    return R"({"extension_id":"kelvo.lifecycle","key":"turn_lifecycle","scope":)" + std::string(scope) +
           R"(,"schema_version":)" + std::string(version) + R"(,"value":)" + std::string(v.empty() ? value : v) + "}";
  };
  const std::string turn = R"({"Turn":{"thread_id":"t1","turn_id":"u1"}})";
  const std::string flat = R"({"threadId":"t1","turnId":"u1","state":"running","timestamp":"2026-01-02T03:04:05Z"})";
  // Twenty different keys, k0 to k19, with the same short text: an object with many more members
  // than the other flat ones here.
  std::string many = "{";
  for (int i = 0; i < 20; ++i) many += (i == 0 ? "" : ",") + ("\"k" + std::to_string(i) + "\":\"v\"");
  many += "}";
  // The base for the edited cases. Their search texts must match this line's spelling exactly, so
  // a change to the layout in the lambda above has to be carried into them.
  const std::string written = line(turn);
  // The last field says whether the quick reader is expected to take the line. Limits come in
  // pairs: version 4294967295 (2^32-1) is taken and 4294967296 is left. Keep the order of the
  // long-text cases: the 29-character text comes four times, then once with only its last letter
  // changed, then under another key, so sharing by length or by position alone would give a wrong
  // record.
  const std::vector<LineCase> cases = {
      {"a turn's record", written, true},
      {"a thread's", line(R"({"Thread":{"thread_id":"t1"}})"), true},
      {"a workspace's", line(R"({"Workspace":{"workspace":"/w \"q\""}})"), true},
      {"global", line(R"("Global")"), true},
      {"an array value", line(turn, "1", "[1,{\"a\":[]}]"), true},
      {"the widest version", line(turn, "4294967295"), true},
      {"keys in another order",
       R"({"value":{"a":1},"schema_version":0,"scope":"Global","key":"k","extension_id":"e"})", true},
      {"escaped keys and texts",
       R"({"ext\u0065nsion_id":"e\n","key":"k\u00e9","scope":{"Turn":{"turn_id":"u","thread_id":"t"}},)"
       R"("schema_version":1,"value":{"k\"":"\u00e9\t"}})",
       true},
      {"space around", " { \"extension_id\" : \"e\" , \"key\":\"k\",\"scope\":\"Global\",\"schema_version\":1,"
                       "\"value\":{ } } ",
       true},
      {"a value with a key twice", line(turn, "1", R"({"a":1,"a":2})"), false},
      {"a value that is a string", line(turn, "1", R"("text")"), false},
      {"a value that is null", line(turn, "1", "null"), false},
      {"an unknown field", replaced(written, "\"key\"", "\"extra\":1,\"key\""), false},
      {"a field twice", replaced(written, "\"key\"", "\"key\":\"a\",\"key\""), false},
      {"no value", replaced(written, ",\"value\":" + value, ""), false},
      {"no scope", replaced(written, "\"scope\":" + turn + ",", ""), false},
      {"a version beyond 32 bits", line(turn, "4294967296"), false},
      {"a negative version", line(turn, "-1"), false},
      {"a fractional version", line(turn, "1.0"), false},
      {"a quoted version", line(turn, "\"1\""), false},
      {"a turn without its id", line(R"({"Turn":{"thread_id":"t1"}})"), false},
      {"a thread with a turn id", line(R"({"Thread":{"thread_id":"t1","turn_id":"u1"}})"), false},
      {"a scope field unknown", line(R"({"Turn":{"thread_id":"t1","turn_id":"u1","x":1}})"), false},
      {"a scope field twice", line(R"({"Turn":{"thread_id":"t1","thread_id":"t2","turn_id":"u1"}})"), false},
      {"two scope tags", line(R"({"Thread":{"thread_id":"t1"},"Turn":{"thread_id":"t1","turn_id":"u1"}})"), false},
      {"an empty scope", line("{}"), false},
      {"an unknown scope", line(R"("Elsewhere")"), false},
      {"global as an object", line(R"({"Global":null})"), false},
      {"a scope tag on a string", line(R"({"Turn":"u1"})"), false},
      {"a number for a text", replaced(written, "\"kelvo.lifecycle\"", "7"), false},
      {"a value integer beyond 64 bits", line(turn, "1", R"({"a":18446744073709551616})"), false},
      {"no UTF-8", replaced(written, "\"running\"", "\"run\xff\""), false},
      {"two records", written + written, false},
      {"cut off", written.substr(0, written.size() - 5), false},
      {"not an object", "[1]", false},
      // A lifecycle record's own shape: a value of texts only.
      {"texts only", line(turn, "1", flat), true},
      {"texts only, global", line(R"("Global")", "7", flat), true},
      {"texts only, a thread's", line(R"({"Thread":{"thread_id":"t1"}})", "1", flat), true},
      {"texts only, a workspace's", line(R"({"Workspace":{"workspace":"/w"}})", "1", flat), true},
      {"texts only, empty", line(turn, "1", "{}"), true},
      {"texts only, one given twice", line(turn, "1", R"({"a":"x","b":"y","a":"z"})"), false},
      {"texts only, many", line(turn, "1", many), true},
      {"texts only, escaped", line(turn, "1", R"({"a":"x\ty","b\u0041":"\u00e9"})"), true},
      {"texts only, beyond ASCII", line(turn, "1", "{\"a\":\"\xc3\xa9\"}"), true},
      // One after the other: a long text that came in the records before is
      // shared with them, only where it is the same.
      {"texts only, long texts", line(turn, "1", R"({"a":"a text too long to sit inside","b":"x"})"), true},
      {"texts only, the same again", line(turn, "1", R"({"a":"a text too long to sit inside","b":"x"})"), true},
      {"texts only, a third time", line(turn, "1", R"({"a":"a text too long to sit inside","b":"x"})"), true},
      {"texts only, a fourth time", line(turn, "1", R"({"a":"a text too long to sit inside","b":"x"})"), true},
      {"texts only, another of that length", line(turn, "1", R"({"a":"a text too long to sit insidf","b":"x"})"),
       true},
      {"texts only, it in another place", line(turn, "1", R"({"b":"a text too long to sit insidf","a":"x"})"), true},
      {"texts only, no UTF-8", line(turn, "1", "{\"a\":\"\xc3\"}"), false},
      {"texts only, a version beyond 32 bits", line(turn, "4294967296", flat), false},
      {"texts only, a leading zero", line(turn, "01", flat), false},
      {"texts only, text after", line(turn, "1", flat) + "x", false},
      {"texts only, cut off", line(turn, "1", flat).substr(0, line(turn, "1", flat).size() - 1), false},
      {"texts only, a turn without its id", line(R"({"Turn":{"thread_id":"t1"}})", "1", flat), false},
      {"texts only, a scope field twice", line(R"({"Thread":{"thread_id":"t1","thread_id":"t2"}})", "1", flat),
       false},
  };
  // Runs the cases in table order, which the repeated long texts depend on.
  for (const LineCase& c : cases) (void)expect_vouched_as_full_reader(c, quick_read, full_read);
}

// A long log's records share the ids they repeat (their thread's, their
// turn's, in their scopes and values): each keeps what its line says,
// whatever the records around it name, and however its ids came before.
TEST(ExtensionRecordsTest, RecordsThatRepeatTheirIdsReadAsTheRecordReaderReadsThem) {
  // Thirty trailing x's make the ids too long for the usual inline buffer of a std::string. The
  // ids thread-1 and thread-2 come out equally long, 38 characters, and differ in one character in
  // the middle, so comparing lengths or ends would confuse them.
  const auto id = [](std::string_view kind, int n) {
    return std::string(kind) + "-" + std::to_string(n) + std::string(30, 'x');
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    const std::string thread = id("thread", i < 150 ? 1 : 2);
    const std::string turn = id("turn", i % 13 == 4 ? i / 2 - 1 : i / 2);  // now and then an earlier turn again
    const std::string named = i % 17 == 3 ? id("turn", i / 2 + 1) : turn;  // a value naming another turn
    std::string scope = R"({"Turn":{"thread_id":")" + thread + R"(","turn_id":")" + turn + R"("}})";
    // The value goes on naming a thread and a turn even where the scope names fewer ids or none,
    // so value ids cannot be taken from the scope.
    if (i % 19 == 7) scope = R"({"Thread":{"thread_id":")" + thread + R"("}})";
    if (i % 23 == 11) scope = R"("Global")";
    const std::string other = i % 29 == 5 ? thread : "runtime_task_only";  // the thread's id under another key
    // Fields are written in the order the serializer gives them, without spaces, because the
    // test's last check compares whole lines.
    lines.push_back(R"({"extension_id":"kelvo.lifecycle","key":"turn_lifecycle","scope":)" + scope +
                    R"(,"schema_version":1,"value":{"threadId":")" + thread + R"(","turnId":")" + named +
                    R"(","state":"running","ownership":")" + other + R"(","timestamp":"2026-01-02T03:04:0)" +
                    std::to_string(i % 10) + R"(Z"}})");
  }
  // One list for all lines, so that later records have earlier ones to share texts with. A refusal
  // stops the test, since the loop below pairs records and lines by index.
  std::vector<es::ExtensionStateRecord> kept;
  for (const std::string& line : lines) ASSERT_TRUE(read_extension_record(line, kept)) << line;
  ASSERT_EQ(kept.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(kept[i], full_read(lines[i]));
    // Writing the record back must give the very bytes of its line, which also fixes field order
    // and escaping.
    EXPECT_EQ(kelvo_base::to_json_string(kept[i]), lines[i]);
  }
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::store
