// Client-executed tool search: the model's tool_search_call items are
// answered here from the turn's tool catalogue, and a continuation request
// carries the found definitions back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/reliability.hpp"
#include "kelvo_api/tool_name_mapper.hpp"
#include "kelvo_api/tool_search_catalog.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_openai_responses/response_events.hpp"

namespace kelvo_ext_openai_responses {

struct ClientToolSearchContext {
  std::string base_url;
  std::optional<std::string> api_key;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<std::pair<std::string, std::string>> conversation_header;
  std::optional<kelvo_api::reliability::ReliabilityRequestPolicy> policy;
  kelvo_base::Json body;  // its "input" grows with every continuation
  kelvo_api::tool_search_catalog::ToolSearchCatalog catalog;
  std::map<std::string, kelvo_base::Json> definitions;  // canonical name -> definition
};

std::map<std::string, kelvo_base::Json> client_search_definitions(const kelvo_base::Json* tools,
                                                                  const kelvo_api::tool_schema::ToolNameMapper& mapper);

struct ClientSearchStep {
  std::vector<InferenceEvent> events;
  std::vector<kelvo_base::Json> added_items;
};

// Throws ProviderFailureError (Protocol).
ClientSearchStep execute_client_searches(ClientToolSearchContext& context, ResponsesStreamState& state,
                                         const std::vector<kelvo_base::Json>& calls);

}  // namespace kelvo_ext_openai_responses
