#include "kelvo_api/cli_identity.hpp"

#include <mutex>
#include <utility>

namespace kelvo_api::cli_identity {

namespace {

// The install slot and whether the identity has been read. Both leaked on
// purpose: the identity is handed out by reference for the process's life.
struct Slot {
  std::mutex lock;
  const CliIdentity* installed = nullptr;
  bool fixed = false;
};

Slot& slot() {
  static Slot* const instance = new Slot();
  return *instance;
}

}  // namespace

bool install_cli_identity(CliIdentity identity) {
  Slot& s = slot();
  std::lock_guard guard(s.lock);
  if (s.fixed || s.installed != nullptr) return false;
  s.installed = new CliIdentity(std::move(identity));
  return true;
}

const CliIdentity& cli_identity() {
  static const CliIdentity* const active = [] {
    Slot& s = slot();
    std::lock_guard guard(s.lock);
    s.fixed = true;
    return s.installed != nullptr ? s.installed : new CliIdentity();
  }();
  return *active;
}

std::string auth_login_command(const CliIdentity& identity, std::string_view provider_id) {
  static constexpr std::string_view kPlaceholder = "{provider}";
  const std::string& pattern = identity.login_command;
  std::string out;
  out.reserve(pattern.size() + provider_id.size());
  std::size_t from = 0;
  for (std::size_t at = pattern.find(kPlaceholder); at != std::string::npos; at = pattern.find(kPlaceholder, from)) {
    out.append(pattern, from, at - from);
    out.append(provider_id);
    from = at + kPlaceholder.size();
  }
  out.append(pattern, from, std::string::npos);
  return out;
}

std::filesystem::path auth_dir_or(const CliIdentity& identity, std::filesystem::path default_dir) {
  if (identity.auth_dir) return *identity.auth_dir;
  return default_dir;
}

std::string auth_login_command(std::string_view provider_id) { return auth_login_command(cli_identity(), provider_id); }

std::filesystem::path auth_dir_or(std::filesystem::path default_dir) {
  return auth_dir_or(cli_identity(), std::move(default_dir));
}

}  // namespace kelvo_api::cli_identity
