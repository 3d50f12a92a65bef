#include "kelvo_app_server/vcs/vcs.hpp"

#include <algorithm>
#include <system_error>

#include "kelvo_base/json_record.hpp"

namespace kelvo_app_server::vcs {
namespace {

JsonRpcError bare(std::int32_t code, std::string message) {
  return JsonRpcError{code, std::move(message), std::nullopt};
}

std::vector<std::string_view> components(const std::string& path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.emplace_back(path.data() + start, end - start);
    start = end + 1;
  }
  return out;
}

// Component-wise path order: "a/b" before "a.txt".
bool path_less(const std::string& a, const std::string& b) {
  auto ca = components(a);
  auto cb = components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

}  // namespace

std::variant<std::filesystem::path, JsonRpcError> absolute_existing_workspace(const std::string& path,
                                                                              std::string_view label) {
  std::filesystem::path given(path);
  if (path.empty() || !given.is_absolute()) {
    return bare(kelvo_protocol::rpc_code::kInvalidParams, "workspace must be absolute");
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(given, ec);
  if (ec)
    return bare(kelvo_protocol::rpc_code::kInvalidParams, std::string(label) + " is not accessible: " + ec.message());
  return canonical;
}

JsonRpcError vcs_error(const vc::VcsError& error) {
  JsonRpcError out{vc::jsonrpc_error_code(error), vc::display_text(error), std::nullopt};
  try {
    out.data = kelvo_base::to_json(error);
  } catch (const std::exception&) {
    // the error goes without its data
  }
  return out;
}

kelvo_base::Task<std::variant<ResolvedProvider, JsonRpcError>> resolve_provider(
    std::shared_ptr<const vc::VcsProviderResolver> resolver, std::string root_path,
    std::optional<std::string> provider_id, vc::VcsOperation operation) {
  auto checked = absolute_existing_workspace(root_path, "workspace root");
  if (auto* error = std::get_if<JsonRpcError>(&checked)) co_return std::move(*error);
  auto folder = std::get<std::filesystem::path>(checked);
  std::optional<vc::VcsProviderResolution> resolution;
  std::optional<vc::VcsError> failure;
  if (resolver) {
    try {
      auto resolving = resolver->resolve_provider(folder, std::move(provider_id));
      resolution = co_await std::move(resolving);
    } catch (const vc::VcsFailure& e) {
      failure = e.error();
    }
  }
  if (failure) co_return vcs_error(*failure);
  if (!resolution || !resolution->provider) {
    vc::vcs_error::Unavailable unavailable;
    unavailable.operation = operation;
    unavailable.path = folder.string();
    unavailable.message = std::string(vc::kNoVcsProviderMessage);
    co_return vcs_error(vc::VcsError(std::move(unavailable)));
  }
  co_return ResolvedProvider{std::move(resolution->provider), std::filesystem::path(resolution->claim.workspace.root)};
}

kelvo_protocol::VcsChangesListResult list_changes(vc::VcsStatusWithChanges changes,
                                                  std::optional<std::uint64_t> limit) {
  kelvo_protocol::VcsChangesListResult result;
  std::stable_sort(changes.changes.begin(), changes.changes.end(),
                   [](const vc::VcsChangedFile& a, const vc::VcsChangedFile& b) { return path_less(a.path, b.path); });
  result.totals.files = static_cast<std::uint32_t>(changes.changes.size());
  for (const auto& file : changes.changes) {
    result.totals.additions += file.additions;
    result.totals.deletions += file.deletions;
  }
  std::uint64_t keep = limit ? std::max<std::uint64_t>(*limit, 1) : 500;
  if (changes.changes.size() > keep) {
    changes.changes.resize(static_cast<std::size_t>(keep));
    result.truncated = true;
  }
  result.status = std::move(changes.status);
  result.files = std::move(changes.changes);
  return result;
}

}  // namespace kelvo_app_server::vcs
