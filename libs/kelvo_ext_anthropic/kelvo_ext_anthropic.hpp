// The Anthropic Messages provider: request body, stream state, SSE turn
// driver, engine and extension.
#pragma once

#include "kelvo_ext_anthropic/anthropic_request.hpp"
#include "kelvo_ext_anthropic/anthropic_stream.hpp"
#include "kelvo_ext_anthropic/engine.hpp"
#include "kelvo_ext_anthropic/sse_turn.hpp"
