/*
 * Checks the path from a terminal buffer to a recorded frame, and from recorded records to a
 * replay. A buffer becomes normalized text, the text becomes a hash, and both go into a recorded
 * frame. Transcript records are sorted into queues by from_records, while a second checker takes
 * the same records one at a time and must agree on success and on the first fault. The driver
 * tests then draw frames and compare them in order with expected ones, whose hashes come from the
 * same hash function.
 */
#include "kelvo_tui/replay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_tui/frame_snapshot.hpp"

namespace kelvo_tui {
namespace {

namespace tr = kelvo_api_transcript;
using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_base::testing::error_of;

// Written out as a literal, so that the hash function is held to a fixed value and not to its own
// result. A frame with nothing visible on it must hash to this.
constexpr const char* kEmptyHash = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A buffer of the given size with `rows` written from the left edge, one per
// row from the top.
kelvo_term::Buffer buffer_with(std::uint16_t cols, std::uint16_t height, const std::vector<std::string>& rows) {
  kelvo_term::Buffer buffer(kelvo_term::Rect{0, 0, cols, height});
  for (std::size_t y = 0; y < rows.size(); ++y) {
    // The row index becomes the y coordinate, so a caller must not pass more rows than the buffer
    // is high. Cells that no row reaches keep their blank content.
    buffer.set_string(0, static_cast<std::uint16_t>(y), rows[y], kelvo_term::Style{});
  }
  return buffer;
}

// The buffer is 6 by 5, so rows that a case does not list are blank and must be trimmed like rows
// of spaces. In the gap case the empty second row survives because "b c" follows it, while the
// fourth and fifth rows vanish. The wide character fills two cells but must appear once, with no
// space for its second cell.
TEST(FrameText, RowsLoseTrailingSpacesAndTrailingEmptyRows) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::string want;
  } cases[] = {
      {"blank", {}, ""},
      {"first row only", {"hello   "}, "hello"},
      {"gap kept, tail dropped", {"a", "   ", "b c", "", " "}, "a\n\nb c"},
      {"leading spaces kept", {"", "  x"}, "\n  x"},
      {"no-break space stays", {"a\u00a0"}, "a\u00a0"},
      {"wide grapheme covers a cell", {"\u754cx"}, "\u754cx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalized_frame_text(buffer_with(6, 5, c.rows)), c.want) << c.name;
  }
}

TEST(FrameText, KeepsATrailingTabAndReadsOnlyTheArea) {
  // The area starts at column 3 and row 2, and cells are addressed by absolute position. The "z"
  // at (6, 3) is thus the last column of the second row, with three blanks before it. In the first
  // row the two blanks after the tab are dropped, but the tab itself is not a space and stays.
  kelvo_term::Buffer buffer(kelvo_term::Rect{3, 2, 4, 2});
  buffer.at(3, 2).symbol = "a";
  buffer.at(4, 2).symbol = "\t";
  buffer.at(6, 3).symbol = "z";
  EXPECT_EQ(normalized_frame_text(buffer), "a\t\n   z");
  tr::RecordedFrame frame = recorded_frame(buffer, false);
  // The recorded size is the width and height of the area, not its far edge, which would give 7 by
  // 4.
  EXPECT_EQ(frame.cols, 4);
  EXPECT_EQ(frame.rows, 2);
  EXPECT_EQ(frame.text_hash, frame_text_hash("a\t\n   z"));
  EXPECT_EQ(frame.text, std::nullopt);
  EXPECT_TRUE(frame.artifacts.empty());
}

TEST(FrameHash, IsPrefixedLowerCaseSha256) {
  EXPECT_EQ(frame_text_hash(""), kEmptyHash);
  EXPECT_EQ(frame_text_hash("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  tr::RecordedFrame empty = recorded_frame(buffer_with(10, 3, {}), true);
  EXPECT_EQ(empty.text_hash, kEmptyHash);
  // With text requested, a blank frame records an empty string, which differs from the missing
  // text of a frame recorded by hash alone.
  EXPECT_EQ(empty.text, "");
  // Pins the key names and their order. The empty artifact list is left out of the JSON.
  EXPECT_EQ(kelvo_base::to_json_string(recorded_frame(buffer_with(3, 1, {"hi"}), true)),
            R"({"cols":3,"rows":1,"textHash":")" + frame_text_hash("hi") + R"(","text":"hi"})");
}

// ---- building a replay transcript ------------------------------------------

tr::ApiTranscriptRecord header(std::uint32_t version) {
  tr::ApiTranscriptHeader h;
  h.schema_version = version;
  return h;
}
// The method name doubles as the JSON-RPC id. It is spliced into the JSON unescaped, so it must
// not contain quotes or backslashes.
tr::ApiTranscriptRecord request(std::uint64_t seq, const std::string& method) {
  return tr::ApiRequest{seq, 0, "tui", parse_json(R"({"jsonrpc":"2.0","id":")" + method + R"(","method":")" +
                                                  method + R"(","params":{}})")};
}
// The JSON-RPC id is 1 in each response and matches no request built above, so pairing can only
// work through request_seq.
tr::ApiTranscriptRecord response(std::uint64_t seq, std::uint64_t request_seq, const std::string& result) {
  return tr::ApiResponse{seq, 0, request_seq, parse_json(R"({"jsonrpc":"2.0","id":1,"result":")" + result + "\"}")};
}
Json envelope_json() { return kelvo_base::to_json(kelvo_api::events::EventEnvelope{}); }

TEST(ReplayTranscript, SortsRecordsIntoQueuesAndPairsResponses) {
  std::vector<tr::ApiTranscriptRecord> records;
  records.push_back(header(1));
  records.push_back(request(1, "initialize"));
  records.push_back(request(2, "thread/start"));
  // A null params value decodes, whereas leaving the key out is a fault, as the malformed cases
  // show.
  records.push_back(tr::ApiNotification{3, 0, parse_json(R"({"method":"turn/started","params":null})")});
  records.push_back(response(4, 2, "first"));
  records.push_back(tr::RuntimeEvent{5, 0, envelope_json()});
  records.push_back(response(6, 1, "init"));
  records.push_back(response(7, 2, "second"));  // replaces the earlier answer to seq 2
  records.push_back(tr::UiInput{8, 0, tr::input::Paste{"pasted"}});
  // This record and the next two are accepted but add nothing to the queues checked below.
  records.push_back(tr::ExtensionEvent{9, 0, {}});
  records.push_back(tr::Artifact{10, 0, {"a.png", "image/png", std::nullopt, std::nullopt}});
  records.push_back(tr::BroadcastLag{11, 0, "events", 3});
  records.push_back(tr::UiFrame{12, 0, tr::RecordedFrame{80, 24, kEmptyHash, std::string(), {}}});
  records.push_back(header(1));

  // The one-record-at-a-time check passes the same transcript.
  ReplayTranscriptCheck check;
  for (const tr::ApiTranscriptRecord& record : records) check.add(record);
  check.finish();
  EXPECT_EQ(check.inputs(), 1U);

  // Moving the records has to come after the checker's loop, which still reads them.
  ReplayTranscript t = ReplayTranscript::from_records(std::move(records));
  ASSERT_EQ(t.requests.size(), 2U);
  EXPECT_EQ(t.requests[0].seq, 1U);
  EXPECT_EQ(t.requests[0].request.method, "initialize");
  EXPECT_EQ(t.requests[0].response->result, Json("init"));
  EXPECT_EQ(t.requests[1].seq, 2U);
  EXPECT_EQ(t.requests[1].response->result, Json("second"));
  ASSERT_EQ(t.notifications.size(), 1U);
  EXPECT_EQ(t.notifications[0].method, "turn/started");
  EXPECT_EQ(t.events.size(), 1U);
  ASSERT_EQ(t.inputs.size(), 1U);
  EXPECT_EQ(t.inputs[0], tr::RecordedUiInput(tr::input::Paste{"pasted"}));
  ASSERT_EQ(t.frames.size(), 1U);
  EXPECT_EQ(t.frames[0].cols, 80);
}

TEST(ReplayTranscript, RefusesAMalformedTranscriptWithTheFirstFault) {
  // Runs the decoder itself to learn the expected wording, so the cases hold when that wording
  // changes. The tag argument only supplies the type. If the value decodes after all, the test
  // fails here and the empty result fails again in the loop.
  auto decoder_message = [](auto tag, const Json& value) {
    try {
      (void)kelvo_base::from_json<decltype(tag)>(value);
    } catch (const kelvo_base::JsonError& e) {
      return std::string(e.what());
    }
    ADD_FAILURE() << "decoded";
    return std::string();
  };
  struct Case {
    const char* name;
    std::vector<tr::ApiTranscriptRecord> records;
    std::string message;
  };
  std::vector<Case> cases;
  // Request 1 also lacks a response, but that is known only at the end, so the bad header is the
  // fault reported.
  cases.push_back({"schema 2", {header(1), request(1, "a"), header(2)},
                   "unsupported transcript schema version 2; supported version is 1"});
  // Requests 2 and 3 are both unanswered, and the lower number is named.
  cases.push_back({"missing response",
                   {request(1, "a"), request(2, "b"), request(3, "c"), response(4, 1, "x")},
                   "missing api.response for request seq 2"});
  // Seq 9 comes first in the records, yet 5 is named, so the choice is made by number and not by
  // arrival.
  cases.push_back({"unknown request, smallest named",
                   {request(1, "a"), response(2, 9, "x"), response(3, 1, "y"), response(4, 5, "z")},
                   "api.response references unknown request seq 5"});
  cases.push_back({"request not decoding", {tr::ApiRequest{1, 0, "tui", Json(5)}},
                   decoder_message(kelvo_protocol::JsonRpcRequest{}, Json(5))});
  Json no_jsonrpc = parse_json(R"({"id":1,"result":1})");
  cases.push_back({"response not decoding", {request(1, "a"), tr::ApiResponse{2, 0, 1, no_jsonrpc}},
                   decoder_message(kelvo_protocol::JsonRpcResponse{}, no_jsonrpc)});
  Json no_params = parse_json(R"({"method":"m"})");
  cases.push_back({"notification not decoding", {tr::ApiNotification{1, 0, no_params}},
                   decoder_message(kelvo_protocol::JsonRpcNotification{}, no_params)});
  Json bad_envelope = parse_json(R"({"seq":1})");
  cases.push_back({"event not decoding", {tr::RuntimeEvent{1, 0, bad_envelope}},
                   decoder_message(kelvo_api::events::EventEnvelope{}, bad_envelope)});
  for (Case& c : cases) {
    EXPECT_FALSE(c.message.empty()) << c.name;
    // The one-record-at-a-time check finds the same first fault.
    EXPECT_EQ(error_of([&] {
                ReplayTranscriptCheck check;
                for (const tr::ApiTranscriptRecord& record : c.records) check.add(record);
                check.finish();
              }),
              c.message)
        << c.name;
    // This must stay the last use of the case's records, because they are moved out here.
    EXPECT_EQ(error_of([&] { ReplayTranscript::from_records(std::move(c.records)); }), c.message) << c.name;
  }
}

TEST(ReplayTranscript, AnUnsupportedHeaderIsTheFormatError) {
  // The table above compares only messages; this pins the exception type that callers can catch.
  EXPECT_THROW(ReplayTranscript::from_records({header(2)}), tr::TranscriptFormatError);
}

// ---- the headless driver ---------------------------------------------------

void draw_rows(kelvo_term::Frame& frame, const std::vector<std::string>& rows) {
  for (std::size_t y = 0; y < rows.size(); ++y) {
    frame.buffer().set_string(0, static_cast<std::uint16_t>(y), rows[y], kelvo_term::Style{});
  }
}

// The text must already be in normalized form, since it is hashed as given. Without with_text only
// size and hash are left to compare.
tr::RecordedFrame expect_text(std::uint16_t cols, std::uint16_t rows, const std::string& text, bool with_text) {
  return tr::RecordedFrame{cols, rows, frame_text_hash(text), with_text ? std::optional(text) : std::nullopt, {}};
}

TEST(HeadlessReplayDriver, MatchesDrawnFramesOneByOne) {
  HeadlessReplayDriver driver(10, 3, {expect_text(10, 3, "hello\n  world", true), expect_text(10, 3, "bye", false)});
  driver.draw_and_assert_next_frame([](kelvo_term::Frame& f) { draw_rows(f, {"hello", "  world"}); });
  // "bye" matches only if drawing starts from a blank screen; leftovers of the first frame would
  // give "byelo" and a second row.
  driver.draw_and_assert_next_frame([](kelvo_term::Frame& f) { draw_rows(f, {"bye"}); });
  EXPECT_TRUE(driver.frames().empty());
  EXPECT_EQ(error_of([&] { driver.draw_and_assert_next_frame([](kelvo_term::Frame&) {}); }),
            "no expected ui.frame remains for rendered frame");
}

TEST(HeadlessReplayDriver, NamesEachMismatch) {
  // The text case uses the hash of what is really drawn, so that the comparison gets past size and
  // hash and reaches the text.
  const std::string drawn_hash = frame_text_hash("hi");
  struct Case {
    const char* name;
    tr::RecordedFrame expected;
    std::string message;
  } cases[] = {
      {"size", expect_text(80, 24, "hi", true), "frame size mismatch: expected 80x24, got 10x3"},
      {"hash", expect_text(10, 3, "ho", false),
       "frame hash mismatch: expected " + frame_text_hash("ho") + ", got " + drawn_hash},
      {"text", tr::RecordedFrame{10, 3, drawn_hash, std::string("ho\nthere"), {}},
       "frame text mismatch:\nexpected:\nho\nthere\nactual:\nhi"},
  };
  for (const Case& c : cases) {
    HeadlessReplayDriver driver(10, 3, {c.expected, expect_text(10, 3, "hi", true)});
    EXPECT_EQ(error_of([&] { driver.draw_and_assert_next_frame([](kelvo_term::Frame& f) { draw_rows(f, {"hi"}); }); }),
              c.message)
        << c.name;
    // The failed frame is used up; the next one is compared on its own.
    driver.draw_and_assert_next_frame([](kelvo_term::Frame& f) { draw_rows(f, {"hi"}); });
  }
}

}  // namespace
}  // namespace kelvo_tui
