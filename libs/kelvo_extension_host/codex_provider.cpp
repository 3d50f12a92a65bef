#include "kelvo_extension_host/codex_provider.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/cli_identity.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_codex_auth/codex_auth.hpp"
#include "kelvo_ext_openai_responses/engine.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_extension_host::codex_provider {

namespace ie = kelvo_api::inference_engine;
namespace ext = kelvo_api::extension;
namespace auth = kelvo_codex_auth;
using kelvo_ext_openai_responses::OpenAiResponsesEngine;

namespace {

std::string missing_auth_message() {
  return "codex auth is missing; run `" + kelvo_api::cli_identity::auth_login_command("codex") + "`";
}

bool blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

// The most of a token service's answer that is read.
constexpr std::size_t kMaxTokenAnswerBytes = std::size_t{1} << 20;

bool access_is_fresh(const auth::Tokens& tokens, std::int64_t now) {
  return !blank(tokens.access) && tokens.expires > now + kRefreshMarginMs;
}

// Refreshes of one process wait for each other, so that a refresh token is
// spent once; the file lock does the same across processes.
kelvo_base::AsyncMutex& refresh_mutex() {
  static kelvo_base::AsyncMutex mutex;
  return mutex;
}

// An exclusive flock on "<auth dir>/codex.json.lock", held while alive.
class RefreshFileLock {
 public:
  explicit RefreshFileLock(int fd) noexcept : fd_(fd) {}
  RefreshFileLock(RefreshFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RefreshFileLock(const RefreshFileLock&) = delete;
  RefreshFileLock& operator=(const RefreshFileLock&) = delete;
  RefreshFileLock& operator=(RefreshFileLock&&) = delete;
  ~RefreshFileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

  static RefreshFileLock acquire(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path path = dir / "codex.json.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      kelvo_base::Error error(kelvo_base::os_error_message(errno));
      throw std::move(error.context("lock " + path.string()));
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      kelvo_base::Error error(kelvo_base::os_error_message(saved));
      throw std::move(error.context("lock " + path.string()));
    }
    return RefreshFileLock(fd);
  }

 private:
  int fd_;
};

// The blocking half of taking the file lock, for the blocking pool.
struct LockAcquirer {
  std::filesystem::path dir;
  RefreshFileLock operator()() const { return RefreshFileLock::acquire(dir); }
};
LockAcquirer acquire_lock_in(std::filesystem::path dir) { return LockAcquirer{std::move(dir)}; }

std::string form_body(const std::string& refresh) {
  return "grant_type=refresh_token&refresh_token=" + auth::percent_encode(refresh) +
         "&client_id=" + auth::percent_encode(auth::kClientId);
}

// The rules that depend only on the dialect and model, without a key: those
// of the ChatGPT backend, whatever URL a test points the engine at.
const OpenAiResponsesEngine& rules_engine() {
  static const std::shared_ptr<OpenAiResponsesEngine> engine =
      OpenAiResponsesEngine::new_with_config(std::nullopt, "codex", kCodexBackendUrl);
  return *engine;
}

}  // namespace

CodexOAuthInferenceEngine::CodexOAuthInferenceEngine(CodexEngineOptions options) : options_(std::move(options)) {}

std::string CodexOAuthInferenceEngine::token_url() const {
  if (!options_.token_url.empty()) return options_.token_url;
  // The service the tokens came from: a sign-in against a stand-in service
  // must refresh there too. The refresh token travels in the request.
  std::string issuer = auth::issuer_url();
  auth::check_issuer_url(issuer);
  return issuer + "/oauth/token";
}

std::filesystem::path CodexOAuthInferenceEngine::auth_dir() const {
  return options_.auth_dir ? *options_.auth_dir : auth::Store::default_auth_dir();
}

std::string CodexOAuthInferenceEngine::id() const { return "codex"; }

ie::InferenceCapabilities CodexOAuthInferenceEngine::capabilities() const {
  ie::InferenceCapabilities caps{true, true, true, true, true, true, true, true, false};
  return caps;
}

ie::InferenceEngineMetadata CodexOAuthInferenceEngine::metadata() const {
  ie::InferenceEngineMetadata metadata;
  metadata.display_name = "Codex";
  metadata.description = "ChatGPT account provider for Codex models";
  metadata.auth_label = "ChatGPT Plus/Pro";
  metadata.sort_order = 10;
  metadata.recommended = true;
  metadata.auth_type = kelvo_api::inference_request::ProviderAuthType::OAuth;
  try {
    metadata.authenticated = auth::Store(auth_dir()).has_tokens();
  } catch (const std::exception&) {
    metadata.authenticated = false;  // an unreadable store is no sign-in
  }
  return metadata;
}

kelvo_base::Task<std::vector<ie::ModelDescriptor>> CodexOAuthInferenceEngine::list_models(std::string) const {
  co_return kelvo_api::catalog::models_for_codex(false);
}

bool CodexOAuthInferenceEngine::tool_result_image_input(std::string_view model_id) const {
  return rules_engine().tool_result_image_input(model_id);
}

std::optional<std::chrono::seconds> CodexOAuthInferenceEngine::prompt_cache_lifetime(
    const ie::AgentInferenceRequest& request) const {
  return rules_engine().prompt_cache_lifetime(request);
}

bool CodexOAuthInferenceEngine::requires_native_compaction() const { return true; }

kelvo_base::Task<std::shared_ptr<OpenAiResponsesEngine>> CodexOAuthInferenceEngine::codex_responses_engine() const {
  const std::filesystem::path dir = auth_dir();
  const auth::Store store(dir);
  auth::Tokens tokens = store.load();
  if (blank(tokens.refresh) && blank(tokens.access)) throw kelvo_base::Error(missing_auth_message());

  if (!access_is_fresh(tokens, auth::now_millis())) {
    // Awaited tasks are made in statements of their own: g++ 12 destroys
    // temporaries of a co_await expression twice.
    auto locking = refresh_mutex().lock();
    kelvo_base::AsyncMutexGuard in_process = co_await std::move(locking);
    auto acquiring = kelvo_base::spawn_blocking(acquire_lock_in(dir));
    RefreshFileLock across_processes = co_await std::move(acquiring);
    // Another turn or process may have refreshed while this one waited.
    tokens = store.load();
    if (!access_is_fresh(tokens, auth::now_millis())) {
      if (blank(tokens.refresh)) throw kelvo_base::Error(missing_auth_message());
      kelvo_http_kit::HttpRequest request;
      request.method = "POST";
      request.url = token_url();
      request.headers.add("content-type", "application/x-www-form-urlencoded");
      request.body = form_body(tokens.refresh);
      // A token service that never answers, or trickles its answer, must not
      // hold the turn for ever: the sign-in's own exchange waits as long.
      const std::chrono::milliseconds patience = options_.token_timeout
                                                     ? *options_.token_timeout
                                                     : kelvo_http_kit::timeout_from_env("KELVO_CODEX_TOKEN_TIMEOUT_MS",
                                                                                        std::chrono::seconds(30));
      kelvo_http_kit::HttpClientOptions client_options;
      client_options.connect_timeout = patience;
      const std::shared_ptr<kelvo_http_kit::HttpClient> client =
          options_.client ? options_.client : kelvo_http_kit::HttpClient::create(client_options);
      kelvo_http_kit::HttpSendOptions send_options;
      send_options.response_headers_timeout = patience;
      std::optional<kelvo_http_kit::HttpResponse> answered;
      try {
        auto sending = client->send(std::move(request), send_options);
        answered = co_await std::move(sending);
      } catch (const kelvo_http_kit::HttpError& error) {
        throw kelvo_http_kit::HttpError(error.kind(), std::string("codex token request failed: ") + error.what());
      }
      kelvo_http_kit::HttpResponse& response = *answered;
      // The service's answer is echoed into the error when it refuses: the
      // tokens this request carried never are, and the answer is quoted as
      // an excerpt (a token answer is small; a huge one is refused unread).
      const std::vector<std::string> secrets{tokens.refresh, tokens.access};
      const std::string status = std::to_string(response.status()) + " " + response.reason();
      std::string raw;
      bool too_slow = false;
      try {
        auto reading = kelvo_base::timeout(patience, response.read_all(kMaxTokenAnswerBytes));
        raw = co_await std::move(reading);
      } catch (const kelvo_http_kit::HttpError& error) {
        throw kelvo_http_kit::HttpError(error.kind(), "codex token request failed: " + status + ": " + error.what());
      } catch (const kelvo_base::TimeoutError&) {
        too_slow = true;
      }
      if (too_slow) {
        throw kelvo_http_kit::HttpError(kelvo_http_kit::HttpErrorKind::Timeout,
                                        "codex token request failed: " + status + ": the answer did not end within " +
                                            std::to_string(patience.count()) + "ms");
      }
      const std::string body = kelvo_base::from_utf8_lossy(raw);
      if (!response.is_success()) {
        throw kelvo_base::Error("codex token request failed: " + status + " " +
                                auth::redacted_body_excerpt(kelvo_base::trim(body), secrets));
      }
      std::optional<auth::TokenResponse> answer;
      try {
        answer = auth::parse_token_response(body);
      } catch (const std::exception& error) {
        throw kelvo_base::Error(kelvo_api::provider_error::scrub_secrets(error.what(), secrets, 2000));
      }
      auth::Tokens fresh = auth::tokens_from_response(std::move(*answer));
      // An answer without a refresh token or account id keeps the stored ones.
      if (fresh.refresh.empty()) fresh.refresh = tokens.refresh;
      if (fresh.account_id.empty()) fresh.account_id = tokens.account_id;
      store.save(fresh);
      tokens = std::move(fresh);
    }
  }

  std::vector<std::pair<std::string, std::string>> headers{{"originator", "kelvo"}, {"User-Agent", "kelvo/0.1.0"}};
  if (std::optional<std::string> account = auth::non_empty(std::string(kelvo_base::trim(tokens.account_id)))) {
    headers.emplace_back("ChatGPT-Account-Id", *account);
  }
  co_return OpenAiResponsesEngine::new_with_config(tokens.access, "codex", options_.backend_url, {},
                                                   std::move(headers));
}

kelvo_base::Task<std::optional<ie::InferenceEventStreamPtr>> CodexOAuthInferenceEngine::compact_turn(
    ie::InferenceTurnContext context, ie::AgentInferenceRequest request) const {
  auto building = codex_responses_engine();
  std::shared_ptr<OpenAiResponsesEngine> engine = co_await std::move(building);
  auto compacting = engine->compact_turn(std::move(context), std::move(request));
  co_return co_await std::move(compacting);
}

kelvo_base::Task<ie::InferenceEventStreamPtr> CodexOAuthInferenceEngine::stream_turn(
    ie::InferenceTurnContext context, ie::AgentInferenceRequest request) const {
  auto building = codex_responses_engine();
  std::shared_ptr<OpenAiResponsesEngine> engine = co_await std::move(building);
  auto streaming = engine->stream_turn(std::move(context), std::move(request));
  co_return co_await std::move(streaming);
}

ext::ExtensionManifest CodexOAuthProviderExtension::manifest() const {
  return ext::ExtensionManifest::builder("kelvo-ext-codex-oauth-provider", "Codex OAuth Provider", "0.1.0")
      .description("Codex provider backed by ChatGPT OAuth")
      .provides({ext::ServiceKind::InferenceEngine, "codex"})
      .build();
}

void CodexOAuthProviderExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  builder.inference_engine(std::make_shared<CodexOAuthInferenceEngine>());
}

}  // namespace kelvo_extension_host::codex_provider
