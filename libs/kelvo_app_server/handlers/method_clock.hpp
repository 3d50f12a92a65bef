#pragma once

#include "kelvo_base/time.hpp"

namespace kelvo_app_server::service_methods {

// The time stamps of stored records and events: the default clock, which tests replace.
inline kelvo_base::DateTime now() { return kelvo_base::default_clock()->now(); }

}  // namespace kelvo_app_server::service_methods
