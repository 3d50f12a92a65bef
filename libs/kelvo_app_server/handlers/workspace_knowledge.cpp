// The knowledge methods: each request is one call of the first registered
// knowledge store; the changing ones announce the change as an event.
#include "kelvo_app_server/handlers/workspace_knowledge.hpp"

#include <algorithm>
#include <limits>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/knowledge_store.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/workspace_params.hpp"
#include "kelvo_app_server/handlers/workspace_support.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/knowledge.hpp"
#include "kelvo_protocol/knowledge_records.hpp"
#include "kelvo_protocol/params.hpp"

namespace kelvo_app_server {
namespace {

namespace wp = workspace_params;
namespace kn = kelvo_api::knowledge;
using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;

}  // namespace

// A static table maps each method name to a body that takes a store and a decoded params record.
// Routed requests go through with_registered_store, which looks the store up anew for each
// request; answer_knowledge_method walks the same table with the caller's store and raw JSON, so
// both ways end in the same bodies. A body builds a query or change, awaits it through store_call,
// which turns a thrown std::exception into an error value, and wraps the outcome as a result.
// Bodies that change documents emit their event after the store call has succeeded and before they
// answer.
std::variant<StorePtr, JsonRpcError> registered_knowledge_store(AppServer& server) {
  const auto& stores = server.runtime()->registry().services().knowledge_stores;
  if (stores.empty() || !stores.front()) {
    return JsonRpcError{kelvo_protocol::rpc_code::kServerError, "No knowledge store is registered", std::nullopt};
  }
  return stores.front();
}

namespace {

// Clamps instead of casting straight down, because a cast would wrap: 4294967301 becomes
// 4294967295 here, not 5. An absent limit gives the fallback, while an explicit 0 is passed on as
// 0.
std::uint32_t limit_of(const std::optional<std::uint64_t>& limit, std::uint32_t fallback) {
  if (!limit) return fallback;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*limit, std::numeric_limits<std::uint32_t>::max()));
}

// Awaits one store call; a failure answers the internal error.
template <class T, class Make>
kelvo_base::Task<std::variant<T, JsonRpcError>> store_call(Make make) {
  // The outer optional only says whether the call finished. For knowledge_read T is itself an
  // optional, so an empty one from the store still counts as a value and not as a failure.
  std::optional<T> value;
  std::optional<JsonRpcError> failure;
  try {
    // Calling make inside the try also catches what the store throws before it hands back a task.
    // The lambdas passed in capture their caller's locals by reference, which holds because each
    // caller awaits this task before its own frame ends.
    auto running = make();
    value = co_await std::move(running);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return std::move(*value);
}

// Takes the event by value, so this coroutine's frame owns it until it is handed to emit. It runs
// outside store_call, so an exception from emit leaves the calling method as an exception, not as
// an error value.
kelvo_base::Task<void> announce(AppServer& server, kelvo_api::events::KelvoEvent event) {
  auto emitting = server.runtime()->emit(std::move(event));
  co_await std::move(emitting);
}

kelvo_base::Task<MethodOutcome> knowledge_list(AppServer&, StorePtr store, kelvo_protocol::KnowledgeListParams params) {
  // The initialisers are positional, so their order has to follow the query's fields. Without a
  // limit the store is asked for 50 entries.
  kn::KnowledgeListQuery query{
      params.scope, params.kind, params.tag, params.status, params.include_archived, limit_of(params.limit, 50)};
  auto calling = store_call<std::vector<kn::KnowledgeDocSummary>>([&] { return store->list(std::move(query)); });
  auto listed = co_await std::move(calling);
  if (auto* error = std::get_if<JsonRpcError>(&listed)) co_return std::move(*error);
  co_return result_of(kelvo_protocol::KnowledgeListResult{std::get<0>(std::move(listed))});
}

kelvo_base::Task<MethodOutcome> knowledge_read(AppServer&, StorePtr store, kelvo_protocol::KnowledgeReadParams params) {
  auto calling = store_call<std::optional<kn::KnowledgeDocument>>([&] {
    auto& s = *store;
    // The revision is tested for presence, not for its number, so a request naming revision 0
    // still goes to get_revision. Without one the plain get answers.
    return params.revision ? s.get_revision(params.doc_id, *params.revision) : s.get(params.doc_id);
  });
  auto read = co_await std::move(calling);
  if (auto* error = std::get_if<JsonRpcError>(&read)) co_return std::move(*error);
  // An empty optional is answered as a successful result, so the client tells it from an error by
  // the content.
  co_return result_of(kelvo_protocol::KnowledgeReadResult{std::get<0>(std::move(read))});
}

kelvo_base::Task<MethodOutcome> knowledge_save(AppServer& server, StorePtr store,
                                               kelvo_protocol::KnowledgeSaveParams params) {
  kn::KnowledgeNewDocument document{params.scope, params.kind, params.title, params.body, params.tags};
  auto calling = store_call<kn::KnowledgeDocument>([&] { return store->save(std::move(document)); });
  auto saved = co_await std::move(calling);
  if (auto* error = std::get_if<JsonRpcError>(&saved)) co_return std::move(*error);
  // A reference, because the document is needed twice: first for the summary in the event, then
  // moved into the answer. The event has to be built before that move, or it would summarise an
  // emptied document.
  auto& stored = std::get<kn::KnowledgeDocument>(saved);
  auto announcing =
      announce(server, make_event<EventKind::KnowledgeSaved>({stored.summary(), kelvo_base::DateTime::now_utc()}));
  co_await std::move(announcing);
  co_return result_of(kelvo_protocol::KnowledgeSaveResult{std::move(stored)});
}

kelvo_base::Task<MethodOutcome> knowledge_update(AppServer& server, StorePtr store,
                                                 kelvo_protocol::KnowledgeUpdateParams params) {
  // Holds only the new values; the id of the document to change travels beside it as a separate
  // argument.
  kn::KnowledgeDocumentChange change{params.title, params.body, params.tags, params.status};
  auto calling = store_call<kn::KnowledgeDocument>([&] { return store->update(params.doc_id, std::move(change)); });
  auto updated = co_await std::move(calling);
  if (auto* error = std::get_if<JsonRpcError>(&updated)) co_return std::move(*error);
  // The event and the answer both draw on the document the store returned, not on the request, so
  // they show the state after the change. The order is the same as in knowledge_save: summary
  // first, move last.
  auto& stored = std::get<kn::KnowledgeDocument>(updated);
  auto announcing =
      announce(server, make_event<EventKind::KnowledgeUpdated>({stored.summary(), kelvo_base::DateTime::now_utc()}));
  co_await std::move(announcing);
  co_return result_of(kelvo_protocol::KnowledgeSaveResult{std::move(stored)});
}

kelvo_base::Task<MethodOutcome> knowledge_delete(AppServer& server, StorePtr store, wp::KnowledgeDocIdParams params) {
  auto calling = store_call<bool>([&] { return store->archive(params.doc_id); });
  auto archived = co_await std::move(calling);
  if (auto* error = std::get_if<JsonRpcError>(&archived)) co_return std::move(*error);
  // The event goes out only when the store returned true. On false nothing is announced, yet the
  // request still succeeds and carries the false back to the client.
  if (std::get<bool>(archived)) {
    auto announcing =
        announce(server, make_event<EventKind::KnowledgeArchived>({params.doc_id, kelvo_base::DateTime::now_utc()}));
    co_await std::move(announcing);
  }
  co_return result_of(kelvo_protocol::KnowledgeDeleteResult{std::get<bool>(archived)});
}

kelvo_base::Task<MethodOutcome> knowledge_search(AppServer&, StorePtr store,
                                                 kelvo_protocol::KnowledgeSearchParams params) {
  // Searches fall back to 10 hits, against 50 entries for a plain list.
  kn::KnowledgeSearchQuery query{params.scope, params.kind, params.text, limit_of(params.limit, 10),
                                 params.include_global};
  auto calling = store_call<std::vector<kn::KnowledgeSearchResult>>([&] { return store->search(std::move(query)); });
  auto found = co_await std::move(calling);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return std::move(*error);
  co_return result_of(kelvo_protocol::KnowledgeSearchResults{std::get<0>(std::move(found))});
}

kelvo_base::Task<MethodOutcome> knowledge_links_set(AppServer& server, StorePtr store,
                                                    wp::KnowledgeLinkSetParams params) {
  // Copies the link out of params, so moving the change into the store leaves params whole for the
  // event below. The remove flag goes into both, which lets one method and one event kind serve
  // either direction.
  kn::KnowledgeLinkChange change{params.from, params.to, params.type, params.remove};
  auto calling = store_call<kn::KnowledgeDocument>([&] { return store->set_link(std::move(change)); });
  auto linked = co_await std::move(calling);
  if (auto* error = std::get_if<JsonRpcError>(&linked)) co_return std::move(*error);
  auto announcing =
      announce(server, make_event<EventKind::KnowledgeLinked>(
                           {params.from, params.to, params.type, params.remove, kelvo_base::DateTime::now_utc()}));
  co_await std::move(announcing);
  co_return result_of(kelvo_protocol::KnowledgeSaveResult{std::get<kn::KnowledgeDocument>(std::move(linked))});
}

// Reads only, so no event follows and the server argument stays unnamed; it is there to match the
// Body signature.
kelvo_base::Task<MethodOutcome> knowledge_revisions(AppServer&, StorePtr store, wp::KnowledgeDocIdParams params) {
  auto calling = store_call<std::vector<kn::KnowledgeRevisionInfo>>([&] { return store->revisions(params.doc_id); });
  auto revisions = co_await std::move(calling);
  if (auto* error = std::get_if<JsonRpcError>(&revisions)) co_return std::move(*error);
  co_return result_of(kelvo_protocol::KnowledgeRevisionsResult{std::get<0>(std::move(revisions))});
}

template <class P>
using Body = kelvo_base::Task<MethodOutcome> (*)(AppServer&, StorePtr, P);

// The body receives its own shared pointer, which keeps the store alive until the answer is
// complete. A failed lookup returns before the body starts.
template <class P, Body<P> F>
kelvo_base::Task<MethodOutcome> with_registered_store(AppServer& server, P params) {
  auto store = registered_knowledge_store(server);
  if (auto* error = std::get_if<JsonRpcError>(&store)) co_return std::move(*error);
  auto answering = F(server, std::get<StorePtr>(std::move(store)), std::move(params));
  co_return co_await std::move(answering);
}

// The counterpart of with_registered_store for raw JSON: the store is given and the params still
// need decoding. When decoding fails, the error that decode_params filled in is the answer and the
// store is never called.
template <class P, Body<P> F>
kelvo_base::Task<MethodOutcome> decoded(AppServer& server, StorePtr store, kelvo_base::Json params) {
  P record{};
  MethodOutcome error;
  if (!detail::decode_params(params, record, error)) co_return error;
  auto answering = F(server, std::move(store), std::move(record));
  co_return co_await std::move(answering);
}

// Plain function pointers let rows with different params types sit in one array; the types are
// hidden inside the functions they point to.
struct Row {
  std::string_view method;
  void (*enter)(RpcRouter&, std::string_view);
  kelvo_base::Task<MethodOutcome> (*direct)(AppServer&, StorePtr, kelvo_base::Json);
};

// P and F are template arguments, so the lambda captures nothing and can convert to a function
// pointer. Both entries of a row are built from the same F and cannot drift apart.
template <class P, Body<P> F>
constexpr Row row(std::string_view method) {
  return Row{method,
             [](RpcRouter& router, std::string_view name) {
               workspace_rows::typed<P>(router, name, &with_registered_store<P, F>);
             },
             &decoded<P, F>};
}

// A method added here is reachable both through the router and through answer_knowledge_method.
// The template arguments tie each name to its record, and Body<P> makes a mismatched body fail to
// compile.
constexpr Row kRows[] = {
    row<kelvo_protocol::KnowledgeListParams, &knowledge_list>("knowledge/list"),
    row<kelvo_protocol::KnowledgeReadParams, &knowledge_read>("knowledge/read"),
    row<kelvo_protocol::KnowledgeSaveParams, &knowledge_save>("knowledge/save"),
    row<kelvo_protocol::KnowledgeUpdateParams, &knowledge_update>("knowledge/update"),
    row<wp::KnowledgeDocIdParams, &knowledge_delete>("knowledge/delete"),
    row<kelvo_protocol::KnowledgeSearchParams, &knowledge_search>("knowledge/search"),
    row<wp::KnowledgeLinkSetParams, &knowledge_links_set>("knowledge/links/set"),
    row<wp::KnowledgeDocIdParams, &knowledge_revisions>("knowledge/revisions/list"),
};

}  // namespace

// Not a coroutine itself: it returns the task of the first row whose name matches exactly, or a
// ready method-not-found outcome. The task refers to server, which must therefore outlive it.
kelvo_base::Task<MethodOutcome> answer_knowledge_method(AppServer& server, StorePtr store, std::string_view method,
                                                        kelvo_base::Json params) {
  for (const auto& r : kRows) {
    if (r.method == method) return r.direct(server, std::move(store), std::move(params));
  }
  return ready_outcome(method_not_found());
}

namespace workspace_knowledge {
void register_methods(RpcRouter& router) {
  for (const auto& r : kRows) r.enter(router, r.method);
}
}  // namespace workspace_knowledge

}  // namespace kelvo_app_server
