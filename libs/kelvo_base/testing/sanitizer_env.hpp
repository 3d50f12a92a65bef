// The sanitizer settings of this test process, for the programs a test
// starts under an emptied environment: without them a child's findings go
// unreported or end it by other rules than the test's own.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_base::testing {

// Adds each of ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS and TSAN_OPTIONS
// that this process has to `env`.
inline void add_sanitizer_settings(std::vector<std::pair<std::string, std::string>>& env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  }
}

}  // namespace kelvo_base::testing
