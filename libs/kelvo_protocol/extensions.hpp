// Results of "extensions/list" and of the package methods, with the package
// views they share. The package store's own records are embedded whole.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/capabilities.hpp"
#include "kelvo_api/extension_manifest.hpp"
#include "kelvo_api/packages.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_protocol {

// Manifests and statuses are two separate collections, joined by extension id and not by position.
// Nothing in the record makes them cover the same ids.
struct ExtensionsListResult {
  std::vector<kelvo_api::extension::ExtensionManifest> extensions;
  // By extension id, in ascending order whatever the order of `extensions`.
  std::map<std::string, std::vector<kelvo_api::capabilities::CapabilityStatus>> capability_statuses;
  friend bool operator==(const ExtensionsListResult&, const ExtensionsListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ExtensionsListResult>) {
  using kelvo_base::field;
  using R = ExtensionsListResult;
  // "capability_statuses" is in snake case, unlike the camel case keys of the package records
  // below. Clients see the exact text, so bringing it into line would change the protocol.
  return kelvo_base::record<R>("ExtensionsListResult", field("extensions", &R::extensions),
                               field("capability_statuses", &R::capability_statuses));
}

// One resource of a package as clients see it. It repeats the package's id, so it can still be
// traced to its package when taken out of the descriptor's list.
struct PackageResourceDescriptor {
  std::string package_id;
  // The initializer gives the enum a definite value; without one, a default-initialized descriptor
  // would hold an indeterminate kind.
  kelvo_api::packages::PackageResourceKind kind = kelvo_api::packages::PackageResourceKind::Extension;
  std::string path;  // inside the package
  std::string name;
  bool enabled = false;
  // Separate from enabled: the record derives neither flag from the other, so whoever fills it
  // sets both.
  bool requires_approval = false;
  std::string id;
  friend bool operator==(const PackageResourceDescriptor&, const PackageResourceDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackageResourceDescriptor>) {
  using kelvo_base::field;
  using D = PackageResourceDescriptor;
  // No field has a skip rule, so false flags and empty strings are written as well and a client
  // need not supply defaults.
  return kelvo_base::record<D>("PackageResourceDescriptor", field("packageId", &D::package_id),
                               field("kind", &D::kind), field("path", &D::path), field("name", &D::name),
                               field("enabled", &D::enabled), field("requiresApproval", &D::requires_approval),
                               field("id", &D::id));
}

// The client's view of an installed package: what it is, where it came from, what it may do and
// which resources it holds. List, install and the change methods all answer with it, so a key
// altered here changes each of those answers.
struct PackageDescriptor {
  std::string package_id;
  kelvo_api::packages::PackageIdentity identity;
  kelvo_api::packages::PackageSource source;
  kelvo_api::packages::PackageScope scope = kelvo_api::packages::PackageScope::User;
  // An absent path drops the key, which differs from a path that is present but empty.
  std::optional<std::string> install_path;
  std::optional<std::string> resolved;
  bool enabled = true;
  // This flag and extensions_approved start as false although enabled starts as true, so a
  // descriptor that is only partly filled in claims no permission or approval.
  bool allow_scripts = false;
  bool extensions_approved = false;
  kelvo_base::DateTime installed_at;
  std::optional<std::string> content_hash;
  kelvo_api::packages::PackageResourceFilters filters;  // left out when no part is set
  // A second way of switching resources off in this view, next to filters; both are carried as
  // stored data and are not applied to the resources list by this record.
  std::vector<std::string> disabled_resources;
  bool shadowed_by_project = false;  // a project installation of the same package hides this one
  std::vector<PackageResourceDescriptor> resources;
  friend bool operator==(const PackageDescriptor&, const PackageDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackageDescriptor>) {
  using kelvo_base::field;
  using D = PackageDescriptor;
  using kelvo_api::packages::PackageResourceFilters;
  // Three skip rules are in use: optionals go by absence, disabledResources by being empty, and
  // filters by its own is_default test. The last two also take a default for a missing key. The
  // unary plus turns the captureless lambda into a plain function pointer. The remaining fields,
  // shadowedByProject among them, are written whatever their value.
  return kelvo_base::record<D>(
      "PackageDescriptor", field("packageId", &D::package_id), field("identity", &D::identity),
      field("source", &D::source), field("scope", &D::scope), field("installPath", &D::install_path).skip_if_absent(),
      field("resolved", &D::resolved).skip_if_absent(), field("enabled", &D::enabled),
      field("allowScripts", &D::allow_scripts), field("extensionsApproved", &D::extensions_approved),
      field("installedAt", &D::installed_at), field("contentHash", &D::content_hash).skip_if_absent(),
      field("filters", &D::filters).skip_if(+[](const PackageResourceFilters& f) { return f.is_default(); })
          .with_default(),
      field("disabledResources", &D::disabled_resources).skip_if_empty().with_default(),
      field("shadowedByProject", &D::shadowed_by_project), field("resources", &D::resources));
}

// A pinned package has a status of its own, so a client can tell a package that was passed over
// from one that failed.
enum class PackageUpdateStatus { Updated, SkippedPinned, Failed };
constexpr auto json_enum(kelvo_base::JsonTag<PackageUpdateStatus>) {
  using S = PackageUpdateStatus;
  // These strings are the protocol form, and the enumerator names are free to change. A new
  // enumerator needs its pair here, or it has no text.
  return kelvo_base::enum_names<S>("PackageUpdateStatus",
                                   {{S::Updated, "updated"}, {S::SkippedPinned, "skippedPinned"}, {S::Failed, "failed"}});
}

// The result for one package. Failure is a status and not an error of the whole request, so one
// list can hold updated, skipped and failed packages side by side.
struct PackageUpdateOutcome {
  std::string package_id;
  std::string identity;  // the identity's text form
  kelvo_api::packages::PackageScope scope = kelvo_api::packages::PackageScope::User;
  // The default is the success value, so code that reports a skipped or failed package must set
  // the status itself.
  PackageUpdateStatus status = PackageUpdateStatus::Updated;
  std::optional<std::string> resolved;
  // Not tied to the status: the record accepts a failure without a message and a success with one.
  std::optional<std::string> message;
  friend bool operator==(const PackageUpdateOutcome&, const PackageUpdateOutcome&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackageUpdateOutcome>) {
  using kelvo_base::field;
  using O = PackageUpdateOutcome;
  // "resolved" and "message" vanish when absent, so a client must test for the keys and not for
  // null.
  return kelvo_base::record<O>("PackageUpdateOutcome", field("packageId", &O::package_id),
                               field("identity", &O::identity), field("scope", &O::scope),
                               field("status", &O::status), field("resolved", &O::resolved).skip_if_absent(),
                               field("message", &O::message).skip_if_absent());
}

// Tells a package that this run put in place from one that was there already; both are good ends,
// and a client that counts changes needs just the first.
enum class PackageSyncStatus { Materialized, AlreadyPresent, Failed };
constexpr auto json_enum(kelvo_base::JsonTag<PackageSyncStatus>) {
  using S = PackageSyncStatus;
  // "alreadyPresent" follows the same camel case as the keys, so the enumerator name cannot be
  // used as the text.
  return kelvo_base::enum_names<S>(
      "PackageSyncStatus", {{S::Materialized, "materialized"}, {S::AlreadyPresent, "alreadyPresent"}, {S::Failed, "failed"}});
}

// Built like the update outcome but without a scope, so the two are separate types and neither can
// stand in for the other.
struct PackageSyncOutcome {
  std::string package_id;
  std::string identity;
  // As with updates, the default is a success; a failed or already present package must be marked
  // as such.
  PackageSyncStatus status = PackageSyncStatus::Materialized;
  std::optional<std::string> resolved;
  std::optional<std::string> message;
  friend bool operator==(const PackageSyncOutcome&, const PackageSyncOutcome&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackageSyncOutcome>) {
  using kelvo_base::field;
  using O = PackageSyncOutcome;
  return kelvo_base::record<O>("PackageSyncOutcome", field("packageId", &O::package_id),
                               field("identity", &O::identity), field("status", &O::status),
                               field("resolved", &O::resolved).skip_if_absent(),
                               field("message", &O::message).skip_if_absent());
}

// Diagnostics travel beside the packages, so a problem can be reported without giving up the rest
// of the list.
struct PackagesListResult {
  std::vector<PackageDescriptor> packages;
  std::vector<std::string> diagnostics;
  friend bool operator==(const PackagesListResult&, const PackagesListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackagesListResult>) {
  using kelvo_base::field;
  // Both lists are written even when empty: a client finds "diagnostics": [] and not a missing
  // key.
  return kelvo_base::record<PackagesListResult>("PackagesListResult", field("packages", &PackagesListResult::packages),
                                                field("diagnostics", &PackagesListResult::diagnostics));
}

// Differs from PackageChangedResult by its diagnostics, which lets an installation succeed and
// still report remarks.
struct PackagesInstallResult {
  PackageDescriptor package;
  std::vector<std::string> diagnostics;
  friend bool operator==(const PackagesInstallResult&, const PackagesInstallResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackagesInstallResult>) {
  using kelvo_base::field;
  return kelvo_base::record<PackagesInstallResult>("PackagesInstallResult",
                                                   field("package", &PackagesInstallResult::package),
                                                   field("diagnostics", &PackagesInstallResult::diagnostics));
}

// Carries the store's record and not a PackageDescriptor, so its keys are those that kelvo_api
// defines; a change to the descriptor does not reach this answer.
struct PackagesRemoveResult {
  kelvo_api::packages::PackageRecord removed;  // the stored record of the removed package
  friend bool operator==(const PackagesRemoveResult&, const PackagesRemoveResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackagesRemoveResult>) {
  return kelvo_base::record<PackagesRemoveResult>("PackagesRemoveResult",
                                                  kelvo_base::field("removed", &PackagesRemoveResult::removed));
}

// There is no overall success flag. A client learns whether something failed by going through the
// statuses.
struct PackagesUpdateResult {
  std::vector<PackageUpdateOutcome> outcomes;  // one per package
  friend bool operator==(const PackagesUpdateResult&, const PackagesUpdateResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackagesUpdateResult>) {
  return kelvo_base::record<PackagesUpdateResult>("PackagesUpdateResult",
                                                  kelvo_base::field("outcomes", &PackagesUpdateResult::outcomes));
}

// Takes its own outcome type, so its statuses are the sync ones and "skippedPinned" cannot appear.
struct PackagesSyncResult {
  std::vector<PackageSyncOutcome> outcomes;
  friend bool operator==(const PackagesSyncResult&, const PackagesSyncResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackagesSyncResult>) {
  return kelvo_base::record<PackagesSyncResult>("PackagesSyncResult",
                                                kelvo_base::field("outcomes", &PackagesSyncResult::outcomes));
}

// The answer of set_enabled, approve_extensions and set_filters: the package after the change.
struct PackageChangedResult {
  // The full descriptor is returned and not just the changed part, so a client can replace its
  // copy without a second request.
  PackageDescriptor package;
  friend bool operator==(const PackageChangedResult&, const PackageChangedResult&) = default;
};
// The aliases below are one and the same type, so this single description serves all three
// methods. Giving one of them an extra key would need a struct of its own.
constexpr auto json_record(kelvo_base::JsonTag<PackageChangedResult>) {
  return kelvo_base::record<PackageChangedResult>("PackageChangedResult",
                                                  kelvo_base::field("package", &PackageChangedResult::package));
}
using PackagesSetEnabledResult = PackageChangedResult;
using PackagesApproveExtensionsResult = PackageChangedResult;
using PackagesSetFiltersResult = PackageChangedResult;

}  // namespace kelvo_protocol
