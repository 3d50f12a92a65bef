// Comparing whole configurations, apart from config.cpp so that the two
// large pieces of generated code build in parallel.
#include "kelvo_config/config.hpp"

namespace kelvo_config {

bool operator==(const Config&, const Config&) = default;

}  // namespace kelvo_config
