// Replay of a recorded terminal-UI session (an API transcript): the records
// sorted into queues with every request paired with its response, and a
// headless terminal that draws frames and compares each with the recorded
// snapshot.
//
//   ReplayTranscript transcript = ReplayTranscript::from_records(std::move(records));  // throws
//   HeadlessReplayDriver driver(120, 40, std::move(transcript.frames));
//   driver.draw_and_assert_next_frame([&](kelvo_term::Frame& f) { draw_ui(f); });     // throws on mismatch
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api_transcript/format.hpp"
#include "kelvo_protocol/rpc.hpp"
#include "kelvo_term/terminal.hpp"

namespace kelvo_tui {

struct ReplayRequestPair {
  kelvo_protocol::JsonRpcRequest request;
  // Always present in a transcript built by from_records.
  std::optional<kelvo_protocol::JsonRpcResponse> response;
  std::uint64_t seq = 0;  // the request record's "seq"
};

struct ReplayTranscript {
  std::deque<ReplayRequestPair> requests;
  std::deque<kelvo_api::events::EventEnvelope> events;
  std::deque<kelvo_protocol::JsonRpcNotification> notifications;
  std::deque<kelvo_api_transcript::RecordedUiInput> inputs;
  std::deque<kelvo_api_transcript::RecordedFrame> frames;

  // Sorts the records (in file order) into the queues and checks them:
  // every header has the supported schema version (TranscriptFormatError
  // otherwise), every request, response, notification and event decodes
  // (the decoder's message), every request has a response (a later response
  // to the same request replaces an earlier one) and every response answers
  // a request. Throws kelvo_base::Error for the first fault found; nothing
  // is built then.
  static ReplayTranscript from_records(std::vector<kelvo_api_transcript::ApiTranscriptRecord> records);
};

// The checks of ReplayTranscript::from_records made one record at a time,
// keeping only the seqs that pair requests with responses, for a transcript
// too long to hold: the same faults are found in the same order.
class ReplayTranscriptCheck {
 public:
  // Throws what from_records throws for this record.
  void add(const kelvo_api_transcript::ApiTranscriptRecord& record);
  // After the last record: throws what from_records throws for a request
  // without a response or a response without a request.
  void finish();

  std::size_t inputs() const { return inputs_; }

 private:
  std::vector<std::uint64_t> request_seqs_;
  std::set<std::uint64_t> response_seqs_;
  std::size_t inputs_ = 0;
};

// A terminal of fixed size with no real screen, into which replayed frames
// are drawn and compared one by one with the recorded ones.
class HeadlessReplayDriver {
 public:
  HeadlessReplayDriver(std::uint16_t cols, std::uint16_t rows, std::deque<kelvo_api_transcript::RecordedFrame> frames);

  // Adds a frame to the back of the expected ones.
  void expect(kelvo_api_transcript::RecordedFrame frame) { frames_.push_back(std::move(frame)); }

  // Draws one frame with `draw`, then takes the next expected frame and
  // compares size, text hash and (when recorded) text with the headless
  // screen. Throws kelvo_base::Error naming the mismatch, or when no
  // expected frame remains; the expected frame is used up either way.
  void draw_and_assert_next_frame(const std::function<void(kelvo_term::Frame&)>& draw);

  const std::deque<kelvo_api_transcript::RecordedFrame>& frames() const { return frames_; }
  const kelvo_term::TestBackend& backend() const { return *backend_; }

 private:
  // Held on the heap so that the terminal's reference to its backend
  // survives moving the driver.
  std::unique_ptr<kelvo_term::TestBackend> backend_;
  std::unique_ptr<kelvo_term::Terminal> terminal_;
  std::deque<kelvo_api_transcript::RecordedFrame> frames_;
};

}  // namespace kelvo_tui
