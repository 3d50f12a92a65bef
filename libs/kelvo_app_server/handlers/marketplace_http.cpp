/*
 * Fetches one URL synchronously by running an asynchronous HTTP exchange on a short-lived thread
 * with its own runtime. get_catalogue starts that thread, fetch does the exchange on it, and the
 * body or the exception travels back through locals of the waiting caller. install hands
 * get_catalogue to the marketplace configuration library as its getter.
 */
#include "kelvo_app_server/handlers/marketplace_http.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_config/marketplaces/source.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_app_server::marketplace_http {
namespace {

kelvo_base::Task<std::string> fetch(std::string url, std::size_t limit) {
  kelvo_http_kit::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.read_timeout = std::chrono::seconds(60);
  // A client of its own: its connection pool dies with this call's runtime.
  auto client = kelvo_http_kit::HttpClient::create(options);
  kelvo_http_kit::HttpRequest request;
  request.url = std::move(url);
  request.headers.add("user-agent", "kelvo-marketplace/0.1");
  request.headers.add("accept", "application/json");
  auto sending = client->send(std::move(request));
  kelvo_http_kit::HttpResponse response = co_await std::move(sending);
  if (!response.is_success()) {
    // A 404 gives "HTTP 404 Not Found" when the response carries that reason, and plain "HTTP 404"
    // when its reason is empty.
    std::string status = "HTTP " + std::to_string(response.status());
    if (!response.reason().empty()) status += " " + response.reason();
    throw kelvo_base::Error(status);
  }
  auto reading = response.read_all(limit);
  co_return co_await std::move(reading);
}

}  // namespace

std::string get_catalogue(const std::string& url, std::size_t limit) {
  // A thread of its own, so that a caller on another runtime's blocking pool
  // (the server's) may wait here.
  std::optional<std::string> body;
  // An exception that left the thread function would end the process, so it is stored here and
  // rethrown on the calling thread.
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      kelvo_base::RuntimeOptions options;
      options.worker_threads = 1;
      options.max_blocking_threads = 1;
      options.worker_name = "kelvo-mkt-http";
      kelvo_base::Runtime runtime(options);
      body = runtime.block_on(fetch(url, limit));
      runtime.stop();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // The thread writes body and failure by reference, so neither may be read before this join.
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*body);
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] { kelvo_config::marketplaces::set_marketplace_http_get(&get_catalogue); });
}

}  // namespace kelvo_app_server::marketplace_http
