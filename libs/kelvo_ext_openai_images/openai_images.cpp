/*
 * Turns a media generation request into one call to the image API and the answer into a batch of
 * images. generate_image checks the request first, then sends JSON to /images/generations or, for
 * an edit, a multipart form to /images/edits, and reads both answers by the same code. Problems
 * found on the way are thrown as kelvo_base::Error through fail, while a single unusable output is
 * noted in the batch. The extension's install hands a provider with its config to the registry,
 * and manifest and descriptor draw on the same identity constants.
 */
#include "kelvo_ext_openai_images/openai_images.hpp"

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_http_kit/image_api.hpp"
#include "kelvo_http_kit/multipart.hpp"

namespace kelvo_ext_openai_images {

using kelvo_base::Json;
namespace media = kelvo_api::media;
namespace rel = kelvo_api::reliability;

namespace {

// Quotes as JSON does, so that quotes and control characters in a caller's value appear escaped in
// the error message.
std::string quote(std::string_view text) { return kelvo_base::to_json_string(Json(text)); }

std::string joined(std::span<const std::string_view> items) {
  std::vector<std::string_view> v(items.begin(), items.end());
  return kelvo_base::join(v, ", ");
}

// Being noreturn, it lets the checks below be written as plain ifs: the code after one can rely on
// the condition, for example dereference an optional.
[[noreturn]] void fail(std::string message) { throw kelvo_base::Error(std::move(message)); }

// Anything but jpeg and webp counts as PNG. The format may come from the server's answer, so
// unknown words have to map to something.
std::string media_type_of(std::string_view format) {
  if (format == "jpeg") return "image/jpeg";
  if (format == "webp") return "image/webp";
  return "image/png";
}

// Used for the model lookup, the error texts and the reading of the answer, so that these speak of
// the vendor in the same words.
const kelvo_http_kit::ImageVendor kVendor{"OpenAI", "check OPENAI_API_KEY and organization verification"};
// The manifest's and the descriptor's words.
const kelvo_http_kit::ImageExtensionIdentity kIdentity{
    "kelvo-ext-openai-images", "OpenAI GPT Image", "0.3.1",
    "OpenAI GPT Image generation and editing provider", "openai", kOpenAiImagesHost, "OPENAI_API_KEY"};

}  // namespace

// A missing key is accepted here; it shows in the descriptor and becomes an error when an image is
// asked for.
OpenAiImagesConfig OpenAiImagesConfig::make(std::optional<std::string> api_key) {
  OpenAiImagesConfig c;
  c.api_key = std::move(api_key);
  return c;
}

// Callable on an rvalue only, as in OpenAiImagesConfig::make(key).with_base_url(url); the object
// is moved into the result, so a named config has to be passed through std::move and not used
// afterwards.
OpenAiImagesConfig OpenAiImagesConfig::with_base_url(std::string_view url) && {
  base_url = kelvo_http_kit::image_base_url(url);
  return std::move(*this);
}

// Splits at the first x: "1536x1024" gives 1536 and 1024. "auto" has no x and "1x2x3" leaves "2x3"
// as the height, so both give nullopt, as do empty sides, signs other than one leading plus, and
// numbers above 32 bits. Zero is accepted.
std::optional<media::MediaDimensions> parse_dimensions(std::string_view text) {
  auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uint32_t> {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so v is at most 4294967295 before the next step and v * 10 + 9
      // fits in 64 bits however long the text is.
      if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
  };
  auto w = number(text.substr(0, x));
  auto h = number(text.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return media::MediaDimensions{*w, *h};
}

std::string map_provider_error(std::uint16_t status, std::string_view body) {
  return kelvo_http_kit::image_error_message(kVendor, status, body);
}

media::MediaProviderDescriptor OpenAiImagesProvider::descriptor() const {
  // Tells whether a key is set and not whether it works; no request is made.
  return kelvo_http_kit::image_provider_descriptor(kIdentity, config_.api_key.has_value(), kDefaultImageModel);
}

// The request is taken by value and lives in the coroutine's frame. The provider is reached
// through this, and config_ is read while the call is under way, so the provider has to outlive
// the task.
kelvo_base::Task<media::ImageGenerationBatch> OpenAiImagesProvider::generate_image(media::MediaGenerationRequest request) const {
  std::string model_name = request.model.value_or(std::string(kDefaultImageModel));
  // Points at the model's entry, whose sizes are used for the check below and whose id goes into
  // the request and the batch; model_name, the name asked for, appears in the size error.
  const auto* model = &kelvo_http_kit::require_image_model(kVendor, "openai", model_name);
  // A request without a size passes, and the field is then left out so that the service chooses.
  if (request.size) {
    bool known = false;
    for (auto s : model->supported_sizes) known = known || s == *request.size;
    if (!known) {
      fail("size " + quote(*request.size) + " is not supported by " + model_name + "; supported sizes: " +
           joined(model->supported_sizes));
    }
  }
  if (request.aspect_ratio) {
    fail("OpenAI image models use `size` (e.g. 1536x1024), not `aspectRatio`; supported sizes: " + joined(model->supported_sizes));
  }
  if (request.image_size) fail("OpenAI image models use `size` (e.g. 1536x1024), not the `imageSize` resolution tier");
  if (request.output_format && *request.output_format != "png" && *request.output_format != "jpeg" &&
      *request.output_format != "webp") {
    fail("output format " + quote(*request.output_format) + " is not supported by OpenAI image models; use png, jpeg, or webp");
  }
  if (request.partial_images) fail("partial image streaming is not supported by the Kelvo OpenAI image provider yet");
  // Options that are not an object are ignored. The check admits "user" alone, which is also what
  // keeps the copying of options further down from overwriting fields such as model or prompt.
  if (request.provider_options && request.provider_options->is_object()) {
    for (const auto& [key, value] : request.provider_options->get_object()) {
      if (key != "user") fail("unsupported OpenAI providerOptions key " + quote(key) + "; supported keys: user");
    }
  }
  auto action = request.action.value_or(media::ImageGenerationAction::Auto);
  // Auto with input images is an edit, Auto without them a generation. An explicit Edit without
  // images still takes the edit branch and gets its own error there.
  bool edit = action == media::ImageGenerationAction::Edit ||
              (action == media::ImageGenerationAction::Auto && !request.input_images.empty());
  const std::string model_id(model->id);
  const char* missing_key =
      "OpenAI image generation API key is missing; set OPENAI_API_KEY or configure media.image_generation.providers.openai";
  // A client in the config wins; otherwise the shared one is used, with a read timeout of 300
  // seconds, since an image can take minutes before the first byte arrives.
  auto client = config_.client ? config_.client : kelvo_http_kit::shared_http_client_with_read_timeout(std::chrono::seconds(300));

  // Empty until one of the branches fills it. Past the branches it has a value, because each
  // either sets it or throws.
  std::optional<kelvo_http_kit::HttpResponse> response;
  if (!edit) {
    Json body{{"model", model_id}, {"prompt", request.prompt}};
    auto& obj = body.get_object();
    // Optional settings are added only when given, so an absent field leaves the service's default
    // in force instead of sending null.
    if (request.count) obj.insert_or_assign("n", *request.count);
    if (request.size) obj.insert_or_assign("size", *request.size);
    if (request.quality) obj.insert_or_assign("quality", *request.quality);
    if (request.output_format) obj.insert_or_assign("output_format", *request.output_format);
    if (request.background) obj.insert_or_assign("background", *request.background);
    if (request.output_compression) obj.insert_or_assign("output_compression", *request.output_compression);
    if (request.moderation) obj.insert_or_assign("moderation", *request.moderation);
    if (request.provider_options && request.provider_options->is_object()) {
      for (const auto& [key, value] : request.provider_options->get_object()) obj.insert_or_assign(key, value);
    }
    // Comes after the checks of the request, so a bad request is reported as such even without a
    // key, and before make, which dereferences the key.
    if (!config_.api_key) fail(missing_key);
    const std::string payload = kelvo_base::to_json_string(body);
    // Builds a new request on each call with its own copy of the payload, so one attempt cannot
    // use up the body of the next. It captures by reference; payload and model data stay alive in
    // the coroutine's frame over the co_await below.
    auto make = [&] {
      kelvo_http_kit::HttpRequest http;
      http.method = "POST";
      http.url = config_.base_url + "/images/generations";
      http.headers.add("authorization", "Bearer " + *config_.api_key, true);
      http.headers.add("content-type", "application/json");
      http.body = payload;
      return http;
    };
    auto sent = co_await kelvo_http_kit::send_image_request(client, make, config_.reliability, config_.sleep,
                                                            "OpenAI image request");
    response.emplace(std::move(sent));
  } else {
    if (request.input_images.empty()) fail("OpenAI image edits require at least one input image");
    kelvo_http_kit::MultipartForm form;
    form.add_text("model", model_id);
    form.add_text("prompt", request.prompt);
    for (std::size_t i = 0; i < request.input_images.size(); ++i) {
      const auto& image = request.input_images[i];
      // Decoded because the form carries raw file bytes where the request holds base64. The index
      // in the messages and file names counts from 0: a WebP image in second place becomes
      // input-1.webp.
      auto bytes = kelvo_base::try_base64_decode(image.bytes_base64);
      if (!bytes) fail("input image " + std::to_string(i) + " is not valid base64: invalid base64 data");
      // The extension falls back to png for other types, while the mime type is still passed on as
      // given and may be refused by add_file.
      std::string ext = image.mime_type == "image/jpeg" ? "jpg" : image.mime_type == "image/webp" ? "webp" : "png";
      try {
        form.add_file("image[]", "input-" + std::to_string(i) + "." + ext, image.mime_type, std::move(*bytes));
      } catch (const kelvo_http_kit::HttpError& e) {
        // Replaces the form's HttpError by an error that names the image at fault.
        fail("input image " + std::to_string(i) + " has invalid mime type: " + e.what());
      }
    }
    // Form fields are text, so the count is written out in decimal.
    if (request.count) form.add_text("n", std::to_string(*request.count));
    if (request.size) form.add_text("size", *request.size);
    if (request.quality) form.add_text("quality", *request.quality);
    if (request.output_format) form.add_text("output_format", *request.output_format);
    if (request.background) form.add_text("background", *request.background);
    if (request.provider_options && request.provider_options->is_object()) {
      for (const auto& [key, value] : request.provider_options->get_object()) {
        if (value.is_string()) form.add_text(key, value.get_string());
      }
    }
    if (!config_.api_key) fail(missing_key);
    kelvo_http_kit::HttpRequest http;
    http.method = "POST";
    http.url = config_.base_url + "/images/edits";
    http.headers.add("authorization", "Bearer " + *config_.api_key, true);
    // Taken from the form because it carries the boundary that separates the parts of this body; a
    // fixed multipart/form-data would leave the server unable to split it.
    http.headers.add("content-type", form.content_type());
    http.body = form.body();
    std::string failure;
    try {
      // Sent once, without the retry settings that the generation branch passes along. The request
      // is moved into the call, so http must not be read after this.
      response.emplace(co_await client->send(std::move(http)));
    } catch (const kelvo_http_kit::HttpError& e) {
      failure = e.what();
    }
    // An HttpError becomes an ordinary error with the failure's text; other exceptions pass
    // through unchanged.
    if (!response) fail("OpenAI image edit request failed: " + failure);
  }

  Json parsed = co_await kelvo_http_kit::read_image_answer(*response, kVendor);
  // The answer's own format comes first, then the one asked for, then png. If webp was requested
  // and the answer names no format, the images are labelled image/webp.
  std::string format;
  if (const Json* f = parsed.find("output_format"); f && f->is_string()) {
    format = f->get_string();
  } else {
    format = request.output_format.value_or("png");
  }
  // The requested size is a fallback for an answer without a size string. If the answer has one
  // that does not parse, such as "auto", the dimensions stay empty.
  std::optional<media::MediaDimensions> dimensions;
  if (const Json* s = parsed.find("size"); s && s->is_string()) {
    dimensions = parse_dimensions(s->get_string());
  } else if (request.size) {
    dimensions = parse_dimensions(*request.size);
  }
  media::ImageGenerationBatch batch;
  batch.provider = "openai";
  batch.model = model_id;
  if (const Json* id = parsed.find("id"); id && id->is_string()) batch.provider_response_id = id->get_string();
  if (const Json* data = parsed.find("data"); data && data->is_array()) {
    for (const auto& item : data->get_array()) {
      const Json* b64 = item.find("b64_json");
      if (!b64 || !b64->is_string()) {
        // One unusable output does not lose the others: two good items and a bad one give two
        // images and one entry in output_errors. A batch can therefore come back without images
        // and without an exception.
        batch.output_errors.push_back("OpenAI returned an output without base64 image data");
        continue;
      }
      media::GeneratedImage image;
      image.bytes_base64 = b64->get_string();
      image.mime_type = media_type_of(format);
      if (const Json* r = item.find("revised_prompt"); r && r->is_string()) image.revised_prompt = r->get_string();
      // The answer states size and format once, so each image of the batch gets the same values.
      image.dimensions = dimensions;
      batch.images.push_back(std::move(image));
    }
  }
  if (const Json* usage = parsed.find("usage")) {
    media::MediaGenerationUsage u;
    // find gives a null pointer for a missing member, so usage_count is called with null when a
    // count was not reported.
    u.input_tokens = kelvo_http_kit::usage_count(usage->find("input_tokens"));
    if (const Json* details = usage->find("input_tokens_details")) u.input_image_tokens = kelvo_http_kit::usage_count(details->find("image_tokens"));
    u.output_tokens = kelvo_http_kit::usage_count(usage->find("output_tokens"));
    u.total_tokens = kelvo_http_kit::usage_count(usage->find("total_tokens"));
    batch.usage = u;
  }
  co_return batch;
}

kelvo_api::extension::ExtensionManifest OpenAiImagesExtension::manifest() const {
  return kelvo_http_kit::image_extension_manifest(kIdentity);
}

void OpenAiImagesExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  // Makes a new provider on each call. A config without a key is registered too, and the lack of
  // it is reported by generate_image.
  builder.media_generator_provider(std::make_shared<OpenAiImagesProvider>(config_));
}

}  // namespace kelvo_ext_openai_images
