/*
 * Keeps the records that decide whether an input may go ahead, and refuses it when they no longer
 * fit. Observations and binds are recorded first; check_grounding, check_tab and check_ref then
 * compare a call with the latest record. Local records carry the desktop generation, so raising
 * the counter turns them stale without touching them. SessionTable hands out the shared sessions
 * that hold these records, and LocalDesktopLease gives the local desktop to one holder at a time.
 */
#include "kelvo_ext_cua/session.hpp"

#include <cmath>

#include "kelvo_base/error.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_ext_cua {

using kelvo_base::Json;
using kelvo_base::Task;

namespace {

std::atomic<std::uint64_t> g_desktop_generation{0};

// Allocated and never destroyed, so a guard released during static destruction still finds a live
// mutex.
kelvo_base::AsyncMutex& desktop_gate() {
  static auto* gate = new kelvo_base::AsyncMutex();  // lives as long as the process
  return *gate;
}

std::string string_member(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value != nullptr && value->is_string() ? value->get_string() : std::string();
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::uint64_t desktop_generation() { return g_desktop_generation.load(std::memory_order_acquire); }
void bump_desktop_generation() { g_desktop_generation.fetch_add(1, std::memory_order_acq_rel); }

// Waits until no other lease is alive: the guard moves into the lease, and the gate opens again
// when the last shared_ptr to it is gone.
Task<std::shared_ptr<LocalDesktopLease>> LocalDesktopLease::acquire() {
  auto locking = desktop_gate().lock();
  kelvo_base::AsyncMutexGuard guard = co_await std::move(locking);
  co_return std::make_shared<LocalDesktopLease>(std::move(guard));
}

// Hashing the JSON array keeps the borders between the parts: ("ab", "c", "") and ("a", "bc", "")
// give different labels, where plain joining would give the same one.
std::string session_label(std::string_view a, std::string_view b, std::string_view c) {
  return "kelvo-" + kelvo_base::hex_sha256(kelvo_base::to_json_string(Json::array({Json(a), Json(b), Json(c)})));
}

Task<std::shared_ptr<Session>> SessionTable::get(std::string label) {
  auto locking = mutex_.lock();
  kelvo_base::AsyncMutexGuard guard = co_await std::move(locking);
  // Only a new label needs room; a known one is served even when the table is full. The first idle
  // session in label order goes, not the oldest, and its grounding and browser bindings go with
  // it.
  if (sessions_.size() >= kMaxSessions && sessions_.find(label) == sessions_.end()) {
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      // A count of 1 means the table alone owns the session. The table gives out new owners only
      // here, under mutex_, so an idle session cannot be picked up midway.
      if (it->second.use_count() == 1) {  // no running call holds it
        sessions_.erase(it);
        break;
      }
    }
  }
  if (sessions_.size() >= kMaxSessions && sessions_.find(label) == sessions_.end()) {
    throw kelvo_base::Error("too many concurrent Cua sessions");
  }
  std::shared_ptr<Session>& slot = sessions_[label];
  if (!slot) slot = std::make_shared<Session>();
  co_return slot;
}

std::string check_grounding(const std::optional<Grounding>& grounding, const Json& arguments, const Json& target,
                            bool local, std::uint64_t generation) {
  if (!grounding) return "observe this target before using pixel or element input";
  // A local record needs a local call and the same generation; a record from elsewhere needs a
  // call that is not local. A local record taken at generation 5 passes at 5 and is stale at 6.
  const bool stale = grounding->local_generation ? !local || *grounding->local_generation != generation : local;
  if (stale) return "another local thread changed the desktop; observe again before input";
  if (!(grounding->target == target)) return "grounding belongs to another window or desktop";
  if (const Json* token = arguments.find("element_token"); token != nullptr && token->is_string()) {
    const std::string& text = token->get_string();
    // The last colon splits the token, so the scope may hold colons itself: a:b:12 is scope a:b
    // and number 12.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return "invalid element_token";
    if (!grounding->token_scope || text.substr(0, colon) != *grounding->token_scope ||
        !all_digits(std::string_view(text).substr(colon + 1))) {
      return "stale or foreign element_token; observe again";
    }
  }
  const Json* capture = arguments.find("capture_id");
  // Without a capture_id no coordinates are compared with a picture, as in a call that names an
  // element by its token.
  if (capture == nullptr || !capture->is_string()) return {};
  if (capture->get_string() != grounding->capture_id) return "stale or foreign capture_id; observe again";
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"x", "y"}, {"from_x", "from_y"}, {"to_x", "to_y"}};
  for (const auto& [first_name, second_name] : kPairs) {
    const Json* first = arguments.find(first_name);
    if (first == nullptr || !first->is_number()) continue;
    const Json* second = arguments.find(second_name);
    if (second == nullptr || !second->is_number()) return "missing " + std::string(second_name);
    const double fx = *first->as_f64();
    const double fy = *second->as_f64();
    // Width and height are exclusive: in a PNG 1280 wide, 1279.5 passes and 1280 does not. The
    // negated comparison refuses NaN as well.
    if (!(fx < static_cast<double>(grounding->width)) || !(fy < static_cast<double>(grounding->height))) {
      return "coordinates exceed the grounding PNG";
    }
  }
  return {};
}

Checked<Tab> BrowserSession::check_tab(const Json& arguments) const {
  Tab tab{string_member(arguments, "target_id"), string_member(arguments, "tab_id")};
  auto found = targets.find(tab.first);
  if (found != targets.end() && found->second.count(tab.second) != 0) return {std::move(tab), {}};
  return {std::nullopt, "browser target/tab is not bound to this thread and runner; bind the native window again"};
}

std::string record_bind(BrowserSession& browser, const Json& observation) {
  const Json* target = observation.find("target_id");
  if (target == nullptr || !target->is_string()) return "browser bind returned no target";
  const Json* quality = observation.find("binding_quality");
  // A bind of another quality is no error, but it stores nothing, so check_tab goes on with what
  // was bound before.
  if (quality == nullptr || !quality->is_string() || quality->get_string() != "exact") return {};
  const Json* tabs = observation.find("tabs");
  if (tabs == nullptr || !tabs->is_array()) return "browser bind returned no tabs";
  // At 32 targets the whole book is cleared, also when this target is already known. The snapshots
  // go too, as their tabs are no longer bound.
  if (browser.targets.size() >= kMaxBoundTargets) {
    browser.targets.clear();
    browser.snapshots.clear();
  }
  std::set<std::string> ids;
  for (const Json& tab : tabs->get_array()) {
    const Json* id = tab.find("tab_id");
    if (id != nullptr && id->is_string()) ids.insert(id->get_string());
  }
  browser.targets[target->get_string()] = std::move(ids);
  return {};
}

std::string check_ref(const BrowserSession& browser, const Tab& tab, const std::string& ref, std::string_view action,
                      bool local) {
  auto found = browser.snapshots.find(tab);
  if (found == browser.snapshots.end()) return "snapshot this tab before browser input";
  const Snapshot& snapshot = found->second;
  // The same rule as in check_grounding, but read against the counter at this moment instead of a
  // generation passed in.
  const bool fresh = local ? snapshot.generation && *snapshot.generation == desktop_generation() : !snapshot.generation;
  if (!fresh) return "another local thread changed the desktop; snapshot this tab again";
  auto actions = snapshot.refs.find(ref);
  if (actions == snapshot.refs.end() || actions->second.count(std::string(action)) == 0) {
    return "browser ref is stale, foreign, or does not declare this action; snapshot again";
  }
  return {};
}

std::string record_snapshot(Json& result, Json& observation, BrowserSession& browser, const Tab& tab,
                            std::string_view label, bool local) {
  // The answer must be for the tab that was asked; storing another tab's refs under this key would
  // let check_ref accept them.
  const Json* target_id = observation.find("target_id");
  const Json* tab_id = observation.find("tab_id");
  if (target_id == nullptr || !target_id->is_string() || target_id->get_string() != tab.first || tab_id == nullptr ||
      !tab_id->is_string() || tab_id->get_string() != tab.second) {
    return "browser snapshot returned another target/tab";
  }
  observation["capture_id"] = Json("kelvo-browser-" + kelvo_base::new_uuid_v4());
  Checked<Capture> capture = take_capture(observation, label);
  if (!capture.ok()) return capture.error;
  result["__view_image"] = std::move(capture.value->view_image);
  const Json* refs = observation.find("refs");
  if (refs == nullptr || !refs->is_array()) return "browser snapshot returned no semantic refs";
  Snapshot snapshot;
  if (local) snapshot.generation = desktop_generation();
  for (const Json& item : refs->get_array()) {
    const Json* ref = item.find("ref");
    const Json* actions = item.find("actions");
    if (ref == nullptr || !ref->is_string() || actions == nullptr || !actions->is_array()) continue;
    std::set<std::string> names;
    for (const Json& action : actions->get_array()) {
      if (action.is_string()) names.insert(action.get_string());
    }
    snapshot.refs[ref->get_string()] = std::move(names);
  }
  // Replaces the tab's older snapshot as a whole, so refs found only there are stale. On the error
  // returns above, the older snapshot stays in place.
  browser.snapshots[tab] = std::move(snapshot);
  return {};
}

}  // namespace kelvo_ext_cua
