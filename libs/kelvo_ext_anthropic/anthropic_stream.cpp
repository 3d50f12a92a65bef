#include "kelvo_ext_anthropic/anthropic_stream.hpp"

#include <limits>
#include <utility>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/growing_text.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_anthropic/anthropic_request.hpp"

namespace kelvo_ext_anthropic {

using kelvo_base::Json;
namespace ev = kelvo_api::inference_events;
namespace pe = kelvo_api::provider_error;

namespace {

std::string str_field(const Json& v, std::string_view key) {
  const Json* x = v.find(key);
  if (x == nullptr) return {};
  if (auto s = x->as_str()) return std::string(*s);
  return {};
}

std::uint64_t index_of(const Json& data) {
  const Json* i = data.find("index");
  if (i && i->is_integer() && i->as_u64()) return *i->as_u64();
  return 0;
}

std::uint32_t count_of(const Json& usage, std::string_view key) {
  const Json* v = usage.find(key);
  if (v == nullptr || !v->is_integer()) return 0;
  auto u = v->as_u64();
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*u);
}

std::optional<std::string> text_at(const Json& v, std::string_view a, std::string_view b) {
  const Json* x = v.find(a);
  if (!x) return std::nullopt;
  const Json* y = x->find(b);
  if (!y) return std::nullopt;
  if (auto s = y->as_str()) return std::string(*s);
  return std::nullopt;
}

}  // namespace

void merge_usage(std::optional<Json>& usage, const Json& update) {
  if (!update.is_object()) return;
  if (!usage) usage = Json::object();
  for (const auto& [key, value] : update.get_object()) {
    if (!value.is_null()) usage->get_object().insert_or_assign(key, value);
  }
}

std::optional<ev::TokenUsage> extract_usage(const Json& message) {
  const Json* usage = message.find("usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  ev::TokenUsage u;
  std::uint32_t input = count_of(*usage, "input_tokens");
  std::uint32_t creation = count_of(*usage, "cache_creation_input_tokens");
  std::uint32_t read = count_of(*usage, "cache_read_input_tokens");
  u.prompt_tokens = kelvo_base::saturating_add(kelvo_base::saturating_add(input, creation), read);
  u.completion_tokens = count_of(*usage, "output_tokens");
  u.total_tokens = kelvo_base::saturating_add(u.prompt_tokens, u.completion_tokens);
  if (u.prompt_tokens > 0) {
    u.cached_prompt_tokens = read;
    u.cache_creation_prompt_tokens = creation;
    u.cache_hit_rate = static_cast<double>(read) / static_cast<double>(u.prompt_tokens);
  }
  if (const Json* tier = usage->find("service_tier"); tier && tier->is_string()) u.service_tier = tier->get_string();
  return u;
}

AnthropicStreamState::AnthropicStreamState(std::vector<kelvo_api::tools::ToolSpec> tools) : tools_(std::move(tools)) {}

std::vector<InferenceEvent> AnthropicStreamState::push_event_data(const std::optional<std::string>& event,
                                                                  std::string_view data) {
  Json parsed;
  try {
    parsed = kelvo_base::parse_json(data);
  } catch (const std::exception& e) {
    throw pe::ProviderFailureError(pe::ProviderFailure::make(
        pe::ProviderFailureKind::Protocol, std::string("failed to parse Anthropic SSE data as JSON: ") + e.what()));
  }
  std::string type = str_field(parsed, "type");
  if (!parsed.find("type") || !parsed.find("type")->is_string()) type = event.value_or("");
  return apply(type, parsed);
}

std::vector<InferenceEvent> AnthropicStreamState::finish_on_eof(bool) {
  throw pe::ProviderFailureError(pe::ProviderFailure::make(pe::ProviderFailureKind::StreamInterrupted, kAnthropicStreamClosedText));
}

std::vector<InferenceEvent> AnthropicStreamState::apply(std::string_view type, const Json& data) {
  std::vector<InferenceEvent> out;
  if (type == "message_start") {
    if (const Json* m = data.find("message"); m && m->is_object()) message_ = *m;
    if (const Json* u = message_.find("usage")) merge_usage(usage_, *u);
    message_.get_object().insert_or_assign("content", Json::array());
  } else if (type == "message_delta") {
    if (const Json* d = data.find("delta"); d && d->is_object()) {
      for (const auto& [key, value] : d->get_object()) message_.get_object().insert_or_assign(key, value);
      if (const Json* s = d->find("stop_reason"); s && s->is_string()) stop_reason_ = s->get_string();
    }
    if (const Json* u = data.find("usage")) merge_usage(usage_, *u);
  } else if (type == "content_block_start") {
    std::uint64_t index = index_of(data);
    Json block = data.find("content_block") ? *data.find("content_block") : Json::object();
    std::string kind = str_field(block, "type");
    if (kind == "thinking") {
      std::string text = str_field(block, "thinking");
      if (!text.empty()) out.emplace_back(ev::ReasoningDelta{text});
      blocks_[index] = Thinking{std::move(text), {}};
    } else if (kind == "text") {
      std::string text = str_field(block, "text");
      if (!text.empty()) out.emplace_back(ev::MessageDelta{text, std::nullopt});
      blocks_[index] = Text{std::move(text), {}};
    } else if (kind == "tool_use") {
      std::string id = str_field(block, "id");
      std::string name = str_field(block, "name");
      out.emplace_back(ev::ToolCallStarted{id, canonical_tool_name(name, tools_)});
      blocks_[index] = ToolUse{std::move(id), std::move(name), {}};
    } else if (kind == "server_tool_use" && str_field(block, "name") == "tool_search") {
      std::string id = str_field(block, "id");
      out.emplace_back(ev::HostedToolCallStarted{id, "tool_search"});
      blocks_[index] = ToolSearch{std::move(id), {}, std::move(block)};
    } else {
      blocks_[index] = Other{{}, std::move(block)};
    }
  } else if (type == "content_block_delta") {
    auto it = blocks_.find(index_of(data));
    const Json* delta = data.find("delta");
    if (it == blocks_.end() || delta == nullptr) return out;
    std::string kind = str_field(*delta, "type");
    auto piece = [&](std::string_view key) -> std::optional<std::string> {
      const Json* v = delta->find(key);
      if (v && v->as_str() && !v->as_str()->empty()) return std::string(*v->as_str());
      return std::nullopt;
    };
    Block& block = it->second;
    if (kind == "text_delta") {
      if (auto* b = std::get_if<Text>(&block); b) {
        if (auto t = piece("text")) {
          kelvo_base::append_growing(b->text, *t);
          out.emplace_back(ev::MessageDelta{std::move(*t), std::nullopt});
        }
      }
    } else if (kind == "thinking_delta") {
      if (auto* b = std::get_if<Thinking>(&block); b) {
        if (auto t = piece("thinking")) {
          kelvo_base::append_growing(b->text, *t);
          out.emplace_back(ev::ReasoningDelta{std::move(*t)});
        }
      }
    } else if (kind == "signature_delta") {
      if (auto* b = std::get_if<Thinking>(&block); b) b->signature += str_field(*delta, "signature");
    } else if (kind == "citations_delta") {
      if (auto* b = std::get_if<Text>(&block); b) {
        if (const Json* c = delta->find("citation")) b->citations.push_back(*c);
      }
    } else if (kind == "input_json_delta") {
      if (auto fragment = piece("partial_json")) {
        if (auto* b = std::get_if<ToolUse>(&block)) {
          b->input += *fragment;
          out.emplace_back(ev::ToolCallDelta{b->id, *fragment});
        } else if (auto* s = std::get_if<ToolSearch>(&block)) {
          s->input += *fragment;
        } else if (auto* o = std::get_if<Other>(&block)) {
          o->input += *fragment;
        }
      }
    }
  } else if (type == "content_block_stop") {
    return close_block(index_of(data));
  } else if (type == "message_stop") {
    if (done_) return out;
    done_ = true;
    while (!blocks_.empty()) {
      for (auto& e : close_block(blocks_.begin()->first)) out.push_back(std::move(e));
    }
    if (usage_) {
      message_.get_object().insert_or_assign("usage", *usage_);
      if (auto u = extract_usage(message_)) out.emplace_back(std::move(*u));
    }
    ev::CompletionMetadata done;
    done.stop_reason = stop_reason_;
    if (const Json* id = message_.find("id"); id && id->is_string()) done.provider_response_id = id->get_string();
    // The message is complete: it leaves as the record instead of being
    // copied (a long answer's text is in it). Nothing after message_stop
    // reaches a record again.
    out.emplace_back(ev::ProviderMetadata{std::exchange(message_, Json::object())});
    out.emplace_back(std::move(done));
  } else if (type == "error") {
    done_ = true;
    std::string kind = text_at(data, "error", "type").value_or("api_error");
    std::string message = text_at(data, "error", "message").value_or("unknown error");
    out.emplace_back(ev::InferenceFailure{"Anthropic stream error (" + kind + "): " + message});
  }
  return out;
}

std::vector<InferenceEvent> AnthropicStreamState::close_block(std::uint64_t index) {
  std::vector<InferenceEvent> out;
  auto it = blocks_.find(index);
  if (it == blocks_.end()) return out;
  Block block = std::move(it->second);
  blocks_.erase(it);
  Json item;
  // The block's text moves into the message: a braced list would copy it
  // twice, and a long answer is all in one block.
  if (auto* t = std::get_if<Text>(&block)) {
    item = Json::object();
    item.get_object().push_back_new("type", "text");
    item.get_object().push_back_new("text", std::move(t->text));
    if (!t->citations.empty()) item.get_object().insert_or_assign("citations", Json(std::move(t->citations)));
  } else if (auto* th = std::get_if<Thinking>(&block)) {
    item = Json::object();
    item.get_object().push_back_new("type", "thinking");
    item.get_object().push_back_new("thinking", std::move(th->text));
    item.get_object().push_back_new("signature", std::move(th->signature));
  } else if (auto* u = std::get_if<ToolUse>(&block)) {
    Json input = parse_json_object(u->input);
    item = Json{{"type", "tool_use"}, {"id", u->id}, {"name", u->name}, {"input", input}};
    out.emplace_back(ev::ToolCallCompleted{u->id, canonical_tool_name(u->name, tools_), kelvo_base::to_json_string(input)});
  } else if (auto* s = std::get_if<ToolSearch>(&block)) {
    Json input = !s->input.empty() ? parse_json_object(s->input)
                 : s->raw.find("input") ? *s->raw.find("input")
                                        : Json::object();
    item = s->raw;
    if (item.is_object()) item.get_object().insert_or_assign("input", input);
    out.emplace_back(ev::HostedToolCallCompleted{s->id, "tool_search", kelvo_base::to_json_string(input)});
  } else if (auto* o = std::get_if<Other>(&block)) {
    item = o->raw;
    if (!o->input.empty() && item.is_object()) item.get_object().insert_or_assign("input", parse_json_object(o->input));
  }
  Json* content = message_.find("content");
  if (content && content->is_array()) {
    content->push_back(std::move(item));
  } else {
    message_.get_object().insert_or_assign("content", Json::array({std::move(item)}));
  }
  return out;
}

}  // namespace kelvo_ext_anthropic
