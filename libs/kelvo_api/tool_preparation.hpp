// Engines whose requests carry written tool definitions (the schemas, as
// text) may write them once for a tool list and reuse them. Such an engine
// also offers to write a thread's tools when the thread is created, so that
// the thread's first request finds them written instead of writing them
// while the turn waits.
#pragma once

#include <vector>

#include "kelvo_api/tool_spec.hpp"

namespace kelvo_api::inference_engine {

class PreparesTools {
 public:
  virtual ~PreparesTools() = default;
  // Writes and keeps what a request with exactly these tools would carry.
  // Only a cache warms: the requests an engine sends are the same whether
  // this ran or not. Safe to call from any thread, beside running turns;
  // never throws.
  virtual void prepare_tools(const std::vector<kelvo_api::tools::ToolSpec>& tools) const noexcept = 0;
};

}  // namespace kelvo_api::inference_engine
