/*
 * These tests check that ChatFrameReader, which reads long strings as they arrive, gives the same
 * result as SseDecoder, which hands over whole frames. Both paths feed a ChatStreamState through
 * drive_state, which gathers the events and any failure text in a FramesOutcome, so one equality
 * check compares them. The first test varies cuts, block sizes and the bound over valid and broken
 * bodies. The second measures how many bytes the reader holds while a string of over a million
 * bytes passes through.
 */
#include "kelvo_ext_openai_chat_completions/chat_frames.hpp"

#include <gtest/gtest.h>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_ext_openai_chat_completions/chat_stream.hpp"

namespace {

using namespace kelvo_ext_openai_chat_completions;

// The events of a stream (or its error text), each as its JSON text.
struct FramesOutcome {
  std::vector<std::string> events;
  std::string error;
  // Events gathered before a failure count too, so two outcomes with the same error text still
  // differ when one gave an event the other did not.
  friend bool operator==(const FramesOutcome&, const FramesOutcome&) = default;
};

void describe_events(FramesOutcome& out, std::vector<InferenceEvent> events) {
  for (const auto& e : events) out.events.push_back(kelvo_base::to_json_string(kelvo_base::to_json(e)));
}

template <typename Push>
FramesOutcome drive_state(Push push) {
  FramesOutcome out;
  ChatStreamState state(nullptr, 0, false, false);
  try {
    // A push that throws skips finish(), and the events already put in the outcome stay there
    // beside the error text.
    push(state, out);
    describe_events(out, state.finish());
  } catch (const kelvo_api::provider_error::ProviderFailureError& e) {
    out.error = e.what();
  }
  return out;
}

// What the SSE decoder's frames give, the body in one piece.
FramesOutcome held_frames(const std::string& body) {
  return drive_state([&](ChatStreamState& state, FramesOutcome& out) {
    kelvo_api::sse::SseDecoder decoder;
    for (auto& frame : decoder.push(body)) describe_events(out, state.push_sse_frame(std::move(frame)));
    // A body may end without the blank line that closes a frame; its last frame comes out only
    // here.
    if (auto last = decoder.finish()) describe_events(out, state.push_sse_frame(std::move(*last)));
  });
}

// What the reader gives, the body cut into the pieces that `cuts` start.
FramesOutcome read_frames(const std::string& body, const std::vector<std::size_t>& cuts, std::size_t read_from,
                          std::size_t block, std::size_t* most_held = nullptr, std::size_t* read_back = nullptr) {
  return drive_state([&](ChatStreamState& state, FramesOutcome& out) {
    ChatFrameReader reader(read_from, block);
    std::size_t from = 0;
    auto take = [&](std::vector<ChatFrame> frames) {
      // Counted first: a frame read back may then fail.
      if (read_back) *read_back = reader.frames_read_back();
      for (auto& frame : frames) describe_events(out, state.push_frame(std::move(frame)));
    };
    // Runs once more than there are cuts, the last piece ending at the body's end: no cuts give
    // one push, and {3} on 10 bytes gives 0-3 and 3-10. Cuts must ascend and stay within the body,
    // else the unsigned length wraps.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
      take(reader.push(std::string_view(body).substr(from, to - from)));
      // Sampled after the piece's frames have been handed on, so this is the peak between pushes,
      // not within one.
      if (most_held) *most_held = std::max(*most_held, reader.held_bytes());
      from = to;
    }
    // Goes through take even when empty, so that the read-back count is also refreshed after
    // finish().
    std::vector<ChatFrame> rest;
    if (auto last = reader.finish()) rest.push_back(std::move(*last));
    take(std::move(rest));
  });
}

// The literal goes in unchanged and must bring its own quotes, which lets a case pass broken
// escapes or invalid UTF-8.
std::string call_chunk(std::string_view arguments_literal) {
  return R"({"id":"r1","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"write_file",)"
         R"("arguments":)" +
         std::string(arguments_literal) + "}}]}}]}";
}

// Strings past the bound are read as they arrive: cut at every byte (inside
// an escape, a character of several bytes, a line end, between data lines),
// each body gives what the held frames give, errors and their texts alike.
TEST(ChatFrames, LongStringsReadAsTheyArriveGiveWhatTheHeldFrameGives) {
  const std::string args = R"("{\"path\":\"a.txt\",\"content\":\"l1\\nq\\\"\\\\ \\u00e9 é😀\"}")";
  const std::string finish =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n";
  const std::string chunk = call_chunk(args);
  // The cut falls between two members, where the line feed that joins SSE data lines is mere JSON
  // white space.
  const std::size_t cut = chunk.find("\"arguments\"");
  struct Case {
    const char* name;
    std::string body;
    bool read_back;  // a frame's data is read back whole, not as it came
  } cases[] = {
      {"one data line", "data: " + chunk + "\n\n" + finish, false},
      {"data lines, CRLF, a comment",
       "data: " + chunk.substr(0, cut) + "\r\n: note\r\ndata:" + chunk.substr(cut) + "\r\nevent: x\r\n\r\n" + finish,
       false},
      {"white space around", "data:  \t\u00a0" + chunk + " \u2028\n\n" + finish, false},
      {"the last frame without its blank line", finish + "data: " + chunk, false},
      {"a byte-order mark first", std::string("\xEF\xBB\xBF") + "data: " + chunk + "\n\n" + finish, false},
      {"long texts beside the call's",
       "data: " + chunk.substr(0, chunk.size() - 1) + R"(,"note":"a text longer than the bound","n":[1,"x\ty"]})" +
           "\n\n" + finish,
       false},
      {"a surrogate pair",
       "data: " + call_chunk(R"("{\"a\":\"\ud83d\ude00 and more than the bound\"}")") + "\n\n" + finish, false},
      {"not an object", "data: " + std::string(200, ' ') + "[" + chunk + "]\n\n" + finish, false},
      {"invalid UTF-8 in a text",
       "data: " + call_chunk("\"{\\\"content\\\":\\\"a\xC3\x28\xF0\x9F\\\"}\"") + "\n\n" + finish, true},
      {"a lone surrogate", "data: " + call_chunk(R"("{\"a\":\"\ud83d and more than the bound\"}")") + "\n\n" + finish,
       true},
      {"a bad escape", "data: " + call_chunk(R"("{\u00zz} and more than the bound")") + "\n\n" + finish, true},
      {"a long key", "data: {\"a key longer than the bound\":1," + chunk.substr(1) + "\n\n" + finish, true},
      {"cut short", "data: " + chunk.substr(0, chunk.size() - 3) + "\n\n" + finish, true},
      {"trailing characters", "data: " + chunk + " x\n\n" + finish, true},
      {"two values", "data: " + chunk + chunk + "\n\n" + finish, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FramesOutcome expected = held_frames(c.body);
    // Keeps a case from passing because both sides gave next to nothing.
    ASSERT_TRUE(expected.events.size() >= 2 || !expected.error.empty());
    for (const std::size_t block : {std::size_t{1}, std::size_t{5}, ChatFrameReader::kBlock}) {
      // Cuts at 0 and at the body's size are included, so an empty first or last piece is covered.
      for (std::size_t at = 0; at <= c.body.size(); ++at) {
        std::size_t read_back = 0;
        ASSERT_EQ(read_frames(c.body, {at}, 16, block, nullptr, &read_back), expected) << "cut at " << at;
        // Whether a frame is read back must depend on the body alone, not on where the cut falls.
        ASSERT_EQ(read_back > 0, c.read_back) << "cut at " << at;
      }
    }
    std::vector<std::size_t> bytes;
    // Starts at 1 and stops before the size: a body of 4 bytes gets cuts 1, 2 and 3, hence four
    // pieces.
    for (std::size_t at = 1; at < c.body.size(); ++at) bytes.push_back(at);
    EXPECT_EQ(read_frames(c.body, bytes, 16, 3), expected) << "a byte at a time";
    std::size_t read_back = 0;
    // The bound of 1 MiB exceeds every case's body, so no string is read early and even the
    // malformed ones need no reading back.
    EXPECT_EQ(read_frames(c.body, {}, std::size_t{1} << 20, ChatFrameReader::kBlock, nullptr, &read_back), expected)
        << "held";
    EXPECT_EQ(read_back, 0u);
  }
}

// Read as it arrives, a long string is not held beside its text, and the
// call's arguments come whole into one text.
TEST(ChatFrames, ALongStringIsNotHeldBesideItsText) {
  std::string content;
  while (content.size() < 1000000) content += "line \\\\ \\\"é\\\"\\n";
  const std::string arguments = "{\"content\":\"" + content + "\"}";
  std::string literal = "\"";
  for (char ch : arguments) {
    // The content is already escaped for the inner JSON; this adds the outer level. A backslash
    // and n become two backslashes and n. Quotes and backslashes suffice, since the arguments
    // contain no raw control characters.
    if (ch == '"' || ch == '\\') literal += '\\';
    literal += ch;
  }
  literal += '"';
  const std::string body = "data: " + call_chunk(literal) + "\n\n" +
                           "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n";
  std::vector<std::size_t> cuts;
  for (std::size_t at = 4096; at < body.size(); at += 4096) cuts.push_back(at);
  std::size_t most_held = 0;
  const FramesOutcome got = read_frames(body, cuts, 65536, ChatFrameReader::kBlock, &most_held);
  // The limit is 196608 bytes against a string of over a million, so holding the whole string
  // would fail here.
  EXPECT_LE(most_held, 3 * 65536u);
  EXPECT_EQ(got, held_frames(body));
  ASSERT_GE(got.events.size(), 3u);
  // The expected arguments are the text before the outer escaping, so exactly one level must have
  // been undone.
  EXPECT_EQ(
      got.events[2],
      kelvo_base::to_json_string(kelvo_base::Json{
          {"ToolCallCompleted", kelvo_base::Json{{"id", "c1"}, {"name", "write_file"}, {"arguments", arguments}}}}));
}

}  // namespace
