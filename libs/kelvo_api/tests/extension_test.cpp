/*
 * Checks the extension manifest from builder to JSON, along with the services it lists. Manifests
 * are built through the chained builder, then compared field by field or as exact JSON text.
 * Further tests fix how capability ids get their prefix, how provided services sort and print, and
 * that the kind names match the enum. The last of these walks the kind table by index, so it
 * depends on the enum values running from 0 without gaps.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kelvo_api/extension_manifest.hpp"

namespace kelvo_api::extension {
namespace {

using kelvo_base::to_json_string;

TEST(ExtensionManifest, BuilderDefaultsAndJsonForm) {
  // The spaces around the host name are gone in the output, and the description that was not set
  // is written as null rather than left out. Capabilities keep the order of the builder calls.
  ExtensionManifest m = ExtensionManifest::builder("kelvo-ext-web", "Web", "0.3.1")
                            .provides({ServiceKind::ToolProvider, "web-search"})
                            .network_capability(" api.example.com ")
                            .secret_capability("TAVILY_API_KEY")
                            .build();
  EXPECT_EQ(to_json_string(m),
            R"({"id":"kelvo-ext-web","name":"Web","version":"0.3.1","api_version":"0.1.0","description":null,)"
            R"("provides":[{"ToolProvider":"web-search"}],)"
            R"("required_capabilities":[{"id":"network.api.example.com"},{"id":"secret.read.TAVILY_API_KEY"}]})");

  EXPECT_EQ(kelvo_base::from_json_text<ExtensionManifest>(to_json_string(m)), m);

  // Unlike capability arguments, the id is kept with its spaces. A second description replaces the
  // first, and the pre-release and build parts of the version survive writing.
  ExtensionManifest described = ExtensionManifest::builder(" padded ", "N", "1.0.0-rc.1+b7")
                                    .description("first")
                                    .description("second")
                                    .build();
  EXPECT_EQ(described.id, " padded ");
  EXPECT_EQ(described.description, "second");
  EXPECT_EQ(to_json_string(described.version), R"("1.0.0-rc.1+b7")");
}

TEST(ExtensionManifest, UnreadableVersionBecomesZeroOneZero) {
  // A version that does not parse raises no error but falls back to 0.1.0. That covers a leading v
  // and a version with two parts, as in 1.0.
  for (const char* text : {"not a version", "", "v1.0.0", "1.0"}) {
    EXPECT_EQ(ExtensionManifest::builder("x", "X", text).build().version.to_string(), "0.1.0") << text;
  }
}

TEST(ExtensionManifest, CapabilityPrefixes) {
  struct Case {
    bool network;
    const char* argument;
    const char* id;
  };
  // White space is trimmed first, including Unicode spaces such as U+00A0 and U+3000. The prefix
  // is then added unless the text already starts with it, dot included: "network" becomes
  // "network.network" but "network." stays. For secrets the test is for "secret." alone, so
  // "secret.write.TOKEN" is not turned into a read capability.
  const Case cases[] = {
      {true, "  host-a  ", "network.host-a"},   {true, "network.x", "network.x"},
      {true, "network.", "network."},           {true, "network", "network.network"},
      {true, " \t ", "network."},               {true, "\u00a0h\u3000", "network.h"},
      {false, "secret.write.TOKEN", "secret.write.TOKEN"}, {false, "secret", "secret.read.secret"},
      {false, " GEMINI_API_KEY", "secret.read.GEMINI_API_KEY"}, {false, "secret.", "secret."},
  };
  for (const Case& c : cases) {
    ExtensionManifestBuilder b = ExtensionManifest::builder("x", "X", "0.1.0");
    // The capability methods are called on an rvalue here, so the named builder has to be moved
    // into the chain and is not used afterwards.
    ExtensionManifest m = c.network ? std::move(b).network_capability(c.argument).build()
                                    : std::move(b).secret_capability(c.argument).build();
    // ASSERT rather than EXPECT, because the next lines index element 0.
    ASSERT_EQ(m.required_capabilities.size(), 1u);
    EXPECT_EQ(m.required_capabilities[0].id, c.id) << c.argument;
    EXPECT_FALSE(m.required_capabilities[0].reason.has_value());
  }
}

TEST(ProvidedService, OrderLabelsAndDuplicatesInTheManifest) {
  // The kind decides before the id does: AgentBackend with "z" still comes before InferenceEngine
  // with "a".
  EXPECT_LT((ProvidedService{ServiceKind::AgentBackend, "z"}), (ProvidedService{ServiceKind::InferenceEngine, "a"}));
  // Within one kind a prefix sorts before the longer id, and upper case sorts before lower case.
  EXPECT_LT((ProvidedService{ServiceKind::ToolProvider, "a"}), (ProvidedService{ServiceKind::ToolProvider, "ab"}));
  EXPECT_LT((ProvidedService{ServiceKind::ToolProvider, "Z"}), (ProvidedService{ServiceKind::ToolProvider, "a"}));
  // Byte order: a non-ASCII byte sorts after every ASCII one.
  EXPECT_LT((ProvidedService{ServiceKind::ToolProvider, "z"}), (ProvidedService{ServiceKind::ToolProvider, "\xc3\xa9"}));
  EXPECT_NE((ProvidedService{ServiceKind::ToolProvider, "x"}), (ProvidedService{ServiceKind::PolicyContributor, "x"}));

  EXPECT_EQ(service_label({ServiceKind::ToolProvider, "builtin-echo"}), "ToolProvider(builtin-echo)");
  EXPECT_EQ(service_label({ServiceKind::ReviewPublisher, ""}), "ReviewPublisher()");

  // The builder does not merge equal services; both entries stay in the list.
  ExtensionManifest twice = ExtensionManifest::builder("x", "X", "0.1.0")
                                .provides({ServiceKind::EventSink, "s"})
                                .provides({ServiceKind::EventSink, "s"})
                                .build();
  EXPECT_EQ(twice.provides.size(), 2u);
}

TEST(ProvidedService, KindNamesRoundTripInOrder) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kServiceKindCount; ++i) {
    ServiceKind kind = all_service_kinds()[i];
    // Ties the position in the table to the enum value, so reordering one without the other fails.
    EXPECT_EQ(static_cast<std::size_t>(kind), i);
    EXPECT_EQ(service_kind_from_name(service_kind_name(kind)), kind);
    names.insert(service_kind_name(kind));
    ProvidedService s{kind, "id-" + std::to_string(i)};
    EXPECT_EQ(kelvo_base::from_json_text<ProvidedService>(to_json_string(s)), s);
  }
  // A set drops repeats, so a full count proves that no two kinds share a name.
  EXPECT_EQ(names.size(), kServiceKindCount);
  EXPECT_EQ(service_kind_name(ServiceKind::VersionControlProvider), "VersionControlProvider");
  EXPECT_THROW(kelvo_base::from_json_text<ProvidedService>(R"({"Tool":"x"})"), kelvo_base::JsonError);
}

}  // namespace
}  // namespace kelvo_api::extension
