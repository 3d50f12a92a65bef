// The knowledge methods' store seam: the method table answers with the first
// knowledge store of the extension registry; the same bodies can be driven
// with any store.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "kelvo_api/knowledge_store.hpp"
#include "kelvo_app_server/router.hpp"

namespace kelvo_app_server {

using StorePtr = std::shared_ptr<kelvo_api::knowledge::KnowledgeStore>;

// The registry's first knowledge store; -32000 "No knowledge store is
// registered" (no data) without one.
std::variant<StorePtr, JsonRpcError> registered_knowledge_store(AppServer& server);

// Answers one "knowledge/..." request with `store`, params decoded as the
// method table decodes them.
kelvo_base::Task<MethodOutcome> answer_knowledge_method(AppServer& server, StorePtr store, std::string_view method,
                                                        kelvo_base::Json params);

}  // namespace kelvo_app_server
