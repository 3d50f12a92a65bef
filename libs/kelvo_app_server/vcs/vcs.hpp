// The shared steps of the version-control methods: the root check, the
// provider choice over the registered providers, the mapping of provider
// failures to JSON-RPC errors and the list post-processing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_protocol/vcs.hpp"

namespace kelvo_app_server::vcs {

namespace vc = kelvo_api::version_control;

struct ResolvedProvider {
  std::shared_ptr<const vc::VcsProvider> provider;
  std::filesystem::path root;  // the root folder of the provider's claim
};

// -32602 "workspace must be absolute" or "<label> is not accessible: <os
// error>" (no data); else the canonical path.
std::variant<std::filesystem::path, JsonRpcError> absolute_existing_workspace(const std::string& path,
                                                                              std::string_view label);

// The message is the error's display text, the data the error's object;
// -32602 for "path_invalid", -32000 otherwise.
JsonRpcError vcs_error(const vc::VcsError& error);

// The provider that claims `root_path` (the one named `provider_id` when
// given). No claim: -32000 "no version-control provider is available for
// this workspace" with an "unavailable" error for `operation`.
kelvo_base::Task<std::variant<ResolvedProvider, JsonRpcError>> resolve_provider(
    std::shared_ptr<const vc::VcsProviderResolver> resolver, std::string root_path,
    std::optional<std::string> provider_id, vc::VcsOperation operation);

// Changed files sorted by path (component by component, stably), totals
// over all of them, cut to `limit` (absent: 500, at least 1).
kelvo_protocol::VcsChangesListResult list_changes(vc::VcsStatusWithChanges changes, std::optional<std::uint64_t> limit);

}  // namespace kelvo_app_server::vcs
