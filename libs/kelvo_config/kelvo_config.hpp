// kelvo_config: the configuration directory, config.toml and its sections,
// the KELVO_ environment overlay, the resolvers of effective settings and
// the write-back of changed settings.
#pragma once

#include "kelvo_config/config.hpp"
#include "kelvo_config/cua.hpp"
#include "kelvo_config/dynamic_workflows.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_config/foreign_sections.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/overlay.hpp"
#include "kelvo_config/providers.hpp"
#include "kelvo_config/runtime.hpp"
#include "kelvo_config/search.hpp"
#include "kelvo_config/sections.hpp"
#include "kelvo_config/skill_roots.hpp"
#include "kelvo_config/storage.hpp"
#include "kelvo_config/toml_record.hpp"
#include "kelvo_config/toml_text.hpp"
#include "kelvo_config/tools.hpp"
