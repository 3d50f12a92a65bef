/*
 * Keeps discovered model lists in one JSON file, an entry per provider, and refills it over HTTP.
 * refresh_models asks the discovery addresses, turns an answer into descriptors with
 * models_from_response and hands them to save_cached_models, which swaps in that provider's entry
 * and writes the file again. cached_models reads the file anew on each call and accepts an entry
 * only for the base URL it was stored under. Age is left to the caller, who has is_stale and
 * cache_ttl for it. What calls share is the file on disk and the caller's `running` flag.
 */
#include "kelvo_ext_openai_responses/model_cache.hpp"

#include <cstdlib>
#include <map>

#include "kelvo_api/catalog.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_ext_openai_responses::model_cache {

using kelvo_base::Json;
using kelvo_api::inference_engine::ReasoningEffortDescriptor;

namespace {

// Lets base URLs compare equal with or without closing slashes: "host/v1//" becomes "host/v1". A
// text of slashes alone becomes empty.
std::string trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// A clock set before 1970 counts as 0, since a negative count cast to unsigned would be an
// enormous time.
std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Takes decimal digits after at most one plus sign. Empty text, a minus sign, an inner space or a
// value past 64 bits gives nullopt, so callers can tell a bad number from 0.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product itself would wrap. With v = 1844674407370955161,
    // the digit 5 still fits and gives UINT64_MAX, while for 6 the limit drops to
    // 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The cache holds a few providers' lists, each cut from an answer of at most
// 16 MiB; anything far past that is not a cache, and a FIFO in its place
// would hold the listing until a writer came.
constexpr std::size_t kMaxCacheBytes = std::size_t{64} << 20;

// Entries stay raw JSON here and are checked one at a time by entry_from_json, so a malformed
// entry of one provider does not stop another's from being read or carried over on a save. A file
// without "providers" gives an empty map; other wrong shapes throw.
std::map<std::string, Json> read_providers(const std::filesystem::path& path) {
  std::string text = kelvo_base::read_required_regular_file(path, kMaxCacheBytes);
  Json file = kelvo_base::parse_json(text);
  std::map<std::string, Json> out;
  if (!file.is_object()) throw kelvo_base::Error("models cache is not a JSON object");
  if (const Json* providers = file.find("providers")) {
    if (!providers->is_object()) throw kelvo_base::Error("models cache \"providers\" is not an object");
    for (const auto& [key, value] : providers->get_object()) out.emplace(key, value);
  }
  return out;
}

// All three members must be there with the right type, or the entry as a whole is refused; no
// partial entry is returned.
CachedProviderModels entry_from_json(const Json& value) {
  CachedProviderModels entry;
  const Json* fetched = value.find("fetched_at");
  const Json* base = value.find("base_url");
  const Json* models = value.find("models");
  if (!fetched || !fetched->as_u64() || !fetched->is_integer() || !base || !base->is_string() || !models || !models->is_array()) {
    throw kelvo_base::Error("invalid models cache entry");
  }
  entry.fetched_at = *fetched->as_u64();
  entry.base_url = base->get_string();
  for (const auto& m : models->get_array()) entry.models.push_back(kelvo_base::from_json<ModelDescriptor>(m));
  return entry;
}

// The choices given to a model the catalog does not list. models_from_response sets "medium" as
// the default, so that id has to stay in this list.
const std::vector<ReasoningEffortDescriptor>& builtin_reasoning() {
  static const std::vector<ReasoningEffortDescriptor> options = {
      {"none", "Disable OpenRouter reasoning controls"},
      {"low", "Low OpenRouter reasoning effort"},
      {"medium", "Medium OpenRouter reasoning effort"},
      {"high", "High OpenRouter reasoning effort"},
  };
  return options;
}

// Searches depth first and stops at the first repeated key. It relies on the parser having
// recorded the repeats, so the tree must come from parse_json_marking_duplicates.
bool has_duplicates(const Json& v) {
  if (const auto* obj = v.if_object()) {
    if (obj->duplicate_keys() != nullptr && !obj->duplicate_keys()->empty()) return true;
    for (const auto& [k, m] : *obj) {
      if (has_duplicates(m)) return true;
    }
  } else if (const auto* arr = v.if_array()) {
    for (const auto& e : *arr) {
      if (has_duplicates(e)) return true;
    }
  }
  return false;
}

}  // namespace

// A ttl of zero or less makes every entry stale. An age equal to the ttl is stale too: with 21600
// and a fetch at 1000, the entry is fresh at 22599 and stale at 22600. A fetch time ahead of the
// clock counts as age 0, where the bare subtraction would wrap.
bool CachedProviderModels::is_stale(std::chrono::seconds ttl) const {
  if (ttl.count() <= 0) return true;
  std::uint64_t now = now_seconds();
  std::uint64_t age = now > fetched_at ? now - fetched_at : 0;
  return age >= static_cast<std::uint64_t>(ttl.count());
}

// Unset, blank and non-UTF-8 values all come back as nullopt, so callers can fall through to their
// next source with one test.
std::optional<std::string> env_nonempty(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !kelvo_base::is_valid_utf8(raw)) return std::nullopt;
  auto trimmed = kelvo_base::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::filesystem::path> cache_path() {
  if (auto p = env_nonempty("KELVO_MODELS_CACHE_PATH")) return std::filesystem::path(*p);
  std::filesystem::path folder;
  // A variable that is set but empty still takes its branch; the empty folder then ends in nullopt
  // and the later variables are not tried.
  if (const char* data = std::getenv("KELVO_DATA_DIR")) {
    folder = data;
  } else if (const char* config = std::getenv("KELVO_CONFIG_DIR")) {
    folder = config;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    folder = std::filesystem::path(home) / ".kelvo";
  } else {
    return std::nullopt;  // never the current folder
  }
  if (folder.empty()) return std::nullopt;
  return folder / "models-cache.json";
}

// The second variable is read only when the first is unset or blank. A first value that does not
// parse leads to the default of six hours, not to the second variable. "0" is accepted and makes
// is_stale true for every entry.
std::chrono::seconds cache_ttl() {
  auto value = env_nonempty("KELVO_MODELS_CACHE_TTL_SECONDS");
  if (!value) value = env_nonempty("KELVO_OPENCODE_MODELS_CACHE_TTL_SECONDS");
  if (value) {
    // The seconds go into a signed 64-bit number, so a larger value would turn negative; it gets
    // the default instead.
    if (auto v = parse_unsigned(*value); v && *v <= static_cast<std::uint64_t>(INT64_MAX)) {
      return std::chrono::seconds(static_cast<std::int64_t>(*v));
    }
  }
  return std::chrono::seconds(21600);
}

// These five spellings count, case included: "True" or "on" is false. A "0" in the first variable
// outranks a "1" in the second.
bool force_refresh_requested() {
  auto value = env_nonempty("KELVO_MODELS_REFRESH");
  if (!value) value = env_nonempty("KELVO_OPENCODE_MODELS_REFRESH");
  if (!value) return false;
  return *value == "1" || *value == "true" || *value == "TRUE" || *value == "yes" || *value == "YES";
}

CachedProviderModels cached_models(std::string_view provider, std::string_view base_url) {
  auto path = cache_path();
  if (!path) throw kelvo_base::Error("no folder for the models cache");
  auto providers = read_providers(*path);
  auto it = providers.find(std::string(provider));
  if (it == providers.end()) throw kelvo_base::Error("no cached models for " + std::string(provider));
  auto entry = entry_from_json(it->second);
  // A list stored for another address of the same provider is reported just like a missing one, so
  // the caller has one case to handle.
  if (trim_slashes(entry.base_url) != trim_slashes(base_url)) {
    throw kelvo_base::Error("no cached models for " + std::string(provider));
  }
  // save_cached_models stores what it is given, so retired models are filtered on reading as well.
  std::erase_if(entry.models, [&](const ModelDescriptor& m) { return kelvo_api::catalog::is_retired_astra_model(provider, m.id); });
  return entry;
}

void save_cached_models(std::string_view provider, std::string_view base_url, const std::vector<ModelDescriptor>& models) {
  auto path = cache_path();
  if (!path) throw kelvo_base::Error("no folder for the models cache");
  std::map<std::string, Json> providers;
  try {
    providers = read_providers(*path);
  } catch (const std::exception&) {
    // A missing or unreadable cache does not block the save: the file is then rebuilt with this
    // provider alone.
    providers.clear();
  }
  Json list = Json::array();
  for (const auto& m : models) list.push_back(kelvo_base::to_json(m));
  providers[std::string(provider)] =
      Json{{"fetched_at", now_seconds()}, {"base_url", trim_slashes(base_url)}, {"models", std::move(list)}};
  Json all = Json::object();
  for (auto& [key, value] : providers) all.get_object().insert_or_assign(key, std::move(value));
  std::error_code ec;
  // A bare file name has no parent and nothing to create. A folder that already exists leaves `ec`
  // clear.
  if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) throw kelvo_base::Error("cannot create " + path->parent_path().string() + ": " + ec.message());
  // Atomic, so that a reader never meets a half-written file.
  kelvo_base::write_file_atomic(*path, kelvo_base::to_json_pretty(Json{{"providers", std::move(all)}}));
}

// Covers bases with and without a version part. "host/v1/" gives "host/v1/models" first, while for
// plain "host" the second address, "host/v1/models", is the versioned one.
std::pair<std::string, std::string> model_discovery_urls(std::string_view base_url) {
  std::string base = trim_slashes(base_url);
  return {base + "/models", base + "/v1/models"};
}

// Looks for the host name anywhere in the lowercased address; an address that matches none counts
// as "openai".
std::string infer_provider_from_base_url(std::string_view base_url) {
  std::string lower = kelvo_base::to_ascii_lower(base_url);
  if (lower.find("api.x.ai") != std::string::npos) return "xai";
  if (lower.find("openrouter.ai") != std::string::npos) return "openrouter";
  if (lower.find("fireworks.ai") != std::string::npos) return "fireworks";
  return "openai";
}

// A missing or null "data" is an empty list, not an error. An entry without a string id fails the
// whole answer, whereas a blank or retired id just drops that entry.
std::vector<ModelDescriptor> models_from_response(std::string_view provider, std::string_view response_body) {
  Json response = kelvo_base::parse_json_marking_duplicates(response_body);
  if (has_duplicates(response)) throw kelvo_base::Error("models response has a duplicate member");
  if (!response.is_object()) throw kelvo_base::Error("models response is not an object");
  std::vector<ModelDescriptor> out;
  const Json* data = response.find("data");
  if (!data || data->is_null()) return out;
  if (!data->is_array()) throw kelvo_base::Error("models response \"data\" is not a list");
  for (const auto& entry : data->get_array()) {
    const Json* id_value = entry.find("id");
    if (!id_value || !id_value->is_string()) throw kelvo_base::Error("model entry without an id");
    std::string id(kelvo_base::trim(id_value->get_string()));
    if (id.empty() || kelvo_api::catalog::is_retired_astra_model(provider, id)) continue;
    // A catalog row is used whole; the name, context length and parameters in the answer then
    // count for nothing.
    if (const auto* row = kelvo_api::catalog::lookup_provider_model(provider, id)) {
      out.push_back(ModelDescriptor::from(*row));
      continue;
    }
    ModelDescriptor d;
    d.id = id;
    const Json* name = entry.find("name");
    d.name = name && name->is_string() ? name->get_string() : id;
    // A length that does not fit 32 bits is left out, not cut down: 4294967296 would otherwise
    // turn into 0.
    if (const Json* ctx = entry.find("context_length"); ctx && ctx->is_integer() && ctx->as_u64() && *ctx->as_u64() <= UINT32_MAX) {
      d.context_window = static_cast<std::uint32_t>(*ctx->as_u64());
    }
    bool reasoning = false;
    if (const Json* params = entry.find("supported_parameters"); params && params->is_array()) {
      for (const auto& p : params->get_array()) {
        if (p.as_str() == std::string_view("include_reasoning") || p.as_str() == std::string_view("reasoning")) reasoning = true;
      }
    }
    if (reasoning) {
      d.supported_reasoning = builtin_reasoning();
      d.default_reasoning = "medium";
    }
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// Covers one address, headers and body together. The deadline is set anew for each, so a refresh
// that tries both may wait about 16 seconds.
constexpr std::chrono::seconds kDiscoveryTimeout{8};

// Clears the flag however the task ends.
struct ClearOnExit {
  // May be null, for a caller that keeps no flag.
  std::shared_ptr<std::atomic<bool>> flag;
  ~ClearOnExit() {
    if (flag) flag->store(false);
  }
};

}  // namespace

// The strings are taken by value because the coroutine still reads them after it has been
// suspended. A failed request, a non-success status or an empty list moves on to the second
// address; a body that fails or does not parse ends the refresh.
kelvo_base::Task<void> refresh_models(std::string provider, std::string base_url, std::optional<std::string> api_key,
                                      std::shared_ptr<std::atomic<bool>> running) {
  // Declared first and so destroyed last among the locals: the flag is cleared once the client and
  // the loop's objects are gone.
  ClearOnExit clear{std::move(running)};
  auto client = kelvo_http_kit::shared_http_client();
  auto [first, second] = model_discovery_urls(base_url);
  for (const std::string& url : {first, second}) {
    kelvo_http_kit::HttpRequest request;
    request.url = url;
    if (api_key) kelvo_http_kit::HttpAuth::bearer(*api_key).apply(request);
    // One time-out for the whole exchange: a body that stalls after its
    // headers would otherwise hold the refresh, and its flag, for good.
    const auto deadline = std::chrono::steady_clock::now() + kDiscoveryTimeout;
    std::optional<kelvo_http_kit::HttpResponse> response;
    try {
      auto sending = client->send(std::move(request));
      response.emplace(co_await kelvo_base::timeout_at(deadline, std::move(sending)));
    } catch (const kelvo_base::TaskAborted&) {
      // Caught ahead of std::exception, so that an abort leaves the coroutine and is not taken for
      // a failed address.
      throw;
    } catch (const std::exception&) {
      continue;  // no list from this address: the next one is tried
    }
    if (!response->is_success()) continue;
    std::string body;
    try {
      // Uses the same deadline as the headers, so the body gets the time they left over, and at
      // most 16 MiB.
      body = co_await kelvo_base::timeout_at(deadline, response->read_all(16u << 20));
    } catch (const kelvo_base::TaskAborted&) {
      throw;
    } catch (const std::exception&) {
      co_return;  // the server answered and its list did not come: the next listing tries again
    }
    std::vector<ModelDescriptor> models;
    try {
      models = models_from_response(provider, body);
    } catch (const std::exception&) {
      co_return;  // an unreadable answer ends the refresh
    }
    // An empty list is not saved, so a list stored earlier stays in place.
    if (models.empty()) continue;
    try {
      // Stored under the base URL, not the address that answered, because cached_models compares
      // with the base.
      save_cached_models(provider, base_url, models);
    } catch (const std::exception&) {
      // the cache only spares the next start a request
    }
    co_return;
  }
}

}  // namespace kelvo_ext_openai_responses::model_cache
