// Reading a thread to show it (a client's thread/read with its turns).
#pragma once

#include <optional>
#include <string>

#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_core::runtime {

class Runtime;

// Runtime::load_thread with the store's load_thread_shown where it has one
// (kelvo_api/thread_shown_source.hpp): the records a client's view is not
// made of are not read into memory. The same thread is loaded, announced or
// reconciled as Runtime::load_thread does it.
kelvo_base::Task<std::optional<kelvo_api::thread::ThreadSnapshot>> load_thread_shown(Runtime& runtime,
                                                                                    std::string thread_id);

}  // namespace kelvo_core::runtime
