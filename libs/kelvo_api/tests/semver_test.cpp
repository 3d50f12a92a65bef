/*
 * Pins down how version and requirement texts are parsed, ordered and matched. Version::parse
 * turns a text into a Version that compare_precedence can rank, while VersionReq::parse turns a
 * text into a requirement whose matches() accepts or refuses such a Version. The tests are mostly
 * tables of texts with their outcome. For refused texts the whole SemverError message is compared,
 * so a change of wording breaks them as surely as a change of rules.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/semver.hpp"

namespace kelvo_api::semver {
namespace {

TEST(SemverVersion, ParsesAndWritesBackTheSameText) {
  // Build metadata keeps its leading zeros, as in 007, whereas a numeric pre-release identifier
  // such as 01 is refused in the next test. 18446744073709551615 is the largest value 64 unsigned
  // bits hold; one more is refused there too.
  for (const char* text : {"0.1.0", "1.2.3", "10.20.30", "1.0.0-alpha.1", "1.0.0+build.007", "1.0.0-rc.1+sha.5114f85",
                           "18446744073709551615.0.0", "1.0.0-x-y-z.--"}) {
    EXPECT_EQ(Version::parse(text).to_string(), text);
  }
  Version v = Version::parse("1.2.3-beta.2+exp");
  EXPECT_EQ(v, (Version{1, 2, 3, "beta.2", "exp"}));
}

TEST(SemverVersion, RefusesWhatIsNoVersion) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The message names the part just read, not the one that is missing: "1.2" ends where the dot
  // after the minor number should stand, so it speaks of the minor number. A trailing space is an
  // error as well, since a version is not trimmed.
  const Case cases[] = {
      {"", "empty string, expected a semver version"},
      {"v0.1.0", "unexpected character 'v' while parsing major version number"},
      {"not a version", "unexpected character 'n' while parsing major version number"},
      {"1.2", "unexpected end of input while parsing minor version number"},
      {"1", "unexpected end of input while parsing major version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
  };
  for (const Case& c : cases) {
    try {
      Version::parse(c.text);
      ADD_FAILURE() << c.text << " parsed";
    } catch (const SemverError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
  // The same parser without the exception: a bad text gives nullopt.
  EXPECT_EQ(Version::try_parse("x"), std::nullopt);
}

TEST(SemverVersion, PrecedenceRanksPreReleasesBelowTheRelease) {
  // Each entry must rank below its right neighbour. The list covers a shorter identifier list
  // below a longer one (alpha, alpha.1), a number below a word (alpha.1, alpha.beta), and numbers
  // compared by value, so beta.2 comes before beta.11 although the text "11" sorts before "2".
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",            "1.1.0",         "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(compare_precedence(Version::parse(ordered[i]), Version::parse(ordered[i + 1])) < 0)
        << ordered[i] << " < " << ordered[i + 1];
  }
  // Build metadata has no weight in precedence, so these two tie.
  EXPECT_TRUE(compare_precedence(Version::parse("1.0.0+a"), Version::parse("1.0.0+b")) == 0);
}

TEST(SemverRequirement, MatchesTheHostApiVersion) {
  const Version host = Version::parse("0.1.0");
  struct Case {
    const char* req;
    bool accepts;
  };
  // A part left out widens the range: "0" covers 0.1.0, but "0.0" is held to 0.0.x and refuses it.
  // Spaces around operators and commas are skipped, and comparators joined by a comma must all
  // hold, which is why ">=0.1, <0.1.0" fails on its second half.
  const Case cases[] = {
      {"0.1.0", true},   {"0.1", true},    {"0", true},       {"^0.1", true},    {"~0.1.0", true},
      {">=0.1.0", true}, {"*", true},      {">=0.1, <0.3", true}, {"=0.1.0", true}, {"0.1.*", true},
      {"0.x", true},     {" >= 0.1 ,< 0.2 ", true}, {"<=0.1.0", true}, {">0.0.9", true}, {"~0", true},
      {"0.2.0", false},  {"0.2", false},   {"0.0", false},    {"1", false},      {"=0.1.1", false},
      {"1.0", false},    {"0.0.9", false}, {">0.1.0", false}, {"<0.1.0", false}, {"~0.2", false},
      {">=0.1, <0.1.0", false}, {" * ", true},  {"x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionReq::parse(c.req).matches(host), c.accepts) << c.req;
  }
}

TEST(SemverRequirement, CaretAndTildeBounds) {
  struct Case {
    const char* req;
    const char* version;
    bool accepts;
  };
  // Caret holds the leftmost non-zero part: ^1.2.3 ends before 2.0.0, ^0.2.3 before 0.3.0 and
  // ^0.0.3 before 0.0.4. Tilde holds major and minor where both are given, so ~1.2.3 ends before
  // 1.3.0 while ~1 still takes 1.9.9. ">1" means past the whole of 1.x, hence 1.9.0 fails and
  // 2.0.0 passes.
  const Case cases[] = {
      {"^1.2.3", "1.9.0", true},       {"^1.2.3", "2.0.0", false},    {"^1.2.3", "1.2.2", false},
      {"^0.2.3", "0.2.9", true},       {"^0.2.3", "0.3.0", false},    {"^0.0.3", "0.0.4", false},
      {"~1.2.3", "1.2.9", true},       {"~1.2.3", "1.3.0", false},    {"~1", "1.9.9", true},
      {"1.*", "1.5.0", true},          {"1.*", "2.0.0", false},       {">1", "1.9.0", false},
      {">1", "2.0.0", true},           {"<1.2", "1.1.9", true},       {"<1.2", "1.2.0", false},
      // A pre-release only matches a comparator naming its release.
      {">=1.0.0-alpha", "1.0.0-beta", true}, {">=0.9.0", "1.0.0-beta", false}, {"*", "1.0.0-rc.1", false},
      {"^1.0.0-alpha", "1.0.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionReq::parse(c.req).matches(Version::parse(c.version)), c.accepts) << c.req << " " << c.version;
  }
}

TEST(SemverRequirement, RefusesWhatIsNoRequirement) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An empty text is no requirement; matching any release takes "*", which must then stand alone.
  // Build metadata is refused here though a version may carry it, and a pre-release needs all
  // three numbers before it, so "1.2-beta" stops at the hyphen.
  const Case cases[] = {
      {"", "unexpected end of input while parsing major version number"},
      {"v0.1.0", "unexpected character 'v' while parsing major version number"},
      {"0.1.0+build", "expected comma after version comparator, found '+'"},
      {"1.0 2.0", "expected comma after version comparator, found '2'"},
      {">=1,", "unexpected end of input while parsing major version number"},
      {"*, >=1", "wildcard req (*) must be the only comparator in the version req"},
      {" * , >=1", "wildcard req (*) must be the only comparator in the version req"},
      {"1.*.3", "unexpected character after wildcard in version req"},
      {">=*", "unexpected wildcard after operator in version req"},
      {"1.2-beta", "unexpected character '-' after minor version number"},
  };
  for (const Case& c : cases) {
    try {
      VersionReq::parse(c.text);
      ADD_FAILURE() << c.text << " parsed";
    } catch (const SemverError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace kelvo_api::semver
