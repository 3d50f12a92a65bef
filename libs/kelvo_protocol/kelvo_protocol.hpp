// The app-server wire protocol: the JSON-RPC envelope and the records that
// methods take and return and that notifications carry.
#pragma once

#include "kelvo_protocol/initialize.hpp"
#include "kelvo_protocol/notifications.hpp"
#include "kelvo_protocol/rpc.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_protocol/thread_events.hpp"
#include "kelvo_protocol/thread_history.hpp"
#include "kelvo_protocol/thread_state.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_protocol/methods.hpp"
