// The JSON messages of a text/event-stream body, read with the event-stream
// reader of kelvo_api/sse.hpp: each event's "data" lines, joined with "\n",
// are parsed as they arrive, so that a long answer is never held as text
// beside the value it becomes. Events whose data is empty or not JSON are
// dropped. An event longer than the limit, and a reply nested deeper than
// the JSON reader goes, throw kelvo_base::Error at once: the stream is not
// held in memory to its end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/sse.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_stream.hpp"
#include "kelvo_ext_mcp/peer_text.hpp"

namespace kelvo_ext_mcp {

class SseDecoder {
 public:
  explicit SseDecoder(std::size_t max_event_bytes = static_cast<std::size_t>(-1)) : events_(max_event_bytes) {}

  // The messages of the events that `chunk` completes.
  std::vector<kelvo_base::Json> feed(std::string_view chunk);
  // The message of the event still open at the end of the body.
  std::vector<kelvo_base::Json> finish();

 private:
  class Events final : public kelvo_api::sse::SseFieldSink {
   public:
    explicit Events(std::size_t max_event_bytes) : max_event_(max_event_bytes) {}
    void field(std::string_view name) override;
    void value(std::string_view piece) override;
    void field_end() override {}
    void blank() override;
    // Throws when the event so far and `held` bytes pass the limit.
    void check_size(std::size_t held) const;

    std::vector<kelvo_base::Json> done;

   private:
    void feed_data(std::string_view piece);

    std::size_t max_event_;
    kelvo_base::JsonStreamParser parser_;
    MessageScanner scan_;
    std::size_t data_bytes_ = 0;
    bool in_data_ = false;
    bool has_data_ = false;
    bool unparsable_ = false;
  };

  kelvo_api::sse::SseFieldDecoder fields_;
  Events events_;
};

}  // namespace kelvo_ext_mcp
