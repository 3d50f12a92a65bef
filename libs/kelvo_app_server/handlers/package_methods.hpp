// "packages/*": the installed packages of the user and project scopes,
// through the package operations of the configuration library. Every
// operation is blocking file and process work, so it runs on a blocking
// worker.
#pragma once

#include "kelvo_app_server/router.hpp"

namespace kelvo_app_server::package_methods {

void register_package_methods(RpcRouter& router);

}  // namespace kelvo_app_server::package_methods
