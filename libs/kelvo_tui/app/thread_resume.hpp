// Reading a thread to show it: resume it on the server with its latest
// history page, and apply what was read as the UI's current thread.
#pragma once

#include <optional>
#include <string>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_protocol/thread_history.hpp"

namespace kelvo_tui::app {

// The thread with its recent items and paging cursor; none when the server
// does not know it. Throws kelvo_base::Error for a failed request.
kelvo_base::Task<std::optional<kelvo_protocol::ThreadResumeResult>> read_thread(
    std::shared_ptr<kelvo_app_client::AppClient> client, std::string thread_id);

// Messages of a read thread: its "userMessage" and "agentMessage" items over
// all turns.
std::uint64_t message_item_count(const kelvo_protocol::Thread& thread);

}  // namespace kelvo_tui::app
