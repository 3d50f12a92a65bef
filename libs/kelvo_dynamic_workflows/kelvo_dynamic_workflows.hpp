// Workflow scripts: reading their definitions, identifying their versions,
// the checkpoint and agent-result files of their runs, the planning of
// their agents and the transitions of a running workflow.
#pragma once

#include "kelvo_dynamic_workflows/approval.hpp"
#include "kelvo_dynamic_workflows/script.hpp"
#include "kelvo_dynamic_workflows/store.hpp"
#include "kelvo_dynamic_workflows/execution/plan.hpp"
#include "kelvo_dynamic_workflows/execution/records.hpp"
#include "kelvo_dynamic_workflows/execution/state.hpp"
#include "kelvo_dynamic_workflows/execution.hpp"
#include "kelvo_dynamic_workflows/execution/executor.hpp"
#include "kelvo_dynamic_workflows/execution/script_stack.hpp"
#include "kelvo_dynamic_workflows/runner.hpp"
