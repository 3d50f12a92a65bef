// The payload records of the domain events (module domain_events), by
// family. Include the family header alone where only one family is needed.
#pragma once

#include "kelvo_api/events/domain_events_documents.hpp"
#include "kelvo_api/events/domain_events_remote.hpp"
#include "kelvo_api/events/domain_events_reviews.hpp"
#include "kelvo_api/events/domain_events_teams.hpp"
#include "kelvo_api/events/domain_events_tools.hpp"
