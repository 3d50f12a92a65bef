// The checked yaml-cpp tree under the JSON mapping, for readers in this
// library that need a scalar's text as written. Only .cpp files include it:
// yaml-cpp stays out of the public headers.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string_view>

#include "kelvo_skills/yaml.hpp"

namespace kelvo_skills::yaml::detail {

// Parses the first document and walks it once under `limits`, refusing
// duplicate keys and non-scalar keys. Throws kelvo_base::Error.
YAML::Node load_checked(std::string_view text, const Limits& limits = {});

// Whether a scalar was written plain (untagged and unquoted), so that the
// core schema decides its type.
bool is_plain(const YAML::Node& scalar);

// The core-schema value of one scalar node.
kelvo_base::Json scalar_to_json(const YAML::Node& scalar);

}  // namespace kelvo_skills::yaml::detail
