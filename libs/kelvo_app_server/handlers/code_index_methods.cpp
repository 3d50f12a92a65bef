// "index/*": the per-workspace code index. The server keeps one store handle
// (one SQLite connection, with the term file a search ranks from) per store
// file and one Merkle tracker per workspace between requests; every answer
// carries the index's status, checked against the workspace's Merkle root,
// which the tracker brings up to date by reading only the files that changed
// (in a fresh process, changed since the store's last rebuild).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/blocking_outcome.hpp"
#include "kelvo_app_server/handlers/index_methods.hpp"
#include "kelvo_app_server/workspace_registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_code_index/chunk.hpp"
#include "kelvo_code_index/file_pieces.hpp"
#include "kelvo_code_index/merkle.hpp"
#include "kelvo_code_index/sqlite.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server::index_methods {
namespace {

namespace fs = std::filesystem;
namespace ci = kelvo_api::code_index;
using kelvo_code_index::SqliteCodeIndexStore;

constexpr std::string_view kStaleMessage = "code index is stale; rebuild to refresh semantic search";
constexpr std::uint64_t kDefaultSearchLimit = 5;
constexpr std::uint64_t kMaxSearchLimit = 50;
constexpr std::uint64_t kReadWindow = 4096;

fs::path resolve_workspace(const AppServer& server, const std::optional<std::string>& workspace) {
  if (workspace) return fs::path(*workspace);
  return server.runtime()->workspace();
}

std::string display(const fs::path& path) { return kelvo_base::from_utf8_lossy(path.native()); }

// The root hash of the workspace as it is now; empty when it cannot be built.
// A process's first picture starts from what the store's last rebuild knew
// of the files, so that only the files changed since are read.
std::string current_root_hash(SqliteCodeIndexStore& store, const fs::path& workspace) {
  try {
    auto tracker = kelvo_code_index::workspace_merkle_tracker(workspace);
    store.seed_tracker(*tracker);
    return tracker->root_hash();
  } catch (const std::exception&) {
    // an unreadable workspace has no root hash
    return {};
  }
}

// `replace_damaged`: for a rebuild, which makes a store that SQLite finds
// damaged at its opening afresh (see SqliteCodeIndexStore::open).
std::shared_ptr<SqliteCodeIndexStore> open_store(const fs::path& workspace, bool replace_damaged = false) {
  const fs::path path = kelvo_code_index::default_store_path(code_index_base(), workspace);
  struct Open {
    std::shared_ptr<SqliteCodeIndexStore> store;
    ino_t inode = 0;
  };
  static std::mutex mutex;
  static std::map<fs::path, Open> handles;
  std::lock_guard lock(mutex);
  Open& slot = handles[path];
  // A store file removed or replaced under the server is opened afresh.
  struct stat st {};
  if (slot.store && (::stat(path.c_str(), &st) != 0 || st.st_ino != slot.inode)) slot.store.reset();
  if (!slot.store) {
    slot.store = SqliteCodeIndexStore::open(path, replace_damaged);
    slot.inode = ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  return slot.store;
}

// The status of `generation`, as read from `store`. An index stored in an
// older format is stale whatever its root hash: its rebuild is what mends it.
kelvo_protocol::CodeIndexStatusView status_view_of(SqliteCodeIndexStore& store, ci::IndexGeneration generation,
                                                   const fs::path& workspace) {
  bool stale = false;
  if (generation.status == ci::CodeIndexStatus::Ready && generation.root_hash) {
    stale = store.format_outdated() || current_root_hash(store, workspace) != *generation.root_hash;
  }
  kelvo_protocol::CodeIndexStatusView view;
  view.status = stale ? ci::CodeIndexStatus::Stale : generation.status;
  view.workspace = display(workspace);
  view.store_path = display(store.path());
  if (generation.id != "missing") view.generation_id = generation.id;
  view.root_hash = generation.root_hash;
  view.stale = stale;
  view.stats = generation.stats;
  if (stale) {
    view.message = std::string(kStaleMessage);
  } else {
    view.message = generation.stale_reason;
  }
  return view;
}

kelvo_protocol::CodeIndexStatusView status_view(SqliteCodeIndexStore& store, const fs::path& workspace) {
  return status_view_of(store, store.status(workspace), workspace);
}

// The rebuilds of each store file that were asked for and have not ended,
// by ticket. A search waits for those asked before it, so that one sent
// right after a rebuild answers from the index that rebuild stores, not
// from the store as it was before (or none at all).
class RebuildGate {
 public:
  class Ticket {
   public:
    Ticket(RebuildGate& gate, fs::path store, std::uint64_t number)
        : gate_(gate), store_(std::move(store)), number_(number) {}
    ~Ticket() { release(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    void release() {
      if (!released_.exchange(true)) gate_.leave(store_, number_);
    }

   private:
    RebuildGate& gate_;
    fs::path store_;
    std::uint64_t number_;
    std::atomic<bool> released_{false};
  };

  std::shared_ptr<Ticket> enter(const fs::path& store) {
    std::lock_guard lock(mutex_);
    const std::uint64_t number = ++issued_;
    pending_[store].insert(number);
    return std::make_shared<Ticket>(*this, store, number);
  }
  std::uint64_t issued() {
    std::lock_guard lock(mutex_);
    return issued_;
  }
  // Blocks until no rebuild of `store` with a ticket up to `through` is left.
  void wait_through(const fs::path& store, std::uint64_t through) {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] {
      auto found = pending_.find(store);
      return found == pending_.end() || found->second.empty() || *found->second.begin() > through;
    });
  }

 private:
  void leave(const fs::path& store, std::uint64_t number) {
    {
      std::lock_guard lock(mutex_);
      auto found = pending_.find(store);
      if (found != pending_.end()) {
        found->second.erase(number);
        if (found->second.empty()) pending_.erase(found);
      }
    }
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t issued_ = 0;
  std::map<fs::path, std::set<std::uint64_t>> pending_;
};

RebuildGate& rebuild_gate() {
  static RebuildGate gate;
  return gate;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

fs::path code_index_base() { return kelvo_code_index::store_base(kelvo_config::config_dir()); }

ScopedChunkWindow read_scoped_chunk_window(const fs::path& workspace, const ci::CodeChunk& chunk,
                                           std::uint64_t offset, std::uint64_t limit) {
  const fs::path root = fs::canonical(workspace);
  const fs::path file = fs::canonical(workspace / fs::path(chunk.path));
  if (!path_within(file, root)) throw kelvo_base::Error("chunk path escapes workspace");
  const std::uint64_t start = chunk.byte_range.start;
  const std::uint64_t end = chunk.byte_range.end;
  const std::uint64_t total = end >= start ? end - start : 0;
  // The file is read a piece at a time: it is checked to be UTF-8 whole,
  // and only the window's bytes are kept, with the few before and after it
  // that tell where characters begin, and the bytes at the chunk's ends.
  const std::uint64_t first = std::min(offset, total);
  const std::uint64_t keep_from = start + (first > 3 ? first - 3 : 0);
  const std::uint64_t keep_to = start + std::min(total, first + std::min<std::uint64_t>(limit, total) + 1);
  std::string kept;
  std::optional<unsigned char> at_start;
  std::optional<unsigned char> at_end;
  kelvo_code_index::Utf8Check utf8;
  bool valid = true;
  std::uint64_t size = 0;
  // As the whole-file read words its failures.
  const auto read_failure = [&](int error) {
    return kelvo_base::Error("failed to read " + kelvo_base::debug_quote(file.native()) + ": " +
                             kelvo_base::os_error_message(error));
  };
  kelvo_code_index::read_file_pieces(
      file,
      [&](std::string_view piece) {
        valid = valid && utf8.feed(piece);
        const std::uint64_t piece_end = size + piece.size();
        if (start >= size && start < piece_end) at_start = static_cast<unsigned char>(piece[start - size]);
        if (end >= size && end < piece_end) at_end = static_cast<unsigned char>(piece[end - size]);
        if (keep_from < piece_end && keep_to > size) {
          const std::uint64_t from = std::max(keep_from, size);
          kept.append(piece.substr(from - size, std::min(keep_to, piece_end) - from));
        }
        size = piece_end;
        return true;
      },
      read_failure);
  if (!valid || !utf8.finish()) throw kelvo_base::Error("stream did not contain valid UTF-8");
  const auto continuation = [](std::optional<unsigned char> byte) { return byte && is_continuation(*byte); };
  if (start > end || end > size || continuation(at_start) || continuation(at_end)) {
    throw kelvo_base::Error("chunk byte range is invalid for current file content");
  }
  // The chunk's byte `at` (from its start), for `at` within what was kept.
  const auto byte = [&](std::uint64_t at) { return static_cast<unsigned char>(kept[at + start - keep_from]); };
  const auto floor_boundary = [&](std::uint64_t at) {
    while (at > 0 && at < total && is_continuation(byte(at))) --at;
    return at;
  };
  ScopedChunkWindow window;
  window.offset = floor_boundary(first);
  const std::uint64_t last = floor_boundary(std::min(window.offset + limit, total));
  window.text = kept.substr(window.offset + start - keep_from, last - window.offset);
  window.total = total;
  return window;
}

std::string read_scoped_chunk_source(const fs::path& workspace, const ci::CodeChunk& chunk) {
  return read_scoped_chunk_window(workspace, chunk, 0, std::numeric_limits<std::uint64_t>::max() / 2).text;
}

kelvo_base::Task<MethodOutcome> code_index_status(AppServer& server, CodeIndexStatusParams params) {
  fs::path workspace = resolve_workspace(server, params.workspace);
  auto work = off_loop([workspace]() -> MethodOutcome {
    auto store = open_store(workspace);
    // Damage where no search has looked yet shows here, not as a "ready"
    // index that then fails (or, worse, answers from what is left).
    store->check_pages();
    return result_of(kelvo_protocol::CodeIndexStatusResult{status_view(*store, workspace)});
  });
  co_return co_await std::move(work);
}

kelvo_base::Task<MethodOutcome> code_index_rebuild(AppServer& server, CodeIndexRebuildParams params) {
  fs::path workspace = resolve_workspace(server, params.workspace);
  // Taken before anything waits, so that a search that comes after it waits
  // for this rebuild.
  auto ticket = rebuild_gate().enter(kelvo_code_index::default_store_path(code_index_base(), workspace));
  auto work = off_loop([workspace, ticket]() -> MethodOutcome {
    auto store = open_store(workspace, true);
    try {
      store->rebuild_workspace(workspace);
    } catch (...) {
      ticket->release();
      throw;
    }
    ticket->release();
    return result_of(kelvo_protocol::CodeIndexStatusResult{status_view(*store, workspace)});
  });
  auto outcome = co_await std::move(work);
  // Only a rebuild whose fresh status was computed is announced.
  if (const auto* result = std::get_if<kelvo_base::Json>(&outcome)) {
    server.send_notification(JsonRpcNotification{"2.0", "index/statusChanged", *result});
  }
  co_return outcome;
}

kelvo_base::Task<MethodOutcome> code_index_search(AppServer& server, CodeIndexSearchParams params) {
  if (kelvo_base::trim(params.query).empty()) co_return invalid_params("index/search requires query");
  fs::path workspace = resolve_workspace(server, params.workspace);
  const std::uint64_t rebuilds_before = rebuild_gate().issued();
  auto work = off_loop([workspace, rebuilds_before, params = std::move(params)]() -> MethodOutcome {
    rebuild_gate().wait_through(kelvo_code_index::default_store_path(code_index_base(), workspace), rebuilds_before);
    auto store = open_store(workspace);
    kelvo_code_index::CodeIndexSearchRequest request;
    request.query_id = kelvo_base::new_uuid_v4();
    request.query = params.query;
    request.workspace = display(workspace);
    request.limit = std::clamp<std::uint64_t>(params.limit.value_or(kDefaultSearchLimit), 1, kMaxSearchLimit);
    auto response = store->search(request);
    // The status of the generation searched: a rebuild committed between
    // reading the status and searching would otherwise show one
    // generation's status beside another's hits.
    auto view = status_view_of(*store, response.generation, workspace);
    if (view.stale) {
      response.generation.status = ci::CodeIndexStatus::Stale;
      response.generation.stale_reason = view.message;
    }
    return result_of(kelvo_protocol::CodeIndexSearchResultEnvelope{std::move(view), std::move(response)});
  });
  co_return co_await std::move(work);
}

kelvo_base::Task<MethodOutcome> code_index_read_chunk(AppServer& server,
                                                      kelvo_protocol::CodeIndexReadChunkParams params) {
  // Source reads are policy-gated: the client must ask for them.
  if (!params.include_source) {
    co_return invalid_params("index/readChunk requires includeSource=true for policy-gated source reads");
  }
  fs::path workspace = resolve_workspace(server, params.workspace);
  auto work = off_loop([workspace, params = std::move(params)]() -> MethodOutcome {
    auto store = open_store(workspace);
    auto view = status_view(*store, workspace);
    auto chunks = store->list_chunks();
    auto found = std::find_if(chunks.begin(), chunks.end(),
                              [&](const kelvo_code_index::StoredChunk& c) { return c.chunk.chunk_hash == params.chunk_hash; });
    if (found == chunks.end()) return invalid_params("unknown code index chunk hash");
    const std::uint64_t limit = std::clamp<std::uint64_t>(params.limit.value_or(kReadWindow), 1, kReadWindow);
    ScopedChunkWindow window = read_scoped_chunk_window(workspace, found->chunk, params.offset.value_or(0), limit);
    kelvo_protocol::CodeIndexChunkReadPage page;
    page.chunk = found->chunk;
    page.offset = window.offset;
    page.limit = limit;
    page.total_bytes = window.total;
    page.has_more = window.offset + window.text.size() < window.total;
    page.text = std::move(window.text);
    return result_of(kelvo_protocol::CodeIndexReadChunkResult{std::move(view), std::move(page)});
  });
  co_return co_await std::move(work);
}

kelvo_base::Task<MethodOutcome> code_index_proofs_list(AppServer& server, CodeIndexProofsListParams params) {
  fs::path workspace = resolve_workspace(server, params.workspace);
  auto work = off_loop([workspace]() -> MethodOutcome {
    auto store = open_store(workspace);
    auto view = status_view(*store, workspace);
    kelvo_protocol::CodeIndexProofsListResult result;
    for (const auto& stored : store->list_chunks()) {
      ci::ContentProof proof;
      proof.path_hash = stored.chunk.path_hash;
      proof.content_hash = stored.chunk.content_hash;
      proof.workspace_root_hash = view.root_hash.value_or("");
      proof.generation_id = view.generation_id.value_or("");
      result.proofs.push_back(std::move(proof));
    }
    result.status = std::move(view);
    return result_of(result);
  });
  co_return co_await std::move(work);
}

}  // namespace kelvo_app_server::index_methods
