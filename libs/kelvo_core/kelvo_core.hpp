// Umbrella header of kelvo_core, the agent runtime.
#pragma once

#include "kelvo_core/context_artifacts.hpp"
#include "kelvo_core/event_bus.hpp"
#include "kelvo_core/fake_provider.hpp"
#include "kelvo_core/media_generation.hpp"
#include "kelvo_core/review.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/model_profiles.hpp"
#include "kelvo_core/runtime/pending_interactions.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/types.hpp"
