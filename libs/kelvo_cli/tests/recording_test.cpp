#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvo_app_client/recording.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"

namespace {

using kelvo_app_client::NotificationRecvResult;
using kelvo_app_client::transcript::RecordingAppClient;
using kelvo_app_client::transcript::TranscriptRecorder;
using kelvo_base::Json;

class Receiver final : public kelvo_app_client::AppNotificationReceiver {
 public:
  std::deque<NotificationRecvResult> script;
  kelvo_base::Task<NotificationRecvResult> recv() override {
    auto next = std::move(script.front());
    script.pop_front();
    co_return next;
  }
};

class EchoClient final : public kelvo_app_client::AppClient {
 public:
  std::vector<kelvo_protocol::JsonRpcRequest> seen;
  std::deque<NotificationRecvResult> notes;
  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    seen.push_back(request);
    kelvo_protocol::JsonRpcResponse response;
    response.id = request.id;
    response.result = Json{{"ok", true}};
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return nullptr; }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override {
    auto receiver = std::make_unique<Receiver>();
    receiver->script = std::move(notes);
    return receiver;
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Recording, RequestsResponsesAndLagsAreNumberedAndRedacted) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  auto inner = std::make_shared<EchoClient>();
  kelvo_protocol::JsonRpcNotification note;
  note.method = "turn/started";
  note.params = Json{{"threadId", "t"}};
  inner->notes.push_back(NotificationRecvResult::lagged(5));
  inner->notes.emplace_back(note);
  TranscriptRecorder recorder;
  RecordingAppClient client(inner, recorder, "exec");
  kelvo_protocol::JsonRpcRequest request;
  request.id = Json("r1");
  request.method = "media/upload";
  request.params = Json{{"bytesBase64", "QUJD"}, {"name", "a.png"}};
  runtime.block_on([&]() -> kelvo_base::Task<void> {
    (void)co_await client.send_request(request);
    auto receiver = client.subscribe_notifications();
    EXPECT_TRUE((co_await receiver->recv()).is_lagged());
    EXPECT_TRUE((co_await receiver->recv()).has_value());
  }());
  // The server saw the bytes; the transcript did not.
  EXPECT_EQ(kelvo_base::to_json_string(*inner->seen[0].params), R"({"bytesBase64":"QUJD","name":"a.png"})");
  auto recorded = lines(recorder.jsonl());
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].rfind(R"({"kind":"api.request","seq":1,"atMs":)", 0), 0u) << recorded[0];
  EXPECT_NE(recorded[0].find(R"("client":"exec")"), std::string::npos);
  EXPECT_EQ(recorded[0].find("QUJD"), std::string::npos) << recorded[0];
  EXPECT_EQ(recorded[1].rfind(R"({"kind":"api.response","seq":2,)", 0), 0u) << recorded[1];
  EXPECT_NE(recorded[1].find(R"("requestSeq":1)"), std::string::npos);
  EXPECT_NE(recorded[2].find(R"("kind":"broadcast.lag")"), std::string::npos);
  EXPECT_NE(recorded[2].find(R"("stream":"api.notifications","skipped":5)"), std::string::npos) << recorded[2];
  EXPECT_NE(recorded[3].find(R"("kind":"api.notification","seq":4)"), std::string::npos) << recorded[3];
}

TEST(Recording, HeaderVersionIsCheckedAndFilesAreTruncated) {
  TranscriptRecorder recorder;
  kelvo_api_transcript::ApiTranscriptHeader header;
  header.schema_version = 2;
  EXPECT_THROW(recorder.push(header), kelvo_api_transcript::TranscriptFormatError);
  EXPECT_EQ(recorder.jsonl(), "");
  header.schema_version = 1;
  recorder.push(header);
  EXPECT_EQ(lines(recorder.jsonl()).size(), 1u);

  auto path = std::filesystem::temp_directory_path() / ("kelvo-recording-" + std::to_string(::getpid()) + ".jsonl");
  std::ofstream(path) << "old content\n";
  TranscriptRecorder file = TranscriptRecorder::to_file(path);
  file.push(kelvo_api_transcript::BroadcastLag{1, 0, "api.notifications", 2});
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"kind":"broadcast.lag","seq":1,"atMs":0,"stream":"api.notifications","skipped":2})" "\n");
  EXPECT_EQ(file.jsonl(), "");
  std::filesystem::remove(path);

  // A new transcript is readable by its owner only, whatever the umask.
  mode_t old_mask = ::umask(0);
  TranscriptRecorder fresh = TranscriptRecorder::to_file(path);
  ::umask(old_mask);
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove(path);
}

}  // namespace
