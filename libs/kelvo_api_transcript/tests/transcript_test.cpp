/*
 * Checks the transcript format by writing records, reading them back and comparing exact text,
 * records, error chains and redacted paths. The format tests build lines with line_of or by hand
 * and feed them to the whole-text reader, the stream overload and the record-at-a-time reader,
 * which must agree. pieces_of stands in for a slow source, so that lines get split across reads
 * and the line bound can be tested. The redaction tests apply the redactor to JSON values in
 * memory, and the last one goes through the writer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "kelvo_api_transcript/kelvo_api_transcript.hpp"

namespace kelvo_api_transcript {
namespace {

using kelvo_base::Json;

// The version is a parameter so that a test can ask for one the writer must refuse. The terminal
// size keeps its defaults, which the first format case expects to be 80 by 24.
ApiTranscriptHeader header(std::uint32_t version = 1) {
  ApiTranscriptHeader h;
  h.schema_version = version;
  h.created_at = kelvo_base::parse_rfc3339("2025-01-02T03:04:05.5Z");
  h.kelvo_version = "0.7.21";
  h.cwd = "/work";
  return h;
}

// The result includes the line feed, so results can be joined directly into a transcript.
std::string line_of(const ApiTranscriptRecord& record) {
  std::string out;
  write_jsonl_record(out, record);
  return out;
}

// The chain of a failure from the outermost message in.
std::vector<std::string> chain_of(std::string_view text) {
  // An empty result means that the text was read without an error.
  try {
    read_jsonl_records(text);
  } catch (const kelvo_base::Error& error) {
    return error.chain();
  }
  return {};
}

// Comparing whole lines pins the order of members as well as their values. The seq numbers rise
// from 1 to 10 across the cases because the same lines are later read as one transcript, where a
// repeat or a step back would be refused.
TEST(TranscriptFormat, RecordsWriteKindFirstAndLeaveOutEmptyMembers) {
  const std::pair<ApiTranscriptRecord, std::string> cases[] = {
      {header(),
       R"({"kind":"header","schemaVersion":1,"createdAt":"2025-01-02T03:04:05.5Z","kelvoVersion":"0.7.21","cwd":"/work","terminal":{"cols":80,"rows":24}})"},
      {ApiRequest{1, 5, "tui", Json{{"jsonrpc", "2.0"}}},
       R"({"kind":"api.request","seq":1,"atMs":5,"client":"tui","request":{"jsonrpc":"2.0"}})"},
      {ApiResponse{2, 6, 1, Json{{"id", 1}}}, R"({"kind":"api.response","seq":2,"atMs":6,"requestSeq":1,"response":{"id":1}})"},
      {UiInput{3, 7, input::Key{"Enter", std::nullopt, {}}}, R"({"kind":"ui.input","seq":3,"atMs":7,"event":{"type":"key","code":"Enter"}})"},
      {UiInput{4, 8, input::Key{"Char", "\xc3\xa9", {"ctrl"}}},
       R"({"kind":"ui.input","seq":4,"atMs":8,"event":{"type":"key","code":"Char","char":"é","modifiers":["ctrl"]}})"},
      {UiInput{5, 9, input::Mouse{mouse::Down{RecordedMouseButton::Left}, 3, 4, {}}},
       R"({"kind":"ui.input","seq":5,"atMs":9,"event":{"type":"mouse","kind":{"kind":"down","button":"left"},"column":3,"row":4}})"},
      {UiInput{6, 9, input::Mouse{mouse::ScrollUp{}, 0, 0, {}}},
       R"({"kind":"ui.input","seq":6,"atMs":9,"event":{"type":"mouse","kind":{"kind":"scroll-up"},"column":0,"row":0}})"},
      {UiFrame{7, 10, RecordedFrame{80, 24, "sha256:ab", std::nullopt, {}}},
       R"({"kind":"ui.frame","seq":7,"atMs":10,"frame":{"cols":80,"rows":24,"textHash":"sha256:ab"}})"},
      {Artifact{8, 11, RecordedArtifactRef{"/tmp/a.json", "application/json", std::nullopt, 12}},
       R"({"kind":"artifact","seq":8,"atMs":11,"artifact":{"path":"/tmp/a.json","mediaType":"application/json","bytes":12}})"},
      {BroadcastLag{9, 12, "events", 3}, R"({"kind":"broadcast.lag","seq":9,"atMs":12,"stream":"events","skipped":3})"},
      {ExtensionEvent{10, 13, RecordedExtensionEvent{"ext", "topic", RecordedExtensionDirection::Receive, Json(1)}},
       R"({"kind":"extension.event","seq":10,"atMs":13,"event":{"extensionId":"ext","topic":"topic","direction":"receive","payload":1}})"},
  };
  std::string file;
  std::vector<ApiTranscriptRecord> expected;
  for (const auto& [record, text] : cases) {
    EXPECT_EQ(line_of(record), text + "\n");
    file += line_of(record);
    expected.push_back(record);
  }
  EXPECT_EQ(read_jsonl_records(file), expected);
  // The stream overload must give the same records as the text overload.
  std::istringstream stream(file);
  EXPECT_EQ(read_jsonl_records(stream), expected);
}

TEST(TranscriptFormat, OtherSchemaVersionsAreRefused) {
  std::string out;
  EXPECT_THROW(write_jsonl_record(out, header(2)), TranscriptFormatError);
  // The refusal must come before anything is appended, or a transcript would be left with part of
  // a line.
  EXPECT_TRUE(out.empty());
  // Written by hand, since the writer refuses to produce a header of version 2.
  const std::string text = R"({"kind":"header","schemaVersion":2,"createdAt":"2025-01-02T03:04:05Z","kelvoVersion":"x","cwd":"/","terminal":{"cols":1,"rows":1}})";
  try {
    read_jsonl_records(text);
    FAIL();
  } catch (const TranscriptFormatError& error) {
    EXPECT_EQ(error.found(), 2u);
    EXPECT_EQ(error.chain(), (std::vector<std::string>{"validate transcript line 1",
                                                       "unsupported transcript schema version 2; supported version is 1"}));
  }
}

TEST(TranscriptFormat, ReaderChecksLinesAndSeqOrder) {
  const std::string r1 = R"({"kind":"broadcast.lag","seq":1,"atMs":0,"stream":"s","skipped":0})";
  const std::string r2 = R"({"kind":"broadcast.lag","seq":2,"atMs":0,"stream":"s","skipped":0,"extra":true})";
  const std::string h = line_of(header());
  EXPECT_EQ(chain_of(r1 + "\n" + r2 + "\n" + h + r2 + "\n"),
            std::vector<std::string>{"transcript line 4 has non-monotonic seq 2; previous seq was 2"});
  // Covers an empty line, a line of spaces, a carriage return before the line feed and a last line
  // without a line feed.
  EXPECT_EQ(read_jsonl_records("\n   \n" + r1 + "\r\n" + r2).size(), 2u);
  EXPECT_EQ(chain_of("\n\n{\"kind\":\"nope\"}\n").front(), "parse transcript line 3");
  // The byte 0xff cannot occur in UTF-8, so the line fails before any JSON parsing.
  EXPECT_EQ(chain_of(r1 + "\n\xff\n").front(), "read transcript line 2");
  // "char" must hold a single character; "ab" holds two and is refused while parsing.
  EXPECT_EQ(chain_of(R"({"kind":"ui.input","seq":1,"atMs":0,"event":{"type":"key","code":"a","char":"ab"}})").front(),
            "parse transcript line 1");
}

// A source that hands out `text` at most `piece` bytes at a time.
JsonlRecordReader::Source pieces_of(const std::string& text, std::size_t piece) {
  // The text is captured by reference, so the string must outlive the reader that holds this
  // source. `at` is the source's own position, which is why the lambda is mutable.
  return [&text, piece, at = std::size_t{0}](char* into, std::size_t room) mutable {
    // Once `at` reaches the end of the text this is 0, which the reader takes as the end of input.
    const std::size_t n = std::min({piece, room, text.size() - at});
    std::copy_n(text.data() + at, n, into);
    at += n;
    return n;
  };
}

// Runs both readers on the same texts, good and bad, and expects the same records and the same
// error chain, so that the two cannot drift apart.
TEST(TranscriptFormat, RecordReaderReadsAsTheWholeReaderDoesOneRecordAtATime) {
  const std::string r1 = R"({"kind":"broadcast.lag","seq":1,"atMs":0,"stream":"s","skipped":0})";
  const std::string r2 = R"({"kind":"broadcast.lag","seq":2,"atMs":0,"stream":"s","skipped":0})";
  const std::string texts[] = {
      "",
      "\n\n",
      r1,
      "\n   \n" + r1 + "\r\n" + r2,
      r1 + "\n" + line_of(header()) + r2 + "\n\n",
      r1 + "\n" + r1 + "\n",
      "\n\n{\"kind\":\"nope\"}\n" + r1,
      r1 + "\n\xff\n",
  };
  for (const std::string& text : texts) {
    // Pieces of 1 and 7 bytes split lines, and the carriage return from its line feed, across
    // reads; the largest piece delivers these short texts in one read.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      std::vector<ApiTranscriptRecord> whole;
      std::vector<std::string> whole_error;
      try {
        whole = read_jsonl_records(text);
      } catch (const kelvo_base::Error& e) {
        whole_error = e.chain();
      }
      std::vector<ApiTranscriptRecord> streamed;
      std::vector<std::string> streamed_error;
      JsonlRecordReader reader(pieces_of(text, piece));
      try {
        while (auto record = reader.next()) streamed.push_back(std::move(*record));
      } catch (const kelvo_base::Error& e) {
        streamed_error = e.chain();
      }
      EXPECT_EQ(streamed_error, whole_error) << text << " in pieces of " << piece;
      // After an error `whole` is still empty because the call never returned, while `streamed`
      // keeps the records before the bad line. The records can therefore be compared only when
      // there was no error.
      if (whole_error.empty()) {
        EXPECT_EQ(streamed, whole) << text << " in pieces of " << piece;
      }
    }
  }
}

TEST(TranscriptFormat, RecordReaderHoldsOneLineAndRefusesAnEndlessOne) {
  const std::string r1 = R"({"kind":"broadcast.lag","seq":1,"atMs":0,"stream":"s","skipped":0})";
  // The first record is had without reading the rest of a long transcript.
  std::string text = r1 + "\n";
  text += std::string(1000, ' ') + "\n" + std::string(5000, ' ');
  JsonlRecordReader reader(pieces_of(text, 100));
  ASSERT_TRUE(reader.next());
  // The first line is 67 bytes with its line feed, so one read of 100 bytes is enough out of more
  // than 6000.
  EXPECT_LE(reader.bytes_read(), 200u);

  // A line past the bound is refused once the bound is passed, wherever the
  // line would end.
  const std::string endless = r1 + "\n" + std::string(10000, 'x');
  // The bound of 1000 is far above the first line but far below the 10000 bytes of the second,
  // which has no line feed at all.
  JsonlRecordReader bounded(pieces_of(endless, 64), 1000);
  ASSERT_TRUE(bounded.next());
  try {
    bounded.next();
    FAIL() << "an over-long line was taken";
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "transcript line 2 is longer than 1000 bytes");
  }
  // The reader asks for at most one byte beyond the bound, so it stops after the first line's 67
  // bytes and 1001 of the second, 1068 in all. The limit checked here leaves room for one more
  // piece.
  EXPECT_LE(bounded.bytes_read(), r1.size() + 1 + 1000 + 64);
  // A line of exactly the bound is still taken.
  const std::string exact = r1 + std::string(1000 - r1.size(), ' ') + "\n";
  JsonlRecordReader fits(pieces_of(exact, 64), 1000);
  EXPECT_TRUE(fits.next());
  EXPECT_FALSE(fits.next());
}

TEST(TranscriptRedaction, SensitiveKeysAnywhere) {
  Json value = Json{{"Authorization", "Bearer x"}, {"x-api-key", "k"},       {"client_secret", "s"},
                    {"refresh_token", "r"},        {"next_page_token", "n"}, {"max_tokens", 5},
                    {"input_tokens", 6},           {"tokenizer", "t"},       {"key", "short"},
                    {"Cookie", "c"},               {"privateKey", "p"},      {"code_verifier", "v"},
                    {"credentials", Json{{"user", "u"}}}, {"password", nullptr}};
  const std::vector<std::string> paths = TranscriptRedactor().redact_value(value);
  // Capitals sort before small letters by byte, hence "Authorization" and "Cookie" first.
  // "credentials" appears once because its object is replaced whole, and the null "password" is
  // absent.
  EXPECT_EQ(paths, (std::vector<std::string>{"$/Authorization", "$/Cookie", "$/client_secret", "$/code_verifier",
                                             "$/credentials", "$/next_page_token", "$/privateKey", "$/refresh_token",
                                             "$/x-api-key"}));
  EXPECT_EQ(value.at("credentials"), Json("<redacted>"));
  EXPECT_EQ(value.at("max_tokens"), Json(5));
  EXPECT_EQ(value.at("key"), Json("short"));
  EXPECT_TRUE(value.at("password").is_null());
}

TEST(TranscriptRedaction, PathsRulesAndTexts) {
  Json value = Json{{"messages", Json::array({Json{{"a", 1}}, Json{{"api_key", "k"}}})},
                    {"a/b~c", Json{{"token", "t"}}},
                    {"bytes_base64", "AAAA"},
                    {"bytesBase64Url", "BBBB"},
                    {"note", "use Bearer abc123 now"},
                    {"plain", "keep  this   spacing"}};
  // The key rule is spelled in camel case but has to match "bytes_base64". "/plain" names a value
  // with nothing secret in it, and "/missing" must be passed over without an error or a path.
  const TranscriptRedactor redactor({rule::Key{"bytesBase64"}, rule::Pointer{"/plain"}, rule::Pointer{"/missing"}});
  const std::vector<std::string> paths = redactor.redact_value(value);
  EXPECT_EQ(paths, (std::vector<std::string>{"$/a~1b~0c/token", "$/bytes_base64", "$/messages/1/api_key", "$/note",
                                             "$/plain"}));
  EXPECT_EQ(value.at("bytesBase64Url"), Json("BBBB"));
  // Words inside a string get the text redactor's "[redacted]", while values replaced whole get
  // "<redacted>". Both "Bearer" and the word after it are replaced.
  EXPECT_EQ(value.at("note"), Json("use [redacted] [redacted] now"));

  // An empty pointer replaces even a null root, though a null under a sensitive key is left alone.
  Json root;  // null
  EXPECT_EQ(TranscriptRedactor({rule::Pointer{""}}).redact_value(root), std::vector<std::string>{"$"});
  EXPECT_EQ(root, Json("<redacted>"));
  Json text("plain text");
  EXPECT_TRUE(TranscriptRedactor().redact_value(text).empty());
  // Nothing is secret here, so the double space and the line feed must survive.
  EXPECT_EQ(TranscriptRedactor::redact_text("a  b\n c"), "a  b\n c");
}

// The paste is handed to the writer unredacted, so the secret has to be removed on the way to the
// line, without the caller's help.
TEST(TranscriptRedaction, PastedTextIsRedactedOnWrite) {
  EXPECT_THAT(line_of(UiInput{1, 0, input::Paste{"export API_KEY=sk-live-123"}}),
              ::testing::Not(::testing::HasSubstr("sk-live")));
}

}  // namespace
}  // namespace kelvo_api_transcript
