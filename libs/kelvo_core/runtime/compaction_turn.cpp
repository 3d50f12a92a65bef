#include "kelvo_core/runtime/compaction_turn.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/runtime/transcript_compaction.hpp"
#include "kelvo_core/runtime/turn_host.hpp"
#include "kelvo_core/runtime/turn_state.hpp"

namespace kelvo_core::runtime {

namespace {

namespace ie = kelvo_api::inference_events;
namespace tr = kelvo_api::transcript;
using kelvo_api::events::EventKind;
using kelvo_api::provider_error::ProviderFailure;
using kelvo_api::provider_error::ProviderFailureError;
using kelvo_api::provider_error::ProviderFailureKind;
using kelvo_base::Json;
using kelvo_base::JsonArray;

[[noreturn]] void protocol_failure(std::string message) {
  throw ProviderFailureError(ProviderFailure::make(ProviderFailureKind::Protocol, std::move(message)));
}

const Json* member(const Json& value, std::string_view key) { return value.is_object() ? value.find(key) : nullptr; }

// Both absent, or both present and equal.
bool same_member(const Json& a, const Json& b, std::string_view key) {
  const Json* left = member(a, key);
  const Json* right = member(b, key);
  if (left == nullptr || right == nullptr) return left == right;
  return *left == *right;
}

// Equal values, or both with an "id" and the ids equal.
bool same_item(const Json& a, const Json& b) {
  if (a == b) return true;
  const Json* left = member(a, "id");
  const Json* right = member(b, "id");
  return left != nullptr && right != nullptr && *left == *right;
}

bool holds_same(const JsonArray& items, const Json& candidate) {
  return std::any_of(items.begin(), items.end(), [&](const Json& item) { return same_item(item, candidate); });
}

}  // namespace

bool is_compaction_item(const Json& value) {
  const Json* type = member(value, "type");
  const std::string* text = type != nullptr ? type->if_string() : nullptr;
  return text != nullptr && text->find("compaction") != std::string::npos;
}

void remove_compaction_items(JsonArray& items) { std::erase_if(items, is_compaction_item); }

JsonArray elements_after_first_compaction(const JsonArray& items) {
  auto first = std::find_if(items.begin(), items.end(), is_compaction_item);
  if (first == items.end()) return {};
  return JsonArray(first + 1, items.end());
}

void TurnCompaction::stage(const Json& item) {
  if (!is_compaction_item(item)) protocol_failure("invalid streamed compaction boundary");
  if (item.find("type")->get_string() == "compaction") {
    const Json* content = item.find("encrypted_content");
    const std::string* text = content != nullptr ? content->if_string() : nullptr;
    if (text == nullptr || text->empty()) protocol_failure("invalid streamed compaction boundary");
  }
  if (staged_ && (!same_member(*staged_, item, "id") || !same_member(*staged_, item, "encrypted_content"))) {
    protocol_failure("streamed response contains conflicting compaction boundaries");
  }
  staged_ = item;
}

bool TurnCompaction::observe(ie::InferenceEvent& event) {
  if (auto* finished = std::get_if<ie::OutputItemCompleted>(&event)) {
    if (!is_compaction_item(finished->item)) return false;
    stage(finished->item);
    return true;
  }
  if (auto* progress = std::get_if<ie::CompactionProgress>(&event)) {
    if (progress->status == "completed" && progress->item) {
      stage(*progress->item);
      progress_ = *progress;
      // Not committed until the response completes.
      progress->status = "pending_commit";
    }
    return false;
  }
  if (auto* metadata = std::get_if<ie::ProviderMetadata>(&event)) {
    // Asked by key first: a value kept as its text (a stream's chunks)
    // keeps its tree unbuilt when it has none of them.
    const kelvo_base::SharedJson& value = metadata->value;
    if (!value.is_object() || (!value.contains(compaction::kCommitMarkerKey) && !value.contains("compacted_input") &&
                               !value.contains("output"))) {
      return false;
    }
    const kelvo_base::JsonObject* object = value.if_object();
    if (object == nullptr) return false;
    // A commit marker is ours alone; one echoed by a provider is dropped.
    // The tree is shared, so the event takes a copy without it.
    if (object->find(compaction::kCommitMarkerKey) != nullptr) {
      kelvo_base::Json echoed = metadata->value.get();
      echoed.get_object().swap_remove(compaction::kCommitMarkerKey);
      metadata->value = std::move(echoed);
      object = metadata->value.if_object();
    }
    if (const Json* compacted = object->find("compacted_input")) {
      const JsonArray* items = compacted->if_array();
      if (items == nullptr || std::none_of(items->begin(), items->end(), is_compaction_item)) {
        protocol_failure("compacted input is missing a valid boundary");
      }
      for (const auto& item : *items) {
        if (is_compaction_item(item)) stage(item);
      }
    }
    if (const Json* output = object->find("output"); output != nullptr && output->if_array() != nullptr) {
      for (const auto& item : *output->if_array()) {
        if (is_compaction_item(item)) stage(item);
      }
    }
    return false;
  }
  return false;
}

kelvo_base::Task<bool> TurnCompaction::commit(TurnHost& host, TurnState& turn, std::optional<kelvo_base::SharedJson>& pending_metadata,
                                              std::vector<tr::ToolResultRecord> eager_results) {
  if (!staged_) co_return false;
  // The committed record is rewritten below: the first copy of the shared one.
  Json metadata =
      pending_metadata ? pending_metadata->get() : compaction::provider_metadata_from_compaction_item(*staged_);
  pending_metadata.reset();
  compaction::ensure_provider_metadata_compaction(metadata, *staged_);

  JsonArray tail;
  if (const Json* compacted = member(metadata, "compacted_input"); compacted && compacted->if_array()) {
    tail = elements_after_first_compaction(*compacted->if_array());
  }
  Json* output = metadata.is_object() ? metadata.find("output") : nullptr;
  if (output == nullptr || output->if_array() == nullptr) {
    protocol_failure("invalid compaction response output");
  }
  JsonArray& out = *output->if_array();
  remove_compaction_items(out);
  out.insert(out.begin(), *staged_);
  for (auto& element : tail) {
    if (!holds_same(out, element)) out.push_back(std::move(element));
  }
  if (Json* compacted = metadata.find("compacted_input"); compacted && compacted->if_array()) {
    JsonArray& input = *compacted->if_array();
    for (std::size_t i = 1; i < out.size(); ++i) {
      if (!holds_same(input, out[i])) input.push_back(out[i]);
    }
  }

  std::vector<tr::TranscriptItem> retained;
  const std::size_t start = std::min(boundary_, turn.transcript.size());
  retained.assign(turn.transcript.begin() + static_cast<std::ptrdiff_t>(start), turn.transcript.end());
  for (auto& result : eager_results) {
    tr::TranscriptItem item = std::move(result);
    if (std::find(retained.begin(), retained.end(), item) == retained.end()) retained.push_back(std::move(item));
  }
  if (std::any_of(retained.begin(), retained.end(), compaction::is_compaction_boundary)) {
    throw kelvo_base::Error("cannot nest compaction boundaries inside a committed replay suffix");
  }
  Json marker = Json::object();
  marker["version"] = 1;
  marker["retained_transcript"] = kelvo_base::to_json(retained);
  metadata[compaction::kCommitMarkerKey] = std::move(marker);

  tr::TranscriptItem committed = tr::ProviderMetadata{std::move(metadata)};
  co_await host.persist_turn_item(turn.thread_id(), turn.turn_id, committed);

  const bool withheld = host.withholds_tool_result_images(turn.provider, turn.model);
  auto estimate = [&](const std::vector<tr::TranscriptItem>& items) {
    return compaction::estimate_prompt_tokens(items, compaction::extra_prompt_tokens(items, withheld));
  };
  const std::uint32_t tokens_before = estimate(turn.transcript);
  const std::size_t items_before = turn.transcript.size();
  std::vector<tr::TranscriptItem> only;
  only.push_back(std::move(committed));
  turn.transcript = compaction::trim_to_last_compaction_boundary(std::move(only));
  const std::uint32_t tokens_after = estimate(turn.transcript);
  host.compaction_host().record_compaction_hysteresis(turn.thread_id(), tokens_after);

  kelvo_api::events::core_events::ContextCompactionRecorded recorded;
  recorded.thread_id = turn.thread_id();
  recorded.turn_id = turn.turn_id;
  recorded.original_item_count = items_before;
  recorded.original_estimated_tokens = tokens_before;
  recorded.compacted_item_count = turn.transcript.size();
  recorded.compacted_estimated_tokens = tokens_after;
  recorded.file_backed = false;
  recorded.strategy = "provider_streamed";
  recorded.timestamp = kelvo_base::DateTime::now_utc();
  co_await host.emit(kelvo_api::events::make_event<EventKind::ContextCompactionRecorded>(std::move(recorded)));

  ie::CompactionProgress progress;
  if (progress_) {
    progress = std::move(*progress_);
  } else {
    progress.status = "completed";
    if (const Json* id = member(*staged_, "id"); id && id->if_string()) progress.item_id = id->get_string();
    progress.item = *staged_;
  }
  progress_.reset();
  kelvo_api::events::core_events::InferenceEventReceived received{turn.thread_id(), turn.turn_id,
                                                                  ie::InferenceEvent(std::move(progress)),
                                                                  kelvo_base::DateTime::now_utc()};
  co_await host.emit(kelvo_api::events::make_event<EventKind::InferenceEventReceived>(std::move(received)));
  co_return true;
}

}  // namespace kelvo_core::runtime
