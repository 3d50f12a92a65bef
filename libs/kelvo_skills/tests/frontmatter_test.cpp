// The quick front-matter reader agrees with the YAML reader wherever it
// answers, answers for the plain front matter skills have, and leaves every
// other text (and every error) to the YAML reader.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_skills/detail/loading.hpp"
#include "kelvo_skills/metadata.hpp"
#include "test_support.hpp"

namespace kelvo_skills::metadata {
namespace {

using detail::Frontmatter;

// Each text goes to the quick reader first. If it answers, its record must equal the YAML
// reader's; if it declines, nothing more is checked, since the YAML reader then decides. Declining
// is always allowed in principle, so the `simple` flag also pins which texts are fast, and a
// change that makes the quick reader decline too often fails here.
TEST(SimpleFrontmatter, AgreesWithTheYamlReaderOrLeavesTheTextToIt) {
  struct Case {
    std::string yaml;
    bool simple;  // the quick reader answers
  };
  // Several pairs mark the border. A hash inside a word, as in a#b, is plain text, but after a
  // space it starts a comment and the text is left to YAML. In name:x no space follows the colon,
  // so YAML sees one scalar and no key. Two spellings of one key, such as always-apply and
  // always_apply, count as a duplicate, which only the YAML reader reports.
  const std::vector<Case> cases = {
      {"", true},
      {"name: review\ndescription: Reviews the diff (carefully) for $5/hour.", true},
      {"name:   spaced   \ndescription: it's \"quoted\" inside, a#b, a:b, [x] {y}", true},
      {"name: 2024\ndescription: 1.5e3\nexposure: direct_only\nexperimental: True\nalwaysApply: FALSE", true},
      {"name: ~\ndescription: null\nexposure: Null\nexperimental:\nalways-apply: NULL", true},
      {"metadata:\n  short-description: Short one\n  other: x\nname: n", true},
      {"metadata:\n\n    shortDescription: deep\nunknown:\n  a: 1\n  b: 2", true},
      {"metadata:\nname: n\nmetadata_x: y", true},
      {"tags: web\nversion: 1.0.0", true},
      // Left to the YAML reader:
      {"name: \"quoted\"", false},
      {"name: review # comment", false},
      {"# comment\nname: x", false},
      {"description: first line\n  continued", false},
      {"name:\n  nested: map", false},
      {"name: x\nname: y", false},
      {"always-apply: true\nalways_apply: false", false},
      {"metadata:\n  short-description: a\n  short_description: b", false},
      {"metadata:\n  a: 1\n    b: 2", false},
      {"metadata: text", false},
      {"exposure: direct-only", false},
      {"experimental: yes", false},
      {"tags:\n  - a\n  - b", false},
      {"name: x\r\ndescription: y", false},
      {"name:\tx", false},
      {"name: caf\xc3\xa9", false},
      {"name: a: b", false},
      {"name: ends:", false},
      {"name: &anchor x\ndescription: *anchor", false},
      {"name: [a, b]", false},
      {"name:x", false},
      {"...", false},
  };
  for (const auto& c : cases) {
    const auto simple = detail::read_simple_frontmatter(c.yaml);
    EXPECT_EQ(simple.has_value(), c.simple) << c.yaml;
    if (!simple) continue;
    EXPECT_EQ(*simple, detail::read_frontmatter_yaml(c.yaml)) << c.yaml;
  }

  // Agreement alone would also hold if both readers dropped a field, so a few values are checked
  // directly.
  const auto read = detail::read_simple_frontmatter(
      "name: review\ndescription: d\nmetadata:\n  short-description: s\nexposure: global\nexperimental: true");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->name, "review");
  EXPECT_EQ(read->short_description, "s");
  EXPECT_EQ(read->exposure, kelvo_api::skills::SkillExposure::Global);
  EXPECT_TRUE(read->experimental);
}

// These are texts the quick reader declines. The prefix shows that the failure went through the
// usual front matter parsing; rfind with position 0 matches only at the start of the string.
TEST(SimpleFrontmatter, ErrorsStillComeFromTheYamlReader) {
  const auto chain = [](const std::string& yaml) {
    // Plain markdown is not allowed here, so a broken front matter has to surface as an error.
    return testing::error_chain([&] { parse_skill_markdown_with_fallback("---\n" + yaml + "\n---\nbody", "f", false); });
  };
  EXPECT_EQ(chain("name: x\nname: y").rfind("parse SKILL.md frontmatter: ", 0), 0u);
  EXPECT_EQ(chain("exposure: direct-only").rfind("parse SKILL.md frontmatter: ", 0), 0u);
  EXPECT_EQ(chain("metadata: text").rfind("parse SKILL.md frontmatter: ", 0), 0u);
}

// Absence is an empty result and not an error, while something that exists but cannot be read as a
// file still throws.
TEST(SkillFileReading, AMissingFileIsAbsentAndAFifoIsRefusedWithoutHanging) {
  testing::ScratchHome home;
  EXPECT_EQ(detail::load_skill_if_present(home.path() / "none" / "SKILL.md", kelvo_api::skills::skill_source::User{},
                                          "user://none/SKILL.md", kelvo_api::skills::SkillExposure::Global),
            std::nullopt);
  const auto fifo = home.path() / "pipe" / "SKILL.md";
  std::filesystem::create_directories(fifo.parent_path());
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The loader must therefore notice the file type without such an open, or this test would never
  // finish.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string error = testing::error_chain([&] {
    detail::load_skill_if_present(fifo, kelvo_api::skills::skill_source::User{}, "user://pipe/SKILL.md",
                                  kelvo_api::skills::SkillExposure::Global);
  });
  EXPECT_EQ(error, "read skill file " + fifo.string() + ": not a regular file");
  // A folder named SKILL.md fails as reading it always did.
  std::filesystem::create_directories(home.path() / "dir" / "SKILL.md");
  // Only the start is compared; what follows it is left open.
  EXPECT_EQ(testing::error_chain([&] {
              detail::load_skill_if_present(home.path() / "dir" / "SKILL.md", kelvo_api::skills::skill_source::User{},
                                            "user://dir/SKILL.md", kelvo_api::skills::SkillExposure::Global);
            }).rfind("read skill file ", 0),
            0u);
}

}  // namespace
}  // namespace kelvo_skills::metadata
