/*
 * Answers the tool searches that a response asks the client to run. client_search_definitions
 * prepares the lookup table by canonical name; execute_client_searches then extends the request's
 * input with the response's own items, followed by one tool_search_output for each call. What is
 * added to the input is returned in the step as well, next to the events to report. Bad arguments,
 * a call without an id or a found tool without a definition end in a protocol failure.
 */
#include "kelvo_ext_openai_responses/client_search.hpp"

#include "kelvo_api/provider_error.hpp"

namespace kelvo_ext_openai_responses {

using kelvo_base::Json;
namespace pe = kelvo_api::provider_error;

namespace {

[[noreturn]] void fail(std::string message) {
  throw pe::ProviderFailureError(pe::ProviderFailure::make(pe::ProviderFailureKind::Protocol, std::move(message)));
}

// Takes the arguments by name or by position: {"query":"git","limit":3} and ["git",3] both give
// ("git", 3), and ["git"] gives ("git", 10). A null pointer is treated as JSON null and refused.
// The query is returned as a copy because query and limit point into the local args.
std::pair<std::string, std::size_t> read_arguments(const Json* arguments) {
  Json args = arguments ? *arguments : Json(nullptr);
  const Json* query = nullptr;
  const Json* limit = nullptr;
  if (args.is_object()) {
    query = args.find("query");
    limit = args.find("limit");
    if (!query) fail("invalid client tool-search arguments: missing field `query`");
  } else if (args.is_array() && !args.empty() && args.size() <= 2) {
    query = &args.get_array()[0];
    if (args.size() == 2) limit = &args.get_array()[1];
  } else {
    fail("invalid client tool-search arguments: invalid type: " + args.describe() + ", expected struct ClientSearchArguments");
  }
  if (!query->is_string()) fail("invalid client tool-search arguments: invalid type: " + query->describe() + ", expected a string");
  std::size_t n = 10;
  // A missing or null limit keeps the default of 10; a negative or fractional one is refused
  // rather than rounded.
  if (limit && !limit->is_null()) {
    if (!limit->is_integer() || !limit->as_u64()) {
      fail("invalid client tool-search arguments: invalid value: " + limit->describe() + ", expected usize");
    }
    n = static_cast<std::size_t>(*limit->as_u64());
  }
  return {query->get_string(), n};
}

}  // namespace

std::map<std::string, Json> client_search_definitions(const Json* tools, const kelvo_api::tool_schema::ToolNameMapper& mapper) {
  std::map<std::string, Json> out;
  if (!tools || !tools->is_array()) return out;
  for (const auto& entry : tools->get_array()) {
    if (!entry.is_object()) continue;
    const Json* name = entry.find("name");
    if (!name || !name->is_string()) continue;
    Json copy = entry;
    // Removed from the copy alone: the definition sent back with a search result lacks the marker,
    // while the request's tools list stays as it was.
    copy.get_object().shift_remove("defer_loading");
    // If two entries map to the same canonical name, the later one replaces the earlier.
    out[mapper.canonical_name(name->get_string())] = std::move(copy);
  }
  return out;
}

ClientSearchStep execute_client_searches(ClientToolSearchContext& context, ResponsesStreamState& state,
                                         const std::vector<Json>& calls) {
  Json* input = context.body.find("input");
  if (!input || !input->is_array()) fail("Responses tool-search continuation requires input items");
  ClientSearchStep step;
  // These go in before the loop below, so the search outputs follow the response's items in the
  // input.
  for (const auto& item : state.output_items) {
    input->push_back(item);
    step.added_items.push_back(item);
  }
  for (const auto& call : calls) {
    const Json* cid = call.find("call_id");
    if (!cid || !cid->is_string() || cid->get_string().empty()) fail("client tool_search_call requires call_id");
    auto [query, limit] = read_arguments(call.find("arguments"));
    Json selected = Json::array();
    Json tools = Json::array();
    for (const auto* found : context.catalog.search(query, limit)) {
      selected.push_back(found->name);
      auto it = context.definitions.find(found->name);
      // The catalogue and the definitions must be keyed by the same canonical names; a tool found
      // in one but absent from the other stops the request here.
      if (it == context.definitions.end()) fail("missing loadable definition for " + found->name);
      tools.push_back(it->second);
    }
    const Json* id = call.find("id");
    // The event uses the item's own id where there is one and falls back to call_id; the output
    // sent to the model below is matched by call_id in either case.
    std::string hosted_id = id && id->is_string() ? id->get_string() : cid->get_string();
    Json args{{"query", query}, {"selected_tools", std::move(selected)}, {"executor", "client"}};
    for (auto& e : emit_hosted_tool_completed_events(
             ev::HostedToolCallCompleted{hosted_id, "tool_search", kelvo_base::to_json_string(args)}, state)) {
      step.events.push_back(std::move(e));
    }
    Json output{{"type", "tool_search_output"},
                {"call_id", cid->get_string()},
                {"status", "completed"},
                {"execution", "client"},
                {"tools", std::move(tools)}};
    input->push_back(output);
    step.added_items.push_back(output);
    step.events.emplace_back(ev::OutputItemCompleted{std::move(output)});
  }
  return step;
}

}  // namespace kelvo_ext_openai_responses
