// The provider-independent "web_search" tool.
#pragma once

#include "kelvo_ext_web_search/router.hpp"
