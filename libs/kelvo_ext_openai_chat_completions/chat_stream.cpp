/*
 * Turns the frames of one streamed answer into inference events and builds the metadata record of
 * the round. ChatCompletionsEventStream reads one frame per pump, hands it to ChatStreamState and
 * queues the events that come back; the state gathers usage, reasoning, tool call pieces and the
 * written chunks across frames. Text and reasoning go out as they arrive, while a tool call is
 * held back until its id and name are known. finish() must come last, and only after a finish
 * reason or "[DONE]", because it completes the open calls and moves the record out of the state.
 */
#include "kelvo_ext_openai_chat_completions/chat_stream.hpp"

#include <deque>
#include <limits>
#include <utility>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_openai_chat_completions/chat_request.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_http_kit/queued_stream.hpp"

namespace kelvo_ext_openai_chat_completions {

using kelvo_base::Json;
namespace ev = kelvo_api::inference_events;
namespace pe = kelvo_api::provider_error;

namespace {

bool is_blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

// Gives no value for an absent member, a non-integer or a number past 32 bits, so 4294967295 is
// read and 4294967296 counts as not reported instead of being cut down.
std::optional<std::uint32_t> token_count(const Json* value) {
  if (value == nullptr) return std::nullopt;
  auto v = value->as_u64();
  if (!value->is_integer() || !v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The order of the keys is their priority. A key with an unusable value is passed over for the
// next one, but a 0 is a real count and ends the search.
std::optional<std::uint32_t> first_count(const Json& usage, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (auto v = token_count(usage.find(k))) return v;
  }
  return std::nullopt;
}

const Json* pointer(const Json& value, std::string_view a, std::string_view b) {
  const Json* x = value.find(a);
  return x ? x->find(b) : nullptr;
}

// Gives nothing when none of the three counts is usable, so the caller keeps what it had. With
// prompt 100, completion 20 and no total, the total becomes 120; a reported total is taken as it
// is, even if it differs from the sum.
std::optional<TokenUsage> read_usage(const Json& usage) {
  auto prompt = first_count(usage, {"prompt_tokens", "input_tokens", "promptTokens", "inputTokens"});
  auto completion = first_count(usage, {"completion_tokens", "output_tokens", "completionTokens", "outputTokens"});
  auto total = first_count(usage, {"total_tokens", "totalTokens"});
  if (!prompt && !completion && !total) return std::nullopt;
  auto cached = token_count(pointer(usage, "prompt_tokens_details", "cached_tokens"));
  if (!cached) cached = token_count(pointer(usage, "input_tokens_details", "cached_tokens"));
  TokenUsage out;
  out.prompt_tokens = prompt.value_or(0);
  out.completion_tokens = completion.value_or(0);
  out.total_tokens = total ? *total : kelvo_base::saturating_add(out.prompt_tokens, out.completion_tokens);
  // A zero prompt would make the rate a division by zero. The cached count is capped at the
  // prompt, so the rate stays within 0 and 1: 40 cached of 100 gives 0.4, and 130 cached of 100
  // gives 1.0.
  if (out.prompt_tokens > 0) {
    out.cached_prompt_tokens = std::min(cached.value_or(0), out.prompt_tokens);
    out.cache_hit_rate = static_cast<double>(out.cached_prompt_tokens) / static_cast<double>(out.prompt_tokens);
  }
  return out;
}

bool string_or_absent(const Json* v, bool allow_null) {
  return v == nullptr || v->is_string() || (allow_null && v->is_null());
}

// An absent or non-string member reads as empty text, which lets the merge below join two pieces
// without checking either.
std::string string_of(const Json* v) {
  if (v == nullptr) return {};
  if (auto s = v->as_str()) return std::string(*s);
  return {};
}

constexpr std::string_view kChunksOpening = "{\"chunks\":[";

Json parse_chunk(std::string_view data) {
  try {
    return kelvo_base::parse_json(data);
  } catch (const std::exception& e) {
    // The parser's message alone ("syntax error at line 1 column 1") would
    // not say what it was reading.
    throw pe::ProviderFailureError(pe::ProviderFailure::make(
        pe::ProviderFailureKind::Protocol, std::string("invalid event in the response stream: ") + e.what()));
  }
}

// The first chunk brings the opening with it and later ones a comma, so after chunks A and B the
// record is {"chunks":[A,B with the array still open. finish() closes it.
void write_chunk(kelvo_base::WrittenText& record, const Json& chunk) {
  record.append_json(record.empty() ? kChunksOpening : std::string_view(","), chunk);
}

}  // namespace

ChatStreamState::ChatStreamState(std::shared_ptr<const kelvo_api::tool_schema::ToolNameMapper> names,
                                 std::uint32_t prompt_estimate, bool skip_blank, bool estimate)
    : tool_names(std::move(names)),
      prompt_token_estimate(prompt_estimate),
      skip_blank_deltas(skip_blank),
      estimate_usage(estimate) {}

std::string ChatStreamState::canonical_name(const std::string& api_name) const {
  return tool_names ? tool_names->canonical_name(api_name) : api_name;
}

// "[DONE]" only sets the flag and gives no events; the closing events come from finish(), which
// the owner of the state calls.
std::vector<InferenceEvent> ChatStreamState::push_sse_frame(const kelvo_api::sse::SseFrame& frame) {
  auto data = kelvo_base::trim(frame.data);
  if (data == "[DONE]") {
    saw_done = true;
    return {};
  }
  return push_sse_data(data);
}

std::vector<InferenceEvent> ChatStreamState::push_sse_frame(kelvo_api::sse::SseFrame&& frame) {
  const std::string_view data = kelvo_base::trim(frame.data);
  // Neither an empty frame nor "[DONE]" is JSON, so both must be turned aside before the parser,
  // which would fail them as protocol errors.
  if (data.empty() || data == "[DONE]") return push_sse_frame(std::as_const(frame));
  Json parsed_chunk = parse_chunk(data);
  // `data` is a view into this text and must not be used from here on. Swapping with a fresh
  // string gives the buffer back, which clear() need not do.
  std::string().swap(frame.data);
  return push_chunk(std::move(parsed_chunk));
}

// Expects data already trimmed, as push_sse_frame passes it: "[DONE]" is compared exactly, and
// with a space before it would go to the parser.
std::vector<InferenceEvent> ChatStreamState::push_sse_data(std::string_view data) {
  std::vector<InferenceEvent> out;
  if (data.empty()) return out;
  if (data == "[DONE]") {
    saw_done = true;
    return out;
  }
  return push_chunk(parse_chunk(data));
}

std::vector<InferenceEvent> ChatStreamState::push_frame(ChatFrame&& frame) {
  if (frame.chunk) return push_chunk(std::move(*frame.chunk));
  kelvo_api::sse::SseFrame plain;
  plain.data = std::move(frame.data);
  return push_sse_frame(std::move(plain));
}

// Applies one chunk to the state and returns its events in a fixed order: reasoning, text, tool
// calls, then the calls completed by a finish reason. Members of an unexpected type are ignored,
// not failed. The chunk must be written to the record first, since push_tool_call_piece moves
// argument text out of the tree.
std::vector<InferenceEvent> ChatStreamState::push_chunk(Json parsed_chunk) {
  std::vector<InferenceEvent> out;
  // Kept for the round's metadata as its compact text, the tree dropped
  // with this frame.
  write_chunk(chunks_record, parsed_chunk);
  Json& chunk = parsed_chunk;  // written already: a tool call's pieces are taken from it
  if (const Json* id = chunk.find("id"); id && id->is_string()) response_id = id->get_string();
  // Read before the choices are looked at, because a chunk may carry usage with an empty "choices"
  // array. A later usage replaces the earlier one and is not added to it; one without usable
  // counts changes nothing.
  if (const Json* u = chunk.find("usage"); u && u->is_object()) {
    if (auto parsed = read_usage(*u)) usage = std::move(parsed);
  }

  Json* choices = chunk.find("choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return out;
  Json& choice = choices->get_array().front();
  if (Json* delta = choice.find("delta"); delta && delta->is_object()) {
    // Only the first non-empty key of the three is used per chunk, so text repeated under two
    // names is not taken twice.
    for (std::string_view key : {"reasoning_content", "reasoning", "reasoning_text"}) {
      const Json* r = delta->find(key);
      if (r == nullptr || !r->as_str() || r->as_str()->empty()) continue;
      std::string text(*r->as_str());
      // The name seen first is kept for the whole answer, even if later chunks use another of the
      // three.
      if (!reasoning_field) reasoning_field = std::string(key);
      reasoning_text += text;
      // A blank delta is already in reasoning_text by now; skipping it only keeps it out of the
      // events and the token estimate.
      if (!(skip_blank_deltas && is_blank(text))) {
        if (estimate_usage) {
          completion_token_estimate = kelvo_base::saturating_add(completion_token_estimate, text_token_estimate(text.size()));
        }
        out.emplace_back(ev::ReasoningDelta{std::move(text)});
      }
      break;
    }
    if (const Json* o = delta->find("reasoning_opaque"); o && o->as_str() && !o->as_str()->empty()) {
      reasoning_opaque = std::string(*o->as_str());
    }
    if (const Json* details = delta->find("reasoning_details"); details && details->is_array()) {
      for (const auto& entry : details->get_array()) merge_reasoning_detail(entry);
    }
    if (const Json* c = delta->find("content"); c && c->as_str() && !c->as_str()->empty()) {
      std::string text(*c->as_str());
      if (!(skip_blank_deltas && is_blank(text))) {
        // Each delta is rounded up by itself, so the sum can exceed the estimate of the joined
        // text: two deltas of 5 bytes count 2 + 2 = 4, while 10 bytes at once would count 3.
        if (estimate_usage) {
          completion_token_estimate = kelvo_base::saturating_add(completion_token_estimate, text_token_estimate(text.size()));
        }
        out.emplace_back(ev::MessageDelta{std::move(text), std::nullopt});
      }
    }
    if (Json* calls = delta->find("tool_calls"); calls && calls->is_array()) {
      // Collected apart from `out`, whose text was counted above, so that the estimate adds the
      // argument bytes of this chunk's calls alone.
      std::vector<InferenceEvent> call_events;
      for (auto& entry : calls->get_array()) push_tool_call_piece(entry, call_events);
      for (auto& e : call_events) {
        if (estimate_usage) {
          if (const auto* d = std::get_if<ev::ToolCallDelta>(&e)) {
            completion_token_estimate =
                kelvo_base::saturating_add(completion_token_estimate, text_token_estimate(d->arguments_delta.size()));
          }
        }
        out.push_back(std::move(e));
      }
    }
  }
  // Handled after the delta, because the same chunk may hold the last piece of a call, and a
  // completed call takes no more.
  if (const Json* f = choice.find("finish_reason"); f && f->as_str() && !f->as_str()->empty()) {
    finish_reason = std::string(*f->as_str());
    flush_completed_tool_calls(out);
  }
  return out;
}

// Adds one piece to the call with its index and emits what can be told so far. Id, name and
// arguments may come in separate pieces: until both id and name are there, arguments are only
// stored, and the start then sends everything stored as one delta.
void ChatStreamState::push_tool_call_piece(Json& entry, std::vector<InferenceEvent>& out) {
  // Pieces without a usable index all go to call 0.
  std::uint64_t index = 0;
  if (const Json* i = entry.find("index"); i && i->is_integer() && i->as_u64()) index = *i->as_u64();
  auto& call = tool_calls[index];
  // The arguments have moved into the completed event, so a late piece would start a second,
  // partial text.
  if (call.completed) return;
  // An empty id, like an empty name below, does not overwrite the one from an earlier piece.
  if (const Json* id = entry.find("id"); id && id->as_str() && !id->as_str()->empty()) call.id = std::string(*id->as_str());
  Json* function = entry.find("function");
  if (function && function->is_object()) {
    if (const Json* n = function->find("name"); n && n->as_str() && !n->as_str()->empty()) {
      call.name = std::string(*n->as_str());
    }
    if (Json* a = function->find("arguments"); a && a->is_string()) {
      std::string& piece = a->get_string();
      if (!piece.empty()) {
        kelvo_base::SharedText text;
        if (call.arguments.empty() && call.whole.empty()) {
          // The first piece: kept as it is, shared with its delta event.
          call.whole = kelvo_base::SharedText(std::move(piece));
          text = call.whole;
        } else {
          // The second piece ends the sharing: with {"a": in `whole` and 1} arriving, `arguments`
          // becomes {"a":1} and `whole` is emptied. At most one of the two holds text at a time.
          if (!call.whole.empty()) {
            call.arguments = call.whole.str();
            call.whole.clear();
          }
          // The append copies the piece and must come before the move into the delta's text, which
          // leaves it unspecified.
          call.arguments += piece;
          text = kelvo_base::SharedText(std::move(piece));
        }
        if (call.started && call.id) out.emplace_back(ev::ToolCallDelta{*call.id, std::move(text)});
      }
    }
  }
  // Runs after the arguments are stored, so a piece that brings id, name and arguments together
  // gives one start and one delta, not two deltas.
  if (!call.started && call.id && call.name) {
    call.started = true;
    out.emplace_back(ev::ToolCallStarted{*call.id, canonical_name(*call.name)});
    if (!call.whole.empty()) {
      out.emplace_back(ev::ToolCallDelta{*call.id, call.whole});
    } else if (!call.arguments.empty()) {
      out.emplace_back(ev::ToolCallDelta{*call.id, call.arguments});
    }
  }
}

// Completes the open calls in ascending index order. A call still lacking its id or name is passed
// over and gives no completed event. Running it again is harmless to finished calls, which
// `completed` shuts out; finish() relies on this after a finish reason has already flushed them.
void ChatStreamState::flush_completed_tool_calls(std::vector<InferenceEvent>& out) {
  for (auto& [index, call] : tool_calls) {
    if (call.completed || !call.id || !call.name) continue;
    std::string canonical = canonical_name(*call.name);
    // A completed call takes no more pieces: its arguments move into the event.
    kelvo_base::SharedText arguments =
        call.whole.empty() ? kelvo_base::SharedText(std::move(call.arguments)) : std::move(call.whole);
    call.arguments.clear();
    call.whole.clear();
    if (!call.started) {
      call.started = true;
      out.emplace_back(ev::ToolCallStarted{*call.id, canonical});
      if (!arguments.empty()) out.emplace_back(ev::ToolCallDelta{*call.id, arguments});
    }
    call.completed = true;
    out.emplace_back(ev::ToolCallCompleted{*call.id, canonical, std::move(arguments)});
  }
}

// Two entries differ only where both give a value and the values disagree. Index 0 against index 1
// is another slot, but index 0 against no index is the same one, since a continuing piece may
// leave out its index or id.
bool same_reasoning_detail_slot(const Json& last, const Json& next) {
  const Json* a = last.find("index");
  const Json* b = next.find("index");
  if (a && b && !a->is_null() && !b->is_null() && !(*a == *b)) return false;
  const Json* x = last.find("id");
  const Json* y = next.find("id");
  if (x && y && x->as_str() && y->as_str() && !x->as_str()->empty() && !y->as_str()->empty() &&
      *x->as_str() != *y->as_str()) {
    return false;
  }
  return true;
}

// Fills in only what `last` lacks; values it already has win over those of `next`. A null id or
// index counts as lacking, and so does an empty format.
void fill_common_reasoning_detail_fields(Json& last, const Json& next) {
  auto& obj = last.get_object();
  const Json* id = next.find("id");
  if ((!last.find("id") || last.find("id")->is_null()) && id && !id->is_null()) obj.insert_or_assign("id", *id);
  const Json* format = next.find("format");
  const Json* last_format = last.find("format");
  bool last_has = last_format && last_format->as_str() && !last_format->as_str()->empty();
  if (!last_has && format && format->as_str() && !format->as_str()->empty()) obj.insert_or_assign("format", *format);
  const Json* index = next.find("index");
  if ((!last.find("index") || last.find("index")->is_null()) && index && !index->is_null()) {
    obj.insert_or_assign("index", *index);
  }
}

// Joins a streamed reasoning detail to the last one kept, or keeps it as a new entry. An entry of
// unknown type or wrong shape is dropped without failing the answer, though its chunk is already
// in the record. Only the last entry is compared, so indexes 0, 1, 0 give three entries and the
// order of arrival is kept.
void ChatStreamState::merge_reasoning_detail(const Json& entry) {
  if (!entry.is_object()) return;
  if (!string_or_absent(entry.find("id"), true) || !string_or_absent(entry.find("format"), false)) return;
  if (const Json* i = entry.find("index"); i && !i->is_number()) return;
  const Json* type = entry.find("type");
  if (type == nullptr || !type->is_string()) return;
  const std::string& t = type->get_string();
  if (t == "reasoning.encrypted") {
    if (!entry.find("data") || !entry.find("data")->is_string()) return;
  } else if (t == "reasoning.summary") {
    if (!entry.find("summary") || !entry.find("summary")->is_string()) return;
  } else if (t == "reasoning.text") {
    if (!entry.find("text") || !entry.find("text")->is_string()) return;
    if (!string_or_absent(entry.find("signature"), true)) return;
  } else {
    return;
  }
  if (!reasoning_details.empty()) {
    Json& last = reasoning_details.back();
    const Json* last_type = last.find("type");
    bool same_type = last_type && last_type->as_str() == std::string_view(t);
    // Encrypted entries match neither branch below and are appended whole: their data is never
    // joined.
    if (same_type && same_reasoning_detail_slot(last, entry)) {
      if (t == "reasoning.summary") {
        last.get_object().insert_or_assign("summary", string_of(last.find("summary")) + string_of(entry.find("summary")));
        fill_common_reasoning_detail_fields(last, entry);
        return;
      }
      if (t == "reasoning.text") {
        last.get_object().insert_or_assign("text", string_of(last.find("text")) + string_of(entry.find("text")));
        std::string last_sig = string_of(last.find("signature"));
        std::string new_sig = string_of(entry.find("signature"));
        // The first non-empty signature stays; later ones do not replace or extend it.
        if (last_sig.empty() && !new_sig.empty()) last.get_object().insert_or_assign("signature", new_sig);
        fill_common_reasoning_detail_fields(last, entry);
        return;
      }
    }
  }
  reasoning_details.push_back(entry);
}

// Gives the closing events in order: calls still open, usage, the metadata record, then
// completion. It moves reasoning_details and chunks_record away, so it can give the full record
// only once.
std::vector<InferenceEvent> ChatStreamState::finish() {
  std::vector<InferenceEvent> out;
  flush_completed_tool_calls(out);
  if (usage) {
    // Reported usage wins over the estimate, and with neither no usage event is sent. The estimate
    // counts at least 1 completion token, even for an answer without any text.
    out.emplace_back(*usage);
  } else if (estimate_usage) {
    TokenUsage u;
    u.prompt_tokens = prompt_token_estimate;
    u.completion_tokens = std::max<std::uint32_t>(1, completion_token_estimate);
    u.total_tokens = kelvo_base::saturating_add(u.prompt_tokens, u.completion_tokens);
    if (u.prompt_tokens > 0) u.cache_hit_rate = 0.0;
    out.emplace_back(u);
  }
  // The record is {"chunks":[…], the rest}: the members after the chunks
  // are written as the tree writer writes an object and joined on.
  kelvo_base::JsonObject rest;
  if (!reasoning_details.empty()) {
    Json details = Json::array();
    for (auto& d : reasoning_details) details.push_back(std::move(d));
    rest.insert_or_assign("reasoning_details", std::move(details));
  }
  if (reasoning_opaque) rest.insert_or_assign("reasoning_opaque", *reasoning_opaque);
  if (reasoning_field) rest.insert_or_assign("reasoning_field", *reasoning_field);
  if (!reasoning_text.empty()) rest.insert_or_assign("reasoning", reasoning_text);
  kelvo_base::WrittenText record = std::move(chunks_record);
  // Without a single chunk the opening was never written, so it is added here and the record still
  // reads {"chunks":[]}.
  std::string end = record.empty() ? std::string(kChunksOpening) : std::string();
  end += ']';
  std::vector<std::string> keys{"chunks"};
  if (rest.empty()) {
    end += '}';
  } else {
    // The names must be taken before `rest` is moved into the writer; they follow "chunks" in the
    // order the members are written.
    for (const auto& member : rest) keys.push_back(member.first);
    std::string members;
    kelvo_base::write_json(members, Json(std::move(rest)));
    end += ',';
    // Starting at 1 drops the object's own opening brace, while its closing brace ends the record:
    // {"reasoning":"ab"} is joined on as ],"reasoning":"ab"}.
    end.append(members, 1);
  }
  record.append(end);
  out.emplace_back(ev::ProviderMetadata{kelvo_base::SharedJson::from_written(std::move(record), true, std::move(keys))});
  out.emplace_back(ev::CompletionMetadata{finish_reason, response_id});
  return out;
}

namespace {

// Joins the frame reader to the state and passes the events on through the base class's queue.
// Each path that ends the stream calls end(), whether by failure, a closed body or "[DONE]".
class ChatCompletionsEventStream final : public kelvo_http_kit::QueuedEventStream {
 public:
  ChatCompletionsEventStream(std::unique_ptr<kelvo_api::sse::ByteChunkStream> body, ChatStreamState state,
                             std::vector<Json> retry_records)
      : frames_(std::move(body)), state_(std::move(state)) {
    // Queued at construction, so these come before any event of the answer.
    for (auto& r : retry_records) queue_.emplace_back(ev::ProviderMetadata{std::move(r)});
  }

 private:
  // Handles one frame, which may add no events at all. A finish reason alone does not end the
  // stream: reading goes on to "[DONE]" or the end of the body, so a usage chunk sent after it is
  // still taken in.
  kelvo_base::Task<void> pump() override {
    std::optional<ChatFrame> frame;
    std::exception_ptr failure;
    try {
      frame = co_await frames_.next();
    } catch (...) {
      // Carried out of the handler so that the stream is ended before the failure is thrown on.
      failure = std::current_exception();
    }
    if (failure) {
      end();
      rethrow_body_failure(failure);
    }
    if (!frame) {
      end();
      // Checked before finish(), which would otherwise report calls with cut arguments as
      // completed.
      if (!state_.saw_terminal()) {
        throw pe::ProviderFailureError(pe::ProviderFailure::make(pe::ProviderFailureKind::StreamInterrupted, kChatStreamCutText));
      }
      for (auto& e : state_.finish()) queue_.push_back(std::move(e));
      co_return;
    }
    std::vector<InferenceEvent> events;
    try {
      events = state_.push_frame(std::move(*frame));
    } catch (...) {
      // A frame that cannot be parsed ends the stream too, before its error goes to the reader.
      end();
      throw;
    }
    for (auto& e : events) queue_.push_back(std::move(e));
    // "[DONE]" is the answer's end: a body the server keeps open after it
    // must not hold up the turn, and is read aside for the connection's sake.
    if (state_.saw_done) {
      frames_.finish_in_background();
      end();
      for (auto& e : state_.finish()) queue_.push_back(std::move(e));
    }
  }

  // A body that broke off is an interrupted stream, which the runtime may
  // retry; cancellation and classified failures pass through.
  [[noreturn]] static void rethrow_body_failure(std::exception_ptr failure) {
    // An exception of neither type below matches no handler and leaves unchanged.
    try {
      std::rethrow_exception(failure);
    } catch (const pe::ProviderFailureError&) {
      throw;
    } catch (const kelvo_http_kit::HttpError& e) {
      throw pe::ProviderFailureError(pe::ProviderFailure::make(
          pe::ProviderFailureKind::StreamInterrupted, std::string("Chat Completions stream interrupted: ") + e.what()));
    }
  }

  ChatFrameStream frames_;
  ChatStreamState state_;
};

}  // namespace

kelvo_api::inference_engine::InferenceEventStreamPtr stream_chat_completions(
    std::unique_ptr<kelvo_api::sse::ByteChunkStream> body,
    std::shared_ptr<const kelvo_api::tool_schema::ToolNameMapper> tool_names, std::uint32_t prompt_token_estimate,
    bool skip_blank_deltas, bool estimate_usage, std::vector<Json> retry_records) {
  return std::make_unique<ChatCompletionsEventStream>(
      std::move(body), ChatStreamState(std::move(tool_names), prompt_token_estimate, skip_blank_deltas, estimate_usage),
      std::move(retry_records));
}

}  // namespace kelvo_ext_openai_chat_completions
