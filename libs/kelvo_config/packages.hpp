// Installable packages: packages.json of the user and project scopes, the
// package store, manifests and resources, and the fetch from npm, git or a
// local folder.
#pragma once

#include "kelvo_config/packages/fetch.hpp"
#include "kelvo_config/packages/fsutil.hpp"
#include "kelvo_config/packages/manifest.hpp"
#include "kelvo_config/packages/ops.hpp"
#include "kelvo_config/packages/paths.hpp"
#include "kelvo_config/packages/resources.hpp"
#include "kelvo_config/packages/settings.hpp"
#include "kelvo_config/packages/snapshot.hpp"
#include "kelvo_config/packages/trust.hpp"
#include "kelvo_config/packages/update.hpp"
