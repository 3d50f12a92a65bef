/*
 * Checks functions that pick facts out of tool names, tool results and JSON arguments, and
 * functions that word the notes shown around a context compaction. Each expectation passes its
 * whole input and shares no state with the others. A session id or output that cannot be found
 * comes back as nullopt, not as an error.
 */
#include <gtest/gtest.h>

#include "kelvo_tui/app/turn_recording.hpp"

namespace {

using namespace kelvo_tui::app::turn_recording;

TEST(TurnRecording, SessionToolsAndResults) {
  EXPECT_TRUE(is_stdin_tool("Shell.Write_Stdin"));
  // The name has to end in write_stdin, in any letter case, with a separator such as a dot or
  // underscore before it: "my_write_stdin" counts, "xwrite_stdin" does not.
  EXPECT_TRUE(is_stdin_tool("my_write_stdin"));
  EXPECT_FALSE(is_stdin_tool("write_stdin_v2"));
  EXPECT_FALSE(is_stdin_tool("xwrite_stdin"));
  EXPECT_FALSE(is_stdin_tool(""));
  EXPECT_TRUE(is_exec_session_tool("functions.exec_command"));

  EXPECT_TRUE(tool_result_is_running("x\n  STATUS: Running  \n"));
  EXPECT_FALSE(tool_result_is_running("status: done"));
  // An id line that holds no number is passed over, so "abc" does not end the search and the next
  // line gives 42.
  EXPECT_EQ(session_id_from_tool_result("Session id: abc\nSession id: +42\n"), std::optional<std::uint64_t>(42));
  // Twenty nines exceed the largest 64-bit value, about 1.8e19, so the id is dropped and not
  // wrapped.
  EXPECT_EQ(session_id_from_tool_result("Session id: 99999999999999999999"), std::nullopt);
  EXPECT_EQ(session_id_from_tool_arguments(R"({"session_id":7})"), std::optional<std::uint64_t>(7));
  EXPECT_EQ(session_id_from_tool_arguments(R"({"session_id":-1})"), std::nullopt);
  EXPECT_EQ(session_id_from_tool_arguments("not json"), std::nullopt);
  EXPECT_EQ(aggregated_output_from_tool_result("Exit 0\nOutput:\nhello\n\n  \n"), std::optional<std::string>("hello"));
  EXPECT_EQ(aggregated_output_from_tool_result("Output:\n  \n"), std::nullopt);
  EXPECT_EQ(aggregated_output_from_tool_result("hello"), std::nullopt);

  using kelvo_base::Json;
  EXPECT_EQ(tool_entry_from_display_payload(std::nullopt, std::nullopt), (std::pair<std::string, std::string>{"tool", ""}));
  // A string argument is shown as JSON, with its quotes; a payload without "arguments" is shown
  // whole.
  EXPECT_EQ(tool_entry_from_display_payload(std::string("read"), kelvo_base::parse_json(R"({"arguments":"a b"})")),
            (std::pair<std::string, std::string>{"read", "\"a b\""}));
  EXPECT_EQ(tool_entry_from_display_payload(std::string("x"), kelvo_base::parse_json(R"({"path":"p"})")).second,
            R"({"path":"p"})");
  EXPECT_TRUE(is_bare_tool_name("read_file"));
  EXPECT_FALSE(is_bare_tool_name("read file"));
  EXPECT_FALSE(is_bare_tool_name(" "));
}

TEST(TurnRecording, CompactionNotes) {
  EXPECT_EQ(format_compaction_started(12000, 40), "Compacting context... (40 items, ~12K tokens)");
  EXPECT_EQ(format_compaction_started(std::nullopt, 40), "Compacting context... (40 items)");
  EXPECT_EQ(format_compaction_started(900, std::nullopt), "Compacting context... (~900 tokens)");
  EXPECT_EQ(format_compaction_started(std::nullopt, std::nullopt), "Compacting context...");
  using std::chrono::milliseconds;
  EXPECT_EQ(format_compaction_completed(1500000, 20000, milliseconds(2)),
            "Context compacted: ~1.5M → ~20K tokens · 2ms.");
  EXPECT_EQ(format_compaction_completed(5000, std::nullopt, milliseconds(2500)),
            "Context compacted: ~5K tokens before · 2.5s.");
  // 2500 ms keeps a decimal as 2.5s, while 12345 ms is shown as whole seconds.
  EXPECT_EQ(format_compaction_completed(std::nullopt, 300, milliseconds(12345)),
            "Context compacted: ~300 tokens after · 12s.");
  // Without token counts the duration is left out too.
  EXPECT_EQ(format_compaction_completed(std::nullopt, std::nullopt, milliseconds(0)), "Context compacted.");
}

}  // namespace
