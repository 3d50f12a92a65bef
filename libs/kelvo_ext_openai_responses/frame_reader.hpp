// The frames of a Responses event stream. The events that repeat what
// streamed before them (an item's, a part's or a text's done event, the
// completed response) carry the whole answer in one frame: past a megabyte
// such a frame's data is parsed as it arrives, never held whole beside the
// tree it becomes, and no frame bound applies to it (the answer's does).
// Every other frame is held whole, as the SSE decoder makes it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/sse.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_stream.hpp"
#include "kelvo_base/json_string_scan.hpp"

namespace kelvo_ext_openai_responses {

// Whether an event of this type repeats what the stream sent before it.
bool repeats_streamed(std::string_view type) noexcept;

// One event's JSON data as it arrives, from an SSE frame's data lines or a
// WebSocket message's pieces: held until it passes `parse_from`; then, when
// its leading "type" (or failing that the event's name) says it repeats what
// streamed, parsed piece by piece, invalid UTF-8 repaired.
class EventDataReader {
 public:
  // The data as parsed while it arrived: its value, unless `error` says
  // why there is none; none either for data of white space alone.
  struct Parsed {
    bool parsed = false;
    std::optional<kelvo_base::Json> value;
    std::optional<std::string> error;
    bool too_many_values = false;
    std::string excerpt;  // the data's start (invalid UTF-8 repaired), for an error
    std::size_t data_bytes = 0;
  };
  struct Data : Parsed {
    std::string held;  // the data, unless `parsed` (its invalid UTF-8 as sent)
  };

  EventDataReader(std::size_t parse_from, std::size_t max_values) : parse_from_(parse_from), max_values_(max_values) {}

  // The answer streamed so far (null for none), asked for when data that
  // repeats it begins: its strings equal to that text share the buffer.
  using StreamedText = std::function<std::shared_ptr<const std::string>()>;
  void share_streamed(StreamedText source) { streamed_ = std::move(source); }

  void append(std::string_view piece, const std::optional<std::string>& event_name);
  bool parsing() const noexcept { return parsing_; }
  std::size_t held_bytes() const noexcept { return data_.size(); }
  // The data so far; the reader is then as new.
  Data take();
  void reset();

 private:
  void decide(const std::optional<std::string>& event_name);
  void feed(std::string_view bytes);
  void feed_repaired(std::string_view bytes);

  std::size_t parse_from_;
  std::size_t max_values_;
  StreamedText streamed_;
  std::string data_;  // the data while held
  bool decided_ = false;
  // Parsing as it arrives; the parser until the data turned out not JSON
  // or too many values.
  bool parsing_ = false;
  std::optional<kelvo_base::JsonStreamParser> parser_;
  std::optional<std::string> error_;
  bool too_many_ = false;
  std::string carry_;  // a character the last piece did not finish
  std::string excerpt_;
  std::size_t data_bytes_ = 0;
  std::size_t values_ = 0;
  kelvo_base::JsonStringScan strings_;
  bool nonblank_ = false;
};

class ResponsesFrameReader final : private kelvo_api::sse::SseFieldSink {
 public:
  // Data past this many bytes, of an event that repeats what streamed, is
  // parsed as it arrives.
  static constexpr std::size_t kParseAsReceivedFrom = std::size_t{1} << 20;
  // At most this many JSON values in a frame parsed as it arrives: about
  // as many as the largest held frame could hold, so its tree is no bigger.
  static constexpr std::size_t kMaxParsedValues = std::size_t{8} << 20;

  struct Frame : EventDataReader::Parsed {
    kelvo_api::sse::SseFrame frame;  // its data empty when `parsed`
  };

  explicit ResponsesFrameReader(std::size_t parse_from = kParseAsReceivedFrom,
                                std::size_t max_values = kMaxParsedValues)
      : data_(parse_from, max_values) {}

  void share_streamed(EventDataReader::StreamedText source) { data_.share_streamed(std::move(source)); }

  std::vector<Frame> push(std::string_view chunk);
  // The last frame, one without its blank line; the reader is then as new.
  std::optional<Frame> finish();
  // Bytes of the frame being received that are held: none while its data
  // is parsed as it arrives.
  std::size_t pending_bytes() const noexcept { return data_.parsing() ? 0 : fields_.since_blank(); }

 private:
  // The SSE decoder hands its lines to the reader itself.
  void field(std::string_view name) override;
  void value(std::string_view piece) override;
  void field_end() override;
  void blank() override;

  enum class Field { Data, Event, Other };
  std::optional<Frame> complete(std::optional<kelvo_api::sse::SseFrame> frame);
  void reset_frame();

  kelvo_api::sse::SseFieldDecoder fields_;
  kelvo_api::sse::SseDecoder::Frames frames_{true};
  Field field_ = Field::Other;
  std::string event_;                      // the event line so far
  std::optional<std::string> event_name_;  // the frame's last event line
  EventDataReader data_;
  bool has_data_ = false;
  std::vector<Frame> ready_;
};

}  // namespace kelvo_ext_openai_responses
