/*
 * Pins down the exact text forms of context artifacts: their JSON, the JSON of the descriptors and
 * pages derived from them, and the reference line shown in place of their content. Expected
 * strings are compared whole, so key order counts as much as key names. Two builders feed the
 * tests, the fuller one extending the plain one, and the fake access object returns their results
 * too, so a change to a builder's field reaches expectations throughout. The last test drives that
 * fake through two copies of a store handle and then compares the ordered log of calls it kept.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_api::artifacts {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::parse_rfc3339;
using kelvo_base::to_json_string;

// Leaves the source tool, label and retention date unset and never touches kelvo_owned, so the
// "kelvoOwned":true expected below comes from the type's own default.
ContextArtifact bare_artifact() {
  ContextArtifact a;
  a.id = "art-1";
  a.kind = ContextArtifactKind::CommandStdout;
  a.thread_id = "t1";
  a.turn_id = "u1";
  a.byte_count = 4567;
  a.line_count = 120;
  a.store_path = "/data/t1/u1/art-1.txt";
  a.created_at = parse_rfc3339("2024-02-03T04:05:06Z");
  return a;
}

ContextArtifact full_artifact() {
  ContextArtifact a = bare_artifact();
  a.source_tool_id = "shell";
  a.label = "build log";
  // Half a second and a +01:00 offset are there because both must survive writing: the instant is
  // 03:05:06.5 in UTC, yet the expected JSON keeps the given local time and offset.
  a.retention_expires_at = parse_rfc3339("2024-03-03T04:05:06.5+01:00");
  // The opposite of the default, so a reader that ignored the key would yield true and the round
  // trip would fail.
  a.kelvo_owned = false;
  return a;
}

TEST(ContextArtifact, OptionalKeysAndTheirPlaces) {
  // Unset optionals leave no key at all rather than a null, while kelvoOwned is written even when
  // it holds its default.
  EXPECT_EQ(to_json_string(bare_artifact()),
            R"({"id":"art-1","kind":"command_stdout","threadId":"t1","turnId":"u1","byteCount":4567,)"
            R"("lineCount":120,"storePath":"/data/t1/u1/art-1.txt","createdAt":"2024-02-03T04:05:06Z",)"
            R"("kelvoOwned":true})");
  // Fixes where the optional keys go: sourceToolId and label follow lineCount, ahead of storePath,
  // and retentionExpiresAt comes just before createdAt.
  const std::string full =
      R"({"id":"art-1","kind":"command_stdout","threadId":"t1","turnId":"u1","byteCount":4567,)"
      R"("lineCount":120,"sourceToolId":"shell","label":"build log","storePath":"/data/t1/u1/art-1.txt",)"
      R"("retentionExpiresAt":"2024-03-03T04:05:06.5+01:00","createdAt":"2024-02-03T04:05:06Z","kelvoOwned":false})";
  EXPECT_EQ(to_json_string(full_artifact()), full);
  EXPECT_EQ(from_json_text<ContextArtifact>(full), full_artifact());
  // The pretty writer may differ from the compact one in layout, but its text must read back to an
  // equal value.
  EXPECT_EQ(from_json_text<ContextArtifact>(kelvo_base::to_json_pretty(full_artifact())), full_artifact());
}

TEST(ContextArtifact, ReaderRules) {
  // Has no braces, so a row can wrap it and append further keys. The duplicate-key row relies on
  // this: adding "id":"b" after the first id makes the second one the error.
  const std::string base =
      R"("id":"a","kind":"tool_output","threadId":"t","turnId":"u","byteCount":1,"lineCount":1,)"
      R"("storePath":"/p","createdAt":"2024-01-01T00:00:00Z")";
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads
  };
  // Rows that drop or alter a key spell out the whole object, because the shared text can only be
  // extended. Errors are matched in full, including the list of accepted kinds, so adding a kind
  // means updating that row.
  const Case cases[] = {
      {"kelvoOwned defaults to true", "{" + base + "}", nullptr},
      {"null retention is absent", "{" + base + R"(,"retentionExpiresAt":null})", nullptr},
      {"unknown keys skipped", "{" + base + R"(,"mime":"text/plain"})", nullptr},
      {"missing store path", R"({"id":"a","kind":"tool_output","threadId":"t","turnId":"u","byteCount":1,"lineCount":1,"createdAt":"2024-01-01T00:00:00Z"})",
       "missing field `storePath`"},
      {"unknown kind", R"({"id":"a","kind":"ToolOutput","threadId":"t","turnId":"u","byteCount":1,"lineCount":1,"storePath":"/p","createdAt":"2024-01-01T00:00:00Z"})",
       "unknown variant `ToolOutput`, expected one of `tool_output`, `command_stdout`, `command_stderr`, "
       "`terminal_transcript`, `chat_history`, `compaction_source`, `context_provider_dump`"},
      {"negative count", R"({"id":"a","kind":"tool_output","threadId":"t","turnId":"u","byteCount":-1,"lineCount":1,"storePath":"/p","createdAt":"2024-01-01T00:00:00Z"})",
       "invalid value: integer `-1`, expected u64"},
      {"duplicate key", "{" + base + R"(,"id":"b"})", "duplicate field `id`"},
      {"bad date-time", R"({"id":"a","kind":"tool_output","threadId":"t","turnId":"u","byteCount":1,"lineCount":1,"storePath":"/p","createdAt":"2024-13-01T00:00:00Z"})",
       "invalid date-time \"2024-13-01T00:00:00Z\": month 13 is out of range"},
  };
  for (const Case& c : cases) {
    // One try serves both sorts of row. A row that should fail but reads is caught by the null
    // check on its error, and a row that should read but throws is caught in the handler.
    try {
      ContextArtifact a = from_json_text<ContextArtifact>(c.text);
      EXPECT_EQ(c.error, nullptr) << c.name;
      // Holds for the three rows that read, since none gives kelvoOwned or a non-null retention
      // date. A new readable row that sets either one would need its own expectation.
      EXPECT_TRUE(a.kelvo_owned) << c.name;
      EXPECT_FALSE(a.retention_expires_at) << c.name;
    } catch (const kelvo_base::JsonError& e) {
      // Has to be an ASSERT: the next check compares a std::string with c.error, which is
      // undefined for a null pointer. It leaves the test at once, so later rows are not tried
      // after such a failure.
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

// Starts from the full artifact so that the optional fields are seen to carry over, and storePath
// and kelvoOwned are seen to go although both were set.
TEST(ContextArtifactDescriptor, DropsStorePathAndOwnership) {
  const ContextArtifactDescriptor d = full_artifact().descriptor();
  const std::string text = to_json_string(d);
  EXPECT_EQ(text,
            R"({"id":"art-1","kind":"command_stdout","threadId":"t1","turnId":"u1","byteCount":4567,)"
            R"("lineCount":120,"sourceToolId":"shell","label":"build log",)"
            R"("retentionExpiresAt":"2024-03-03T04:05:06.5+01:00","createdAt":"2024-02-03T04:05:06Z"})");
  EXPECT_EQ(from_json_text<ContextArtifactDescriptor>(text), d);
  // An artifact's JSON reads as a descriptor: its extra keys are skipped.
  EXPECT_EQ(from_json_text<ContextArtifactDescriptor>(to_json_string(full_artifact())), d);
}

// The next position is an optional key, left out when unset, while truncated is written even when
// false.
TEST(ArtifactPages, OptionalNextPositionsAndAlwaysTruncated) {
  const ContextArtifactDescriptor d = bare_artifact().descriptor();
  // Spliced into the expected pages below, so these checks cover the page's own keys and do not
  // restate the artifact's.
  const std::string artifact = to_json_string(d);

  ArtifactReadPage read{d, "a\nb", 3, 2, 2, 120, std::nullopt, false};
  EXPECT_EQ(to_json_string(read), R"({"artifact":)" + artifact +
                                      R"(,"text":"a\nb","startLine":3,"limit":2,"shown":2,"totalLines":120,"truncated":false})");
  read.next_start_line = 5;
  read.truncated = true;
  EXPECT_EQ(to_json_string(read), R"({"artifact":)" + artifact +
                                      R"(,"text":"a\nb","startLine":3,"limit":2,"shown":2,"totalLines":120,"nextStartLine":5,"truncated":true})");

  ArtifactGrepPage grep{d, "err", "err 1", 0, 10, 1, 1, std::nullopt, false};
  EXPECT_EQ(to_json_string(grep), R"({"artifact":)" + artifact +
                                      R"(,"query":"err","text":"err 1","offset":0,"limit":10,"shown":1,"totalMatches":1,"truncated":false})");
  // Leaves truncated false on purpose or not, the writer prints both fields as they stand: a next
  // offset does not turn the flag on.
  grep.next_offset = 10;
  EXPECT_EQ(to_json_string(grep), R"({"artifact":)" + artifact +
                                      R"(,"query":"err","text":"err 1","offset":0,"limit":10,"shown":1,"totalMatches":1,"nextOffset":10,"truncated":false})");

  // A tail page has no next position. One line taken from the end of 120 starts at 120 - 1 + 1 =
  // 120.
  const ArtifactTailPage tail{d, "z", 120, 1, 1, 120, false};
  EXPECT_EQ(to_json_string(tail), R"({"artifact":)" + artifact +
                                      R"(,"text":"z","startLine":120,"lines":1,"shown":1,"totalLines":120,"truncated":false})");
}

TEST(FormatArtifactReference, UsesTheGivenLabelOrContent) {
  ContextArtifact a = bare_artifact();
  a.kind = ContextArtifactKind::CompactionSource;
  a.label = "own label";  // never used: the caller's label is
  EXPECT_EQ(format_artifact_reference(a, "pre-compaction transcript"),
            "[artifact: compaction_source pre-compaction transcript lines=120 bytes=4567 id=art-1]\n"
            "Use read_artifact, grep_artifact, or tail_artifact with artifact_id \"art-1\" to inspect more.");
  // An empty label falls back to the word "content", not to the artifact's own label, which is
  // still set at this point.
  EXPECT_EQ(format_artifact_reference(a, ""),
            "[artifact: compaction_source content lines=120 bytes=4567 id=art-1]\n"
            "Use read_artifact, grep_artifact, or tail_artifact with artifact_id \"art-1\" to inspect more.");
  a.kind = ContextArtifactKind::CommandStdout;
  // The first 41 characters end inside "lines=120", after the 12, which is enough to show the new
  // kind and label at the head of the line.
  EXPECT_EQ(format_artifact_reference(a, "stdout").substr(0, 41), "[artifact: command_stdout stdout lines=12");
}

// Records each call, so that the handle can be seen to pass arguments and
// results through unchanged.
class RecordingAccess final : public ContextArtifactAccess {
 public:
  // One entry per call, in call order, with the arguments joined by spaces. The test compares the
  // whole list, so an extra, missing or reordered call fails it.
  std::vector<std::string> calls;

  ContextArtifact create_artifact(const NewContextArtifact& artifact) override {
    calls.push_back("create " + artifact.thread_id + " " + artifact.content);
    ContextArtifact a = bare_artifact();
    // Copies the thread from the request into an otherwise fixed result, which lets the caller see
    // that its request arrived.
    a.thread_id = artifact.thread_id;
    return a;
  }
  ContextArtifact append_artifact(std::string_view thread_id, std::string_view artifact_id,
                                  std::string_view text) override {
    calls.push_back("append " + std::string(thread_id) + " " + std::string(artifact_id) + " " + std::string(text));
    return bare_artifact();
  }
  std::vector<ContextArtifact> list_artifacts(std::string_view thread_id) override {
    calls.push_back("list " + std::string(thread_id));
    return {bare_artifact(), full_artifact()};
  }
  ArtifactReadPage read_artifact(std::string_view thread_id, std::string_view artifact_id, std::uint64_t start_line,
                                 std::uint64_t limit) override {
    calls.push_back("read " + std::string(thread_id) + " " + std::string(artifact_id) + " " +
                    std::to_string(start_line) + " " + std::to_string(limit));
    // Returns the start line and limit it was given, so the test can tell from the page alone that
    // neither was changed on the way.
    return ArtifactReadPage{bare_artifact().descriptor(), "x", start_line, limit, 1, 1, std::nullopt, false};
  }
  ArtifactGrepPage grep_artifact(std::string_view thread_id, std::string_view artifact_id, std::string_view query,
                                 std::uint64_t offset, std::uint64_t limit) override {
    calls.push_back("grep " + std::string(thread_id) + " " + std::string(artifact_id) + " " + std::string(query) +
                    " " + std::to_string(offset) + " " + std::to_string(limit));
    return ArtifactGrepPage{bare_artifact().descriptor(), std::string(query), "", offset, limit, 0, 0, {}, false};
  }
  ArtifactTailPage tail_artifact(std::string_view thread_id, std::string_view artifact_id,
                                 std::uint64_t lines) override {
    calls.push_back("tail " + std::string(thread_id) + " " + std::string(artifact_id) + " " + std::to_string(lines));
    return ArtifactTailPage{bare_artifact().descriptor(), "", 1, lines, 0, 0, false};
  }
  bool delete_artifact(std::string_view thread_id, std::string_view artifact_id) override {
    calls.push_back("delete " + std::string(thread_id) + " " + std::string(artifact_id));
    // Thrown after the call is logged, so a refused delete still appears in the list. Any thread
    // other than t1 is refused, and the artifact named in the message is fixed text.
    if (thread_id != "t1") throw kelvo_base::Error("artifact art-1 does not belong to thread " + std::string(thread_id));
    return true;
  }
};

TEST(ContextArtifactStore, CopiesShareOneStoreAndPassCallsThrough) {
  // The test keeps its own pointer to the fake so that it can read the log after the handles have
  // been used.
  auto access = std::make_shared<RecordingAccess>();
  const ContextArtifactStore store(access);
  const ContextArtifactStore copy = store;
  EXPECT_EQ(copy.access(), store.access());

  NewContextArtifact request{"t1", "u1", "hello", "shell", std::nullopt, ContextArtifactKind::ToolOutput};
  // Calls alternate between the original and its copy. Since they end up in a single log, both
  // handles must reach the same access object.
  EXPECT_EQ(store.create(request).thread_id, "t1");
  EXPECT_EQ(copy.append("t1", "art-1", "more").id, "art-1");
  EXPECT_EQ(store.list_artifacts("t1").size(), 2u);
  EXPECT_EQ(copy.read_artifact("t1", "art-1", 7, 3).start_line, 7u);
  EXPECT_EQ(store.grep_artifact("t1", "art-1", "needle", 4, 9).query, "needle");
  EXPECT_EQ(copy.tail_artifact("t1", "art-1", 20).lines, 20u);
  EXPECT_TRUE(store.delete_artifact("t1", "art-1"));
  // Failures come through unchanged.
  try {
    copy.delete_artifact("t2", "art-1");
    // Without this line a delete that returned normally would skip the handler and the test would
    // pass.
    ADD_FAILURE() << "no failure";
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "artifact art-1 does not belong to thread t2");
  }
  EXPECT_EQ(access->calls, (std::vector<std::string>{"create t1 hello", "append t1 art-1 more", "list t1",
                                                     "read t1 art-1 7 3", "grep t1 art-1 needle 4 9",
                                                     "tail t1 art-1 20", "delete t1 art-1", "delete t2 art-1"}));

  // A handle cannot be built around a null access object; the constructor throws instead of
  // leaving the first call to fail.
  EXPECT_THROW(ContextArtifactStore(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace kelvo_api::artifacts
