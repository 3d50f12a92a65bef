// A ten-minute 16 kHz recording on its way to "speech/transcribe": the
// process's peak resident memory from the moment the recording is in hand
// until the request reaches the app client, against the recording's size.
// "At most two copies" is the recording and its Base64 text at once: 2.33
// times the recording (the Base64 text is 4/3 of it).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_protocol/speech.hpp"
#include "kelvo_tui/app/state.hpp"

namespace {

// 10 minutes of 16-bit mono at 16 kHz with its WAV header.
constexpr std::size_t kRecordingBytes = 44 + 10 * 60 * 16000 * 2;

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  long value = 0;
  while (status >> name) {
    if (name == field) {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Resets the peak resident size (VmHWM) to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class NoEvents final : public kelvo_app_client::AppEventReceiver {
 public:
  kelvo_base::Task<kelvo_api::events::EventRecvResult> recv() override { co_return try_recv(); }
  kelvo_api::events::EventRecvResult try_recv() override { return kelvo_api::events::EventRecvResult::empty(); }
};

// Notes the peak resident size when the request arrives, then answers it.
class TranscribeClient final : public kelvo_app_client::AppClient {
 public:
  long peak_kb = 0;
  std::size_t base64_bytes = 0;

  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    peak_kb = status_kb("VmHWM:");
    if (request.params) {
      base64_bytes = request.params->get_object().at("audio").get_object().at("bytesBase64").get_string().size();
    }
    kelvo_protocol::JsonRpcResponse response;
    response.id = request.id;
    kelvo_protocol::SpeechTranscribeResult result;
    result.text = "ok";
    response.result = kelvo_base::to_json(result);
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override {
    return std::make_unique<NoEvents>();
  }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }
};

void BM_TenMinuteRecordingToTranscribe(benchmark::State& state) {
  kelvo_base::Runtime runtime;
  auto client = std::make_shared<TranscribeClient>();
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string recording(kRecordingBytes, '\x5a');  // every page touched, so resident
    reset_peak();
    const long before_kb = status_kb("VmRSS:");
    state.ResumeTiming();
    std::string text = runtime.block_on(kelvo_tui::app::transcribe_voice_audio(
        client, std::move(recording), "audio/wav", std::nullopt, std::nullopt, std::nullopt));
    benchmark::DoNotOptimize(text);
    state.PauseTiming();
    // The recording was resident before the baseline was taken.
    const double held = static_cast<double>(client->peak_kb - before_kb) * 1024.0 + kRecordingBytes;
    worst = std::max(worst, held / kRecordingBytes);
    state.ResumeTiming();
  }
  state.counters["peak_x_recording"] = worst;
  state.counters["two_copies_x_recording"] =
      1.0 + static_cast<double>(client->base64_bytes) / static_cast<double>(kRecordingBytes);
}
BENCHMARK(BM_TenMinuteRecordingToTranscribe)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
