#include "kelvo_ext_openai_chat_completions/chat_request.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kelvo_api/tool_schema.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_openai_chat_completions/chat_messages.hpp"
#include "kelvo_http_kit/provider_send.hpp"

namespace kelvo_ext_openai_chat_completions {

using kelvo_base::Json;
namespace transcript = kelvo_api::transcript;

std::uint32_t text_token_estimate(std::size_t bytes) noexcept {
  std::size_t tokens = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
  return tokens > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(tokens);
}

ChatTools chat_tools(const AgentInferenceRequest& request) {
  ChatTools out;
  for (const auto& tool : request.tools) {
    auto spec = tool.normalized_for_model();
    std::string api_name = out.tool_names.sanitize_and_register(spec.name);
    out.definitions.push_back(Json{{"type", "function"},
                                   {"function", Json{{"name", std::move(api_name)},
                                                     {"description", spec.description},
                                                     {"parameters", spec.parameters}}}});
  }
  return out;
}

Json chat_tool_choice(const kelvo_api::tools::ToolChoice& choice, const ToolNameMapper& tool_names) {
  namespace tc = kelvo_api::tools::tool_choice;
  if (std::holds_alternative<tc::Auto>(choice)) return "auto";
  if (std::holds_alternative<tc::Any>(choice)) return "required";
  if (std::holds_alternative<tc::None>(choice)) return "none";
  const auto& specific = std::get<tc::Specific>(choice);
  return Json{{"type", "function"}, {"function", Json{{"name", tool_names.api_name(specific.name)}}}};
}

namespace {

// The bytes of the request's texts (`images` too: their data), beside
// `tool_bytes` of tool definitions, of its items from `from` on.
std::size_t request_text_bytes(const AgentInferenceRequest& request, std::size_t tool_bytes, bool images,
                               std::size_t from = 0) {
  std::size_t bytes = tool_bytes;
  auto add = [&](std::size_t n) { bytes = kelvo_base::saturating_add(bytes, n); };
  for (const auto* text : {&request.instructions.system, &request.instructions.developer,
                           &request.instructions.developer_context}) {
    if (*text) add((*text)->size());
  }
  for (std::size_t i = from; i < request.transcript.size(); ++i) add(item_text_bytes(request.transcript[i], images));
  return bytes;
}

std::uint32_t estimate_from_text_bytes(std::size_t bytes) {
  return std::max<std::uint32_t>(1, text_token_estimate(bytes));
}

// What request_text_bytes gives from `from` on without and with images, and
// the bytes of those items sent as spans, from one pass over a long
// thread's items rather than three.
struct LaterBytes {
  std::size_t texts = 0;
  std::size_t with_images = 0;
  std::size_t spanned = 0;
};

LaterBytes later_bytes(const AgentInferenceRequest& request, std::size_t tool_bytes, std::size_t image_tool_bytes,
                       std::size_t from) {
  LaterBytes out{request_text_bytes(request, tool_bytes, false, request.transcript.size()),
                 request_text_bytes(request, image_tool_bytes, true, request.transcript.size()), 0};
  for (std::size_t i = from; i < request.transcript.size(); ++i) {
    // The first pass over the items: it waits on memory for each one unless
    // asked ahead.
    if (i + kPrefetchAhead < request.transcript.size()) prefetch_item(request.transcript[i + kPrefetchAhead]);
    const transcript::TranscriptItem& item = request.transcript[i];
    // The item's second look finds it in the cache the first brought it to.
    out.texts = kelvo_base::saturating_add(out.texts, item_text_bytes(item, false));
    out.with_images = kelvo_base::saturating_add(out.with_images, item_text_bytes(item, true));
    out.spanned = kelvo_base::saturating_add(out.spanned, item_spanned_bytes(item));
  }
  return out;
}

}  // namespace

std::uint32_t estimate_prompt_tokens(const AgentInferenceRequest& request, const std::vector<Json>& tool_definitions) {
  std::size_t bytes = 0;
  for (const auto& def : tool_definitions) bytes = kelvo_base::saturating_add(bytes, kelvo_base::to_json_string(def).size());
  return estimate_from_text_bytes(request_text_bytes(request, bytes, false));
}

namespace {

std::string thinking_toggle_level(const std::string& level) {
  if (level == "minimal" || level == "medium") return "high";
  if (level == "ultra") return "max";
  return level;
}

// The body without its tool definitions; "tools" holds an empty array in
// their place when there are any (has_tools). With `messages_later`,
// "messages" holds an empty array in place of the messages, which the caller
// writes itself.
Json body_around_tools(const ChatCompletionsRequestConfig& config, const AgentInferenceRequest& request,
                       const ToolNameMapper& tool_names, bool has_tools, bool messages_later = false) {
  Json body = Json::object();
  auto& obj = body.get_object();
  obj.insert_or_assign("model", request.model.model);
  obj.insert_or_assign("messages", messages_later ? Json::array() : Json(chat_messages(request, tool_names)));
  obj.insert_or_assign("stream", true);
  if (config.include_stream_usage) obj.insert_or_assign("stream_options", Json{{"include_usage", true}});

  const auto& reasoning = request.reasoning;
  switch (config.reasoning_style) {
    case ChatReasoningStyle::ReasoningEffort:
      if (reasoning.enabled && reasoning.level) obj.insert_or_assign("reasoning_effort", *reasoning.level);
      break;
    case ChatReasoningStyle::ThinkingDisabled:
      obj.insert_or_assign("thinking", Json{{"type", "disabled"}});
      break;
    case ChatReasoningStyle::ThinkingToggle:
      if (reasoning.enabled) {
        obj.insert_or_assign("thinking", Json{{"type", "enabled"}});
        if (reasoning.level) obj.insert_or_assign("reasoning_effort", thinking_toggle_level(*reasoning.level));
      } else {
        obj.insert_or_assign("thinking", Json{{"type", "disabled"}});
      }
      break;
  }

  if (has_tools) {
    obj.insert_or_assign("tools", Json::array());
    obj.insert_or_assign("tool_choice", chat_tool_choice(request.tool_choice, tool_names));
    if (config.send_parallel_tool_calls) {
      obj.insert_or_assign("parallel_tool_calls", request.runtime.parallel_tool_calls.value_or(true));
    }
  }
  if (request.output.max_tokens) {
    obj.insert_or_assign(config.use_max_completion_tokens ? "max_completion_tokens" : "max_tokens",
                         *request.output.max_tokens);
  }
  if (request.output.temperature) obj.insert_or_assign("temperature", *request.output.temperature);
  if (request.output.top_p) obj.insert_or_assign("top_p", *request.output.top_p);
  if (request.output.response_format) obj.insert_or_assign("response_format", *request.output.response_format);
  return body;
}

// One tool's definition as written, keyed by what it is written from.
struct WrittenDefinition {
  kelvo_api::tools::ToolSpec spec;
  std::string text;
};

// `spec`, whose schema is in the canonical order, as a definition's text.
std::string written_definition(const kelvo_api::tools::ToolSpec& spec, std::string_view api_name) {
  std::string out;
  out.reserve(64 + api_name.size() + spec.description.size());
  out += R"({"type":"function","function":{"name":)";
  kelvo_base::write_json_string(out, api_name);
  out += R"(,"description":)";
  kelvo_base::write_json_string(out, spec.description);
  out += R"(,"parameters":)";
  kelvo_base::write_json(out, spec.parameters);
  out += "}}";
  return out;
}

// The definition's text, byte for byte to_json_string of the definition
// chat_tools builds, written without building that tree: the schema is
// written from the tool's own (shared) schema tree. A spec already in the
// canonical order (the registry's are) is written as it is, not copied.
std::string definition_text(const kelvo_api::tools::ToolSpec& tool, std::string_view api_name) {
  if (kelvo_api::tool_schema::is_normalized_shared(tool.parameters)) return written_definition(tool, api_name);
  return written_definition(tool.normalized_for_model(), api_name);
}

// Shared by every chat engine of the process; bounded so that a stream of
// changing tools (MCP servers) cannot grow it without end. A request's specs
// share their schemas with the registry's, so a spec that has not changed
// is found by its schema's identity, not by comparing the schema.
class DefinitionCache {
 public:
  // Appends the tool's definition to `out`.
  void append(std::string& out, const kelvo_api::tools::ToolSpec& spec, const std::string& api_name) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = entries_.find(api_name); it != entries_.end() && it->second.spec == spec) {
        out += it->second.text;
        return;
      }
    }
    std::string text = definition_text(spec, api_name);
    out += text;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kLimit) entries_.clear();
    entries_.insert_or_assign(api_name, WrittenDefinition{spec, std::move(text)});
  }

 private:
  static constexpr std::size_t kLimit = 1024;
  std::mutex mutex_;
  std::unordered_map<std::string, WrittenDefinition> entries_;
};

DefinitionCache& definition_cache() {
  static DefinitionCache cache;
  return cache;
}

// A request's whole "tools" array as written, with the API names it gave.
struct WrittenToolList {
  std::vector<kelvo_api::tools::ToolSpec> specs;
  ToolNameMapper tool_names;
  std::string text;
  std::size_t definition_bytes = 0;
};

// The last few tool lists written: a turn sends the same list round after
// round, and a few agents of one process may each have their own. Specs
// compare by name, description and schema identity (a schema rebuilt with
// the same content compares by content), so a list that changed in any way
// is written anew.
class ToolListCache {
 public:
  std::shared_ptr<const WrittenToolList> find(const std::vector<kelvo_api::tools::ToolSpec>& specs) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i]->specs != specs) continue;
      auto found = entries_[i];
      // Most recently used first, so that the least used goes when full.
      std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                  entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return found;
    }
    return nullptr;
  }

  void add(std::shared_ptr<const WrittenToolList> list) {
    std::lock_guard lock(mutex_);
    // A thread's tools written ahead and its first request may both have
    // missed: one copy of the list is enough.
    for (const auto& entry : entries_) {
      if (entry->specs == list->specs) return;
    }
    if (entries_.size() >= kLimit) entries_.pop_back();
    entries_.insert(entries_.begin(), std::move(list));
  }

 private:
  static constexpr std::size_t kLimit = 4;
  std::mutex mutex_;
  std::vector<std::shared_ptr<const WrittenToolList>> entries_;
};

ToolListCache& tool_list_cache() {
  static ToolListCache cache;
  return cache;
}

std::shared_ptr<const WrittenToolList> written_tool_list(const std::vector<kelvo_api::tools::ToolSpec>& tools) {
  if (auto found = tool_list_cache().find(tools)) return found;
  auto list = std::make_shared<WrittenToolList>();
  list->specs = tools;
  list->text = "[";
  for (const auto& tool : tools) {
    // The API name depends only on the name and on the names before it.
    std::string api_name = list->tool_names.sanitize_and_register(tool.name);
    if (list->text.size() > 1) list->text += ',';
    const std::size_t before = list->text.size();
    definition_cache().append(list->text, tool, api_name);
    list->definition_bytes = kelvo_base::saturating_add(list->definition_bytes, list->text.size() - before);
  }
  list->text += ']';
  tool_list_cache().add(list);
  return list;
}

}  // namespace

ChatRequestBody build_chat_request_body(const ChatCompletionsRequestConfig& config, const AgentInferenceRequest& request) {
  ChatRequestBody out;
  ChatTools tools = chat_tools(request);
  if (config.estimate_usage) out.prompt_token_estimate = estimate_prompt_tokens(request, tools.definitions);
  out.body = body_around_tools(config, request, tools.tool_names, !tools.definitions.empty());
  if (Json* defs = out.body.get_object().find("tools")) {
    for (auto& d : tools.definitions) defs->push_back(std::move(d));
  }
  out.tool_names = std::move(tools.tool_names);
  return out;
}

void prepare_chat_tools(const std::vector<kelvo_api::tools::ToolSpec>& tools) {
  if (!tools.empty()) (void)written_tool_list(tools);
}

SerializedChatRequest serialize_chat_request(const ChatCompletionsRequestConfig& config,
                                             const AgentInferenceRequest& request) {
  SerializedChatRequest out;
  // A long thread's first request in a fresh process: its messages' pieces
  // are begun on other threads while the tools are written.
  PiecesAhead ahead = begin_pieces_ahead(request);
  const auto tools = written_tool_list(request.tools);
  const std::string& tools_text = tools->text;
  out.tool_names = std::shared_ptr<const ToolNameMapper>(tools, &tools->tool_names);
  // The messages of the items an earlier request of the thread wrote are
  // copied, and only the items after them are counted.
  KeptMessages kept = ahead ? KeptMessages() : take_kept_messages(request, out.tool_names);
  // Messages written in pieces count their items' bytes as they go, and the
  // body holds none of their text.
  const bool in_pieces = ahead || writes_in_pieces(request, kept);
  const std::size_t from = in_pieces ? request.transcript.size() : kept.items();
  const LaterBytes later = later_bytes(request, tools->definition_bytes, tools_text.size(), from);
  const std::size_t kept_texts = kept.text_bytes(false);

  const Json body = body_around_tools(config, request, *out.tool_names, !request.tools.empty(), true);
  out.body = kelvo_http_kit::take_body_buffer();
  // Room for the texts and their escapes at once: grown as a whole file's
  // call is written in, the body would be copied into twice its size.
  // Long texts go out as spans, not in the body, and so do the kept
  // messages: room for them, or an estimate per item, came in a long
  // thread's kept buffers to several times the body.
  std::size_t texts = later.with_images - std::min(later.with_images, later.spanned);
  const std::size_t later_items = request.transcript.size() - std::min(from, request.transcript.size());
  out.body.reserve(kelvo_base::saturating_add(texts + texts / 8, 1024 + 256 * later_items));
  std::size_t counted_texts = 0;
  out.body += '{';
  bool first = true;
  for (const auto& [key, value] : *body.if_object()) {
    if (!first) out.body += ',';
    first = false;
    kelvo_base::write_json_string(out.body, key);
    out.body += ':';
    if (key == "tools") {
      out.body += tools_text;
    } else if (key == "messages") {
      write_chat_messages(out.body, request, *out.tool_names, out.body_spans, out.tool_names, std::move(kept),
                          &counted_texts, std::move(ahead));
    } else {
      kelvo_base::write_json(out.body, value);
    }
  }
  out.body += '}';
  if (config.estimate_usage) {
    out.prompt_token_estimate = estimate_from_text_bytes(
        kelvo_base::saturating_add(kelvo_base::saturating_add(later.texts, kept_texts), counted_texts));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> resolved_request_headers(const ChatCompletionsRequestConfig& config,
                                                                          const AgentInferenceRequest& request) {
  auto headers = config.extra_headers;
  std::string name;
  if (config.session_header) {
    name = *config.session_header;
  } else {
    bool openrouter = kelvo_base::equals_ignore_ascii_case(config.provider_id, "openrouter");
    if (!openrouter) {
      auto parsed = boost::urls::parse_uri(config.base_url);
      openrouter = parsed && kelvo_base::equals_ignore_ascii_case(std::string(parsed->encoded_host()), kOpenRouterHost);
    }
    if (!openrouter) return headers;
    name = "x-session-id";
  }
  for (const auto& [n, v] : headers) {
    if (kelvo_base::equals_ignore_ascii_case(n, name)) return headers;
  }
  std::string session;
  const auto& hints = request.runtime;
  if (hints.prompt_cache_key && !kelvo_base::trim(*hints.prompt_cache_key).empty()) {
    session = std::string(kelvo_base::trim(*hints.prompt_cache_key));
  } else if (hints.trace_id && !kelvo_base::trim(*hints.trace_id).empty()) {
    session = std::string(kelvo_base::trim(*hints.trace_id));
  } else {
    return headers;
  }
  if (kelvo_base::equals_ignore_ascii_case(name, "x-session-id")) {
    session = std::string(kelvo_base::truncate_chars(session, 256));
  }
  headers.emplace_back(std::move(name), std::move(session));
  return headers;
}

}  // namespace kelvo_ext_openai_chat_completions
