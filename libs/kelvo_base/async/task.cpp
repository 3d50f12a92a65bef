/*
 * Defines the async errors' constructors out of line, each passing Error a fixed message.
 */
#include "kelvo_base/async/task.hpp"

namespace kelvo_base {

TaskAborted::TaskAborted() : Error("task aborted") {}
TimeoutError::TimeoutError() : Error("deadline has elapsed") {}
ChannelClosed::ChannelClosed() : Error("channel closed") {}

}  // namespace kelvo_base
