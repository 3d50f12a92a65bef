// Claude Code's interactive program as an agent backend.
#pragma once

#include "kelvo_ext_claude_code_backend/backend.hpp"
#include "kelvo_ext_claude_code_backend/catalog.hpp"
#include "kelvo_ext_claude_code_backend/hooks.hpp"
#include "kelvo_ext_claude_code_backend/pane.hpp"
#include "kelvo_ext_claude_code_backend/screen.hpp"
#include "kelvo_ext_claude_code_backend/session.hpp"
#include "kelvo_ext_claude_code_backend/store.hpp"
#include "kelvo_ext_claude_code_backend/turn.hpp"
