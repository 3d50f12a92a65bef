// Version control: the records (version_control/types.hpp) and the provider
// and resolver interfaces (version_control/provider.hpp).
#pragma once

#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_api/version_control/types.hpp"
