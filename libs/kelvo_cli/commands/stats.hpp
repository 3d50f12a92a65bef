// `kelvo stats`: local usage reports from the usage analytics store (summary,
// sessions, tokens, tools), its JSON-lines export and the backfill from
// stored threads; and the start-up hook that gives the runtime the usage
// analytics extension when analytics is enabled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_cli/commands/common.hpp"
#include "kelvo_config/storage.hpp"
#include "kelvo_usage_analytics/store.hpp"

namespace kelvo::stats {

using commands::CommandIo;
using commands::Words;

extern const std::string_view kStatsUsage;

// The value of `--name value` or `--name=value`, whichever comes first;
// none when the name is the last word.
std::optional<std::string> value_of(const Words& words, std::string_view name);
// Midnight UTC of "YYYY-MM-DD", or an RFC 3339 date-time; otherwise
// kelvo_base::Error "unrecognized date \"x\"; use 7d, 24h, or YYYY-MM-DD".
std::int64_t parse_date_ms(std::string_view text);
// "7d", "24h", "30m" before `now_ms`, or a date.
std::int64_t parse_time_bound(std::string_view text, std::int64_t now_ms);
// --since, --until, --thread, --tool, --provider, --model, --limit.
kelvo_usage_analytics::StatsFilter filter_from(const Words& words, std::int64_t now_ms);
// The store named by --data-dir, else the configured one, else the default
// under the configuration folder.
std::shared_ptr<kelvo_usage_analytics::AnalyticsStore> open_store(const Words& words);

// Each blocks; output goes to `io`.
void stats_summary(const Words& words, const CommandIo& io);
void stats_sessions(const Words& words, const CommandIo& io);
void stats_tokens(const Words& words, const CommandIo& io);
void stats_tools(const Words& words, const CommandIo& io);
void stats_export(const Words& words, const CommandIo& io);
void stats_backfill(const Words& words, const CommandIo& io);

using ExtensionList = std::vector<std::shared_ptr<const kelvo_api::extension::KelvoExtension>>;
// The list with the usage analytics extension appended when analytics is
// enabled and its store opens; a store that cannot be opened is a warning
// on standard error, never a failure.
ExtensionList extensions_with_usage_analytics(ExtensionList extensions,
                                              const std::optional<kelvo_config::AnalyticsConfig>& config);

}  // namespace kelvo::stats
