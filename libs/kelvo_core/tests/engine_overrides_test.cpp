// A thread's own agent-swarm and ultra switches win over the settings' flags
// when a turn is prepared; a thread without one follows the settings.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelvo_core/tests/turn_engine_fixture.hpp"

namespace kelvo_core::runtime {
namespace {

constexpr std::string_view kSwarmText = "Agent-swarm mode is active";
constexpr std::string_view kMultiAgentOn = "Proactive multi-agent delegation is active.";

enum class Mode { Swarm, Ultra };

struct Case {
  Mode mode;
  std::optional<bool> thread_switch;
  bool setting;
};

class EngineOverridesTest : public TurnEngineTest {
 protected:
  // The developer text of the one round of a turn on a fresh thread.
  std::string developer_text_of_turn(const std::string& thread) {
    auto metadata = kelvo_api::thread_store_testing::thread_metadata(thread, kelvo_base::DateTime::now_utc());
    metadata.workspace = kWorkspace;
    run(runtime_->thread_store()->create_thread(std::move(metadata)));
    const std::size_t before = engine_->requests().size();
    const std::string turn_id = run(runtime_->start_turn(request("go", thread)));
    until_turn_ends(turn_id);
    wait_idle(thread);
    const auto requests = engine_->requests();
    EXPECT_EQ(requests.size(), before + 1);
    return requests.back().instructions.developer.value_or("");
  }
};

TEST_F(EngineOverridesTest, ThreadSwitchElseSettingDecidesEachTurnsMode) {
  build();
  const std::vector<Case> cases = {
      {Mode::Swarm, std::nullopt, false}, {Mode::Swarm, std::nullopt, true}, {Mode::Swarm, true, false},
      {Mode::Swarm, false, true},         {Mode::Swarm, true, true},         {Mode::Swarm, false, false},
      {Mode::Ultra, std::nullopt, false}, {Mode::Ultra, std::nullopt, true}, {Mode::Ultra, true, false},
      {Mode::Ultra, false, true},         {Mode::Ultra, true, true},         {Mode::Ultra, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string thread = "case-" + std::to_string(n++);
    const std::string label = thread + (c.mode == Mode::Swarm ? " swarm" : " ultra") + " switch " +
                              (c.thread_switch ? (*c.thread_switch ? "on" : "off") : "none") + " setting " +
                              (c.setting ? "on" : "off");
    // Both settings start off, so only the mode under test can add text.
    runtime_->set_agent_swarm_mode(std::nullopt, c.mode == Mode::Swarm && c.setting);
    runtime_->set_ultra_mode(std::nullopt, c.mode == Mode::Ultra && c.setting);
    if (c.thread_switch) {
      if (c.mode == Mode::Swarm) runtime_->set_agent_swarm_mode(thread, *c.thread_switch);
      if (c.mode == Mode::Ultra) runtime_->set_ultra_mode(thread, *c.thread_switch);
    }
    const bool expected = c.thread_switch.value_or(c.setting);
    const bool for_thread = c.mode == Mode::Swarm ? runtime_->agent_swarm_mode_for_thread(thread)
                                                  : runtime_->ultra_mode_for_thread(thread);
    EXPECT_EQ(for_thread, expected) << label;

    const std::string developer = developer_text_of_turn(thread);
    EXPECT_EQ(developer.find(kSwarmText) != std::string::npos, c.mode == Mode::Swarm && expected) << label;
    // Either flag switches multi-agent delegation on; the mock model offers
    // no "ultra" effort, so with both off the section is left out.
    EXPECT_EQ(developer.find(kMultiAgentOn) != std::string::npos, expected) << label;
    EXPECT_EQ(developer.find("Agent-control workflow:") != std::string::npos, expected) << label;
  }
}

TEST_F(EngineOverridesTest, SwitchesAreKeptPerThreadAndReplaced) {
  build();
  EXPECT_EQ(runtime_->thread_ultra_override("thread-1"), std::nullopt);
  runtime_->set_ultra_mode("thread-1", true);
  runtime_->set_ultra_mode("thread-1", false);
  runtime_->set_agent_swarm_mode("thread-2", true);
  EXPECT_EQ(runtime_->thread_ultra_override("thread-1"), std::optional<bool>(false));
  EXPECT_EQ(runtime_->thread_agent_swarm_override("thread-1"), std::nullopt);
  EXPECT_EQ(runtime_->thread_agent_swarm_override("thread-2"), std::optional<bool>(true));
  EXPECT_EQ(runtime_->thread_ultra_override("thread-2"), std::nullopt);
  // The runtime-wide form changes the settings, not the threads' switches.
  runtime_->set_ultra_mode(std::nullopt, true);
  EXPECT_TRUE(runtime_->config().ultra_mode);
  EXPECT_FALSE(runtime_->ultra_mode_for_thread("thread-1"));
  EXPECT_TRUE(runtime_->ultra_mode_for_thread("thread-2"));
}

}  // namespace
}  // namespace kelvo_core::runtime
