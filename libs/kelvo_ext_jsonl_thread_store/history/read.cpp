/*
 * Serves one page of a thread's history from the SQLite index and converts page cursors to and
 * from text. A read loads the thread's metadata, brings the index up to date with the logs, then
 * selects visible items below the cursor's position, newest first, until the item limit or the
 * byte budget stops it. The rows are then turned round and grouped, so the page itself runs from
 * oldest to newest. The oldest item kept becomes the cursor for the next, older page.
 * Synchronizing must come before the page query, and both use the same connection.
 */
#include <limits>

#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_jsonl_thread_store/history/database.hpp"
#include "kelvo_ext_jsonl_thread_store/history/history.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/metadata.hpp"

namespace kelvo_ext_jsonl_thread_store::history {

namespace {

namespace th = kelvo_api::thread;
using th::history::ThreadHistoryPage;
using th::history::ThreadHistoryTurn;

constexpr std::uint64_t kMaxLimit = 200;
constexpr std::uint64_t kMaxBytes = 2 * 1024 * 1024;
// Counts hexadecimal digits, so the JSON inside a cursor can be at most 8192 bytes.
constexpr std::size_t kMaxCursorBytes = 16'384;

// One selected row, held until the page is put in order. The turn is parsed again for each row;
// when rows are grouped, only the copy from a turn's oldest item on the page is kept.
struct Collected {
  ThreadHistoryTurn turn;
  th::ThreadItem item;
  Cursor cursor;
};

// Rolls the read transaction back whatever happens: it only reads.
struct ReadTransaction {
  SQLite::Database& db;
  // If BEGIN throws, the object was never constructed, so the destructor does not run and no
  // ROLLBACK is sent.
  explicit ReadTransaction(SQLite::Database& database) : db(database) { db.exec("BEGIN DEFERRED"); }
  ~ReadTransaction() {
    try {
      db.exec("ROLLBACK");
    } catch (...) {
      // A read transaction holds nothing to lose, and a destructor must not throw.
    }
  }
};

// Returns -1 for anything but a hexadecimal digit. Upper case is accepted too, although encode
// writes lower case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace cursor {

std::string encode(const Cursor& value) { return kelvo_base::hex_encode(kelvo_base::to_json_string(value)); }

Cursor decode(std::string_view text) {
  // The even length is what makes text[i + 1] below a valid access for every i.
  if (text.size() > kMaxCursorBytes || text.size() % 2 != 0) throw kelvo_base::Error("invalid history cursor");
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) throw kelvo_base::Error("invalid history cursor");
    // For example "7b" gives 7 * 16 + 11 = 123, the byte "{".
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  Cursor value;
  try {
    value = kelvo_base::from_json_text<Cursor>(bytes);
  } catch (const kelvo_base::JsonError& error) {
    throw kelvo_base::Error(error.what());
  }
  if (value.version != 1) throw kelvo_base::Error("unsupported history cursor version");
  return value;
}

}  // namespace cursor

namespace {

ThreadHistoryPage read_page(SQLite::Database& db, const std::string& thread_id, th::ThreadMetadata metadata,
                            const th::ThreadHistoryPageRequest& request) {
  // Declared before the statements, so it is destroyed after them, and the cursor lookup, the page
  // and the newest turn all come from one snapshot.
  ReadTransaction transaction(db);

  // Without a cursor the bound starts at the largest time, so rows with an earlier turn time all
  // sort below it and the page begins at the newest item.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t bound_turn_ns = kMax;
  std::string bound_turn_id;
  std::int64_t bound_ns = kMax;
  std::int64_t bound_source = kMax;
  std::int64_t bound_key = kMax;
  if (request.before) {
    const Cursor before = cursor::decode(*request.before);
    if (before.thread != thread_id) throw kelvo_base::Error("history cursor belongs to a different thread");
    // The cursor names an item, not a position, so its sort values are read from the index as it
    // is now. The lookup does not test visible: an item hidden since the cursor was issued still
    // marks its place.
    CachedStatement find(db,
                         "SELECT i.turn_ns,i.turn_id,i.ns,i.source,i.key FROM items i WHERE i.turn_id=?1 AND "
                         "i.source=?2 AND i.item_id=?3");
    find.bind(1, before.turn);
    find.bind(2, static_cast<std::int64_t>(before.source));
    find.bind(3, before.item);
    if (!find.executeStep()) throw kelvo_base::Error("history cursor no longer exists");
    bound_turn_ns = find.getColumn(0).getInt64();
    bound_turn_id = find.getColumn(1).getString();
    bound_ns = find.getColumn(2).getInt64();
    bound_source = find.getColumn(3).getInt64();
    bound_key = find.getColumn(4).getInt64();
  }
  // Out-of-range requests are adjusted, not refused: a limit of 0 becomes 1 and 500 becomes 200.
  // At least 1 means a page can always move forward.
  const std::uint64_t limit = std::clamp<std::uint64_t>(request.limit, 1, kMaxLimit);
  const std::uint64_t budget = std::clamp<std::uint64_t>(request.max_bytes, 1, kMaxBytes);

  // The row comparison uses the same five columns as the ORDER BY, so paging neither skips nor
  // repeats items that share a time. It is strict, which leaves out the cursor's own item. The one
  // row asked for beyond the limit is never returned; it only shows that older items exist.
  CachedStatement page(db,
                       "SELECT i.key,t.payload,i.source,i.item_id,i.bytes FROM items i JOIN turns t ON "
                       "t.id=i.turn_id WHERE i.visible=1 AND (i.turn_ns,i.turn_id,i.ns,i.source,i.key)<"
                       "(?1,?2,?3,?4,?5) ORDER BY i.turn_ns DESC,i.turn_id DESC,i.ns DESC,i.source DESC,i.key "
                       "DESC LIMIT ?6");
  page.bind(1, bound_turn_ns);
  page.bind(2, bound_turn_id);
  page.bind(3, bound_ns);
  page.bind(4, bound_source);
  page.bind(5, bound_key);
  page.bind(6, static_cast<std::int64_t>(limit + 1));

  std::vector<Collected> collected;
  bool has_more = false;
  std::uint64_t total = 0;
  while (page.executeStep()) {
    if (collected.size() >= limit) {
      has_more = true;
      break;
    }
    const std::int64_t estimate = page.getColumn(4).getInt64();
    // Checked before the cast below, where a negative size would turn into a huge unsigned one.
    if (estimate < 0) throw std::range_error("out of range integral type conversion attempted");
    // The stored size avoids building an item that will not fit: with a budget of 1000 and 900
    // used, an estimate of 150 ends the page. The first item is exempt, so one larger than the
    // whole budget is still delivered, alone.
    if (!collected.empty() && total + static_cast<std::uint64_t>(estimate) > budget) {
      has_more = true;
      break;
    }
    th::ThreadItem item = signature::project_item(db, page.getColumn(0).getInt64());
    // The stored size is only an estimate, so the budget is tested again with the item's real JSON
    // size. An item dropped here is not lost, because the next page starts just below the last one
    // collected.
    total += kelvo_base::to_json_string(item).size();
    if (!collected.empty() && total > budget) {
      has_more = true;
      break;
    }
    ThreadHistoryTurn turn = parse_stored<ThreadHistoryTurn>(page.getColumn(1).getString());
    // Copies the turn id, so it has to be built before turn is moved from on the next line.
    Cursor row_cursor{1, thread_id, turn.turn_id, page.getColumn(2).getInt64(), page.getColumn(3).getString()};
    collected.push_back({std::move(turn), std::move(item), std::move(row_cursor)});
  }

  ThreadHistoryPage out;
  out.thread = std::move(metadata);
  if (has_more && !collected.empty()) out.before = cursor::encode(collected.back().cursor);
  // Rows of one turn are adjacent because the sort begins with the turn, so comparing with the
  // last turn is enough. Rows c and b of T2 followed by a of T1 become T1 [a], T2 [b, c]. A turn
  // cut by the page's end appears again on the older page with its remaining items.
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    if (!out.turns.empty() && out.turns.back().turn_id == it->turn.turn_id) {
      out.turns.back().items.push_back(std::move(it->item));
    } else {
      ThreadHistoryTurn turn = std::move(it->turn);
      turn.items = {std::move(it->item)};
      out.turns.push_back(std::move(turn));
    }
  }
  // Only the first page adds the newest turn when none of its items were selected, so a turn with
  // nothing visible yet still shows, last and with no items.
  if (!request.before) {
    CachedStatement newest(db, "SELECT payload FROM turns ORDER BY ns DESC,id DESC LIMIT 1");
    if (newest.executeStep()) {
      ThreadHistoryTurn turn = parse_stored<ThreadHistoryTurn>(newest.getColumn(0).getString());
      const bool shown = std::any_of(out.turns.begin(), out.turns.end(),
                                     [&](const ThreadHistoryTurn& t) { return t.turn_id == turn.turn_id; });
      if (!shown) {
        turn.items.clear();
        out.turns.push_back(std::move(turn));
      }
    }
  }
  return out;
}

}  // namespace

std::optional<ThreadHistoryPage> read_sync(const fs::path& thread_dir, const std::string& thread_id,
                                           const th::ThreadHistoryPageRequest& request) {
  validate_thread_id(thread_id);
  const fs::path path = thread_dir / store::kMetadataFile;
  // One too large to read is left to the load below, which rebuilds it.
  const std::optional<std::string> text = store::oversized_metadata(path)
                                              ? std::optional<std::string>(std::string())
                                              : store::read_regular_file_if_exists(path, store::kMaxMetadataBytes);
  if (!text) return std::nullopt;
  th::ThreadMetadata metadata;
  try {
    metadata = kelvo_base::from_json_text<th::ThreadMetadata>(*text);
  } catch (const std::exception&) {
    // Stray bytes are repaired and a damaged file rebuilt from the logs, as
    // every other load of the thread does.
    metadata = store::load_or_infer_metadata(thread_dir, thread_dir.parent_path(), thread_id);
  }
  // Applies to parsed and rebuilt metadata alike.
  if (metadata.thread_id != thread_id) {
    throw kelvo_base::Error("history metadata thread id mismatch in " + path.string());
  }

  std::optional<ThreadHistoryPage> page;
  try {
    try {
      with_connection(thread_dir, [&](SQLite::Database& db) {
        synchronize(db, thread_dir);
        // Metadata is copied here, not moved, because the in-memory fallback may still need it
        // after this attempt fails.
        page = read_page(db, thread_id, metadata, request);
      });
    } catch (const SQLite::Exception& error) {
      // Other SQLite errors go on to the outer handler, which also covers failures of the
      // fallback. Cursor errors are not SQLite exceptions and reach the caller unchanged.
      if (!is_read_only(error, thread_dir)) throw;
      // A thread this user may only read is still read: the logs are the
      // truth, and the index they give is built in memory for this page.
      SQLite::Database db = open_in_memory();
      synchronize(db, thread_dir);
      page = read_page(db, thread_id, std::move(metadata), request);
    }
  } catch (const SQLite::Exception& error) {
    // SQLite's own message names no file: which thread's index failed, and
    // why, is what the reader needs to act on.
    throw sqlite_failure(error, "read history index", (thread_dir / kHistoryFile).string());
  }
  return page;
}

}  // namespace kelvo_ext_jsonl_thread_store::history
