/*
 * Translates Claude Code's client events into the engine's inference events, each input giving
 * zero or more outputs. StreamMapper keeps the state between events: text not yet closed as an
 * output item, text that a retry may repeat, hosted tool calls still open, and the session id and
 * stop reason for the end. MappedStream receives an event, runs it through on() and hands out the
 * results one at a time; when the channel closes it calls on_end() instead. finished_ marks that a
 * Result or the end was handled, so the closing steps run once.
 */
#include "kelvo_ext_claude_code/stream_mapping.hpp"

#include <cmath>
#include <limits>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_claude_code {

using kelvo_base::Json;
namespace ce = client_event;

namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Comparing against kMax - b avoids the wrap that a + b could have: for 4294967290 and 10 the
// bound is 4294967285, so the result is kMax.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) { return a > kMax - b ? kMax : a + b; }

Json metadata(const char* member, Json value) {
  return Json{{"provider", "claude-code"}, {member, std::move(value)}};
}

// The result has the same seven keys in the same order whatever arrives. A missing key, or info
// that is no object, gives a default Json value, so readers need not test for presence.
Json rate_limit_object(const Json& info) {
  Json out = Json::object();
  for (const char* key : {"status", "resetsAt", "rateLimitType", "utilization", "overageStatus", "overageResetsAt",
                          "overageDisabledReason"}) {
    const Json* value = info.is_object() ? info.find(key) : nullptr;
    out.get_object().push_back_new(key, value ? *value : Json());
  }
  return out;
}

bool is_blank(const std::optional<std::string>& text) { return !text || kelvo_base::trim(*text).empty(); }

}  // namespace

// Counts may come as integers, floating-point numbers or decimal strings. Whatever does not fit 32
// unsigned bits becomes 0, not the maximum: 12.9 gives 12, "+42" gives 42, while -1, "4294967296"
// and "1e3" give 0.
std::uint32_t number_from_usage_value(const Json& value) {
  if (auto u = value.as_u64()) return *u < (1ULL << 32) ? static_cast<std::uint32_t>(*u) : 0;
  if (auto i = value.as_i64()) return *i >= 0 && *i < (1LL << 32) ? static_cast<std::uint32_t>(*i) : 0;
  if (auto d = value.as_f64()) return std::isfinite(*d) && *d >= 0 && *d < 4294967296.0 ? static_cast<std::uint32_t>(*d) : 0;
  if (value.is_string()) {
    std::string_view text = value.get_string();
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return 0;
      // Cannot overflow 64 bits: the check below keeps n at or under kMax before each
      // multiplication.
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > kMax) return 0;
    }
    return static_cast<std::uint32_t>(n);
  }
  return 0;
}

// The prompt count includes the cache counts. With input_tokens 10, cache_read_input_tokens 90 and
// output_tokens 5, the prompt is 100, the total 105, the cached part 90 and the hit rate 0.9.
// Usage whose prompt, completion and total are all 0 gives nothing, so callers emit no event for
// it.
std::optional<ie::TokenUsage> usage_from_response(const std::optional<Json>& usage) {
  if (!usage || !usage->is_object()) return std::nullopt;
  auto sum = [&](std::initializer_list<std::string_view> keys) {
    std::uint32_t total = 0;
    // Walks the object's members and not the wanted keys, adding up each member whose name is in
    // the list; absent names simply add nothing.
    for (const auto& [key, value] : usage->get_object()) {
      for (std::string_view k : keys) {
        if (key == k) total = add_saturating(total, number_from_usage_value(value));
      }
    }
    return total;
  };
  const std::uint32_t prompt = sum({"input_tokens", "inputTokens", "prompt_tokens", "promptTokens",
                                    "cache_creation_input_tokens", "cacheCreationInputTokens",
                                    "cache_read_input_tokens", "cacheReadInputTokens"});
  const std::uint32_t cache_read = sum({"cache_read_input_tokens", "cacheReadInputTokens"});
  const std::uint32_t cache_creation = sum({"cache_creation_input_tokens", "cacheCreationInputTokens"});
  const std::uint32_t completion = sum({"output_tokens", "outputTokens", "completion_tokens", "completionTokens"});
  const std::uint32_t total = sum({"total_tokens", "totalTokens"});
  if (prompt == 0 && completion == 0 && total == 0) return std::nullopt;
  ie::TokenUsage out;
  out.prompt_tokens = prompt;
  out.completion_tokens = completion;
  // A total that was reported wins over the computed sum, even if the two differ.
  out.total_tokens = total != 0 ? total : add_saturating(prompt, completion);
  out.cached_prompt_tokens = std::min(cache_read, prompt);
  out.cache_creation_prompt_tokens = std::min(cache_creation, prompt);
  // The rate keeps its default for an empty prompt, where the division would be zero by zero.
  if (prompt != 0) out.cache_hit_rate = static_cast<double>(out.cached_prompt_tokens) / prompt;
  return out;
}

Json assistant_segment_item(const std::string& text) {
  return Json{{"type", "message"},
              {"role", "assistant"},
              {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}};
}

// Works in two passes. The first replaces the two fixed names wherever they occur; the second
// replaces "Bearer " together with the run of non-whitespace after it, so "Bearer abc failed"
// becomes "[redacted] failed".
std::string redact_error(std::string_view text) {
  auto replace_all = [](std::string s, std::string_view what) {
    std::string out;
    for (std::size_t at = 0;;) {
      const std::size_t found = s.find(what, at);
      if (found == std::string::npos) {
        out.append(s, at);
        return out;
      }
      out.append(s, at, found - at);
      out += "[redacted]";
      // The search goes on behind the match in the source text, so the inserted marker is never
      // searched and the loop always advances.
      at = found + what.size();
    }
  };
  std::string s = replace_all(replace_all(std::string(text), "ANTHROPIC_API_KEY"), "CLAUDE_CODE");
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t found = s.find("Bearer ", at);
    if (found == std::string::npos) {
      out.append(s, at);
      return out;
    }
    out.append(s, at, found - at);
    out += "[redacted]";
    // 7 is the length of "Bearer ". At the end of the text the token is empty and `end` equals the
    // size, which the final append accepts.
    std::size_t end = found + 7;
    while (end < s.size() && !kelvo_base::is_whitespace(static_cast<unsigned char>(s[end]))) ++end;
    at = end;
  }
}

// Closes the text collected so far as one message item. The exchange leaves the segment empty, so
// a second call without new text adds nothing; that lets both a tool use and the complete message
// call it.
void StreamMapper::flush_segment(std::vector<ie::InferenceEvent>& out) {
  if (segment_.empty()) return;
  out.push_back(ie::OutputItemCompleted{assistant_segment_item(std::exchange(segment_, {}))});
}

// Completes the hosted calls that are still open, so that each reported start gets its end. Their
// input never arrived, hence the empty object. The ids are remembered as completed, which keeps a
// late repeat of the tool use from opening them again.
void StreamMapper::close_hosted(std::vector<ie::InferenceEvent>& out) {
  for (auto& [id, name] : std::exchange(open_hosted_, {})) {
    completed_hosted_.insert(id);
    out.push_back(ie::HostedToolCallCompleted{id, name, "{}"});
  }
}

// After a conversation reset the stored session is dropped instead of saved, whatever id the
// stream reported.
void StreamMapper::record_session(const std::optional<std::string>& session_id) {
  if (reset_) {
    continuity::clear_session(*continuity_);
  } else {
    continuity::commit_session(*continuity_, session_id, fingerprints_);
  }
}

// Each event is handled to the end before the next one, and the order of `out` is the order the
// reader sees. A return inside the visitor only leaves the visitor; events already in `out` are
// still delivered.
std::vector<ie::InferenceEvent> StreamMapper::on(ClientEvent event) {
  std::vector<ie::InferenceEvent> out;
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ce::TextDelta>) {
          if (finished_) return;
          // With "Hello world" already streamed, a retry's "Hello " and "world" are swallowed and
          // move position_ to 6 and then 11. position_ moves only over matched text, so it stays
          // within message_ and substr cannot throw.
          if (replaying_ && std::string_view(message_).substr(position_).starts_with(e.text)) {
            position_ += e.text.size();  // a retried request repeating what it streamed
            return;
          }
          // The first delta that does not continue the old text ends the replay and is sent whole,
          // as are those after it.
          replaying_ = false;
          position_ = 0;
          message_ += e.text;
          segment_ += e.text;
          text_streamed_ = true;
          out.push_back(ie::MessageDelta{std::move(e.text), std::nullopt});
        } else if constexpr (std::is_same_v<T, ce::MessageStart>) {
          // Leftover text means that the previous message began streaming but was never completed,
          // so this start is taken for a retry. A completed message with text empties message_,
          // and the next start then counts as new.
          if (!finished_ && !message_.empty()) {
            replaying_ = true;
            position_ = 0;
          }
        } else if constexpr (std::is_same_v<T, ce::ThinkingDelta>) {
          out.push_back(ie::ReasoningDelta{std::move(e.text)});
        } else if constexpr (std::is_same_v<T, ce::ToolUse>) {
          // Text that came before the tool use has to be closed first, so that its item precedes
          // the tool's events.
          if (!finished_) flush_segment(out);
          const bool has_input = e.input.is_object() && !e.input.get_object().empty();
          if (e.name == "ToolSearch" || e.name.starts_with("mcp__kelvo__")) {
            internal_ids_.insert(e.id);  // the runtime reports the system's own tools
          } else if (e.name.starts_with("mcp__")) {
            // Recording the id makes ToolInputDelta drop the pieces of this call's input; a hosted
            // call reports its input whole, on completion.
            internal_ids_.insert(e.id);
            // The same tool use can arrive more than once, first without input and later with it.
            // A completed id is ignored, and an open one is not started twice.
            if (completed_hosted_.contains(e.id)) return;
            if (!open_hosted_.contains(e.id)) {
              open_hosted_.emplace(e.id, e.name);
              out.push_back(ie::HostedToolCallStarted{e.id, e.name});
            }
            if (has_input) {
              open_hosted_.erase(e.id);
              completed_hosted_.insert(e.id);
              out.push_back(ie::HostedToolCallCompleted{e.id, e.name, kelvo_base::to_json_string(e.input)});
            }
          } else if (has_input) {
            // Tools outside MCP are reported only once their input is there; a tool use with empty
            // input emits nothing here.
            out.push_back(ie::ToolCallCompleted{e.id, e.name, kelvo_base::to_json_string(e.input)});
          }
        } else if constexpr (std::is_same_v<T, ce::ToolInputDelta>) {
          if (!internal_ids_.contains(e.id)) out.push_back(ie::ToolCallDelta{e.id, std::move(e.piece)});
        } else if constexpr (std::is_same_v<T, ce::ToolResult>) {
          // A result for a call still open is what completes it, with an empty object in place of
          // the input that was never seen. Results for other ids, including hosted calls completed
          // earlier by their input, go out as metadata.
          if (auto open = open_hosted_.find(e.id); open != open_hosted_.end()) {
            std::string name = std::move(open->second);
            open_hosted_.erase(open);
            completed_hosted_.insert(e.id);
            out.push_back(ie::HostedToolCallCompleted{e.id, std::move(name), "{}"});
          } else {
            out.push_back(ie::ProviderMetadata{metadata(
                "toolResult", Json{{"toolUseId", e.id}, {"isError", e.is_error}, {"content", e.content.value_or(Json())}})});
          }
        } else if constexpr (std::is_same_v<T, ce::RateLimit>) {
          out.push_back(ie::ProviderMetadata{metadata("rateLimit", rate_limit_object(e.info))});
        } else if constexpr (std::is_same_v<T, ce::AssistantMessage>) {
          if (finished_) return;
          if (auto usage = usage_from_response(e.usage)) {
            // A zero prompt count does not replace the last known one, because the Result branch
            // needs a nonzero value to work out the context size.
            if (usage->prompt_tokens != 0) last_prompt_tokens_ = usage->prompt_tokens;
            last_completion_tokens_ = usage->completion_tokens;
            out.push_back(*usage);
          }
          // Serves streams without partial text. Where deltas were sent, the complete message
          // repeats them and must not reach the reader again.
          if (!e.text.empty() && !text_streamed_) {
            segment_ += e.text;
            out.push_back(ie::MessageDelta{e.text, std::nullopt});
          }
          flush_segment(out);
          if (!e.text.empty()) {
            // Taken only from messages with text. These values back up a Result that lacks them,
            // and are all on_end() has if no Result comes.
            session_id_ = e.session_id;
            stop_reason_ = e.stop_reason;
            message_.clear();
            position_ = 0;
            replaying_ = false;
          }
        } else if constexpr (std::is_same_v<T, ce::Result>) {
          if (finished_) return;
          close_hosted(out);
          if (auto usage = usage_from_response(e.usage)) {
            if (last_prompt_tokens_ != 0) {
              // The context size comes from the last assistant message's counts, not from the
              // Result's own usage: a last prompt of 1000 with 50 completion tokens gives 1050.
              usage->context_tokens = add_saturating(last_prompt_tokens_, last_completion_tokens_);
            }
            out.push_back(*usage);
          }
          finished_ = true;
          const std::optional<std::string> session = is_blank(e.session_id) ? session_id_ : e.session_id;
          // The session is recorded before CompletionMetadata is returned, so a reader that sees
          // the completion can already rely on the record.
          record_session(session);
          out.push_back(ie::CompletionMetadata{e.stop_reason ? e.stop_reason : stop_reason_, session});
        } else if constexpr (std::is_same_v<T, ce::ConversationReset>) {
          // The flag has to outlast the clearing done here, or the Result that follows would
          // commit the session again.
          reset_ = true;
          continuity::clear_session(*continuity_);
          out.push_back(ie::ProviderMetadata{metadata(
              "conversationReset", Json{{"newConversationId", e.new_conversation_id}, {"sessionId", e.session_id}})});
        } else if constexpr (std::is_same_v<T, ce::Error>) {
          continuity::clear_session(*continuity_);
          out.push_back(ie::InferenceFailure{redact_error(e.text)});
        }
      },
      event);
  return out;
}

// Closes a stream that ended without a Result. After a Result it adds nothing. With neither a
// session id nor a stop reason known, open hosted calls are still completed, but no completion is
// reported and the session record is left as it is.
std::vector<ie::InferenceEvent> StreamMapper::on_end() {
  std::vector<ie::InferenceEvent> out;
  if (finished_) return out;
  finished_ = true;
  close_hosted(out);
  if (!session_id_ && !stop_reason_) return out;
  record_session(session_id_);
  out.push_back(ie::CompletionMetadata{stop_reason_, session_id_});
  return out;
}

namespace {

class MappedStream final : public kelvo_api::inference_engine::InferenceEventStream {
 public:
  MappedStream(kelvo_base::UnboundedReceiver<ClientEvent> events, StreamMapper mapper, std::function<void()> on_drop)
      : events_(std::move(events)), mapper_(std::move(mapper)), on_drop_(std::move(on_drop)) {}
  // The callback runs only if the stream is dropped before the channel was seen to end, which is
  // when the sending side may still be at work.
  ~MappedStream() override {
    if (!ended_ && on_drop_) on_drop_();
  }

  kelvo_base::Task<std::optional<ie::InferenceEvent>> next() override {
    for (;;) {
      // Queued events go first, even after the end, because on_end() may have left some. An event
      // that maps to nothing, such as a replayed delta, makes the loop receive again instead of
      // returning empty, which would tell the reader that the stream is over.
      if (!ready_.empty()) {
        ie::InferenceEvent event = std::move(ready_.front());
        ready_.erase(ready_.begin());
        co_return event;
      }
      if (ended_) co_return std::nullopt;
      // Cancelled, the receive leaves the event queued.
      auto receiving = events_.recv();
      std::optional<ClientEvent> event = co_await std::move(receiving);
      if (!event) {
        ended_ = true;
        ready_ = mapper_.on_end();
      } else {
        ready_ = mapper_.on(std::move(*event));
      }
    }
  }

 private:
  kelvo_base::UnboundedReceiver<ClientEvent> events_;
  StreamMapper mapper_;
  std::function<void()> on_drop_;
  std::vector<ie::InferenceEvent> ready_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<kelvo_api::inference_engine::InferenceEventStream> map_stream_events(
    kelvo_base::UnboundedReceiver<ClientEvent> events, std::shared_ptr<continuity::SessionContinuity> continuity,
    std::vector<std::uint64_t> fingerprints, std::function<void()> on_drop) {
  return std::make_unique<MappedStream>(std::move(events), StreamMapper(std::move(continuity), std::move(fingerprints)),
                                        std::move(on_drop));
}

}  // namespace kelvo_ext_claude_code
