// The params and results of the thread-action, process, settings and review
// methods: what a missing key reads as and which keys a result leaves out.
#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/processes.hpp"
#include "kelvo_protocol/reviews.hpp"
#include "kelvo_protocol/settings.hpp"
#include "kelvo_protocol/thread_actions.hpp"
#include "kelvo_protocol/thread_params.hpp"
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
  // Clients send all 13 keys, the missing optionals as null.
  EXPECT_EQ(to_json_string(exec),
            R"({"command":["ls","-l"],"processId":null,"tty":false,"streamStdin":false,"streamStdoutStderr":false,)"
            R"("outputBytesCap":null,"disableOutputCap":false,"disableTimeout":false,"timeoutMs":null,"cwd":null,)"
            R"("env":null,"size":null,"sandboxPolicy":null})");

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

// Reads the text, or gives the reader's error as "error: ...".
template <class T>
std::string round_trip_or_error(const std::string& text) {
  try {
    return to_json_string(from_json_text<T>(text));
  } catch (const kelvo_base::JsonError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(HandlerRecords, GoalTokenBudgetKeepsAbsentNullAndNumberApart) {
  struct Case {
    const char* text;
    TokenBudgetPatch patch;
    const char* written;
  };
  const Case cases[] = {
      {R"({"threadId":"t"})", std::nullopt, R"({"threadId":"t"})"},
      {R"({"threadId":"t","tokenBudget":null})", std::optional<std::int64_t>{}, R"({"threadId":"t","tokenBudget":null})"},
      {R"({"threadId":"t","tokenBudget":5000})", std::optional<std::int64_t>{5000}, R"({"threadId":"t","tokenBudget":5000})"},
  };
  for (const auto& c : cases) {
    auto params = from_json_text<ThreadGoalSetParams>(c.text);
    EXPECT_EQ(params.token_budget, c.patch) << c.text;
    EXPECT_EQ(to_json_string(params), c.written);
  }
  for (const char* bad : {"5000.5", R"("5000")", "true", "[]", "{}", "9223372036854775808"}) {
    std::string text = std::string(R"({"threadId":"t","tokenBudget":)") + bad + "}";
    EXPECT_EQ(round_trip_or_error<ThreadGoalSetParams>(text).rfind("error: ", 0), 0u) << text;
  }
}

TEST(HandlerRecords, TurnInputItemsRoundTrip) {
  struct Case {
    const char* text;
    const char* written;  // or "error: " and the reader's message
  };
  const Case cases[] = {
      {R"({"type":"text","text":"hi"})", R"({"type":"text","text":"hi","path":null})"},
      {R"({"type":"image","imageUrl":"data:x"})", R"({"type":"image","text":null,"path":null,"imageUrl":"data:x"})"},
      {R"({"type":"input_image","image_url":"data:y","path":"a.png"})",
       R"({"type":"input_image","text":null,"path":"a.png","imageUrl":"data:y"})"},
      {R"({"type":"image","image_url":"data:z","extra":1})", R"({"type":"image","text":null,"path":null,"imageUrl":"data:z"})"},
      {R"({"type":"input_text","text":"hi"})",
       "error: unknown variant `input_text`, expected one of `text`, `image`, `input_image`"},
      {R"({"text":"hi"})", "error: missing field `type`"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip_or_error<TurnInputItem>(c.text), c.written) << c.text;

  TurnStartParams start;
  start.thread_id = "t";
  start.input = {TurnInputItem{"text", "a", std::nullopt, std::nullopt}};
  EXPECT_EQ(to_json_string(start),
            R"({"threadId":"t","input":[{"type":"text","text":"a","path":null}],"prompt":null,"taskLedgerRequired":false})");
}

}  // namespace
}  // namespace kelvo_protocol
