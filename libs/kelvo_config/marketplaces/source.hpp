// A marketplace's source made a local folder: a local path in place, a
// GitHub repository or git URL cloned into the source cache, or one JSON
// catalogue downloaded into it; and the marketplace kind a folder or a
// source's text suggests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kelvo_api/marketplace.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_config::marketplaces {

using kelvo_api::marketplace::MarketplaceDescriptor;
using kelvo_api::marketplace::MarketplaceKind;
using kelvo_api::marketplace::MarketplaceSource;

// httpJson catalogues larger than this are refused.
inline constexpr std::size_t kMaxCatalogBytes = 8 * 1024 * 1024;

// One HTTP GET with the User-Agent "kelvo-marketplace/0.1": the body, or a
// throw for a transport failure or an error status. `limit` bounds the body;
// a longer one throws. The app server and the command line install theirs.
using HttpGet = std::function<std::string(const std::string& url, std::size_t limit)>;
void set_marketplace_http_get(HttpGet get);

// "file://" catalogue URLs read this machine's files: only the local
// command line may ask for them. Its marketplace subcommands switch this on
// for their in-process server; every other server leaves it off.
void set_local_file_sources_allowed(bool allowed) noexcept;
bool local_file_sources_allowed() noexcept;

struct SourceOptions {
  bool allow_file_urls = local_file_sources_allowed();
  EnvLookup env = process_env();
};

std::filesystem::path marketplace_source_cache_dir(const EnvLookup& env = process_env());
std::filesystem::path resolve_source(const std::string& marketplace_id, const MarketplaceSource& source,
                                     const SourceOptions& options = {});
std::filesystem::path resolve_marketplace_source(const MarketplaceDescriptor& descriptor,
                                                 const SourceOptions& options = {});
std::filesystem::path resolve_git_source(const std::string& marketplace_id, const std::string& url,
                                         const std::optional<std::string>& ref, const EnvLookup& env = process_env());
std::optional<std::filesystem::path> default_catalog_path(const std::filesystem::path& root, MarketplaceKind kind);
// Throws for a catalogPath that would leave the root.
std::optional<std::filesystem::path> marketplace_json_path(const std::filesystem::path& root,
                                                           const MarketplaceDescriptor& descriptor);
MarketplaceKind infer_kind_from_root(const std::filesystem::path& root);
MarketplaceKind infer_kind_from_source(const MarketplaceSource& source);
MarketplaceKind infer_kind_from_remote_hints(const std::string& primary, const std::optional<std::string>& catalog_path,
                                             const std::optional<std::string>& plugin_root);

// A relative path inside a marketplace root: no "..", not absolute.
std::filesystem::path confined_relative(const std::string& text, const std::string& what);

}  // namespace kelvo_config::marketplaces
