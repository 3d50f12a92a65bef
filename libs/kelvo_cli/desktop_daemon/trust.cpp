#include "kelvo_cli/desktop_daemon/trust.hpp"

#include <iostream>
#include <optional>
#include <utility>

#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo::desktop_daemon {

namespace {

using kelvo_base::Json;

kelvo_protocol::JsonRpcRequest trust_request(std::string method, Json params) {
  kelvo_protocol::JsonRpcRequest request;
  request.id = Json(method);
  request.method = std::move(method);
  request.params = std::move(params);
  return request;
}

}  // namespace

kelvo_base::Task<void> ask_workspace_trust(std::shared_ptr<kelvo_app_client::AppClient> client,
                                           std::filesystem::path project, AskTrust ask) {
  auto reading = client->send_request(trust_request("workspace/trust/read", Json{{"path", project.string()}}));
  kelvo_protocol::JsonRpcResponse read = co_await std::move(reading);
  if (read.error || !read.result || !read.result->is_object()) {
    std::cerr << "Could not ask whether the hooks of " << project.string()
              << " may run: " << (read.error ? read.error->message : std::string("no answer")) << "\n";
    co_return;
  }
  const Json* hooks = read.result->find("hooksFile");
  const Json* trusted = read.result->find("trusted");
  const Json* folder = read.result->find("path");
  if (!hooks || !hooks->is_string() || !folder || !folder->is_string()) co_return;
  if (trusted && trusted->is_bool() && trusted->get_bool()) co_return;

  std::string problem;
  for (;;) {
    auto [answers, answered] = kelvo_base::unbounded_channel<bool>();
    auto answer = [answers](bool yes) mutable { answers.send(yes); };
    ask(folder->get_string(), hooks->get_string(), problem, std::move(answer));
    std::optional<bool> got = co_await answered.recv();
    // "Not now" records nothing: the folder is asked about at its next open.
    if (!got || !*got) co_return;
    auto setting = client->send_request(
        trust_request("workspace/trust/set", Json{{"path", folder->get_string()}, {"trusted", true}}));
    kelvo_protocol::JsonRpcResponse set = co_await std::move(setting);
    if (!set.error) co_return;
    problem = "Could not trust this folder: " + set.error->message;
    std::cerr << problem << "\n";
  }
}

}  // namespace kelvo::desktop_daemon
