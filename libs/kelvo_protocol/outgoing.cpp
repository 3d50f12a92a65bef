/*
 * Turns responses and notifications into outgoing messages, each with an estimate of what it holds
 * while it waits. A response is measured first and then moved into a closure that writes it on
 * demand. A notification is first tried as a short text; if that fails, its cost is worked out and
 * the message itself is moved into a closure.
 */
#include "kelvo_protocol/outgoing.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "kelvo_base/json_direct.hpp"

namespace kelvo_protocol {

namespace {

// About the text of everything the response holds: a long id (a request may
// quote one of megabytes) or error costs as much as a long result.
std::size_t held_by(const JsonRpcResponse& response) {
  std::size_t held = 0;
  if (response.id) held += kelvo_base::json_text_estimate(*response.id);
  if (response.result) held += kelvo_base::json_text_estimate(*response.result);
  if (response.error) {
    held += response.error->message.size();
    if (response.error->data) held += kelvo_base::json_text_estimate(*response.error->data);
  }
  return held;
}

}  // namespace

kelvo_base::OutgoingText outgoing_response(JsonRpcResponse response) {
  // Measured before the move below, which leaves response without its contents.
  const std::size_t held = held_by(response);
  return kelvo_base::outgoing_text(
      [response = std::move(response)](std::string& out, const kelvo_base::detail::JsonSpill& spill) {
        kelvo_base::write_json_direct(out, response, spill);
      },
      held);
}

kelvo_base::OutgoingText outgoing_notification(JsonRpcNotification note, WaitingCost cost) {
  const auto append = [](const JsonRpcNotification& of, std::string& out) { json_append_compact(out, of); };
  std::string line;
  if (kelvo_base::short_text(line, [&](std::string& out, const kelvo_base::detail::JsonSpill&) { append(note, out); })) {
    return kelvo_base::OutgoingText(std::move(line));
  }
  // Stays 0 under WaitingCost::Shared. Under Text, params of about 200 bytes with a shared value
  // of 5000 count as about 5200.
  std::size_t held = 0;
  if (cost == WaitingCost::Text) {
    held = kelvo_base::json_text_estimate(note.params);
    if (note.shared) {
      held += std::visit([](const auto& value) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, kelvo_base::SharedText>) {
          return value.size();
        } else {
          return value.text_estimate();
        }
      }, note.shared->value);
    }
  }
  return kelvo_base::made_text(
      [note = std::move(note), append](std::string& out, const kelvo_base::detail::JsonSpill&) { append(note, out); },
      held);
}

}  // namespace kelvo_protocol
