/*
 * Answers questions about local usage from an SQLite store and keeps that store filled. For the
 * command line, run_usage_stats_cli picks a report by its first word and runs it on a blocking
 * thread; the report opens the store, builds a filter from the options where it needs one, and
 * prints a table or JSON. Option values and time bounds go through the same few helpers, so the
 * reports read them alike. Separately, extensions_with_usage_analytics hooks the recording of
 * events into a running program, where a bad label mode or a store that fails to open gives a
 * warning.
 */
#include "kelvo_cli/commands/stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_usage_analytics/backfill.hpp"
#include "kelvo_usage_analytics/ingest.hpp"
#include "kelvo_usage_analytics/query.hpp"

namespace kelvo::stats {

namespace fs = std::filesystem;
namespace ua = kelvo_usage_analytics;
using kelvo_base::Error;

const std::string_view kStatsUsage =
    "Usage:\n"
    "  kelvo stats backfill [--best-effort] [--rebuild] [--data-dir <dir>]\n"
    "  kelvo stats summary [--since <7d|date>] [--until <date>] [--json] [--data-dir <dir>]\n"
    "  kelvo stats tools [--tool <name>] [--sort calls|p95|errors|underused] [--json]\n"
    "  kelvo stats tokens [--group day|session|model|provider|workspace] [--json]\n"
    "  kelvo stats sessions [--json]\n"
    "  kelvo stats export --format jsonl --output <path>\n"
    "\n"
    "Local-only usage analytics from <data-dir>/analytics/usage.sqlite3.\n"
    "Backfill replays <data-dir>/threads/*/events.jsonl idempotently.\n";

namespace {

bool has_flag(const Words& words, std::string_view flag) { return commands::has_word(words, flag); }

// Puts the spaces in front, so that numbers line up on the right. A longer text is returned whole
// and widens its row.
std::string pad_left(const std::string& text, std::size_t width) {
  if (text.size() >= width) return text;
  return std::string(width - text.size(), ' ') + text;
}

template <class T>
std::string pretty(const T& value) {
  return kelvo_base::to_json_pretty(value) + "\n";
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February are counted with the year before, so that a leap day falls at the end of
  // the counted year and shifts no other month.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are moved down by 399 first to round toward
  // the earlier 400-year block.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A block of 400 years has 146097 days, and 719468 moves day zero to 1970-01-01. For that date y
  // is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Accepts exactly YYYY-MM-DD and gives midnight UTC in milliseconds: 1970-01-02 is 86400000.
// Anything else is nullopt, which lets parse_date_ms word the error.
std::optional<std::int64_t> calendar_date_ms(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    return v;
  };
  const unsigned year = number(0, 4);
  const unsigned month = number(5, 2);
  const unsigned day = number(8, 2);
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookup, which would read outside kDays for a month of 0 or 13.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // 2000 is a leap year and 1900 is not. So 2024-02-29 passes, while 2023-02-29 is over its limit
  // of 28.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned limit = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > limit) return std::nullopt;
  return days_from_civil(year, month, day) * 86'400'000;
}

}  // namespace

// Reads both "--since 7d" and "--since=7d"; the first occurrence decides. "--since=" gives an
// empty string, and a name standing as the last word counts as not given.
std::optional<std::string> value_of(const Words& words, std::string_view name) {
  const std::string joined = std::string(name) + "=";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == name) {
      if (i + 1 < words.size()) return words[i + 1];
      return std::nullopt;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (words[i].rfind(joined, 0) == 0) return words[i].substr(joined.size());
  }
  return std::nullopt;
}

// A full RFC 3339 time is tried first, then a plain date, which means the start of that day in
// UTC.
std::int64_t parse_date_ms(std::string_view text) {
  if (auto date_time = kelvo_base::try_parse_rfc3339(text)) return ua::to_ms(*date_time);
  if (auto date = calendar_date_ms(text)) return *date;
  throw Error("unrecognized date " + kelvo_base::debug_quote(text) + "; use 7d, 24h, or YYYY-MM-DD");
}

// Reads an age counted back from now, or else a date. With now_ms at 1000000000, "7d" is 7 times
// 86400000, or 604800000, and the bound is 395200000. A minus sign turns the direction, so "-2h"
// lies two hours after now.
std::int64_t parse_time_bound(std::string_view text, std::int64_t now_ms) {
  const std::string_view value = kelvo_base::trim(text);
  if (!value.empty()) {
    // Zero means that the last letter is no unit, which rules out the reading as an age below.
    std::int64_t unit = 0;
    switch (value.back()) {
      case 'd':
        unit = 86'400'000;
        break;
      case 'h':
        unit = 3'600'000;
        break;
      case 'm':
        unit = 60'000;
        break;
      default:
        break;
    }
    std::string_view digits = value.substr(0, value.size() - 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // A unit alone, such as "d", has no digits and is passed on as a date, which then fails with
    // the usual message.
    bool number = unit != 0 && !digits.empty();
    std::int64_t n = 0;
    for (char c : digits) {
      // The overflow built-ins store into n as they go, so the running number is multiplied and
      // extended in one condition. A stray character or an overflow ends the reading as an age.
      if (c < '0' || c > '9' || __builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
        number = false;
        break;
      }
    }
    std::int64_t age = 0;
    std::int64_t bound = 0;
    // An age whose milliseconds leave the 64-bit range is no age at all.
    if (number && !__builtin_mul_overflow(negative ? -n : n, unit, &age) &&
        !__builtin_sub_overflow(now_ms, age, &bound)) {
      return bound;
    }
  }
  return parse_date_ms(text);
}

// Options that are not given leave their fields as they were constructed. Both time bounds are
// measured from the one now_ms, so --since and --until agree on what now is.
ua::StatsFilter filter_from(const Words& words, std::int64_t now_ms) {
  ua::StatsFilter filter;
  if (auto since = value_of(words, "--since")) filter.since_ms = parse_time_bound(*since, now_ms);
  if (auto until = value_of(words, "--until")) filter.until_ms = parse_time_bound(*until, now_ms);
  filter.thread_id = value_of(words, "--thread");
  filter.tool_name = value_of(words, "--tool");
  filter.provider = value_of(words, "--provider");
  filter.model = value_of(words, "--model");
  if (auto limit = value_of(words, "--limit")) {
    filter.limit = commands::parse_unsigned(*limit, std::numeric_limits<std::uint64_t>::max());
  }
  return filter;
}

namespace {

// Reads the configuration again on each call; stats_backfill reaches it twice, once through
// open_store.
kelvo_config::AnalyticsConfig configured_analytics() {
  try {
    kelvo_config::Config config = kelvo_config::load_config();
    if (config.analytics) return *config.analytics;
  } catch (const std::exception&) {
    // An unreadable configuration leaves the defaults, as for no table.
  }
  return kelvo_config::AnalyticsConfig::default_record();
}

}  // namespace

// The database is chosen in this order: --data-dir, the configured store, the default place under
// the configuration folder. The label mode always comes from the configuration, even with
// --data-dir.
std::shared_ptr<ua::AnalyticsStore> open_store(const Words& words) {
  const kelvo_config::AnalyticsConfig config = configured_analytics();
  const ua::WorkspaceLabelMode mode = ua::parse_workspace_label_mode(config.workspace_labels);
  fs::path path;
  if (auto data_dir = value_of(words, "--data-dir")) {
    path = ua::AnalyticsStore::default_path(*data_dir);
  } else if (config.store) {
    path = *config.store;
  } else {
    path = ua::AnalyticsStore::default_path(kelvo_config::config_dir());
  }
  return ua::AnalyticsStore::open(path, mode);
}

void stats_summary(const Words& words, const CommandIo& io) {
  auto store = open_store(words);
  // The store supplies the time, so relative bounds such as 7d follow its clock.
  const ua::UsageSummary s = store->usage_summary(filter_from(words, store->now_ms()));
  if (has_flag(words, "--json")) {
    io.out(pretty(s));
    return;
  }
  std::string text = "sessions " + std::to_string(s.session_count) + "  turns " + std::to_string(s.turn_count) +
                     " (" + std::to_string(s.completed_turn_count) + " completed, " +
                     std::to_string(s.failed_turn_count) + " failed)\n";
  text += "tool calls " + std::to_string(s.tool_call_count) + " (" + std::to_string(s.tool_error_count) +
          " errors)\n";
  text += "tokens " + std::to_string(s.total_tokens) + " total (" + std::to_string(s.prompt_tokens) + " prompt, " +
          std::to_string(s.completion_tokens) + " completion, " + std::to_string(s.cached_prompt_tokens) +
          " cached prompt)\n";
  if (s.most_called_tool) text += "most called tool: " + kelvo_term::printable_line(*s.most_called_tool) + "\n";
  io.out(text);
}

void stats_sessions(const Words& words, const CommandIo& io) {
  auto store = open_store(words);
  const auto rows = store->session_summaries(filter_from(words, store->now_ms()));
  if (has_flag(words, "--json")) {
    io.out(pretty(rows));
    return;
  }
  // The widths 38, 7, 7, 8 and 10 are repeated in the row code below; the two must change together
  // to keep the columns aligned.
  std::string text = commands::pad_right("thread", 38) + " " + pad_left("turns", 7) + " " + pad_left("tools", 7) +
                     " " + pad_left("errors", 8) + " " + pad_left("tokens", 10) + "\n";
  for (const auto& row : rows) {
    text += commands::pad_right(row.thread_id, 38) + " " + pad_left(std::to_string(row.turn_count), 7) + " " +
            pad_left(std::to_string(row.tool_call_count), 7) + " " +
            pad_left(std::to_string(row.tool_error_count), 8) + " " + pad_left(std::to_string(row.total_tokens), 10) +
            "\n";
  }
  io.out(text);
}

void stats_tokens(const Words& words, const CommandIo& io) {
  // The group is read before the store is opened, and is "day" when --group is not given.
  const ua::TokenGroup group = ua::parse_token_group(value_of(words, "--group").value_or("day"));
  auto store = open_store(words);
  const auto rows = store->token_summaries(group, filter_from(words, store->now_ms()));
  if (has_flag(words, "--json")) {
    io.out(pretty(rows));
    return;
  }
  std::string text = commands::pad_right("group", 36) + " " + pad_left("prompt", 10) + " " +
                     pad_left("completion", 10) + " " + pad_left("total", 10) + " " + pad_left("turns", 6) + "\n";
  for (const auto& row : rows) {
    text += commands::pad_right(kelvo_term::printable_line(row.group), 36) + " " +
            pad_left(std::to_string(row.prompt_tokens), 10) + " " + pad_left(std::to_string(row.completion_tokens), 10) +
            " " +
            pad_left(std::to_string(row.total_tokens), 10) + " " + pad_left(std::to_string(row.turn_count), 6) +
            "\n";
  }
  io.out(text);
}

void stats_tools(const Words& words, const CommandIo& io) {
  auto store = open_store(words);
  auto rows = store->tool_summaries(filter_from(words, store->now_ms()));
  // Sorts the rows in place ahead of the JSON branch, so --sort governs both forms of output.
  ua::sort_tool_summaries(rows, value_of(words, "--sort").value_or("calls"));
  if (has_flag(words, "--json")) {
    io.out(pretty(rows));
    return;
  }
  // A percentile that is absent prints as "-", which keeps it apart from a true 0.
  auto ms = [](const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "-"; };
  std::string text = commands::pad_right("tool", 24) + " " + pad_left("calls", 7) + " " + pad_left("errors", 7) +
                     " " + pad_left("p50ms", 9) + " " + pad_left("p95ms", 9) + " " + pad_left("p99ms", 9) + "\n";
  for (const auto& row : rows) {
    // A tool name is the model's to choose: the table shows its controls.
    text += commands::pad_right(kelvo_term::printable_line(row.tool_name), 24) + " " +
            pad_left(std::to_string(row.call_count), 7) + " " + pad_left(std::to_string(row.error_count), 7) + " " +
            pad_left(ms(row.p50_duration_ms), 9) + " " + pad_left(ms(row.p95_duration_ms), 9) + " " +
            pad_left(ms(row.p99_duration_ms), 9) + "\n";
  }
  io.out(text);
}

void stats_export(const Words& words, const CommandIo& io) {
  if (value_of(words, "--format").value_or("jsonl") != "jsonl") throw Error("only --format jsonl is supported");
  auto store = open_store(words);
  std::uint64_t written = 0;
  const std::optional<std::string> output = value_of(words, "--output");
  if (!output) {
    // Without --output the records go straight to the output with no closing count line, so that
    // it holds nothing but JSONL.
    written = store->export_jsonl([&](std::string_view bytes) { io.out(bytes); });
  } else {
    // O_TRUNC empties an existing file. The store is already open at this point, so a store that
    // fails to open leaves the old export untouched.
    const int fd = ::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Error("create " + *output + ": " + std::strerror(errno));
    try {
      written = store->export_jsonl([&](std::string_view bytes) {
        // write may take only part of the bytes; the loop drops what was taken and goes on until
        // none are left. An interrupted call is simply repeated.
        while (!bytes.empty()) {
          const ssize_t n = ::write(fd, bytes.data(), bytes.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("write " + *output + ": " + std::strerror(errno));
          }
          bytes.remove_prefix(static_cast<std::size_t>(n));
        }
      });
    } catch (...) {
      ::close(fd);
      // The descriptor is closed by hand on this path, and the error passes on unchanged. What was
      // written so far stays in the file.
      throw;
    }
    // Stands outside the try block, so a failed close is not followed by a second one. Some file
    // systems report a write error only at this point.
    if (::close(fd) != 0) throw Error("write " + *output + ": " + std::strerror(errno));
    io.out("exported " + std::to_string(written) + " record(s) to " + *output + "\n");
  }
  // No records is a fair result only for a store without turns.
  if (written == 0 && store->counts().turns > 0) throw Error("export wrote nothing");
}

void stats_backfill(const Words& words, const CommandIo& io) {
  auto store = open_store(words);
  const auto data_dir = value_of(words, "--data-dir");
  // --data-dir moves both the event files and the database, while a configured store moves only
  // the database.
  const fs::path root = (data_dir ? fs::path(*data_dir) : kelvo_config::config_dir()) / "threads";
  const ua::BackfillReport report =
      ua::backfill_analytics(root, *store, has_flag(words, "--rebuild"), has_flag(words, "--best-effort"));
  // The order matters: the replay may bring in old rows, pruning then applies the retention to
  // them, and the rollups are refreshed last, after the rows have settled.
  const std::uint64_t pruned = store->apply_retention(configured_analytics().retention_days);
  const std::size_t refreshed = store->refresh_daily_rollups();
  io.out("scanned " + std::to_string(report.files_scanned) + " file(s), ingested " +
         std::to_string(report.lines_ingested) + " line(s), skipped " +
         std::to_string(report.lines_skipped_by_offset) + " by offset, enriched " +
         std::to_string(report.sessions_enriched) + " session(s), pruned " + std::to_string(pruned) +
         " row(s), refreshed " + std::to_string(refreshed) + " rollup row(s)\n");
  // Lines that could not be parsed are listed on the error stream after the summary, each with its
  // file and line.
  for (const auto& error : report.parse_errors) {
    io.err("warning: skipped " + error.path + ":" + std::to_string(error.line) + ": " + error.message + "\n");
  }
}

// Adds the recording extension to the list. When analytics are switched off or the label mode is
// invalid, the list comes back as it was given.
ExtensionList extensions_with_usage_analytics(ExtensionList extensions,
                                              const std::optional<kelvo_config::AnalyticsConfig>& configured) {
  const kelvo_config::AnalyticsConfig config = configured.value_or(kelvo_config::AnalyticsConfig::default_record());
  if (!config.enabled) return extensions;
  // Writes to stderr directly, as there is no CommandIo here. It captures nothing, so copies of it
  // can go into the opener and the extension.
  auto warn = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  // A bad label mode is known at once; the database itself is opened, and
  // its old rows pruned, by the sink's writer thread when the first event
  // comes, off the start-up path. Its failures are warnings as before.
  ua::WorkspaceLabelMode mode{};
  try {
    mode = ua::parse_workspace_label_mode(config.workspace_labels);
  } catch (const std::exception& error) {
    warn(std::string("warning: usage analytics disabled: ") + error.what() + "\n");
    return extensions;
  }
  const fs::path path =
      config.store ? fs::path(*config.store) : ua::AnalyticsStore::default_path(kelvo_config::config_dir());
  const std::uint32_t retention_days = config.retention_days;
  // Everything is captured by value, because the opener runs after this function has returned.
  ua::AnalyticsStoreOpener open = [path, mode, retention_days, warn]() -> std::shared_ptr<ua::AnalyticsStore> {
    std::shared_ptr<ua::AnalyticsStore> store;
    try {
      store = ua::AnalyticsStore::open(path, mode);
    } catch (const ua::StoreBusy&) {
      // Handlers are tried in order, so this one stands ahead of the general one, which would give
      // up with nullptr.
      throw;  // the sink keeps its events and opens again
    } catch (const std::exception& error) {
      warn(std::string("warning: usage analytics disabled: ") + error.what() + "\n");
      return nullptr;
    }
    // Zero days means that nothing is pruned.
    if (retention_days != 0) {
      try {
        store->apply_retention(retention_days);
      } catch (const std::exception& error) {
        // A failed pruning costs only a warning; the opened store is still returned and used.
        warn(std::string("warning: analytics retention pruning failed: ") + error.what() + "\n");
      }
    }
    return store;
  };
  extensions.push_back(std::make_shared<ua::UsageAnalyticsExtension>(std::move(open), warn));
  return extensions;
}

}  // namespace kelvo::stats

namespace kelvo::commands {

// A missing or unknown report word prints the usage as ordinary output and raises no error.
kelvo_base::Task<void> run_usage_stats_cli(Command command, Words words) {
  using Body = void (*)(const Words&, const CommandIo&);
  struct Entry {
    std::string_view word;
    Body body;
  };
  // A new report needs an entry here with the shared signature, and its own line in kStatsUsage.
  static constexpr Entry kBodies[] = {
      {"summary", stats::stats_summary}, {"sessions", stats::stats_sessions}, {"tokens", stats::stats_tokens},
      {"tools", stats::stats_tools},     {"export", stats::stats_export},     {"backfill", stats::stats_backfill},
  };
  const std::string* report = word(words, 0);
  for (const Entry& entry : kBodies) {
    if (report == nullptr || *report != entry.word) continue;
    // SQLite and file work run off the runtime's workers.
    auto running = kelvo_base::spawn_blocking(
        [body = entry.body, rest = tail(words), io = command.io] { body(rest, io); });
    co_await std::move(running);
    co_return;
  }
  command.io.out(stats::kStatsUsage);
}

}  // namespace kelvo::commands
