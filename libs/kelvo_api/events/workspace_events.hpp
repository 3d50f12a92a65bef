// The payload records of the workspace events (module workspace_events), by
// family. Include the family header alone where only one family is needed.
#pragma once

#include "kelvo_api/events/workspace_events_changes.hpp"
#include "kelvo_api/events/workspace_events_media.hpp"
#include "kelvo_api/events/workspace_events_plan_reviews.hpp"
#include "kelvo_api/events/workspace_events_subagents.hpp"
#include "kelvo_api/events/workspace_events_turns.hpp"
