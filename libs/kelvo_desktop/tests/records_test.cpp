// A tab's transcript records are the session's own rows: one record per
// message, kept across views while the row is unchanged.
#include "kelvo_desktop/conversation/records.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_session/message.hpp"

namespace kelvo_desktop::conversation {
namespace {

using kelvo_session::NativeRowList;

std::vector<std::string> texts(const std::vector<SharedMessage>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r->role.str() + ": " + r->text);
  return out;
}

// A streamed reply grows after the window holds it as a record: the grown
// reply is a new record, the one held reads as it did, and the rows before
// it stay the very same records, in order. The session's next frame keeps
// its unchanged rows as the same shared rows (its own tests hold that);
// these lists are built the same way.
TEST(TranscriptRecords, AreTheSessionsRowsAndAGrowingReplyIsANewRecord) {
  auto row = [](std::string role, std::string text) {
    Message m;
    m.role = std::move(role);
    m.text = std::move(text);
    return std::make_shared<const Message>(std::move(m));
  };
  const NativeRowList::Row prompt = row("You", "fix the build");
  const NativeRowList first(
      std::make_shared<const NativeRowList::Rows>(NativeRowList::Rows{prompt, row("Kelvo", "Fixed")}));
  const Messages held = records(first, nullptr, nullptr, 0);
  ASSERT_EQ(held.size(), 2u);
  // The very list of the session: no copy of it either.
  EXPECT_EQ(&held.list(), &first.rows());

  Message grown = *row("Kelvo", "Fixed it.");
  grown.completion = Completion{std::nullopt, 1, 500'000'000};
  const NativeRowList next(std::make_shared<const NativeRowList::Rows>(NativeRowList::Rows{
      prompt, std::make_shared<const Message>(std::move(grown)), row("Turn", "Completed in 1.5s")}));
  const Messages now = records(next, &held, &first, 0);
  EXPECT_EQ(texts(now),
            (std::vector<std::string>{"You: fix the build", "Kelvo: Fixed it.", "Turn: Completed in 1.5s"}));
  EXPECT_EQ(now[0], held[0]);
  EXPECT_NE(now[1], held[1]);
  EXPECT_EQ(&now.list(), &next.rows());
  EXPECT_EQ(held[1]->text, "Fixed");
  EXPECT_FALSE(held[1]->completion);
  ASSERT_TRUE(now[1]->completion);
  EXPECT_EQ(now[1]->completion->elapsed_secs, 1u);
}

// Rows the session built again with the same content keep the records the
// window has (their addresses name their content), also below rows put in
// front; a changed row is the session's new one.
TEST(TranscriptRecords, RowsBuiltAgainKeepTheirRecordsAndChangedOnesAreNew) {
  Message prompt;
  prompt.role = "You";
  prompt.text = "hello";
  prompt.prompt_key = PromptKey(prompt_key::New{});
  Message reply;
  reply.role = "Kelvo";
  reply.text = "a reply long enough to live outside the string itself";
  reply.completion = Completion{std::nullopt, 2, 5};
  NativeRowList before;
  before.push_back(prompt);
  before.push_back(reply);
  const Messages held = records(before, nullptr, nullptr, 0);

  Message older;
  older.role = "Kelvo";
  older.text = "from history";
  Message changed = reply;
  changed.text += "!";
  const struct Case {
    const char* name;
    std::vector<Message> rows;
    std::size_t shift;
    std::vector<int> kept;  // per row, the held record it keeps, or -1
  } cases[] = {
      {"built again", {prompt, reply}, 0, {0, 1}},
      {"history in front", {older, prompt, reply}, 1, {-1, 0, 1}},
      {"the reply changed", {prompt, changed}, 0, {0, -1}},
      {"rows gone from the end", {prompt}, 0, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeRowList after;
    for (const Message& m : c.rows) after.push_back(m);
    const Messages now = records(after, &held, &before, c.shift);
    ASSERT_EQ(now.size(), c.rows.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(*now[i], c.rows[i]) << i;
      EXPECT_EQ(now[i], c.kept[i] < 0 ? after.shared(i) : held[static_cast<std::size_t>(c.kept[i])]) << i;
    }
  }

  // A copy of a record that is written is its own: the shared record, its
  // boxes and the row it is read as say what they said.
  Message copy = *held[1];
  copy.text = "edited";
  copy.completion->elapsed_secs = 9;
  copy.detail = "more";
  EXPECT_EQ(*held[1], reply);
  EXPECT_EQ(held[1]->completion->elapsed_secs, 2u);
  EXPECT_EQ(before[1], reply);
}

// A transcript's list is shared by its copies; a copy written to is its own.
TEST(TranscriptRecords, AListCopiedIsSharedUntilWrittenTo) {
  auto record = [](std::string text) {
    auto m = std::make_shared<Message>();
    m->role = "You";
    m->text = std::move(text);
    return SharedMessage(std::move(m));
  };
  const Messages list = {record("one"), record("two")};
  Messages copy = list;
  EXPECT_EQ(&copy.list(), &list.list());
  copy.push_back(record("three"));
  EXPECT_EQ(texts(list), (std::vector<std::string>{"You: one", "You: two"}));
  EXPECT_EQ(texts(copy), (std::vector<std::string>{"You: one", "You: two", "You: three"}));
  EXPECT_EQ(copy[0], list[0]);
  EXPECT_NE(copy, list);
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy, Messages(Messages::List{}));
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace kelvo_desktop::conversation
