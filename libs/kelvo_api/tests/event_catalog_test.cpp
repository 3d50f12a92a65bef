/*
 * Holds the event catalogue to fixed names, kind strings, sources and id rules, and shows that
 * events survive JSON. The loops cast each index below kEventKindCount to EventKind, so the
 * enumerators must run from zero without gaps; the literal tables go by variant name through
 * kind_named. Where a full payload is needed, it starts as the variant's default JSON, gets a
 * patch or ids set in it, and returns through from_payload_json, so the record reader sees it. The
 * last tests apply id rules to a small record through its field table instead of JSON.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "kelvo_api/events.hpp"
#include "kelvo_api/events/id_rule.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_base::to_json_string;

// Turns a misspelt variant in a case table into an exception, which ends the test as failed. It is
// not a JsonError, so the handler in the raw payload test does not take it for an expected
// refusal.
EventKind kind_named(std::string_view variant) {
  std::optional<EventKind> kind = event_kind_from_variant_name(variant);
  if (!kind) throw std::invalid_argument("no variant " + std::string(variant));
  return *kind;
}

TEST(EventCatalog, NamesAndKindsAreUniqueAndFindable) {
  // These counts are asserted, not just expected, because the loop below says nothing useful when
  // the catalogue has the wrong size. A new variant means raising both numbers here and the
  // per-source counts in SourcesPerVariant, which add up to the same 204.
  ASSERT_EQ(kEventKindCount, 204u);
  ASSERT_EQ(variant_names().size(), 204u);
  EXPECT_EQ(variant_names().front(), "RuntimeStarted");
  EXPECT_EQ(variant_names().back(), "ReviewPublished");

  // Dotted kinds are snake_case area and action; slashed kinds an area and a
  // camelCase action, with the goal kinds one level deeper.
  const std::regex dotted("[a-z_]+\\.[a-z_]+");
  // The optional group admits thread/goal/updated beside patch/progress. regex_match must consume
  // the whole text, so a kind with a further level, such as a/b/c, fits neither pattern.
  const std::regex slashed("[a-z]+(/goal)?/[a-z][A-Za-z]+");
  std::set<std::string_view> kinds;
  for (std::size_t i = 0; i < kEventKindCount; ++i) {
    const auto kind = static_cast<EventKind>(i);
    const std::string text(kind_string(kind));
    EXPECT_TRUE(std::regex_match(text, dotted) || std::regex_match(text, slashed)) << text;
    // The set stores views that outlive this pass of the loop, so it is given the result of
    // kind_string and not `text`, which is destroyed at the end of each pass. `second` is false
    // when an earlier variant already has the kind.
    EXPECT_TRUE(kinds.insert(kind_string(kind)).second) << text;
    // Both lookups must invert their name functions for each kind. This also proves the variant
    // names unique: if two kinds shared one, the lookup could return only one of them and the
    // other would fail here.
    EXPECT_EQ(event_kind_from_variant_name(variant_name(kind)), kind) << text;
    EXPECT_EQ(event_kind_from_kind_string(text), kind) << text;
  }
  // Lookups are case-sensitive: the variant is TurnStarted and its kind turn.started, and a near
  // miss gives nullopt instead of throwing.
  EXPECT_EQ(event_kind_from_variant_name("turnStarted"), std::nullopt);
  EXPECT_EQ(event_kind_from_kind_string("turn.Started"), std::nullopt);
}

// Pins kinds that cannot be derived from the variant name by one rule. WorkflowImportsDetected
// lies under workflow/ but WorkflowRunQueued under workflows/, and SubagentStarted is dotted while
// SubagentTraceCreated is slashed under turn/.
TEST(EventCatalog, KindStringsKeepTheirAreas) {
  const std::pair<const char*, const char*> cases[] = {
      {"RuntimeStarted", "runtime.started"},
      {"ExtensionEventEmitted", "extension.event"},
      {"ToolCallValidationRecorded", "tool.call_validation"},
      {"ReliabilityFailureRecorded", "reliability.failure"},
      {"CodeIndexProofFilteredResultDropped", "code_index.proof_filtered_result_dropped"},
      {"ExternalToolCallRequested", "external_tool.requested"},
      {"SubagentStarted", "subagent.started"},
      {"SubagentTraceCreated", "turn/subagentTraceCreated"},
      {"PlanReviewCreated", "plan/reviewCreated"},
      {"WorkspaceChangeObserved", "workspace/changeObserved"},
      {"WorkflowImportsDetected", "workflow/importsDetected"},
      {"WorkflowRunQueued", "workflows/queued"},
      {"WorkflowAgentQueued", "workflows/agentQueued"},
      {"MediaArtifactCreated", "media/artifactCreated"},
      {"ContextArtifactRetentionExpired", "artifact/retentionExpired"},
      {"DiscoveryWarmCacheHit", "discovery/warmCacheHit"},
      {"ThreadGoalUpdated", "thread/goal/updated"},
      {"ThreadGoalCleared", "thread/goal/cleared"},
      {"RoadmapChanged", "roadmap.changed"},
      {"PatchProgress", "patch/progress"},
      {"FileChanged", "file.changed"},
      {"TranscriptItemAppended", "turn.transcript_item_appended"},
      {"TurnLifecycleUpdated", "turn.lifecycle_updated"},
      {"TeamMemberMessageDelta", "team.member_message_delta"},
      {"ReviewPublished", "review.published"},
  };
  for (const auto& [variant, kind] : cases) EXPECT_EQ(kind_string(kind_named(variant)), kind) << variant;
}

TEST(EventCatalog, SourcesPerVariant) {
  std::map<EventSource, int> counts;
  // operator[] starts a source at zero when it is first met, so the map ends up with just the
  // sources in use. Comparing whole maps then also fails on a source that is missing from the
  // expected list.
  for (std::size_t i = 0; i < kEventKindCount; ++i) ++counts[event_source(static_cast<EventKind>(i))];
  EXPECT_EQ(counts, (std::map<EventSource, int>{{EventSource::Core, 114},
                                                {EventSource::Provider, 3},
                                                {EventSource::Tool, 7},
                                                {EventSource::AppServer, 5},
                                                {EventSource::Extension, 75}}));

  // The totals alone would not notice two variants swapping sources, so these cases fix some by
  // name, among them neighbours that differ: ToolOutputDelta is Tool but ToolOutputTruncated is
  // Core.
  const std::pair<const char*, EventSource> cases[] = {
      {"RuntimeStarted", EventSource::Core},
      {"ExtensionRegistered", EventSource::Extension},
      {"ExtensionEventEmitted", EventSource::Core},
      {"InferenceStarted", EventSource::Provider},
      {"ReliabilityRetryRecorded", EventSource::Provider},
      {"ToolOutputDelta", EventSource::Tool},
      {"ToolOutputTruncated", EventSource::Core},
      {"PatchProgress", EventSource::Tool},
      {"RemoteAuthFailed", EventSource::AppServer},
      {"RunnerLifecycle", EventSource::Extension},
      {"KnowledgeSaved", EventSource::Core},
      {"ReviewPublished", EventSource::Extension},
  };
  for (const auto& [variant, source] : cases) EXPECT_EQ(event_source(kind_named(variant)), source) << variant;
}

// `patch` laid over the payload of the variant's default record, member by
// member, so that a case needs to spell out only the keys it is about.
Json over_defaults(EventKind kind, const Json& patch) {
  // Objects are merged key by key at each depth; anything else in the patch, arrays and null
  // included, replaces what was there. Patching {"run":{"threadId":"t"}} keeps the other default
  // keys of `run`. If the default holds null where the patch has an object, the patch object is
  // taken whole, without defaults beneath it.
  Json base = KelvoEvent::with_default_payload(kind).payload_json();
  // A lambda cannot call itself by name, so it receives itself as `self`. The explicit void return
  // type is needed because the body recurses through a generic parameter.
  const auto lay = [](const auto& self, Json& into, const Json& from) -> void {
    if (!into.is_object() || !from.is_object()) {
      into = from;
      return;
    }
    for (const auto& [key, value] : from.get_object()) self(self, into[key], value);
  };
  lay(lay, base, patch);
  return base;
}

// Each case gives a payload and the ids the event must report, with nullopt where the variant
// takes none. Several payloads carry tempting ids that must be ignored: ThreadForked reports the
// child thread and drops its turn_id, and TeamStarted prefers lead_thread_id to thread_id.
// AutomationQueued and AutomationStarted get the same payload, yet only the second reports ids.
TEST(EventCatalog, ThreadAndTurnIdsComeFromTheNamedPayloadFields) {
  struct Case {
    const char* variant;
    const char* payload;
    std::optional<std::string_view> thread;
    std::optional<std::string_view> turn;
  };
  const Case cases[] = {
      {"TurnStarted", R"({"thread_id":"t","turn_id":"u","timestamp":"2025-01-02T03:04:05Z"})", "t", "u"},
      {"ThreadForked",
       R"({"parent_thread_id":"p","child_thread_id":"c","turn_id":"u","fork":{"id":"f","providerId":"git",)"
       R"("sourceWorkspace":"/w","workspace":"/f","status":"active","provenance":{"createdAt":"2025-01-02T03:04:05Z"}},)"
       R"("timestamp":"2025-01-02T03:04:05Z"})",
       "c", std::nullopt},
      {"ThreadForkRequested",
       R"({"parent_thread_id":"p","child_thread_id":"c","name":"n","timestamp":"2025-01-02T03:04:05Z"})", "p",
       std::nullopt},
      {"RuntimeStarted", R"({"thread_id":"t","turn_id":"u","timestamp":"2025-01-02T03:04:05Z"})", std::nullopt,
       std::nullopt},
      {"SubagentTraceCreated", R"({"summary":{"traceId":"tr","parent":{"threadId":"parent","turnId":"pu"},"childThreadId":"child","childTurnId":"cu","title":"t","role":"r","status":"queued","elapsedMs":0},"timestamp":"2025-01-02T03:04:05Z"})", "parent", "pu"},
      {"SubagentTraceStatusChanged", R"({"trace_id":"tr","parent":{"threadId":"p","turnId":"pu"},"status":"running","timestamp":"2025-01-02T03:04:05Z"})",
       "p", "pu"},
      {"RoadmapChanged", R"({"event_kind":"k","path":"p","thread_id":"t","timestamp":"2025-01-02T03:04:05Z"})", std::nullopt, std::nullopt},
      {"WorkflowRunQueued", R"({"runId":"r"})", std::nullopt, std::nullopt},
      {"WorkflowRunQueued", R"({"threadId":null,"turnId":null})", std::nullopt, std::nullopt},
      {"WorkflowRunQueued", R"({"threadId":"t","turnId":"u"})", "t", "u"},
      {"ReviewPublished", R"({"threadId":"t","turnId":"u","reviewId":"r","publisherId":"p","publishedFindings":0,"dryRun":true,"timestamp":"2025-01-02T03:04:05Z"})",
       "t", std::nullopt},
      {"ReviewPublished", R"({"reviewId":"r","publisherId":"p","publishedFindings":0,"dryRun":true,"timestamp":"2025-01-02T03:04:05Z"})", std::nullopt,
       std::nullopt},
      {"ReviewFailed", R"({"threadId":"t","reviewId":"r","error":"e","timestamp":"2025-01-02T03:04:05Z"})", "t", std::nullopt},
      {"TeamStarted", R"({"team_id":"tm","lead_thread_id":"lead","thread_id":"x","display_mode":"auto","members":[],"tasks":[],"timestamp":"2025-01-02T03:04:05Z"})",
       "lead", std::nullopt},
      {"TeamMemberStarted", R"({"team_id":"tm","member":{"id":"i","role":"teammate","name":"n","threadId":"m","policyMode":"default","status":"idle"},"timestamp":"2025-01-02T03:04:05Z"})",
       "m", std::nullopt},
      {"TeamMemberMessageDelta", R"({"team_id":"tm","member_id":"i","member_thread_id":"m","turn_id":"u","delta":"","timestamp":"2025-01-02T03:04:05Z"})",
       "m", "u"},
      {"SubagentStarted", R"({"thread_id":"child","turn_id":"cu","parent_thread_id":"p","parent_turn_id":"pu"})",
       "child", "cu"},
      {"TeamMemberStatusChanged", R"({"member_thread_id":"m"})", "m", std::nullopt},
      {"TeamMemberCompleted", R"({"member_thread_id":"m","turn_id":null})", "m", std::nullopt},
      {"TeamMemberCompleted", R"({"member_thread_id":"m","turn_id":"u"})", "m", "u"},
      {"ContextArtifactRetentionExpired", R"({"threadId":"t"})", "t", std::nullopt},
      {"AutomationSkipped", R"({"run":{"threadId":"t","turnId":"u"}})", std::nullopt, std::nullopt},
      {"CodeIndexReady", R"({"context":{"threadId":"t","turnId":"u"}})", std::nullopt, std::nullopt},
      {"CodeIndexingStarted", R"({"context":{}})", std::nullopt, std::nullopt},
      {"CodeIndexingStarted", R"({"context":{"threadId":"t","turnId":"u"}})", "t", "u"},
      {"ReliabilityLimitRecorded", R"({"context":{"threadId":"t","turnId":"u"}})", "t", "u"},
      {"AutomationQueued", R"({"run":{"threadId":"t","turnId":"u"}})", std::nullopt, std::nullopt},
      {"AutomationStarted", R"({"run":{"threadId":"t","turnId":"u"}})", "t", "u"},
      {"ProcessOutput", R"({"threadId":"t"})", "t", std::nullopt},
      {"DiscoveryItemPromoted", R"({"record":{"threadId":"t"}})", "t", std::nullopt},
      {"PatchProgress", R"({"threadId":"t","turnId":"u","toolId":"c","patch":"","changes":[],"complete":false})",
       "t", "u"},
      {"BackendUiUpdated", R"({"threadId":"t","action":{"kind":"title","title":"x"}})", "t", std::nullopt},
      {"BackendQueueUpdated", R"({"threadId":"t","turnId":"u","pending":{"steering":1,"followUp":0}})", "t", "u"},
      {"ContextArtifactDeleted", R"({"threadId":"t","turnId":"u","artifactId":"a","timestamp":"2025-01-02T03:04:05Z"})", "t", std::nullopt},
      {"ThreadGoalUpdated",
       R"({"thread_id":"t","goal":{"threadId":"t","objective":"o","status":"active",)"
       R"("createdAt":"2025-01-02T03:04:05Z","updatedAt":"2025-01-02T03:04:05Z"},"timestamp":"2025-01-02T03:04:05Z"})",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const EventKind kind = kind_named(c.variant);
    // The patch is laid over the defaults so that a short case still forms a complete record. The
    // event is a named local because the ids are compared as views and must not outlive it.
    const KelvoEvent event = KelvoEvent::from_payload_json(kind, over_defaults(kind, parse_json(c.payload)));
    EXPECT_EQ(event.thread_id(), c.thread) << c.variant << " " << c.payload;
    EXPECT_EQ(event.turn_id(), c.turn) << c.variant << " " << c.payload;
  }
}

// Here payloads go in as written, without defaults, so absent keys stay absent. The messages also
// fix which problem is reported first: {"turn_id":"u"} is refused for its thread_id, and a number
// in thread_id is refused for its type before later fields count. An empty array gives a length
// error for the nested context but a type error for a whole ThreadLoaded payload.
TEST(EventCatalog, RawPayloadsNeedTheIdsTheirRecordsRequire) {
  struct Case {
    const char* variant;
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {"TurnStarted", R"({"turn_id":"u"})", "missing field `thread_id`"},
      {"TurnStarted", R"({"thread_id":"t"})", "missing field `turn_id`"},
      {"TurnStarted", R"({"thread_id":5,"turn_id":"u"})", "invalid type: integer `5`, expected a string"},
      {"TurnStarted", R"({"thread_id":null,"turn_id":"u"})", "invalid type: null, expected a string"},
      {"ReliabilityFailureRecorded", R"({})", "missing field `context`"},
      {"ReliabilityFailureRecorded", R"({"context":[]})", "invalid length 0, expected struct ReliabilityContext with 6 elements"},
      {"SubagentTraceDelta", R"({"delta":{"traceId":"tr","parent":{"threadId":"t"}},"timestamp":"2025-01-02T03:04:05Z"})", "missing field `turnId`"},
      {"WorkflowRunQueued", R"({"threadId":1})", "invalid type: integer `1`, expected a string"},
      {"ThreadLoaded", R"([])", "invalid type: sequence, expected struct ThreadLoaded"},
  };
  for (const Case& c : cases) {
    try {
      KelvoEvent::from_payload_json(kind_named(c.variant), parse_json(c.payload));
      // Reached only when the read succeeds. The failure is recorded without ending the test, so
      // the remaining cases still run.
      ADD_FAILURE() << c.variant << " " << c.payload << " was read";
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.variant << " " << c.payload;
    }
  }
  // A key given twice is refused where the record would refuse it.
  EXPECT_THROW(from_json_text<KelvoEvent>(R"({"TurnStarted":{"thread_id":"a","turn_id":"u","thread_id":"b"}})"),
               kelvo_base::JsonError);
}

// An event of variant `kind` carrying the ids the catalogue takes from its
// payload: the default record with the ids set through its JSON form.
KelvoEvent sample_event(EventKind kind) {
  // Ids are set in the JSON form because the rules name JSON keys, so one routine serves all
  // variants without knowing their record types.
  Json payload = KelvoEvent::with_default_payload(kind).payload_json();
  const std::string name(variant_name(kind));
  auto place = [&](const detail::IdRule& rule, const std::string& text) {
    if (rule.use == detail::IdUse::None) return;
    // A pointer is used because it must move down one object per key, which a reference cannot do.
    // For the path parent, threadId it steps from the payload to `parent` and then to the text to
    // overwrite. With IdUse::None there is no place to write, hence the early return.
    Json* at = &payload;
    for (std::string_view key : rule.path()) at = &(*at)[key];
    *at = text;
  };
  place(detail::thread_id_rule(kind), "thread-" + name);
  place(detail::turn_id_rule(kind), "turn-" + name);
  // Reading the edited JSON back makes the record reader judge it, so a rule whose path does not
  // suit the record shows up as an exception or as a lost id in check_round_trip.
  return KelvoEvent::from_payload_json(kind, payload);
}

void check_round_trip(EventKind kind) {
  const std::string name(variant_name(kind));
  const KelvoEvent event = sample_event(kind);
  // ASSERT leaves only this helper, which must return void for it; the caller's loop goes on to
  // the next variant.
  ASSERT_EQ(event.variant(), kind) << name;
  const std::string text = to_json_string(event);
  // An event is written as an object with one key, the variant name, holding the payload:
  // {"TurnStarted":{...}}.
  EXPECT_EQ(text, "{\"" + name + "\":" + to_json_string(event.payload_json()) + "}") << name;

  // The fields are given in the order the envelope declares them. Source, kind and ids are taken
  // from the event itself so that the envelope agrees with its payload, and the ids are copied
  // into strings of their own. Adding 1 to the kind gives each variant its own seq, starting at 1.
  const EventEnvelope envelope{"e-" + name,
                               static_cast<std::uint64_t>(kind) + 1,
                               kelvo_base::parse_rfc3339("2025-01-02T03:04:05Z"),
                               event.source(),
                               std::string(event.kind()),
                               event.thread_id() ? std::optional<std::string>(*event.thread_id()) : std::nullopt,
                               event.turn_id() ? std::optional<std::string>(*event.turn_id()) : std::nullopt,
                               event};
  const EventEnvelope back = read_event_envelope(to_json_string(envelope));
  EXPECT_EQ(back, envelope) << name;
  EXPECT_EQ(back.event.variant(), kind) << name;
  // Comparing the texts as well as the values catches a difference in the written form that
  // operator== would not see.
  EXPECT_EQ(to_json_string(back), to_json_string(envelope)) << name;

  // The envelope's ids are the texts at the catalogue's paths in the payload.
  const Json written = back.event.payload_json();
  const auto expect_id = [&](const detail::IdRule& rule, std::optional<std::string_view> got, const char* prefix) {
    if (rule.use == detail::IdUse::None) {
      EXPECT_EQ(got, std::nullopt) << name;
      return;
    }
    const std::string* text = detail::json_text_at(written, rule.path());
    // The first check compares the accessor with the text at the rule's path, the second with the
    // value sample_event put there. The second is needed because the first also passes when both
    // sides lost the id and are empty.
    EXPECT_EQ(got, text ? std::optional<std::string_view>(*text) : std::nullopt) << name;
    EXPECT_EQ(got, prefix + name) << name;
  };
  expect_id(detail::thread_id_rule(kind), back.event.thread_id(), "thread-");
  expect_id(detail::turn_id_rule(kind), back.event.turn_id(), "turn-");
}

TEST(EventCatalog, EveryVariantRoundTripsInsideAnEnvelope) {
  for (std::size_t i = 0; i < kEventKindCount; ++i) check_round_trip(static_cast<EventKind>(i));
}

TEST(EventCatalog, DefaultPayloadsBelongToTheirVariant) {
  // A default-constructed event is a RuntimeStarted with its default payload, not an empty state.
  EXPECT_EQ(KelvoEvent(), KelvoEvent::with_default_payload(EventKind::RuntimeStarted));
  for (std::size_t i = 0; i < kEventKindCount; ++i) {
    const auto kind = static_cast<EventKind>(i);
    EXPECT_EQ(KelvoEvent::with_default_payload(kind).variant(), kind);
  }
}

// A record standing in for a payload record, to show that ids are found
// through a record's field table just as through raw JSON.
struct ParentRef {
  std::string thread_id;
  std::optional<std::string> turn_id;
  friend bool operator==(const ParentRef&, const ParentRef&) = default;
};
// Gives the JSON keys beside the members they stand for; id paths use the keys, so `threadId` is
// right and `thread_id` is not. It must be defined before the static_asserts below, which evaluate
// it at compile time.
constexpr auto json_record(kelvo_base::JsonTag<ParentRef>) {
  using kelvo_base::field;
  return kelvo_base::record<ParentRef>("ParentRef", field("threadId", &ParentRef::thread_id),
                                       field("turnId", &ParentRef::turn_id));
}
struct TracePayload {
  std::string thread_id;
  std::uint32_t count = 0;
  std::optional<ParentRef> parent;
  friend bool operator==(const TracePayload&, const TracePayload&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TracePayload>) {
  using kelvo_base::field;
  return kelvo_base::record<TracePayload>("TracePayload", field("thread_id", &TracePayload::thread_id),
                                          field("count", &TracePayload::count),
                                          field("parent", &TracePayload::parent));
}

constexpr std::string_view kParentThread[] = {"parent", "threadId"};
constexpr std::string_view kParentTurn[] = {"parent", "turnId"};
constexpr std::string_view kMisspelt[] = {"parent", "thread_id"};
constexpr std::string_view kCount[] = {"count"};
// Paths are checked while compiling. These two pass through the optional `parent`, and the second
// also ends in an optional string, so optionals on the way or at the end are allowed.
static_assert(detail::has_text_path<TracePayload>(kParentThread));
static_assert(detail::has_text_path<TracePayload>(kParentTurn));
// The member is called thread_id, but its key inside `parent` is threadId, so a path using the C++
// name is rejected.
static_assert(!detail::has_text_path<TracePayload>(kMisspelt));
static_assert(!detail::has_text_path<TracePayload>(kCount), "a number is no id");

TEST(EventCatalog, IdsAreFoundThroughARecordsFieldTable) {
  TracePayload payload{"child", 3, std::nullopt};
  const auto thread = detail::IdRule::make(detail::IdUse::Required, "parent", "threadId");
  const auto turn = detail::IdRule::make(detail::IdUse::Optional, "parent", "turnId");
  // Even a Required rule gives nullopt, not an error, when an optional on its path is empty; here
  // `parent` is unset.
  EXPECT_EQ(detail::id_text(payload, thread), std::nullopt);
  payload.parent = ParentRef{"p", std::nullopt};
  EXPECT_EQ(detail::id_text(payload, thread), "p");
  EXPECT_EQ(detail::id_text(payload, turn), std::nullopt);
  payload.parent->turn_id = "pu";
  EXPECT_EQ(detail::id_text(payload, turn), "pu");
  // The same record holds a thread id at the top and another in `parent`; the path alone decides
  // between "child" and "p".
  EXPECT_EQ(detail::id_text(payload, detail::IdRule::make(detail::IdUse::Required, "thread_id")), "child");
  // A default-made rule finds nothing, even though the payload has ids by now.
  EXPECT_EQ(detail::id_text(payload, detail::IdRule{}), std::nullopt);
}

}  // namespace
}  // namespace kelvo_api::events
