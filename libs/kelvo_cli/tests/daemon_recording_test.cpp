// Desktop session recording: one transcript for every tab, and with
// "--record-ui-frames" a snapshot file per view state, each referenced by an
// "artifact" record of the same sequence number.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/desktop_daemon/recording.hpp"

namespace {

namespace fs = std::filesystem;
namespace dd = kelvo::desktop_daemon;
using kelvo_base::Json;
using kelvo_base::testing::TempDir;

TEST(DaemonRecording, FramesNeedATranscript) {
  // Asking for frames alone gives no recording at all, since there would be no transcript to refer
  // to them.
  EXPECT_EQ(dd::DesktopRecording::from_args({"--record-ui-frames"}), nullptr);
  TempDir dir;
  auto recording = dd::DesktopRecording::from_args({"--record-api-transcript", (dir.path() / "t.jsonl").string()});
  ASSERT_NE(recording, nullptr);
  EXPECT_FALSE(recording->frames_folder().has_value());
  recording->capture(0, kelvo_tui::app::NativeViewState{});
  // The single line is the header: without a frames folder, capture() adds no record.
  EXPECT_EQ(kelvo_base::split_jsonl(kelvo_base::read_file(dir.path() / "t.jsonl")).lines.size(), 1u);
}

TEST(DaemonRecording, EachViewStateBecomesAFileAndAnArtifactRecord) {
  TempDir dir;
  // Neither parent folder exists yet, so from_args() has to create them. This test also uses the
  // "=" form of the option, the one above the separate argument.
  fs::path transcript = dir.path() / "new" / "folder" / "session.jsonl";
  auto recording = dd::DesktopRecording::from_args({"--record-api-transcript=" + transcript.string(), "--record-ui-frames"});
  ASSERT_NE(recording, nullptr);
  ASSERT_EQ(recording->frames_folder(), fs::path(transcript.string() + ".frames"));

  kelvo_tui::app::NativeViewState state;
  state.thread_id = "thread-1";
  state.title = "Fix the build";
  kelvo_tui::app::NativeMessage hi;
  // The view's role "You" is written as "user" in the snapshot below.
  hi.role = "You";
  hi.text = "hi";
  state.messages.push_back(std::move(hi));
  state.queued_prompts.push_back({7, "later"});
  state.cursor = {2, 3};
  recording->capture(3, state);
  state.working = true;
  recording->capture(3, state);

  auto lines = kelvo_base::split_jsonl(kelvo_base::read_file(transcript)).lines;
  ASSERT_EQ(lines.size(), 3u);  // the header, then one artifact per capture
  // Starting from 0 with a strict comparison means the first artifact's number must be at least 1,
  // and no number may repeat.
  std::uint64_t previous = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    Json record = kelvo_base::parse_json(lines[i]);
    EXPECT_EQ(record.at("kind"), Json("artifact"));
    std::uint64_t seq = record.at("seq").get_uint();
    EXPECT_GT(seq, previous);
    previous = seq;
    const Json& artifact = record.at("artifact");
    EXPECT_EQ(artifact.at("mediaType"), Json("application/json"));
    fs::path file = artifact.at("path").get_string();
    // The record's own number and the tab passed to capture() form the name, for example
    // "1-tab-3.json" for number 1, so two captures of one tab do not overwrite each other.
    EXPECT_EQ(file.filename(), std::to_string(seq) + "-tab-3.json");
    std::string text = kelvo_base::read_file(file);
    // The recorded size must match the file's length in bytes.
    EXPECT_EQ(artifact.at("bytes").get_uint(), text.size());
    if (i == 1) {
      // Compared as raw text, so the order of fields and the explicit nulls are part of the
      // format. The queued prompt {7, "later"} becomes [7,"later"]. Only the first capture is
      // compared, as the second has working set to true.
      EXPECT_EQ(text,
                R"({"tab":3,"thread":"thread-1","title":"Fix the build","model":"","working":false,)"
                R"("messages":[{"role":"user","text":"hi","detail":null}],"composer":"","cursor":[2,3],)"
                R"("queue":[[7,"later"]],"panel":null,"palette":null})");
    }
  }
}

}  // namespace
