#include "kelvo_app_server/handlers/package_methods.hpp"

#include <functional>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_app_server/handlers/blocking_outcome.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_config/packages.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/extensions.hpp"

namespace kelvo_app_server::package_methods {
namespace {

namespace fs = std::filesystem;
namespace pk = kelvo_config::packages;
using kelvo_api::packages::PackageRecord;
using kelvo_api::packages::PackageResourceFilters;
using kelvo_api::packages::PackageScope;

struct PackagesInstallParams {
  std::string spec;
  PackageScope scope = PackageScope::User;
  bool allow_scripts = false;
};
constexpr auto json_record(kelvo_base::JsonTag<PackagesInstallParams>) {
  using kelvo_base::field;
  using P = PackagesInstallParams;
  return kelvo_base::record<P>("PackagesInstallParams", field("spec", &P::spec), field("scope", &P::scope),
                               field("allowScripts", &P::allow_scripts).with_default());
}
struct PackagesRemoveParams {
  std::string spec_or_id;
  std::optional<PackageScope> scope;
};
constexpr auto json_record(kelvo_base::JsonTag<PackagesRemoveParams>) {
  using kelvo_base::field;
  using P = PackagesRemoveParams;
  return kelvo_base::record<P>("PackagesRemoveParams", field("specOrId", &P::spec_or_id),
                               field("scope", &P::scope).skip_if_absent());
}
struct PackagesUpdateParams {
  std::optional<std::string> target;
};
constexpr auto json_record(kelvo_base::JsonTag<PackagesUpdateParams>) {
  return kelvo_base::record<PackagesUpdateParams>(
      "PackagesUpdateParams", kelvo_base::field("target", &PackagesUpdateParams::target).skip_if_absent());
}
struct PackagesSetEnabledParams {
  std::string id;
  bool enabled = true;
};
constexpr auto json_record(kelvo_base::JsonTag<PackagesSetEnabledParams>) {
  using kelvo_base::field;
  using P = PackagesSetEnabledParams;
  return kelvo_base::record<P>("PackagesSetEnabledParams", field("id", &P::id), field("enabled", &P::enabled));
}
struct PackagesSetFiltersParams {
  std::string package_id;
  PackageResourceFilters filters;
};
constexpr auto json_record(kelvo_base::JsonTag<PackagesSetFiltersParams>) {
  using kelvo_base::field;
  using P = PackagesSetFiltersParams;
  return kelvo_base::record<P>("PackagesSetFiltersParams", field("packageId", &P::package_id),
                               field("filters", &P::filters));
}
struct PackagesApproveExtensionsParams {
  std::string package_id;
  bool approved = false;
};
constexpr auto json_record(kelvo_base::JsonTag<PackagesApproveExtensionsParams>) {
  using kelvo_base::field;
  using P = PackagesApproveExtensionsParams;
  return kelvo_base::record<P>("PackagesApproveExtensionsParams", field("packageId", &P::package_id),
                               field("approved", &P::approved));
}

pk::PackagePaths paths_of(const AppServer& server) {
  std::optional<fs::path> workspace;
  if (auto runtime = server.runtime(); runtime && !runtime->workspace().empty()) {
    workspace = runtime->workspace();
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) workspace = cwd;
  }
  return pk::PackagePaths::standard(workspace);
}

bool shadowed_by_project(const pk::PackagePaths& paths, const PackageRecord& record) {
  if (record.scope == PackageScope::Project || !paths.workspace) return false;
  try {
    for (const auto& other : pk::load_settings(paths.settings_path(PackageScope::Project)).packages) {
      if (other.identity == record.identity) return true;
    }
  } catch (const std::exception&) {
    // unreadable project settings shadow nothing
  }
  return false;
}

kelvo_protocol::PackageResourceDescriptor describe_resource(const kelvo_api::packages::PackageResource& resource) {
  kelvo_protocol::PackageResourceDescriptor d;
  d.package_id = resource.package_id;
  d.kind = resource.kind;
  d.path = resource.path;
  d.name = resource.name;
  d.enabled = resource.enabled;
  d.requires_approval = resource.requires_approval;
  d.id = resource.id();
  return d;
}

kelvo_protocol::PackageDescriptor descriptor_of(const PackageRecord& r, bool shadowed) {
  kelvo_protocol::PackageDescriptor d;
  d.package_id = r.package_id;
  d.identity = r.identity;
  d.source = r.source;
  d.scope = r.scope;
  d.install_path = r.install_path;
  d.resolved = r.resolved;
  d.enabled = r.enabled;
  d.allow_scripts = r.allow_scripts;
  d.extensions_approved = r.extensions_approved;
  d.installed_at = r.installed_at;
  d.content_hash = r.content_hash;
  d.filters = r.filters;
  d.disabled_resources = r.disabled_resources;
  d.shadowed_by_project = shadowed;
  return d;
}

kelvo_protocol::PackageDescriptor describe_package(const pk::PackagePaths& paths, const PackageRecord& record,
                                                   bool shadowed, std::vector<std::string>& diagnostics) {
  kelvo_protocol::PackageDescriptor d = descriptor_of(record, shadowed);
  std::optional<fs::path> root;
  try {
    root = pk::confined_package_root(paths, record.scope, record);
  } catch (const std::exception&) {
    // no confined root: diagnosed below
  }
  if (!root) {
    diagnostics.push_back("package " + record.package_id + " has no materialized root; run packages/sync or reinstall");
    return d;
  }
  std::error_code ec;
  if (!fs::is_directory(*root, ec)) {
    diagnostics.push_back("package " + record.package_id + " root " + root->string() +
                          " is missing; run packages/sync or reinstall");
    return d;
  }
  try {
    auto manifest = pk::load_package_manifest(*root, record.source);
    diagnostics.insert(diagnostics.end(), manifest.diagnostics.begin(), manifest.diagnostics.end());
    auto found = pk::enumerate_resources(*root, manifest, record);
    diagnostics.insert(diagnostics.end(), found.diagnostics.begin(), found.diagnostics.end());
    for (const auto& resource : found.resources) d.resources.push_back(describe_resource(resource));
  } catch (const std::exception& e) {
    diagnostics.push_back(full_error_text(e));
  }
  return d;
}

MethodOutcome changed(const pk::PackagePaths& paths, const PackageRecord& record) {
  std::vector<std::string> dropped;
  return result_of(kelvo_protocol::PackageChangedResult{
      describe_package(paths, record, shadowed_by_project(paths, record), dropped)});
}

kelvo_base::Task<MethodOutcome> list(AppServer& server) {
  auto paths = paths_of(server);
  std::function<MethodOutcome()> work = [paths] {
    kelvo_protocol::PackagesListResult result;
    for (const auto& listed : pk::list_packages(paths)) {
      result.packages.push_back(describe_package(paths, listed.record, listed.shadowed_by_project, result.diagnostics));
    }
    return result_of(result);
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

kelvo_base::Task<MethodOutcome> install(AppServer& server, PackagesInstallParams params) {
  auto paths = paths_of(server);
  std::function<MethodOutcome()> work = [paths, params] {
    pk::InstallOptions options;
    options.base_dir = paths.workspace;
    options.allow_scripts = params.allow_scripts;
    auto installed = pk::install_package(paths, params.scope, params.spec, options);
    kelvo_protocol::PackagesInstallResult result;
    result.package = descriptor_of(installed.record, shadowed_by_project(paths, installed.record));
    for (const auto& resource : installed.resources) result.package.resources.push_back(describe_resource(resource));
    result.diagnostics = std::move(installed.diagnostics);
    return result_of(result);
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

kelvo_base::Task<MethodOutcome> remove(AppServer& server, PackagesRemoveParams params) {
  auto paths = paths_of(server);
  std::function<MethodOutcome()> work = [paths, params]() -> MethodOutcome {
    std::vector<PackageScope> scopes;
    if (params.scope) {
      scopes.push_back(*params.scope);
    } else {
      if (paths.workspace) scopes.push_back(PackageScope::Project);
      scopes.push_back(PackageScope::User);
    }
    std::exception_ptr last;
    for (PackageScope scope : scopes) {
      try {
        return result_of(kelvo_protocol::PackagesRemoveResult{pk::remove_package(paths, scope, params.spec_or_id)});
      } catch (const std::exception&) {
        last = std::current_exception();
      }
    }
    std::rethrow_exception(last);
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

kelvo_base::Task<MethodOutcome> update(AppServer& server, PackagesUpdateParams params) {
  auto paths = paths_of(server);
  std::function<MethodOutcome()> work = [paths, params] {
    kelvo_protocol::PackagesUpdateResult result;
    for (auto& o : pk::update_packages(paths, pk::UpdateScope::Both, params.target)) {
      kelvo_protocol::PackageUpdateOutcome out;
      out.package_id = o.package_id;
      out.identity = o.identity;
      out.scope = o.scope;
      switch (o.status) {
        case pk::UpdateStatus::Updated:
          out.status = kelvo_protocol::PackageUpdateStatus::Updated;
          out.resolved = o.resolved;
          break;
        case pk::UpdateStatus::SkippedPinned:
          out.status = kelvo_protocol::PackageUpdateStatus::SkippedPinned;
          break;
        case pk::UpdateStatus::Failed:
          out.status = kelvo_protocol::PackageUpdateStatus::Failed;
          out.message = o.message;
          break;
      }
      result.outcomes.push_back(std::move(out));
    }
    return result_of(result);
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

kelvo_base::Task<MethodOutcome> sync(AppServer& server) {
  auto paths = paths_of(server);
  std::function<MethodOutcome()> work = [paths] {
    kelvo_protocol::PackagesSyncResult result;
    for (auto& o : pk::sync_project_packages(paths)) {
      kelvo_protocol::PackageSyncOutcome out;
      out.package_id = o.package_id;
      out.identity = o.identity;
      switch (o.status) {
        case pk::SyncStatus::Materialized:
          out.status = kelvo_protocol::PackageSyncStatus::Materialized;
          out.resolved = o.resolved;
          break;
        case pk::SyncStatus::AlreadyPresent:
          out.status = kelvo_protocol::PackageSyncStatus::AlreadyPresent;
          break;
        case pk::SyncStatus::Failed:
          out.status = kelvo_protocol::PackageSyncStatus::Failed;
          out.message = o.message;
          break;
      }
      result.outcomes.push_back(std::move(out));
    }
    return result_of(result);
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

kelvo_base::Task<MethodOutcome> set_enabled(AppServer& server, PackagesSetEnabledParams params) {
  auto paths = paths_of(server);
  std::function<MethodOutcome()> work = [paths, params] {
    bool resource = false;
    try {
      auto parsed = kelvo_api::packages::parse_package_resource_id(params.id);
      resource = !parsed.package_id.empty() && !parsed.name.empty();
    } catch (const std::exception&) {
      // an id that is not a resource's names a package
    }
    PackageRecord record = resource ? pk::set_resource_enabled(paths, params.id, params.enabled)
                                    : pk::set_package_enabled(paths, params.id, params.enabled);
    return changed(paths, record);
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

kelvo_base::Task<MethodOutcome> set_filters(AppServer& server, PackagesSetFiltersParams params) {
  auto paths = paths_of(server);
  std::function<MethodOutcome()> work = [paths, params] { return changed(paths, pk::set_filters(paths, params.package_id, params.filters)); };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

kelvo_base::Task<MethodOutcome> approve(AppServer& server, PackagesApproveExtensionsParams params) {
  auto paths = paths_of(server);
  std::function<MethodOutcome()> work = [paths, params] { return changed(paths, pk::approve_extensions(paths, params.package_id, params.approved)); };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

}  // namespace

void register_package_methods(RpcRouter& router) {
  register_no_params_function(router, "packages/list", &list);
  register_typed_function<PackagesInstallParams>(router, "packages/install", &install);
  register_typed_function<PackagesRemoveParams>(router, "packages/remove", &remove);
  register_typed_function<PackagesUpdateParams>(router, "packages/update", &update);
  register_no_params_function(router, "packages/sync", &sync);
  register_typed_function<PackagesSetEnabledParams>(router, "packages/set_enabled", &set_enabled);
  register_typed_function<PackagesApproveExtensionsParams>(router, "packages/approve_extensions", &approve);
  register_typed_function<PackagesSetFiltersParams>(router, "packages/set_filters", &set_filters);
}

}  // namespace kelvo_app_server::package_methods
