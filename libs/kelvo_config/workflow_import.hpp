// Other coding agents' setups found in a repository, offered as redacted
// import items.
#pragma once

#include "kelvo_config/workflow_import/helpers.hpp"
#include "kelvo_config/workflow_import/scanner.hpp"
