// The reasoning-effort popup as a user meets it in kelvo-desktop under Xvfb,
// with real X input: the composer's model trigger opens it over a model
// that offers levels, a drag on its slider or its keys choose one, and the
// next turn's request to the model carries it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "desktop_program.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_effort_program_test {
namespace {

namespace kdt = kelvo_desktop_test;
namespace fm = kelvo_fake_model_server;
using namespace std::chrono_literals;

class EffortProgramTest : public kdt::ProgramTest {
 protected:
  // A provider whose model list says the model reasons: its levels are
  // none, low, medium and high.
  void use_reasoning_provider(fm::FakeModelServer& server) {
    server.set_fallback([](const fm::RecordedRequest& request) {
      if (request.path().ends_with("/models")) {
        return fm::ScriptedResponse::text(
            200, R"({"object":"list","data":[{"id":"fake-model","supported_parameters":["reasoning"]}]})");
      }
      return fm::default_reply(request, "effort noted");
    });
    std::ofstream(config() / "config.toml") << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \""
                                            << server.base_url() << "/v1\"\nprotocol = \"chat_completions\"\n";
  }
  // The model trigger's name in the tree: the model's label as the session
  // names it (it grows once the model list has been read).
  static std::string trigger_name(const std::string& tree) {
    std::istringstream in(tree);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(" button - ");
      if (at != std::string::npos && line.find("fake-model") != std::string::npos) return line.substr(at + 10);
    }
    return "fake-model";
  }
  // The node's box on the screen: x, y, width, height.
  std::optional<std::array<int, 4>> box(const std::string& name) {
    std::istringstream in(ask("where " + name));
    std::string word;
    int skip = 0;
    std::array<int, 4> b{};
    in >> word >> skip >> skip >> skip >> skip >> skip >> skip >> b[0] >> b[1] >> b[2] >> b[3];
    if (word != "where" || !in) return std::nullopt;
    return b;
  }
};

TEST_F(EffortProgramTest, TheSliderChoosesTheEffortThatTheNextTurnSends) {
  fm::FakeModelServer server;
  use_reasoning_provider(server);
  start();
  std::string tree = a11y_with({"input - Message", "button - fake-model"});
  ASSERT_NE(tree.find("button - fake-model"), std::string::npos) << tree << logs();

  ASSERT_TRUE(real_click("fake-model"));
  tree = a11y_with({"slider - Reasoning effort", "button - Change model"});
  shot("effort-open");
  ASSERT_NE(tree.find("slider - Reasoning effort"), std::string::npos) << tree << logs();
  // The session's level, not yet the one the drag will choose.
  ASSERT_EQ(tree.find("text - High"), std::string::npos) << tree;

  // Pressed at the slider's left end, dragged past its right end, released.
  const auto slider = box("Reasoning effort");
  ASSERT_TRUE(slider);
  const int y = (*slider)[1] + (*slider)[3] / 2;
  ASSERT_TRUE(xdo({"mousemove", std::to_string((*slider)[0] + 4), std::to_string(y)}));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(xdo({"mousedown", "1"}));
  for (int step = 1; step <= 4; ++step) {
    ASSERT_TRUE(xdo({"mousemove", std::to_string((*slider)[0] + step * ((*slider)[2] + 40) / 4), std::to_string(y)}));
    std::this_thread::sleep_for(60ms);
  }
  ASSERT_TRUE(xdo({"mouseup", "1"}));
  // Chosen: the popup closes.
  const auto closed_by = std::chrono::steady_clock::now() + 20s;
  do {
    tree = a11y_with({"input - Message"}, 20s);
    if (tree.find("slider - Reasoning effort") == std::string::npos) break;
    std::this_thread::sleep_for(150ms);
  } while (std::chrono::steady_clock::now() < closed_by);
  ASSERT_EQ(tree.find("slider - Reasoning effort"), std::string::npos) << tree << logs();

  // The next prompt's request carries the chosen effort.
  const auto composer = where("Message");
  ASSERT_TRUE(composer);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(composer->first), std::to_string(composer->second)}));
  ASSERT_TRUE(xdo({"type", "--delay", "40", "think"}));
  ASSERT_NE(a11y_with({"think"}, 20s).find("think"), std::string::npos);
  ASSERT_TRUE(xdo({"key", "Return"}));
  tree = a11y_idle_with({"effort noted"});
  ASSERT_NE(tree.find("effort noted"), std::string::npos) << tree << logs();
  std::optional<std::string> effort;
  for (const fm::RecordedRequest& request : server.requests()) {
    if (!request.path().ends_with("/chat/completions")) continue;
    const kelvo_base::Json body = request.json();
    const kelvo_base::Json* value = body.find("reasoning_effort");
    effort = value && value->is_string() ? value->get_string() : std::string("(none)");
  }
  ASSERT_TRUE(effort) << "no turn reached the model";
  EXPECT_EQ(*effort, "high");

  // The keys: opened again, Down previews the level below, Enter chooses it.
  ASSERT_TRUE(real_click(trigger_name(tree))) << tree;
  tree = a11y_with({"slider - Reasoning effort", "text - High"});
  ASSERT_NE(tree.find("text - High"), std::string::npos) << tree << logs();
  ASSERT_TRUE(xdo({"key", "Down"}));
  tree = a11y_with({"text - Medium"}, 20s);
  ASSERT_NE(tree.find("text - Medium"), std::string::npos) << tree;
  ASSERT_TRUE(xdo({"key", "Return"}));
  const auto gone_by = std::chrono::steady_clock::now() + 20s;
  do {
    tree = a11y_with({"input - Message"}, 20s);
    if (tree.find("slider - Reasoning effort") == std::string::npos) break;
    std::this_thread::sleep_for(150ms);
  } while (std::chrono::steady_clock::now() < gone_by);
  ASSERT_EQ(tree.find("slider - Reasoning effort"), std::string::npos) << tree;
  const std::size_t before = server.request_count();
  ASSERT_TRUE(xdo({"mousemove", std::to_string(composer->first), std::to_string(composer->second)}));
  ASSERT_TRUE(xdo({"type", "--delay", "40", "again"}));
  ASSERT_NE(a11y_with({"again"}, 20s).find("again"), std::string::npos);
  ASSERT_TRUE(xdo({"key", "Return"}));
  ASSERT_TRUE(server.wait_for_requests(before + 1, 30s));
  tree = a11y_idle_with({"again"});
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (!requests[i].path().ends_with("/chat/completions")) continue;
    const kelvo_base::Json body = requests[i].json();
    const kelvo_base::Json* value = body.find("reasoning_effort");
    EXPECT_TRUE(value && value->is_string() && value->get_string() == "medium") << requests[i].body;
  }

  // Change model opens the model list: the current model ticked, the
  // popup's bolt and the trigger's cube drawn (looked at in the shot).
  ASSERT_TRUE(real_click(trigger_name(tree))) << tree;
  ASSERT_NE(a11y_with({"button - Change model"}, 20s).find("button - Change model"), std::string::npos);
  shot("effort-popup-icons");
  ASSERT_TRUE(real_click("Change model"));
  tree = a11y_with({"fake-model"}, 20s);
  std::this_thread::sleep_for(300ms);  // the popup's 120 ms entrance ends
  shot("model-list-icons");
}

}  // namespace
}  // namespace kelvo_desktop_effort_program_test
