// "discovery/*": the file-backed catalogue of the agent's capabilities,
// browsed from its index.json (rebuilt on request or when missing), and the
// promotions that record which items threads brought in. The catalogue is
// read afresh on every call; file work runs on the blocking pool.
#include <algorithm>
#include <functional>
#include <memory>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/index_methods.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/workflow_import/scanner.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_extension_host/discovery_catalog.hpp"

namespace kelvo_app_server::index_methods {
namespace {

namespace fs = std::filesystem;
namespace dc = kelvo_api::discovery;
namespace catalog = kelvo_extension_host::discovery_catalog;
using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;

constexpr std::uint64_t kDefaultLimit = 100;
constexpr std::uint64_t kMaxLimit = 200;

// Shared by groups, search and read, where it counts groups, items and lines in turn. An absent
// limit gives 100, 0 becomes 1 and 500 becomes 200, so a page can always hold at least one entry.
std::uint64_t clamp_limit(const std::optional<std::uint64_t>& limit) {
  return std::clamp<std::uint64_t>(limit.value_or(kDefaultLimit), 1, kMaxLimit);
}

// A native path may hold bytes that are not valid UTF-8, while the JSON answer needs text that is,
// hence the lossy conversion. The result is for showing and should not be used to open the file
// again.
std::string display(const fs::path& path) { return kelvo_base::from_utf8_lossy(path.native()); }

JsonRpcError bare_invalid(std::string message) {
  return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, std::move(message), std::nullopt};
}

// Promotions are loaded, changed and saved under one lock, so that two
// promotions (or a promotion and a clear) never lose each other's record.
kelvo_base::AsyncMutex& promotions_mutex() {
  // A function-local static is created on first use, and the language makes that step safe between
  // threads. Every caller in the process gets the same mutex.
  static kelvo_base::AsyncMutex mutex;
  return mutex;
}

// Callers first store their lambda in a std::function with the result type spelled out, because T
// cannot be deduced from a bare lambda. The work should own what it uses, since it runs on another
// thread.
template <class T>
kelvo_base::Task<T> off_loop(std::function<T()> work) {
  auto running = kelvo_base::spawn_blocking(std::move(work));
  co_return co_await std::move(running);
}

using CatalogOutcome = std::variant<dc::DiscoveryCatalog, JsonRpcError>;
using RebuildOutcome = std::variant<catalog::FileBackedDiscoveryCatalog, JsonRpcError>;

// Marks a rebuild of ours as running, so that the agent's discovery tools
// wait for it rather than read files being rewritten.
struct RebuildMark {
  // Start and finish are tied to the object's lifetime, so the finish is signalled on each way out
  // of the scope, including an exception. Copying is disabled because a second destructor would
  // signal a finish that had no start.
  RebuildMark() { dc::catalog_rebuild_started(); }
  ~RebuildMark() { dc::catalog_rebuild_finished(); }
  RebuildMark(const RebuildMark&) = delete;
  RebuildMark& operator=(const RebuildMark&) = delete;
};

// Gathers the tools, dispatchers, skills and workspace path from the runtime first, then scans and
// writes on the blocking pool. Both get_catalog and discovery_refresh build through here.
kelvo_base::Task<RebuildOutcome> rebuild_catalog(AppServer& server) {
  const auto& runtime = server.runtime();
  const auto& services = runtime->registry().services();
  catalog::CatalogSources sources{services.tool_contributors, services.subagent_dispatchers};
  std::vector<kelvo_api::skills::SkillDescriptor> skills;
  for (const auto& skill : runtime->shared_skills()->skills) skills.push_back(skill.descriptor);
  // The lambda owns its sources, skills and workspace path, so the pool thread does not go back to
  // the server or runtime for them.
  std::function<RebuildOutcome()> work = [sources = std::move(sources), skills = std::move(skills),
                                          workspace = runtime->workspace()]() -> RebuildOutcome {
    // The start-up build may still be writing the same files.
    dc::wait_for_catalog_rebuild();
    // The mark is set only after the wait has ended. Set earlier, it would have this rebuild
    // waiting for itself. It stays in place until the result has been built and the lambda is
    // left.
    RebuildMark mark;
    try {
      std::vector<kelvo_api::workflow::WorkflowImportItem> imports;
      // Without a workspace there is nothing to scan, and the catalogue is built with an empty
      // list of imports.
      if (!workspace.empty()) {
        kelvo_config::workflow_import::WorkflowImportScanOptions options;
        options.workspace = workspace;
        imports = kelvo_config::workflow_import::scan_workflow_imports(options).items;
      }
      return catalog::build_file_backed_catalog_with_skills(sources, imports, skills,
                                                            catalog::DiscoveryCatalogPaths::from_env());
    } catch (const std::exception& e) {
      return internal_error(e);
    }
  };
  auto running = off_loop(std::move(work));
  co_return co_await std::move(running);
}

// Reads the stored index unless a refresh is asked for, and builds a new one when there is none.
// An index that exists but cannot be read or parsed gives an error and is not replaced, so the
// client has to ask for a refresh to get past it.
kelvo_base::Task<CatalogOutcome> get_catalog(AppServer& server, bool refresh) {
  if (!refresh) {
    const fs::path index = discovery_catalog_root() / "index.json";
    std::function<std::optional<CatalogOutcome>()> read = [index]() -> std::optional<CatalogOutcome> {
      // Never a half-written index of the start-up build.
      dc::wait_for_catalog_rebuild();
      std::error_code ec;
      auto st = fs::status(index, ec);
      // The empty optional means "build it", which is different from an error held inside the
      // optional. A status call that fails for another reason than a missing file takes this path
      // as well.
      if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
      try {
        return CatalogOutcome(kelvo_base::from_json_text<dc::DiscoveryCatalog>(kelvo_base::read_file(index)));
      } catch (const std::exception& e) {
        return CatalogOutcome(internal_error(e));
      }
    };
    auto reading = off_loop(std::move(read));
    auto stored = co_await std::move(reading);
    if (stored) co_return std::move(*stored);
  }
  auto rebuilding = rebuild_catalog(server);
  auto built = co_await std::move(rebuilding);
  if (auto* error = std::get_if<JsonRpcError>(&built)) co_return std::move(*error);
  // Only the catalogue itself is passed on. The paths and the list of written files that come with
  // it are of use to discovery_refresh alone.
  co_return std::move(std::get<catalog::FileBackedDiscoveryCatalog>(built).catalog);
}

// Returns a pointer into the catalogue passed in, so it is valid only while that catalogue lives
// unchanged. The first item with the id wins, and nullptr means there is none.
const dc::DiscoveryCatalogItem* find_item(const dc::DiscoveryCatalog& cat, const std::string& id) {
  for (const auto& group : cat.groups) {
    for (const auto& item : group.items) {
      if (item.id == id) return &item;
    }
  }
  return nullptr;
}

// Changes only the letters A to Z and does not depend on the locale. The bytes of multi-byte UTF-8
// characters stay as they are, so accented letters match only in the same case.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

using PromoteOutcome = std::variant<dc::DiscoveryPromotionRecord, JsonRpcError>;

// Keeps one record per pair of item and thread: the first promotion adds it, later ones update it.
// The arguments are taken by value because the coroutine outlives the call expression and hands
// them on to the pool.
kelvo_base::Task<PromoteOutcome> promote_item(dc::DiscoveryCatalogItem item, std::string thread_id,
                                              std::optional<std::string> turn_id) {
  // Waiting for the lock happens in the coroutine, so it does not occupy a pool thread. The guard
  // lives in the coroutine frame until the awaited work is done, and so covers load, change and
  // save together.
  auto locking = promotions_mutex().lock();
  auto guard = co_await std::move(locking);
  std::function<PromoteOutcome()> work = [item = std::move(item), thread_id = std::move(thread_id),
                                          turn_id = std::move(turn_id)]() -> PromoteOutcome {
    catalog::PromotionStore store(discovery_promotion_state_dir());
    std::vector<dc::DiscoveryPromotionRecord> records;
    try {
      // A load that fails ends the promotion. Going on with an empty list would make the save
      // below overwrite the records already stored.
      records = store.load();
    } catch (const std::exception& e) {
      return internal_error(e);
    }
    const auto now = kelvo_base::DateTime::now_utc();
    auto found = std::find_if(records.begin(), records.end(), [&](const dc::DiscoveryPromotionRecord& r) {
      // The turn is not part of the identity: promoting the same item in a later turn of the
      // thread finds the existing record.
      return r.item_id == item.id && r.thread_id == thread_id;
    });
    dc::DiscoveryPromotionRecord result;
    if (found != records.end()) {
      // For one item in one thread, the first call stores Promoted, Warm and a count of 0, the
      // second turns that into Reused, Hit and 1, and the third counts 2. Turn and time are those
      // of the latest promotion.
      found->promotion = dc::DiscoveryPromotionState::Reused;
      found->cache_status = dc::DiscoveryCacheStatus::Hit;
      found->reused_count += 1;
      found->turn_id = turn_id;
      found->timestamp = now;
      result = *found;
    } else {
      dc::DiscoveryPromotionRecord record;
      record.item_id = item.id;
      record.group_id = item.group_id;
      record.thread_id = thread_id;
      record.turn_id = turn_id;
      record.promotion = dc::DiscoveryPromotionState::Promoted;
      record.cache_status = dc::DiscoveryCacheStatus::Warm;
      record.reused_count = 0;
      record.timestamp = now;
      records.push_back(record);
      result = std::move(record);
    }
    try {
      // The whole list is written back each time. The record is returned only after a successful
      // save, so callers do not announce a promotion that was not stored.
      store.save(records);
    } catch (const std::exception& e) {
      return internal_error(e);
    }
    return result;
  };
  auto running = off_loop(std::move(work));
  co_return co_await std::move(running);
}

// The record's state picks the event, and a fresh promotion falls under the default case. The
// record is taken by reference, so the caller has to keep it alive until the returned task has
// finished.
kelvo_base::Task<void> announce(AppServer& server, const dc::DiscoveryPromotionRecord& record) {
  kelvo_api::events::KelvoEvent event = [&] {
    switch (record.promotion) {
      case dc::DiscoveryPromotionState::Reused:
        return make_event<EventKind::DiscoveryPromotionReused>({record});
      case dc::DiscoveryPromotionState::WarmCacheHit:
        return make_event<EventKind::DiscoveryWarmCacheHit>({record});
      default:
        return make_event<EventKind::DiscoveryItemPromoted>({record});
    }
  }();
  auto emitting = server.runtime()->emit(std::move(event));
  co_await std::move(emitting);
}

}  // namespace

// The paths are worked out from the environment on each call and not cached, so readers and
// rebuilds find the same folder as long as the environment stays the same.
fs::path discovery_catalog_root() { return catalog::DiscoveryCatalogPaths::from_env().catalog_root; }
fs::path discovery_promotion_state_dir() { return catalog::DiscoveryCatalogPaths::from_env().promotion_state_dir; }

// The needle must already be in lower case, as discovery_search passes it, because only the item's
// text is lowered here. Line breaks keep a one-line query from matching across two fields, while
// tags are joined with spaces, so "git log" matches the neighbouring tags "git" and "log".
bool item_matches(const dc::DiscoveryCatalogItem& item, std::string_view needle) {
  std::string text = item.id + "\n" + item.name + "\n" + item.title + "\n" + item.description.value_or("") + "\n" +
                     joined(item.tags, " ") + "\n" + joined(item.hints, " ");
  return ascii_lower(text).find(needle) != std::string::npos;
}

// Does blocking file work, so discovery_read runs it through off_loop. Line numbers in the page
// count from 1, and an item without a schema yields a one-line notice instead of an error.
std::variant<kelvo_protocol::DiscoveryReadPage, JsonRpcError> read_item_page(const fs::path& catalog_root,
                                                                            const dc::DiscoveryCatalogItem& item,
                                                                            std::uint64_t start_line,
                                                                            std::uint64_t limit) {
  kelvo_protocol::DiscoveryReadPage page;
  if (!item.schema) {
    page.text = "item has no detailed schema or instruction file";
    page.start_line = 1;
    page.end_line = 1;
    page.total_lines = 1;
    return page;
  }
  const std::string& uri = item.schema->uri;
  // Joining an absolute path to the root with the / operator would discard the root, so a leading
  // slash is refused. The test for ".." looks at the whole text and therefore also turns down a
  // name such as "a..b".
  if (uri.find("..") != std::string::npos || uri.starts_with("/")) {
    return bare_invalid("discovery schema path escapes catalog root");
  }
  std::string text;
  try {
    text = kelvo_base::read_file(catalog_root / uri);
  } catch (const std::exception& e) {
    return internal_error(e);
  }
  const auto lines = kelvo_base::split_lines(text);
  const std::uint64_t total = lines.size();
  // A start line of 0 is read as 1, which keeps the subtraction on the next line from wrapping
  // round.
  const std::uint64_t start = std::max<std::uint64_t>(start_line, 1);
  const std::uint64_t first = std::min(start - 1, total);
  const std::uint64_t end = std::min(first + limit, total);
  for (std::uint64_t i = first; i < end; ++i) {
    if (i > first) page.text += '\n';
    page.text += lines[i];
  }
  page.start_line = start;
  // end is one past the last index counted from 0, which is the same number as the last line
  // counted from 1.
  page.end_line = end;
  page.total_lines = total;
  page.truncated = first + limit < total;
  return page;
}

kelvo_base::Task<MethodOutcome> discovery_groups(AppServer& server, DiscoveryGroupsParams params) {
  auto getting = get_catalog(server, params.refresh);
  auto got = co_await std::move(getting);
  if (auto* error = std::get_if<JsonRpcError>(&got)) co_return std::move(*error);
  auto& cat = std::get<dc::DiscoveryCatalog>(got);
  kelvo_protocol::DiscoveryGroupsResult result;
  result.catalog_id = cat.id;
  result.title = cat.title;
  result.hidden_item_count = cat.hidden_item_count;
  // The cut applies to whole groups, each with all its items. The groups are then moved rather
  // than copied, which is possible because the catalogue was loaded for this call alone.
  const auto keep = std::min<std::size_t>(cat.groups.size(), clamp_limit(params.limit));
  result.groups.assign(std::make_move_iterator(cat.groups.begin()),
                       std::make_move_iterator(cat.groups.begin() + static_cast<std::ptrdiff_t>(keep)));
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> discovery_search(AppServer& server, DiscoverySearchParams params) {
  const auto trimmed = kelvo_base::trim(params.query);
  // Checked before the catalogue is loaded, because an empty needle would match each item.
  if (trimmed.empty()) co_return bare_invalid("discovery/search requires query");
  const std::string needle = ascii_lower(trimmed);
  auto getting = get_catalog(server, params.refresh);
  auto got = co_await std::move(getting);
  if (auto* error = std::get_if<JsonRpcError>(&got)) co_return std::move(*error);
  const auto& cat = std::get<dc::DiscoveryCatalog>(got);
  const auto limit = clamp_limit(params.limit);
  kelvo_protocol::DiscoverySearchResult result;
  result.query = params.query;
  for (const auto& group : cat.groups) {
    for (const auto& item : group.items) {
      // The break leaves only the inner loop, but the size does not shrink, so each later group
      // stops at its first item. The limit thus holds for all groups together, and matches keep
      // the order of the catalogue.
      if (result.items.size() >= limit) break;
      if (item_matches(item, needle)) result.items.push_back(item);
    }
  }
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> discovery_read(AppServer& server, kelvo_protocol::DiscoveryReadParams params) {
  auto getting = get_catalog(server, params.refresh.value_or(false));
  auto got = co_await std::move(getting);
  if (auto* error = std::get_if<JsonRpcError>(&got)) co_return std::move(*error);
  const auto* found = find_item(std::get<dc::DiscoveryCatalog>(got), params.item_id);
  if (!found) co_return bare_invalid("discovery item not found: " + params.item_id);
  // A copy, because the item is needed on the pool thread, for the promotion and in the answer,
  // whereas found merely points into the loaded catalogue.
  dc::DiscoveryCatalogItem item = *found;
  std::function<std::variant<kelvo_protocol::DiscoveryReadPage, JsonRpcError>()> read =
      [item, start = params.start_line.value_or(1), limit = clamp_limit(params.limit)] {
        return read_item_page(discovery_catalog_root(), item, start, limit);
      };
  auto reading = off_loop(std::move(read));
  // The page is read before anything is recorded, so an item whose file cannot be read is not
  // promoted.
  auto paged = co_await std::move(reading);
  if (auto* error = std::get_if<JsonRpcError>(&paged)) co_return std::move(*error);
  const bool promote = params.promote.value_or(true);
  if (promote) {
    const std::string thread_id = params.thread_id.value_or("app-server");
    const std::string turn_id = params.turn_id.value_or("discovery-read");
    auto promoting = promote_item(item, thread_id, turn_id);
    auto promoted = co_await std::move(promoting);
    if (auto* error = std::get_if<JsonRpcError>(&promoted)) co_return std::move(*error);
    dc::DiscoveryItemRead read_event{thread_id, turn_id, item.id, item.group_id, true, kelvo_base::DateTime::now_utc()};
    auto emitting = server.runtime()->emit(make_event<EventKind::DiscoveryItemRead>(std::move(read_event)));
    co_await std::move(emitting);
    // Sent after the read event, so listeners hear of the read first and of the promotion it
    // caused second. Both follow the save inside promote_item.
    auto announcing = announce(server, std::get<dc::DiscoveryPromotionRecord>(promoted));
    co_await std::move(announcing);
  }
  kelvo_protocol::DiscoveryReadResult result;
  result.item = std::move(item);
  result.page = std::move(std::get<kelvo_protocol::DiscoveryReadPage>(paged));
  result.promoted = promote;
  co_return result_of(result);
}

// Rebuilds without looking at the stored index and returns the full catalogue, with no limit
// applied, together with where it was written and which files were touched.
kelvo_base::Task<MethodOutcome> discovery_refresh(AppServer& server) {
  auto rebuilding = rebuild_catalog(server);
  auto built = co_await std::move(rebuilding);
  if (auto* error = std::get_if<JsonRpcError>(&built)) co_return std::move(*error);
  auto& done = std::get<catalog::FileBackedDiscoveryCatalog>(built);
  kelvo_protocol::DiscoveryRefreshResult result;
  result.catalog = std::move(done.catalog);
  result.catalog_root = display(done.catalog_root);
  result.promotion_state_dir = display(done.promotion_state_dir);
  for (const auto& file : done.written_files) result.written_files.push_back(display(file));
  co_return result_of(result);
}

// Has no refresh option, yet a missing index is still built by get_catalog. An unknown item is
// refused before the promotion store is opened.
kelvo_base::Task<MethodOutcome> discovery_promote(AppServer& server, DiscoveryPromoteParams params) {
  auto getting = get_catalog(server, false);
  auto got = co_await std::move(getting);
  if (auto* error = std::get_if<JsonRpcError>(&got)) co_return std::move(*error);
  const auto* found = find_item(std::get<dc::DiscoveryCatalog>(got), params.item_id);
  if (!found) co_return bare_invalid("discovery item not found: " + params.item_id);
  auto promoting = promote_item(*found, std::move(params.thread_id), std::move(params.turn_id));
  auto promoted = co_await std::move(promoting);
  if (auto* error = std::get_if<JsonRpcError>(&promoted)) co_return std::move(*error);
  auto& record = std::get<dc::DiscoveryPromotionRecord>(promoted);
  // The record is announced before it is moved into the result. After that move there would be
  // nothing left to send.
  auto announcing = announce(server, record);
  co_await std::move(announcing);
  co_return result_of(kelvo_protocol::DiscoveryPromoteResult{std::move(record)});
}

kelvo_base::Task<MethodOutcome> discovery_promoted_list(AppServer&, DiscoveryPromotedListParams params) {
  std::function<MethodOutcome()> work = [params = std::move(params)]() -> MethodOutcome {
    kelvo_protocol::DiscoveryPromotedListResult result;
    try {
      result.records = catalog::PromotionStore(discovery_promotion_state_dir()).load();
    } catch (const std::exception& e) {
      return internal_error(e);
    }
    if (params.thread_id) {
      // Filtering happens after the load, so a thread without promotions gets an empty list, not
      // an error.
      std::erase_if(result.records, [&](const dc::DiscoveryPromotionRecord& r) { return r.thread_id != *params.thread_id; });
    }
    return result_of(result);
  };
  auto running = off_loop(std::move(work));
  co_return co_await std::move(running);
}

kelvo_base::Task<MethodOutcome> discovery_promoted_clear(AppServer&, DiscoveryPromotedClearParams params) {
  // The same lock as in promote_item, held until the work on the pool has finished, so no
  // promotion can slip in between the load and the save.
  auto locking = promotions_mutex().lock();
  auto guard = co_await std::move(locking);
  std::function<MethodOutcome()> work = [params = std::move(params)]() -> MethodOutcome {
    catalog::PromotionStore store(discovery_promotion_state_dir());
    const bool everything = !params.thread_id && !params.item_id;
    std::vector<dc::DiscoveryPromotionRecord> records;
    try {
      records = store.load();
    } catch (const std::exception& e) {
      // Clearing everything needs nothing of the old file: it resets one
      // that no longer reads.
      if (!everything) return internal_error(e);
    }
    // After an unreadable file has been passed over, the list is empty, and the count reported for
    // that clear is 0.
    const auto before = records.size();
    std::erase_if(records, [&](const dc::DiscoveryPromotionRecord& r) {
      // A filter that is absent matches every record, and two filters must both match. A thread id
      // alone clears all of that thread's records, an item id alone clears that item in every
      // thread, and neither clears everything.
      return (!params.thread_id || *params.thread_id == r.thread_id) && (!params.item_id || *params.item_id == r.item_id);
    });
    try {
      store.save(records);
    } catch (const std::exception& e) {
      return internal_error(e);
    }
    return result_of(kelvo_protocol::DiscoveryPromotedClearResult{before - records.size()});
  };
  auto running = off_loop(std::move(work));
  co_return co_await std::move(running);
}

}  // namespace kelvo_app_server::index_methods
