// The OpenAI image generator and its extension.
#pragma once

#include "kelvo_ext_openai_images/openai_images.hpp"
