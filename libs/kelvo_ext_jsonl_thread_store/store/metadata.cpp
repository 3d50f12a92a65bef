#include "kelvo_ext_jsonl_thread_store/store/metadata.hpp"

#include <unistd.h>

#include <limits>

#include "kelvo_api/thread_projection.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace {

using kelvo_api::transcript::AssistantMessage;
using kelvo_api::transcript::TranscriptItem;
using kelvo_api::transcript::UserMessage;

bool is_blank(const std::optional<std::string>& title) {
  return !title || kelvo_base::trim(*title).empty();
}

std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

bool counts_as_message(const TranscriptItem& item) {
  return std::holds_alternative<UserMessage>(item) || std::holds_alternative<AssistantMessage>(item);
}

std::optional<std::string> first_user_title(const std::vector<kelvo_api::thread::TurnRecord>& turns) {
  for (const auto& turn : turns) {
    for (const TranscriptItem& item : turn.items) {
      if (const auto* user = std::get_if<UserMessage>(&item)) {
        if (auto title = title_from_user_text(user->text)) return title;
      }
    }
  }
  return std::nullopt;
}

ThreadMetadata derive_title(ThreadMetadata metadata, const fs::path& root, const std::string& thread_id,
                            const std::vector<kelvo_api::events::EventEnvelope>* known_events = nullptr) {
  if (!is_blank(metadata.title)) return metadata;
  try {
    std::vector<kelvo_api::events::EventEnvelope> loaded;
    if (known_events == nullptr) loaded = load_events(root, thread_id);
    const auto& events = known_events != nullptr ? *known_events : loaded;
    const auto turns = kelvo_api::thread::projection::project_turns_from_events(thread_id, events);
    if (auto title = first_user_title(turns)) metadata.title = std::move(title);
  } catch (const std::exception&) {
    // An unreadable log leaves the title as it was.
  }
  return metadata;
}

}  // namespace

kelvo_base::DateTime now_utc() { return kelvo_base::default_clock()->now(); }

void write_metadata_file(const fs::path& path, const ThreadMetadata& metadata) {
  write_atomic_json(path, "thread metadata", kelvo_base::to_json(metadata));
}

TolerantMetadata parse_metadata_tolerant(std::string_view bytes) {
  try {
    return {kelvo_base::from_json_text<ThreadMetadata>(bytes), false};
  } catch (const std::exception&) {
    const std::optional<ValueSpan> span = first_json_value(bytes);
    if (span && bytes[span->begin] == '{') {
      try {
        return {kelvo_base::from_json_text<ThreadMetadata>(bytes.substr(span->begin, span->end - span->begin)), true};
      } catch (const std::exception&) {
      }
    }
    throw;
  }
}

std::optional<std::string> title_from_user_text(std::string_view text) {
  std::string joined;
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t cut = std::string::npos;  // byte length after 69 characters
  for (std::size_t i = 0; i < text.size();) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (c.valid && kelvo_base::is_whitespace(c.value)) {
      pending_space = !joined.empty();
    } else {
      if (pending_space) {
        joined.push_back(' ');
        ++chars;
        if (chars == 69) cut = joined.size();
        pending_space = false;
      }
      joined.append(text.substr(i, c.length));
      ++chars;
      if (chars == 69) cut = joined.size();
    }
    i += c.length;
  }
  if (joined.empty()) return std::nullopt;
  if (chars > 72) return joined.substr(0, cut) + "...";
  return joined;
}

std::vector<kelvo_api::events::EventEnvelope> load_events(const fs::path& root, const std::string& thread_id) {
  return read_jsonl_records<kelvo_api::events::EventEnvelope>(
      thread_dir(root, thread_id) / kEventsFile, "event",
      [](std::string_view text) { return kelvo_api::events::read_event_envelope(text); });
}

ThreadMetadata with_derived_title(ThreadMetadata metadata, const fs::path& root) {
  const std::string thread_id = metadata.thread_id;
  if (!is_path_component(thread_id)) return metadata;
  return derive_title(std::move(metadata), root, thread_id);
}

std::string infer_workspace_for_recovered_thread(const fs::path& dir) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return kelvo_base::from_utf8_lossy(dir.string());
  return kelvo_base::from_utf8_lossy(cwd.string());
}

ThreadMetadata infer_metadata_from_thread_dir(const fs::path& root, const std::string& thread_id, const fs::path& dir,
                                              kelvo_base::DateTime fallback, const TranscriptItem* pending,
                                              const std::vector<kelvo_api::events::EventEnvelope>* known_events) {
  std::vector<kelvo_api::events::EventEnvelope> loaded;
  if (known_events == nullptr) {
    try {
      loaded = load_events(root, thread_id);
    } catch (const std::exception&) {
    }
  }
  const auto& events = known_events != nullptr ? *known_events : loaded;
  const auto turns = kelvo_api::thread::projection::project_turns_from_events(thread_id, events);

  ThreadMetadata metadata;
  metadata.thread_id = thread_id;
  metadata.created_at = events.empty() ? fallback : events.front().timestamp;
  metadata.updated_at = events.empty() ? fallback : events.back().timestamp;
  std::uint32_t count = 0;
  const auto take_item = [&](const TranscriptItem& item) {
    if (!metadata.title) {
      if (const auto* user = std::get_if<UserMessage>(&item)) metadata.title = title_from_user_text(user->text);
    }
    if (counts_as_message(item)) count = saturating_increment(count);
  };
  for (const auto& turn : turns) {
    if (turn.created_at < metadata.created_at) metadata.created_at = turn.created_at;
    if (turn.completed_at && *turn.completed_at > metadata.updated_at) metadata.updated_at = *turn.completed_at;
    for (const TranscriptItem& item : turn.items) take_item(item);
  }
  if (pending != nullptr) take_item(*pending);
  metadata.message_count = count;
  metadata.workspace = infer_workspace_for_recovered_thread(dir);
  return metadata;
}

void repair_metadata_file(const fs::path& path, const ThreadMetadata& metadata) noexcept {
  try {
    write_metadata_file(path, metadata);
  } catch (...) {
  }
}

ThreadMetadata load_or_infer_metadata(const fs::path& dir, const fs::path& root, const std::string& thread_id,
                                      const std::vector<kelvo_api::events::EventEnvelope>* events) {
  const fs::path path = dir / kMetadataFile;
  if (path_queryable(path)) {
    const std::string bytes =
        kelvo_base::with_context("read thread metadata " + path.string(), [&] { return kelvo_base::read_file(path); });
    TolerantMetadata parsed;
    try {
      parsed = parse_metadata_tolerant(bytes);
    } catch (const std::exception&) {
      throw kelvo_base::Error("thread metadata invalid for " + path.string());
    }
    parsed.metadata = derive_title(std::move(parsed.metadata), root, thread_id, events);
    if (parsed.repaired) repair_metadata_file(path, parsed.metadata);
    return std::move(parsed.metadata);
  }
  ThreadMetadata inferred = infer_metadata_from_thread_dir(root, thread_id, dir, now_utc(), nullptr, events);
  repair_metadata_file(path, inferred);
  return inferred;
}

std::optional<ThreadMetadata> load_thread_metadata_sync(const fs::path& root, const std::string& thread_id) {
  if (!is_path_component(thread_id)) return std::nullopt;
  const fs::path dir = thread_dir(root, thread_id);
  if (!is_real_directory(dir)) return std::nullopt;
  if (!path_queryable(dir / kMetadataFile)) {
    try {
      (void)load_events(root, thread_id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return load_or_infer_metadata(dir, root, thread_id);
}

ThreadMetadata update_metadata_for_turn_item(const fs::path& root, const std::string& thread_id,
                                             const TranscriptItem& item, kelvo_base::DateTime fallback) {
  ensure_thread_not_archived(root, thread_id);
  const fs::path dir = thread_dir(root, thread_id);
  if (!is_real_directory(dir)) throw kelvo_base::Error("thread " + thread_id + " does not exist");
  const fs::path path = dir / kMetadataFile;
  ThreadMetadata metadata;
  bool read = false;
  if (path_queryable(path)) {
    const std::string bytes =
        kelvo_base::with_context("read thread metadata " + path.string(), [&] { return kelvo_base::read_file(path); });
    try {
      metadata = parse_metadata_tolerant(bytes).metadata;
    } catch (const std::exception& error) {
      throw kelvo_base::Error("thread metadata invalid for " + path.string() + ": " + error.what());
    }
    metadata = derive_title(std::move(metadata), root, thread_id);
    read = true;
  } else {
    metadata = infer_metadata_from_thread_dir(root, thread_id, dir, fallback, &item);
  }
  metadata.updated_at = now_utc();
  if (read && counts_as_message(item)) metadata.message_count = saturating_increment(metadata.message_count);
  if (is_blank(metadata.title)) {
    if (const auto* user = std::get_if<UserMessage>(&item)) metadata.title = title_from_user_text(user->text);
  }
  write_metadata_file(path, metadata);
  return metadata;
}

}  // namespace kelvo_ext_jsonl_thread_store::store
