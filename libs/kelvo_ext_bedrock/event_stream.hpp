// ConverseStream bodies are AWS event-stream messages; the codec is the
// HTTP kit's.
#pragma once

#include "kelvo_http_kit/aws_event_stream.hpp"

namespace kelvo_ext_bedrock {

using kelvo_http_kit::encode_event_stream_message;
using kelvo_http_kit::EventStreamDecoder;
using kelvo_http_kit::EventStreamFrame;
using kelvo_http_kit::kMaxEventStreamMessage;

}  // namespace kelvo_ext_bedrock
