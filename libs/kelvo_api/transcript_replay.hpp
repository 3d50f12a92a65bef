// What a request sends of a transcript: the items from the latest compaction
// record on (its summary stands for everything before it), and which tool
// calls there have results. APIs that refuse a call without its result get
// kMissingToolResultText as the result of the others.
#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/transcript.hpp"

namespace kelvo_api::transcript {

inline constexpr const char* kMissingToolResultText = "(no tool result was recorded for this call)";

struct ReplayWindow {
  std::size_t start = 0;             // the latest ContextCompactionRecord, else 0
  std::set<std::string> answered;  // ids of the ToolResultRecords from `start` on
};

inline ReplayWindow replay_window(std::span<const TranscriptItem> transcript) {
  ReplayWindow window;
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    if (std::holds_alternative<ContextCompactionRecord>(transcript[i])) window.start = i;
  }
  for (std::size_t i = window.start; i < transcript.size(); ++i) {
    if (const auto* result = kelvo_api::transcript::item_if<ToolResultRecord>(&transcript[i]))
      window.answered.insert(result->id);
  }
  return window;
}

}  // namespace kelvo_api::transcript
