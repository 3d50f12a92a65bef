// The memory methods ("memory/*"): seven over the registry's first memory
// store, two over its embedding providers and the [memories] selection in
// config.toml. Every change or search is announced with its runtime event
// before the answer.
#include "kelvo_api/embeddings.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/memory_store.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/method_clock.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/sections.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/memory.hpp"

namespace kelvo_app_server::service_methods {
namespace {

namespace mem = kelvo_api::memory;
namespace ev = kelvo_api::events;
using StorePtr = std::shared_ptr<mem::MemoryStore>;

// These apply only when a request names no limit: a list then asks for 50 records, a query for 10
// hits and a recall preview for 5. A limit from the client is passed on unchanged.
constexpr std::uint64_t kListLimit = 50;
constexpr std::uint64_t kQueryLimit = 10;
constexpr std::uint64_t kRecallLimit = 5;

JsonRpcError no_store() {
  return JsonRpcError{kelvo_protocol::rpc_code::kServerError, "No memory store is registered", std::nullopt};
}

// Null when nothing is registered, which guarded turns into the no_store error. Further stores in
// the list are not consulted.
StorePtr first_store(const MemoryServices& services) {
  return services.stores.empty() ? nullptr : services.stores.front()->store();
}

// Reads the selection on the blocking pool, because it loads the configuration file. It is read
// for each request, so a changed provider counts from the next search on.
kelvo_base::Task<mem::MemoryProviderSelection> read_selection() {
  std::function<mem::MemoryProviderSelection()> work = [] { return selected_memory_provider(); };
  auto reading = kelvo_base::spawn_blocking(std::move(work));
  co_return co_await std::move(reading);
}

// Does nothing when no emitter is set, so the memory functions also work with services built
// without a runtime. The services are taken by reference: they must outlive the returned task,
// which holds because each caller keeps them in its own frame and awaits the task there.
kelvo_base::Task<void> publish(const MemoryServices& services, ev::KelvoEvent event) {
  if (!services.emit) co_return;
  auto emitting = services.emit(std::move(event));
  co_await std::move(emitting);
}

// Runs `body` (a store call sequence); a thrown error is the internal error.
template <class Body>
kelvo_base::Task<MethodOutcome> guarded(MemoryServices services, Body body) {
  // Taken before the services are moved into the body below. The body therefore always receives a
  // store that is not null.
  StorePtr store = first_store(services);
  if (!store) co_return no_store();
  std::optional<JsonRpcError> failure;
  MethodOutcome outcome;
  try {
    // The body may be a coroutine lambda whose captures live in the closure, not in its own frame.
    // The closure is a parameter of this coroutine and the task is awaited here, so the captures
    // outlast every suspension. Returning the task without awaiting it would leave them dangling.
    auto running = body(std::move(services), std::move(store));
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  // Reached after the catch block has ended. Only a thrown error takes this way; an error that the
  // body returns is an ordinary outcome.
  if (failure) co_return std::move(*failure);
  co_return outcome;
}

// Runs the search shared by query and recall preview; the flag picks the event and the form of the
// answer. The thread and turn ids are used only for a recall. All arguments are taken by value, so
// the task does not depend on the closure that started it.
kelvo_base::Task<MethodOutcome> query_store(MemoryServices services, StorePtr store, mem::MemoryQuery query,
                                            bool recall, std::string thread_id, std::string turn_id) {
  auto searching = store->query(query);
  std::vector<mem::MemorySearchResult> hits = co_await std::move(searching);
  if (!recall) {
    // The event carries just the number of hits. It is built before the hits are moved into the
    // answer, which would leave size() meaningless.
    auto publishing = publish(services, ev::make_event<ev::EventKind::MemoryQueried>(
                                            mem::MemoryQueried{query.scope, query.text, hits.size(), now()}));
    co_await std::move(publishing);
    co_return result_of(kelvo_protocol::MemoryQueryResult{std::move(hits)});
  }
  // Hits without a citation are left out here but stay in the answer: three hits of which one has
  // a citation give one citation and three hits.
  std::vector<mem::MemoryCitation> citations;
  for (const auto& hit : hits) {
    if (hit.citation) citations.push_back(*hit.citation);
  }
  // The citations are copied into the event because the answer needs them too; the ids are not
  // used again and are moved.
  auto publishing = publish(services, ev::make_event<ev::EventKind::MemoryRecallReady>(mem::MemoryRecallReady{
                                          std::move(thread_id), std::move(turn_id), citations, now()}));
  co_await std::move(publishing);
  co_return result_of(kelvo_protocol::MemoryRecallPreviewResult{std::move(citations), std::move(hits)});
}

}  // namespace

// Takes a snapshot of what the memory functions need, so they work on MemoryServices and not on
// the server. The lists are copied from the registry.
MemoryServices memory_services(AppServer& server) {
  const auto& runtime = server.runtime();
  const auto& lists = runtime->registry().services();
  MemoryServices services;
  services.stores = lists.memory_stores;
  services.embedders = lists.embedding_providers;
  // A weak pointer, so that services that live on do not keep the runtime alive. Once the runtime
  // is gone, emit drops the event without an error.
  std::weak_ptr<kelvo_core::runtime::Runtime> weak = runtime;
  services.emit = [weak](ev::KelvoEvent event) -> kelvo_base::Task<void> {
    // The locked pointer stays in this coroutine's frame and holds the runtime until the emit has
    // finished.
    if (auto live = weak.lock()) {
      auto emitting = live->emit(std::move(event));
      (void)co_await std::move(emitting);
    }
  };
  services.write_back = server.settings_persistence();
  return services;
}

// Settles provider and model separately: the configured value first, then the library's default
// record, then the literal here. A configuration that sets only the model gives that model
// together with the default provider. It does blocking file work, which is why read_selection
// moves it off the loop.
mem::MemoryProviderSelection selected_memory_provider() {
  kelvo_config::MemoriesConfig memories;
  try {
    kelvo_config::Config config = kelvo_config::load_config();
    if (config.memories) memories = *config.memories;
  } catch (const std::exception&) {
    // An unreadable configuration is an empty one.
  }
  const kelvo_config::MemoriesConfig defaults = kelvo_config::MemoriesConfig::default_record();
  return {memories.embedding_provider.value_or(defaults.embedding_provider.value_or("openai")),
          memories.embedding_model.value_or(defaults.embedding_model.value_or("text-embedding-3-large"))};
}

// Not a coroutine itself: it hands the parameters to the closure and returns the task of guarded,
// which owns them from then on. The same form serves the read, save, update and delete functions.
kelvo_base::Task<MethodOutcome> memory_list(MemoryServices services, MemoryListParams params) {
  return guarded(std::move(services),
                 [params = std::move(params)](MemoryServices, StorePtr store) -> kelvo_base::Task<MethodOutcome> {
                   auto listing = store->list(params.scope, params.limit.value_or(kListLimit));
                   std::vector<mem::MemoryRecord> records = co_await std::move(listing);
                   co_return result_of(kelvo_protocol::MemoryListResult{std::move(records)});
                 });
}

// An id for which the store returns nothing gives an empty record, not an error.
kelvo_base::Task<MethodOutcome> memory_read(MemoryServices services, MemoryIdParams params) {
  return guarded(std::move(services),
                 [params = std::move(params)](MemoryServices, StorePtr store) -> kelvo_base::Task<MethodOutcome> {
                   auto reading = store->get(params.memory_id);
                   std::optional<mem::MemoryRecord> record = co_await std::move(reading);
                   co_return result_of(kelvo_protocol::MemoryReadResult{std::move(record)});
                 });
}

kelvo_base::Task<MethodOutcome> memory_save(MemoryServices services, MemorySaveParams params) {
  // One reading of the clock serves both times, so a new record has equal created_at and
  // updated_at; only a later update moves them apart.
  const kelvo_base::DateTime at = now();
  mem::MemoryRecord record;
  record.scope = std::move(params.scope);
  record.text = std::move(params.text);
  record.metadata = std::move(params.metadata);
  record.created_at = at;
  record.updated_at = at;
  return guarded(std::move(services),
                 [record = std::move(record)](MemoryServices services, StorePtr store) -> kelvo_base::Task<MethodOutcome> {
                   auto saving = store->save(record);
                   // The record is sent without an id, and the one that save returns is used from
                   // here on.
                   std::string id = co_await std::move(saving);
                   // Read back so that the event shows the record as stored, its id included. If
                   // the store returns nothing, the event is skipped and the client still gets the
                   // id.
                   auto reading = store->get(id);
                   std::optional<mem::MemoryRecord> stored = co_await std::move(reading);
                   if (stored) {
                     auto publishing = publish(services, ev::make_event<ev::EventKind::MemorySaved>(
                                                             mem::MemorySaved{std::move(*stored), now()}));
                     co_await std::move(publishing);
                   }
                   co_return result_of(kelvo_protocol::MemorySaveResult{std::move(id)});
                 });
}

// Reads the stored record, changes it and saves it whole. Fields that are not touched here, such
// as scope and created_at, therefore survive an update. An unknown id is the client's error and
// nothing is saved.
kelvo_base::Task<MethodOutcome> memory_update(MemoryServices services, MemoryUpdateParams params) {
  return guarded(std::move(services), [params = std::move(params)](
                                          MemoryServices services, StorePtr store) -> kelvo_base::Task<MethodOutcome> {
    auto reading = store->get(params.memory_id);
    std::optional<mem::MemoryRecord> stored = co_await std::move(reading);
    if (!stored) {
      co_return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams,
                             "unknown memory " + kelvo_base::debug_quote(params.memory_id), std::nullopt};
    }
    mem::MemoryRecord record = std::move(*stored);
    record.id = params.memory_id;
    record.text = params.text;
    // Without new metadata the stored metadata stays: an edit of the text
    // must not wipe what the saver attached.
    if (params.metadata) record.metadata = *params.metadata;
    // The old hash belongs to the old text, so it must not be saved along with the new one.
    record.content_hash.reset();
    // An update also brings back a record that the store returned marked as deleted.
    record.deleted = false;
    record.updated_at = now();
    auto saving = store->save(std::move(record));
    std::string id = co_await std::move(saving);
    // Looks up the id that save returned, and the answer carries that same id. As with a new
    // record, the event shows the stored form and is skipped if nothing comes back.
    auto rereading = store->get(id);
    std::optional<mem::MemoryRecord> saved = co_await std::move(rereading);
    if (saved) {
      auto publishing =
          publish(services, ev::make_event<ev::EventKind::MemoryUpdated>(mem::MemoryUpdated{std::move(*saved), now()}));
      co_await std::move(publishing);
    }
    co_return result_of(kelvo_protocol::MemorySaveResult{std::move(id)});
  });
}

// Looks the record up first, so an unknown id answers false without a delete call and without an
// event. The event follows the delete, so a delete that throws is not announced.
kelvo_base::Task<MethodOutcome> memory_delete(MemoryServices services, MemoryIdParams params) {
  return guarded(std::move(services), [params = std::move(params)](
                                          MemoryServices services, StorePtr store) -> kelvo_base::Task<MethodOutcome> {
    auto reading = store->get(params.memory_id);
    std::optional<mem::MemoryRecord> stored = co_await std::move(reading);
    if (!stored) co_return result_of(kelvo_protocol::MemoryDeleteResult{false});
    auto deleting = store->delete_memory(params.memory_id);
    co_await std::move(deleting);
    auto publishing = publish(services, ev::make_event<ev::EventKind::MemoryDeleted>(
                                            mem::MemoryDeleted{params.memory_id, now()}));
    co_await std::move(publishing);
    co_return result_of(kelvo_protocol::MemoryDeleteResult{true});
  });
}

// Reads the selected provider and model before the search, because the query has to name them. An
// unreadable configuration does not stop the search; the default selection is used then.
kelvo_base::Task<MethodOutcome> memory_query(MemoryServices services, MemoryQueryParams params) {
  auto reading = read_selection();
  mem::MemoryProviderSelection selection = co_await std::move(reading);
  mem::MemoryQuery query{params.scope, params.text, std::move(selection), params.limit.value_or(kQueryLimit),
                         params.include_global};
  // This lambda is not a coroutine; it passes copies to query_store and returns its task. The
  // empty ids are never read on the query path.
  auto running = guarded(std::move(services), [query](MemoryServices services, StorePtr store) {
    return query_store(std::move(services), std::move(store), query, false, {}, {});
  });
  co_return co_await std::move(running);
}

// The same search as memory_query with a smaller default limit. The thread and turn ids go along
// only to label the recall event.
kelvo_base::Task<MethodOutcome> memory_recall_preview(MemoryServices services,
                                                      kelvo_protocol::MemoryRecallPreviewParams params) {
  auto reading = read_selection();
  mem::MemoryProviderSelection selection = co_await std::move(reading);
  mem::MemoryQuery query{params.scope, params.text, std::move(selection), params.limit.value_or(kRecallLimit),
                         params.include_global};
  auto running = guarded(std::move(services), [query, thread_id = params.thread_id,
                                               turn_id = params.turn_id](MemoryServices services, StorePtr store) {
    return query_store(std::move(services), std::move(store), query, true, thread_id, turn_id);
  });
  co_return co_await std::move(running);
}

// Does not go through guarded, so providers can be listed even when no memory store is registered.
// The selected pair comes from the configuration and is not checked against the list, so it may
// name a provider that is not in it.
kelvo_base::Task<MethodOutcome> memory_provider_list(MemoryServices services) {
  kelvo_protocol::MemoryProviderListResult result;
  for (const auto& provider : services.embedders) result.providers.push_back(provider->descriptor());
  auto reading = read_selection();
  result.selected = co_await std::move(reading);
  co_return result_of(result);
}

// Checks everything before it writes: first the permission to persist, then the provider, then the
// model. Only a pair that a registered provider offers reaches the configuration. Like the
// provider list, it needs no memory store.
kelvo_base::Task<MethodOutcome> memory_provider_set(MemoryServices services, MemoryProviderSetParams params) {
  // Like sign-in: a server that may not write settings refuses rather than
  // answering a change that the next search would not see.
  if (!services.write_back) co_return internal_error("memory provider persistence is disabled for this app-server");
  std::optional<kelvo_api::embeddings::EmbeddingProviderDescriptor> descriptor;
  // The first provider with the id wins. Its descriptor is kept because the model check below asks
  // it.
  for (const auto& provider : services.embedders) {
    auto candidate = provider->descriptor();
    if (candidate.id == params.provider_id) {
      descriptor = std::move(candidate);
      break;
    }
  }
  if (!descriptor) {
    co_return invalid_params("unknown memory embedding provider " + kelvo_base::debug_quote(params.provider_id));
  }
  if (!descriptor->has_model(params.model)) {
    co_return invalid_params("unknown model " + kelvo_base::debug_quote(params.model) +
                             " for memory embedding provider " + kelvo_base::debug_quote(params.provider_id));
  }
  std::optional<JsonRpcError> failure;
  try {
    // The write is file work and goes to the blocking pool, with its own copy of the parameters.
    std::function<void()> work = [params] {
      kelvo_config::save_memory_embedding_provider(params.provider_id, params.model);
    };
    auto writing = kelvo_base::spawn_blocking(std::move(work));
    co_await std::move(writing);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  // A failed write returns here, so the change is announced and confirmed only once it has been
  // saved.
  if (failure) co_return std::move(*failure);
  mem::MemoryProviderSelection selection{params.provider_id, params.model};
  auto publishing = publish(services, ev::make_event<ev::EventKind::MemoryProviderChanged>(
                                          mem::MemoryProviderChanged{selection, now()}));
  co_await std::move(publishing);
  co_return result_of(selection);
}

// From here down the router's entry points take a fresh services snapshot for each call and pass
// it on by value, so the task returned does not refer to the server.
kelvo_base::Task<MethodOutcome> memory_list_method(AppServer& server, MemoryListParams params) {
  return memory_list(memory_services(server), std::move(params));
}
kelvo_base::Task<MethodOutcome> memory_read_method(AppServer& server, MemoryIdParams params) {
  return memory_read(memory_services(server), std::move(params));
}
kelvo_base::Task<MethodOutcome> memory_save_method(AppServer& server, MemorySaveParams params) {
  return memory_save(memory_services(server), std::move(params));
}
kelvo_base::Task<MethodOutcome> memory_update_method(AppServer& server, MemoryUpdateParams params) {
  return memory_update(memory_services(server), std::move(params));
}
kelvo_base::Task<MethodOutcome> memory_delete_method(AppServer& server, MemoryIdParams params) {
  return memory_delete(memory_services(server), std::move(params));
}
kelvo_base::Task<MethodOutcome> memory_query_method(AppServer& server, MemoryQueryParams params) {
  return memory_query(memory_services(server), std::move(params));
}
kelvo_base::Task<MethodOutcome> memory_provider_list_method(AppServer& server) {
  return memory_provider_list(memory_services(server));
}
// The one entry point whose work depends on write_back, which memory_services takes from the
// server's settings_persistence.
kelvo_base::Task<MethodOutcome> memory_provider_set_method(AppServer& server, MemoryProviderSetParams params) {
  return memory_provider_set(memory_services(server), std::move(params));
}
kelvo_base::Task<MethodOutcome> memory_recall_preview_method(AppServer& server,
                                                             kelvo_protocol::MemoryRecallPreviewParams params) {
  return memory_recall_preview(memory_services(server), std::move(params));
}

}  // namespace kelvo_app_server::service_methods
