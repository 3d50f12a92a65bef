// A client of Chromium's remote debugging protocol over one WebSocket on
// loopback: commands by id, to the browser or to a page attached as a flat
// session; events are skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_http_kit {
class WebSocket;
}

namespace kelvo_ext_cua::browser_driver {

class CdpConnection {
 public:
  // `url` is the browser's ws:// endpoint. Throws kelvo_base::Error.
  static kelvo_base::Task<std::unique_ptr<CdpConnection>> connect(std::string url);
  explicit CdpConnection(std::unique_ptr<kelvo_http_kit::WebSocket> socket);
  ~CdpConnection();

  // The command's result; throws kelvo_base::Error with the browser's message.
  kelvo_base::Task<kelvo_base::Json> call(std::string method, kelvo_base::Json params = kelvo_base::Json::object(),
                                          std::optional<std::string> session_id = std::nullopt);
  kelvo_base::Task<void> close();

 private:
  std::unique_ptr<kelvo_http_kit::WebSocket> socket_;
  std::uint64_t next_id_ = 1;
};

}  // namespace kelvo_ext_cua::browser_driver
