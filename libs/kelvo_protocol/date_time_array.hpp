// The array form of a date-time that some protocol records carry: nine
// integers, [year, day of the year (1-366), hour, minute, second,
// nanosecond, offset hours, offset minutes, offset seconds], the offset
// parts signed alike. Fields use it through `with_codec`:
//
//   field("timestamp", &R::timestamp).with_codec(&date_time_to_array, &date_time_from_array)
#pragma once

#include <optional>

#include "kelvo_base/json.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_protocol {

kelvo_base::Json date_time_to_array(const kelvo_base::DateTime& value);
// Throws kelvo_base::JsonError when the value is not nine integers or a part
// is out of range (the offset's seconds must be zero: offsets are whole minutes).
kelvo_base::DateTime date_time_from_array(const kelvo_base::Json& value);

// The same for optional fields: absent is null, and null reads as absent.
kelvo_base::Json optional_date_time_to_array(const std::optional<kelvo_base::DateTime>& value);
std::optional<kelvo_base::DateTime> optional_date_time_from_array(const kelvo_base::Json& value);

}  // namespace kelvo_protocol
