// YAML documents (front matter, agent metadata sidecars) as JSON values.
//
// yaml-cpp shares the node behind an alias, so a small document can name a
// huge tree ("billion laughs"); the mapping counts every node it visits with
// aliases expanded and stops at a node count and a depth. A mapping that
// names one key twice fails, an alias of a key counting as that key.
#pragma once

#include <cstddef>
#include <string_view>

#include "kelvo_base/json.hpp"
#include "kelvo_config/yaml_limits.hpp"

namespace kelvo_skills::yaml {

using Limits = kelvo_config::YamlLimits;

// The first document of `text` as JSON, plain scalars typed by the YAML 1.2
// core schema (null, booleans, integers, floats; infinities and NaN stay
// text, which JSON cannot hold) and quoted ones kept as strings. An empty
// document is null. Throws kelvo_base::Error on invalid YAML, a duplicate
// key, a key that is not a scalar, or a tree beyond the limits.
kelvo_base::Json to_json(std::string_view text, const Limits& limits = {});

}  // namespace kelvo_skills::yaml
