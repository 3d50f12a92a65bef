#pragma once

#include "kelvo_ext_openrouter/extension.hpp"
