// The built-in coding tools: the tool workspace and its path rules, the
// workspace backends (local disk, remote runner), the tool set contributor
// and the tools it installs.
#pragma once

#include "kelvo_tools/backend.hpp"
#include "kelvo_tools/command_shell.hpp"
#include "kelvo_tools/exec/remote.hpp"
#include "kelvo_tools/exec/session.hpp"
#include "kelvo_tools/files.hpp"
#include "kelvo_tools/hunk_output.hpp"
#include "kelvo_tools/runner_backend.hpp"
#include "kelvo_tools/tool_set.hpp"
#include "kelvo_tools/view_image.hpp"
#include "kelvo_tools/workspace.hpp"
