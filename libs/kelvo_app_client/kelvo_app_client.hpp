// App clients: the interface front ends use to reach an app server.
#pragma once

#include "kelvo_app_client/app_client.hpp"
