#pragma once

// Method outcomes of the handlers whose work reads folders, files or stores
// (roadmaps, workflows, marketplaces, packages, the code index).

#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include "kelvo_app_server/errors.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_app_server {

inline MethodOutcome error_outcome(JsonRpcError error) {
  return MethodOutcome(std::in_place_index<1>, std::move(error));
}

// Work that reads folders or files, on the blocking pool; a throw is the
// internal error. Callers keep the work and the task in named locals: GCC 12
// destroys a temporary lambda in a coroutine's full expression twice.
inline kelvo_base::Task<MethodOutcome> off_loop(std::function<MethodOutcome()> work) {
  std::function<MethodOutcome()> guarded = [work = std::move(work)]() -> MethodOutcome {
    try {
      return work();
    } catch (const std::exception& e) {
      return error_outcome(internal_error(e));
    }
  };
  return kelvo_base::spawn_blocking(std::move(guarded));
}

}  // namespace kelvo_app_server
