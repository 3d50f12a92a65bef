// App clients: the interface front ends use to reach an app server.
#pragma once

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_app_client/agent_node/tls.hpp"
#include "kelvo_app_client/remote/pairing.hpp"
#include "kelvo_app_client/remote/pairing_ui.hpp"
#include "kelvo_app_client/remote/server_options.hpp"
#include "kelvo_app_client/remote/token.hpp"
#include "kelvo_app_client/remote_client.hpp"
