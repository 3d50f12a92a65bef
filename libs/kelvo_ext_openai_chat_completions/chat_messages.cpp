#include "kelvo_ext_openai_chat_completions/chat_messages.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "kelvo_api/shared_value_facts.hpp"
#include "kelvo_api/tool_display.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_api/transcript_items.hpp"
#include "kelvo_base/async/idle.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/kept_entries.hpp"

namespace kelvo_ext_openai_chat_completions {

using kelvo_base::Json;
namespace transcript = kelvo_api::transcript;

namespace {

// Literal pieces of the body go in with their sizes known, not measured.
using namespace std::string_view_literals;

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

// The buffer a message's text is read from, when a long one may be left
// there as a span of the body.
using TextOwner = const std::shared_ptr<const std::string>*;

// A message's text (null when absent) as write_json writes it; with `spans`,
// a long text held by `owner` stays in its buffer, a span of `out`.
void write_content(std::string& out, std::optional<std::string_view> content, TextOwner owner,
                   std::vector<kelvo_http_kit::BodySpan>* spans) {
  if (!content) {
    out += "null"sv;
    return;
  }
  if (spans != nullptr && owner != nullptr && *owner && content->size() >= kSpannedText &&
      content->data() == (*owner)->data() && content->size() == (*owner)->size()) {
    out += '"';
    spans->push_back(kelvo_http_kit::escaped_span(out.size(), *owner));
    out += '"';
    return;
  }
  kelvo_base::write_json_string(out, *content);
}

// A tool call of the request, its wire name resolved; its tree is built
// only where a message must be built as a tree.
struct PendingCall {
  const transcript::ToolCallRecord* record;
  std::string name;

  Json tree() const {
    return Json{{"id", record->id},
                {"type", "function"},
                {"function", Json{{"name", name}, {"arguments", record->arguments.str()}}}};
  }
  // The bytes write_json gives for tree(). With `spans`, long arguments
  // stay in the record's buffer, a span of the body `out` is.
  void write(std::string& out, std::vector<kelvo_http_kit::BodySpan>* spans) const {
    out += R"({"id":)"sv;
    kelvo_base::write_json_string(out, record->id);
    out += R"(,"type":"function","function":{"name":)"sv;
    kelvo_base::write_json_string(out, name);
    out += R"(,"arguments":)"sv;
    if (spans != nullptr && record->arguments.size() >= kSpannedText) {
      out += '"';
      spans->push_back(kelvo_http_kit::escaped_span(out.size(), record->arguments.shared()));
      out += '"';
    } else {
      kelvo_base::write_json_string(out, record->arguments);
    }
    out += "}}"sv;
  }
};

// The messages as they are made. Only the last one may still change (a tool
// call joins it, reasoning is put onto it), so each earlier one goes to the
// sink as soon as the next one comes: to the list, or written out. The
// commonest messages, a role and a text, are kept as views of the request
// until they are written or changed, so a long thread's request copies no
// text of its history.
class Messages {
 public:
  explicit Messages(std::vector<Json>& list) : list_(&list) {}
  Messages(std::string& text, std::vector<kelvo_http_kit::BodySpan>* spans) : text_(&text), spans_(spans) {}

  bool has_last() const { return last_ || plain_; }
  bool last_is_assistant() const {
    if (plain_) return plain_->role == std::string_view("assistant");
    return last_ && is_assistant(*last_);
  }
  bool last_has_tool_calls() const { return last_ && last_->contains("tool_calls"); }
  // Whether the messages are written as they are made (not listed).
  bool writes() const { return text_ != nullptr; }
  // Where written messages leave long texts as spans (none: written in).
  std::vector<kelvo_http_kit::BodySpan>* spans() const { return spans_; }
  // Whether the last message is still a role and a text.
  bool last_is_plain() const { return plain_.has_value(); }
  // The content of the last message, a role and a text, which goes without
  // being sent (nothing: a null content), and the buffer that holds it.
  std::pair<std::optional<std::string_view>, TextOwner> take_plain_content() {
    const std::pair<std::optional<std::string_view>, TextOwner> content{plain_->content, plain_->owner};
    plain_.reset();
    return content;
  }
  // A message written by `write` (the bytes write_json gives for its tree),
  // when the messages are written: it can no longer change.
  template <class Write>
  void push_written(Write write) {
    flush();
    if (written_) *text_ += ',';
    written_ = true;
    write(*text_);
  }
  Json& last() {
    if (plain_) {
      last_ = plain_->tree();
      plain_.reset();
    }
    return *last_;
  }
  Json take_last() {
    Json taken = std::move(last());
    last_.reset();
    return taken;
  }

  void push(Json message) {
    flush();
    last_ = std::move(message);
  }
  // {"role": role, "content": content (null when absent)}; `owner`, the
  // buffer that holds all of content, if any.
  void push_text(const char* role, std::optional<std::string_view> content, TextOwner owner = nullptr) {
    flush();
    plain_ = Plain{role, std::nullopt, content, owner};
  }
  // {"role": "tool", "tool_call_id": id, "content": content}.
  void push_tool(std::string_view id, std::string_view content) {
    flush();
    plain_ = Plain{"tool", id, content, nullptr};
  }

  void finish() { flush(); }
  // Messages written before this walk began (copied in by the caller):
  // the next one is written after a comma.
  void resume_after(bool written) { written_ = written; }
  // The bytes written so far, once every message made is written.
  std::size_t written_size() {
    flush();
    return text_->size();
  }

 private:
  struct Plain {
    const char* role;
    std::optional<std::string_view> tool_call_id;
    std::optional<std::string_view> content;
    TextOwner owner;

    Json tree() const {
      kelvo_base::JsonObject message;
      message.reserve(3);
      message.push_back_new("role", Json(role));
      if (tool_call_id) message.push_back_new("tool_call_id", Json(*tool_call_id));
      message.push_back_new("content", content ? Json(*content) : Json(nullptr));
      return Json(std::move(message));
    }
    // The message up to its content. A long thread's request holds
    // thousands of plain messages: the usual roles' opening goes in one
    // piece.
    void write_opening(std::string& out) const {
      const std::string_view name(role);
      if (!tool_call_id) {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kOpenings = {{
            {"user", R"({"role":"user","content":)"},
            {"assistant", R"({"role":"assistant","content":)"},
            {"system", R"({"role":"system","content":)"},
        }};
        for (const auto& [known, opening] : kOpenings) {
          if (name == known) {
            out += opening;
            return;
          }
        }
      }
      out += R"({"role":)"sv;
      kelvo_base::write_json_string(out, name);
      if (tool_call_id) {
        out += R"(,"tool_call_id":)"sv;
        kelvo_base::write_json_string(out, *tool_call_id);
      }
      out += R"(,"content":)"sv;
    }
    // The bytes write_json gives for tree(), a long content left as a span
    // when there are `spans`.
    void write(std::string& out, std::vector<kelvo_http_kit::BodySpan>* spans) const {
      write_opening(out);
      write_content(out, content, owner, spans);
      out += '}';
    }
  };

  void flush() {
    if (!plain_ && !last_) return;
    if (list_ != nullptr) {
      list_->push_back(plain_ ? plain_->tree() : std::move(*last_));
    } else {
      if (written_) *text_ += ',';
      written_ = true;
      if (plain_) {
        plain_->write(*text_, spans_);
      } else {
        kelvo_base::write_json(*text_, *last_);
      }
    }
    plain_.reset();
    last_.reset();
  }

  std::vector<Json>* list_ = nullptr;
  std::string* text_ = nullptr;
  std::vector<kelvo_http_kit::BodySpan>* spans_ = nullptr;
  bool written_ = false;
  std::optional<Json> last_;
  std::optional<Plain> plain_;
};

// Open tables, not a node per id: a long thread's request looks up its
// thousands of results, and the first to keep its messages keeps them all.
using ResultsById =
    boost::unordered_flat_map<std::string_view, const transcript::ToolResultRecord*, std::hash<std::string_view>>;

struct Walk {
  Walk(Messages& out, const ResultsById* earlier) : messages(out), earlier_results(earlier) {}

  Messages& messages;
  // Views of the request's own ids: a long thread's are not copied.
  ResultsById results;
  // The results of the items before the walk's first, when it began after
  // them (a later result of the same id comes first, as in one walk).
  const ResultsById* earlier_results;
  // A piece's walk (SpreadWrite): the results of every piece's items, in
  // order, read in place of its own.
  std::span<const ResultsById* const> piece_results;
  // The ids of the calls whose results were looked up, in order.
  std::vector<std::string_view> looked_up;
  std::vector<PendingCall> calls;
  std::optional<std::string> reasoning_text;
  std::optional<PendingReasoningMetadata> reasoning_metadata;
  bool assistant_open = false;

  void flush_calls() {
    if (calls.empty()) return;
    // No reasoning to put onto the calls' message and no tree to join them
    // to: the message is written straight from the request, and its tool
    // messages follow at once, so it never changes after.
    const bool merges = messages.has_last() && messages.last_is_assistant() && !messages.last_has_tool_calls();
    if (messages.writes() && !reasoning_metadata && (!reasoning_text || reasoning_text->empty()) &&
        (!merges || messages.last_is_plain())) {
      std::pair<std::optional<std::string_view>, TextOwner> content{std::nullopt, nullptr};
      if (merges) content = messages.take_plain_content();
      messages.push_written([&](std::string& out) {
        out += R"({"role":"assistant","content":)"sv;
        write_content(out, content.first, content.second, messages.spans());
        out += R"(,"tool_calls":[)"sv;
        for (std::size_t i = 0; i < calls.size(); ++i) {
          if (i != 0) out += ',';
          calls[i].write(out, messages.spans());
        }
        out += "]}"sv;
      });
      reasoning_text.reset();
      reasoning_metadata.reset();
      push_results();
      return;
    }
    Json content = nullptr;
    std::optional<std::string> old_text;
    std::optional<PendingReasoningMetadata> old_metadata;
    if (messages.has_last() && messages.last_is_assistant() && !messages.last_has_tool_calls()) {
      Json previous = messages.take_last();
      if (Json* c = previous.find("content")) content = std::move(*c);
      std::tie(old_text, old_metadata) = extract_existing_reasoning_from_assistant(previous);
    }
    // Written out, the calls go in from their records (long arguments as
    // spans of the body) rather than from copies in the message's tree.
    const bool written = messages.writes();
    Json tool_calls = Json::array();
    if (!written) {
      for (const auto& c : calls) tool_calls.push_back(c.tree());
    }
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
    if (written) {
      // Its tool messages follow at once: it never changes after.
      messages.push_written([&](std::string& out) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : *message.if_object()) {
          if (!first) out += ',';
          first = false;
          kelvo_base::write_json_string(out, key);
          out += ':';
          if (key != "tool_calls") {
            kelvo_base::write_json(out, value);
            continue;
          }
          out += '[';
          for (std::size_t i = 0; i < calls.size(); ++i) {
            if (i != 0) out += ',';
            calls[i].write(out, messages.spans());
          }
          out += ']';
        }
        out += '}';
      });
    } else {
      messages.push(std::move(message));
    }
    push_results();
  }

  // The last result of `id` among the walk's items (or, failing that,
  // the earlier ones), as one walk over them all would find it.
  const transcript::ToolResultRecord* find_result(std::string_view id) const {
    if (!piece_results.empty()) {
      for (std::size_t i = piece_results.size(); i-- > 0;) {
        if (auto it = piece_results[i]->find(id); it != piece_results[i]->end()) return it->second;
      }
      return nullptr;
    }
    if (auto it = results.find(id); it != results.end()) return it->second;
    if (earlier_results != nullptr) {
      if (auto earlier = earlier_results->find(id); earlier != earlier_results->end()) return earlier->second;
    }
    return nullptr;
  }

  // The calls' results (and the images among them), after their message.
  void push_results() {
    std::vector<Json> images;
    for (const auto& c : calls) {
      const std::string& id = c.record->id;
      looked_up.push_back(id);
      const transcript::ToolResultRecord* result = find_result(id);
      messages.push_tool(id, result ? std::string_view(result->result) : std::string_view(kNoToolResultText));
      if (result && result->display_payload) {
        if (auto image = transcript::tool_result_image(&*result->display_payload)) {
          std::string url = "data:" + std::string(image->media_type) + ";base64," + std::string(image->data);
          images.push_back(Json{
              {"role", "user"},
              {"content", Json::array({Json{{"type", "text"}, {"text", "Image from tool call " + id + ":"}},
                                       Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}}})}});
        }
      }
    }
    for (auto& m : images) messages.push(std::move(m));
    calls.clear();
  }
};

// Whether a recorded value has a member that reasoning is read from. Most
// provider metadata (the streamed chunks, the profile of a segment) has none.
constexpr std::array<std::string_view, 5> kReasoningHolderKeys = {"reasoning_details", "reasoning_opaque",
                                                                   "reasoning_field", "reasoning", "output"};

bool may_hold_reasoning(const Json& value) {
  const kelvo_base::JsonObject* object = value.if_object();
  if (object == nullptr) return false;
  for (const auto& [key, member] : *object) {
    if (std::find(kReasoningHolderKeys.begin(), kReasoningHolderKeys.end(), key) != kReasoningHolderKeys.end()) {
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

namespace {

// A point the messages of a later request that begins with the same items
// may be copied up to: just before item `index`, a user message. Nothing
// after a user message changes a message before it: it ends any open
// assistant message and drops the reasoning not yet put onto one.
struct Cut {
  std::size_t index = 0;
  std::size_t text = 0;       // the bytes written before it
  std::size_t spans = 0;      // the spans made before it
  std::size_t looked_up = 0;  // the calls whose results were looked up before it
};

// What a walk that writes its messages notes for the requests after it.
struct WalkNotes {
  std::optional<Cut> last_cut;  // the last one after the walk's first item
  std::vector<std::string_view> looked_up;
};

// Notes the results of the items from `from` on, and says which of their
// metadata items may carry reasoning.
// Only the items before `to`; `hold_table`: the facts' table held for the
// whole pass (not while other passes run beside it).
std::vector<bool> scan_items(const kelvo_api::inference_request::AgentInferenceRequest& request, std::size_t from,
                             std::size_t to, ResultsById& results, bool hold_table) {
  // Which metadata items may carry reasoning, all looked up under one hold
  // of the table.
  // A value the store shares comes back once a turn among others: one of
  // the last few seen is answered without a look into the table.
  std::vector<bool> may_carry(to - from, false);
  std::optional<kelvo_api::SharedValueFacts<Json, bool>::Batch> holders;
  // A value kept as text answers from its keys, its tree not built; the
  // store shares one key list among values with the same keys, and a
  // list seen lately is answered without a pass over it.
  kelvo_base::AnyKeyOf text_holders(kReasoningHolderKeys);
  std::array<std::pair<const Json*, bool>, 4> recent{};
  std::size_t next_recent = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (i + kPrefetchAhead < to) prefetch_item(request.transcript[i + kPrefetchAhead]);
    const auto& item = request.transcript[i];
    if (const auto* r = transcript::item_if<transcript::ToolResultRecord>(&item)) {
      results[r->id] = r;
    } else if (const auto* meta = std::get_if<transcript::ProviderMetadata>(&item)) {
      if (meta->value.tree_pending()) {
        may_carry[i - from] = text_holders(meta->value);
        continue;
      }
      const Json* value = &meta->value.get();
      const auto seen = std::find_if(recent.begin(), recent.end(), [&](const auto& r) { return r.first == value; });
      if (seen != recent.end()) {
        may_carry[i - from] = seen->second;
        continue;
      }
      if (!hold_table) {
        may_carry[i - from] = reasoning_holders().get(meta->value.shared(), may_hold_reasoning);
      } else {
        if (!holders) holders.emplace(reasoning_holders());
        may_carry[i - from] = holders->get(meta->value.shared(), may_hold_reasoning);
      }
      recent[next_recent] = {value, may_carry[i - from]};
      next_recent = (next_recent + 1) % recent.size();
    }
  }
  return may_carry;
}

// The items from `from` on (the messages of the items before it written
// already, `earlier_results` their results), the instructions' messages
// first when `from` is 0. With `notes`, the walk must write its messages.
// The walk of the items from `from` to `to` (their results noted and
// `may_carry` told of them), the instructions' messages first when `from`
// is 0.
void walk_items(const kelvo_api::inference_request::AgentInferenceRequest& request,
                const kelvo_api::tool_schema::ToolNameMapper& tool_names, Walk& w, std::size_t from, std::size_t to,
                const std::vector<bool>& may_carry, WalkNotes* notes) {
  if (from == 0) {
    for (const auto* text : {&request.instructions.system, &request.instructions.developer,
                             &request.instructions.developer_context}) {
      if (*text) w.messages.push_text("system", **text);
    }
  }
  const std::span<const transcript::TranscriptItem> items = std::span<const transcript::TranscriptItem>(request.transcript).first(to);
  for (std::size_t at = from; at < to; ++at) {
    prefetch_ahead(items, at);
    const auto& item = request.transcript[at];
    const bool carries = may_carry[at - from];
    if (notes != nullptr && at > from && std::holds_alternative<transcript::UserMessage>(item)) {
      // What the user message would write first, written now: the same
      // bytes in the same order.
      w.flush_calls();
      const std::size_t text = w.messages.written_size();
      notes->last_cut = Cut{at, text, w.messages.spans() ? w.messages.spans()->size() : 0, w.looked_up.size()};
    }
    if (const auto* call = transcript::item_if<transcript::ToolCallRecord>(&item)) {
      w.calls.push_back(PendingCall{call, tool_names.api_name(call->name)});
      w.assistant_open = false;
      continue;
    }
    if (const auto* meta = std::get_if<transcript::ProviderMetadata>(&item)) {
      if (!carries) continue;
      auto pending = PendingReasoningMetadata::from_provider_metadata(meta->value);
      if (!pending.has_content()) continue;
      if (w.calls.empty() && w.assistant_open && w.messages.has_last() && w.messages.last_is_assistant()) {
        apply_reasoning_to_assistant(w.messages.last(), std::nullopt, pending);
        w.assistant_open = false;
      } else if (w.reasoning_metadata) {
        w.reasoning_metadata->merge_from(std::move(pending));
      } else {
        w.reasoning_metadata = std::move(pending);
      }
      continue;
    }
    w.flush_calls();
    kelvo_api::transcript::visit_item(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, transcript::UserMessage>) {
            w.reasoning_text.reset();
            w.reasoning_metadata.reset();
            if (v.images.empty()) {
              w.messages.push_text("user", v.text.str(), &v.text.shared());
            } else {
              Json content = Json::array();
              if (!v.text.empty()) content.push_back(Json{{"type", "text"}, {"text", v.text.str()}});
              for (const auto& image : v.images) {
                content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", image.image_url}}}});
              }
              w.messages.push(role_message("user", std::move(content)));
            }
            w.assistant_open = false;
          } else if constexpr (std::is_same_v<T, transcript::AssistantMessage>) {
            if (!v.text.empty() || w.reasoning_text || w.reasoning_metadata) {
              std::optional<std::string_view> content;
              if (!v.text.empty()) content = v.text.str();
              if (w.reasoning_metadata || (w.reasoning_text && !w.reasoning_text->empty())) {
                Json message = role_message("assistant", content ? Json(*content) : Json(nullptr));
                apply_reasoning_to_assistant(message, w.reasoning_text, w.reasoning_metadata);
                w.messages.push(std::move(message));
              } else {
                // Nothing to put onto it: it stays a role and a text.
                w.messages.push_text("assistant", content, &v.text.shared());
              }
              w.reasoning_text.reset();
              w.reasoning_metadata.reset();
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
            w.messages.push_text("system", v.summary.str(), &v.summary.shared());
            w.assistant_open = false;
          } else if constexpr (std::is_same_v<T, transcript::ToolResultRecord>) {
            w.assistant_open = false;
          }
        },
        item);
  }
  w.flush_calls();
  w.messages.finish();
  if (notes != nullptr) notes->looked_up = std::move(w.looked_up);
}

void walk_messages(const kelvo_api::inference_request::AgentInferenceRequest& request,
                   const kelvo_api::tool_schema::ToolNameMapper& tool_names, Messages& out, std::size_t from = 0,
                   const ResultsById* earlier_results = nullptr, WalkNotes* notes = nullptr) {
  Walk w(out, earlier_results);
  const std::size_t to = request.transcript.size();
  const std::vector<bool> may_carry = scan_items(request, from, to, w.results, true);
  walk_items(request, tool_names, w, from, to, may_carry, notes);
}

// The buffer of a message's text that write_chat_messages sends as a span.
const std::shared_ptr<const std::string>* spanned_text(const transcript::TranscriptItem& item) {
  const kelvo_base::SharedText* text = nullptr;
  if (const auto* message = std::get_if<transcript::UserMessage>(&item)) {
    if (message->images.empty()) text = &message->text;
  } else if (const auto* answer = std::get_if<transcript::AssistantMessage>(&item)) {
    text = &answer->text;
  } else if (const auto* record = std::get_if<transcript::ContextCompactionRecord>(&item)) {
    text = &record->summary;
  }
  if (text == nullptr || text->size() < kSpannedText) return nullptr;
  return &text->shared();
}

// Whether two items share their payload: a long thread's items are the same
// shared values request after request, told equal without a comparison.
bool shares_payload(const transcript::TranscriptItem& a, const transcript::TranscriptItem& b) {
  if (const auto* x = std::get_if<transcript::UserMessage>(&a)) {
    const auto* y = std::get_if<transcript::UserMessage>(&b);
    return y != nullptr && x->text.shared() == y->text.shared() && x->images.empty() && y->images.empty();
  }
  if (const auto* x = std::get_if<transcript::AssistantMessage>(&a)) {
    const auto* y = std::get_if<transcript::AssistantMessage>(&b);
    if (y == nullptr || x->text.shared() != y->text.shared() || x->phase.has_value() != y->phase.has_value()) {
      return false;
    }
    return !x->phase.has_value() || &*x->phase == &*y->phase;
  }
  if (const auto* x = std::get_if<transcript::ProviderMetadata>(&a)) {
    const auto* y = std::get_if<transcript::ProviderMetadata>(&b);
    return y != nullptr && x->value.identity() == y->value.identity();
  }
  return false;
}

bool same_item(const transcript::TranscriptItem& a, const transcript::TranscriptItem& b) {
  return shares_payload(a, b) || a == b;
}

}  // namespace

// A conversation's messages as written up to a cut, for the requests after
// it: a long thread's next request repeats the whole history and adds a few
// items, and only the messages of those are then walked and written.
// Everything the kept bytes depend on is kept beside them and compared: the
// instructions, the tool names the calls were written with, the items
// (equal items write equal bytes; copies share their texts and boxes, so
// most compare by address, and a request whose transcript shares the buffer
// of the one they were taken from, unchanged below them, holds them all)
// and the results the calls took.
struct WrittenPrefix {
  std::shared_ptr<const void> tools;  // the tool names, by identity
  std::optional<std::string> system;
  std::optional<std::string> developer;
  std::optional<std::string> developer_context;
  std::vector<transcript::TranscriptItem> items;  // the items before the cut
  transcript::SharedItems::Mark source;           // the transcript they were last found in
  // Their messages, the instructions' first, in pieces of at most
  // kPieceBytes that a request's body sends from where they lie (raw spans)
  // rather than copying them in: every kept body buffer would otherwise
  // hold a long thread's history once more. A piece a body holds is never
  // changed; the text goes on in a copy of it.
  static constexpr std::size_t kPieceBytes = std::size_t{64} << 10;
  std::vector<std::shared_ptr<std::string>> pieces;
  std::size_t text_size = 0;
  std::vector<kelvo_http_kit::BodySpan> spans;  // placed in the text (`at` counts its bytes)
  // Views of the records `items` hold: the results, the last of each id,
  // and the calls, whose messages would take a later result of their id.
  ResultsById results;
  boost::unordered_flat_set<std::string_view, std::hash<std::string_view>> calls;
  // item_text_bytes of `items` without and with images, and their
  // arguments sent as spans.
  std::size_t text_bytes = 0;
  std::size_t image_text_bytes = 0;
  std::size_t spanned_bytes = 0;
  std::size_t counted = 0;  // bytes() when it was kept

  std::size_t bytes() const {
    return text_size + items.size() * sizeof(transcript::TranscriptItem) + (results.size() + calls.size()) * 64;
  }

  void append_text(std::string_view more) {
    text_size += more.size();
    while (!more.empty()) {
      if (pieces.empty() || pieces.back()->size() >= kPieceBytes) pieces.push_back(std::make_shared<std::string>());
      std::shared_ptr<std::string>& last = pieces.back();
      if (last.use_count() > 1) {
        // A body still holds it: the text goes on in a copy, with room for
        // the piece whole (a long thread's next requests add to it too).
        auto copy = std::make_shared<std::string>();
        copy->reserve(kPieceBytes);
        copy->append(*last);
        last = std::move(copy);
      }
      const std::size_t take = std::min(more.size(), kPieceBytes - last->size());
      last->append(more.substr(0, take));
      more.remove_prefix(take);
    }
  }
  // The text and its spans, as spans of a body placed at its byte `at`.
  void place(std::size_t at, std::vector<kelvo_http_kit::BodySpan>& out) const {
    std::size_t done = 0;   // of the text
    std::size_t piece = 0;  // the piece that holds byte `done`, which begins at byte `from`
    std::size_t from = 0;
    const auto raw_to = [&](std::size_t end) {
      while (done < end) {
        const std::string& text = *pieces[piece];
        if (done >= from + text.size()) {
          from += text.size();
          ++piece;
          continue;
        }
        const std::size_t upto = std::min(end, from + text.size());
        out.push_back(kelvo_http_kit::raw_span(at, pieces[piece], std::string_view(text).substr(done - from, upto - done)));
        done = upto;
      }
    };
    for (const kelvo_http_kit::BodySpan& span : spans) {
      raw_to(span.at);
      kelvo_http_kit::BodySpan placed = span;
      placed.at = at;
      out.push_back(std::move(placed));
    }
    raw_to(text_size);
  }

  // Whether `request`'s messages begin with these. An equal text of the
  // request's is taken in place of the kept one, so that the next request,
  // which holds the same, is told equal at once.
  bool begins(const kelvo_api::inference_request::AgentInferenceRequest& request, const void* tool_names) {
    const auto& given = request.instructions;
    if (tools.get() != tool_names || items.size() > request.transcript.size() || given.system != system ||
        given.developer != developer || given.developer_context != developer_context) {
      return false;
    }
    if (request.transcript.holds_unchanged(source, items.size())) return !has_later_result(request.transcript, items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const transcript::TranscriptItem& other = request.transcript[i];
      if (shares_payload(items[i], other)) continue;
      if (!(items[i] == other)) return false;
      // Not a box: the views into the kept records stay good.
      if (std::holds_alternative<transcript::UserMessage>(other) ||
          std::holds_alternative<transcript::AssistantMessage>(other) ||
          std::holds_alternative<transcript::ContextCompactionRecord>(other) ||
          std::holds_alternative<transcript::ProviderMetadata>(other)) {
        take_spanned_text(items[i], other);
        items[i] = other;
      }
    }
    if (has_later_result(request.transcript, items.size())) return false;
    source = request.transcript.mark();
    return true;
  }
  // The spans of `kept`'s long text sent from `other`'s equal one instead:
  // the old buffer is then held by neither (a resumed thread's history
  // brings each text in a buffer of its own).
  void take_spanned_text(const transcript::TranscriptItem& kept, const transcript::TranscriptItem& other) {
    const std::shared_ptr<const std::string>* from = spanned_text(kept);
    const std::shared_ptr<const std::string>* to = spanned_text(other);
    if (from == nullptr || to == nullptr || *from == *to) return;
    for (kelvo_http_kit::BodySpan& span : spans) {
      if (span.owner != *from) continue;
      span.owner = *to;
      span.text = **to;  // the same bytes: its escaped size stands
    }
  }
  // Whether an item from `from` on answers one of the calls.
  bool has_later_result(std::span<const transcript::TranscriptItem> later, std::size_t from) const {
    if (calls.empty()) return false;
    for (std::size_t i = from; i < later.size(); ++i) {
      const auto* result = transcript::item_if<transcript::ToolResultRecord>(&later[i]);
      if (result != nullptr && calls.contains(result->id)) return true;
    }
    return false;
  }
};

namespace {

// The prefixes of the last few conversations, each used by one request at a
// time: a request takes the one it begins with out, and puts it back grown.
class PrefixCache {
 public:
  // The longest kept prefix whose last item `request` holds in the same
  // place (checked whole by WrittenPrefix::begins), taken out.
  std::shared_ptr<WrittenPrefix> take(const kelvo_api::inference_request::AgentInferenceRequest& request,
                                      const void* tool_names) {
    return entries_.take_best(
        [&](const WrittenPrefix& entry) { return entry.tools.get() == tool_names && ends_in(entry, request); },
        [](const WrittenPrefix& entry, const WrittenPrefix& best) { return entry.items.size() > best.items.size(); });
  }

  void put(std::shared_ptr<WrittenPrefix> entry) { entries_.put(std::move(entry)); }

  // Whether a kept prefix may serve `request`, whatever its tools.
  bool may_serve(const kelvo_api::inference_request::AgentInferenceRequest& request) {
    return entries_.any([&](const WrittenPrefix& entry) { return ends_in(entry, request); });
  }

 private:
  // Whether `request` holds the entry's last item in the same place.
  static bool ends_in(const WrittenPrefix& entry, const kelvo_api::inference_request::AgentInferenceRequest& request) {
    const std::size_t count = entry.items.size();
    return count != 0 && count <= request.transcript.size() &&
           same_item(entry.items.back(), request.transcript[count - 1]);
  }

 private:
  kelvo_base::KeptEntries<WrittenPrefix> entries_;
};

PrefixCache& prefix_cache() {
  // Never destroyed: requests may be built on other threads at exit.
  static auto* const cache = new PrefixCache;
  return *cache;
}

// Bytes of a kept prefix's text still in the piece they were written into,
// with the spans among them (`at` counts from the segment's first byte).
struct KeptSegment {
  std::shared_ptr<const std::string> owner;  // null: a literal's bytes
  std::string_view text;
  std::vector<kelvo_http_kit::BodySpan> spans;
};

// What keeping a prefix leaves for later: the items it stands for, their
// counts and their results. Copying a long thread's items touches each
// one's shared text and box, which a fresh process's first request would
// otherwise wait on before it is sent.
struct PendingKeep {
  std::shared_ptr<WrittenPrefix> entry;
  // The request's items, held (and so unchanged) until they are copied.
  transcript::SharedItems held;
  transcript::SharedItems::Mark source;
  std::size_t from = 0;
  Cut cut;
  std::vector<std::string_view> looked_up;  // views of the calls' boxed ids
  // Messages written in pieces of their own (SpreadWrite) that the text
  // is yet to be taken from, in order.
  std::vector<KeptSegment> segments;

  void finish() {
    // Let go of once copied, whatever becomes of this.
    const transcript::SharedItems request_items = std::move(held);
    for (KeptSegment& segment : segments) {
      const std::size_t at = entry->text_size;
      entry->append_text(segment.text);
      for (kelvo_http_kit::BodySpan& span : segment.spans) {
        span.at += at;
        entry->spans.push_back(std::move(span));
      }
    }
    segments.clear();
    std::vector<transcript::TranscriptItem>& items = entry->items;
    if (items.capacity() < cut.index) items.reserve(std::max(cut.index, 2 * items.capacity()));
    for (std::size_t i = from; i < cut.index; ++i) {
      prefetch_ahead(request_items, i);
      items.push_back(request_items[i]);
    }
    for (std::size_t i = from; i < cut.index; ++i) {
      const transcript::TranscriptItem& item = items[i];
      // Images add to a message's text last: one look at the item gives both.
      const std::size_t text_bytes = item_text_bytes(item, false);
      std::size_t image_text_bytes = text_bytes;
      if (const auto* message = std::get_if<transcript::UserMessage>(&item)) {
        for (const auto& image : message->images) {
          image_text_bytes = kelvo_base::saturating_add(image_text_bytes, image.image_url.size());
        }
      }
      entry->text_bytes = kelvo_base::saturating_add(entry->text_bytes, text_bytes);
      entry->image_text_bytes = kelvo_base::saturating_add(entry->image_text_bytes, image_text_bytes);
      if (const auto* result = transcript::item_if<transcript::ToolResultRecord>(&item)) {
        entry->results.insert_or_assign(result->id, result);
      }
      entry->spanned_bytes = kelvo_base::saturating_add(entry->spanned_bytes, item_spanned_bytes(item));
    }
    for (std::size_t i = 0; i < cut.looked_up; ++i) entry->calls.insert(looked_up[i]);
    if (entry->has_later_result(request_items, cut.index)) return;
    entry->source = std::move(source);
    prefix_cache().put(std::move(entry));
  }
};

// Has `pending` finish at once, or on a runtime worker once the worker
// would otherwise sit idle. `long_keep` (a long history's first keep): on
// the runtime's blocking pool instead, as a worker that sat idle waiting
// for the answer would otherwise spend milliseconds copying before it read
// the answer's headers.
void schedule_keep(std::shared_ptr<PendingKeep> pending, bool long_keep = false) {
  if (!kelvo_base::on_runtime_worker()) {
    pending->finish();
    return;
  }
  const auto finish = [pending] {
    try {
      pending->finish();
    } catch (const std::exception&) {
      // Out of memory: nothing is kept, and the next request writes its
      // messages whole (an idle callback must not throw).
    }
  };
  if (kelvo_base::Runtime* runtime = kelvo_base::Runtime::current(); long_keep && runtime != nullptr) {
    try {
      runtime->submit_blocking(finish);
      return;
    } catch (const std::exception&) {
      // The runtime stopping: kept on the worker as any other.
    }
  }
  kelvo_base::run_when_idle(finish);
}

// `entry` (the prefix the walk began after, or a new one) grown to the walk's
// last cut and kept, unless a result after the cut answers a call before it.
// The written bytes are taken now, while the body holds them; on a runtime
// worker the rest waits until the worker would otherwise sit idle (the
// request on its way), as nothing needs it before the conversation's next
// request, and a request that comes first writes its messages whole.
void keep_prefix(std::shared_ptr<WrittenPrefix> entry, const kelvo_api::inference_request::AgentInferenceRequest& request,
                 const std::shared_ptr<const void>& tool_names, const std::string& out, std::size_t base,
                 const std::vector<kelvo_http_kit::BodySpan>& spans, std::size_t span_base, WalkNotes notes) {
  const Cut& cut = *notes.last_cut;
  if (!entry) {
    entry = std::make_shared<WrittenPrefix>();
    entry->tools = tool_names;
    entry->system = request.instructions.system;
    entry->developer = request.instructions.developer;
    entry->developer_context = request.instructions.developer_context;
  }
  const std::size_t from = entry->items.size();
  // The walk's bytes follow the kept text (which the body holds as spans
  // before `span_base`, where the walk's own begin).
  const std::size_t written = entry->text_size;
  entry->append_text(std::string_view(out).substr(base, cut.text - base));
  for (std::size_t i = span_base; i < cut.spans; ++i) {
    kelvo_http_kit::BodySpan span = spans[i];
    span.at = span.at - base + written;
    entry->spans.push_back(std::move(span));
  }
  schedule_keep(std::make_shared<PendingKeep>(PendingKeep{std::move(entry), request.transcript,
                                                         request.transcript.mark(), from, cut,
                                                         std::move(notes.looked_up), {}}));
}

// Transcripts this long or longer are cut into at most kMostPieces, each of
// kPieceItems or more: a shorter piece's walk costs less than handing it to
// another thread and back.
constexpr std::size_t kPieceItems = 1024;
constexpr std::size_t kMostPieces = 8;
constexpr std::size_t kMostHelpers = 3;  // threads beside the caller's

}  // namespace

// A long transcript's messages written in pieces, each on whichever thread
// comes to it first (the caller's and up to a few of the blocking pool's),
// beginning at user messages: a user message ends whatever the walk had
// open (calls are written, reasoning not yet put onto a message is
// dropped, no later item changes a message before it), so a piece's walk
// begun there writes the bytes one walk over them all would, but for the
// comma between pieces. Only the results are read across pieces, from
// every piece's table once all are made. The caller's thread waits for
// nothing it could do itself: a piece no helper has begun is its to walk.
class SpreadWrite {
 public:
  struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    ResultsById results;
    std::vector<bool> may_carry;
    std::size_t room = 0;   // the bytes its text is expected to take
    std::size_t texts = 0;  // item_text_bytes of its items, images left out
    std::shared_ptr<std::string> text;
    std::vector<kelvo_http_kit::BodySpan> spans;  // `at` counts the piece's bytes
    WalkNotes notes;
  };

  // `tool_names` null: the pieces' walks wait for finish(), their items
  // looked through meanwhile.
  SpreadWrite(const kelvo_api::inference_request::AgentInferenceRequest& request,
              const kelvo_api::tool_schema::ToolNameMapper* tool_names, const std::vector<std::size_t>& starts)
      : request_(request), tool_names_(tool_names), pieces_(starts.size()) {
    for (std::size_t i = 0; i < starts.size(); ++i) {
      pieces_[i].begin = starts[i];
      pieces_[i].end = i + 1 < starts.size() ? starts[i + 1] : request.transcript.size();
      tables_.push_back(&pieces_[i].results);
    }
    open_.store(tool_names != nullptr, std::memory_order_relaxed);
  }

  // Has up to `helpers` threads of `pool` (if any) work on the pieces.
  // `self` holds this for them, which may come to it only after the
  // pieces are written.
  static void start(const std::shared_ptr<SpreadWrite>& self, kelvo_base::Runtime* pool, std::size_t helpers) {
    // Handing a job to the pool may start a thread for it: the caller
    // hands over one, which hands over the others, and begins at once.
    if (pool != nullptr && helpers != 0) {
      try {
        pool->submit_blocking([self, pool, helpers] {
          for (std::size_t i = 1; i < helpers; ++i) {
            try {
              pool->submit_blocking([self] { self->work(); });
            } catch (const std::exception&) {
              break;  // the runtime stopping: the threads at work write the rest
            }
          }
          self->work();
        });
      } catch (const std::exception&) {
        // The runtime stopping: the calling thread writes every piece.
      }
    }
  }

  // Every piece written, on the calling thread and the helpers started,
  // the calls' names resolved by `tool_names` if none were given before.
  void finish(const kelvo_api::tool_schema::ToolNameMapper& tool_names) {
    if (!tool_names_) {
      tool_names_ = &tool_names;
      open_walks();
    }
    work();
    wait_for(walked_);
    if (error_) std::rethrow_exception(error_);
  }

  // Nothing more begun, and what was begun ended (the request may go
  // once this returns).
  void cancel() noexcept {
    cancelled_.store(true, std::memory_order_release);
    open_walks();
    work();
    wait_for(walked_);
  }

  std::vector<Piece>& pieces() { return pieces_; }
  // item_text_bytes of every item, images left out.
  std::size_t texts() const {
    std::size_t sum = 0;
    for (const Piece& piece : pieces_) sum = kelvo_base::saturating_add(sum, piece.texts);
    return sum;
  }

 private:
  void work() {
    const std::size_t count = pieces_.size();
    for (std::size_t i; (i = next_scan_.fetch_add(1)) < count;) {
      if (!cancelled_.load(std::memory_order_acquire)) guarded([&] { scan(pieces_[i]); });
      done_one(scanned_);
    }
    wait_for(scanned_);
    wait_until_open();
    for (std::size_t i; (i = next_walk_.fetch_add(1)) < count;) {
      // A piece whose scan failed has nothing to walk from.
      if (!cancelled_.load(std::memory_order_acquire) && !failed_.load(std::memory_order_acquire)) {
        guarded([&] { walk(pieces_[i]); });
      }
      done_one(walked_);
    }
  }

  template <class F>
  void guarded(F f) noexcept {
    try {
      f();
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::current_exception();  // rethrown on the calling thread
      failed_.store(true, std::memory_order_release);
    }
  }

  void done_one(std::atomic<std::size_t>& counter) {
    if (counter.fetch_add(1, std::memory_order_acq_rel) + 1 != pieces_.size()) return;
    std::lock_guard lock(mutex_);  // a waiter between its look and its wait is woken too
    changed_.notify_all();
  }

  // Until `counter` counts every piece. The pieces end within microseconds
  // of each other, and a thread put to sleep takes tens of them to wake:
  // a short spin first.
  void wait_for(const std::atomic<std::size_t>& counter) {
    const std::size_t count = pieces_.size();
    for (int i = 0; i < kSpins; ++i) {
      if (counter.load(std::memory_order_acquire) == count) return;
      spin_pause();
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return counter.load(std::memory_order_acquire) == count; });
  }

  void open_walks() {
    {
      std::lock_guard lock(mutex_);
      open_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
  }

  // Until the walks may begin (the tool names are known). The caller comes
  // to them a few hundred microseconds after the helpers begin looking
  // through the items: a spin first, then a sleep.
  void wait_until_open() {
    for (int i = 0; i < kSpins && !open_.load(std::memory_order_acquire); ++i) spin_pause();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_.load(std::memory_order_acquire); });
  }

  static void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  static constexpr int kSpins = 20'000;

  void scan(Piece& piece) {
    piece.may_carry = scan_items(request_, piece.begin, piece.end, piece.results, false);
    std::size_t texts = 0;
    for (std::size_t i = piece.begin; i < piece.end; ++i) {
      const transcript::TranscriptItem& item = request_.transcript[i];
      const std::size_t with_images = item_text_bytes(item, true);
      texts = kelvo_base::saturating_add(texts, with_images - std::min(with_images, item_spanned_bytes(item)));
      piece.texts = kelvo_base::saturating_add(piece.texts, item_text_bytes(item, false));
    }
    piece.room = kelvo_base::saturating_add(texts + texts / 8, 1024 + 256 * (piece.end - piece.begin));
  }

  void walk(Piece& piece) {
    piece.text = std::make_shared<std::string>();
    piece.text->reserve(piece.room);
    Messages messages(*piece.text, &piece.spans);
    Walk w(messages, nullptr);
    w.piece_results = tables_;
    walk_items(request_, *tool_names_, w, piece.begin, piece.end, piece.may_carry, &piece.notes);
  }

  const kelvo_api::inference_request::AgentInferenceRequest& request_;
  const kelvo_api::tool_schema::ToolNameMapper* tool_names_;  // set before open_
  std::vector<Piece> pieces_;
  std::vector<const ResultsById*> tables_;
  std::atomic<std::size_t> next_scan_{0};
  std::atomic<std::size_t> next_walk_{0};
  std::atomic<bool> open_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> scanned_{0};
  std::atomic<std::size_t> walked_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::exception_ptr error_;  // under mutex_
};

namespace {

std::shared_ptr<SpreadWrite> start_spread(const kelvo_api::inference_request::AgentInferenceRequest& request,
                                          const kelvo_api::tool_schema::ToolNameMapper* tool_names,
                                          const std::vector<std::size_t>& starts) {
  auto spread = std::make_shared<SpreadWrite>(request, tool_names, starts);
  SpreadWrite::start(spread, kelvo_base::Runtime::current(), std::min(kMostHelpers, starts.size() - 1));
  return spread;
}

// Where a long transcript's pieces begin: 0, then the user messages nearest
// after even shares of its items (nothing when it is too short to cut).
std::vector<std::size_t> spread_starts(const transcript::SharedItems& items) {
  const std::size_t count = items.size();
  const std::size_t pieces = std::min(kMostPieces, count / kPieceItems);
  if (count < spread_messages_from.load(std::memory_order_relaxed) || pieces < 2) return {};
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 1; k < pieces; ++k) {
    std::size_t i = std::max(k * count / pieces, starts.back() + 1);
    while (i < count && !std::holds_alternative<transcript::UserMessage>(items[i])) ++i;
    if (i >= count) break;
    starts.push_back(i);
  }
  if (starts.size() < 2) return {};
  return starts;
}

// The bytes of `text` (its spans among them) as spans of a body, all placed
// at its byte `at`.
void place_piece(std::size_t at, const std::shared_ptr<std::string>& text,
                 const std::vector<kelvo_http_kit::BodySpan>& inner, std::vector<kelvo_http_kit::BodySpan>& out) {
  const std::string_view bytes(*text);
  std::size_t done = 0;
  for (const kelvo_http_kit::BodySpan& span : inner) {
    if (span.at > done) out.push_back(kelvo_http_kit::raw_span(at, text, bytes.substr(done, span.at - done)));
    done = span.at;
    kelvo_http_kit::BodySpan placed = span;
    placed.at = at;
    out.push_back(std::move(placed));
  }
  if (done < bytes.size()) out.push_back(kelvo_http_kit::raw_span(at, text, bytes.substr(done)));
}

// The messages of `request` (no kept ones) written in pieces beginning at
// `starts`, sent as spans of `out`; the one walk's last cut is kept as it
// would keep it. Gives item_text_bytes of the items, images left out.
std::size_t write_spread(std::string& out, const kelvo_api::inference_request::AgentInferenceRequest& request,
                         const kelvo_api::tool_schema::ToolNameMapper& tool_names,
                         std::vector<kelvo_http_kit::BodySpan>& spans, const std::shared_ptr<const void>& kept_by,
                         const std::shared_ptr<SpreadWrite>& spread) {
  spread->finish(tool_names);
  std::vector<SpreadWrite::Piece>& pieces = spread->pieces();
  // The last cut: the last piece's own, else its first item (a user
  // message after the first item). Its bytes are those before it.
  SpreadWrite::Piece& last = pieces.back();
  const std::optional<Cut> last_own = last.notes.last_cut;
  std::vector<KeptSegment> segments;
  std::vector<std::string_view> looked_up;
  bool written = false;
  static const std::shared_ptr<const std::string> comma = std::make_shared<const std::string>(",");
  for (SpreadWrite::Piece& piece : pieces) {
    const bool is_last = &piece == &last;
    if (!piece.text->empty()) {
      if (written) {
        out += ',';
        if (!is_last || last_own) segments.push_back(KeptSegment{comma, *comma, {}});
      }
      written = true;
      place_piece(out.size(), piece.text, piece.spans, spans);
    }
    if (!is_last) {
      segments.push_back(KeptSegment{piece.text, *piece.text, std::move(piece.spans)});
      looked_up.insert(looked_up.end(), piece.notes.looked_up.begin(), piece.notes.looked_up.end());
    } else if (last_own) {
      std::vector<kelvo_http_kit::BodySpan> kept_spans(piece.spans.begin(), piece.spans.begin() + last_own->spans);
      segments.push_back(KeptSegment{piece.text, std::string_view(*piece.text).substr(0, last_own->text),
                                     std::move(kept_spans)});
    }
  }
  if (!last_own && pieces.size() == 1) return spread->texts();  // no user message after the first item: no cut
  Cut cut{last.begin, 0, 0, looked_up.size()};
  if (last_own) {
    cut.index = last_own->index;
    cut.looked_up += last_own->looked_up;
  }
  looked_up.insert(looked_up.end(), last.notes.looked_up.begin(), last.notes.looked_up.end());
  auto entry = std::make_shared<WrittenPrefix>();
  entry->tools = kept_by;
  entry->system = request.instructions.system;
  entry->developer = request.instructions.developer;
  entry->developer_context = request.instructions.developer_context;
  schedule_keep(std::make_shared<PendingKeep>(PendingKeep{std::move(entry), request.transcript,
                                                         request.transcript.mark(), 0, cut, std::move(looked_up),
                                                         std::move(segments)}),
                true);
  return spread->texts();
}

}  // namespace

std::vector<Json> chat_messages(const kelvo_api::inference_request::AgentInferenceRequest& request,
                                const kelvo_api::tool_schema::ToolNameMapper& tool_names) {
  std::vector<Json> list;
  list.reserve(request.transcript.size() + 3);
  Messages out(list);
  walk_messages(request, tool_names, out);
  return list;
}

void write_chat_messages(std::string& out, const kelvo_api::inference_request::AgentInferenceRequest& request,
                         const kelvo_api::tool_schema::ToolNameMapper& tool_names,
                         std::vector<kelvo_http_kit::BodySpan>* spans) {
  out += '[';
  Messages messages(out, spans);
  walk_messages(request, tool_names, messages);
  out += ']';
}

std::size_t item_text_bytes(const transcript::TranscriptItem& item, bool images) noexcept {
  std::size_t bytes = 0;
  auto add = [&](std::size_t n) { bytes = kelvo_base::saturating_add(bytes, n); };
  kelvo_api::transcript::visit_item(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, transcript::UserMessage>) {
          add(v.text.size());
          if (images) {
            for (const auto& image : v.images) add(image.image_url.size());
          }
        } else if constexpr (std::is_same_v<T, transcript::AssistantMessage> ||
                             std::is_same_v<T, transcript::ReasoningSummary>) {
          add(v.text.size());
        } else if constexpr (std::is_same_v<T, transcript::ToolCallRecord>) {
          add(v.name.size());
          add(v.arguments.size());
        } else if constexpr (std::is_same_v<T, transcript::ToolResultRecord>) {
          add(v.result.size());
        } else if constexpr (std::is_same_v<T, transcript::ContextCompactionRecord>) {
          add(v.summary.size());
        }
      },
      item);
  return bytes;
}

namespace {

// The text an item's message is written from, if it has one.
const kelvo_base::SharedText* item_shared_text(const transcript::TranscriptItem& item) noexcept {
  if (const auto* message = std::get_if<transcript::UserMessage>(&item)) return &message->text;
  if (const auto* answer = std::get_if<transcript::AssistantMessage>(&item)) return &answer->text;
  if (const auto* summary = std::get_if<transcript::ReasoningSummary>(&item)) return &summary->text;
  if (const auto* record = std::get_if<transcript::ContextCompactionRecord>(&item)) return &record->summary;
  return nullptr;
}

}  // namespace

void prefetch_item(const transcript::TranscriptItem& item) noexcept {
  const void* at = nullptr;
  if (const kelvo_base::SharedText* text = item_shared_text(item)) {
    at = text->shared().get();
  } else if (const auto* call = transcript::item_if<transcript::ToolCallRecord>(&item)) {
    at = call;
  } else if (const auto* result = transcript::item_if<transcript::ToolResultRecord>(&item)) {
    at = result;
  } else if (const auto* meta = std::get_if<transcript::ProviderMetadata>(&item)) {
    at = meta->value.identity();
  }
  if (at != nullptr) __builtin_prefetch(at);
}

void prefetch_item_text(const transcript::TranscriptItem& item) noexcept {
  const kelvo_base::SharedText* text = item_shared_text(item);
  if (text == nullptr || !text->shared()) return;
  __builtin_prefetch(text->shared()->data());
}

void prefetch_ahead(std::span<const transcript::TranscriptItem> items, std::size_t i) noexcept {
  if (i + kPrefetchAhead < items.size()) prefetch_item(items[i + kPrefetchAhead]);
  if (i + kPrefetchAhead / 2 < items.size()) prefetch_item_text(items[i + kPrefetchAhead / 2]);
}

std::size_t item_spanned_bytes(const transcript::TranscriptItem& item) noexcept {
  if (const std::shared_ptr<const std::string>* text = spanned_text(item)) return (*text)->size();
  const auto* call = transcript::item_if<transcript::ToolCallRecord>(&item);
  return call != nullptr && call->arguments.size() >= kSpannedText ? call->arguments.size() : 0;
}

KeptMessages::KeptMessages() noexcept = default;
KeptMessages::KeptMessages(std::shared_ptr<WrittenPrefix> prefix) noexcept : prefix_(std::move(prefix)) {}
KeptMessages::KeptMessages(KeptMessages&&) noexcept = default;
KeptMessages& KeptMessages::operator=(KeptMessages&&) noexcept = default;
KeptMessages::~KeptMessages() = default;
std::size_t KeptMessages::items() const noexcept { return prefix_ ? prefix_->items.size() : 0; }
std::size_t KeptMessages::text_bytes(bool images) const noexcept {
  if (!prefix_) return 0;
  return images ? prefix_->image_text_bytes : prefix_->text_bytes;
}
std::size_t KeptMessages::spanned_bytes() const noexcept { return prefix_ ? prefix_->spanned_bytes : 0; }
std::size_t KeptMessages::written_bytes() const noexcept { return prefix_ ? prefix_->text_size : 0; }
std::shared_ptr<WrittenPrefix> KeptMessages::take() noexcept { return std::move(prefix_); }

PiecesAhead::PiecesAhead() noexcept = default;
PiecesAhead::PiecesAhead(std::shared_ptr<SpreadWrite> spread) noexcept : spread_(std::move(spread)) {}
PiecesAhead::PiecesAhead(PiecesAhead&&) noexcept = default;
PiecesAhead& PiecesAhead::operator=(PiecesAhead&& other) noexcept {
  if (spread_ && spread_ != other.spread_) spread_->cancel();
  spread_ = std::move(other.spread_);
  return *this;
}
PiecesAhead::~PiecesAhead() {
  if (spread_) spread_->cancel();
}
std::shared_ptr<SpreadWrite> PiecesAhead::take() noexcept { return std::move(spread_); }

PiecesAhead begin_pieces_ahead(const kelvo_api::inference_request::AgentInferenceRequest& request) {
  if (!kelvo_base::on_runtime_worker() || kelvo_base::Runtime::current() == nullptr) return PiecesAhead();
  std::vector<std::size_t> starts = spread_starts(request.transcript);
  if (starts.empty() || prefix_cache().may_serve(request)) return PiecesAhead();
  return PiecesAhead(start_spread(request, nullptr, starts));
}

bool writes_in_pieces(const kelvo_api::inference_request::AgentInferenceRequest& request, const KeptMessages& kept) {
  return kept.items() == 0 && kelvo_base::on_runtime_worker() && kelvo_base::Runtime::current() != nullptr &&
         !spread_starts(request.transcript).empty();
}

KeptMessages take_kept_messages(const kelvo_api::inference_request::AgentInferenceRequest& request,
                                const std::shared_ptr<const void>& kept_by) {
  std::shared_ptr<WrittenPrefix> prefix = prefix_cache().take(request, kept_by.get());
  if (prefix && !prefix->begins(request, kept_by.get())) {
    prefix_cache().put(std::move(prefix));
    return KeptMessages();
  }
  return KeptMessages(std::move(prefix));
}

void write_chat_messages(std::string& out, const kelvo_api::inference_request::AgentInferenceRequest& request,
                         const kelvo_api::tool_schema::ToolNameMapper& tool_names,
                         std::vector<kelvo_http_kit::BodySpan>& spans, const std::shared_ptr<const void>& kept_by,
                         KeptMessages kept, std::size_t* counted_texts, PiecesAhead ahead) {
  out += '[';
  Messages messages(out, &spans);
  const std::size_t base = out.size();
  std::shared_ptr<SpreadWrite> spread = ahead.take();
  if (!spread && writes_in_pieces(request, kept)) spread = start_spread(request, &tool_names, spread_starts(request.transcript));
  if (spread) {
    // Messages kept beside pieces begun ahead are not used: still true of what they hold.
    if (std::shared_ptr<WrittenPrefix> unused = kept.take()) prefix_cache().put(std::move(unused));
    const std::size_t texts = write_spread(out, request, tool_names, spans, kept_by, spread);
    if (counted_texts != nullptr) *counted_texts = texts;
    out += ']';
    return;
  }
  std::shared_ptr<WrittenPrefix> prefix = kept.take();
  std::size_t from = 0;
  if (prefix) {
    prefix->place(base, spans);
    messages.resume_after(prefix->text_size != 0);
    from = prefix->items.size();
  }
  const std::size_t walk_spans = spans.size();
  WalkNotes notes;
  walk_messages(request, tool_names, messages, from, prefix ? &prefix->results : nullptr, &notes);
  if (notes.last_cut) {
    keep_prefix(std::move(prefix), request, kept_by, out, base, spans, walk_spans, std::move(notes));
  } else if (prefix) {
    prefix_cache().put(std::move(prefix));  // still true of what it holds
  }
  out += ']';
}

void write_chat_messages_in_pieces(std::string& out, const kelvo_api::inference_request::AgentInferenceRequest& request,
                                   const kelvo_api::tool_schema::ToolNameMapper& tool_names,
                                   std::vector<kelvo_http_kit::BodySpan>& spans,
                                   const std::shared_ptr<const void>& kept_by, const std::vector<std::size_t>& starts) {
  out += '[';
  (void)write_spread(out, request, tool_names, spans, kept_by, start_spread(request, &tool_names, starts));
  out += ']';
}

}  // namespace kelvo_ext_openai_chat_completions
