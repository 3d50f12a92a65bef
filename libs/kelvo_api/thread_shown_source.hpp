// A thread as showing it needs it: a store that can read less than
// load_thread for that also derives from ThreadShownSource; a caller that
// finds none loads the snapshot.
#pragma once

#include <optional>
#include <string>

#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_api::thread {

class ThreadShownSource {
 public:
  virtual ~ThreadShownSource() = default;
  // load_thread's snapshot without the records a client's view of the
  // thread is not made of: the text deltas of streamed inference events,
  // and the item deltas that a completed turn does not fold
  // (projection::ShownItemEvents). Its turns, metadata, extension states
  // and the rest of its events and item events are load_thread's. Nothing
  // when the store has no such thread.
  virtual kelvo_base::Task<std::optional<ThreadSnapshot>> load_thread_shown(std::string thread_id) = 0;
};

}  // namespace kelvo_api::thread
