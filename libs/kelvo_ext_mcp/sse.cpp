#include "kelvo_ext_mcp/sse.hpp"

#include <utility>

#include "kelvo_base/error.hpp"

namespace kelvo_ext_mcp {

std::vector<kelvo_base::Json> SseDecoder::feed(std::string_view chunk) {
  fields_.push(chunk, events_);
  // A line without its colon yet is held by the reader: it counts too.
  events_.check_size(fields_.held_bytes());
  return std::exchange(events_.done, {});
}

std::vector<kelvo_base::Json> SseDecoder::finish() {
  fields_.finish(events_);
  events_.blank();
  return std::exchange(events_.done, {});
}

void SseDecoder::Events::field(std::string_view name) {
  in_data_ = name == "data";
  if (!in_data_) return;
  if (has_data_) feed_data("\n");
  has_data_ = true;
}

void SseDecoder::Events::value(std::string_view piece) {
  if (in_data_) feed_data(piece);
}

void SseDecoder::Events::feed_data(std::string_view piece) {
  // Checked before the text is taken, so the event never grows past the limit.
  check_size(piece.size());
  data_bytes_ += piece.size();
  scan_.feed(piece);
  if (unparsable_) return;
  try {
    parser_.feed(piece);
  } catch (const kelvo_base::JsonError&) {
    // Read on to the event's end: the scan may still tell why.
    unparsable_ = true;
  }
}

void SseDecoder::Events::check_size(std::size_t held) const {
  if (data_bytes_ + held > max_event_) {
    throw kelvo_base::Error("an event of more than " + std::to_string(max_event_) + " bytes");
  }
}

void SseDecoder::Events::blank() {
  const bool had_data = data_bytes_ > 0 || has_data_;
  const bool unparsable = unparsable_;
  kelvo_base::JsonStreamParser parser = std::exchange(parser_, kelvo_base::JsonStreamParser());
  const MessageScan scan = std::exchange(scan_, MessageScanner()).scan();
  data_bytes_ = 0;
  in_data_ = has_data_ = unparsable_ = false;
  if (!had_data) return;
  if (!unparsable) {
    try {
      done.push_back(parser.finish());
      return;
    } catch (const kelvo_base::JsonError&) {
      // Not a JSON-RPC message (or an empty one); other events may be.
    }
  }
  // A reply too deep to read fails now instead of when the stream ends.
  if (scan.reply && scan.id && scan.depth > kJsonMaxDepth) {
    throw kelvo_base::Error("JSON nested " + std::to_string(scan.depth) + " levels deep; at most " +
                            std::to_string(kJsonMaxDepth) + " levels are read");
  }
}

}  // namespace kelvo_ext_mcp
