/*
 * Keeps the list of controller certificates a node trusts, in memory and in a JSON file shared
 * between processes, and mints and redeems one-time pairing tokens. Reads go through
 * refresh_locked, which re-reads the file when its stat data changed. Changes go through modify,
 * which takes the mutex, then the lock file, merges the disk state, applies the change and writes
 * everything back. Methods ending in _locked expect the mutex to be held. Pairing tokens live in
 * memory alone, as hashes.
 */
#include "kelvo_app_server/node/auth.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "kelvo_app_client/remote/token.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/unique_fd.hpp"

namespace kelvo_app_server::agent_node::auth {
namespace {

std::string sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Looks at every byte even after a difference, so the time taken does not tell how much of a guess
// matched. Both sides are 32-byte digests here, so the length check gives nothing away.
bool constant_time_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool is_hex_sha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Moves a damaged trust list aside so that the next write cannot destroy
// what an operator may still want to recover.
void keep_corrupt(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  target += ".corrupt";
  // Takes the first free name: .corrupt, then .corrupt.1, .corrupt.2 and so on. A failed rename is
  // ignored and leaves the file in place.
  for (int n = 1; std::filesystem::exists(target); ++n) {
    target = path;
    target += ".corrupt." + std::to_string(n);
  }
  std::error_code ignored;
  std::filesystem::rename(path, target, ignored);
}

}  // namespace

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::shared_ptr<ControllerTrust> ControllerTrust::open(const std::filesystem::path& folder) {
  // The trust list decides who may control the node: nobody else may write
  // into its folder.
  kelvo_base::create_private_directories(folder);
  std::shared_ptr<ControllerTrust> trust(new ControllerTrust(folder / "trust.json"));
  std::lock_guard lock(trust->mutex_);
  // The version is taken before the read. A write that falls between the two leaves an older
  // version on record, so the next check reads the file again; the other order would miss that
  // write.
  FileVersion version = trust->stat_file();
  Listed disk;
  switch (trust->read_file(disk)) {
    case Read::Parsed:
      trust->controllers_ = std::move(disk.controllers);
      trust->revoked_ = std::move(disk.revoked);
      trust->version_ = version;
      break;
    case Read::Damaged:
      keep_corrupt(trust->path_);
      // After the rename there is normally no file, and that absence becomes the version seen, so
      // the empty list stands until a new file appears.
      trust->version_ = trust->stat_file();
      break;
    case Read::Missing:
      trust->version_ = version;
      break;
    case Read::Unreadable:
      break;  // tried again at the next check
  }
  return trust;
}

ControllerTrust::FileVersion ControllerTrust::stat_file() const {
  struct stat st {};
  // A failed stat gives the default version with exists false, which compares equal to any other
  // missing file.
  if (::stat(path_.c_str(), &st) != 0) return {};
  return {true,
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

ControllerTrust::Read ControllerTrust::read_file(Listed& out) const {
  std::optional<std::string> text;
  try {
    text = kelvo_base::read_file_if_exists(path_);
  } catch (...) {
    // Out of descriptors, say: not the same as an empty list.
    return Read::Unreadable;
  }
  if (!text) return Read::Missing;
  try {
    kelvo_base::Json value = kelvo_base::parse_json(*text);
    const kelvo_base::Json* controllers = value.find("controllers");
    const kelvo_base::Json* revoked = value.find("revoked");
    // Both keys must be there with the right type. A half-filled `out` on a later failure does no
    // harm, as callers use it for Parsed and Missing, not for Damaged.
    if (!controllers || !controllers->is_object() || !revoked || !revoked->is_array()) return Read::Damaged;
    for (const auto& [fingerprint, label] : controllers->get_object()) {
      out.controllers[lower_ascii(std::string(fingerprint))] = label.get_string();
    }
    for (const auto& entry : revoked->get_array()) out.revoked.insert(lower_ascii(entry.get_string()));
  } catch (...) {
    // anything malformed reads as damaged
    return Read::Damaged;
  }
  return Read::Parsed;
}

bool ControllerTrust::merge_locked(Listed disk, bool missing) const {
  std::set<std::string> revoked = revoked_;
  // Revocations are a union, so a fingerprint revoked here stays revoked even if the file no
  // longer lists it. Controllers are replaced by the file's list, which lets a removal made
  // elsewhere take effect.
  revoked.insert(disk.revoked.begin(), disk.revoked.end());
  std::map<std::string, std::string> controllers = missing ? std::map<std::string, std::string>{} : disk.controllers;
  // Revocation wins: with A and B enrolled on disk and B revoked in memory, A alone is left.
  for (const auto& fingerprint : revoked) controllers.erase(fingerprint);
  bool changed = controllers != controllers_ || revoked != revoked_;
  controllers_ = std::move(controllers);
  revoked_ = std::move(revoked);
  return changed;
}

bool ControllerTrust::refresh_locked() const {
  FileVersion version = stat_file();
  if (version == version_) return false;
  Listed disk;
  Read read = read_file(disk);
  // The old version is kept, so the next call tries the read again.
  if (read == Read::Unreadable) return false;
  version_ = version;
  // A damaged file changes nothing here; the next change moves it aside.
  if (read == Read::Damaged) return false;
  return merge_locked(std::move(disk), read == Read::Missing);
}

bool ControllerTrust::refresh() const {
  std::lock_guard lock(mutex_);
  return refresh_locked();
}

template <typename Change>
auto ControllerTrust::modify(Change change) {
  // The mutex orders threads of this process and the lock file orders processes. The lock goes
  // when lock_file closes its descriptor, also when something below throws.
  std::lock_guard lock(mutex_);
  std::filesystem::path lock_path = path_;
  lock_path += ".lock";
  kelvo_base::UniqueFd lock_file(kelvo_base::open_private_file(lock_path, O_RDWR | O_CLOEXEC));
  if (lock_file.get() < 0) {
    throw kelvo_base::Error(kelvo_base::os_error_message(errno)).context("open " + lock_path.string());
  }
  while (::flock(lock_file.get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait for the lock; that is no failure, so the wait starts over.
    if (errno != EINTR) {
      throw kelvo_base::Error(kelvo_base::os_error_message(errno)).context("lock " + lock_path.string());
    }
  }
  Listed disk;
  Read read = read_file(disk);
  // Writing now could drop what another process wrote.
  if (read == Read::Unreadable) throw kelvo_base::Error("could not read " + path_.string());
  if (read == Read::Damaged) {
    keep_corrupt(path_);
  } else {
    merge_locked(std::move(disk), read == Read::Missing);
  }
  // Runs on the merged list. If it throws, as enroll does for a revoked fingerprint, nothing is
  // written.
  auto result = change();
  persist_locked();
  // Recorded while the lock file is still held, so this object does not take its own write for a
  // change from outside.
  version_ = stat_file();
  return result;
}

bool ControllerTrust::is_trusted(const std::string& fingerprint) const {
  std::string key = lower_ascii(fingerprint);
  std::lock_guard lock(mutex_);
  refresh_locked();
  return controllers_.count(key) && !revoked_.count(key);
}

std::vector<std::pair<std::string, std::string>> ControllerTrust::controllers() const {
  std::lock_guard lock(mutex_);
  refresh_locked();
  return {controllers_.begin(), controllers_.end()};
}

void ControllerTrust::enroll(const std::string& fingerprint, const std::string& label) {
  if (!is_hex_sha256(fingerprint)) throw kelvo_base::Error("controller fingerprint must be a hex sha256");
  std::string key = lower_ascii(fingerprint);
  modify([&] {
    // Checked inside the change, after the merge, so a revocation just written by another process
    // is seen too.
    if (revoked_.count(key)) {
      throw kelvo_base::Error("controller certificate was revoked; issue a new controller identity");
    }
    controllers_[key] = label;
    return true;
  });
}

bool ControllerTrust::revoke(const std::string& fingerprint) {
  std::string key = lower_ascii(fingerprint);
  return modify([&] {
    bool was_enrolled = controllers_.erase(key) > 0;
    // Also added when the fingerprint was not enrolled, which blocks a later enrolment.
    revoked_.insert(key);
    return was_enrolled;
  });
}

void ControllerTrust::persist_locked() const {
  std::string out = "{\n  \"controllers\": ";
  if (controllers_.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    bool first = true;
    // The map and the set are sorted, so the same list gives the same text on each write.
    for (const auto& [fingerprint, label] : controllers_) {
      if (!first) out += ",\n";
      first = false;
      out += "    ";
      kelvo_base::write_json_string(out, fingerprint);
      out += ": ";
      kelvo_base::write_json_string(out, label);
    }
    out += "\n  }";
  }
  out += ",\n  \"revoked\": ";
  if (revoked_.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    bool first = true;
    for (const auto& fingerprint : revoked_) {
      if (!first) out += ",\n";
      first = false;
      out += "    ";
      kelvo_base::write_json_string(out, fingerprint);
    }
    out += "\n  ]";
  }
  out += "\n}";
  kelvo_base::write_file_atomic(path_, out);
}

PairingTokens::Minted PairingTokens::mint(std::chrono::seconds lifetime) {
  std::string token = kelvo_app_client::remote::token::generate_token_text();
  std::string hint = token.substr(0, 6) + "\u2026";
  auto expires = kelvo_base::DateTime::now_utc().plus_nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(lifetime).count());
  std::lock_guard lock(mutex_);
  // The hash is stored and the token itself is not; the plain text leaves through the return value
  // alone.
  records_.push_back({sha256(token), hint, expires, false});
  return {token, hint};
}

std::string PairingTokens::redeem(const std::string& token) { return redeem_at(token, kelvo_base::DateTime::now_utc()); }

std::string PairingTokens::redeem_at(const std::string& token, kelvo_base::DateTime now) {
  std::string hash = sha256(token);
  std::lock_guard lock(mutex_);
  for (auto& record : records_) {
    if (!constant_time_equal(record.token_hash, hash)) continue;
    // Tested before the expiry, so a token both used and expired is reported as used. Used records
    // stay in the list, which is what makes this answer possible.
    if (record.used) throw kelvo_base::Error("pairing token was already used");
    // The end is exclusive: at exactly expires_at the token has expired. Marking it used under the
    // same lock means two simultaneous calls cannot both succeed.
    if (now < record.expires_at) {
      record.used = true;
      return record.hint;
    }
    throw kelvo_base::Error("pairing token expired");
  }
  throw kelvo_base::Error("pairing token is not valid");
}

}  // namespace kelvo_app_server::agent_node::auth
