// Server-sent events: a decoder of response bodies that arrive in chunks of
// any size, and a stream of frames over an HTTP response body.
//
//   SseDecoder decoder;
//   for (std::string_view chunk : chunks)
//     for (SseFrame& frame : decoder.push(chunk)) handle(frame);
//   if (auto last = decoder.finish()) handle(*last);
//
// The event-stream format with these rules of our own: a frame ends at a
// blank line made of line feeds, optionally each preceded by one carriage
// return ("\n\n", "\r\n\r\n", "\n\r\n", "\r\n\n"); a carriage return alone
// never ends a line; a frame without data still counts when it names an
// event, an id or a valid retry; there is no default event name; a leading
// byte-order mark is skipped; a last frame without its blank line is
// delivered by finish(). What a frame's event and data mean is the engine's
// business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"

namespace kelvo_api::sse {

// One dispatched event.
struct SseFrame {
  std::optional<std::string> event;  // the last "event" line; absent when none or empty
  std::string data;                  // the "data" lines joined with "\n"
  std::optional<std::string> id;     // the last "id" line without NUL (may be empty)
  std::optional<std::uint64_t> retry;  // the last valid "retry" line
  friend bool operator==(const SseFrame&, const SseFrame&) = default;
};

// The frame held by `bytes` (one frame without its terminating blank line),
// or none when no line counts: comments, unknown fields and invalid retry
// values alone make no frame. Invalid UTF-8 becomes U+FFFD.
std::optional<SseFrame> parse_frame(std::string_view bytes);

// A plain value owned by one reader. Received bytes are copied once; the
// search for the next boundary resumes where it stopped, so a long frame
// arriving in many chunks is not scanned again; consumed bytes are moved
// away only when at least 4096 of them make up half the buffer. Neither the
// buffer nor a frame is limited in size.
class SseDecoder {
 public:
  // The frames this chunk completes, in order (often none).
  std::vector<SseFrame> push(std::string_view chunk);
  // At the end of the body: the last frame when the remaining bytes hold
  // more than white space and make a frame. Empties the decoder.
  std::optional<SseFrame> finish();
  // Bytes received and not yet part of a dispatched frame (the frame being
  // received): callers cap it so that a body never ending a frame cannot grow
  // without bound.
  std::size_t pending_bytes() const noexcept { return buffer_.size() - start_; }

 private:
  void check_bom();
  void compact();

  std::string buffer_;
  std::size_t start_ = 0;    // where the next frame begins; bytes before it are consumed
  std::size_t scanned_ = 0;  // how far the buffer has been searched for a boundary
  bool bom_checked_ = false;
};

// An HTTP response body as the HTTP client delivers it. Not thread-safe:
// one reader at a time.
class ByteChunkStream {
 public:
  virtual ~ByteChunkStream() = default;
  // The next chunk, or none at the end of the body. A failure of the
  // connection is thrown (any std::exception).
  virtual kelvo_base::Task<std::optional<std::string>> next() = 0;
};

// The frames of a body, made by decode_sse_stream. Not thread-safe: one
// reader at a time; the stream must outlive each next() it started.
class SseFrameStream {
 public:
  explicit SseFrameStream(std::unique_ptr<ByteChunkStream> body);

  // The next frame, or none once the stream has ended. Frames decoded before
  // a failure of the body come first; the failure is then thrown once, as a
  // kelvo_base::Error (an Error of the body keeps its type), and the stream
  // has ended. Cancellable where the body is.
  kelvo_base::Task<std::optional<SseFrame>> next();

 private:
  SseDecoder decoder_;
  std::deque<SseFrame> queue_;
  std::unique_ptr<ByteChunkStream> body_;  // released once the stream is done
  bool done_ = false;
};

SseFrameStream decode_sse_stream(std::unique_ptr<ByteChunkStream> body);

}  // namespace kelvo_api::sse
