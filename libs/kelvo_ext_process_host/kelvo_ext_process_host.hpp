// Process extensions: child programs that provide tools, an inference
// engine, an event sink, sub-agents and tasks over line-based JSON-RPC.
#pragma once

#include "kelvo_ext_process_host/extension.hpp"
#include "kelvo_ext_process_host/host.hpp"
#include "kelvo_ext_process_host/services.hpp"
