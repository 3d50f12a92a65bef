// kelvo_extension_host: the assembly of the default extension registry and
// the engines defined here (mock, ChatGPT account, custom chat providers).
#pragma once

#include "kelvo_extension_host/builtin_tools.hpp"
#include "kelvo_extension_host/codex_provider.hpp"
#include "kelvo_extension_host/config.hpp"
#include "kelvo_extension_host/custom_chat_provider.hpp"
#include "kelvo_extension_host/default_registry.hpp"
#include "kelvo_extension_host/mock_provider.hpp"
#include "kelvo_extension_host/placeholders.hpp"
#include "kelvo_extension_host/tui.hpp"
