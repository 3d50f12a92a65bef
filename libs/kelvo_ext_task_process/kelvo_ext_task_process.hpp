// Background process tasks ("process").
#pragma once

#include "kelvo_ext_task_process/process_task.hpp"
