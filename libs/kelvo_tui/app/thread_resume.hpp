// Reading a thread to show it: resume it on the server with its latest
// history page (or read it whole when the server cannot page), and the
// pages of older history that follow.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_protocol/thread_history.hpp"
#include "kelvo_protocol/thread_params.hpp"

namespace kelvo_tui::app {

// The thread with its recent items and paging cursor; none when the server
// does not know it. Throws kelvo_base::Error for a failed request.
kelvo_base::Task<std::optional<kelvo_protocol::ThreadResumeResult>> read_thread(
    std::shared_ptr<kelvo_app_client::AppClient> client, std::string thread_id);

// Messages of a read thread: its "userMessage" and "agentMessage" items over
// all turns.
std::uint64_t message_item_count(const kelvo_protocol::Thread& thread);

namespace resume {

// Items asked for with the resume request and the first history page, and
// with every later page.
inline constexpr std::uint64_t kFirstPageLimit = 160;
inline constexpr std::uint64_t kOlderPageLimit = 120;

// A thread read for resumption.
struct ResumedThread {
  // The newest page's turns (or the whole history after a full read);
  // absent when the server knows no such thread.
  std::optional<kelvo_protocol::Thread> thread;
  kelvo_api::lifecycle::TurnLifecycleSnapshot lifecycle;
  // Where the next older page starts; absent when nothing older remains.
  std::optional<std::string> cursor;
};

// "thread/resume" with the newest 160 items. A server that cannot page gets
// one "thread/read" with every turn; a client that may read but not resume
// gets the newest page and a snapshot without turns. Throws
// kelvo_base::Error with the failure text.
kelvo_base::Task<ResumedThread> read_thread(std::shared_ptr<kelvo_app_client::AppClient> client,
                                            std::string thread_id);
// "thread/read"; throws kelvo_base::Error.
kelvo_base::Task<kelvo_protocol::ThreadReadResult> read_thread_snapshot(
    std::shared_ptr<kelvo_app_client::AppClient> client, std::string thread_id, bool include_turns);
// "thread/history/read" before `cursor` (120 items), or the newest 160
// without one; the answer undecoded.
kelvo_base::Task<kelvo_protocol::JsonRpcResponse> request_history_page(
    std::shared_ptr<kelvo_app_client::AppClient> client, std::string thread_id, std::optional<std::string> cursor);
// "commands/list" for the thread; throws kelvo_base::Error.
kelvo_base::Task<kelvo_protocol::CommandsListResult> commands_list(
    std::shared_ptr<kelvo_app_client::AppClient> client, std::string thread_id);

// The cursor of the next older page: none when nothing more is claimed;
// throws kelvo_base::Error when more is claimed without a usable cursor.
std::optional<std::string> page_cursor(bool has_more, const std::optional<std::string>& before);
// A page checked against the thread asked for; throws kelvo_base::Error
// when it names another thread or claims more without a cursor.
ResumedThread resumed_thread(const std::string& thread_id, std::optional<kelvo_protocol::Thread> thread,
                             const std::optional<std::string>& before, bool has_more,
                             kelvo_api::lifecycle::TurnLifecycleSnapshot lifecycle);

}  // namespace resume

}  // namespace kelvo_tui::app
