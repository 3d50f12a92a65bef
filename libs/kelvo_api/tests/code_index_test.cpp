/*
 * Pins the JSON form of the code index records and events: which fields may be missing, which are
 * written as null or left out, and the exact messages for refused input. Most checks compare whole
 * strings, so key order matters as much as the values. The helpers build a sample generation and
 * chunk, and turn a failed read or write into its message so that tables can compare it. An empty
 * message stands for success.
 */
#include "kelvo_api/code_index.hpp"
#include "kelvo_base/testing/json_testing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_api::code_index {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

kelvo_base::DateTime at(const char* text) { return kelvo_base::parse_rfc3339(text); }

using kelvo_base::testing::read_error;

// Turns the outcome of a write into text: the exception's message, or an empty string if the value
// was written. Only JsonError is caught, so another exception type still fails the test.
template <class T>
std::string write_error(const T& value) {
  try {
    to_json_string(value);
    return "";
  } catch (const kelvo_base::JsonError& e) {
    return e.what();
  }
}

constexpr const char* kStats =
    R"({"fileCount":2,"chunkCount":5,"embeddedChunkCount":3,"cachedEmbeddingCount":2,"indexBytes":4096})";

// The tail is pasted in as raw JSON between `createdAt` and the closing brace. It must therefore
// be empty or begin with a comma, as in `,"updatedAt":null`. `rootHash` and `staleReason` are left
// out on purpose, so the reader has to cope without them.
std::string generation_json(const std::string& tail) {
  return std::string(
             R"({"id":"gen-0123456789abcdef","status":"ready","workspaceRoot":"/w","configHash":"local-code-index-v1","stats":)") +
         kStats + R"(,"createdAt":"2024-05-01T10:00:00Z")" + tail + "}";
}

CodeChunk chunk() { return CodeChunk{"c1", "src/main.rs", "p1", {0, 42}, {3, 3}, "h1", std::nullopt, std::nullopt}; }

TEST(CodeIndexRecords, GenerationOptionalsAreNullButUpdatedAtIsRequired) {
  const IndexGeneration read = from_json_text<IndexGeneration>(generation_json(R"(,"updatedAt":null)"));
  EXPECT_FALSE(read.root_hash.has_value());
  EXPECT_FALSE(read.stale_reason.has_value());
  EXPECT_FALSE(read.updated_at.has_value());
  // The two keys missing from the input come back as null, each in its own place: `rootHash`
  // before `configHash`, `staleReason` at the end.
  EXPECT_EQ(
      to_json_string(read),
      std::string(
          R"({"id":"gen-0123456789abcdef","status":"ready","workspaceRoot":"/w","rootHash":null,"configHash":"local-code-index-v1","stats":)") +
          kStats + R"(,"createdAt":"2024-05-01T10:00:00Z","updatedAt":null,"staleReason":null})");

  // With the three optional values filled in, the record must survive being written and read
  // again.
  IndexGeneration stale = read;
  stale.status = CodeIndexStatus::Stale;
  stale.root_hash = std::string(64, 'a');
  stale.updated_at = at("2024-05-02T10:00:00Z");
  stale.stale_reason = "code index is stale; rebuild to refresh semantic search";
  EXPECT_EQ(from_json_text<IndexGeneration>(to_json_string(stale)), stale);
  // The id keeps at most the first 16 characters of the hash: 64 times `a` gives `gen-` and 16 of
  // them, while `abc` is used whole and not padded.
  EXPECT_EQ(generation_id(*stale.root_hash), "gen-aaaaaaaaaaaaaaaa");
  EXPECT_EQ(generation_id("abc"), "gen-abc");

  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // The reads run while this table is being built, so `error` already holds the actual message
  // when the loop compares it.
  const Case cases[] = {
      {"without updatedAt", read_error<IndexGeneration>(generation_json("")), "missing field `updatedAt`"},
      {"not an object or array", read_error<IndexGeneration>(R"("gen-1")"),
       "invalid type: string \"gen-1\", expected struct IndexGeneration"},
      {"array too short", read_error<IndexGeneration>(R"(["gen-1","ready"])"),
       "invalid length 2, expected struct IndexGeneration with 9 elements"},
      {"stats lacking a count",
       read_error<CodeIndexStats>(R"({"fileCount":2,"chunkCount":5,"embeddedChunkCount":3,"cachedEmbeddingCount":2})"),
       "missing field `indexBytes`"},
      {"drop without reason", read_error<ProofFilteredDrop>(R"({"queryId":"q","pathHash":"p","contentHash":"c"})"),
       "missing field `reason`"},
      {"drop key twice", read_error<ProofFilteredDrop>(R"({"queryId":"q","queryId":"q"})"),
       "duplicate field `queryId`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
  EXPECT_EQ(read_error<CodeIndexStatus>(R"("READY")"),
            "unknown variant `READY`, expected one of `disabled`, `missing`, `building`, `chunking`, `embedding`, "
            "`ready`, `stale`, `failed`");
  // Only the fact of a failure is checked here, so the wording for a malformed time is free to
  // change.
  EXPECT_NE(read_error<IndexGeneration>(generation_json(R"(,"updatedAt":"noon")")), "");
}

TEST(CodeIndexRecords, SearchAnswerForms) {
  // The proof repeats the chunk's path hash `p1` and content hash `h1`. The score 0.5 is exact in
  // binary, so its text does not depend on rounding.
  const CodeIndexSearchResult hit{"q1", chunk(), 0.5f, ContentProof{"p1", "h1", "root", "gen-1"}, true, std::nullopt};
  const std::string written =
      to_json_string(CodeIndexSearchResponse{from_json_text<IndexGeneration>(generation_json(R"(,"updatedAt":null)")),
                                             {hit},
                                             {ProofFilteredDrop{"q1", "p2", "h2", std::string(kContentProofFailed)}}});
  // The search starts at `results`, since the generation's own form is checked above. With no
  // snippet the result closes right after `proofVerified`; an absent snippet is left out, while an
  // absent `language` is written as null.
  EXPECT_NE(
      written.find(
          R"("results":[{"queryId":"q1","chunk":{"chunkHash":"c1","path":"src/main.rs","pathHash":"p1","byteRange":{"start":0,"end":42},"lineRange":{"start":3,"end":3},"contentHash":"h1","language":null,"symbolHint":null},"score":0.5,"proof":{"pathHash":"p1","contentHash":"h1","workspaceRootHash":"root","generationId":"gen-1"},"proofVerified":true}],"droppedResults":[{"queryId":"q1","pathHash":"p2","contentHash":"h2","reason":"content proof failed"}]})"),
      std::string::npos)
      << written;
  CodeIndexSearchResult with_snippet = hit;
  with_snippet.snippet = "fn main()";
  // The text contains `)"`, which would end an ordinary raw string early; the `x` delimiter
  // prevents that.
  EXPECT_NE(to_json_string(with_snippet).find(R"x("proofVerified":true,"snippet":"fn main()"})x"), std::string::npos);
}

TEST(CodeIndexRecords, PathsThatAreNotUtf8CannotBeWritten) {
  CodeChunk bad = chunk();
  bad.path = "src/\xff.rs";
  EXPECT_EQ(write_error(bad), "path contains invalid UTF-8 characters");
  // `\xc3` opens a two-byte UTF-8 sequence and is refused when the string ends there. Followed by
  // `\xa9` it forms a complete character and is written.
  EXPECT_EQ(write_error(CodeIndexEventContext{"/w/\xc3", std::nullopt, std::nullopt, std::nullopt}),
            "path contains invalid UTF-8 characters");
  EXPECT_EQ(write_error(CodeIndexEventContext{"/w/\xc3\xa9", std::nullopt, std::nullopt, std::nullopt}), "");
}

TEST(CodeIndexEvents, PayloadForms) {
  // The three ids may be missing on reading, yet they are written as null.
  const CodeIndexEventContext context = from_json_text<CodeIndexEventContext>(R"({"workspaceRoot":"/w"})");
  EXPECT_EQ(to_json_string(context), R"({"workspaceRoot":"/w","generationId":null,"threadId":null,"turnId":null})");
  EXPECT_EQ(
      to_json_string(CodeIndexChunked{context, 3, 9, 0, at("2024-05-01T10:00:00Z")}),
      R"({"context":{"workspaceRoot":"/w","generationId":null,"threadId":null,"turnId":null},"fileCount":3,"chunkCount":9,"changedChunkCount":0,"timestamp":"2024-05-01T10:00:00Z"})");
  const auto ready =
      from_json_text<CodeIndexReady>(std::string(R"({"generation":)") + generation_json(R"(,"updatedAt":null)") +
                                     R"(,"timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_FALSE(ready.generation.root_hash.has_value());
  const CodeIndexProofFilteredResultDropped dropped{
      {"/w", "gen-1", "t", "u"}, {"q", "p", "c", "content proof failed"}, at("2024-05-01T10:00:00Z")};
  EXPECT_EQ(from_json_text<CodeIndexProofFilteredResultDropped>(to_json_string(dropped)), dropped);

  const std::string ctx = R"({"workspaceRoot":"/w"})";
  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // Event records also read from an array in field order: four elements are refused for
  // `CodeIndexEmbedded`, all six are accepted. The empty expected text in the last case means that
  // the read succeeds.
  const Case cases[] = {
      {"context without workspace root", read_error<CodeIndexEventContext>(R"({"threadId":"t"})"),
       "missing field `workspaceRoot`"},
      {"started without config hash",
       read_error<CodeIndexingStarted>(R"({"context":)" + ctx + R"(,"timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `configHash`"},
      {"failed with null timestamp",
       read_error<CodeIndexFailed>(R"({"context":)" + ctx + R"(,"error":"boom","timestamp":null})"),
       "invalid type: null, expected an RFC 3339 date-time"},
      {"stale without reason",
       read_error<CodeIndexStale>(R"({"context":)" + ctx + R"(,"timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `reason`"},
      {"ready as a string", read_error<CodeIndexReady>(R"("ready")"),
       "invalid type: string \"ready\", expected struct CodeIndexReady"},
      {"embedded array too short", read_error<CodeIndexEmbedded>(R"([{"workspaceRoot":"/w"},"p","m",1])"),
       "invalid length 4, expected struct CodeIndexEmbedded with 6 elements"},
      {"embedded in full array form",
       read_error<CodeIndexEmbedded>(R"([{"workspaceRoot":"/w"},"p","m",1,2,"2024-05-01T10:00:00Z"])"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

}  // namespace
}  // namespace kelvo_api::code_index
