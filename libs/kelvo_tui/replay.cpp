/*
 * Checks a recorded session and compares freshly drawn frames with the recorded ones. from_records
 * moves the records into queues in one pass and only then pairs requests with responses by seq,
 * while ReplayTranscriptCheck makes the same checks one record at a time and keeps little more
 * than the seqs. The driver then draws into an in-memory screen and holds it against the next
 * recorded frame. Faults are reported by throwing, so the first one ends the work.
 */
#include "kelvo_tui/replay.hpp"

#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_tui/frame_snapshot.hpp"

namespace kelvo_tui {
namespace {

namespace transcript = kelvo_api_transcript;

// A decoder failure becomes an Error with the decoder's own message.
template <class T>
T decode(const kelvo_base::Json& value) {
  try {
    return kelvo_base::from_json<T>(value);
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error(e.what());
  }
}

// Shared by from_records and ReplayTranscriptCheck::finish, so that both report a pairing fault in
// the same words.
[[noreturn]] void throw_missing_response(std::uint64_t seq) {
  throw kelvo_base::Error("missing api.response for request seq " + std::to_string(seq));
}

[[noreturn]] void throw_unknown_request(std::uint64_t seq) {
  throw kelvo_base::Error("api.response references unknown request seq " + std::to_string(seq));
}

}  // namespace

// Takes the records by value because inputs and frames are moved out of them.
ReplayTranscript ReplayTranscript::from_records(std::vector<transcript::ApiTranscriptRecord> records) {
  ReplayTranscript out;
  // Responses filed by the seq of the request they answer; a later one for
  // the same request replaces the earlier.
  std::map<std::uint64_t, kelvo_protocol::JsonRpcResponse> responses;
  for (transcript::ApiTranscriptRecord& record : records) {
    // The branches are chosen at compile time, so a record type without one is skipped silently; a
    // new type that matters to replay needs a branch here and in ReplayTranscriptCheck::add.
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, transcript::ApiTranscriptHeader>) {
            if (r.schema_version != transcript::kSchemaVersion) {
              throw transcript::TranscriptFormatError(r.schema_version, transcript::kSchemaVersion);
            }
          } else if constexpr (std::is_same_v<R, transcript::ApiRequest>) {
            out.requests.push_back({decode<kelvo_protocol::JsonRpcRequest>(r.request), std::nullopt, r.seq});
          } else if constexpr (std::is_same_v<R, transcript::ApiResponse>) {
            // Filed rather than paired at once, so a response may even come before its request in
            // the file. It is decoded before it is filed, so a malformed one throws even if a
            // later one would replace it.
            responses.insert_or_assign(r.request_seq, decode<kelvo_protocol::JsonRpcResponse>(r.response));
          } else if constexpr (std::is_same_v<R, transcript::ApiNotification>) {
            out.notifications.push_back(decode<kelvo_protocol::JsonRpcNotification>(r.notification));
          } else if constexpr (std::is_same_v<R, transcript::RuntimeEvent>) {
            out.events.push_back(decode<kelvo_api::events::EventEnvelope>(r.envelope));
          } else if constexpr (std::is_same_v<R, transcript::UiInput>) {
            out.inputs.push_back(std::move(r.event));
          } else if constexpr (std::is_same_v<R, transcript::UiFrame>) {
            out.frames.push_back(std::move(r.frame));
          }
          // Extension events, artifacts and broadcast lags play no part in replay.
        },
        record);
  }
  // Each response is erased once used, so what remains answers no request. Requests 1 and 2 with
  // responses 1, 2 and 5 leave 5, which is reported as unknown. Two requests with the same seq
  // cannot share a response: the second counts as unanswered.
  for (ReplayRequestPair& pair : out.requests) {
    auto found = responses.find(pair.seq);
    if (found == responses.end()) throw_missing_response(pair.seq);
    pair.response = std::move(found->second);
    responses.erase(found);
  }
  // Reached only when every request has its response, so a missing response is reported first. The
  // map is sorted, so the lowest stray seq is named.
  if (!responses.empty()) throw_unknown_request(responses.begin()->first);
  return out;
}

// The decoded values are thrown away; decoding is done only for the error it may raise. The order
// of checks must stay in step with from_records.
void ReplayTranscriptCheck::add(const transcript::ApiTranscriptRecord& record) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, transcript::ApiTranscriptHeader>) {
          if (r.schema_version != transcript::kSchemaVersion) {
            throw transcript::TranscriptFormatError(r.schema_version, transcript::kSchemaVersion);
          }
        } else if constexpr (std::is_same_v<R, transcript::ApiRequest>) {
          decode<kelvo_protocol::JsonRpcRequest>(r.request);
          request_seqs_.push_back(r.seq);
        } else if constexpr (std::is_same_v<R, transcript::ApiResponse>) {
          decode<kelvo_protocol::JsonRpcResponse>(r.response);
          response_seqs_.insert(r.request_seq);
        } else if constexpr (std::is_same_v<R, transcript::ApiNotification>) {
          decode<kelvo_protocol::JsonRpcNotification>(r.notification);
        } else if constexpr (std::is_same_v<R, transcript::RuntimeEvent>) {
          decode<kelvo_api::events::EventEnvelope>(r.envelope);
        } else if constexpr (std::is_same_v<R, transcript::UiInput>) {
          ++inputs_;
        }
      },
      record);
}

// Call it once: it uses up the response seqs as it pairs them, so a second call would report the
// first request as unanswered. Walking the requests in file order names the same one as
// from_records.
void ReplayTranscriptCheck::finish() {
  for (const std::uint64_t seq : request_seqs_) {
    if (response_seqs_.erase(seq) == 0) throw_missing_response(seq);
  }
  if (!response_seqs_.empty()) throw_unknown_request(*response_seqs_.begin());
}

// The terminal is built on *backend_, so backend_ has to stay declared before terminal_: members
// are initialised in that order and destroyed in reverse.
HeadlessReplayDriver::HeadlessReplayDriver(std::uint16_t cols, std::uint16_t rows,
                                           std::deque<transcript::RecordedFrame> frames)
    : backend_(std::make_unique<kelvo_term::TestBackend>(cols, rows)),
      terminal_(std::make_unique<kelvo_term::Terminal>(*backend_)),
      frames_(std::move(frames)) {}

void HeadlessReplayDriver::draw_and_assert_next_frame(const std::function<void(kelvo_term::Frame&)>& draw) {
  // Drawing comes first, so if `draw` throws, no expected frame has been used up.
  terminal_->draw(draw);
  if (frames_.empty()) throw kelvo_base::Error("no expected ui.frame remains for rendered frame");
  transcript::RecordedFrame expected = std::move(frames_.front());
  frames_.pop_front();

  const kelvo_term::Buffer& screen = backend_->screen();
  std::string text = normalized_frame_text(screen);
  std::string hash = frame_text_hash(text);
  const kelvo_term::Rect area = screen.area();
  // The size needs its own check because the normalised text drops trailing spaces and empty rows:
  // a lone "ok" in the top left corner gives the same text and hash at 80x24 as at 120x40.
  if (expected.cols != area.width || expected.rows != area.height) {
    throw kelvo_base::Error("frame size mismatch: expected " + std::to_string(expected.cols) + "x" +
                            std::to_string(expected.rows) + ", got " + std::to_string(area.width) + "x" +
                            std::to_string(area.height));
  }
  if (expected.text_hash != hash) {
    throw kelvo_base::Error("frame hash mismatch: expected " + expected.text_hash + ", got " + hash);
  }
  // Runs only once the hashes agree, so it catches a record whose text does not fit its own hash.
  // A frame recorded without text passes on size and hash alone.
  if (expected.text && *expected.text != text) {
    throw kelvo_base::Error("frame text mismatch:\nexpected:\n" + *expected.text + "\nactual:\n" + text);
  }
}

}  // namespace kelvo_tui
