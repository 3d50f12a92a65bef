// Random (version 4) UUIDs in their hyphenated lower-case text form,
// "0f8fad5b-d9cb-469f-a165-70867728950e".
#pragma once

#include <string>
#include <string_view>

namespace kelvo_base {

// A new version 4 UUID from the operating system's random source. Safe to
// call from any thread and after fork(): a forked child never repeats an id
// of its parent.
std::string new_uuid_v4();

// Whether `text` is a UUID in the 8-4-4-4-12 hyphenated hex form, of any
// version, hex digits in either case.
bool is_uuid(std::string_view text) noexcept;

}  // namespace kelvo_base
