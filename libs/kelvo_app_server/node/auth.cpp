#include "kelvo_app_server/node/auth.hpp"

#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "kelvo_app_client/remote/token.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_app_server::agent_node::auth {
namespace {

std::string sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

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
  std::filesystem::create_directories(folder);
  std::shared_ptr<ControllerTrust> trust(new ControllerTrust(folder / "trust.json"));
  std::ifstream in(trust->path_, std::ios::binary);
  if (!in) return trust;
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  try {
    kelvo_base::Json value = kelvo_base::parse_json(text.str());
    const kelvo_base::Json* controllers = value.find("controllers");
    const kelvo_base::Json* revoked = value.find("revoked");
    if (!controllers || !controllers->is_object() || !revoked || !revoked->is_array()) {
      throw kelvo_base::Error("invalid trust list");
    }
    std::map<std::string, std::string> enrolled;
    for (const auto& [fingerprint, label] : controllers->get_object()) {
      enrolled[lower_ascii(std::string(fingerprint))] = label.get_string();
    }
    std::set<std::string> gone;
    for (const auto& entry : revoked->get_array()) gone.insert(lower_ascii(entry.get_string()));
    trust->controllers_ = std::move(enrolled);
    trust->revoked_ = std::move(gone);
  } catch (...) {
    keep_corrupt(trust->path_);
  }
  return trust;
}

bool ControllerTrust::is_trusted(const std::string& fingerprint) const {
  std::string key = lower_ascii(fingerprint);
  std::lock_guard lock(mutex_);
  return controllers_.count(key) && !revoked_.count(key);
}

std::vector<std::pair<std::string, std::string>> ControllerTrust::controllers() const {
  std::lock_guard lock(mutex_);
  return {controllers_.begin(), controllers_.end()};
}

void ControllerTrust::enroll(const std::string& fingerprint, const std::string& label) {
  if (!is_hex_sha256(fingerprint)) throw kelvo_base::Error("controller fingerprint must be a hex sha256");
  std::string key = lower_ascii(fingerprint);
  std::lock_guard lock(mutex_);
  if (revoked_.count(key)) {
    throw kelvo_base::Error("controller certificate was revoked; issue a new controller identity");
  }
  controllers_[key] = label;
  persist_locked();
}

bool ControllerTrust::revoke(const std::string& fingerprint) {
  std::string key = lower_ascii(fingerprint);
  std::lock_guard lock(mutex_);
  bool was_enrolled = controllers_.erase(key) > 0;
  revoked_.insert(key);
  persist_locked();
  return was_enrolled;
}

void ControllerTrust::persist_locked() const {
  std::string out = "{\n  \"controllers\": ";
  if (controllers_.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    bool first = true;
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
  records_.push_back({sha256(token), hint, expires, false});
  return {token, hint};
}

std::string PairingTokens::redeem(const std::string& token) { return redeem_at(token, kelvo_base::DateTime::now_utc()); }

std::string PairingTokens::redeem_at(const std::string& token, kelvo_base::DateTime now) {
  std::string hash = sha256(token);
  std::lock_guard lock(mutex_);
  for (auto& record : records_) {
    if (!constant_time_equal(record.token_hash, hash)) continue;
    if (record.used) throw kelvo_base::Error("pairing token was already used");
    if (now < record.expires_at) {
      record.used = true;
      return record.hint;
    }
    throw kelvo_base::Error("pairing token expired");
  }
  throw kelvo_base::Error("pairing token is not valid");
}

}  // namespace kelvo_app_server::agent_node::auth
