/*
 * Pins how package, extension and marketplace records look as JSON. Some tests build a record in
 * code and look at its keys or text; others send text through a read and a write and expect the
 * same bytes. Between them they fix key order, the choice between leaving a key out and writing
 * null, and the messages for bad input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_protocol/extensions.hpp"
#include "kelvo_protocol/marketplaces.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;
using Keys = std::vector<std::string>;

// Sets only the id, the source and the identity, and leaves the other fields at their defaults, so
// a test can see which keys are written without being asked for. The identity is derived from the
// parsed source, so the source has to be assigned first.
PackageDescriptor bare_package() {
  PackageDescriptor p;
  p.package_id = "tools";
  p.source = kelvo_api::packages::parse_package_spec("npm:@acme/tools");
  p.identity = kelvo_api::packages::PackageIdentity::of(p.source);
  return p;
}

// The same record is written twice, bare and then filled, and the difference shows which keys are
// optional. installPath, filters and disabledResources appear only once they hold something.
// resources is written even when empty, and the new keys take their fixed places between the old
// ones instead of going to the end.
TEST(PackageRecords, OptionalPartsAreLeftOut) {
  PackageDescriptor p = bare_package();
  EXPECT_EQ(keys_of(p), (Keys{"packageId", "identity", "source", "scope", "enabled", "allowScripts",
                              "extensionsApproved", "installedAt", "shadowedByProject", "resources"}));
  p.filters.skills = std::vector<std::string>{"a*"};
  p.install_path = "/p";
  p.disabled_resources = {"skill:x"};
  p.resources.push_back({"tools", kelvo_api::packages::PackageResourceKind::Skill, "skills/a", "a", true, false,
                         "skill:a"});
  EXPECT_EQ(keys_of(p), (Keys{"packageId", "identity", "source", "scope", "installPath", "enabled", "allowScripts",
                              "extensionsApproved", "installedAt", "filters", "disabledResources",
                              "shadowedByProject", "resources"}));
  // Written as the general result and read back as the one for setting filters, so the two must
  // share one JSON shape and be comparable.
  const PackageChangedResult changed{p};
  EXPECT_EQ(kelvo_base::from_json_text<PackagesSetFiltersResult>(write(changed)), changed);
}

// The rows show keys that come and go with the outcome: a pinned update has neither resolved nor
// message, a failed one has both, and a sync outcome has no scope. Empty lists and maps are still
// written. Note that capability_statuses is in snake_case, unlike its neighbours.
TEST(PackageRecords, RoundTripOfOutcomesAndCapabilityMap) {
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
  } cases[] = {
      {"pinned update, four keys",
       R"({"outcomes":[{"packageId":"p","identity":"npm:p","scope":"project","status":"skippedPinned"}]})",
       &round_trip<PackagesUpdateResult>},
      {"failed update with message",
       R"({"outcomes":[{"packageId":"p","identity":"npm:p","scope":"user","status":"failed","resolved":"1.0.0",)"
       R"("message":"offline"}]})",
       &round_trip<PackagesUpdateResult>},
      {"sync", R"({"outcomes":[{"packageId":"p","identity":"npm:p","status":"alreadyPresent"}]})",
       &round_trip<PackagesSyncResult>},
      {"empty extension list", R"({"extensions":[],"capability_statuses":{}})", &round_trip<ExtensionsListResult>},
      {"empty package list", R"({"packages":[],"diagnostics":["bad manifest"]})", &round_trip<PackagesListResult>},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;

  // The names are inserted in reverse, zeta before alpha, so the check below passes only if the
  // map is written in name order and not in order of insertion.
  ExtensionsListResult list;
  list.capability_statuses["zeta"] = {};
  list.capability_statuses["alpha"] = {{"fs.read", kelvo_api::capabilities::CapabilityDecision::Requested, {}}};
  const std::string text = write(list);
  EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\"")) << text;

  // Variant names are matched by case: Failed is refused although failed is valid.
  EXPECT_EQ(read_error<PackageSyncOutcome>(R"({"packageId":"p","identity":"i","status":"Failed"})"),
            "unknown variant `Failed`, expected one of `materialized`, `alreadyPresent`, `failed`");
}

// Two kinds of absence are kept apart. A missing kind or query leaves its key out, but a plugin
// that was not found is written as null, so the reader still sees the key. A preview isn't bound
// to a shape: an object keeps its own key order, z before a, and a plain string is accepted too.
TEST(MarketplaceRecords, RoundTripKeepsOrderNullsAndPassThrough) {
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
  } cases[] = {
      {"add without kind", R"({"id":"m","displayName":"M","source":{"kind":"localPath","path":"/m"}})",
       &round_trip<MarketplacesAddParams>},
      {"add with kind", R"({"id":"m","kind":"claude","displayName":"M","source":{"kind":"github","repo":"a/b"}})",
       &round_trip<MarketplacesAddParams>},
      {"remove", R"({"marketplaceId":"m"})", &round_trip<MarketplacesRemoveParams>},
      {"search without query", "{}", &round_trip<MarketplacesSearchParams>},
      {"search", R"({"query":"lint"})", &round_trip<MarketplacesSearchParams>},
      {"plugin", R"({"marketplaceId":"m","pluginId":"p"})", &round_trip<PluginInstallParams>},
      {"disable", R"({"variantKey":"m/p"})", &round_trip<PluginDisableParams>},
      {"missing plugin is null", R"({"plugin":null})", &round_trip<MarketplacePluginResult>},
      {"missing installed plugin is null", R"({"plugin":null})", &round_trip<PluginDisableResult>},
      {"uninstalled", R"({"removed":true})", &round_trip<PluginUninstallResult>},
      {"empty lists", R"({"marketplaces":[]})", &round_trip<MarketplacesListResult>},
      {"no installed plugins", R"({"plugins":[]})", &round_trip<PluginListInstalledResult>},
      {"preview passes through", R"({"preview":{"z":1,"a":[null,"x"]}})", &round_trip<PluginPreviewInstallResult>},
      {"preview of another shape", R"({"preview":"text"})", &round_trip<PluginPreviewInstallResult>},
  };
  // The row's name is added to a failure, since the texts alone are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;

  // kind may be absent, as the first row above shows, but displayName may not.
  EXPECT_EQ(read_error<MarketplacesAddParams>(R"({"id":"m","source":{"kind":"localPath","path":"/m"}})"),
            "missing field `displayName`");
  EXPECT_EQ(read_error<PluginInstallParams>(R"({"marketplaceId":"m"})"), "missing field `pluginId`");
  EXPECT_EQ(read_error<PluginUninstallParams>("{}"), "missing field `variantKey`");
}

}  // namespace
}  // namespace kelvo_protocol
