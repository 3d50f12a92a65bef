// Incremental decoding of a text/event-stream body into the JSON messages
// of its "data:" lines. Events end at a blank line (with or without "\r");
// the data lines of an event, each with its leading white space removed,
// are joined with "\n". Events whose data is empty or not JSON are dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_ext_mcp {

class SseDecoder {
 public:
  // The messages of the events that `chunk` completes.
  std::vector<kelvo_base::Json> feed(std::string_view chunk);
  // The message of the event still open at the end of the body.
  std::vector<kelvo_base::Json> finish();

 private:
  void take_line(std::string_view line, std::vector<kelvo_base::Json>& out);
  void end_event(std::vector<kelvo_base::Json>& out);

  std::string partial_;  // the current line so far
  std::string data_;
  bool has_data_ = false;
};

}  // namespace kelvo_ext_mcp
