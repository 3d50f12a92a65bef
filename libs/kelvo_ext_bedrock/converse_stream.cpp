/*
 * Translates decoded event-stream frames into inference events, keeping what one answer needs from
 * frame to frame. Start and delta frames open content blocks by index and emit their pieces at
 * once; a stop frame takes the block out and turns it into its final event through complete. Along
 * the way the state notes the stop reason, whether messageStop came and whether the caller has
 * been given any output. That last flag decides whether a passing failure is thrown, so that the
 * request can be sent again, or reported as the end of the answer. One object serves one response.
 */
#include "kelvo_ext_bedrock/converse_stream.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_bedrock {

using kelvo_base::Json;
namespace ev = kelvo_api::inference_events;

namespace {

std::optional<std::string> header(const EventStreamFrame& frame, const char* name) {
  auto it = frame.headers.find(name);
  if (it == frame.headers.end()) return std::nullopt;
  return it->second;
}

// An index that is absent or not an unsigned integer counts as 0, so such a frame lands on the
// first block.
std::uint64_t index_of(const Json& payload) {
  const Json* i = payload.find("contentBlockIndex");
  if (i && i->is_integer() && i->as_u64()) return *i->as_u64();
  return 0;
}

// Follows nested keys and gives null at the first one missing. The result points into v, so it
// must not outlive the payload.
const Json* at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* x = &v;
  for (auto k : path) {
    x = x->find(k);
    if (!x) return nullptr;
  }
  return x;
}

// Token counts are 32 bits wide in the usage event. A missing or non-integer count is 0, and a
// larger one keeps its low bits: 4294967301 gives 5.
std::uint32_t low32(const Json* v) {
  if (!v || !v->is_integer() || !v->as_u64()) return 0;
  return static_cast<std::uint32_t>(*v->as_u64() & 0xffffffffu);
}

}  // namespace

// Only the reasons with a common name are renamed; others, such as "tool_use" or "max_tokens",
// pass through as they came.
std::optional<std::string> map_converse_stop_reason(const std::optional<std::string>& stop_reason) {
  if (!stop_reason) return std::nullopt;
  if (*stop_reason == "end_turn") return "stop";
  if (*stop_reason == "content_filtered" || *stop_reason == "guardrail_intervened") return "content_filter";
  return stop_reason;
}

// Makes the closing event of a block. Text yields none, as its deltas were already sent whole.
// Unsigned reasoning yields none either, although its text was shown as deltas.
std::vector<InferenceEvent> ConverseStreamState::complete(Block block) {
  std::vector<InferenceEvent> out;
  if (auto* reasoning = std::get_if<Reasoning>(&block)) {
    // Only signed or redacted reasoning is worth keeping: it is what the
    // model must get back on the next round of a tool loop.
    Json content;
    // Redacted content wins over a signature, since the stored block holds one form or the other.
    if (!reasoning->redacted.empty()) {
      content = Json{{"redactedContent", reasoning->redacted}};
    } else if (!reasoning->signature.empty()) {
      content = Json{{"reasoningText", Json{{"text", reasoning->text}, {"signature", reasoning->signature}}}};
    } else {
      return out;
    }
    Json kept = Json::object();
    kept.get_object().insert_or_assign(std::string(kReasoningContentKey), std::move(content));
    out.emplace_back(ev::ProviderMetadata{std::move(kept)});
    return out;
  }
  auto* tool = std::get_if<ToolUse>(&block);
  if (!tool) return out;
  emitted_output_ = true;
  // A tool without parameters may stream no input at all; "{}" keeps its arguments valid JSON.
  // Input that is not blank is passed on unchanged.
  std::string args = kelvo_base::trim(tool->input).empty() ? "{}" : tool->input;
  out.emplace_back(ev::ToolCallCompleted{tool->id, tool->name, std::move(args)});
  return out;
}

std::vector<InferenceEvent> ConverseStreamState::apply_frame(const EventStreamFrame& frame) {
  std::vector<InferenceEvent> out;
  auto message_type = header(frame, ":message-type");
  if (message_type == std::optional<std::string>("error") || message_type == std::optional<std::string>("exception")) {
    std::string type = header(frame, ":exception-type").value_or(header(frame, ":error-code").value_or("bedrock_exception"));
    std::string message = "Amazon Bedrock stream exception (" + type + "): " + kelvo_base::from_utf8_lossy(frame.payload);
    bool retryable = type == "throttlingException" || type == "modelTimeoutException" || type == "internalServerException" ||
                     type == "modelStreamErrorException" || type == "serviceUnavailableException";
    // Throwing leaves finished_ unset, so the caller can start over with a fresh state. Once
    // output was emitted, a second answer would repeat it, so the failure becomes the last event
    // instead.
    if (!emitted_output_ && retryable) throw kelvo_base::Error(message);
    finished_ = true;
    out.emplace_back(ev::InferenceFailure{std::move(message)});
    return out;
  }
  std::string type = header(frame, ":event-type").value_or("");
  Json payload = frame.payload.empty() ? Json(nullptr) : kelvo_base::parse_json(frame.payload);
  if (type == "metadata") {
    const Json* usage = payload.find("usage");
    if (!usage) return out;
    std::uint32_t input = low32(usage->find("inputTokens"));
    std::uint32_t output = low32(usage->find("outputTokens"));
    std::uint32_t read = low32(usage->find("cacheReadInputTokens"));
    std::uint32_t write = low32(usage->find("cacheWriteInputTokens"));
    ev::TokenUsage u;
    // Converse counts cached tokens apart from inputTokens, so the prompt is the sum of all three.
    // Input 10, read 90 and write 100 give a prompt of 200 and a hit rate of 0.45; output 50 makes
    // the total 250.
    u.prompt_tokens = kelvo_base::saturating_add(kelvo_base::saturating_add(input, read), write);
    u.completion_tokens = output;
    u.total_tokens = kelvo_base::saturating_add(u.prompt_tokens, output);
    u.cached_prompt_tokens = u.prompt_tokens > 0 ? read : 0;
    u.cache_creation_prompt_tokens = write;
    if (u.prompt_tokens > 0) u.cache_hit_rate = static_cast<double>(read) / static_cast<double>(u.prompt_tokens);
    out.emplace_back(u);
  } else if (type == "messageStop") {
    // This does not set finished_: the metadata frame with the usage comes after messageStop, so
    // reading has to go on.
    saw_message_stop_ = true;
    const Json* reason = payload.find("stopReason");
    stop_reason_ = map_converse_stop_reason(reason && reason->is_string() ? std::optional<std::string>(reason->get_string())
                                                                          : std::nullopt);
  } else if (type == "contentBlockStart") {
    const Json* tool = at(payload, {"start", "toolUse"});
    // Only tool blocks need their start frame, for the id and the name. Text and reasoning blocks
    // are created by their first delta.
    if (!tool || !tool->is_object()) return out;
    const Json* id = tool->find("toolUseId");
    const Json* name = tool->find("name");
    ToolUse block{id && id->is_string() ? id->get_string() : std::string(),
                  tool_names_.canonical_name(name && name->is_string() ? name->get_string() : std::string()), {}};
    emitted_output_ = true;
    // The event copies the id and name, so it must be made before the block is moved into the map.
    out.emplace_back(ev::ToolCallStarted{block.id, block.name});
    blocks_[index_of(payload)] = std::move(block);
  } else if (type == "contentBlockDelta") {
    std::uint64_t index = index_of(payload);
    if (const Json* text = at(payload, {"delta", "text"}); text && text->is_string()) {
      blocks_.try_emplace(index, Text{});
      // An empty delta is not output, so a failure after it can still lead to a resend.
      if (!text->get_string().empty()) {
        emitted_output_ = true;
        out.emplace_back(ev::MessageDelta{text->get_string(), std::nullopt});
      }
    } else if (const Json* r = at(payload, {"delta", "reasoningContent"}); r && r->is_object()) {
      // Opens the block on its first delta and finds it again later. The pointer is null when the
      // index already holds another kind of block; the text is then still emitted but not
      // collected.
      Reasoning* reasoning = std::get_if<Reasoning>(&blocks_.try_emplace(index, Reasoning{}).first->second);
      if (const Json* text = r->find("text"); text && text->is_string()) {
        if (reasoning) reasoning->text += text->get_string();
        if (!text->get_string().empty()) {
          emitted_output_ = true;
          out.emplace_back(ev::ReasoningDelta{text->get_string()});
        }
      }
      // Signature and redacted data are only collected, to be kept by complete; they are not shown
      // and do not count as output.
      if (const Json* signature = r->find("signature"); reasoning && signature && signature->is_string()) {
        reasoning->signature += signature->get_string();
      }
      if (const Json* redacted = r->find("redactedContent"); reasoning && redacted && redacted->is_string()) {
        reasoning->redacted += redacted->get_string();
      }
    } else if (const Json* input = at(payload, {"delta", "toolUse", "input"}); input && input->is_string()) {
      auto it = blocks_.find(index);
      // Input for a block that was never opened as a tool has no call id to report under, so it is
      // dropped.
      if (it == blocks_.end()) return out;
      auto* tool = std::get_if<ToolUse>(&it->second);
      if (!tool) return out;
      tool->input += input->get_string();
      if (!input->get_string().empty()) {
        emitted_output_ = true;
        out.emplace_back(ev::ToolCallDelta{tool->id, input->get_string()});
      }
    }
  } else if (type == "contentBlockStop") {
    auto it = blocks_.find(index_of(payload));
    if (it == blocks_.end()) return out;
    Block block = std::move(it->second);
    // Taken out of the map before it is completed, so flush_remaining cannot complete the same
    // call twice.
    blocks_.erase(it);
    for (auto& e : complete(std::move(block))) out.push_back(std::move(e));
  }
  return out;
}

// Goes through the open blocks by rising index, so the calls come out in the model's order. The
// map is cleared because its blocks have been moved from.
std::vector<InferenceEvent> ConverseStreamState::flush_remaining() {
  std::vector<InferenceEvent> out;
  for (auto& [index, block] : blocks_) {
    for (auto& e : complete(std::move(block))) out.push_back(std::move(e));
  }
  blocks_.clear();
  return out;
}

}  // namespace kelvo_ext_bedrock
