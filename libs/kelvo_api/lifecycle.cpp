#include "kelvo_api/lifecycle.hpp"

#include <exception>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::lifecycle {

namespace {

using extension_state::ExtensionStateRecord;

bool is_corruption_marker(const ExtensionStateRecord& state) {
  return state.extension_id == kLifecycleExtensionId && state.key == kTurnLifecycleCorruptionKey;
}

// What one marker adds to the corrupt count. A marker whose count cannot be
// read still stands for at least one lost record, so it adds 1.
std::uint64_t marker_count(const kelvo_base::Json& value) {
  if (const kelvo_base::Json* count = value.find(kCorruptionCountKey); count && count->is_uint()) {
    return count->get_uint();
  }
  return 1;
}

}  // namespace

ExtensionStateRecord TurnLifecycleRecord::extension_state() const {
  kelvo_base::Json value;
  try {
    value = kelvo_base::to_json(*this);
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error(e.what());
  }
  return ExtensionStateRecord{std::string(kLifecycleExtensionId), std::string(kTurnLifecycleKey),
                              extension_state::Turn{thread_id, turn_id}, kTurnLifecycleSchemaVersion,
                              std::move(value)};
}

std::optional<TurnLifecycleRecord> TurnLifecycleRecord::from_extension_state(const ExtensionStateRecord& state) {
  if (state.extension_id != kLifecycleExtensionId || state.key != kTurnLifecycleKey) {
    return std::nullopt;
  }
  if (state.schema_version != kTurnLifecycleSchemaVersion) {
    throw kelvo_base::Error("unsupported turn lifecycle schema version " + std::to_string(state.schema_version));
  }
  TurnLifecycleRecord record;
  try {
    record = kelvo_base::from_json<TurnLifecycleRecord>(state.value);
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error(e.what());
  }
  const auto* scope = std::get_if<extension_state::Turn>(&state.scope);
  if (!scope) {
    throw kelvo_base::Error("turn lifecycle records must use turn scope");
  }
  if (scope->thread_id != record.thread_id || scope->turn_id != record.turn_id) {
    throw kelvo_base::Error("turn lifecycle record scope does not match its embedded thread and turn identifiers");
  }
  return record;
}

LatestTurnLifecycleRecords latest_turn_lifecycle_records(const std::vector<ExtensionStateRecord>& states) {
  LatestTurnLifecycleRecords out;
  for (const ExtensionStateRecord& state : states) {
    std::optional<TurnLifecycleRecord> record;
    try {
      record = TurnLifecycleRecord::from_extension_state(state);
    } catch (const std::exception&) {
      // A damaged record must not hide the readable ones: it is only counted.
      out.failed_count = kelvo_base::saturating_add<std::uint64_t>(out.failed_count, 1);
      continue;
    }
    if (!record) continue;
    auto it = out.records.find(record->turn_id);
    if (it == out.records.end()) {
      std::string turn_id = record->turn_id;
      out.records.emplace(std::move(turn_id), std::move(*record));
    } else if (record->timestamp >= it->second.timestamp) {
      // Instants, not texts: offsets differ between writers. Ties go to the
      // later append.
      it->second = std::move(*record);
    }
  }
  return out;
}

TurnLifecycleSnapshot turn_lifecycle_snapshot(const std::vector<ExtensionStateRecord>& states) {
  std::uint64_t corrupt = 0;
  for (const ExtensionStateRecord& state : states) {
    if (is_corruption_marker(state)) corrupt = kelvo_base::saturating_add(corrupt, marker_count(state.value));
  }
  LatestTurnLifecycleRecords latest = latest_turn_lifecycle_records(states);
  TurnLifecycleSnapshot snapshot;
  snapshot.records.reserve(latest.records.size());
  for (auto& [turn_id, record] : latest.records) snapshot.records.push_back(std::move(record));
  snapshot.corrupt_record_count = kelvo_base::saturating_add(corrupt, latest.failed_count);
  return snapshot;
}

ExtensionStateRecord turn_lifecycle_corruption_marker(std::string_view thread_id, std::uint64_t count) {
  return ExtensionStateRecord{std::string(kLifecycleExtensionId), std::string(kTurnLifecycleCorruptionKey),
                              extension_state::Thread{std::string(thread_id)}, kTurnLifecycleSchemaVersion,
                              kelvo_base::Json{{std::string(kCorruptionCountKey), count}}};
}

}  // namespace kelvo_api::lifecycle
