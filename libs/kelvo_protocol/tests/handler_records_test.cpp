// The params and results of the thread-action, process, settings and review
// methods: what a missing key reads as and which keys a result leaves out.
#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/processes.hpp"
#include "kelvo_protocol/reviews.hpp"
#include "kelvo_protocol/settings.hpp"
#include "kelvo_protocol/thread_actions.hpp"
#include "kelvo_protocol/thread_work.hpp"

namespace kelvo_protocol {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

TEST(HandlerRecords, ParamsReadTheirDefaults) {
  auto exec = from_json_text<CommandExecParams>(R"({"command":["ls","-l"]})");
  EXPECT_FALSE(exec.tty || exec.stream_stdin || exec.stream_stdout_stderr || exec.disable_output_cap ||
               exec.disable_timeout);
  EXPECT_FALSE(exec.output_bytes_cap || exec.timeout_ms || exec.process_id || exec.env);
  EXPECT_EQ(to_json_string(exec), R"({"command":["ls","-l"],"tty":false,"streamStdin":false,"streamStdoutStderr":false,"disableOutputCap":false,"disableTimeout":false})");

  auto review = from_json_text<ReviewStartParams>(R"({"threadId":"t"})");
  EXPECT_EQ(review.delivery, ReviewDelivery::Inline);
  EXPECT_TRUE(std::holds_alternative<kelvo_api::review::UncommittedChanges>(review.target));
  EXPECT_FALSE(from_json_text<ProcessesListParams>("{}").include_completed);
  EXPECT_FALSE(from_json_text<ThreadBranchParams>(R"({"threadId":"t","fromTurnId":null})").from_turn_id);
  EXPECT_FALSE(from_json_text<SettingsSetModelContextWindowParams>(R"({"model_context_window":null})").model_context_window);
}

TEST(HandlerRecords, MissingRequiredKeysAreNamed) {
  auto error = [](auto tag, const char* text) -> std::string {
    try {
      (void)from_json_text<typename decltype(tag)::type>(text);
    } catch (const kelvo_base::JsonError& e) {
      return e.what();
    }
    return "<no error>";
  };
  EXPECT_NE(error(std::type_identity<CommandExecParams>{}, "{}").find("command"), std::string::npos);
  EXPECT_NE(error(std::type_identity<ThreadRenameParams>{}, R"({"threadId":"t"})").find("name"), std::string::npos);
  EXPECT_NE(error(std::type_identity<ThreadRemoveForkParams>{}, R"({"threadId":"t"})").find("confirmPath"),
            std::string::npos);
  EXPECT_NE(error(std::type_identity<ProviderConfigureParams>{}, R"({"provider":"p"})").find("api_key"),
            std::string::npos);
}

TEST(HandlerRecords, ResultsLeaveOutWhatIsAbsent) {
  ThreadForkStatusResult status;
  status.thread_id = "t";
  EXPECT_EQ(to_json_string(status), R"({"threadId":"t","workspaceMissing":false})");
  CommandExecResponse response;
  response.exit_code = -1;
  EXPECT_EQ(to_json_string(response), R"({"exitCode":-1,"stdout":"","stderr":""})");
  ProcessesGetResult got;
  EXPECT_EQ(to_json_string(got), R"({"output":[]})");
  SettingsGetResult settings;
  EXPECT_EQ(to_json_string(settings).rfind(R"({"model_context_window":null,"web_search":{"mode":"cached","external_enabled":false,"providers":[]})", 0), 0u);
  ThreadGoalResult goal;
  EXPECT_EQ(to_json_string(goal), R"({"goal":null})");
  ReviewStartResult review{"tu", "rv", "rt", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_string(review), R"({"turnId":"tu","reviewId":"rv","reviewThreadId":"rt"})");
}

}  // namespace
}  // namespace kelvo_protocol
