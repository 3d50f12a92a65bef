/*
 * Supplies configuration code with variables through a replaceable lookup, and turns their text
 * into flags, numbers and paths. The parsers report unusable text as an empty optional and never
 * throw, leaving the caller to choose between a default and an error. The home folder has two
 * routes: home_dir asks the lookup it is given, while expand_home reads the process environment
 * directly.
 */
#include "kelvo_config/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_config {
namespace {

std::optional<std::string> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system suggests no size, hence the fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into the local buffer and must be copied before it goes.
  return std::string(found->pw_dir);
}

std::optional<std::string> getenv_utf8(std::string_view name) {
  // The string copy supplies the terminating null that getenv needs and a string_view does not
  // promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !kelvo_base::is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

// One sign is removed after trimming, so " +7 " is 7, while "+ 7", "-1" and "+" give nothing.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  std::string_view digits = kelvo_base::trim(text);
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  T value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const T digit = static_cast<T>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. For 32 bits with
    // 429496729 read so far, a next digit of 5 passes and gives 4294967295; a 6 lowers the bound
    // to 429496728 and is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace

const EnvLookup& process_env() {
  static const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> value = getenv_utf8(name);
    // A HOME that is not valid UTF-8 also arrives here as unset and gets the password database's
    // answer.
    if (name == "HOME" && (!value || value->empty())) {
      return passwd_home();
    }
    return value;
  };
  return lookup;
}

EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> vars) {
  // The lookup owns the map, so it outlives the caller's variables. The transparent comparator
  // lets find take the string_view without building a string.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) {
    return std::nullopt;
  }
  return std::filesystem::path(*home);
}

std::optional<bool> parse_bool(std::string_view text) {
  const std::string word = kelvo_base::to_ascii_lower(kelvo_base::trim(text));
  if (word == "1" || word == "true" || word == "yes" || word == "on") {
    return true;
  }
  if (word == "0" || word == "false" || word == "no" || word == "off") {
    return false;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_env_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_env_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

std::optional<std::string> non_blank(std::optional<std::string> value) {
  if (!value || kelvo_base::trim(*value).empty()) {
    return std::nullopt;
  }
  return value;
}

namespace {

// Takes no EnvLookup, so a map made with env_from_map has no effect on expand_home.
std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                     *entry->pw_dir != '\0') {
    return std::filesystem::path(entry->pw_dir);
  }
  throw kelvo_base::Error("home directory is not available");
}

}  // namespace

std::filesystem::path expand_home(std::string_view text) {
  if (text == "~") return home_directory();
  if (text.starts_with("~/")) return home_directory() / std::filesystem::path(std::string(text.substr(2)));
  if (text == "user://") return home_directory();
  if (text.starts_with("user://")) {
    std::string_view rest = text.substr(7);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return home_directory();
    return home_directory() / std::filesystem::path(std::string(rest));
  }
  return std::filesystem::path(std::string(text));
}

}  // namespace kelvo_config
