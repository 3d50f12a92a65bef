// The JSON-lines export's time text.
#pragma once

#include <cstdint>
#include <string>

namespace kelvo_usage_analytics {

// RFC 3339 in UTC with the milliseconds as a fraction without trailing zeros
// ("1970-01-01T00:00:01.5Z"); the epoch for instants out of range, and the
// empty text for years outside 0 to 9999.
std::string rfc3339(std::int64_t ms);

}  // namespace kelvo_usage_analytics
