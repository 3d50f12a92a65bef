// Pi's queue modes: how its queued steering and follow-up messages are
// delivered.
#pragma once

#include <string>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_ext_pi_backend/rpc.hpp"

namespace kelvo_ext_pi_backend::queue {

kelvo_base::Task<kelvo_api::backend::BackendQueueModes> modes(Rpc& rpc, std::string session_id);
// Sends the steering mode, then the follow-up mode (each only when set),
// then reads the modes back.
kelvo_base::Task<kelvo_api::backend::BackendQueueModes> set_modes(Rpc& rpc, std::string session_id,
                                                                  kelvo_api::backend::BackendQueueModesUpdate update);

}  // namespace kelvo_ext_pi_backend::queue
