// What the image generators share: sending one request with retries of
// retryable statuses, and reading its answer (a parsed JSON body, or the
// vendor's failure text).
//
//   ImageVendor vendor{"OpenAI", "check OPENAI_API_KEY and organization verification"};
//   auto response = co_await send_image_request(client, [&] { return build(); }, policy, sleep, "OpenAI image request");
//   Json answer = co_await read_image_answer(response, vendor);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/extension_manifest.hpp"
#include "kelvo_api/media.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_http_kit {

struct ImageVendor {
  std::string name;      // "OpenAI", "Gemini"
  std::string key_hint;  // after "; " in the authentication failure
};

// What an image extension's manifest says: its one service, the media
// generator `provider`, which calls `host` with the key in `key_variable`.
struct ImageExtensionIdentity {
  std::string_view id;  // "kelvo-ext-openai-images"
  std::string_view name;
  std::string_view version;
  std::string_view description;
  std::string_view provider;  // "openai", "google"
  std::string_view host;
  std::string_view key_variable;
};
kelvo_api::extension::ExtensionManifest image_extension_manifest(const ImageExtensionIdentity& identity);

// An image provider's descriptor: images only, configured when it has a key,
// with the catalogue's image models of `identity.provider`.
kelvo_api::media::MediaProviderDescriptor image_provider_descriptor(const ImageExtensionIdentity& identity,
                                                                    bool configured, std::string_view default_model);

// A configured base URL without its trailing slashes.
std::string image_base_url(std::string_view url);

// The catalogue's entry for `model` among `provider`'s image models. Throws
// kelvo_base::Error "unknown <name> image model "<model>"; known models: " and
// the provider's ids, comma-separated.
const kelvo_api::catalog::ImageModelCatalogEntry& require_image_model(const ImageVendor& vendor, std::string_view provider,
                                                                      std::string_view model);

// A token count of a usage object: an integer, else none.
std::optional<std::uint64_t> usage_count(const kelvo_base::Json* value);

// "<name> image generation authentication failed (status S); <hint>" for 401
// and 403, else "<name> image generation failed (status S): " and the body's
// "/error/message" (else the body), at most 600 characters.
std::string image_error_message(const ImageVendor& vendor, std::uint16_t status, std::string_view body);

// Sends a request from `make` (called once per attempt) until its status is
// not retryable by `policy` or the attempts are used up. A transport failure
// throws kelvo_base::Error "<what> failed: <error>" at once.
kelvo_base::Task<HttpResponse> send_image_request(std::shared_ptr<HttpClient> client, std::function<HttpRequest()> make,
                                                  kelvo_api::reliability::ReliabilityRequestPolicy policy,
                                                  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep,
                                                  std::string what);

// The JSON body of a 2xx answer. Throws kelvo_base::Error with
// image_error_message for another status, "<name> image response was not
// JSON: <error>" for a body that does not parse.
kelvo_base::Task<kelvo_base::Json> read_image_answer(HttpResponse& response, ImageVendor vendor);

}  // namespace kelvo_http_kit
