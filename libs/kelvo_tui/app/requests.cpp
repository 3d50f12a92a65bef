#include "kelvo_tui/app/requests.hpp"

namespace kelvo_tui::app {

kelvo_protocol::JsonRpcRequest make_request(std::string method, std::optional<kelvo_base::Json> params,
                                            std::optional<std::string> id) {
  kelvo_protocol::JsonRpcRequest request;
  request.id = kelvo_base::Json(id ? std::move(*id) : method);
  request.method = std::move(method);
  request.params = std::move(params);
  return request;
}

kelvo_base::Json take_result(kelvo_protocol::JsonRpcResponse response) {
  if (response.error) {
    throw kelvo_base::Error(response.error->message + " (" + std::to_string(response.error->code) + ")");
  }
  if (!response.result || response.result->is_null()) throw kelvo_base::Error("missing result");
  return std::move(*response.result);
}

}  // namespace kelvo_tui::app
