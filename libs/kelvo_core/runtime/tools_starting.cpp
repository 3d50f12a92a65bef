/*
 * Holds a turn until its late tools have started, telling clients meanwhile what it is waiting
 * for. The loop in await_starting_tools alternates between waiting and publishing through tell,
 * and `shown` carries the last published notices from one pass to the next. Events go out one at a
 * time, since each emit is awaited before the wait resumes.
 */
#include "kelvo_core/runtime/tools_starting.hpp"

#include <utility>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/sampling_host.hpp"

namespace kelvo_core::runtime {
namespace {

kelvo_base::Task<void> tell(TurnEvents& events, const std::string& thread_id, const std::string& turn_id,
                            std::vector<std::string> waiting) {
  kelvo_api::events::core_events::ExtensionEventEmitted told;
  told.extension_id = std::string(kelvo_api::tools::kStartupWaitExtension);
  told.event_kind = std::string(kelvo_api::tools::kStartupWaitEvent);
  told.schema_version = 1;
  told.payload = kelvo_api::tools::startup_wait_payload({thread_id, turn_id, std::move(waiting)});
  told.timestamp = kelvo_base::DateTime::now_utc();
  auto event = kelvo_api::events::make_event<kelvo_api::events::EventKind::ExtensionEventEmitted>(std::move(told));
  co_await events.emit(std::move(event));
}

}  // namespace

kelvo_base::Task<void> await_starting_tools(TurnEvents& events, std::string thread_id, std::string turn_id,
                                            const kelvo_api::tools::LateTools& late) {
  std::vector<std::string> shown;
  for (;;) {
    auto waiting = late.await_started_or_notices(shown);
    // True ends the wait; false means there are notices to publish.
    if (co_await std::move(waiting)) break;
    shown = late.due_notices();
    auto telling = tell(events, thread_id, turn_id, shown);
    co_await std::move(telling);
  }
  // Empty when nothing was published or the last event already carried an empty list, so there is
  // nothing to clear.
  if (shown.empty()) co_return;
  auto clearing = tell(events, thread_id, turn_id, {});
  co_await std::move(clearing);
}

}  // namespace kelvo_core::runtime
