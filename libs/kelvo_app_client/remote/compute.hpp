// The hosted sandbox service ("ComputeSDK") as a remote shell: scripts run
// through its HTTP API, the server build is uploaded as a transfer, and the
// app server runs as a sandbox process whose output arrives as server-sent
// events (base64 lines, so WebSocket frames survive the text stream) and
// whose input is posted in base64.
//
//   auto sandbox = compute::Compute::create("0f8fad5b-d9cb-469f-a165-70867728950e", key_source);
//   std::string out = co_await sandbox->run("uname -a");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_http_kit {
class HttpClient;
struct HttpRequest;
}  // namespace kelvo_http_kit

namespace kelvo_app_client::remote_client {
class MessageStream;
}

namespace kelvo_app_client::remote_client_stdio {
struct Payload;
}

namespace kelvo_app_client::remote_client_stdio::compute {

inline constexpr std::string_view kDefaultApi = "https://api.computesdk.com";
// Points the client at another API address (a self-hosted service, tests).
inline constexpr std::string_view kApiVariable = "KELVO_COMPUTESDK_API";

// The service's API key, read each time a request is made; none when not
// configured.
using KeySource = std::function<std::optional<std::string>()>;

// 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool is_sandbox_id(std::string_view id);

// "exec python3 -u -c '<wrapper>' '<launch line>'": runs the launch line with
// sh and turns its output into base64 lines of at most 16 KiB of output.
std::string launch_wrapper(std::string_view launch_line);

// The decoder of one process output stream.
class Events {
 public:
  // The standard-output bytes decoded from this chunk of the body. Throws
  // "Oversized ComputeSDK event", "Malformed ComputeSDK stdout", "Remote
  // Kelvo stopped: <stderr>", or the JSON, UTF-8 or base64 error.
  std::string feed(std::string_view chunk);

 private:
  void line(std::string_view text, std::string& out);

  std::string line_;
  std::string event_;
  std::string stdout_;
  std::string stderr_;
};

struct ComputeOptions {
  // The API address; kDefaultApi (or KELVO_COMPUTESDK_API) when empty.
  std::string api;
  // PEM roots trusted besides the system's (tests).
  std::string extra_root_certificates_pem;
  std::chrono::steady_clock::duration greeting = std::chrono::seconds(70);
};

class Compute {
 public:
  // Throws "Invalid ComputeSDK sandbox ID".
  static std::shared_ptr<const Compute> create(std::string_view sandbox_id, KeySource key, ComputeOptions options = {});

  const std::string& base() const noexcept { return base_; }

  // POST <base><path> with a JSON body; the JSON answer. Throws "ComputeSDK
  // <path> returned <status>", "Configure your ComputeSDK API key in Zinto",
  // the transport's error.
  kelvo_base::Task<kelvo_base::Json> post(std::string path, kelvo_base::Json body) const;
  // Runs the script ("/commands", 120 s on the service's side); its standard
  // output. Throws "Missing sandbox output" or "Sandbox setup failed: ...".
  kelvo_base::Task<std::string> run(std::string script) const;
  // Uploads the payload as a gzip tar archive and runs the install script on it.
  kelvo_base::Task<void> install(const Payload& payload, std::string install_script) const;
  // Starts the launch line as a sandbox process and gives the message stream
  // over it once it greeted. Dropping the stream stops the process.
  kelvo_base::Task<std::shared_ptr<remote_client::MessageStream>> open(std::string launch_line) const;

  // (Public for the stream's use.)
  void authorize(kelvo_http_kit::HttpRequest& request) const;
  std::shared_ptr<kelvo_http_kit::HttpClient> client() const { return client_; }

  Compute(std::string base, KeySource key, std::shared_ptr<kelvo_http_kit::HttpClient> client,
          std::chrono::steady_clock::duration greeting)
      : base_(std::move(base)), key_(std::move(key)), client_(std::move(client)), greeting_(greeting) {}

 private:
  std::string base_;
  KeySource key_;
  std::shared_ptr<kelvo_http_kit::HttpClient> client_;
  std::chrono::steady_clock::duration greeting_;
};

// The gzip-compressed tar archive holding `path` as the entry "payload".
std::string payload_archive(const std::string& path);

}  // namespace kelvo_app_client::remote_client_stdio::compute
