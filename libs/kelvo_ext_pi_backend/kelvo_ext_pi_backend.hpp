// The Pi coding agent as an agent backend: its RPC channel, live sessions
// and model catalogue.
#pragma once

#include "kelvo_ext_pi_backend/backend.hpp"
#include "kelvo_ext_pi_backend/commands.hpp"
#include "kelvo_ext_pi_backend/dialog.hpp"
#include "kelvo_ext_pi_backend/events.hpp"
#include "kelvo_ext_pi_backend/export.hpp"
#include "kelvo_ext_pi_backend/line_reader.hpp"
#include "kelvo_ext_pi_backend/models.hpp"
#include "kelvo_ext_pi_backend/queue.hpp"
#include "kelvo_ext_pi_backend/rpc.hpp"
#include "kelvo_ext_pi_backend/session.hpp"
#include "kelvo_ext_pi_backend/storage.hpp"
