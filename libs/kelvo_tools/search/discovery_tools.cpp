/*
 * Answers three discovery tools from a catalogue index on disk. A run_* handler moves the call
 * into off_worker, which runs the matching *_now function on the blocking pool when a runtime is
 * present. That function parses the arguments, loads the catalogue, walks its items in stored
 * order and builds a text answer together with a metadata object. Reading an item also pages
 * through its schema file and, unless told not to, updates a promotions file that other processes
 * may be updating too. That update takes a process-wide mutex first and a lock file second.
 */
#include "kelvo_tools/search/discovery_tools.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_tools/files.hpp"
#include "kelvo_tools/tool_set.hpp"

namespace kelvo_tools::discovery {

namespace fs = std::filesystem;
namespace tools = kelvo_api::tools;
namespace d = kelvo_api::discovery;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// Unset gives none, but a variable set to the empty string gives an engaged empty path, so it
// still wins over the fallbacks that callers try next.
std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

fs::path home_based(const fs::path& tail_from_config, const fs::path& tail_from_home) {
  if (auto config = env_path("KELVO_CONFIG_DIR")) return *config / tail_from_config;
  if (auto data = env_path("KELVO_DATA_DIR")) return *data / tail_from_config;
  if (auto home = kelvo_config::home_dir()) return *home / ".kelvo" / tail_from_home;
  throw Error("could not resolve home directory");
}

std::string shown(const fs::path& path) { return kelvo_base::from_utf8_lossy(path.native()); }

// A missing limit becomes the fallback and the result is forced into 1..200: 0 gives 1, 50 stays
// 50, 1000 gives 200. list_now depends on the lower bound, since a count of 0 would make it report
// a filled catalogue as empty.
std::uint64_t clamp_count(std::optional<std::uint64_t> limit, std::uint64_t fallback) {
  return std::clamp<std::uint64_t>(limit.value_or(fallback), 1, 200);
}

struct ListArgs {
  std::optional<std::uint64_t> limit;
};
constexpr auto json_record(kelvo_base::JsonTag<ListArgs>) {
  return kelvo_base::record<ListArgs>("ListArgs", kelvo_base::field("limit", &ListArgs::limit));
}
struct SearchArgs {
  std::string query;
  std::optional<std::uint64_t> limit;
};
constexpr auto json_record(kelvo_base::JsonTag<SearchArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<SearchArgs>("SearchArgs", field("query", &SearchArgs::query),
                                        field("limit", &SearchArgs::limit));
}
// Absent options get their defaults in read_now: start_line 1, limit 200, promote true.
struct ReadArgs {
  std::string item_id;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> limit;
  std::optional<bool> promote;
};
constexpr auto json_record(kelvo_base::JsonTag<ReadArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<ReadArgs>("ReadArgs", field("item_id", &ReadArgs::item_id),
                                      field("start_line", &ReadArgs::start_line), field("limit", &ReadArgs::limit),
                                      field("promote", &ReadArgs::promote));
}

// Gives "- id [source status/promotion] description". The title stands in when the description is
// absent; a description that is present but empty is printed as it is.
std::string summary_line(const d::DiscoveryCatalogItem& item) {
  return "- " + item.id + " [" + item.source.id + " " + std::string(d::display_name(item.status)) + "/" +
         std::string(d::display_name(item.promotion)) + "] " + item.description.value_or(item.title);
}

// The callback returns true to go on and false to end the walk across all groups, not just the
// current one. Items are passed by reference into the catalogue, so a pointer kept by the callback
// is valid as long as the catalogue is.
template <class F>
void for_each_item(const d::DiscoveryCatalog& catalog, F&& f) {
  for (const auto& group : catalog.groups) {
    for (const auto& item : group.items) {
      if (!f(item)) return;
    }
  }
}

// Starts from an explicit array so that no lines still gives an array, an empty one.
Json lines_json(const std::vector<std::string>& lines) {
  Json out = Json::array();
  for (const auto& line : lines) out.push_back(line);
  return out;
}

// Keys in the order models are offered them, so that the specs need no
// reordering.
Json limit_schema() { return Json{{"type", "integer"}, {"maximum", 200}, {"minimum", 1}}; }
// The mode given here matches the retrieval_mode in the tool's results: "discovery" for list and
// search, "promotion" for read. Change both together.
Json x_kelvo(const char* mode) { return Json{{"retrievalMetadata", true}, {"retrievalMode", mode}}; }

// The catalogue is read (and waited for while the start-up build still
// writes it) and promotions are locked and written on the blocking pool: a
// worker held here would hold up every task queued behind it.
Task<tools::ToolResult> off_worker(std::function<tools::ToolResult()> work) {
  // Without a runtime there is no pool to hand the work to, so it runs on the calling thread.
  if (kelvo_base::Runtime::current() == nullptr) co_return work();
  auto running = kelvo_base::spawn_blocking(std::move(work));
  co_return co_await std::move(running);
}

tools::ToolResult list_now(tools::ToolCall call) {
  auto args = files::parse<ListArgs>(call);
  auto catalog = load_catalog();
  if (!catalog) return unavailable_catalog(std::move(call), "discovery");
  std::uint64_t count = clamp_count(args.limit, 50);
  std::vector<std::string> lines;
  for_each_item(*catalog, [&](const d::DiscoveryCatalogItem& item) {
    // Tested before adding, so with a limit of 3 the walk ends on visiting the fourth item and
    // exactly three lines are kept.
    if (lines.size() >= count) return false;
    lines.push_back(summary_line(item));
    return true;
  });
  std::string text = lines.empty() ? "discovery catalog is empty" : kelvo_base::join(lines, "\n");
  // The group and hidden counts describe the whole catalogue, so the limit does not change them;
  // "items" holds just the lines shown.
  Json metadata{{"catalogId", catalog->id},
                {"groupCount", static_cast<std::uint64_t>(catalog->groups.size())},
                {"hiddenItemCount", catalog->hidden_item_count},
                {"retrieval_mode", "discovery"},
                {"items", lines_json(lines)}};
  return files::result(call, std::move(text), std::move(metadata), false);
}

Task<tools::ToolResult> run_list(tools::ToolCall call, tools::ToolExecutionContext) {
  // The closure owns the call, so the work does not refer to this coroutine's parameters from
  // another thread. It is mutable because it moves the call out, which makes it good for a single
  // run.
  auto listing = off_worker([call = std::move(call)]() mutable { return list_now(std::move(call)); });
  co_return co_await std::move(listing);
}

tools::ToolResult search_now(tools::ToolCall call) {
  auto args = files::parse<SearchArgs>(call);
  // Trimming and lowering happen before the empty check, so a query of blanks is refused like a
  // missing one, before the catalogue is touched. Lowering covers ASCII alone; other letters must
  // match in case.
  std::string query = kelvo_base::to_ascii_lower(kelvo_base::trim(args.query));
  if (query.empty()) throw_required("query");
  auto catalog = load_catalog();
  if (!catalog) return unavailable_catalog(std::move(call), "discovery");
  std::uint64_t count = clamp_count(args.limit, 50);
  std::vector<std::string> lines;
  for_each_item(*catalog, [&](const d::DiscoveryCatalogItem& item) {
    if (lines.size() >= count) return false;
    // Newlines keep the fields apart, so a one-line query cannot match across the end of a name
    // and the start of a title. Tags are joined by spaces, so "foo bar" does match the
    // neighbouring tags "foo" and "bar".
    std::string haystack = item.id + "\n" + item.name + "\n" + item.title + "\n" + item.description.value_or("") +
                           "\n" + kelvo_base::join(item.tags, " ") + "\n" + kelvo_base::join(item.hints, " ");
    if (kelvo_base::to_ascii_lower(haystack).find(query) != std::string::npos) lines.push_back(summary_line(item));
    return true;
  });
  std::string text =
      lines.empty() ? "no discovery items matched " + kelvo_base::debug_quote(query) : kelvo_base::join(lines, "\n");
  Json metadata{{"query", query}, {"retrieval_mode", "discovery"}, {"matches", lines_json(lines)}};
  return files::result(call, std::move(text), std::move(metadata), false);
}

Task<tools::ToolResult> run_search(tools::ToolCall call, tools::ToolExecutionContext) {
  auto searching = off_worker([call = std::move(call)]() mutable { return search_now(std::move(call)); });
  co_return co_await std::move(searching);
}

// Promotions from concurrent calls, in this process and others, go one at a
// time, and the file is replaced atomically, so no update is lost or torn.
std::mutex promotions_mutex;

// Holds an exclusive flock on a file for the life of the object, creating the file when needed and
// blocking until the lock is granted. A constructed object owns an open descriptor.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    // O_CLOEXEC matters for the lock itself: a program started meanwhile would otherwise inherit
    // the descriptor and keep the lock held after this object is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw Error("could not lock " + shown(path) + ": " + kelvo_base::os_error_message(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal can interrupt the wait; that is no failure, so the wait starts again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno. The close is needed here since the
      // destructor does not run for an object whose constructor throws.
      int error = errno;
      ::close(fd_);
      throw Error("could not lock " + shown(path) + ": " + kelvo_base::os_error_message(error));
    }
  }
  // Closing the descriptor releases the lock, so no explicit unlock is needed.
  ~FileLock() { ::close(fd_); }
  // A copy would close the same descriptor twice and drop the lock early.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// A read-modify-write of the whole promotions file. The locks are taken before the read and held
// past the write; reading earlier would let another call's record be overwritten by a stale list.
void record_promotion(const d::DiscoveryCatalogItem& item, const tools::ToolExecutionContext& context) {
  fs::path file = state_root() / "discovery" / "promotions.json";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw Error("could not create " + shown(file.parent_path()) + ": " + ec.message());
  std::lock_guard guard(promotions_mutex);
  // The lock sits on a sibling file, promotions.json.lock, because promotions.json itself is
  // replaced on each write: a lock on the replaced file would not hold off a caller that opens the
  // new one.
  FileLock lock(fs::path(file).concat(".lock"));
  std::vector<d::DiscoveryPromotionRecord> records;
  // No file yet means starting from an empty list. Text that does not parse throws before the
  // write, so the existing file stays as it was.
  if (auto text = kelvo_base::read_regular_file(file)) {
    try {
      records = kelvo_base::from_json_text<std::vector<d::DiscoveryPromotionRecord>>(*text);
    } catch (const kelvo_base::JsonError& e) {
      throw std::move(Error(e.what()).context("invalid discovery promotions " + shown(file)));
    }
  }
  d::promote_item(records, item, context.thread_id, context.turn_id, kelvo_base::DateTime::now_utc());
  kelvo_base::write_file_atomic(file, kelvo_base::to_json_pretty(records));
}

tools::ToolResult read_now(tools::ToolCall call, const tools::ToolExecutionContext& context) {
  auto args = files::parse<ReadArgs>(call);
  auto catalog = load_catalog();
  if (!catalog) return unavailable_catalog(std::move(call), "promotion");
  fs::path root = catalog_root();
  // Points into the local catalogue, which must therefore stay alive and unchanged until the
  // result is built. With duplicate ids the first item wins.
  const d::DiscoveryCatalogItem* found = nullptr;
  for_each_item(*catalog, [&](const d::DiscoveryCatalogItem& item) {
    if (item.id != args.item_id) return true;
    found = &item;
    return false;
  });
  if (found == nullptr) throw Error("discovery item not found: " + args.item_id);

  std::string page_text;
  std::uint64_t start = 1;
  std::uint64_t end_line = 1;
  std::uint64_t total = 1;
  bool truncated = false;
  if (!found->schema) {
    page_text = std::string(d::kItemHasNoSchema);
  } else {
    const std::string& uri = found->schema->uri;
    // Must come before the join below: appending an absolute path with operator/ discards the root
    // altogether.
    if (d::schema_uri_escapes_root(uri)) throw Error(std::string(d::kSchemaPathEscapesRoot));
    std::string text = kelvo_base::read_required_regular_file(root / uri);
    if (!kelvo_base::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    // The lines are views into text, so text has to outlive them; the join below makes the owned
    // copy.
    std::vector<std::string_view> lines = kelvo_base::split_lines(text);
    total = lines.size();
    if (args.start_line && *args.start_line > 1) start = *args.start_line;
    std::uint64_t count = clamp_count(args.limit, 200);
    // Turns the 1-based start into a 0-based offset. With 500 lines, start 201 and limit 100:
    // first 200, reach 300, end_line 300, truncated. Start 900 is cut to first 500, so end_line is
    // 500 and the page is empty, while startLine still reports 900. The cut keeps both iterators
    // below in range.
    std::uint64_t first = std::min(start - 1, total);
    std::uint64_t reach = kelvo_base::saturating_add(first, count);
    end_line = std::min(reach, total);
    std::vector<std::string_view> page(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                       lines.begin() + static_cast<std::ptrdiff_t>(end_line));
    page_text = kelvo_base::join(page, "\n");
    truncated = reach < total;
  }

  bool promote = args.promote.value_or(true);
  // Runs after the page has been read, so an item whose content cannot be loaded leaves no
  // promotion. If recording throws, the call fails and the page is not returned.
  if (promote) record_promotion(*found, context);
  std::string output = summary_line(*found) + "\n" +
                       (promote ? "promotion: recorded for this thread" : "promotion: skipped") + "\n" + page_text;
  Json page{{"text", page_text},
            {"startLine", start},
            {"endLine", end_line},
            {"totalLines", total},
            {"truncated", truncated}};
  Json metadata{{"item", kelvo_base::to_json(*found)},
                {"promoted", promote},
                {"retrieval_mode", "promotion"},
                {"page", std::move(page)}};
  return files::result(call, std::move(output), std::move(metadata), false);
}

Task<tools::ToolResult> run_read(tools::ToolCall call, tools::ToolExecutionContext context) {
  auto reading = off_worker([call = std::move(call), context = std::move(context)]() mutable {
    return read_now(std::move(call), context);
  });
  co_return co_await std::move(reading);
}

// The 1..200 bounds offered in the specs repeat those in clamp_count, which applies them again by
// clamping instead of refusing; keep the two in step.
tools::ToolSpec list_spec() {
  Json parameters{{"type", "object"}, {"properties", Json{{"limit", limit_schema()}}}, {"x-kelvo", x_kelvo("discovery")}};
  return make_spec("discovery.list", "List lazy capability discovery catalog groups and compact item summaries.",
                   std::move(parameters));
}
tools::ToolSpec search_spec() {
  Json parameters{{"type", "object"},
                  {"required", Json::array({"query"})},
                  {"properties", Json{{"limit", limit_schema()}, {"query", Json{{"type", "string"}}}}},
                  {"x-kelvo", x_kelvo("discovery")}};
  return make_spec("discovery.search",
                   "Search lazy capability discovery catalog items by name, title, description, tag, or hint.",
                   std::move(parameters));
}
tools::ToolSpec read_spec() {
  Json parameters{{"type", "object"},
                  {"required", Json::array({"item_id"})},
                  {"properties", Json{{"item_id", Json{{"type", "string"}}},
                                      {"limit", limit_schema()},
                                      {"promote", Json{{"type", "boolean"}}},
                                      {"start_line", Json{{"type", "integer"}, {"minimum", 1}}}}},
                  {"x-kelvo", x_kelvo("promotion")}};
  return make_spec("discovery.read",
                   "Read and promote one lazy discovery catalog item by id, including bounded schema or instruction "
                   "content.",
                   std::move(parameters));
}

}  // namespace

fs::path catalog_root() {
  if (auto dir = env_path("KELVO_DISCOVERY_CATALOG_DIR")) return *dir;
  return home_based("discovery", "discovery");
}

// record_promotion adds its own "discovery" folder below this one, so by default the records end
// up in ~/.kelvo/threads/discovery-state/discovery/promotions.json.
fs::path state_root() {
  if (auto dir = env_path("KELVO_DISCOVERY_STATE_DIR")) return *dir;
  return home_based(fs::path("threads") / "discovery-state", fs::path("threads") / "discovery-state");
}

std::optional<d::DiscoveryCatalog> load_catalog() {
  // The start-up rebuild may still be writing it.
  d::wait_for_catalog_rebuild();
  fs::path index = catalog_root() / "index.json";
  std::optional<std::string> text;
  try {
    // Missing is "not built yet"; anything else in its place is a broken
    // catalogue, read without blocking on a FIFO.
    text = kelvo_base::read_regular_file(index);
    std::error_code ec;
    // Tells a missing index from one that is there but is not a regular file, such as a folder.
    // The throw is inside the try so that it gets the path as context too.
    if (!text && fs::exists(index, ec)) throw Error("not a regular file");
    if (text && !kelvo_base::is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
  } catch (Error& e) {
    throw std::move(e.context("could not read discovery catalog " + shown(index)));
  }
  if (!text) return std::nullopt;
  try {
    return kelvo_base::from_json_text<d::DiscoveryCatalog>(*text);
  } catch (const kelvo_base::JsonError& e) {
    throw std::move(Error(e.what()).context("invalid discovery catalog " + shown(index)));
  }
}

// An ordinary result instead of an exception, so the model reads the advice as the tool's answer.
// The mode is passed in because read reports "promotion" where list and search report "discovery".
tools::ToolResult unavailable_catalog(tools::ToolCall call, std::string_view retrieval_mode) {
  fs::path index = catalog_root() / "index.json";
  std::string text = "Discovery catalog is unavailable: " + shown(index) +
                     " has not been initialized. Do not retry discovery in this session. Use already exposed tools "
                     "and read supplied skill files directly. Restart Kelvo to initialize the catalog.";
  Json metadata{{"catalogAvailable", false}, {"retrieval_mode", std::string(retrieval_mode)}};
  return files::result(call, std::move(text), std::move(metadata), false);
}

void register_tools(tools::ToolRegistry& registry) {
  registry.register_tool(std::make_shared<FunctionTool>(list_spec(), kExclusiveMode, run_list));
  registry.register_tool(std::make_shared<FunctionTool>(search_spec(), kExclusiveMode, run_search));
  registry.register_tool(std::make_shared<FunctionTool>(read_spec(), kExclusiveMode, run_read));
}

}  // namespace kelvo_tools::discovery
