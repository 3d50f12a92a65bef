// kelvo_extension_host: the assembly of the default extension registry, the
// engines defined here (mock, ChatGPT account, custom chat providers), the
// discovery catalogue on disk and other agents' plugin marketplaces.
#pragma once

#include "kelvo_extension_host/builtin_tools.hpp"
#include "kelvo_extension_host/codex_provider.hpp"
#include "kelvo_extension_host/config.hpp"
#include "kelvo_extension_host/custom_chat_provider.hpp"
#include "kelvo_extension_host/default_registry.hpp"
#include "kelvo_extension_host/discovery_catalog.hpp"
#include "kelvo_extension_host/marketplace.hpp"
#include "kelvo_extension_host/mock_provider.hpp"
#include "kelvo_extension_host/runtime_setup.hpp"
#include "kelvo_extension_host/tui.hpp"
