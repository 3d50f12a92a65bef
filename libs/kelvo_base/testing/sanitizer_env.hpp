// The sanitizer settings of this test process, for the programs a test
// starts under an emptied environment: without them a child's findings go
// unreported or end it by other rules than the test's own.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_base::testing {

// Each of ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS and TSAN_OPTIONS that
// this process has, as name and value.
inline std::vector<std::pair<std::string, std::string>> sanitizer_settings() {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) settings.emplace_back(name, value);
  }
  return settings;
}

// Adds this process's sanitizer settings to `env`.
inline void add_sanitizer_settings(std::vector<std::pair<std::string, std::string>>& env) {
  for (auto& setting : sanitizer_settings()) env.push_back(std::move(setting));
}

}  // namespace kelvo_base::testing
