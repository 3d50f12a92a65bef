/*
 * Wraps a client and its receivers so that the traffic passing through them is also written down
 * as JSON lines. A value is first turned into redacted JSON, then push_next_quietly numbers and
 * appends it, and the original value goes on to the front end. Copies of a recorder share one
 * State, whose mutex covers numbering and appending together, which keeps the lines in number
 * order. A recorder writes either to a file or to memory, depending on whether State holds a
 * descriptor.
 */
#include "kelvo_app_client/recording.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "kelvo_api_transcript/redaction.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"

namespace kelvo_app_client::transcript {

namespace at = kelvo_api_transcript;
using kelvo_base::Error;
using kelvo_base::Json;

// Shared by the copies of a recorder; the mutex guards the other fields. The descriptor is closed
// when the last copy goes.
struct TranscriptRecorder::State {
  mutable std::mutex mutex;
  // Filled in memory mode only, in step with jsonl: one entry for one line.
  std::vector<at::ApiTranscriptRecord> records;
  std::string jsonl;
  // Empty until the first number is taken, so time counts from the first record and not from
  // construction.
  std::optional<std::chrono::steady_clock::time_point> started;
  std::uint64_t seq = 0;
  // -1 means memory mode; append_locked chooses its target by this.
  int fd = -1;

  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

TranscriptRecorder::TranscriptRecorder() : state_(std::make_shared<State>()) {}

TranscriptRecorder TranscriptRecorder::to_file(const std::filesystem::path& path) {
  // A transcript holds the conversation: only its owner may read it.
  int fd = kelvo_base::open_private_file(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw Error(kelvo_base::os_error_message(errno));
  TranscriptRecorder recorder;
  recorder.state_->fd = fd;
  return recorder;
}

std::pair<std::uint64_t, std::uint64_t> TranscriptRecorder::next_seq_at_ms() {
  std::lock_guard lock(state_->mutex);
  return next_seq_at_ms_locked();
}

// The caller must hold the mutex. The first call gives {1, 0}; a second one 25 ms later gives {2,
// 25}. The steady clock keeps times from jumping when the system clock is set, and the number
// stays at its maximum instead of wrapping to 0.
std::pair<std::uint64_t, std::uint64_t> TranscriptRecorder::next_seq_at_ms_locked() {
  auto now = std::chrono::steady_clock::now();
  if (!state_->started) state_->started = now;
  if (state_->seq != std::numeric_limits<std::uint64_t>::max()) ++state_->seq;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state_->started).count();
  return {state_->seq, static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed)};
}

namespace {

// Builds the whole line before anything is appended, so a refused header or a failed serialization
// leaves the transcript as it was.
std::string record_line(const at::ApiTranscriptRecord& record) {
  if (const auto* header = std::get_if<at::ApiTranscriptHeader>(&record);
      header != nullptr && header->schema_version != at::kSchemaVersion) {
    throw at::TranscriptFormatError(header->schema_version, at::kSchemaVersion);
  }
  std::string line = kelvo_base::with_context("serialize api transcript record",
                                              [&] { return kelvo_base::to_json_string(record); });
  line += '\n';
  return line;
}

}  // namespace

void TranscriptRecorder::push(const at::ApiTranscriptRecord& record) {
  // Serialized before locking, so that other recording threads don't wait for it. The record is
  // appended with the number it already carries.
  const std::string line = record_line(record);
  std::lock_guard lock(state_->mutex);
  append_locked(record, line);
}

std::uint64_t TranscriptRecorder::push_next(
    const std::function<at::ApiTranscriptRecord(std::uint64_t seq, std::uint64_t at_ms)>& make) {
  // Held from numbering to appending; released in between, another thread could append number 6
  // before number 5. The mutex is not recursive, so a call back into the recorder from make would
  // block on it.
  std::lock_guard lock(state_->mutex);
  auto [seq, at_ms] = next_seq_at_ms_locked();
  const at::ApiTranscriptRecord record = make(seq, at_ms);
  // If make, serialization or the write throws, the number stays used and the next record gets the
  // one after it, so a gap in the numbers is possible.
  append_locked(record, record_line(record));
  return seq;
}

// The caller must hold the mutex. The line must be the serialized form of the record, as memory
// mode stores both.
void TranscriptRecorder::append_locked(const at::ApiTranscriptRecord& record, const std::string& line) {
  if (state_->fd >= 0) {
    // One write per line so that lines of concurrent records never mix.
    std::size_t written = 0;
    while (written < line.size()) {
      ssize_t n = ::write(state_->fd, line.data() + written, line.size() - written);
      // A signal that arrives before any byte was written is no failure, so the write is tried
      // again. A partial write goes on from the bytes already counted.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Error error(kelvo_base::os_error_message(errno));
        throw std::move(error.context("write api transcript newline"));
      }
      written += static_cast<std::size_t>(n);
    }
    // File mode keeps nothing in memory, so a long session does not grow the process.
    return;
  }
  state_->jsonl += line;
  state_->records.push_back(record);
}

std::string TranscriptRecorder::jsonl() const {
  std::lock_guard lock(state_->mutex);
  return state_->jsonl;
}

std::vector<at::ApiTranscriptRecord> TranscriptRecorder::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

namespace {

// A value that cannot be serialized becomes an object holding the error text, so the exchange
// still gets a record. The result may contain secrets and must go through redact_recorded_value.
template <typename T>
Json recorded_json_unredacted(const T& value) {
  try {
    return kelvo_base::to_json(value);
  } catch (const std::exception& error) {
    return Json{{"serializationError", std::string(error.what())}};
  }
}

}  // namespace

Json redact_recorded_value(Json value) {
  // Built once on first use and shared by later calls; the three keys are given in addition to
  // what the redactor does itself.
  static const at::TranscriptRedactor redactor(
      {at::rule::Key{"bytesBase64"}, at::rule::Key{"mcpAuthToken"}, at::rule::Key{"api_key"}});
  redactor.redact_value(value);
  return value;
}

Json redact_recorded_request(const JsonRpcRequest& request) {
  Json value = recorded_json_unredacted(request);
  // A command's environment often carries credentials under names no rule
  // knows: every value is masked, the names stay.
  if (request.method == "command/exec") {
    // Missing params or env, or an env that is not an object, leave the value unchanged. That also
    // covers a request which failed to serialize, since its error object has no params.
    if (Json* params = value.find("params")) {
      if (Json* env = params->find("env"); env && env->is_object()) {
        for (auto& [name, setting] : env->get_object()) {
          // Only strings are masked; a null or other setting keeps its value.
          if (setting.is_string()) setting = Json(std::string(at::kRedactionMarker));
        }
      }
    }
  }
  return redact_recorded_value(std::move(value));
}

namespace {

// Redaction runs inside the try as well, so a failure there also yields the error object instead
// of unredacted JSON.
template <typename T>
Json recorded_json(const T& value) {
  try {
    return redact_recorded_value(kelvo_base::to_json(value));
  } catch (const std::exception& error) {
    return Json{{"serializationError", std::string(error.what())}};
  }
}

// Numbers and appends in one step; 0 when the record could not be written,
// which never disturbs the session.
std::uint64_t push_next_quietly(
    TranscriptRecorder& recorder,
    const std::function<at::ApiTranscriptRecord(std::uint64_t seq, std::uint64_t at_ms)>& make) {
  try {
    return recorder.push_next(make);
  } catch (const std::exception&) {
    // a transcript record that cannot be written never disturbs the session
    return 0;
  }
}

// The lag takes a number of its own, so the transcript shows at which point the stream lost
// messages.
void record_lag(TranscriptRecorder& recorder, const std::string& stream, std::uint64_t skipped) {
  push_next_quietly(recorder, [&](std::uint64_t seq, std::uint64_t at_ms) {
    return at::ApiTranscriptRecord(at::BroadcastLag{seq, at_ms, stream, skipped});
  });
}

}  // namespace

// Records the outcome before handing it on. A closed stream leaves no record.
kelvo_base::Task<NotificationRecvResult> RecordingNotificationReceiver::recv() {
  NotificationRecvResult result = co_await inner_->recv();
  if (result.has_value()) {
    Json recorded = recorded_json(result.value());
    push_next_quietly(recorder_, [&](std::uint64_t seq, std::uint64_t at_ms) {
      return at::ApiTranscriptRecord(at::ApiNotification{seq, at_ms, recorded});
    });
  } else if (result.is_lagged()) {
    record_lag(recorder_, stream_, result.missed());
  }
  co_return result;
}

// Shared by recv and try_recv so that both leave the same trace. Neither a closed stream nor an
// empty try_recv is recorded, so polling does not fill the transcript.
void RecordingEventReceiver::record(const kelvo_api::events::EventRecvResult& result) {
  if (result.has_value()) {
    Json recorded = recorded_json(result.value());
    push_next_quietly(recorder_, [&](std::uint64_t seq, std::uint64_t at_ms) {
      return at::ApiTranscriptRecord(at::RuntimeEvent{seq, at_ms, recorded});
    });
  } else if (result.is_lagged()) {
    record_lag(recorder_, stream_, result.missed());
  }
}

kelvo_base::Task<kelvo_api::events::EventRecvResult> RecordingEventReceiver::recv() {
  kelvo_api::events::EventRecvResult result = co_await inner_->recv();
  record(result);
  co_return result;
}

kelvo_api::events::EventRecvResult RecordingEventReceiver::try_recv() {
  kelvo_api::events::EventRecvResult result = inner_->try_recv();
  record(result);
  return result;
}

kelvo_base::Task<JsonRpcResponse> RecordingAppClient::send_request(JsonRpcRequest request) {
  // Made before the request is moved into the inner client below, while its contents are still
  // there.
  Json recorded_request = redact_recorded_request(request);
  // Recorded before sending, so the request's number precedes those of the notifications it
  // causes. The number is kept to link the response: request 5, a notification 6, then response 7
  // pointing back to 5. If the request could not be recorded, the response points to 0.
  const std::uint64_t request_seq = push_next_quietly(recorder_, [&](std::uint64_t seq, std::uint64_t at_ms) {
    return at::ApiTranscriptRecord(at::ApiRequest{seq, at_ms, client_, recorded_request});
  });
  JsonRpcResponse response = co_await inner_->send_request(std::move(request));
  Json recorded_response = recorded_json(response);
  push_next_quietly(recorder_, [&](std::uint64_t seq, std::uint64_t at_ms) {
    return at::ApiTranscriptRecord(at::ApiResponse{seq, at_ms, request_seq, recorded_response});
  });
  co_return response;
}

std::unique_ptr<AppEventReceiver> RecordingAppClient::subscribe_events() {
  std::unique_ptr<AppEventReceiver> inner = inner_->subscribe_events();
  // A client without an event stream returns null, and the front end must see the same null
  // instead of a wrapper around nothing.
  if (!inner) return nullptr;
  return std::make_unique<RecordingEventReceiver>("runtime.events", recorder_, std::move(inner));
}

std::unique_ptr<AppNotificationReceiver> RecordingAppClient::subscribe_notifications() {
  return std::make_unique<RecordingNotificationReceiver>("api.notifications", recorder_,
                                                         inner_->subscribe_notifications());
}

}  // namespace kelvo_app_client::transcript
