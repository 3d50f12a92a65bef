/*
 * Joins automation id and whole-second schedule time, so instants within one second share a key.
 */
#include "kelvo_api/automations.hpp"

namespace kelvo_api::automations {

std::string occurrence_key(std::string_view automation_id, const kelvo_base::DateTime& scheduled_for) {
  return std::string(automation_id) + ":" + std::to_string(scheduled_for.unix_seconds());
}

}  // namespace kelvo_api::automations
