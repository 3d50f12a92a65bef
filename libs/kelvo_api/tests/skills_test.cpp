/*
 * Fixes the JSON texts of the skill records and events, and the rules that decide which skills are
 * listed and which can be selected. Records are read from literal text, compared as values and
 * written back, so both directions are covered. Refused input goes through read_error, whose text
 * is compared with the expected message. The index tests build descriptors in memory and check
 * that is_listed_in_global_index, selects and index_rendered agree on them.
 */
#include "kelvo_api/skills.hpp"
#include "kelvo_base/testing/json_testing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo_api::skills {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

kelvo_base::DateTime at(const char* text) { return kelvo_base::parse_rfc3339(text); }

using kelvo_base::testing::read_error;

// Builds a workspace skill from its name: "a" gets its id from skill_id, "workspace:a" by the
// prefix rule tested below, and the path /w/.kelvo/skills/a/SKILL.md. Fields not set here keep
// their defaults.
SkillDescriptor descriptor(std::string name, SkillExposure exposure, SkillActivationState activation) {
  SkillDescriptor d;
  d.source = skill_source::Workspace{};
  d.id = skill_id(d.source, name);
  d.name = name;
  d.canonical_path = "/w/.kelvo/skills/" + name + "/SKILL.md";
  d.exposure = exposure;
  d.activation = activation;
  d.description = "does " + name;
  return d;
}

// The text the writer gives for a descriptor without optional content. Several tests embed it in
// larger texts, so a change to its keys or their order shows up in all of them.
constexpr const char* kDescriptor =
    R"({"id":"workspace:review","name":"review","canonicalPath":"/w/SKILL.md","source":"workspace","exposure":"global","activation":"enabled","description":"Reviews","experimental":false})";

TEST(SkillRecords, DescriptorWritesEightKeysAndReadsDefaults) {
  // This input lacks the experimental key that kDescriptor has. Reading fills in false and writing
  // then spells it out, so the text that comes back is longer than the text read.
  const auto read = from_json_text<SkillDescriptor>(
      R"({"id":"workspace:review","name":"review","canonicalPath":"/w/SKILL.md","source":"workspace","exposure":"global","activation":"enabled","description":"Reviews"})");
  EXPECT_FALSE(read.experimental);
  EXPECT_TRUE(read.diagnostics.empty());
  EXPECT_FALSE(read.short_description.has_value());
  EXPECT_FALSE(read.agent_metadata.has_value());
  // Of the values checked above, only experimental is written at its default; empty diagnostics
  // and the two absent optionals leave no key behind.
  EXPECT_EQ(to_json_string(read), kDescriptor);

  SkillDescriptor full = read;
  // Only the source changes. The id stays "workspace:review" in the text below, because it is a
  // stored field and is not worked out again from the source.
  full.source = skill_source::Plugin{"acme"};
  full.short_description = "R";
  full.experimental = true;
  full.diagnostics = {"no front matter"};
  full.agent_metadata = SkillAgentMetadata{"Review UI", {"grep"}, {"allow"}, kelvo_base::parse_json(R"({"a":1})")};
  // Record keys are camelCase, but the content of the plugin source keeps plugin_id in snake_case.
  // The raw metadata is written as the JSON value it was given.
  EXPECT_EQ(
      to_json_string(full),
      R"({"id":"workspace:review","name":"review","canonicalPath":"/w/SKILL.md","source":{"plugin":{"plugin_id":"acme"}},"exposure":"global","activation":"enabled","description":"Reviews","shortDescription":"R","experimental":true,"diagnostics":["no front matter"],"agentMetadata":{"interface":"Review UI","dependencies":["grep"],"policies":["allow"],"raw":{"a":1}}})");
  EXPECT_EQ(from_json_text<SkillDescriptor>(to_json_string(full)), full);
  EXPECT_EQ(to_json_string(Skill{read, "# Review\n"}),
            std::string(R"({"descriptor":)") + kDescriptor + R"(,"body":"# Review\n"})");
}

TEST(SkillRecords, SourcesAndSelectorsAreNamedValuesWithSnakeCaseContent) {
  struct Case {
    SkillSource source;
    const char* text;
    const char* prefix;
  };
  // The prefix is a column of its own because it is not always the JSON name: the source is
  // written "builtIn" but its skill ids start with "builtin". The plugin or import id does not
  // enter the skill id, so Plugin p1 with "lint" gives "plugin:lint".
  const Case cases[] = {
      {skill_source::Workspace{}, R"("workspace")", "workspace"},
      {skill_source::User{}, R"("user")", "user"},
      {skill_source::Plugin{"p1"}, R"({"plugin":{"plugin_id":"p1"}})", "plugin"},
      {skill_source::Imported{"i1"}, R"({"imported":{"import_id":"i1"}})", "imported"},
      {skill_source::BuiltIn{}, R"("builtIn")", "builtin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_string(c.source), c.text);
    EXPECT_EQ(from_json_text<SkillSource>(c.text), c.source) << c.text;
    EXPECT_EQ(skill_id(c.source, "lint"), std::string(c.prefix) + ":lint");
  }
  // A source without content may also come as a map holding null, though it is written as bare
  // text.
  EXPECT_EQ(from_json_text<SkillSource>(R"({"user":null})"), SkillSource(skill_source::User{}));
  // Unknown keys in a source's content are ignored, while a missing plugin_id is an error, as the
  // refusals below show.
  EXPECT_EQ(from_json_text<SkillSource>(R"({"plugin":{"plugin_id":"p","extra":1}})"),
            SkillSource(skill_source::Plugin{"p"}));
  EXPECT_EQ(to_json_string(SkillSelector(skill_selector::Name{"review"})), R"({"name":{"name":"review"}})");
  EXPECT_EQ(from_json_text<SkillSelector>(R"({"path":{"path":"/a/SKILL.md"}})"),
            SkillSelector(skill_selector::Path{"/a/SKILL.md"}));
}

TEST(SkillRecords, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // Complete but for the description, so nothing else can be the cause of the error.
  const std::string without_description =
      R"({"id":"a","name":"a","canonicalPath":"/a","source":"user","exposure":"global","activation":"enabled"})";
  // Each read runs while the table is built, and the loop only compares texts. The duplicate id is
  // reported although name and the rest are missing too, so a repeated key is refused before the
  // check for absent ones. Names are matched exactly: "builtin", good as an id prefix, is no
  // source, and exposure takes direct_only but not directOnly.
  const Case cases[] = {
      {"descriptor without description", read_error<SkillDescriptor>(without_description),
       "missing field `description`"},
      {"descriptor key twice", read_error<SkillDescriptor>(R"({"id":"a","id":"a"})"), "duplicate field `id`"},
      {"plugin as bare text", read_error<SkillSource>(R"("plugin")"),
       "invalid type: unit variant, expected struct variant"},
      {"plugin without its id", read_error<SkillSource>(R"({"plugin":{}})"), "missing field `plugin_id`"},
      {"plugin id twice", read_error<SkillSource>(R"({"plugin":{"plugin_id":"a","plugin_id":"b"}})"),
       "duplicate field `plugin_id`"},
      {"source with two keys", read_error<SkillSource>(R"({"user":null,"workspace":null})"),
       "invalid value: map, expected map with a single key"},
      {"unknown source", read_error<SkillSource>(R"("builtin")"),
       "unknown variant `builtin`, expected one of `workspace`, `user`, `plugin`, `imported`, `builtIn`"},
      {"source as number", read_error<SkillSource>("1"), "invalid type: integer `1`, expected string or map"},
      {"exposure in camelCase", read_error<SkillExposure>(R"("directOnly")"),
       "unknown variant `directOnly`, expected `global` or `direct_only`"},
      {"exposure with a hyphen", read_error<SkillExposure>(R"("direct-only")"),
       "unknown variant `direct-only`, expected `global` or `direct_only`"},
      {"exposure capitalised", read_error<SkillExposure>(R"("Global")"),
       "unknown variant `Global`, expected `global` or `direct_only`"},
      {"selector as bare text", read_error<SkillSelector>(R"("name")"),
       "invalid type: unit variant, expected struct variant"},
      {"activation unknown", read_error<SkillActivationState>(R"("on")"),
       "unknown variant `on`, expected one of `enabled`, `disabled`, `experimental`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

TEST(SkillRecords, EmptyAgentMetadataIsAnEmptyObject) {
  EXPECT_EQ(to_json_string(SkillAgentMetadata{}), "{}");
  EXPECT_EQ(from_json_text<SkillAgentMetadata>("{}"), SkillAgentMetadata{});
  // A null raw and an empty list read the same as absent keys.
  EXPECT_EQ(from_json_text<SkillAgentMetadata>(R"({"raw":null,"dependencies":[]})"), SkillAgentMetadata{});
}

TEST(SkillIndex, OnlyGlobalEnabledSkillsAreListedButExperimentalOnesStaySelectable) {
  // Only "a" passes for the index. The others each fail for one reason: "b" is experimental, "c"
  // is direct only and "d" is disabled.
  const std::vector<SkillDescriptor> loaded{
      descriptor("a", SkillExposure::Global, SkillActivationState::Enabled),
      descriptor("b", SkillExposure::Global, SkillActivationState::Experimental),
      descriptor("c", SkillExposure::DirectOnly, SkillActivationState::Enabled),
      descriptor("d", SkillExposure::Global, SkillActivationState::Disabled),
  };
  EXPECT_FALSE(is_listed_in_global_index(loaded[1]));
  // Selecting does not ask whether a skill is listed: "b" is found by name and by path although
  // the index hides it. Names are compared with case, so "B" finds nothing.
  EXPECT_TRUE(selects(skill_selector::Name{"b"}, loaded[1]));
  EXPECT_TRUE(selects(skill_selector::Path{loaded[1].canonical_path}, loaded[1]));
  EXPECT_FALSE(selects(skill_selector::Name{"B"}, loaded[1]));

  // The ten characters stand for the index text and only feed the estimate. Four characters count
  // as one token, rounded up, so ten give 3, "abcd" gives 1 and an empty text gives 0.
  const auto rendered = index_rendered("t", "u", loaded, std::string(10, 'x'), at("2024-05-01T10:00:00Z"));
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->rendered_count, 1u);
  EXPECT_EQ(rendered->hidden_count, 3u);
  // Hidden means every loaded skill that was not listed, for whatever reason, so the two counts
  // add up to the whole input.
  EXPECT_EQ(rendered->rendered_count + rendered->hidden_count, loaded.size());
  EXPECT_EQ(rendered->estimated_tokens, 3u);
  EXPECT_EQ(
      to_json_string(*rendered),
      R"({"threadId":"t","turnId":"u","renderedCount":1,"hiddenCount":3,"estimatedTokens":3,"timestamp":"2024-05-01T10:00:00Z"})");

  // Leaving out "a" leaves no skill to list, and the result is then no event at all, not one with
  // a rendered count of 0.
  EXPECT_FALSE(index_rendered("t", "u", std::span(loaded).subspan(1), "x", {}).has_value());
  EXPECT_EQ(estimated_index_tokens(""), 0u);
  EXPECT_EQ(estimated_index_tokens("abcd"), 1u);
}

TEST(SkillEvents, PayloadForms) {
  const SkillDescriptor d = from_json_text<SkillDescriptor>(kDescriptor);
  // The descriptors list is written even when empty; the empty second member leaves no key.
  EXPECT_EQ(to_json_string(SkillsCatalogLoaded{{}, {}, at("2024-05-01T10:00:00Z")}),
            R"({"descriptors":[],"timestamp":"2024-05-01T10:00:00Z"})");
  // A selector that found nothing: activated is still written as false, while the absent
  // descriptor and diagnostic are left out.
  SkillActivationResolved unresolved{
      "t",          "u",          skill_selector::Name{"x"}, SkillActivationReason::FeatureBinding, false,
      std::nullopt, std::nullopt, at("2024-05-01T10:00:00Z")};
  EXPECT_EQ(
      to_json_string(unresolved),
      R"({"threadId":"t","turnId":"u","selector":{"name":{"name":"x"}},"activationReason":"featureBinding","activated":false,"timestamp":"2024-05-01T10:00:00Z"})");
  // The copy fills in what was absent above, so the round trip covers the optional members as
  // well.
  SkillActivationResolved resolved = unresolved;
  resolved.descriptor = d;
  resolved.diagnostic = "ok";
  resolved.activated = true;
  EXPECT_EQ(from_json_text<SkillActivationResolved>(to_json_string(resolved)), resolved);

  // An unfinished object without its closing brace; the read below appends the last two keys and
  // closes it. The diagnostics key is never given and must read as an empty list.
  const std::string applied_head =
      std::string(R"({"descriptor":)") + kDescriptor +
      R"(,"previousActivation":"enabled","activation":"disabled","previousExposure":"global")";
  const auto applied = from_json_text<SkillConfigApplied>(
      applied_head + R"(,"exposure":"direct_only","timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_TRUE(applied.diagnostics.empty());
  EXPECT_EQ(applied.exposure, SkillExposure::DirectOnly);

  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // Each text lacks one required key, so the message can only name that one. The last case is
  // about range instead: 4294967296 is one more than 32 unsigned bits can hold, and must be
  // refused, not wrapped to 0.
  const Case cases[] = {
      {"config applied without previous exposure",
       read_error<SkillConfigApplied>(
           std::string(R"({"descriptor":)") + kDescriptor +
           R"(,"previousActivation":"enabled","activation":"disabled","exposure":"global","timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `previousExposure`"},
      {"invoked without descriptor",
       read_error<SkillInvoked>(
           R"({"threadId":"t","turnId":"u","selector":{"name":{"name":"x"}},"timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `descriptor`"},
      {"skipped without reason",
       read_error<SkillSkipped>(
           R"({"threadId":"t","turnId":"u","selector":{"name":{"name":"x"}},"timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `reason`"},
      {"auto activated without timestamp",
       read_error<SkillAutoActivated>(
           std::string(R"({"threadId":"t","turnId":"u","featureId":"/review","descriptor":)") + kDescriptor + "}"),
       "missing field `timestamp`"},
      {"estimated tokens beyond 32 bits",
       read_error<SkillIndexRendered>(
           R"({"threadId":"t","turnId":"u","renderedCount":1,"hiddenCount":0,"estimatedTokens":4294967296,"timestamp":"2024-05-01T10:00:00Z"})"),
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
  // A timestamp that is no RFC 3339 text must fail the read. Only the presence of an error is
  // checked here, not its wording.
  EXPECT_NE(read_error<SkillSkipped>(
                R"({"threadId":"t","turnId":"u","selector":{"name":{"name":"x"}},"reason":"r","timestamp":"May 1"})"),
            "");
}

}  // namespace
}  // namespace kelvo_api::skills
