/*
 * Bounds a swarm's limits, classifies wrong mixes of tool calls and renders a finished swarm as
 * tagged text. A batch goes through find_batch_violation, whose answer deny_message turns into the
 * refusal. Rendering builds on summary_line and escapes free text on its way into the tags. The
 * functions share no mutable state.
 */
#include "kelvo_api/subagents/swarm.hpp"

#include <algorithm>

namespace kelvo_api::subagents::swarm {

namespace {

constexpr std::string_view kSwarmWithOtherTools =
    "agent_swarm must be the only tool call in a model response. Retry with a single agent_swarm call by itself, "
    "then call any other tools after it returns.";
constexpr std::string_view kMultipleSwarms =
    "agent_swarm must be called one swarm at a time. Multiple agent_swarm calls are not forbidden, but issue them "
    "sequentially: call one agent_swarm, wait for its result, then call the next; or merge the work into a single "
    "agent_swarm when one swarm can cover it.";
// kMultipleSwarms followed by the words on other tools, as one literal so
// that the two texts cannot drift apart.
constexpr std::string_view kMultipleSwarmsWithOtherTools =
    "agent_swarm must be called one swarm at a time. Multiple agent_swarm calls are not forbidden, but issue them "
    "sequentially: call one agent_swarm, wait for its result, then call the next; or merge the work into a single "
    "agent_swarm when one swarm can cover it. agent_swarm also must not be combined with other tools in the same "
    "response.";

constexpr std::string_view kResumeHint =
    "<resume_hint>Call agent_swarm with resume_agent_ids using the agent_id values in this result to continue "
    "unfinished work.</resume_hint>";

std::uint64_t at_least_one(std::uint64_t v) noexcept { return v == 0 ? 1 : v; }

// Replaces in place, left to right. The search text must not be empty, since an empty one matches
// at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Steps past the inserted text, which may itself contain the search text: "a&b" becomes
    // "a&amp;b" and the search resumes at "b". Resuming at the old position would find the new
    // ampersand forever.
    pos += to.size();
  }
}

// Element text: & < > only; quotes and line breaks stay.
std::string escape_body(std::string_view text) {
  std::string out(text);
  // Ampersands go first; after the "<" step, "&lt;" would turn into "&amp;lt;".
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  return out;
}

// Writes the value as it is, so callers escape free text beforehand; the enum names passed in
// render_text need no escaping.
void append_attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

}  // namespace

std::uint64_t effective_max_subagents(std::uint64_t max_subagents) noexcept {
  return std::clamp<std::uint64_t>(max_subagents, 1, AgentSwarmConfig::kMaxSubagentsCeiling);
}

AgentSwarmConfig AgentSwarmConfig::clamped() const {
  // Starts from a copy, so the intervals and the backoff pass through unchanged.
  AgentSwarmConfig out = *this;
  out.max_subagents = effective_max_subagents(max_subagents);
  out.initial_launch_limit = at_least_one(initial_launch_limit);
  // An absent limit stays absent; only a present 0 becomes 1.
  if (out.max_concurrency) out.max_concurrency = at_least_one(*out.max_concurrency);
  if (out.child_timeout_seconds) out.child_timeout_seconds = at_least_one(*out.child_timeout_seconds);
  out.rate_limit_max_retries = std::min(rate_limit_max_retries, kMaxRateLimitRetries);
  return out;
}

std::string_view deny_message(AgentSwarmBatchViolation violation) noexcept {
  switch (violation) {
    case AgentSwarmBatchViolation::MultipleSwarms: return kMultipleSwarms;
    case AgentSwarmBatchViolation::MultipleSwarmsWithOtherTools: return kMultipleSwarmsWithOtherTools;
    case AgentSwarmBatchViolation::SwarmWithOtherTools: return kSwarmWithOtherTools;
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new enumerator is not handled.
  return kSwarmWithOtherTools;
}

// Order does not matter, only the two counts: one swarm call plus "grep" gives
// SwarmWithOtherTools, two swarm calls alone give MultipleSwarms. A lone swarm call, a batch
// without one and an empty batch give nothing.
std::optional<AgentSwarmBatchViolation> find_batch_violation(std::span<const std::string> tool_names) noexcept {
  std::size_t swarms = 0;
  std::size_t others = 0;
  for (const std::string& name : tool_names) {
    if (name == kAgentSwarmToolName) {
      ++swarms;
    } else {
      ++others;
    }
  }
  if (swarms >= 2) {
    return others > 0 ? AgentSwarmBatchViolation::MultipleSwarmsWithOtherTools
                      : AgentSwarmBatchViolation::MultipleSwarms;
  }
  if (swarms == 1 && others > 0) return AgentSwarmBatchViolation::SwarmWithOtherTools;
  return std::nullopt;
}

std::string escape_xml_attr(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "\"", "&quot;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  return out;
}

std::string AgentSwarmResult::summary_line() const {
  std::string out;
  // An empty string marks the first part, so separators appear only between parts: counts 0, 2 and
  // 1 give "failed: 2, aborted: 1".
  auto part = [&out](std::string_view label, std::uint64_t n) {
    if (n == 0) return;
    if (!out.empty()) out += ", ";
    out += label;
    out += std::to_string(n);
  };
  part("completed: ", completed);
  part("failed: ", failed);
  part("aborted: ", aborted);
  return out.empty() ? "completed: 0" : out;
}

std::string AgentSwarmResult::render_text() const {
  std::string out = "<agent_swarm_result>\n<summary>" + summary_line() + "</summary>";
  // A child without an agent_id gives the model nothing to resume by, so it does not bring up the
  // hint even when it failed.
  const bool resumable = std::any_of(children.begin(), children.end(), [](const AgentSwarmChildResult& c) {
    return c.outcome != AgentSwarmChildOutcome::Completed && c.agent_id.has_value();
  });
  if (resumable) {
    out += '\n';
    out += kResumeHint;
  }
  // The model sees neither index nor usage. Mode is written only for resumed children, and outcome
  // is the one attribute always present.
  for (const AgentSwarmChildResult& c : children) {
    out += "\n<subagent";
    if (c.kind == AgentSwarmChildKind::Resume) append_attr(out, "mode", "resume");
    if (c.agent_id) append_attr(out, "agent_id", escape_xml_attr(*c.agent_id));
    if (c.item) append_attr(out, "item", escape_xml_attr(*c.item));
    if (c.state) append_attr(out, "state", kelvo_base::enum_name(*c.state));
    append_attr(out, "outcome", kelvo_base::enum_name(c.outcome));
    out += '>';
    // Escaped so that a body containing a closing subagent tag cannot end its entry early.
    out += escape_body(c.body);
    out += "</subagent>";
  }
  out += "\n</agent_swarm_result>";
  return out;
}

}  // namespace kelvo_api::subagents::swarm
