/*
 * Turns an inference request into the JSON body of a Converse call. build_converse_request first
 * registers the tool names, then builds the messages, the system blocks, the tool config and the
 * inference fields with one helper each. The helpers share the name mapper and two decisions taken
 * from the model id and the reasoning settings: whether the model is an Anthropic one, which
 * brings in cache points, and whether thinking is on, which brings back stored reasoning. The
 * mapper is handed back with the body, so that names in the answer can be turned back into the
 * caller's own.
 */
#include "kelvo_ext_bedrock/converse_request.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "kelvo_api/media.hpp"
#include "kelvo_api/tool_display.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_bedrock/converse_stream.hpp"

namespace kelvo_ext_bedrock {

using kelvo_base::Json;
namespace tr = kelvo_api::transcript;
namespace tc = kelvo_api::tools::tool_choice;

namespace {

// Marks the end of a prefix that Bedrock may cache. It is a block of its own, so it goes after the
// content it covers, never inside it.
Json cache_point() { return Json{{"cachePoint", Json{{"type", "default"}}}}; }

// JSON has no form for NaN or infinity, so those become null. Other values keep exactly what the
// float held: 0.5f stays 0.5, while 0.7f becomes about 0.69999999, the nearest value a float can
// hold.
Json widened(float f) {
  if (!std::isfinite(f)) return nullptr;
  return Json(static_cast<double>(f));
}

// The input of a toolUse has to be an object. Text that parses to something else, such as [1,2],
// falls through to the same empty object as text that does not parse.
Json parse_object(std::string_view text) {
  try {
    Json v = kelvo_base::parse_json(text);
    if (v.is_object()) return v;
  } catch (const std::exception&) {
    // arguments that are not a JSON object are sent as an empty one
  }
  return Json::object();
}

// Gives the thinking budget in tokens, or nothing when thinking is off. An absent level counts as
// "medium" and gives 4096, and so does a word the list does not know; " High " is trimmed and
// lowercased and gives 8192. Both the replay of reasoning and the inference fields depend on this
// result, so it must come from the request alone and be the same on every call.
std::optional<std::uint32_t> thinking_budget(const kelvo_api::inference_request::AgentInferenceRequest& request) {
  std::string lower = kelvo_base::to_ascii_lower(request.model.model);
  if (!request.reasoning.enabled || !bedrock_is_anthropic_model(request.model.model) ||
      lower.find("haiku-3") != std::string::npos) {
    return std::nullopt;
  }
  std::string level = kelvo_base::to_ascii_lower(kelvo_base::trim(request.reasoning.level.value_or("medium")));
  if (level == "none" || level == "off") return std::nullopt;
  if (level == "minimal" || level == "low") return 2048;
  if (level == "high") return 8192;
  if (level == "xhigh" || level == "ultra" || level == "max") return 16384;
  return 4096;
}

}  // namespace

// Looks for the vendor part anywhere in the id, so an id with a region prefix such as
// "us.anthropic.claude-..." matches as well as a plain one.
bool bedrock_is_anthropic_model(std::string_view model_id) {
  return kelvo_base::to_ascii_lower(model_id).find("anthropic.") != std::string::npos;
}

// Converse wants a bare format word, not a media type. Case and outer blanks are ignored, and a
// type not listed here is labelled "png"; the image data itself is not looked at.
std::string image_format_from_mime(std::string_view media_type) {
  std::string m = kelvo_base::to_ascii_lower(kelvo_base::trim(media_type));
  if (m == "image/jpeg" || m == "image/jpg") return "jpeg";
  if (m == "image/gif") return "gif";
  if (m == "image/webp") return "webp";
  return "png";
}

namespace {

using kelvo_api::tool_schema::ToolNameMapper;

// The replayed transcript as Converse messages, a role's consecutive blocks
// merged into one message.
Json converse_messages(const kelvo_api::inference_request::AgentInferenceRequest& request, const ToolNameMapper& names,
                       bool anthropic, bool thinking) {
  // The window must stay alive for the whole loop, since answered is a reference into it. Items
  // before start are not replayed.
  const tr::ReplayWindow window = tr::replay_window(request.transcript);
  const std::size_t start = window.start;
  const std::set<std::string>& answered = window.answered;
  Json messages = Json::array();
  // Converse expects user and assistant turns to alternate, so blocks for the role that spoke last
  // join its message. Two answered tool calls in a row thus become one assistant message, and
  // their two results one user message. An empty list adds nothing, so a user item with no text
  // and no usable image leaves no empty message behind.
  auto add = [&](const char* role, Json blocks) {
    if (blocks.empty()) return;
    auto& list = messages.get_array();
    if (!list.empty() && list.back().find("role")->as_str() == std::string_view(role)) {
      for (auto& b : blocks.get_array()) list.back().find("content")->push_back(std::move(b));
      return;
    }
    messages.push_back(Json{{"role", role}, {"content", std::move(blocks)}});
  };
  // The data goes in as the base64 text it already is; nothing is decoded or encoded again here.
  auto image_block = [](std::string_view media, std::string_view data) {
    return Json{{"image", Json{{"format", image_format_from_mime(media)}, {"source", Json{{"bytes", data}}}}}};
  };
  for (std::size_t i = start; i < request.transcript.size(); ++i) {
    const auto& item = request.transcript[i];
    if (const auto* c = std::get_if<tr::ContextCompactionRecord>(&item)) {
      add("user", Json::array({Json{{"text", "Context summary:\n" + c->summary}}}));
    } else if (const auto* u = std::get_if<tr::UserMessage>(&item)) {
      Json blocks = Json::array();
      if (!u->text.empty()) blocks.push_back(Json{{"text", u->text.str()}});
      for (const auto& image : u->images) {
        // An image that is not a data URL, or has no data, is left out and the rest of the message
        // is still sent.
        auto parts = kelvo_api::media::parse_data_url(image.image_url);
        if (!parts || parts->base64.empty()) continue;
        blocks.push_back(image_block(parts->media_type, parts->base64));
      }
      add("user", std::move(blocks));
    } else if (const auto* meta = std::get_if<tr::ProviderMetadata>(&item)) {
      // With thinking on, an Anthropic model's signed thinking goes back in
      // its assistant turn, ahead of that turn's text and tool uses: a tool
      // round without it is refused. Other models get none of it.
      const Json* content = meta->value.find(kReasoningContentKey);
      // Metadata of other kinds, such as the retry records of an earlier turn, lacks the key and
      // is passed over.
      if (thinking && content != nullptr && content->is_object()) {
        add("assistant", Json::array({Json{{"reasoningContent", *content}}}));
      }
    } else if (const auto* a = std::get_if<tr::AssistantMessage>(&item)) {
      if (!a->text.empty()) add("assistant", Json::array({Json{{"text", a->text.str()}}}));
    } else if (const auto* call = tr::item_if<tr::ToolCallRecord>(&item)) {
      // api_name finds the name registered by build_converse_request, which also covers calls to
      // tools that are no longer offered.
      add("assistant", Json::array({Json{{"toolUse", Json{{"toolUseId", call->id},
                                                          {"name", names.api_name(call->name)},
                                                          {"input", parse_object(call->arguments)}}}}}));
      // Bedrock refuses a toolUse without its toolResult, which would make
      // the thread unusable: an unanswered call gets an error result.
      if (!answered.count(call->id)) {
        // The error result follows its call at once and so closes the assistant turn. If call A
        // has no answer and call B has one, the order is A, error for A, B, result of B, in four
        // alternating messages.
        add("user", Json::array({Json{{"toolResult", Json{{"toolUseId", call->id},
                                                          {"content", Json::array({Json{{"text", kMissingToolResultText}}})},
                                                          {"status", "error"}}}}}));
      }
    } else if (const auto* r = tr::item_if<tr::ToolResultRecord>(&item)) {
      Json content = Json::array();
      if (!r->result.empty()) content.push_back(Json{{"text", r->result}});
      if (r->display_payload) {
        if (auto image = tr::tool_result_image(&*r->display_payload)) content.push_back(image_block(image->media_type, image->data));
      }
      // A result with neither text nor image still gets one text block, so its content list is
      // never empty.
      if (content.empty()) content.push_back(Json{{"text", "(empty)"}});
      add("user", Json::array({Json{{"toolResult", Json{{"toolUseId", r->id},
                                                        {"content", std::move(content)},
                                                        {"status", r->is_error ? "error" : "success"}}}}}));
    }
  }
  // Added after the loop, when no more blocks can be merged in, so that it stays the last block of
  // the last message and covers the whole conversation so far.
  if (anthropic && !messages.empty()) messages.get_array().back().find("content")->push_back(cache_point());
  return messages;
}

// The instructions, the cache point after the ones that stay the same from
// turn to turn; empty when there are none.
Json converse_system(const kelvo_api::inference_request::AgentInferenceRequest& request, bool anthropic) {
  Json system = Json::array();
  // Trimming only decides whether there is anything to send; the text goes out untrimmed.
  auto not_blank = [](const std::optional<std::string>& t) { return t && !kelvo_base::trim(*t).empty(); };
  bool statics = false;
  if (not_blank(request.instructions.system)) {
    system.push_back(Json{{"text", *request.instructions.system}});
    statics = true;
  }
  if (not_blank(request.instructions.developer)) {
    system.push_back(Json{{"text", *request.instructions.developer}});
    statics = true;
  }
  // With no static text the point would come first and have nothing to cover, so it is left out.
  // The developer context follows it because a change there must not spoil the cached part.
  if (anthropic && statics) system.push_back(cache_point());
  if (not_blank(request.instructions.developer_context)) system.push_back(Json{{"text", *request.instructions.developer_context}});
  return system;
}

// Called only when the request has tools, so the cache point added here always has a tool before
// it. A choice that fits none of the three branches leaves toolChoice out, while the tools are
// still listed.
Json converse_tool_config(const kelvo_api::inference_request::AgentInferenceRequest& request,
                          const ToolNameMapper& names, bool anthropic) {
  Json tools = Json::array();
  for (const auto& tool : request.tools) {
    auto spec = tool.normalized_for_model();
    tools.push_back(Json{{"toolSpec", Json{{"name", names.api_name(spec.name)},
                                           {"description", spec.description},
                                           {"inputSchema", Json{{"json", spec.parameters}}}}}});
  }
  if (anthropic) tools.push_back(cache_point());
  Json config{{"tools", std::move(tools)}};
  if (std::holds_alternative<tc::Auto>(request.tool_choice)) {
    config.get_object().insert_or_assign("toolChoice", Json{{"auto", Json::object()}});
  } else if (std::holds_alternative<tc::Any>(request.tool_choice)) {
    config.get_object().insert_or_assign("toolChoice", Json{{"any", Json::object()}});
  } else if (const auto* s = std::get_if<tc::Specific>(&request.tool_choice)) {
    config.get_object().insert_or_assign("toolChoice", Json{{"tool", Json{{"name", names.api_name(s->name)}}}});
  }
  return config;
}

// The output limits and sampling, and the thinking budget that replaces the
// sampling when it is set.
void add_inference_fields(const kelvo_api::inference_request::AgentInferenceRequest& request,
                          kelvo_base::JsonObject& obj) {
  auto budget = thinking_budget(request);
  Json inference = Json::object();
  if (budget) {
    // Anthropic counts thinking within maxTokens, so the limit must be larger than the budget.
    // With a budget of 4096, a limit of 10000 is kept, while 4096 or no limit at all gives 4096 +
    // 4096 = 8192. The addition saturates and cannot wrap to a small limit.
    std::uint32_t max = request.output.max_tokens && *request.output.max_tokens > *budget
                            ? *request.output.max_tokens
                            : kelvo_base::saturating_add(*budget, std::uint32_t{4096});
    inference.get_object().insert_or_assign("maxTokens", max);
  } else {
    if (request.output.max_tokens) inference.get_object().insert_or_assign("maxTokens", *request.output.max_tokens);
    if (request.output.temperature) inference.get_object().insert_or_assign("temperature", widened(*request.output.temperature));
    if (request.output.top_p) inference.get_object().insert_or_assign("topP", widened(*request.output.top_p));
  }
  if (!inference.empty()) obj.insert_or_assign("inferenceConfig", std::move(inference));
  if (budget) {
    obj.insert_or_assign("additionalModelRequestFields",
                         Json{{"thinking", Json{{"type", "enabled"}, {"budget_tokens", *budget}}}});
  }
}

}  // namespace

std::pair<Json, kelvo_api::tool_schema::ToolNameMapper> build_converse_request(
    const kelvo_api::inference_request::AgentInferenceRequest& request) {
  kelvo_api::tool_schema::ToolNameMapper names;
  auto sanitizer = [](std::string_view n) { return kelvo_api::tool_schema::sanitize_bedrock_tool_name(n); };
  // All names are registered before a body part is built, because the helpers look them up with
  // api_name. The offered tools go first, then the calls of the whole transcript, including those
  // before the replay window.
  for (const auto& tool : request.tools) names.sanitize_with_and_register(tool.normalized_for_model().name, sanitizer);
  for (const auto& item : request.transcript) {
    if (const auto* call = tr::item_if<tr::ToolCallRecord>(&item))
      names.sanitize_with_and_register(call->name, sanitizer);
  }
  const bool anthropic = bedrock_is_anthropic_model(request.model.model);
  // The same function sets the budget field in add_inference_fields, so signed reasoning is
  // replayed exactly when the request turns thinking on.
  const bool thinking = thinking_budget(request).has_value();

  Json body = Json::object();
  auto& obj = body.get_object();
  obj.insert_or_assign("messages", converse_messages(request, names, anthropic, thinking));
  Json system = converse_system(request, anthropic);
  if (!system.empty()) obj.insert_or_assign("system", std::move(system));
  if (!request.tools.empty()) obj.insert_or_assign("toolConfig", converse_tool_config(request, names, anthropic));
  add_inference_fields(request, obj);
  return {std::move(body), std::move(names)};
}

}  // namespace kelvo_ext_bedrock
