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
  q.ask(1, {"/p", "/p/.kelvo/hooks.json", ""}, reply("a"));
  q.ask(2, {"/p", "/p/.kelvo/hooks.json", ""}, reply("b"));
  q.ask(3, {"/q", "/q/.codex/hooks.json", ""}, reply("c"));
  q.ask(4, {"/p", "/p/.kelvo/hooks.json", ""}, reply("d"));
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

}  // namespace
}  // namespace kelvo_desktop::model
