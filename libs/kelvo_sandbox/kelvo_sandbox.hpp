// Process runners for tool commands.
#pragma once

#include "kelvo_sandbox/process_runner.hpp"
