/*
 * Imports the event files found below a folder into the analytics store, one file at a time in
 * path order. For each file, the import offset stored by an earlier run is compared with the
 * file's present size and modification time, which decides whether to pass it over, resume at a
 * byte, or read from the start. Complete lines are parsed into envelopes and handed to the
 * ingestor, and the new offset is recorded in the same transaction. The metadata.json beside the
 * file is then used to enrich the session, even when the events file has not changed.
 */
#include "kelvo_usage_analytics/backfill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_usage_analytics/ingest.hpp"

namespace kelvo_usage_analytics {

namespace fs = std::filesystem;
using kelvo_base::Error;

namespace {

// The root has depth 0, so root/a/b/c/events.jsonl is found but nothing in root/a/b/c/d is. The
// limit also ends the walk when a linked folder leads back to its parent.
constexpr int kMaxDepth = 3;

std::vector<fs::path> collect_event_files(const fs::path& root) {
  std::vector<fs::path> found;
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    // The pair is moved out before the pop, because the pushes below may reallocate the stack.
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // A folder that cannot be listed is passed over, and the walk goes on with the others.
    if (error) continue;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      std::error_code kind_error;
      const bool is_folder = it->is_directory(kind_error);  // follows links
      if (kind_error) continue;
      if (is_folder) {
        if (depth < kMaxDepth) stack.emplace_back(it->path(), depth + 1);
      } else if (it->path().filename() == "events.jsonl") {
        found.push_back(it->path());
      }
    }
  }
  // Directory order is unspecified; sorting makes the import order, and so which corrupt line
  // fails first, repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

struct FileState {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ms;
};

std::optional<FileState> file_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileState state;
  state.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 stays empty, and two empty times compare equal, so the size alone then
  // decides whether such a file changed.
  if (st.st_mtim.tv_sec >= 0) {
    state.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }
  return state;
}

// The file's bytes from `offset` on.
std::string read_from(const fs::path& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(std::strerror(errno)).context("read " + path.string());
  std::string text;
  char buffer[64 * 1024];
  off_t at = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is kept first.
      const int saved = errno;
      ::close(fd);
      throw Error(std::strerror(saved)).context("read " + path.string());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  return text;
}

// Whether the byte just before `offset` is still the line break that ended
// the last line read: a cheap sign that the file was only appended to.
bool still_ends_line(const fs::path& path, std::uint64_t offset) {
  // Nothing was read before, so there is no byte to check, and offset - 1 would wrap around. For
  // offset 120 the byte checked is number 119.
  if (offset == 0) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte = 0;
  const ssize_t n = ::pread(fd, &byte, 1, static_cast<off_t>(offset - 1));
  ::close(fd);
  return n == 1 && byte == '\n';
}

// Metadata that is absent, incomplete or malformed leaves both the store and the report untouched.
// The provider and model are optional; the other four fields must be strings, and both times must
// parse.
void enrich_session(const fs::path& events_file, AnalyticsStore& store, BackfillReport& report) {
  std::optional<SessionRecord> session;
  try {
    std::optional<std::string> text = kelvo_base::read_file_if_exists(events_file.parent_path() / "metadata.json");
    if (!text) return;
    kelvo_base::Json metadata = kelvo_base::parse_json(*text);
    const kelvo_base::Json* thread_id = metadata.find("thread_id");
    const kelvo_base::Json* workspace = metadata.find("workspace");
    const kelvo_base::Json* created = metadata.find("created_at");
    const kelvo_base::Json* updated = metadata.find("updated_at");
    if (thread_id == nullptr || !thread_id->is_string() || workspace == nullptr || !workspace->is_string() ||
        created == nullptr || !created->is_string() || updated == nullptr || !updated->is_string()) {
      return;
    }
    auto created_at = kelvo_base::try_parse_rfc3339(created->get_string());
    auto updated_at = kelvo_base::try_parse_rfc3339(updated->get_string());
    if (!created_at || !updated_at) return;
    auto [key, label] = workspace_label(store.label_mode(), workspace->get_string());
    SessionRecord record;
    record.thread_id = thread_id->get_string();
    record.workspace_key = std::move(key);
    record.workspace_label = std::move(label);
    for (auto [name, slot] : {std::pair{"provider", &record.provider}, std::pair{"model", &record.model}}) {
      const kelvo_base::Json* value = metadata.find(name);
      if (value != nullptr && value->is_string()) *slot = value->get_string();
    }
    record.created_at_ms = to_ms(*created_at);
    record.updated_at_ms = to_ms(*updated_at);
    session = std::move(record);
  } catch (const std::exception&) {
    return;  // unreadable or unparsable metadata is passed over
  }
  // This stands outside the try block so that a store failure reaches the caller instead of
  // passing for bad metadata.
  store.upsert_session(*session);
  report.sessions_enriched += 1;
}

}  // namespace

BackfillReport backfill_analytics(const fs::path& root, AnalyticsStore& store, bool rebuild, bool best_effort) {
  if (rebuild) store.clear_all();
  BackfillReport report;
  AnalyticsIngestor ingestor(store);
  for (const fs::path& path : collect_event_files(root)) {
    report.files_scanned += 1;
    const std::string source = path.string();
    const std::optional<ImportOffset> previous = store.import_offset(source);
    const std::optional<FileState> before = file_state(path);
    if (!before) throw Error(std::strerror(errno)).context("read " + source);

    std::uint64_t start_byte = 0;
    std::uint64_t start_line = 0;
    // Rows written before byte offsets were kept: skip by line count alone.
    std::uint64_t skip_through_line = 0;
    bool unchanged = false;
    if (previous) {
      if (previous->byte_offset && previous->source_size) {
        // Size and time must both match, since a rewrite can keep the length.
        if (before->size == *previous->source_size && before->mtime_ms == previous->source_mtime_ms) {
          unchanged = true;
        } else if (before->size > *previous->source_size && *previous->byte_offset <= before->size &&
                   still_ends_line(path, *previous->byte_offset)) {
          start_byte = *previous->byte_offset;
          start_line = previous->last_line;
        }
        // Otherwise it shrank or was rewritten in place: read from the start.
      } else {
        skip_through_line = previous->last_line;
      }
    }
    if (unchanged) {
      report.lines_skipped_by_offset += previous->last_line;
      enrich_session(path, store, report);
      continue;
    }
    report.lines_skipped_by_offset += start_line;

    const std::string text = read_from(path, start_byte);
    // Counting goes on from the earlier run, so error messages give the line's place in the whole
    // file, not in the part just read.
    std::uint64_t line_number = start_line;
    std::size_t begin = 0;
    // One transaction per file: its rows and its offset land together, and
    // a thread costs one commit instead of one per row.
    store.in_transaction([&] {
      for (;;) {
        const std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) break;  // an unfinished last line waits for its break
        std::string_view line(text.data() + begin, end - begin);
        begin = end + 1;
        line_number += 1;
        if (line_number <= skip_through_line) {
          report.lines_skipped_by_offset += 1;
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = kelvo_base::trim(line);
        if (line.empty()) continue;
        kelvo_api::events::EventEnvelope envelope;
        try {
          envelope = kelvo_api::events::read_event_envelope(line);
        } catch (const std::exception& error) {
          // The exception leaves the transaction's callback before the offset is recorded, and
          // ends the whole backfill. Files handled earlier had transactions of their own.
          if (!best_effort) {
            throw Error("corrupt event at " + source + ":" + std::to_string(line_number) + ": " + error.what() +
                        " (rerun with --best-effort to skip)");
          }
          // The bad line still counts towards the offset, so a later run that resumes after it
          // does not report it again.
          report.parse_errors.push_back({source, line_number, error.what()});
          continue;
        }
        ingestor.ingest_event(envelope);
        report.lines_ingested += 1;
      }
      ImportOffset offset;
      offset.last_line = line_number;
      // begin is just past the last line break, while text.size() includes any unfinished tail.
      // Starting at 100 with 130 bytes read and the last break at index 99, byte_offset becomes
      // 200 and source_size 230.
      offset.byte_offset = start_byte + begin;
      // This is the size actually read, not the one from file_state: bytes appended after the read
      // make the file larger than recorded, so the next run sees growth.
      offset.source_size = start_byte + text.size();
      const std::optional<FileState> after = file_state(path);
      offset.source_mtime_ms = after ? after->mtime_ms : before->mtime_ms;
      store.record_import_offset(source, offset);
      enrich_session(path, store, report);
    });
  }
  return report;
}

}  // namespace kelvo_usage_analytics
