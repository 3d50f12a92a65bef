// Bounds for a walk of a yaml-cpp tree. yaml-cpp shares the node behind an
// alias, so a few lines can name a tree of billions of nodes ("billion
// laughs"): every walk counts the nodes it visits with aliases expanded and
// stops at a node count and a depth.
#pragma once

#include <cstddef>
#include <string>

#include "kelvo_base/error.hpp"

namespace kelvo_config {

struct YamlLimits {
  std::size_t max_nodes = 100'000;
  std::size_t max_depth = 64;
};

// Counts one more node, at `depth`, in `nodes`; throws kelvo_base::Error
// once the walk passes `limits`.
inline void count_yaml_node(std::size_t& nodes, std::size_t depth, const YamlLimits& limits = {}) {
  if (++nodes > limits.max_nodes) {
    throw kelvo_base::Error("YAML document has more than " + std::to_string(limits.max_nodes) +
                            " nodes once aliases are expanded");
  }
  if (depth > limits.max_depth) {
    throw kelvo_base::Error("YAML document nests deeper than " + std::to_string(limits.max_depth) + " levels");
  }
}

}  // namespace kelvo_config
