/*
 * Maps JSON-RPC method names to handler objects and passes requests to them. build_router makes an
 * empty table and lets the register_methods function of a group after another fill it through
 * insert_handler; default_router does this once and hands out the result as const. Requests then
 * go through dispatch, which answers for unknown names itself and leaves decoding of params to the
 * handler it finds.
 */
#include "kelvo_app_server/router.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelvo_app_server/app_server.hpp"

namespace kelvo_app_server {

// The coroutine takes the outcome by value, so its frame owns it and a caller such as dispatch can
// return the task without keeping a local alive.
kelvo_base::Task<MethodOutcome> ready_outcome(MethodOutcome outcome) { co_return outcome; }

void RpcRouter::insert_handler(std::string_view method, std::shared_ptr<const RpcMethodHandler> handler) {
  if (!table_.emplace(method, std::move(handler)).second) {
    // A string_view need not end in a null byte, so the length is passed as the precision of
    // '%.*s', which takes an int.
    std::fprintf(stderr, "duplicate JSON-RPC handler registered for method '%.*s'\n", static_cast<int>(method.size()),
                 method.data());
    std::abort();
  }
}

kelvo_base::Task<MethodOutcome> RpcRouter::dispatch(AppServer& server, std::string_view method,
                                                    std::optional<kelvo_base::Json> params) const {
  // The lookup takes no lock: it relies on the table no longer changing once requests arrive.
  auto found = table_.find(method);
  if (found == table_.end()) return ready_outcome(method_not_found());
  // dispatch is no coroutine, so call() runs right here: a decoding handler reads the params
  // before the task is returned, not when it is awaited.
  return found->second->call(server, std::move(params));
}

const RpcRouter& default_router() {
  // A function-local static is initialised once even under concurrent first calls; the others wait
  // for it. A duplicate name therefore stops the process at the first call, not at program start.
  static const RpcRouter router = build_router();
  return router;
}

namespace system {
// A new group needs its declaration among these and a call in build_router. With the declaration
// alone, its methods answer "Method not found".
void register_methods(RpcRouter& router);
}
namespace conversation {
void register_methods(RpcRouter& router);
}
namespace history {
void register_methods(RpcRouter& router);
}
namespace thread_mode {
void register_methods(RpcRouter& router);
}
namespace thread_events {
void register_methods(RpcRouter& router);
}
namespace thread_actions {
void register_methods(RpcRouter& router);
}
namespace forks {
void register_methods(RpcRouter& router);
}
namespace processes {
void register_methods(RpcRouter& router);
}
namespace thread_work {
void register_methods(RpcRouter& router);
}
namespace settings {
void register_methods(RpcRouter& router);
}
namespace reviews {
void register_methods(RpcRouter& router);
}
namespace tasks {
void register_methods(RpcRouter& router);
}
namespace thread_compact {
void register_methods(RpcRouter& router);
}
namespace team {
void register_methods(RpcRouter& router);
}
namespace thread_switches {
void register_methods(RpcRouter& router);
}
namespace turn_tools {
void register_methods(RpcRouter& router);
}
namespace service_tier {
void register_methods(RpcRouter& router);
}
namespace provider_methods {
void register_methods(RpcRouter& router);
}
namespace automation_methods {
void register_methods(RpcRouter& router);
}
namespace workspace {
void register_methods(RpcRouter& router);
}
namespace vcs_methods {
void register_methods(RpcRouter& router);
}
namespace runner_methods {
void register_methods(RpcRouter& router);
}
namespace workspace_trust {
void register_methods(RpcRouter& router);
}

// The order of the groups does not affect lookups, since names are unique across them.
RpcRouter build_router() {
  RpcRouter router;
  system::register_methods(router);
  conversation::register_methods(router);
  history::register_methods(router);
  thread_mode::register_methods(router);
  thread_events::register_methods(router);
  thread_actions::register_methods(router);
  forks::register_methods(router);
  processes::register_methods(router);
  thread_work::register_methods(router);
  settings::register_methods(router);
  reviews::register_methods(router);
  tasks::register_methods(router);
  thread_compact::register_methods(router);
  team::register_methods(router);
  thread_switches::register_methods(router);
  turn_tools::register_methods(router);
  service_tier::register_methods(router);
  provider_methods::register_methods(router);
  automation_methods::register_methods(router);
  workspace::register_methods(router);
  vcs_methods::register_methods(router);
  runner_methods::register_methods(router);
  workspace_trust::register_methods(router);
  return router;
}

}  // namespace kelvo_app_server
