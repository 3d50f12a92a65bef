// The hosted kelvo-cloud provider: engine, extension and token exchange.
#pragma once

#include "kelvo_ext_kelvo_cloud/engine.hpp"
#include "kelvo_ext_kelvo_cloud/token_source.hpp"
