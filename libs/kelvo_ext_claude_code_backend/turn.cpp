/*
 * Builds up one stored turn from three sources and queues an event for each visible change. Hook
 * events pass through observe, which sends text and tool calls to helpers that update turn_.items
 * and the queue together. A stop only records outcome_; check_completion hands it out once the
 * screen has stayed idle, and can also end a turn from the screen alone. Usage comes from a cursor
 * that reads the transcript incrementally and works only after admitted has fixed its starting
 * offset and saved the screen's lines as a baseline. close then stamps the final status.
 */
#include "kelvo_ext_claude_code_backend/turn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_ext_claude_code_backend/store.hpp"

namespace kelvo_ext_claude_code_backend::turn {

using kelvo_base::Json;
namespace fs = std::filesystem;
namespace item = be::history_item;
namespace ev = be::backend_event;

namespace {

// Bounds in bytes (8 MiB) what a single UsageCursor::read holds in memory.
constexpr std::size_t kMaxTranscriptRead = 8388608;

// Gives nothing for an absent member or a value above 4294967295 instead of clamping it, so
// callers can tell "not usable" from a real zero.
std::optional<std::uint32_t> u32(const Json* value) {
  if (value == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> n = value->as_u64();
  if (!n || !value->is_integer() || *n > 4294967295u) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// (message id, usage) of an assistant record of the main conversation.
std::optional<std::pair<std::string, ClaudeUsage>> transcript_usage(std::string_view line) {
  Json record;
  try {
    record = kelvo_base::parse_json(line);
  } catch (const std::exception&) {
    // a line that is not JSON carries no usage
    return std::nullopt;
  }
  if (!record.is_object()) return std::nullopt;
  const Json* type = record.find("type");
  if (!type || !type->is_string()) return std::nullopt;
  const Json* sidechain = record.find("isSidechain");
  // An absent flag counts as the main conversation, but one of the wrong type rejects the record.
  if (sidechain && !sidechain->is_bool()) return std::nullopt;
  const Json* message = record.find("message");
  if (!message || !message->is_object()) return std::nullopt;
  const Json* id = message->find("id");
  const Json* usage = message->find("usage");
  if (!id || !id->is_string() || !usage || !usage->is_object()) return std::nullopt;
  if (type->get_string() != "assistant" || (sidechain && sidechain->get_bool())) return std::nullopt;
  ClaudeUsage out;
  const auto input = u32(usage->find("input_tokens"));
  const auto output = u32(usage->find("output_tokens"));
  if (!input || !output) return std::nullopt;
  out.input = *input;
  out.output = *output;
  // Cache counts are optional: missing or null leaves 0, while a present but malformed value drops
  // the whole record rather than reporting half of it.
  for (auto [key, field] : {std::pair{"cache_creation_input_tokens", &out.cache_creation},
                            std::pair{"cache_read_input_tokens", &out.cache_read}}) {
    const Json* v = usage->find(key);
    if (v && !v->is_null()) {
      const auto n = u32(v);
      if (!n) return std::nullopt;
      *field = *n;
    }
  }
  if (const Json* details = usage->find("output_tokens_details"); details && !details->is_null()) {
    if (!details->is_object()) return std::nullopt;
    // Takes part in the comparison of ClaudeUsage, so a record that gains details counts as
    // changed even when it names no thinking tokens.
    out.has_details = true;
    if (const Json* thinking = details->find("thinking_tokens"); thinking && !thinking->is_null()) {
      out.thinking = u32(thinking);
      if (!out.thinking) return std::nullopt;
    }
  }
  using kelvo_base::saturating_add;
  const std::uint32_t prompt = saturating_add(saturating_add(out.input, out.cache_creation), out.cache_read);
  // An all-zero record is dropped here; otherwise it would overwrite earlier counts kept under the
  // same message id.
  if (out.output == 0 && prompt == 0) return std::nullopt;
  return std::pair{id->get_string(), out};
}

}  // namespace

std::string tool_text(const Json& value) {
  std::string text = value.is_string() ? value.get_string() : kelvo_base::to_json_string(value);
  if (text.size() <= kMaxToolText) return text;
  // Cutting at a character boundary keeps the UTF-8 valid. The ellipsis adds three bytes on top,
  // so the result can reach 32771 bytes.
  text.resize(kelvo_base::floor_char_boundary(text, kMaxToolText));
  return text + "\u2026";
}

// Forgets the messages counted so far; the next read starts at this byte offset, so totals cover
// only what lies after it.
void UsageCursor::reset(std::optional<fs::path> path, std::uint64_t offset) {
  messages_.clear();
  skipping_ = false;
  path_ = std::move(path);
  offset_ = offset;
}

std::optional<UsageCursor::Reading> UsageCursor::read(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  // If reset had no path, the first one offered is adopted; any other path then yields nothing
  // until the next reset.
  if (!path_) path_ = *path;
  if (*path_ != *path) return std::nullopt;
  kelvo_base::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string data;
  char buffer[65536];
  bool failed = false;
  while (data.size() < kMaxTranscriptRead) {
    // Reads by explicit position, since offset_ moves only when a whole line has been consumed
    // below.
    const ssize_t n = ::pread(fd.get(), buffer, std::min(sizeof buffer, kMaxTranscriptRead - data.size()),
                              static_cast<off_t>(offset_ + data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  bool changed = false;
  std::string_view rest(data);
  for (;;) {
    const std::size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline + 1);
    // Only complete lines advance the offset: for "aaa\nbb" it grows by 4, and "bb" is read again
    // next time together with its remainder.
    offset_ += newline + 1;
    // An earlier read stopped inside this line, so what precedes the line feed is a tail and not a
    // record to parse.
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    auto usage = transcript_usage(line);
    if (!usage) continue;
    // Several records may carry the same message id. The latest replaces the earlier one, so a
    // message's tokens are not added twice.
    auto same = std::find_if(messages_.begin(), messages_.end(),
                             [&](const auto& m) { return m.first == usage->first; });
    if (same == messages_.end()) {
      messages_.push_back(std::move(*usage));
      changed = true;
    } else if (!(same->second == usage->second)) {
      same->second = usage->second;
      changed = true;
    }
  }
  if (failed) return std::nullopt;
  if (!rest.empty() && data.size() >= kMaxTranscriptRead) {
    // An overlong line: consume this piece and ignore the rest of it.
    offset_ += rest.size();
    skipping_ = true;
  }
  if (!changed) return std::nullopt;
  Reading reading;
  using kelvo_base::saturating_add;
  // Sums all messages since reset, so a Reading is the running total and not the increase since
  // the last one.
  for (const auto& [id, u] : messages_) {
    const std::uint32_t prompt = saturating_add(saturating_add(u.input, u.cache_creation), u.cache_read);
    be::TokenUsage one;
    one.prompt_tokens = prompt;
    one.completion_tokens = u.output;
    one.total_tokens = saturating_add(prompt, u.output);
    one.cached_prompt_tokens = u.cache_read;
    one.cache_creation_prompt_tokens = u.cache_creation;
    // Share of the prompt served from cache: input 10, creation 200 and read 3000 give 3000 /
    // 3210, about 0.93. The guard avoids dividing by zero.
    if (prompt > 0) one.cache_hit_rate = static_cast<double>(u.cache_read) / static_cast<double>(prompt);
    one.context_tokens = saturating_add(prompt, u.output);
    reading.usage += one;
    // Stays empty until some message reports thinking tokens, which keeps "not reported" apart
    // from 0.
    if (u.thinking) reading.thinking_tokens = saturating_add(reading.thinking_tokens.value_or(0), *u.thinking);
  }
  return reading;
}

ActiveTurn::ActiveTurn(std::string turn_id, std::string prompt, Clock::time_point now) : created_(now) {
  turn_.id = std::move(turn_id);
  turn_.status = "inProgress";
  turn_.started_at = store::now_seconds();
  turn_.items.push_back(item::User{turn_.id + "-user", prompt, {}});
  // Moved last because the user item above needs its own copy. While prompt_ holds a value,
  // submitted() is false.
  prompt_ = std::move(prompt);
}

void ActiveTurn::admitted(const be::BackendTerminalFrame& frame, const std::optional<fs::path>& transcript,
                          Clock::time_point now) {
  // The transcript's present size is the starting point, so records of earlier turns are not
  // counted. If the file cannot be examined, reading starts at 0.
  std::uint64_t offset = 0;
  if (transcript) {
    struct stat st {};
    if (::stat(transcript->c_str(), &st) == 0) offset = static_cast<std::uint64_t>(st.st_size);
  }
  usage_.reset(transcript, offset);
  prompt_.reset();
  admitted_ = now;
  baseline_ = std::set<std::string>(frame.lines.begin(), frame.lines.end());
}

void ActiveTurn::text(EventQueue& events, const std::string& text) {
  if (text.empty()) return;
  // A turn has a single agent item: later text is appended to it even when tools were added in
  // between.
  for (auto& entry : turn_.items) {
    if (auto* agent = std::get_if<item::Agent>(&entry)) {
      agent->text += text;
      events.push_back(ev::AgentDelta{text});
      return;
    }
  }
  turn_.items.push_back(item::Agent{turn_.id + "-agent-final_answer", text});
  events.push_back(ev::AgentDelta{text});
}

void ActiveTurn::observe(const hooks::Event& event, EventQueue& events) {
  namespace he = hooks::event;
  if (auto* shown = std::get_if<he::MessageDisplay>(&event)) {
    std::string delta = shown->delta;
    // The first chunk of a further message gets a blank line before it: "Hi" from one message and
    // "Done" from the next are stored as "Hi\n\nDone".
    if (shown->index == 0 && !delta.empty() &&
        std::any_of(chunks_.begin(), chunks_.end(), [&](const auto& c) { return c.first != shown->message_id; })) {
      delta = "\n\n" + delta;
    }
    // The set of (message id, index) pairs makes a repeated chunk a no-op.
    if (chunks_.insert({shown->message_id, shown->index}).second) text(events, delta);
  } else if (auto* pre = std::get_if<he::PreToolUse>(&event)) {
    start_tool(events, pre->tool_use_id, pre->tool_name, pre->tool_input);
  } else if (auto* post = std::get_if<he::PostToolUse>(&event)) {
    finish_tool(events, post->tool_use_id, post->tool_name, tool_text(post->tool_response), false);
  } else if (auto* failure = std::get_if<he::PostToolUseFailure>(&event)) {
    finish_tool(events, failure->tool_use_id, failure->tool_name, failure->error, true);
  } else if (auto* stop = std::get_if<he::Stop>(&event)) {
    // The stop's own copy of the last message is used only if no text arrived before, or the
    // answer would appear twice.
    const bool has_text = std::any_of(turn_.items.begin(), turn_.items.end(), [](const auto& i) {
      const auto* agent = std::get_if<item::Agent>(&i);
      return agent && !agent->text.empty();
    });
    if (stop->last_assistant_message && !has_text) text(events, *stop->last_assistant_message);
    outcome_ = "completed";
  } else if (auto* stop_failure = std::get_if<he::StopFailure>(&event)) {
    // This text becomes the reason for the end; close maps anything but "completed" and
    // "interrupted" to "failed".
    outcome_ = stop_failure->last_assistant_message ? *stop_failure->last_assistant_message
               : stop_failure->error               ? *stop_failure->error
                                                   : std::string("Claude Code reported an API failure");
  }
}

void ActiveTurn::start_tool(EventQueue& events, const std::string& id, const std::string& name,
                            std::optional<Json> input) {
  // A tool id is started at most once, so finish_tool can call this unconditionally.
  for (const auto& entry : turn_.items) {
    if (const auto* tool = std::get_if<item::Tool>(&entry); tool && tool->id == id) return;
  }
  turn_.items.push_back(item::Tool{id, name, input, std::nullopt, "inProgress"});
  events.push_back(ev::ToolStarted{id, name, std::move(input)});
}

void ActiveTurn::finish_tool(EventQueue& events, const std::string& id, const std::string& name, std::string output,
                             bool failed) {
  // A result whose start was not seen still gets its item and ToolStarted event, with no input;
  // for a known id this does nothing.
  start_tool(events, id, name, std::nullopt);
  for (auto& entry : turn_.items) {
    if (auto* tool = std::get_if<item::Tool>(&entry); tool && tool->id == id) {
      tool->output = output;
      tool->status = failed ? "failed" : "completed";
      break;
    }
  }
  events.push_back(ev::ToolCompleted{id, name, std::move(output), failed});
}

void ActiveTurn::observe_usage(const std::optional<fs::path>& transcript, EventQueue& events) {
  if (!admitted_) return;
  auto reading = usage_.read(transcript);
  if (!reading) return;
  if (reading->thinking_tokens) {
    Json details{{"thinking_tokens", *reading->thinking_tokens}};
    Json usage{{"output_tokens_details", std::move(details)}};
    events.push_back(ev::ProviderMetadata{kelvo_base::JsonObject{{"usage", std::move(usage)}}});
  }
  turn_.usage = reading->usage;
  events.push_back(ev::Usage{reading->usage});
}

// Returns the reason the turn ended, or nothing while it goes on. Meant to be called repeatedly,
// as the idle time is measured between calls.
std::optional<std::string> ActiveTurn::check_completion(const be::BackendTerminalFrame& frame,
                                                        const screen::Composer& composer, EventQueue& events,
                                                        Clock::time_point now) {
  using std::chrono::milliseconds;
  if (composer.busy) saw_working_ = true;
  if (composer.status && composer.status != working_status_) {
    working_status_ = composer.status;
    events.push_back(ev::ProviderMetadata{kelvo_base::JsonObject{{"claude_code_working_status", *composer.status}}});
  }
  if (!composer.ready) {
    // Any moment without a ready composer restarts the idle wait from zero.
    idle_since_.reset();
    return std::nullopt;
  }
  if (!idle_since_) idle_since_ = now;
  const auto idle = now - *idle_since_;
  // A hook outcome waits for 300 ms of unbroken idleness. Ready at 0 ms and stopped at 100 ms, it
  // is returned by a call at 320 ms, and the exchange clears it.
  if (idle >= milliseconds(300) && outcome_) return std::exchange(outcome_, std::nullopt);
  // Fallback when no hook outcome came: the screen must have been busy once and then idle for over
  // 650 ms.
  if (saw_working_ && idle > milliseconds(650)) {
    const bool has_agent =
        std::any_of(turn_.items.begin(), turn_.items.end(), [](const auto& i) { return std::holds_alternative<item::Agent>(i); });
    if (has_agent) return std::string("completed");
    for (const std::string& line : frame.lines) {
      // Lines already on screen at admission belong to earlier output and must not be taken for
      // this turn's answer.
      if (!baseline_.empty() && baseline_.count(line)) continue;
      const std::string_view trimmed = kelvo_base::trim_start(line);
      for (std::string_view bullet : {std::string_view("\u25cf "), std::string_view("\u23fa ")}) {
        if (trimmed.substr(0, bullet.size()) == bullet) {
          text(events, std::string(trimmed.substr(bullet.size())));
          return std::string("completed");
        }
      }
    }
    return std::string("Claude Code returned without an observable response");
  }
  if (admitted_ && now - *admitted_ > std::chrono::seconds(25) && !saw_working_) {
    return std::string("Claude Code did not confirm the submitted prompt");
  }
  return std::nullopt;
}

void ActiveTurn::close(const std::string& reason) {
  turn_.completed_at = store::now_seconds();
  turn_.status = reason == "completed" || reason == "interrupted" ? reason : std::string("failed");
  for (auto& entry : turn_.items) {
    // Tools that never reported a result would otherwise stay "inProgress" in a closed turn.
    if (auto* tool = std::get_if<item::Tool>(&entry); tool && tool->status == "inProgress") {
      tool->status = "interrupted";
    }
  }
}

}  // namespace kelvo_ext_claude_code_backend::turn
