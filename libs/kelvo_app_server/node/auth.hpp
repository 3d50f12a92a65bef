// Which controllers an agent node admits: the enrolled and revoked client
// certificate fingerprints in "trust.json", and one-time pairing tokens held
// in memory that enrol a new controller on its first connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/time.hpp"

namespace kelvo_app_server::agent_node::auth {

// Every operation may be called from any thread. Fingerprints are compared
// in lower case everywhere.
//
// Several processes share one "trust.json" (the running node, `kelvo
// agent-node trust`, a daemon): every change is one read-modify-write under
// the lock file "trust.json.lock" that merges what is on disk, so a change
// made elsewhere is never written over, and revoked fingerprints are only
// ever added. Readers pick up a file that changed since they last saw it.
class ControllerTrust {
 public:
  // Creates the folder. A "trust.json" that does not parse is renamed to
  // "trust.json.corrupt" (never over an earlier one) and the list starts
  // empty; a missing file is an empty list.
  static std::shared_ptr<ControllerTrust> open(const std::filesystem::path& folder);

  bool is_trusted(const std::string& fingerprint) const;
  std::vector<std::pair<std::string, std::string>> controllers() const;
  // Throws "controller fingerprint must be a hex sha256", "controller
  // certificate was revoked; issue a new controller identity", or the write
  // failure (the change stays in memory).
  void enroll(const std::string& fingerprint, const std::string& label);
  // Whether it was enrolled; it is listed as revoked from now on.
  bool revoke(const std::string& fingerprint);
  // Re-reads "trust.json" when it changed since this object last read or
  // wrote it (one stat otherwise); true when the trust list changed.
  bool refresh() const;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  struct FileVersion {
    bool exists = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileVersion&) const = default;
  };
  struct Listed {
    std::map<std::string, std::string> controllers;
    std::set<std::string> revoked;
  };
  enum class Read { Missing, Parsed, Damaged, Unreadable };

  explicit ControllerTrust(std::filesystem::path path) : path_(std::move(path)) {}
  FileVersion stat_file() const;
  Read read_file(Listed& out) const;
  // Takes what the file holds: its controllers, and its revocations added
  // to the ones known here. Returns whether anything changed.
  bool merge_locked(Listed disk, bool missing) const;
  bool refresh_locked() const;
  // Under the lock file: merges the file, applies `change`, writes.
  template <typename Change>
  auto modify(Change change);
  void persist_locked() const;

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> controllers_;
  mutable std::set<std::string> revoked_;
  mutable FileVersion version_;
};

class PairingTokens {
 public:
  struct Minted {
    std::string token;
    std::string hint;  // the first six characters and "…"
  };
  Minted mint(std::chrono::seconds lifetime);
  // The token's hint; throws "pairing token is not valid", "pairing token was
  // already used" or "pairing token expired".
  std::string redeem(const std::string& token);
  std::string redeem_at(const std::string& token, kelvo_base::DateTime now);

 private:
  struct Record {
    std::string token_hash;
    std::string hint;
    kelvo_base::DateTime expires_at;
    bool used = false;
  };
  std::mutex mutex_;
  std::vector<Record> records_;
};

std::string lower_ascii(std::string text);

}  // namespace kelvo_app_server::agent_node::auth
