// packages.json of one package scope: the installed packages, read and saved
// whole. Writers hold the file's advisory lock ("packages.json.lock" beside
// it) across their load, change and save, so that two processes installing
// at once cannot drop each other's record; readers need no lock, since the
// file is replaced by a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/packages.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_config::packages {

using kelvo_api::packages::PackageRecord;

struct PackagesSettings {
  std::uint32_t version = 1;
  std::vector<PackageRecord> packages;

  // Replaces the record of the same identity (or adds it) and sorts the list
  // by package id, then identity.
  void upsert(PackageRecord record);
  friend bool operator==(const PackagesSettings&, const PackagesSettings&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackagesSettings>) {
  using kelvo_base::field;
  return kelvo_base::record<PackagesSettings>("PackagesSettings", field("version", &PackagesSettings::version),
                                              field("packages", &PackagesSettings::packages).with_default())
      .objects_only();
}

// A missing file reads as version 1 with no packages. Throws
// kelvo_base::Error "read package settings <path>" or "parse package
// settings <path>" (the parser's message as its cause).
PackagesSettings load_settings(const std::filesystem::path& path);
// Writes the file atomically: "packages.json.tmp-<suffix>" beside it, then a
// rename. The previous file stays on any failure.
void save_settings(const std::filesystem::path& path, const PackagesSettings& settings);
// The locked cycle: load, `change`, save. A throw from `change` leaves the
// file as it was. Returns what `change` returned.
template <typename F>
auto update_settings(const std::filesystem::path& path, F&& change) -> decltype(change(std::declval<PackagesSettings&>()));

// Whether `query` names `record`: its package id, its exact install spec, or
// (when given) the identity the query parses to.
bool record_matches(const PackageRecord& record, std::string_view query,
                    const std::optional<std::string>& query_identity);

// Holds the lock of one packages.json for its lifetime.
class SettingsLock {
 public:
  explicit SettingsLock(const std::filesystem::path& settings_path);
  ~SettingsLock();
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

 private:
  int fd_ = -1;
};

template <typename F>
auto update_settings(const std::filesystem::path& path, F&& change)
    -> decltype(change(std::declval<PackagesSettings&>())) {
  SettingsLock lock(path);
  PackagesSettings settings = load_settings(path);
  if constexpr (std::is_void_v<decltype(change(settings))>) {
    change(settings);
    save_settings(path, settings);
  } else {
    auto result = change(settings);
    save_settings(path, settings);
    return result;
  }
}

}  // namespace kelvo_config::packages
