/*
 * Pins how the team records and their enums are read from and written to JSON. Literal text is
 * parsed, then compared as a value, as rewritten text or as an error message. Reading accepts more
 * than writing produces: optional keys may be missing and some names have several spellings, but
 * the writer gives one form.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kelvo_api/teams.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::teams {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

TEST(TeamMemberDescriptor, EveryKeyWrittenAbsentOnesAsNull) {
  // The adjacent literals join into one text without spaces or line breaks, exactly as the compact
  // writer must give it back, key order included.
  constexpr std::string_view minimal =
      R"({"id":"m1","role":"lead","name":"Lead","taskName":null,"agentPath":null,"threadId":"t1",)"
      R"("parentThreadId":null,"currentTurnId":null,"modelProvider":null,"model":null,"policyMode":"accept_all",)"
      R"("status":"interrupted","finalMessage":null,"terminalError":null,"paneId":null})";
  const TeamMemberDescriptor m = from_json_text<TeamMemberDescriptor>(minimal);
  EXPECT_EQ(to_json_string(m), minimal);
  // The pretty form differs only in layout, so it must read back to the same value.
  EXPECT_EQ(from_json_text<TeamMemberDescriptor>(kelvo_base::to_json_pretty(m)), m);
  // Missing optional keys read as absent; the old policy spelling is read.
  const TeamMemberDescriptor sparse = from_json_text<TeamMemberDescriptor>(
      R"({"id":"m1","role":"lead","name":"Lead","threadId":"t1","policyMode":"accept-edits","status":"interrupted"})");
  // Equality needs two things: the nine keys left out read the same as explicit nulls, and
  // "accept-edits" gives the same policy that is written as "accept_all".
  EXPECT_EQ(sparse, m);
}

TEST(TeamRecords, Defaults) {
  // Leaves out fromMemberId, kind and delivered, the three keys a reader can do without.
  const TeamMailboxMessage msg = from_json_text<TeamMailboxMessage>(
      R"({"id":"1","teamId":"T","toMemberId":"m2","text":"hi","timestamp":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(msg.kind, TeamMailboxMessageKind::Message);
  EXPECT_FALSE(msg.delivered);
  // Values filled in while reading are written out, so the result is longer than the input: kind
  // as "MESSAGE", delivered as false and the absent sender as null.
  EXPECT_EQ(to_json_string(msg),
            R"({"id":"1","teamId":"T","fromMemberId":null,"toMemberId":"m2","kind":"MESSAGE","text":"hi",)"
            R"("delivered":false,"timestamp":"2024-01-01T00:00:00Z"})");
  const TeamTaskDescriptor task =
      from_json_text<TeamTaskDescriptor>(R"({"id":"k","title":"Do","status":"in_progress"})");
  EXPECT_EQ(to_json_string(task), R"({"id":"k","title":"Do","status":"in_progress","assigneeMemberId":null})");
}

TEST(TeamRecords, Refusals) {
  struct Case {
    const char* name;
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  // policyMode and status have no default, unlike the optional keys above. Enum names match by
  // exact case and punctuation, so "in-progress" fails although "in_progress" reads. The display
  // mode message lists the accepted aliases too, not just the written names.
  const Case cases[] = {
      {"no policyMode", &read_error<TeamMemberDescriptor>,
       R"({"id":"m","role":"lead","name":"n","threadId":"t","status":"idle"})", "missing field `policyMode`"},
      {"no status", &read_error<TeamMemberDescriptor>,
       R"({"id":"m","role":"lead","name":"n","threadId":"t","policyMode":"plan"})", "missing field `status`"},
      {"no timestamp", &read_error<TeamMailboxMessage>, R"({"id":"1","teamId":"T","toMemberId":"m","text":"x"})",
       "missing field `timestamp`"},
      {"lower-case kind", &read_error<TeamMailboxMessageKind>, R"("message")",
       "unknown variant `message`, expected one of `MESSAGE`, `NEW_TASK`, `FINAL_ANSWER`"},
      {"hyphenated task status", &read_error<TeamTaskStatus>, R"("in-progress")",
       "unknown variant `in-progress`, expected one of `pending`, `in_progress`, `completed`, `failed`"},
      {"display mode capital", &read_error<AgentTeamDisplayMode>, R"("Auto")",
       "unknown variant `Auto`, expected one of `auto`, `in-process`, `in_process`, `inprocess`, `tmux`, `iterm`, "
       "`iterm2`"},
      {"role", &read_error<TeamMemberRole>, R"("member")", "unknown variant `member`, expected `lead` or `teammate`"},
      {"duplicate", &read_error<TeamTaskDescriptor>, R"({"id":"k","id":"k","title":"t","status":"failed"})",
       "duplicate field `id`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
}

TEST(AgentTeamDisplayMode, SpellingsAndObjectForm) {
  using M = AgentTeamDisplayMode;
  struct Case {
    const char* text;
    M mode;
    const char* written;
  };
  // Several spellings lead to one mode, and the mode is written in one way: "in-process" and
  // "inprocess" both come back as "in_process". An object whose only key is the name, with null as
  // its value, reads like the bare name.
  const Case cases[] = {
      {R"("in-process")", M::InProcess, R"("in_process")"}, {R"("inprocess")", M::InProcess, R"("in_process")"},
      {R"("in_process")", M::InProcess, R"("in_process")"}, {R"("iterm")", M::ITerm2, R"("iterm2")"},
      {R"({"tmux":null})", M::Tmux, R"("tmux")"},           {R"("auto")", M::Auto, R"("auto")"},
  };
  for (const Case& c : cases) {
    const M mode = from_json_text<M>(c.text);
    EXPECT_EQ(mode, c.mode) << c.text;
    EXPECT_EQ(to_json_string(mode), c.written) << c.text;
  }
  // The settings file uses the same texts.
  EXPECT_EQ(kelvo_base::enum_from_name<M>("inprocess"), M::InProcess);
  // Gives the written name, not the shorter alias "iterm" that is also read.
  EXPECT_EQ(kelvo_base::enum_name(M::ITerm2), "iterm2");
  // An unknown name gives an empty result here rather than an exception; the capital T is enough
  // to miss.
  EXPECT_FALSE(kelvo_base::enum_from_name<M>("iTerm2"));
}

}  // namespace
}  // namespace kelvo_api::teams
