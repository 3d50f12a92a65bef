// Small fixtures and events the runner's tests build their cases from.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_evals/kelvo_evals.hpp"

namespace kelvo_evals::runner::test_fixtures {

// A fixture "r" with these tags and nothing else.
inline fixture::EvalFixture tagged(std::vector<std::string> tags) {
  fixture::EvalFixture f;
  f.id = "r";
  f.tags = std::move(tags);
  return f;
}

// A request to call `tool`.
inline kelvo_api::events::KelvoEvent requested(std::string tool) {
  kelvo_api::events::core_events::ToolCallRequested e;
  e.tool_name = std::move(tool);
  return kelvo_api::events::make_event<kelvo_api::events::EventKind::ToolCallRequested>(std::move(e));
}

}  // namespace kelvo_evals::runner::test_fixtures
