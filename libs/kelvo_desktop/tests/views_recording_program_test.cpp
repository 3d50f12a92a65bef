// A desktop session recorded as a user asks for it: `kelvo-desktop
// --record-api-transcript FILE --record-ui-frames` under Xvfb, one prompt
// sent, the program quit. The transcript holds the tab's traffic from the
// start and is the owner's alone whatever the umask; the frames folder holds
// the views the tab showed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop_program.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_desktop_test::read_file;
using kelvo_desktop_test::wait_exit;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class RecordingProgramTest : public kelvo_desktop_test::ProgramTest {};

TEST_F(RecordingProgramTest, ASessionGoesToItsTranscriptWithItsFrames) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  const fs::path transcript = dir.path() / "recorded" / "session.jsonl";
  program_args = {"--record-api-transcript", transcript.string(), "--record-ui-frames"};
  const mode_t previous = ::umask(0);
  start();
  ::umask(previous);

  std::string tree = a11y_with({"Recent threads", "Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  type("say hi");
  ASSERT_NE(a11y_with({"say hi"}, std::chrono::seconds(20)).find("say hi"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = a11y_idle_with({"hello from kelvo"});
  ASSERT_NE(tree.find("hello from kelvo"), std::string::npos) << tree << logs();

  // Written as the session goes: the prompt is there before the program ends.
  const std::string during = read_file(transcript);
  EXPECT_NE(during.find("say hi"), std::string::npos) << during.substr(0, 400);

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  const auto status = wait_exit(desktop_, std::chrono::seconds(30));
  ASSERT_TRUE(status) << logs();
  EXPECT_EQ(*status, 0) << logs();
  desktop_ = -1;

  EXPECT_EQ(mode_of(transcript), 0600u);
  const std::string text = read_file(transcript);
  const std::string first = text.substr(0, text.find('\n'));
  const kelvo_base::Json header = kelvo_base::parse_json(first);
  EXPECT_NE(first.find("\"desktop\""), std::string::npos) << first;
  EXPECT_NE(header.find("schemaVersion"), nullptr) << first;
  EXPECT_NE(text.find("\"desktop-"), std::string::npos) << text.substr(0, 600);
  EXPECT_NE(text.find("turn/start"), std::string::npos);

  const fs::path frames = transcript.string() + ".frames";
  std::size_t count = 0;
  bool answered = false;
  for (const auto& entry : fs::directory_iterator(frames)) {
    ++count;
    answered = answered || read_file(entry.path()).find("hello from kelvo") != std::string::npos;
    EXPECT_EQ(mode_of(entry.path()) & 077, 0u) << entry.path();
  }
  EXPECT_GT(count, 0u);
  EXPECT_TRUE(answered);
  EXPECT_NE(text.find(frames.string()), std::string::npos) << "no artifact record names a frame";
}

}  // namespace
