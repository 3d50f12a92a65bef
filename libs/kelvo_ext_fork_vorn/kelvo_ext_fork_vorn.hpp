// Copy-on-write workspace forks through vorn.
#pragma once

#include "kelvo_ext_fork_vorn/vorn.hpp"
