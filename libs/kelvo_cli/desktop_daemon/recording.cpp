#include "kelvo_cli/desktop_daemon/recording.hpp"

#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/exec/exec_cli.hpp"

namespace kelvo::desktop_daemon {
namespace {

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_base::JsonArray;

void create_folders(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) throw kelvo_base::Error("Creating " + path.string() + ": " + error.message());
}

// A row's kind as recorded frames name it, from the label the window
// shows ("You" is "user").
std::string_view recorded_role(std::string_view label) {
  if (label == "You") return "user";
  if (label == "Kelvo") return "agent";
  if (label == "Turn") return "turn";
  if (label == "Error") return "error";
  if (label == "Shell") return "shell";
  if (label == "Output") return "output";
  if (label == "Tool") return "tool";
  if (label == "Agent") return "subagent";
  if (label == "Plan") return "plan";
  return "system";
}

}  // namespace

std::shared_ptr<DesktopRecording> DesktopRecording::from_args(const std::vector<std::string>& arguments) {
  args::CliOptions options = args::parse_cli_options(arguments);
  if (!options.record_api_transcript) return nullptr;
  fs::path transcript = *options.record_api_transcript;
  if (!transcript.parent_path().empty()) create_folders(transcript.parent_path());
  std::optional<fs::path> frames;
  if (options.record_ui_frames) {
    frames = fs::path(transcript.native() + ".frames");
    create_folders(*frames);
  }
  auto recorder = kelvo_app_client::transcript::TranscriptRecorder::to_file(transcript);
  exec::push_transcript_header(recorder, {std::string(kDesktopClientName)});
  return std::make_shared<DesktopRecording>(std::move(frames), std::move(recorder));
}

std::shared_ptr<kelvo_app_client::AppClient> DesktopRecording::wrap(
    std::shared_ptr<kelvo_app_client::AppClient> client, std::uint64_t tab) const {
  return std::make_shared<kelvo_app_client::transcript::RecordingAppClient>(
      std::move(client), recorder_, std::string(kDesktopClientName) + "-" + std::to_string(tab));
}

Json snapshot_json(std::uint64_t tab, const kelvo_tui::app::NativeViewState& state) {
  JsonArray messages;
  for (const auto& message : state.messages) {
    messages.push_back(
        Json{{"role", Json(recorded_role(message.role))}, {"text", Json(message.text)}, {"detail", Json()}});
  }
  JsonArray queue;
  for (const auto& row : state.queued_prompts) queue.push_back(Json::array({Json(row.id), Json(row.display)}));
  Json palette;
  if (state.palette) {
    palette = Json{{"query", Json(state.palette->query)},
                   {"selected", Json(static_cast<std::uint64_t>(state.palette->selected.value_or(0)))}};
  }
  return Json{{"tab", Json(tab)},
              {"thread", Json(state.thread_id)},
              {"title", Json(state.title)},
              {"model", Json(state.model)},
              {"working", Json(state.working)},
              {"messages", Json(std::move(messages))},
              {"composer", Json(state.composer)},
              {"cursor", Json::array({Json(state.cursor.first), Json(state.cursor.second)})},
              {"queue", Json(std::move(queue))},
              {"panel", Json()},
              {"palette", std::move(palette)}};
}

void DesktopRecording::capture(std::uint64_t tab, const kelvo_tui::app::NativeViewState& state) {
  if (!frames_) return;
  auto [seq, at_ms] = recorder_.next_seq_at_ms();
  std::string text;
  kelvo_base::write_json(text, snapshot_json(tab, state));
  fs::path file = *frames_ / (std::to_string(seq) + "-tab-" + std::to_string(tab) + ".json");
  kelvo_base::write_file_atomic(file, text, std::nullopt, kelvo_base::FileSync::Unsynced);
  kelvo_api_transcript::Artifact record;
  record.seq = seq;
  record.at_ms = at_ms;
  record.artifact.path = kelvo_base::from_utf8_lossy(file.native());
  record.artifact.media_type = "application/json";
  record.artifact.bytes = text.size();
  recorder_.push(record);
}

}  // namespace kelvo::desktop_daemon
