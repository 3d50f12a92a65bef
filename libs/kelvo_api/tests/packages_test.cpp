/*
 * Checks how package specs, install records, resource ids and path filters turn into values and
 * back into text. A spec string is parsed into a tagged source, and from that source come an
 * identity, which leaves out version and ref, and a short package id. Records, resources and
 * launch settings go through JSON, where defaults, omitted keys and refusal messages are compared
 * literally. Refusals from the package functions arrive as PackageError carrying a variant value,
 * while bad JSON raises JsonError. Most tests loop over a local table of cases, so a new case is
 * usually one more row; the tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "kelvo_api/packages.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::packages {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

// Builds the expected value directly from the variant alternative, without the parser, so a parser
// mistake can't appear on both sides of a comparison. A left-out version stays std::nullopt, which
// is distinct from an empty string.
PackageSource npm(std::string name, std::optional<std::string> version = std::nullopt) {
  return PackageSource{source::Npm{std::move(name), std::move(version)}};
}
PackageSource git(std::string url, std::optional<std::string> ref = std::nullopt) {
  return PackageSource{source::Git{std::move(url), std::move(ref)}};
}
PackageSource local(std::string path) { return PackageSource{source::LocalPath{std::move(path)}}; }

// Each row checks four results of one parse: the source, its identity, its package id and the
// re-parse of its own spec text.
TEST(PackageSpec, ParsesIntoSourcesWithTheirIdentities) {
  struct Case {
    const char* spec;
    PackageSource source;
    const char* identity;
    const char* id;  // derived package id
  };
  const Case cases[] = {
      {"npm:left-pad", npm("left-pad"), "npm:left-pad", "left-pad"},
      {"  npm:left-pad@^1.3  ", npm("left-pad", "^1.3"), "npm:left-pad", "left-pad"},
      {"npm:@acme/tools@2.0.0", npm("@acme/tools", "2.0.0"), "npm:@acme/tools", "tools"},
      {"npm:@acme/tools", npm("@acme/tools"), "npm:@acme/tools", "tools"},
      {"npm:pkg@next@tag", npm("pkg", "next@tag"), "npm:pkg", "pkg"},
      {"npm:a/b", npm("a/b"), "npm:a/b", "b"},
      {"npm:@/x", npm("@/x"), "npm:@/x", "x"},
      {"npm:_private", npm("_private"), "npm:_private", "private"},
      {"npm:tab\tname", npm("tab\tname"), "npm:tab\tname", "tab-name"},
      {"git:github.com/acme/tools", git("https://github.com/acme/tools"), "git:https://github.com/acme/tools",
       "tools"},
      {"git:github.com/acme/tools@main", git("https://github.com/acme/tools", "main"),
       "git:https://github.com/acme/tools", "tools"},
      {"git:git@github.com:acme/tools.git", git("git@github.com:acme/tools.git"), "git:git@github.com:acme/tools",
       "tools"},
      {"git:git@github.com:acme/tools.git@v1.2", git("git@github.com:acme/tools.git", "v1.2"),
       "git:git@github.com:acme/tools", "tools"},
      {"https://GitHub.com/Acme/Tools.git/", git("https://GitHub.com/Acme/Tools.git/"),
       "git:https://github.com/acme/tools", "tools"},
      {"https://host/x/repo@v2", git("https://host/x/repo", "v2"), "git:https://host/x/repo", "repo"},
      {"ssh://git@host:2222/team/repo", git("ssh://git@host:2222/team/repo"), "git:ssh://git@host:2222/team/repo",
       "repo"},
      {"git://host/project", git("git://host/project"), "git:git://host/project", "project"},
      {"https://host/repo.GIT", git("https://host/repo.GIT"), "git:https://host/repo.git", "repo.git"},
      {"file:///srv/repos/tools", git("file:///srv/repos/tools"), "git:file:///srv/repos/tools", "tools"},
      {"./My Tools", local("./My Tools"), "path:./My Tools", "my-tools"},
      {"~/pkgs/Über", local("~/pkgs/Über"), "path:~/pkgs/Über", "ber"},
      {"/opt/pkgs/a/", local("/opt/pkgs/a/"), "path:/opt/pkgs/a/", "a"},
      {"../x\\y", local("../x\\y"), "path:../x\\y", "y"},
      {".", local("."), "path:.", "package"},
      {"..", local(".."), "path:..", "package"},
      {"/", local("/"), "path:/", "package"},
      {"/ñ", local("/ñ"), "path:/ñ", "package"},
  };
  // The spec is streamed into each expectation because the loop shares the same source lines for
  // the whole table; without it a failure would not tell which row broke.
  for (const Case& c : cases) {
    PackageSource parsed = parse_package_spec(c.spec);
    EXPECT_EQ(parsed, c.source) << c.spec;
    EXPECT_EQ(parsed.identity(), c.identity) << c.spec;
    EXPECT_EQ(derive_package_id(parsed), c.id) << c.spec;
    // The spec text reads back as the same source.
    EXPECT_EQ(parse_package_spec(parsed.spec()), parsed) << c.spec;
  }
  EXPECT_EQ(git("https://host/x").spec(), "git:https://host/x");
  // A scoped name with a version contains two @ signs; the first belongs to the name, so the text
  // still splits correctly when parsed again.
  EXPECT_EQ(npm("@a/b", "1").spec(), "npm:@a/b@1");
}

// The quoted spec in a message is the trimmed input: "  git:github.com/a/b@ " is reported as
// "git:github.com/a/b@", and a blank string as "".
TEST(PackageSpec, RefusalsNameTheTrimmedSpec) {
  struct Case {
    const char* spec;
    const char* message;
  };
  const Case cases[] = {
      {" \t ", "invalid package spec \"\": spec is empty"},
      {"npm:", "invalid package spec \"npm:\": npm spec is missing a package name"},
      {"npm:@", "invalid package spec \"npm:@\": npm spec is missing a package name"},
      {"npm:@acme", "invalid package spec \"npm:@acme\": scoped npm names must look like @scope/name"},
      {"npm:pkg@", "invalid package spec \"npm:pkg@\": npm version after @ is empty"},
      {"npm:a..b", "invalid package spec \"npm:a..b\": npm package name contains invalid characters"},
      {"npm:two words", "invalid package spec \"npm:two words\": npm package name contains invalid characters"},
      {"NPM:x", "invalid package spec \"NPM:x\": expected npm:<name>[@version], git:<url>[@ref], a protocol URL, or "
                "a local path"},
      {"HTTPS://h/x", "invalid package spec \"HTTPS://h/x\": expected npm:<name>[@version], git:<url>[@ref], a "
                      "protocol URL, or a local path"},
      {"left-pad", "invalid package spec \"left-pad\": expected npm:<name>[@version], git:<url>[@ref], a protocol "
                   "URL, or a local path"},
      {"~", "invalid package spec \"~\": expected npm:<name>[@version], git:<url>[@ref], a protocol URL, or a "
            "local path"},
      {"...", "invalid package spec \"...\": expected npm:<name>[@version], git:<url>[@ref], a protocol URL, or a "
              "local path"},
      {"git:", "invalid package spec \"git:\": git spec is missing a repository"},
      {"git:tools", "invalid package spec \"git:tools\": git spec must be host/user/repo shorthand, user@host:path, "
                    "or a protocol URL"},
      {"git:user@host", "invalid package spec \"git:user@host\": git spec must be host/user/repo shorthand, "
                        "user@host:path, or a protocol URL"},
      {"  git:github.com/a/b@ ", "invalid package spec \"git:github.com/a/b@\": git ref after @ is empty"},
      {"npm:a \"b\"", "invalid package spec \"npm:a \\\"b\\\"\": npm package name contains invalid characters"},
  };
  for (const Case& c : cases) {
    try {
      PackageSource s = parse_package_spec(c.spec);
      // Reached only when the parser accepts a spec it should refuse; without this line such a row
      // would pass silently, because the checks sit in the catch block.
      ADD_FAILURE() << c.spec << " parsed as " << s.spec();
    } catch (const PackageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.spec;
      // The message text alone does not prove which alternative was thrown, and callers can branch
      // on the variant.
      EXPECT_TRUE(std::holds_alternative<package_error::InvalidSpec>(e.value()));
    }
  }
  try {
    // The first argument is the text quoted in the error and the second is the repository part
    // being examined, so the error holds git:x rather than x.
    parse_git_spec("git:x", "x");
    ADD_FAILURE();
  } catch (const PackageError& e) {
    EXPECT_EQ(package_error_debug(e.value()),
              "InvalidSpec { spec: \"git:x\", reason: \"git spec must be host/user/repo shorthand, user@host:path, or a "
              "protocol URL\" }");
  }
}

// Identity equality decides whether two specs mean the same package, and package ids have length
// and character rules of their own.
TEST(PackageSpec, IdentitiesAndIds) {
  std::unordered_set<PackageIdentity> seen;
  // Four spellings of one repository: shorthand or full URL, different letter case, with .git,
  // with extra slashes and with a ref. They must hash alike as well as compare equal, or the set
  // would hold more than one entry.
  for (const char* spec : {"https://github.com/acme/tools", "git:github.com/Acme/Tools.git@v1",
                           "https://github.com/acme/tools//", "git:https://GITHUB.com/acme/tools@main"}) {
    seen.insert(PackageIdentity::of(parse_package_spec(spec)));
  }
  EXPECT_EQ(seen.size(), 1u);
  // Local identities compare the path text. Both paths lead to a, but no dot segments are
  // resolved, so they count as different packages.
  EXPECT_NE(PackageIdentity::of(local("./a")), PackageIdentity::of(local("a/../a")));
  // Serialized as a bare string, not as an object with a field.
  EXPECT_EQ(to_json_string(PackageIdentity("npm:x")), R"("npm:x")");

  // Deriving an id does not shorten it: a name of 150 letters gives an id of 150, which
  // validate_package_id then refuses. Validation is therefore a separate step with its own limit.
  EXPECT_EQ(derive_package_id(npm(std::string(150, 'a'))).size(), 150u);
  EXPECT_THROW(validate_package_id(std::string(150, 'a')), PackageError);
  // The longest accepted length is 100, and a digit may come first.
  for (std::string ok : {std::string("a"), std::string("7"), std::string(100, 'x'), std::string("a.b_c-d")}) {
    EXPECT_NO_THROW(validate_package_id(ok)) << ok;
  }
  // Length 101 is one past the limit. The last three rows use permitted characters but start with
  // one, which is refused: the first character must be a letter or digit.
  for (std::string bad : {std::string(""), std::string(101, 'x'), std::string("Abc"), std::string("a b"),
                          std::string("a/b"), std::string("-a"), std::string(".a"), std::string("_a")}) {
    try {
      validate_package_id(bad);
      ADD_FAILURE() << bad;
    } catch (const PackageError& e) {
      // Length, first character and bad character share one message, so the text doesn't reveal
      // which rule failed.
      EXPECT_EQ(std::string(e.what()),
                "invalid package id " + kelvo_base::debug_quote(bad) +
                    ": ids are lowercase alphanumeric plus '-', '_', '.'");
    }
  }
}

// Messages are built from the error values without throwing. Identity, scope and package id go in
// bare, while a refused resource kind or resource id is put in quotes.
TEST(PackageError, Messages) {
  EXPECT_EQ(package_error_message(package_error::DuplicatePackage{"npm:x", "user"}),
            "package npm:x is already installed in user scope");
  EXPECT_EQ(package_error_message(package_error::PackageNotFound{"tools"}), "package tools is not installed");
  EXPECT_EQ(package_error_message(package_error::InvalidResourceKind{"font"}),
            "invalid resource kind \"font\": expected extension, skill, command, or theme");
  EXPECT_EQ(package_error_message(package_error::InvalidResourceId{"x"}),
            "invalid resource id \"x\": expected <package-id>:<kind>/<name>");
}

// ---------------------------------------------------------------------------
// Records and resources

TEST(PackageRecord, JsonForm) {
  // Holds just the keys a record cannot be read without; the checks below show what the others
  // default to.
  const char* minimal =
      R"({"packageId":"tools","identity":"npm:tools","source":{"kind":"npm","name":"tools"},"scope":"user",)"
      R"("installedAt":"2024-05-01T10:00:00Z"})";
  PackageRecord r = from_json_text<PackageRecord>(minimal);
  EXPECT_TRUE(r.enabled);
  EXPECT_FALSE(r.allow_scripts);
  EXPECT_FALSE(r.extensions_approved);
  EXPECT_TRUE(r.filters.is_default());
  EXPECT_TRUE(r.disabled_resources.empty());
  // The three flags are written even at their defaults, whereas default filters, an empty disabled
  // list and an unset install path are left out. Text read from the minimal form therefore comes
  // back longer than it was.
  EXPECT_EQ(to_json_string(r),
            R"({"packageId":"tools","identity":"npm:tools","source":{"kind":"npm","name":"tools"},"scope":"user",)"
            R"("enabled":true,"allowScripts":false,"extensionsApproved":false,"installedAt":"2024-05-01T10:00:00Z"})");

  // An empty list is not the same as no list: it is stored, written as "skills":[] and makes the
  // filters non-default. Dropping it on write would turn "allow no skills" into "allow all skills"
  // after a reload.
  r.filters.set_for_kind(PackageResourceKind::Skill, std::vector<std::string>{});
  r.source = git("https://h/r", "v1");
  r.install_path = "/p";
  r.disabled_resources = {"tools:skill/a"};
  // The identity still reads npm:tools after the source was changed to git, because it is a stored
  // field and is not recomputed on write.
  EXPECT_EQ(to_json_string(r),
            R"({"packageId":"tools","identity":"npm:tools","source":{"kind":"git","url":"https://h/r","refName":"v1"},)"
            R"("scope":"user","installPath":"/p","enabled":true,"allowScripts":false,"extensionsApproved":false,)"
            R"("installedAt":"2024-05-01T10:00:00Z","filters":{"skills":[]},"disabledResources":["tools:skill/a"]})");
  EXPECT_EQ(from_json_text<PackageRecord>(to_json_string(r)), r);

  struct Case {
    const char* text;
    const char* error;
  };
  // The first two rows drop a required key of the record, the middle three break the nested
  // source, whose kind decides which further keys it needs, and the last uses an unknown scope.
  const Case cases[] = {
      {R"({"identity":"npm:t","source":{"kind":"npm","name":"t"},"scope":"user","installedAt":"2024-05-01T10:00:00Z"})",
       "missing field `packageId`"},
      {R"({"packageId":"t","identity":"npm:t","source":{"kind":"npm","name":"t"},"scope":"user"})",
       "missing field `installedAt`"},
      {R"({"packageId":"t","identity":"npm:t","source":{"kind":"pip","name":"t"},"scope":"user","installedAt":"2024-05-01T10:00:00Z"})",
       "unknown variant `pip`, expected one of `npm`, `git`, `localPath`"},
      {R"({"packageId":"t","identity":"npm:t","source":{"name":"t"},"scope":"user","installedAt":"2024-05-01T10:00:00Z"})",
       "missing field `kind`"},
      {R"({"packageId":"t","identity":"npm:t","source":{"kind":"git"},"scope":"user","installedAt":"2024-05-01T10:00:00Z"})",
       "missing field `url`"},
      {R"({"packageId":"t","identity":"npm:t","source":{"kind":"npm","name":"t"},"scope":"global","installedAt":"2024-05-01T10:00:00Z"})",
       "unknown variant `global`, expected `user` or `project`"},
  };
  for (const Case& c : cases) {
    try {
      from_json_text<PackageRecord>(c.text);
      ADD_FAILURE() << c.text;
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
  // A timestamp that doesn't parse fails the read as a whole; just the exception type is pinned,
  // not its text.
  EXPECT_THROW(from_json_text<PackageRecord>(
                   R"({"packageId":"t","identity":"npm:t","source":{"kind":"npm","name":"t"},"scope":"user",)"
                   R"("installedAt":"yesterday"})"),
               kelvo_base::JsonError);
  // A null optional reads as absent.
  auto nulls = from_json_text<PackageRecord>(
      R"({"packageId":"t","identity":"npm:t","source":{"kind":"npm","name":"t","version":null},"scope":"project",)"
      R"("installedAt":"2024-05-01T10:00:00Z","resolved":null})");
  EXPECT_EQ(nulls.resolved, std::nullopt);
  // The null version inside the source is also read as no version, so the value equals one built
  // without it.
  EXPECT_EQ(nulls.source, npm("t"));
}

TEST(PackageResource, KindsAndIds) {
  struct KindCase {
    const char* text;
    std::optional<PackageResourceKind> kind;
    const char* error_kind;
  };
  // Kind names are trimmed, lowercased and accepted in singular or plural. A refused kind is
  // reported after that clean-up: " Fonts " yields "fonts", and blank input yields an empty
  // string.
  const KindCase kinds[] = {
      {"extension", PackageResourceKind::Extension, nullptr}, {" Skills\t", PackageResourceKind::Skill, nullptr},
      {"COMMANDS", PackageResourceKind::Command, nullptr},    {"theme", PackageResourceKind::Theme, nullptr},
      {"   ", std::nullopt, ""},                                 {" Fonts ", std::nullopt, "fonts"},
  };
  for (const KindCase& c : kinds) {
    try {
      // No explicit failure call is needed after this: if a row that should throw returns a kind
      // instead, comparing it with std::nullopt fails.
      EXPECT_EQ(parse_resource_kind(c.text), c.kind) << c.text;
    } catch (const PackageError& e) {
      // ASSERT rather than EXPECT, because it leaves the test at once; going on with a valid row
      // would use its null error_kind in the next line.
      ASSERT_FALSE(c.kind.has_value()) << c.text;
      EXPECT_EQ(e.value(), PackageErrorValue(package_error::InvalidResourceKind{c.error_kind}));
    }
  }

  // The name contains both separators of the id format on purpose, to show that they are harmless
  // there.
  PackageResource resource{"tools", PackageResourceKind::Command, "commands/deploy.md", "ops/deploy:prod", true, false};
  EXPECT_EQ(resource.id(), "tools:command/ops/deploy:prod");
  // The id splits at the first colon, then at the first slash after it; the remainder is the name.
  // So tools:command/ops/deploy:prod gives tools, command and ops/deploy:prod.
  EXPECT_EQ(parse_package_resource_id(resource.id()),
            (PackageResourceId{"tools", PackageResourceKind::Command, "ops/deploy:prod"}));
  EXPECT_EQ(parse_package_resource_id("tools:Skills/review"),
            (PackageResourceId{"tools", PackageResourceKind::Skill, "review"}));
  // The combined id is not among the written keys; it is computed from the package id, kind and
  // name.
  EXPECT_EQ(to_json_string(resource),
            R"({"packageId":"tools","kind":"command","path":"commands/deploy.md","name":"ops/deploy:prod",)"
            R"("enabled":true,"requiresApproval":false})");

  // In order: no colon, no slash, empty package id, empty name, and a slash that comes before the
  // colon and so leaves nothing to separate kind from name.
  for (const char* bad : {"tools", "tools:skill", ":skill/x", "tools:skill/", "tools/skill:x"}) {
    try {
      parse_package_resource_id(bad);
      ADD_FAILURE() << bad;
    } catch (const PackageError& e) {
      EXPECT_EQ(e.value(), PackageErrorValue(package_error::InvalidResourceId{bad})) << bad;
    }
  }
  // The shape is right here and just the kind is unknown, so the error names the kind instead of
  // the whole id.
  try {
    parse_package_resource_id("tools:font/x");
    ADD_FAILURE();
  } catch (const PackageError& e) {
    EXPECT_EQ(e.value(), PackageErrorValue(package_error::InvalidResourceKind{"font"}));
  }
  // JSON is stricter than parse_resource_kind: the plural "skills" is refused as a kind.
  EXPECT_THROW(from_json_text<PackageResource>(
                   R"({"packageId":"t","kind":"skills","path":"p","name":"n","enabled":true,"requiresApproval":false})"),
               kelvo_base::JsonError);
}

// Covers the rule language of a filter list, where a leading !, + or - changes what an entry does.
TEST(PackageResourceFilters, Allows) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    List list;
    const char* candidate;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, "anything/at/all", true},
      {List{std::vector<std::string>{}}, "skills/a", false},
      {List{std::vector<std::string>{"!skills/a", "!skills/b"}}, "skills/c", false},
      {List{std::vector<std::string>{"!skills/*", "+skills/b"}}, "skills/b", true},
      {List{std::vector<std::string>{"!skills/*", "+skills/b"}}, "skills/c", false},
      {List{std::vector<std::string>{"skills"}}, "skills/deep/x.md", true},
      {List{std::vector<std::string>{"skills", "-skills/x"}}, "skills/x", false},
      {List{std::vector<std::string>{"-skills/x", "skills"}}, "skills/y", true},
      {List{std::vector<std::string>{"+skills/x", "-skills/x"}}, "skills/x", true},
      {List{std::vector<std::string>{"-skills/x", "+skills/x"}}, "skills/x", false},
      {List{std::vector<std::string>{"+skills/*"}}, "skills/a", false},  // "+" names one path, no wildcards
      {List{std::vector<std::string>{"skills/*", "!skills/secret"}}, "skills/secret", false},
      {List{std::vector<std::string>{""}}, "x/y", true},
  };
  for (const Case& c : cases) {
    PackageResourceFilters f;
    f.set_for_kind(PackageResourceKind::Skill, c.list);
    EXPECT_EQ(f.allows(PackageResourceKind::Skill, c.candidate), c.allowed) << c.candidate;
    // Lists are kept per kind, so restricting skills must leave themes open.
    EXPECT_TRUE(f.allows(PackageResourceKind::Theme, c.candidate));
  }
  PackageResourceFilters f;
  f.set_for_kind(PackageResourceKind::Theme, std::vector<std::string>{"a"});
  // Setting std::nullopt removes the list again, which brings back the default state and an empty
  // JSON object.
  f.set_for_kind(PackageResourceKind::Theme, std::nullopt);
  EXPECT_TRUE(f.is_default());
  EXPECT_EQ(to_json_string(f), "{}");
}

TEST(PackageResourceFilters, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"", "a/b", true},           {"/", "a/b", true},              {"a", "a/b/c", true},
      {"a/", "a", true},           {"//a//b/", "a/b", true},        {"**/x.md", "x.md", true},
      {"**/x.md", "a/b/x.md", true}, {"**/x.md", "a/b/y.md", false}, {"a/**", "a", true},
      {"a/**/z", "a/z", true},     {"a/**/z", "a/b/c/z", true},     {"a/**/z", "a/b/c", false},
      {"pre*suf", "pre-mid-suf", true}, {"pre*suf", "presuf", true}, {"ab*ba", "aba", false},
      {"*", "anything", true},     {"*", "", false},                 {"*/x", "a/b/x", false},
      {"a*b*c", "aXbYc", true},    {"a*b*c", "aXcYb", false},       {"a**b", "aXXb", true},
      {"a?c", "abc", false},       {"a?c", "a?c", true},            {"A", "a", false},
      {"x/[ab]", "x/[ab]", true},  {"a/b", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
  }
}

// Unknown keys such as "extra" are ignored, and unset optional settings stay std::nullopt rather
// than becoming zero or an empty string.
TEST(PackageExtensionLaunch, Defaults) {
  auto launch = from_json_text<PackageExtensionLaunch>(R"({"command":"./run","extra":1})");
  EXPECT_TRUE(launch.args.empty());
  EXPECT_TRUE(launch.env.empty());
  EXPECT_TRUE(launch.event_filter_kinds.empty());
  EXPECT_EQ(launch.cwd, std::nullopt);
  EXPECT_EQ(launch.startup_timeout_ms, std::nullopt);
  // There is no default for the command, so leaving it out fails the read even when other keys are
  // valid.
  EXPECT_THROW(from_json_text<PackageExtensionLaunch>(R"({"args":["a"]})"), kelvo_base::JsonError);
}

}  // namespace
}  // namespace kelvo_api::packages
