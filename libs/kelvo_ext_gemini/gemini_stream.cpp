/*
 * Turns one frame of a Gemini stream into inference events in a fixed order: reasoning, message
 * text, tool calls, usage, then the frame's own record. The response id and finish reason go to
 * two slots the caller owns; a frame without them leaves the slots as they were, so one pair
 * serves a whole stream. The frame is parsed once, read through pointers into that tree, and the
 * tree is handed over to the record at the end.
 */
#include "kelvo_ext_gemini/gemini_stream.hpp"

#include <limits>

#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_gemini {

using kelvo_base::Json;
namespace ev = kelvo_api::inference_events;

namespace {

std::uint32_t counter(const Json& usage, std::string_view key) {
  // A count that is absent, not an integer or too large for 32 bits reads as 0 rather than
  // wrapping: 4294967297 would otherwise be reported as 1.
  const Json* v = usage.find(key);
  if (!v || !v->is_integer()) return 0;
  auto u = v->as_u64();
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*u);
}

// A frame is kept for the thread as the compact writer's bytes for its
// tree: with a few bytes of text a frame, the trees of a long answer's
// frames are tens of times its size, their text a few times less.
kelvo_base::SharedJson kept_frame(Json value, const std::shared_ptr<kelvo_base::WrittenSpool>& spool) {
  if (!value.is_object() && !value.is_array()) return kelvo_base::SharedJson(std::move(value));
  if (spool) return kelvo_base::SharedJson::from_written(spool, value);
  // The top-level keys are gathered while the tree is at hand, so that the record can answer which
  // members it has without parsing its text again. An array has none, and the list stays empty.
  std::vector<std::string> keys;
  if (const kelvo_base::JsonObject* object = value.if_object()) {
    keys.reserve(object->size());
    for (const auto& member : *object) keys.push_back(member.first);
  }
  return kelvo_base::SharedJson::from_written(kelvo_base::to_json_string(value), value.is_object(), std::move(keys));
}

}  // namespace

std::vector<InferenceEvent> process_sse_frame(const kelvo_api::sse::SseFrame& frame,
                                              std::optional<std::string>& response_id,
                                              std::optional<std::string>& finish_reason,
                                              const std::shared_ptr<kelvo_base::WrittenSpool>& spool) {
  std::vector<InferenceEvent> out;
  if (frame.data == "[DONE]") return out;
  auto data = kelvo_base::trim(frame.data);
  if (data.empty()) return out;
  Json value;
  try {
    value = kelvo_base::parse_json(data);
  } catch (const std::exception&) {
    // a frame that is not JSON carries no event
    return out;
  }
  if (const Json* id = value.find("responseId"); id && id->is_string()) response_id = id->get_string();
  const Json* first = nullptr;
  if (const Json* c = value.find("candidates"); c && c->is_array() && !c->empty()) first = &c->at(0);
  if (first) {
    if (const Json* f = first->find("finishReason"); f && f->is_string()) finish_reason = f->get_string();
  }
  const Json* parts = nullptr;
  if (first) {
    if (const Json* content = first->find("content")) {
      if (const Json* p = content->find("parts"); p && p->is_array()) parts = p;
    }
  }
  if (parts) {
    // Text parts are joined by kind: "a", a thought "b" and "c" give one reasoning delta "b" and
    // one message delta "ac".
    std::string answer, thought;
    for (const auto& part : parts->get_array()) {
      const Json* t = part.find("text");
      const Json* th = part.find("thought");
      // A thought is marked either by true, with its words in "text", or by a string that is
      // itself the thought.
      bool is_thought = th && (th->as_bool() == std::optional<bool>(true) || th->is_string());
      if (is_thought) {
        if (th->is_string()) {
          thought += th->get_string();
        } else if (t && t->is_string()) {
          thought += t->get_string();
        }
      } else if (t && t->is_string()) {
        answer += t->get_string();
      }
    }
    if (!thought.empty()) out.emplace_back(ev::ReasoningDelta{std::move(thought)});
    if (!answer.empty()) out.emplace_back(ev::MessageDelta{std::move(answer), std::nullopt});
    // A second pass puts calls after the frame's text wherever they stood among the parts.
    for (const auto& part : parts->get_array()) {
      const Json* call = part.find("functionCall");
      if (!call) continue;
      const Json* name = call->find("name");
      if (!name || !name->is_string()) continue;
      const Json* id = call->find("id");
      const Json* args = call->find("args");
      out.emplace_back(ev::ToolCallCompleted{id && id->is_string() ? id->get_string() : std::string(), name->get_string(),
                                             args ? kelvo_base::to_json_string(*args) : std::string("{}")});
    }
  }
  if (const Json* usage = value.find("usageMetadata")) {
    ev::TokenUsage u;
    u.prompt_tokens = counter(*usage, "promptTokenCount");
    u.completion_tokens = counter(*usage, "candidatesTokenCount");
    u.total_tokens = counter(*usage, "totalTokenCount");
    // Capping the cached count at the prompt count keeps the rate at 1 or below; with no prompt
    // tokens the rate stays unset, which avoids a division by zero.
    u.cached_prompt_tokens = std::min(counter(*usage, "cachedContentTokenCount"), u.prompt_tokens);
    if (u.prompt_tokens > 0) u.cache_hit_rate = static_cast<double>(u.cached_prompt_tokens) / static_cast<double>(u.prompt_tokens);
    out.emplace_back(u);
  }
  // This must stay last: the pointers above look into `value`, which is moved from here.
  out.emplace_back(ev::ProviderMetadata{kept_frame(std::move(value), spool)});
  return out;
}

}  // namespace kelvo_ext_gemini
