// The AWS event-stream encoding (Bedrock's ConverseStream bodies): binary
// messages with a header block and a payload, each guarded by two CRC-32s,
// decoded from chunks of any size.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_http_kit {

struct EventStreamFrame {
  std::string payload;
  std::map<std::string, std::string> headers;  // the string-typed ones
  friend bool operator==(const EventStreamFrame&, const EventStreamFrame&) = default;
};

class EventStreamDecoder {
 public:
  // The frames this chunk completes; throws kelvo_base::Error on a bad
  // message (the decoder must not be used afterwards).
  std::vector<EventStreamFrame> push(std::string_view chunk);
  // Bytes of a message that has not completed (a truncated body when the
  // response ended).
  bool empty() const noexcept { return buffer_.empty(); }

 private:
  std::string buffer_;
};

inline constexpr std::uint32_t kMaxEventStreamMessage = 16u << 20;

// One encoded message with string-typed headers (for tests and the fake
// model server).
std::string encode_event_stream_message(const std::vector<std::pair<std::string, std::string>>& string_headers,
                                        std::string_view payload);

}  // namespace kelvo_http_kit
