#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelvo_api/thread_items.hpp"
#include "kelvo_api/tool_effect.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::tools {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

// The declared effect decides when a client has it; the name only when not.
TEST(ToolEffect, RunsCommandsFromEffectElseName) {
  struct Case {
    const char* name;
    std::optional<ToolEffect> effect;
    bool runs;
  };
  const Case cases[] = {
      {"run_tests", ToolEffect::RunsCommands, true},
      {"unified_exec", ToolEffect::FeedsSessions, true},
      {"shell", ToolEffect::ChangesFiles, false},
      {"exec_command", ToolEffect::None, false},
      {"shell", std::nullopt, true},
      {"functions.EXEC_COMMAND", std::nullopt, true},
      {"terminal.shell", std::nullopt, true},
      {"run_tests", std::nullopt, false},
      {"unified_exec", std::nullopt, false},
      {"shellcheck", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runs_commands(c.name, c.effect), c.runs) << c.name << " " << (c.effect ? int(*c.effect) : -1);
  }
}

TEST(ToolEffect, OnlyADeclaredEffectIsAnnounced) {
  EXPECT_EQ(announced_effect(ToolEffect::None), std::nullopt);
  EXPECT_EQ(announced_effect(ToolEffect::FeedsSessions), ToolEffect::FeedsSessions);
}

// A tool execution item carries the effect as an optional member: written
// when known, absent in older stored threads, and a value this program does
// not know reads as absent with the rest of the item intact.
TEST(ToolEffect, ToolExecutionItemMember) {
  using thread::ThreadItem;
  using thread::ToolExecution;
  const std::string with = R"({"type":"toolExecution","id":"i","toolCallId":"c","toolName":"run_tests",)"
                           R"("status":"inProgress","effect":"runs_commands"})";
  const ThreadItem item = from_json_text<ThreadItem>(with);
  EXPECT_EQ(std::get<ToolExecution>(item).effect, ToolEffect::RunsCommands);
  EXPECT_EQ(to_json_string(item), with);
  std::string direct;
  kelvo_base::write_json_direct(direct, item);
  EXPECT_EQ(direct, with);

  const std::string without =
      R"({"type":"toolExecution","id":"i","toolCallId":"c","toolName":"shell","status":"completed","output":"ok"})";
  EXPECT_EQ(std::get<ToolExecution>(from_json_text<ThreadItem>(without)).effect, std::nullopt);
  EXPECT_EQ(to_json_string(from_json_text<ThreadItem>(without)), without);

  for (const char* value : {R"("teleports")", "null", "1", R"({"runs_commands":null})"}) {
    const ThreadItem read = from_json_text<ThreadItem>(
        std::string(R"({"type":"toolExecution","id":"i","toolCallId":"c","toolName":"x","status":"failed",)"
                    R"("error":"e","effect":)") +
        value + "}");
    const auto& tool = std::get<ToolExecution>(read);
    EXPECT_EQ(tool.effect, std::nullopt) << value;
    EXPECT_EQ(tool.error, "e") << value;
  }
}

}  // namespace
}  // namespace kelvo_api::tools
