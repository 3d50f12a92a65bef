// Model Context Protocol: server configuration, the streamable-HTTP and
// stdio clients, and the tools extension.
#pragma once

#include "kelvo_ext_mcp/config.hpp"
#include "kelvo_ext_mcp/http_client.hpp"
#include "kelvo_ext_mcp/startup.hpp"
#include "kelvo_ext_mcp/stdio_client.hpp"
#include "kelvo_ext_mcp/tools.hpp"
