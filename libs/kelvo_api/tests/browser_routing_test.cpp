#include "kelvo_api/browser_routing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_request.hpp"

namespace kelvo_api::browser_routing {
namespace {

constexpr const char* kQuomLine =
    "- `quom_browse`: one bounded goal on a public site or in a fresh session, in a single call. Always pass "
    "`success_condition`.";
constexpr const char* kChromeAfterQuomLine =
    "- `chrome_*`: work that needs the user's signed-in Chrome, debugging, or continuing after `quom_browse` "
    "stopped at a sign-in wall.";
constexpr const char* kChromeLine = "- `chrome_*`: work that needs the user's signed-in Chrome, or debugging.";
constexpr const char* kBrowserUseLine = "- `browser_use_*`: isolated step-by-step exploration in a fresh browser.";
constexpr const char* kPagewickLine = "- `pagewick.*`: repeatable or evidence-producing flows, run as scripts.";

std::string section(std::initializer_list<const char*> lines) {
  std::string out = "## Browser Tool Routing\n\nMore than one browser tool family is on this turn. Pick by task:\n\n";
  for (const char* line : lines) out += std::string(line) + "\n";
  out +=
      "\nAny of these can fail at call time (no key, extension not paired, no browser). Then try another family "
      "above. Never use one to get around a site's refusal of automated access.";
  return out;
}

TEST(BrowserRoutingTest, FamiliesOfToolNames) {
  struct Case {
    const char* name;
    std::optional<Family> family;
  } cases[] = {
      {"quom_browse", Family::Quom},      {"quom_browse_v2", std::nullopt}, {"Quom_browse", std::nullopt},
      {"chrome_click", Family::Chrome},   {"chrome", std::nullopt},         {"browser_use_open", Family::BrowserUse},
      {"pagewick.run", Family::Pagewick}, {"pagewick_run", std::nullopt},   {"read_file", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(family_of(c.name), c.family) << c.name;
}

TEST(BrowserRoutingTest, SectionListsTheFamiliesInOrder) {
  struct Case {
    std::vector<std::string> tools;
    std::optional<std::string> expected;
  } cases[] = {
      {{"chrome_click", "quom_browse"}, section({kQuomLine, kChromeAfterQuomLine})},
      {{"browser_use_open", "chrome_click"}, section({kChromeLine, kBrowserUseLine})},
      {{"pagewick.run", "browser_use_a", "chrome_a", "quom_browse", "read_file"},
       section({kQuomLine, kChromeAfterQuomLine, kBrowserUseLine, kPagewickLine})},
      {{"chrome_a", "chrome_b", "chrome_c", "read_file"}, std::nullopt},
      {{"quom_browse_v2", "chrome_a"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_routing_section(c.tools), c.expected) << c.tools.size();
}

TEST(BrowserRoutingTest, ApplyAddsTheSectionOnce) {
  const std::vector<std::string> tools = {"chrome_click", "quom_browse"};
  const std::string full = section({kQuomLine, kChromeAfterQuomLine});

  EXPECT_EQ(apply_browser_routing_to_developer(std::nullopt, tools), full);
  EXPECT_EQ(apply_browser_routing_to_developer(" \n\t", tools), full);
  auto once = apply_browser_routing_to_developer("Be brief.", tools);
  EXPECT_EQ(once, "Be brief.\n\n" + full);
  EXPECT_EQ(apply_browser_routing_to_developer(once, tools), once);
  // Any routing heading counts, whatever families it was written for.
  EXPECT_EQ(apply_browser_routing_to_developer("x ## Browser Tool Routing y", tools), "x ## Browser Tool Routing y");

  const std::vector<std::string> one_family = {"chrome_a", "chrome_b"};
  EXPECT_EQ(apply_browser_routing_to_developer(std::nullopt, one_family), std::nullopt);
  EXPECT_EQ(apply_browser_routing_to_developer("  ", one_family), "  ");
}

TEST(BrowserRoutingTest, ApplyTouchesOnlyTheDeveloperText) {
  inference_request::InstructionBundle bundle{"system", std::nullopt, "context"};
  inference_request::InstructionBundle routed = apply_browser_routing(bundle, {"chrome_click", "browser_use_open"});
  EXPECT_EQ(routed.system, "system");
  EXPECT_EQ(routed.developer_context, "context");
  EXPECT_EQ(routed.developer, section({kChromeLine, kBrowserUseLine}));
  EXPECT_EQ(apply_browser_routing(bundle, {"chrome_click"}), bundle);
}

TEST(BrowserRoutingTest, StripUndoesApply) {
  for (const std::vector<std::string>& tools :
       std::vector<std::vector<std::string>>{{"chrome_a", "quom_browse"}, {"pagewick.x", "browser_use_y"}}) {
    auto applied = apply_browser_routing_to_developer("One sentence.", tools);
    ASSERT_TRUE(applied);
    EXPECT_EQ(strip_browser_routing(*applied), "One sentence.");
  }
}

TEST(BrowserRoutingTest, StripRemovesTheFirstRecognisedSection) {
  const std::string full = section({kQuomLine, kChromeAfterQuomLine});
  const std::string other = section({kBrowserUseLine, kPagewickLine});
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"AfterOneSentence", "Be brief.\n\n" + full, "Be brief."},
      {"BetweenParagraphs", "First.\n \n" + full + "\n\n\nSecond.", "First.\n\nSecond."},
      {"SectionAlone", "\n" + full + "  ", ""},
      {"OnlyFirstOccurrence", full + "\nmid\n" + full, "mid\n" + full},
      {"LowestMaskFirst", other + "\nmid\n" + full, other + "\nmid"},
      {"EditedSectionKept", full.substr(0, full.size() - 1), full.substr(0, full.size() - 1)},
      {"NoSection", "  plain text \n", "  plain text \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_browser_routing(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace kelvo_api::browser_routing
