// Mapping a Responses event stream of small text deltas into inference
// events: SSE decoding, frame JSON parsing and the event mapping together.
// Also a completed response that repeats a 10 MB answer, parsed by the
// frame reader as it arrives.
#include <benchmark/benchmark.h>

#include "kelvo_api/sse.hpp"
#include "kelvo_ext_openai_responses/frame_reader.hpp"
#include "kelvo_ext_openai_responses/request_mapping.hpp"
#include "kelvo_ext_openai_responses/response_events.hpp"
#include "kelvo_ext_openai_responses/transport.hpp"

namespace {

// Builds a whole stream in the order a real one has: response created, message item added, many
// equal text deltas, response completed. The size is tested before a delta is added, so the result
// passes target_bytes by less than one delta plus the closing frame.
std::string make_stream(std::size_t target_bytes) {
  std::string out =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n"
      "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"message\","
      "\"id\":\"msg_1\",\"role\":\"assistant\",\"content\":[]}}\n\n";
  const std::string delta =
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\","
      "\"output_index\":0,\"content_index\":0,\"delta\":\"hello \"}\n\n";
  while (out.size() < target_bytes) out += delta;
  out += "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\","
         "\"status\":\"completed\",\"output\":[]}}\n\n";
  return out;
}

void BM_ResponsesSseToEvents(benchmark::State& state) {
  // Built before the timed loop, so the cost of making the 10 MiB is not measured.
  const std::string stream = make_stream(10u << 20);
  // Pieces of 16 KiB cut frames at arbitrary places, as network reads do, so the decoder has to
  // keep an unfinished frame from one push to the next. The stream takes 641 pushes: 640 for the
  // 10 MiB and one for the excess.
  const std::size_t chunk = 16 * 1024;
  std::size_t events = 0;
  for (auto _ : state) {
    // Mapping state and decoder both build up over a stream, so every iteration starts with new
    // ones; reusing them would replay the stream on top of the previous run's state.
    kelvo_ext_openai_responses::ResponsesStreamState mapping;
    kelvo_api::sse::SseDecoder decoder;
    // substr shortens the last piece to what is left, so the stream's length need not be a
    // multiple of the chunk.
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      for (auto& frame : decoder.push(std::string_view(stream).substr(at, chunk))) {
        // As the SSE stream does: text deltas first, every other frame in full.
        if (kelvo_ext_openai_responses::fast_text_delta(frame, mapping)) {
          ++events;
        } else if (auto event = kelvo_ext_openai_responses::decode_frame(frame)) {
          events += kelvo_ext_openai_responses::events_from_sse_event(*event, mapping).size();
        }
      }
    }
    // Keeps the count alive, so the optimizer cannot drop the work that leads to it. The count
    // runs on over the iterations and is not reported.
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ResponsesSseToEvents)->Unit(benchmark::kMillisecond);

// The frame consists almost entirely of one JSON string, which makes reading and unescaping a long
// string the dominant work.
std::string completed_frame(std::size_t text_bytes) {
  std::string out =
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\","
      "\"status\":\"completed\",\"output\":[{\"type\":\"message\",\"id\":\"msg_1\",\"role\":\"assistant\","
      "\"content\":[{\"type\":\"output_text\",\"annotations\":[],\"text\":\"";
  const std::string line = "a line of the answer, with \\\"quotes\\\" and a \\\\ backslash\\n";
  // Counts from the end of the opening, so the text itself reaches text_bytes; completed_items
  // below counts its opening as part of the size.
  for (std::size_t from = out.size(); out.size() - from < text_bytes;) out += line;
  // Closes the text, its part, the content list, the message, the output list, the response and
  // the event, in that order; the blank line then ends the SSE frame.
  return out + "\"}]}]}}\n\n";
}

// As many small items as make 10 MB: short strings, most bytes outside them.
std::string completed_items(std::size_t bytes) {
  std::string out =
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\","
      "\"status\":\"completed\",\"output\":[";
  const std::string item =
      "{\"type\":\"function_call\",\"id\":\"fc_1\",\"call_id\":\"call_1\",\"name\":\"shell\","
      "\"arguments\":\"{\\\"cmd\\\":[\\\"ls\\\"]}\",\"status\":\"completed\"},";
  while (out.size() < bytes) out += item;
  // Every item ends in a comma, and JSON allows none before the closing bracket. The caller's size
  // must exceed the opening, so that there is an item to take the comma from.
  out.pop_back();
  return out + "]}}\n\n";
}

// Shared by the two benchmarks below. The body is a single frame whose closing blank line is
// complete only with the last chunk, so the reader has to carry its progress through all the
// pushes. The body is taken by reference and may be a temporary of the caller, since it lives
// until this call returns.
void read_frame(benchmark::State& state, const std::string& body) {
  const std::size_t chunk = 16 * 1024;
  for (auto _ : state) {
    // A new reader for every iteration, so that no run begins with buffers or state left by the
    // one before.
    kelvo_ext_openai_responses::ResponsesFrameReader reader;
    std::size_t frames = 0;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      frames += reader.push(std::string_view(body).substr(at, chunk)).size();
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ResponsesCompletedFrame(benchmark::State& state) { read_frame(state, completed_frame(10u << 20)); }
// With a fixed count the library does not call the function again and again to find a suitable
// number of iterations, which would rebuild the 10 MiB body every time.
BENCHMARK(BM_ResponsesCompletedFrame)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ResponsesCompletedItems(benchmark::State& state) { read_frame(state, completed_items(10u << 20)); }
BENCHMARK(BM_ResponsesCompletedItems)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

// The request of a long thread's next turn: its history of tool-call turns
// (a prompt, a call and its raw item with the response around it, the
// result, an answer and its raw message), mapped and written. Run it with
// a turn count to see how the cost grows with the thread:
//   kelvo_ext_openai_responses_bench --benchmark_filter=LongThread
void BM_ResponsesLongThreadRequest(benchmark::State& state) {
  namespace tr = kelvo_api::transcript;
  using kelvo_base::Json;
  const auto turns = static_cast<std::size_t>(state.range(0));
  // Wraps one raw item in a response object, as it is kept in the transcript beside the plain
  // record of the same call or message. The item is taken by value, so it can be moved into the
  // list.
  auto response = [](std::size_t n, Json item) {
    return tr::ProviderMetadata{Json{{"id", "resp_" + std::to_string(n)}, {"object", "response"},
                                     {"created_at", 1700000000}, {"status", "completed"}, {"model", "fake-model"},
                                     {"output", Json::array({std::move(item)})},
                                     {"usage", Json{{"input_tokens", 10}, {"output_tokens", 5}}}}};
  };
  kelvo_api::inference_request::AgentInferenceRequest request;
  request.model.provider = "fake";
  request.model.model = "fake-model";
  request.instructions.system = "You are a coding agent.";
  std::vector<tr::TranscriptItem> items;
  // Each turn adds six items, so 1000 turns make a transcript of 6000.
  for (std::size_t n = 1; n <= turns; ++n) {
    // The record, the raw item and the result of a turn share this id, which is what ties them
    // together; it differs from turn to turn.
    std::string id = "call_" + std::to_string(n);
    const std::string arguments = R"({"path":"notes.txt"})";
    items.push_back(tr::UserMessage{"say hi", {}});
    items.push_back(tr::ToolCallRecord{id, "read_file", arguments});
    // A turn has two responses, numbered 2n and 2n + 1, so ids never repeat: turn 1 has resp_2 and
    // resp_3, turn 2 has resp_4 and resp_5.
    items.push_back(response(2 * n, Json{{"type", "function_call"}, {"id", "fc_" + std::to_string(n)}, {"call_id", id},
                                         {"name", "read_file"}, {"arguments", arguments}, {"status", "completed"}}));
    items.push_back(tr::ToolResultRecord{id, std::nullopt, "a note to read\n", std::nullopt, false});
    std::string answer = "done with turn " + std::to_string(n);
    items.push_back(tr::AssistantMessage{answer, std::nullopt});
    items.push_back(response(2 * n + 1, Json{{"type", "message"}, {"id", "msg_" + std::to_string(n)},
                                             {"role", "assistant"}, {"status", "completed"},
                                             {"content", Json::array({Json{{"type", "output_text"},
                                                                           {"annotations", Json::array()},
                                                                           {"text", answer}}})}}));
  }
  request.transcript = std::move(items);
  // A custom provider speaks the OpenAI dialect.
  const auto dialect = kelvo_ext_openai_responses::static_dialect("openai");
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Mapping and writing are timed together, while the transcript was built before the loop. The
    // request is the same in every iteration, so bytes is overwritten rather than summed.
    auto mapped = kelvo_ext_openai_responses::map_request_with_options(request, {dialect, std::string("thread")});
    auto payload = kelvo_ext_openai_responses::prepare_request_payload(mapped.body);
    bytes = payload.payload->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
// A hundredfold step in turns: if the time grows by much more than that, the mapping is no longer
// linear in the length of the thread.
BENCHMARK(BM_ResponsesLongThreadRequest)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
