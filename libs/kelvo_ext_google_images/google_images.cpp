/*
 * Sends one image request to Gemini's generateContent endpoint and turns the JSON answer into an
 * ImageGenerationBatch. generate_image first refuses request fields the provider cannot honour,
 * then builds the body, sends it through the shared image helpers and collects the inline images.
 * Requests that cannot be served are thrown as errors, while partial problems in an answer are
 * noted in the batch beside its images. The extension hands its configuration to a provider at
 * install time, and one identity constant feeds both the manifest and the descriptor.
 */
#include "kelvo_ext_google_images/google_images.hpp"

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_http_kit/image_api.hpp"

namespace kelvo_ext_google_images {

using kelvo_base::Json;
namespace media = kelvo_api::media;
namespace rel = kelvo_api::reliability;

namespace {

// Going through JSON adds the quotation marks and escapes special characters, so a caller's odd
// value stays readable inside an error: 7:3 becomes "7:3" with its quotes.
std::string quote(std::string_view text) { return kelvo_base::to_json_string(Json(text)); }

// The catalogue lists are spans, so they are copied into a vector of views for join; the text
// itself is not copied here.
std::string joined(std::span<const std::string_view> items) {
  std::vector<std::string_view> v(items.begin(), items.end());
  return kelvo_base::join(v, ", ");
}

[[noreturn]] void fail(std::string message) { throw kelvo_base::Error(std::move(message)); }

// Exact, case-sensitive match. An empty list matches nothing, so a model that lists no sizes
// refuses any explicit size.
bool listed(std::span<const std::string_view> items, std::string_view value) {
  for (auto i : items) {
    if (i == value) return true;
  }
  return false;
}

// The name appears in error texts such as "Gemini image generation failed (status 400): bad".
const kelvo_http_kit::ImageVendor kVendor{"Gemini", "check GEMINI_API_KEY or GEMINI_API_TOKEN"};
// The manifest's and the descriptor's words.
const kelvo_http_kit::ImageExtensionIdentity kIdentity{
    "kelvo-ext-google-images", "Google Gemini Images", "0.3.1",
    "Google Gemini Nano Banana image generation provider", "google", kGoogleImagesHost, "GEMINI_API_KEY"};

}  // namespace

GoogleImagesConfig GoogleImagesConfig::make(std::optional<std::string> api_key) {
  GoogleImagesConfig c;
  c.api_key = std::move(api_key);
  return c;
}

// Callable on a temporary or a moved-from value only, which allows
// GoogleImagesConfig::make(key).with_base_url(url). A trailing slash in the URL is dropped, so
// "/v1beta/" still yields "/v1beta/models/..." later.
GoogleImagesConfig GoogleImagesConfig::with_base_url(std::string_view url) && {
  base_url = kelvo_http_kit::image_base_url(url);
  return std::move(*this);
}

std::string map_provider_error(std::uint16_t status, std::string_view body) {
  return kelvo_http_kit::image_error_message(kVendor, status, body);
}

// Whether a key is configured is passed on here as a flag; the key itself is not. A missing key
// therefore does not stop the provider from being described or installed.
media::MediaProviderDescriptor GoogleImagesProvider::descriptor() const {
  return kelvo_http_kit::image_provider_descriptor(kIdentity, config_.api_key.has_value(), kDefaultImageModel);
}

// The request is taken by value and so lives in the coroutine frame. config_ is reached through
// this, so the provider must outlive the returned task. The checks run before the client is used,
// so a refused request sends nothing.
kelvo_base::Task<media::ImageGenerationBatch> GoogleImagesProvider::generate_image(media::MediaGenerationRequest request) const {
  std::string model_name = request.model.value_or(std::string(kDefaultImageModel));
  const auto* model = &kelvo_http_kit::require_image_model(kVendor, "google", model_name);
  // The count is not written to the body; an absent count and a count of 1 produce the same
  // request.
  if (request.count && *request.count > 1) fail("Gemini image models generate one image per request; remove `count` or set it to 1");
  // The permitted ratios come from the chosen model's catalogue entry, so the same ratio can pass
  // for one model and fail for another. The message lists the accepted ones.
  if (request.aspect_ratio && !listed(model->supported_aspect_ratios, *request.aspect_ratio)) {
    fail("aspect ratio " + quote(*request.aspect_ratio) + " is not supported by " + model_name + "; supported ratios: " +
         joined(model->supported_aspect_ratios));
  }
  if (request.image_size && !listed(model->supported_image_sizes, *request.image_size)) {
    fail("image size " + quote(*request.image_size) + " is not supported by " + model_name + "; supported sizes: " +
         joined(model->supported_image_sizes));
  }
  if (request.size) fail("Gemini image models use `aspectRatio` and `imageSize`, not pixel `size` values");
  // Names are spelled as the caller's JSON fields, not as the C++ members. The table order decides
  // which one is reported when several are set: quality and background together report quality.
  const std::pair<bool, const char*> unsupported[] = {{request.quality.has_value(), "quality"},
                                                      {request.background.has_value(), "background"},
                                                      {request.output_format.has_value(), "outputFormat"},
                                                      {request.output_compression.has_value(), "outputCompression"},
                                                      {request.moderation.has_value(), "moderation"}};
  for (auto [present, name] : unsupported) {
    if (present) fail(std::string(name) + " is not supported by the Kelvo Gemini image provider");
  }
  if (request.partial_images) fail("partial image streaming is not supported by the Kelvo Gemini image provider");
  // An empty options object is let through, since it asks for nothing.
  if (request.provider_options && !request.provider_options->empty()) {
    fail("the Kelvo Gemini image provider does not accept providerOptions; use typed fields instead");
  }

  // The URL and batch.model use the id from the catalogue entry, while the error texts above
  // repeat the requested name.
  const std::string model_id(model->id);
  // The prompt is the first part and the input images follow in the caller's order, all inside a
  // single content entry.
  Json parts = Json::array({Json{{"text", request.prompt}}});
  for (const auto& image : request.input_images) {
    parts.push_back(Json{{"inline_data", Json{{"mime_type", image.mime_type}, {"data", image.bytes_base64}}}});
  }
  // With both modalities requested the answer may mix text with images; the reading loop below
  // skips the text parts.
  Json config{{"responseModalities", Json::array({"TEXT", "IMAGE"})}};
  // The imageConfig key is left out entirely when neither field is set, so the model's own
  // defaults apply.
  if (request.aspect_ratio || request.image_size) {
    Json image_config = Json::object();
    if (request.aspect_ratio) image_config.get_object().insert_or_assign("aspectRatio", *request.aspect_ratio);
    if (request.image_size) image_config.get_object().insert_or_assign("imageSize", *request.image_size);
    config.get_object().insert_or_assign("imageConfig", std::move(image_config));
  }
  Json body{{"contents", Json::array({Json{{"parts", std::move(parts)}}})}, {"generationConfig", std::move(config)}};
  // Checked before the request factory below, which dereferences api_key without a test of its
  // own.
  if (!config_.api_key) {
    fail("Gemini image generation API key is missing; set GEMINI_API_KEY or GEMINI_API_TOKEN, or configure "
         "media.image_generation.providers.google");
  }
  auto client = config_.client ? config_.client : kelvo_http_kit::shared_http_client_with_read_timeout(std::chrono::seconds(300));
  const std::string payload = kelvo_base::to_json_string(body);
  const std::string url = config_.base_url + "/models/" + model_id + ":generateContent";
  // Builds a fresh request on each call from the payload and URL prepared once above, so a
  // repeated attempt carries the same body. It captures by reference, which is sound because those
  // locals live in the coroutine frame across the co_await.
  auto make = [&] {
    kelvo_http_kit::HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.headers.add("x-goog-api-key", *config_.api_key, true);
    http.headers.add("content-type", "application/json");
    http.body = payload;
    return http;
  };
  auto response = co_await kelvo_http_kit::send_image_request(client, make, config_.reliability, config_.sleep,
                                                               "Gemini image request");
  Json parsed = co_await kelvo_http_kit::read_image_answer(response, kVendor);
  // A blocked prompt can arrive with a success status and an empty candidates array, so it is
  // turned into an error here, before an empty batch could be returned.
  if (const Json* feedback = parsed.find("promptFeedback")) {
    if (const Json* reason = feedback->find("blockReason"); reason && reason->is_string()) {
      fail("Gemini blocked the image generation prompt: " + reason->get_string());
    }
  }
  media::ImageGenerationBatch batch;
  batch.provider = "google";
  batch.model = model_id;
  if (const Json* id = parsed.find("responseId"); id && id->is_string()) batch.provider_response_id = id->get_string();
  if (const Json* candidates = parsed.find("candidates"); candidates && candidates->is_array()) {
    for (const auto& candidate : candidates->get_array()) {
      // STOP and MAX_TOKENS count as normal endings. Another reason, such as SAFETY, is noted but
      // does not end the work on this candidate: images it still carries are collected below.
      if (const Json* f = candidate.find("finishReason"); f && f->is_string() && f->get_string() != "STOP" &&
                                                         f->get_string() != "MAX_TOKENS") {
        batch.output_errors.push_back("Gemini candidate finished with reason " + f->get_string());
      }
      const Json* content = candidate.find("content");
      const Json* parts_value = content ? content->find("parts") : nullptr;
      if (!parts_value || !parts_value->is_array()) continue;
      for (const auto& part : parts_value->get_array()) {
        // Both the camelCase and the snake_case spelling are accepted, here and for the MIME type;
        // camelCase wins if both are present.
        const Json* inline_data = part.find("inlineData");
        if (!inline_data) inline_data = part.find("inline_data");
        if (!inline_data) continue;
        const Json* data = inline_data->find("data");
        // One part without usable data is noted and skipped, so the other images in the answer are
        // kept.
        if (!data || !data->is_string()) {
          batch.output_errors.push_back("Gemini returned an inline image part without data");
          continue;
        }
        media::GeneratedImage image;
        image.bytes_base64 = data->get_string();
        const Json* mime = inline_data->find("mimeType");
        if (!mime) mime = inline_data->find("mime_type");
        // A missing or non-string MIME type falls back to PNG.
        image.mime_type = mime && mime->is_string() ? mime->get_string() : "image/png";
        image.watermark = "synthid";
        batch.images.push_back(std::move(image));
      }
    }
  }
  // Without usageMetadata batch.usage stays unset, which a caller can tell apart from counts of
  // zero.
  if (const Json* usage = parsed.find("usageMetadata")) {
    media::MediaGenerationUsage u;
    u.input_tokens = kelvo_http_kit::usage_count(usage->find("promptTokenCount"));
    u.output_tokens = kelvo_http_kit::usage_count(usage->find("candidatesTokenCount"));
    u.total_tokens = kelvo_http_kit::usage_count(usage->find("totalTokenCount"));
    batch.usage = u;
  }
  // The batch may hold no images at all; output_errors then carries what was noted on the way.
  co_return batch;
}

kelvo_api::extension::ExtensionManifest GoogleImagesExtension::manifest() const {
  return kelvo_http_kit::image_extension_manifest(kIdentity);
}

// The provider gets its own copy of the configuration, so the extension keeps its copy and does
// not have to outlive the provider for its sake.
void GoogleImagesExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.media_generator_provider(std::make_shared<GoogleImagesProvider>(config_));
}

}  // namespace kelvo_ext_google_images
