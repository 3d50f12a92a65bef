// The app server: request entry, the method table, the in-process client,
// the protocol contract and the notification bridge.
#pragma once

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_app_server/item_stream.hpp"
#include "kelvo_app_server/local_client.hpp"
#include "kelvo_app_server/notifications.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_app_server/workspace_registry.hpp"
