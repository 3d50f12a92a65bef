// The process runner the runtime puts into every tool context: command tools
// require one to be present before they start a process on this machine.
#pragma once

#include <string>

#include "kelvo_api/tools.hpp"

namespace kelvo_sandbox {

class LocalProcessRunner final : public kelvo_api::tools::ScopedProcessRunner {
 public:
  std::string runner_name() const override { return "local-process"; }
};

}  // namespace kelvo_sandbox
