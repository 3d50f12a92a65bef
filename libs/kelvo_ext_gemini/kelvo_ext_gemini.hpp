// The Gemini provider: request mapping, schema cleaning, stream frames,
// engine and extension.
#pragma once

#include "kelvo_ext_gemini/engine.hpp"
#include "kelvo_ext_gemini/gemini_request.hpp"
#include "kelvo_ext_gemini/gemini_stream.hpp"
