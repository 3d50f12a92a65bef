/*
 * Turns a model's tool call into a request to the media generation service and the service's
 * response into a tool result. spec() describes the accepted arguments as a JSON schema; execute()
 * parses the arguments that come back, awaits the service and reports the outcome twice, as a
 * short sentence and as structured data. The schema is written by hand and the parsing goes by the
 * request type, so nothing here ties the two together: an argument changed on one side has to be
 * changed on the other.
 */
#include "kelvo_core/media_generation/image_tool.hpp"

#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_core/media_generation.hpp"

namespace kelvo_core::media_generation {

namespace {

using kelvo_base::Json;

// With a null description the key is left out altogether rather than written as null, which is how
// "moderation" and "quality" end up with a type alone.
Json typed(const char* type, const char* description = nullptr) {
  Json property = Json::object();
  property["type"] = type;
  if (description != nullptr) property["description"] = description;
  return property;
}

// The values keep the order they are written in, and the type is fixed to string, so this helper
// does not suit numeric choices.
Json enumerated(std::initializer_list<const char*> values) {
  Json property = Json::object();
  property["type"] = "string";
  Json list = Json::array();
  for (const char* value : values) list.push_back(Json(value));
  property["enum"] = std::move(list);
  return property;
}

}  // namespace

kelvo_api::tools::ToolSpec MediaGenerateImageTool::spec() const {
  kelvo_api::tools::ToolSpec spec;
  spec.name = "media_generate_image";
  spec.description =
      "Generates one or more images with the configured image provider and stores them as Kelvo media artifacts.";
  // Properties by name and keys in the order models are offered them, so
  // that the spec needs no reordering.
  Json properties = Json::object();
  properties["action"] = enumerated({"auto", "generate", "edit"});
  properties["aspectRatio"] = typed("string", "Aspect ratio such as 16:9 (Gemini models).");
  properties["background"] = enumerated({"auto", "transparent", "opaque"});
  // Built by hand because typed() has no way to express a bound. The schema sets a lower limit of
  // 1 and no upper one.
  Json count = Json::object();
  count["type"] = "integer";
  count["minimum"] = 1;
  properties["count"] = std::move(count);
  properties["imageSize"] = typed("string", "Resolution tier such as 1K, 2K, or 4K (Gemini models).");
  Json artifacts = Json::object();
  artifacts["type"] = "array";
  artifacts["description"] = "Kelvo media artifact ids used as reference/edit inputs.";
  artifacts["items"] = Json{{"type", "string"}};
  properties["inputArtifacts"] = std::move(artifacts);
  properties["model"] = typed("string", "Image model id, e.g. gpt-image-1 or gemini-2.5-flash-image.");
  properties["moderation"] = typed("string");
  Json compression = Json::object();
  compression["type"] = "integer";
  compression["maximum"] = 100;
  compression["minimum"] = 0;
  properties["outputCompression"] = std::move(compression);
  properties["outputFormat"] = enumerated({"png", "jpeg", "webp"});
  properties["prompt"] = typed("string", "Text description of the image(s) to generate.");
  properties["provider"] = typed("string",
                                 "Image provider id (openai or google). Required unless a default is configured. Use "
                                 "fake only for explicit offline tests; it returns a transparent pixel.");
  properties["quality"] = typed("string");
  properties["size"] = typed("string", "Pixel size such as 1536x1024 (OpenAI models).");
  Json parameters = Json::object();
  parameters["type"] = "object";
  // Only the prompt is required. The provider depends on whether a default is configured, which a
  // fixed schema cannot express, so that condition is stated in its description instead.
  parameters["required"] = Json::array({Json("prompt")});
  parameters["properties"] = std::move(properties);
  parameters["additionalProperties"] = false;
  spec.parameters = std::move(parameters);
  return spec;
}

kelvo_base::Task<kelvo_api::tools::ToolResult> MediaGenerateImageTool::execute(
    kelvo_api::tools::ToolCall call, kelvo_api::tools::ToolExecutionContext) const {
  // Declared outside the try so that it outlives the parsing. Only the parsing is wrapped: an
  // exception from the service call below passes through without the "invalid arguments" prefix.
  kelvo_api::media::MediaGenerationRequest request;
  try {
    request = kelvo_base::from_json<kelvo_api::media::MediaGenerationRequest>(call.arguments);
  } catch (const std::exception& error) {
    throw kelvo_base::Error(std::string("invalid media_generate_image arguments: ") + error.what());
  }
  kelvo_api::media::MediaGenerationResponse response = co_await service_->generate_image(std::move(request));
  Json artifacts = Json::array();
  Json previews = Json::array();
  std::string ids;
  for (const auto& output : response.outputs) {
    artifacts.push_back(kelvo_base::to_json(output.artifact));
    previews.push_back(kelvo_base::to_json(output.preview));
    // The separator goes in before every id but the first, so ids a and b give "a, b" and no
    // outputs give an empty string.
    if (!ids.empty()) ids += ", ";
    ids += output.artifact.id;
  }
  kelvo_api::tools::ToolResult result;
  result.call_id = call.id;
  result.name = call.name;
  // Two outputs a and b from openai with model gpt-image-1 read "generated 2 image artifact(s)
  // with openai/gpt-image-1: a, b". Without a model the slash is dropped too.
  result.output = "generated " + std::to_string(response.outputs.size()) + " image artifact(s) with " +
                  response.provider + (response.model ? "/" + *response.model : std::string()) + ": " + ids;
  Json data = Json::object();
  data["mediaArtifacts"] = std::move(artifacts);
  data["mediaPreviews"] = std::move(previews);
  // The response is serialised whole beside the two lists, which were filled in the same loop and
  // so match index by index.
  data["mediaGeneration"] = kelvo_base::to_json(response);
  result.data = std::move(data);
  co_return result;
}

}  // namespace kelvo_core::media_generation
