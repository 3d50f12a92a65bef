// The capability discovery catalogue: a catalogue of groups (one per source
// of capabilities) of items (one per capability: a tool, a skill, a command,
// ...), the promotion records that reading an item leaves, and the payloads
// of the discovery events. The catalogue files ("index.json",
// "promotions.json") and the events carry these records as JSON, so their
// forms are stored formats. Keys are camelCase.
//
// Besides the records, the rules that every producer of them shares: how a
// group is named and counted, how an item's states follow the promotions
// file, and how a promotion updates that file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::tools {
class LateTools;
}  // namespace kelvo_api::tools

namespace kelvo_api::discovery {

// Declaration order is the sort order: source kinds key ordered maps.
enum class DiscoverySourceKind {
  InternalTools,
  McpTools,
  Skills,
  Commands,
  Plugins,
  Subagents,
  ArtifactTools,
  WorkflowImports
};
constexpr auto json_enum(kelvo_base::JsonTag<DiscoverySourceKind>) {
  using K = DiscoverySourceKind;
  return kelvo_base::enum_names<K>("DiscoverySourceKind", {{K::InternalTools, "internalTools"},
                                                           {K::McpTools, "mcpTools"},
                                                           {K::Skills, "skills"},
                                                           {K::Commands, "commands"},
                                                           {K::Plugins, "plugins"},
                                                           {K::Subagents, "subagents"},
                                                           {K::ArtifactTools, "artifactTools"},
                                                           {K::WorkflowImports, "workflowImports"}});
}

enum class DiscoveryItemStatus { Available, Disabled, Unavailable, AuthRequired, Error };
constexpr auto json_enum(kelvo_base::JsonTag<DiscoveryItemStatus>) {
  using S = DiscoveryItemStatus;
  return kelvo_base::enum_names<S>("DiscoveryItemStatus", {{S::Available, "available"},
                                                           {S::Disabled, "disabled"},
                                                           {S::Unavailable, "unavailable"},
                                                           {S::AuthRequired, "authRequired"},
                                                           {S::Error, "error"}});
}

enum class DiscoveryAuthState { NotRequired, Available, Required, Expired, Unknown };
constexpr auto json_enum(kelvo_base::JsonTag<DiscoveryAuthState>) {
  using A = DiscoveryAuthState;
  return kelvo_base::enum_names<A>("DiscoveryAuthState", {{A::NotRequired, "notRequired"},
                                                          {A::Available, "available"},
                                                          {A::Required, "required"},
                                                          {A::Expired, "expired"},
                                                          {A::Unknown, "unknown"}});
}

enum class DiscoveryLifecycleState { Discovered, Promoted, Reused, WarmCached, Expired };
constexpr auto json_enum(kelvo_base::JsonTag<DiscoveryLifecycleState>) {
  using L = DiscoveryLifecycleState;
  return kelvo_base::enum_names<L>("DiscoveryLifecycleState", {{L::Discovered, "discovered"},
                                                               {L::Promoted, "promoted"},
                                                               {L::Reused, "reused"},
                                                               {L::WarmCached, "warmCached"},
                                                               {L::Expired, "expired"}});
}

// "Available", "AuthRequired", ...: what the discovery tools print.
std::string_view display_name(DiscoveryItemStatus status) noexcept;

// Note "warmCacheHit" here against "warmCached" in the lifecycle.
enum class DiscoveryPromotionState { NotPromoted, Promoted, Reused, WarmCacheHit, Expired };
constexpr auto json_enum(kelvo_base::JsonTag<DiscoveryPromotionState>) {
  using P = DiscoveryPromotionState;
  return kelvo_base::enum_names<P>("DiscoveryPromotionState", {{P::NotPromoted, "notPromoted"},
                                                               {P::Promoted, "promoted"},
                                                               {P::Reused, "reused"},
                                                               {P::WarmCacheHit, "warmCacheHit"},
                                                               {P::Expired, "expired"}});
}

// "NotPromoted", "WarmCacheHit", ...
std::string_view display_name(DiscoveryPromotionState promotion) noexcept;

enum class DiscoveryCacheStatus { Cold, Warm, Hit, Expired, Disabled };
constexpr auto json_enum(kelvo_base::JsonTag<DiscoveryCacheStatus>) {
  using C = DiscoveryCacheStatus;
  return kelvo_base::enum_names<C>(
      "DiscoveryCacheStatus",
      {{C::Cold, "cold"}, {C::Warm, "warm"}, {C::Hit, "hit"}, {C::Expired, "expired"}, {C::Disabled, "disabled"}});
}

// "Cold", "Warm", "Hit", ...
std::string_view display_name(DiscoveryCacheStatus cache_status) noexcept;

enum class DiscoverySchemaFormat { JsonSchema, Markdown, Toml, Json, PlainText };
constexpr auto json_enum(kelvo_base::JsonTag<DiscoverySchemaFormat>) {
  using F = DiscoverySchemaFormat;
  return kelvo_base::enum_names<F>("DiscoverySchemaFormat", {{F::JsonSchema, "jsonSchema"},
                                                             {F::Markdown, "markdown"},
                                                             {F::Toml, "toml"},
                                                             {F::Json, "json"},
                                                             {F::PlainText, "plainText"}});
}

// What was withheld from a source, an item or a schema document. The empty
// value is written {"redacted":false}.
struct DiscoveryRedaction {
  bool redacted = false;
  std::vector<std::string> fields;       // "$.a.b[0]" paths of withheld values
  std::vector<std::string> secret_refs;  // secrets the described thing uses
  friend bool operator==(const DiscoveryRedaction&, const DiscoveryRedaction&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryRedaction>) {
  using kelvo_base::field;
  return kelvo_base::record<DiscoveryRedaction>(
      "DiscoveryRedaction", field("redacted", &DiscoveryRedaction::redacted).with_default(),
      field("fields", &DiscoveryRedaction::fields).skip_if_empty().with_default(),
      field("secretRefs", &DiscoveryRedaction::secret_refs).skip_if_empty().with_default());
}

// The document that describes an item in full.
struct DiscoverySchemaReference {
  DiscoverySchemaFormat format = DiscoverySchemaFormat::JsonSchema;
  std::string uri;  // relative to the catalogue root
  std::optional<std::string> content_hash;
  std::optional<std::uint64_t> byte_count;
  DiscoveryRedaction redaction;
  friend bool operator==(const DiscoverySchemaReference&, const DiscoverySchemaReference&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoverySchemaReference>) {
  using kelvo_base::field;
  using R = DiscoverySchemaReference;
  return kelvo_base::record<R>("DiscoverySchemaReference", field("format", &R::format), field("uri", &R::uri),
                               field("contentHash", &R::content_hash).skip_if_absent().with_default(),
                               field("byteCount", &R::byte_count).skip_if_absent().with_default(),
                               field("redaction", &R::redaction).with_default());
}

struct DiscoveryCatalogSource {
  DiscoverySourceKind kind = DiscoverySourceKind::InternalTools;
  std::string id;
  std::string display_name;
  std::optional<std::string> origin;
  // A source read without "authState" is of unknown state; builders set the
  // state they know.
  DiscoveryAuthState auth_state = DiscoveryAuthState::Unknown;
  DiscoveryRedaction redaction;
  friend bool operator==(const DiscoveryCatalogSource&, const DiscoveryCatalogSource&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryCatalogSource>) {
  using kelvo_base::field;
  using S = DiscoveryCatalogSource;
  return kelvo_base::record<S>(
      "DiscoveryCatalogSource", field("kind", &S::kind), field("id", &S::id), field("displayName", &S::display_name),
      field("origin", &S::origin).skip_if_absent().with_default(), field("authState", &S::auth_state).with_default(),
      field("redaction", &S::redaction).with_default());
}

// One capability of the catalogue.
struct DiscoveryCatalogItem {
  std::string id;  // unique in the catalogue
  std::string group_id;
  DiscoveryCatalogSource source;
  std::string name;  // the name the capability is used by
  std::string title;
  std::optional<std::string> description;
  DiscoveryItemStatus status = DiscoveryItemStatus::Available;
  DiscoveryLifecycleState lifecycle = DiscoveryLifecycleState::Discovered;
  DiscoveryPromotionState promotion = DiscoveryPromotionState::NotPromoted;
  DiscoveryCacheStatus cache_status = DiscoveryCacheStatus::Cold;
  std::optional<DiscoverySchemaReference> schema;
  std::vector<std::string> tags;
  std::vector<std::string> hints;
  DiscoveryRedaction redaction;
  std::optional<kelvo_base::DateTime> last_refreshed_at;
  friend bool operator==(const DiscoveryCatalogItem&, const DiscoveryCatalogItem&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryCatalogItem>) {
  using kelvo_base::field;
  using I = DiscoveryCatalogItem;
  return kelvo_base::record<I>(
      "DiscoveryCatalogItem", field("id", &I::id), field("groupId", &I::group_id), field("source", &I::source),
      field("name", &I::name), field("title", &I::title),
      field("description", &I::description).skip_if_absent().with_default(), field("status", &I::status),
      field("lifecycle", &I::lifecycle), field("promotion", &I::promotion), field("cacheStatus", &I::cache_status),
      field("schema", &I::schema).skip_if_absent().with_default(),
      field("tags", &I::tags).skip_if_empty().with_default(), field("hints", &I::hints).skip_if_empty().with_default(),
      field("redaction", &I::redaction).with_default(),
      field("lastRefreshedAt", &I::last_refreshed_at).skip_if_absent().with_default());
}

// The items of one source.
struct DiscoveryCatalogGroup {
  std::string id;  // unique in the catalogue
  std::string catalog_id;
  DiscoveryCatalogSource source;
  std::string title;
  std::optional<std::string> description;
  DiscoveryItemStatus status = DiscoveryItemStatus::Available;
  // Kept by the producer (the number of items, and of those not promoted);
  // a reader takes them as written.
  std::uint64_t item_count = 0;
  std::uint64_t hidden_item_count = 0;
  std::vector<DiscoveryCatalogItem> items;
  std::optional<kelvo_base::DateTime> last_refreshed_at;
  friend bool operator==(const DiscoveryCatalogGroup&, const DiscoveryCatalogGroup&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryCatalogGroup>) {
  using kelvo_base::field;
  using G = DiscoveryCatalogGroup;
  return kelvo_base::record<G>("DiscoveryCatalogGroup", field("id", &G::id), field("catalogId", &G::catalog_id),
                               field("source", &G::source), field("title", &G::title),
                               field("description", &G::description).skip_if_absent().with_default(),
                               field("status", &G::status), field("itemCount", &G::item_count).with_default(),
                               field("hiddenItemCount", &G::hidden_item_count).with_default(),
                               field("items", &G::items).skip_if_empty().with_default(),
                               field("lastRefreshedAt", &G::last_refreshed_at).skip_if_absent().with_default());
}

// The whole catalogue; the one the system builds has the id "default".
struct DiscoveryCatalog {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::vector<DiscoveryCatalogGroup> groups;
  std::uint64_t hidden_item_count = 0;  // sum over the groups
  std::optional<kelvo_base::DateTime> built_at;
  friend bool operator==(const DiscoveryCatalog&, const DiscoveryCatalog&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryCatalog>) {
  using kelvo_base::field;
  using C = DiscoveryCatalog;
  return kelvo_base::record<C>("DiscoveryCatalog", field("id", &C::id), field("title", &C::title),
                               field("description", &C::description).skip_if_absent().with_default(),
                               field("groups", &C::groups).skip_if_empty().with_default(),
                               field("hiddenItemCount", &C::hidden_item_count).with_default(),
                               field("builtAt", &C::built_at).skip_if_absent().with_default());
}

// One item promoted into one thread; the promotions file holds at most one
// record per (item, thread).
struct DiscoveryPromotionRecord {
  std::string item_id;
  std::string group_id;
  std::string thread_id;
  std::optional<std::string> turn_id;  // turn of the latest promotion
  DiscoveryPromotionState promotion = DiscoveryPromotionState::Promoted;
  DiscoveryCacheStatus cache_status = DiscoveryCacheStatus::Warm;
  std::uint64_t reused_count = 0;  // promotions after the first in the thread
  kelvo_base::DateTime timestamp;  // of the latest promotion
  friend bool operator==(const DiscoveryPromotionRecord&, const DiscoveryPromotionRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryPromotionRecord>) {
  using kelvo_base::field;
  using P = DiscoveryPromotionRecord;
  return kelvo_base::record<P>(
      "DiscoveryPromotionRecord", field("itemId", &P::item_id), field("groupId", &P::group_id),
      field("threadId", &P::thread_id), field("turnId", &P::turn_id).skip_if_absent().with_default(),
      field("promotion", &P::promotion), field("cacheStatus", &P::cache_status),
      field("reusedCount", &P::reused_count).with_default(), field("timestamp", &P::timestamp));
}

// ---------------------------------------------------------------------------
// Event payloads. Every key is written and required; records inside keep
// their own rules.

// "discovery/catalogBuilt"
struct DiscoveryCatalogBuilt {
  std::string catalog_id;
  std::uint64_t group_count = 0;
  std::uint64_t item_count = 0;  // over all groups
  std::uint64_t hidden_item_count = 0;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const DiscoveryCatalogBuilt&, const DiscoveryCatalogBuilt&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryCatalogBuilt>) {
  using kelvo_base::field;
  using B = DiscoveryCatalogBuilt;
  return kelvo_base::record<B>("DiscoveryCatalogBuilt", field("catalogId", &B::catalog_id),
                               field("groupCount", &B::group_count), field("itemCount", &B::item_count),
                               field("hiddenItemCount", &B::hidden_item_count), field("timestamp", &B::timestamp));
}

// "discovery/itemUpdated": the item as it now is.
struct DiscoveryItemUpdated {
  DiscoveryCatalogItem item;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const DiscoveryItemUpdated&, const DiscoveryItemUpdated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryItemUpdated>) {
  using kelvo_base::field;
  using U = DiscoveryItemUpdated;
  return kelvo_base::record<U>("DiscoveryItemUpdated", field("item", &U::item), field("timestamp", &U::timestamp));
}

// "discovery/authRequired". Unlike a source's, this `authState` is required.
struct DiscoveryAuthRequired {
  std::string item_id;
  std::string group_id;
  DiscoveryCatalogSource source;
  DiscoveryAuthState auth_state = DiscoveryAuthState::Required;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const DiscoveryAuthRequired&, const DiscoveryAuthRequired&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryAuthRequired>) {
  using kelvo_base::field;
  using A = DiscoveryAuthRequired;
  return kelvo_base::record<A>("DiscoveryAuthRequired", field("itemId", &A::item_id), field("groupId", &A::group_id),
                               field("source", &A::source), field("authState", &A::auth_state),
                               field("timestamp", &A::timestamp));
}

// "discovery/itemRead". Unlike a promotion record's, this `turnId` is required.
struct DiscoveryItemRead {
  std::string thread_id;
  std::string turn_id;
  std::string item_id;
  std::string group_id;
  bool promoted = false;  // the read promoted the item into the thread
  kelvo_base::DateTime timestamp;
  friend bool operator==(const DiscoveryItemRead&, const DiscoveryItemRead&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryItemRead>) {
  using kelvo_base::field;
  using R = DiscoveryItemRead;
  return kelvo_base::record<R>("DiscoveryItemRead", field("threadId", &R::thread_id), field("turnId", &R::turn_id),
                               field("itemId", &R::item_id), field("groupId", &R::group_id),
                               field("promoted", &R::promoted), field("timestamp", &R::timestamp));
}

// The four promotion payloads share one form, {"record": ...}; the event kind
// alone tells them apart.

// "discovery/itemPromoted": a record just created.
struct DiscoveryItemPromoted {
  DiscoveryPromotionRecord record;
  friend bool operator==(const DiscoveryItemPromoted&, const DiscoveryItemPromoted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryItemPromoted>) {
  return kelvo_base::record<DiscoveryItemPromoted>("DiscoveryItemPromoted",
                                                   kelvo_base::field("record", &DiscoveryItemPromoted::record));
}

// "discovery/promotionReused": an existing record just updated.
struct DiscoveryPromotionReused {
  DiscoveryPromotionRecord record;
  friend bool operator==(const DiscoveryPromotionReused&, const DiscoveryPromotionReused&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryPromotionReused>) {
  return kelvo_base::record<DiscoveryPromotionReused>("DiscoveryPromotionReused",
                                                      kelvo_base::field("record", &DiscoveryPromotionReused::record));
}

// "discovery/warmCacheHit": a record whose promotion is "warmCacheHit".
struct DiscoveryWarmCacheHit {
  DiscoveryPromotionRecord record;
  friend bool operator==(const DiscoveryWarmCacheHit&, const DiscoveryWarmCacheHit&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryWarmCacheHit>) {
  return kelvo_base::record<DiscoveryWarmCacheHit>("DiscoveryWarmCacheHit",
                                                   kelvo_base::field("record", &DiscoveryWarmCacheHit::record));
}

// "discovery/promotionExpired"
struct DiscoveryPromotionExpired {
  DiscoveryPromotionRecord record;
  friend bool operator==(const DiscoveryPromotionExpired&, const DiscoveryPromotionExpired&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryPromotionExpired>) {
  return kelvo_base::record<DiscoveryPromotionExpired>("DiscoveryPromotionExpired",
                                                       kelvo_base::field("record", &DiscoveryPromotionExpired::record));
}

// ---------------------------------------------------------------------------
// Rules shared by the catalogue builder, the discovery tools and methods.

// The id of the catalogue that the system builds.
inline constexpr std::string_view kDefaultCatalogId = "default";

// A group's id: the label, ":" and the source name with every character other
// than a Unicode letter (general category L), a decimal digit (Nd), ".", "_"
// or "-" replaced by "-". A byte that is not well-formed UTF-8 counts as one
// such character.
std::string catalog_group_id(std::string_view label, std::string_view source_name);

// One group of the default catalogue over `items`: its source has `kind`, the
// source name as id and display name, no origin, "notRequired" and no
// redaction; its title is the source name, its status "available"; it counts
// its items and those not promoted.
DiscoveryCatalogGroup catalog_group(std::string_view label, DiscoverySourceKind kind, std::string_view source_name,
                                    std::string description, std::vector<DiscoveryCatalogItem> items);

// The default catalogue over `groups`, sorted by id in byte order, with the
// sum of their hidden counts.
DiscoveryCatalog assemble_catalog(std::string title, std::vector<DiscoveryCatalogGroup> groups,
                                  kelvo_base::DateTime built_at);

// The "discovery/catalogBuilt" payload of a catalogue (items counted by the
// groups' item counts).
DiscoveryCatalogBuilt catalog_built(const DiscoveryCatalog& catalog, kelvo_base::DateTime timestamp);

// The lifecycle that a promotion state gives an item: "notPromoted" and
// "promoted" give "promoted", "warmCacheHit" gives "warmCached", the others
// their namesakes.
DiscoveryLifecycleState lifecycle_for(DiscoveryPromotionState promotion) noexcept;

// Sets an item's lifecycle, promotion and cache status from the first record
// for its id in `promotions` (any thread), or to "discovered", "notPromoted"
// and "cold" when there is none.
void apply_promotion_state(DiscoveryCatalogItem& item, std::span<const DiscoveryPromotionRecord> promotions);

// Promotes `item` into a thread within the promotions list: the record for
// (item id, thread) becomes "reused"/"hit" with one more reuse, `turn_id` and
// `now`, or a new "promoted"/"warm" record is appended. Returns a copy of the
// record after the step.
DiscoveryPromotionRecord promote_item(std::vector<DiscoveryPromotionRecord>& promotions,
                                      const DiscoveryCatalogItem& item, std::string_view thread_id,
                                      std::optional<std::string> turn_id, kelvo_base::DateTime now);

// The event that announces a promotion record, chosen by its promotion state:
// "reused" and "warmCacheHit" have their own, anything else is a promotion.
using DiscoveryPromotionEvent = std::variant<DiscoveryItemPromoted, DiscoveryPromotionReused, DiscoveryWarmCacheHit>;
DiscoveryPromotionEvent promotion_event(DiscoveryPromotionRecord record);

// What a JSON description withholds: the paths ("$", then ".name" per object
// member and "[n]" per array element) of every string value that reads
// "[redacted]", in document order; `redacted` when there is one.
DiscoveryRedaction redaction_of(const kelvo_base::Json& value);

// An item's schema document is read relative to the catalogue root; a uri
// that could leave it (it contains ".." or begins with "/") is refused.
bool schema_uri_escapes_root(std::string_view uri) noexcept;
inline constexpr std::string_view kSchemaPathEscapesRoot = "discovery schema path escapes catalog root";
inline constexpr std::string_view kItemHasNoSchema = "item has no detailed schema or instruction file";

// The file-backed catalogue is rebuilt at start-up beside the rest of the
// start. While a rebuild runs, readers of its files wait in
// `wait_for_catalog_rebuild` so that they never see it half rewritten.
void catalog_rebuild_started();
void catalog_rebuild_finished();
void wait_for_catalog_rebuild();

// A catalogue that keeps up with the late tools of `late`: while one
// follows, `wait_for_catalog_rebuild` also waits until a build has taken in
// every change of `late` the reader could see when it began to wait, so
// that a search after a server's tools joined finds them. Following ends
// with the object; a reader then waits for it no longer.
class CatalogFollow {
 public:
  explicit CatalogFollow(std::shared_ptr<const tools::LateTools> late);
  ~CatalogFollow();
  CatalogFollow(const CatalogFollow&) = delete;
  CatalogFollow& operator=(const CatalogFollow&) = delete;
  // A build that began after `late` reached `generation` is written.
  void built(std::uint64_t generation);

 private:
  std::uint64_t id_;
};
// Whether a reader would now read without waiting.
bool catalog_current();

}  // namespace kelvo_api::discovery
