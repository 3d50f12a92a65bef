#include "kelvo_ext_gemini/gemini_request.hpp"

#include "kelvo_api/tool_name_mapper.hpp"
#include "kelvo_api/tool_schema.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "kelvo_api/tool_display.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_api/transcript_prefix.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/kept_entries.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_gemini {

using kelvo_base::Json;
namespace tr = kelvo_api::transcript;
namespace tc = kelvo_api::tools::tool_choice;

namespace {

Json widened(float f) {
  if (!std::isfinite(f)) return nullptr;
  return Json(static_cast<double>(f));
}

Json parse_or_empty(std::string_view text) {
  try {
    return kelvo_base::parse_json(text);
  } catch (const std::exception&) {
    // arguments that are not JSON are sent as an empty object
    return Json::object();
  }
}

// A value kept as text holds a function call only if the text names one:
// a long answer's frames of text keep their trees unbuilt, those in a file
// too, and so do a resumed thread's.
bool may_hold_a_call(const kelvo_base::SharedJson& value) {
  // A file that does not read back: the tree says (it is empty then).
  const std::optional<bool> named = value.pending_text_contains("\"functionCall\"");
  if (!named || *named) return true;
  if (value.written()) return false;  // the compact writer's own text spells every key plainly
  // Text as read (a resumed thread's frames): a key may be spelled with
  // escapes, which then the tree alone tells.
  const std::optional<bool> escaped = value.pending_text_contains("\\u");
  return !escaped || *escaped;
}

bool is_name_map_key(std::string_view key) {
  return key == "properties" || key == "patternProperties" || key == "$defs" || key == "definitions";
}

}  // namespace

void strip_unsupported_schema_fields(Json& value) {
  if (value.is_array()) {
    for (auto& e : value.get_array()) strip_unsupported_schema_fields(e);
    return;
  }
  if (!value.is_object()) return;
  auto& obj = value.get_object();
  for (auto key : {"additionalProperties", "examples", "$schema", "uniqueItems"}) obj.swap_remove(key);
  std::vector<std::string> extensions;
  for (const auto& [k, v] : obj) {
    if (k.starts_with("x-")) extensions.push_back(k);
  }
  for (const auto& k : extensions) obj.shift_remove(k);
  if (const Json* c = obj.find("const")) {
    Json constant = *c;
    obj.shift_remove("const");
    if (constant.is_string() && !obj.contains("enum")) obj.insert_or_assign("enum", Json::array({std::move(constant)}));
  }
  if (Json* type = obj.find("type"); type && type->is_array()) {
    bool had_null = false;
    std::optional<Json> first;
    for (const auto& t : type->get_array()) {
      if (t.as_str() == std::string_view("null")) {
        had_null = true;
      } else if (!first) {
        first = t;
      }
    }
    *type = first ? *first : Json("string");
    if (had_null) obj.insert_or_assign("nullable", true);
  }
  if (const Json* nullable = obj.find("nullable"); nullable && nullable->as_bool() == std::optional<bool>(true)) {
    if (Json* e = obj.find("enum"); e && e->is_array()) {
      std::erase_if(e->get_array(), [](const Json& x) { return x.is_null(); });
      if (e->get_array().empty()) obj.shift_remove("enum");
    }
  }
  for (auto& [k, v] : obj) {
    if (is_name_map_key(k) && v.is_object()) {
      for (auto& [name, schema] : v.get_object()) strip_unsupported_schema_fields(schema);
    } else {
      strip_unsupported_schema_fields(v);
    }
  }
}

Json gemini_image_part(std::string_view url) {
  const char* not_base64 = "Gemini image input requires a base64 data URL image";
  if (!url.starts_with("data:")) throw kelvo_base::Error(not_base64);
  std::string_view rest = url.substr(5);
  auto comma = rest.find(',');
  if (comma == std::string_view::npos) throw kelvo_base::Error(not_base64);
  std::string_view header = rest.substr(0, comma);
  std::string_view data = rest.substr(comma + 1);
  auto semi = header.find(';');
  if (semi == std::string_view::npos) throw kelvo_base::Error(not_base64);
  std::string_view media = header.substr(0, semi);
  if (media.empty()) throw kelvo_base::Error(not_base64);
  bool base64 = false;
  for (auto param : kelvo_base::split(header.substr(semi + 1), ";")) {
    if (kelvo_base::equals_ignore_ascii_case(param, "base64")) base64 = true;
  }
  if (!base64) throw kelvo_base::Error(not_base64);
  if (!media.starts_with("image/")) {
    throw kelvo_base::Error("Gemini image input requires an image MIME type, got " + std::string(media));
  }
  if (data.empty()) throw kelvo_base::Error("Gemini image input data is empty");
  return Json{{"inline_data", Json{{"mime_type", media}, {"data", data}}}};
}

std::vector<Json> gemini_user_message_parts(const tr::UserMessage& message) {
  std::vector<Json> parts;
  if (!message.text.empty()) parts.push_back(Json{{"text", message.text.str()}});
  for (const auto& image : message.images) parts.push_back(gemini_image_part(image.image_url));
  if (parts.empty()) parts.push_back(Json{{"text", ""}});
  return parts;
}

namespace {

Json tool_result_with_name(const tr::ToolResultRecord& record, std::string name) {
  Json parts = Json::array();
  parts.push_back(Json{{"functionResponse", Json{{"id", record.id},
                                                 {"name", std::move(name)},
                                                 {"response", Json{{"result", record.result}, {"is_error", record.is_error}}}}}});
  if (record.display_payload) {
    if (auto image = tr::tool_result_image(&*record.display_payload)) {
      parts.push_back(gemini_image_part("data:" + std::string(image->media_type) + ";base64," + std::string(image->data)));
    }
  }
  return Json{{"role", "user"}, {"parts", std::move(parts)}};
}

// The name `name` goes to Gemini under: the one its tool is offered under, or
// for a name no tool of the request has, its gemini_tool_name.
std::string offered_name(const std::map<std::string, std::string>& offered, std::string_view name) {
  if (auto it = offered.find(std::string(name)); it != offered.end()) return it->second;
  return gemini_tool_name(name);
}

}  // namespace

Json gemini_tool_result(const tr::ToolResultRecord& record) {
  return tool_result_with_name(record, gemini_tool_name(record.name.value_or("")));
}

std::string gemini_tool_name(std::string_view name) {
  const auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  constexpr std::string_view kTaken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.:-";
  const bool taken = !name.empty() && name.size() <= 64 && word(name.front()) &&
                     name.find_first_not_of(kTaken) == std::string_view::npos;
  if (taken || name.empty()) return std::string(name);  // no name is not a tool's to rename
  std::string sanitized = kelvo_api::tool_schema::sanitize_tool_name(name);
  if (!word(sanitized.front())) sanitized.insert(sanitized.begin(), '_');
  return kelvo_api::tool_schema::shorten_tool_name(std::move(sanitized), name);
}

std::map<std::string, std::string> gemini_offered_names(const std::vector<kelvo_api::tools::ToolSpec>& tools) {
  std::map<std::string, std::string> offered;
  std::set<std::string> used;
  // Names Gemini takes keep them first, so a renamed tool never takes one.
  for (const auto& tool : tools) {
    if (gemini_tool_name(tool.name) != tool.name) continue;
    if (offered.emplace(tool.name, tool.name).second) used.insert(tool.name);
  }
  for (const auto& tool : tools) {
    if (offered.contains(tool.name)) continue;
    const std::string base = gemini_tool_name(tool.name);
    std::string name = base;
    for (std::size_t counter = 2; used.contains(name); ++counter) {
      // ASCII by now: the cut leaves room for the suffix within 64.
      const std::string suffix = "_" + std::to_string(counter);
      name = base.substr(0, 64 - std::min<std::size_t>(64, suffix.size())) + suffix;
    }
    used.insert(name);
    offered.emplace(tool.name, std::move(name));
  }
  return offered;
}

std::map<std::string, std::string> gemini_renamed_tools(const std::vector<kelvo_api::tools::ToolSpec>& tools) {
  std::map<std::string, std::string> renamed;
  for (auto& [own, offered] : gemini_offered_names(tools)) {
    if (offered != own) renamed.emplace(std::move(offered), own);
  }
  return renamed;
}

namespace {

// What the calls of replayed content leave for the tool-call items after
// them: only earlier items add to it, so the contents of a transcript's
// first items and the state after them hold whatever follows.
struct ReplayState {
  std::set<std::string> ids;
  std::map<std::pair<std::string, std::string>, std::size_t> keys;

  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& id : ids) n += id.size() + 64;
    for (const auto& [key, count] : keys) n += key.first.size() + key.second.size() + 96;
    return n;
  }
};

// The content `item` maps to, if any, handed to `sink`: one made for it, or
// the replayed content itself with whether it still needs "role": "model"
// at its end.
template <class Sink>
void item_content(const tr::TranscriptItem& item, const std::map<std::string, std::string>& offered,
                  ReplayState& replay, Sink&& sink) {
  if (const auto* user = std::get_if<tr::UserMessage>(&item)) {
    Json parts = Json::array();
    for (auto& p : gemini_user_message_parts(*user)) parts.push_back(std::move(p));
    sink(Json{{"role", "user"}, {"parts", std::move(parts)}});
  } else if (const auto* assistant = std::get_if<tr::AssistantMessage>(&item)) {
    sink(Json{{"role", "model"}, {"parts", Json::array({Json{{"text", assistant->text.str()}}})}});
  } else if (const auto* call = tr::item_if<tr::ToolCallRecord>(&item)) {
    // A call its frame replays, by id or else by name and arguments, takes
    // that frame's count of them too: a later call of the same name and
    // arguments that no frame carries (one another model made) is then
    // still sent, rather than its result going without it.
    const bool replayed = !call->id.empty() && replay.ids.erase(call->id) != 0;
    Json args = parse_or_empty(call->arguments);
    const std::string name = offered_name(offered, call->name);
    auto key = std::pair{name, kelvo_base::to_json_string(args)};
    if (auto it = replay.keys.find(key); it != replay.keys.end()) {
      if (it->second <= 1) {
        replay.keys.erase(it);
      } else {
        --it->second;
      }
      return;
    }
    if (replayed) return;
    if (!args.is_object()) args = Json::object();
    Json function_call{{"id", call->id}, {"name", name}, {"args", args}};
    sink(Json{{"role", "model"}, {"parts", Json::array({Json{{"functionCall", std::move(function_call)}}})}});
  } else if (const auto* result = tr::item_if<tr::ToolResultRecord>(&item)) {
    sink(tool_result_with_name(*result, offered_name(offered, result->name.value_or(""))));
  } else if (const auto* meta = std::get_if<tr::ProviderMetadata>(&item)) {
    if (!may_hold_a_call(meta->value)) return;
    const Json* candidates = meta->value.find("candidates");
    if (!candidates || !candidates->is_array() || candidates->empty()) return;
    const Json* content = candidates->at(0).find("content");
    if (!content) return;
    const Json* parts = content->find("parts");
    if (!parts || !parts->is_array() || parts->empty()) return;
    bool any_call = false;
    for (const auto& part : parts->get_array()) {
      const Json* fc = part.find("functionCall");
      if (!fc) continue;
      any_call = true;
      if (const Json* id = fc->find("id"); id && id->as_str() && !id->as_str()->empty()) {
        replay.ids.emplace(*id->as_str());
      }
      if (const Json* name = fc->find("name"); name && name->is_string()) {
        const Json* args = fc->find("args");
        ++replay.keys[{name->get_string(), kelvo_base::to_json_string(args ? *args : Json::object())}];
      }
    }
    if (!any_call) return;
    sink(*content, content->is_object() && !content->contains("role"));
  }
}

// The body with "contents" first: the other members follow it. Without
// `declare_tools`, "tools" is null, for the caller to write.
Json request_body(const AgentInferenceRequest& request, const std::map<std::string, std::string>& offered,
                  Json contents, bool declare_tools = true) {
  Json body = Json::object();
  auto& obj = body.get_object();
  obj.insert_or_assign("contents", std::move(contents));
  const auto& ins = request.instructions;
  if (ins.system || ins.developer) {
    Json parts = Json::array();
    if (ins.system) parts.push_back(Json{{"text", *ins.system}});
    if (ins.developer) parts.push_back(Json{{"text", *ins.developer}});
    obj.insert_or_assign("systemInstruction", Json{{"parts", std::move(parts)}});
  }
  Json config = Json::object();
  auto& cfg = config.get_object();
  const auto& out = request.output;
  if (out.max_tokens) cfg.insert_or_assign("maxOutputTokens", *out.max_tokens);
  if (out.temperature) cfg.insert_or_assign("temperature", widened(*out.temperature));
  if (out.top_p) cfg.insert_or_assign("topP", widened(*out.top_p));
  if (out.response_format) {
    const Json& format = *out.response_format;
    if (const Json* mime = format.find("mime_type"); mime && mime->is_string()) {
      cfg.insert_or_assign("responseMimeType", *mime);
    } else if (const Json* type = format.find("type"); type && type->as_str() == std::string_view("json_object")) {
      cfg.insert_or_assign("responseMimeType", "application/json");
    }
    if (const Json* schema = format.find("schema")) cfg.insert_or_assign("responseSchema", *schema);
  }
  if (request.reasoning.enabled && request.reasoning.level) {
    const std::string& level = *request.reasoning.level;
    const char* mapped = level == "minimal" ? "MINIMAL" : level == "low" ? "LOW" : level == "medium" ? "MEDIUM" : level == "high" ? "HIGH" : nullptr;
    if (mapped) cfg.insert_or_assign("thinkingConfig", Json{{"thinkingLevel", mapped}});
  }
  if (!cfg.empty()) obj.insert_or_assign("generationConfig", std::move(config));
  if (!request.tools.empty() && !declare_tools) {
    obj.insert_or_assign("tools", Json());
  } else if (!request.tools.empty()) {
    Json declarations = Json::array();
    for (const auto& tool : request.tools) {
      auto spec = tool.normalized_for_model();
      Json params = spec.parameters;
      strip_unsupported_schema_fields(params);
      declarations.push_back(Json{{"name", offered_name(offered, spec.name)},
                                  {"description", spec.description},
                                  {"parameters", std::move(params)}});
    }
    obj.insert_or_assign("tools", Json::array({Json{{"functionDeclarations", std::move(declarations)}}}));
  }
  if (!request.tools.empty()) {
    Json calling;
    if (std::holds_alternative<tc::Auto>(request.tool_choice)) {
      calling = Json{{"mode", "AUTO"}};
    } else if (std::holds_alternative<tc::Any>(request.tool_choice)) {
      calling = Json{{"mode", "ANY"}};
    } else if (std::holds_alternative<tc::None>(request.tool_choice)) {
      calling = Json{{"mode", "NONE"}};
    } else {
      const std::string& only = std::get<tc::Specific>(request.tool_choice).name;
      calling = Json{{"mode", "ANY"}, {"allowedFunctionNames", Json::array({offered_name(offered, only)})}};
    }
    obj.insert_or_assign("toolConfig", Json{{"functionCallingConfig", std::move(calling)}});
  }
  return body;
}


// Each content pushed onto a list.
struct ContentList {
  Json& contents;
  void operator()(Json made) const { contents.push_back(std::move(made)); }
  void operator()(const Json& replayed, bool add_role) const {
    Json copy = replayed;
    if (add_role) copy.get_object().insert_or_assign("role", "model");
    contents.push_back(std::move(copy));
  }
};

}  // namespace

Json build_gemini_request(const AgentInferenceRequest& request) {
  const std::map<std::string, std::string> offered = gemini_offered_names(request.tools);
  Json contents = Json::array();
  ReplayState replay;
  for (const auto& item : request.transcript) {
    item_content(item, offered, replay, ContentList{contents});
  }
  return request_body(request, offered, std::move(contents));
}

namespace {

// Each content written after the ones before it.
struct ContentText {
  std::string& text;
  void operator()(const Json& made) const {
    if (!text.empty()) text += ',';
    kelvo_base::write_json(text, made);
  }
  void operator()(const Json& replayed, bool add_role) const {
    (*this)(replayed);
    if (add_role) {
      // An object with members: the role goes in as its last one.
      text.pop_back();
      text += R"(,"role":"model"})";
    }
  }
};

// The contents an earlier request of the same conversation wrote for its
// items, and the replay state after them: a long thread's next request
// repeats its whole history and adds a few items, and only those are then
// mapped and written. A content depends on its item, the replay state the
// items before it left and the tools' names (calls and results go under
// their tools' offered names), never on a later item; so the kept text holds
// while the request begins with the same items (told by their buffer, else
// item by item) and offers tools of the same names in the same order. The
// tools' declarations depend on the tools alone: their text is kept too,
// and written again when any tool differs.
struct WrittenContents {
  std::vector<kelvo_api::tools::ToolSpec> tools;
  std::map<std::string, std::string> offered;  // of `tools`
  std::string declared;                        // the "tools" member of `tools` as written, once written
  std::vector<tr::TranscriptItem> items;
  tr::SharedItems::Mark source;  // the transcript they were last found in
  std::string text;              // their contents, comma-separated
  ReplayState replay;            // after them
  std::size_t counted = 0;

  std::size_t bytes() const {
    std::size_t n = text.size() + declared.size() + items.size() * sizeof(tr::TranscriptItem) + replay.bytes();
    for (const auto& tool : tools) n += tool.name.size() * 2 + tool.description.size() + 128;
    return n;
  }

  bool same_tools(const AgentInferenceRequest& request) const {
    if (tools.size() != request.tools.size()) return false;
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (tools[i].name != request.tools[i].name) return false;
    }
    return true;
  }

  // Whether `request` begins with these items and writes them as they were.
  bool begins(const AgentInferenceRequest& request) {
    if (items.size() > request.transcript.size() || !same_tools(request)) return false;
    if (!tr::begins_with(request.transcript, items, source)) return false;
    return true;
  }
};

class WrittenContentsCache {
 public:
  // The longest kept contents `request` begins with, taken out.
  std::shared_ptr<WrittenContents> take(const AgentInferenceRequest& request) {
    return entries_.take_longest(
        [&](const WrittenContents& entry) {
          const std::size_t count = entry.items.size();
          return count != 0 && count <= request.transcript.size() &&
                 (request.transcript.holds_unchanged(entry.source, count) ||
                  entry.items.back() == request.transcript[count - 1]);
        },
        [&](WrittenContents& entry) { return entry.begins(request); });
  }

  void put(std::shared_ptr<WrittenContents> entry) { entries_.put(std::move(entry)); }

 private:
  kelvo_base::KeptEntries<WrittenContents> entries_;
};

WrittenContentsCache& written_contents() {
  // Never destroyed: requests may be built on other threads at exit.
  static auto* const cache = new WrittenContentsCache;
  return *cache;
}

}  // namespace

void write_gemini_request(const AgentInferenceRequest& request, std::string& out) {
  std::shared_ptr<WrittenContents> kept = written_contents().take(request);
  if (!kept || !(kept->tools == request.tools)) {
    // A kept entry's tools have the request's names, so its contents stand:
    // only the tools' declarations are written again.
    if (!kept) kept = std::make_shared<WrittenContents>();
    kept->tools = request.tools;
    kept->offered = gemini_offered_names(request.tools);
    kept->declared.clear();
  }
  const std::map<std::string, std::string>& offered = kept->offered;
  const std::size_t from = kept->items.size();
  // The items up to the last user message after the first new one are kept
  // for the next request: a turn's later rounds add to its items, but once
  // it ends the items from its prompt on are laid down again (with records
  // between them), while those before its prompt stay as they were.
  std::size_t cut = from;
  for (std::size_t i = request.transcript.size(); i-- > from + 1;) {
    if (std::holds_alternative<tr::UserMessage>(request.transcript[i])) {
      cut = i;
      break;
    }
  }
  // A failure part way (an image that is not a data URL) leaves the entry
  // half extended: it is let go of with the exception.
  for (std::size_t i = from; i < cut; ++i) {
    item_content(request.transcript[i], offered, kept->replay, ContentText{kept->text});
  }
  ReplayState replay = kept->replay;
  std::string rest;
  for (std::size_t i = cut; i < request.transcript.size(); ++i) {
    item_content(request.transcript[i], offered, replay, ContentText{rest});
  }
  const Json body = request_body(request, offered, Json::array(), kept->declared.empty());
  out.reserve(out.size() + kept->text.size() + rest.size() + kept->declared.size() + 4096);
  out += '{';
  bool first_member = true;
  for (const auto& [key, value] : body.get_object()) {
    if (!first_member) out += ',';
    first_member = false;
    kelvo_base::write_json_string(out, key);
    out += ':';
    if (key == "contents") {
      out += '[';
      out += kept->text;
      if (!kept->text.empty() && !rest.empty()) out += ',';
      out += rest;
      out += ']';
    } else if (key == "tools" && value.is_null()) {
      out += kept->declared;
    } else if (key == "tools") {
      const std::size_t at = out.size();
      kelvo_base::write_json(out, value);
      kept->declared.assign(out, at);
    } else {
      kelvo_base::write_json(out, value);
    }
  }
  out += '}';
  if (cut == 0) return;
  kept->items.insert(kept->items.end(), request.transcript.begin() + static_cast<std::ptrdiff_t>(from),
                     request.transcript.begin() + static_cast<std::ptrdiff_t>(cut));
  kept->source = request.transcript.mark();
  written_contents().put(std::move(kept));
}

}  // namespace kelvo_ext_gemini
