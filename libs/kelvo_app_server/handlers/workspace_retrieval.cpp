// The retrieval methods: a turn's route plans, measured outcomes and
// promotions, read back from the thread's recorded events with a short
// readable summary.
#include "kelvo_app_server/handlers/workspace_retrieval.hpp"

#include <map>

#include "kelvo_api/discovery.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/retrieval.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/workspace_support.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/routing.hpp"

namespace kelvo_app_server {

namespace rt = kelvo_api::retrieval;
namespace ds = kelvo_api::discovery;
using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
using kelvo_base::field;

namespace retrieval_records {

// Rebuilds three views of one turn from stored events; nothing is written back and no state is
// kept between calls. Each method loads the whole thread through turn_events, keeps the envelopes
// of the requested turn, collects the payloads it wants in stored order and cuts that list to the
// page size. Notes and summary text are written after the cut, so they describe the page that is
// returned. The exception is the accepted, ignored and failed counts in metrics, which are taken
// over the whole turn.
constexpr auto json_record(kelvo_base::JsonTag<RetrievalTurnParams>) {
  using P = RetrievalTurnParams;
  return kelvo_base::record<P>("RetrievalTurnParams", field("threadId", &P::thread_id), field("turnId", &P::turn_id),
                               field("limit", &P::limit).skip_if_absent());
}
// Route, cache status, reason and turn are optionals that are left out when unset, since the kinds
// of event behind a state do not all supply them.
constexpr auto json_record(kelvo_base::JsonTag<PromotedState>) {
  using S = PromotedState;
  return kelvo_base::record<S>("RetrievalPromotedCapabilityState", field("itemId", &S::item_id),
                               field("routeId", &S::route_id).skip_if_absent(), field("state", &S::state),
                               field("cacheStatus", &S::cache_status).skip_if_absent(),
                               field("reason", &S::reason).skip_if_absent(), field("threadId", &S::thread_id),
                               field("turnId", &S::turn_id).skip_if_absent(), field("timestamp", &S::timestamp));
}

}  // namespace retrieval_records

namespace {

using retrieval_records::PromotedState;
using retrieval_records::RetrievalTurnParams;

struct RecommendationsResult {
  std::string thread_id, turn_id;
  std::vector<rt::RetrievalRoutePlan> plans;
  kelvo_protocol::RetrievalDebugSummary summary;
};
constexpr auto json_record(kelvo_base::JsonTag<RecommendationsResult>) {
  using R = RecommendationsResult;
  return kelvo_base::record<R>("RetrievalRecommendationsResult", field("threadId", &R::thread_id),
                               field("turnId", &R::turn_id), field("plans", &R::plans), field("summary", &R::summary));
}

// The tallies do not share one basis: the three plain counters come from route events of the whole
// turn, while the two count maps are filled from the outcomes that remain on the page.
struct MetricsResult {
  std::string thread_id, turn_id;
  std::vector<rt::RetrievalMeasuredOutcome> outcomes;
  std::uint64_t accepted_count = 0, ignored_count = 0, failed_count = 0;
  std::map<std::string, std::uint64_t> outcome_counts;
  // Set to an empty object from the start, so a turn without outcomes answers {} and not null.
  kelvo_base::Json mode_counts = kelvo_base::Json::object();
  kelvo_protocol::RetrievalDebugSummary summary;
};
constexpr auto json_record(kelvo_base::JsonTag<MetricsResult>) {
  using R = MetricsResult;
  return kelvo_base::record<R>("RetrievalMetricsResult", field("threadId", &R::thread_id), field("turnId", &R::turn_id),
                               field("outcomes", &R::outcomes), field("acceptedCount", &R::accepted_count),
                               field("ignoredCount", &R::ignored_count), field("failedCount", &R::failed_count),
                               field("outcomeCounts", &R::outcome_counts), field("modeCounts", &R::mode_counts),
                               field("summary", &R::summary));
}

struct PromotedResult {
  std::string thread_id, turn_id;
  std::vector<PromotedState> states;
  kelvo_protocol::RetrievalDebugSummary summary;
};
constexpr auto json_record(kelvo_base::JsonTag<PromotedResult>) {
  using R = PromotedResult;
  return kelvo_base::record<R>("RetrievalPromotedResult", field("threadId", &R::thread_id),
                               field("turnId", &R::turn_id), field("states", &R::states),
                               field("summary", &R::summary));
}

// Brings differently spelled names to one form: "Warm_Cache-Hit" becomes "warmcachehit". Only
// ASCII capitals are lowered, without using the locale; other bytes pass through unchanged. The
// comparisons in promoted rely on this form.
std::string lower_no_separator(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '_' || c == '-' || c == ' ') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// An absent limit gives 20 and anything above 100 is cut to 100, so 250 gives 100. Zero is kept
// and gives an empty page. Taking the minimum in 64 bits first means the cast cannot lose digits.
std::size_t page_size(const std::optional<std::uint64_t>& limit) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit.value_or(20), 100));
}

// Keeps the front of the list and reports whether anything was dropped: 23 items at size 20 leave
// the first 20 and return true, while exactly 20 return false. T needs a default constructor
// because resize requires one, even when shrinking.
template <class T>
bool cut(std::vector<T>& items, std::size_t size) {
  if (items.size() <= size) return false;
  items.resize(size);
  return true;
}

// Holds params by reference across the load, so the caller's copy must live until this task is
// done. The three callers own params in their coroutine frames and await the task there.
kelvo_base::Task<std::variant<std::vector<kelvo_api::events::EventEnvelope>, JsonRpcError>> turn_events(
    AppServer& server, const RetrievalTurnParams& params) {
  std::optional<kelvo_api::thread::ThreadSnapshot> snapshot;
  std::optional<JsonRpcError> failure;
  try {
    auto loading = server.runtime()->load_thread(params.thread_id);
    snapshot = co_await std::move(loading);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  // Only an unknown thread is a params error. A known thread without events for the turn gives an
  // empty list, so an unknown turn id is answered as a success.
  if (!snapshot) co_return invalid_params("unknown thread " + kelvo_base::debug_quote(params.thread_id));
  std::vector<kelvo_api::events::EventEnvelope> events;
  for (auto& envelope : snapshot->events) {
    // Envelopes without a turn id belong to no turn and are skipped. Moving them out is fine
    // because the snapshot is local and is dropped on return.
    if (envelope.turn_id && *envelope.turn_id == params.turn_id) events.push_back(std::move(envelope));
  }
  co_return events;
}

kelvo_base::Task<MethodOutcome> recommendations(AppServer& server, RetrievalTurnParams params) {
  auto loading = turn_events(server, params);
  auto events = co_await std::move(loading);
  if (auto* error = std::get_if<JsonRpcError>(&events)) co_return std::move(*error);
  RecommendationsResult result{params.thread_id, params.turn_id, {}, {}};
  for (const auto& envelope : std::get<0>(events)) {
    if (const auto* planned = get_if<EventKind::RetrievalRoutePlanned>(envelope.event))
      result.plans.push_back(planned->plan);
  }
  // Has to run before the notes and the text, which read the size and content of the shortened
  // list.
  bool truncated = cut(result.plans, page_size(params.limit));
  auto& summary = result.summary;
  if (result.plans.empty()) summary.notes.push_back("No retrieval route recommendations were recorded for this turn.");
  // Notes cover the first five plans at most, whatever the page size: with 12 plans on the page,
  // all 12 are returned but only 5 get a line.
  for (std::size_t i = 0; i < result.plans.size() && i < 5; ++i) {
    const auto& plan = result.plans[i];
    if (plan.recommended.empty()) {
      summary.notes.push_back(plan.route_id + " has no recommended retrieval tools.");
      continue;
    }
    std::string tools;
    // The separator is added only once something is in the string, so two tools a and b give "a,
    // b" with no leading comma.
    for (const auto& r : plan.recommended) tools += (tools.empty() ? "" : ", ") + r.tool;
    summary.notes.push_back(plan.route_id + " recommends " + tools + ".");
  }
  // Counts the plans on the page. With 5 recorded and a limit of 2 the text reads "2 route
  // recommendation(s) recorded in this page."; the total before the cut is not reported.
  summary.text = std::to_string(result.plans.size()) + " route recommendation(s) recorded" +
                 (truncated ? " in this page" : "") + ".";
  summary.truncated = truncated;
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> metrics(AppServer& server, RetrievalTurnParams params) {
  auto loading = turn_events(server, params);
  auto events = co_await std::move(loading);
  if (auto* error = std::get_if<JsonRpcError>(&events)) co_return std::move(*error);
  MetricsResult result;
  result.thread_id = params.thread_id;
  result.turn_id = params.turn_id;
  for (const auto& envelope : std::get<0>(events)) {
    // The three route kinds are only counted, and just RetrievalResultUsed contributes a payload.
    // Other kinds in the turn are ignored.
    switch (envelope.event.variant()) {
      case EventKind::RetrievalRouteAccepted:
        ++result.accepted_count;
        break;
      case EventKind::RetrievalRouteIgnored:
        ++result.ignored_count;
        break;
      case EventKind::RetrievalRouteFailed:
        ++result.failed_count;
        break;
      case EventKind::RetrievalResultUsed:
        // Dereferenced without a check because the case label has already established the kind.
        result.outcomes.push_back(get_if<EventKind::RetrievalResultUsed>(envelope.event)->outcome);
        break;
      default:
        break;
    }
  }
  // Cutting before the loop below limits both count maps to the page. With 150 outcomes and a
  // limit of 100, each map sums to 100, while the route counters still cover the full turn.
  bool truncated = cut(result.outcomes, page_size(params.limit));
  std::map<rt::RetrievalMode, std::uint64_t> modes;  // declaration order of the modes
  auto& notes = result.summary.notes;
  // Zero counts add no note; they show up in the summary text alone.
  if (result.ignored_count) {
    notes.push_back(std::to_string(result.ignored_count) +
                    " model tool choice(s) ignored the recommended retrieval route.");
  }
  if (result.failed_count) {
    notes.push_back(std::to_string(result.failed_count) +
                    " recommended retrieval route(s) failed before producing context.");
  }
  for (const auto& o : result.outcomes) {
    // The subscript creates a missing entry at 0, so the map holds just the outcomes that occurred
    // on the page.
    ++result.outcome_counts[lower_no_separator(rt::display_name(o.outcome))];
    ++modes[o.mode];
    // An outcome adds at most one note, and only for these four kinds. The limit of five used by
    // the other two methods does not apply here, so a page of 100 stale outcomes gives 100 notes.
    switch (o.outcome) {
      case rt::RetrievalOutcomeKind::StaleIndex:
        notes.push_back(o.route_id + " returned stale index evidence via " + o.tool + ".");
        break;
      case rt::RetrievalOutcomeKind::MissingIndex:
        notes.push_back(o.route_id + " could not use indexed search because the index was missing.");
        break;
      case rt::RetrievalOutcomeKind::MissingPromotion:
        notes.push_back(o.route_id + " used " + o.tool + " before promotion.");
        break;
      case rt::RetrievalOutcomeKind::WrongToolFamily:
        notes.push_back(o.route_id + " used a wrong retrieval tool family: " + o.tool + ".");
        break;
      default:
        break;
    }
  }
  for (const auto& [mode, count] : modes) {
    // Mode keys keep their JSON spelling, unlike outcome keys, which pass through
    // lower_no_separator. get_string relies on a mode being serialised as a string.
    result.mode_counts[kelvo_base::to_json(mode).get_string()] = kelvo_base::Json(count);
  }
  // Puts whole-turn counts beside the page's outcome count, for example "3 accepted, 1 ignored, 0
  // failed, 2 measured outcome(s)."; "in this page" refers to the last number.
  result.summary.text = std::to_string(result.accepted_count) + " accepted, " + std::to_string(result.ignored_count) +
                        " ignored, " + std::to_string(result.failed_count) + " failed, " +
                        std::to_string(result.outcomes.size()) + " measured outcome(s)" +
                        (truncated ? " in this page" : "") + ".";
  result.summary.truncated = truncated;
  co_return result_of(result);
}

// The initialisers are positional. Route and reason stay unset because they are not taken from the
// record, and both state words are normalised so that promoted can compare them with fixed
// strings.
PromotedState from_record(const ds::DiscoveryPromotionRecord& record) {
  return PromotedState{record.item_id,
                       std::nullopt,
                       lower_no_separator(kelvo_base::to_json(record.promotion).get_string()),
                       lower_no_separator(kelvo_base::to_json(record.cache_status).get_string()),
                       std::nullopt,
                       record.thread_id,
                       record.turn_id,
                       record.timestamp};
}

kelvo_base::Task<MethodOutcome> promoted(AppServer& server, RetrievalTurnParams params) {
  auto loading = turn_events(server, params);
  auto events = co_await std::move(loading);
  if (auto* error = std::get_if<JsonRpcError>(&events)) co_return std::move(*error);
  PromotedResult result{params.thread_id, params.turn_id, {}, {}};
  for (const auto& envelope : std::get<0>(events)) {
    const auto& e = envelope.event;
    // An event has a single kind, so at most one of these tests adds a state. The first four carry
    // a discovery record, whose own promotion value becomes the state, so the event kind itself is
    // not shown.
    if (const auto* p = get_if<EventKind::DiscoveryItemPromoted>(e)) result.states.push_back(from_record(p->record));
    if (const auto* p = get_if<EventKind::DiscoveryPromotionReused>(e)) result.states.push_back(from_record(p->record));
    if (const auto* p = get_if<EventKind::DiscoveryWarmCacheHit>(e)) result.states.push_back(from_record(p->record));
    if (const auto* p = get_if<EventKind::DiscoveryPromotionExpired>(e))
      result.states.push_back(from_record(p->record));
    // Here the state is a fixed word instead of a record's value, and it must stay in the
    // lower-case form without separators. The event's route is kept, which from_record cannot
    // supply.
    if (const auto* p = get_if<EventKind::RetrievalDiscoveryItemPromoted>(e)) {
      result.states.push_back(
          {p->item_id, p->route_id, "promoted", std::nullopt, std::nullopt, p->thread_id, p->turn_id, p->timestamp});
    }
    if (const auto* p = get_if<EventKind::RetrievalPromotionSkipped>(e)) {
      // The one place that fills in a reason, which the note for a skipped item prints further
      // down.
      result.states.push_back(
          {p->item_id, p->route_id, "skipped", std::nullopt, p->reason, p->thread_id, p->turn_id, p->timestamp});
    }
  }
  bool truncated = cut(result.states, page_size(params.limit));
  auto& notes = result.summary.notes;
  if (result.states.empty()) notes.push_back("No discovery promotion or skip state was recorded for this turn.");
  // As in recommendations, only the first five states are described; the rest of the page appears
  // in the list alone.
  for (std::size_t i = 0; i < result.states.size() && i < 5; ++i) {
    const auto& s = result.states[i];
    // Matches the normalised spelling, so a change to lower_no_separator would send these states
    // to the general wording at the end.
    if (s.state == "warmcachehit") {
      notes.push_back(s.item_id + " was already warm-cached.");
    } else if (s.state == "skipped") {
      // The reason is an optional that from_record leaves unset, so value_or supplies an empty
      // string instead of reading a missing value.
      notes.push_back(s.item_id + " promotion skipped: " + s.reason.value_or("") + ".");
    } else {
      notes.push_back(s.item_id + " promotion state: " + s.state + ".");
    }
  }
  result.summary.text = std::to_string(result.states.size()) + " promoted capability state(s) recorded" +
                        (truncated ? " in this page" : "") + ".";
  result.summary.truncated = truncated;
  co_return result_of(result);
}

}  // namespace

namespace workspace_retrieval {
// The three methods decode the same record and so share its thread, turn and limit handling; typed
// binds each name to its function.
void register_methods(RpcRouter& router) {
  workspace_rows::typed<RetrievalTurnParams>(router, "retrieval/recommendations", &recommendations);
  workspace_rows::typed<RetrievalTurnParams>(router, "retrieval/metrics", &metrics);
  workspace_rows::typed<RetrievalTurnParams>(router, "retrieval/promoted", &promoted);
}
}  // namespace workspace_retrieval

}  // namespace kelvo_app_server
