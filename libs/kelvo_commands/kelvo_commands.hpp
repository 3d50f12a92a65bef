// Slash commands: command files, the registry, expansion with includes and
// skill bindings, workflow scripts as commands and the built-in commands.
#pragma once

#include "kelvo_commands/builtins.hpp"
#include "kelvo_commands/expand.hpp"
#include "kelvo_commands/frontmatter.hpp"
#include "kelvo_commands/loader.hpp"
#include "kelvo_commands/registry.hpp"
#include "kelvo_commands/spec.hpp"
#include "kelvo_commands/template.hpp"
#include "kelvo_commands/workflows.hpp"
#include "kelvo_commands/workspace.hpp"
