// The runner of commands on this machine: what the runtime puts into every
// tool context it builds (command tools refuse to start a process without
// one), and what tool tests run with.
#pragma once

#include <string>

#include "kelvo_api/tools.hpp"

namespace kelvo_api::tools {

class LocalProcessRunner final : public ScopedProcessRunner {
 public:
  std::string runner_name() const override { return "local-process"; }
};

}  // namespace kelvo_api::tools
