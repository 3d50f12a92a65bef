// Provider-native compaction: the recent client messages that survive it,
// and the stream that insists on exactly one opaque compaction boundary and
// reports the compacted input at the end.
#pragma once

#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_openai_responses {

// The newest user / system / developer messages of the body's "input" that
// fit 40,000 bytes of compact JSON (the newest always), oldest first.
std::vector<kelvo_base::Json> retained_client_messages(const kelvo_base::Json& body);

kelvo_api::inference_engine::InferenceEventStreamPtr compaction_stream(
    kelvo_api::inference_engine::InferenceEventStreamPtr inner, std::vector<kelvo_base::Json> retained);

}  // namespace kelvo_ext_openai_responses
