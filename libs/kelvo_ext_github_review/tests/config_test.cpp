/*
 * Checks how a settings table becomes a `GithubReviewConfig`, and how that config reaches the
 * installed publisher. The tables are JSON literals given to `from_table`, which fills gaps with
 * defaults and throws with a message naming the faulty key. The token is read from the environment
 * when asked for, so those tests set variables for a limited scope. The last test follows a config
 * through the extension, the registry and back out of the publisher.
 */
#include <gtest/gtest.h>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_github_review/kelvo_ext_github_review.hpp"
#include "support.hpp"

namespace kelvo_ext_github_review {
namespace {

using kelvo_api::review::ReviewPriority;
using kelvo_base::parse_json;
using kelvo_base::testing::error_of;
using kelvo_base::testing::ScopedEnv;

TEST(GithubReviewConfigTest, ReadsTheTable) {
  GithubReviewConfig defaults = GithubReviewConfig::from_table(parse_json("{}"));
  // An empty table must equal `defaults()` as a whole; the checks after it pin the values
  // themselves, so a changed default shows up here.
  EXPECT_EQ(defaults, GithubReviewConfig::defaults());
  EXPECT_EQ(defaults.token_env, "GITHUB_TOKEN");
  EXPECT_EQ(defaults.gh_bin, "gh");
  EXPECT_EQ(defaults.api_base_url, "https://api.github.com");
  EXPECT_EQ(defaults.timeout_seconds, 20u);
  EXPECT_EQ(defaults.mode, GithubReviewMode::Auto);
  EXPECT_EQ(defaults.event, GithubReviewEvent::Comment);
  EXPECT_EQ(defaults.min_priority, ReviewPriority::P3);

  // Names are matched without regard to case or outer spaces, "GH" is another name for the CLI
  // mode, and "request-changes" works with a hyphen. The base URL keeps its final slash, so code
  // that joins paths to it must allow for one.
  GithubReviewConfig set = GithubReviewConfig::from_table(
      parse_json(R"({"mode":"GH","event":" request-changes ","min_priority":" P1 ","token_env":" MY_TOKEN ",)"
                 R"("gh_bin":"/opt/gh","api_base_url":"http://127.0.0.1:9/api/","timeout_seconds":5})"));
  EXPECT_EQ(set.mode, GithubReviewMode::Cli);
  EXPECT_EQ(set.event, GithubReviewEvent::RequestChanges);
  EXPECT_EQ(set.min_priority, ReviewPriority::P1);
  EXPECT_EQ(set.token_env, "MY_TOKEN");
  EXPECT_EQ(set.gh_bin, "/opt/gh");
  EXPECT_EQ(set.api_base_url, "http://127.0.0.1:9/api/");
  EXPECT_EQ(set.timeout_seconds, 5u);

  // Blank names and a zero timeout count as not set: "  " gives GITHUB_TOKEN and 0 gives 20
  // seconds. "api" is a second name for the HTTP mode.
  GithubReviewConfig blanks =
      GithubReviewConfig::from_table(parse_json(R"({"mode":"api","token_env":"  ","gh_bin":"","timeout_seconds":0})"));
  EXPECT_EQ(blanks.mode, GithubReviewMode::Http);
  EXPECT_EQ(blanks.token_env, "GITHUB_TOKEN");
  EXPECT_EQ(blanks.gh_bin, "gh");
  EXPECT_EQ(blanks.timeout_seconds, 20u);
}

TEST(GithubReviewConfigTest, RefusesBadTables) {
  // Unlike a blank `token_env`, a blank mode is refused. The message quotes the value untrimmed,
  // as " ftp " shows, and with two bad values the mode is reported before the event.
  std::pair<const char*, const char*> cases[] = {
      {R"({"mode":""})", "[review.publishers.github].mode = \"\"; expected auto, cli or http"},
      {R"({"mode":" ftp "})", "[review.publishers.github].mode = \" ftp \"; expected auto, cli or http"},
      {R"({"event":"reject"})",
       "[review.publishers.github].event = \"reject\"; expected COMMENT, REQUEST_CHANGES or APPROVE"},
      {R"({"min_priority":"high"})", "[review.publishers.github].min_priority = \"high\"; expected p0, p1, p2 or p3"},
      {R"({"mode":"ftp","event":"reject"})", "[review.publishers.github].mode = \"ftp\"; expected auto, cli or http"},
      {R"({"repo":"x"})",
       "[review.publishers.github]: unknown field `repo`, expected one of `mode`, `event`, `min_priority`, "
       "`token_env`, `gh_bin`, `api_base_url`, or `timeout_seconds`"},
      {R"({"mode":3})", "[review.publishers.github]: invalid type: integer `3`, expected a string for key `mode`"},
      {R"({"timeout_seconds":-1})",
       "[review.publishers.github]: invalid value: integer `-1`, expected u64 for key `timeout_seconds`"},
      {R"("github")",
       "[review.publishers.github]: invalid type: string \"github\", expected struct "
       "GithubReviewConfigToml"},
  };
  // The whole message is compared, so rewording an error or adding a field to the accepted list
  // means changing this table.
  for (auto [table, message] : cases) {
    EXPECT_EQ(error_of([&] { GithubReviewConfig::from_table(parse_json(table)); }), message) << table;
  }
}

TEST(GithubReviewConfigTest, ParsesModesAndEvents) {
  EXPECT_EQ(parse_github_review_mode(" Auto "), GithubReviewMode::Auto);
  EXPECT_EQ(parse_github_review_mode("CLI"), GithubReviewMode::Cli);
  EXPECT_EQ(parse_github_review_mode("HTTP"), GithubReviewMode::Http);
  EXPECT_EQ(parse_github_review_mode(""), std::nullopt);
  EXPECT_EQ(parse_github_review_event(" Approve "), GithubReviewEvent::Approve);
  EXPECT_EQ(parse_github_review_event("comment"), GithubReviewEvent::Comment);
  EXPECT_EQ(parse_github_review_event("request_changes"), GithubReviewEvent::RequestChanges);
  // A hyphen or an underscore may join the two words, but a space may not.
  EXPECT_EQ(parse_github_review_event("request changes"), std::nullopt);
  EXPECT_EQ(github_review_event_name(GithubReviewEvent::RequestChanges), "REQUEST_CHANGES");
}

// GITHUB_TOKEN holds a value throughout, so the none results below prove that a missing or
// unusable named variable does not fall back to it.
TEST(GithubReviewConfigTest, ReadsOnlyTheNamedTokenVariable) {
  GithubReviewConfig config;
  config.token_env = "KELVO_TEST_REVIEW_TOKEN";
  ScopedEnv github("GITHUB_TOKEN", std::string("from-github-token"));
  {
    // The blocks end one `ScopedEnv` before the next is made for the same variable, so the
    // overrides do not overlap.
    ScopedEnv unset("KELVO_TEST_REVIEW_TOKEN", std::nullopt);
    EXPECT_EQ(config.token(), std::nullopt);
  }
  {
    ScopedEnv blank("KELVO_TEST_REVIEW_TOKEN", std::string("   "));
    EXPECT_EQ(config.token(), std::nullopt);
  }
  {
    // These bytes are not valid UTF-8; such a token reads as absent and does not raise an error.
    ScopedEnv bad("KELVO_TEST_REVIEW_TOKEN", std::string("\xff\xfe"));
    EXPECT_EQ(config.token(), std::nullopt);
  }
  // Trimming touches the ends alone: the space inside "tok en" stays.
  ScopedEnv set("KELVO_TEST_REVIEW_TOKEN", std::string("  tok en \n"));
  EXPECT_EQ(config.token(), "tok en");
}

TEST(GithubReviewExtensionTest, ManifestAndInstall) {
  GithubReviewConfig config;
  config.token_env = "MY_TOKEN";
  config.api_base_url = "http://127.0.0.1:1";
  GithubReviewExtension extension(config, "/work");
  auto manifest = extension.manifest();
  EXPECT_EQ(manifest.id, "kelvo-ext-github-review");
  EXPECT_EQ(manifest.name, "GitHub Review Publisher");
  EXPECT_EQ(manifest.description, "Publishes review findings as GitHub pull-request review comments.");
  EXPECT_EQ(manifest.api_version, "0.1.0");
  // Must be an ASSERT, since the next lines index the first element and would read past an empty
  // list.
  ASSERT_EQ(manifest.provides.size(), 1u);
  EXPECT_EQ(manifest.provides[0].kind, kelvo_api::extension::ServiceKind::ReviewPublisher);
  EXPECT_EQ(manifest.provides[0].id, "github");
  std::vector<std::string> capabilities;
  // The ids are compared in order. The secret's id is built from the configured variable, so
  // MY_TOKEN appears here and not the default name.
  for (const auto& c : manifest.required_capabilities) capabilities.push_back(c.id);
  EXPECT_EQ(capabilities,
            (std::vector<std::string>{"process.exec.gh", "network.api.github.com", "secret.read.MY_TOKEN"}));

  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(extension);
  // `build` is called on an rvalue, so the builder is spent afterwards; installs have to come
  // before it.
  auto registry = std::move(builder).build();
  auto publisher = registry->review_publisher("github");
  ASSERT_NE(publisher, nullptr);
  // Compares the JSON text, which pins the key spelling and order as well as the four capability
  // flags.
  EXPECT_EQ(kelvo_base::to_json_string(publisher->descriptor()),
            R"({"id":"github","displayName":"GitHub pull request review","capabilities":{"inlineComments":true,)"
            R"("summaryBody":true,"autodetectDestination":true,"dryRun":true}})");
  // The cast to a reference throws `std::bad_cast` if the registry returned another publisher
  // type, which fails the test. It is needed because the config and workspace accessors are not
  // part of the base interface.
  auto& github = dynamic_cast<GithubReviewPublisher&>(*publisher);
  EXPECT_EQ(github.config(), config);
  EXPECT_EQ(github.workspace(), "/work");
}

}  // namespace
}  // namespace kelvo_ext_github_review
