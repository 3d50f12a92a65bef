#include "kelvo_tui/app/thread_resume.hpp"

#include "kelvo_tui/app/requests.hpp"

namespace kelvo_tui::app {

kelvo_base::Task<std::optional<kelvo_protocol::ThreadResumeResult>> read_thread(
    std::shared_ptr<kelvo_app_client::AppClient> client, std::string thread_id) {
  kelvo_protocol::ThreadResumeParams params;
  params.thread_id = std::move(thread_id);
  auto sending = client->send_request(make_request("thread/resume", kelvo_base::to_json(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  auto result = decode_response<kelvo_protocol::ThreadResumeResult>(std::move(response));
  if (!result.thread) co_return std::nullopt;
  co_return result;
}

std::uint64_t message_item_count(const kelvo_protocol::Thread& thread) {
  std::uint64_t count = 0;
  if (!thread.turns) return 0;
  for (const auto& turn : *thread.turns) {
    for (const auto& item : turn.items) {
      if (item.index() <= 1) ++count;  // UserMessage, AgentMessage
    }
  }
  return count;
}

}  // namespace kelvo_tui::app
