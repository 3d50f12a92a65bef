#include "kelvo_sandbox/process_runner.hpp"
