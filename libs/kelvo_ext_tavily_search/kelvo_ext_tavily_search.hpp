// The Tavily search provider and its "tavily_search" tool extension.
#pragma once

#include "kelvo_ext_tavily_search/tavily.hpp"
