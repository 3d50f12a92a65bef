// "marketplaces/*" and "plugins/*": plugin marketplaces and the plugins
// installed from them, over the marketplace store of the configuration
// library and the catalogue normalisers of the extension host. Every
// request loads marketplaces.json afresh on a blocking worker.
#pragma once

#include "kelvo_app_server/router.hpp"

namespace kelvo_app_server::marketplace_methods {

void register_marketplace_methods(RpcRouter& router);

}  // namespace kelvo_app_server::marketplace_methods
