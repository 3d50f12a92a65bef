// Recording of everything a front end exchanges with its app server as an
// API transcript (JSONL). RecordingAppClient wraps any AppClient; every
// request, response, notification, runtime event and broadcast lag passes
// through one TranscriptRecorder, which numbers the records, stamps them
// with the milliseconds since recording began, redacts secrets and appends
// them to a file or to memory. Recording never changes what the front end
// sees: a record that fails to be written is dropped.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api_transcript/format.hpp"
#include "kelvo_app_client/app_client.hpp"

namespace kelvo_app_client::transcript {

// A cheap handle: copies share one recorder.
class TranscriptRecorder {
 public:
  // Memory mode.
  TranscriptRecorder();
  // File mode: creates or truncates `path` (mode 0666 before the umask).
  // Throws kelvo_base::Error with the OS error.
  static TranscriptRecorder to_file(const std::filesystem::path& path);

  // The next sequence number (1 for the first) and the whole milliseconds
  // since the first number was taken.
  std::pair<std::uint64_t, std::uint64_t> next_seq_at_ms();
  // Appends one record as a whole line. A header whose schema version is not
  // 1 is refused (TranscriptFormatError) and nothing is written.
  void push(const kelvo_api_transcript::ApiTranscriptRecord& record);
  // Numbers a record and appends it in one step, so that records reach the
  // transcript in their numbers' order whichever threads make them. `make`
  // builds the record from its number and time and must not use the
  // recorder. The record's number.
  std::uint64_t push_next(
      const std::function<kelvo_api_transcript::ApiTranscriptRecord(std::uint64_t seq, std::uint64_t at_ms)>& make);
  // The in-memory transcript (empty in file mode).
  std::string jsonl() const;
  std::vector<kelvo_api_transcript::ApiTranscriptRecord> records() const;

 private:
  struct State;
  std::pair<std::uint64_t, std::uint64_t> next_seq_at_ms_locked();
  void append_locked(const kelvo_api_transcript::ApiTranscriptRecord& record, const std::string& line);
  std::shared_ptr<State> state_;
};

// The value as JSON with secrets (the redactor's keys and "bytesBase64")
// replaced by the redaction marker.
kelvo_base::Json redact_recorded_value(kelvo_base::Json value);
// A request as recorded: redact_recorded_value, and every string value of a
// "command/exec" environment masked (the names stay).
kelvo_base::Json redact_recorded_request(const JsonRpcRequest& request);

class RecordingNotificationReceiver final : public AppNotificationReceiver {
 public:
  RecordingNotificationReceiver(std::string stream, TranscriptRecorder recorder,
                                std::unique_ptr<AppNotificationReceiver> inner)
      : stream_(std::move(stream)), recorder_(std::move(recorder)), inner_(std::move(inner)) {}
  kelvo_base::Task<NotificationRecvResult> recv() override;

 private:
  std::string stream_;
  TranscriptRecorder recorder_;
  std::unique_ptr<AppNotificationReceiver> inner_;
};

class RecordingEventReceiver final : public AppEventReceiver {
 public:
  RecordingEventReceiver(std::string stream, TranscriptRecorder recorder, std::unique_ptr<AppEventReceiver> inner)
      : stream_(std::move(stream)), recorder_(std::move(recorder)), inner_(std::move(inner)) {}
  kelvo_base::Task<kelvo_api::events::EventRecvResult> recv() override;
  kelvo_api::events::EventRecvResult try_recv() override;

 private:
  void record(const kelvo_api::events::EventRecvResult& result);
  std::string stream_;
  TranscriptRecorder recorder_;
  std::unique_ptr<AppEventReceiver> inner_;
};

// Safe to share like the client it wraps.
class RecordingAppClient final : public AppClient {
 public:
  RecordingAppClient(std::shared_ptr<AppClient> inner, TranscriptRecorder recorder, std::string client)
      : client_(std::move(client)), inner_(std::move(inner)), recorder_(std::move(recorder)) {}

  kelvo_base::Task<JsonRpcResponse> send_request(JsonRpcRequest request) override;
  std::unique_ptr<AppEventReceiver> subscribe_events() override;
  std::unique_ptr<AppNotificationReceiver> subscribe_notifications() override;

  const TranscriptRecorder& recorder() const noexcept { return recorder_; }

 private:
  std::string client_;
  std::shared_ptr<AppClient> inner_;
  TranscriptRecorder recorder_;
};

}  // namespace kelvo_app_client::transcript
