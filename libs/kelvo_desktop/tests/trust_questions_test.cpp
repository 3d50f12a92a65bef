// The window asks about a folder's hooks once however many of its tabs
// asked, answers every tab that still waits, and drops a question no open
// tab waits for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_desktop/model/trust.hpp"

namespace kelvo_desktop::model {
namespace {

TEST(TrustQuestions, OneQuestionPerFolderAnswersEveryTabStillWaiting) {
  TrustQuestions q;
  std::vector<std::string> answers;
  auto reply = [&](std::string who) { return [&answers, who](bool yes) { answers.push_back(who + (yes ? "+" : "-")); }; };
  q.ask(1, {"/p", "/p/.kelvo/hooks.json", "", ""}, reply("a"));
  q.ask(2, {"/p", "/p/.kelvo/hooks.json", "", ""}, reply("b"));
  q.ask(3, {"/q", "/q/.codex/hooks.json", "", ""}, reply("c"));
  q.ask(4, {"/p", "/p/.kelvo/hooks.json", "", ""}, reply("d"));
  q.forget(2);
  ASSERT_NE(q.front(), nullptr);
  EXPECT_EQ(q.front()->folder, "/p");
  q.answer(true);
  EXPECT_EQ(answers, (std::vector<std::string>{"a+", "d+"}));
  ASSERT_NE(q.front(), nullptr);
  EXPECT_EQ(q.front()->hooks_file, "/q/.codex/hooks.json");
  // Its only tab closed: nothing is left to ask, and nobody is answered.
  q.forget(3);
  EXPECT_EQ(q.front(), nullptr);
  q.answer(false);
  EXPECT_EQ(answers.size(), 2U);
}

// Each machine keeps its own trust: the same path on an SSH host, or on
// another host, is its own question and its own answer.
TEST(TrustQuestions, ARemoteFolderIsNeverTheQuestionOfTheLocalFolderOfItsPath) {
  TrustQuestions q;
  std::vector<std::string> answers;
  auto reply = [&](std::string who) { return [&answers, who](bool yes) { answers.push_back(who + (yes ? "+" : "-")); }; };
  q.ask(1, {"/p", "/p/.kelvo/hooks.json", "", ""}, reply("local"));
  q.ask(2, {"/p", "/p/.kelvo/hooks.json", "", "ssh://box/p"}, reply("box"));
  q.ask(3, {"/p", "/p/.kelvo/hooks.json", "", "ssh://box/p"}, reply("box again"));
  q.ask(4, {"/p", "/p/.kelvo/hooks.json", "", "ssh://other/p"}, reply("other"));
  q.answer(false);
  EXPECT_EQ(answers, (std::vector<std::string>{"local-"}));
  ASSERT_NE(q.front(), nullptr);
  EXPECT_EQ(q.front()->remote, "ssh://box/p");
  q.answer(true);
  EXPECT_EQ(answers, (std::vector<std::string>{"local-", "box+", "box again+"}));
  ASSERT_NE(q.front(), nullptr);
  EXPECT_EQ(q.front()->remote, "ssh://other/p");

  const struct {
    const char* address;
    const char* machine;
  } cases[] = {
      {"ssh://me@box:2222/srv/app", "me@box:2222"},
      {"ssh://box:/srv/app", "box"},
      {"box", "box"},
      {"me@box:/srv/app", "me@box"},
      {"lumo://lm_a1", "lm_a1"},
      {"computesdk://sb1/work", "sb1"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_machine(c.address), c.machine) << c.address;
}

}  // namespace
}  // namespace kelvo_desktop::model
