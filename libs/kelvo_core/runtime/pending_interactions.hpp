// Work that waits for someone outside its turn. So far: tool calls that a
// client executes, which wait for the client's result on a one-shot channel.
#pragma once

#include <optional>
#include <string>

#include "kelvo_base/channel/oneshot.hpp"

namespace kelvo_core::runtime {

// A client's answer to an external tool call.
struct ExternalToolResolution {
  std::string output;
  bool is_error = false;
  friend bool operator==(const ExternalToolResolution&, const ExternalToolResolution&) = default;
};

// One tool call waiting for a client; the runtime keys these by request id.
struct PendingExternalToolCall {
  std::string thread_id;  // thread of the calling turn
  std::string turn_id;    // the calling turn
  std::string tool_id;    // id of the tool call
  std::string tool_name;
  // Wakes the waiting execution; dropping it unsent tells the execution the
  // call was cancelled (its receive fails with ChannelClosed).
  std::optional<kelvo_base::OneshotSender<ExternalToolResolution>> responder;
};

}  // namespace kelvo_core::runtime
