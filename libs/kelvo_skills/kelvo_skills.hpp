// Skills: SKILL.md loading, configuration rules, the built-in skills, the
// registry of a workspace, prompt rendering and $name invocations.
#pragma once

#include "kelvo_skills/builtin.hpp"
#include "kelvo_skills/config.hpp"
#include "kelvo_skills/context_source.hpp"
#include "kelvo_skills/invocation.hpp"
#include "kelvo_skills/metadata.hpp"
#include "kelvo_skills/registry.hpp"
#include "kelvo_skills/render.hpp"
#include "kelvo_skills/workspace.hpp"
#include "kelvo_skills/yaml.hpp"
