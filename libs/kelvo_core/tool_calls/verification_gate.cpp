/*
 * Tracks from tool results whether a turn's code changes have been verified, and builds the prompt
 * that holds back an answer while they have not. A successful file change clears the verified
 * flag, a review result can set or clear it, and other successful results are kept as short
 * evidence. The prompt and the reason only read that state, so results must be recorded in the
 * order they happened.
 */
#include "kelvo_core/tool_calls/verification_gate.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_core::tool_calls {

namespace {

constexpr std::string_view kReviewTool = "verification_review";

}  // namespace

std::string trim_evidence(std::string_view text) {
  std::string flat(kelvo_base::trim(text));
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  // The limit is in characters, not bytes, and the dots come on top of it: 300 characters become
  // 243.
  if (kelvo_base::char_count(flat) <= 240) return flat;
  std::string out(kelvo_base::truncate_chars(flat, 240));
  out += "...";
  return out;
}

std::string join_or_none(const std::vector<std::string>& texts) {
  if (texts.empty()) return "none";
  return kelvo_base::join(texts, "; ");
}

void VerificationGateState::record_tool_result(const kelvo_api::transcript::ToolResultRecord& record) {
  if (!record.name) return;
  const std::string& name = *record.name;
  // A failed file change leaves the state alone. A successful one withdraws an earlier
  // verification and then still reaches the evidence line at the end.
  if (effect_of_ && effect_of_(name) == kelvo_api::tools::ToolEffect::ChangesFiles) {
    if (!record.is_error) {
      code_changed_ = true;
      verified_ = false;
      if (record.display_payload) {
        const auto* path = record.display_payload->find("path");
        if (path && path->is_string() && !kelvo_base::trim(path->get_string()).empty()) {
          changed_files_.insert(path->get_string());
        }
      }
    }
  } else if (name == kReviewTool) {
    prompts_since_review_ = 0;
    const std::string& text = record.result;
    if (record.is_error) {
      verified_ = false;
      open_gaps_ = {trim_evidence(text)};
    } else if (text.starts_with("Verification completed")) {
      verified_ = true;
      open_gaps_.clear();
    } else if (text.starts_with("Verification failed:")) {
      verified_ = false;
      std::string_view rest = text;
      // A review that repeats its own prefix ("Verification failed: Verification failed: ...") still
      // lists only the gaps.
      while (rest.starts_with("Verification failed:")) {
        rest.remove_prefix(std::string_view("Verification failed:").size());
        rest = kelvo_base::trim_start(rest);
      }
      open_gaps_.clear();
      // Empty pieces are dropped: "a; ;b" gives the gaps "a" and "b".
      for (std::string_view piece : kelvo_base::split(rest, ";")) {
        auto gap = kelvo_base::trim(piece);
        if (!gap.empty()) open_gaps_.emplace_back(gap);
      }
    } else if (text.starts_with("Verification skipped:")) {
      // A skipped review settles the gate only while no code has changed; after a change the flag
      // stays as it was.
      if (!code_changed_) verified_ = true;
    }
    return;  // the review's own result is never evidence
  } else if (name == "exec_command") {
    // Failed commands are listed here too, though the line below leaves them out of the evidence.
    if (record.result.find("test") != std::string::npos) tests_run_.push_back(trim_evidence(record.result));
  }
  if (!record.is_error) tool_evidence_.push_back(name + ": " + trim_evidence(record.result));
}

std::optional<std::string> VerificationGateState::blocking_prompt() const {
  if (!enabled_ || !code_changed_ || verified_) return std::nullopt;
  std::string prompt = "Verification gate blocked final completion. Before answering, call `";
  prompt.append(kReviewTool);
  prompt += "` with the original task, changed files, tool evidence, tests run, and any open gaps. If verification "
            "reports gaps, address them and call `";
  prompt.append(kReviewTool);
  prompt += "` again before finalizing.\n\nOriginal task: ";
  prompt += *task_;
  prompt += "\nChanged files: " + join_or_none(changed_files());
  prompt += "\nTool evidence: " + join_or_none(tool_evidence_);
  prompt += "\nTests run: " + join_or_none(tests_run_);
  prompt += "\nOpen gaps: " + join_or_none(open_gaps_);
  return prompt;
}

// Gaps outlive a later file change, since only a review result rewrites them; the reason then
// still speaks of gaps.
std::string_view VerificationGateState::reason() const noexcept {
  return open_gaps_.empty() ? "code_changes_without_verification" : "verification_gaps_remaining";
}

}  // namespace kelvo_core::tool_calls
