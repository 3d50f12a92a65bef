// Handlers over services the runtime or other libraries own: inference
// routing reports, speech, media, memory, usage statistics and evaluation
// reports. Each is a free function over the server; the method table binds
// them with the adapters below. The params records that the protocol
// library does not define are declared here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/media.hpp"
#include "kelvo_api/memory.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_protocol/params.hpp"
#include "kelvo_protocol/routing.hpp"
#include "kelvo_protocol/speech.hpp"
#include "kelvo_usage_analytics/model.hpp"

namespace kelvo_api::speech {
// A forward declaration is enough here because the header only names the class inside
// std::shared_ptr, which accepts an incomplete type. A source file that calls a transcriber or
// synthesizer needs the full definition first.
class SpeechTranscriber;
class SpeechSynthesizer;
}  // namespace kelvo_api::speech
namespace kelvo_api::memory {
class MemoryStoreFactory;
}
namespace kelvo_api::embeddings {
class EmbeddingProvider;
}

namespace kelvo_app_server::service_methods {

// ---------------------------------------------------------------------------
// Adapters: a free function as a method-table row.

template <class P>
using Function = ParamsFunction<P>;

// Params required and decoded into P before the function runs.
template <class P>
void typed(RpcRouter& router, std::string_view method, Function<P> fn) {
  // P decides the decoding: its json_record, or its json_read, turns the request's params into the
  // record before fn is called. A new params type needs one of the two in its own namespace, or
  // this does not compile.
  register_typed_function<P>(router, method, fn);
}
// Params ignored.
inline void none(RpcRouter& router, std::string_view method, PlainFunction fn) {
  // For handlers that take nothing but the server, such as memory_provider_list_method and
  // media_image_providers_list.
  register_no_params_function(router, method, fn);
}

// ---------------------------------------------------------------------------
// Inference routing reports ("inference/routing/status", ".../metrics").

struct InferenceRoutingStatusParams {
  std::string thread_id;
  // A status can be asked for without naming a turn, while the metrics request below has to name
  // one.
  std::optional<std::string> turn_id;
};
// The tag argument carries no data; it only selects this overload by type. Argument-dependent
// lookup finds the function through the record's namespace, so it has to stay beside the struct.
// The first string names the record, and each field pairs a camelCase JSON key with a member.
// Renaming a key changes the protocol, renaming a member does not.
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingStatusParams>) {
  using kelvo_base::field;
  using P = InferenceRoutingStatusParams;
  return kelvo_base::record<P>("InferenceRoutingStatusParams", field("threadId", &P::thread_id),
                               field("turnId", &P::turn_id).skip_if_absent());
}

struct InferenceRoutingMetricsParams {
  std::string thread_id;
  std::string turn_id;
  // Kept as the client sent it: the record does no clamping, so 500 decodes to 500 and becomes 100
  // later, where the limit is applied.
  std::optional<std::uint64_t> limit;  // capped at 100; absent: 20
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingMetricsParams>) {
  using kelvo_base::field;
  using P = InferenceRoutingMetricsParams;
  // threadId and turnId carry no modifier and are required; limit may be missing, which leaves the
  // optional empty rather than zero. That difference is what lets the default of 20 apply.
  return kelvo_base::record<P>("InferenceRoutingMetricsParams", field("threadId", &P::thread_id),
                               field("turnId", &P::turn_id), field("limit", &P::limit).skip_if_absent());
}

// The computations over a thread's recorded envelopes (in recorded order).
kelvo_protocol::InferenceRoutingStatusResult routing_status_result(
    const std::string& thread_id, const std::optional<std::string>& turn_id,
    const std::vector<kelvo_api::events::EventEnvelope>& events);
// Works on envelopes handed in by the caller and needs no server, so it can be run on a hand-made
// list. It takes the limit as an optional, because the default and the cap are not part of the
// decoded record.
kelvo_protocol::InferenceRoutingMetricsResult routing_metrics_result(
    const std::string& thread_id, const std::string& turn_id,
    const std::vector<kelvo_api::events::EventEnvelope>& events, std::optional<std::uint64_t> limit);

// The params come by value because a coroutine keeps its by-value parameters in its own frame,
// where they survive suspension. The server is a reference and must outlive the task. The same
// holds for the other handlers here that take an AppServer.
kelvo_base::Task<MethodOutcome> inference_routing_status(AppServer& server, InferenceRoutingStatusParams params);
kelvo_base::Task<MethodOutcome> inference_routing_metrics(AppServer& server, InferenceRoutingMetricsParams params);

// ---------------------------------------------------------------------------
// Usage statistics ("stats/*").

struct StatsQueryParams {
  // Empty when the request has no filter, which stays distinct from a filter that is present but
  // sets nothing. The filter's own JSON form belongs to the usage analytics library.
  std::optional<kelvo_usage_analytics::StatsFilter> filter;
};
constexpr auto json_record(kelvo_base::JsonTag<StatsQueryParams>) {
  return kelvo_base::record<StatsQueryParams>(
      "StatsQueryParams", kelvo_base::field("filter", &StatsQueryParams::filter).skip_if_absent());
}
struct StatsToolsParams {
  std::optional<kelvo_usage_analytics::StatsFilter> filter;
  // Plain text as far as decoding goes: an unknown sort name passes the record, and what it means
  // is settled after that. The same is true of group in StatsTokensParams.
  std::optional<std::string> sort;
};
constexpr auto json_record(kelvo_base::JsonTag<StatsToolsParams>) {
  using kelvo_base::field;
  return kelvo_base::record<StatsToolsParams>("StatsToolsParams",
                                              field("filter", &StatsToolsParams::filter).skip_if_absent(),
                                              field("sort", &StatsToolsParams::sort).skip_if_absent());
}
struct StatsTokensParams {
  std::optional<kelvo_usage_analytics::StatsFilter> filter;
  std::optional<std::string> group;
};
constexpr auto json_record(kelvo_base::JsonTag<StatsTokensParams>) {
  using kelvo_base::field;
  return kelvo_base::record<StatsTokensParams>("StatsTokensParams",
                                               field("filter", &StatsTokensParams::filter).skip_if_absent(),
                                               field("group", &StatsTokensParams::group).skip_if_absent());
}
struct StatsBackfillParams {
  bool rebuild = false;
  bool best_effort = false;
};
// Both flags use with_default, so an empty object is a valid request and decodes to rebuild =
// false and best_effort = false. Changing a member's initialiser therefore changes what clients
// get when they leave the key out.
constexpr auto json_record(kelvo_base::JsonTag<StatsBackfillParams>) {
  using kelvo_base::field;
  return kelvo_base::record<StatsBackfillParams>("StatsBackfillParams",
                                                 field("rebuild", &StatsBackfillParams::rebuild).with_default(),
                                                 field("bestEffort", &StatsBackfillParams::best_effort).with_default());
}
struct StatsExportParams {
  std::string output_path;
};
constexpr auto json_record(kelvo_base::JsonTag<StatsExportParams>) {
  return kelvo_base::record<StatsExportParams>("StatsExportParams",
                                               kelvo_base::field("outputPath", &StatsExportParams::output_path));
}

// Declared inline so that every source file including this header shares one constant.
inline constexpr std::uint64_t kStatsMaxLimit = 1000;

kelvo_base::Task<MethodOutcome> stats_summary(AppServer& server, StatsQueryParams params);
kelvo_base::Task<MethodOutcome> stats_tools(AppServer& server, StatsToolsParams params);
kelvo_base::Task<MethodOutcome> stats_tokens(AppServer& server, StatsTokensParams params);
// Shares StatsQueryParams with stats_summary, so a field added to that record is accepted by both
// methods.
kelvo_base::Task<MethodOutcome> stats_sessions(AppServer& server, StatsQueryParams params);
kelvo_base::Task<MethodOutcome> stats_backfill(AppServer& server, StatsBackfillParams params);
kelvo_base::Task<MethodOutcome> stats_export(AppServer& server, StatsExportParams params);

// ---------------------------------------------------------------------------
// Evaluation reports ("eval/reports/list", "eval/report/read"), read from
// <workspace>/evals/reports.

struct EvalReportsListParams {
  // No default is stated in the record; an empty optional tells the listing that the client asked
  // for no particular number.
  std::optional<std::uint64_t> limit;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalReportsListParams>) {
  return kelvo_base::record<EvalReportsListParams>(
      "EvalReportsListParams", kelvo_base::field("limit", &EvalReportsListParams::limit).skip_if_absent());
}
struct EvalReportReadParams {
  std::string report_id;
  std::optional<std::uint64_t> max_bytes;
};
// reportId is required and maxBytes optional. Decoding checks the JSON types only, so the id
// reaches eval_report_read exactly as the client wrote it.
constexpr auto json_record(kelvo_base::JsonTag<EvalReportReadParams>) {
  using kelvo_base::field;
  return kelvo_base::record<EvalReportReadParams>("EvalReportReadParams",
                                                  field("reportId", &EvalReportReadParams::report_id),
                                                  field("maxBytes", &EvalReportReadParams::max_bytes).skip_if_absent());
}

// This and eval_report_read are ordinary functions, not coroutines: they finish on the calling
// thread, so a caller waits for the file work. They take the workspace as a path and can run
// against any directory without a server.
MethodOutcome eval_reports_list(const std::filesystem::path& workspace, EvalReportsListParams params);
MethodOutcome eval_report_read(const std::filesystem::path& workspace, EvalReportReadParams params);
// The table rows for the two functions above, with a server in place of the path. The _method
// suffix, used for memory and speech too, keeps the names apart; as overloads of one name, taking
// the address for the table could be ambiguous.
kelvo_base::Task<MethodOutcome> eval_reports_list_method(AppServer& server, EvalReportsListParams params);
kelvo_base::Task<MethodOutcome> eval_report_read_method(AppServer& server, EvalReportReadParams params);

// ---------------------------------------------------------------------------
// Memory ("memory/*").

struct MemoryListParams {
  std::optional<kelvo_api::memory::MemoryScope> scope;
  std::optional<std::uint64_t> limit;  // absent: 50
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryListParams>) {
  using kelvo_base::field;
  return kelvo_base::record<MemoryListParams>("MemoryListParams",
                                              field("scope", &MemoryListParams::scope).skip_if_absent(),
                                              field("limit", &MemoryListParams::limit).skip_if_absent());
}
// Used by both memory_read and memory_delete, so a change to it reaches both requests.
struct MemoryIdParams {
  std::string memory_id;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryIdParams>) {
  return kelvo_base::record<MemoryIdParams>("MemoryIdParams",
                                            kelvo_base::field("memoryId", &MemoryIdParams::memory_id));
}
struct MemorySaveParams {
  // Required, unlike the optional scope in the list and query records: a save that does not say
  // where the memory belongs fails to decode.
  kelvo_api::memory::MemoryScope scope;
  std::string text;
  kelvo_base::Json metadata;  // null when absent
};
constexpr auto json_record(kelvo_base::JsonTag<MemorySaveParams>) {
  using kelvo_base::field;
  return kelvo_base::record<MemorySaveParams>("MemorySaveParams", field("scope", &MemorySaveParams::scope),
                                              field("text", &MemorySaveParams::text),
                                              field("metadata", &MemorySaveParams::metadata).with_default());
}
// The text is required even when a client wants to change just the metadata, so such a request has
// to send the current text again.
struct MemoryUpdateParams {
  std::string memory_id;
  std::string text;
  // Absent (or null): the stored metadata stays.
  std::optional<kelvo_base::Json> metadata;
};
// metadata is an optional with skip_if_absent here, while MemorySaveParams uses a plain Json with
// with_default. An update has to tell "not given" apart from a given value, because the first
// keeps what is stored; a new memory has nothing to keep, so null will do.
constexpr auto json_record(kelvo_base::JsonTag<MemoryUpdateParams>) {
  using kelvo_base::field;
  return kelvo_base::record<MemoryUpdateParams>("MemoryUpdateParams", field("memoryId", &MemoryUpdateParams::memory_id),
                                                field("text", &MemoryUpdateParams::text),
                                                field("metadata", &MemoryUpdateParams::metadata).skip_if_absent());
}
struct MemoryQueryParams {
  std::string text;
  std::optional<kelvo_api::memory::MemoryScope> scope;
  std::optional<std::uint64_t> limit;  // absent: 10
  bool include_global = false;
};
// The smallest request is an object with text alone: it decodes to no scope, no limit (10 is then
// used) and include_global = false.
constexpr auto json_record(kelvo_base::JsonTag<MemoryQueryParams>) {
  using kelvo_base::field;
  using P = MemoryQueryParams;
  return kelvo_base::record<P>("MemoryQueryParams", field("text", &P::text), field("scope", &P::scope).skip_if_absent(),
                               field("limit", &P::limit).skip_if_absent(),
                               field("includeGlobal", &P::include_global).with_default());
}
struct MemoryProviderSetParams {
  std::string provider_id;
  std::string model;
};
// Neither key has a default, so a provider without a model, or a model without a provider, is
// refused at decoding and no half selection reaches memory_provider_set.
constexpr auto json_record(kelvo_base::JsonTag<MemoryProviderSetParams>) {
  using kelvo_base::field;
  return kelvo_base::record<MemoryProviderSetParams>("MemoryProviderSetParams",
                                                     field("providerId", &MemoryProviderSetParams::provider_id),
                                                     field("model", &MemoryProviderSetParams::model));
}

// What the memory methods work on: the registry's memory stores and
// embedding providers, how events are published, and whether settings may
// be written back. The server's are taken from its runtime.
struct MemoryServices {
  // Shared pointers, so a copy of this record keeps the factories and providers alive while a
  // handler is suspended, whatever happens to the registry's own list meanwhile.
  std::vector<std::shared_ptr<kelvo_api::memory::MemoryStoreFactory>> stores;
  std::vector<std::shared_ptr<kelvo_api::embeddings::EmbeddingProvider>> embedders;
  // Returns a task, so a handler has to await the result for the publishing to be carried through.
  std::function<kelvo_base::Task<void>(kelvo_api::events::KelvoEvent)> emit;
  // Off unless set, so a record put together by hand does not give leave to change the user's
  // config.toml.
  bool write_back = false;
};
// Gathers in one place what the handlers need from the server, which is why the handlers
// themselves can be called with other stores and another emit function.
MemoryServices memory_services(AppServer& server);

// From [memories] of config.toml, read at every call; the defaults when the
// file cannot be read.
kelvo_api::memory::MemoryProviderSelection selected_memory_provider();

// The memory handlers take the services by value: each coroutine frame then owns its vectors and
// the emit function, and the caller's record may go away before the task ends.
kelvo_base::Task<MethodOutcome> memory_list(MemoryServices services, MemoryListParams params);
kelvo_base::Task<MethodOutcome> memory_read(MemoryServices services, MemoryIdParams params);
kelvo_base::Task<MethodOutcome> memory_save(MemoryServices services, MemorySaveParams params);
kelvo_base::Task<MethodOutcome> memory_update(MemoryServices services, MemoryUpdateParams params);
kelvo_base::Task<MethodOutcome> memory_delete(MemoryServices services, MemoryIdParams params);
kelvo_base::Task<MethodOutcome> memory_query(MemoryServices services, MemoryQueryParams params);
kelvo_base::Task<MethodOutcome> memory_provider_list(MemoryServices services);
// services.write_back decides whether the choice may reach config.toml. selected_memory_provider
// reads that file at every call, so its answer follows what was written there and not a value held
// in memory.
kelvo_base::Task<MethodOutcome> memory_provider_set(MemoryServices services, MemoryProviderSetParams params);
kelvo_base::Task<MethodOutcome> memory_recall_preview(MemoryServices services,
                                                      kelvo_protocol::MemoryRecallPreviewParams params);

// The same bound to the server (the method-table rows).
kelvo_base::Task<MethodOutcome> memory_list_method(AppServer& server, MemoryListParams params);
kelvo_base::Task<MethodOutcome> memory_read_method(AppServer& server, MemoryIdParams params);
kelvo_base::Task<MethodOutcome> memory_save_method(AppServer& server, MemorySaveParams params);
kelvo_base::Task<MethodOutcome> memory_update_method(AppServer& server, MemoryUpdateParams params);
kelvo_base::Task<MethodOutcome> memory_delete_method(AppServer& server, MemoryIdParams params);
kelvo_base::Task<MethodOutcome> memory_query_method(AppServer& server, MemoryQueryParams params);
// Takes no params record, so it fits the none adapter; the other memory rows go through typed.
kelvo_base::Task<MethodOutcome> memory_provider_list_method(AppServer& server);
kelvo_base::Task<MethodOutcome> memory_provider_set_method(AppServer& server, MemoryProviderSetParams params);
kelvo_base::Task<MethodOutcome> memory_recall_preview_method(AppServer& server,
                                                             kelvo_protocol::MemoryRecallPreviewParams params);

// ---------------------------------------------------------------------------
// Media ("media/*"), over the runtime's media generation service and store.

struct MediaListParams {
  std::optional<kelvo_api::media::MediaKind> kind;
  std::optional<std::string> thread_id;  // accepted; the listing is not per thread
};
// threadId stays in the record although the listing does not use it, so a client that sends it
// still matches the declared shape.
constexpr auto json_record(kelvo_base::JsonTag<MediaListParams>) {
  using kelvo_base::field;
  return kelvo_base::record<MediaListParams>("MediaListParams",
                                             field("kind", &MediaListParams::kind).skip_if_absent(),
                                             field("threadId", &MediaListParams::thread_id).skip_if_absent());
}
struct MediaReadParams {
  std::string artifact_id;
  std::optional<std::uint64_t> max_bytes;  // absent: the store's limit
};
constexpr auto json_record(kelvo_base::JsonTag<MediaReadParams>) {
  using kelvo_base::field;
  return kelvo_base::record<MediaReadParams>("MediaReadParams", field("artifactId", &MediaReadParams::artifact_id),
                                             field("maxBytes", &MediaReadParams::max_bytes).skip_if_absent());
}
// Shared by media_thumbnail, media_delete and media_attach_to_turn; a field added for one of them
// becomes part of all three requests.
struct MediaArtifactParams {
  std::string artifact_id;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaArtifactParams>) {
  return kelvo_base::record<MediaArtifactParams>(
      "MediaArtifactParams", kelvo_base::field("artifactId", &MediaArtifactParams::artifact_id));
}
// The request's keys and "threadId" side by side in one object.
struct MediaImageGenerateParams {
  std::optional<std::string> thread_id;
  kelvo_api::media::MediaGenerationRequest request;
};
// Written by hand because a json_record gives each member its own key and would nest the request
// under one. On the wire the request's keys sit at the top level next to "threadId". This function
// and json_read must agree on that flat form, so change them together.
kelvo_base::Json json_write(const MediaImageGenerateParams& params);
// The unused tag selects the overload, since C++ cannot overload on the return type alone. It is
// found through the record's namespace, as the json_record functions are.
MediaImageGenerateParams json_read(kelvo_base::JsonTag<MediaImageGenerateParams>, const kelvo_base::Json& json);

kelvo_base::Task<MethodOutcome> media_image_generate(AppServer& server, MediaImageGenerateParams params);
kelvo_base::Task<MethodOutcome> media_image_providers_list(AppServer& server);
kelvo_base::Task<MethodOutcome> media_list(AppServer& server, MediaListParams params);
kelvo_base::Task<MethodOutcome> media_read(AppServer& server, MediaReadParams params);
kelvo_base::Task<MethodOutcome> media_thumbnail(AppServer& server, MediaArtifactParams params);
kelvo_base::Task<MethodOutcome> media_delete(AppServer& server, MediaArtifactParams params);
kelvo_base::Task<MethodOutcome> media_attach_to_turn(AppServer& server, MediaArtifactParams params);

// ---------------------------------------------------------------------------
// Speech ("speech/*"), over the registry's providers in registration order.

using Transcribers = std::vector<std::shared_ptr<kelvo_api::speech::SpeechTranscriber>>;
using Synthesizers = std::vector<std::shared_ptr<kelvo_api::speech::SpeechSynthesizer>>;

// Not a coroutine, so a const reference to the caller's list is enough: the call is over before
// the list can go away.
MethodOutcome speech_providers_list(const Transcribers& providers);
MethodOutcome speech_synthesis_providers_list(const Synthesizers& providers);
// Takes the list by value, unlike the listing above: the task may suspend while a provider works,
// and its own copy of the shared pointers keeps the providers alive until it resumes.
kelvo_base::Task<MethodOutcome> speech_transcribe(Transcribers providers, kelvo_protocol::SpeechTranscribeParams params);
kelvo_base::Task<MethodOutcome> speech_synthesize(Synthesizers providers, kelvo_protocol::SpeechSynthesizeParams params);

// A coroutine although speech_providers_list is not, because the rows of the method table return a
// task.
kelvo_base::Task<MethodOutcome> speech_providers_list_method(AppServer& server);
kelvo_base::Task<MethodOutcome> speech_synthesis_providers_list_method(AppServer& server);
kelvo_base::Task<MethodOutcome> speech_transcribe_method(AppServer& server,
                                                         kelvo_protocol::SpeechTranscribeParams params);
// Hands the server's synthesizers to speech_synthesize, which can equally be called with a list
// made by hand.
kelvo_base::Task<MethodOutcome> speech_synthesize_method(AppServer& server,
                                                         kelvo_protocol::SpeechSynthesizeParams params);

}  // namespace kelvo_app_server::service_methods
