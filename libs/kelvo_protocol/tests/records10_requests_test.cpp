/*
 * Pins the JSON of requests and results for models, providers, knowledge, pagewick and workflows.
 * One table holds texts that must come back unchanged, another holds shorter texts along with the
 * fuller form that is written after defaults are filled in. A last group gives bad input and the
 * exact error. A new optional key usually needs a row in both tables, because being absent on
 * input and being absent on output are separate questions.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_protocol/knowledge_records.hpp"
#include "kelvo_protocol/pagewick.hpp"
#include "kelvo_protocol/providers_records.hpp"
#include "kelvo_protocol/workflows_params.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;

// A row whose output must equal its input. The function pointer selects the record type, so rows
// for different records fit in one array.
struct TripCase {
  const char* name;
  std::string text;
  std::string (*trip)(const std::string&);
};

// A row whose output may differ from its input, because defaults are added or unknown keys are
// dropped.
struct ReadCase {
  const char* name;
  std::string text;
  std::string written;  // what the read record writes back
  std::string (*trip)(const std::string&);
};

// Texts already in the form the records write. Key styles are mixed and must stay so: a model
// selection has option_id inside but threadId outside, while a provider selection uses thread_id.
// Empty output tails in the pagewick setup step are written as empty strings, since the reader
// requires those keys.
TEST(RequestRecords, RoundTripKeepsOrderAndOmissions) {
  const TripCase cases[] = {
      {"model select, manual with provider only", R"({"selection":{"type":"manual","provider":"openai"}})",
       &round_trip<ModelSelectParams>},
      {"model select, auto for a thread", R"({"selection":{"type":"auto","option_id":"cheap"},"threadId":"t"})",
       &round_trip<ModelSelectParams>},
      {"provider select, snake_case thread key",
       R"({"backend":"kelvo","provider":"openai","model":"m","reasoning":"high","thread_id":"t"})",
       &round_trip<ProviderSelectParams>},
      {"provider select, provider only", R"({"provider":"openai"})", &round_trip<ProviderSelectParams>},
      {"knowledge read, latest", R"({"docId":"d","revision":null})", &round_trip<KnowledgeReadParams>},
      {"knowledge read, revision", R"({"docId":"d","revision":3})", &round_trip<KnowledgeReadParams>},
      {"pagewick workspace without root", R"({"workspace":"w","workspaceRoot":null})",
       &round_trip<PagewickWorkspaceParams>},
      {"pagewick setup with an empty step",
       R"({"kelvoHome":"/h","runtimeDir":"/r","python":"python3","browser":"chromium","dryRun":true,)"
       R"("installed":false,"steps":[{"label":"venv","command":["python3","-m","venv"],"status":"planned",)"
       R"("stdoutTail":"","stderrTail":""}],"message":"planned"})",
       &round_trip<PagewickSetupResult>},
      {"pagewick export", R"({"exportDir":"/e","files":["a"],"excluded":[]})", &round_trip<PagewickExportResult>},
      {"workflow approve", R"({"runId":"r","decision":"alwaysForScriptAndWorkspace","reason":"ok"})",
       &round_trip<WorkflowsApproveParams>},
      {"workflow list", R"({"threadId":"t","includeTerminal":true})", &round_trip<WorkflowsListParams>},
      {"workflow get", R"({"runId":"r","includeScriptBody":true,"includeAgents":false})",
       &round_trip<WorkflowsGetParams>},
      {"workflow pause", R"({"runId":"r","cancelRunningAgents":true,"reason":"later"})",
       &round_trip<WorkflowsPauseParams>},
      {"workflow resume", R"({"runId":"r"})", &round_trip<WorkflowsResumeParams>},
      {"workflow stop", R"({"runId":"r","reason":"done"})", &round_trip<WorkflowsStopParams>},
      {"workflow restart agent", R"({"runId":"r","agentId":"a"})", &round_trip<WorkflowsRestartAgentParams>},
      {"scripts list", R"({"workspace":"/w","includeUser":true,"includeBuiltin":false})",
       &round_trip<WorkflowsScriptsListParams>},
      {"scripts read by name and source", R"({"name":"n","source":"builtIn","includeBody":true})",
       &round_trip<WorkflowsScriptsReadParams>},
      {"scripts delete", R"({"scriptId":"s","deleteFile":true})", &round_trip<WorkflowsScriptsDeleteParams>},
  };
  // Equality of bytes also checks key order, which comparing parsed values could miss.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;
}

// Shows three treatments of a missing key. A knowledge revision comes back as null, a flag such as
// includeUser comes back as false, and a text such as the scripts list's workspace stays absent.
// So {} read as a scripts list is written with its two flags and nothing else.
TEST(RequestRecords, MissingOptionalKeysReadAsTheirDefaults) {
  const ReadCase cases[] = {
      {"knowledge read without revision", R"({"docId":"d"})", R"({"docId":"d","revision":null})",
       &round_trip<KnowledgeReadParams>},
      {"pagewick workspace without root", R"({"workspace":"w"})", R"({"workspace":"w","workspaceRoot":null})",
       &round_trip<PagewickWorkspaceParams>},
      {"scripts list with no keys", "{}", R"({"includeUser":false,"includeBuiltin":false})",
       &round_trip<WorkflowsScriptsListParams>},
      {"scripts read with no keys", "{}", R"({"includeBody":false})", &round_trip<WorkflowsScriptsReadParams>},
      {"workflow get, run only", R"({"runId":"r"})",
       R"({"runId":"r","includeScriptBody":false,"includeAgents":false})", &round_trip<WorkflowsGetParams>},
      {"pause skips unknown keys", R"({"runId":"r","x":[1]})", R"({"runId":"r","cancelRunningAgents":false})",
       &round_trip<WorkflowsPauseParams>},
  };
  // Compared with written, not text. In the last row the unknown key x disappears and
  // cancelRunningAgents is added as false.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.written) << c.name;
}

// These are the keys without a default, in contrast to the test above: leaving one out is an error
// that names the key.
TEST(RequestRecords, RequiredKeysAndBadValuesAreRefused) {
  EXPECT_EQ(read_error<ModelSelectParams>(R"({"threadId":"t"})"), "missing field `selection`");
  // With two variants the message reads "expected `manual` or `auto`"; with three or more, as for
  // the decision below, it changes to "expected one of" and a list.
  EXPECT_EQ(read_error<ModelSelectParams>(R"({"selection":{"type":"other"}})"),
            "unknown variant `other`, expected `manual` or `auto`");
  EXPECT_EQ(read_error<ProviderSelectParams>(R"({"model":"m"})"), "missing field `provider`");
  // A revision is an unsigned 32-bit number, so -1 has to be refused and not wrapped round to
  // 4294967295. Null and a missing key are both accepted for the same field.
  EXPECT_EQ(read_error<KnowledgeReadParams>(R"({"docId":"d","revision":-1})"),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_error<WorkflowsRestartAgentParams>(R"({"runId":"r"})"), "missing field `agentId`");
  EXPECT_EQ(read_error<WorkflowsApproveParams>(R"({"runId":"r"})"), "missing field `decision`");
  // The variants are in camelCase, and the match is by case, so RunOnce is not taken for runOnce.
  EXPECT_EQ(read_error<WorkflowsApproveParams>(R"({"runId":"r","decision":"RunOnce"})"),
            "unknown variant `RunOnce`, expected one of `runOnce`, `alwaysForScriptAndWorkspace`, `deny`");
  EXPECT_EQ(read_error<WorkflowsScriptsDeleteParams>(R"({"deleteFile":true})"), "missing field `scriptId`");
  // An empty stdoutTail is accepted, and the complaint is about the absent stderrTail: empty and
  // missing are different things here.
  EXPECT_EQ(read_error<PagewickSetupStepResult>(R"({"label":"l","command":[],"status":"s","stdoutTail":""})"),
            "missing field `stderrTail`");
}

}  // namespace
}  // namespace kelvo_protocol
