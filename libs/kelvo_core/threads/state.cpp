#include "kelvo_core/threads/state.hpp"

namespace kelvo_core::threads {

std::shared_ptr<ThreadsState> new_threads_state() { return std::make_shared<ThreadsState>(); }

}  // namespace kelvo_core::threads
