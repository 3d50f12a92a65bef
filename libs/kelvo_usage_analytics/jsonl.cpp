// The JSON-lines export: every turn, tool call and token-usage row as one
// compact, self-describing record per line.
#include "kelvo_usage_analytics/jsonl.hpp"

#include <cstdio>

#include "kelvo_base/json.hpp"
#include "kelvo_usage_analytics/store_impl.hpp"

namespace kelvo_usage_analytics {

namespace {

using kelvo_base::Json;
using kelvo_base::JsonObject;

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts day 0 to 1 March of year 0, so a leap day falls at the end of the counted year. Day 0
  // of 1970 becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of the year,
  // which ends as 1 January 1970.
  z += 719468;
  // Integer division truncates toward zero, so negative days are moved down first to get a floor.
  // For z = -1 the era is -1 and doe is 146096, never negative, as the unsigned cast needs.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here, so 10 and 11 are January and February, which belong to the next
  // civil year; hence the step on y below.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y += 1;
}

// A NULL column gives a default Json rather than an empty string, so the key is still written and
// an absent value stays distinct from an empty one.
Json opt_text_json(const SQLite::Column& column) {
  if (column.isNull()) return Json();
  return Json(column.getString());
}
Json opt_time_json(const SQLite::Column& column) {
  if (column.isNull()) return Json();
  return Json(rfc3339(column.getInt64()));
}
Json opt_int_json(const SQLite::Column& column) {
  if (column.isNull()) return Json();
  return Json(static_cast<std::int64_t>(column.getInt64()));
}
// Keeps the low 32 bits as an unsigned count: a stored -1 comes out as 4294967295, and 4294967296
// as 0.
Json low32(const SQLite::Column& column) {
  return Json(static_cast<std::uint64_t>(static_cast<std::uint32_t>(column.getInt64())));
}

}  // namespace

std::string rfc3339(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  // Division truncates toward zero, so an instant before 1970 must borrow a second: -1 ms becomes
  // second -1 and 999 ms, giving 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  // About a million years either way; beyond that the epoch stands in.
  constexpr std::int64_t kLimit = 1'000'000LL * 366 * 86'400;
  if (seconds > kLimit || seconds < -kLimit) {
    seconds = 0;
    rest = 0;
  }
  std::int64_t days = seconds / 86'400;
  std::int64_t secs = seconds % 86'400;
  // The same borrow for days: second -1 is day -1 at 86399 seconds, or 23:59:59.
  if (secs < 0) {
    secs += 86'400;
    days -= 1;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  // Keeps the year within the four digits that the format below pads to.
  if (year < 0 || year > 9999) return "";
  char text[40];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(year), month, day,
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(text, static_cast<std::size_t>(n));
  // The padding to three digits must come before trimming: 50 ms is "050", then "05", so ".05" and
  // not ".5". As rest is not 0 here, a non-zero digit stops the trimming.
  if (rest != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "%03d", static_cast<int>(rest));
    std::string f(fraction);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

// Writes turns, then tool calls, then token usage, each sorted by its ids so that the same rows
// come out in the same order. The store's mutex is held throughout, so a slow `write` holds up
// whoever waits for it. If `write` throws, the lines already handed over stay with the caller and
// no count is returned.
std::uint64_t AnalyticsStore::export_jsonl(const ByteWriter& write) {
  std::lock_guard lock(impl_->mutex);
  std::uint64_t count = 0;
  // One call to `write` per line, newline included; the count grows only after it returns.
  auto emit = [&](JsonObject object) {
    std::string line = kelvo_base::to_json_string(Json(std::move(object)));
    line += '\n';
    write(line);
    ++count;
  };
  sqlite_call([&] {
    SQLite::Database& db = *impl_->db;
    {
      // Columns are read by position below, so a change to this list must be matched in the
      // getColumn indexes. The block ends the statement before the next query begins.
      SQLite::Statement s(db,
                          "SELECT thread_id, turn_id, provider, model, started_at_ms, completed_at_ms, status, "
                          "error_kind FROM turns ORDER BY thread_id, turn_id");
      while (s.executeStep()) {
        JsonObject o;
        // The three record types share one stream, so a reader tells them apart by this field.
        o.push_back_new("kind", Json("turn"));
        o.push_back_new("schemaVersion", Json(std::uint64_t{1}));
        o.push_back_new("threadId", Json(s.getColumn(0).getString()));
        o.push_back_new("turnId", Json(s.getColumn(1).getString()));
        o.push_back_new("provider", opt_text_json(s.getColumn(2)));
        o.push_back_new("model", opt_text_json(s.getColumn(3)));
        o.push_back_new("startedAt", opt_time_json(s.getColumn(4)));
        o.push_back_new("completedAt", opt_time_json(s.getColumn(5)));
        o.push_back_new("status", Json(s.getColumn(6).getString()));
        o.push_back_new("errorKind", opt_text_json(s.getColumn(7)));
        emit(std::move(o));
      }
    }
    {
      SQLite::Statement s(db,
                          "SELECT thread_id, turn_id, tool_id, tool_name, started_at_ms, completed_at_ms, duration_ms, "
                          "status FROM tool_calls ORDER BY thread_id, turn_id, tool_id");
      while (s.executeStep()) {
        JsonObject o;
        o.push_back_new("kind", Json("tool_call"));
        o.push_back_new("schemaVersion", Json(std::uint64_t{1}));
        o.push_back_new("threadId", Json(s.getColumn(0).getString()));
        o.push_back_new("turnId", Json(s.getColumn(1).getString()));
        o.push_back_new("toolId", Json(s.getColumn(2).getString()));
        o.push_back_new("toolName", opt_text_json(s.getColumn(3)));
        o.push_back_new("startedAt", opt_time_json(s.getColumn(4)));
        o.push_back_new("completedAt", opt_time_json(s.getColumn(5)));
        // The stored duration as it stands, not worked out from the two times above.
        o.push_back_new("durationMs", opt_int_json(s.getColumn(6)));
        o.push_back_new("status", Json(s.getColumn(7).getString()));
        emit(std::move(o));
      }
    }
    {
      // The left join keeps a usage row whose turn has no row of its own; its provider and model
      // then come out like any other NULL. Both ids are matched, so a turn id that recurs in
      // another thread does not lend its model.
      SQLite::Statement s(db,
                          "SELECT u.thread_id, u.turn_id, tu.provider, tu.model, u.recorded_at_ms, u.prompt_tokens, "
                          "u.completion_tokens, u.total_tokens, u.cached_prompt_tokens\n"
                          "FROM token_usage u\n"
                          "LEFT JOIN turns tu ON tu.thread_id = u.thread_id AND tu.turn_id = u.turn_id\n"
                          "ORDER BY u.thread_id, u.turn_id");
      while (s.executeStep()) {
        JsonObject o;
        o.push_back_new("kind", Json("token_usage"));
        o.push_back_new("schemaVersion", Json(std::uint64_t{1}));
        o.push_back_new("threadId", Json(s.getColumn(0).getString()));
        o.push_back_new("turnId", Json(s.getColumn(1).getString()));
        o.push_back_new("provider", opt_text_json(s.getColumn(2)));
        o.push_back_new("model", opt_text_json(s.getColumn(3)));
        o.push_back_new("recordedAt", Json(rfc3339(s.getColumn(4).getInt64())));
        o.push_back_new("promptTokens", low32(s.getColumn(5)));
        o.push_back_new("completionTokens", low32(s.getColumn(6)));
        o.push_back_new("totalTokens", low32(s.getColumn(7)));
        o.push_back_new("cachedPromptTokens", low32(s.getColumn(8)));
        emit(std::move(o));
      }
    }
  });
  return count;
}

}  // namespace kelvo_usage_analytics
