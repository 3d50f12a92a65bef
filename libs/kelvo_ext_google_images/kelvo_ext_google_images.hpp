// The Gemini image generator and its extension.
#pragma once

#include "kelvo_ext_google_images/google_images.hpp"
