#include "kelvo_ext_openai_chat_completions/chat_messages.hpp"

#include <optional>
#include <unordered_map>
#include <vector>

#include "kelvo_api/shared_value_facts.hpp"
#include "kelvo_api/tool_display.hpp"
#include "kelvo_api/transcript.hpp"

namespace kelvo_ext_openai_chat_completions {

using kelvo_base::Json;
namespace transcript = kelvo_api::transcript;

namespace {

constexpr std::string_view kReasoningKeys[] = {"reasoning_content", "reasoning", "reasoning_text"};

bool is_reasoning_field(std::string_view name) {
  for (auto k : kReasoningKeys) {
    if (name == k) return true;
  }
  return false;
}

std::optional<std::string> non_empty_string(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (auto s = value->as_str(); s && !s->empty()) return std::string(*s);
  return std::nullopt;
}

void remove_reasoning_keys(Json& message) {
  auto& obj = message.get_object();
  for (auto k : kReasoningKeys) obj.swap_remove(k);
}

bool is_assistant(const Json& message) {
  const Json* role = message.find("role");
  return role != nullptr && role->as_str() == std::string_view("assistant");
}

// {"role": role, "content": content}, the content moved in: an initializer
// list copies every member, texts included, and a long thread's request
// holds a message per item.
Json role_message(const char* role, Json content) {
  kelvo_base::JsonObject message;
  message.reserve(3);
  message.push_back_new("role", Json(role));
  message.push_back_new("content", std::move(content));
  return Json(std::move(message));
}

struct PendingCall {
  std::string id;
  Json call;
};

struct Walk {
  std::vector<Json> messages;
  std::unordered_map<std::string, const transcript::ToolResultRecord*> results;
  std::vector<PendingCall> calls;
  std::optional<std::string> reasoning_text;
  std::optional<PendingReasoningMetadata> reasoning_metadata;
  bool assistant_open = false;

  void flush_calls() {
    if (calls.empty()) return;
    Json content = nullptr;
    std::optional<std::string> old_text;
    std::optional<PendingReasoningMetadata> old_metadata;
    if (!messages.empty() && is_assistant(messages.back()) && !messages.back().contains("tool_calls")) {
      Json previous = std::move(messages.back());
      messages.pop_back();
      if (const Json* c = previous.find("content")) content = *c;
      std::tie(old_text, old_metadata) = extract_existing_reasoning_from_assistant(previous);
    }
    Json tool_calls = Json::array();
    for (auto& c : calls) tool_calls.push_back(std::move(c.call));
    Json message = role_message("assistant", std::move(content));
    message.get_object().push_back_new("tool_calls", std::move(tool_calls));

    std::optional<std::string> text = reasoning_text ? reasoning_text : old_text;
    if (text && text->empty()) text.reset();
    std::optional<PendingReasoningMetadata> metadata;
    if (old_metadata && reasoning_metadata) {
      metadata = std::move(old_metadata);
      metadata->merge_from(std::move(*reasoning_metadata));
    } else if (reasoning_metadata) {
      metadata = std::move(reasoning_metadata);
    } else {
      metadata = std::move(old_metadata);
    }
    reasoning_text.reset();
    reasoning_metadata.reset();
    apply_reasoning_to_assistant(message, text, metadata);
    messages.push_back(std::move(message));

    std::vector<Json> images;
    for (const auto& c : calls) {
      auto it = results.find(c.id);
      const transcript::ToolResultRecord* result = it == results.end() ? nullptr : it->second;
      kelvo_base::JsonObject tool;
      tool.reserve(3);
      tool.push_back_new("role", Json("tool"));
      tool.push_back_new("tool_call_id", Json(c.id));
      tool.push_back_new("content", result ? Json(result->result) : Json(kNoToolResultText));
      messages.push_back(Json(std::move(tool)));
      if (result && result->display_payload) {
        if (auto image = transcript::tool_result_image(&*result->display_payload)) {
          std::string url = "data:" + std::string(image->media_type) + ";base64," + std::string(image->data);
          images.push_back(Json{
              {"role", "user"},
              {"content", Json::array({Json{{"type", "text"}, {"text", "Image from tool call " + c.id + ":"}},
                                       Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}}})}});
        }
      }
    }
    for (auto& m : images) messages.push_back(std::move(m));
    calls.clear();
  }
};

// Whether a recorded value has a member that reasoning is read from. Most
// provider metadata (the streamed chunks, the profile of a segment) has none.
bool may_hold_reasoning(const Json& value) {
  const kelvo_base::JsonObject* object = value.if_object();
  if (object == nullptr) return false;
  for (const auto& [key, member] : *object) {
    if (key == "reasoning_details" || key == "reasoning_opaque" || key == "reasoning_field" || key == "reasoning" ||
        key == "output") {
      return true;
    }
  }
  return false;
}

// A long thread holds a few metadata values a turn, each handed again to
// every later request as the same shared value: each is looked through once.
kelvo_api::SharedValueFacts<Json, bool>& reasoning_holders() {
  // Never destroyed: requests may be built on other threads at exit.
  static auto* const holders = new kelvo_api::SharedValueFacts<Json, bool>;
  return *holders;
}

}  // namespace

PendingReasoningMetadata PendingReasoningMetadata::from_provider_metadata(const Json& value) {
  PendingReasoningMetadata m;
  if (!may_hold_reasoning(value)) return m;
  if (const Json* d = value.find("reasoning_details"); d && d->is_array() && !d->empty()) m.details = d->get_array();
  m.opaque = non_empty_string(value.find("reasoning_opaque"));
  if (const Json* f = value.find("reasoning_field"); f && f->as_str() && is_reasoning_field(*f->as_str())) {
    m.field = std::string(*f->as_str());
  }
  m.text = non_empty_string(value.find("reasoning"));
  auto take_field = [&](const Json& entry) {
    if (m.field) return;
    if (const Json* f = entry.find("field"); f && f->as_str() && is_reasoning_field(*f->as_str())) {
      m.field = std::string(*f->as_str());
    }
  };
  if (const Json* output = value.find("output"); output && output->is_array()) {
    for (const auto& entry : output->get_array()) {
      if (!entry.is_object()) continue;
      auto type = entry.find("type") ? entry.find("type")->as_str() : std::nullopt;
      if (!type) continue;
      if (*type == "thinking") {
        if (auto t = non_empty_string(entry.find("thinking"))) m.text = std::move(t);
        take_field(entry);
      } else if (*type == "reasoning_details") {
        if (const Json* d = entry.find("details"); d && d->is_array()) {
          for (const auto& x : d->get_array()) m.details.push_back(x);
        }
      } else if (*type == "reasoning_opaque") {
        if (auto o = non_empty_string(entry.find("opaque"))) m.opaque = std::move(o);
        take_field(entry);
      }
    }
  }
  return m;
}

void PendingReasoningMetadata::merge_from(PendingReasoningMetadata other) {
  for (auto& d : other.details) details.push_back(std::move(d));
  if (other.opaque) opaque = std::move(other.opaque);
  if (other.field) field = std::move(other.field);
  if (other.text && !other.text->empty()) text = std::move(other.text);
}

void apply_reasoning_to_assistant(Json& message, const std::optional<std::string>& text,
                                  const std::optional<PendingReasoningMetadata>& metadata) {
  auto& obj = message.get_object();
  if (!metadata) {
    if (text && !text->empty()) {
      remove_reasoning_keys(message);
      obj.insert_or_assign("reasoning_content", *text);
    }
    return;
  }
  if (!metadata->details.empty()) {
    remove_reasoning_keys(message);
    Json details = Json::array();
    for (const auto& d : metadata->details) details.push_back(d);
    obj.insert_or_assign("reasoning_details", std::move(details));
    if (metadata->opaque && !metadata->opaque->empty()) obj.insert_or_assign("reasoning_opaque", *metadata->opaque);
    return;
  }
  std::string field = metadata->field && is_reasoning_field(*metadata->field) ? *metadata->field : "reasoning_content";
  std::optional<std::string> chosen;
  if (metadata->text && !metadata->text->empty()) {
    chosen = metadata->text;
  } else if (text && !text->empty()) {
    chosen = text;
  }
  if (metadata->opaque && !metadata->opaque->empty()) obj.insert_or_assign("reasoning_opaque", *metadata->opaque);
  if (chosen) {
    remove_reasoning_keys(message);
    obj.insert_or_assign(field, *chosen);
  }
}

std::pair<std::optional<std::string>, std::optional<PendingReasoningMetadata>>
extract_existing_reasoning_from_assistant(const Json& message) {
  std::vector<Json> details;
  if (const Json* d = message.find("reasoning_details"); d && d->is_array() && !d->empty()) details = d->get_array();
  auto opaque = non_empty_string(message.find("reasoning_opaque"));
  std::optional<std::string> text;
  std::optional<std::string> field;
  for (auto k : kReasoningKeys) {
    if (auto t = non_empty_string(message.find(k))) {
      text = std::move(t);
      field = std::string(k);
      break;
    }
  }
  std::optional<PendingReasoningMetadata> metadata;
  if (!details.empty() || opaque) {
    metadata.emplace();
    metadata->details = std::move(details);
    metadata->opaque = std::move(opaque);
    metadata->field = std::move(field);
  }
  return {std::move(text), std::move(metadata)};
}

std::vector<Json> chat_messages(const kelvo_api::inference_request::AgentInferenceRequest& request,
                                const kelvo_api::tool_schema::ToolNameMapper& tool_names) {
  Walk w;
  w.messages.reserve(request.transcript.size() + 3);
  for (const auto* text : {&request.instructions.system, &request.instructions.developer,
                           &request.instructions.developer_context}) {
    if (*text) w.messages.push_back(role_message("system", Json(**text)));
  }
  // Which metadata items may carry reasoning, all looked up under one hold
  // of the table.
  std::vector<bool> may_carry(request.transcript.size(), false);
  {
    std::optional<kelvo_api::SharedValueFacts<Json, bool>::Batch> holders;
    for (std::size_t i = 0; i < request.transcript.size(); ++i) {
      const auto& item = request.transcript[i];
      if (const auto* r = std::get_if<transcript::ToolResultRecord>(&item)) {
        w.results[r->id] = r;
      } else if (const auto* meta = std::get_if<transcript::ProviderMetadata>(&item)) {
        if (!holders) holders.emplace(reasoning_holders());
        may_carry[i] = holders->get(meta->value.shared(), may_hold_reasoning);
      }
    }
  }
  std::size_t at = 0;
  for (const auto& item : request.transcript) {
    const bool carries = may_carry[at++];
    if (const auto* call = std::get_if<transcript::ToolCallRecord>(&item)) {
      w.calls.push_back(PendingCall{
          call->id, Json{{"id", call->id},
                         {"type", "function"},
                         {"function", Json{{"name", tool_names.api_name(call->name)}, {"arguments", call->arguments}}}}});
      w.assistant_open = false;
      continue;
    }
    if (const auto* meta = std::get_if<transcript::ProviderMetadata>(&item)) {
      if (!carries) continue;
      auto pending = PendingReasoningMetadata::from_provider_metadata(meta->value);
      if (!pending.has_content()) continue;
      if (w.calls.empty() && w.assistant_open && !w.messages.empty() && is_assistant(w.messages.back())) {
        apply_reasoning_to_assistant(w.messages.back(), std::nullopt, pending);
        w.assistant_open = false;
      } else if (w.reasoning_metadata) {
        w.reasoning_metadata->merge_from(std::move(pending));
      } else {
        w.reasoning_metadata = std::move(pending);
      }
      continue;
    }
    w.flush_calls();
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, transcript::UserMessage>) {
            w.reasoning_text.reset();
            w.reasoning_metadata.reset();
            Json content;
            if (v.images.empty()) {
              content = v.text.str();
            } else {
              content = Json::array();
              if (!v.text.empty()) content.push_back(Json{{"type", "text"}, {"text", v.text.str()}});
              for (const auto& image : v.images) {
                content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", image.image_url}}}});
              }
            }
            w.messages.push_back(role_message("user", std::move(content)));
            w.assistant_open = false;
          } else if constexpr (std::is_same_v<T, transcript::AssistantMessage>) {
            if (!v.text.empty() || w.reasoning_text || w.reasoning_metadata) {
              Json message = role_message("assistant", v.text.empty() ? Json(nullptr) : Json(v.text.str()));
              apply_reasoning_to_assistant(message, w.reasoning_text, w.reasoning_metadata);
              w.reasoning_text.reset();
              w.reasoning_metadata.reset();
              w.messages.push_back(std::move(message));
              w.assistant_open = true;
            }
          } else if constexpr (std::is_same_v<T, transcript::ReasoningSummary>) {
            if (!v.text.empty()) {
              if (w.reasoning_text) {
                *w.reasoning_text += "\n\n" + v.text;
              } else {
                w.reasoning_text = v.text;
              }
            }
            w.assistant_open = false;
          } else if constexpr (std::is_same_v<T, transcript::ContextCompactionRecord>) {
            w.reasoning_text.reset();
            w.reasoning_metadata.reset();
            w.messages.push_back(role_message("system", Json(v.summary)));
            w.assistant_open = false;
          } else if constexpr (std::is_same_v<T, transcript::ToolResultRecord>) {
            w.assistant_open = false;
          }
        },
        item);
  }
  w.flush_calls();
  return std::move(w.messages);
}

}  // namespace kelvo_ext_openai_chat_completions
