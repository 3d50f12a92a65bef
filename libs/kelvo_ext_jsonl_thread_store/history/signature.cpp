#include <algorithm>
#include <string>
#include <vector>

#include "kelvo_api/thread_projection.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_jsonl_thread_store/history/database.hpp"
#include "kelvo_ext_jsonl_thread_store/history/history.hpp"

namespace kelvo_ext_jsonl_thread_store::history {

namespace signature {

namespace {

// Feeds the compact JSON text of `value` to `sink` piece by piece, exactly
// as kelvo_base::write_json would write it: an item holding a long prompt is
// hashed or measured without a second copy of its text. `scratch` is reused
// room.
template <class Sink>
void feed_json(Sink& sink, const kelvo_base::Json& value, std::string& scratch);

// One member of an object, after `separator` ('{' for the first, ',' after).
template <class Sink>
void feed_member(Sink& sink, char separator, const std::string& key, const kelvo_base::Json& member,
                 std::string& scratch) {
  scratch.assign(1, separator);
  kelvo_base::write_json_string(scratch, key);
  scratch += ':';
  sink.update(scratch);
  feed_json(sink, member, scratch);
}

template <class Sink>
void feed_json(Sink& sink, const kelvo_base::Json& value, std::string& scratch) {
  if (const auto* object = value.if_object()) {
    char separator = '{';
    for (const auto& [key, member] : *object) {
      feed_member(sink, separator, key, member, scratch);
      separator = ',';
    }
    sink.update(separator == '{' ? "{}" : "}");
    return;
  }
  if (const auto* array = value.if_array()) {
    char separator = '[';
    for (const auto& element : *array) {
      sink.update(std::string_view(&separator, 1));
      feed_json(sink, element, scratch);
      separator = ',';
    }
    sink.update(separator == '[' ? "[]" : "]");
    return;
  }
  const std::string* text = value.if_string();
  constexpr std::size_t kPiece = 64 * 1024;
  if (text == nullptr || text->size() <= kPiece) {
    scratch.clear();
    kelvo_base::write_json(scratch, value);
    sink.update(scratch);
    return;
  }
  // A long string is escaped in pieces cut only before a byte that starts a
  // character, so each piece escapes as it would inside the whole.
  sink.update("\"");
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t cut = std::min(kPiece, rest.size());
    while (cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) ++cut;
    scratch.clear();
    kelvo_base::write_json_string(scratch, rest.substr(0, cut));
    sink.update(std::string_view(scratch).substr(1, scratch.size() - 2));
    rest.remove_prefix(cut);
  }
  sink.update("\"");
}

struct Counter {
  std::size_t bytes = 0;
  void update(std::string_view piece) { bytes += piece.size(); }
};

// The members left, in their order, after swap_remove of `key` (the last
// member takes the removed one's place).
void swap_remove_in(const kelvo_base::JsonObject& object, std::vector<std::size_t>& order, std::string_view key) {
  for (std::size_t p = 0; p < order.size(); ++p) {
    if (object.member(order[p]).first == key) {
      order[p] = order.back();
      order.pop_back();
      return;
    }
  }
}

}  // namespace

std::string of(const kelvo_api::thread::ThreadItem& item) {
  if (const auto* tool = std::get_if<kelvo_api::thread::ToolExecution>(&item)) return "tool:" + tool->tool_call_id;
  return of_json(kelvo_base::to_json(item));
}

std::string of_json(const kelvo_base::Json& item) {
  kelvo_base::Sha256Stream hasher;
  std::string scratch;
  if (const auto* object = item.if_object()) {
    // As if "id" and then "status" were swap-removed, without changing the
    // value (it may be the record about to be stored).
    std::vector<std::size_t> order(object->size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    swap_remove_in(*object, order, "id");
    swap_remove_in(*object, order, "status");
    char separator = '{';
    for (const std::size_t i : order) {
      const auto& [key, member] = object->member(i);
      feed_member(hasher, separator, key, member, scratch);
      separator = ',';
    }
    hasher.update(separator == '{' ? "{}" : "}");
  } else {
    feed_json(hasher, item, scratch);
  }
  return hasher.hex();
}

std::size_t compact_size(const kelvo_base::Json& value) {
  Counter counter;
  std::string scratch;
  feed_json(counter, value, scratch);
  return counter.bytes;
}

kelvo_api::thread::ThreadItem project_item(SQLite::Database& db, std::int64_t key) {
  CachedStatement query(db, "SELECT payload FROM records WHERE item_key=?1 ORDER BY seq");
  query.bind(1, static_cast<std::int64_t>(key));
  std::vector<kelvo_api::thread::ThreadItemEvent> events;
  while (query.executeStep()) {
    events.push_back(parse_stored<kelvo_api::thread::ThreadItemEvent>(query.getColumn(0).getString()));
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
  return kelvo_api::transcript::visit_item(
      [&](auto& value) -> th::ThreadItem {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, t::UserMessage>) {
          return th::UserMessage{turn + "-user-" + number, std::move(value.text), value.images.take(), completed};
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
            // The log keeps the arguments as sent; arguments that are not JSON show no input here.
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
          if (value.display_payload) tool.input = kelvo_base::SharedJson(std::move(*value.display_payload));
          return tool;
        } else if constexpr (std::is_same_v<V, t::ContextCompactionRecord>) {
          return th::Compaction{turn + "-compaction-" + number, std::move(value.summary), completed};
        } else if constexpr (std::is_same_v<V, t::ErrorRecord>) {
          return th::Error{turn + "-error-" + number, std::move(value.message), th::ThreadItemStatus::Failed};
        } else if constexpr (std::is_same_v<V, t::ProviderMetadata>) {
          // The transcript's tree (a stream's chunks) under the item's tag,
          // shared, not copied on each read.
          const std::string_view tag = kelvo_base::JsonCodec<t::TranscriptItem>::spec.names[item.index()];
          return th::Raw{turn + "-item-" + number, th::RawPayload::tagged(std::string(tag), std::move(value.value)),
                         completed};
        } else {
          return th::Raw{turn + "-item-" + number, kelvo_base::to_json(item), completed};
        }
      },
      item);
}

}  // namespace transcript

}  // namespace kelvo_ext_jsonl_thread_store::history
