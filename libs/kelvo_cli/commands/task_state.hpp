// How the task commands print a task's state.
#pragma once

#include <string_view>

#include "kelvo_api/tasks.hpp"

namespace kelvo::commands {

// Gives the word that the task commands print for a task state; Cancelled breaks out of the
// switch, so the last return serves it and also a value that matches no enumerator.
inline std::string_view task_state_display(kelvo_api::tasks::TaskState state) {
  using kelvo_api::tasks::TaskState;
  switch (state) {
    case TaskState::Queued:
      return "Queued";
    case TaskState::Running:
      return "Running";
    case TaskState::Completed:
      return "Completed";
    case TaskState::Failed:
      return "Failed";
    case TaskState::Cancelled:
      break;
  }
  return "Cancelled";
}

}  // namespace kelvo::commands
