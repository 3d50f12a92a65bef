#include "kelvo_cli/exec/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_cli/exec/stdout_writer.hpp"
#include "kelvo_protocol/shared_write.hpp"
#include "kelvo_term/printable_text.hpp"

namespace kelvo::exec {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::JsonObject;

namespace {

const Json& field(const Json& object, std::string_view key, std::string_view record) {
  const Json* value = object.find(key);
  if (value == nullptr) throw Error("missing field `" + std::string(key) + "` in " + std::string(record));
  return *value;
}

std::string text_field(const Json& object, std::string_view key, std::string_view record) {
  const std::string* text = field(object, key, record).if_string();
  if (text == nullptr) throw Error("invalid type for field `" + std::string(key) + "` in " + std::string(record) + ", expected a string");
  return *text;
}

const std::string* optional_text(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value != nullptr ? value->if_string() : nullptr;
}

void put_text(JsonObject& out, std::string_view key, const std::string* text) {
  if (text != nullptr) out.push_back_new(std::string(key), Json(*text));
}

std::string joined_parts(const Json& item, std::string_view key) {
  std::string out;
  if (const Json* parts = item.find(key)) {
    if (const auto* array = parts->if_array()) {
      for (const Json& part : *array) {
        if (const std::string* text = part.if_string()) out += *text;
      }
    }
  }
  return out;
}

bool is_reasoning_phase(const std::string* phase) { return phase != nullptr && *phase == "reasoning"; }

// An item's event with the item moved in: a braced list would copy it.
ExecEvent item_event(const char* type, Json item) {
  JsonObject out;
  out.push_back_new("type", Json(type));
  out.push_back_new("item", std::move(item));
  return Json(std::move(out));
}

void default_write(std::string_view text) { write_stdout(text); }

// The last-message file, opened to be written; nothing with `given_up` set
// when a stop came while a FIFO there had no reader (see open_output_file).
std::FILE* open_last_message(const std::filesystem::path& path, bool& given_up) {
  const auto open = [&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  };
  const int fd = open_output_file(open, path, given_up);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

}  // namespace

bool MessageText::operator==(std::string_view text) const noexcept {
  if (text.size() != size()) return false;
  bool same = true;
  try {
    read([&](std::string_view piece) {
      if (same) same = text.substr(0, piece.size()) == piece;
      text.remove_prefix(std::min(piece.size(), text.size()));
    });
  } catch (const std::exception&) {
    // a streamed text that does not read back equals nothing
    return false;
  }
  return same;
}

void MessageText::read(const std::function<void(std::string_view)>& piece) const {
  if (!whole_.empty()) piece(whole_.str());
  if (!streamed_.empty()) streamed_.read(piece);
}

char MessageText::back() const {
  if (streamed_.empty()) return whole_.str().back();
  char last = '\0';
  streamed_.read(streamed_.size() - 1, 1, [&last](std::string_view piece) {
    if (!piece.empty()) last = piece.back();
  });
  return last;
}

std::string MessageText::str() const {
  std::string out;
  out.reserve(size());
  read([&out](std::string_view piece) { out.append(piece); });
  return out;
}

ExecEvent thread_started_event(std::string_view thread_id) {
  return Json{{"type", "thread.started"}, {"thread_id", std::string(thread_id)}};
}

ExecEvent error_event(std::string_view message) {
  return Json{{"type", "error"}, {"message", std::string(message)}};
}

namespace {

const std::vector<std::string>& item_text_path() {
  static const std::vector<std::string> path{"event", "item", "text"};
  return path;
}

// As exec_item_from; with `text_shared`, a message's text stands elsewhere
// and its member holds null.
Json map_item(const Json& item, bool text_shared) {
  const std::string type = text_field(item, "type", "Item");
  JsonObject out;
  out.push_back_new("id", Json(text_field(item, "id", "Item")));
  out.push_back_new("type", Json(type));
  const std::string* status = optional_text(item, "status");
  std::optional<std::string> text;
  const std::string* phase = nullptr;
  std::optional<std::string> phase_value;
  const std::string* tool_name = nullptr;
  const std::string* tool_call_id = nullptr;
  std::optional<Json> payload;
  bool text_stands_in = false;
  if (type == "userMessage" || type == "agentMessage") {
    if (const std::string* t = optional_text(item, "text")) {
      text = *t;
    } else if (text_shared) {
      text_stands_in = true;
    }
    if (type == "agentMessage") phase = optional_text(item, "phase");
  } else if (type == "reasoning") {
    text = joined_parts(item, "content");
    phase_value = "reasoning";
  } else if (type == "toolExecution") {
    if (const std::string* error = optional_text(item, "error")) {
      text = *error;
    } else if (const std::string* output = optional_text(item, "output")) {
      text = *output;
    }
    tool_name = optional_text(item, "toolName");
    tool_call_id = optional_text(item, "toolCallId");
    if (const Json* input = item.find("input")) payload = *input;
  } else if (type == "routingDecision") {
    if (const Json* decision = item.find("decision")) {
      if (const std::string* reason = optional_text(*decision, "reason")) text = *reason;
      payload = *decision;
    } else {
      payload = Json();
    }
  } else if (type == "compaction") {
    if (const std::string* summary = optional_text(item, "summary")) text = *summary;
  } else if (type == "error") {
    if (const std::string* message = optional_text(item, "message")) text = *message;
  } else if (type == "raw") {
    if (const Json* raw = item.find("payload")) payload = *raw;
  }
  if (text) {
    out.push_back_new("text", Json(std::move(*text)));
  } else if (text_stands_in) {
    out.push_back_new("text", Json());
  }
  put_text(out, "status", status);
  if (phase_value) {
    out.push_back_new("phase", Json(*phase_value));
  } else {
    put_text(out, "phase", phase);
  }
  put_text(out, "tool_name", tool_name);
  put_text(out, "tool_call_id", tool_call_id);
  if (payload) out.push_back_new("payload", std::move(*payload));
  return Json(std::move(out));
}

// The item's text shared beside the params, if that is what is shared.
const kelvo_base::SharedText* shared_item_text(const kelvo_protocol::SharedParamsValue* shared) {
  if (shared == nullptr || shared->at != item_text_path()) return nullptr;
  return std::get_if<kelvo_base::SharedText>(&shared->value);
}

}  // namespace

Json exec_item_from(const Json& item) { return map_item(item, false); }

bool writes_shared_in_place(const kelvo_protocol::JsonRpcNotification& note) {
  if (!note.shared) return true;
  if (note.method != "item/started" && note.method != "item/completed") return false;
  const Json* event = note.params.find("event");
  const Json* item = event != nullptr ? event->find("item") : nullptr;
  const std::string* type = item != nullptr ? optional_text(*item, "type") : nullptr;
  if (type == nullptr) return false;
  const std::vector<std::string>& at = note.shared->at;
  // The event's item holds these members as the item holds them.
  if (shared_item_text(&*note.shared) != nullptr) return *type == "userMessage" || *type == "agentMessage";
  return *type == "raw" && at.size() == 4 && at[0] == "event" && at[1] == "item" && at[2] == "payload";
}

Json exec_usage_from(const Json* usage) {
  auto count = [&](std::string_view key) -> std::uint64_t {
    if (usage == nullptr) return 0;
    const Json* value = usage->find(key);
    return value != nullptr ? value->as_u64().value_or(0) : 0;
  };
  JsonObject out;
  out.push_back_new("input_tokens", Json(count("prompt_tokens")));
  out.push_back_new("cached_input_tokens", Json(count("cached_prompt_tokens")));
  out.push_back_new("cache_creation_input_tokens", Json(count("cache_creation_prompt_tokens")));
  out.push_back_new("output_tokens", Json(count("completion_tokens")));
  out.push_back_new("reasoning_output_tokens", Json(std::uint64_t{0}));
  if (usage != nullptr) {
    if (const Json* rate = usage->find("cache_hit_rate"); rate != nullptr && rate->is_number()) {
      out.push_back_new("cache_hit_rate", *rate);
    }
  }
  return Json(std::move(out));
}

ExecOutput::ExecOutput(bool json, std::optional<std::filesystem::path> output_last_message,
                       std::function<void(std::string_view)> write)
    : output_last_message_(std::move(output_last_message)),
      json_(json),
      write_(write ? std::move(write) : std::function<void(std::string_view)>(default_write)) {}

void ExecOutput::emit_event(const ExecEvent& event, const kelvo_protocol::SharedParamsValue* shared) {
  if (!json_) return;
  // Written in pieces as it is made: an item can hold a huge answer or a
  // stream's chunks, and its line is never joined whole.
  std::string line;
  const kelvo_base::detail::JsonSpill spill = [this](std::string_view piece) { write_(piece); };
  if (shared != nullptr) {
    kelvo_protocol::append_with_shared(line, event, *shared, &spill);
  } else {
    kelvo_base::detail::write_json_nested(line, event, 0, false, &spill);
  }
  line += '\n';
  write_(line);
}

namespace {

// One line: the error's message, then its request id in parentheses. A
// record without a message is shown whole.
std::string failure_line(const Json& error) {
  const Json* message = error.is_object() ? error.find("message") : nullptr;
  if (message == nullptr || !message->is_string()) return kelvo_base::to_json_string(error);
  std::string line = message->get_string();
  for (const char* key : {"requestId", "request_id"}) {
    const Json* id = error.find(key);
    if (id != nullptr && id->is_string() && !id->get_string().empty()) {
      line += " (request id " + id->get_string() + ")";
      break;
    }
  }
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

NotificationOutcome ExecOutput::process_notification(std::string_view method, const Json& params,
                                                     std::string_view thread_id, std::string_view turn_id,
                                                     const kelvo_protocol::SharedParamsValue* shared) {
  const kelvo_base::SharedText* item_text = shared_item_text(shared);
  if (method == "turn/started" || method == "turn/completed") {
    const std::string record = method == "turn/started" ? "TurnStartedNotification" : "TurnCompletedNotification";
    std::string event_thread = text_field(params, "threadId", record);
    const Json& turn = field(params, "turn", record);
    std::string event_turn = text_field(turn, "id", "Turn");
    if (event_thread != thread_id || event_turn != turn_id) return KeepWaiting{};
    if (method == "turn/started") {
      emit_event(Json{{"type", "turn.started"}, {"turn_id", event_turn}});
      return KeepWaiting{};
    }
    turn_completed_seen_ = true;
    std::string status = text_field(turn, "status", "Turn");
    const Json* error = turn.find("error");
    bool has_error = error != nullptr && !error->is_null();
    Json usage = exec_usage_from(turn.find("usage") != nullptr && !turn.find("usage")->is_null() ? turn.find("usage")
                                                                                                 : nullptr);
    if (status == "completed" && !has_error) {
      emit_event(Json{{"type", "turn.completed"}, {"usage", std::move(usage)}});
      return TurnSucceeded{};
    }
    // The JSON stream keeps the error record; a person reads its message
    // (with the provider's request id, when it gave one) on one line.
    std::string error_record = has_error ? kelvo_base::to_json_string(*error) : status;
    std::string message = has_error ? failure_line(*error) : status;
    emit_event(Json{{"type", "turn.failed"}, {"error", std::move(error_record)}, {"usage", std::move(usage)}});
    return TurnFailed{std::move(message)};
  }
  const bool item_method = method == "item/started" || method == "item/completed" ||
                           method == "item/agentMessage/delta" || method == "item/reasoning/textDelta";
  if (!item_method) return KeepWaiting{};
  std::string event_thread = text_field(params, "threadId", "ThreadItemEvent");
  std::string event_turn = text_field(params, "turnId", "ThreadItemEvent");
  const Json& event = field(params, "event", "ThreadItemEvent");
  std::string kind = text_field(event, "type", "ThreadItemEventKind");
  if (event_thread != thread_id || event_turn != turn_id) return KeepWaiting{};

  if (method == "item/started" || method == "item/completed") {
    const bool started = method == "item/started";
    if (kind != (started ? "itemStarted" : "itemCompleted")) return KeepWaiting{};
    const Json& item = field(event, "item", "ThreadItemEventKind");
    // Mapped only for the JSON stream: the text output never shows it, and a
    // user message may be the whole prompt again.
    std::optional<Json> mapped;
    // The shared value (held null in the params) stands at the same member
    // of the event's item: {"event", "item", ...} becomes {"item", ...}.
    std::optional<kelvo_protocol::SharedParamsValue> in_event;
    if (json_) {
      mapped = map_item(item, item_text != nullptr);
      if (shared != nullptr && shared->at.size() > 2 && shared->at[0] == "event" && shared->at[1] == "item") {
        in_event.emplace();
        in_event->at.assign(shared->at.begin() + 1, shared->at.end());
        in_event->value = shared->value;
      }
    }
    std::string id = text_field(item, "id", "Item");
    std::string type = text_field(item, "type", "Item");
    if (type != "agentMessage" && type != "reasoning" && type != "userMessage" && type != "raw") {
      only_messages_ = false;
    }
    if (type == "agentMessage") {
      const bool reasoning = is_reasoning_phase(optional_text(item, "phase"));
      const std::string* given = item_text != nullptr ? &item_text->str() : optional_text(item, "text");
      MessageText text;
      bool kept = false;
      if (!started && !reasoning) {
        // The completed text replaces what streamed. A shared one is taken
        // as it is; the same text as a copy (the usual case with --json)
        // keeps the streamed one instead; another one is copied only once
        // the streamed one is gone: a huge answer is held once.
        if (auto streamed = agent_message_text_.find(id); streamed != agent_message_text_.end()) {
          kept = item_text == nullptr && given != nullptr && streamed->second == *given;
          if (kept) text = std::move(streamed->second);
          agent_message_text_.erase(streamed);
        }
        if (streamed_last_id_ == id) streamed_last_id_.reset();
      }
      if (!kept && item_text != nullptr) {
        text = MessageText(*item_text);
      } else if (!kept && given != nullptr) {
        text = MessageText(kelvo_base::SharedText(*given));
      }
      settle_streamed(id);
      // A start begins the text afresh; a completion gives it whole.
      holed_.erase(id);
      if (started) {
        begun_.insert(id);
      } else {
        begun_.erase(id);
      }
      if (started) {
        if (!reasoning) final_message_settled_ = false;
        if (text.empty()) {
          agent_message_text_.erase(id);
        } else {
          agent_message_text_[id] = std::move(text);
          if (!reasoning) set_streamed_last(id);
        }
      } else {
        agent_message_text_.erase(id);
        if (!reasoning) {
          last_message_ = std::move(text);
          last_message_holed_ = false;
          final_message_settled_ = true;
        }
      }
    } else if (type == "reasoning" && !started) {
      settle_streamed(id);
      agent_message_text_.erase(id);
      holed_.erase(id);
      begun_.erase(id);
    }
    if (mapped) {
      emit_event(item_event(started ? "item.started" : "item.completed", std::move(*mapped)),
                 in_event ? &*in_event : nullptr);
    }
    return KeepWaiting{};
  }

  if (kind != "itemDelta") return KeepWaiting{};
  std::string item_id = text_field(event, "itemId", "ThreadItemEventKind");
  const Json& delta = field(event, "delta", "ThreadItemEventKind");
  std::string delta_type = text_field(delta, "type", "ThreadItemDelta");
  const bool agent = method == "item/agentMessage/delta";
  if (agent ? delta_type != "agentMessageText" : delta_type != "reasoningText") return KeepWaiting{};
  std::string piece = text_field(delta, "delta", "ThreadItemDelta");
  const std::string* phase = agent ? optional_text(delta, "phase") : nullptr;
  if (agent && !is_reasoning_phase(phase)) {
    // Its start, and deltas with it, may have been skipped.
    if (skipped_ && !begun_.contains(item_id)) holed_.insert(item_id);
    agent_message_text_[item_id].append(piece);
    set_streamed_last(item_id);
    final_message_settled_ = false;
  }
  // The event only for the JSON stream: a long answer's deltas come by the
  // ten thousand, and the text output must keep up with them.
  if (!json_) return KeepWaiting{};
  JsonObject item;
  item.push_back_new("id", Json(item_id));
  item.push_back_new("type", Json(agent ? "agentMessage" : "reasoning"));
  item.push_back_new("delta", Json(std::move(piece)));
  item.push_back_new("status", Json("inProgress"));
  if (agent) {
    put_text(item, "phase", phase);
  } else {
    item.push_back_new("phase", Json("reasoning"));
  }
  emit_event(item_event("item.updated", Json(std::move(item))));
  return KeepWaiting{};
}

void ExecOutput::backfill_final_message(const Json& items) {
  const auto* array = items.if_array();
  if (array == nullptr) return;
  for (auto it = array->rbegin(); it != array->rend(); ++it) {
    const std::string* type = optional_text(*it, "type");
    if (type == nullptr || *type != "agentMessage" || is_reasoning_phase(optional_text(*it, "phase"))) continue;
    const std::string* text = optional_text(*it, "text");
    streamed_last_id_.reset();
    last_message_ = text != nullptr ? MessageText(kelvo_base::SharedText(*text)) : MessageText();
    last_message_holed_ = false;
    return;
  }
}

const MessageText* ExecOutput::last_message_text() const {
  if (streamed_last_id_) {
    auto found = agent_message_text_.find(*streamed_last_id_);
    if (found != agent_message_text_.end()) return &found->second;
  }
  return last_message_ ? &*last_message_ : nullptr;
}

std::optional<std::string> ExecOutput::last_message() const {
  const MessageText* text = last_message_text();
  if (text == nullptr) return std::nullopt;
  return text->str();
}

void ExecOutput::set_streamed_last(const std::string& id) {
  if (streamed_last_id_ != id) streamed_last_id_ = id;
  last_message_.reset();
  last_message_holed_ = false;
}

// Before the streamed text of `id` is replaced or dropped, the last message
// keeps it.
void ExecOutput::settle_streamed(std::string_view id) {
  if (!streamed_last_id_ || *streamed_last_id_ != id) return;
  streamed_last_id_.reset();
  auto found = agent_message_text_.find(id);
  if (found != agent_message_text_.end()) {
    last_message_ = std::move(found->second);
    last_message_holed_ = holed_.contains(id);
  }
}

void ExecOutput::note_lagged() {
  final_message_settled_ = false;
  skipped_ = true;
  // Whatever was streaming, or had started, may have lost deltas.
  for (const auto& entry : agent_message_text_) holed_.insert(entry.first);
  holed_.insert(begun_.begin(), begun_.end());
  begun_.clear();
}

bool ExecOutput::drop_incomplete_final_message() {
  const MessageText* text = last_message_text();
  if (text == nullptr || text->empty()) return false;
  const bool streamed = streamed_last_id_ && agent_message_text_.contains(*streamed_last_id_);
  if (!(streamed ? holed_.contains(*streamed_last_id_) : last_message_holed_)) return false;
  if (streamed) agent_message_text_.erase(*streamed_last_id_);
  streamed_last_id_.reset();
  last_message_.reset();
  last_message_holed_ = false;
  return true;
}

void ExecOutput::finish(const RunOutcome& outcome) {
  static const MessageText kNone;
  const MessageText* last = last_message_text();
  const MessageText& message = last != nullptr ? *last : kNone;
  if (output_last_message_) {
    std::filesystem::path parent = output_last_message_->parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        Error error(kelvo_base::os_error_message(ec.value()));
        throw std::move(error.context("creating " + parent.string()));
      }
    }
    bool given_up = false;
    kelvo_base::with_context("writing " + output_last_message_->string(), [&] {
      std::FILE* file = open_last_message(*output_last_message_, given_up);
      if (given_up) return;
      if (file == nullptr) throw Error(kelvo_base::os_error_message(errno));
      bool ok = true;
      message.read([&](std::string_view piece) {
        if (ok) ok = std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
      });
      int saved = errno;
      if (std::fclose(file) != 0 && ok) {
        ok = false;
        saved = errno;
      }
      if (!ok) throw Error(kelvo_base::os_error_message(saved));
    });
    // Asked to stop while no reader opened the FIFO: the run ends as
    // interrupted, as it does when its standard output finds no reader.
    if (given_up) throw Error("interrupted");
  }
  // At a terminal the answer ends its line, or the shell's prompt would
  // stick to it, and its controls are shown, not obeyed; a pipe or file gets
  // the answer's exact bytes.
  if (!outcome && !json_ && !message.empty()) {
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    if (terminal) {
      // The model may have copied escape sequences from anything it read (a
      // window title, a clipboard write, a screen clear).
      kelvo_term::PrintableText shown;
      message.read([&](std::string_view piece) {
        if (const std::string out = shown.feed(piece); !out.empty()) write_(out);
      });
      if (const std::string rest = shown.finish(); !rest.empty()) write_(rest);
      if (message.back() != '\n') write_("\n");
    } else {
      message.read(write_);
    }
  }
  if (json_ && !turn_completed_seen_) {
    Json usage = exec_usage_from(nullptr);
    if (!outcome) {
      emit_event(Json{{"type", "turn.completed"}, {"usage", std::move(usage)}});
    } else {
      emit_event(Json{{"type", "turn.failed"}, {"error", *outcome}, {"usage", std::move(usage)}});
    }
  }
}

}  // namespace kelvo::exec
