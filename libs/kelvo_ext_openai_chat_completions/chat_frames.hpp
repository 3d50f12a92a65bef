// The frames of a Chat Completions event stream, as the answer's body
// arrives. A frame's data is held whole, as the SSE decoder holds it, but
// for its long texts: a whole file's tool call may come in one frame, as
// one JSON string. Past 64 KiB such a string is read as it arrives, a
// block at a time, into the text it stands for, and the data holds a
// marker in its place until the frame ends and is read; the text then
// takes the marker's place in the tree. The data of such a frame goes on
// to a temporary file as well: data that is not JSON as it seemed (a bad
// escape, invalid UTF-8, a text used as a key) is read back and handled
// whole, as a held frame is, so that what it becomes or the error it gives
// is the same however it came.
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
#include "kelvo_base/json_string_scan.hpp"
#include "kelvo_base/shared_json.hpp"

namespace kelvo_ext_openai_chat_completions {

// One frame with data: its chunk when parsed as it arrived, else its data
// (the data lines joined with "\n", invalid UTF-8 as U+FFFD).
struct ChatFrame {
  std::optional<kelvo_base::Json> chunk;
  std::string data;
};

class ChatFrameReader final : private kelvo_api::sse::SseFieldSink {
 public:
  // A JSON string of the data longer than this is read as it arrives.
  static constexpr std::size_t kReadAsReceivedFrom = std::size_t{64} << 10;

  // Such a string is read in blocks of about this size.
  static constexpr std::size_t kBlock = std::size_t{64} << 10;

  // `spill_folder` is where the data of a frame with such a string is also
  // written (empty: as WrittenText chooses).
  ChatFrameReader();
  explicit ChatFrameReader(std::size_t read_from, std::size_t block = kBlock, std::string spill_folder = {});

  // The frames this piece of the body completes, in order (often none).
  std::vector<ChatFrame> push(std::string_view piece);
  // At the end of the body: the last frame, one without its blank line. The
  // reader is then as new.
  std::optional<ChatFrame> finish();
  // Bytes of the frame's data held in memory, its long strings' texts
  // left out.
  std::size_t held_bytes() const noexcept { return held_.size() + pending_.size(); }
  // Frames so far whose data was read back whole from its file.
  std::size_t frames_read_back() const noexcept { return frames_read_back_; }

 private:
  // The SSE decoder hands its lines to the reader itself.
  void field(std::string_view name) override;
  void value(std::string_view piece) override;
  void field_end() override;
  void blank() override;

  void append(std::string_view piece);
  // Takes the bytes of a long string from the front of `bytes`, up to its
  // closing quote (left in `bytes`).
  void take_string(std::string_view& bytes);
  // The string begun at `string_from_` is long: read as it arrives from
  // here on, the rest of the piece (`rest`) still to come.
  void start_string(std::string_view rest);
  void read_blocks(bool all);
  void give_up();
  std::string marker(std::size_t index) const;
  std::optional<kelvo_base::Json> read_with_texts(std::string data);
  std::optional<ChatFrame> complete();
  void reset_frame();

  std::size_t read_from_;
  std::size_t block_;
  std::string spill_folder_;
  std::string nonce_;  // makes the markers of this reader's texts, once one is needed
  kelvo_api::sse::SseFieldDecoder fields_;
  bool in_data_ = false;   // a data line's value is arriving
  bool has_data_ = false;  // the frame has a data line
  std::string held_;       // the data, each long string's text a marker
  // Where the data is in the JSON it seems to be: in a string (which began
  // at `string_from` of `held_`), in a long string read as it arrives.
  kelvo_base::JsonStringScan strings_;
  bool long_string_ = false;
  std::size_t string_from_ = 0;
  std::string pending_;             // the long string's bytes not yet read
  std::vector<std::string> texts_;  // what the long strings stand for
  // Set with the first long string: the data as sent.
  std::optional<kelvo_base::WrittenText> spilled_;
  bool gave_up_ = false;  // the data is read back whole at the frame's end
  std::vector<ChatFrame> ready_;
  std::size_t frames_read_back_ = 0;
};

// The frames of a response body, as SseFrameStream gives an SSE body's:
// frames decoded before a failure of the body come first, then the failure
// is thrown once, as a kelvo_base::Error (an Error of the body keeps its
// type), and the stream has ended. One reader at a time.
class ChatFrameStream : public kelvo_api::sse::DecodedFrameStream<ChatFrameReader, ChatFrame> {
 public:
  explicit ChatFrameStream(std::unique_ptr<kelvo_api::sse::ByteChunkStream> body,
                           ChatFrameReader reader = ChatFrameReader())
      : DecodedFrameStream(std::move(body), std::move(reader)) {}
};

}  // namespace kelvo_ext_openai_chat_completions
