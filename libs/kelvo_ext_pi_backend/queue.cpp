/*
 * Reads and changes Pi's queue modes over the RPC channel. A change is sent as separate commands,
 * and the result comes from a fresh state query, so callers get what Pi reports rather than what
 * they asked for.
 */
#include "kelvo_ext_pi_backend/queue.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_ext_pi_backend::queue {

using kelvo_api::backend::BackendQueueModes;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

Json mode_command(const char* type, kelvo_api::backend::queue::BackendQueueMode mode) {
  return Json{{"type", type}, {"mode", kelvo_base::to_json(mode)}};
}

}  // namespace

Task<BackendQueueModes> modes(Rpc& rpc, std::string session_id) {
  auto asking = rpc.request(Json{{"type", "get_state"}});
  Json state = co_await std::move(asking);
  const std::string* id = string_member(state, "sessionId");
  // The state describes whichever session the process has open, so the id is checked before its
  // modes are attributed to the caller's session.
  if (!id || *id != session_id) throw Error("Pi reported queue modes for a different session");
  try {
    co_return kelvo_base::from_json<BackendQueueModes>(state);
  } catch (const std::exception&) {
    kelvo_base::rethrow_with_context("Pi did not report valid queue modes");
  }
}

Task<BackendQueueModes> set_modes(Rpc& rpc, std::string session_id,
                                  kelvo_api::backend::BackendQueueModesUpdate update) {
  // Each command is awaited before the next is sent. If the second fails, the exception skips the
  // read back and the first change is not undone.
  if (update.steering_mode) {
    auto setting = rpc.request(mode_command("set_steering_mode", *update.steering_mode));
    co_await std::move(setting);
  }
  if (update.follow_up_mode) {
    auto setting = rpc.request(mode_command("set_follow_up_mode", *update.follow_up_mode));
    co_await std::move(setting);
  }
  auto reading = modes(rpc, std::move(session_id));
  co_return co_await std::move(reading);
}

}  // namespace kelvo_ext_pi_backend::queue
