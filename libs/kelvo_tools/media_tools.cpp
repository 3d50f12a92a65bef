// The offline media tools (deterministic artifacts for tests), describing an
// artifact and re-attaching its bytes; and the context artifact tools that
// page through, search and tail a thread's stored artifacts.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_api/media.hpp"
#include "kelvo_base/siphash.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tools/files.hpp"
#include "kelvo_tools/tool_set.hpp"

namespace kelvo_tools {

namespace tools = kelvo_api::tools;
namespace md = kelvo_api::media;
using kelvo_base::Json;
using kelvo_base::Task;

namespace media {

// Hashes the text and the MIME type with a 0xFF byte after each. That byte cannot occur in valid
// UTF-8, so the pairs "ab", "c" and "a", "bc" feed different data to the hash instead of running
// together.
std::string stable_id(std::string_view text, std::string_view mime) {
  std::string data(text);
  data += '\xFF';
  data.append(mime);
  data += '\xFF';
  return kelvo_base::hash_hex16(kelvo_base::siphash13(data));
}

}  // namespace media

namespace {

// The model is handed back in the response but takes no part in the id, so the same prompt with
// another model yields the same artifact id.
struct GenerateArgs {
  std::string prompt;
  std::optional<std::string> model;
};
constexpr auto json_record(kelvo_base::JsonTag<GenerateArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<GenerateArgs>("GenerateArgs", field("prompt", &GenerateArgs::prompt),
                                          field("model", &GenerateArgs::model));
}

struct ArtifactArg {
  md::MediaArtifact artifact;
};
constexpr auto json_record(kelvo_base::JsonTag<ArtifactArg>) {
  return kelvo_base::record<ArtifactArg>("ArtifactArg", kelvo_base::field("artifact", &ArtifactArg::artifact));
}

struct AttachArgs {
  md::MediaArtifact artifact;
  std::optional<std::string> bytes_base64;
};
constexpr auto json_record(kelvo_base::JsonTag<AttachArgs>) {
  using kelvo_base::field;
  // The record name is what a type error shows as the expected struct, so it is part of the text
  // the model sees, and here it differs from the C++ type name.
  return kelvo_base::record<AttachArgs>("Args", field("artifact", &AttachArgs::artifact),
                                        field("bytesBase64", &AttachArgs::bytes_base64));
}

// The fixed recipe for one kind of generated media. The strings are held as bare pointers, so they
// must outlive every registered tool that carries a copy; the literals in register_tools do.
struct Offline {
  md::MediaKind kind;
  const char* mime;
  const char* sample;
  std::optional<md::MediaDimensions> dimensions;
  bool duration;
  md::MediaPreviewStrategy strategy;
  const char* label;
};

// Both parameters are taken by value because this is a coroutine: the frame then owns them,
// whatever happens to the caller's objects while the task is pending.
Task<tools::ToolResult> generate(Offline offline, tools::ToolCall call) {
  auto args = files::parse<GenerateArgs>(call);
  // One hash serves as artifact id suffix, prompt hash and store path. The MIME type goes into it,
  // so an image and a video made from the same prompt get different ids.
  std::string h = media::stable_id(args.prompt, offline.mime);
  md::MediaArtifact artifact;
  artifact.id = "media-" + h;
  artifact.kind = offline.kind;
  artifact.mime_type = offline.mime;
  // The size is that of the decoded sample, not of its base64 text: the 12-character image sample
  // with one padding character counts as 8 bytes, the 16-character video sample as 12.
  artifact.byte_size = kelvo_base::base64_decode(offline.sample).size();
  artifact.dimensions = offline.dimensions;
  // Left unset for images, so a reader can tell "has no duration" from a duration of zero.
  if (offline.duration) artifact.duration_millis = 1000;
  artifact.provider = "fake-media";
  artifact.prompt_hash = h;
  // The path is just a name derived from the hash; nothing is written to any store here.
  artifact.store_path = "memory://" + h;
  artifact.kelvo_owned = true;
  md::MediaPreview preview;
  preview.artifact_id = artifact.id;
  preview.strategy = offline.strategy;
  preview.fallback_label = artifact.provider + " " + artifact.mime_type;
  md::MediaGenerationResponse response;
  response.provider = "fake-media";
  response.model = args.model;
  // Artifact and preview are copied, not moved, because both are serialized again below for the
  // mediaArtifacts and mediaPreviews lists.
  response.outputs.push_back(md::MediaGenerationOutput{artifact, preview, std::nullopt});
  Json artifacts = Json::array({kelvo_base::to_json(artifact)});
  Json previews = Json::array({kelvo_base::to_json(preview)});
  Json metadata{{"mediaArtifacts", std::move(artifacts)},
                {"mediaPreviews", std::move(previews)},
                {"mediaGeneration", kelvo_base::to_json(response)}};
  co_return files::result(call, std::string(offline.label) + ": " + artifact.id, std::move(metadata), false);
}

// Works entirely from the artifact object in the arguments: no store is consulted, so the answer
// repeats what the caller passed in.
Task<tools::ToolResult> describe(tools::ToolCall call) {
  auto args = files::parse<ArtifactArg>(call);
  const auto& a = args.artifact;
  co_return files::result(call, a.id + " " + a.mime_type + " " + std::to_string(a.byte_size) + " bytes",
                          Json{{"artifact", kelvo_base::to_json(a)}}, false);
}

Task<tools::ToolResult> attach(tools::ToolCall call) {
  auto args = files::parse<AttachArgs>(call);
  const auto& a = args.artifact;
  // A missing bytesBase64 and an empty one are treated alike, since neither leaves anything to put
  // in the data URL.
  if (args.bytes_base64 && !args.bytes_base64->empty()) {
    Json attachment{{"artifactId", a.id}, {"mimeType", a.mime_type}, {"dataUrl", md::data_url(a.mime_type, *args.bytes_base64)}};
    co_return files::result(call, "attached media " + a.id, Json{{"attachment", std::move(attachment)}}, false);
  }
  // This answer is not flagged as an error; its text steers the model to the call that fits, and
  // the metadata still carries the artifact id.
  co_return files::result(call,
                          "media_attach needs raw base64 bytes from a prior media_generate_* call. To view an image "
                          "file on disk, call view_image with its path instead.",
                          Json{{"artifactId", a.id}}, false);
}

tools::ToolSpec generate_spec(std::string name, std::string description) {
  Json properties{{"model", Json{{"type", "string"}}},
                  {"outputPath", Json{{"type", "string"}}},
                  {"prompt", Json{{"type", "string"}}}};
  return make_spec(std::move(name), std::move(description), object_schema(std::move(properties), {"prompt"}));
}

// ---------------------------------------------------------------------------
// Context artifacts

struct ReadArtifactArgs {
  std::string artifact_id;
  // A line number counted from 1, unlike the offset of GrepArtifactArgs, which starts at 0.
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> limit;
};
constexpr auto json_record(kelvo_base::JsonTag<ReadArtifactArgs>) {
  using kelvo_base::field;
  using A = ReadArtifactArgs;
  return kelvo_base::record<A>("ReadArtifactArgs", field("artifact_id", &A::artifact_id),
                               field("start_line", &A::start_line), field("limit", &A::limit));
}
struct GrepArtifactArgs {
  std::string artifact_id;
  std::string query;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
constexpr auto json_record(kelvo_base::JsonTag<GrepArtifactArgs>) {
  using kelvo_base::field;
  using A = GrepArtifactArgs;
  return kelvo_base::record<A>("GrepArtifactArgs", field("artifact_id", &A::artifact_id), field("query", &A::query),
                               field("offset", &A::offset), field("limit", &A::limit));
}
struct TailArtifactArgs {
  std::string artifact_id;
  std::optional<std::uint64_t> lines;
};
constexpr auto json_record(kelvo_base::JsonTag<TailArtifactArgs>) {
  using kelvo_base::field;
  using A = TailArtifactArgs;
  return kelvo_base::record<A>("TailArtifactArgs", field("artifact_id", &A::artifact_id), field("lines", &A::lines));
}

// Enforces the range that the schemas merely announce to the model: an absent value gives 200, 0
// gives 1 and 5000 gives 200. The same rule bounds read and grep limits and the line count of
// tail.
std::uint64_t page_size(std::optional<std::uint64_t> value) { return std::clamp<std::uint64_t>(value.value_or(200), 1, 200); }

// A template so that each store call may return its own page type; the type needs a text member
// and a JSON conversion. The text goes to the output, and the whole page, text included, goes into
// the metadata.
template <class Page>
tools::ToolResult page_result(const tools::ToolCall& call, const Page& page) {
  return files::result(call, page.text, kelvo_base::to_json(page), false);
}

Task<tools::ToolResult> read_artifact(tools::ToolCall call, tools::ToolExecutionContext context) {
  auto args = files::parse<ReadArtifactArgs>(call);
  // An empty string decodes without complaint, so it has to be refused separately, and this
  // happens before the store is asked for.
  if (args.artifact_id.empty()) throw_required("artifact_id");
  auto store = context.require_context_artifacts();
  // The thread id comes from the execution context and not from the arguments, so the model has no
  // way to name another thread's artifact.
  auto page = store->read_artifact(context.thread_id, args.artifact_id, args.start_line.value_or(1), page_size(args.limit));
  co_return page_result(call, page);
}

Task<tools::ToolResult> grep_artifact(tools::ToolCall call, tools::ToolExecutionContext context) {
  auto args = files::parse<GrepArtifactArgs>(call);
  if (args.artifact_id.empty()) throw_required("artifact_id");
  // Tested after artifact_id, so a call with both left empty hears about artifact_id first.
  if (args.query.empty()) throw_required("query");
  auto store = context.require_context_artifacts();
  auto page = store->grep_artifact(context.thread_id, args.artifact_id, args.query, args.offset.value_or(0),
                                   page_size(args.limit));
  co_return page_result(call, page);
}

Task<tools::ToolResult> tail_artifact(tools::ToolCall call, tools::ToolExecutionContext context) {
  auto args = files::parse<TailArtifactArgs>(call);
  if (args.artifact_id.empty()) throw_required("artifact_id");
  auto store = context.require_context_artifacts();
  auto page = store->tail_artifact(context.thread_id, args.artifact_id, page_size(args.lines));
  co_return page_result(call, page);
}

// A bound that is not given leaves its key out, which in JSON Schema means no limit on that side.
// The fallback is announced as the default; the handler has to apply the same value itself.
Json bounded_integer(std::optional<int> minimum, std::optional<int> maximum, int fallback) {
  Json p{{"type", "integer"}, {"default", fallback}};
  if (maximum) p["maximum"] = *maximum;
  if (minimum) p["minimum"] = *minimum;
  return p;
}

}  // namespace

namespace media {

void register_tools(tools::ToolRegistry& registry) {
  auto add = [&](tools::ToolSpec spec, std::function<Task<tools::ToolResult>(tools::ToolCall)> run) {
    // The handler is captured by copy because the registered tool lives on after this function
    // returns. The execution context is dropped here, as the media handlers work from the call
    // alone.
    registry.register_tool(std::make_shared<FunctionTool>(
        std::move(spec), kExclusiveMode,
        [run](tools::ToolCall call, tools::ToolExecutionContext) { return run(std::move(call)); }));
  };
  Offline image{md::MediaKind::Image, "image/png", "iVBORw0KGgo=", md::MediaDimensions{1, 1}, false,
                md::MediaPreviewStrategy::InlineImage, "generated image artifact"};
  Offline video{md::MediaKind::Video, "video/mp4", "AAAAHGZ0eXBtcDQy", std::nullopt, true,
                md::MediaPreviewStrategy::MetadataOnly, "generated video artifact"};
  // This lambda is not a coroutine itself: it passes a copy of the recipe to generate, whose frame
  // then owns it, so the running task does not depend on the lambda's captures.
  add(generate_spec("media_generate_image", "Generates a deterministic offline image artifact for tests."),
      [image](tools::ToolCall call) { return generate(image, std::move(call)); });
  add(generate_spec("media_generate_video", "Generates a deterministic offline video artifact for tests."),
      [video](tools::ToolCall call) { return generate(video, std::move(call)); });
  add(make_spec("media_describe", "Returns metadata for a media artifact.",
                object_schema(Json{{"artifact", Json{{"type", "object"}}}}, {"artifact"})),
      describe);
  add(make_spec("media_attach",
                "Re-attach media bytes produced by media_generate_* as a later-turn payload. To view an existing "
                "image file on disk, use view_image(path) instead.",
                object_schema(Json{{"artifact", Json{{"type", "object"}}}, {"bytesBase64", Json{{"type", "string"}}}},
                              {"artifact"})),
      attach);
}

}  // namespace media

namespace artifacts {

void register_tools(tools::ToolRegistry& registry) {
  // A plain function pointer is enough here, because these handlers hold no state and take
  // everything from the call and its context.
  auto add = [&](tools::ToolSpec spec, Task<tools::ToolResult> (*run)(tools::ToolCall, tools::ToolExecutionContext)) {
    registry.register_tool(std::make_shared<FunctionTool>(std::move(spec), kExclusiveMode, run));
  };
  Json id{{"type", "string"}};
  add(make_spec("read_artifact",
                "Read a Kelvo context artifact for the current thread by artifact id, optionally by line range.",
                object_schema(Json{{"artifact_id", id},
                                   {"limit", bounded_integer(1, 200, 200)},
                                   {"start_line", bounded_integer(1, std::nullopt, 1)}},
                              {"artifact_id"})),
      read_artifact);
  // The query is required beside the id, matching the two empty checks in grep_artifact, and
  // offset defaults to 0 in both places.
  add(make_spec("grep_artifact", "Search a Kelvo context artifact for the current thread by literal query.",
                object_schema(Json{{"artifact_id", id},
                                   {"limit", bounded_integer(1, 200, 200)},
                                   {"offset", bounded_integer(0, std::nullopt, 0)},
                                   {"query", Json{{"type", "string"}}}},
                              {"artifact_id", "query"})),
      grep_artifact);
  add(make_spec("tail_artifact", "Read the final lines of a Kelvo context artifact for the current thread.",
                object_schema(Json{{"artifact_id", id}, {"lines", bounded_integer(1, 200, 200)}}, {"artifact_id"})),
      tail_artifact);
}

}  // namespace artifacts

}  // namespace kelvo_tools
