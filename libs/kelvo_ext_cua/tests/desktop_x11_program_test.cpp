// The desktop tools as a user of `kelvo exec --json` meets them: a thread on
// a unix-local runner with [cua] enabled, the runner launcher being the
// tests' X launcher on a private Xvfb, and a scripted model that reads each
// tool result and acts on it: it finds the notepad window, looks at it (the
// screenshot travels to it as an image), clicks into it and types. The
// notepad reports what reached it. Skipped, saying why, where Xvfb or
// xdotool is not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/testing/sanitizer_env.hpp"
#include "kelvo_ext_cua/tests/x_desktop.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace {

#ifdef KELVO_FROM_CUA_TESTS

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::RecordedRequest;
using kelvo_fake_model_server::ScriptedResponse;

// The text of each tool message of a chat request, oldest first.
std::vector<std::string> x_tool_texts(const Json& body) {
  std::vector<std::string> out;
  for (const Json& message : body.at("messages").get_array()) {
    if (message.at("role") != Json("tool")) continue;
    const Json& content = message.at("content");
    std::string text;
    if (content.is_string()) text = content.get_string();
    if (content.is_array()) {
      for (const Json& part : content.get_array()) {
        if (const Json* t = part.find("text"); t != nullptr && t->is_string()) text += t->get_string();
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

// The width and height in the header of the first PNG data URL of a request.
std::pair<std::uint32_t, std::uint32_t> first_png_size(const std::string& body) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  const std::size_t start = body.find(kPrefix);
  if (start == std::string::npos) return {0, 0};
  const std::size_t from = start + kPrefix.size();
  const std::optional<std::string> png = kelvo_base::try_base64_decode(body.substr(from, body.find('"', from) - from));
  if (!png || png->size() < 24) return {0, 0};
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>((*png)[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// Acts as a model would: each step reads the previous tool result.
class DesktopModel {
 public:
  ScriptedResponse answer(const RecordedRequest& request) {
    const std::vector<std::string> texts = x_tool_texts(request.json());
    std::lock_guard lock(mutex_);
    bodies_.push_back(request.body);
    seen_ = texts;
    const std::size_t step = texts.size();
    try {
      const Json last = step > 0 ? kelvo_base::parse_json(texts.back()) : Json::object();
      const std::string id = "call_" + std::to_string(step + 1);
      switch (step) {
        case 0: return chat_completions_tool_call(id, "cua_list_windows", Json::object());
        case 1:
          for (const Json& w : last.at("observation").at("windows").get_array()) {
            if (w.at("title") == Json("Kelvo notepad")) window_ = Json{{"pid", w.at("pid")}, {"window_id", w.at("window_id")}};
          }
          {
            Json args = window_;
            args["max_image_dimension"] = Json(160);
            return chat_completions_tool_call(id, "cua_get_window_state", args);
          }
        case 2: {
          // The red square is at the middle of the half-size screenshot.
          Json args = window_;
          args["x"] = Json(80);
          args["y"] = Json(50);
          args["capture_id"] = last.at("observation").at("capture_id");
          return chat_completions_tool_call(id, "cua_click", args);
        }
        case 3: {
          Json args = window_;
          args["text"] = Json("hello kelvo");
          return chat_completions_tool_call(id, "cua_type_text", args);
        }
        case 4: {
          Json args = window_;
          args["key"] = Json("Return");
          return chat_completions_tool_call(id, "cua_press_key", args);
        }
        default: return chat_completions_text("typed it");
      }
    } catch (const std::exception& e) {
      failure_ = "step " + std::to_string(step) + ": " + e.what();
      return chat_completions_text("gave up");
    }
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::string failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  mutable std::mutex mutex_;
  Json window_;
  std::vector<std::string> seen_;
  std::vector<std::string> bodies_;
  std::string failure_;
};

TEST(CuaDesktopX11Program, AnExecTurnLooksAtClicksAndTypesIntoAnXWindow) {
  if (const std::string why = cua_x_test::missing(); !why.empty()) GTEST_SKIP() << why;
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(root / dir);
  cua_x_test::XDesktop desktop(root / "x");
  ASSERT_EQ(desktop.error(), "");
  FakeModelServer model;
  auto acting = std::make_shared<DesktopModel>();
  model.set_fallback([acting](const RecordedRequest& request) { return acting->answer(request); });
  // The runner's /tmp holds the launcher's result files, so its root is /tmp.
  std::ofstream(root / "config" / "config.toml")
      << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \"" << model.base_url()
      << "/v1\"\nprotocol = \"chat_completions\"\nmodels = [\"fake-model\"]\n\n[cua]\nenabled = true\nprogram = \""
      << cua_x_test::launcher().string() << "\"\n\n[remote_runners]\nenabled = true\ndefault_destination = \"box\"\n\n"
      << "[remote_runners.destinations.box]\nprovider = \"unix-local\"\n"
      << "config = { root = \"/tmp\", working_dir = \"/tmp\" }\n";

  kelvo_base::ProcessOptions options;
  options.program = (fs::canonical("/proc/self/exe").parent_path() / KELVO_FROM_CUA_TESTS).lexically_normal().string();
  options.args = {"exec", "--json", "--mode", "bypass", "type a greeting into the notepad"};
  options.cwd = root / "work";
  options.inherit_env = false;
  options.env = {{"HOME", (root / "home").string()},
                 {"KELVO_CONFIG_DIR", (root / "config").string()},
                 {"KELVO_DATA_DIR", (root / "config").string()},
                 {"KELVO_CUA_X_HOME", (root / "state").string()},
                 {"DISPLAY", desktop.display()},
                 {"PATH", "/usr/bin:/bin"}};
  kelvo_base::testing::add_sanitizer_settings(options.env);
  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  auto output = runtime.block_on(kelvo_base::run_process(options, std::chrono::seconds(90), ""));
  ASSERT_FALSE(output.timed_out);
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_EQ(acting->failure(), "") << output.stdout_bytes.substr(0, 4000);
  ASSERT_EQ(acting->seen().size(), 5u) << output.stdout_bytes.substr(0, 4000);

  // What the model saw: its half-size look at the window as an image, not text.
  const std::vector<std::string> bodies = acting->bodies();
  EXPECT_EQ(first_png_size(bodies.at(2)), (std::pair<std::uint32_t, std::uint32_t>{160, 100}));
  const std::vector<std::string> seen = acting->seen();
  EXPECT_EQ(seen[1].find("base64"), std::string::npos);
  const Json clicked = kelvo_base::parse_json(seen[2]);
  EXPECT_EQ(clicked.at("untrusted"), Json(true));
  EXPECT_EQ(clicked.at("after_action").at("window").at("title"), Json("Kelvo notepad"));
  EXPECT_FALSE(kelvo_base::parse_json(seen[4]).contains("errors")) << seen[4];

  // What reached the window: the click at the square's window pixel, then the text.
  EXPECT_EQ(cua_x_test::wait_for_text(desktop.pointer(),
                                      [](const std::string& t) { return t.find("release") != std::string::npos; }),
            "press 1 160 100\nrelease 1 160 100\n");
  EXPECT_EQ(cua_x_test::wait_for_text(desktop.typed(), [](const std::string& t) { return t.ends_with("\n"); }),
            "hello kelvo\n");
  EXPECT_NE(output.stdout_bytes.find("typed it"), std::string::npos);
}

#endif

}  // namespace
