/*
 * Builds and counts catalogue groups, sets item states from promotion records, and holds readers
 * back until the catalogue is up to date. Items go into catalog_group, groups into
 * assemble_catalog and the result into catalog_built; the later stages sum stored counts instead
 * of walking the items again. Items need their promotion state before catalog_group runs, because
 * hidden items are counted there. The waiting part shares one mutex, one condition variable, a
 * count of running rebuilds and a list of follows.
 */
#include "kelvo_api/discovery.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <limits>
#include <utility>
#include <vector>

#include "kelvo_api/late_tools.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::discovery {

std::string_view display_name(DiscoveryItemStatus status) noexcept {
  switch (status) {
    case DiscoveryItemStatus::Available: return "Available";
    case DiscoveryItemStatus::Disabled: return "Disabled";
    case DiscoveryItemStatus::Unavailable: return "Unavailable";
    case DiscoveryItemStatus::AuthRequired: return "AuthRequired";
    case DiscoveryItemStatus::Error: return "Error";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. Leaving out a default
  // label lets compilers warn when a new enumerator has no case.
  return "";
}

std::string_view display_name(DiscoveryPromotionState promotion) noexcept {
  switch (promotion) {
    case DiscoveryPromotionState::NotPromoted: return "NotPromoted";
    case DiscoveryPromotionState::Promoted: return "Promoted";
    case DiscoveryPromotionState::Reused: return "Reused";
    case DiscoveryPromotionState::WarmCacheHit: return "WarmCacheHit";
    case DiscoveryPromotionState::Expired: return "Expired";
  }
  return "";
}

std::string_view display_name(DiscoveryCacheStatus cache_status) noexcept {
  switch (cache_status) {
    case DiscoveryCacheStatus::Cold: return "Cold";
    case DiscoveryCacheStatus::Warm: return "Warm";
    case DiscoveryCacheStatus::Hit: return "Hit";
    case DiscoveryCacheStatus::Expired: return "Expired";
    case DiscoveryCacheStatus::Disabled: return "Disabled";
  }
  return "";
}

namespace {

// Combining marks and non-decimal numbers fail the test: an accented letter stored as one code
// point passes, but a separate combining accent after a plain letter does not.
bool is_letter_or_digit(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: return true;
    default: return false;
  }
}

// Only NotPromoted counts as hidden; an item whose promotion has expired does not.
std::uint64_t hidden_items(const std::vector<DiscoveryCatalogItem>& items) {
  return static_cast<std::uint64_t>(std::count_if(items.begin(), items.end(), [](const DiscoveryCatalogItem& item) {
    return item.promotion == DiscoveryPromotionState::NotPromoted;
  }));
}

// One path buffer serves the whole walk: each step appends its part, recurses, then cuts back to
// the mark, so the caller finds its path unchanged. For {"a":{"b":["x","[redacted]"]}} the walk
// records $.a.b[1]. The whole string must match, not a part of it.
void collect_redacted(const kelvo_base::Json& value, std::string& path, std::vector<std::string>& out) {
  if (const std::string* text = value.if_string()) {
    if (*text == "[redacted]") out.push_back(path);
  } else if (const kelvo_base::JsonObject* object = value.if_object()) {
    for (const auto& [name, member] : *object) {
      const std::size_t mark = path.size();
      path += '.';
      path += name;
      collect_redacted(member, path, out);
      path.resize(mark);
    }
  } else if (const kelvo_base::JsonArray* array = value.if_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      const std::size_t mark = path.size();
      path += '[';
      path += std::to_string(i);
      path += ']';
      collect_redacted((*array)[i], path, out);
      path.resize(mark);
    }
  }
}

}  // namespace

std::string catalog_group_id(std::string_view label, std::string_view source_name) {
  std::string id;
  id.reserve(label.size() + 1 + source_name.size());
  id.append(label);
  id += ':';
  for (std::size_t pos = 0; pos < source_name.size();) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(source_name, pos);
    const bool kept = c.valid && (c.value == '.' || c.value == '_' || c.value == '-' || is_letter_or_digit(c.value));
    if (kept) {
      id.append(source_name.substr(pos, c.length));
    } else {
      id += '-';
    }
    // Stepping by the decoded length turns a multi-byte character into a single dash: an arrow
    // between a and b gives a-b, not one dash per byte.
    pos += c.length;
  }
  return id;
}

DiscoveryCatalogGroup catalog_group(std::string_view label, DiscoverySourceKind kind, std::string_view source_name,
                                    std::string description, std::vector<DiscoveryCatalogItem> items) {
  DiscoveryCatalogGroup group;
  group.id = catalog_group_id(label, source_name);
  group.catalog_id = std::string(kDefaultCatalogId);
  group.source.kind = kind;
  // The raw name is kept here, since the group id may have had characters replaced.
  group.source.id = std::string(source_name);
  group.source.display_name = std::string(source_name);
  group.source.auth_state = DiscoveryAuthState::NotRequired;
  group.title = std::string(source_name);
  group.description = std::move(description);
  group.status = DiscoveryItemStatus::Available;
  // Both counts must be taken before items is moved from below.
  group.item_count = items.size();
  group.hidden_item_count = hidden_items(items);
  group.items = std::move(items);
  return group;
}

DiscoveryCatalog assemble_catalog(std::string title, std::vector<DiscoveryCatalogGroup> groups,
                                  kelvo_base::DateTime built_at) {
  DiscoveryCatalog catalog;
  catalog.id = std::string(kDefaultCatalogId);
  catalog.title = std::move(title);
  // std::string compares as unsigned bytes, which is the byte order asked for.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const DiscoveryCatalogGroup& a, const DiscoveryCatalogGroup& b) { return a.id < b.id; });
  // Sums before the move below empties groups. Saturation holds an excessive total at the maximum
  // instead of letting it wrap to a small number.
  for (const DiscoveryCatalogGroup& group : groups) {
    catalog.hidden_item_count = kelvo_base::saturating_add(catalog.hidden_item_count, group.hidden_item_count);
  }
  catalog.groups = std::move(groups);
  catalog.built_at = built_at;
  return catalog;
}

DiscoveryCatalogBuilt catalog_built(const DiscoveryCatalog& catalog, kelvo_base::DateTime timestamp) {
  DiscoveryCatalogBuilt built;
  built.catalog_id = catalog.id;
  built.group_count = catalog.groups.size();
  // Uses the stored counts, so groups with item_count 3 and 2 report 5 even if their item lists
  // were left out.
  for (const DiscoveryCatalogGroup& group : catalog.groups) {
    built.item_count = kelvo_base::saturating_add(built.item_count, group.item_count);
  }
  built.hidden_item_count = catalog.hidden_item_count;
  built.timestamp = timestamp;
  return built;
}

DiscoveryLifecycleState lifecycle_for(DiscoveryPromotionState promotion) noexcept {
  switch (promotion) {
    case DiscoveryPromotionState::NotPromoted:
    case DiscoveryPromotionState::Promoted: return DiscoveryLifecycleState::Promoted;
    case DiscoveryPromotionState::Reused: return DiscoveryLifecycleState::Reused;
    case DiscoveryPromotionState::WarmCacheHit: return DiscoveryLifecycleState::WarmCached;
    case DiscoveryPromotionState::Expired: return DiscoveryLifecycleState::Expired;
  }
  return DiscoveryLifecycleState::Promoted;
}

// The first match wins, and promote_item updates records in place and appends new ones. If thread
// A's record is Promoted and thread B's later one is Reused, the item shows Promoted.
void apply_promotion_state(DiscoveryCatalogItem& item, std::span<const DiscoveryPromotionRecord> promotions) {
  const auto found = std::find_if(promotions.begin(), promotions.end(),
                                  [&](const DiscoveryPromotionRecord& record) { return record.item_id == item.id; });
  if (found == promotions.end()) {
    item.lifecycle = DiscoveryLifecycleState::Discovered;
    item.promotion = DiscoveryPromotionState::NotPromoted;
    item.cache_status = DiscoveryCacheStatus::Cold;
    return;
  }
  item.promotion = found->promotion;
  item.cache_status = found->cache_status;
  item.lifecycle = lifecycle_for(found->promotion);
}

// For one item and thread, the first call yields Promoted, Warm and reuse count 0; the second
// yields Reused, Hit and 1; the third yields 2. The same item in another thread starts again at 0.
DiscoveryPromotionRecord promote_item(std::vector<DiscoveryPromotionRecord>& promotions,
                                      const DiscoveryCatalogItem& item, std::string_view thread_id,
                                      std::optional<std::string> turn_id, kelvo_base::DateTime now) {
  for (DiscoveryPromotionRecord& record : promotions) {
    if (record.item_id == item.id && record.thread_id == thread_id) {
      record.promotion = DiscoveryPromotionState::Reused;
      record.cache_status = DiscoveryCacheStatus::Hit;
      record.reused_count = kelvo_base::saturating_add<std::uint64_t>(record.reused_count, 1);
      // Replaces the earlier turn even when the new one is absent.
      record.turn_id = std::move(turn_id);
      record.timestamp = now;
      return record;
    }
  }
  DiscoveryPromotionRecord record;
  record.item_id = item.id;
  record.group_id = item.group_id;
  record.thread_id = std::string(thread_id);
  record.turn_id = std::move(turn_id);
  record.promotion = DiscoveryPromotionState::Promoted;
  record.cache_status = DiscoveryCacheStatus::Warm;
  record.reused_count = 0;
  record.timestamp = now;
  promotions.push_back(record);
  return record;
}

DiscoveryPromotionEvent promotion_event(DiscoveryPromotionRecord record) {
  switch (record.promotion) {
    case DiscoveryPromotionState::Reused: return DiscoveryPromotionReused{std::move(record)};
    case DiscoveryPromotionState::WarmCacheHit: return DiscoveryWarmCacheHit{std::move(record)};
    // NotPromoted and Expired land here too, as the variant has no alternative for expiry.
    default: return DiscoveryItemPromoted{std::move(record)};
  }
}

DiscoveryRedaction redaction_of(const kelvo_base::Json& value) {
  DiscoveryRedaction redaction;
  // A top-level string that is itself redacted is reported as just "$".
  std::string path = "$";
  collect_redacted(value, path, redaction.fields);
  redaction.redacted = !redaction.fields.empty();
  return redaction;
}

// A plain text test, stricter than path resolution: docs/a..b.json is refused although it has no
// parent step.
bool schema_uri_escapes_root(std::string_view uri) noexcept {
  return uri.find("..") != std::string_view::npos || uri.starts_with('/');
}

namespace {
std::mutex rebuild_mutex;
std::condition_variable rebuild_done;
// A count rather than a flag, so overlapping rebuilds keep readers waiting until the last one
// finishes.
std::size_t rebuilds_running = 0;  // under rebuild_mutex

// One live CatalogFollow. The shared pointer keeps the late tools alive while they are followed,
// and built is the highest generation reported as written.
struct Follow {
  std::uint64_t id;
  std::shared_ptr<const tools::LateTools> late;
  std::uint64_t built;
};
std::vector<Follow> follows;  // under rebuild_mutex
// Also changed under rebuild_mutex. Ids only count up, so a waiting reader cannot mistake a new
// follow for one that ended.
std::uint64_t next_follow_id = 0;

// What a reader that begins now waits for: each following catalogue's
// generation of late tools at this moment.
std::vector<std::pair<std::uint64_t, std::uint64_t>> owed_now() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> owed;
  // Runs with rebuild_mutex held, so generation() must not call back into the functions here that
  // lock it: the mutex is not recursive.
  for (const Follow& follow : follows) owed.emplace_back(follow.id, follow.late->generation());
  return owed;
}

// The caller holds rebuild_mutex. A debt of generation 3 is unpaid while built is 2 and paid at 3
// or above; a follow that has ended owes nothing.
bool settled(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& owed) {
  if (rebuilds_running > 0) return false;
  for (const auto& [id, generation] : owed) {
    auto it = std::find_if(follows.begin(), follows.end(), [id](const Follow& follow) { return follow.id == id; });
    if (it != follows.end() && it->built < generation) return false;
  }
  return true;
}
}  // namespace

// Needs a matching catalog_rebuild_finished, as readers wait without a timeout. No wake-up is
// needed, because a start can only make readers wait longer.
void catalog_rebuild_started() {
  std::lock_guard lock(rebuild_mutex);
  ++rebuilds_running;
}

void catalog_rebuild_finished() {
  {
    std::lock_guard lock(rebuild_mutex);
    // The guard keeps an unmatched finish from wrapping the unsigned count to a huge value, which
    // would block readers.
    if (rebuilds_running > 0) --rebuilds_running;
  }
  rebuild_done.notify_all();
}

void wait_for_catalog_rebuild() {
  std::unique_lock lock(rebuild_mutex);
  // Taken once, before waiting. Recomputing it at each wake-up would let a steady flow of new
  // tools hold a reader back indefinitely.
  const auto owed = owed_now();
  // The wait releases the mutex while asleep, so builds can report progress, and tests the
  // condition again after every wake-up.
  rebuild_done.wait(lock, [&] { return settled(owed); });
}

// Works out a fresh debt on each call; the answer may be outdated once the lock is released.
bool catalog_current() {
  std::lock_guard lock(rebuild_mutex);
  return settled(owed_now());
}

CatalogFollow::CatalogFollow(std::shared_ptr<const tools::LateTools> late) {
  std::lock_guard lock(rebuild_mutex);
  id_ = next_follow_id++;
  // Built starts at 0, so if late is already at generation 2, new readers wait until built(2) is
  // called.
  follows.push_back(Follow{id_, std::move(late), 0});
}

CatalogFollow::~CatalogFollow() {
  {
    std::lock_guard lock(rebuild_mutex);
    std::erase_if(follows, [this](const Follow& follow) { return follow.id == id_; });
  }
  // Removing the follow may settle a reader's last debt; without this wake-up that reader could
  // sleep on.
  rebuild_done.notify_all();
}

// Pass the generation read before the build began; one read later could cover tools the build
// missed.
void CatalogFollow::built(std::uint64_t generation) {
  {
    std::lock_guard lock(rebuild_mutex);
    for (Follow& follow : follows) {
      // The maximum keeps late reports from undoing progress: built(5) followed by built(3) stays
      // at 5.
      if (follow.id == id_) follow.built = std::max(follow.built, generation);
    }
  }
  // Wakes all readers, since each may owe a different generation and a single wake-up could reach
  // one that must still wait.
  rebuild_done.notify_all();
}

}  // namespace kelvo_api::discovery
