// The usage statistics methods ("stats/*"): each call opens the analytics
// store afresh, checks the filter, runs one store operation on the blocking
// pool (SQLite blocks) and wraps the answer.
#include <chrono>
#include <cstdlib>
#include <functional>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/stats.hpp"
#include "kelvo_usage_analytics/backfill.hpp"
#include "kelvo_usage_analytics/query.hpp"
#include "kelvo_usage_analytics/store.hpp"

namespace kelvo_app_server::service_methods {
namespace {

namespace fs = std::filesystem;
namespace ua = kelvo_usage_analytics;
using StorePtr = std::shared_ptr<ua::AnalyticsStore>;

std::optional<fs::path> stats_data_dir() {
  const char* value = std::getenv("KELVO_STATS_DATA_DIR");
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

// Blocking: reads config.toml and opens (and migrates) the database.
StorePtr open_store() {
  kelvo_config::AnalyticsConfig config = kelvo_config::AnalyticsConfig::default_record();
  try {
    kelvo_config::Config loaded = kelvo_config::load_config();
    if (loaded.analytics) config = *loaded.analytics;
  } catch (const std::exception&) {
    // An unreadable configuration means the default settings.
  }
  const ua::WorkspaceLabelMode mode = ua::parse_workspace_label_mode(config.workspace_labels);
  fs::path path;
  if (auto folder = stats_data_dir()) {
    path = ua::AnalyticsStore::default_path(*folder);
  } else if (config.store) {
    path = *config.store;
  } else {
    path = ua::AnalyticsStore::default_path(kelvo_config::config_dir());
  }
  StorePtr store = ua::AnalyticsStore::open(path, mode);
  if (config.retention_days != 0) store->apply_retention(config.retention_days);
  return store;
}

std::optional<JsonRpcError> oversized(const std::optional<ua::StatsFilter>& filter) {
  if (filter && filter->limit && *filter->limit > kStatsMaxLimit) {
    return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams,
                        "limit " + std::to_string(*filter->limit) + " exceeds the maximum of " +
                            std::to_string(kStatsMaxLimit),
                        std::nullopt};
  }
  return std::nullopt;
}

// How long a statistics call waits for the usage recorder to write what it
// was handed; past it the call reads what is there.
constexpr std::chrono::milliseconds kRecorderSettleLimit{500};

// Runs `query` over a freshly opened store on the blocking pool. `query`
// answers the result or, for a refused request, the error; a throw is the
// internal error. The store is opened before anything is checked. The turns
// a client was told had ended are written first: their rows are recorded
// off the turn's path, so a call sent right after "turn/completed" could
// otherwise miss them.
kelvo_base::Task<MethodOutcome> with_store(std::shared_ptr<kelvo_core::runtime::Runtime> runtime,
                                           std::function<MethodOutcome(ua::AnalyticsStore&)> query) {
  if (runtime) {
    auto settling = runtime->settle_event_sinks(kRecorderSettleLimit);
    co_await std::move(settling);
  }
  std::function<MethodOutcome()> work = [query = std::move(query)]() -> MethodOutcome {
    StorePtr store;
    try {
      store = open_store();
    } catch (const std::exception& e) {
      return internal_error(e);
    }
    try {
      return query(*store);
    } catch (const std::exception& e) {
      return internal_error(e);
    }
  };
  try {
    auto running = kelvo_base::spawn_blocking(std::move(work));
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    co_return internal_error(e);
  }
}

ua::StatsFilter filter_of(const std::optional<ua::StatsFilter>& filter) { return filter.value_or(ua::StatsFilter{}); }

}  // namespace

kelvo_base::Task<MethodOutcome> stats_summary(AppServer& server, StatsQueryParams params) {
  return with_store(server.runtime(), [params = std::move(params)](ua::AnalyticsStore& store) -> MethodOutcome {
    if (auto error = oversized(params.filter)) return std::move(*error);
    return result_of(kelvo_protocol::StatsSummaryResult{store.usage_summary(filter_of(params.filter))});
  });
}

kelvo_base::Task<MethodOutcome> stats_sessions(AppServer& server, StatsQueryParams params) {
  return with_store(server.runtime(), [params = std::move(params)](ua::AnalyticsStore& store) -> MethodOutcome {
    if (auto error = oversized(params.filter)) return std::move(*error);
    return result_of(kelvo_protocol::StatsSessionsResult{store.session_summaries(filter_of(params.filter))});
  });
}

kelvo_base::Task<MethodOutcome> stats_tools(AppServer& server, StatsToolsParams params) {
  return with_store(server.runtime(), [params = std::move(params)](ua::AnalyticsStore& store) -> MethodOutcome {
    if (auto error = oversized(params.filter)) return std::move(*error);
    std::vector<ua::ToolSummary> rows = store.tool_summaries(filter_of(params.filter));
    ua::sort_tool_summaries(rows, params.sort.value_or("calls"));
    return result_of(kelvo_protocol::StatsToolsResult{std::move(rows)});
  });
}

kelvo_base::Task<MethodOutcome> stats_tokens(AppServer& server, StatsTokensParams params) {
  return with_store(server.runtime(), [params = std::move(params)](ua::AnalyticsStore& store) -> MethodOutcome {
    ua::TokenGroup group;
    try {
      group = ua::parse_token_group(params.group.value_or("day"));
    } catch (const std::exception& e) {
      return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, e.what(), std::nullopt};
    }
    if (auto error = oversized(params.filter)) return std::move(*error);
    return result_of(kelvo_protocol::StatsTokensResult{store.token_summaries(group, filter_of(params.filter))});
  });
}

kelvo_base::Task<MethodOutcome> stats_backfill(AppServer& server, StatsBackfillParams params) {
  return with_store(server.runtime(), [params](ua::AnalyticsStore& store) -> MethodOutcome {
    const fs::path threads = stats_data_dir().value_or(kelvo_config::config_dir()) / "threads";
    const ua::BackfillReport report = ua::backfill_analytics(threads, store, params.rebuild, params.best_effort);
    kelvo_protocol::StatsBackfillResult result;
    result.files_scanned = report.files_scanned;
    result.lines_ingested = report.lines_ingested;
    result.lines_skipped_by_offset = report.lines_skipped_by_offset;
    result.sessions_enriched = report.sessions_enriched;
    result.parse_error_count = report.parse_errors.size();
    result.rollup_rows = store.refresh_daily_rollups();
    return result_of(result);
  });
}

// The export goes to a temporary file beside the target, renamed over it
// once complete: a failed export never leaves a half-written file in place
// of an earlier one.
kelvo_base::Task<MethodOutcome> stats_export(AppServer& server, StatsExportParams params) {
  return with_store(server.runtime(), [params = std::move(params)](ua::AnalyticsStore& store) -> MethodOutcome {
    const fs::path target(params.output_path);
    if (!target.parent_path().empty()) fs::create_directories(target.parent_path());
    std::string text;
    const std::uint64_t records = store.export_jsonl([&text](std::string_view bytes) { text.append(bytes); });
    kelvo_base::write_file_atomic(target, text, 0666 & ~kelvo_base::process_umask());
    return result_of(kelvo_protocol::StatsExportResult{params.output_path, records});
  });
}

}  // namespace kelvo_app_server::service_methods
