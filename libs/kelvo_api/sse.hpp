// Server-sent events: the one reader of the event-stream format here, for
// the model providers' answers and for MCP servers alike. Three levels:
// SseFieldDecoder hands a body's field lines to a sink as their bytes come
// (a long "data" line is never held whole); SseDecoder makes frames of
// them; SseFrameStream reads the frames of an HTTP response body.
//
//   SseDecoder decoder;
//   for (std::string_view chunk : chunks)
//     for (SseFrame& frame : decoder.push(chunk)) handle(frame);
//   if (auto last = decoder.finish()) handle(*last);
//
// The event-stream format with these rules of our own: a line ends at a line
// feed, and one carriage return before it is removed (a carriage return
// alone never ends a line); a frame ends at a blank line ("\n\n",
// "\r\n\r\n", "\n\r\n", "\r\n\n"); lines that begin with a colon are
// comments; a field's value is what follows its first colon, one leading
// space removed; a frame without data still counts when it names an event,
// an id or a valid retry; there is no default event name; a leading
// byte-order mark is skipped; a last frame without its blank line is
// delivered by finish(). What a frame's event and data mean is the engine's
// business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Where SseFieldDecoder hands a body's lines. A field line is field(name),
// then its value in any number of value() pieces (none for an empty one),
// then field_end(); a blank line is blank(). Comment lines never arrive.
class SseFieldSink {
 public:
  virtual ~SseFieldSink() = default;
  virtual void field(std::string_view name) = 0;
  virtual void value(std::string_view piece) = 0;
  virtual void field_end() = 0;
  virtual void blank() = 0;
};

// The line rules above over a body that arrives in chunks of any size. Only
// a field name not yet ended by its colon (or a line without one) is held,
// and carriage returns at the end of what arrived, and the start of a
// byte-order mark, until the next bytes tell what they are; values pass
// straight through. A line ended by two or more carriage returns and a line
// feed loses two of them when a blank line follows (the blank line's
// boundary takes one), else one. Bytes are not checked as UTF-8: that is
// the sink's business.
class SseFieldDecoder {
 public:
  // `skip_bom`: a byte-order mark at the very start is dropped.
  explicit SseFieldDecoder(bool skip_bom = true) : bom_checked_(!skip_bom) {}
  void push(std::string_view chunk, SseFieldSink& sink);
  // At the end of the body: the line still open ends (no blank line
  // follows). The decoder is then as new, but for the byte-order mark.
  void finish(SseFieldSink& sink);
  // Bytes since the last blank line, the mark left out.
  std::size_t since_blank() const noexcept { return since_blank_; }
  // Bytes held: a field name or colon-less line still open.
  std::size_t held_bytes() const noexcept { return line_.size() + head_.size(); }

 private:
  enum class Mode { Start, Name, Value, Comment };
  void take(std::string_view bytes, SseFieldSink& sink);
  // Settles a deferred line end with the next bytes; false when they do not
  // tell yet.
  bool settle_deferred(std::string_view& bytes, SseFieldSink& sink);
  void content(std::string_view bytes, SseFieldSink& sink);
  void flush_crs(SseFieldSink& sink);
  void line_feed(SseFieldSink& sink);
  void end_line(SseFieldSink& sink);
  void blank(SseFieldSink& sink);

  Mode mode_ = Mode::Start;
  std::string line_;  // the name so far (Mode::Name)
  std::string head_;  // the body's first bytes while they may be a byte-order mark
  bool bom_checked_ = false;
  std::size_t crs_ = 0;      // carriage returns at the end of the line so far, not yet passed on
  bool deferred_ = false;    // the last line ended with a spare carriage return; its end waits for the next line
  bool next_cr_ = false;     // while deferred: the next line so far is one carriage return
  bool skip_space_ = false;  // the value's first byte is next
  std::size_t since_blank_ = 0;
};

// The frame held by `bytes` (one frame without its terminating blank line),
// or none when no line counts: comments, unknown fields and invalid retry
// values alone make no frame. Invalid UTF-8 becomes U+FFFD.
std::optional<SseFrame> parse_frame(std::string_view bytes);

// A plain value owned by one reader. Received bytes are copied once, into
// the frame they belong to, and each is looked at once, however the body is
// cut into chunks. A frame is not limited in size.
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
  std::size_t pending_bytes() const noexcept { return fields_.since_blank(); }

  // Makes frames of field lines; parse_frame's too, where a blank line is
  // only skipped.
  class Frames final : public SseFieldSink {
   public:
    explicit Frames(bool blank_ends_frame) : blank_ends_frame_(blank_ends_frame) {}
    void field(std::string_view name) override;
    void value(std::string_view piece) override;
    void field_end() override;
    void blank() override;
    // The frame so far, when a field of it counts; the builder starts anew.
    std::optional<SseFrame> take();
    std::vector<SseFrame> done;  // frames ended by their blank line

   private:
    enum class Field { Data, Event, Id, Retry, Other };
    SseFrame frame_;
    std::string value_;  // an event, id or retry value so far
    Field field_ = Field::Other;
    bool has_data_ = false;
    bool counts_ = false;
    bool blank_ends_frame_;
  };

 private:
  SseFieldDecoder fields_;
  Frames frames_{true};
};

// An HTTP response body as the HTTP client delivers it. Not thread-safe:
// one reader at a time.
class ByteChunkStream {
 public:
  virtual ~ByteChunkStream() = default;
  // The next chunk, or none at the end of the body. A failure of the
  // connection is thrown (any std::exception).
  virtual kelvo_base::Task<std::optional<std::string>> next() = 0;
  // The reader needs no more of the body: an HTTP body has its rest read
  // aside, so that the connection can serve the next request without a
  // body the server holds open holding up its reader.
  virtual void finish_in_background() {}
};

// Throws a body's failure as a kelvo_base::Error (an Error keeps its type).
[[noreturn]] void throw_body_failure(std::exception_ptr failure);

// The frames a decoder cuts a body into: `Decoder::push(chunk)` gives the
// frames a chunk ends, `Decoder::finish()` the one still open at the body's
// end. Frames decoded before a failure of the body come first; the failure
// is then thrown once, as a kelvo_base::Error (an Error of the body keeps
// its type), and the stream has ended. Cancellable where the body is. Not
// thread-safe: one reader at a time; the stream must outlive each next() it
// started.
template <class Decoder, class Frame>
class DecodedFrameStream {
 public:
  DecodedFrameStream(std::unique_ptr<ByteChunkStream> body, Decoder decoder)
      : decoder_(std::move(decoder)), body_(std::move(body)) {
    if (!body_) done_ = true;
  }

  // The next frame, or none once the stream has ended.
  kelvo_base::Task<std::optional<Frame>> next() {
    for (;;) {
      if (!queue_.empty()) {
        Frame frame = std::move(queue_.front());
        queue_.pop_front();
        co_return frame;
      }
      if (done_) co_return std::nullopt;

      std::optional<std::string> chunk;
      std::exception_ptr failure;
      try {
        chunk = co_await body_->next();
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        done_ = true;
        body_.reset();
        throw_body_failure(failure);
      }
      if (!chunk) {
        done_ = true;
        body_.reset();
        co_return decoder_.finish();
      }
      for (Frame& frame : decoder_.push(*chunk)) queue_.push_back(std::move(frame));
    }
  }

  // Ends the stream where its last frame was: frames not yet taken are
  // dropped and the body's rest is read aside.
  void finish_in_background() {
    queue_.clear();
    done_ = true;
    if (body_) body_->finish_in_background();
    body_.reset();
  }

 private:
  Decoder decoder_;
  std::deque<Frame> queue_;
  std::unique_ptr<ByteChunkStream> body_;  // released once the stream is done
  bool done_ = false;
};

// The frames of a body, made by decode_sse_stream.
class SseFrameStream : public DecodedFrameStream<SseDecoder, SseFrame> {
 public:
  explicit SseFrameStream(std::unique_ptr<ByteChunkStream> body)
      : DecodedFrameStream(std::move(body), SseDecoder()) {}
};

SseFrameStream decode_sse_stream(std::unique_ptr<ByteChunkStream> body);

}  // namespace kelvo_api::sse
