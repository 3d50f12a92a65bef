/*
 * Turns a transcript into one blocking HTTP POST and replays the finished reply as a short queue
 * of events, so callers still see a stream. A turn runs from map_request through send_turn, which
 * gets a token, posts, checks the reply's shape and retries once on a 401, and then stream_turn
 * unpacks the payload into events. The constructor decides what the engine can do: without a base
 * URL or an API key, turns throw while model listing quietly falls back to the built-in catalog.
 * The extension class at the end carries the settings and registers an engine built from them.
 */
#include "kelvo_ext_kelvo_cloud/engine.hpp"

#include <deque>
#include <limits>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_openai_responses/engine.hpp"
#include "kelvo_http_kit/provider_metadata.hpp"
#include "kelvo_http_kit/provider_send.hpp"

namespace kelvo_ext_kelvo_cloud {

using kelvo_base::Json;
namespace ev = kelvo_api::inference_events;
namespace tr = kelvo_api::transcript;

std::string status_text(std::uint16_t status);

namespace {

// Holds events that were all computed beforehand. It owns the queue, and each event can be read
// only once.
class FixedEvents final : public kelvo_api::inference_engine::InferenceEventStream {
 public:
  explicit FixedEvents(std::deque<ev::InferenceEvent> events) : events_(std::move(events)) {}
  // Never actually waits: it pops the front event, and once the queue is empty every further call
  // yields nullopt, which marks the end of the stream.
  kelvo_base::Task<std::optional<ev::InferenceEvent>> next() override {
    if (events_.empty()) co_return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    co_return e;
  }

 private:
  std::deque<ev::InferenceEvent> events_;
};

// Absent and null both read as an empty string, so callers cannot tell them from "". Any other
// non-string type throws, which check_payload relies on to reject a document.
std::string string_member(const Json& v, std::string_view key) {
  const Json* x = v.find(key);
  if (!x || x->is_null()) return {};
  if (!x->is_string()) throw kelvo_base::Error("invalid type for `" + std::string(key) + "`, expected a string");
  return x->get_string();
}

// Absent and null count as 0. Negative numbers, non-integers and anything above 4294967295 throw,
// so the narrowing cast at the end cannot lose bits.
std::uint32_t count_member(const Json& v, std::string_view key) {
  const Json* x = v.find(key);
  if (!x || x->is_null()) return 0;
  if (!x->is_integer() || !x->as_u64() || *x->as_u64() > std::numeric_limits<std::uint32_t>::max()) {
    throw kelvo_base::Error("invalid value for `" + std::string(key) + "`, expected u32");
  }
  return static_cast<std::uint32_t>(*x->as_u64());
}

// Returns a pointer into v, not a copy, so v must outlive its use and stay unmodified. Null means
// absent or JSON null; an empty array still gives a valid pointer.
const kelvo_base::JsonArray* list_member(const Json& v, std::string_view key) {
  const Json* x = v.find(key);
  if (!x || x->is_null()) return nullptr;
  if (!x->is_array()) throw kelvo_base::Error("invalid type for `" + std::string(key) + "`, expected a sequence");
  return &x->get_array();
}

// A ResponsesPayload: checked member by member, since a wrong type makes the
// whole document unreadable.
void check_payload(const Json& payload) {
  if (!payload.is_object()) throw kelvo_base::Error("expected a map");
  string_member(payload, "id");
  if (const auto* output = list_member(payload, "output")) {
    for (const auto& item : *output) {
      if (const auto* content = list_member(item, "content")) {
        for (const auto& c : *content) string_member(c, "text");
      }
    }
  }
  // Tested by hand because only the type matters here; output_text reads the value later and
  // treats null like a missing member.
  if (const Json* t = payload.find("output_text"); t && !t->is_null() && !t->is_string()) {
    throw kelvo_base::Error("invalid type for `output_text`, expected a string");
  }
  if (const Json* u = payload.find("usage"); u && !u->is_null()) {
    for (auto k : {"input_tokens", "output_tokens", "total_tokens"}) count_member(*u, k);
  }
}

std::string output_text(const Json& payload) {
  // A non-empty top-level text wins outright. Otherwise the text of every content part is joined
  // in document order with no separator, so parts "Hel" and "lo" give "Hello".
  if (const Json* t = payload.find("output_text"); t && t->is_string() && !t->get_string().empty()) return t->get_string();
  std::string out;
  if (const auto* output = list_member(payload, "output")) {
    for (const auto& item : *output) {
      if (const auto* content = list_member(item, "content")) {
        for (const auto& c : *content) out += string_member(c, "text");
      }
    }
  }
  return out;
}

// Returns (code, message) for a failed response. An object without an error member gives two empty
// strings. A body that is not JSON, is not an object, has an error that is not an object, or has a
// non-string code or message gives an empty code and the trimmed body as the message.
std::pair<std::string, std::string> parse_error(const std::string& body) {
  try {
    Json v = kelvo_base::parse_json(body);
    if (v.is_object()) {
      const Json* e = v.find("error");
      if (!e || e->is_null()) return {"", ""};
      if (e->is_object()) return {string_member(*e, "code"), string_member(*e, "message")};
    }
  } catch (const std::exception&) {
    // a body that is not JSON is quoted as text below
  }
  return {"", std::string(kelvo_base::trim(kelvo_base::from_utf8_lossy(body)))};
}

}  // namespace

// Blank text counts as unset: "  " gives nullopt and " a " gives "a". The constructor uses this so
// that an empty setting behaves like a missing one.
std::optional<std::string> nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = kelvo_base::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Keeps transcript order and drops every other kind of item, so the result may be shorter than the
// transcript, or empty.
std::vector<std::pair<std::string, std::string>> flatten_input(std::span<const tr::TranscriptItem> transcript) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& item : transcript) {
    if (const auto* u = std::get_if<tr::UserMessage>(&item)) out.emplace_back("user", u->text);
    if (const auto* a = std::get_if<tr::AssistantMessage>(&item)) out.emplace_back("assistant", a->text);
    if (const auto* c = std::get_if<tr::ContextCompactionRecord>(&item)) out.emplace_back("summary", c->summary);
  }
  return out;
}

std::string turn_error_message(std::uint16_t status, std::string_view code, std::string_view message, std::string_view web_url) {
  std::string m(message), w(web_url), c(code);
  // The empty code must be handled first, as the other messages either match on the code or quote
  // it. An unrecognised code falls through to the last line, which shows both code and status.
  if (code.empty()) return "kelvonet error (HTTP " + status_text(status) + "): " + m;
  if (code == "invalid_token" || code == "missing_token") {
    return "kelvonet authentication failed (" + c + ": " + m + "); check KELVO_CLOUD_API_KEY";
  }
  if (code == "quota_exceeded") {
    return "kelvonet quota exceeded (" + m + "); monthly request/token limits reset at the start of the month \u2014 manage limits at " + w;
  }
  if (code == "model_not_allowed") return "kelvonet rejected the model (" + m + "); enable it for your team at " + w + "/teams under Models";
  return "kelvonet error (" + c + ", HTTP " + status_text(status) + "): " + m;
}

KelvoCloudEngine::KelvoCloudEngine(std::optional<std::string> api_key, std::optional<std::string> base_url,
                                   std::optional<std::string> web_url, std::shared_ptr<kelvo_http_kit::HttpClient> client)
    : http_(std::move(client)) {
  if (auto url = nonempty(base_url)) {
    std::string_view v(*url);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    inference_url_ = std::string(v);
  }
  web_url_ = nonempty(web_url).value_or(std::string(kDefaultWebUrl));
  // Needs web_url_ already set, so it must stay below that assignment. A null token source is how
  // the rest of the class recognises a missing key.
  if (auto key = nonempty(api_key)) token_source_ = std::make_shared<KelvoCloudTokenSource>(*key, web_url_, http_);
}

// Reuses the OpenAI mapping but copies only the listed members, so whatever else that mapping
// produces is not sent. "stream" is not on the list and therefore stays false.
Json KelvoCloudEngine::map_request(const kelvo_api::inference_request::AgentInferenceRequest& request) {
  Json base = kelvo_ext_openai_responses::OpenAiResponsesEngine::map_request(request);
  Json body{{"stream", false}};
  auto& obj = body.get_object();
  if (base.is_object()) {
    for (auto key : {"model", "input", "instructions", "max_output_tokens", "temperature", "top_p"}) {
      if (const Json* v = base.find(key)) obj.insert_or_assign(key, *v);
    }
  }
  auto pairs = flatten_input(request.transcript);
  std::string prompt;
  // A lone user message is sent bare. Anything else becomes labelled lines: user "Hi", assistant
  // "Hello", user "Bye" turn into "user: Hi\nassistant: Hello\nuser: Bye". An empty transcript
  // gives an empty prompt.
  if (pairs.size() == 1 && pairs[0].first == "user") {
    prompt = pairs[0].second;
  } else {
    std::vector<std::string> lines;
    for (const auto& [role, text] : pairs) lines.push_back(role + ": " + text);
    prompt = kelvo_base::join(lines, "\n");
  }
  // Replaces the "input" copied from the base mapping with the flattened string.
  obj.insert_or_assign("input", prompt);
  return body;
}

kelvo_api::inference_engine::InferenceCapabilities KelvoCloudEngine::capabilities() const {
  return {true, false, false, false, false, false, false, false, false};
}

kelvo_api::inference_engine::InferenceEngineMetadata KelvoCloudEngine::metadata() const {
  return kelvo_http_kit::api_key_engine_metadata("Kelvo Cloud",
                                                 "kelvonet hosted models (authenticates with a kvn_ API key exchanged for a JWT)",
                                                 "KELVO_CLOUD_API_KEY", 19, false, token_source_ != nullptr);
}

kelvo_base::Task<Json> KelvoCloudEngine::send_turn(Json body) const {
  if (!inference_url_) {
    throw kelvo_base::Error(
        "kelvonet inference URL is not configured; set KELVO_CLOUD_BASE_URL or [providers.kelvo-cloud].base_url (local dev: "
        "http://127.0.0.1:8080/v1)");
  }
  if (!token_source_) {
    throw kelvo_base::Error("Kelvo Cloud API key is missing; create one at " + web_url_ +
                            "/teams and set KELVO_CLOUD_API_KEY or configure it from the provider menu");
  }
  // The local shared_ptr keeps the token source alive across the suspensions below.
  auto source = token_source_;
  std::string url = *inference_url_ + "/responses";
  std::string token = co_await source->token();
  const std::string payload = kelvo_base::to_json_string(body);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Built anew on each attempt, since the request is moved into the fetch and the token may have
    // changed. The serialised body is the same both times.
    kelvo_http_kit::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.add("content-type", "application/json");
    request.headers.add("Authorization", "Bearer " + token, true);
    request.body = payload;
    // The size limit 16u << 20 is 16777216 bytes, or 16 MiB.
    auto response = co_await kelvo_http_kit::fetch_text(http(), std::move(request), 16u << 20,
                                                        "kelvonet request failed at " + url + ": ");
    const std::string& text = response.body;
    if (response.is_success()) {
      Json parsed;
      try {
        parsed = kelvo_base::parse_json(text);
        // Checking here lets type errors carry the same "malformed response" prefix as syntax
        // errors, and means stream_turn reads members whose types have already been verified.
        check_payload(parsed);
      } catch (const std::exception& e) {
        throw kelvo_base::Error(std::string("kelvonet returned malformed response JSON: ") + e.what());
      }
      co_return parsed;
    }
    auto [code, message] = parse_error(text);
    // Only the first 401 leads to a refresh and a second try. A 401 on attempt 2, or any other
    // failing status on either attempt, goes straight to the throw below.
    if (response.status == 401 && attempt == 1) {
      token = co_await source->refresh();
      continue;
    }
    throw kelvo_base::Error(turn_error_message(response.status, code, message, web_url_));
  }
  throw kelvo_base::Error("kelvonet request failed at " + url);
}

kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> KelvoCloudEngine::stream_turn(
    kelvo_api::inference_engine::InferenceTurnContext, kelvo_api::inference_request::AgentInferenceRequest request) const {
  Json payload = co_await send_turn(map_request(request));
  std::deque<ev::InferenceEvent> events;
  std::string text = output_text(payload);
  // An empty reply emits no text event, though the completion event still follows.
  if (!text.empty()) events.emplace_back(ev::MessageDelta{std::move(text), std::nullopt});
  if (const Json* u = payload.find("usage"); u && !u->is_null()) {
    ev::TokenUsage usage;
    usage.prompt_tokens = count_member(*u, "input_tokens");
    usage.completion_tokens = count_member(*u, "output_tokens");
    usage.total_tokens = count_member(*u, "total_tokens");
    // A usage object whose three counts are all zero is treated as no usage and emits nothing.
    if (usage.prompt_tokens || usage.completion_tokens || usage.total_tokens) {
      // The rate is set only when there were prompt tokens to measure it against; otherwise the
      // field keeps its default.
      if (usage.prompt_tokens > 0) usage.cache_hit_rate = 0.0;
      events.emplace_back(usage);
    }
  }
  std::string id = string_member(payload, "id");
  // Always queued last, with a fixed "stop" reason. An empty or missing id is passed on as
  // nullopt.
  events.emplace_back(ev::CompletionMetadata{std::string("stop"), id.empty() ? std::nullopt : std::optional<std::string>(id)});
  co_return std::make_unique<FixedEvents>(std::move(events));
}

// Falls back to the catalog when the engine is not configured, no token can be had, the request
// fails with an HttpError or a failing status, or the reply is unusable. Only HttpError is caught
// around the request itself, so other exceptions from there reach the caller.
kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> KelvoCloudEngine::list_models(std::string) const {
  auto fallback = kelvo_api::catalog::models_for_provider("kelvo-cloud", false);
  if (!inference_url_ || !token_source_) co_return fallback;
  auto source = token_source_;
  std::optional<std::string> token;
  try {
    token = co_await source->token();
  } catch (const std::exception&) {
    co_return fallback;
  }
  std::string body;
  try {
    kelvo_http_kit::HttpRequest request;
    request.url = *inference_url_ + "/models";
    request.headers.add("Authorization", "Bearer " + *token, true);
    auto response = co_await http()->send(std::move(request));
    if (!response.is_success()) co_return fallback;
    body = co_await response.read_all(16u << 20);
  } catch (const kelvo_http_kit::HttpError&) {
    co_return fallback;
  }
  std::vector<kelvo_api::inference_engine::ModelDescriptor> out;
  // One entry with a wrongly typed id discards the whole list, including entries already
  // collected, and returns the catalog instead.
  try {
    Json v = kelvo_base::parse_json(body);
    if (!v.is_object()) co_return fallback;
    if (const auto* data = list_member(v, "data")) {
      for (const auto& entry : *data) {
        std::string id = string_member(entry, "id");
        if (kelvo_base::trim(id).empty()) continue;
        auto known = std::find_if(fallback.begin(), fallback.end(), [&](const auto& d) { return d.id == id; });
        // A model the catalog knows keeps its full catalog descriptor; an unknown one gets a bare
        // descriptor with its id in the first two fields. Server order is kept.
        if (known != fallback.end()) {
          out.push_back(*known);
        } else {
          out.push_back({id, id, std::nullopt, std::nullopt, {}});
        }
      }
    }
  } catch (const std::exception&) {
    co_return fallback;
  }
  // A valid reply that yields no usable ids also counts as a failure, so an empty server list
  // never hides the catalog.
  if (out.empty()) co_return fallback;
  co_return out;
}

kelvo_api::extension::ExtensionManifest KelvoCloudExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  auto builder = ExtensionManifest::builder("kelvo-ext-kelvo-cloud-provider", "Kelvo Cloud Provider", "0.3.1")
                     .description("kelvonet hosted inference provider")
                     .provides(ProvidedService{ServiceKind::InferenceEngine, "kelvo-cloud"})
                     .network_capability(kServiceHost);
  // The secret is declared only when a key was supplied, so the manifest varies with the
  // configuration.
  if (api_key_) builder = std::move(builder).secret_capability("KELVO_CLOUD_API_KEY");
  return std::move(builder).build();
}

void KelvoCloudExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  // No client is passed, so http_ stays null and http() looks up the shared client on each use.
  builder.inference_engine(std::make_shared<KelvoCloudEngine>(api_key_, base_url_, web_url_));
}

}  // namespace kelvo_ext_kelvo_cloud
