#include "kelvo_ext_jsonl_thread_store/history/history.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_jsonl_thread_store/history/database.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/metadata.hpp"

namespace kelvo_ext_jsonl_thread_store::history {

namespace {

namespace th = kelvo_api::thread;
using th::history::ThreadHistoryTurn;
using th::history::ThreadHistoryTurnStatus;

// WAL with synchronous=NORMAL: the database is derived from the logs, so a
// transaction lost to a power cut is simply indexed again. Creating the file,
// its switch to WAL and its tables run unsynced (that cost eight syncs of an
// empty database): what a power cut loses of them is made again by the next
// open, and a file it left unreadable is removed and built again.
constexpr const char* kSchema = R"sql(
PRAGMA synchronous=OFF;
PRAGMA journal_mode=WAL;
BEGIN;
CREATE TABLE IF NOT EXISTS offsets(source INTEGER PRIMARY KEY, pos INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS turns(id TEXT PRIMARY KEY, ns INTEGER NOT NULL, payload TEXT NOT NULL,
  terminal INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS history_turn_order ON turns(ns,id);
CREATE TABLE IF NOT EXISTS items(key INTEGER PRIMARY KEY AUTOINCREMENT, turn_id TEXT NOT NULL,
  source INTEGER NOT NULL, item_id TEXT NOT NULL, raw_id TEXT NOT NULL, completed INTEGER NOT NULL DEFAULT 0,
  visible INTEGER NOT NULL DEFAULT 1, bytes INTEGER NOT NULL DEFAULT 0, signature TEXT NOT NULL,
  turn_ns INTEGER NOT NULL, ns INTEGER NOT NULL, UNIQUE(turn_id,source,item_id));
CREATE INDEX IF NOT EXISTS history_turn_items ON items(turn_id,source,key);
CREATE INDEX IF NOT EXISTS history_item_order ON items(turn_ns,turn_id,ns,source,key) WHERE visible=1;
CREATE INDEX IF NOT EXISTS history_signatures ON items(turn_id,source,signature);
CREATE INDEX IF NOT EXISTS history_raw_ids ON items(turn_id,source,raw_id,key);
CREATE TABLE IF NOT EXISTS records(seq INTEGER PRIMARY KEY AUTOINCREMENT, item_key INTEGER NOT NULL,
  payload TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS history_item_records ON records(item_key,seq);
COMMIT;
PRAGMA synchronous=NORMAL;
PRAGMA journal_size_limit=4194304;
)sql";

constexpr std::int64_t kLineOverhead = 128;

// The rules by which rows are derived from the logs, kept in the file's
// user_version: an index made by earlier rules is built again.
constexpr std::int64_t kDerivation = 1;

std::int64_t saturating_add_i64(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

ThreadHistoryTurn read_turn(SQLite::Database& db, const std::string& turn_id, bool& found) {
  CachedStatement query(db, "SELECT payload FROM turns WHERE id=?1");
  query.bind(1, turn_id);
  found = query.executeStep();
  if (!found) return {};
  return parse_stored<ThreadHistoryTurn>(query.getColumn(0).getString());
}

void ensure_turn(SQLite::Database& db, const std::string& turn_id, const kelvo_base::DateTime& time) {
  bool found = false;
  ThreadHistoryTurn turn = read_turn(db, turn_id, found);
  if (found) {
    if (time < turn.created_at) {
      turn.created_at = time;
      const std::int64_t ns = to_ns(time);
      CachedStatement update(db, "UPDATE turns SET ns=?2,payload=?3 WHERE id=?1");
      update.bind(1, turn_id);
      update.bind(2, static_cast<std::int64_t>(ns));
      update.bind(3, kelvo_base::to_json_string(turn));
      update.exec();
      CachedStatement items(db, "UPDATE items SET turn_ns=?2 WHERE turn_id=?1");
      items.bind(1, turn_id);
      items.bind(2, static_cast<std::int64_t>(ns));
      items.exec();
    }
    return;
  }
  ThreadHistoryTurn fresh;
  fresh.turn_id = turn_id;
  fresh.created_at = time;
  // Every turn that runs records its start first; a row begun by anything
  // else (a compaction asked for outside any turn, under a made-up id) is
  // no running turn. Its start, should it come, makes it one.
  fresh.status = ThreadHistoryTurnStatus::Completed;
  CachedStatement insert(db, "INSERT OR IGNORE INTO turns(id,ns,payload) VALUES(?1,?2,?3)");
  insert.bind(1, turn_id);
  insert.bind(2, static_cast<std::int64_t>(to_ns(time)));
  insert.bind(3, kelvo_base::to_json_string(fresh));
  insert.exec();
}

template <class Change>
void update_turn(SQLite::Database& db, const std::string& turn_id, Change change) {
  bool found = false;
  ThreadHistoryTurn turn = read_turn(db, turn_id, found);
  if (!found) throw kelvo_base::Error("query returned no rows");
  change(turn);
  CachedStatement update(db, "UPDATE turns SET ns=?2,payload=?3,terminal=?4 WHERE id=?1");
  update.bind(1, turn_id);
  update.bind(2, static_cast<std::int64_t>(to_ns(turn.created_at)));
  update.bind(3, kelvo_base::to_json_string(turn));
  update.bind(4, turn.completed_at ? 1 : 0);
  update.exec();
}

void refresh_visibility(SQLite::Database& db, const std::string& turn_id, const std::string& a,
                        const std::string& b) {
  CachedStatement update(
      db,
      "UPDATE items SET visible= (SELECT COUNT(*) FROM items s WHERE s.turn_id=items.turn_id AND s.source=0 AND "
      "s.signature=items.signature AND s.key<=items.key) > (SELECT COUNT(*) FROM items p WHERE "
      "p.turn_id=items.turn_id AND p.source=1 AND p.signature=items.signature) WHERE turn_id=?1 AND source=0 AND "
      "signature IN (?2,?3)");
  update.bind(1, turn_id);
  update.bind(2, a);
  update.bind(3, b);
  update.exec();
}

std::int64_t delta_weight(const th::ThreadItemDelta& delta) {
  const auto weigh = [](std::uint64_t index) -> std::int64_t {
    if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 3)) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(index) * 3;
  };
  if (const auto* text = std::get_if<th::ReasoningText>(&delta)) return weigh(text->content_index);
  if (const auto* part = std::get_if<th::ReasoningSummaryPartAdded>(&delta)) return weigh(part->summary_index);
  if (const auto* summary = std::get_if<th::ReasoningSummaryText>(&delta)) return weigh(summary->summary_index);
  return 0;
}

// The item JSON inside an item event's JSON ("event" → "item"), or null.
const kelvo_base::Json* item_json_of(const kelvo_base::Json& event) {
  const kelvo_base::Json* kind = event.find("event");
  return kind != nullptr ? kind->find("item") : nullptr;
}

// What the index keeps of one item event once its typed copy is gone.
struct IndexedEvent {
  std::string raw_id;
  std::string signature;
  std::optional<std::size_t> item_size;
  std::int64_t delta_extra = 0;
  bool is_started = false;
  bool is_completed = false;
  bool is_tool = false;
  std::string payload;
};

// Takes the event's item: a long item is serialised once, its typed copy let
// go as soon as its JSON exists, and its signature and size read from that
// JSON, so at most two copies of it are alive at once. The event keeps only
// its small fields.
IndexedEvent indexed_event(th::ThreadItemEvent& event) {
  IndexedEvent out;
  const auto* delta = std::get_if<th::ItemDelta>(&event.event);
  const auto* completed = std::get_if<th::ItemCompleted>(&event.event);
  const th::ThreadItem* item = nullptr;
  if (const auto* started = std::get_if<th::ItemStarted>(&event.event)) item = &started->item;
  if (completed != nullptr) item = &completed->item;
  out.is_started = std::holds_alternative<th::ItemStarted>(event.event);
  out.is_completed = completed != nullptr;
  out.is_tool = completed != nullptr && std::holds_alternative<th::ToolExecution>(completed->item);
  out.raw_id = delta != nullptr ? delta->item_id : th::item_id(*item);
  out.delta_extra = delta != nullptr ? delta_weight(delta->delta) : 0;

  kelvo_base::Json json = kelvo_base::to_json(event);
  if (delta != nullptr) {
    out.signature = "delta-" + delta->item_id;
  } else if (const auto* tool = std::get_if<th::ToolExecution>(item)) {
    out.signature = "tool:" + tool->tool_call_id;
  } else if (const kelvo_base::Json* item_json = item_json_of(json)) {
    out.signature = signature::of_json(*item_json);
  } else {
    out.signature = signature::of(*item);
  }
  if (out.is_completed) {
    if (const kelvo_base::Json* item_json = item_json_of(json)) out.item_size = signature::compact_size(*item_json);
  }
  if (out.is_completed && !out.item_size) out.item_size = kelvo_base::to_json_string(*item).size();
  event.event = th::ItemDelta{};
  kelvo_base::write_json(out.payload, json);
  return out;
}

// The row the event joins (the item's latest, unless it is complete and the
// event starts or completes a different one), else a new row under a free
// item id; and whether the row is new.
std::pair<std::int64_t, bool> item_row(SQLite::Database& db, std::int64_t source, const th::ThreadItemEvent& event,
                                       const IndexedEvent& indexed) {
  {
    CachedStatement latest(db,
                           "SELECT key,completed,signature FROM items WHERE turn_id=?1 AND source=?2 AND raw_id=?3 "
                           "ORDER BY key DESC LIMIT 1");
    latest.bind(1, event.turn_id);
    latest.bind(2, static_cast<std::int64_t>(source));
    latest.bind(3, indexed.raw_id);
    if (latest.executeStep()) {
      const bool row_completed = latest.getColumn(1).getInt64() != 0;
      const bool joins =
          !row_completed || (!indexed.is_started && !indexed.is_completed) ||
          (indexed.is_completed && (indexed.is_tool || latest.getColumn(2).getString() == indexed.signature));
      if (joins) return {latest.getColumn(0).getInt64(), false};
    }
  }
  std::string candidate = indexed.raw_id;
  for (std::uint64_t n = 2;; ++n) {
    CachedStatement taken(db, "SELECT 1 FROM items WHERE turn_id=?1 AND source=?2 AND item_id=?3");
    taken.bind(1, event.turn_id);
    taken.bind(2, static_cast<std::int64_t>(source));
    taken.bind(3, candidate);
    if (!taken.executeStep()) break;
    candidate = indexed.raw_id + "::duplicate-" + std::to_string(n);
  }
  CachedStatement insert(db,
                         "INSERT INTO items(turn_id,source,item_id,raw_id,signature,turn_ns,ns) "
                         "SELECT ?1,?2,?3,?4,?5,ns,?6 FROM turns WHERE id=?1");
  insert.bind(1, event.turn_id);
  insert.bind(2, static_cast<std::int64_t>(source));
  insert.bind(3, candidate);
  insert.bind(4, indexed.raw_id);
  insert.bind(5, indexed.signature);
  insert.bind(6, static_cast<std::int64_t>(to_ns(event.timestamp)));
  // The turn row exists (ensure_turn ran), so the insert took.
  const bool fresh = insert.exec() == 1;
  return {db.getLastInsertRowid(), fresh};
}

void insert_record(SQLite::Database& db, std::int64_t key, const std::string& payload) {
  CachedStatement record(db, "INSERT INTO records(item_key,payload) VALUES(?1,?2)");
  record.bind(1, static_cast<std::int64_t>(key));
  record.bind_no_copy(2, payload);
  record.exec();
}

void clear_records(SQLite::Database& db, std::int64_t key) {
  CachedStatement clear(db, "DELETE FROM records WHERE item_key=?1");
  clear.bind(1, static_cast<std::int64_t>(key));
  clear.exec();
}

void mark_completed(SQLite::Database& db, std::int64_t key, const std::string& signature, std::int64_t bytes) {
  CachedStatement update(db, "UPDATE items SET signature=?2,completed=1,bytes=?3 WHERE key=?1");
  update.bind(1, static_cast<std::int64_t>(key));
  update.bind(2, signature);
  update.bind(3, static_cast<std::int64_t>(bytes));
  update.exec();
}

// A completed item of several records: its row takes the projection's
// signature and size, and its records give way to one compacted record of
// the projection.
void compact_completed_item(SQLite::Database& db, std::int64_t key, const th::ThreadItemEvent& event) {
  th::ThreadItem projected = signature::project_item(db, key);
  std::string old_signature;
  {
    CachedStatement old(db, "SELECT signature FROM items WHERE key=?1");
    old.bind(1, static_cast<std::int64_t>(key));
    if (old.executeStep()) old_signature = old.getColumn(0).getString();
  }
  const std::string projected_signature = signature::of(projected);
  const std::int64_t projected_bytes = saturating_add_i64(
      static_cast<std::int64_t>(kelvo_base::to_json_string(projected).size()), kLineOverhead);
  mark_completed(db, key, projected_signature, projected_bytes);
  refresh_visibility(db, event.turn_id, old_signature, projected_signature);
  clear_records(db, key);
  // The event's own item is not copied: the projection replaces it.
  th::ThreadItemEvent compacted;
  compacted.seq = event.seq;
  compacted.event_id = event.event_id;
  compacted.thread_id = event.thread_id;
  compacted.turn_id = event.turn_id;
  compacted.timestamp = event.timestamp;
  compacted.event = th::ItemCompleted{std::move(projected)};
  const std::string compacted_payload = kelvo_base::to_json_string(compacted);
  insert_record(db, key, compacted_payload);
}

// Takes the event (see indexed_event).
void index_item(SQLite::Database& db, std::int64_t source, th::ThreadItemEvent event) {
  IndexedEvent indexed = indexed_event(event);
  const auto [key, fresh] = item_row(db, source, event, indexed);

  // An item completed by its first record has only that record, so its
  // projection is the item itself and its compacted record the record just
  // stored: nothing needs to be read back or written again.
  const bool alone = fresh && indexed.is_completed;
  std::int64_t alone_bytes = 0;
  if (alone) alone_bytes = saturating_add_i64(static_cast<std::int64_t>(indexed.item_size.value_or(0)), kLineOverhead);
  insert_record(db, key, indexed.payload);
  {
    std::int64_t grow = saturating_add_i64(static_cast<std::int64_t>(indexed.payload.size()), kLineOverhead);
    grow = saturating_add_i64(grow, indexed.delta_extra);
    CachedStatement bytes(db, "UPDATE items SET bytes=bytes+?2 WHERE key=?1");
    bytes.bind(1, static_cast<std::int64_t>(key));
    bytes.bind(2, static_cast<std::int64_t>(grow));
    bytes.exec();
  }

  if (indexed.is_started) {
    refresh_visibility(db, event.turn_id, indexed.signature, indexed.signature);
  } else if (alone) {
    mark_completed(db, key, indexed.signature, alone_bytes);
    refresh_visibility(db, event.turn_id, indexed.signature, indexed.signature);
    // Stored again under a new number, as every completed item's record is.
    clear_records(db, key);
    insert_record(db, key, indexed.payload);
  } else if (indexed.is_completed) {
    std::string().swap(indexed.payload);
    compact_completed_item(db, key, event);
  }
}

// Takes the envelope's transcript item: the caller is done with it.
void index_envelope(SQLite::Database& db, kelvo_api::events::EventEnvelope& envelope, std::uint64_t p) {
  using kelvo_api::events::EventKind;
  using kelvo_api::events::get_if;
  if (const auto* started = get_if<EventKind::TurnStarted>(envelope.event)) {
    ensure_turn(db, started->turn_id, started->timestamp);
    update_turn(db, started->turn_id, [&](ThreadHistoryTurn& turn) {
      turn.created_at = started->timestamp;
      if (!turn.completed_at) turn.status = ThreadHistoryTurnStatus::InProgress;
    });
  } else if (auto* appended = get_if<EventKind::TranscriptItemAppended>(envelope.event)) {
    ensure_turn(db, appended->turn_id, appended->timestamp);
    if (!appended->item) return;
    const std::uint64_t n = appended->item_index.value_or(p);
    th::ThreadItem item = transcript::convert(appended->turn_id, n, std::move(*appended->item));
    const auto* tool = std::get_if<th::ToolExecution>(&item);
    const bool in_progress = tool != nullptr && tool->status == th::ThreadItemStatus::InProgress;
    th::ThreadItemEvent event;
    event.event_id = "transcript-" + std::to_string(p);
    event.seq = p;
    event.thread_id = envelope.thread_id.value_or(std::string());
    event.turn_id = appended->turn_id;
    event.timestamp = appended->timestamp;
    if (in_progress) {
      event.event = th::ItemStarted{std::move(item)};
    } else {
      event.event = th::ItemCompleted{std::move(item)};
    }
    index_item(db, 0, std::move(event));
  } else if (const auto* done = get_if<EventKind::TurnCompleted>(envelope.event)) {
    ensure_turn(db, done->turn_id, done->timestamp);
    update_turn(db, done->turn_id, [&](ThreadHistoryTurn& turn) {
      turn.status = ThreadHistoryTurnStatus::Completed;
      turn.completed_at = done->timestamp;
      if (done->usage) turn.usage = done->usage;
      turn.finish_reason = done->finish_reason;
    });
  } else if (const auto* failed = get_if<EventKind::TurnFailed>(envelope.event)) {
    ensure_turn(db, failed->turn_id, failed->timestamp);
    update_turn(db, failed->turn_id, [&](ThreadHistoryTurn& turn) {
      turn.status = ThreadHistoryTurnStatus::Failed;
      turn.completed_at = failed->timestamp;
      turn.error = failed->error;
      if (failed->usage) turn.usage = failed->usage;
    });
  } else if (const auto* interrupted = get_if<EventKind::TurnInterrupted>(envelope.event)) {
    ensure_turn(db, interrupted->turn_id, interrupted->timestamp);
    update_turn(db, interrupted->turn_id, [&](ThreadHistoryTurn& turn) {
      turn.status = ThreadHistoryTurnStatus::Interrupted;
      turn.completed_at = interrupted->timestamp;
      if (interrupted->usage) turn.usage = interrupted->usage;
    });
  }
}

// `owner`, when given, holds the line's text; it is released once the line
// is read, so a long record is not kept through its indexing.
void process_line(SQLite::Database& db, std::int64_t source, std::string_view line, std::uint64_t line_start,
                  std::string* owner) {
  const auto release = [&] {
    if (owner != nullptr) std::string().swap(*owner);
  };
  if (source == 0) {
    std::vector<kelvo_api::events::EventEnvelope> envelopes;
    // Parsed first and read into its record once the line is gone, as for
    // the item log below; a line of several values is read piece by piece.
    std::optional<kelvo_base::Json> json;
    try {
      json = kelvo_base::parse_json_marking_duplicates(line);
    } catch (const std::exception&) {
      const auto pieces = store::split_json_values(line);
      if (pieces.size() < 2) throw;
      for (std::string_view piece : pieces) envelopes.push_back(kelvo_api::events::read_event_envelope(piece));
    }
    release();
    if (json) {
      envelopes.push_back(kelvo_base::from_json<kelvo_api::events::EventEnvelope>(*json));
      json.reset();
    }
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
      const std::uint64_t p = line_start > std::numeric_limits<std::uint64_t>::max() - i
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : line_start + i;
      index_envelope(db, envelopes[i], p);
    }
    return;
  }
  // Read as from_json_text does, in two steps so that a long record's line
  // goes before its record is made.
  kelvo_base::Json json = kelvo_base::parse_json_marking_duplicates(line);
  release();
  auto event = kelvo_base::from_json<th::ThreadItemEvent>(json);
  json = kelvo_base::Json();
  ensure_turn(db, event.turn_id, event.timestamp);
  index_item(db, 1, std::move(event));
}

bool is_ascii_blank(std::string_view line) {
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

std::optional<std::int64_t> stored_offset(SQLite::Database& db, std::int64_t source) {
  CachedStatement query(db, "SELECT pos FROM offsets WHERE source=?1");
  query.bind(1, static_cast<std::int64_t>(source));
  if (!query.executeStep()) return std::nullopt;
  return query.getColumn(0).getInt64();
}

constexpr std::size_t kLongLine = 64 * 1024;

// The complete lines of one log after its stored offset; returns the new
// offset. A line that cannot be indexed is skipped with a warning so that one
// bad record never stops the history of the whole thread.
std::int64_t index_source(SQLite::Database& db, std::int64_t source, const fs::path& path, std::int64_t offset) {
  int error = 0;
  const int fd = store::open_regular_file(path, error);
  if (fd < 0) {
    throw kelvo_base::Error("open " + path.string() + ": " +
                            (error == store::kNotRegularFile ? "not a regular file" : std::strerror(error)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::lseek(fd, offset, SEEK_SET) < 0) throw kelvo_base::Error("seek " + path.string() + ": " + std::strerror(errno));

  char buffer[8192];
  std::string carry;
  std::int64_t position = offset;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw kelvo_base::Error("read " + path.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        // A line longer than a few reads may be a long prompt: room for the
        // rest of the file at once, instead of doubling to nearly twice it.
        if (carry.size() < kLongLine && carry.size() + chunk.size() >= kLongLine) {
          struct stat st {};
          if (::fstat(fd, &st) == 0 && st.st_size > position) {
            carry.reserve(static_cast<std::size_t>(st.st_size - position));
          }
        }
        carry.append(chunk);
        break;
      }
      std::string_view line;
      std::string* owner = nullptr;
      if (carry.empty()) {
        line = chunk.substr(0, newline);
      } else {
        carry.append(chunk.substr(0, newline));
        line = carry;
        owner = &carry;
      }
      const std::int64_t start = position;
      const std::size_t line_size = line.size();
      if (!is_ascii_blank(line)) {
        // Each line indexes inside a savepoint, so that a line that fails
        // half-way leaves nothing of itself behind.
        db.exec("SAVEPOINT history_line");
        try {
          process_line(db, source, line, static_cast<std::uint64_t>(start), owner);
          db.exec("RELEASE history_line");
        } catch (const SQLite::Exception&) {
          throw;
        } catch (const std::exception& error) {
          db.exec("ROLLBACK TO history_line");
          db.exec("RELEASE history_line");
          store::warn("warning: skipped unreadable history record: parse " + path.string() + " at " +
                      std::to_string(start) + ": " + error.what());
        }
      }
      position += static_cast<std::int64_t>(line_size) + 1;
      carry.clear();
      chunk.remove_prefix(newline + 1);
    }
  }
  return position;
}

}  // namespace

std::int64_t to_ns(const kelvo_base::DateTime& time) {
  constexpr std::int64_t kBillion = 1'000'000'000;
  const std::int64_t seconds = time.unix_seconds();
  if (seconds > (std::numeric_limits<std::int64_t>::max() - kBillion) / kBillion ||
      seconds < std::numeric_limits<std::int64_t>::min() / kBillion + 1) {
    throw std::range_error("out of range integral type conversion attempted");
  }
  return seconds * kBillion + static_cast<std::int64_t>(time.nanoseconds());
}

void validate_thread_id(std::string_view thread_id) {
  if (!store::is_thread_dir_name(thread_id)) throw kelvo_base::Error("invalid history thread id");
}

namespace {

SQLite::Database open_once(const fs::path& thread_dir) {
  const fs::path file = thread_dir / kHistoryFile;
  // SQLite would create the file 0644 less the umask; an empty file made
  // 0600 here is a new database to it, and it gives its -wal and -shm files
  // the database file's mode. Setting the umask instead would race with the
  // other threads of the process.
  if (const int fd = kelvo_base::open_private_file(file, O_RDWR | O_CLOEXEC | O_NOFOLLOW); fd >= 0) ::close(fd);
  // SQLite would wait on a FIFO's reads for ever and take a device's bytes
  // for pages.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) throw kelvo_base::Error("open history index " + file.string() + ": " + store::os_error(errno));
  } else if (!S_ISREG(st.st_mode)) {
    throw kelvo_base::Error("open history index " + file.string() + ": not a regular file");
  }
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.setBusyTimeout(kBusyTimeoutMs);
  // Closing never checkpoints, so it never syncs and never removes the WAL by
  // its path (which may name another thread's files by then); SQLite's
  // automatic checkpoints keep the WAL short.
  sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  try {
    db.exec(kSchema);
  } catch (...) {
    if (sqlite3_get_autocommit(db.getHandle()) == 0) {
      try {
        db.exec("ROLLBACK");
      } catch (...) {
        // The error rethrown below is the one reported; SQLite rolls back what is left open on close.
      }
    }
    throw;
  }
  return db;
}

}  // namespace

SQLite::Database open_in_memory() {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(kSchema);
  return db;
}

bool is_read_only(const SQLite::Exception& error, const fs::path& thread_dir) {
  const int code = error.getErrorCode() & 0xff;
  if (code == SQLITE_READONLY) return true;
  // A database that is missing, or whose -wal and -shm are, and cannot be
  // made in the folder.
  if (code != SQLITE_CANTOPEN) return false;
  if (::faccessat(AT_FDCWD, thread_dir.c_str(), W_OK, AT_EACCESS) == 0) return false;
  return errno == EACCES || errno == EROFS || errno == EPERM;
}

bool is_unreadable(const SQLite::Exception& error) {
  const int code = error.getErrorCode() & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

void discard_unreadable(const fs::path& thread_dir, const SQLite::Exception& error) {
  store::warn("warning: history index " + (thread_dir / kHistoryFile).string() + " is unreadable (" + error.what() +
              "); rebuilding it from the logs");
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    fs::remove(thread_dir / (std::string(kHistoryFile) + suffix), ignored);
  }
}

SQLite::Database open(const fs::path& thread_dir) {
  try {
    return open_once(thread_dir);
  } catch (const SQLite::Exception& error) {
    if (!is_unreadable(error)) throw;
    discard_unreadable(thread_dir, error);
    return open_once(thread_dir);
  }
}

namespace {

// SQLite reuses its WAL but never shrinks it, so one long record would leave
// a WAL as large as that record beside the database for good. A commit that
// leaves more than this copies the WAL into the database and cuts it to
// nothing; a reader in the way is not waited for (journal_size_limit then
// cuts it at the next reuse).
constexpr std::int64_t kWalKeptBytes = 4 * 1024 * 1024;

void shrink_wal(SQLite::Database& db) {
  sqlite3* handle = db.getHandle();
  const char* file = sqlite3_db_filename(handle, "main");
  if (file == nullptr || *file == '\0') return;
  struct stat st {};
  if (::stat((std::string(file) + "-wal").c_str(), &st) != 0 || st.st_size <= kWalKeptBytes) return;
  sqlite3_busy_timeout(handle, 0);
  sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
}

}  // namespace

void synchronize(SQLite::Database& db, const fs::path& thread_dir) {
  const fs::path logs[2] = {thread_dir / store::kEventsFile, thread_dir / store::kItemEventsFile};
  db.exec("BEGIN IMMEDIATE");
  try {
    std::optional<std::int64_t> offsets[2];
    std::int64_t sizes[2] = {-1, -1};
    bool truncated = false;
    for (int source = 0; source < 2; ++source) {
      offsets[source] = stored_offset(db, source);
      struct stat st {};
      if (::stat(logs[source].c_str(), &st) == 0) {
        sizes[source] = st.st_size;
        if (st.st_size < offsets[source].value_or(0)) truncated = true;
      } else if (errno != ENOENT) {
        throw kelvo_base::Error("open " + logs[source].string() + ": " + std::strerror(errno));
      }
    }
    // An index derived by older rules (turns that never started shown as
    // running) is derived again from the logs, once.
    const bool outdated = db.execAndGet("PRAGMA user_version").getInt64() < kDerivation;
    if (truncated) {
      // The logs are the truth: a log cut shorter than what was indexed
      // makes the index start again from both logs.
      store::warn("warning: history source was truncated; rebuilding " + (thread_dir / kHistoryFile).string());
    }
    if (truncated || outdated) {
      db.exec("DELETE FROM records; DELETE FROM items; DELETE FROM turns; DELETE FROM offsets;");
      offsets[0].reset();
      offsets[1].reset();
    }
    if (outdated) db.exec("PRAGMA user_version=" + std::to_string(kDerivation));
    for (int source = 0; source < 2; ++source) {
      if (sizes[source] < 0) continue;
      const std::int64_t from = offsets[source].value_or(0);
      if (offsets[source] && sizes[source] == from) continue;  // nothing new
      const std::int64_t to = index_source(db, source, logs[source], from);
      CachedStatement store(db,
                            "INSERT INTO offsets VALUES(?1,?2) ON CONFLICT(source) DO UPDATE SET pos=excluded.pos");
      store.bind(1, source);
      store.bind(2, static_cast<std::int64_t>(to));
      store.exec();
    }
    db.exec("COMMIT");
    if (sqlite3_get_autocommit(db.getHandle()) == 0) {
      db.exec("ROLLBACK");
      throw kelvo_base::Error("history commit failed");
    }
  } catch (...) {
    if (sqlite3_get_autocommit(db.getHandle()) == 0) {
      try {
        db.exec("ROLLBACK");
      } catch (...) {
        // The error rethrown below is the one reported; SQLite rolls back what is left open on close.
      }
    }
    throw;
  }
  shrink_wal(db);
}

void sync_blocking(const fs::path& thread_dir) {
  if (!store::is_real_directory(thread_dir)) return;
  // The records are in the logs by now: the caller is told that only the
  // index fell behind, and which one.
  const std::string file = (thread_dir / kHistoryFile).string();
  try {
    with_connection(thread_dir, [&](SQLite::Database& db) { synchronize(db, thread_dir); });
  } catch (const kelvo_base::Error& error) {
    kelvo_base::Error named = error;
    if (named.format_chain().find(file) == std::string::npos) named.context("update history index " + file);
    throw th::IndexUpdateError(named, "history index");
  } catch (const SQLite::Exception& error) {
    throw th::IndexUpdateError(sqlite_failure(error, "update history index", file), "history index");
  }
}

kelvo_base::Error sqlite_failure(const SQLite::Exception& error, std::string_view action, const std::string& file) {
  std::string text = error.what();
  // Uses within this process take turns on one connection, so a busy
  // database is another program's doing.
  if ((error.getErrorCode() & 0xff) == SQLITE_BUSY) {
    text += " (another process kept it locked for the " + std::to_string(kBusyTimeoutMs / 1000) + " s waited)";
  }
  return kelvo_base::Error(std::move(text)).context(std::string(action) + " " + file);
}

}  // namespace kelvo_ext_jsonl_thread_store::history
