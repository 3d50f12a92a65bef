// Plugin marketplaces: marketplaces.json with its built-in defaults, the
// sources catalogues come from, catalogue reads and refreshes, and the
// plugin cache.
#pragma once

#include "kelvo_config/marketplaces/cache.hpp"
#include "kelvo_config/marketplaces/fetch.hpp"
#include "kelvo_config/marketplaces/source.hpp"
#include "kelvo_config/marketplaces/store.hpp"
