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
    if (auto last = decoder.finish()) describe_events(out, state.push_sse_frame(std::move(*last)));
  });
}

// What the reader gives, the body cut into the pieces that `cuts` start.
FramesOutcome read_frames(const std::string& body, const std::vector<std::size_t>& cuts, std::size_t parse_from,
                          std::size_t* most_held = nullptr) {
  return drive_state([&](ChatStreamState& state, FramesOutcome& out) {
    ChatFrameReader reader(parse_from);
    std::size_t from = 0;
    auto take = [&](std::vector<ChatFrame> frames) {
      for (auto& frame : frames) describe_events(out, state.push_frame(std::move(frame)));
    };
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
      take(reader.push(std::string_view(body).substr(from, to - from)));
      if (most_held) *most_held = std::max(*most_held, reader.held_bytes());
      from = to;
    }
    if (auto last = reader.finish()) take({std::move(*last)});
  });
}

std::string call_chunk(std::string_view arguments_literal) {
  return R"({"id":"r1","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"write_file",)"
         R"("arguments":)" +
         std::string(arguments_literal) + "}}]}}]}";
}

// Data past the bound is parsed as it arrives: cut at every byte (inside an
// escape, a character of several bytes, a line end, between data lines),
// each body gives what the held frames give, errors and their texts alike.
TEST(ChatFrames, DataParsedAsItArrivesIsWhatTheHeldFrameGives) {
  const std::string args = R"("{\"path\":\"a.txt\",\"content\":\"l1\\nq\\\"\\\\ \\u00e9 é😀\"}")";
  const std::string finish =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n";
  const std::string chunk = call_chunk(args);
  const std::size_t cut = chunk.find("\"arguments\"");
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"one data line", "data: " + chunk + "\n\n" + finish},
      {"data lines, CRLF, a comment",
       "data: " + chunk.substr(0, cut) + "\r\n: note\r\ndata:" + chunk.substr(cut) + "\r\nevent: x\r\n\r\n" + finish},
      {"white space around", "data:  \t\u00a0" + chunk + " \u2028\n\n" + finish},
      {"the last frame without its blank line", finish + "data: " + chunk},
      {"a byte-order mark first", std::string("\xEF\xBB\xBF") + "data: " + chunk + "\n\n" + finish},
      {"invalid UTF-8 in a text",
       "data: " + call_chunk("\"{\\\"content\\\":\\\"a\xC3\x28\xF0\x9F\\\"}\"") + "\n\n" + finish},
      {"cut short", "data: " + chunk.substr(0, chunk.size() - 3) + "\n\n" + finish},
      {"a bad escape", "data: " + call_chunk(R"("{\u00zz}")") + "\n\n" + finish},
      {"trailing characters", "data: " + chunk + " x\n\n" + finish},
      {"not an object", "data: " + std::string(200, ' ') + "[" + chunk + "]\n\n" + finish},
      {"two values", "data: " + chunk + chunk + "\n\n" + finish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FramesOutcome expected = held_frames(c.body);
    ASSERT_TRUE(expected.events.size() >= 2 || !expected.error.empty());
    for (std::size_t at = 0; at <= c.body.size(); ++at) {
      ASSERT_EQ(read_frames(c.body, {at}, 16), expected) << "cut at " << at;
    }
    std::vector<std::size_t> bytes;
    for (std::size_t at = 1; at < c.body.size(); ++at) bytes.push_back(at);
    EXPECT_EQ(read_frames(c.body, bytes, 16), expected) << "a byte at a time";
    EXPECT_EQ(read_frames(c.body, {}, std::size_t{1} << 20), expected) << "held";
  }
}

// Parsed as it arrives, a long chunk's data is not held, and the call's
// arguments come whole into one text.
TEST(ChatFrames, ALongChunksDataIsNotHeldWhileItArrives) {
  std::string content;
  while (content.size() < 300000) content += "line \\\\ \\\"é\\\"\\n";
  const std::string arguments = "{\"content\":\"" + content + "\"}";
  std::string literal = "\"";
  for (char ch : arguments) {
    if (ch == '"' || ch == '\\') literal += '\\';
    literal += ch;
  }
  literal += '"';
  const std::string body = "data: " + call_chunk(literal) + "\n\n" +
                           "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n";
  std::vector<std::size_t> cuts;
  for (std::size_t at = 4096; at < body.size(); at += 4096) cuts.push_back(at);
  std::size_t most_held = 0;
  const FramesOutcome got = read_frames(body, cuts, 65536, &most_held);
  EXPECT_LE(most_held, 65536u + 4096u);
  EXPECT_EQ(got, held_frames(body));
  ASSERT_GE(got.events.size(), 3u);
  EXPECT_EQ(
      got.events[2],
      kelvo_base::to_json_string(kelvo_base::Json{
          {"ToolCallCompleted", kelvo_base::Json{{"id", "c1"}, {"name", "write_file"}, {"arguments", arguments}}}}));
}

}  // namespace
