/*
 * Pins the text forms of policy modes, decisions and event records, and the contents of the
 * built-in mode configurations. The JSON tests are tables: check_round_trips reads a text, writes
 * it and reads it again, while check_rejections wants a JsonError, with an exact message unless
 * the row leaves it null. Modes have two separate readers, the JSON one and parse_policy_mode, and
 * they accept different spellings. The last tests work on values directly and check which tool
 * names an auto-approve list covers and how the modes differ.
 */
#include "kelvo_api/policy_mode.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace kelvo_api::policy_mode {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::JsonError;
using kelvo_base::to_json_string;

struct RoundTrip {
  const char* name;
  const char* input;
  const char* written;  // nullptr: written back as the input
};

struct Rejection {
  const char* name;
  const char* input;
  const char* error;  // nullptr: any message
};

template <class T, std::size_t N>
void check_round_trips(const RoundTrip (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      T value = from_json_text<T>(c.input);
      const std::string written = to_json_string(value);
      // Falling back to the input demands byte-for-byte equality, so a row may leave written null
      // only if its input already has the writer's key order, spelling and explicit nulls.
      EXPECT_EQ(written, c.written ? c.written : c.input);
      // Reading the output again catches a writer whose text looks as expected but no longer reads
      // back to an equal value.
      EXPECT_EQ(from_json_text<T>(written), value);
    } catch (const JsonError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

template <class T, std::size_t N>
void check_rejections(const Rejection (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)from_json_text<T>(c.input);
      // Reached only when the read did not throw. ADD_FAILURE records and carries on, so one
      // wrongly accepted text does not hide the remaining rows.
      ADD_FAILURE() << "read " << c.input;
    } catch (const JsonError& e) {
      if (c.error != nullptr) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// PolicyMode

TEST(PolicyMode, OlderSpellingsReadAsAcceptAllAndWriteTheCurrentOne) {
  // Both accept-edits spellings read to the same value as accept_all, so the spelling used is lost
  // and accept_all is what gets written.
  const RoundTrip cases[] = {
      {"default", R"("default")", nullptr},
      {"accept_all", R"("accept_all")", nullptr},
      {"accept-edits", R"("accept-edits")", R"("accept_all")"},
      {"accept_edits", R"("accept_edits")", R"("accept_all")"},
      {"plan", R"("plan")", nullptr},
      {"bypass", R"("bypass")", nullptr},
  };
  check_round_trips<PolicyMode>(cases);
}

TEST(PolicyMode, UnknownStringsListTheAcceptedOnes) {
  // The message lists the aliases beside the current names, in this fixed order, but not
  // accept-all with a hyphen, which the JSON reader refuses although parse_policy_mode takes it.
  constexpr const char* kList =
      ", expected one of `default`, `accept-edits`, `accept_all`, `accept_edits`, `plan`, `bypass`";
  // Rejection holds bare pointers, so these strings need names that live until check_rejections
  // returns; c_str() of a temporary would dangle.
  const std::string accept_all = std::string("unknown variant `accept-all`") + kList;
  const std::string yolo = std::string("unknown variant `yolo`") + kList;
  const std::string upper = std::string("unknown variant `Plan`") + kList;
  const std::string upper2 = std::string("unknown variant `ACCEPT_ALL`") + kList;
  const Rejection cases[] = {
      {"accept-all", R"("accept-all")", accept_all.c_str()},
      {"yolo", R"("yolo")", yolo.c_str()},
      {"case matters", R"("Plan")", upper.c_str()},
      {"case matters for aliases too", R"("ACCEPT_ALL")", upper2.c_str()},
  };
  check_rejections<PolicyMode>(cases);
}

TEST(PolicyMode, ATypedModeTakesEverySpellingTrimmedAndRefusesOtherLetterCase) {
  // The typed reader is wider than the JSON one: it trims blanks around the word and also takes
  // accept-all and yolo. Letter case still counts, so YOLO is refused below while yolo gives
  // Bypass.
  const std::pair<const char*, PolicyMode> accepted[] = {
      {"default", PolicyMode::Default},     {"accept_all", PolicyMode::AcceptAll}, {"accept-all", PolicyMode::AcceptAll},
      {"accept_edits", PolicyMode::AcceptAll}, {"accept-edits", PolicyMode::AcceptAll}, {" plan\t", PolicyMode::Plan},
      {"bypass", PolicyMode::Bypass},       {"yolo", PolicyMode::Bypass}};
  for (const auto& [text, mode] : accepted) EXPECT_EQ(parse_policy_mode(text), mode) << text;
  // Trimming does not touch the inner blank of accept all, so it stays an unknown word. The empty
  // text is refused too and does not fall back to Default.
  for (const char* text : {"Plan", "YOLO", "", "accept all"}) {
    try {
      parse_policy_mode(text);
      ADD_FAILURE() << text;
    } catch (const kelvo_base::Error& e) {
      // The message quotes the trimmed text, and its list names only the four current spellings,
      // unlike the JSON message with its aliases.
      EXPECT_EQ(std::string(e.what()), "unsupported policy mode " + kelvo_base::debug_quote(kelvo_base::trim(text)) +
                                           "; expected default, accept_all, plan, or bypass");
    }
  }
}

TEST(PolicyMode, DebugNamesAreTheVariantNames) {
  EXPECT_EQ(debug_name(PolicyMode::Default), "Default");
  EXPECT_EQ(debug_name(PolicyMode::AcceptAll), "AcceptAll");
  EXPECT_EQ(debug_name(PolicyMode::Plan), "Plan");
  std::ostringstream out;
  out << "shell includes are blocked by active policy mode " << PolicyMode::Bypass;
  EXPECT_EQ(out.str(), "shell includes are blocked by active policy mode Bypass");
}

// ---------------------------------------------------------------------------
// PolicyDecision

TEST(PolicyDecision, ReadsAndWritesTheAdjacentForm) {
  // The kind sits under decision and its fields under details. Since details may come first, the
  // reader has to hold it until the tag is known. Writing settles on one form: tag first, no
  // details at all for allowed, a missing optional reason as null, unknown keys dropped. The
  // two-element array is read by position, tag then details, and is written back as an object.
  const RoundTrip cases[] = {
      {"allowed", R"({"decision":"allowed"})", nullptr},
      {"allowed with null details", R"({"decision":"allowed","details":null})", R"({"decision":"allowed"})"},
      {"requires approval", R"({"decision":"requires_approval","details":{"reason":"side-effecting tool call"}})",
       nullptr},
      {"requires approval without reason", R"({"decision":"requires_approval","details":{}})",
       R"({"decision":"requires_approval","details":{"reason":null}})"},
      {"auto approved", R"({"decision":"auto_approved","details":{"matched_rule":"*"}})", nullptr},
      {"auto approved null rule", R"({"decision":"auto_approved","details":{"matched_rule":null}})", nullptr},
      {"denied",
       R"({"decision":"denied","details":{"reason":"write-like tool calls are denied in the active policy mode"}})",
       nullptr},
      {"content before tag", R"({"details":{"reason":"x"},"decision":"denied"})",
       R"({"decision":"denied","details":{"reason":"x"}})"},
      {"extra keys at both levels", R"({"x":1,"decision":"denied","y":[],"details":{"z":true,"reason":"r"},"w":null})",
       R"({"decision":"denied","details":{"reason":"r"}})"},
      {"array form", R"(["auto_approved",{"matched_rule":"shell"}])",
       R"({"decision":"auto_approved","details":{"matched_rule":"shell"}})"},
      {"array form allowed", R"(["allowed",null])", R"({"decision":"allowed"})"},
  };
  check_round_trips<PolicyDecision>(cases);
}

TEST(PolicyDecision, RefusesMalformedDecisions) {
  // A missing details is refused even for requires_approval, whose reason is optional, so an empty
  // object is the least it takes. Details of the wrong JSON type are reported against the variant
  // that the tag chose, and a key repeated at either level is an error; the last one does not win.
  // For the array form, lengths 0 and 1 report the length found, while a third element is reported
  // as surplus.
  const Rejection cases[] = {
      {"denied without details", R"({"decision":"denied"})", "missing field `details`"},
      {"requires approval without details", R"({"decision":"requires_approval"})", "missing field `details`"},
      {"denied without reason", R"({"decision":"denied","details":{}})", "missing field `reason`"},
      {"no tag", R"({"details":{"reason":"x"}})", "missing field `decision`"},
      {"empty object", R"({})", "missing field `decision`"},
      {"unknown tag", R"({"decision":"approved"})",
       "unknown variant `approved`, expected one of `allowed`, `requires_approval`, `auto_approved`, `denied`"},
      {"tag case matters", R"({"decision":"Allowed"})",
       "unknown variant `Allowed`, expected one of `allowed`, `requires_approval`, `auto_approved`, `denied`"},
      {"tag not a string", R"({"decision":1})", "invalid type: integer `1`, expected variant identifier"},
      {"second tag", R"({"decision":"allowed","decision":"denied"})", "duplicate field `decision`"},
      {"second tag after details", R"({"decision":"denied","details":{"reason":"a"},"decision":"denied"})",
       "duplicate field `decision`"},
      {"second details", R"({"details":{"reason":"a"},"details":{"reason":"b"},"decision":"denied"})",
       "duplicate field `details`"},
      {"repeated inner key", R"({"decision":"denied","details":{"reason":"a","reason":"b"}})",
       "duplicate field `reason`"},
      {"details as array", R"({"decision":"denied","details":["x"]})",
       "invalid type: sequence, expected struct variant PolicyDecision::Denied"},
      {"details null for denied", R"({"decision":"denied","details":null})",
       "invalid type: null, expected struct variant PolicyDecision::Denied"},
      {"details for requires approval as text", R"({"decision":"requires_approval","details":"x"})",
       "invalid type: string \"x\", expected struct variant PolicyDecision::RequiresApproval"},
      {"details for auto approved as number", R"({"decision":"auto_approved","details":5})",
       "invalid type: integer `5`, expected struct variant PolicyDecision::AutoApproved"},
      {"details for allowed", R"({"decision":"allowed","details":{}})",
       "invalid type: map, expected unit variant PolicyDecision::Allowed"},
      {"reason not text", R"({"decision":"denied","details":{"reason":3}})",
       "invalid type: integer `3`, expected a string"},
      {"empty array", R"([])", "invalid length 0, expected adjacently tagged enum PolicyDecision"},
      {"one-element array", R"(["allowed"])", "invalid length 1, expected adjacently tagged enum PolicyDecision"},
      {"long array", R"(["allowed",null,null])", "invalid length 3, expected fewer elements in array"},
      {"a string", R"("allowed")", "invalid type: string \"allowed\", expected adjacently tagged enum PolicyDecision"},
  };
  check_rejections<PolicyDecision>(cases);
}

TEST(PolicyDecision, ConstructsFromEachVariant) {
  // A default-constructed decision is allowed, so code that wants to refuse unless told otherwise
  // has to set that itself.
  PolicyDecision d;
  EXPECT_TRUE(d.is_allowed());
  d = PolicyDecision::Denied{"no"};
  EXPECT_TRUE(d.is_denied());
  EXPECT_EQ(d.decision_name(), "denied");
  EXPECT_EQ(to_json_string(d), R"({"decision":"denied","details":{"reason":"no"}})");
  // Neither side was given a field, so only the alternative tells them apart; equality has to look
  // at the kind and not just the contents.
  EXPECT_NE(PolicyDecision(PolicyDecision::RequiresApproval{}), PolicyDecision(PolicyDecision::AutoApproved{}));
}

// ---------------------------------------------------------------------------
// Event records

TEST(PolicyEvents, RecordsRoundTripWithEveryKeyWritten) {
  {
    // The first row's timestamp keeps its fraction and its +02:00 offset, so the value is not
    // turned into UTC on the way through. The second shows that input key order does not matter,
    // while output follows one fixed order, and that mode aliases are normalised inside a record
    // as well.
    const RoundTrip cases[] = {
        {"decision recorded",
         R"({"thread_id":"t","turn_id":"u","tool_id":"c1","tool_name":"shell","mode":"plan","decision":{"decision":"auto_approved","details":{"matched_rule":"*"}},"timestamp":"2024-03-01T12:30:00.5+02:00"})",
         nullptr},
        {"alias mode and keys in any order",
         R"({"timestamp":"2024-03-01T12:30:00Z","decision":{"decision":"allowed"},"mode":"accept-edits","tool_name":"n","tool_id":"i","turn_id":"u","thread_id":"t"})",
         R"({"thread_id":"t","turn_id":"u","tool_id":"i","tool_name":"n","mode":"accept_all","decision":{"decision":"allowed"},"timestamp":"2024-03-01T12:30:00Z"})"},
    };
    check_round_trips<PolicyDecisionRecorded>(cases);
  }
  {
    const RoundTrip cases[] = {
        {"bypass active",
         R"({"thread_id":"t","turn_id":"u","tool_id":"c","tool_name":"shell","timestamp":"2024-03-01T12:30:00Z"})",
         nullptr},
    };
    check_round_trips<PolicyBypassActive>(cases);
  }
  {
    // An absent optional key is written out as null here, so turn_id and reason appear in the
    // output even without a value. This differs from the details of an allowed decision, which are
    // left out.
    const RoundTrip cases[] = {
        {"optional keys missing",
         R"({"thread_id":"runtime","previous_mode":"default","new_mode":"bypass","timestamp":"2024-03-01T12:30:00Z"})",
         R"({"thread_id":"runtime","turn_id":null,"previous_mode":"default","new_mode":"bypass","reason":null,"timestamp":"2024-03-01T12:30:00Z"})"},
        {"all keys",
         R"({"thread_id":"t","turn_id":"u","previous_mode":"plan","new_mode":"accept_all","reason":"approved plan exit","timestamp":"2024-03-01T12:30:00Z"})",
         nullptr},
    };
    check_round_trips<PolicyModeChanged>(cases);
  }
  {
    // A missing list becomes an empty one, not null, while the missing plan_summary does become
    // null.
    const RoundTrip cases[] = {
        {"next steps missing",
         R"({"thread_id":"t","turn_id":"u","request_id":"r","target_mode":"default","timestamp":"2024-03-01T12:30:00Z"})",
         R"({"thread_id":"t","turn_id":"u","request_id":"r","target_mode":"default","plan_summary":null,"next_steps":[],"timestamp":"2024-03-01T12:30:00Z"})"},
    };
    check_round_trips<PolicyExitPlanRequested>(cases);
  }
  {
    const RoundTrip cases[] = {
        {"resolved",
         R"({"thread_id":"t","turn_id":"u","request_id":"r","approved":true,"target_mode":"accept_all","resolved_mode":"accept_all","timestamp":"2024-03-01T12:30:00Z"})",
         nullptr},
    };
    check_round_trips<PolicyExitPlanResolved>(cases);
  }
}

TEST(PolicyEvents, RefusesMalformedRecords) {
  {
    // A record is taken from an array by position, which is why a short array gives a length error
    // and not a type error: four elements were found where the record needs seven.
    const Rejection cases[] = {
        {"approved missing",
         R"({"thread_id":"t","turn_id":"u","request_id":"r","target_mode":"plan","resolved_mode":"plan","timestamp":"2024-03-01T12:30:00Z"})",
         "missing field `approved`"},
        {"short array", R"(["t","u","r",true])",
         "invalid length 4, expected struct PolicyExitPlanResolved with 7 elements"},
    };
    check_rejections<PolicyExitPlanResolved>(cases);
  }
  {
    // The yesterday row leaves the message open and only asks for a refusal; the other rows pin
    // theirs. An error inside the nested decision comes out with its own message, with no hint of
    // the outer key.
    const Rejection cases[] = {
        {"timestamp not RFC 3339",
         R"({"thread_id":"t","turn_id":"u","tool_id":"c","tool_name":"n","mode":"plan","decision":{"decision":"allowed"},"timestamp":"yesterday"})",
         nullptr},
        {"timestamp a number",
         R"({"thread_id":"t","turn_id":"u","tool_id":"c","tool_name":"n","mode":"plan","decision":{"decision":"allowed"},"timestamp":1})",
         "invalid type: integer `1`, expected an RFC 3339 date-time"},
        {"decision bad inside",
         R"({"thread_id":"t","turn_id":"u","tool_id":"c","tool_name":"n","mode":"plan","decision":{"decision":"denied"},"timestamp":"2024-03-01T12:30:00Z"})",
         "missing field `details`"},
        {"repeated key",
         R"({"thread_id":"t","thread_id":"t","turn_id":"u","tool_id":"c","tool_name":"n","mode":"plan","decision":{"decision":"allowed"},"timestamp":"2024-03-01T12:30:00Z"})",
         "duplicate field `thread_id`"},
        {"not an object", R"("x")", "invalid type: string \"x\", expected struct PolicyDecisionRecorded"},
        {"short array", R"(["t"])", "invalid length 1, expected struct PolicyDecisionRecorded with 7 elements"},
    };
    check_rejections<PolicyDecisionRecorded>(cases);
  }
  {
    const Rejection cases[] = {
        {"short array", R"([])", "invalid length 0, expected struct PolicyBypassActive with 5 elements"},
        {"null for required",
         R"({"thread_id":null,"turn_id":"u","tool_id":"c","tool_name":"n","timestamp":"2024-03-01T12:30:00Z"})",
         "invalid type: null, expected a string"},
    };
    check_rejections<PolicyBypassActive>(cases);
  }
  {
    // yolo is refused because records use the JSON mode reader, without the extra words that
    // parse_policy_mode takes. The row leaves out turn_id and reason, which are optional, so the
    // mode is the only thing wrong with it.
    const Rejection cases[] = {
        {"short array", R"(["t",null])", "invalid length 2, expected struct PolicyModeChanged with 6 elements"},
        {"bad mode", R"({"thread_id":"t","previous_mode":"yolo","new_mode":"plan","timestamp":"2024-03-01T12:30:00Z"})",
         "unknown variant `yolo`, expected one of `default`, `accept-edits`, `accept_all`, `accept_edits`, `plan`, "
         "`bypass`"},
    };
    check_rejections<PolicyModeChanged>(cases);
  }
  {
    const Rejection cases[] = {
        {"short array", R"(["t","u","r","plan"])",
         "invalid length 4, expected struct PolicyExitPlanRequested with 7 elements"},
    };
    check_rejections<PolicyExitPlanRequested>(cases);
  }
}

// ---------------------------------------------------------------------------
// Mode configuration

TEST(AutoApproveSet, MatchesWholeNamesOrTheStar) {
  const AutoApproveSet accept_all = AutoApproveSet::accept_all();
  // The exact names: a misspelt one would silently make that tool ask again.
  EXPECT_EQ(accept_all.tools,
            (std::vector<std::string>{"fs.write", "fs.edit", "fs.multi_edit", "apply_patch", "write_file", "edit",
                                      "multi_edit", "process.spawn", "shell", "exec_command", "write_stdin",
                                      "vcs/select", "vcs/snapshot/create", "vcs/restore", "vcs/lines/switch",
                                      "vcs/sync"}));
  for (const char* name : {"apply_patch", "shell", "vcs/sync", "fs.write", "write_stdin", "vcs/lines/switch"}) {
    EXPECT_TRUE(accept_all.contains_tool(name)) << name;
  }
  // Names are compared whole and as they are: a different case, a blank on either side or a mere
  // prefix, such as vcs/lines of vcs/lines/switch, does not match. The star is a wildcard only as
  // an entry, so asking for a tool named * finds nothing in a list without one.
  for (const char* name : {"read_file", "Shell", "shell ", " shell", "vcs/lines", "", "*"}) {
    EXPECT_FALSE(accept_all.contains_tool(name)) << name;
  }

  const AutoApproveSet bypass = PolicyModeConfig::bypass().auto_approve;
  for (const char* name : {"", "anything", "*", "Shell"}) EXPECT_TRUE(bypass.contains_tool(name)) << name;

  // Only an entry that is exactly one star is a wildcard. fs.* matches a tool of that literal name
  // and not fs.write, and neither ** nor a star after a blank covers x.
  const AutoApproveSet patterns{{"fs.*", "**", " *"}};
  EXPECT_TRUE(patterns.contains_tool("fs.*"));
  EXPECT_FALSE(patterns.contains_tool("fs.write"));
  EXPECT_FALSE(patterns.contains_tool("x"));
  EXPECT_FALSE(AutoApproveSet{}.contains_tool(""));
}

TEST(AutoApproveSet, MatchingRuleIsTheFirstEntryThatCovers) {
  // Entries are tried in list order. For shell the first entry already matches, so the rule
  // reported is shell and not the star; grep passes over shell and stops at the star.
  const AutoApproveSet set{{"shell", "*", "shell"}};
  ASSERT_NE(set.matching_rule("shell"), nullptr);
  EXPECT_EQ(*set.matching_rule("shell"), "shell");
  EXPECT_EQ(*set.matching_rule("grep"), "*");
  // A null result means that no entry covers the name, so callers have to check before they
  // dereference it.
  EXPECT_EQ(AutoApproveSet::accept_all().matching_rule("grep"), nullptr);
}

TEST(PolicyModeConfig, BuiltInModes) {
  const PolicyModeConfig def = PolicyModeConfig::for_mode(PolicyMode::Default);
  EXPECT_EQ(def, (PolicyModeConfig{{}, {}, true, true, true}));

  const PolicyModeConfig plan = PolicyModeConfig::for_mode(PolicyMode::Plan);
  EXPECT_TRUE(plan.auto_approve.tools.empty());
  EXPECT_FALSE(plan.allow_write);
  EXPECT_TRUE(plan.allow_process);  // process-like calls are not refused in plan mode
  // Setting one flag in a copy and comparing the whole object catches a difference in the other
  // fields too, which separate checks on each flag could miss.
  PolicyModeConfig plan_with_writes = plan;
  plan_with_writes.allow_write = true;
  EXPECT_EQ(plan_with_writes, def);  // Plan differs from Default only in allow_write

  const PolicyModeConfig accept = PolicyModeConfig::for_mode(PolicyMode::AcceptAll);
  // AcceptAll widens approval only through its list: a tool not named there is not auto-approved,
  // though writes, processes and network are all enabled.
  EXPECT_EQ(accept.auto_approve, AutoApproveSet::accept_all());
  EXPECT_TRUE(accept.denied_tools.empty());
  EXPECT_TRUE(accept.allow_write && accept.allow_process && accept.allow_network);

  EXPECT_EQ(PolicyModeConfig::for_mode(PolicyMode::Bypass), PolicyModeConfig::bypass());
  EXPECT_EQ(PolicyModeConfig::bypass().auto_approve.tools, std::vector<std::string>{"*"});
}

}  // namespace
}  // namespace kelvo_api::policy_mode
