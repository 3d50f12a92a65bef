// Handlers over the workspace indexes and the discovery catalogue: the code
// index ("index/*"), the persistent search index ("search_index/*"), the
// catalogue browser ("discovery/*") and its promotions. Each is a free
// function over the server; the method tables bind them. The params records
// that the protocol library does not define are declared here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/discovery.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/indexing.hpp"
#include "kelvo_protocol/params.hpp"

namespace kelvo_app_server::index_methods {

// ---------------------------------------------------------------------------
// Params records. A null "workspace" counts as absent: the runtime's folder.

// The records of "index/status", "index/rebuild", "index/proofs/list" and
// the four "search_index/*" methods: one optional "workspace" each, apart so
// that a decoding error names the method's own record.
template <class P>
constexpr auto workspace_record(const char* name) {
  return kelvo_base::record<P>(name, kelvo_base::field("workspace", &P::workspace).skip_if_absent());
}
struct CodeIndexStatusParams {
  std::optional<std::string> workspace;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexStatusParams>) { return workspace_record<CodeIndexStatusParams>("CodeIndexStatusParams"); }
struct CodeIndexRebuildParams {
  std::optional<std::string> workspace;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexRebuildParams>) { return workspace_record<CodeIndexRebuildParams>("CodeIndexRebuildParams"); }
struct CodeIndexProofsListParams {
  std::optional<std::string> workspace;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexProofsListParams>) { return workspace_record<CodeIndexProofsListParams>("CodeIndexProofsListParams"); }
struct SearchIndexStatusParams {
  std::optional<std::string> workspace;
};
constexpr auto json_record(kelvo_base::JsonTag<SearchIndexStatusParams>) { return workspace_record<SearchIndexStatusParams>("SearchIndexStatusParams"); }
struct SearchIndexWarmupParams {
  std::optional<std::string> workspace;
};
constexpr auto json_record(kelvo_base::JsonTag<SearchIndexWarmupParams>) { return workspace_record<SearchIndexWarmupParams>("SearchIndexWarmupParams"); }
struct SearchIndexRebuildParams {
  std::optional<std::string> workspace;
};
constexpr auto json_record(kelvo_base::JsonTag<SearchIndexRebuildParams>) { return workspace_record<SearchIndexRebuildParams>("SearchIndexRebuildParams"); }
struct SearchIndexClearParams {
  std::optional<std::string> workspace;
};
constexpr auto json_record(kelvo_base::JsonTag<SearchIndexClearParams>) { return workspace_record<SearchIndexClearParams>("SearchIndexClearParams"); }

struct CodeIndexSearchParams {
  std::optional<std::string> workspace;
  std::string query;
  std::optional<std::uint64_t> limit;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexSearchParams>) {
  using kelvo_base::field;
  using P = CodeIndexSearchParams;
  return kelvo_base::record<P>("CodeIndexSearchParams", field("workspace", &P::workspace).skip_if_absent(),
                               field("query", &P::query), field("limit", &P::limit).skip_if_absent());
}

struct DiscoveryGroupsParams {
  bool refresh = false;
  std::optional<std::uint64_t> limit;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryGroupsParams>) {
  using kelvo_base::field;
  using P = DiscoveryGroupsParams;
  return kelvo_base::record<P>("DiscoveryGroupsParams", field("refresh", &P::refresh).with_default(),
                               field("limit", &P::limit).skip_if_absent());
}

struct DiscoverySearchParams {
  std::string query;
  std::optional<std::uint64_t> limit;
  bool refresh = false;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoverySearchParams>) {
  using kelvo_base::field;
  using P = DiscoverySearchParams;
  return kelvo_base::record<P>("DiscoverySearchParams", field("query", &P::query),
                               field("limit", &P::limit).skip_if_absent(), field("refresh", &P::refresh).with_default());
}

struct DiscoveryPromoteParams {
  std::string item_id;
  std::string thread_id;
  std::optional<std::string> turn_id;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryPromoteParams>) {
  using kelvo_base::field;
  using P = DiscoveryPromoteParams;
  return kelvo_base::record<P>("DiscoveryPromoteParams", field("itemId", &P::item_id),
                               field("threadId", &P::thread_id), field("turnId", &P::turn_id).skip_if_absent());
}

struct DiscoveryPromotedListParams {
  std::optional<std::string> thread_id;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryPromotedListParams>) {
  return kelvo_base::record<DiscoveryPromotedListParams>(
      "DiscoveryPromotedListParams",
      kelvo_base::field("threadId", &DiscoveryPromotedListParams::thread_id).skip_if_absent());
}

struct DiscoveryPromotedClearParams {
  std::optional<std::string> thread_id;
  std::optional<std::string> item_id;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryPromotedClearParams>) {
  using kelvo_base::field;
  using P = DiscoveryPromotedClearParams;
  return kelvo_base::record<P>("DiscoveryPromotedClearParams", field("threadId", &P::thread_id).skip_if_absent(),
                               field("itemId", &P::item_id).skip_if_absent());
}

// ---------------------------------------------------------------------------
// Code index: one SQLite store per workspace text, below
// KELVO_CODE_INDEX_HOME (else "code-index" in the configuration folder).

std::filesystem::path code_index_base();
kelvo_base::Task<MethodOutcome> code_index_status(AppServer& server, CodeIndexStatusParams params);
kelvo_base::Task<MethodOutcome> code_index_rebuild(AppServer& server, CodeIndexRebuildParams params);
kelvo_base::Task<MethodOutcome> code_index_search(AppServer& server, CodeIndexSearchParams params);
kelvo_base::Task<MethodOutcome> code_index_read_chunk(AppServer& server, kelvo_protocol::CodeIndexReadChunkParams params);
kelvo_base::Task<MethodOutcome> code_index_proofs_list(AppServer& server, CodeIndexProofsListParams params);

// The chunk's bytes in the file as it is now, refusing a path that leaves
// the workspace. Throws kelvo_base::Error.
std::string read_scoped_chunk_source(const std::filesystem::path& workspace,
                                     const kelvo_api::code_index::CodeChunk& chunk);

// The same bytes from `offset` for at most `limit` (both moved back to where
// a character begins), with the chunk's size; the file is read a piece at a
// time and only the window is kept, so a chunk of a huge file costs little.
struct ScopedChunkWindow {
  std::string text;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
};
ScopedChunkWindow read_scoped_chunk_window(const std::filesystem::path& workspace,
                                           const kelvo_api::code_index::CodeChunk& chunk, std::uint64_t offset,
                                           std::uint64_t limit);

// ---------------------------------------------------------------------------
// Search index: below KELVO_SEARCH_INDEX_HOME, else HOME, else the
// temporary folder. Failures of the index are statuses, never errors.

std::filesystem::path search_index_home();
// The status of a workspace (the runtime's when none is named).
kelvo_base::Task<kelvo_protocol::SearchIndexStatus> search_index_status(AppServer& server,
                                                                        std::optional<std::string> workspace);
// "search_index/statusChanged"; dropped when nobody listens.
void publish_search_index_status(const AppServer& server, const kelvo_protocol::SearchIndexStatus& status);
kelvo_base::Task<MethodOutcome> search_index_status_method(AppServer& server, SearchIndexStatusParams params);
kelvo_base::Task<MethodOutcome> search_index_warmup(AppServer& server, SearchIndexWarmupParams params);
kelvo_base::Task<MethodOutcome> search_index_rebuild(AppServer& server, SearchIndexRebuildParams params);
kelvo_base::Task<MethodOutcome> search_index_clear(AppServer& server, SearchIndexClearParams params);

// ---------------------------------------------------------------------------
// Discovery catalogue and promotions.

std::filesystem::path discovery_catalog_root();
std::filesystem::path discovery_promotion_state_dir();
// Whether `item` holds the lower-cased needle in its id, name, title,
// description, tags or hints (joined by line feeds).
bool item_matches(const kelvo_api::discovery::DiscoveryCatalogItem& item, std::string_view needle);
std::variant<kelvo_protocol::DiscoveryReadPage, JsonRpcError> read_item_page(
    const std::filesystem::path& catalog_root, const kelvo_api::discovery::DiscoveryCatalogItem& item,
    std::uint64_t start_line, std::uint64_t limit);

kelvo_base::Task<MethodOutcome> discovery_groups(AppServer& server, DiscoveryGroupsParams params);
kelvo_base::Task<MethodOutcome> discovery_search(AppServer& server, DiscoverySearchParams params);
kelvo_base::Task<MethodOutcome> discovery_read(AppServer& server, kelvo_protocol::DiscoveryReadParams params);
kelvo_base::Task<MethodOutcome> discovery_refresh(AppServer& server);
kelvo_base::Task<MethodOutcome> discovery_promote(AppServer& server, DiscoveryPromoteParams params);
kelvo_base::Task<MethodOutcome> discovery_promoted_list(AppServer& server, DiscoveryPromotedListParams params);
kelvo_base::Task<MethodOutcome> discovery_promoted_clear(AppServer& server, DiscoveryPromotedClearParams params);

}  // namespace kelvo_app_server::index_methods
