// Members of Pi's JSON messages, where an absent member reads as null.
#pragma once

#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_ext_pi_backend {

// The member `key` of `value`, or null when `value` is no object or lacks it.
inline const kelvo_base::Json& member(const kelvo_base::Json& value, std::string_view key) {
  static const kelvo_base::Json kNull;
  const kelvo_base::Json* found = value.is_object() ? value.find(key) : nullptr;
  return found ? *found : kNull;
}

}  // namespace kelvo_ext_pi_backend
