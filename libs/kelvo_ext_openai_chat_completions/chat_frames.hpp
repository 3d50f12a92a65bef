// The frames of a Chat Completions event stream, as the answer's body
// arrives. A frame's data is held whole, as the SSE decoder holds it,
// unless past a megabyte it turns out to be a chunk (a JSON object): a
// whole file's tool call may come in one frame, and its text is then parsed
// as it arrives instead of being held beside the tree it becomes. The data
// of such a frame goes on to a temporary file as well: data the parser
// refuses (not JSON, not UTF-8, white space JSON does not allow after it)
// is read back and handled whole, as a held frame is, so that what it
// becomes or the error it gives is the same however it came.
//
// Only the data lines of a frame matter here: a Chat Completions stream
// makes nothing of a frame without data.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/sse.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_stream.hpp"
#include "kelvo_base/shared_json.hpp"

namespace kelvo_ext_openai_chat_completions {

// One frame with data: its chunk when parsed as it arrived, else its data
// (the data lines joined with "\n", invalid UTF-8 as U+FFFD).
struct ChatFrame {
  std::optional<kelvo_base::Json> chunk;
  std::string data;
};

class ChatFrameReader {
 public:
  // Data past this many bytes that begins as an object is parsed as it
  // arrives.
  static constexpr std::size_t kParseAsReceivedFrom = std::size_t{1} << 20;

  // `spill_folder` is where the data parsed as it arrives is also written
  // (empty: as WrittenText chooses).
  ChatFrameReader() = default;
  explicit ChatFrameReader(std::size_t parse_from, std::string spill_folder = {})
      : parse_from_(parse_from), spill_folder_(std::move(spill_folder)) {}

  // The frames this piece of the body completes, in order (often none).
  std::vector<ChatFrame> push(std::string_view piece);
  // At the end of the body: the last frame, one without its blank line. The
  // reader is then as new.
  std::optional<ChatFrame> finish();
  // Bytes of the frame's data held in memory: none while it is parsed as
  // it arrives.
  std::size_t held_bytes() const noexcept { return held_.size(); }

 private:
  class Sink final : public kelvo_api::sse::SseFieldSink {
   public:
    explicit Sink(ChatFrameReader& reader) : reader_(reader) {}
    void field(std::string_view name) override;
    void value(std::string_view piece) override;
    void field_end() override;
    void blank() override;

   private:
    ChatFrameReader& reader_;
  };

  void append(std::string_view piece);
  void decide();
  void feed(std::string_view bytes);
  std::optional<ChatFrame> complete();
  void reset_frame();

  std::size_t parse_from_ = kParseAsReceivedFrom;
  std::string spill_folder_;
  kelvo_api::sse::SseFieldDecoder fields_;
  bool in_data_ = false;   // a data line's value is arriving
  bool has_data_ = false;  // the frame has a data line
  bool decided_ = false;   // whether to parse as it arrives was decided
  std::string held_;       // the data while held
  // While parsing as it arrives: the data as sent, and the parser until it
  // refuses the data.
  std::optional<kelvo_base::WrittenText> spilled_;
  std::optional<kelvo_base::JsonStreamParser> parser_;
  std::vector<ChatFrame> ready_;
};

// The frames of a response body, as SseFrameStream gives an SSE body's:
// frames decoded before a failure of the body come first, then the failure
// is thrown once, as a kelvo_base::Error (an Error of the body keeps its
// type), and the stream has ended. One reader at a time.
class ChatFrameStream {
 public:
  explicit ChatFrameStream(std::unique_ptr<kelvo_api::sse::ByteChunkStream> body,
                           ChatFrameReader reader = ChatFrameReader());

  kelvo_base::Task<std::optional<ChatFrame>> next();

 private:
  ChatFrameReader reader_;
  std::deque<ChatFrame> queue_;
  std::unique_ptr<kelvo_api::sse::ByteChunkStream> body_;  // released once the stream is done
  bool done_ = false;
};

}  // namespace kelvo_ext_openai_chat_completions
