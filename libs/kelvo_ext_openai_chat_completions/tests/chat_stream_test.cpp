/*
 * Checks, in order, the events that ChatStreamState makes from a chat completions response stream.
 * Bodies are written as SSE text, cut in two, decoded by SseDecoder and pushed frame by frame into
 * a fresh state, and the resulting events are compared as JSON strings. Tests that need the event
 * objects or the stored record drive the state by hand through push_sse_data or push_sse_frame.
 * Events can come from a push as well as from finish(), so a complete picture needs both, pushes
 * first.
 */
#include <gtest/gtest.h>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_ext_openai_chat_completions/chat_stream.hpp"

namespace {

using namespace kelvo_ext_openai_chat_completions;
namespace ev = kelvo_api::inference_events;
using kelvo_api::sse::SseDecoder;
using kelvo_api::tool_schema::ToolNameMapper;

// The blank line closes the SSE event, so frames can be joined into a body by plain concatenation.
std::string frame(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// Passed on to the ChatStreamState constructor, which takes the prompt estimate first and the two
// flags after it.
struct Options {
  bool skip_blank = false;
  bool estimate = false;
  std::uint32_t prompt_estimate = 0;
};

// Feeds the body to a fresh state in two chunks cut at `split`.
std::vector<std::string> run(const std::string& body, std::size_t split, Options options = {},
                             ToolNameMapper names = {}) {
  // The state gets a shared mapper that is const, so the names have to be registered before this
  // point. The last two arguments are both bool: swapping them would still compile and quietly
  // change what is tested.
  ChatStreamState state(std::make_shared<const ToolNameMapper>(std::move(names)), options.prompt_estimate,
                        options.skip_blank, options.estimate);
  SseDecoder decoder;
  std::vector<InferenceEvent> events;
  auto take = [&](std::vector<kelvo_api::sse::SseFrame> frames) {
    for (auto& f : frames) {
      for (auto& e : state.push_sse_frame(f)) events.push_back(std::move(e));
    }
  };
  // With split 0 the first chunk is empty, and with split equal to body.size() the second one is:
  // substr accepts a start at the very end and cuts an overlong count.
  take(decoder.push(std::string_view(body).substr(0, split)));
  take(decoder.push(std::string_view(body).substr(split)));
  // The decoder is finished before the state, so that a frame it still holds reaches the state
  // ahead of the closing events.
  if (auto last = decoder.finish()) take({*last});
  for (auto& e : state.finish()) events.push_back(std::move(e));
  std::vector<std::string> out;
  for (const auto& e : events) {
    // The chunk copies are long; the tests look at everything else.
    if (const auto* m = std::get_if<kelvo_api::inference_events::ProviderMetadata>(&e)) {
      // Works on a copy of the record and puts the number of chunks in place of the array, so five
      // stored chunks read as "chunks":5. The other members stay as they are and are compared in
      // full.
      kelvo_base::Json value = m->value.get();
      value.get_object().insert_or_assign("chunks", value.at("chunks").size());
      out.push_back("ProviderMetadata " + kelvo_base::to_json_string(value));
      continue;
    }
    out.push_back(kelvo_base::to_json_string(kelvo_base::to_json(e)));
  }
  return out;
}

void expect_at_every_split(const std::string& body, const std::vector<std::string>& expected, Options options = {},
                           ToolNameMapper names = {}) {
  // Runs to body.size() inclusive, so the uncut body is tried at both ends of the range and each
  // cut inside a JSON text, a UTF-8 sequence or a line end in between.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    // The assertion leaves this helper but not the test that called it: the first bad split is
    // reported once, and the caller goes on. Each run gets its own copy of names, because run
    // moves its parameter away.
    ASSERT_EQ(run(body, split, options, names), expected) << "split at " << split;
  }
}

// The API name read_file comes back as the registered read.file in both the start and the
// completion. The pieces {"p": and 1} join to {"p":1}. The finish_reason closes the call, so the
// later piece "late" gives no delta and is not joined, yet its chunk is still recorded: five
// chunks, with [DONE] not counted.
TEST(ChatStream, AssemblesToolCallsFromTheirPieces) {
  ToolNameMapper names;
  names.sanitize_and_register("read.file");  // API name read_file
  std::string body =
      frame(R"({"id":"r1","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"read_file"}}]}}]})") +
      frame(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"p\":"}}]}}]})") +
      frame(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})") +
      frame(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") +
      frame(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"late"}}]}}]})") +
      frame("[DONE]");
  expect_at_every_split(body,
                        {
                            R"({"ToolCallStarted":{"id":"c1","name":"read.file"}})",
                            R"({"ToolCallDelta":{"id":"c1","arguments_delta":"{\"p\":"}})",
                            R"({"ToolCallDelta":{"id":"c1","arguments_delta":"1}"}})",
                            R"({"ToolCallCompleted":{"id":"c1","name":"read.file","arguments":"{\"p\":1}"}})",
                            R"(ProviderMetadata {"chunks":5})",
                            R"({"Completed":{"stop_reason":"tool_calls","provider_response_id":"r1"}})",
                        },
                        {}, names);
}

// A call is announced once its name is known. Index 1 has its name at once; index 0 has an id and
// two argument pieces first, so these are held back and come out after the start as the single
// delta [1,2]. Completions follow the index and not the order of arrival, so a comes before b.
// Without a finish_reason or a response id both fields of Completed are null.
TEST(ChatStream, LateNamesAndIndexOrder) {
  std::string body =
      frame(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"two","arguments":"{}"}}]}}]})") +
      frame(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"arguments":"[1"}}]}}]})") +
      frame(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":",2]"}}]}}]})") +
      frame(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"one"}}]}}]})") + frame("[DONE]");
  EXPECT_EQ(run(body, 0), (std::vector<std::string>{
                              R"({"ToolCallStarted":{"id":"b","name":"two"}})",
                              R"({"ToolCallDelta":{"id":"b","arguments_delta":"{}"}})",
                              R"({"ToolCallStarted":{"id":"a","name":"one"}})",
                              R"({"ToolCallDelta":{"id":"a","arguments_delta":"[1,2]"}})",
                              R"({"ToolCallCompleted":{"id":"a","name":"one","arguments":"[1,2]"}})",
                              R"({"ToolCallCompleted":{"id":"b","name":"two","arguments":"{}"}})",
                              R"(ProviderMetadata {"chunks":4})",
                              R"({"Completed":{"stop_reason":null,"provider_response_id":null}})",
                          }));
}

// With skip_blank set, the blank reasoning and content deltas give no events, but the record keeps
// the reasoning in full: "  " and "think" are stored as "  think". The spaces around [DONE] do not
// stop it from ending the stream.
TEST(ChatStream, TextReasoningUsageAndBlankDeltas) {
  std::string body = frame(R"({"choices":[{"delta":{"reasoning_content":"  "}}]})") +
                     frame(R"({"choices":[{"delta":{"reasoning_content":"think"}}]})") +
                     frame(R"({"choices":[{"delta":{"content":" "}}]})") +
                     frame(R"({"choices":[{"delta":{"content":"123456789"}}]})") +
                     frame(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + "data:  [DONE] \n\n";
  // No chunk reports usage, so the numbers are estimates: 7 prompt tokens are handed in through
  // the options, 5 are worked out for the completion, and the total is 7 + 5 = 12.
  expect_at_every_split(body,
                        {
                            R"({"ReasoningDelta":{"text":"think"}})",
                            R"({"MessageDelta":{"text":"123456789"}})",
                            R"({"Usage":{"prompt_tokens":7,"completion_tokens":5,"total_tokens":12,"cached_prompt_tokens":0,"cache_creation_prompt_tokens":0,"reasoning_tokens":0,"cache_hit_rate":0.0}})",
                            R"(ProviderMetadata {"chunks":5,"reasoning_field":"reasoning_content","reasoning":"  think"})",
                            R"({"Completed":{"stop_reason":"stop","provider_response_id":null}})",
                        },
                        Options{.skip_blank = true, .estimate = true, .prompt_estimate = 7});
  // Reported usage wins over the estimate; cached tokens are capped by the prompt.
  std::string reported =
      frame(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":150}}})") +
      frame("[DONE]");
  // The chunk has no total, so it is the sum 100 + 20 = 120. Of the 150 cached tokens 100 are
  // kept, which makes the hit rate 100 / 100 = 1.0.
  EXPECT_EQ(run(reported, 0, Options{.estimate = true})[0],
            R"({"Usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"cached_prompt_tokens":100,"cache_creation_prompt_tokens":0,"reasoning_tokens":0,"cache_hit_rate":1.0}})");
  // An empty answer is still estimated at one completion token. With a prompt of 0 there is
  // nothing to divide by, and cache_hit_rate is left out of the event.
  EXPECT_EQ(run(frame("[DONE]"), 0, Options{.estimate = true})[0],
            R"({"Usage":{"prompt_tokens":0,"completion_tokens":1,"total_tokens":1,"cached_prompt_tokens":0,"cache_creation_prompt_tokens":0,"reasoning_tokens":0}})");
}

// Details with the same index and id are one slot: the texts "a" and "b" join to "ab", and the
// signature that comes with the second is added. Index 1 opens a slot of its own. The unknown type
// and the summary without text leave nothing in reasoning_details, though their chunk is counted
// among the four.
TEST(ChatStream, ReasoningDetailsMergeBySlot) {
  std::string body =
      frame(R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"a","index":0,"id":"x"}]}}]})") +
      frame(R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"b","index":0,"id":"x","signature":"s"}]}}]})") +
      frame(R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"c","index":1}]}}]})") +
      frame(R"({"choices":[{"delta":{"reasoning_details":[{"type":"mystery"},{"type":"reasoning.summary"}]}}]})") +
      frame("[DONE]");
  auto events = run(body, 0);
  // The record and Completed are the whole output: reasoning details are stored and give no delta
  // events here. The size is asserted first because events[0] is read next.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            R"(ProviderMetadata {"chunks":4,"reasoning_details":[{"type":"reasoning.text","text":"ab","index":0,"id":"x","signature":"s"},{"type":"reasoning.text","text":"c","index":1}]})");
}

// The round's record holds the chunks as the compact writer's bytes: they
// are what the writer gives for the record built as a tree from the chunks
// parsed, whatever form the server sent them in; the tree waits for a
// reader that needs it and is that record.
TEST(ChatStream, TheRecordIsTheWritingOfItsChunksTree) {
  struct Case {
    const char* name;
    std::vector<std::string> data;
  };
  // The second case mixes spacing, escaped and raw UTF-8, number forms, the largest unsigned
  // 64-bit integer and a repeated key, so the stored bytes must match the compact writer and not
  // the server's text. The last case shows that chunks need not be objects to be recorded.
  const std::vector<Case> cases = {
      {"no chunks", {}},
      {"text in the server's own form",
       {R"({ "id" : "r1", "choices" : [ { "delta" : { "role" : "assistant", "content" : "" } } ] })",
        R"({"choices":[{"delta":{"content":"caf\u00e9 \ud83d\ude00 \/ \"q\"\n\u0001"}}],"n":1.0,"e":1e5,"f":-0.0})",
        R"({"choices":[{"delta":{"content":"é"}}],"big":18446744073709551615,"k":1,"k":2})",
        R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})"}},
      {"every member after the chunks",
       {R"({"choices":[{"delta":{"reasoning_content":"th","reasoning_opaque":"op"}}]})",
        R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"a","index":0}]}}]})",
        R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})"}},
      {"not an object", {R"([1,{"a":null}])", R"("text")", "7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null mapper will do here, since these chunks hold no tool calls. Both flags are off, so
    // that the state neither skips blanks nor estimates usage.
    ChatStreamState state(nullptr, 0, false, false);
    kelvo_base::JsonArray parsed;
    for (const std::string& data : c.data) {
      (void)state.push_sse_data(data);
      // The same text is parsed apart from the state and gives the tree that the record is
      // measured against.
      parsed.push_back(kelvo_base::parse_json(data));
    }
    std::optional<kelvo_base::SharedJson> record;
    for (auto& e : state.finish()) {
      if (auto* m = std::get_if<kelvo_api::inference_events::ProviderMetadata>(&e)) record = m->value;
    }
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(record->written().has_value());
    // Asking whether the tree is pending comes before get(), which builds it. The lookups in
    // between, one that finds its key and one that does not, must be answered without building it,
    // hence the second check after them.
    EXPECT_TRUE(record->tree_pending());
    EXPECT_TRUE(record->contains("chunks"));
    EXPECT_EQ(record->find("output"), nullptr);
    EXPECT_TRUE(record->tree_pending());
    const kelvo_base::Json& tree = record->get();
    EXPECT_EQ(tree.at("chunks"), kelvo_base::Json(parsed));
    // Compares the bytes kept from the stream with a fresh writing of the tree, so a difference in
    // spacing, escapes, number form or member order fails even where the two trees would be equal.
    EXPECT_EQ(record->written()->str(), kelvo_base::to_json_string(tree));
    for (const auto& [key, member] : tree.get_object()) EXPECT_TRUE(record->contains(key)) << key;
  }
}

// A frame handed over whole (its text let go once read) gives the events and
// the record a frame lent gives: a call in one piece, as a whole file comes,
// and a call whose later pieces follow its start.
TEST(ChatStream, AFrameHandedOverGivesWhatAFrameLentGives) {
  // Large enough to stand for a whole file in one argument, so that the path that takes over the
  // frame's text is used with a text of real size.
  const std::string content(200000, 'x');
  const std::vector<std::vector<std::string>> streams = {
      {R"({"id":"r1","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"write_file",)"
       R"("arguments":"{\"path\":\"big.txt\",\"content\":\")" +
           content + R"(\"}"}}]}}]})",
       R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f",)"
       R"("arguments":"{\"a\":"}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\")" + content + R"(\"}"}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c2","function":{"name":"g"}}]}}]})",
       R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"tool_calls"}]})", "", "[DONE]"},
  };
  for (const auto& stream : streams) {
    std::vector<std::string> lent;
    std::vector<std::string> handed;
    for (const bool whole : {false, true}) {
      ChatStreamState state(nullptr, 0, false, true);
      std::vector<InferenceEvent> events;
      for (const std::string& data : stream) {
        kelvo_api::sse::SseFrame frame;
        frame.data = data;
        // The two arms pick different overloads by value category: std::move gives the frame away,
        // while the plain name lends it. A frame is built anew for each piece of data, so a
        // moved-from one is not used again.
        for (auto& e : whole ? state.push_sse_frame(std::move(frame)) : state.push_sse_frame(frame)) {
          events.push_back(std::move(e));
        }
      }
      for (auto& e : state.finish()) events.push_back(std::move(e));
      for (const auto& e : events) {
        (whole ? handed : lent).push_back(kelvo_base::to_json_string(kelvo_base::to_json(e)));
      }
    }
    // Without a lower bound two empty lists would compare equal and the test would pass having
    // seen nothing.
    EXPECT_GE(lent.size(), 5u);
    // EXPECT_EQ would print both lists on failure, with their 200,000-character texts; this prints
    // the first 80 characters of the stream instead.
    EXPECT_TRUE(lent == handed) << stream.front().substr(0, 80);
  }
}

// Arguments that come in one piece are one text, shared by the call's delta
// and its completion (a whole file may come so); pieces still join in order.
TEST(ChatStream, ACallsArgumentsInOnePieceAreOneSharedText) {
  // Left open after the name on purpose: each case appends either an arguments member or just the
  // closing brackets to make it a whole chunk.
  const std::string start = R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f")";
  const std::string piece =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":1}"}}]}}]})";
  const std::string end = R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})";
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    bool one_piece;
  } cases[] = {
      {"named with its piece", {start + R"(,"arguments":"{\"a\":1}"}}]}}]})", end}, true},
      {"named, then its piece", {start + "}}]}}]}", piece, end}, true},
      {"its piece, then named", {piece, start + "}}]}}]}", end}, true},
      {"two pieces",
       {start + R"(,"arguments":"{\"a\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})", end},
       false},
  };
  for (const Case& c : cases) {
    ChatStreamState state(nullptr, 0, false, false);
    std::vector<InferenceEvent> events;
    // There is no [DONE] and no call to finish(): the finish_reason frame alone must bring the
    // completion.
    for (const std::string& data : c.frames) {
      kelvo_api::sse::SseFrame frame;
      frame.data = data;
      for (auto& e : state.push_sse_frame(std::move(frame))) events.push_back(std::move(e));
    }
    // These pointers lead into events, so they are gathered after the last push_back; a vector
    // that grows would leave them dangling.
    std::vector<const ev::ToolCallDelta*> deltas;
    const ev::ToolCallCompleted* completed = nullptr;
    for (const auto& e : events) {
      if (const auto* d = std::get_if<ev::ToolCallDelta>(&e)) deltas.push_back(d);
      if (const auto* done = std::get_if<ev::ToolCallCompleted>(&e)) completed = done;
    }
    ASSERT_NE(completed, nullptr) << c.name;
    EXPECT_EQ(completed->arguments, R"({"a":1})") << c.name;
    // Holds for one piece in either order, named first or last. The two-piece case sends {"a" and
    // :1}, which come out as two deltas.
    ASSERT_EQ(deltas.size(), c.one_piece ? 1u : 2u) << c.name;
    if (c.one_piece) {
      // shared() is compared as a handle and not by content: equal text in two buffers would fail
      // here. With two pieces the joined text is a new one, so its content is compared instead.
      EXPECT_EQ(deltas[0]->arguments_delta.shared(), completed->arguments.shared()) << c.name;
    } else {
      EXPECT_EQ(deltas[0]->arguments_delta.str() + deltas[1]->arguments_delta.str(), completed->arguments.str());
    }
  }
}

// Bad JSON must surface as a ProviderFailureError of kind Protocol, not as the parser's own
// exception, and must not count as the end of the stream.
TEST(ChatStream, BadDataFailsAsAProtocolError) {
  ChatStreamState state(nullptr, 0, false, false);
  try {
    state.push_sse_data("{not json");
    FAIL() << "accepted bad JSON";
  } catch (const kelvo_api::provider_error::ProviderFailureError& e) {
    EXPECT_EQ(e.failure().kind, kelvo_api::provider_error::ProviderFailureKind::Protocol);
    // rfind with position 0 can match at the start alone, so this checks the prefix and leaves the
    // parser's wording after it free.
    EXPECT_EQ(std::string(e.what()).rfind("invalid event in the response stream: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(state.saw_terminal());
}

}  // namespace
