#include "kelvo_http_kit/image_api.hpp"

#include <algorithm>
#include <cstdint>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_http_kit {

using kelvo_base::Json;

const kelvo_api::catalog::ImageModelCatalogEntry& require_image_model(const ImageVendor& vendor, std::string_view provider,
                                                                      std::string_view model) {
  if (const auto* entry = kelvo_api::catalog::lookup_image_model(provider, model)) return *entry;
  std::vector<std::string> ids;
  for (const auto& m : kelvo_api::catalog::image_models_for_provider(provider)) ids.emplace_back(m.id);
  throw kelvo_base::Error("unknown " + vendor.name + " image model " + kelvo_base::to_json_string(Json(model)) +
                          "; known models: " + kelvo_base::join(ids, ", "));
}

std::optional<std::uint64_t> usage_count(const Json* value) {
  if (!value || !value->is_integer()) return std::nullopt;
  return value->as_u64();
}

std::string image_error_message(const ImageVendor& vendor, std::uint16_t status, std::string_view body) {
  if (status == 401 || status == 403) {
    return vendor.name + " image generation authentication failed (status " + std::to_string(status) + "); " + vendor.key_hint;
  }
  std::string message;
  try {
    Json v = kelvo_base::parse_json(body);
    const Json* e = v.find("error");
    const Json* m = e ? e->find("message") : nullptr;
    if (m && m->is_string()) message = m->get_string();
  } catch (const std::exception&) {
    // a body that is not JSON is quoted as it is below
  }
  if (message.empty()) message = std::string(body);
  message = std::string(kelvo_base::truncate_chars(message, 600));
  return vendor.name + " image generation failed (status " + std::to_string(status) + "): " + message;
}

kelvo_base::Task<HttpResponse> send_image_request(std::shared_ptr<HttpClient> client, std::function<HttpRequest()> make,
                                                  kelvo_api::reliability::ReliabilityRequestPolicy policy,
                                                  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep,
                                                  std::string what) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    std::optional<HttpResponse> response;
    std::string failure;
    try {
      response.emplace(co_await client->send(make()));
    } catch (const HttpError& e) {
      failure = e.what();
    }
    if (!response) throw kelvo_base::Error(what + " failed: " + failure);
    if (!policy.is_retry_status(response->status()) || attempt >= policy.provider_retry_max_attempts) {
      co_return std::move(*response);
    }
    // Capped as every other retry wait is: a saturated back-off would turn
    // negative as milliseconds and retry at once.
    auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(kelvo_api::reliability::provider_retry_delay_ms(policy, attempt), std::uint64_t{1} << 40)));
    if (sleep) {
      co_await sleep(delay);
    } else if (delay.count() > 0) {
      co_await kelvo_base::sleep(delay);
    }
  }
}

kelvo_base::Task<Json> read_image_answer(HttpResponse& response, ImageVendor vendor) {
  std::string text;
  try {
    text = kelvo_base::from_utf8_lossy(co_await response.read_all(256u << 20));
  } catch (const HttpError&) {
    text.clear();
  }
  if (!response.is_success()) throw kelvo_base::Error(image_error_message(vendor, response.status(), text));
  try {
    co_return kelvo_base::parse_json(text);
  } catch (const std::exception& e) {
    throw kelvo_base::Error(vendor.name + " image response was not JSON: " + e.what());
  }
}

kelvo_api::extension::ExtensionManifest image_extension_manifest(const ImageExtensionIdentity& identity) {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  return ExtensionManifest::builder(std::string(identity.id), std::string(identity.name), std::string(identity.version))
      .description(std::string(identity.description))
      .provides(ProvidedService{ServiceKind::MediaGenerator, std::string(identity.provider)})
      .network_capability(std::string(identity.host))
      .secret_capability(std::string(identity.key_variable))
      .build();
}

kelvo_api::media::MediaProviderDescriptor image_provider_descriptor(const ImageExtensionIdentity& identity,
                                                                    bool configured, std::string_view default_model) {
  kelvo_api::media::MediaProviderDescriptor d;
  d.id = std::string(identity.provider);
  d.display_name = std::string(identity.name);
  d.supports_images = true;
  d.configured = configured;
  d.default_model = std::string(default_model);
  d.image_models = kelvo_api::catalog::image_model_descriptors(identity.provider);
  return d;
}

std::string image_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace kelvo_http_kit
