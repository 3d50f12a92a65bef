#include "kelvo_api/model_ref.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>

#include "kelvo_base/json_record.hpp"

namespace kelvo_api::model_ref {
namespace {

struct ParseCase {
  const char* name;
  const char* text;
  ModelRef expected;
};

TEST(ModelRefParse, NormalisesSegmentsAndKeepsModelSlashes) {
  const ParseCase cases[] = {
      {"trimmed and lowercased", " Kelvo / OpenAI / gpt-5.5 ", {"kelvo", "openai", "gpt-5.5"}},
      {"model with slash", "kelvo/openrouter/openai/gpt-6-sol", {"kelvo", "openrouter", "openai/gpt-6-sol"}},
      {"model keeps case and colons", "kelvo/synthetic/hf:Qwen/Qwen3.6-27B", {"kelvo", "synthetic", "hf:Qwen/Qwen3.6-27B"}},
      {"provider alias", "kelvo/AWS_Bedrock/us.amazon.nova-pro-v1:0", {"kelvo", "bedrock", "us.amazon.nova-pro-v1:0"}},
      {"backend alias", "Claude_Code/anthropic/opus", {"claude-code", "anthropic", "opus"}},
      {"unknown backend accepted", "acme/openai/gpt-5.5", {"acme", "openai", "gpt-5.5"}},
      {"unicode white space trimmed", "\u3000kelvo/openai/gpt-5.5\u00a0", {"kelvo", "openai", "gpt-5.5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelRef::parse(c.text), c.expected) << c.name;
    EXPECT_EQ(ModelRef::try_parse(c.text), c.expected) << c.name;
  }
  EXPECT_EQ(ModelRef::parse("kelvo/openrouter/openai/gpt-6-sol").to_string(), "kelvo/openrouter/openai/gpt-6-sol");
}

struct ErrorCase {
  const char* name;
  const char* text;
  ModelRefErrorKind kind;
  const char* message;
};

TEST(ModelRefParse, RefusesWithExactMessages) {
  const ErrorCase cases[] = {
      {"one slash, blanks kept", " kelvo/openai ", ModelRefErrorKind::InvalidFormat,
       "invalid model reference \" kelvo/openai \"; expected canonical '<backend>/<provider>/<model_id>' format"},
      {"no slash, quotes escaped", "a\"b\\c\n", ModelRefErrorKind::InvalidFormat,
       "invalid model reference \"a\\\"b\\\\c\\n\"; expected canonical '<backend>/<provider>/<model_id>' format"},
      {"empty backend", "/openai/gpt-5.5", ModelRefErrorKind::EmptySegment,
       "invalid model reference: backend segment must not be empty"},
      {"empty provider", "kelvo//gpt-5.5", ModelRefErrorKind::EmptySegment,
       "invalid model reference: provider segment must not be empty"},
      {"blank model", "kelvo/openai/ ", ModelRefErrorKind::EmptySegment,
       "invalid model reference: model_id segment must not be empty"},
      {"backend checked before provider", " / /x", ModelRefErrorKind::EmptySegment,
       "invalid model reference: backend segment must not be empty"},
  };
  for (const auto& c : cases) {
    try {
      ModelRef::parse(c.text);
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const ModelRefError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_FALSE(ModelRef::try_parse(c.text).has_value()) << c.name;
  }
}

TEST(ModelRefParse, InvalidFormatCarriesTheUntrimmedText) {
  try {
    ModelRef::parse("  kelvo/openai\t");
    FAIL();
  } catch (const ModelRefError& e) {
    EXPECT_EQ(e.detail(), "  kelvo/openai\t");
  }
}

TEST(ModelRefParseOrAuto, AutomaticForms) {
  for (const char* text : {" AUTO ", "Auto/Auto", "KELVO/auto", "kelvo/auto/auto"}) {
    EXPECT_EQ(ModelRef::parse_or_auto(text), ModelRef::automatic()) << text;
  }
  EXPECT_EQ(ModelRef::automatic().to_string(), "kelvo/auto/auto");
  EXPECT_EQ(ModelRef::parse_or_auto("auto/auto/auto"), (ModelRef{"auto", "auto", "auto"}));
  EXPECT_EQ(ModelRef::parse_or_auto(" Kelvo/OpenAI/gpt-5.5"), (ModelRef{"kelvo", "openai", "gpt-5.5"}));
  // The error of the fallback parse carries the trimmed text.
  try {
    ModelRef::parse_or_auto("  automatic  ");
    FAIL();
  } catch (const ModelRefError& e) {
    EXPECT_EQ(e.detail(), "automatic");
  }
}

TEST(ModelRefMake, ChecksSegmentsInOrder) {
  EXPECT_EQ(ModelRef::make(" Codex ", "OpenAI", " gpt-5.5 "), (ModelRef{"codex", "openai", "gpt-5.5"}));
  struct Case {
    const char* backend;
    const char* provider;
    const char* model;
    ModelRefErrorKind kind;
    const char* segment;
  };
  const Case cases[] = {
      {"kelvo", "open/ai", "m", ModelRefErrorKind::SlashInSegment, "provider"},
      {"", "open/ai", "m", ModelRefErrorKind::EmptySegment, "backend"},
      {"a/b", "", "", ModelRefErrorKind::SlashInSegment, "backend"},
      {"kelvo", " ", "m", ModelRefErrorKind::EmptySegment, "provider"},
      {"kelvo", "openai", "", ModelRefErrorKind::EmptySegment, "model_id"},
  };
  for (const auto& c : cases) {
    try {
      ModelRef::make(c.backend, c.provider, c.model);
      ADD_FAILURE() << c.backend << "|" << c.provider;
    } catch (const ModelRefError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.backend << "|" << c.provider;
      EXPECT_EQ(e.detail(), c.segment) << c.backend << "|" << c.provider;
    }
  }
  try {
    ModelRef::make("kelvo", "open/ai", "m");
  } catch (const ModelRefError& e) {
    EXPECT_STREQ(e.what(), "invalid model reference: provider segment must not contain '/'");
  }
}

TEST(ModelRefKelvo, NeverFails) {
  EXPECT_EQ(ModelRef::kelvo(" X-AI ", " grok-4.7 "), (ModelRef{"kelvo", "xai", "grok-4.7"}));
  EXPECT_EQ(ModelRef::kelvo("", ""), (ModelRef{"kelvo", "", ""}));
}

TEST(ModelRefForms, DebugFormAndMapKeys) {
  ModelRef ref{"kelvo", "openai", "gpt-5.5"};
  EXPECT_EQ(ref.debug_string(), R"(ModelRef { backend: "kelvo", provider: "openai", model_id: "gpt-5.5" })");
  // Configuration tables keyed by references: both spellings name one model.
  std::map<ModelRef, int> table;
  table[ModelRef::parse("kelvo/openai/gpt-5.5")] = 1;
  table[ModelRef::parse(" KELVO/OpenAI/gpt-5.5")] = 2;
  EXPECT_EQ(table.size(), 1u);
  std::unordered_set<ModelRef> set{ModelRef{"kelvo", "openai", "gpt-5.5"}, ModelRef{"kelvo", "openai/gpt", "5.5"},
                                   ModelRef{"kelvo", "openai", "gpt-5.5"}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(NormalizeIds, ProviderAliasesMatchWholeIds) {
  const std::pair<const char*, const char*> cases[] = {
      {"X-AI", "xai"},           {"grok", "xai"},
      {"x.ai", "xai"},           {" Kelvo_Cloud ", "kelvo-cloud"},
      {"kelvo.net", "kelvo-cloud"}, {"AMAZON_BEDROCK", "bedrock"},
      {"Moonshot", "kimi-code"}, {"XAI-GROK-OAUTH", "supergrok"},
      {"go", "opencode-go"},     {"cursor-composer", "cursor"},
      {"deepseek_platform", "deepseek"}, {"withhopper", "hopper"},
      {"fireworks_ai", "fireworks"}, {"synthetic-ai", "synthetic"},
      {"claudecode", "claude-code"}, {"OpenAI", "openai"},
      {"openrouter", "openrouter"}, {"kimi-code", "kimi-code"},
      {"groks", "groks"},        {"x-ai2", "x-ai2"},
      {"  ", ""},                {"Ωmega", "Ωmega"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_provider_id(in), out) << in;
}

TEST(NormalizeIds, BackendsAndBuiltIns) {
  EXPECT_EQ(normalize_backend_id("AGY"), "antigravity");
  EXPECT_EQ(normalize_backend_id("Claude_Code"), "claude-code");
  EXPECT_EQ(normalize_backend_id(" Pi "), "pi");
  EXPECT_EQ(normalize_backend_id("native"), "native");
  for (const char* id : {"kelvo", " CODEX", "pi", "claudecode", "agy", "Antigravity"}) {
    EXPECT_TRUE(is_built_in_backend(id)) << id;
  }
  for (const char* id : {"native", "", "kelvo2", "grok"}) EXPECT_FALSE(is_built_in_backend(id)) << id;
  EXPECT_EQ(default_kelvo_backend(), "kelvo");
}

TEST(ModelSelectionJson, ReadsAsGivenWithDefaultBackend) {
  using kelvo_base::from_json_text;
  EXPECT_EQ(from_json_text<ModelSelection>(R"({"provider":"openai","model":"gpt-5.5"})"),
            (ModelSelection{"kelvo", "openai", "gpt-5.5"}));
  EXPECT_EQ(from_json_text<ModelSelection>(R"({"backend":"","provider":" OpenAI ","model":"M","x":1})"),
            (ModelSelection{"", " OpenAI ", "M"}));
  EXPECT_EQ(from_json_text<ModelSelection>(R"(["codex","openai","gpt-5.5"])"),
            (ModelSelection{"codex", "openai", "gpt-5.5"}));
  EXPECT_EQ(kelvo_base::to_json_string(ModelSelection{"kelvo", "openai", "gpt-5.5"}),
            R"({"backend":"kelvo","provider":"openai","model":"gpt-5.5"})");

  const std::pair<const char*, const char*> refusals[] = {
      {R"({"backend":"kelvo","model":"m"})", "missing field `provider`"},
      {R"({"provider":"p"})", "missing field `model`"},
      {R"({"provider":"p","model":"m","provider":"q"})", "duplicate field `provider`"},
      {R"("kelvo/openai/gpt-5.5")", "invalid type: string \"kelvo/openai/gpt-5.5\", expected struct ModelSelection"},
  };
  for (const auto& [text, message] : refusals) {
    try {
      from_json_text<ModelSelection>(text);
      ADD_FAILURE() << text;
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
  EXPECT_THROW(from_json_text<ModelSelection>(R"(["openai","gpt-5.5"])"), kelvo_base::JsonError);
}

TEST(ModelSelectionKelvo, NormalisesOnlyTheProvider) {
  EXPECT_EQ(ModelSelection::kelvo("  OpenAI ", " GPT-5.5 "), (ModelSelection{"kelvo", "openai", " GPT-5.5 "}));
  EXPECT_NE((ModelSelection{"kelvo", "openai", "gpt-5.5"}), (ModelSelection{"kelvo", "OpenAI", "gpt-5.5"}));
}

}  // namespace
}  // namespace kelvo_api::model_ref
