// Workflow scripts: reading their definitions and identifying their versions.
#pragma once

#include "kelvo_dynamic_workflows/approval.hpp"
#include "kelvo_dynamic_workflows/script.hpp"
