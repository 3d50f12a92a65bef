// Incremental decoding of a text/event-stream body into the JSON messages
// of its "data:" lines. Events end at a blank line (with or without "\r");
// the data lines of an event, each with its leading white space removed,
// are joined with "\n". Events whose data is empty or not JSON are dropped.
// An event (or a line) longer than the limit, and a reply nested deeper
// than the JSON reader goes, throw kelvo_base::Error at once: the stream
// is not held in memory to its end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_ext_mcp {

class SseDecoder {
 public:
  explicit SseDecoder(std::size_t max_event_bytes = static_cast<std::size_t>(-1)) : max_event_(max_event_bytes) {}

  // The messages of the events that `chunk` completes.
  std::vector<kelvo_base::Json> feed(std::string_view chunk);
  // The message of the event still open at the end of the body.
  std::vector<kelvo_base::Json> finish();

 private:
  void take_line(std::string line, std::vector<kelvo_base::Json>& out);
  void end_event(std::vector<kelvo_base::Json>& out);

  // Throws when the event so far and `more` bytes would pass the limit.
  void check_size(std::size_t more) const;

  std::size_t max_event_;
  std::string partial_;  // the current line so far
  std::string data_;
  bool has_data_ = false;
};

}  // namespace kelvo_ext_mcp
