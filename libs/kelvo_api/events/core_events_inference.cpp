#include "kelvo_api/events/core_events_inference.hpp"

namespace kelvo_api::events::core_events {

// Supplies the fallback model selection, naming only the backend "kelvo"; the other two strings
// stay empty.
model_ref::ModelSelection default_model_selection() { return model_ref::ModelSelection{"kelvo", "", ""}; }

}  // namespace kelvo_api::events::core_events
