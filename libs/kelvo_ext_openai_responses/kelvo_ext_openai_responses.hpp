// The Responses-API providers: dialects, request mapping, the response
// event mapping, the SSE transport, the engine and its extension.
#pragma once

#include "kelvo_ext_openai_responses/client_search.hpp"
#include "kelvo_ext_openai_responses/computer.hpp"
#include "kelvo_ext_openai_responses/dialects.hpp"
#include "kelvo_ext_openai_responses/engine.hpp"
#include "kelvo_ext_openai_responses/model_cache.hpp"
#include "kelvo_ext_openai_responses/native_compaction.hpp"
#include "kelvo_ext_openai_responses/openrouter.hpp"
#include "kelvo_ext_openai_responses/request_mapping.hpp"
#include "kelvo_ext_openai_responses/response_events.hpp"
#include "kelvo_ext_openai_responses/response_websocket.hpp"
#include "kelvo_ext_openai_responses/transport.hpp"
#include "kelvo_ext_openai_responses/turn_state.hpp"
