// Results, params and notifications of the text-search index, the code
// index, the discovery catalogue and a turn's retrieval diagnostics. The
// catalogue, code-index and retrieval records are embedded whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/code_index.hpp"
#include "kelvo_api/discovery.hpp"
#include "kelvo_api/retrieval.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_protocol/routing.hpp"

namespace kelvo_protocol {

// ---------------------------------------------------------------------------
// Text-search index

enum class SearchIndexStatusState { Disabled, Missing, Building, Ready, Stale, Failed, Cleared };
// The description is found through the tag's type, like those of the records, so it has to stay in
// this namespace beside the enum.
constexpr auto json_enum(kelvo_base::JsonTag<SearchIndexStatusState>) {
  using S = SearchIndexStatusState;
  // Clients see these strings and not the enumerators' numbers, so reordering the enum is harmless
  // to them while changing a string is not.
  return kelvo_base::enum_names<S>("SearchIndexStatusState", {{S::Disabled, "disabled"},
                                                              {S::Missing, "missing"},
                                                              {S::Building, "building"},
                                                              {S::Ready, "ready"},
                                                              {S::Stale, "stale"},
                                                              {S::Failed, "failed"},
                                                              {S::Cleared, "cleared"}});
}

// A snapshot of the text-search index. The state, enabled and stale overlap in meaning but are
// stored apart, and nothing here keeps them in step; code that fills the record has to set values
// that agree.
struct SearchIndexStatus {
  // A default-made status says "missing" with enabled false, so it does not pass for a usable
  // index.
  SearchIndexStatusState state = SearchIndexStatusState::Missing;
  bool enabled = false;
  std::string workspace;
  std::string store_dir;
  std::optional<std::string> index_version;
  // Optional, so that "not known" differs from zero: a count of 0 is present and written, an
  // absent count has no key.
  std::optional<std::uint64_t> document_count;
  std::optional<std::uint64_t> index_bytes;
  // In milliseconds, as the key "buildTimeMs" also tells the client.
  std::optional<std::uint64_t> build_time_ms;
  // A flag besides the Stale state, so an index can be marked stale while state says something
  // else, such as building.
  bool stale = false;
  std::optional<std::string> message;
  friend bool operator==(const SearchIndexStatus&, const SearchIndexStatus&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SearchIndexStatus>) {
  using kelvo_base::field;
  using S = SearchIndexStatus;
  // The figures and the message are dropped when absent. The state, both flags and the two paths
  // are written in each case, so a client can rely on finding them.
  return kelvo_base::record<S>(
      "SearchIndexStatus", field("state", &S::state), field("enabled", &S::enabled), field("workspace", &S::workspace),
      field("storeDir", &S::store_dir), field("indexVersion", &S::index_version).skip_if_absent(),
      field("documentCount", &S::document_count).skip_if_absent(),
      field("indexBytes", &S::index_bytes).skip_if_absent(), field("buildTimeMs", &S::build_time_ms).skip_if_absent(),
      field("stale", &S::stale), field("message", &S::message).skip_if_absent());
}

// Status, warmup, rebuild and clear answer alike, as does the statusChanged notification.
struct SearchIndexStatusResult {
  // Wrapped in an object and not sent bare, so further keys can be added beside "status" without
  // moving the existing ones.
  SearchIndexStatus status;
  friend bool operator==(const SearchIndexStatusResult&, const SearchIndexStatusResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SearchIndexStatusResult>) {
  // The aliases below name this same type, so the notification has the same JSON as the answers
  // and one client routine can read them all.
  return kelvo_base::record<SearchIndexStatusResult>("SearchIndexStatusResult",
                                                     kelvo_base::field("status", &SearchIndexStatusResult::status));
}
using SearchIndexWarmupResult = SearchIndexStatusResult;
using SearchIndexRebuildResult = SearchIndexStatusResult;
using SearchIndexClearResult = SearchIndexStatusResult;
using SearchIndexStatusNotification = SearchIndexStatusResult;

// ---------------------------------------------------------------------------
// Code index

struct CodeIndexStatusView {
  // The enum comes from kelvo_api and is not the SearchIndexStatusState above: the two indexes
  // have separate sets of states, and their values cannot be mixed.
  kelvo_api::code_index::CodeIndexStatus status = kelvo_api::code_index::CodeIndexStatus::Missing;
  std::string workspace;
  std::string store_path;
  std::optional<std::string> generation_id;  // null before the first build
  // Absent is written as null, like generation_id, and the key stays.
  std::optional<std::string> root_hash;
  // As in the text-search status, staleness is stored apart from status and is not computed from
  // it.
  bool stale = false;
  kelvo_api::code_index::CodeIndexStats stats;
  std::optional<std::string> message;
  friend bool operator==(const CodeIndexStatusView&, const CodeIndexStatusView&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexStatusView>) {
  using kelvo_base::field;
  using V = CodeIndexStatusView;
  // Here generationId and rootHash have no skip rule, so their keys are present with null when
  // there is no value, while message disappears. Adding skip_if_absent to the first two would take
  // keys away from clients that expect them.
  return kelvo_base::record<V>("CodeIndexStatusView", field("status", &V::status), field("workspace", &V::workspace),
                               field("storePath", &V::store_path), field("generationId", &V::generation_id),
                               field("rootHash", &V::root_hash), field("stale", &V::stale),
                               field("stats", &V::stats), field("message", &V::message).skip_if_absent());
}

// "index/status", "index/rebuild" and the "index/statusChanged" notification.
struct CodeIndexStatusResult {
  // The view is nested under "status" and has a "status" key of its own, so a client reads the
  // state at status.status.
  CodeIndexStatusView status;
  friend bool operator==(const CodeIndexStatusResult&, const CodeIndexStatusResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexStatusResult>) {
  return kelvo_base::record<CodeIndexStatusResult>("CodeIndexStatusResult",
                                                   kelvo_base::field("status", &CodeIndexStatusResult::status));
}
using CodeIndexRebuildResult = CodeIndexStatusResult;
using CodeIndexStatusNotification = CodeIndexStatusResult;

// The index status comes along with the hits, so a client can see in one answer whether they were
// taken from a stale or unfinished index.
struct CodeIndexSearchResultEnvelope {
  CodeIndexStatusView status;
  kelvo_api::code_index::CodeIndexSearchResponse response;
  friend bool operator==(const CodeIndexSearchResultEnvelope&, const CodeIndexSearchResultEnvelope&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexSearchResultEnvelope>) {
  using kelvo_base::field;
  using R = CodeIndexSearchResultEnvelope;
  // The search response is nested under its own key and not merged with the status, so keys of the
  // two cannot collide.
  return kelvo_base::record<R>("CodeIndexSearchResultEnvelope", field("status", &R::status),
                               field("response", &R::response));
}

// One page of a chunk's text, with the chunk's own record repeated on each page so that a page can
// be understood alone.
struct CodeIndexChunkReadPage {
  kelvo_api::code_index::CodeChunk chunk;
  std::string text;
  std::uint64_t offset = 0;  // bytes into the chunk's text
  // What was asked for and not what was delivered, so the text may be shorter. With offset 8192,
  // limit 4096 and total_bytes 10000, at most 10000 - 8192 = 1808 bytes are left.
  std::uint64_t limit = 0;   // the page size asked for
  // Measured in bytes like offset, so a client must not compare it with a count of characters: one
  // non-ASCII character takes several bytes in UTF-8.
  std::uint64_t total_bytes = 0;
  // Stored and not derived from the numbers above, so the code that fills the page must keep it in
  // agreement with them.
  bool has_more = false;
  friend bool operator==(const CodeIndexChunkReadPage&, const CodeIndexChunkReadPage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexChunkReadPage>) {
  using kelvo_base::field;
  using P = CodeIndexChunkReadPage;
  return kelvo_base::record<P>("CodeIndexChunkReadPage", field("chunk", &P::chunk), field("text", &P::text),
                               field("offset", &P::offset), field("limit", &P::limit),
                               field("totalBytes", &P::total_bytes), field("hasMore", &P::has_more));
}

// Pairs the page with the status, as the search answer does, so a client paging through a chunk
// can notice that the index changed state between two reads.
struct CodeIndexReadChunkResult {
  CodeIndexStatusView status;
  CodeIndexChunkReadPage page;
  friend bool operator==(const CodeIndexReadChunkResult&, const CodeIndexReadChunkResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexReadChunkResult>) {
  using kelvo_base::field;
  using R = CodeIndexReadChunkResult;
  // "page" is nested, which keeps its text, offset and limit apart from the status keys.
  return kelvo_base::record<R>("CodeIndexReadChunkResult", field("status", &R::status), field("page", &R::page));
}

// The proofs are given with the status of the index they belong to; an empty list is still written
// and means that none were returned.
struct CodeIndexProofsListResult {
  CodeIndexStatusView status;
  std::vector<kelvo_api::code_index::ContentProof> proofs;
  friend bool operator==(const CodeIndexProofsListResult&, const CodeIndexProofsListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexProofsListResult>) {
  using kelvo_base::field;
  using R = CodeIndexProofsListResult;
  return kelvo_base::record<R>("CodeIndexProofsListResult", field("status", &R::status),
                               field("proofs", &R::proofs));
}

// ---------------------------------------------------------------------------
// Discovery catalogue

struct DiscoveryGroupsResult {
  std::string catalog_id;
  std::string title;
  // A total kept beside the groups. The record does not add it up, so it has to be set together
  // with them.
  std::uint64_t hidden_item_count = 0;  // items not promoted, over all groups
  std::vector<kelvo_api::discovery::DiscoveryCatalogGroup> groups;
  friend bool operator==(const DiscoveryGroupsResult&, const DiscoveryGroupsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryGroupsResult>) {
  using kelvo_base::field;
  using R = DiscoveryGroupsResult;
  // No skip rule applies, so a catalogue without groups is written with an empty list and a count
  // of 0.
  return kelvo_base::record<R>("DiscoveryGroupsResult", field("catalogId", &R::catalog_id),
                               field("title", &R::title), field("hiddenItemCount", &R::hidden_item_count),
                               field("groups", &R::groups));
}

// The query is part of the answer, so a client with several searches under way can match the items
// to the text they were found for.
struct DiscoverySearchResult {
  std::string query;
  std::vector<kelvo_api::discovery::DiscoveryCatalogItem> items;
  friend bool operator==(const DiscoverySearchResult&, const DiscoverySearchResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoverySearchResult>) {
  using kelvo_base::field;
  return kelvo_base::record<DiscoverySearchResult>("DiscoverySearchResult",
                                                   field("query", &DiscoverySearchResult::query),
                                                   field("items", &DiscoverySearchResult::items));
}

// A window of lines of an item's text.
struct DiscoveryReadPage {
  // The lines themselves; the three numbers below place them within the whole item.
  std::string text;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  // Counts the item's lines and not those of the window, so a client can tell how much lies
  // outside it.
  std::uint64_t total_lines = 0;
  bool truncated = false;  // the text was cut to the window
  friend bool operator==(const DiscoveryReadPage&, const DiscoveryReadPage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryReadPage>) {
  using kelvo_base::field;
  using P = DiscoveryReadPage;
  // Zeros and false are written too, so an empty item still gives a complete page.
  return kelvo_base::record<P>("DiscoveryReadPage", field("text", &P::text), field("startLine", &P::start_line),
                               field("endLine", &P::end_line), field("totalLines", &P::total_lines),
                               field("truncated", &P::truncated));
}

// Gives the item's catalogue entry along with the window of its text, so a client needs no
// separate lookup for the title or other details.
struct DiscoveryReadResult {
  kelvo_api::discovery::DiscoveryCatalogItem item;
  DiscoveryReadPage page;
  // Written even when false, so a client can tell "not promoted" without guessing from a missing
  // key.
  bool promoted = false;
  friend bool operator==(const DiscoveryReadResult&, const DiscoveryReadResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryReadResult>) {
  using kelvo_base::field;
  using R = DiscoveryReadResult;
  return kelvo_base::record<R>("DiscoveryReadResult", field("item", &R::item), field("page", &R::page),
                               field("promoted", &R::promoted));
}

// Carries the full catalogue and also the places and files on disk, so the answer can grow with
// the catalogue.
struct DiscoveryRefreshResult {
  kelvo_api::discovery::DiscoveryCatalog catalog;
  std::string catalog_root;
  std::string promotion_state_dir;
  // Plain path texts; an empty list is written as such when no file is reported.
  std::vector<std::string> written_files;
  friend bool operator==(const DiscoveryRefreshResult&, const DiscoveryRefreshResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryRefreshResult>) {
  using kelvo_base::field;
  using R = DiscoveryRefreshResult;
  return kelvo_base::record<R>("DiscoveryRefreshResult", field("catalog", &R::catalog),
                               field("catalogRoot", &R::catalog_root),
                               field("promotionStateDir", &R::promotion_state_dir),
                               field("writtenFiles", &R::written_files));
}

// Returns the promotion record as kelvo_api defines it, the same type that the promoted list
// holds, so a client can add it to its list unchanged.
struct DiscoveryPromoteResult {
  kelvo_api::discovery::DiscoveryPromotionRecord record;
  friend bool operator==(const DiscoveryPromoteResult&, const DiscoveryPromoteResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryPromoteResult>) {
  return kelvo_base::record<DiscoveryPromoteResult>("DiscoveryPromoteResult",
                                                    kelvo_base::field("record", &DiscoveryPromoteResult::record));
}

// The records are wrapped under "records", and no promotions gives an empty list and not null.
struct DiscoveryPromotedListResult {
  std::vector<kelvo_api::discovery::DiscoveryPromotionRecord> records;
  friend bool operator==(const DiscoveryPromotedListResult&, const DiscoveryPromotedListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryPromotedListResult>) {
  return kelvo_base::record<DiscoveryPromotedListResult>(
      "DiscoveryPromotedListResult", kelvo_base::field("records", &DiscoveryPromotedListResult::records));
}

struct DiscoveryPromotedClearResult {
  // Zero is a normal answer and is written, so clearing when nothing was promoted does not look
  // like a failure.
  std::uint64_t cleared = 0;  // promotions cleared
  friend bool operator==(const DiscoveryPromotedClearResult&, const DiscoveryPromotedClearResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryPromotedClearResult>) {
  return kelvo_base::record<DiscoveryPromotedClearResult>(
      "DiscoveryPromotedClearResult", kelvo_base::field("cleared", &DiscoveryPromotedClearResult::cleared));
}

// The item id is the one field that is not optional. The others are passed as "given or not", and
// this record fills in no defaults for them, so the code that uses it must choose its own.
struct DiscoveryReadParams {
  std::string item_id;
  // Three states: absent, false and true. Testing the optional itself, and not its value, would
  // take an explicit false for a yes.
  std::optional<bool> refresh;
  // Absent differs from 0, which is a present value; no lower bound is checked in this record.
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> limit;
  std::optional<bool> promote;
  // Independent of turn_id: the record can hold a turn without a thread, so code that needs both
  // must test both.
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  friend bool operator==(const DiscoveryReadParams&, const DiscoveryReadParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryReadParams>) {
  using kelvo_base::field;
  using P = DiscoveryReadParams;
  // Optionals are dropped on writing, so a request that names just an item is written with
  // "itemId" alone, and an explicit false for "promote" is kept.
  return kelvo_base::record<P>("DiscoveryReadParams", field("itemId", &P::item_id),
                               field("refresh", &P::refresh).skip_if_absent(),
                               field("startLine", &P::start_line).skip_if_absent(),
                               field("limit", &P::limit).skip_if_absent(),
                               field("promote", &P::promote).skip_if_absent(),
                               field("threadId", &P::thread_id).skip_if_absent(),
                               field("turnId", &P::turn_id).skip_if_absent());
}

// ---------------------------------------------------------------------------
// Retrieval diagnostics (RetrievalDebugSummary lives with the routing records)

struct RetrievalRecommendationsResult {
  // The thread and turn ids say which turn the plans belong to, so answers for different turns can
  // be told apart.
  std::string thread_id;
  std::string turn_id;
  std::vector<kelvo_api::retrieval::RetrievalRoutePlan> plans;
  // The same summary type closes all three retrieval answers, so a client can show it with one
  // routine whichever it asked for.
  RetrievalDebugSummary summary;
  friend bool operator==(const RetrievalRecommendationsResult&, const RetrievalRecommendationsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalRecommendationsResult>) {
  using kelvo_base::field;
  using R = RetrievalRecommendationsResult;
  return kelvo_base::record<R>("RetrievalRecommendationsResult", field("threadId", &R::thread_id),
                               field("turnId", &R::turn_id), field("plans", &R::plans),
                               field("summary", &R::summary));
}

// Gives a turn's outcomes one by one and also counted in several ways. The counts are plain fields
// that nothing here recomputes, so code that adds an outcome must raise the matching counts as
// well.
struct RetrievalMetricsResult {
  std::string thread_id;
  std::string turn_id;
  std::vector<kelvo_api::retrieval::RetrievalMeasuredOutcome> outcomes;
  // This count and the two after it start at 0 and are written even then, so a client finds the
  // three keys in each answer.
  std::uint64_t accepted_count = 0;
  std::uint64_t ignored_count = 0;
  std::uint64_t failed_count = 0;
  // Being a map, it holds just the names that were entered; a name that did not occur has no key,
  // and a client should read that as zero.
  std::map<std::string, std::uint64_t> outcome_counts;  // by outcome name, ascending
  // Has a type of its own and is not a std::map, which would sort the modes by name and lose their
  // order.
  kelvo_api::retrieval::RetrievalModeCounts mode_counts;  // in the modes' order
  RetrievalDebugSummary summary;
  friend bool operator==(const RetrievalMetricsResult&, const RetrievalMetricsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalMetricsResult>) {
  using kelvo_base::field;
  using R = RetrievalMetricsResult;
  return kelvo_base::record<R>(
      "RetrievalMetricsResult", field("threadId", &R::thread_id), field("turnId", &R::turn_id),
      field("outcomes", &R::outcomes), field("acceptedCount", &R::accepted_count),
      field("ignoredCount", &R::ignored_count), field("failedCount", &R::failed_count),
      field("outcomeCounts", &R::outcome_counts),
      field("modeCounts", &R::mode_counts),
      field("summary", &R::summary));
}

// The state of one promoted item. It carries its own ids and time, so entries from different turns
// can stand in one list.
struct RetrievalPromotedCapabilityState {
  std::string item_id;
  std::optional<std::string> route_id;
  // Free text and not an enum, so the compiler does not catch a misspelled state and a client
  // should expect words it does not know. The same holds for cache_status.
  std::string state;
  std::optional<std::string> cache_status;
  std::optional<std::string> reason;
  std::string thread_id;
  // Optional although thread_id is required, so a state can belong to a thread without being tied
  // to one of its turns.
  std::optional<std::string> turn_id;
  kelvo_base::DateTime timestamp;  // RFC 3339 text
  friend bool operator==(const RetrievalPromotedCapabilityState&, const RetrievalPromotedCapabilityState&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalPromotedCapabilityState>) {
  using kelvo_base::field;
  using S = RetrievalPromotedCapabilityState;
  // Four fields disappear when absent: routeId, cacheStatus, reason and turnId. The item, state,
  // thread and time are written for each entry.
  return kelvo_base::record<S>("RetrievalPromotedCapabilityState", field("itemId", &S::item_id),
                               field("routeId", &S::route_id).skip_if_absent(), field("state", &S::state),
                               field("cacheStatus", &S::cache_status).skip_if_absent(),
                               field("reason", &S::reason).skip_if_absent(), field("threadId", &S::thread_id),
                               field("turnId", &S::turn_id).skip_if_absent(), field("timestamp", &S::timestamp));
}

// The ids here name the turn that was asked about, while each state has its own. Nothing makes
// them equal, so a client must not assume that an entry arose in this turn.
struct RetrievalPromotedResult {
  std::string thread_id;
  std::string turn_id;
  std::vector<RetrievalPromotedCapabilityState> states;
  RetrievalDebugSummary summary;
  friend bool operator==(const RetrievalPromotedResult&, const RetrievalPromotedResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RetrievalPromotedResult>) {
  using kelvo_base::field;
  using R = RetrievalPromotedResult;
  // With nothing promoted, "states" is an empty list and the summary is still written.
  return kelvo_base::record<R>("RetrievalPromotedResult", field("threadId", &R::thread_id),
                               field("turnId", &R::turn_id), field("states", &R::states),
                               field("summary", &R::summary));
}

}  // namespace kelvo_protocol
