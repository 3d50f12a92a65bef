/*
 * Decides, table by table, what may run: DefaultPolicyGate turns a call, the policy mode and the
 * facts about the tool and the user's list into allowed, auto-approved, ask or denied, and
 * contributors then vote on top of that answer. looks_like_write is also tried by itself, since
 * plan mode refuses the calls it flags. The last case turns to what the user is shown when asked:
 * it builds each diff in full, cuts it with a simple reference and expects approval_subject to
 * give the same bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_core/tool_calls/approval_subject.hpp"
#include "kelvo_core/tool_calls/policy_gate.hpp"
#include "tool_calls_fakes.hpp"

namespace kelvo_core::tool_calls {
namespace {

using kelvo_api::policy_mode::PolicyDecision;
using kelvo_api::policy_mode::PolicyMode;
using kelvo_base::Json;

kelvo_api::tools::ToolCall call_of(std::string name, Json arguments = Json::object(), std::string raw = "") {
  kelvo_api::tools::ToolCall call;
  call.id = "c1";
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  call.raw_arguments = std::move(raw);
  return call;
}

PolicyDecision allowed() { return PolicyDecision::Allowed{}; }
PolicyDecision approval() { return PolicyDecision::RequiresApproval{std::string("side-effecting tool call")}; }
PolicyDecision auto_approved(std::string rule) { return PolicyDecision::AutoApproved{std::move(rule)}; }
// The same kind of decision as approval(); only the reason differs, and it tells an extension's
// call from a side-effecting one in the tables.
PolicyDecision extension() { return PolicyDecision::RequiresApproval{std::string("extension tool call")}; }
PolicyDecision denied_write() {
  return PolicyDecision::Denied{"write-like tool calls are denied in the active policy mode"};
}

TEST(DefaultPolicyGate, DecidesEachClassOfCallUnderEachMode) {
  // Bypass gives auto_approved("*") in each row but spawn_agent, which stays plainly allowed.
  // Notebook_EDIT shows that a write is recognised whatever its letter case: plan mode refuses it,
  // while accept_all, which approves write_file under its own name, still asks.
  struct Case {
    const char* tool;
    PolicyDecision in_default, in_accept_all, in_plan, in_bypass;
  } cases[] = {
      {"spawn_agent", allowed(), allowed(), allowed(), allowed()},
      {"write_file", approval(), auto_approved("write_file"), denied_write(), auto_approved("*")},
      {"Notebook_EDIT", approval(), approval(), denied_write(), auto_approved("*")},
      // Plan mode asks before a command as the default mode does.
      {"exec_command", approval(), auto_approved("exec_command"), approval(), auto_approved("*")},
      {"unified_exec", approval(), approval(), approval(), auto_approved("*")},
      {"vcs/sync", approval(), auto_approved("vcs/sync"), approval(), auto_approved("*")},
      // A name alone never makes an MCP tool harmless; accept_all runs it.
      {"mcp__notes__touch_marker", extension(), allowed(), extension(), auto_approved("*")},
      {"VCS/SELECT", allowed(), allowed(), allowed(), auto_approved("*")},
      {"read_file", allowed(), allowed(), allowed(), auto_approved("*")},
      {"", allowed(), allowed(), allowed(), auto_approved("*")},
  };
  const DefaultPolicyGate gate;
  for (const auto& c : cases) {
    const auto call = call_of(c.tool);
    EXPECT_EQ(gate.decide(call, PolicyMode::Default), c.in_default) << c.tool;
    EXPECT_EQ(gate.decide(call, PolicyMode::AcceptAll), c.in_accept_all) << c.tool;
    EXPECT_EQ(gate.decide(call, PolicyMode::Plan), c.in_plan) << c.tool;
    EXPECT_EQ(gate.decide(call, PolicyMode::Bypass), c.in_bypass) << c.tool;
  }
}

// A goal the model sets itself runs turns unasked: the modes that ask
// show what it will pursue; the user's own rule still approves it.
TEST(DefaultPolicyGate, AGoalTheModelSetsItselfIsAskedForInTheModesThatAsk) {
  const DefaultPolicyGate gate;
  // The blanks around the objective are there to be trimmed: the prompt has to read "Goal: port
  // the parser".
  const auto call = call_of("create_goal", Json{{"objective", "  port the parser  "}, {"token_budget", 5000}});
  for (PolicyMode mode : {PolicyMode::Default, PolicyMode::Plan}) {
    const PolicyDecision decision = gate.decide(call, mode);
    const auto* ask = std::get_if<PolicyDecision::RequiresApproval>(&decision.value);
    ASSERT_TRUE(ask != nullptr && ask->reason) << kelvo_base::to_json_string(kelvo_base::to_json(decision));
    const std::string& reason = *ask->reason;
    EXPECT_NE(reason.find("starts turn after turn without a prompt from you"), std::string::npos) << reason;
    EXPECT_NE(reason.find("\nGoal: port the parser\nToken budget: 5000"), std::string::npos) << reason;
  }
  // accept_all allows the goal outright and names no rule, whereas the user's own entry below is
  // reported as the rule that approved it.
  EXPECT_EQ(gate.decide(call, PolicyMode::AcceptAll), allowed());
  EXPECT_EQ(gate.decide(call, PolicyMode::Bypass), auto_approved("*"));
  PolicyFacts facts;
  facts.user_auto_approve = {"create_goal"};
  EXPECT_EQ(gate.decide(call, PolicyMode::Default, facts), auto_approved("create_goal"));
  EXPECT_EQ(gate.decide(call_of("get_goal"), PolicyMode::Default), allowed());
}

TEST(LooksLikeWrite, JudgesShellCommandsAndComputerActions) {
  // Copying a descriptor (2>&1) or sending output to exactly /dev/null is no write, but the word
  // has to end there: in ">/dev/null2>&1" the shell takes /dev/null2 as the file, and "1>&2f"
  // names a file 2f. tee counts only with a file name after it, while a here-document counts even
  // without one.
  struct Case {
    const char* name;
    Json arguments;
    // For computer, missing actions, or actions that are not a list, count as a write. An empty
    // list passes, as does one of screenshot and wait only; a click does not.
    bool write;
  } cases[] = {
      {"shell", Json{{"command", "make 2>&1 >/dev/null"}}, false},
      {"shell", Json{{"command", "make > /dev/null 2>/dev/null; ls 1>&2|wc"}}, false},
      // The same words glued to a file name write that file.
      {"shell", Json{{"command", "echo hi >/dev/null.txt"}}, true},
      {"shell", Json{{"command", "echo hi 1>&2f"}}, true},
      {"shell", Json{{"command", "echo hi >/dev/null2>&1"}}, true},
      {"shell", Json{{"command", "echo hi >/dev/null\"x\""}}, true},
      {"shell", Json{{"command", "echo hi >/DEV/NULL"}}, true},
      {"shell", Json{{"command", "echo hi > out.txt"}}, true},
      {"bash", Json{{"cmd", "cat <<EOF\nx\nEOF"}}, true},
      {"terminal", Json{{"command", "sed -i s/a/b/ f"}}, true},
      {"shell", Json{{"command", "ls | tee"}}, false},
      {"shell", Json{{"command", "ls | tee log"}}, true},
      {"exec_command", Json{{"cmd", "echo hi > f"}}, true},
      {"exec_command", Json{{"cmd", "make 2>&1"}}, false},
      {"unified_exec", Json{{"input", "ls | tee log"}}, true},
      {"unified_exec", Json{{"input", "ls"}, {"session_id", 3}}, false},
      {"computer", Json::object(), true},
      {"computer", Json{{"actions", "screenshot"}}, true},
      {"computer", Json{{"actions", Json::array()}}, false},
      {"computer", Json{{"actions", Json::array({Json{{"type", "screenshot"}}, Json{{"type", "wait"}}})}}, false},
      {"computer", Json{{"actions", Json::array({Json{{"type", "click"}}})}}, true},
      {"roadmap_create", Json::object(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_write(call_of(c.name, c.arguments)), c.write) << c.name << " " << to_json_string(c.arguments);
  }
  // The raw text stands in when neither "command" nor "cmd" is a string.
  EXPECT_TRUE(looks_like_write(call_of("shell", Json::object(), "rm -rf x > log")));
  EXPECT_EQ(DefaultPolicyGate().decide(call_of("computer", Json{{"actions", Json::array()}}), PolicyMode::Plan),
            allowed());
}

TEST(DefaultPolicyGate, JudgesExtensionToolsByTheirServerAndTakesTheUsersList) {
  using kelvo_api::tools::ToolSource;
  const DefaultPolicyGate gate;
  auto facts = [](ToolSource source, std::vector<std::string> listed = {}) { return PolicyFacts{source, std::move(listed)}; };
  PolicyFacts offline = facts(ToolSource::BuiltIn, {"*"});
  offline.plan_blocks_network = true;
  // The rows fix an order: refusals first, then the user's list, then asking. So "*" does not lift
  // the refusal of "git status > x" in plan mode, while "shell:git status" does spare "git status
  // --short" the question. An entry matches whole words, so "git statusx" asks; it holds for its
  // own tool only, and not when ; or $( ) brings in a second command.
  struct Case {
    const char* name;
    kelvo_api::tools::ToolCall call;
    PolicyMode mode;
    PolicyFacts facts;
    PolicyDecision expected;
  } cases[] = {
      {"process extension", call_of("lookup"), PolicyMode::Default, facts(ToolSource::Extension), extension()},
      {"read-only MCP tool", call_of("mcp__docs__search"), PolicyMode::Default, facts(ToolSource::ReadOnlyExtension),
       allowed()},
      {"read-only MCP tool in plan", call_of("mcp__docs__search"), PolicyMode::Plan,
       facts(ToolSource::ReadOnlyExtension), allowed()},
      {"listed MCP tool", call_of("mcp__docs__write"), PolicyMode::Default,
       facts(ToolSource::Extension, {"mcp__docs__write"}), auto_approved("mcp__docs__write")},
      {"listed command", call_of("shell", Json{{"command", "git status --short"}}), PolicyMode::Plan,
       facts(ToolSource::BuiltIn, {"shell:git status"}), auto_approved("shell:git status")},
      {"listed command chained", call_of("shell", Json{{"command", "git status; touch x"}}), PolicyMode::Plan,
       facts(ToolSource::BuiltIn, {"shell:git status"}), approval()},
      {"listed command substituted", call_of("shell", Json{{"command", "git status $(touch x)"}}), PolicyMode::Plan,
       facts(ToolSource::BuiltIn, {"shell:git status"}), approval()},
      {"listed prefix of a longer word", call_of("shell", Json{{"command", "git statusx"}}), PolicyMode::Plan,
       facts(ToolSource::BuiltIn, {"shell:git status"}), approval()},
      {"listed command of another tool", call_of("exec_command", Json{{"cmd", "git status"}}), PolicyMode::Plan,
       facts(ToolSource::BuiltIn, {"shell:git status"}), approval()},
      {"listed write stays refused in plan", call_of("shell", Json{{"command", "git status > x"}}), PolicyMode::Plan,
       facts(ToolSource::BuiltIn, {"*"}), denied_write()},
      // plan_blocks_network refuses a fetch in plan mode only, listed or not.
      {"fetch in plan, network blocked", call_of("web_fetch"), PolicyMode::Plan, offline,
       PolicyDecision::Denied{"network-like tool calls are denied in the active policy mode"}},
      {"fetch in default, network blocked", call_of("web_fetch"), PolicyMode::Default, offline, auto_approved("*")},
  };
  for (const auto& c : cases) EXPECT_EQ(gate.decide(c.call, c.mode, c.facts), c.expected) << c.name;
}

// A "<tool>:<command>" entry covers the command as the tool runs it by
// itself: the same words in another program, another folder or a session
// already running are another command and ask.
TEST(DefaultPolicyGate, ACommandEntryCoversOnlyTheToolsOwnWayOfRunningIt) {
  using kelvo_api::tools::ToolSource;
  const kelvo_base::testing::TempDir workspace;
  // Resolved first, because the temporary directory may itself be reached through a link, and a
  // workdir is judged by where it leads and not by its spelling.
  const std::string root = std::filesystem::canonical(workspace.path()).string();
  std::filesystem::create_directories(workspace.path() / "sub");
  std::filesystem::create_symlink("/tmp", workspace.path() / "away");
  const PolicyFacts facts{ToolSource::BuiltIn, {"exec_command:ls", "shell:ls", "unified_exec:ls"}, "bash", root};
  // A row that is not covered asks; none is refused. "sub/../.." starts inside the workspace but
  // ends in the root's parent, and "away" is inside by name only. A blank shell counts as none
  // given, while a number in its place asks.
  struct Case {
    const char* name;
    kelvo_api::tools::ToolCall call;
    bool covered;
  } cases[] = {
      {"the command alone", call_of("exec_command", Json{{"cmd", "ls -la"}}), true},
      {"the standard shell by name", call_of("exec_command", Json{{"cmd", "ls"}, {"shell", "bash"}}), true},
      {"the standard shell by path", call_of("exec_command", Json{{"cmd", "ls"}, {"shell", "/bin/bash"}}), true},
      {"a blank shell", call_of("exec_command", Json{{"cmd", "ls"}, {"shell", " "}}), true},
      {"another shell", call_of("exec_command", Json{{"cmd", "ls"}, {"shell", "/bin/sh"}}), false},
      {"the workspace's script", call_of("exec_command", Json{{"cmd", "ls"}, {"shell", root + "/evil.sh"}}), false},
      {"a relative program", call_of("exec_command", Json{{"cmd", "ls"}, {"shell", "./bash"}}), false},
      {"a shell that is no text", call_of("exec_command", Json{{"cmd", "ls"}, {"shell", 1}}), false},
      {"a login shell", call_of("exec_command", Json{{"cmd", "ls"}, {"login", true}}), true},
      {"no login shell", call_of("exec_command", Json{{"cmd", "ls"}, {"login", false}}), false},
      {"a folder inside", call_of("exec_command", Json{{"cmd", "ls"}, {"workdir", "sub"}}), true},
      {"the root", call_of("exec_command", Json{{"cmd", "ls"}, {"workdir", "."}}), true},
      {"an absolute folder inside", call_of("shell", Json{{"command", "ls"}, {"workdir", root + "/sub"}}), true},
      {"a folder outside", call_of("shell", Json{{"command", "ls"}, {"workdir", "/tmp"}}), false},
      {"a way out by ..", call_of("shell", Json{{"command", "ls"}, {"workdir", "sub/../.."}}), false},
      {"a link out", call_of("shell", Json{{"command", "ls"}, {"workdir", "away"}}), false},
      {"the home folder", call_of("shell", Json{{"command", "ls"}, {"workdir", "~"}}), false},
      {"a new session", call_of("unified_exec", Json{{"input", "ls"}}), true},
      {"input to a running session", call_of("unified_exec", Json{{"input", "ls"}, {"session_id", "3"}}), false},
  };
  for (const auto& c : cases) {
    const PolicyDecision expected = c.covered ? auto_approved(c.call.name + ":ls") : approval();
    EXPECT_EQ(DefaultPolicyGate().decide(c.call, PolicyMode::Default, facts), expected) << c.name;
  }
  // Without the context's shell and workspace only the plain command is covered.
  const PolicyFacts bare{ToolSource::BuiltIn, {"exec_command:ls"}};
  EXPECT_EQ(DefaultPolicyGate().decide(call_of("exec_command", Json{{"cmd", "ls"}}), PolicyMode::Default, bare),
            auto_approved("exec_command:ls"));
  EXPECT_EQ(DefaultPolicyGate().decide(call_of("exec_command", Json{{"cmd", "ls"}, {"shell", "bash"}}),
                                       PolicyMode::Default, bare),
            approval());
  EXPECT_EQ(DefaultPolicyGate().decide(call_of("exec_command", Json{{"cmd", "ls"}, {"workdir", "sub"}}),
                                       PolicyMode::Default, bare),
            approval());
}

// Gives a fixed vote, or throws when fail is set, and records how often and in which mode it was
// asked, so that a test can see whether the loop reached it.
class VotingContributor final : public kelvo_api::context::PolicyContributor {
 public:
  VotingContributor(std::string id, kelvo_api::context::PolicyVote vote, bool fail = false)
      : id_(std::move(id)), vote_(std::move(vote)), fail_(fail) {}
  std::string id() const override { return id_; }
  // The co_return makes this a coroutine, and review is taken by value so that it lives in the
  // coroutine's own frame. The count goes up before the throw, so a failing contributor still
  // counts as asked.
  kelvo_base::Task<kelvo_api::context::PolicyVote> review_tool(kelvo_api::context::PolicyReview review) const override {
    ++asked_;
    last_mode_ = review.mode;
    if (fail_) throw kelvo_base::Error("contributor crashed");
    co_return vote_;
  }
  mutable int asked_ = 0;
  mutable PolicyMode last_mode_ = PolicyMode::Default;

 private:
  std::string id_;
  kelvo_api::context::PolicyVote vote_;
  bool fail_;
};

using Contributors = std::vector<std::shared_ptr<kelvo_api::context::PolicyContributor>>;

// Runs the task to its end and returns the decision. A contributor's exception comes out of this
// call too, which the EXPECT_THROW below relies on.
PolicyDecision decide(std::string tool, PolicyMode mode, Contributors contributors) {
  return testing::run(DefaultPolicyGate::decide_with_contributors(
      std::make_shared<const kelvo_api::tools::ToolCall>(call_of(std::move(tool))), {}, mode, std::move(contributors)));
}

TEST(DecideWithContributors, MergesVotesInOrderAndBypassApprovesWhatIsLeft) {
  using Vote = kelvo_api::context::PolicyVote;
  auto ask = std::make_shared<VotingContributor>("desktop", Vote::RequireApproval{std::string("operate desktop")});
  auto deny = std::make_shared<VotingContributor>("guard", Vote::Deny{"no"});
  auto allow = std::make_shared<VotingContributor>("lenient", Vote::Allow{});

  // Votes tighten the gate's answer here: one that asks turns an allowed read into a question, but
  // Allow does not take away the question on write_file.
  EXPECT_EQ(decide("read_file", PolicyMode::Default, {ask}),
            PolicyDecision(PolicyDecision::RequiresApproval{std::string("operate desktop")}));
  EXPECT_EQ(decide("write_file", PolicyMode::Default, {allow}), approval());
  // Bypass settles a contributor's question with "*". A denial stands even there, and the Allow
  // that follows it does not undo it.
  EXPECT_EQ(decide("read_file", PolicyMode::Bypass, {ask}), auto_approved("*"));
  const auto denied = PolicyDecision(PolicyDecision::Denied{"policy contributor guard denied tool call: no"});
  EXPECT_EQ(decide("read_file", PolicyMode::Bypass, {deny, allow}), denied);
  // A denial does not stop the loop: later contributors are still asked.
  auto after = std::make_shared<VotingContributor>("after", Vote::Abstain{});
  EXPECT_EQ(decide("read_file", PolicyMode::Plan, {deny, after}), denied);
  EXPECT_EQ(after->asked_, 1);
  EXPECT_EQ(after->last_mode_, PolicyMode::Plan);

  auto broken = std::make_shared<VotingContributor>("broken", Vote::Abstain{}, true);
  // Unlike a denial, a throw ends the loop: the count of after is still the 1 from the call above,
  // so it was not asked again.
  EXPECT_THROW(decide("read_file", PolicyMode::Default, {broken, after}), kelvo_base::Error);
  EXPECT_EQ(after->asked_, 1);
}

TEST(ToolScheduling, CoordinatorsAreAgentControlAndThreadEventTools) {
  for (const char* name : {"spawn_agent", "agent_message_board", "publish_event", "cancel_event_subscription"}) {
    EXPECT_TRUE(tool_scheduling::is_coordinator(name)) << name;
  }
  // A shared prefix is not enough: agent_message_board is a coordinator and agent_swarm is not.
  for (const char* name : {"Spawn_agent", "agent_swarm", "read_file", ""}) {
    EXPECT_FALSE(tool_scheduling::is_coordinator(name)) << name;
  }
}

// The change an approval shows is cut at 16 KiB (never inside a UTF-8
// sequence) whatever the size of the file: the cut diff of a whole file is
// the cut of its whole diff, at and around the limit, in one line or many.
TEST(ApprovalSubject, ALongChangeIsCutAsItsWholeDiffWouldBe) {
  constexpr std::size_t kLimit = 16 * 1024;
  // Puts the sign before each line and a newline after it, also after a last line that had none. A
  // final newline opens no empty line: "a\nb" and "a\nb\n" both become "+a\n+b\n" with the sign
  // '+'.
  const auto plus_lines = [](std::string_view text, char sign) {
    std::string out;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      out += sign;
      out.append(text.substr(0, end));
      out += '\n';
      // Without this break, end + 1 would wrap from npos to 0, nothing would be removed and the
      // loop would never end.
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    return out;
  };
  // The reference for the cut. A diff of exactly kLimit bytes stays whole; a longer one is cut at
  // kLimit or, when that byte continues a UTF-8 character (10xxxxxx), at the start of that
  // character. The mark is added after the cut, so the result can be a few bytes longer than
  // kLimit.
  const auto cut = [&](std::string diff) {
    if (diff.size() <= kLimit) return diff;
    std::size_t at = kLimit;
    while (at > 0 && (static_cast<unsigned char>(diff[at]) & 0xC0) == 0x80) --at;
    diff.resize(at);
    return diff + "\n\u2026 (cut)\n";
  };
  const std::string head = "--- p.txt\n+++ p.txt\n";
  std::vector<std::string> texts;
  // The head is 20 bytes, and a one-line write adds 5 more: "@@\n", the sign and the last newline.
  // A text of kLimit - 25 = 16359 bytes therefore makes a diff of exactly 16384, and its two
  // neighbours make 16383 and 16385.
  for (std::size_t size : {std::size_t{10}, kLimit - head.size() - 6, kLimit - head.size() - 5,
                           kLimit - head.size() - 4, kLimit, kLimit + 1, 5 * kLimit}) {
    texts.push_back(std::string(size, 'a'));
  }
  std::string lines;
  while (lines.size() < 3 * kLimit) lines += "caf\u00e9 line \u00e9\u00e9\n";
  texts.push_back(lines);
  // Lays a character across the limit. In the write diff 24 bytes come before the text, so,
  // counting from 0, the 16359 letters end at byte 16382 and the first é takes 16383 and 16384. A
  // cut at 16384 would split it, so it has to move back to 16383.
  texts.push_back(std::string(kLimit - 25, 'b') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\n" + lines);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    const auto subject_of = [](std::string name, Json arguments) {
      kelvo_api::tools::ToolCall call;
      call.id = "c1";
      call.name = std::move(name);
      call.arguments = std::move(arguments);
      return approval_subject(call, kelvo_api::tools::ToolSource::BuiltIn, std::string("/w"));
    };
    auto written = subject_of("write_file", Json{{"path", "p.txt"}, {"content", text}});
    ASSERT_TRUE(written.diff);
    EXPECT_EQ(*written.diff, cut(head + "@@\n" + plus_lines(text, '+')));
    // The new text repeats the old one after "n\n", yet the expected diff has it twice, once
    // removed and once added: lines that both sides share are not folded into context.
    auto edited = subject_of("edit", Json{{"path", "p.txt"}, {"old_string", text}, {"new_string", "n\n" + text}});
    ASSERT_TRUE(edited.diff);
    EXPECT_EQ(*edited.diff, cut(head + "@@\n" + plus_lines(text, '-') + plus_lines("n\n" + text, '+')));
    // The long text is the old side of the first edit and the new side of the last, so it stands
    // at both ends of the diff. The head appears once, and each edit opens with its own "@@".
    Json edits = kelvo_base::JsonArray{Json{{"old_string", text}, {"new_string", "x"}},
                                       Json{{"old_string", "y"}, {"new_string", text}}};
    auto many = subject_of("multi_edit", Json{{"path", "p.txt"}, {"edits", edits}});
    ASSERT_TRUE(many.diff);
    EXPECT_EQ(*many.diff, cut(head + "@@\n" + plus_lines(text, '-') + plus_lines("x", '+') + "@@\n" +
                              plus_lines("y", '-') + plus_lines(text, '+')));
    // A patch is shown as it was written, with no head, signs or final newline added; only the cut
    // applies to it.
    auto patched = subject_of("apply_patch", Json{{"patch", "*** Add File: p.txt\n" + text}});
    ASSERT_TRUE(patched.diff);
    EXPECT_EQ(*patched.diff, cut("*** Add File: p.txt\n" + text));
  }
}

}  // namespace
}  // namespace kelvo_core::tool_calls
