#include "kelvo_protocol/outgoing.hpp"

#include <utility>

#include "kelvo_base/json_direct.hpp"

namespace kelvo_protocol {

kelvo_base::OutgoingText outgoing_response(JsonRpcResponse response) {
  const std::size_t held = response.result ? kelvo_base::json_text_estimate(*response.result) : 0;
  return kelvo_base::outgoing_text(
      [response = std::move(response)](std::string& out, const kelvo_base::detail::JsonSpill& spill) {
        kelvo_base::write_json_direct(out, response, spill);
      },
      held);
}

kelvo_base::OutgoingText outgoing_notification(JsonRpcNotification note, std::size_t held) {
  return kelvo_base::outgoing_text(
      [note = std::move(note)](std::string& out, const kelvo_base::detail::JsonSpill&) { json_append_compact(out, note); },
      held);
}

}  // namespace kelvo_protocol
