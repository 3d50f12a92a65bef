/*
 * Derives the places where packages.json and the package stores lie from the environment and an
 * optional workspace, and turns a package source into its folder inside a store.
 * PackagePaths::standard fills the fields once; the path methods then work from those fields alone
 * and do not touch the disk. An npm source maps to npm/<name> and a git source to
 * git/<host>/<repository>, after slashes in the name have been folded so that a nested name stays
 * one folder. Project-scope paths throw when no workspace is set.
 */
#include "kelvo_config/packages/paths.hpp"

#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo_config::packages {

namespace fs = std::filesystem;
using kelvo_base::Error;

namespace {

constexpr std::string_view kNoWorkspace =
    "project-scope packages need a workspace; open a workspace or install with user scope";

// `from` must not be empty: the scan moves on by its length, so an empty one would loop forever.
// Inserted text is not scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t next; (next = text.find(from, at)) != std::string_view::npos; at = next + from.size()) {
    out.append(text.substr(at, next - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

// An npm name becomes one folder name; the spec parser already refuses
// ".." and blanks, and this refuses what would still leave the "npm" folder.
std::string npm_folder_name(std::string_view name) {
  std::string folder = replace_all(name, "/", "__");
  if (folder.empty() || folder == "." || folder == ".." || folder.find('\0') != std::string::npos ||
      folder.find('\\') != std::string::npos) {
    throw Error("npm package name " + kelvo_base::debug_quote(name) + " cannot name a package store folder");
  }
  return folder;
}

}  // namespace

// Reads the environment through `env`, so a caller can supply its own lookup.
PackagePaths PackagePaths::standard(std::optional<fs::path> workspace, const EnvLookup& env) {
  PackagePaths paths;
  if (auto value = env("KELVO_EPHEMERAL_PACKAGES")) {
    std::string_view rest = *value;
    for (;;) {
      // "/a:/b" gives /a and /b. Empty pieces are kept as empty paths, and without a colon
      // substr(0, npos) takes the whole remainder.
      std::size_t colon = rest.find(':');
      paths.ephemeral_roots.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto value = env("KELVO_EPHEMERAL_APPROVE")) {
    // Surrounding blanks are tolerated, so " 1 " approves, while "true" or invalid UTF-8 does not.
    paths.approve_ephemeral = kelvo_base::is_valid_utf8(*value) && kelvo_base::trim(*value) == "1";
  }
  paths.user_root = config_dir(env);
  paths.workspace = std::move(workspace);
  return paths;
}

fs::path PackagePaths::settings_path(PackageScope scope) const {
  if (scope == PackageScope::User) return user_root / "packages.json";
  if (!workspace) throw Error(std::string(kNoWorkspace));
  return *workspace / ".kelvo" / "packages.json";
}

fs::path PackagePaths::store_root(PackageScope scope) const {
  if (scope == PackageScope::User) return user_root / "packages";
  if (!workspace) throw Error(std::string(kNoWorkspace));
  return *workspace / ".kelvo" / "packages";
}

std::optional<fs::path> PackagePaths::store_path(PackageScope scope, const PackageSource& source) const {
  // Asked before the source kind is looked at, so project scope without a workspace throws even
  // for a local path.
  fs::path root = store_root(scope);
  namespace src = kelvo_api::packages::source;
  if (const auto* npm = std::get_if<src::Npm>(&source.value)) return root / "npm" / npm_folder_name(npm->name);
  if (const auto* git = std::get_if<src::Git>(&source.value)) {
    auto [host, repo] = git_store_components(git->url);
    return root / "git" / host / repo;
  }
  return std::nullopt;
}

std::pair<std::string, std::string> git_store_components(std::string_view url) {
  std::string_view text = url;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // Comes after the trailing slashes are gone, otherwise "tool.git/" would keep its suffix.
  if (text.size() >= 4 && text.substr(text.size() - 4) == ".git") text.remove_suffix(4);
  std::string authority;
  std::string repo;
  if (std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = text.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    repo = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
    // User information goes before the port is cut: in "me:pw@host:22" the first colon belongs to
    // the user part, and cutting there would leave "me" as the host.
    if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (std::size_t colon = auth.find(':'); colon != std::string_view::npos) auth = auth.substr(0, colon);
    authority = std::string(auth);
  } else if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    std::string_view auth = text.substr(0, colon);
    repo = std::string(text.substr(colon + 1));
    if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    authority = std::string(auth);
  } else {
    repo = std::string(text);
  }
  return {sanitize_store_component(authority, "local"), sanitize_store_component(replace_all(repo, "/", "__"), "repo")};
}

std::string sanitize_store_component(std::string_view text, std::string_view fallback) {
  std::string out;
  // Each character, not byte: a multi-byte character maps to one "-".
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t width = 1;
    if (c >= 0x80) {
      // The lead byte tells the length of the UTF-8 sequence, so "naïve" becomes "na-ve". A stray
      // continuation byte counts as one character, and the clamp below keeps a sequence cut off at
      // the end from running past the text.
      width = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      width = std::min(width, text.size() - i);
      out.push_back('-');
    } else if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(std::tolower(c)));
    } else {
      out.push_back('-');
    }
    i += width;
  }
  // Stripping dots at both ends is what rules out "." and ".."; dots inside, as in "a..b", stay.
  // The fallback is returned unchanged, so it must already be a valid folder name.
  std::size_t start = out.find_first_not_of("-.");
  if (start == std::string::npos) return std::string(fallback);
  std::size_t end = out.find_last_not_of("-.");
  return out.substr(start, end - start + 1);
}

}  // namespace kelvo_config::packages
