// What the benches that drive a whole TuiApp share: an app client that
// answers the start-up requests and "turn/start" (noting when each start
// left), a started app, a long conversation, and a turn's event stream as the
// runtime publishes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui_bench {

// Builds the fixed inputs of a bench in three independent ways. start_app runs the app's real
// start-up against BenchClient, which picks a canned reply by method name. fill_conversation
// writes finished turns straight into a timeline, with no events involved. TurnStream delivers
// nothing: its calls append envelopes to a vector in call order, and the bench takes them from
// envelopes() and feeds them on itself. This thread id ties the parts together, being both the id
// "thread/start" returns and the one stamped on the stream's events. The turn id has no such link,
// so the caller hands it to TurnStream.
inline constexpr const char* kThreadId = "0123456789abcdef";

// A monotonic reading with an arbitrary zero point: meaningful as a difference from another
// steady_clock reading, not as a time of day.
inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An event source that stays empty. recv() does not wait for an event; it completes with the same
// empty result as try_recv(), so a loop that awaits it gets no pause from it.
class NoEvents final : public kelvo_app_client::AppEventReceiver {
 public:
  kelvo_base::Task<kelvo_api::events::EventRecvResult> recv() override { co_return try_recv(); }
  kelvo_api::events::EventRecvResult try_recv() override { return kelvo_api::events::EventRecvResult::empty(); }
};

// Answers "workspace/create", "thread/start" and "turn/start"; every other
// request fails at once, as an old server's unknown method would.
class BenchClient final : public kelvo_app_client::AppClient {
 public:
  // steady_clock nanoseconds when the last "turn/start" reached the client.
  std::atomic<std::int64_t> turn_start_sent_ns{0};

  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    // Stamped before the reply is built, so a latency measured from here excludes what the app did
    // before sending. Each start overwrites the last stamp, and 0 means no turn has started. The
    // release store pairs with an acquire load in a bench that reads it from another thread.
    if (request.method == "turn/start") turn_start_sent_ns.store(steady_ns(), std::memory_order_release);
    kelvo_protocol::JsonRpcResponse response;
    // JSON-RPC matches a reply to its request by id, so it is echoed on success and error alike.
    response.id = request.id;
    if (request.method == "workspace/create") {
      kelvo_protocol::WorkspaceCreateResult result;
      result.workspace.id = "ws_1";
      result.workspace.default_root_id = "root_1";
      response.result = kelvo_base::to_json(result);
    } else if (request.method == "thread/start") {
      kelvo_protocol::ThreadStartResult result;
      result.thread.id = kThreadId;
      result.model = "mock-model";
      result.model_provider = "mock";
      response.result = kelvo_base::to_json(result);
    } else if (request.method == "turn/start") {
      kelvo_protocol::TurnStartResult result;
      // Ids run "turn_1", "turn_2" and so on; the atomic increment keeps them distinct even if
      // requests overlap.
      result.turn_id = "turn_" + std::to_string(++turns_);
      response.result = kelvo_base::to_json(result);
    } else {
      // -32601 is JSON-RPC's standard code for an unknown method.
      response.error = kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt};
    }
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override {
    return std::make_unique<NoEvents>();
  }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }

 private:
  std::atomic<std::uint64_t> turns_{0};
};

// Blocks the calling thread until start-up has finished. The client pointer is moved into the app,
// so a bench that wants to read turn_start_sent_ns later must keep its own copy.
inline std::unique_ptr<kelvo_tui::app::TuiApp> start_app(kelvo_base::Runtime& runtime,
                                                         std::shared_ptr<BenchClient> client) {
  return runtime.block_on(kelvo_tui::app::TuiApp::start_in_project(
      std::move(client), kelvo_tui::app::ProjectRoot(), "", kelvo_tui::app::tui_startup::New{}, nullptr));
}

// `items` timeline items of finished turns: prompt, tool call, answer, summary.
inline void fill_conversation(kelvo_tui::app::TimelineState& timeline, int items) {
  // Each pass adds one turn of four items, so a count that is not a multiple of 4 is rounded up:
  // 10 runs i = 0, 4, 8 and gives 12 items. Zero or less adds none.
  for (int i = 0; i < items; i += 4) {
    timeline.push_prompt("Please look at src/module_" + std::to_string(i) + ".cpp and fix the failing test");
    timeline.record_tool_requested("call-" + std::to_string(i), "read_file",
                                   "{\"path\":\"src/module_" + std::to_string(i) + ".cpp\"}");
    // Carries the id of the request above, which is what joins the two records into one tool call.
    timeline.record_tool_completed("call-" + std::to_string(i), false, "line one\nline two");
    timeline.push_assistant_delta_streaming(
        "The **test** fails because `parse()` drops the last field; see [the docs](https://docs.test/parse).",
        std::string("final_answer"));
    timeline.push_turn_completed(kelvo_tui::app::timeline::TurnSummary{});
  }
  // The answers went in through the streaming path, so any animation still pending is flushed
  // before the timeline is measured.
  timeline.flush_streaming_animation();
}

// A turn's envelopes, stamped the way the runtime's bus stamps them.
class TurnStream {
 public:
  explicit TurnStream(std::string turn_id) : turn_(std::move(turn_id)) {}

  // Mutable, so a bench can move envelopes out or clear the vector; numbering still carries on
  // from the last seq. Adding more events may reallocate the vector and invalidate references to
  // its elements.
  std::vector<kelvo_api::events::EventEnvelope>& envelopes() { return out_; }
  std::size_t size() const { return out_.size(); }

  void turn_started() {
    kelvo_api::events::EventPayload<kelvo_api::events::EventKind::TurnStarted> started;
    started.thread_id = kThreadId;
    started.turn_id = turn_;
    started.timestamp = now_;
    push(kelvo_api::events::make_event<kelvo_api::events::EventKind::TurnStarted>(std::move(started)));
  }
  void turn_completed() {
    kelvo_api::events::EventPayload<kelvo_api::events::EventKind::TurnCompleted> completed;
    completed.thread_id = kThreadId;
    completed.turn_id = turn_;
    completed.timestamp = now_;
    push(kelvo_api::events::make_event<kelvo_api::events::EventKind::TurnCompleted>(std::move(completed)));
  }

  // A streamed token or two of a Markdown answer: words, code spans, a
  // bold word, list items and paragraph breaks.
  void text_delta() {
    static const char* const kPieces[] = {"The ",      "parser ",  "drops ", "the ",    "last ",     "`field` ",
                                          "when ",     "a ",       "line ",  "ends ",   "**early**", ".\n\n",
                                          "- fixed ",  "the ",     "loop\n", "- added", " a case\n", "See "};
    // Cycles through the pieces: delta 0 is "The ", delta 17 "See ", delta 18 "The " again. The 18
    // must equal the array's length, since a larger value would read past its end.
    inference(kelvo_api::inference_events::MessageDelta{kPieces[deltas_++ % 18], std::string("final_answer")});
  }

  // One tool call as the runtime reports it: the model's call streamed
  // (start, argument pieces, complete), then the tool's request, start, a
  // piece of output and its completion.
  void tool_call() {
    // Adds seven envelopes before the end: four inference events, the request, the start and one
    // output piece. The completion makes eight, the number kToolCallEvents must match.
    const std::string id = tool_call_begin();
    tool_output_delta(id, "1  #include <string>\n2  \n3  int parse(const std::string& line) {\n");
    tool_call_end(id);
  }

  // A tool call up to its start; gives its id.
  std::string tool_call_begin() {
    namespace ie = kelvo_api::inference_events;
    using kelvo_api::events::EventKind;
    using kelvo_api::events::EventPayload;
    // Incremented first, so the id and the path share a number: "call_1" reads "src/module_1.cpp".
    const std::string id = "call_" + std::to_string(++tools_);
    const std::string path = "src/module_" + std::to_string(tools_) + ".cpp";
    const std::string arguments = "{\"path\":\"" + path + "\"}";
    inference(ie::ToolCallStarted{id, "read_file"});
    // The two pieces joined give exactly the text of `arguments`, which the completed call then
    // repeats whole.
    inference(ie::ToolCallDelta{id, "{\"path\":"});
    inference(ie::ToolCallDelta{id, "\"" + path + "\"}"});
    inference(ie::ToolCallCompleted{id, "read_file", arguments});

    EventPayload<EventKind::ToolCallRequested> requested;
    requested.thread_id = kThreadId;
    requested.turn_id = turn_;
    requested.tool_id = id;
    requested.tool_name = "read_file";
    // The arguments are spliced in as a nested JSON object, not as a quoted string, so they must
    // be valid JSON themselves.
    requested.display_payload = kelvo_base::parse_json("{\"arguments\":" + arguments + "}");
    requested.timestamp = now_;
    push(kelvo_api::events::make_event<EventKind::ToolCallRequested>(std::move(requested)));

    EventPayload<EventKind::ToolCallStarted> started;
    started.thread_id = kThreadId;
    started.turn_id = turn_;
    started.tool_id = id;
    started.tool_name = "read_file";
    started.timestamp = now_;
    push(kelvo_api::events::make_event<EventKind::ToolCallStarted>(std::move(started)));
    // Pass this id to tool_output_delta and tool_call_end; in between, a bench can stream as many
    // output pieces as it likes.
    return id;
  }

  // The id is not checked against calls begun. The output is the full text, starting with the
  // lines tool_call() already streamed.
  void tool_call_end(const std::string& id) {
    using kelvo_api::events::EventKind;
    kelvo_api::events::EventPayload<EventKind::ToolCallCompleted> completed;
    completed.thread_id = kThreadId;
    completed.turn_id = turn_;
    completed.tool_id = id;
    completed.tool_name = "read_file";
    completed.output = "1  #include <string>\n2  \n3  int parse(const std::string& line) {\n4    return 0;\n5  }\n";
    completed.timestamp = now_;
    push(kelvo_api::events::make_event<EventKind::ToolCallCompleted>(std::move(completed)));
  }

  void tool_output_delta(const std::string& id, std::string text) {
    using kelvo_api::events::EventKind;
    kelvo_api::events::EventPayload<EventKind::ToolOutputDelta> delta;
    delta.thread_id = kThreadId;
    delta.turn_id = turn_;
    delta.tool_id = id;
    delta.delta = std::move(text);
    delta.timestamp = now_;
    push(kelvo_api::events::make_event<EventKind::ToolOutputDelta>(std::move(delta)));
  }

  // Events one tool_call() adds.
  static constexpr std::size_t kToolCallEvents = 8;

 private:
  void inference(kelvo_api::inference_events::InferenceEvent event) {
    using kelvo_api::events::EventKind;
    kelvo_api::events::EventPayload<EventKind::InferenceEventReceived> received;
    received.thread_id = kThreadId;
    received.turn_id = turn_;
    received.event = std::move(event);
    received.timestamp = now_;
    push(kelvo_api::events::make_event<EventKind::InferenceEventReceived>(std::move(received)));
  }

  // Fills the envelope from the event's own accessors, so the header always agrees with the
  // payload. They must be read before the event is moved into the envelope.
  void push(kelvo_api::events::KelvoEvent event) {
    kelvo_api::events::EventEnvelope envelope;
    envelope.seq = ++seq_;
    envelope.event_id = "evt_" + std::to_string(envelope.seq);
    envelope.timestamp = now_;
    envelope.source = event.source();
    envelope.kind = std::string(event.kind());
    if (auto thread = event.thread_id()) envelope.thread_id = std::string(*thread);
    if (auto turn = event.turn_id()) envelope.turn_id = std::string(*turn);
    envelope.event = std::move(event);
    out_.push_back(std::move(envelope));
  }

  std::string turn_;
  // Taken once at construction, so all events of a stream share one timestamp and their order
  // shows only in seq.
  kelvo_base::DateTime now_ = kelvo_base::DateTime::now_utc();
  // Counts from 1 per stream: two TurnStreams repeat each other's seq values, event ids and tool
  // call ids.
  std::uint64_t seq_ = 0;
  std::uint64_t deltas_ = 0;
  std::uint64_t tools_ = 0;
  std::vector<kelvo_api::events::EventEnvelope> out_;
};

}  // namespace kelvo_tui_bench
