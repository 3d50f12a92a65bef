#pragma once

#include "kelvo_ext_xai/extension.hpp"
#include "kelvo_ext_xai/provider.hpp"
