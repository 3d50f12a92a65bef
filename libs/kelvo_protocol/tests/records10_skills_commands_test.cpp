/*
 * Checks the JSON text of skill and command records by reading it into a record, writing that
 * record back and comparing strings. Each table row carries a function for its own record type, so
 * one loop can run different types. Refused input is checked against the full error message, so
 * key names and error wording are both pinned.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_protocol/skills_commands.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;

// Serves as input in the list and run cases and as expected output in the descriptor check. It
// must therefore stay in the written form: no spaces, keys in output order, unset values spelled
// as null.
const std::string kBareCommand =
    R"({"name":"review","description":null,"argument_hint":null,"source":"workspace","model":null,"agent":null,)"
    R"("has_shell_includes":false,"has_url_includes":false})";

// Unset values take two forms. `SkillsListParams` leaves the keys out, so `{}` comes back as `{}`,
// while `SkillsReadResult` writes `"skill":null`.
TEST(SkillCommandRecords, RoundTripKeepsOrderNullsAndOmissions) {
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
  } cases[] = {
      {"skills list without filter", "{}", &round_trip<SkillsListParams>},
      {"skills list with filters", R"({"workspaceId":"w","rootId":"r","cwd":"/c"})", &round_trip<SkillsListParams>},
      {"empty skill list", R"({"skills":[],"diagnostics":["bad front matter"]})", &round_trip<SkillsUpdateResult>},
      {"missing skill", R"({"skill":null})", &round_trip<SkillsReadResult>},
      {"enable by name", R"({"selector":{"name":{"name":"pdf"}},"enabled":true})", &round_trip<SkillsSetEnabledParams>},
      {"exposure by path", R"({"selector":{"path":{"path":"/s/SKILL.md"}},"exposure":"direct_only"})",
       &round_trip<SkillsSetExposureParams>},
      {"bare command", R"({"commands":[)" + kBareCommand + "]}", &round_trip<CommandsListResult>},
      {"full command",
       R"({"commands":[{"name":"deploy","description":"Ship it","argument_hint":"<env>","source":"package:acme",)"
       R"("model":"m","agent":"a","has_shell_includes":true,"has_url_includes":true}]})",
       &round_trip<CommandsListResult>},
      {"a file that gave way", R"({"commands":[],"diagnostics":["command /help from user is shadowed by the built-in command"]})",
       &round_trip<CommandsListResult>},
      {"expand without workspace", R"({"name":"review","arguments":"","workspace":null})",
       &round_trip<CommandsExpandParams>},
      {"run",
       R"({"turn_id":"u","expanded":{"command":)" + kBareCommand +
           R"(,"message":"Review this","context_blocks":[],"allowed_tools":["grep"],"model":null,"agent":null}})",
       &round_trip<CommandsRunResult>},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;

  // A missing arguments text reads as empty, extra keys are dropped.
  EXPECT_EQ(round_trip<CommandsExpandParams>(R"({"name":"review"})"),
            R"({"name":"review","arguments":"","workspace":null})");
  // The absent `description`, `argument_hint`, `model` and `agent` come back as null, in their
  // fixed places among the given keys.
  EXPECT_EQ(round_trip<CommandDescriptor>(R"({"extra":true,"name":"review","source":"workspace",)"
                                          R"("has_shell_includes":false,"has_url_includes":false})"),
            kBareCommand);
}

TEST(SkillCommandRecords, RequiredKeysAndBadValuesAreRefused) {
  EXPECT_EQ(read_error<CommandsExpandParams>(R"({"arguments":"x"})"), "missing field `name`");
  // A missing flag is an error and does not read as false, so a caller has to state which way to
  // switch the skill.
  EXPECT_EQ(read_error<SkillsSetEnabledParams>(R"({"selector":{"name":{"name":"pdf"}}})"), "missing field `enabled`");
  EXPECT_EQ(read_error<SkillsSetExposureParams>(R"({"exposure":"global"})"), "missing field `selector`");
  EXPECT_EQ(read_error<SkillsSetExposureParams>(R"({"selector":{"name":{"name":"pdf"}},"exposure":"directOnly"})"),
            "unknown variant `directOnly`, expected `global` or `direct_only`");
}

}  // namespace
}  // namespace kelvo_protocol
