/*
 * Checks the JSON form of team, agent, runner and subagent trace records. Most cases read a text
 * and expect the same text back; others build a record in code, inspect its keys or compare error
 * messages. Key style depends on the record: team and trace records use camelCase, while agent and
 * runner records use snake_case. A key in the wrong style counts as unknown, so it is skipped and
 * its value is lost.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_protocol/teams.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;
using Keys = std::vector<std::string>;

// Also the expected output of the unknown-key check at the end of the file, so it must keep the
// exact order in which a team is written.
const std::string kTeam = R"({"id":"team1","leadThreadId":"t","displayMode":"in_process","members":[],"tasks":[]})";
// `session_id` is null here and the key is still written, unlike the session in the lifecycle
// result, which is left out when absent.
const std::string kRunner = R"({"destination_id":"d","provider_id":"p","state":"configured","session_id":null})";

// Absent values differ by field, and the cases fix which form applies. The last page of a team
// list writes `nextCursor` as null, but a trace read at the end has no `nextOffset` key. A
// completed member keeps `turnId` as null while its missing message and error leave no keys.
TEST(TeamRecords, RoundTripKeepsOrderNullsAndOmissions) {
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
  } cases[] = {
      {"team start", R"({"team":)" + kTeam + "}", &round_trip<TeamStartResult>},
      {"team list, last page", R"({"data":[)" + kTeam + R"(],"nextCursor":null})", &round_trip<TeamListResult>},
      {"team read, no team", R"({"team":null,"messages":[]})", &round_trip<TeamReadResult>},
      {"team read params", R"({"teamId":"team1"})", &round_trip<TeamReadParams>},
      {"member message", R"({"turnId":"u"})", &round_trip<TeamMemberMessageResult>},
      {"member interrupt, none running", R"({"interrupted":false,"turnId":null})",
       &round_trip<TeamMemberInterruptResult>},
      {"member focus", R"({"focusedMemberId":"m"})", &round_trip<TeamMemberFocusResult>},
      {"cleanup", R"({"cleaned":true})", &round_trip<TeamCleanupResult>},
      {"status changed", R"({"teamId":"team1","memberId":"m","status":"blocked"})",
       &round_trip<TeamMemberStatusChangedNotification>},
      {"message delta", R"({"teamId":"team1","memberId":"m","turnId":"u","delta":"he"})",
       &round_trip<TeamMemberMessageDeltaNotification>},
      {"completed without message or error", R"({"teamId":"team1","memberId":"m","turnId":null,"status":"completed"})",
       &round_trip<TeamMemberCompletedNotification>},
      {"failed with error", R"({"teamId":"team1","memberId":"m","turnId":"u","status":"failed","error":"boom"})",
       &round_trip<TeamMemberCompletedNotification>},
      {"cleanup completed", R"({"teamId":"team1","forced":true})", &round_trip<TeamCleanupCompletedNotification>},
      {"agent without model and limits",
       R"({"agents":[{"agent_type":"explorer","description":"d","tools":["grep"],"model":null,)"
       R"("permission_mode":"read_only","max_turns":null,"max_result_chars":null}]})",
       &round_trip<AgentsListResult>},
      {"runner list, nothing bound", R"({"active":null,"providers":[]})", &round_trip<RunnersListResult>},
      {"runner session", R"({"active":)" + kRunner + "}", &round_trip<RunnersSessionResult>},
      {"lifecycle params", R"({"thread_id":"t","sandbox":"s"})", &round_trip<RunnersLifecycleParams>},
      {"lifecycle without session", R"({"action":"pause","provider_id":"p","paused":true,"detached":false})",
       &round_trip<RunnersLifecycleResult>},
      {"no snapshot", R"({"snapshot":null})", &round_trip<RunnersSnapshotResult>},
      {"deleted", R"({"deleted":false})", &round_trip<RunnersDeleteResult>},
      {"no ports", R"({"ports":[]})", &round_trip<RunnersPortsResult>},
      {"no traces", R"({"traces":[]})", &round_trip<SubagentTracesListResult>},
      {"trace read at the end", R"({"traceId":"x","events":[]})", &round_trip<SubagentTraceReadResult>},
      {"trace read with more", R"({"traceId":"x","events":[],"nextOffset":12})", &round_trip<SubagentTraceReadResult>},
  };
  // The comparison is on text, so a changed key order fails even though the JSON would mean the
  // same. The case name is printed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;
}

// Uses parsed records and key lists in place of full texts, so the nested manifest and
// capabilities need not be spelled out here.
TEST(TeamRecords, RunnerSelectReadsDefaultsAndProviderKeepsCapabilities) {
  const auto select = kelvo_base::from_json_text<RunnersSelectParams>(R"({"destination_id":"d"})");
  EXPECT_EQ(select.destination_id, "d");
  EXPECT_FALSE(select.provider_id.has_value());
  EXPECT_TRUE(select.config.is_null());
  // The input has only `destination_id`, so the missing manifest must read as a
  // default-constructed one and not as an error.
  EXPECT_EQ(select.manifest, kelvo_api::remote_runner::RunnerManifest{});
  // Reading fills in defaults, and writing then gives the full set of four keys in this order,
  // though the input had only one.
  EXPECT_EQ(keys_of(select), (Keys{"destination_id", "provider_id", "config", "manifest"}));

  RunnerProviderDescriptor provider;
  provider.provider_id = "p";
  // Sets one flag so that the round trip below has a chosen value to carry. The key list covers
  // the top level only, so the equality check is what covers the flag.
  provider.capabilities.snapshots = true;
  EXPECT_EQ(keys_of(provider), (Keys{"provider_id", "capabilities"}));
  EXPECT_EQ(kelvo_base::from_json_text<RunnerProviderDescriptor>(write(provider)), provider);
}

TEST(TeamRecords, RequiredKeysAndBadValuesAreRefused) {
  // `team_id` is skipped as an unknown key, so the error names the key that was not found and not
  // the one that was sent.
  EXPECT_EQ(read_error<TeamReadParams>(R"({"team_id":"x"})"), "missing field `teamId`");
  EXPECT_EQ(read_error<RunnersSelectParams>(R"({"provider_id":"p"})"), "missing field `destination_id`");
  EXPECT_EQ(read_error<RunnersLifecycleParams>(R"({"threadId":"t"})"), "missing field `thread_id`");
  // The message lists the seven accepted statuses in a fixed order, so adding, renaming or moving
  // a status changes this text too.
  EXPECT_EQ(read_error<TeamMemberStatusChangedNotification>(R"({"teamId":"t","memberId":"m","status":"done"})"),
            "unknown variant `done`, expected one of `idle`, `running`, `blocked`, `completed`, `failed`, "
            "`interrupted`, `closed`");
  // Unknown keys are skipped.
  EXPECT_EQ(round_trip<TeamDescriptor>(R"({"id":"team1","extra":1,"leadThreadId":"t","displayMode":"in_process",)"
                                       R"("members":[],"tasks":[]})"),
            kTeam);
}

}  // namespace
}  // namespace kelvo_protocol
