/*
 * Tests the decoding of server-sent events at three levels: parse_frame on the bytes of one frame,
 * SseDecoder on a body pushed in chunks, and decode_sse_stream on an asynchronous body that may
 * fail. The main rule is that frames depend on the bytes alone and never on where the chunks were
 * cut. Bodies are therefore cut in many ways, exhaustively when short and by fixed patterns or
 * seeded random sizes when long, and each result is compared with the same expected frames.
 * finish() belongs after the last push, since it hands out a frame that lacks its blank line.
 */
#include "kelvo_api/sse.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_api::sse {

// Lets GoogleTest print the fields of a frame when a comparison fails. It is found through the
// namespace of SseFrame, so it has to stay outside the unnamed namespace below.
void PrintTo(const SseFrame& f, std::ostream* os) {
  *os << "{event: " << testing::PrintToString(f.event) << ", data: " << testing::PrintToString(f.data)
      << ", id: " << testing::PrintToString(f.id) << ", retry: " << testing::PrintToString(f.retry) << "}";
}

namespace {

// A frame with nothing but data; event, id and retry keep their defaults.
SseFrame data_frame(std::string data) {
  SseFrame f;
  f.data = std::move(data);
  return f;
}

// Pushes the chunks in order, then finishes.
std::vector<SseFrame> decode(const std::vector<std::string>& chunks) {
  // One decoder takes all the chunks, so an unfinished line or frame carries over from one push to
  // the next.
  SseDecoder decoder;
  std::vector<SseFrame> out;
  for (const std::string& chunk : chunks) {
    for (SseFrame& f : decoder.push(chunk)) out.push_back(std::move(f));
  }
  if (auto last = decoder.finish()) out.push_back(std::move(*last));
  return out;
}

std::vector<SseFrame> decode(std::string_view body) { return decode(std::vector<std::string>{std::string(body)}); }

// Every way of cutting `body` into two and three chunks, and byte by byte,
// must decode as the whole body does.
void expect_same_in_every_chunking(std::string_view body, const std::vector<SseFrame>& expected,
                                   const char* name) {
  ASSERT_EQ(decode(body), expected) << name << ": whole";
  // Both loops include the end of the body, so empty chunks occur at the front, in the middle and
  // at the back. A body of n bytes is cut in three in (n + 1)(n + 2) / 2 ways, 171 for 17 bytes,
  // so only short bodies belong here.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    ASSERT_EQ(decode({std::string(body.substr(0, i)), std::string(body.substr(i))}), expected)
        << name << ": split at " << i;
    for (std::size_t j = i; j <= body.size(); ++j) {
      ASSERT_EQ(decode({std::string(body.substr(0, i)), std::string(body.substr(i, j - i)),
                        std::string(body.substr(j))}),
                expected)
          << name << ": split at " << i << " and " << j;
    }
  }
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  ASSERT_EQ(decode(bytes), expected) << name << ": byte by byte";
}

TEST(SseDecoder, EveryChunkingDecodesTheSameFrames) {
  SseFrame named;
  named.event = "response.output_text.delta";
  named.data = "{\"delta\":\"hi\"}\nsecond line";
  named.id = "7";
  named.retry = 250;
  SseFrame only_event;
  only_event.event = "ping";
  SseFrame empty_id;
  empty_id.id = "";
  empty_id.data = "x";

  struct Case {
    const char* name;
    std::string body;
    std::vector<SseFrame> expected;
  };
  // In the first body a bare "id" line gives an empty id, which differs from no id, and frames
  // made only of comments give nothing. The byte-order mark is dropped only at the very start:
  // after two line feeds it becomes part of the field name, which is then unknown, so no frame
  // results. A lone carriage return ends no line and stays in the data.
  const std::vector<Case> cases = {
      {"mixed boundaries, comments and fields",
       ": keep-alive\n\n"
       "event: response.output_text.delta\r\nid: 7\r\nretry: 250\r\n"
       "data: {\"delta\":\"hi\"}\r\ndata:second line\r\n\r\n"
       "data: a\n\r\n"
       "event: ping\r\n\n"
       "data: x\nid\n\n"
       ": only a comment\n\n"
       "data: tail",
       {named, data_frame("a"), only_event, empty_id, data_frame("tail")}},
      {"byte-order mark before the first field", "\xEF\xBB\xBF" "data: a\n\ndata: b\n\n",
       {data_frame("a"), data_frame("b")}},
      {"byte-order mark after a blank start is data", "\n\n\xEF\xBB\xBF" "data: a\n\n", {}},
      {"carriage returns that end no line", "data: a\r\rdata: b\r\n\r\n", {data_frame("a\r\rdata: b")}},
      {"multi-byte text", "data: \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\n\n", {data_frame("\u00e9t\u00e9 \u20ac")}},
      {"white space after the last frame", "data: a\n\n \r\n\t", {data_frame("a")}},
  };
  for (const Case& c : cases) expect_same_in_every_chunking(c.body, c.expected, c.name);
}

TEST(SseDecoder, FrameArrivesWithTheByteThatEndsItsBlankLine) {
  const std::string body = "data: a\n\ndata: b\n\n";
  SseDecoder decoder;
  std::vector<std::size_t> completed_at;
  std::vector<SseFrame> frames;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // One byte per push, so i is the index of the byte that completed the frame.
    std::vector<SseFrame> got = decoder.push(std::string_view(body).substr(i, 1));
    if (!got.empty()) completed_at.push_back(i);
    for (SseFrame& f : got) frames.push_back(std::move(f));
  }
  EXPECT_EQ(frames, (std::vector<SseFrame>{data_frame("a"), data_frame("b")}));
  // "data: a" and its two line feeds fill indexes 0 to 8, the second frame 9 to 17. Any later
  // index would mean that the decoder waits for bytes it does not need.
  EXPECT_EQ(completed_at, (std::vector<std::size_t>{8, 17}));
  EXPECT_EQ(decoder.finish(), std::nullopt);
  EXPECT_TRUE(decoder.push("").empty());
}

TEST(SseDecoder, EachBoundaryEndsTheFrame) {
  for (const char* boundary : {"\n\n", "\r\n\r\n", "\n\r\n", "\r\n\n"}) {
    SseDecoder decoder;
    // The start of another frame follows at once, so a boundary that took too many or too few
    // bytes would spoil "next" below.
    EXPECT_EQ(decoder.push(std::string("data: same") + boundary + "data: next"),
              std::vector<SseFrame>{data_frame("same")})
        << testing::PrintToString(boundary);
    EXPECT_EQ(decoder.finish(), data_frame("next"));
  }
  SseDecoder decoder;
  EXPECT_TRUE(decoder.push("data: a\r\r\n").empty()) << "\\r\\r is no boundary";
}

TEST(SseDecoder, LongStreamThroughCompaction) {
  // Enough consumed bytes to make the buffer move its unconsumed tail.
  std::string body;
  std::vector<SseFrame> expected;
  // Data lengths vary and the two boundaries alternate, so frame ends fall at shifting places
  // within the chunks. The largest chunks hold many frames each, the smallest are single bytes.
  for (int i = 0; i < 400; ++i) {
    const std::string data = "frame " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 37), 'x');
    body += "data: " + data + (i % 2 ? "\r\n\r\n" : "\n\n");
    expected.push_back(data_frame(data));
  }
  for (std::size_t chunk : {1u, 3u, 7u, 500u, 4097u, 9000u}) {
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < body.size(); i += chunk) chunks.push_back(body.substr(i, chunk));
    EXPECT_EQ(decode(chunks), expected) << "chunks of " << chunk;
  }
  // A long frame split into many small chunks, with compaction between frames.
  const std::string big(20000, 'y');
  std::vector<std::string> chunks;
  const std::string two = body + "data: " + big + "\n\n";
  // At 13 bytes a push the long frame takes more than 1500 pushes, and its start must survive all
  // of them in the buffer.
  for (std::size_t i = 0; i < two.size(); i += 13) chunks.push_back(two.substr(i, 13));
  expected.push_back(data_frame(big));
  EXPECT_EQ(decode(chunks), expected);
}

TEST(SseDecoder, CrlfBlankLineSplitAcrossPushes) {
  // Each cut inside "\r\n\r\n": the frame arrives with the push that holds its last line feed.
  for (const char* first : {"data: a\r", "data: a\r\n", "data: a\r\n\r"}) {
    SseDecoder decoder;
    EXPECT_TRUE(decoder.push(first).empty()) << testing::PrintToString(first);
    // Takes from the full text what first has not sent yet: after "data: a\r\n\r" that is one line
    // feed, followed by the next frame.
    const std::string rest = std::string("data: a\r\n\r\n").substr(std::string_view(first).size()) + "data: b";
    EXPECT_EQ(decoder.push(rest), std::vector<SseFrame>{data_frame("a")}) << testing::PrintToString(first);
    EXPECT_EQ(decoder.finish(), data_frame("b"));
  }
}

TEST(SseDecoder, PendingBytesCountOnlyTheUnfinishedFrame) {
  SseDecoder decoder;
  decoder.push("data: a\r\n");
  // Seven bytes of text and the two of the line end: an ended line still counts while its frame is
  // open.
  EXPECT_EQ(decoder.pending_bytes(), 9u);
  decoder.push("\r");
  decoder.push("\ndata: b");  // the blank line was split across three pushes
  // The blank line is complete, so frame a no longer counts and only the seven bytes of "data: b"
  // remain.
  EXPECT_EQ(decoder.pending_bytes(), 7u);
  decoder.push("c\n\n");
  EXPECT_EQ(decoder.pending_bytes(), 0u);
  decoder.push("data: d");
  // The frame handed out by finish is not needed here, only that the buffer is empty afterwards.
  decoder.finish();
  EXPECT_EQ(decoder.pending_bytes(), 0u);
}

// The boundary rule applied to a whole body, one byte position after another.
std::vector<SseFrame> reference_decode(std::string_view body) {
  // Gives the length of the boundary that starts at j, or 0 if none does. No boundary is the
  // beginning of another, so at most one can match and their order in the list does not matter.
  auto boundary = [&](std::size_t j) -> std::size_t {
    for (std::string_view b : {"\r\n\r\n", "\n\r\n", "\r\n\n", "\n\n"}) {
      if (body.substr(j).starts_with(b)) return b.size();
    }
    return 0;
  };
  std::vector<SseFrame> out;
  std::size_t start = 0;
  for (std::size_t j = 0; j < body.size(); ++j) {
    if (const std::size_t n = boundary(j)) {
      // The frame ends before the boundary. In "data: a\r\n\r\n" the match is at 7 with length 4,
      // so parse_frame sees "data: a" and the next frame starts at 11. A piece without a usable
      // field adds nothing.
      if (auto f = parse_frame(body.substr(start, j - start))) out.push_back(std::move(*f));
      start = j + n;
      // The loop adds one, so the search goes on exactly at start. Without this jump the tail of a
      // boundary could be matched a second time.
      j = start - 1;
    }
  }
  const std::string_view rest = body.substr(start);
  // What follows the last boundary is a frame of its own unless it is empty or all white space,
  // the same rule that finish() must follow.
  if (rest.find_first_not_of(" \t\n\f\r") != std::string_view::npos) {
    if (auto f = parse_frame(rest)) out.push_back(std::move(*f));
  }
  return out;
}

TEST(SseDecoder, RandomBodiesMatchTheBoundaryRuleInRandomChunks) {
  // Bodies dense in line ends, so that boundaries meet chunk edges often.
  const std::string alphabet[] = {"\r", "\n", "\r\n", "data: x", "data:", "event: e", ": c", "y"};
  // The fixed seed gives the same bodies and cuts on every run, so a failure can be repeated. The
  // arithmetic wraps at 32 bits, and the shift drops the low bits, which repeat soonest in a
  // generator of this kind.
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 400; ++round) {
    std::string body = "data: start";
    // The number of pieces is drawn once, from 1 to 60, before the loop draws the pieces
    // themselves.
    for (std::uint32_t k = 0, pieces = 1 + next(60); k < pieces; ++k) body += alphabet[next(8)];
    const std::vector<SseFrame> expected = reference_decode(body);
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < body.size();) {
      // Chunks of 1 to 6 bytes are short enough to cut inside a four-byte boundary. The last may
      // reach past the end, where substr takes only what is left.
      const std::size_t n = 1 + next(6);
      chunks.push_back(body.substr(i, n));
      i += n;
    }
    // Both the chunked and the whole decoding are held against the reference, so a mistake common
    // to both is still noticed.
    ASSERT_EQ(decode(chunks), expected) << testing::PrintToString(body);
    ASSERT_EQ(decode(body), expected) << testing::PrintToString(body);
  }
}

// Frames of megabytes in any cutting: lines and line ends at a chunk's edge
// deep inside a frame, a character cut by one, fields after the data, a
// last frame without its blank line.
TEST(SseDecoder, LongFramesInEveryCutting) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const std::string long_line(2 * kBlock + 12345, 'a');
  const std::string up_to_edge(kBlock - 7, 'b');  // the euro sign after it straddles a mebibyte
  const std::string euro = "\xE2\x82\xAC";

  SseFrame multi;
  multi.event = "delta";
  multi.id = "9";
  // The expected join of three data lines: line ends become a single line feed whether they were
  // written as one or two bytes, while the two carriage returns inside the middle line stay.
  multi.data = up_to_edge + "\n" + "x\r\ry" + euro + std::string(kBlock, 'c') + "\n" + euro;
  SseFrame last = data_frame(std::string(kBlock + 3, 'z'));

  struct Case {
    const char* name;
    std::string body;
    std::vector<SseFrame> expected;
  };
  // The second body puts the id after megabytes of data, then a frame with only a comment, then a
  // frame without its blank line, which finish() has to deliver.
  const std::vector<Case> cases = {
      {"one long line", "data: " + long_line + "\r\n\r\ndata: after\n\n", {data_frame(long_line), data_frame("after")}},
      {"lines, fields and a character at the edges",
       "event: delta\ndata: " + up_to_edge + "\r\ndata:x\r\ry" + euro + std::string(kBlock, 'c') + "\ndata: " + euro +
           "\nid: 9\n\n: note\n\ndata: " + last.data,
       {multi, last}},
  };
  std::uint32_t seed = 777;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  auto cut_every = [](std::string_view body, std::size_t n) {
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < body.size(); i += n) chunks.emplace_back(body.substr(i, n));
    return chunks;
  };
  for (const Case& c : cases) {
    ASSERT_EQ(decode(c.body), c.expected) << c.name << ": whole";
    // Single bytes make over two million pushes for the first body. A decoder that searched the
    // whole unfinished frame again on each push would need quadratic time and in practice never
    // get through. The sizes around kBlock move the cut by one byte per chunk in either direction.
    for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, kBlock - 1, kBlock, kBlock + 1}) {
      ASSERT_EQ(decode(cut_every(c.body, n)), c.expected) << c.name << ": every " << n << " bytes";
    }
    for (int round = 0; round < 4; ++round) {
      std::vector<std::string> chunks;
      for (std::size_t i = 0; i < c.body.size();) {
        // Even rounds use chunks of up to 64 bytes, odd rounds up to 300000, so both many small
        // and a few large pushes occur.
        const std::size_t n = 1 + next(round % 2 == 0 ? 64 : 300000);
        chunks.push_back(c.body.substr(i, n));
        i += n;
      }
      ASSERT_EQ(decode(chunks), c.expected) << c.name << ": random cutting " << round;
    }
    for (std::size_t edge : {kBlock, 2 * kBlock}) {
      // Tries 13 places around each edge, from three bytes before it to nine after.
      for (std::size_t at = edge - 3; at <= edge + 9 && at <= c.body.size(); ++at) {
        ASSERT_EQ(decode({c.body.substr(0, at), c.body.substr(at)}), c.expected) << c.name << ": split at " << at;
      }
    }
  }
}

TEST(SseDecoder, FinishChecksTheByteOrderMarkAndWhiteSpace) {
  // No blank line ever comes here, so finish() itself has to drop the mark before it parses the
  // rest.
  EXPECT_EQ(decode("\xEF\xBB\xBF" "data: a"), std::vector<SseFrame>{data_frame("a")});
  EXPECT_EQ(decode(" \t\r\n\f"), std::vector<SseFrame>{});
  EXPECT_EQ(decode("\v"), std::vector<SseFrame>{}) << "a vertical tab is parsed, and holds no field";
  // Once the mark is gone nothing remains, and that is no frame.
  EXPECT_EQ(decode("\xEF\xBB\xBF"), std::vector<SseFrame>{});

  SseDecoder decoder;
  EXPECT_TRUE(decoder.push("data: a").empty());
  EXPECT_EQ(decoder.finish(), data_frame("a"));
  EXPECT_EQ(decoder.finish(), std::nullopt) << "finish empties the decoder";
}

TEST(ParseFrame, FieldRules) {
  auto event = [](std::optional<std::string> name, std::string data) {
    SseFrame f;
    f.event = std::move(name);
    f.data = std::move(data);
    return f;
  };
  auto with_id = [](std::string id) {
    SseFrame f;
    f.id = std::move(id);
    return f;
  };
  auto with_retry = [](std::uint64_t retry) {
    SseFrame f;
    f.retry = retry;
    return f;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<SseFrame> expected;
  };
  // Two outcomes must be kept apart: nullopt when no field counted, and a frame whose members are
  // all unset. An id holding NUL is ignored as a value but still makes a frame, as does an empty
  // event, whereas a bad retry does not. Those NUL cases give the length explicitly, 7 and 12
  // bytes, because a string built from the bare literal would stop at the NUL. A retry must be
  // digits only and fit 64 unsigned bits; 18446744073709551616 is one too many.
  const std::vector<Case> cases = {
      {"no space after colon", "data:v", data_frame("v")},
      {"one space removed", "data: v", data_frame("v")},
      {"second space kept", "data:  v", data_frame(" v")},
      {"lines joined", "data: a\ndata: b", data_frame("a\nb")},
      {"data without colon", "data", data_frame("")},
      {"empty data lines kept", "data\ndata", data_frame("\n")},
      {"value keeps later colons", "data: a:b", data_frame("a:b")},
      {"comment only", ": hello", std::nullopt},
      {"unknown field only", "foo: bar", std::nullopt},
      {"field names are case-sensitive", "Data: a", std::nullopt},
      {"event only", "event: ping", event("ping", "")},
      {"empty event", "event:", event(std::nullopt, "")},
      {"later event wins", "event: a\nevent: b\ndata: x", event("b", "x")},
      {"empty event clears", "event: a\nevent\ndata: x", event(std::nullopt, "x")},
      {"id", "id: 42", with_id("42")},
      {"id with NUL ignored but counts", std::string("id: a\0b", 7), SseFrame{}},
      {"id with NUL keeps earlier id", std::string("id: a\nid: b\0", 12), with_id("a")},
      {"retry", "retry: 100", with_retry(100)},
      {"retry at the top of the range", "retry: 18446744073709551615", with_retry(18446744073709551615u)},
      {"retry beyond the range", "retry: 18446744073709551616", std::nullopt},
      {"retry with a letter", "retry: 10a", std::nullopt},
      {"retry with a sign", "retry: +10", std::nullopt},
      {"empty retry", "retry:", std::nullopt},
      {"one carriage return removed", "data: a\r\r", data_frame("a\r")},
      {"invalid UTF-8 replaced", "data: \xff", data_frame("\uFFFD")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_frame(c.bytes), c.expected) << c.name;
}

// A body that hands out its items one per next(): a chunk, or an error.
class ScriptedBody : public ByteChunkStream {
 public:
  using Item = std::variant<std::string, std::exception_ptr>;
  explicit ScriptedBody(std::vector<Item> items) : items_(std::move(items)) {}

  // The position moves on before an error is thrown, so each item is handed out once and a further
  // call goes on behind it. The throw happens inside the coroutine and reaches whoever awaits the
  // task. After the last item every call gives nullopt.
  kelvo_base::Task<std::optional<std::string>> next() override {
    if (position_ == items_.size()) co_return std::nullopt;
    Item item = items_[position_++];
    if (auto* error = std::get_if<std::exception_ptr>(&item)) std::rethrow_exception(*error);
    co_return std::get<std::string>(item);
  }

 private:
  std::vector<Item> items_;
  std::size_t position_ = 0;
};

struct Pulled {
  std::vector<SseFrame> frames;
  std::string error;  // what() of the error handed out, with "!" when it kept its type
  // Counts frames that still arrive after the stream has reported its end; it should stay 0.
  int items_after_end = 0;
};

// Runs a scripted body through decode_sse_stream until the end and records what came out.
Pulled pull_all(std::vector<ScriptedBody::Item> items) {
  kelvo_base::Runtime runtime;
  auto body = std::make_unique<ScriptedBody>(std::move(items));
  // The body is a parameter and not a capture, so it is moved into the coroutine's own frame and
  // lives as long as the coroutine does.
  return runtime.block_on([](std::unique_ptr<ByteChunkStream> body) -> kelvo_base::Task<Pulled> {
    SseFrameStream stream = decode_sse_stream(std::move(body));
    Pulled out;
    for (;;) {
      try {
        std::optional<SseFrame> frame = co_await stream.next();
        // The only way out of the loop. After an error the loop calls next() again, so a stream
        // that repeated its error instead of ending would keep this test running forever.
        if (!frame) break;
        out.frames.push_back(std::move(*frame));
      } catch (const kelvo_base::TimeoutError& e) {
        // This clause must come before the one for Error, which would also take a TimeoutError and
        // lose the mark that shows the type was kept.
        out.error = std::string(e.what()) + "!";
      } catch (const kelvo_base::Error& e) {
        out.error = e.what();
      }
    }
    // Asks three more times, since the end has to be lasting and not just a single empty answer.
    for (int i = 0; i < 3; ++i) {
      if (co_await stream.next()) ++out.items_after_end;
    }
    co_return out;
  }(std::move(body)));
}

TEST(DecodeSseStream, FramesThenTheLastFrameAtTheEnd) {
  // The field name is cut in two with an empty chunk between the halves. An empty chunk is not the
  // end of the body, and frame c comes only once the body has ended.
  const Pulled pulled = pull_all({std::string("data: a\n\nda"), std::string(""), std::string("ta: b\n\ndata: c")});
  EXPECT_EQ(pulled.frames, (std::vector<SseFrame>{data_frame("a"), data_frame("b"), data_frame("c")}));
  EXPECT_EQ(pulled.error, "");
  EXPECT_EQ(pulled.items_after_end, 0);
}

TEST(DecodeSseStream, BodyErrorComesOnceAfterTheFramesBeforeIt) {
  // The unfinished "data: partial" must not show up among the frames: an error is not a regular
  // end, so the rest is dropped and not handed out as a last frame.
  const Pulled converted = pull_all({std::string("data: a\n\ndata: b\n\ndata: partial"),
                                     std::make_exception_ptr(std::runtime_error("connection reset"))});
  EXPECT_EQ(converted.frames, (std::vector<SseFrame>{data_frame("a"), data_frame("b")}));
  EXPECT_EQ(converted.error, "connection reset") << "a foreign error becomes a kelvo_base::Error";
  EXPECT_EQ(converted.items_after_end, 0);

  // The error is the first item here, so it must come through even when no frame was ever decoded.
  const Pulled kept = pull_all({std::make_exception_ptr(kelvo_base::TimeoutError())});
  EXPECT_EQ(kept.error, "deadline has elapsed!") << "an Error keeps its type";
}

}  // namespace
}  // namespace kelvo_api::sse
