#include <algorithm>
#include <string>

#include "kelvo_api/thread_projection.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_jsonl_thread_store/history/database.hpp"
#include "kelvo_ext_jsonl_thread_store/history/history.hpp"
#include "kelvo_ext_jsonl_thread_store/history/sha256.hpp"

namespace kelvo_ext_jsonl_thread_store::history {

namespace signature {

namespace {

// Feeds the compact JSON text of `value` to `hasher` piece by piece, exactly
// as kelvo_base::write_json would write it: an item holding a long prompt is
// hashed without a second copy of its text. `scratch` is reused room.
void hash_json(Sha256& hasher, const kelvo_base::Json& value, std::string& scratch) {
  if (const auto* object = value.if_object()) {
    char separator = '{';
    for (const auto& [key, member] : *object) {
      scratch.assign(1, separator);
      kelvo_base::write_json_string(scratch, key);
      scratch += ':';
      hasher.update(scratch);
      hash_json(hasher, member, scratch);
      separator = ',';
    }
    hasher.update(separator == '{' ? "{}" : "}");
    return;
  }
  if (const auto* array = value.if_array()) {
    char separator = '[';
    for (const auto& element : *array) {
      hasher.update(std::string_view(&separator, 1));
      hash_json(hasher, element, scratch);
      separator = ',';
    }
    hasher.update(separator == '[' ? "[]" : "]");
    return;
  }
  const std::string* text = value.if_string();
  constexpr std::size_t kPiece = 64 * 1024;
  if (text == nullptr || text->size() <= kPiece) {
    scratch.clear();
    kelvo_base::write_json(scratch, value);
    hasher.update(scratch);
    return;
  }
  // A long string is escaped in pieces cut only before a byte that starts a
  // character, so each piece escapes as it would inside the whole.
  hasher.update("\"");
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t cut = std::min(kPiece, rest.size());
    while (cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) ++cut;
    scratch.clear();
    kelvo_base::write_json_string(scratch, rest.substr(0, cut));
    hasher.update(std::string_view(scratch).substr(1, scratch.size() - 2));
    rest.remove_prefix(cut);
  }
  hasher.update("\"");
}

}  // namespace

std::string of(const kelvo_api::thread::ThreadItem& item) {
  if (const auto* tool = std::get_if<kelvo_api::thread::ToolExecution>(&item)) return "tool:" + tool->tool_call_id;
  kelvo_base::Json json = kelvo_base::to_json(item);
  if (auto* object = json.if_object()) {
    object->swap_remove("id");
    object->swap_remove("status");
  }
  Sha256 hasher;
  std::string scratch;
  hash_json(hasher, json, scratch);
  return hasher.finish_hex();
}

kelvo_api::thread::ThreadItem project_item(SQLite::Database& db, std::int64_t key) {
  CachedStatement query(db, "SELECT payload FROM records WHERE item_key=?1 ORDER BY seq");
  query.bind(1, static_cast<std::int64_t>(key));
  std::vector<kelvo_api::thread::ThreadItemEvent> events;
  while (query.executeStep()) {
    events.push_back(kelvo_base::from_json_text<kelvo_api::thread::ThreadItemEvent>(query.getColumn(0).getString()));
  }
  auto turns = kelvo_api::thread::projection::project_thread_item_events(events);
  if (turns.empty() || turns.front().items.empty()) throw kelvo_base::Error("indexed item has no projection");
  return std::move(turns.front().items.front());
}

}  // namespace signature

namespace transcript {

kelvo_api::thread::ThreadItem convert(std::string_view turn_id, std::uint64_t n,
                                      kelvo_api::transcript::TranscriptItem item) {
  namespace t = kelvo_api::transcript;
  namespace th = kelvo_api::thread;
  const std::string turn(turn_id);
  const std::string number = std::to_string(n);
  const auto completed = th::ThreadItemStatus::Completed;
  return std::visit(
      [&](auto& value) -> th::ThreadItem {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, t::UserMessage>) {
          return th::UserMessage{turn + "-user-" + number, std::move(value.text), std::move(value.images), completed};
        } else if constexpr (std::is_same_v<V, t::AssistantMessage>) {
          std::string id = turn + "-agent-" + value.phase.value_or("final_answer") + "-" + number;
          return th::AgentMessage{std::move(id), std::move(value.text), std::move(value.phase), completed};
        } else if constexpr (std::is_same_v<V, t::ReasoningSummary>) {
          return th::Reasoning{turn + "-reasoning-" + number, {}, {std::move(value.text)}, completed};
        } else if constexpr (std::is_same_v<V, t::ToolCallRecord>) {
          th::ToolExecution tool;
          tool.id = value.id;
          tool.tool_call_id = value.id;
          tool.tool_name = std::move(value.name);
          tool.status = th::ThreadItemStatus::InProgress;
          try {
            tool.input = kelvo_base::parse_json(value.arguments);
          } catch (const std::exception&) {
          }
          return tool;
        } else if constexpr (std::is_same_v<V, t::ToolResultRecord>) {
          th::ToolExecution tool;
          tool.id = value.id;
          tool.tool_call_id = value.id;
          tool.tool_name = value.name.value_or("tool");
          tool.status = value.is_error ? th::ThreadItemStatus::Failed : completed;
          if (value.is_error) {
            tool.error = std::move(value.result);
          } else {
            tool.output = std::move(value.result);
          }
          tool.input = std::move(value.display_payload);
          return tool;
        } else if constexpr (std::is_same_v<V, t::ContextCompactionRecord>) {
          return th::Compaction{turn + "-compaction-" + number, std::move(value.summary), completed};
        } else if constexpr (std::is_same_v<V, t::ErrorRecord>) {
          return th::Error{turn + "-error-" + number, std::move(value.message), th::ThreadItemStatus::Failed};
        } else {
          return th::Raw{turn + "-item-" + number, kelvo_base::to_json(item), completed};
        }
      },
      item);
}

}  // namespace transcript

}  // namespace kelvo_ext_jsonl_thread_store::history
