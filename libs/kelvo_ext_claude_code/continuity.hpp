// Whether a round resumes the Claude Code session of the previous round, and
// the prompt it sends.
//
// Claude Code keeps its own conversation: a round that merely continues the
// last one resumes that session and sends only what came after Claude Code's
// last answer; anything else replays the whole transcript to a fresh session.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/transcript.hpp"

namespace kelvo_ext_claude_code::continuity {

// One per engine, shared by its streams; lasts as long as the engine.
struct SessionContinuity {
  std::mutex mutex;
  std::vector<std::uint64_t> fingerprints;  // of the transcript the stored session was planned from
  std::optional<std::string> session_id;
};

namespace block {
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Base64Image {
  std::string media_type;
  std::string data;
  friend bool operator==(const Base64Image&, const Base64Image&) = default;
};
struct ImageUrl {
  std::string url;
  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};
using Block = std::variant<Text, Base64Image, ImageUrl>;
}  // namespace block

// Plain text, or one text block followed by image blocks.
using Prompt = std::variant<std::string, std::vector<block::Block>>;

struct TurnPlan {
  Prompt prompt;
  std::vector<std::uint64_t> fingerprints;  // of every transcript item, in order
  std::optional<std::string> resume_session_id;
};

std::uint64_t fingerprint_item(const kelvo_api::transcript::TranscriptItem& item);
Prompt prompt_from_items(const kelvo_api::inference_request::AgentInferenceRequest& request,
                         std::span<const kelvo_api::transcript::TranscriptItem> items);
TurnPlan plan_turn(bool enabled, SessionContinuity& continuity,
                   const kelvo_api::inference_request::AgentInferenceRequest& request);
// A blank or absent id clears instead.
void commit_session(SessionContinuity& continuity, const std::optional<std::string>& session_id,
                    const std::vector<std::uint64_t>& fingerprints);
void clear_session(SessionContinuity& continuity);

}  // namespace kelvo_ext_claude_code::continuity
