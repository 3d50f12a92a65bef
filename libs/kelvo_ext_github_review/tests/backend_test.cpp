/*
 * Pins the text parsers and message builders that the backends rest on: pull-request references,
 * file-list pages, git remotes and error texts. They are called directly with literal input,
 * without a backend, a program or a connection. Most tests are tables whose failure output
 * includes the input, so a new form needs one more row.
 */
#include <gtest/gtest.h>

#include "kelvo_ext_github_review/kelvo_ext_github_review.hpp"
#include "support.hpp"

namespace kelvo_ext_github_review {
namespace {

using kelvo_api::review::ReviewPublishErrorKind;

TEST(PullRequestRefTest, ReadsTheForms) {
  const PullRequestRef widgets{"acme", "widgets", 42};
  // The first slash ends the owner, so "acme/tools/widgets#7" has the repository "tools/widgets".
  // A slash before "#" is dropped and a plus sign is accepted, while zero, negative numbers and an
  // empty owner give none.
  std::pair<const char*, std::optional<PullRequestRef>> cases[] = {
      {"acme/widgets#42", widgets},
      {"  acme/widgets#42  ", widgets},
      {"acme/widgets/42", widgets},
      {"acme/widgets/pull/42/files", widgets},
      {"https://github.com/acme/widgets/pull/42", widgets},
      {"http://github.com/acme/widgets/pull/42", widgets},
      {"acme/widgets#+42", widgets},
      {"acme/widgets/#42", widgets},
      {"acme/tools/widgets#7", PullRequestRef{"acme", "tools/widgets", 7}},
      {"acme#42", std::nullopt},
      {"acme/widgets#0", std::nullopt},
      {"42", std::nullopt},
      {"/widgets#4", std::nullopt},
      {"acme/widgets#x", std::nullopt},
      {"acme/widgets#-1", std::nullopt},
  };
  for (const auto& [text, ref] : cases) EXPECT_EQ(PullRequestRef::parse(text), ref) << text;
}

TEST(FilePagesTest, ReadsPagesOneAfterAnother) {
  // Two arrays follow each other with no comma or outer array around them. The names `b]` and `c"`
  // hold a bracket and an escaped quote, which would mislead a reader that split pages by looking
  // for brackets.
  auto files = parse_file_pages(
      " [{\"filename\":\"a\",\"patch\":\"@@ -1 +1 @@\",\"status\":\"modified\",\"sha\":\"x\"}]\n"
      "[{\"filename\":\"b]\",\"status\":\"added\"},{\"filename\":\"c\\\"\",\"patch\":null}] ");
  // A null patch and an absent one both read as none, and the extra "sha" field is ignored.
  EXPECT_EQ(files,
            (std::vector<PullRequestFile>{
                {"a", "@@ -1 +1 @@", "modified"}, {"b]", std::nullopt, "added"}, {"c\"", std::nullopt, std::nullopt}}));
  EXPECT_TRUE(parse_file_pages("").empty());
  EXPECT_TRUE(parse_file_pages("[][]").empty());
  // A good first page does not rescue the list: "[] {}" and "[] 5" fail because the value after it
  // is not an array.
  for (const char* bad : {"not json", "[{\"filename\":1}]", "[] {}", "[{\"filename\":\"a\"}", "[] 5"}) {
    // `publish_error` takes a task, so the plain call is wrapped in a coroutine, made one by
    // `co_return`. The lambda is called within the same full expression, which keeps its captures
    // alive until the error has been collected.
    auto error = testing::publish_error([&]() -> kelvo_base::Task<int> {
      parse_file_pages(bad);
      co_return 0;
    }());
    EXPECT_EQ(error.kind(), ReviewPublishErrorKind::RemoteRejected) << bad;
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("remote rejected the review: could not read the pull request file list: "))
        << error.what();
  }
}

TEST(RemoteSlugTest, ReadsGithubRemotes) {
  const git::RepoSlug widgets{"acme", "widgets"};
  // Repeated ".git" endings and a final slash are stripped, and path parts after the repository
  // are ignored. The SSH form needs the user "git", and another host gives none even when its path
  // looks right.
  std::pair<const char*, std::optional<git::RepoSlug>> cases[] = {
      {"git@github.com:acme/widgets.git", widgets},
      {"ssh://git@github.com/acme/widgets.git", widgets},
      {"https://github.com/acme/widgets", widgets},
      {"http://github.com/acme/widgets/", widgets},
      {"git://github.com/acme/widgets.git.git/", widgets},
      {" https://github.com/acme/widgets/tree/main \n", widgets},
      {"https://gitlab.com/acme/widgets.git", std::nullopt},
      {"me@github.com:acme/widgets.git", std::nullopt},
      {"/srv/git/widgets.git", std::nullopt},
      {"https://github.com/acme", std::nullopt},
      {"https://github.com//widgets", std::nullopt},
  };
  for (const auto& [remote, slug] : cases) EXPECT_EQ(git::parse_remote_slug(remote), slug) << remote;
}

TEST(ErrorTextTest, DescribesBodiesAndCutsStderr) {
  // An entry in "errors" contributes its message if it has one, or else its whole JSON text.
  EXPECT_EQ(
      describe_error(R"({"message":"Validation Failed","errors":[{"message":"x"},{"code":"invalid","field":"line"}]})"),
      R"(Validation Failed; x; {"code":"invalid","field":"line"})");
  EXPECT_EQ(describe_error(R"({"message":"Not Found","documentation_url":"https://docs"})"), "Not Found");
  EXPECT_EQ(describe_error(""), "no response body");
  EXPECT_EQ(describe_error("  \n"), "no response body");
  EXPECT_EQ(describe_error("  Bad gateway  \n"), "Bad gateway");
  // JSON without a "message" is shown as it came, trimmed, so its content is not lost.
  EXPECT_EQ(describe_error(R"( {"other":1} )"), R"({"other":1})");
  // A known status uses its standard reason phrase in place of the given text; 599 has none, so
  // the given text is trimmed and used.
  EXPECT_EQ(status_text(422, "whatever"), "422 Unprocessable Entity");
  EXPECT_EQ(status_text(599, " Odd "), "599 Odd");

  EXPECT_EQ(truncate_stderr("  \n"), "no error output");
  EXPECT_EQ(truncate_stderr(" no pull requests found \n"), "no pull requests found");
  // The limit is 600 bytes before the ellipsis, so the result is longer than 600 bytes.
  EXPECT_EQ(truncate_stderr(std::string(1000, 'e')), std::string(600, 'e') + "…");
  // Byte 600 falls inside the two-byte "é": the cut comes before it.
  std::string split = std::string(599, 'e') + "é" + std::string(10, 'e');
  EXPECT_EQ(truncate_stderr(split), std::string(599, 'e') + "…");
}

}  // namespace
}  // namespace kelvo_ext_github_review
