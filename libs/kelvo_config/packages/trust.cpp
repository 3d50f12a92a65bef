#include "kelvo_config/packages/trust.hpp"

#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_config/packages/settings.hpp"

namespace kelvo_config::packages {

namespace fs = std::filesystem;

namespace {

struct TrustEntry {
  std::string workspace;
  std::string identity;
  std::string spec;
  std::string content_hash;
  bool extensions_approved = false;
  bool allow_scripts = false;
};
constexpr auto json_record(kelvo_base::JsonTag<TrustEntry>) {
  using kelvo_base::field;
  using E = TrustEntry;
  return kelvo_base::record<E>("TrustEntry", field("workspace", &E::workspace), field("identity", &E::identity),
                               field("spec", &E::spec),
                               field("contentHash", &E::content_hash),
                               field("extensionsApproved", &E::extensions_approved).with_default(),
                               field("allowScripts", &E::allow_scripts).with_default())
      .objects_only();
}

struct TrustFile {
  std::uint32_t version = 1;
  std::vector<TrustEntry> entries;
};
constexpr auto json_record(kelvo_base::JsonTag<TrustFile>) {
  using kelvo_base::field;
  return kelvo_base::record<TrustFile>("TrustFile", field("version", &TrustFile::version),
                                       field("entries", &TrustFile::entries).with_default())
      .objects_only();
}

fs::path trust_path(const PackagePaths& paths) { return paths.user_root / "package-trust.json"; }

std::string workspace_key(const fs::path& workspace) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(workspace), ec);
  return (ec ? fs::absolute(workspace).lexically_normal() : canonical).string();
}

// An unreadable trust file trusts nothing.
TrustFile load(const fs::path& path) {
  try {
    auto text = kelvo_base::read_file_if_exists(path);
    if (!text) return {};
    return kelvo_base::from_json_text<TrustFile>(*text);
  } catch (const std::exception&) {
    // trusts nothing, as said above
    return {};
  }
}

}  // namespace

std::optional<PackageTrust> project_trust(const PackagePaths& paths, const kelvo_api::packages::PackageRecord& record,
                                          const std::optional<std::string>& content_hash) {
  if (!paths.workspace || !content_hash) return std::nullopt;
  std::string workspace = workspace_key(*paths.workspace);
  for (const auto& entry : load(trust_path(paths)).entries) {
    if (entry.workspace == workspace && entry.identity == record.identity.text &&
        entry.spec == record.source.spec() && entry.content_hash == *content_hash) {
      return PackageTrust{entry.extensions_approved, entry.allow_scripts};
    }
  }
  return std::nullopt;
}

void save_project_trust(const PackagePaths& paths, const kelvo_api::packages::PackageRecord& record,
                        const std::optional<std::string>& content_hash, PackageTrust trust) {
  if (!paths.workspace || !content_hash) return;
  fs::path path = trust_path(paths);
  std::string workspace = workspace_key(*paths.workspace);
  SettingsLock lock(path);
  TrustFile file = load(path);
  // One decision per workspace and identity: the newest content's.
  std::erase_if(file.entries,
                [&](const TrustEntry& e) { return e.workspace == workspace && e.identity == record.identity.text; });
  if (trust.extensions_approved || trust.allow_scripts) {
    file.entries.push_back(TrustEntry{workspace, record.identity.text, record.source.spec(), *content_hash,
                                      trust.extensions_approved, trust.allow_scripts});
  }
  kelvo_base::create_private_directories(path.parent_path());
  kelvo_base::write_file_atomic(path, kelvo_base::to_json_pretty(file), 0600);
}

}  // namespace kelvo_config::packages
