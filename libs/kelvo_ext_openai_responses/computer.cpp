/*
 * Translates native computer calls between Responses JSON and the transcript, and checks requests
 * that involve them. On the way in, raw items become tool call events under the name "computer",
 * and malformed ones are reported as a protocol error. On the way out, a tool result becomes a
 * screenshot output and, if it has notes, a user message. validate_computer_request works on the
 * whole transcript and shares a process-wide, mutex-guarded list of beginnings already found free
 * of computer calls, so long threads are not read again in full.
 */
#include "kelvo_ext_openai_responses/computer.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "kelvo_api/tool_display.hpp"
#include "kelvo_api/transcript_items.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_openai_responses/dialects.hpp"

namespace kelvo_ext_openai_responses {

using kelvo_base::Json;
namespace ev = kelvo_api::inference_events;
namespace tr = kelvo_api::transcript;

namespace {

bool is_type(const Json& item, std::string_view type) {
  const Json* t = item.find("type");
  return t && t->as_str() == type;
}

// Items of another type are never invalid here. The test is stricter than computer_call below,
// which accepts an empty call_id and passes on missing actions as null.
bool invalid_call(const Json& item) {
  if (!is_type(item, "computer_call")) return false;
  const Json* status = item.find("status");
  const Json* cid = item.find("call_id");
  const Json* actions = item.find("actions");
  bool ok = status && status->as_str() == std::string_view("completed") && cid && cid->as_str() && !cid->as_str()->empty() &&
            actions && actions->is_array();
  return !ok;
}

// One line: control characters become spaces, invisible ones go, white space collapses.
std::string clean_note(std::string_view note) {
  std::string out;
  std::size_t i = 0;
  while (i < note.size()) {
    auto ch = kelvo_base::decode_utf8(note, i);
    char32_t c = ch.value;
    // A length of 0 still moves on by one byte; otherwise the loop would never end on input that
    // cannot be decoded.
    i += ch.length == 0 ? 1 : ch.length;
    // A control character may be what separates two words, so it leaves a space behind: "a\tb"
    // becomes "a b". The invisible ones in the next branch leave nothing, so a zero-width space
    // inside a word does not split it.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      out += ' ';
    } else if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF) {
      continue;
    } else {
      kelvo_base::append_utf8(out, c);
    }
  }
  // The second pass runs on the cleaned text, so spaces put in for control characters collapse
  // with those already there: "Click\n\n  OK" first has four spaces in the middle and ends as
  // "Click OK".
  std::vector<std::string> words;
  std::string word;
  std::size_t j = 0;
  while (j < out.size()) {
    auto ch = kelvo_base::decode_utf8(out, j);
    std::size_t len = ch.length == 0 ? 1 : ch.length;
    if (kelvo_base::is_whitespace(ch.value)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      word.clear();
    } else {
      word.append(out, j, len);
    }
    j += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return kelvo_base::join(words, " ");
}

}  // namespace

std::optional<ev::ToolCallCompleted> computer_call(const Json& item) {
  if (!is_type(item, "computer_call")) return std::nullopt;
  const Json* status = item.find("status");
  const Json* cid = item.find("call_id");
  if (!status || status->as_str() != std::string_view("completed") || !cid || !cid->is_string()) return std::nullopt;
  const Json* actions = item.find("actions");
  Json args{{"actions", actions ? *actions : Json(nullptr)}};
  return ev::ToolCallCompleted{cid->get_string(), "computer", kelvo_base::to_json_string(args)};
}

// The status is not looked at, since an item that has just started is not completed yet. Without a
// usable call_id there is no event, as nothing could tie it to the later completion.
std::optional<ev::ToolCallStarted> started_computer_call(const Json& item) {
  if (!is_type(item, "computer_call")) return std::nullopt;
  const Json* cid = item.find("call_id");
  if (!cid || !cid->as_str() || cid->as_str()->empty()) return std::nullopt;
  return ev::ToolCallStarted{cid->get_string(), "computer"};
}

// Looks at the two events that carry finished items: a single item when it is done, and the full
// output list when the response completes. Every other event passes without a check.
std::optional<std::string> computer_protocol_error(std::string_view event_type, const Json& data) {
  std::vector<const Json*> items;
  if (event_type == "response.completed") {
    if (const Json* r = data.find("response")) {
      if (const Json* out = r->find("output"); out && out->is_array()) {
        for (const auto& i : out->get_array()) items.push_back(&i);
      }
    }
  } else if (event_type == "response.output_item.done") {
    if (const Json* i = data.find("item")) items.push_back(i);
  }
  for (const Json* i : items) {
    if (invalid_call(*i)) return "invalid native computer_call: requires completed status, nonempty call_id and actions array";
  }
  return std::nullopt;
}

std::optional<Json> tool_output_image_block(const tr::ToolResultRecord& result) {
  if (!result.display_payload) return std::nullopt;
  const Json* view = result.display_payload->find("__view_image");
  if (!view) return std::nullopt;
  const Json* url = view->find("image_url");
  if (!url || !url->is_string()) return std::nullopt;
  Json block{{"type", "input_image"}, {"image_url", *url}};
  if (const Json* detail = view->find("detail"); detail && detail->as_str()) {
    auto d = *detail->as_str();
    // An unknown detail such as "medium" is left out, and the image block is still returned
    // without it.
    if (d == "low" || d == "high" || d == "auto" || d == "original") block.get_object().insert_or_assign("detail", d);
  }
  return block;
}

// Always asks for the original detail, whatever the payload says. An empty image_url counts as no
// screenshot here, although tool_output_image_block lets it through.
std::optional<Json> computer_output(const tr::ToolResultRecord& result) {
  auto block = tool_output_image_block(result);
  if (!block) return std::nullopt;
  const Json* url = block->find("image_url");
  if (!url || !url->as_str() || url->as_str()->empty()) return std::nullopt;
  return Json{{"type", "computer_call_output"},
              {"call_id", result.id},
              {"output", Json{{"type", "computer_screenshot"}, {"image_url", *url}, {"detail", "original"}}}};
}

std::optional<Json> computer_notes_message(const tr::ToolResultRecord& result) {
  if (!result.display_payload) return std::nullopt;
  std::string text = kComputerNotesHeader;
  bool any = false;
  for (const auto& note : tr::tool_result_computer_notes(&*result.display_payload)) {
    std::string line = clean_note(note);
    // A note that is empty after cleaning adds no bullet, and if none is left there is no message
    // at all rather than a header alone. The notes "" and "a\tb" give the header and one line, "-
    // a b".
    if (line.empty()) continue;
    text += "\n- " + line;
    any = true;
  }
  if (!any) return std::nullopt;
  return Json{{"type", "message"}, {"role", "user"}, {"content", Json::array({Json{{"type", "input_text"}, {"text", text}}})}};
}

// A call can appear as a plain record, as a raw item inside a stored response, or as both; the set
// keeps its id once. Stored responses have to be read too, or a call present just in raw form
// would be missed.
std::set<std::string> computer_call_ids(std::span<const tr::TranscriptItem> transcript) {
  std::set<std::string> ids;
  for (const auto& item : transcript) {
    if (const auto* call = tr::item_if<tr::ToolCallRecord>(&item); call && call->name == "computer")
      ids.insert(call->id);
    if (const auto* meta = std::get_if<tr::ProviderMetadata>(&item)) {
      const Json* output = meta->value.find("output");
      if (!output || !output->is_array()) continue;
      for (const auto& raw : output->get_array()) {
        const Json* cid = raw.find("call_id");
        if (is_type(raw, "computer_call") && cid && cid->is_string()) ids.insert(cid->get_string());
      }
    }
  }
  return ids;
}

namespace {

// Transcript beginnings read before and found to hold no computer call: a
// long thread's next request is told to begin with one by its buffer, and
// only its later items are read.
class ComputerFreeBeginnings {
 public:
  std::size_t known(const tr::SharedItems& transcript) {
    std::lock_guard lock(mutex_);
    std::size_t longest = 0;
    for (const auto& [mark, count] : entries_) {
      // The size test comes first, so holds_unchanged is not asked about more items than this
      // transcript has.
      if (count > longest && count <= transcript.size() && transcript.holds_unchanged(mark, count)) longest = count;
    }
    return longest;
  }

  // The items up to the last user message: those after it are the turn's
  // own, which its history may hold otherwise once it ended.
  void add(const tr::SharedItems& transcript) {
    std::size_t count = transcript.size();
    while (count > 0 && !std::holds_alternative<tr::UserMessage>(transcript[count - 1])) --count;
    // At this point count includes the last user message itself, which the next line takes off.
    // With user messages at positions 1 and 5 of 6 items, the loop stops at 5 and 4 items are
    // recorded. A count of 0 or 1 means that no user message, or nothing before it, was found.
    if (count <= 1) return;
    --count;
    tr::SharedItems::Mark mark = transcript.mark();
    std::lock_guard lock(mutex_);
    // One entry a buffer: its latest beginning.
    std::erase_if(entries_, [&](const auto& entry) {
      // Neither buffer ordering before the other means that both share one owner, so this tests
      // for the same buffer by ownership, not by address.
      return !entry.first.buffer.owner_before(mark.buffer) && !mark.buffer.owner_before(entry.first.buffer);
    });
    entries_.insert(entries_.begin(), {std::move(mark), count});
    // New entries go in at the front, so the one dropped is the one added longest ago. This keeps
    // the list, which known walks under the lock, at 16 entries at most.
    if (entries_.size() > kLimit) entries_.pop_back();
  }

 private:
  static constexpr std::size_t kLimit = 16;
  std::mutex mutex_;
  std::vector<std::pair<tr::SharedItems::Mark, std::size_t>> entries_;  // the latest first
};

ComputerFreeBeginnings& computer_free_beginnings() {
  // Never destroyed: requests may be checked on other threads at exit.
  static auto* const beginnings = new ComputerFreeBeginnings;
  return *beginnings;
}

}  // namespace

void validate_computer_request(const kelvo_api::inference_request::AgentInferenceRequest& request, const ResponsesDialect& dialect) {
  bool offered = false;
  for (const auto& t : request.tools) offered = offered || t.name == "computer";
  // Without the tool on offer, a request is done once its transcript is known to hold no computer
  // call. With it, the dialect and provider checks below apply even if no call was made yet.
  if (!offered) {
    const std::size_t from = computer_free_beginnings().known(request.transcript);
    const std::span<const tr::TranscriptItem> later(request.transcript.begin() + from, request.transcript.end());
    if (computer_call_ids(later).empty()) {
      // Recorded only after the later items were read and found free: together with the known
      // beginning that covers the whole transcript, so whatever prefix add picks is free as well.
      computer_free_beginnings().add(request.transcript);
      return;
    }
  }
  // Reads the transcript from the start, since the ids of all its computer calls are needed to
  // match the results below.
  auto ids = computer_call_ids(request.transcript);
  if (!offered && ids.empty()) return;
  if (!dialect.supports_native_computer()) {
    throw kelvo_base::Error("native computer requires an OpenAI Responses provider; it cannot be sent as a function tool");
  }
  // A separate check from the dialect: a provider under another name may speak a dialect that
  // supports the tool and is still refused here.
  if (request.model.provider != "openai") {
    throw kelvo_base::Error(
        "native computer is supported by the OpenAI API provider; the signed-in Codex endpoint does not support this tool");
  }
  for (const auto& item : request.transcript) {
    const auto* result = tr::item_if<tr::ToolResultRecord>(&item);
    // Results of other tools are skipped, and a computer call that has no result yet is not an
    // error here.
    if (!result || !ids.count(result->id)) continue;
    if (!computer_output(*result)) {
      throw kelvo_base::Error("native computer call " + result->id + " has no screenshot: " + result->result +
                              "; restore its browser session and capture an observation before continuing");
    }
  }
}

}  // namespace kelvo_ext_openai_responses
