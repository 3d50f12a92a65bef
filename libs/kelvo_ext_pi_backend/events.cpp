/*
 * Translates Pi's JSON messages into backend events and keeps the state of the running turn
 * between them. Each message goes to Turn::ingest, which picks a branch by the message's "type",
 * reads members through helpers that tolerate absent ones, and appends events to the caller's
 * queue. Token usage, the latest error and partial tool outputs gather in the Turn until
 * "agent_settled" reports the usage and the final status. Messages must be fed in the order Pi
 * sent them, because tool output deltas and the final status depend on what came before.
 */
#include "kelvo_ext_pi_backend/events.hpp"

#include <limits>

#include "kelvo_api/reliability.hpp"
#include "kelvo_ext_pi_backend/json_member.hpp"
#include "kelvo_ext_pi_backend/rpc.hpp"

namespace kelvo_ext_pi_backend {

namespace ev = kelvo_api::backend::backend_event;
using kelvo_api::backend::TokenUsage;
using kelvo_base::Json;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A non-negative JSON integer, clamped to u32.
std::optional<std::uint32_t> count_of(const Json& value) {
  // The minimum is taken in 64 bits before the cast; casting first would wrap 4294967296 to 0
  // instead of holding it at 4294967295.
  if (auto u = value.as_u64()) return static_cast<std::uint32_t>(std::min(*u, kU32Max));
  return std::nullopt;
}

std::uint32_t count_or_zero(const Json& value) { return count_of(value).value_or(0); }

std::uint32_t saturating(std::uint64_t sum) { return static_cast<std::uint32_t>(std::min(sum, kU32Max)); }

bool is_true(const Json& value) { return value.is_bool() && value.get_bool(); }

}  // namespace

// The text passes through a ReliabilityDetails value just to borrow its redaction; the other
// fields of that value are dropped.
std::string redacted(std::string_view text) {
  return kelvo_api::reliability::ReliabilityDetails::make_redacted(std::string(text)).message;
}

// A total of 0 still counts as usage, since the test is for a readable number and not for a
// positive one. The other counts fall back to 0 when absent or malformed.
std::optional<TokenUsage> tokens(const Json& usage) {
  std::optional<std::uint32_t> total = count_of(member(usage, "totalTokens"));
  if (!total) return std::nullopt;
  const std::uint32_t input = count_or_zero(member(usage, "input"));
  const std::uint32_t output = count_or_zero(member(usage, "output"));
  const std::uint32_t cache_read = count_or_zero(member(usage, "cacheRead"));
  const std::uint32_t cache_write = count_or_zero(member(usage, "cacheWrite"));
  TokenUsage result;
  // Pi's "input" is added to both cache counts to form the prompt size. The sum is made in 64
  // bits, so three full u32 values cannot wrap before being clamped. With input 100, cacheRead 300
  // and cacheWrite 100 the prompt is 500 tokens and the hit rate below is 0.6.
  result.prompt_tokens = saturating(std::uint64_t{input} + cache_read + cache_write);
  result.completion_tokens = output;
  result.total_tokens = *total;
  result.cached_prompt_tokens = cache_read;
  result.cache_creation_prompt_tokens = cache_write;
  // Without this guard an empty prompt would divide 0 by 0 and store NaN; the rate is left at its
  // default instead.
  if (result.prompt_tokens > 0) {
    result.cache_hit_rate = static_cast<double>(cache_read) / static_cast<double>(result.prompt_tokens);
  }
  result.context_tokens = *total;
  return result;
}

std::string content_text(const Json& content) {
  if (const std::string* text = content.if_string()) return *text;
  const kelvo_base::JsonArray* items = content.if_array();
  if (!items) return {};
  std::string out;
  // A flag rather than out.empty() decides on the separator, so empty text elements keep their
  // place: "", "b" gives "\nb".
  bool first = true;
  for (const Json& item : *items) {
    const std::string* type = string_member(item, "type");
    const std::string* text = string_member(item, "text");
    if (!type || *type != "text" || !text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

std::string result_text(const Json& result) { return content_text(member(result, "content")); }

// Text and images are collected in separate passes, so the order of images relative to the text is
// not kept, though images keep their order among themselves.
kelvo_api::backend::UserMessage user_message(const Json& content) {
  kelvo_api::backend::UserMessage message;
  message.text = content_text(content);
  if (const kelvo_base::JsonArray* items = content.if_array()) {
    for (const Json& item : *items) {
      const std::string* type = string_member(item, "type");
      const std::string* mime = string_member(item, "mimeType");
      const std::string* data = string_member(item, "data");
      // An element missing its data or MIME type, or whose type is not an image, is skipped
      // without failing the message. Type "image/png" with data "AAAA" becomes
      // "data:image/png;base64,AAAA".
      if (!type || *type != "image" || !mime || !mime->starts_with("image/") || !data) continue;
      message.images.push_back({"data:" + *mime + ";base64," + *data});
    }
  }
  return message;
}

void emit_output_delta(EventQueue& events, const std::string& call_id, const std::string& next,
                       const std::string& previous) {
  // Pi sends the whole output so far, while the event carries a piece. After "ab", "abc" yields
  // "c"; "xyz" does not continue "ab" and is sent whole; a repeated "ab" yields nothing.
  std::string piece = next.size() >= previous.size() && next.starts_with(previous) ? next.substr(previous.size())
                                                                                     : next;
  if (piece.empty()) return;
  events.push_back(ev::ToolOutput{call_id, std::move(piece)});
}

std::string tool_name(const Json& message) {
  const std::string* name = string_member(message, "toolName");
  return name ? *name : std::string("Pi tool");
}

// The first usage is copied and later ones are added to it, so a turn with several assistant
// messages reports their sum. Usage that could not be read changes nothing.
void Turn::add_usage(const std::optional<TokenUsage>& more) {
  if (!more) return;
  if (!usage) {
    usage = more;
  } else {
    *usage += *more;
  }
}

namespace {

// What a finished automatic compaction reports: its token counts, or why it
// did not compact.
kelvo_api::backend::BackendCompaction compaction_of(const Json& message) {
  const Json& result = member(message, "result");
  kelvo_api::backend::BackendCompaction compaction;
  // The order of these cases matters: a result object means success whatever else is present, and
  // an error message is preferred to the bare "cancelled" when both are given.
  if (result.is_object()) {
    compaction.compacted = true;
    compaction.tokens_before = count_or_zero(member(result, "tokensBefore"));
    compaction.tokens_after = count_or_zero(member(result, "estimatedTokensAfter"));
  } else if (const std::string* text = string_member(message, "errorMessage")) {
    compaction.reason = *text;
  } else if (is_true(member(message, "aborted"))) {
    compaction.reason = "cancelled";
  } else {
    compaction.reason = "Pi did not compact the context";
  }
  return compaction;
}

// A retry Pi scheduled (of the provider, or of a summarization); none when
// its attempt counts are missing or out of range.
std::optional<ev::RetryScheduled> scheduled_retry(const Json& message, bool provider) {
  auto attempt = member(message, "attempt").as_u64();
  auto max_attempts = member(message, "maxAttempts").as_u64();
  // Attempt counts outside u32 are rejected here rather than clamped, which makes the two casts
  // below lossless. The delay is optional and does not affect whether the event is made.
  if (!attempt || !max_attempts || *attempt > kU32Max || *max_attempts > kU32Max) return std::nullopt;
  const std::string* text = string_member(message, "errorMessage");
  std::string label = provider ? "Pi provider retry" : "Pi summarization retry";
  ev::RetryScheduled retry;
  retry.delay_ms = member(message, "delayMs").as_u64();
  retry.message = redacted(label + ": " + (text ? *text : std::string("transient error")));
  retry.attempt = static_cast<std::uint32_t>(*attempt);
  retry.max_attempts = static_cast<std::uint32_t>(*max_attempts);
  return retry;
}

}  // namespace

// A message without a string "type", or with a type not handled here, adds no event and leaves the
// turn as it was. "agent_settled" is the one branch that returns true.
bool Turn::ingest(const Json& message, EventQueue& events) {
  const std::string* type_text = string_member(message, "type");
  if (!type_text) return false;
  const std::string& type = *type_text;
  if (type == "message_start") {
    const Json& inner = member(message, "message");
    const std::string* role = string_member(inner, "role");
    if (role && *role == "user") {
      // The first user message of the turn is noted without an event; each later one is recorded,
      // as it joined a turn already under way.
      if (saw_user_message) {
        auto user = user_message(member(inner, "content"));
        events.push_back(ev::UserMessageRecorded{std::move(user.text), std::move(user.images)});
      }
      saw_user_message = true;
    }
  } else if (type == "message_update") {
    const Json& event = member(message, "assistantMessageEvent");
    const std::string* kind = string_member(event, "type");
    const std::string* delta = string_member(event, "delta");
    if (kind && delta && !delta->empty()) {
      if (*kind == "text_delta") events.push_back(ev::AgentDelta{*delta});
      if (*kind == "thinking_delta") events.push_back(ev::ReasoningDelta{*delta});
    }
  } else if (type == "message_end") {
    const Json& inner = member(message, "message");
    const std::string* role = string_member(inner, "role");
    if (role && *role == "assistant") {
      // Usage is added even when the message ended in an error, so failed attempts count towards
      // the turn's total.
      add_usage(tokens(member(inner, "usage")));
      const std::string* stop = string_member(inner, "stopReason");
      if (stop && *stop == "error") {
        const std::string* text = string_member(inner, "errorMessage");
        error = text ? *text : std::string("Pi reported a model error");
      } else {
        // A later assistant message that did not fail clears the earlier error, so a turn that
        // recovers by retrying settles as completed.
        error.reset();
      }
    }
  } else if (type == "tool_execution_start") {
    const std::string* call = string_member(message, "toolCallId");
    if (call) {
      std::optional<Json> input;
      // Looked up with find() instead of member() so that absent arguments stay distinct from an
      // explicit null.
      if (const Json* args = message.find("args")) input = *args;
      events.push_back(ev::ToolStarted{*call, tool_name(message), std::move(input)});
    }
  } else if (type == "tool_execution_update") {
    const std::string* call = string_member(message, "toolCallId");
    if (call) {
      // The reference stays valid through the call below and creates an empty entry for a call
      // seen for the first time, whose whole output is then sent.
      std::string& previous = tool_outputs[*call];
      std::string next = result_text(member(message, "partialResult"));
      emit_output_delta(events, *call, next, previous);
      previous = std::move(next);
    }
  } else if (type == "tool_execution_end") {
    const std::string* call = string_member(message, "toolCallId");
    if (call) {
      std::string next = result_text(member(message, "result"));
      std::string previous;
      // The entry leaves the map when the call ends. A call that had no updates finds none, so its
      // full result goes out as one delta before the completion event.
      if (auto it = tool_outputs.find(*call); it != tool_outputs.end()) {
        previous = std::move(it->second);
        tool_outputs.erase(it);
      }
      emit_output_delta(events, *call, next, previous);
      const bool failed = is_true(member(message, "isError"));
      events.push_back(
          ev::ToolCompleted{*call, tool_name(message), std::string(failed ? "Tool failed" : "Tool completed"), failed});
    }
  } else if (type == "compaction_start") {
    const std::string* reason = string_member(message, "reason");
    // A missing reason is treated as automatic. Manual compactions raise no events here, and their
    // usage is not added to the turn.
    if (!reason || *reason != "manual") events.push_back(ev::CompactionStarted{});
  } else if (type == "compaction_end") {
    const std::string* reason = string_member(message, "reason");
    if (!reason || *reason != "manual") {
      // When there is no result, the nested lookups read as null, tokens() gives none and the
      // usage stays unchanged.
      add_usage(tokens(member(member(message, "result"), "usage")));
      events.push_back(ev::CompactionCompleted{compaction_of(message)});
    }
  } else if (type == "auto_retry_start" || type == "summarization_retry_scheduled") {
    const bool provider = type == "auto_retry_start";
    // Set before the counts are checked, so the turn is marked as retrying even if the event below
    // cannot be built. Summarization retries leave the mark alone.
    if (provider) retrying = true;
    if (auto retry = scheduled_retry(message, provider)) events.push_back(std::move(*retry));
  } else if (type == "auto_retry_end") {
    retrying = false;
    const Json& success = member(message, "success");
    const std::string* final_error = string_member(message, "finalError");
    // Only an explicit false with a non-empty final error replaces the stored one; otherwise the
    // error from the last assistant message stands.
    if (success.is_bool() && !success.get_bool() && final_error && !final_error->empty()) error = *final_error;
  } else if (type == "agent_settled") {
    // Usage goes out ahead of the turn's completion, and the exchange empties the field so it
    // cannot be reported twice.
    if (usage) events.push_back(ev::Usage{*std::exchange(usage, std::nullopt)});
    std::string status;
    // An abort outranks a stored error: the turn then counts as interrupted and the error text is
    // not shown.
    if (is_true(member(message, "aborted"))) {
      status = "interrupted";
    } else if (!error) {
      status = "completed";
    } else {
      status = redacted("Pi turn failed: " + *error);
    }
    events.push_back(ev::TurnCompleted{id, std::move(status)});
    return true;
  }
  return false;
}

}  // namespace kelvo_ext_pi_backend
