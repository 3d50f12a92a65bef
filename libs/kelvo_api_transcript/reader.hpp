// Reading a whole transcript back, in file order.
#pragma once

#include <istream>
#include <string_view>
#include <vector>

#include "kelvo_api_transcript/format.hpp"

namespace kelvo_api_transcript {

// Every record, or the first error: "read transcript line N" (not UTF-8),
// "parse transcript line N" (with the JSON reader's message), "validate
// transcript line N" (a header of another schema version) or "transcript line
// N has non-monotonic seq S; previous seq was P". Blank lines are skipped but
// counted; headers take no part in the seq order.
std::vector<ApiTranscriptRecord> read_jsonl_records(std::string_view text);
std::vector<ApiTranscriptRecord> read_jsonl_records(std::istream& in);

}  // namespace kelvo_api_transcript
