// Provider-neutral web search: records and schema, the HTTP layer, the parse
// and render helpers, and the generic provider framework.
#pragma once

#include "kelvo_web_search/http.hpp"
#include "kelvo_web_search/parse.hpp"
#include "kelvo_web_search/provider.hpp"
#include "kelvo_web_search/records.hpp"
#include "kelvo_web_search/render.hpp"
