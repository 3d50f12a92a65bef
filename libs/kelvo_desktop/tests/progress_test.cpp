#include "kelvo_desktop/conversation/progress.hpp"

#include <gtest/gtest.h>

namespace kelvo_desktop::conversation::progress {
namespace {

SharedMessage msg(std::string role, std::optional<PromptKey> key = std::nullopt,
                  std::optional<Completion> done = std::nullopt) {
  auto m = std::make_shared<Message>();
  m->role = std::move(role);
  m->prompt_key = std::move(key);
  m->completion = std::move(done);
  return m;
}
SharedMessage prompt() { return msg("You", prompt_key::New{}); }
SharedMessage answer(std::uint64_t secs = 3) { return msg("Kelvo", std::nullopt, Completion{std::nullopt, secs, 0}); }
Row m(std::size_t i) { return MessageRow{i}; }
Row group(std::size_t first, std::size_t last, bool expanded = false) { return ProgressRow{expanded, first, last}; }

TEST(TurnProgress, Projection) {
  struct Case {
    const char* name;
    std::vector<SharedMessage> messages;
    std::vector<Row> rows;
  } cases[] = {
      {"tools fold between prompt and answer",
       {prompt(), msg("Kelvo"), msg("Tool"), msg("Tool"), answer(), msg("Turn")},
       {m(0), group(0, 4), m(4)}},
      {"assistant text alone is progress", {prompt(), msg("Kelvo"), answer()}, {m(0), group(0, 2), m(2)}},
      {"no progress, no button", {prompt(), answer(), msg("Turn")}, {m(0), m(1)}},
      {"an error ends the turn's group", {prompt(), msg("Tool"), msg("Error"), answer()}, {m(0), m(1), m(2), m(3)}},
      {"a steered prompt stays visible",
       {prompt(), msg("Tool"), msg("You", prompt_key::Steer{}), msg("Tool"), answer()},
       {m(0), group(0, 4), m(2), m(4)}},
      {"trailing output before the marker joins",
       {prompt(), msg("Tool"), answer(), msg("Output"), msg("Turn")},
       {m(0), group(0, 2), m(2)}},
      {"trailing output before more text does not",
       {prompt(), msg("Tool"), answer(), msg("Output"), msg("Kelvo")},
       {m(0), group(0, 2), m(2), m(3), m(4)}},
      {"an image keeps its message visible",
       {prompt(), msg("Tool"),
        [] {
          auto x = std::make_shared<Message>();
          x->role = "Tool";
          x->images = {"a.png"};
          return SharedMessage(x);
        }(),
        answer()},
       {m(0), group(0, 3), m(2), m(3)}},
      {"a completion for another prompt is no group",
       {msg("You", prompt_key::Id{"p1"}), msg("Tool"),
        msg("Kelvo", std::nullopt, Completion{std::string("p2"), 1, 0})},
       {m(0), m(1), m(2)}},
      {"two turns",
       {prompt(), msg("Tool"), answer(), msg("Turn"), prompt(), msg("Shell"), answer(), msg("Turn")},
       {m(0), group(0, 2), m(2), m(4), group(4, 6), m(6)}},
  };
  for (const Case& c : cases) EXPECT_EQ(project(c.messages, {}), c.rows) << c.name;
}

TEST(TurnProgress, ToggleOpensOneGroupAndKeepsOthers) {
  std::vector<SharedMessage> ms = {prompt(), msg("Tool"), answer(), prompt(), msg("Tool"), answer()};
  const auto closed = project(ms, {});
  const auto opened = project(ms, closed, 0, 2);
  EXPECT_EQ(opened, (std::vector<Row>{m(0), group(0, 2, true), m(1), m(2), m(3), group(3, 5), m(5)}));
  const auto both = project(ms, opened, 0, 5);
  EXPECT_EQ(std::get<ProgressRow>(both[1]).expanded, true);
  EXPECT_EQ(project(ms, project(ms, opened, 0, 2), 0, std::nullopt), closed);
  // Older history placed before the rows moves the open group with it.
  std::vector<SharedMessage> older = {prompt(), answer()};
  older.insert(older.end(), ms.begin(), ms.end());
  EXPECT_EQ(project(older, opened, 2)[3], group(2, 4, true));
}

TEST(TurnProgress, Labels) {
  EXPECT_EQ(label(0, false), "Worked for <1s");
  EXPECT_EQ(label(59, false), "Worked for 59s");
  EXPECT_EQ(label(60, false), "Worked for 1m 0s");
  EXPECT_EQ(label(3661, true), "Worked for 1h 1m");
  EXPECT_EQ(label(std::nullopt, false), "Show all progress");
  EXPECT_EQ(label(std::nullopt, true), "Hide progress");
}

}  // namespace
}  // namespace kelvo_desktop::conversation::progress

#include "kelvo_desktop/conversation/queue.hpp"

namespace {

TEST(QueuedMessages, CompactFormsAndVisibleRows) {
  namespace q = kelvo_desktop::conversation::queue;
  const struct {
    const char* text;
    bool strip;
    const char* want;
  } cases[] = {
      {"  fix\n\tthe   build ", false, "fix the build"},
      {"look at this\nattached image: shot.png", true, "look at this"},
      {"look at this\nattached image: shot.png", false, "look at this attached image: shot.png"},
      {"a\nattached image:", true, "a attached image:"},  // too short to be the attachment line
  };
  for (const auto& c : cases) EXPECT_EQ(q::compact(c.text, c.strip), c.want) << c.text;
  // Cut at 512 bytes, never inside a character.
  const std::string long_text = std::string(511, 'x') + "\u00e9tail";
  EXPECT_EQ(q::compact(long_text, false), std::string(511, 'x'));
  EXPECT_EQ(q::visible_rows(300, 5), 1u);
  EXPECT_EQ(q::visible_rows(720, 5), 3u);
  EXPECT_EQ(q::visible_rows(720, 2), 2u);
  EXPECT_EQ(q::hint(1), "Click to edit");
  EXPECT_EQ(q::hint(2), "Click to edit \u00B7 Drag to reorder");
}

}  // namespace
