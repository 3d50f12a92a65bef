// Transcript items the compaction tests build their transcripts from.
#pragma once

#include <string>
#include <utility>

#include "kelvo_api/transcript.hpp"

namespace kelvo_core::testing {

inline kelvo_api::transcript::TranscriptItem user(std::string text) {
  return kelvo_api::transcript::UserMessage::from_text(std::move(text));
}

}  // namespace kelvo_core::testing
