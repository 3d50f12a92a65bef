/*
 * Builds HTTP clients, runs engine turns and image generations to their end, and checks that a
 * sender gives up after three attempts. Exceptions thrown while a turn or an image is awaited
 * become fields of the returned outcome, so a test inspects a value instead of catching. The retry
 * check takes its cases from the failure list, gives each one its own server and client, and
 * judges the outcome the caller's send function returns, together with a count of attempts.
 */
#include "kelvo_fake_model_server/provider_fixtures.hpp"

#include "kelvo_base/async.hpp"

namespace kelvo_fake_model_server {

namespace pe = kelvo_api::provider_error;

std::shared_ptr<kelvo_http_kit::HttpClient> direct_client() {
  kelvo_http_kit::HttpClientOptions direct;
  direct.use_env_proxy = false;
  return kelvo_http_kit::HttpClient::create(direct);
}

std::shared_ptr<kelvo_http_kit::HttpClient> impatient_client() {
  kelvo_http_kit::HttpClientOptions options;
  // The headers time-out case spends this once per attempt, so its three attempts take about 300
  // ms.
  options.read_timeout = std::chrono::milliseconds(100);
  options.use_env_proxy = false;
  return kelvo_http_kit::HttpClient::create(options);
}

std::vector<SendFailureCase> send_failure_cases(std::vector<SendFailureCase> extra) {
  ScriptedResponse silent;
  silent.stall_before_headers = true;
  ScriptedResponse reset;
  reset.reset_before_headers = true;
  std::vector<SendFailureCase> cases = {
      {"status 429", ScriptedResponse::text(429, "{}"), false, pe::ProviderFailureKind::RateLimited},
      {"status 500", ScriptedResponse::text(500, "{}"), false, pe::ProviderFailureKind::ServerOverloaded},
      {"reset before headers", reset, false, pe::ProviderFailureKind::Transport},
      {"headers time-out", silent, false, pe::ProviderFailureKind::Transport},
  };
  for (SendFailureCase& c : extra) cases.push_back(std::move(c));
  // Neither of the last two cases has an answer, so the tls flag alone tells them apart when the
  // target and the attempt count are chosen.
  cases.push_back({"untrusted certificate", std::nullopt, true, pe::ProviderFailureKind::Transport});
  cases.push_back({"refused connection", std::nullopt, false, pe::ProviderFailureKind::Transport});
  return cases;
}

std::vector<std::string> check_three_sends_then_exhausted(
    const std::vector<SendFailureCase>& cases, const std::function<kelvo_base::Task<TurnOutcome>(SendTarget)>& send) {
  auto certificates = make_test_certificates({"localhost"});
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  std::vector<std::string> problems;
  for (const SendFailureCase& c : cases) {
    FakeServerOptions tls;
    if (c.tls) tls = {.certificate_pem = certificates.certificate_pem, .private_key_pem = certificates.private_key_pem};
    FakeModelServer server(tls);
    // One answer per expected attempt; a case without an answer queues nothing.
    for (int i = 0; c.answer && i < 3; ++i) server.enqueue(*c.answer);
    std::size_t waits = 0;
    SendTarget target;
    target.base_url = c.answer || c.tls ? server.base_url() : "http://127.0.0.1:1";  // nothing listens on port 1
    target.client = impatient_client();
    // The counter is captured by reference and the capture lives in the closure, not in the
    // coroutine's frame, so the sender must keep this function alive until the task it returns has
    // finished.
    target.sleep = [&waits](std::chrono::milliseconds) -> kelvo_base::Task<void> {
      ++waits;
      co_return;
    };
    auto sending = send(std::move(target));
    TurnOutcome out = runtime.block_on(std::move(sending));
    server.release_stalls();
    // Attempts are counted where each case leaves a trace: a failed handshake delivers no request,
    // so connections count for TLS, and a refused connection never reaches the server, so the
    // waits between attempts count. Two waits mean 2 + 1 = 3 sends.
    const std::size_t sent = c.tls ? server.connections_accepted() : c.answer ? server.request_count() : waits + 1;
    if (sent != 3) problems.push_back(c.name + ": sent " + std::to_string(sent) + " times");
    if (!out.failure) {
      problems.push_back(c.name + ": no provider failure (" + out.error + ")");
    } else {
      if (out.failure->kind != c.kind) problems.push_back(c.name + ": another failure kind (" + out.error + ")");
      if (!out.failure->retry_budget_exhausted) problems.push_back(c.name + ": not marked exhausted");
    }
  }
  return problems;
}

std::string event_json(const kelvo_api::inference_events::InferenceEvent& event) {
  return kelvo_base::to_json_string(kelvo_base::to_json(event));
}

kelvo_base::Task<TurnOutcome> drain_turn(kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> opened,
                                         EventText text) {
  TurnOutcome out;
  try {
    auto stream = co_await std::move(opened);
    while (auto e = co_await stream->next()) out.events.push_back(text(*e));
  } catch (const std::exception& e) {
    // Events read before the exception stay in the outcome. An exception that carries no provider
    // failure sets only the error text, which the retry check reports as "no provider failure".
    out.error = e.what();
    if (const auto* f = pe::find_provider_failure(e)) out.failure = *f;
  }
  co_return out;
}

kelvo_base::Task<TurnOutcome> run_turn(std::shared_ptr<const kelvo_api::inference_engine::InferenceEngine> engine,
                                       kelvo_api::inference_request::AgentInferenceRequest request,
                                       kelvo_api::inference_engine::InferenceTurnContext context, EventText text) {
  // The engine is held here until the stream has been read.
  co_return co_await drain_turn(engine->stream_turn(std::move(context), std::move(request)), std::move(text));
}

std::vector<std::string> capability_ids(const kelvo_api::extension::ExtensionManifest& manifest) {
  std::vector<std::string> ids;
  for (const auto& c : manifest.required_capabilities) ids.push_back(c.id);
  return ids;
}

// The provider is taken by value, so the coroutine's frame shares ownership of it until the
// generation ends.
kelvo_base::Task<ImageOutcome> generate_image(std::shared_ptr<const kelvo_api::media::MediaGeneratorProvider> provider,
                                              kelvo_api::media::MediaGenerationRequest request) {
  ImageOutcome out;
  try {
    out.batch = co_await provider->generate_image(std::move(request));
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

}  // namespace kelvo_fake_model_server
