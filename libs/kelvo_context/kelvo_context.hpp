// Context for a turn beyond the coding tools: the code-index provider, the
// retrieval router and the entry-point planner.
#pragma once

#include "kelvo_context/code_index.hpp"
#include "kelvo_context/entrypoint.hpp"
#include "kelvo_context/retrieval_router.hpp"
#include "kelvo_context/routines.hpp"
